// One satellite with one continuous cache from a history of element sets of one object. A set
// is trusted only near its own epoch, so the window is cut at the set epochs, each set in the
// run around the window propagates the stretch next to it, and the overlapping stretches are
// merged and put back on one uniform grid.
#include <algorithm>
#include <cmath>

#include "bodies/satellite/detail/window_grid.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv {

namespace {

// Sets closer than this are one publication of the same elements; the later one is kept.
constexpr double DUPLICATE_SECONDS = 0.001;

const ModifiedJulianDate& epoch_of(const TLE& tle) { return tle.mean_elements.epoch; }

// Sorted by epoch (stably) with near-duplicates collapsed into the latest of each chain.
std::expected<std::vector<TLE>, PropagationError> distinct_sets(std::vector<TLE> tles) {
  std::stable_sort(tles.begin(), tles.end(), [](const TLE& a, const TLE& b) { return epoch_of(a) < epoch_of(b); });
  std::vector<TLE> kept;
  kept.reserve(tles.size());
  for (TLE& tle : tles) {
    if (!kept.empty()) {
      const ModifiedJulianDate& current = epoch_of(tle);
      // Sets of different time systems need the conversion tables; without them the sets
      // cannot be compared and the call fails rather than guessing.
      auto previous = epoch_of(kept.back()).to_system(current.time_system());
      if (!previous)
        return std::unexpected(PropagationError{PropagationErrorKind::EOPUnavailable, previous.error().to_string()});
      auto apart = current.difference(*previous);
      if (!apart)
        return std::unexpected(PropagationError{PropagationErrorKind::EOPUnavailable, apart.error().to_string()});
      if (std::abs(apart->in_seconds()) <= DUPLICATE_SECONDS) {
        kept.back() = std::move(tle);
        continue;
      }
    }
    kept.push_back(std::move(tle));
  }
  return kept;
}

std::expected<SharedEphemeris, PropagationError> arc_of(const TLE& tle, const std::string& satellite_id,
                                                        const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                        TimeSpan step, ReferenceFrame frame) {
  Satellite working = Satellite::from_tle(tle);
  working.id = satellite_id;
  auto window = working.propagate_window(start, end, step, frame);
  if (!window) return std::unexpected(std::move(window.error()));
  return std::move(*working.ephemeris);
}

}  // namespace

std::expected<Satellite, PropagationError> Satellite::from_tles(std::string satellite_id, std::vector<TLE> tles,
                                                                const ModifiedJulianDate& start,
                                                                const ModifiedJulianDate& end, TimeSpan step,
                                                                ReferenceFrame frame) {
  if (tles.empty()) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, {}});
  auto distinct = distinct_sets(std::move(tles));
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  const std::vector<TLE>& sets = *distinct;
  const std::size_t n = sets.size();

  // The last set at or before start opens the run, the first set at or after end closes it.
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!(start < epoch_of(sets[i]))) first = i;
  std::size_t last = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(epoch_of(sets[i]) < end)) {
      last = i;
      break;
    }
  }
  last = std::max(first, last);

  std::optional<SharedEphemeris> window;
  if (first == last) {
    auto arc = arc_of(sets[first], satellite_id, start, end, step, frame);
    if (!arc) return std::unexpected(std::move(arc.error()));
    window = std::move(*arc);
  } else {
    // Each arc reaches from the previous set's epoch to the next one's, clipped to the window,
    // so neighbouring arcs overlap between their two epochs.
    std::optional<Ephemeris> folded;
    for (std::size_t k = first; k <= last; ++k) {
      const ModifiedJulianDate arc_start = k == first ? start : std::max(epoch_of(sets[k - 1]), start);
      const ModifiedJulianDate arc_end = k == last ? end : std::min(epoch_of(sets[k + 1]), end);
      auto arc = arc_of(sets[k], satellite_id, arc_start, arc_end, step, frame);
      if (!arc) return std::unexpected(std::move(arc.error()));
      if (!folded) {
        folded = arc->get();
        continue;
      }
      auto merged = Ephemeris::stitch_states(*folded, arc->get());
      if (!merged) return std::unexpected(PropagationError{PropagationErrorKind::Generic, merged.error().to_string()});
      folded = std::move(*merged);
    }

    std::vector<CartesianState> states;
    auto answered = detail::walk_window_grid(
        start, end, step, [&](const ModifiedJulianDate& t) -> std::expected<void, PropagationError> {
          std::optional<CartesianState> state;
          if (folded->covers_epoch(t)) state = folded->state_at_epoch(t);
          if (!state) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, {}});
          states.push_back(std::move(*state));
          return {};
        });
    if (!answered) return std::unexpected(std::move(answered.error()));

    auto table = Ephemeris::from_states_placeholder_norad(satellite_id, std::move(states));
    if (!table) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, {}});
    table->norad_id = static_cast<std::int32_t>(sets.back().satellite_number);
    ephemeris_grid_and_radius_bounds(*table);
    window = SharedEphemeris(std::move(*table));
  }

  Satellite result = Satellite::from_tle(sets.back());
  result.id = std::move(satellite_id);
  result.ephemeris = std::move(window);
  return result;
}

}  // namespace nv
