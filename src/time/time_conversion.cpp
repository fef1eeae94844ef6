// Conversion of epochs among the six time systems. TAI is the hub: UTC differs from it by the
// leap-second table, TT and GPS by fixed offsets, UT1 is reached from UTC through the finals
// 2000A UT1 - UTC column, TDB from TT by the Fairhead-Bretagnon series. Every offset is a
// whole number of nanoseconds applied to the integer epoch.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <erfa.h>

#include "core/rounding.hpp"
#include "eop/finals.hpp"
#include "eop/leap_seconds.hpp"
#include "time/leap_second.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {
namespace {

constexpr std::int64_t TT_MINUS_TAI_NS = 32'184'000'000;
constexpr std::int64_t TAI_MINUS_GPS_NS = 19'000'000'000;
constexpr std::int64_t MAX_TDB_OFFSET_NS = 1'000'000'000;
constexpr int MAX_UTC_ITERATIONS = 6;

using Result = std::expected<ModifiedJulianDate, ReferenceDataError>;

double julian_date(std::int64_t days, std::int64_t nanoseconds) {
  return (static_cast<double>(nanoseconds) / static_cast<double>(NANOSECONDS_PER_DAY) + static_cast<double>(days)) +
         2400000.5;
}

// The series value rounded half away from zero and clamped to +-1 s.
std::int64_t rounded_tdb_offset(double series_ns) {
  const double clamped = std::clamp(std::round(series_ns), -static_cast<double>(MAX_TDB_OFFSET_NS),
                                    static_cast<double>(MAX_TDB_OFFSET_NS));
  return std::isnan(clamped) ? 0 : static_cast<std::int64_t>(clamped);
}

ModifiedJulianDate shifted(const ModifiedJulianDate& epoch, std::int64_t offset_ns, TimeSystem target) {
  // Offsets are bounded by MAX_TABLE_OFFSET_NS (the TDB one by a second), so the sum fits.
  return ModifiedJulianDate::normalized(epoch.days(), epoch.nanoseconds() + offset_ns, target);
}

// Both tables are looked up by the UTC day and nanoseconds: one floating MJD would put the last
// few hundred nanoseconds of a day on the next midnight, a second away before a leap second.
std::expected<std::int64_t, ReferenceDataError> tai_minus_utc_ns(eop::UtcDay utc) {
  auto table = eop::load_leap_seconds();
  if (!table) return std::unexpected(std::move(table.error()));
  return eop::leap_seconds_offset_ns((*table)->entries, utc);
}

std::expected<std::int64_t, ReferenceDataError> ut1_minus_utc_ns(eop::UtcDay utc) {
  auto fields = eop::eop_ut1_minus_utc_at(utc);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return round_table_offset_ns(fields->ut1_utc_ns);
}

// Inverts a UTC-indexed offset (TAI - UTC or UT1 - UTC) by fixed-point iteration on the UTC
// guess; inside an inserted leap second the guesses alternate, so the count is capped.
template <class Offset>
Result iterate_to_utc(const ModifiedJulianDate& epoch, Offset&& offset_at) {
  std::int64_t guess_days = epoch.days();
  std::int64_t guess_ns = epoch.nanoseconds();
  for (int i = 0; i < MAX_UTC_ITERATIONS; ++i) {
    const ModifiedJulianDate guess = ModifiedJulianDate::normalized(guess_days, guess_ns, TimeSystem::UTC);
    auto offset = offset_at(eop::UtcDay{guess.days(), guess.nanoseconds()});
    if (!offset) return std::unexpected(std::move(offset.error()));
    const std::int64_t n = epoch.nanoseconds() - *offset;
    std::int64_t next_days = epoch.days();
    std::int64_t next_ns = n;
    if (next_ns < 0 || next_ns >= NANOSECONDS_PER_DAY) {
      const std::int64_t q = n >= 0 ? n / NANOSECONDS_PER_DAY : -((-n + NANOSECONDS_PER_DAY - 1) / NANOSECONDS_PER_DAY);
      next_days += q;
      next_ns = n - q * NANOSECONDS_PER_DAY;
    }
    if (next_days == guess_days && next_ns == guess_ns) break;
    guess_days = next_days;
    guess_ns = next_ns;
  }
  return ModifiedJulianDate::normalized(guess_days, guess_ns, TimeSystem::UTC);
}

Result utc_to_tai(const ModifiedJulianDate& utc) {
  auto offset = tai_minus_utc_ns(eop::UtcDay{utc.days(), 0});
  if (!offset) return std::unexpected(std::move(offset.error()));
  return shifted(utc, *offset, TimeSystem::TAI);
}

Result utc_to_tt(const ModifiedJulianDate& utc) {
  auto offset = tai_minus_utc_ns(eop::UtcDay{utc.days(), 0});
  if (!offset) return std::unexpected(std::move(offset.error()));
  return shifted(utc, *offset + TT_MINUS_TAI_NS, TimeSystem::TT);
}

// TAI - UTC in force at the end of UTC day `day` and at the midnight that ends it; nothing for
// the end when the day precedes the table.
struct MidnightStep {
  std::optional<std::int64_t> before;
  std::int64_t after;
};

std::expected<MidnightStep, ReferenceDataError> step_at_midnight(std::int64_t midnight_day) {
  auto after = tai_minus_utc_ns(eop::UtcDay{midnight_day, 0});
  if (!after) return std::unexpected(std::move(after.error()));
  auto before = tai_minus_utc_ns(eop::UtcDay{midnight_day - 1, NANOSECONDS_PER_DAY - 1});
  return MidnightStep{before ? std::optional<std::int64_t>(*before) : std::nullopt, *after};
}

// An instant inside an inserted leap second: the UTC day the second ends, the nanoseconds into
// the second, TAI - UTC before it and the second's length.
struct LeapInstant {
  std::int64_t day;
  std::int64_t into;
  std::int64_t before;
  std::int64_t length;
};

// A TAI instant read in UTC: the (folded) UTC epoch, and the inserted leap second holding the
// instant, if any.
struct UtcReading {
  ModifiedJulianDate utc;
  std::optional<LeapInstant> leap;
};

std::expected<UtcReading, ReferenceDataError> read_in_utc(const ModifiedJulianDate& tai) {
  auto utc = tai.tai_to_utc();
  if (!utc) return std::unexpected(std::move(utc.error()));
  // A leap second lies next to a midnight: any other time of day needs no further lookup.
  constexpr std::int64_t NEAR_MIDNIGHT_NS = 10'000'000'000;
  if (utc->nanoseconds() > NEAR_MIDNIGHT_NS && utc->nanoseconds() < NANOSECONDS_PER_DAY - NEAR_MIDNIGHT_NS) {
    return UtcReading{*utc, std::nullopt};
  }
  // The second, if any, ends at the midnight that starts the folded UTC day or the next one.
  for (std::int64_t midnight = utc->days(); midnight <= utc->days() + 1; ++midnight) {
    if (midnight > MAX_EPOCH_DAYS || midnight - 1 < -MAX_EPOCH_DAYS) continue;
    auto step = step_at_midnight(midnight);
    if (!step) return std::unexpected(std::move(step.error()));
    if (!step->before || step->after <= *step->before) continue;
    const ModifiedJulianDate start = ModifiedJulianDate::normalized(midnight, *step->before, TimeSystem::TAI);
    const ModifiedJulianDate end = ModifiedJulianDate::normalized(midnight, step->after, TimeSystem::TAI);
    if (start <= tai && tai < end) {
      const TimeSpan into = *tai.difference(start);
      return UtcReading{*utc, LeapInstant{midnight - 1, into.days * NANOSECONDS_PER_DAY + into.nanoseconds,
                                          *step->before, step->after - *step->before}};
    }
  }
  return UtcReading{*utc, std::nullopt};
}

// The inserted leap second a UT1 epoch falls in, if any. UT1 runs on through the second at the
// UT1 - UTC of the day that holds it (that at the midnight that ends it, less the second's
// length), so the second spans [midnight + UT1 - UTC - length, midnight + UT1 - UTC) in UT1. A
// lookup that fails here leaves the epoch to the ordinary route, which reports its own error.
std::optional<LeapInstant> ut1_leap_instant(const ModifiedJulianDate& ut1) {
  constexpr std::int64_t NEAR_MIDNIGHT_NS = 10'000'000'000;
  if (ut1.nanoseconds() > NEAR_MIDNIGHT_NS && ut1.nanoseconds() < NANOSECONDS_PER_DAY - NEAR_MIDNIGHT_NS) {
    return std::nullopt;
  }
  for (std::int64_t midnight = ut1.days(); midnight <= ut1.days() + 1; ++midnight) {
    if (midnight > MAX_EPOCH_DAYS || midnight - 1 < -MAX_EPOCH_DAYS) continue;
    auto step = step_at_midnight(midnight);
    if (!step || !step->before || step->after <= *step->before) continue;
    auto offset = ut1_minus_utc_ns(eop::UtcDay{midnight, 0});
    if (!offset) continue;
    const std::int64_t length = step->after - *step->before;
    const std::int64_t from_midnight = (ut1.days() - midnight) * NANOSECONDS_PER_DAY + ut1.nanoseconds();
    const std::int64_t into = from_midnight - (*offset - length);
    if (into >= 0 && into < length) return LeapInstant{midnight - 1, into, *step->before, length};
  }
  return std::nullopt;
}

ModifiedJulianDate leap_instant_in_tai(const LeapInstant& leap) {
  return ModifiedJulianDate::normalized(leap.day + 1, leap.before + leap.into, TimeSystem::TAI);
}

ModifiedJulianDate tai_to_tt(const ModifiedJulianDate& e) { return shifted(e, TT_MINUS_TAI_NS, TimeSystem::TT); }
ModifiedJulianDate tt_to_tai(const ModifiedJulianDate& e) { return shifted(e, -TT_MINUS_TAI_NS, TimeSystem::TAI); }
ModifiedJulianDate tai_to_gps(const ModifiedJulianDate& e) { return shifted(e, -TAI_MINUS_GPS_NS, TimeSystem::GPS); }
ModifiedJulianDate gps_to_tai(const ModifiedJulianDate& e) { return shifted(e, TAI_MINUS_GPS_NS, TimeSystem::TAI); }

// Every system to TAI, and TAI to every system, by the fixed routes; UTC->TT and the routes
// that start or end in UTC take their own shorter paths below.
Result to_tai(const ModifiedJulianDate& e) {
  switch (e.time_system()) {
    case TimeSystem::TAI:
      return e;
    case TimeSystem::UTC:
      return utc_to_tai(e);
    case TimeSystem::TT:
      return tt_to_tai(e);
    case TimeSystem::GPS:
      return gps_to_tai(e);
    case TimeSystem::TDB:
      return tt_to_tai(e.tdb_to_tt());
    case TimeSystem::UT1: {
      // Inside an inserted leap second the UTC epoch, folded onto the next day, is a second late.
      if (const auto leap = ut1_leap_instant(e)) return leap_instant_in_tai(*leap);
      auto utc = e.ut1_to_utc();
      if (!utc) return utc;
      return utc_to_tai(*utc);
    }
  }
  return std::unexpected(ReferenceDataError::UnsupportedTimeSystemConversion{e.time_system(), TimeSystem::TAI});
}

Result to_utc(const ModifiedJulianDate& e) {
  switch (e.time_system()) {
    case TimeSystem::UTC:
      return e;
    case TimeSystem::UT1:
      return e.ut1_to_utc();
    default: {
      auto tai = to_tai(e);
      if (!tai) return tai;
      return tai->tai_to_utc();
    }
  }
}

}  // namespace

