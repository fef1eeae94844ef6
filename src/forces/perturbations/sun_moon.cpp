/*
 * Supplies Sun and Moon positions from two sources: ephemeris tables looked up in UTC, and short
 * trigonometric series evaluated in days of TT. The priority argument picks the source for
 * positions, while states and spans come from the tables alone. Each failure along the way, in
 * time conversion, table loading, span or finiteness, ends in an empty optional, and a failed
 * table lookup does not fall back to the series. The Sun and Moon members differ only in the table
 * or series they hand to the shared helpers.
 */
#include "forces/perturbations/sun_moon.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "elements/named_data_files.hpp"

namespace nv::bodies {
namespace {

using constants::DEG_TO_RAD;
constexpr double NANOSECONDS_PER_DAY = 8.64e13;

// Angles of the series grow without bound; reduce them into [0, 360) also before J2000.
double reduce_degrees(double angle) {
  // fmod keeps the sign of its argument, so -30 stays -30 here and becomes 330 on the next line.
  const double r = std::fmod(angle, 360.0);
  return r < 0.0 ? r + 360.0 : r;
}

// Outside its span a table has no value: its first or last record would pass for one.
std::optional<Eigen::Vector3d> tabulated_position(NamedDataFile& table, const ModifiedJulianDate& epoch) {
  const auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::nullopt;
  const auto ephemeris = ephemeris_cache_get(table);
  if (!ephemeris || !ephemeris->covers_epoch(*utc)) return std::nullopt;
  // A table built with unusable orientation data has no position to give.
  auto position = ephemeris->position_at_epoch(*utc);
  if (position && !position->allFinite()) return std::nullopt;
  return position;
}

// The emptiness test must come before the first and last knots are read.
std::optional<TableSpan> span_of(NamedDataFile& table) {
  const auto ephemeris = ephemeris_cache_get(table);
  if (!ephemeris || ephemeris->knots.empty()) return std::nullopt;
  return TableSpan{ephemeris->knots.front_epoch(), ephemeris->knots.back_epoch()};
}

std::optional<CartesianState> tabulated_state(NamedDataFile& table, const ModifiedJulianDate& epoch) {
  const auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::nullopt;
  const auto ephemeris = ephemeris_cache_get(table);
  if (!ephemeris || !ephemeris->covers_epoch(*utc)) return std::nullopt;
  auto state = ephemeris->state_at_epoch(*utc);
  // Velocity is optional in a state: a missing one is accepted, but one that is present must be
  // finite like the position.
  if (state &&
      !(state->position.to_eigen().allFinite() && (!state->velocity || state->velocity->to_eigen().allFinite())))
    return std::nullopt;
  return state;
}

}  // namespace

Eigen::Vector3d sun_series_position(double d) {
  const double m = reduce_degrees(357.528 + 0.9856003 * d) * DEG_TO_RAD;
  // The sine coefficients are in degrees, so the sum is converted to radians only at the end,
  // whereas m is already in radians for std::sin.
  const double lambda =
      reduce_degrees(280.46 + 0.9856474 * d + 1.915 * std::sin(m) + 0.02 * std::sin(2.0 * m)) * DEG_TO_RAD;
  // At d = 0, m is 357.528 degrees and the distance comes to about 0.9833 AU.
  const double distance_au = 1.00014 - 0.01671 * std::cos(m) - 0.00014 * std::cos(2.0 * m);
  const double epsilon = (23.439 - 4e-7 * d) * DEG_TO_RAD;
  const double r = AU_KM * distance_au;
  // The Sun is taken to lie in the ecliptic, so tilting by epsilon about the x axis needs no
  // latitude term.
  return {r * std::cos(lambda), r * std::cos(epsilon) * std::sin(lambda), r * std::sin(epsilon) * std::sin(lambda)};
}

Eigen::Vector3d moon_series_position(double d) {
  const double mean_longitude = reduce_degrees(218.316 + 13.176396 * d);
  const double m = reduce_degrees(134.963 + 13.064993 * d) * DEG_TO_RAD;
  const double f = reduce_degrees(93.272 + 13.22935 * d) * DEG_TO_RAD;
  // lambda may leave [0, 360) degrees after the sine term, which does no harm because only its
  // sine and cosine are used.
  const double lambda = (mean_longitude + 6.289 * std::sin(m)) * DEG_TO_RAD;
  const double beta = 5.128 * std::sin(f) * DEG_TO_RAD;
  // At d = 0 the cosine is about -0.707, giving roughly 399770 km.
  const double distance = 385001.0 - 20905.0 * std::cos(m);
  const double epsilon = (23.439291 - 0.0130042 * (d / 36525.0)) * DEG_TO_RAD;
  const double a = distance * std::cos(beta) * std::cos(lambda);
  const double b = distance * std::cos(beta) * std::sin(lambda);
  const double c = distance * std::sin(beta);
  // Rotates the ecliptic vector (a, b, c) about the x axis by the obliquity to reach equatorial
  // axes; unlike the Sun, the Moon has a latitude, so c takes part.
  return {a, std::cos(epsilon) * b - std::sin(epsilon) * c, std::sin(epsilon) * b + std::cos(epsilon) * c};
}

std::optional<double> days_from_j2000_tt(const ModifiedJulianDate& epoch) {
  const auto tt = epoch.to_system(TimeSystem::TT);
  if (!tt) return std::nullopt;
  // Goes from modified to full Julian date, then subtracts the J2000 date: day 51544 with 4.32e13
  // ns is 51544.5, which gives exactly 0.
  return ((static_cast<double>(tt->days()) + static_cast<double>(tt->nanoseconds()) / NANOSECONDS_PER_DAY) +
          2400000.5) -
         2451545.0;
}

std::optional<Eigen::Vector3d> Sun::position_at_epoch(const ModifiedJulianDate& epoch, PerformancePriority priority) {
  if (priority == PerformancePriority::Precision) return tabulated_position(SUN_TABLE, epoch);
  const auto d = days_from_j2000_tt(epoch);
  if (!d) return std::nullopt;
  return sun_series_position(*d);
}

std::optional<CartesianState> Sun::state_at_epoch(const ModifiedJulianDate& epoch) {
  return tabulated_state(SUN_TABLE, epoch);
}

std::optional<TableSpan> Sun::table_span() { return span_of(SUN_TABLE); }

std::optional<TableSpan> Moon::table_span() { return span_of(MOON_TABLE); }

std::string Sun::table_unavailable_text() { return ephemeris_table_unavailable_text(SUN_TABLE); }

std::string Moon::table_unavailable_text() { return ephemeris_table_unavailable_text(MOON_TABLE); }

std::optional<CartesianState> Moon::state_at_epoch(const ModifiedJulianDate& epoch) {
  return tabulated_state(MOON_TABLE, epoch);
}

std::optional<Eigen::Vector3d> Moon::position_at_epoch(const ModifiedJulianDate& epoch, PerformancePriority priority) {
  if (priority == PerformancePriority::Precision) return tabulated_position(MOON_TABLE, epoch);
  const auto d = days_from_j2000_tt(epoch);
  if (!d) return std::nullopt;
  return moon_series_position(*d);
}

}  // namespace nv::bodies
