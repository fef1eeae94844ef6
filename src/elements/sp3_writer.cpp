/*
 * Turns a sequence of orbit knots into one SP3 text held in memory, or into the first error met.
 * write_sp3 checks the identifier and the knot order before any text exists, then appends the
 * header and walks the knots once, converting, checking and appending each. The append helpers do
 * not check column widths, so the tests for finite and fitting values must run before them. Header
 * and epoch lines take their times through the same rounding, which keeps them in agreement. An
 * error midway drops the text built so far.
 */
#include "elements/sp3_writer.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/reference_frame.hpp"
#include "elements/ephemeris.hpp"
#include "eop/finals.hpp"
#include "frames/teme.hpp"
#include "parallel/cancel.hpp"

namespace nv {

namespace {

// Producer code of the agency field.
constexpr std::string_view PRODUCER = "NRV";
// The format's bad-value sentinel for the clock fields.
constexpr double CLOCK_SENTINEL = 999999.999999;
// Modified Julian day of the GPS time origin, 1980-01-06.
constexpr double GPS_ORIGIN_MJD = 44244.0;
// km/s to the format's dm/s.
constexpr double DM_PER_KM = 10000.0;

// Merges the lambdas given to it into one callable, so std::visit picks the arm by the case's
// type; a case added to the variant without an arm fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é12" takes four bytes but
// counts as three.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The epoch rounded to the 10 ns of the seconds field (halves away from zero). Split into
// calendar fields first and rounded after, an epoch a few nanoseconds before a whole minute
// would read as second 60 of the minute before, and the header's day would not match it.
ModifiedJulianDate to_field_resolution(const ModifiedJulianDate& gps) {
  constexpr std::int64_t STEP_NS = 10;
  // Adding half a step before the truncating division rounds up from 5 ns: 59 999 999 996 becomes
  // 60 000 000 000, while 59 999 999 994 becomes 59 999 999 990.
  const std::int64_t rounded = (gps.nanoseconds() + STEP_NS / 2) / STEP_NS * STEP_NS;
  // Rounding can reach 86 400 000 000 000 ns, a full day, so the result goes through normalized
  // instead of being kept as a time of day.
  return ModifiedJulianDate::normalized(gps.days(), rounded, gps.time_system());
}

// The civil date and time of a GPS epoch, seconds with their fraction.
void append_calendar(std::string& out, const ModifiedJulianDate& epoch) {
  const CalendarComponents c = to_field_resolution(epoch).to_calendar_components();
  // The nanoseconds are already a multiple of 10, so eight decimals print them without a second
  // rounding that could show 60.
  fmt::format_to(std::back_inserter(out), "{:4} {:2} {:2} {:2} {:2} {:11.8f}", c.year, c.month, c.day, c.hour, c.minute,
                 static_cast<double>(c.second) + static_cast<double>(c.nanosecond) * 1e-9);
}

// The numeric fields have no separator, and 14 is only a minimum width: a longer number would push
// the later columns right. Callers test the components with overflowing_component first; the clock
// sentinel has 13 characters and fits.
void append_record(std::string& out, char kind, std::string_view sat_id, const Eigen::Vector3d& v, double clock) {
  fmt::format_to(std::back_inserter(out), "{}{}{:14.6f}{:14.6f}{:14.6f}{:14.6f}\n", kind, sat_id, v.x(), v.y(), v.z(),
                 clock);
}

void append_header(std::string& out, const ModifiedJulianDate& first_gps, std::size_t count, double interval,
                   std::string_view sat_id) {
  out += "#cV";
  append_calendar(out, first_gps);
  fmt::format_to(std::back_inserter(out), " {:7} ORBIT IGS20 FIT {:>4}\n", count, PRODUCER);

  // From the same rounded epoch as the first epoch line, in whole days and nanoseconds.
  const ModifiedJulianDate first = to_field_resolution(first_gps);
  const std::int64_t days = first.days() - static_cast<std::int64_t>(GPS_ORIGIN_MJD);
  // Rounds the week down for days before the origin too: day -1 gives week -1 and day 6 of it,
  // where plain division would give week 0 and negative seconds of the week.
  const std::int64_t week = days >= 0 ? days / 7 : -((-days + 6) / 7);
  const double seconds_of_week =
      static_cast<double>((days - 7 * week) * 86400) + static_cast<double>(first.nanoseconds()) / 1e9;
  // Stays below 1 even when printed: the last step before midnight, 10 ns short of a day, comes
  // out as 0.9999999999999.
  const double fraction = static_cast<double>(first.nanoseconds()) / static_cast<double>(NANOSECONDS_PER_DAY);
  fmt::format_to(std::back_inserter(out), "## {:4} {:15.8f} {:14.8f} {:5} {:15.13f}\n", static_cast<long long>(week),
                 seconds_of_week, interval, static_cast<long long>(first.days()), fraction);

  auto zeros = [&](int count) {
    for (int i = 0; i < count; ++i) out += "  0";
    out.push_back('\n');
  };
  // Each of these lines has 17 three-column slots after a nine-column prefix. The identifier takes
  // the first slot here, so 16 zeros fill the line to 60 columns.
  fmt::format_to(std::back_inserter(out), "+   {:2}   {}", 1, sat_id);
  zeros(16);
  for (int i = 0; i < 4; ++i) {
    out += "+        ";
    zeros(17);
  }
  for (int i = 0; i < 5; ++i) {
    out += "++       ";
    zeros(17);
  }
  // The GPS entry declares the time system of the epoch lines, so it must change together with the
  // conversions in write_sp3.
  out +=
      "%c L  cc GPS ccc cccc cccc cccc cccc ccccc ccccc ccccc ccccc\n"
      "%c cc cc ccc ccc cccc cccc cccc cccc ccccc ccccc ccccc ccccc\n"
      "%f  1.2500000  1.025000000  0.00000000000  0.000000000000000\n"
      "%f  0.0000000  0.000000000  0.00000000000  0.000000000000000\n"
      "%i    0    0    0    0      0      0      0      0         0\n"
      "%i    0    0    0    0      0      0      0      0         0\n"
      "/* norvane SP3-c export (hand-rolled, dependency-free writer)\n"
      "/* States converted TEME->ITRF (IGS20) per epoch; no resampling\n"
      "/* Positions in km, velocities in dm/s, epochs in GPS time\n"
      "/* Clock fields carry the SP3 bad-value sentinel 999999.999999\n";
}

// The record fields are 14 columns with 6 decimals (F14.6).
constexpr std::size_t RECORD_FIELD_WIDTH = 14;

// The first component of `v` whose text is wider than its field, as (axis, value).
std::optional<std::pair<char, double>> overflowing_component(const Eigen::Vector3d& v) {
  // A NaN fails the comparison below and would count as fitting, so write_sp3 tests the knot with
  // finite beforehand.
  for (int axis = 0; axis < 3; ++axis) {
    // The sign costs a column: 1000000 prints in 14 characters and fits, -1000000 needs 15.
    // Measuring the printed text also catches -999999.9999999, which rounds to -1000000.000000.
    const double x = v[axis];
    // Six integer digits and a sign always fit; only larger values need their text measured.
    if (std::abs(x) >= 999999.0 && fmt::formatted_size("{:.6f}", x) > RECORD_FIELD_WIDTH)
      return std::pair{static_cast<char>('x' + axis), x};
  }
  return std::nullopt;
}

// C0 controls, DEL, C1 controls (UTF-8 C2 80..C2 9F), U+2028 and U+2029.
bool has_control_character(std::string_view text) {
  // Reading past the end yields 0, which matches no second or third byte below, so a sequence cut
  // off at the end is handled without a bounds test.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return true;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return true;
  }
  return false;
}

bool finite(const Eigen::Vector3d& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

}  // namespace

// The arms must share one return type for std::visit, hence the explicit std::string around plain
// literals. State indexes in the messages count from zero.
std::string Sp3Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidSatelliteId& e) {
            return "SP3 satellite id must be exactly 3 characters, got " + format_debug_string(e.sat_id);
          },
          [](const UnprintableSatelliteId& e) {
            return "SP3 satellite id must not contain line breaks or control characters, got " +
                   format_debug_string(e.sat_id);
          },
          [](const NoStates&) { return std::string("Cannot write SP3: ephemeris contains no states"); },
          [](const EpochConversion& e) { return "SP3 epoch conversion to GPS failed: " + e.error.to_string(); },
          [](const FrameConversion& e) { return "SP3 TEME->ITRF frame conversion failed: " + e.reason; },
          [](const MissingVelocity& e) {
            return fmt::format("Cannot write SP3: state {} has no velocity; SP3 velocity records need one", e.index);
          },
          [](const NonFinite& e) {
            return fmt::format("Cannot write SP3: state {} has a non-finite position or velocity", e.index);
          },
          [](const FieldOverflow& e) {
            return fmt::format("Cannot write SP3: the {} of state {}, {} {}, does not fit its 14-column field", e.field,
                               e.index, format_display(e.value), e.unit);
          },
          [](const Io& e) { return "I/O error while writing SP3 file: " + e.message; },
          [](const Interrupted&) { return std::string("interrupted"); },
          [](const OutOfOrder& e) { return "Cannot write SP3: ephemeris states out of time order: " + e.detail; },
      },
      value);
}

