// The NRLMSISE-00 driving indices for one UTC day and 3-hour bin: built once from the
// space-weather table, then interpolated at any epoch of that bin with arithmetic alone, so
// repeated density calls make no table lookups.
#pragma once

#include <array>
#include <cstdint>

#include "forces/atmosphere/density_query.hpp"

namespace nv::bodies {

struct NrlmsiseInputs {
  static constexpr int kSampleCount = 20;  // 3-hour samples 0 to 57 hours back

  struct Sample {
    double ap_day = 0.0;       // ap of the sample's bin on the sample's day
    double ap_next_day = 0.0;  // the same bin one day later
    double offset_days = 0.0;
  };

  bool valid = false;
  std::array<Sample, kSampleCount> samples{};
  double f107[2]{};  // build day, next day
  double f107a[2]{};
  double ap_daily[2]{};
  std::int64_t day = 0;
  int bin = 0;

  // Invalid when any lookup fails (including samples before the table's first day).
  static NrlmsiseInputs build_for_epoch(double utc_mjd);
  // The indices at utc_mjd, which must lie in the day and bin the inputs were built for.
  NrlmsiseIndices interpolate_at(double utc_mjd) const;
  // Whether these inputs serve utc_mjd (valid, same day and bin).
  bool covers(double utc_mjd) const;
};

// The 3-hour bin (0..7) of a UTC MJD.
int three_hour_bin(double utc_mjd);

}  // namespace nv::bodies
