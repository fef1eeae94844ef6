// One satellite with one continuous cache from a history of element sets of one object. A set
// is trusted only near its own epoch, so the window is cut at the set epochs, each set in the
// run around the window propagates the stretch next to it, and every epoch of the window grid
// takes the state of the one set that owns it, on its side of the hand-over between two sets.
#include <algorithm>
#include <cmath>

#include "bodies/satellite/detail/window_grid.hpp"
#include "propagation/work_limits.hpp"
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

// The last epoch of the window grid (start, start + step, ...) at or before `epoch`, which is
// not before start; the step is positive. Counted in raw days and nanoseconds, as the grid
// itself is built by exact addition.
ModifiedJulianDate grid_epoch_at_or_before(const ModifiedJulianDate& start, TimeSpan step,
                                           const ModifiedJulianDate& epoch) {
  using wide = __int128;
  const wide into = static_cast<wide>(epoch.days() - start.days()) * NANOSECONDS_PER_DAY +
                    (epoch.nanoseconds() - start.nanoseconds());
  const wide step_ns = static_cast<wide>(step.days) * NANOSECONDS_PER_DAY + step.nanoseconds;
  if (into <= 0 || step_ns <= 0) return start;
  const wide offset = into / step_ns * step_ns;
  const auto days = static_cast<std::int64_t>(offset / NANOSECONDS_PER_DAY);
  return start.add_span(
      TimeSpan{days, static_cast<std::int64_t>(offset - static_cast<wide>(days) * NANOSECONDS_PER_DAY)});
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
  // The resampled grid spans the whole window, whichever sets cover it: bounded before any set
  // propagates (an invalid step is refused by the first arc).
  if (const double step_seconds = step.in_seconds(); std::isfinite(step_seconds) && step_seconds > 0.0) {
    const auto span = end.difference(start);
    const double span_seconds = span ? span->in_seconds() : 0.0;
    if (auto refusal = window_size_refusal(window_epoch_count(span_seconds, step_seconds), 1))
      return std::unexpected(PropagationError{PropagationErrorKind::Generic, std::move(*refusal)});
  }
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
    // so neighbouring arcs overlap between their two epochs. An arc starts on the window grid
    // (at the grid epoch at or before the previous set's epoch), so every grid epoch it answers
    // is one of its own knots, the set's own state rather than an interpolation between them.
    const auto arc_at = [&](std::size_t k) {
      const ModifiedJulianDate arc_start =
          k == first ? start : grid_epoch_at_or_before(start, step, std::max(epoch_of(sets[k - 1]), start));
      const ModifiedJulianDate arc_end = k == last ? end : std::min(epoch_of(sets[k + 1]), end);
      return arc_of(sets[k], satellite_id, arc_start, arc_end, step, frame);
    };
    // Arc k owns the grid epochs after its crossover with arc k − 1 up to and including its
    // crossover with arc k + 1, and each is read from its owner alone: interpolating
    // across a hand-over would blend two sets' states, and where the knots on either side lie
    // nanoseconds apart the blend's velocity is the sets' disagreement over those nanoseconds.
    // Arcs are made in order as the grid reaches them, so two are alive at a time and the work
    // is linear in sets plus samples.
    std::size_t owner = first;
    auto current = arc_at(first);
    if (!current) return std::unexpected(std::move(current.error()));
    std::optional<SharedEphemeris> next;
    std::optional<ModifiedJulianDate> handover;
    // Makes the arc after the owner and the crossover between the two.
    const auto prepare_next = [&]() -> std::expected<void, PropagationError> {
      auto arc = arc_at(owner + 1);
      if (!arc) return std::unexpected(std::move(arc.error()));
      handover = Ephemeris::stitch_crossover(current->get(), arc->get());
      if (!handover)
        return std::unexpected(PropagationError{PropagationErrorKind::Generic,
                                                EphemerisError(EphemerisError::CannotStitch{}).to_string()});
      next = std::move(*arc);
      return {};
    };

    std::vector<CartesianState> states;
    auto answered = detail::walk_window_grid(
        start, end, step, [&](const ModifiedJulianDate& t) -> std::expected<void, PropagationError> {
          while (owner < last) {
            if (!next) {
              if (auto made = prepare_next(); !made) return made;
            }
            if (!(*handover < t)) break;
            current = std::move(*next);
            next.reset();
            ++owner;
          }
          const Ephemeris& arc = current->get();
          std::optional<CartesianState> state;
          if (arc.covers_epoch(t)) state = arc.state_at_epoch(t);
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