std::expected<std::string, Sp3Error> write_sp3(const EphemerisKnots& knots, std::string_view sat_id) {
  if (scalar_count(sat_id) != 3) return std::unexpected(Sp3Error::InvalidSatelliteId{std::string(sat_id)});
  if (has_control_character(sat_id)) return std::unexpected(Sp3Error::UnprintableSatelliteId{std::string(sat_id)});
  if (knots.empty()) return std::unexpected(Sp3Error::NoStates{});
  // Converted ahead of the loop because the header needs the first epoch before any knot is
  // written.
  const auto first_gps = knots.front_epoch().to_system(TimeSystem::GPS);
  if (!first_gps) return std::unexpected(Sp3Error::EpochConversion{first_gps.error()});
  // Three outcomes: an error when epochs cannot be compared, an index when a knot is out of order,
  // or an empty optional when the order holds.
  const auto disorder = first_knot_out_of_instant_order(knots);
  if (!disorder) return std::unexpected(Sp3Error::EpochConversion{disorder.error()});
  if (*disorder) return std::unexpected(Sp3Error::OutOfOrder{knot_order_error(knots, **disorder)});

  double interval = 0.0;
  if (knots.size() > 1) {
    // Mixed time systems without the conversion tables leave no interval to write.
    const auto span = knots.epoch(1).difference(knots.epoch(0));
    if (!span) return std::unexpected(Sp3Error::EpochConversion{span.error()});
    // Taken from the first two knots alone: epochs at 0, 60 and 180 s give 60. A single knot
    // leaves it 0.
    interval = span->in_seconds();
  }

  std::string out;
  // Only a starting capacity; the string grows if the text needs more, so these numbers never
  // affect the output.
  out.reserve(1320 + 120 * knots.size());
  append_header(out, *first_gps, knots.size(), interval, sat_id);

  // Declared outside the loop so that one cache serves the rotations of successive knots.
  eop::Finals1980StencilCache cache;
  for (std::size_t i = 0; i < knots.size(); ++i) {
    if (parallel::stop_requested_at(i)) return std::unexpected(Sp3Error::Interrupted{});
    const CartesianState knot = knots[i];
    const auto gps = knot.epoch.to_system(TimeSystem::GPS);
    if (!gps) return std::unexpected(Sp3Error::EpochConversion{gps.error()});
    // Must precede the next statement, which dereferences the optional velocity.
    if (!knot.velocity) return std::unexpected(Sp3Error::MissingVelocity{i});
    frames::StatePair pair{knot.position.to_eigen(), knot.velocity->to_eigen()};
    if (!finite(pair.position) || !finite(*pair.velocity)) return std::unexpected(Sp3Error::NonFinite{i});

    switch (knot.reference_frame) {
      case ReferenceFrame::TEME: {
        // The rotation takes its Earth orientation day in UTC, while the epoch line uses GPS, so
        // the knot's epoch is converted twice. A failure here is reported as a frame error, not an
        // epoch error.
        const auto utc = knot.epoch.to_system(TimeSystem::UTC);
        if (!utc) return std::unexpected(Sp3Error::FrameConversion{utc.error().to_string()});
        auto rotated = frames::teme_to_itrf_cached_eop(pair, cache, eop::UtcDay{utc->days(), utc->nanoseconds()});
        if (!rotated) return std::unexpected(Sp3Error::FrameConversion{rotated.error().to_string()});
        pair = std::move(*rotated);
        break;
      }
      case ReferenceFrame::ITRF:
        break;
      default:
        return std::unexpected(Sp3Error::FrameConversion{"SP3 export requires TEME (or ITRF) ephemeris states; got " +
                                                         std::string(reference_frame_name(knot.reference_frame))});
    }

    // Scaled before the width test, since the limit applies to the printed number: -100 km/s
    // becomes -1000000 dm/s and no longer fits.
    const Eigen::Vector3d velocity_dm = *pair.velocity * DM_PER_KM;
    if (auto wide = overflowing_component(pair.position))
      return std::unexpected(Sp3Error::FieldOverflow{i, fmt::format("position {}", wide->first), wide->second, "km"});
    if (auto wide = overflowing_component(velocity_dm))
      return std::unexpected(Sp3Error::FieldOverflow{i, fmt::format("velocity {}", wide->first), wide->second, "dm/s"});

    // Both vectors have passed their tests by now, so a knot adds its three lines together, the
    // epoch line ahead of the records it dates.
    out += "*  ";
    append_calendar(out, *gps);
    out.push_back('\n');
    append_record(out, 'P', sat_id, pair.position, CLOCK_SENTINEL);
    append_record(out, 'V', sat_id, velocity_dm, CLOCK_SENTINEL);
  }
  out += "EOF\n";
  return out;
}

}  // namespace nv