double tdb_minus_tt_series_ns(double julian_date) {
  // Geocentric observer: the topocentric terms vanish with u = v = 0.
  return eraDtdb(julian_date, 0.0, 0.0, 0.0, 0.0, 0.0) * 1e9;
}

ModifiedJulianDate ModifiedJulianDate::tt_to_tdb() const {
  const std::int64_t delta = rounded_tdb_offset(tdb_minus_tt_series_ns(julian_date(days_, nanoseconds_)));
  return shifted(*this, delta, TimeSystem::TDB);
}

ModifiedJulianDate ModifiedJulianDate::tdb_to_tt() const {
  const double jd = julian_date(days_, nanoseconds_);
  const double s0 = tdb_minus_tt_series_ns(jd);
  std::int64_t delta = rounded_tdb_offset(s0);
  // Early exit: when S0 lies far enough from a rounding boundary that moving the argument from
  // TDB to TT (by |delta|, plus the representation error of JD) cannot change the rounded
  // value at a series rate below 1e-9, delta is already the answer.
  const double abs_delta = std::abs(static_cast<double>(delta));
  const double margin = 0.5 - std::abs(s0 - std::round(s0));
  const double bound = (std::abs(jd) * 0x1p-52 * 86400e9 + abs_delta) * 1e-9 + 0.001;
  if (!(abs_delta <= 2'000'000.0 && margin > bound)) {
    for (int i = 0; i < 2; ++i) {
      const ModifiedJulianDate tt = normalized(days_, nanoseconds_ - delta, TimeSystem::TT);
      const std::int64_t next = rounded_tdb_offset(tdb_minus_tt_series_ns(julian_date(tt.days_, tt.nanoseconds_)));
      if (next == delta) break;
      delta = next;
    }
  }
  return shifted(*this, -delta, TimeSystem::TT);
}

