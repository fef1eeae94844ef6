/*
 * Does the integer arithmetic of epochs and spans, carrying nanoseconds into days and saturating
 * at the ends of the range. Values that might overflow are widened to 128 bits and split by a
 * floor division, which leaves the nanoseconds within one day even for negative counts. Adding and
 * subtracting a span share one routine. Subtracting two epochs first converts the right one to the
 * left one's system; the operator form turns a failed conversion into an exception, which midpoint
 * passes on. The functions keep no state of their own.
 */
#include "time/modified_julian_date.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/hash.hpp"

namespace nv {
namespace {

using i128 = __int128;

// Built-in division truncates toward zero; this steps down when the signs differ and a remainder
// is left, so -1 ns is day -1, not day 0. The divisor must not be zero.
constexpr i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// (days, remainder) of a 128-bit nanosecond count plus a 128-bit day count, saturating the
// whole epoch (normalisation rule).
ModifiedJulianDate saturate(i128 days, i128 nanoseconds, TimeSystem system) {
  const i128 q = floor_div(nanoseconds, NANOSECONDS_PER_DAY);
  const i128 r = nanoseconds - q * NANOSECONDS_PER_DAY;
  const i128 d = days + q;
  // Beyond the range the nanoseconds are replaced too, unlike in shift, which clamps the days
  // alone.
  if (d > MAX_EPOCH_DAYS) return ModifiedJulianDate::max(system);
  if (d < -MAX_EPOCH_DAYS) return ModifiedJulianDate::min(system);
  // The pair is in range by now, so normalized returns at once and does not call back here.
  return ModifiedJulianDate::normalized(static_cast<std::int64_t>(d), static_cast<std::int64_t>(r), system);
}

// The epoch invariant in one place; a pair that passes may be stored without further work.
bool in_range(std::int64_t days, std::int64_t nanoseconds) {
  return nanoseconds >= 0 && nanoseconds < NANOSECONDS_PER_DAY && days >= -MAX_EPOCH_DAYS && days <= MAX_EPOCH_DAYS;
}

// Span from a 128-bit nanosecond count, saturating like an epoch.
TimeSpan span_from_ns(i128 n) {
  const i128 q = floor_div(n, NANOSECONDS_PER_DAY);
  const i128 r = n - q * NANOSECONDS_PER_DAY;
  // The limits match the largest and smallest epochs: the last nanosecond of the top day and the
  // first of the bottom day.
  if (q > MAX_EPOCH_DAYS) return TimeSpan{MAX_EPOCH_DAYS, NANOSECONDS_PER_DAY - 1};
  if (q < -MAX_EPOCH_DAYS) return TimeSpan{-MAX_EPOCH_DAYS, 0};
  return TimeSpan{static_cast<std::int64_t>(q), static_cast<std::int64_t>(r)};
}

// Epoch +- span with only the day count clamped (the nanoseconds keep the remainder).
ModifiedJulianDate shift(const ModifiedJulianDate& epoch, TimeSpan span, int sign) {
  const std::int64_t en = epoch.nanoseconds();
  const std::int64_t ed = epoch.days();
  std::int64_t d;
  std::int64_t r;
  // Spans built field by field can hold any pair, so both fields are tested before 64-bit sums are
  // used.
  if (span.nanoseconds >= 0 && span.nanoseconds < NANOSECONDS_PER_DAY && span.days >= -MAX_EPOCH_DAYS &&
      span.days <= MAX_EPOCH_DAYS && en >= 0 && en < NANOSECONDS_PER_DAY) {
    // Fast path: one carry or borrow of a day; the day sum cannot overflow 64 bits.
    if (sign > 0) {
      r = en + span.nanoseconds;
      d = ed + span.days;
      if (r >= NANOSECONDS_PER_DAY) {
        r -= NANOSECONDS_PER_DAY;
        ++d;
      }
    } else {
      r = en - span.nanoseconds;
      d = ed - span.days;
      if (r < 0) {
        r += NANOSECONDS_PER_DAY;
        --d;
      }
    }
  } else {
    // An arbitrary span could overflow 64 bits in either field, so both sums are widened. The
    // floor division turns any nanosecond total into a day carry and a remainder within one day.
    const i128 s = sign > 0 ? static_cast<i128>(en) + span.nanoseconds : static_cast<i128>(en) - span.nanoseconds;
    const i128 q = floor_div(s, NANOSECONDS_PER_DAY);
    r = static_cast<std::int64_t>(s - q * NANOSECONDS_PER_DAY);
    i128 wide = sign > 0 ? static_cast<i128>(ed) + span.days + q : static_cast<i128>(ed) - span.days + q;
    if (wide > MAX_EPOCH_DAYS) wide = MAX_EPOCH_DAYS;
    if (wide < -MAX_EPOCH_DAYS) wide = -MAX_EPOCH_DAYS;
    d = static_cast<std::int64_t>(wide);
  }
  // Brings the fast path back into range after its carry. The nanoseconds stay as computed: the
  // largest epoch plus 1 ns gives the same day at nanosecond 0.
  if (d > MAX_EPOCH_DAYS) d = MAX_EPOCH_DAYS;
  if (d < -MAX_EPOCH_DAYS) d = -MAX_EPOCH_DAYS;
  return ModifiedJulianDate::normalized(d, r, epoch.time_system());
}

// The constructor below joins this with the conversion error's own text and stores the result, so
// what() only returns a pointer into the exception.
constexpr std::string_view SUBTRACTION_MESSAGE =
    "ModifiedJulianDate subtraction across time systems requires the EOP / leap-second tables to be loaded and "
    "to cover the epoch; use `difference` to recover from the missing-EOP case, or load the tables before "
    "subtracting mixed-system epochs";

}  // namespace

// ---- TimeSpan -----------------------------------------------------------------------------

TimeSpan TimeSpan::from_seconds(double seconds) {
  if (std::isnan(seconds)) return TimeSpan{};
  // Whole nanoseconds are exact in a double up to 2^53, about 104 days; longer spans may be off by
  // some nanoseconds. For -0.5 s, n is -5e8 and the span is days -1 with 86 399.5 s in
  // nanoseconds.
  const double n = std::round(seconds * 1e9);
  constexpr double limit = 0x1p127;
  i128 wide;
  // The largest 128-bit integer is 2^127 - 1, which no double holds, so 2^127 itself must be
  // caught here; -2^127 does fit, hence the strict test below. Either extreme then saturates in
  // span_from_ns.
  if (n >= limit) {
    wide = std::numeric_limits<i128>::max();
  } else if (n < -limit) {
    wide = std::numeric_limits<i128>::min();
  } else {
    wide = static_cast<i128>(n);
  }
  return span_from_ns(wide);
}

TimeSpan TimeSpan::from_minutes(double minutes) { return from_seconds(minutes * 60.0); }
TimeSpan TimeSpan::from_hours(double hours) { return from_seconds(hours * 3600.0); }
TimeSpan TimeSpan::from_days(double value) { return from_seconds(value * 86400.0); }

double TimeSpan::in_seconds() const {
  std::int64_t product;
  // Day counts up to MAX_EPOCH_DAYS fit; only a larger one, as in a span built by hand, reaches
  // the saturation.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &product)) {
    product = days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // Dividing (rather than multiplying by 1e-9, which is not exact in binary) gives the correctly
  // rounded seconds, so a span of exactly 120 s reads back as 120.0.
  return static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(product);
}

double TimeSpan::in_minutes() const { return in_seconds() / 60.0; }
double TimeSpan::in_hours() const { return in_seconds() / 3600.0; }
double TimeSpan::in_days() const {
  // Works from the fields rather than from in_seconds, so the day count is never multiplied and
  // cannot saturate.
  return static_cast<double>(nanoseconds) / static_cast<double>(NANOSECONDS_PER_DAY) + static_cast<double>(days);
}
double TimeSpan::in_centuries() const { return in_days() / 36525.0; }

// ---- EpochSubtractionError ----------------------------------------------------------------

EpochSubtractionError::EpochSubtractionError(const ReferenceDataError& error)
    : error_(error), message_(std::string(SUBTRACTION_MESSAGE) + ": " + error.debug_string()) {}

// ---- ModifiedJulianDate: records and arithmetic ------------------------------------------

ModifiedJulianDate::ModifiedJulianDate(std::int64_t days, std::int64_t nanoseconds, TimeSystem time_system)
    : ModifiedJulianDate(normalized(days, nanoseconds, time_system)) {}

ModifiedJulianDate ModifiedJulianDate::normalized(std::int64_t days, std::int64_t nanoseconds, TimeSystem time_system) {
  // Must use the four-argument constructor: the public one calls this function and would recurse
  // without end.
  if (in_range(days, nanoseconds)) return ModifiedJulianDate(days, nanoseconds, time_system, 0);
  return saturate(days, nanoseconds, time_system);
}

ModifiedJulianDate ModifiedJulianDate::max(TimeSystem time_system) {
  return ModifiedJulianDate(MAX_EPOCH_DAYS, NANOSECONDS_PER_DAY - 1, time_system, 0);
}

ModifiedJulianDate ModifiedJulianDate::min(TimeSystem time_system) {
  return ModifiedJulianDate(-MAX_EPOCH_DAYS, 0, time_system, 0);
}

// The sign is passed on instead of negating the span, because the smallest 64-bit value has no
// negative.
ModifiedJulianDate ModifiedJulianDate::add_span(TimeSpan span) const { return shift(*this, span, +1); }
ModifiedJulianDate ModifiedJulianDate::sub_span(TimeSpan span) const { return shift(*this, span, -1); }

std::expected<TimeSpan, ReferenceDataError> ModifiedJulianDate::difference(const ModifiedJulianDate& other) const {
  auto right = other.to_system(time_system_);
  if (!right) return std::unexpected(std::move(right.error()));
  // Both nanosecond fields lie within one day, so a single borrow is enough: day 10 at 5 ns less
  // day 8 at 7 ns gives n = -2, hence 1 day and 86 399 999 999 998 ns. The days are not clamped
  // and can reach twice MAX_EPOCH_DAYS.
  const std::int64_t n = nanoseconds_ - right->nanoseconds_;
  const std::int64_t borrow = n < 0 ? 1 : 0;
  return TimeSpan{days_ - right->days_ - borrow, n + borrow * NANOSECONDS_PER_DAY};
}

TimeSpan operator-(const ModifiedJulianDate& left, const ModifiedJulianDate& right) {
  auto span = left.difference(right);
  if (!span) throw EpochSubtractionError(span.error());
  return *span;
}

ModifiedJulianDate ModifiedJulianDate::midpoint(const ModifiedJulianDate& other) const {
  // Taken as other minus this, so the span is measured in this epoch's system and is negative when
  // `other` is earlier; adding half of it works either way.
  const TimeSpan span = other - *this;
  return add_span(TimeSpan::from_seconds(0.5 * span.in_seconds()));
}

std::string ModifiedJulianDate::debug_string() const {
  return fmt::format("ModifiedJulianDate {{ days: {}, nanoseconds: {}, time_system: {} }}", days_, nanoseconds_,
                     time_system_name(time_system_));
}

std::string TimeSpan::debug_string() const {
  return fmt::format("TimeSpan {{ days: {}, nanoseconds: {} }}", days, nanoseconds);
}

std::int64_t ModifiedJulianDate::hash() const {
  std::array<std::uint8_t, 16> bytes{};
  // Unsigned copies make the shifts take plain bit patterns, and shifting byte by byte gives the
  // same order on every host. Days fill bytes 0 to 7, nanoseconds 8 to 15.
  const auto d = static_cast<std::uint64_t>(days_);
  const auto n = static_cast<std::uint64_t>(nanoseconds_);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(d >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  const auto value = static_cast<std::int64_t>(siphash13(bytes.data(), bytes.size()));
  return value == -1 ? -2 : value;
}

}  // namespace nv
