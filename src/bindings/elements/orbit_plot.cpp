// The orbit snapshots for plotting code as `norvane.elements.OrbitPlotState` and `OrbitPlotData`.
#include <array>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/time/classes.hpp"
#include "elements/geodetic.hpp"
#include "elements/orbit_plot.hpp"

namespace nv::py {

namespace {

// Constructor behind `OrbitPlotData(satellite_id)`. It sets the identifier and leaves the columns
// as default construction makes them, so a new object holds no snapshots until `add_state` is
// called. The identifier is not checked, and an empty one is stored as it is.
OrbitPlotData new_plot_data(std::string satellite_id) {
  OrbitPlotData data;
  // The argument is already this function's own copy, so moving it avoids a second one.
  data.satellite_id = std::move(satellite_id);
  return data;
}

}  // namespace

}  // namespace nv::py

// The constructor groups its input: the position supplies the sub-point, `orbital` has exactly
// four values and `radii` exactly three, as the array types fix. The struct is then filled by
// position, not by field name: three sub-point values, four elements, three radii, and the epoch
// last although Python passes it first. `orbital[3]` is thus the seventh value, `radii[0]` the
// eighth and `epoch` the eleventh. Reordering the fields of the struct would put numbers under the
// wrong property, and runs of doubles would still compile.
NV_PY_CLASS(nv::OrbitPlotState, "OrbitPlotState", "elements") {
  // The apogee and perigee radii are not derived from the semi-major axis and eccentricity. The
  // caller's numbers are kept even where they disagree: an axis of 7000 km with eccentricity 0.1
  // implies 7700 and 6300 km, but other values would be stored and returned as given. The
  // properties have getters and no setters, so a changed snapshot means a new object.
  return Class<OrbitPlotState>(
             R"(One orbit snapshot for plots: the geodetic sub-point, four classical elements and the radii.

A plain value: the constructor stores what it is given without any range or consistency
check.

Attributes:
    epoch (ModifiedJulianDate): Epoch, in its own time system.
    latitude (float): Geodetic latitude (WGS-84) [rad].
    longitude (float): Geodetic longitude [rad].
    altitude (float): Height above the WGS-84 ellipsoid [km].
    semi_major_axis (float): Osculating semi-major axis [km].
    eccentricity (float): Osculating eccentricity.
    inclination (float): Osculating inclination [rad].
    ascending_node (float): Right ascension of the ascending node [rad].
    radius (float): Distance from the Earth's centre [km].
    apogee_radius (float): Apogee radius a(1 + e) [km].
    perigee_radius (float): Perigee radius a(1 - e) [km].)")
      .init({"epoch", "geodetic", "orbital", "radii"},
            [](ModifiedJulianDate epoch, const GeodeticPosition& geodetic, std::array<double, 4> orbital,
               std::array<double, 3> radii) {
              // Only the sub-point is kept; the position's identity and name are not.
              return OrbitPlotState{
                  geodetic.latitude, geodetic.longitude, geodetic.altitude, orbital[0], orbital[1], orbital[2],
                  orbital[3],        radii[0],           radii[1],          radii[2],   epoch};
            })
      .getter<&OrbitPlotState::epoch>("epoch", "Epoch, in its own time system.")
      .getter<&OrbitPlotState::latitude>("latitude", "Geodetic latitude (WGS-84) [rad].")
      .getter<&OrbitPlotState::longitude>("longitude", "Geodetic longitude [rad].")
      .getter<&OrbitPlotState::altitude>("altitude", "Height above the WGS-84 ellipsoid [km].")
      .getter<&OrbitPlotState::semi_major_axis>("semi_major_axis", "Osculating semi-major axis [km].")
      .getter<&OrbitPlotState::eccentricity>("eccentricity", "Osculating eccentricity.")
      .getter<&OrbitPlotState::inclination>("inclination", "Osculating inclination [rad].")
      .getter<&OrbitPlotState::ascending_node>("ascending_node", "Right ascension of the ascending node [rad].")
      .getter<&OrbitPlotState::radius>("radius", "Distance from the Earth's centre [km].")
      .getter<&OrbitPlotState::apogee_radius>("apogee_radius", "Apogee radius a(1 + e) [km].")
      .getter<&OrbitPlotState::perigee_radius>("perigee_radius", "Perigee radius a(1 - e) [km].");
}

