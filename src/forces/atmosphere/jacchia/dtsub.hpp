// The JB2008 exospheric temperature correction by height band (its DTSUB polynomials).
#pragma once

namespace nv::bodies::jacchia {

extern const double kDtsubB[19];  // 300-800 km polynomial
extern const double kDtsubC[23];  // 120-300 km polynomial

// Correction (K) for daily F10.7 f10 (sfu), local solar time (h), latitude (rad) and height
// (km): polynomials in (f10 - 100)/100, the local time as a fraction of the day and
// cos(latitude), joined by cubics over 120-200, 240-300 and 600-800 km; 0 outside 120-800 km.
double jb2008_temperature_correction(double f10, double local_solar_time_h, double latitude, double height_km);

}  // namespace nv::bodies::jacchia
