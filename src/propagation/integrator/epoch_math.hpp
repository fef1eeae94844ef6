// Epoch arithmetic of the integrators: seconds added with nanosecond rounding (halves away from
// zero), and differences in seconds as days × 86 400 (saturating) + nanoseconds × 1e-9.
#pragma once

#include <expected>

#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline ModifiedJulianDate add_seconds(const ModifiedJulianDate& epoch, double seconds) {
  return epoch + TimeSpan::from_seconds(seconds);
}

// later − earlier in seconds, measured in `later`'s time system. Fails (EOPUnavailable with the
// conversion's text) only when the systems differ and the conversion tables are missing.
inline std::expected<double, PropagationError> seconds_between(const ModifiedJulianDate& later,
                                                               const ModifiedJulianDate& earlier) {
  if (later.time_system() == earlier.time_system()) return (later - earlier).in_seconds();
  auto span = later.difference(earlier);
  if (!span) return std::unexpected(PropagationError{PropagationErrorKind::EOPUnavailable, span.error().to_string()});
  return span->in_seconds();
}

}  // namespace nv
