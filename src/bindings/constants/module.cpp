/*
 * Publishes the library's numeric constants as floats in the Python constants module. A local
 * table pairs each Python name with its value: most are literals, while the robust-scale and audit
 * values come from native headers, so those have a single definition. A loop adds the entries in
 * table order and stops at the first failure, which is reported to the caller as false.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "ingestion/audit_statistics.hpp"
#include "math/robust_scale.hpp"

namespace nv::py {

bool fill_constants_module(PyObject* m) {
  // Some entries depend on each other but are written separately, so change them together: 0.0005
  // degrees times DEG_TO_RAD is the 8.7266e-06 of the radian noise.
  struct Constant {
    const char* name;
    double value;
  };
  // Registered in this order; the values are the exact doubles the native code uses.
  static constexpr Constant constants[] = {
      {"ARCSECONDS_TO_RADIANS", 4.848136811095359e-06},
      // One unit in the last place above 648000/pi rounded to double (206264.80624709636).
      {"RADIANS_TO_ARCSECONDS", 206264.8062470964},
      {"DEG_TO_RAD", 0.017453292519943295},
      {"DEFAULT_ANGULAR_NOISE_DEG", 0.0005},
      {"DEFAULT_ANGULAR_NOISE_RAD", 8.726646259971648e-06},
      {"DEFAULT_RANGE_NOISE_KM", 0.1},
      {"DEFAULT_RANGE_RATE_NOISE_KM_PER_S", 0.001},
      {"MILLIARCSECONDS_TO_RADIANS", 4.848136811095359e-09},
      {"TENTH_MICROARCSECOND_TO_RADIANS", 4.848136811095359e-13},
      {"TURNAS", 1296000.0},
      {"EARTH_ROTATION_RATE_RAD_PER_SEC", 7.2921158553e-05},
      {"WGS72_RADIUS", 6378.135},
      {"WGS72_MU", 398600.8},
      {"WGS72_J2", 0.001082616},
      {"WGS84_RADIUS", 6378.137},
      {"WGS84_MU", 398600.4418},
      {"SECONDS_PER_DAY", 86400.0},
      {"MINUTES_PER_DAY", 1440.0},
      {"XPDOTP", 229.1831180523293},
      {"SPEED_OF_LIGHT_KM_PER_S", 299792.458},
      {"SOLAR_VISMAG", -26.74},
      {"AU_KM", 149597870.7},
      {"G0_M_S2", 9.80665},
      {"G0_KM_S2", 0.00980665},
      {"MAD_TO_SIGMA", MAD_TO_SIGMA},
      {"AUDIT_STATUS_NOISE_RATIO", AUDIT_STATUS_NOISE_RATIO},
      {"AUDIT_STATUS_BIAS_MARGIN_K", AUDIT_STATUS_BIAS_MARGIN_K},
      {"B_STAR_TO_B_TERM", 12.741621},
  };
  // Entries added before a failure stay in the module.
  for (const auto& c : constants)
    if (!add_float_constant(m, c.name, c.value)) return false;
  return true;
}

}  // namespace nv::py
