// The JSON forms of a reference frame: its name as a string ("TEME"), or an object whose single
// key is the name and whose value is null ({"GCRS":null}); a parsed tree may also hold the code.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/reference_frame.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nv {

// Appends `"key":"NAME"` to the object (after a comma when a member precedes).
void write_reference_frame_entry(json::ObjectWriter& object, std::string_view key, ReferenceFrame frame);
json::Result<ReferenceFrame> read_reference_frame(json::Reader& reader);
json::Result<ReferenceFrame> read_reference_frame(const nlohmann::json& value);

}  // namespace nv
