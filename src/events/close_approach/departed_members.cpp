#include "events/close_approach/departed_members.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "events/close_approach/pairwise_search.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// How finely (s) the instant a member stops flying is narrowed between two grid epochs.
constexpr double FAILURE_RESOLUTION_S = 1e-3;
constexpr int MAX_HALVINGS = 40;
// An element set's theory can fail for a while and fly again (a high-drag set whose eccentricity
// leaves its domain for a minute, then comes back): one failing grid epoch is not the first
// failure, and one flying is no proof that it flew since the last. Between grid epochs such a
// member is probed this often (s), so that it is screened only over what it really flew.
constexpr double ANALYTIC_PROBE_S = 10.0;

struct Flight {
  std::vector<CartesianState> knots;  // TEME, on the grid, up to the last one flown
  std::optional<ModifiedJulianDate> until;
  std::optional<PropagationError> failure;
};

// Seconds from `earlier` to `later`; NaN when the two cannot be compared.
double seconds_between(const ModifiedJulianDate& earlier, const ModifiedJulianDate& later) {
  const auto span = later.difference(earlier);
  return span ? span->in_seconds() : NAN;
}

// The member's flight over the grid start, start + step, ... before end, then end (the grid the
// caching batches use), on its own propagators: up to the first epoch it fails at, and from the
// last one it flew, halved towards that failure.
Flight walk(const Satellite& member, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step) {
  Flight flight;
  Satellite walker = propagator_copy(member);
  // An integrated flight passes through every instant before the next grid epoch on its way
  // there, so it fails there if it failed in between; an analytic theory answers each instant
  // on its own and is probed in between.
  const bool analytic = walker.sgp4 || walker.ppt3;
  for (ModifiedJulianDate e = start;; e = e + step) {
    if (parallel::stop_requested()) return flight;
    ModifiedJulianDate at = e < end ? e : end;
    std::optional<PropagationError> between;
    if (analytic && flight.until) {
      const ModifiedJulianDate last = *flight.until;
      const double gap = seconds_between(last, at);
      for (double offset = ANALYTIC_PROBE_S; offset < gap && !between; offset += ANALYTIC_PROBE_S) {
        const ModifiedJulianDate probe = last + TimeSpan::from_seconds(offset);
        if (auto probed = walker.state_at_epoch_mut(probe, ReferenceFrame::TEME); !probed) {
          at = probe;
          between = std::move(probed.error());
        }
      }
    }
    auto state = between ? std::expected<CartesianState, PropagationError>(std::unexpected(std::move(*between)))
                         : walker.state_at_epoch_mut(at, ReferenceFrame::TEME);
    if (!state) {
      flight.failure = std::move(state.error());
      if (!flight.until) return flight;
      // Flown at `lo` seconds after the last knot, failed at `hi`.
      const ModifiedJulianDate last = *flight.until;
      double lo = 0.0, hi = seconds_between(last, at);
      for (int i = 0; i < MAX_HALVINGS && hi - lo > FAILURE_RESOLUTION_S; ++i) {
        const double mid = (lo + hi) / 2.0;
        auto probe = walker.state_at_epoch_mut(last + TimeSpan::from_seconds(mid), ReferenceFrame::TEME);
        if (probe) {
          lo = mid;
        } else {
          hi = mid;
          flight.failure = std::move(probe.error());
        }
      }
      if (lo > 0.0) flight.until = last + TimeSpan::from_seconds(lo);
      return flight;
    }
    state->epoch = at;
    flight.knots.push_back(std::move(*state));
    flight.until = at;
    if (!(at < end)) return flight;
  }
}

}  // namespace

std::vector<DepartedMember> departed_members(std::vector<PurgedMember> removed, const ModifiedJulianDate& start,
                                             const ModifiedJulianDate& end, TimeSpan step) {
  std::sort(removed.begin(), removed.end(), [](const PurgedMember& a, const PurgedMember& b) { return a.key < b.key; });
  std::vector<Flight> flights = parallel::map(removed.size(), [&](std::size_t i) {
    if (!(step.in_seconds() > 0.0) || !(start <= end)) return Flight{};
    return walk(removed[i].satellite, start, end, step);
  });
  std::vector<DepartedMember> departed;
  departed.reserve(removed.size());
  for (std::size_t i = 0; i < removed.size(); ++i) {
    Flight& flight = flights[i];
    PurgedMember& member = removed[i];
    DepartedMember out{std::move(member.key), std::move(member.satellite),
                       flight.failure ? flight.failure->to_string() : member.error.to_string(), flight.until,
                       std::nullopt};
    if (!flight.knots.empty())
      if (auto arc = Ephemeris::from_states_placeholder_norad(out.satellite.id, std::move(flight.knots)))
        out.flown_arc = SharedEphemeris(std::move(*arc));
    // A cache left from an earlier window is no arc of this one; the screens read the propagator.
    const Satellite& s = out.satellite;
    if (s.sgp4 || s.ppt3 || s.cartesian_state) out.satellite.ephemeris = out.flown_arc;
    departed.push_back(std::move(out));
  }
  return departed;
}

}  // namespace nv
