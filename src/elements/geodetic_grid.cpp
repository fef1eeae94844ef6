/*
 * Builds latitude and longitude grids of sites at zero altitude and tells land from water with a
 * bit raster. A builder checks its step and bounds, then compares the planned number of sites with
 * the limit before it allocates anything, and only then fills the axes and crosses them. The land
 * variants build the full grid and filter it afterwards, so the limit applies to the sites before
 * filtering. Bounds and steps are in degrees, while sites and the land lookups use radians.
 */
#include "elements/geodetic_grid.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "elements/land_mask_raster.hpp"

namespace nv {
namespace {

using Cases = detail::GeodeticGridErrorCases;

using constants::DEG_TO_RAD;
using constants::RAD_TO_DEG;

// Keeps zero, negative, infinite and NaN steps out of the divisions below.
bool valid_step(double step) { return std::isfinite(step) && step > 0.0; }

// nearest(x) with halves away from zero, none for NaN or below one half; as a double so that a
// count too large for any integer type can still be compared with the budget.
double rounded_count(double quotient) {
  if (std::isnan(quotient)) return 0.0;
  return std::max(std::round(quotient), 0.0);
}

// Must agree with the length of inclusive_axis, which adds the upper bound to the rounded count;
// the budget check relies on it.
double axis_values(double a, double b, double step) { return rounded_count((b - a) / step) + 1.0; }

// No + 1 here, since −180° and +180° are the same meridian. A step of 30° gives 12 longitudes from
// −180° to 150°; a step above 720° still gives one.
double global_longitudes(double step) { return std::max(rounded_count(360.0 / step), 1.0); }

// Works in doubles so that a huge or infinite count is refused instead of overflowing an integer.
// Both counts are at least 1, so the product cannot become NaN through zero times infinity.
std::expected<void, GeodeticGridError> check_budget(double latitudes, double longitudes) {
  if (latitudes * longitudes > static_cast<double>(GEODETIC_GRID_MAX_SITES))
    return std::unexpected(Cases::TooManySites{latitudes, longitudes});
  return {};
}

// The id is left empty: grid sites get no UUID, unlike those made by GeodeticPosition::at.
GeodeticPosition site(double latitude, double longitude) {
  return GeodeticPosition{{}, std::nullopt, latitude * DEG_TO_RAD, longitude * DEG_TO_RAD, 0.0};
}

// Latitude is the outer loop, so the sites come row by row, with longitude changing fastest.
GeodeticSites mesh(const std::vector<double>& latitudes, const std::vector<double>& longitudes) {
  GeodeticSites sites;
  sites.reserve(latitudes.size() * longitudes.size());
  for (double latitude : latitudes)
    for (double longitude : longitudes) sites.push_back(site(latitude, longitude));
  return sites;
}

GeodeticSites only_land(GeodeticSites sites) {
  std::erase_if(sites, [](const GeodeticPosition& p) { return !land_cell(p.latitude, p.longitude); });
  return sites;
}

}  // namespace

std::string GeodeticGridError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::InvalidStep>) {
          return fmt::format("step must be finite and positive, got {}", format_display(e.step));
        } else if constexpr (std::is_same_v<T, Cases::InvertedBounds>) {
          return fmt::format("{}_max ({}) must be >= {}_min ({})", e.axis, format_display(e.maximum), e.axis,
                             format_display(e.minimum));
        } else if constexpr (std::is_same_v<T, Cases::NonFiniteBound> || std::is_same_v<T, Cases::NonFiniteAngle>) {
          return fmt::format("{} must be finite, got {}", e.name, format_display(e.value));
        } else {
          // The remaining case is TooManySites; a new error case needs its own branch above, or it
          // lands here.
          return fmt::format("a grid of {} latitudes by {} longitudes exceeds the limit of {} sites",
                             format_display(e.latitudes), format_display(e.longitudes), GEODETIC_GRID_MAX_SITES);
        }
      },
      value);
}

std::vector<double> inclusive_axis(double a, double b, double step) {
  // The cap keeps the cast to an integer defined for a call that did not pass the budget check,
  // even when the quotient is infinite.
  const double count = std::min(rounded_count((b - a) / step), static_cast<double>(GEODETIC_GRID_MAX_SITES));
  const auto n = static_cast<std::size_t>(count);
  std::vector<double> axis;
  axis.reserve(n + 1);
  // Each value is computed from a, so rounding errors do not add up along the axis. The upper
  // bound is then added exactly, which makes the last gap uneven when the step does not divide the
  // span: 0 to 10 by 3 gives 0, 3, 6, 10, and by 4 gives 0, 4, 8, 10. Equal bounds give one value.
  for (std::size_t i = 0; i < n; ++i) axis.push_back(a + static_cast<double>(i) * step);
  axis.push_back(b);
  return axis;
}

