// Geocentric positions of the Sun and the Moon: the tabulated vector ephemerides under
// PerformancePriority::Precision (within their spans only), short analytic series under every
// other priority.
#pragma once

#include <optional>
#include <string>

#include <Eigen/Core>

#include "elements/cartesian_state.hpp"
#include "enums/core_options.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::bodies {

inline constexpr double AU_KM = 149597870.7;

// Low-precision series in days from J2000 (TT), giving geocentric equatorial coordinates of the
// equator and equinox of date [km]. From 1975 to 2035 the Sun series is good to about 0.015
// degrees in direction and 15000 km in distance, the Moon series (main terms only) to about
// 3 degrees and 8000 km; no range is checked.
Eigen::Vector3d sun_series_position(double days_from_j2000_tt);
Eigen::Vector3d moon_series_position(double days_from_j2000_tt);

// Days from J2000 in TT of an epoch; nothing when the epoch cannot be converted to TT.
std::optional<double> days_from_j2000_tt(const ModifiedJulianDate& epoch);

// The first and last epochs (UTC) of a loaded Sun or Moon table.
struct TableSpan {
  ModifiedJulianDate first;
  ModifiedJulianDate last;
};

struct Sun {
  // Precision: the Sun table at the UTC epoch (TEME), nothing when the epoch does not convert,
  // lies outside the table's span or the table cannot be loaded. Otherwise the series; nothing
  // only when the epoch does not convert to TT.
  static std::optional<Eigen::Vector3d> position_at_epoch(const ModifiedJulianDate& epoch,
                                                          PerformancePriority priority);
  // The Sun table's interpolated TEME state at the epoch converted to UTC; nothing when the
  // epoch does not convert, the table cannot be loaded or the epoch lies outside its span.
  static std::optional<CartesianState> state_at_epoch(const ModifiedJulianDate& epoch);
  // The span of the Sun table, loading it on first use; nothing when it cannot be loaded.
  static std::optional<TableSpan> table_span();
  // Where the Sun table was looked for and why it gave nothing: "sun.441 at {path}: {reason}".
  static std::string table_unavailable_text();
};

struct Moon {
  // As Sun::position_at_epoch, with the Moon table and the lunar series.
  static std::optional<Eigen::Vector3d> position_at_epoch(const ModifiedJulianDate& epoch,
                                                          PerformancePriority priority);
  // As Sun::state_at_epoch, with the Moon table.
  static std::optional<CartesianState> state_at_epoch(const ModifiedJulianDate& epoch);
  // The span of the Moon table, loading it on first use; nothing when it cannot be loaded.
  static std::optional<TableSpan> table_span();
  // As Sun::table_unavailable_text, for the Moon table.
  static std::string table_unavailable_text();
};

}  // namespace nv::bodies
