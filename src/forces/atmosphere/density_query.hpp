// What a drag computation hands to every atmosphere density model. Each model reads only the
// fields it needs; missing inputs make it fall back to its documented defaults.
#pragma once

#include <array>
#include <optional>

#include "time/modified_julian_date.hpp"

namespace nv::bodies {

// The NRLMSISE-00 driving indices, already interpolated to an epoch.
struct NrlmsiseIndices {
  double f107a = 150.0;   // 81-day mean F10.7
  double f107 = 150.0;    // daily F10.7
  double ap_daily = 4.0;  // daily Ap
  // Daily Ap; the 3-hour ap at the epoch, 3, 6 and 9 hours before; the means of the eight
  // 3-hour values from 12 to 33 and from 36 to 57 hours before.
  std::array<double, 7> ap{4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0};
  friend bool operator==(const NrlmsiseIndices&, const NrlmsiseIndices&) = default;
};

struct DensityQuery {
  std::optional<std::array<double, 3>> position;      // Earth-fixed, km
  std::optional<std::array<double, 3>> sun_position;  // Earth-fixed, km
  std::optional<double> inclination;                  // orbit inclination, rad
  std::optional<double> utc_mjd;                      // epoch as a UTC MJD, days
  std::optional<NrlmsiseIndices> nrlmsise;
  std::optional<ModifiedJulianDate> epoch;  // absent: no epoch
  double altitude = 0.0;                    // km above the ellipsoid
  double latitude = 0.0;                    // degrees
  double longitude = 0.0;                   // degrees east
  // When false no model reads space weather; each uses its default indices.
  bool fidelity = false;
};

// The query's epoch as a UTC MJD: utc_mjd when given, else the epoch converted to UTC; nothing
// without an epoch or when the conversion fails.
std::optional<double> utc_date(const DensityQuery& query);

}  // namespace nv::bodies