std::expected<ModifiedJulianDate, ReferenceDataError> ModifiedJulianDate::tai_to_utc() const {
  return iterate_to_utc(*this, tai_minus_utc_ns);
}

std::expected<ModifiedJulianDate, ReferenceDataError> ModifiedJulianDate::ut1_to_utc() const {
  // Inside an inserted leap second the iteration alternates between the two days; the instant
  // folds onto the next second as it does from TAI.
  if (const auto leap = ut1_leap_instant(*this)) {
    return normalized(leap->day + 1, leap->into, TimeSystem::UTC);
  }
  return iterate_to_utc(*this, ut1_minus_utc_ns);
}

std::expected<Ut1Reading, ReferenceDataError> ut1_reading(const ModifiedJulianDate& epoch) {
  const auto within_leap_second = [](const LeapInstant& leap) {
    return Ut1Reading{ModifiedJulianDate::normalized(leap.day + 1, 0, TimeSystem::UTC), leap.into - leap.length};
  };
  switch (epoch.time_system()) {
    case TimeSystem::UTC:
      return Ut1Reading{epoch, 0};
    case TimeSystem::UT1: {
      if (const auto leap = ut1_leap_instant(epoch)) return within_leap_second(*leap);
      auto utc = epoch.ut1_to_utc();
      if (!utc) return std::unexpected(std::move(utc.error()));
      return Ut1Reading{*utc, 0};
    }
    default: {
      auto tai = to_tai(epoch);
      if (!tai) return std::unexpected(std::move(tai.error()));
      auto reading = read_in_utc(*tai);
      if (!reading) return std::unexpected(std::move(reading.error()));
      if (reading->leap) return within_leap_second(*reading->leap);
      return Ut1Reading{reading->utc, 0};
    }
  }
}

