// Checks a downloaded body against its managed file's format before it may replace the file
// on disk. Line formats are read with the same row readers that build the tables, so a body
// that passes can be loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::data {

// Nothing when the body is acceptable, else the failure message.
std::optional<std::string> validate_managed_body(std::string_view name, std::string_view body);

}  // namespace nv::data
