// Per-epoch snapshots of an orbit for plots: where the satellite is over the Earth and the
// shape of its osculating orbit, collected into columns.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/geodetic.hpp"

namespace nv {

struct OrbitPlotState {
  double latitude = 0.0;         // rad, geodetic (WGS-84)
  double longitude = 0.0;        // rad
  double altitude = 0.0;         // km
  double semi_major_axis = 0.0;  // km
  double eccentricity = 0.0;
  double inclination = 0.0;     // rad
  double ascending_node = 0.0;  // rad
  double radius = 0.0;          // km, |r|
  double apogee_radius = 0.0;   // km, a(1 + e)
  double perigee_radius = 0.0;  // km, a(1 − e)
  ModifiedJulianDate epoch;
};

struct OrbitPlotData {
  std::string satellite_id;
  std::vector<std::string> epochs;  // ISO texts
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  std::vector<double> altitudes;
  std::vector<double> semi_major_axes;
  std::vector<double> eccentricities;
  std::vector<double> inclinations;
  std::vector<double> ascending_nodes;
  std::vector<double> radii;
  std::vector<double> apogee_radii;
  std::vector<double> perigee_radii;
};

// Earth's μ of the element conversion of the snapshots (km³/s²).
inline constexpr double ORBIT_PLOT_MU = constants::EGM96_MU;

// The snapshot of a state with a velocity, in any frame that converts to ITRF. Fails with
// "invalid state radius" for a zero or non-finite radius, otherwise with the element
// conversion's or the frame conversion's text.
std::expected<OrbitPlotState, Error> orbit_plot_state_from_cartesian(const CartesianState& state);

// The snapshot of a state of radius `radius` from its osculating elements and its geodetic
// sub-point, however the caller reached them.
OrbitPlotState orbit_plot_state_of(const CartesianState& state, double radius, const KeplerianElements& elements,
                                   const GeodeticCoordinates& geodetic);

// Appends one entry to every column.
void push_state_row_to_columns(OrbitPlotData& data, const OrbitPlotState& row);

}  // namespace nv
