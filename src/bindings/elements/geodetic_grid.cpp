// `norvane.elements.GeodeticGrid`, a namespace of static site-grid builders, and `is_land`.
#include "bindings/elements/geodetic_grid.hpp"
#include "core/constants.hpp"

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/geometry.hpp"
#include "elements/geodetic_grid.hpp"

namespace nv::py {
namespace {

// Used by the static `is_land` binding to bring its two arguments to radians; the grid builders
// receive their degrees unconverted.
constexpr double DEGREES_TO_RADIANS = constants::DEG_TO_RAD;

// Shared by the two box builders. The text opens with a line break and the text before it ends
// with one, which together give the blank line that sets off the argument section.
constexpr const char* BOX_ARGS = R"(
Args:
    latitude_min (float): Southern bound [deg].
    latitude_max (float): Northern bound [deg]; not below ``latitude_min``.
    longitude_min (float): Western bound [deg].
    longitude_max (float): Eastern bound [deg]; not below ``longitude_min``.
    step (float): Spacing of both axes [deg]; finite and positive.)";

// Opens with two line breaks because the texts it follows end without one. The size limit in
// numbers: a global step of 0.25° gives 721 latitudes by 1440 longitudes, 1,038,240 sites, and is
// accepted; 0.1° gives 1801 by 3600, 6,483,600 sites, and is refused.
constexpr const char* GRID_RAISES = R"(

Raises:
    ValueError: when the step is not finite and positive, a maximum is below its minimum, a
        bound is infinite, or the mesh would hold more than 2,000,000 sites.)";

// Must end without a line break, since the `is_land` text carries on in the same paragraph right
// after it.
constexpr const char* LAND_NOTE = R"(

Land is read from the Natural Earth land mask at about 0.25° (about 28 km) compiled into the
module, so sites near a shore may be classified either way.)";

}  // namespace
}  // namespace nv::py

// The doc texts are joined at run time and handed over as `c_str()` pointers. CPython method
// tables keep such a pointer instead of copying the text, so the strings are static and outlive
// this call. The first piece of each is wrapped in std::string because two character pointers
// cannot be added.
NV_PY_CLASS(nv::GeodeticGrid, "GeodeticGrid", "elements") {
  static const std::string regular_doc = std::string(R"(A regular latitude/longitude mesh over a box.

Each axis runs from its minimum in ``step`` increments and ends exactly at its maximum (the
last gap absorbs the remainder; a span under half a step gives the maximum alone). Sites are
ordered row by row from south to north, west to east within a row, at altitude 0 on WGS-84
with an empty id; bounds are neither wrapped nor limited to the globe.
)") + BOX_ARGS + R"(

Returns:
    list[GeodeticPosition]: The sites, latitude and longitude in radians.)" +
                                         GRID_RAISES;
  // With a step of 90° the latitudes are -90, 0 and 90 and the longitudes -180, -90, 0 and 90, so
  // 12 sites come back. Each pole row repeats one place under several longitudes.
  static const std::string global_doc = std::string(R"(A mesh over the whole Earth.

Latitudes run from -90 to 90 inclusive as in ``regular``; longitudes are -180 + j·step below
180, so the antimeridian appears once, as -180.

Args:
    step (float): Spacing of both axes [deg]; finite and positive.

Returns:
    list[GeodeticPosition]: The sites, row by row from south to north.)") +
                                        GRID_RAISES;
  // The line breaks around the lock sentence are written out here because the land note ends
  // without one and the argument text brings just one of its own.
  static const std::string regular_land_doc = std::string(R"(The land sites of ``regular``, in its order.)") +
                                              LAND_NOTE + "\n\nRuns without the interpreter lock.\n" + BOX_ARGS +
                                              R"(

Returns:
    list[GeodeticPosition]: The sites on land.)" +
                                              GRID_RAISES;
  static const std::string global_land_doc = std::string(R"(The land sites of ``global_grid``, in its order.)") +
                                             LAND_NOTE + R"(

Runs without the interpreter lock.

Args:
    step (float): Spacing of both axes [deg]; finite and positive.

