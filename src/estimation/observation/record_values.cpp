/*
 * Checks the numbers of one outside record through chained calls and keeps the text of the first
 * refusal. Each public rule passes its value to checked() first and applies its own bound only if
 * that returns true; absent values pass.
 */
#include "estimation/observation/record_values.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/format.hpp"

namespace nv {

// True when the value is present, finite and no earlier field was refused: the bound checks
// then apply. A non-finite value is refused here.
bool RecordValues::checked(std::string_view field, std::optional<double> value) {
  // An earlier refusal stops later checks here, which is what keeps the first one, since refuse()
  // itself overwrites without looking.
  if (refusal_ || !value) return false;
  if (!std::isfinite(*value)) {
    refuse(field, "is not finite", *value);
    return false;
  }
  return true;
}

void RecordValues::refuse(std::string_view field, std::string_view what, double value) {
  // id_ is a view, so the caller's id string must outlive this object.
  refusal_ = fmt::format("{} of observation '{}' {} ({})", field, id_, what, value);
}

RecordValues& RecordValues::finite(std::string_view field, std::optional<double> value) {
  // The result is ignored because checked() already records a non-finite value.
  checked(field, value);
  return *this;
}

RecordValues& RecordValues::non_negative(std::string_view field, std::optional<double> value) {
  if (checked(field, value) && *value < 0.0) refuse(field, "is negative", *value);
  return *this;
}

RecordValues& RecordValues::within(std::string_view field, std::optional<double> value, double limit,
                                   std::string_view bounds) {
  // The limit itself passes: 90 is accepted for a limit of 90.
  if (checked(field, value) && std::abs(*value) > limit) refuse(field, fmt::format("is outside {}", bounds), *value);
  return *this;
}

RecordValues& RecordValues::site_altitude(std::string_view field, std::optional<double> value) {
  if (checked(field, value) && (*value < RECORD_SITE_MIN_ALTITUDE_KM || *value > RECORD_SITE_MAX_ALTITUDE_KM))
    refuse(field,
           fmt::format("is outside the Earth's neighbourhood of {} to {} km",
                       format_display(RECORD_SITE_MIN_ALTITUDE_KM), format_display(RECORD_SITE_MAX_ALTITUDE_KM)),
           *value);
  return *this;
}

}  // namespace nv
