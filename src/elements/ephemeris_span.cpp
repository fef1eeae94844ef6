/*
 * Tests whether a knot table covers an epoch or a window by converting the asked epoch into the
 * time system of the bound it is compared with, so that comparing tags compares instants. A
 * conversion that fails counts as outside. The state lookup runs this test first, hands the table
 * the converted epoch and then puts the asked one back on the result.
 */
#include "elements/ephemeris_span.hpp"

namespace nv {

namespace {

// `epoch` in `system`: unchanged when already there, nothing when the conversion fails.
std::optional<ModifiedJulianDate> in_system(const ModifiedJulianDate& epoch, TimeSystem system) {
  if (epoch.time_system() == system) return epoch;
  auto converted = epoch.to_system(system);
  if (!converted) return std::nullopt;
  return *converted;
}

// first ≤ epoch ≤ last as instants, each bound compared in its own system.
bool between(const ModifiedJulianDate& first, const ModifiedJulianDate& epoch, const ModifiedJulianDate& last) {
  const auto at_first = in_system(epoch, first.time_system());
  if (!at_first || *at_first < first) return false;
  const auto at_last = in_system(epoch, last.time_system());
  return at_last && !(last < *at_last);
}

}  // namespace

std::optional<ModifiedJulianDate> epoch_within_span(const EphemerisKnots& knots, const ModifiedJulianDate& epoch) {
  if (knots.empty()) return std::nullopt;
  const ModifiedJulianDate first = knots.front_epoch();
  const ModifiedJulianDate last = knots.back_epoch();
  if (epoch.time_system() == first.time_system() && epoch.time_system() == last.time_system()) {
    if (epoch < first || last < epoch) return std::nullopt;
    return epoch;
  }
  // The two end knots may differ in time system, so each bound gets its own conversion; the result
  // is then given in the first knot's system.
  if (!between(first, epoch, last)) return std::nullopt;
  return in_system(epoch, first.time_system());
}

bool spans_instants(const EphemerisKnots& knots, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (knots.empty()) return false;
  const ModifiedJulianDate first = knots.front_epoch();
  const ModifiedJulianDate last = knots.back_epoch();
  const auto start_at = in_system(start, first.time_system());
  // For a window with start ≤ end one test per bound is enough: start cannot pass the last knot
  // unless end does.
  if (!start_at || *start_at < first) return false;
  const auto end_at = in_system(end, last.time_system());
  return end_at && !(last < *end_at);
}

std::optional<CartesianState> state_within_span(const Ephemeris& table, const ModifiedJulianDate& epoch) {
  const auto inside = epoch_within_span(table.knots, epoch);
  if (!inside) return std::nullopt;
  auto state = table.state_at_epoch(*inside);
  // With UTC knots, an epoch of 02:00:18 GPS is looked up as 02:00:00 UTC, and the state goes back
  // stamped 02:00:18 GPS.
  if (state && !(*inside == epoch)) state->epoch = epoch;
  return state;
}

}  // namespace nv
