// Space-weather quantities shared by several density models.
#pragma once

#include <optional>

#include "forces/atmosphere/density_query.hpp"
#include "eop/space_weather.hpp"

namespace nv::bodies {

// Kp from ap by the standard conversion table, linear between rows; ap <= 0 gives 0 and
// ap >= 400 gives 9.
double ap_to_kp(double ap);

// The 3-hour ap of the bin holding the UT hour of a UTC MJD.
double current_three_hour_ap(const eop::SpaceWeatherFields& record, double utc_mjd);

// The record at the query's UTC date when the query asks for space weather (fidelity) and
// both the date and the record exist.
std::optional<eop::SpaceWeatherFields> space_weather_for(const DensityQuery& query);

struct JacchiaRoberts {
  // Exospheric temperature (K) from F10.7, its 81-day mean and Kp; 893.08 K without space
  // weather.
  static double exospheric_temperature(const DensityQuery& query);
};

}  // namespace nv::bodies
