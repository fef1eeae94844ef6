/*
 * Packs everything about one instant that a force kernel needs into 48 consecutive floats. Values
 * that need more than float precision go in as high and low pairs: the rotation matrix first, then
 * the Sun and Moon vectors. Single floats follow for the time, the calendar and the space weather,
 * and zeros fill the rest. A source that has no data is replaced by a default of the same length,
 * so each value keeps its offset in the record. The caller's NRLMSISE-00 cache is the one piece of
 * state carried from call to call, so feeding epochs in time order saves rebuilds.
 */
#include "bodies/batch_integrator/gj8_epoch_record.hpp"

#include <cmath>
#include <numbers>

#include "forces/perturbations/sun_moon.hpp"
#include "eop/finals.hpp"
#include "eop/space_weather.hpp"
#include "time/leap_second.hpp"

namespace nv::bodies {

namespace {

constexpr double NANOSECONDS_PER_DAY = 8.64e13;
constexpr float DEFAULT_FLUX = 150.0f;
constexpr float DEFAULT_AP = 4.0f;

// Splits a double into its nearest float and the float of what that rounding lost, so hi + lo
// carries about twice a float's precision. For 0.1, hi is about 0.1 + 1.49e-9 and lo about
// -1.49e-9.
void append_pair(std::vector<float>& floats, double x) {
  const float hi = static_cast<float>(x);
  floats.push_back(hi);
  floats.push_back(static_cast<float>(x - static_cast<double>(hi)));
}

// Adds six floats whether or not there is a vector, so that whatever follows keeps its offset.
void append_vector(std::vector<float>& floats, const std::optional<Eigen::Vector3d>& v) {
  for (int i = 0; i < 3; ++i) append_pair(floats, v ? (*v)[i] : 0.0);
}

// MJD of 1 January of the Gregorian year that holds Julian day number z.
std::int64_t january_first_mjd(std::int64_t z) {
  std::int64_t a = z;
  // From this day number on the Gregorian calendar applies, and the dropped century leap days are
  // added back before the year is worked out.
  if (z >= 2299161) {
    const auto alpha = static_cast<std::int64_t>(std::floor((static_cast<double>(z) - 1867216.25) / 36524.25));
    a = z + 1 + alpha - alpha / 4;
  }
  const std::int64_t b = a + 1524;
  const auto d = static_cast<std::int64_t>(std::floor((static_cast<double>(b) - 122.1) / 365.25));
  const auto e =
      static_cast<std::int64_t>(std::floor(static_cast<double>(b - static_cast<std::int64_t>(365.25 * d)) / 30.6001));
  // The arithmetic counts years from March, so January and February belong to the year before and
  // take the smaller offset. For z = 2451545, d = 6715 and e = 14 give month 1 of year 2000, and
  // the result is MJD 51544.
  const std::int64_t month = e < 14 ? e - 1 : e - 13;
  const std::int64_t year = month > 2 ? d - 4716 : d - 4715;
  const std::int64_t h = year + 4799;
  const double jd = static_cast<double>(365 * h + h / 4 - h / 100 + h / 400 - 31738) - 0.5;
  return static_cast<std::int64_t>(jd - 2400000.5);
}

// Tries three sources in turn: the interpolated cache, the single-day table record, then the fixed
// defaults. The result is ordered F10.7a, F10.7, then seven Ap values.
std::array<float, 9> space_weather(double utc_mjd, bool wanted, NrlmsiseInputs& cache) {
  std::array<float, 9> out{DEFAULT_FLUX, DEFAULT_FLUX, DEFAULT_AP, DEFAULT_AP, DEFAULT_AP,
                           DEFAULT_AP,   DEFAULT_AP,   DEFAULT_AP, DEFAULT_AP};
  if (!wanted) return out;
  // Replaces the caller's cache in place, so later epochs it covers skip the build.
  if (!cache.covers(utc_mjd)) cache = NrlmsiseInputs::build_for_epoch(utc_mjd);
  if (cache.valid) {
    const NrlmsiseIndices indices = cache.interpolate_at(utc_mjd);
    out[0] = static_cast<float>(indices.f107a);
    out[1] = static_cast<float>(indices.f107);
    for (int i = 0; i < 7; ++i) out[2 + i] = static_cast<float>(indices.ap[i]);
    return out;
  }
  const auto day = eop::space_weather_at(utc_mjd);
  if (!day) return out;
  const double hour = std::fmod((utc_mjd - std::trunc(utc_mjd)) * 24.0, 24.0);
  out[0] = static_cast<float>(day->f107a);
  out[1] = static_cast<float>(day->f107);
  // Daily mean, then the values at the current hour and 3, 6 and 9 hours before it, read from this
  // one day's record. The daily mean also fills the last two entries.
  const double history[7] = {day->ap_avg,
                             day->ap_for_utc_hour(hour),
                             day->ap_for_utc_hour(hour - 3.0),
                             day->ap_for_utc_hour(hour - 6.0),
                             day->ap_for_utc_hour(hour - 9.0),
                             day->ap_avg,
                             day->ap_avg};
  for (int i = 0; i < 7; ++i) out[2 + i] = static_cast<float>(history[i]);
  return out;
}

}  // namespace

std::array<double, 9> gj8_teme_to_itrf_rotation_at(const ModifiedJulianDate& epoch) {
  const auto reading = ut1_reading(epoch);
  if (!reading) return gj8_teme_to_itrf_rotation(epoch.days(), epoch.nanoseconds());
  return gj8_teme_to_itrf_rotation(reading->utc.days(), reading->utc.nanoseconds(), reading->ut1_shift_ns);
}

std::array<double, 9> gj8_teme_to_itrf_rotation(std::int64_t days, std::int64_t nanoseconds,
                                                std::int64_t ut1_shift_ns) {
  const double d = static_cast<double>(days) + static_cast<double>(nanoseconds) / NANOSECONDS_PER_DAY;
  // These starting values hold when the table cannot be loaded or has no entry for the day: UT1
  // equals UTC and the pole is not displaced.
  double ut1 = d, xp = 0.0, yp = 0.0;
  bool pole = false;
  if (const auto table = eop::load_finals_1980()) {
    if (const auto fields = eop::finals_1980_interpolate(**table, eop::UtcDay{days, nanoseconds}, false)) {
      ut1 = d + (fields->ut1_utc_ns + static_cast<double>(ut1_shift_ns)) / NANOSECONDS_PER_DAY;
      xp = fields->polar_x;
      yp = fields->polar_y;
      pole = true;
    }
  }
  // Julian centuries of UT1 since J2000, the argument of the sidereal time polynomial.
  const double t = (ut1 + 2400000.5 - 2451545.0) / 36525.0;
  double s = 67310.54841 + 3164400184.812866 * t + 0.093104 * t * t - 6.2e-6 * t * t * t;
  // fmod keeps the sign of its argument, so dates before J2000 can give a negative remainder that
  // must be lifted into [0, 86400).
  s = std::fmod(s, 86400.0);
  if (s < 0) s += 86400.0;
  // Turns seconds of sidereal time into radians, 86400 s being a full turn. At t = 0 the
  // 67310.54841 s become about 280.46 degrees.
  double theta = std::fmod(s * 7.27220521664304e-5, 2.0 * std::numbers::pi);
  if (theta < 0) theta += 2.0 * std::numbers::pi;
  const double ct = std::cos(theta), st = std::sin(theta);
  if (!pole) return {ct, st, 0.0, -st, ct, 0.0, 0.0, 0.0, 1.0};
  const double cx = std::cos(xp), sx = std::sin(xp), cy = std::cos(yp), sy = std::sin(yp);
  // The polar motion matrix multiplied by the rotation about z. With xp = yp = 0 it reduces to the
  // matrix returned above.
  return {cx * ct - sx * sy * st,  cx * st + sx * sy * ct, sx * cy, -cy * st, cy * ct, -sy,
          -sx * ct - cx * sy * st, cx * sy * ct - sx * st, cx * cy};
}

void append_gj8_epoch_record(std::vector<float>& floats, const ModifiedJulianDate& epoch,
                             const Gj8EpochOptions& options, NrlmsiseInputs& cache) {
  // The rotation and calendar belong to the UTC instant: an epoch kept in TT or another system is
  // converted first, or its rotation would be off by that system's offset from UTC.
  const auto utc = epoch.to_system(TimeSystem::UTC);
  for (double m : gj8_teme_to_itrf_rotation_at(epoch)) append_pair(floats, m);

  const PerformancePriority priority = options.tabulated ? PerformancePriority::Precision : PerformancePriority::Speed;
  append_vector(floats, options.sun ? Sun::position_at_epoch(epoch, priority) : std::nullopt);
  append_vector(floats, options.moon ? Moon::position_at_epoch(epoch, priority) : std::nullopt);
  // One float is written even when the epoch cannot be related to TT; it is then zero.
  floats.push_back(static_cast<float>(days_from_j2000_tt(epoch).value_or(0.0)));

  if (!utc) {
    // Without UTC there is no calendar, so day 172 at noon stands in. These four floats and the
    // seven Ap values match the eleven written by the other branch.
    floats.insert(floats.end(), {172.0f, 43200.0f, DEFAULT_FLUX, DEFAULT_FLUX});
    floats.insert(floats.end(), 7, DEFAULT_AP);
  } else {
    const double fraction = static_cast<double>(utc->nanoseconds()) / NANOSECONDS_PER_DAY;
    double seconds = std::fmod(fraction * 86400.0, 86400.0);
    if (seconds < 0) seconds += 86400.0;
    const auto z = static_cast<std::int64_t>(std::floor(static_cast<double>(utc->days()) + 2400000.5 + 0.5));
    // Day 1 is 1 January. For MJD 51544 at noon the sum is 0.5 + 0 + 1 = 1.5, which truncates to
    // 1.
    const double day_of_year = std::trunc(fraction + static_cast<double>(utc->days() - january_first_mjd(z)) + 1.0);
    floats.push_back(static_cast<float>(day_of_year));
    floats.push_back(static_cast<float>(seconds));
    const double utc_mjd = static_cast<double>(utc->days()) + fraction;
    for (float value : space_weather(utc_mjd, options.nrlmsise, cache)) floats.push_back(value);
  }
  // Pads the record to its fixed length: 18 + 12 + 1 + 2 + 9 + 6 = 48.
  floats.insert(floats.end(), 6, 0.0f);
}

}  // namespace nv::bodies
