// A UTC instant as the reference tables are looked up by it: the whole MJD day and the
// nanoseconds into that day. One floating MJD rounds the last few hundred nanoseconds of a day
// onto the next midnight, and on the day before a leap second that midnight carries another
// UT1 - UTC (one second apart), so lookups take the day and the nanoseconds apart.
#pragma once

#include <cmath>
#include <cstdint>

namespace nv::eop {

struct UtcDay {
  std::int64_t day = 0;
  std::int64_t nanoseconds = 0;  // 0 <= nanoseconds < 86 400 s for an epoch's fields
  // Not used by the lookups: what UT1 adds to day + nanoseconds + (UT1 - UTC read here). Zero but
  // inside an inserted leap second, where UTC stands at the midnight that ends the second and UT1
  // runs on through it (the time into the second less its length).
  std::int64_t ut1_shift_ns = 0;

  static constexpr double NANOSECONDS_PER_DAY_F = 86'400'000'000'000.0;

  // For callers that hold nothing but a floating MJD (a row read from a file being checked).
  // NaN gives day 0; magnitudes beyond 1e15 days (and infinities) stop there.
  static UtcDay from_mjd(double mjd) {
    if (std::isnan(mjd)) return UtcDay{0, 0};
    const double bounded = std::fmax(-1e15, std::fmin(1e15, mjd));
    const double whole = std::floor(bounded);
    auto nanoseconds = static_cast<std::int64_t>(std::round((bounded - whole) * NANOSECONDS_PER_DAY_F));
    auto day = static_cast<std::int64_t>(whole);
    if (nanoseconds >= static_cast<std::int64_t>(NANOSECONDS_PER_DAY_F)) {
      nanoseconds = 0;
      ++day;
    }
    return UtcDay{day, nanoseconds};
  }

  // Fraction of the day in [0, 1): never 1, however close to midnight.
  constexpr double fraction() const { return static_cast<double>(nanoseconds) / NANOSECONDS_PER_DAY_F; }
  // The floating MJD, for messages and for formulas that tolerate its rounding.
  constexpr double as_mjd() const { return fraction() + static_cast<double>(day); }
};

}  // namespace nv::eop
