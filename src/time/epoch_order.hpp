// The epoch-list check of every multi-epoch state query: at least one epoch, each strictly
// after the one before it in the field-by-field order (days, nanoseconds, time system), without
// converting between time systems.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "time/modified_julian_date.hpp"

namespace nv {

std::expected<void, std::string> check_epochs_strictly_increasing(std::span<const ModifiedJulianDate> epochs);

}  // namespace nv
