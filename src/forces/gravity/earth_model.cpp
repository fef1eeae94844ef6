/*
 * Builds each Earth model as a function-local static and picks one by enum value. Initialisation
 * runs once even when several threads make the first call together, and every caller gets a
 * reference to the same object. A model points at its shared coefficient table.
 */
#include "forces/gravity/earth_model.hpp"

#include "core/constants.hpp"

namespace nv::bodies {
namespace {

constexpr double WGS84_FLATTENING = 1.0 / 298.257223563;

// A model that takes its radius and GM from its table, so building it builds the table first.
EarthModel over_table(const GravityCoefficients& table, double j2, double j3, double j4, double flattening) {
  return EarthModel{&table, table.radius, table.mu, j2, j3, j4, flattening};
}

}  // namespace

const EarthModel& egm96_earth_model() {
  static const EarthModel model = over_table(egm96_coefficients(), 0.00108262668355315, -2.53265648533224e-06,
                                             -1.619621591367e-06, WGS84_FLATTENING);
  return model;
}

const EarthModel& egm2008_earth_model() {
  static const EarthModel model =
      over_table(egm2008_coefficients(), 0.0010826358542068, -2.53215306865e-06, -1.61998168565e-06, WGS84_FLATTENING);
  return model;
}

const EarthModel& wgs84_earth_model() {
  // Only the table is EGM96's here; radius, mu and the zonal constants are set separately, so code
  // mixing model.mu with table->mu would mix two values.
  static const EarthModel model{&egm96_coefficients(), 6378.137,     constants::WGS84_MU, 0.001082629989052,
                                -2.53241e-06,          -1.61989e-06, WGS84_FLATTENING};
  return model;
}

const EarthModel& wgs72_earth_model() {
  static const EarthModel model =
      over_table(wgs72_coefficients(), 0.001082616, -2.53881e-06, -1.65597e-06, 1.0 / 298.26);
  return model;
}

EarthModelAccessor earth_model_accessor(EarthGravityModel model) {
  switch (static_cast<int>(model)) {
    case 0:
      // Taking the address builds nothing; the model and its table are created when the accessor
      // is called.
      return &egm96_earth_model;
    case 1:
      return &egm2008_earth_model;
    default:
      return &wgs84_earth_model;
  }
}

const EarthModel& earth_model(EarthGravityModel model) { return earth_model_accessor(model)(); }

}  // namespace nv::bodies