std::expected<ModifiedJulianDate, ReferenceDataError> ModifiedJulianDate::to_system(TimeSystem target) const {
  const TimeSystem from = time_system_;
  if (from == target) return *this;
  // Direct single steps first.
  if (from == TimeSystem::UTC && target == TimeSystem::TT) return utc_to_tt(*this);
  if (from == TimeSystem::TT && target == TimeSystem::TDB) return tt_to_tdb();
  if (from == TimeSystem::TDB && target == TimeSystem::TT) return tdb_to_tt();
  switch (target) {
    case TimeSystem::TAI:
      return to_tai(*this);
    case TimeSystem::UTC:
      return to_utc(*this);
    case TimeSystem::UT1: {
      auto reading = ut1_reading(*this);
      if (!reading) return std::unexpected(std::move(reading.error()));
      auto offset = ut1_minus_utc_ns(eop::UtcDay{reading->utc.days(), reading->utc.nanoseconds()});
      if (!offset) return std::unexpected(std::move(offset.error()));
      return shifted(reading->utc, *offset + reading->ut1_shift_ns, TimeSystem::UT1);
    }
    case TimeSystem::GPS: {
      auto tai = to_tai(*this);
      if (!tai) return tai;
      return tai_to_gps(*tai);
    }
    case TimeSystem::TT:
    case TimeSystem::TDB: {
      // UTC->TT is one step; UT1 goes through UTC and then that step; others through TAI.
      Result tt;
      if (from == TimeSystem::UT1) {
        if (const auto leap = ut1_leap_instant(*this)) {
          tt = tai_to_tt(leap_instant_in_tai(*leap));
        } else {
          auto utc = ut1_to_utc();
          tt = utc ? utc_to_tt(*utc) : utc;
        }
      } else if (from == TimeSystem::UTC) {
        tt = utc_to_tt(*this);
      } else if (from == TimeSystem::TDB || from == TimeSystem::TT) {
        tt = from == TimeSystem::TT ? *this : tdb_to_tt();
      } else {
        auto tai = to_tai(*this);
        tt = tai ? Result(tai_to_tt(*tai)) : tai;
      }
      if (!tt || target == TimeSystem::TT) return tt;
      return tt->tt_to_tdb();
    }
  }
  return std::unexpected(ReferenceDataError::UnsupportedTimeSystemConversion{from, target});
}