// Rows go in and columns come out. `add_state` passes a snapshot to `push_state_row_to_columns`,
// and one index then means the same snapshot in every list: after two calls, `epochs[1]` and
// `latitudes[1]` both belong to the second. Code that adds a quantity has to extend that function
// together with the getters here, or the new column would fall out of step with the others.
NV_PY_CLASS(nv::OrbitPlotData, "OrbitPlotData", "elements") {
  // Since a property gives a copy, appending to the returned list does not change this object, and
  // `add_state` is the one bound way to grow the columns. Fetch a column once before a loop:
  // reading `data.latitudes[i]` for 1000 snapshots copies 1000 values each time, a million in all.
  // Lists fetched before a later `add_state` keep their old length.
  return Class<OrbitPlotData>(R"(The orbit snapshots of one satellite, stored column-wise for plotting.

Eleven parallel lists, one per quantity, each as long as the number of snapshots appended
and in the order of appending (nothing is sorted or merged). Every property returns a new
list holding a copy of its column.

Attributes:
    satellite_id (str): Identifier of the satellite.
    epochs (list[str]): Snapshot epochs as calendar texts ("2023-02-25T00:00:00.000000000Z"
        in UTC, the time-system name after a blank otherwise).
    latitudes (list[float]): Geodetic latitudes [rad].
    longitudes (list[float]): Geodetic longitudes [rad].
    altitudes (list[float]): Heights above the WGS-84 ellipsoid [km].
    semi_major_axes (list[float]): Semi-major axes [km].
    eccentricities (list[float]): Eccentricities.
    inclinations (list[float]): Inclinations [rad].
    ascending_nodes (list[float]): Right ascensions of the ascending node [rad].
    radii (list[float]): Distances from the Earth's centre [km].
    apogee_radii (list[float]): Apogee radii [km].
    perigee_radii (list[float]): Perigee radii [km].)")
      .init<&new_plot_data>({"satellite_id"})
      .method<&push_state_row_to_columns>("add_state", {"plot_state"}, R"(Appends one snapshot to every column.

Args:
    plot_state (OrbitPlotState): The snapshot, copied.)")
      .getter<&OrbitPlotData::satellite_id>("satellite_id", "Identifier of the satellite.")
      .getter<&OrbitPlotData::epochs>("epochs", "Snapshot epochs as calendar texts.")
      .getter<&OrbitPlotData::latitudes>("latitudes", "Geodetic latitudes [rad].")
      .getter<&OrbitPlotData::longitudes>("longitudes", "Geodetic longitudes [rad].")
      .getter<&OrbitPlotData::altitudes>("altitudes", "Heights above the WGS-84 ellipsoid [km].")
      .getter<&OrbitPlotData::semi_major_axes>("semi_major_axes", "Semi-major axes [km].")
      .getter<&OrbitPlotData::eccentricities>("eccentricities", "Eccentricities.")
      .getter<&OrbitPlotData::inclinations>("inclinations", "Inclinations [rad].")
      .getter<&OrbitPlotData::ascending_nodes>("ascending_nodes", "Right ascensions of the ascending node [rad].")
      .getter<&OrbitPlotData::radii>("radii", "Distances from the Earth's centre [km].")
      .getter<&OrbitPlotData::apogee_radii>("apogee_radii", "Apogee radii [km].")
      .getter<&OrbitPlotData::perigee_radii>("perigee_radii", "Perigee radii [km].");
}
