// The Jacchia 1971 ("JacchiaRoberts71") and JB2008 ("JacchiaBowman2008") density models: one
// temperature profile, two ways to the exospheric temperature, and their empirical corrections.
#pragma once

#include "forces/atmosphere/density_query.hpp"
#include "eop/solar_indices.hpp"

namespace nv::bodies {

// Where and when, as both models read it.
struct JacchiaGeometry {
  double day_of_year = 172.0;        // fractional, 1.0 at 0 h UTC on 1 January
  double local_solar_time_h = 12.0;  // hour angle of the Sun is (this - 12) x 15 degrees
  double latitude = 0.0;             // rad
  double declination = 0.0;          // of the Sun, rad
  double utc_mjd = 36204.0;
};

// The model's answer with the temperatures behind it.
struct JacchiaResult {
  double density = 0.0;                   // kg/m^3
  double exospheric_temperature_k = 0.0;  // Tinf
  double temperature_k = 0.0;             // at the height
};

// The geometry of a query: day of year and local solar time of its epoch (or day 172 and
// longitude/15 + 12 h), the declination 23.45 degrees x sin(2 pi (doy - 81)/365).
JacchiaGeometry jacchia_geometry(const DensityQuery& query);

// Jacchia 1971 with daily flux f107, its 81-day mean f107a and Kp. 0 outside 90-2500 km.
JacchiaResult jacchia_roberts_evaluate(double height_km, const JacchiaGeometry& where, double f107, double f107a,
                                       double kp);
// JB2008 with its solar indices and the geomagnetic temperature change dtc (K).
JacchiaResult jb2008_evaluate(double height_km, const JacchiaGeometry& where, const eop::SolarIndices& indices,
                              double dtc);

// The registry's density functions (kg/m^3). Without fidelity, a date or a space-weather
// record: Jacchia 1971 with F = Fb = 150 and Kp = 1, JB2008 with every index 70 and DTC 0.
double jacchia_roberts_density(const DensityQuery& query);
double jb2008_density(const DensityQuery& query);

}  // namespace nv::bodies
