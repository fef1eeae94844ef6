// The classic initialisation: un-Kozai the mean motion, choose SGP4 or SDP4, and fill every
// coefficient of the record from the element set, then run the step once at the epoch.
#pragma once

#include <cstdint>
#include <expected>

#include "core/constants.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/satrec.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::sgp4 {

using constants::REV_PER_DAY_PER_RAD_PER_MIN;

// The element values of a type 0 or 2 set, as the theory takes them.
struct ClassicElements {
  ModifiedJulianDate epoch;  // UTC
  double inclination_rad = 0;
  double raan_rad = 0;
  double eccentricity = 0;
  double arg_perigee_rad = 0;
  double mean_anomaly_rad = 0;
  double mean_motion_rev_per_day = 0;  // Kozai for type 0, Brouwer for type 2
  double b_star = 0;                   // per Earth radius
  std::uint8_t ephemeris_type = 0;
};

// Days since 1949 December 31 00:00 of the epoch's own time system.
double days_since_1950(const ModifiedJulianDate& epoch);

// Greenwich sidereal angle (rad, [0, 2 pi)) at `ds50` by the 1970-based AFSPC formula.
double gsto_afspc(double ds50);

// A record ready for sgp4_propagate_minutes, or the error of its check step at offset 0.
// Types other than 0 and 2 are refused with UnsupportedTLEEphemerisType.
std::expected<satrec, PropagationError> sgp4_init(const ClassicElements& elements);

}  // namespace nv::sgp4