std::expected<GeodeticSites, GeodeticGridError> GeodeticGrid::regular_builder(double latitude_min, double latitude_max,
                                                                              double longitude_min,
                                                                              double longitude_max, double step) {
  if (!valid_step(step)) return std::unexpected(Cases::InvalidStep{step});
  if (latitude_min > latitude_max)
    return std::unexpected(Cases::InvertedBounds{"latitude", latitude_min, latitude_max});
  if (longitude_min > longitude_max)
    return std::unexpected(Cases::InvertedBounds{"longitude", longitude_min, longitude_max});
  // NaN bounds pass the two order tests above, as comparisons with NaN are false, and are caught
  // here. Infinite bounds in the wrong order are reported as inverted instead.
  const std::pair<const char*, double> bounds[] = {{"latitude_min", latitude_min},
                                                   {"latitude_max", latitude_max},
                                                   {"longitude_min", longitude_min},
                                                   {"longitude_max", longitude_max}};
  for (const auto& [name, value] : bounds)
    if (!std::isfinite(value)) return std::unexpected(Cases::NonFiniteBound{name, value});
  if (auto refused =
          check_budget(axis_values(latitude_min, latitude_max, step), axis_values(longitude_min, longitude_max, step));
      !refused)
    return std::unexpected(refused.error());
  return mesh(inclusive_axis(latitude_min, latitude_max, step), inclusive_axis(longitude_min, longitude_max, step));
}

std::expected<GeodeticSites, GeodeticGridError> GeodeticGrid::global_builder(double step) {
  if (!valid_step(step)) return std::unexpected(Cases::InvalidStep{step});
  // The same count serves the budget check and the loop, so what was checked is what gets built. A
  // step of 30° plans 7 latitudes by 12 longitudes, 84 sites, with each pole repeated once per
  // longitude.
  const double longitude_count = global_longitudes(step);
  if (auto refused = check_budget(axis_values(-90.0, 90.0, step), longitude_count); !refused)
    return std::unexpected(refused.error());
  std::vector<double> longitudes;
  longitudes.reserve(static_cast<std::size_t>(longitude_count));
  for (std::size_t j = 0; j < static_cast<std::size_t>(longitude_count); ++j)
    longitudes.push_back(-180.0 + static_cast<double>(j) * step);
  return mesh(inclusive_axis(-90.0, 90.0, step), longitudes);
}

std::expected<GeodeticSites, GeodeticGridError> GeodeticGrid::regular_land(double latitude_min, double latitude_max,
                                                                           double longitude_min, double longitude_max,
                                                                           double step) {
  auto sites = regular_builder(latitude_min, latitude_max, longitude_min, longitude_max, step);
  if (!sites) return sites;
  return only_land(std::move(*sites));
}

std::expected<GeodeticSites, GeodeticGridError> GeodeticGrid::global_land(double step) {
  auto sites = global_builder(step);
  if (!sites) return sites;
  return only_land(std::move(*sites));
}

// Unlike is_land, this has no error to give, so a non-finite angle simply reads as not land.
bool land_cell(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return false;
  const double lat = std::clamp(latitude * RAD_TO_DEG, -90.0, 90.0);
  double lon = longitude * RAD_TO_DEG;
  // Only a longitude beyond some 1e306 rad overflows in degrees; a turn is a turn.
  if (!std::isfinite(lon)) lon = std::fmod(longitude, 2.0 * std::numbers::pi) * RAD_TO_DEG;
  // Wraps the longitude into −180° to 180°: 540° becomes −180°, and −190° leaves −10, which turns
  // into 350 and then 170°.
  double w = std::fmod(lon + 180.0, 360.0);
  if (w < 0.0) w += 360.0;
  w -= 180.0;
  constexpr double LAST_ROW = static_cast<double>(detail::LAND_MASK_ROWS - 1);
  constexpr double LAST_COLUMN = static_cast<double>(detail::LAND_MASK_COLUMNS - 1);
  // Cells are a quarter of a degree, with rows counted from the south pole and columns from −180°.
  // Latitude 0, longitude 0 is row 360, column 720. The clamp puts latitude 90° into the last row
  // instead of one past it.
  const auto row = static_cast<std::size_t>(std::clamp(std::floor((lat + 90.0) * 4.0), 0.0, LAST_ROW));
  auto column = static_cast<std::size_t>(std::clamp(std::floor((w + 180.0) * 4.0), 0.0, LAST_COLUMN));
  // A tiny negative remainder plus 360 can round to exactly 360, which makes w 180. That is the
  // −180° meridian, so it belongs to the first column, not to the last one the clamp chose.
  if (w >= 180.0) column = 0;
  const std::size_t cell = row * detail::LAND_MASK_COLUMNS + column;
  // Cells are packed eight to a byte, highest bit first: cell 10 is in byte 1, shifted right by 5.
  return ((detail::LAND_MASK_RASTER[cell / 8] >> (7 - cell % 8)) & 1U) != 0;
}

std::expected<bool, GeodeticGridError> is_land(double latitude, double longitude) {
  // Latitude is tested first, so it is the one named when both angles are non-finite.
  if (!std::isfinite(latitude)) return std::unexpected(Cases::NonFiniteAngle{"latitude", latitude});
  if (!std::isfinite(longitude)) return std::unexpected(Cases::NonFiniteAngle{"longitude", longitude});
  return land_cell(latitude, longitude);
}

}  // namespace nv
