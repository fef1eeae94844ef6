/*
 * Fills the `elements` Python module in one pass and reports success as a single bool. Classes go
 * in first, by name, then the free functions, then the two tolerance constants. The steps are
 * joined with `&&`, so the first one that returns false ends the work: the later steps do not run
 * and the caller gets false. What earlier steps added to the module is not taken back here. The
 * mean-motion step is `add_mean_motion_functions` of the element-set bindings.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geodetic_grid.hpp"
#include "bindings/elements/relative_waypoint_target.hpp"
#include "bindings/elements/tle.hpp"

namespace nv::py {

// The classes, the land test, the mean-motion conversions, then the waypoint tolerance constants.
bool fill_elements_module(PyObject* m) {
  // The strings are the Python class names that the `NV_PY_CLASS` blocks give as their second
  // argument, with "elements" as the third; `nv::TLE`, for example, is registered as "TLE". A
  // renamed class has to be renamed in this list too.
  return add_classes(m, "elements",
                     {"ARBounds",
                      "AdmissibleRegion",
                      "AdvancedStateBundle",
                      "KickTrigger",
                      "GravityTurnSteering",
                      "AscentProfile",
                      "BoreToBodyAngles",
                      "CartesianState",
                      "CartesianVector",
                      "CompressedEphemeris",
                      "Ephemeris",
                      "EquinoctialElements",
                      "EquinoctialState",
                      "GeodeticGrid",
                      "GeodeticPosition",
                      "HorizonElements",
                      "HorizonState",
                      "Hypothesis",
                      "HypothesisCloud",
                      "InjectionEnvelopeConfig",
                      "InjectionSample",
                      "InjectionEnvelope",
                      "InjectionTarget",
                      "KeplerianElements",
                      "KeplerianState",
                      "DivertConfig",
                      "DivertSample",
                      "LaunchReachableSet",
                      "OrbitPlotState",
                      "OrbitPlotData",
                      "RelativeVelocityConstraint",
                      "RelativeWaypointTarget",
                      "SphericalVector",
                      "TLEForceTerms",
                      "TLE",
                      "TopocentricElements",
                      "TopocentricState",
                      "Tracklet",
                      "TrackletFit",
                      "TruthObject",
                      "ScenarioArtifact",
                      "UCTCandidateSpan"}) &&
         add_land_function(m) && add_mean_motion_functions(m) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_POSITION_TOLERANCE", DEFAULT_WAYPOINT_POSITION_TOLERANCE) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_VELOCITY_TOLERANCE", DEFAULT_WAYPOINT_VELOCITY_TOLERANCE);
}  // namespace nv::py

}  // namespace nv::py
