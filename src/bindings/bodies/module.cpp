/*
 * Fills the Python submodule for bodies with its classes and then its free functions. The classes
 * are requested by name, while the functions come as three spans of method definitions from the
 * group builders, followed by a list of their names. Success is reported as a bool, and a failure
 * in the first step skips the second.
 */
#include "bindings/assembly.hpp"
#include "bindings/bodies/functions.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// A false result has to be passed up by the caller, since the module may then be only partly
// filled.
bool fill_bodies_module(PyObject* m) {
  // The name list keeps its own order, with the third-body function between two gravity functions,
  // and has to stay in step with the spans.
  return add_classes(m, "bodies",
                     {"Sensor",
                      "SensorCalibrationLimits",
                      "SensorConstraints",
                      "RegimePopulation",
                      "ConfusableCluster",
                      "SparsePopulation",
                      "SyntheticCorpusConfig",
                      "SyntheticCorpus",
                      "SensorSteeringConstraints",
                      "Satellite",
                      "GroundStation",
                      "SensorNetwork",
                      "SensorSchedulingContext",
                      "Constellation",
                      "Tank",
                      "TankConnection",
                      "Thruster",
                      "ManeuverLimits",
                      "LaunchSite",
                      "LaunchStage",
                      "LaunchVehicle",
                      "Sun",
                      "Moon",
                      "Earth",
                      "EarthModel",
                      "AtmosphereModel",
                      "Transmitter",
                      "BistaticLinkBudget"}) &&
         add_functions(m, {gravity_functions(), force_functions(), vismag_functions()},
                       {"acceleration_point_mass", "acceleration_zonal", "acceleration_third_body",
                        "acceleration_spherical_harmonics", "solid_earth_tide_acceleration", "normalize_vismag",
                        "normalize_vismag_to_range", "normalize_vismag_to_phase", "vismag_from_relative_flux"});
}

}  // namespace nv::py
