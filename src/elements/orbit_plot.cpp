/*
 * Turns a Cartesian state into one plot snapshot and appends snapshots to parallel columns.
 * orbit_plot_state_from_cartesian derives the elements and the geodetic point, then hands them to
 * orbit_plot_state_of, which callers that already have both can use directly.
 */
#include "elements/orbit_plot.hpp"

#include <cmath>

#include "elements/geodetic.hpp"

namespace nv {

std::expected<OrbitPlotState, Error> orbit_plot_state_from_cartesian(const CartesianState& state) {
  const double r = state.position.magnitude();
  // This check comes first so that a zero, infinite or NaN radius gets its own message rather than
  // a conversion's.
  if (!std::isfinite(r) || r == 0.0) return std::unexpected(Error::invalid_argument("invalid state radius"));
  auto elements = state.to_keplerian(ORBIT_PLOT_MU);
  if (!elements) return std::unexpected(std::move(elements.error()));
  const auto geodetic_or_error = geodetic_from_state(state);
  if (!geodetic_or_error) return std::unexpected(geodetic_or_error.error());
  return orbit_plot_state_of(state, r, *elements, *geodetic_or_error);
}

OrbitPlotState orbit_plot_state_of(const CartesianState& state, double radius, const KeplerianElements& elements,
                                   const GeodeticCoordinates& geodetic) {
  const double a = elements.semi_major_axis, e = elements.eccentricity;
  // The initializers are positional and must follow the member order of OrbitPlotState, since
  // swapped doubles would still compile. With a = 7000 km and e = 0.01 the apogee radius is 7070
  // km and the perigee radius 6930 km.
  return OrbitPlotState{geodetic.latitude,
                        geodetic.longitude,
                        geodetic.altitude,
                        a,
                        e,
                        elements.inclination,
                        elements.ascending_node,
                        radius,
                        a * (1.0 + e),
                        a * (1.0 - e),
                        state.epoch};
}

// Index i must mean the same epoch in every column, so a new column needs its push here too;
// satellite_id is left to the caller.
void push_state_row_to_columns(OrbitPlotData& data, const OrbitPlotState& row) {
  data.epochs.push_back(row.epoch.to_iso());
  data.latitudes.push_back(row.latitude);
  data.longitudes.push_back(row.longitude);
  data.altitudes.push_back(row.altitude);
  data.semi_major_axes.push_back(row.semi_major_axis);
  data.eccentricities.push_back(row.eccentricity);
  data.inclinations.push_back(row.inclination);
  data.ascending_nodes.push_back(row.ascending_node);
  data.radii.push_back(row.radius);
  data.apogee_radii.push_back(row.apogee_radius);
  data.perigee_radii.push_back(row.perigee_radius);
}

}  // namespace nv
