/*
 * Builds the display text of an ephemeris error. to_string passes the variant to Display through
 * std::visit, which calls the overload for the alternative held, so a new alternative without an
 * overload here does not compile. Cases that wrap another error end with that error's own text,
 * and cases that carry no data give a fixed sentence.
 */
#include "elements/ephemeris_error.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

using E = EphemerisError;

struct Display {
  std::string operator()(const E::Io& e) const { return "I/O error while reading ephemeris: " + e.message; }
  std::string operator()(const E::Time& e) const { return "Ephemeris time error: " + e.error.to_string(); }
  std::string operator()(const E::MissingSection&) const { return "Ephemeris file missing $$SOE/$$EOE section"; }
  std::string operator()(const E::InvalidRecord&) const { return "Ephemeris record is invalid"; }
  std::string operator()(const E::EpochOutOfRange& e) const {
    return fmt::format("Epoch out of range: {} not in [{}, {}]", format_display(e.epoch), format_display(e.first),
                       format_display(e.last));
  }
  std::string operator()(const E::FrameTransform& e) const { return "Ephemeris frame transform failed: " + e.message; }
  std::string operator()(const E::CannotStitch&) const {
    return "Cannot stitch ephemerides: arcs are empty or do not overlap in time";
  }
  std::string operator()(const E::UnevenSpacing& e) const {
    // The negated test also catches a NaN step, which `<= 0.0` would miss. Without a positive step
    // there is nothing to compare the interval with, so the message leaves the step out.
    if (!(e.step_seconds > 0.0))
      return fmt::format("Ephemeris records are not evenly spaced: record {} comes {} s after the previous one",
                         e.record, format_display(e.interval_seconds));
    return fmt::format(
        "Ephemeris records are not evenly spaced: record {} comes {} s after the previous one, the table's step is "
        "{} s",
        e.record, format_display(e.interval_seconds), format_display(e.step_seconds));
  }
  std::string operator()(const E::EarthOrientationUnavailable& e) const {
    return "Earth-orientation data for the ephemeris records is unavailable: " + e.error.to_string();
  }
  std::string operator()(const E::OutsideEarthOrientation& e) const {
    // Record epochs can fall within a day, so they show three decimals (0.001 day is 86.4 s); the
    // table's bounds are whole days.
    return fmt::format(
        "Ephemeris records from MJD {:.3f} to {:.3f} (TDB) all lie outside the Earth-orientation table (finals.1980, "
        "MJD {} to {})",
        e.first_record_mjd, e.last_record_mjd, e.first_eop_mjd, e.last_eop_mjd);
  }
};

}  // namespace

std::string EphemerisError::to_string() const { return std::visit(Display{}, value); }

}  // namespace nv