std::expected<std::optional<ModifiedJulianDate>, ReferenceDataError> utc_leap_second_instant(std::int64_t day,
                                                                                             std::int64_t nanoseconds) {
  if (day >= MAX_EPOCH_DAYS || day < -MAX_EPOCH_DAYS || nanoseconds < 0) return std::nullopt;
  auto step = step_at_midnight(day + 1);
  if (!step) return std::unexpected(std::move(step.error()));
  if (!step->before || step->after - *step->before <= nanoseconds) return std::nullopt;
  return ModifiedJulianDate::normalized(day + 1, *step->before + nanoseconds, TimeSystem::TAI);
}

namespace {

// A UTC epoch is already folded and is not looked for inside a leap second; a UT1 epoch is, but
// only when it falls in one (elsewhere it keeps its direct route to UTC).
bool may_hold_leap_second(const ModifiedJulianDate& epoch, TimeSystem target) {
  if (target != TimeSystem::UTC || epoch.time_system() == TimeSystem::UTC) return false;
  return epoch.time_system() != TimeSystem::UT1 || ut1_leap_instant(epoch).has_value();
}

}  // namespace

std::expected<ModifiedJulianDate, ReferenceDataError> to_system_keeping_leap_second(const ModifiedJulianDate& epoch,
                                                                                    TimeSystem target) {
  if (!may_hold_leap_second(epoch, target)) return epoch.to_system(target);
  auto tai = epoch.to_system(TimeSystem::TAI);
  if (!tai) return tai;
  auto reading = read_in_utc(*tai);
  if (!reading) return std::unexpected(std::move(reading.error()));
  return reading->leap ? *tai : reading->utc;
}

std::expected<CalendarComponents, ReferenceDataError> calendar_components_in(const ModifiedJulianDate& epoch,
                                                                             TimeSystem target) {
  if (!may_hold_leap_second(epoch, target)) {
    auto converted = epoch.to_system(target);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return converted->to_calendar_components();
  }
  auto tai = epoch.to_system(TimeSystem::TAI);
  if (!tai) return std::unexpected(std::move(tai.error()));
  auto reading = read_in_utc(*tai);
  if (!reading) return std::unexpected(std::move(reading.error()));
  if (!reading->leap) return reading->utc.to_calendar_components();
  const auto [day, into, before, length] = *reading->leap;
  CalendarComponents c = ModifiedJulianDate(day, 0, TimeSystem::UTC).to_calendar_components();
  c.hour = 23;
  c.minute = 59;
  c.second = 60 + into / 1'000'000'000;
  c.nanosecond = into % 1'000'000'000;
  return c;
}

std::expected<std::string, ReferenceDataError> iso_text_in(const ModifiedJulianDate& epoch, TimeSystem target) {
  auto fields = calendar_components_in(epoch, target);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return iso_text(*fields, target);
}

std::expected<double, ReferenceDataError> ModifiedJulianDate::greenwich_angle() const {
  auto ut1 = to_system(TimeSystem::UT1);
  if (!ut1) return std::unexpected(std::move(ut1.error()));
  // Two-part date (whole days, fraction) keeps the sub-microsecond resolution of the epoch.
  return eraGmst82(static_cast<double>(ut1->days_) + 2400000.5,
                   static_cast<double>(ut1->nanoseconds_) / static_cast<double>(NANOSECONDS_PER_DAY));
}

}  // namespace nv
