/*
 * Space-weather table rows become the model's driving indices in two stages. Building stores each
 * value beside its next-day counterpart, for the daily indices and for twenty past ap samples;
 * interpolation blends each pair linearly. Coverage has to be checked first, because interpolation
 * tests neither validity nor range.
 */
#include "forces/atmosphere/nrlmsise/inputs.hpp"

#include <cmath>

#include "eop/space_weather.hpp"

namespace nv::bodies {

namespace {

double frac(double x) { return x - std::floor(x); }

}  // namespace

int three_hour_bin(double utc_mjd) {
  // For a tiny negative epoch the fraction can round up to 1.0; fmod folds the resulting 24 h to
  // 0, giving bin 0.
  const double hours = std::fmod(frac(utc_mjd) * 24.0, 24.0);
  const int bin = static_cast<int>(std::floor(hours / 3.0));
  return bin < 0 ? 0 : (bin > 7 ? 7 : bin);
}

NrlmsiseInputs NrlmsiseInputs::build_for_epoch(double utc_mjd) {
  NrlmsiseInputs inputs;
  if (!std::isfinite(utc_mjd)) return inputs;
  const double d = std::floor(utc_mjd);
  const auto today = eop::space_weather_at(d);
  const auto tomorrow = eop::space_weather_at(d + 1.0);
  if (!today || !tomorrow) return inputs;
  inputs.f107[0] = today->f107;
  inputs.f107[1] = tomorrow->f107;
  inputs.f107a[0] = today->f107a;
  inputs.f107a[1] = tomorrow->f107a;
  inputs.ap_daily[0] = today->ap_avg;
  inputs.ap_daily[1] = tomorrow->ap_avg;
  for (int i = 0; i < kSampleCount; ++i) {
    const double offset = 3.0 * i / 24.0;
    const double t = utc_mjd - offset;
    const double f = std::floor(t);
    const int bin = three_hour_bin(t);
    const auto on_day = eop::space_weather_at(f);
    const auto next = eop::space_weather_at(f + 1.0);
    if (!on_day || !next) return NrlmsiseInputs{};
    const double hour = 3.0 * bin;
    inputs.samples[i] = {on_day->ap_for_utc_hour(hour), next->ap_for_utc_hour(hour), offset};
  }
  inputs.day = static_cast<std::int64_t>(d);
  inputs.bin = three_hour_bin(utc_mjd);
  inputs.valid = true;
  return inputs;
}

NrlmsiseIndices NrlmsiseInputs::interpolate_at(double utc_mjd) const {
  const double g = frac(utc_mjd);
  NrlmsiseIndices out;
  out.f107a = f107a[0] + (f107a[1] - f107a[0]) * g;
  out.f107 = f107[0] + (f107[1] - f107[0]) * g;
  out.ap_daily = ap_daily[0] + (ap_daily[1] - ap_daily[0]) * g;
  double values[kSampleCount];
  for (int i = 0; i < kSampleCount; ++i) {
    const Sample& s = samples[i];
    // The weight is the time of day at the sample's own epoch: at day fraction 0.25, the sample
    // 0.375 days back gets weight 0.875 between the previous day and today.
    values[i] = s.ap_day + (s.ap_next_day - s.ap_day) * frac(utc_mjd - s.offset_days);
  }
  out.ap[0] = out.ap_daily;
  for (int k = 0; k < 4; ++k) out.ap[1 + k] = values[k];
  double near = 0.0, far = 0.0;
  // Samples 4 to 11 lie 12 to 33 h back, samples 12 to 19 lie 36 to 57 h back.
  for (int k = 4; k < 12; ++k) near += values[k];
  for (int k = 12; k < 20; ++k) far += values[k];
  out.ap[5] = near / 8.0;
  out.ap[6] = far / 8.0;
  return out;
}

bool NrlmsiseInputs::covers(double utc_mjd) const {
  // Offsets are multiples of 3 h, so the samples keep their days and bins while the epoch stays in
  // its bin.
  return valid && static_cast<std::int64_t>(std::floor(utc_mjd)) == day && three_hour_bin(utc_mjd) == bin;
}

}  // namespace nv::bodies
