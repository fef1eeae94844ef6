// The four process-wide Earth models: gravity constants and the coefficient table each one
// evaluates harmonics with.
#pragma once

#include "forces/gravity/gravity_coefficients.hpp"
#include "enums/planning_options.hpp"

namespace nv::bodies {

struct EarthModel {
  // Shared, never copied. WGS84 evaluates with the EGM96 table (and that table's mu and radius).
  const GravityCoefficients* table;
  double equatorial_radius;  // km
  double mu;                 // km^3/s^2
  // Zonal constants, unnormalised (J = -Cn0). EGM2008's j2 is the zero-tide value, which
  // differs from -C20 of its tide-free table.
  double j2;
  double j3;
  double j4;
  double flattening;
};

// The model of a gravity-model choice: EGM96, EGM2008, and WGS84 for any other value. Each model
// (and its table) is built once, on first use.
const EarthModel& earth_model(EarthGravityModel model);

// The accessor `earth_model` calls, for holders that must not build the model before it is read.
using EarthModelAccessor = const EarthModel& (*)();
EarthModelAccessor earth_model_accessor(EarthGravityModel model);

// EGM96, EGM2008 and the WGS-84 constants over the EGM96 table, by name.
const EarthModel& egm96_earth_model();
const EarthModel& egm2008_earth_model();
const EarthModel& wgs84_earth_model();
// WGS-72: reachable by name only; no gravity-model choice selects it.
const EarthModel& wgs72_earth_model();

}  // namespace nv::bodies
