/*
 * Turns a query's date into space-weather inputs and an exospheric temperature. The lookup yields
 * a record only when the fidelity flag, the date and the record are all present. The temperature
 * then goes from the current 3-hour ap through Kp to a formula, and otherwise falls back to a
 * constant.
 */
#include "forces/atmosphere/space_weather_terms.hpp"

#include <array>
#include <cmath>

namespace nv::bodies {

namespace {

constexpr std::array<double, 28> AP = {0,  2,  3,  4,  5,  6,  7,   9,   12,  15,  18,  22,  27,  32,
                                       39, 48, 56, 67, 80, 94, 111, 132, 154, 179, 207, 236, 300, 400};
constexpr std::array<double, 28> KP = {0,     0.333, 0.667, 1.0,   1.333, 1.667, 2.0,   2.333, 2.667, 3.0,
                                       3.333, 3.667, 4.0,   4.333, 4.667, 5.0,   5.333, 5.667, 6.0,   6.333,
                                       6.667, 7.0,   7.333, 7.667, 8.0,   8.333, 8.667, 9.0};

// Matches the formula below at F10.7 and mean 150 with Kp 1: 379 + 486 + 28 + 0.08.
constexpr double QUIET_EXOSPHERIC_TEMPERATURE = 893.08;

}  // namespace

double ap_to_kp(double ap) {
  if (!(ap > 0.0)) return 0.0;
  if (ap >= AP.back()) return KP.back();
  // The two returns above keep this scan inside the table. For ap 10 it stops at 12, so w is 1/3
  // and Kp is 2.444.
  std::size_t i = 1;
  while (AP[i] < ap) ++i;
  const double w = (ap - AP[i - 1]) / (AP[i] - AP[i - 1]);
  return KP[i - 1] + w * (KP[i] - KP[i - 1]);
}

double current_three_hour_ap(const eop::SpaceWeatherFields& record, double utc_mjd) {
  const double hours = std::fmod((utc_mjd - std::floor(utc_mjd)) * 24.0, 24.0);
  return record.ap_for_utc_hour(hours);
}

std::optional<eop::SpaceWeatherFields> space_weather_for(const DensityQuery& query) {
  if (!query.fidelity) return std::nullopt;
  const auto date = utc_date(query);
  if (!date) return std::nullopt;
  auto record = eop::space_weather_at(*date);
  if (!record) return std::nullopt;
  return *record;
}

double JacchiaRoberts::exospheric_temperature(const DensityQuery& query) {
  const auto record = space_weather_for(query);
  if (!record) return QUIET_EXOSPHERIC_TEMPERATURE;
  // The date is present here, since no record is returned without one.
  const double kp = ap_to_kp(current_three_hour_ap(*record, *utc_date(query)));
  return 379.0 + 3.24 * record->f107a + 1.3 * (record->f107 - record->f107a) + 28.0 * kp + 0.03 * std::exp(kp);
}

}  // namespace nv::bodies