Returns:
    list[GeodeticPosition]: The sites on land.)" +
                                             GRID_RAISES;
  static const std::string is_land_doc = std::string(R"(Whether a point in degrees lies on land.)") + LAND_NOTE +
                                         R"( The longitude is wrapped into [-180, 180) and the
latitude clamped to the poles.

Args:
    latitude (float): Geodetic latitude [deg].
    longitude (float): Longitude [deg].

Returns:
    bool: True on land.

Raises:
    ValueError: when an angle is NaN or infinite.)";
  // No constructor is registered, only static methods. The Python names differ from the C++ ones
  // for the two plain builders: `regular` calls `regular_builder` and `global_grid` calls
  // `global_builder`. `global` alone is a reserved word in Python and could not be written as an
  // attribute.
  return Class<GeodeticGrid>(R"(Builders of candidate ground-site grids for coverage and sensor placement.

A namespace of static methods; it is not instantiated. Arguments are in degrees; the sites come
back as ``GeodeticPosition`` values in radians at altitude 0 with an empty id, in row-major
order (latitude south to north, longitude west to east), so a site list pairs 1:1 with the
scores of a ``CoverageGrid`` built from it. The land variants read the Natural Earth land mask
at about 0.25° (about 28 km), so near-shore classification is approximate.)")
      .staticmethod(
          "regular", {"latitude_min", "latitude_max", "longitude_min", "longitude_max", "step"},
          [](double latitude_min, double latitude_max, double longitude_min, double longitude_max, double step) {
            return GeodeticGrid::regular_builder(latitude_min, latitude_max, longitude_min, longitude_max, step);
          },
          regular_doc.c_str())
      .staticmethod(
          "global_grid", {"step"}, [](double step) { return GeodeticGrid::global_builder(step); }, global_doc.c_str())
      .staticmethod(
          "regular_land", {"latitude_min", "latitude_max", "longitude_min", "longitude_max", "step"},
          [](double latitude_min, double latitude_max, double longitude_min, double longitude_max, double step) {
            // Runs with the interpreter lock released, as `global_land` does, so the body must
            // keep to plain C++ values and touch no Python object. The two builders without a land
            // test keep the lock.
            return GeodeticGrid::regular_land(latitude_min, latitude_max, longitude_min, longitude_max, step);
          },
          regular_land_doc.c_str(), release_gil)
      .staticmethod(
          "global_land", {"step"}, [](double step) { return GeodeticGrid::global_land(step); }, global_land_doc.c_str(),
          release_gil)
      .staticmethod(
          "is_land", {"latitude", "longitude"},
          [](double latitude, double longitude) -> std::expected<bool, GeodeticGridError> {
            // Refused in the caller's degrees, so the message shows the value given.
            if (auto refused = nv::is_land(latitude, longitude); !refused) return refused;
            // The check above treats the degrees as radians, so its true or false means nothing
            // and is dropped; only its refusal of a NaN or infinite angle counts. The factor is
            // below one, so a finite angle stays finite: 45° becomes about 0.785 rad.
            return land_cell(latitude * DEGREES_TO_RADIANS, longitude * DEGREES_TO_RADIANS);
          },
          is_land_doc.c_str());
}

namespace nv::py {

// Adds the radian form of the land test to the module `m` and passes on whether that succeeded,
// which the caller has to check.
bool add_land_function(PyObject* m) {
  // Static because the Python function object refers to this definition for as long as it exists;
  // a definition that ended with this call would leave it pointing at freed storage.
  static PyMethodDef* def = function(
      "is_land", {"latitude", "longitude"},
      [](double latitude, double longitude) { return nv::is_land(latitude, longitude); },
      R"(Whether a point in radians lies on land.

Land is read from the Natural Earth land mask at about 0.25° (about 28 km) compiled into the
module, so points near a shore may be classified either way. Any finite angle is valid: the
longitude is wrapped and the latitude clamped to the poles. ``GeodeticGrid.is_land`` asks the
same in degrees.

Args:
    latitude (float): Geodetic latitude [rad; -pi/2..pi/2].
    longitude (float): Longitude [rad; -pi..pi].

Returns:
    bool: True on land.

Raises:
    ValueError: when an angle is NaN or infinite.)");
  return add_function(m, def);
}

}  // namespace nv::py
