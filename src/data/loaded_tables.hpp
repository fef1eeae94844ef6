// When each managed file's in-memory table was loaded in this process.
#pragma once

#include <optional>
#include <string_view>

#include "data/file_stamp.hpp"

namespace nv::data {

// The wall-clock time at which the table read from the named managed file was filled, or
// nothing when it is not loaded or the name is not managed.
std::optional<SystemTime> loaded_at_of(std::string_view name);

}  // namespace nv::data
