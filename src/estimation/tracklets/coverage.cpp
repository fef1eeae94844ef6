/*
 * Turns a tracklet's observations into viewing cones, pairs consecutive cones into gap segments,
 * and tests a candidate's states against both. The frames, segments, states and angles are
 * parallel arrays: index k of each refers to the same frame, and segment k joins frames k and k+1,
 * so they must be built from one frame list. The full report and the yes-or-no verdict share one
 * gap search and differ in where states come from and when the search stops. An angle that cannot
 * be computed is carried as +inf, which fails every finite reach test without a special case.
 */
#include "estimation/tracklets/coverage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include <fmt/format.h>

#include "core/reference_frame.hpp"
#include "elements/ephemeris_span.hpp"

namespace nv {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Both refusal texts are also what defines_no_covered_volume matches on, so the code that raises
// them and the code that recognises them must keep using these constants.
constexpr std::string_view EMPTY_TRACKLET = "an empty tracklet defines no covered volume";
constexpr std::string_view NO_POINTING_SUFFIX =
    "reports no pointing on any measurement, so it defines no covered volume";

// acos of the clamped cosine between d and b; +inf when not finite (a zero d included).
double angle_from(const CartesianVector& d, const CartesianVector& b) {
  // Rounding can push the cosine of parallel vectors just past 1, where acos gives NaN; the clamp
  // turns that into an angle of 0. A zero vector still divides 0 by 0, and that NaN passes through
  // the clamp to the finite check.
  const double angle = std::acos(std::clamp(d.dot(b) / (d.magnitude() * b.magnitude()), -1.0, 1.0));
  return std::isfinite(angle) ? angle : INF;
}

bool finite(const CartesianVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// `v` normalised when its squared length is positive and its length finite, else nothing.
std::optional<CartesianVector> normalised(const CartesianVector& v) {
  // The negated comparison also rejects NaN. A tiny vector whose square underflows to zero, or a
  // huge one whose square overflows, yields nothing as well.
  const double squared = v.dot(v);
  const double length = std::sqrt(squared);
  if (!(squared > 0.0) || !std::isfinite(length)) return std::nullopt;
  return (1.0 / length) * v;
}

struct PointingRecord {
  CartesianVector observer;
  CartesianVector line_of_sight;
  double reach = 0.0;
};

// The reach state of a running search: closest approach and covered interval.
struct CoverageTally {
  double minimum = INF;
  std::optional<ModifiedJulianDate> closest;
  double reach_at_closest = 0.0;
  bool covered = false;
  std::optional<ModifiedJulianDate> first;
  std::optional<ModifiedJulianDate> last;

  void visit(const ModifiedJulianDate& epoch, double angle, double reach) {
    // The strict comparison keeps the earliest visited sample on a tie and leaves closest empty
    // when every angle is +inf.
    if (angle < minimum) {
      minimum = angle;
      closest = epoch;
      reach_at_closest = reach;
    }
    if (reach >= angle) {
      covered = true;
      // Gap samples arrive in breadth-first order, not time order, so both ends of the interval
      // are found by comparison.
      if (!first || epoch < *first) first = epoch;
      if (!last || epoch > *last) last = epoch;
    }
  }
};

// The gap search between consecutive frames. `state_at(epoch)` gives the candidate's TEME state
// or nothing; `visit(epoch, angle, reach)` records a sample and returns true to end the search.
template <class StateAt, class Visit>
void swept_pass(std::span<const TrackCoverageFrame> frames, std::span<const CoverageSegment> segments,
                std::span<const std::optional<CartesianState>> states, std::span<const double> angles,
                StateAt&& state_at, Visit&& visit) {
  const std::size_t count = std::min({segments.size(), frames.size() ? frames.size() - 1 : 0,
                                      states.size() ? states.size() - 1 : 0, angles.size() ? angles.size() - 1 : 0});
  struct Interval {
    double t0, t1, a0, a1;
  };
  // A breadth-first queue read from `head`; one list per thread, reused from call to call, so the
  // correlation pass allocates nothing per member.
  thread_local std::vector<Interval> queue;
  for (std::size_t a = 0; a < count; ++a) {
    const std::size_t b = a + 1;
    const CoverageSegment& segment = segments[a];
    // Without a state at both ends there is no pair of end angles to bound the gap with, so it is
    // not searched.
    if (!segment.valid || !states[a] || !states[b]) continue;
    const CartesianVector pa = states[a]->position, pb = states[b]->position;
    const double span = segment.span;
    const CartesianVector mean_velocity = (1.0 / span) * (pb - pa);
    // Upper estimate of how fast the line of sight turns, in rad/s: the whole relative speed over
    // the range, as if all motion were sideways. A state without velocity uses the mean velocity
    // across the gap. Unusable input returns INF and not NaN, because fmax would drop a NaN and
    // let the other end's rate stand for both.
    auto rate = [&](const CartesianState& s, const TrackCoverageFrame& f) {
      const CartesianVector v = s.velocity.value_or(mean_velocity);
      const double range = (s.position - f.observer_position).magnitude();
      const double relative = (v - segment.observer_velocity).magnitude();
      if (!std::isnormal(range) || range < 0.0 || !std::isfinite(relative)) return INF;
      return relative / range;
    };
    // The doubled larger end rate leaves room for faster motion inside the gap. With end rates
    // 0.001 and 0.002 and a slew of 0.0005, the bound is 0.0045 rad/s.
    const double bound = segment.slew_rate + 2.0 * std::fmax(rate(*states[a], frames[a]), rate(*states[b], frames[b]));
    if (!std::isfinite(bound)) continue;
    const double reach = segment.reach;
    // An angle changing no faster than the bound cannot drop below half of (sum of end angles
    // minus travel). At 0.0045 rad/s over 60 s the travel is 0.27, so end angles 0.2 and 0.15 give
    // a floor of 0.04: a reach of 0.05 keeps the gap, 0.03 drops it. Written as a negated
    // condition so that NaN also skips.
    if (!((angles[a] + angles[b] - span * bound) * 0.5 <= reach && span * bound > segment.flip_window)) continue;
    const TrackCoverageFrame& fa = frames[a];
    const TrackCoverageFrame& fb = frames[b];
    const double sample_reach = std::fmax(fa.coverage_half_angle, fb.coverage_half_angle);
    queue.clear();
    queue.push_back({0.0, 1.0, angles[a], angles[b]});
    std::size_t head = 0;
    // Breadth-first order spreads the reads over the whole gap instead of spending them on its
    // first half. Splitting everything uses 1 + 2 + 4 + ... + 256 = 511 reads for nine levels, so
    // 512 resolves a gap into about 512 pieces.
    std::size_t budget = COVERAGE_SEGMENT_READ_BUDGET;
    while (head < queue.size() && budget > 0) {
      // Taken by value because the push_back calls below can reallocate the queue.
      const Interval in = queue[head++];
      const double travel = bound * span * (in.t1 - in.t0);
      if (!(travel > segment.flip_window && (in.a0 + in.a1 - travel) * 0.5 <= reach)) continue;
      const double tm = (in.t0 + in.t1) / 2.0;
      // Measured from the gap's first frame each time, so rounding does not build up through
      // successive halvings.
      const ModifiedJulianDate epoch = fa.epoch.add_span(TimeSpan::from_seconds(span * tm));
      const std::optional<CartesianState> state = state_at(epoch);
      // A midpoint without a state ends this branch: it is not split further and uses no budget.
      if (!state) continue;
      const CartesianVector observer = (1.0 - tm) * fa.observer_position + tm * fb.observer_position;
      const CartesianVector mixed = (1.0 - tm) * fa.boresight + tm * fb.boresight;
      // Opposite boresights cancel to zero at the middle; the zero vector is then passed on, and
      // angle_from reports +inf for it.
      const CartesianVector boresight = normalised(mixed).value_or(mixed);
      const double angle = angle_from(state->position - observer, boresight);
      if (visit(epoch, angle, sample_reach)) return;
      queue.push_back({in.t0, tm, in.a0, angle});
      queue.push_back({tm, in.t1, angle, in.a1});
      --budget;
    }
  }
}

}  // namespace

double TrackCoverageFrame::boresight_angle(const CartesianVector& target) const {
  return angle_from(target - observer_position, boresight);
}

std::string TrackCoverageFrame::repr() const {
  return fmt::format(
      "TrackCoverageFrame(epoch={}, coverage_half_angle={:.6f}, lane_half_angle={:.6f}, observations={})", epoch,
      coverage_half_angle, lane_half_angle, observation_count);
}

std::string TrackCoverageReport::repr() const {
  return fmt::format(
      "TrackCoverageReport(satellite_id='{}', covered={}, minimum_boresight_angle={:.6f}, "
      "observations_while_covered={})",
      satellite_id, covered ? "True" : "False", minimum_boresight_angle, observations_while_covered);
}

bool defines_no_covered_volume(const Error& error) {
  // The pointing refusal begins with the tracklet id, so only its ending can be compared.
  const std::string_view text = error.message();
  return text == EMPTY_TRACKLET || text.ends_with(NO_POINTING_SUFFIX);
}

std::expected<std::vector<TrackCoverageFrame>, Error> coverage_frames(std::string_view tracklet_id,
                                                                      std::span<const Observation> observations) {
  if (observations.empty()) return std::unexpected(Error::invalid_argument(std::string(EMPTY_TRACKLET)));
  // The ordered map merges observations with equal epochs into one frame and yields the frames in
  // ascending epoch order, which the segments rely on.
  std::map<ModifiedJulianDate, std::vector<PointingRecord>> groups;
  for (const Observation& o : observations) {
    std::optional<TopocentricState> converted;
    if (o.topocentric_state.reference_frame() != ReferenceFrame::TEME) {
      auto teme = o.topocentric_state.to_frame(ReferenceFrame::TEME);
      // Conversion comes before the check for angles, so a failure here rejects the whole tracklet
      // even if that observation would have been skipped.
      if (!teme) return std::unexpected(std::move(teme.error()));
      converted = std::move(*teme);
    }
    const TopocentricState& topocentric = converted ? *converted : o.topocentric_state;
    const auto& e = topocentric.elements();
    if (!e.right_ascension || !e.declination) continue;
    const double ra = *e.right_ascension, dec = *e.declination;
    const CartesianVector line{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    const CartesianVector& observer = topocentric.origin_state().position;
    if (!finite(line) || !finite(observer)) continue;
    groups[o.epoch()].push_back({observer, line, o.sensor.constraints.maximum_target_angle});
  }
  if (groups.empty())
    return std::unexpected(Error::invalid_argument(fmt::format("tracklet {} {}", tracklet_id, NO_POINTING_SUFFIX)));
  std::vector<TrackCoverageFrame> frames;
  frames.reserve(groups.size());
  for (const auto& [epoch, records] : groups) {
    const double n = static_cast<double>(records.size());
    CartesianVector observer_sum, line_sum;
    std::optional<double> declared;
    for (const PointingRecord& r : records) {
      observer_sum = observer_sum + r.observer;
      line_sum = line_sum + r.line_of_sight;
      // A limit of pi or more, zero, negative or not finite declares no reach.
      if (r.reach > 0.0 && std::isfinite(r.reach) && r.reach < std::numbers::pi)
        declared = declared ? std::max(*declared, r.reach) : r.reach;
    }
    TrackCoverageFrame frame;
    frame.observer_position = (1.0 / n) * observer_sum;
    // Lines of sight that cancel out have no mean direction, so the first record's line stands in.
    frame.boresight = normalised((1.0 / n) * line_sum).value_or(records.front().line_of_sight);
    double lane = 0.0;
    for (const PointingRecord& r : records) {
      const double angle = std::acos(std::clamp(r.line_of_sight.dot(frame.boresight), -1.0, 1.0));
      if (std::isfinite(angle)) lane = std::max(lane, angle);
    }
    frame.lane_half_angle = lane;
    // A declared limit is widened until it encloses the recorded lines: declared 0.01 with lane
    // 0.02 gives 0.02. The minimum half angle applies when no record declares a usable limit, so a
    // declared 0.001 is not raised to it.
    frame.coverage_half_angle =
        declared ? std::max(*declared, lane) : std::max(lane, Tracklet::MINIMUM_COVERAGE_HALF_ANGLE);
    frame.observation_count = records.size();
    frame.epoch = epoch;
    frames.push_back(frame);
  }
  return frames;
}

std::expected<std::vector<TrackCoverageFrame>, Error> coverage_frames(const Tracklet& tracklet) {
  return coverage_frames(tracklet.id, tracklet.observations);
}

std::expected<std::vector<CoverageSegment>, Error> coverage_segments(std::span<const TrackCoverageFrame> frames) {
  std::vector<CoverageSegment> segments;
  if (frames.size() < 2) return segments;
  segments.reserve(frames.size() - 1);
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    const TrackCoverageFrame& a = frames[k];
    const TrackCoverageFrame& b = frames[k + 1];
    auto span = subtraction_seconds(b.epoch, a.epoch);
    if (!span) return std::unexpected(std::move(span.error()));
    CoverageSegment segment;
    const double angle = angle_from(a.boresight, b.boresight);
    // The divisions by the span below need it positive and finite.
    if (std::isfinite(*span) && *span > 0.0 && std::isfinite(angle)) {
      segment.valid = true;
      segment.span = *span;
      segment.reach = std::fmax(a.coverage_half_angle, b.coverage_half_angle);
      // Scales with the reach: a reach of 0.08 rad stops refinement once the remaining travel is
      // 0.01 rad or less.
      segment.flip_window = segment.reach * COVERAGE_FLIP_FRACTION;
      segment.observer_velocity = (1.0 / *span) * (b.observer_position - a.observer_position);
      segment.slew_rate = angle / *span;
    }
    // An unusable pair is still stored, with valid false, to keep segment k aligned with frame k.
    segments.push_back(segment);
  }
  return segments;
}

std::vector<double> boresight_angles(std::span<const TrackCoverageFrame> frames,
                                     std::span<const std::optional<CartesianState>> states) {
  // Starting from +inf covers absent states as well as a states list shorter than the frames.
  std::vector<double> angles(frames.size(), INF);
  for (std::size_t k = 0; k < frames.size() && k < states.size(); ++k)
    if (states[k]) angles[k] = frames[k].boresight_angle(states[k]->position);
  return angles;
}

std::expected<TrackCoverageReport, Error> coverage_report(const Tracklet& tracklet, const Satellite& satellite) {
  auto frames = coverage_frames(tracklet);
  if (!frames) return std::unexpected(std::move(frames.error()));
  auto segments = coverage_segments(*frames);
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto state_at = [&](const ModifiedJulianDate& epoch) -> std::optional<CartesianState> {
    auto state = satellite.state_at_epoch(epoch, ReferenceFrame::TEME);
    if (!state) return std::nullopt;
    return std::move(*state);
  };
  std::vector<std::optional<CartesianState>> states;
  states.reserve(frames->size());
  for (const TrackCoverageFrame& f : *frames) states.push_back(state_at(f.epoch));
  const std::vector<double> angles = boresight_angles(*frames, states);
  // The frames go in before the gap samples, so a frame wins a tie for the closest epoch.
  CoverageTally tally;
  for (std::size_t k = 0; k < frames->size(); ++k)
    tally.visit((*frames)[k].epoch, angles[k], (*frames)[k].coverage_half_angle);
  swept_pass(*frames, *segments, states, angles, state_at,
             [&](const ModifiedJulianDate& epoch, double angle, double reach) {
               tally.visit(epoch, angle, reach);
               // Returning false lets the search run on, since the minimum and the covered
               // interval need every sample, not just the first hit.
               return false;
             });
  TrackCoverageReport report;
  report.tracklet_id = tracklet.id;
  report.satellite_id = satellite.id;
  report.first_covered_epoch = tally.first;
  report.last_covered_epoch = tally.last;
  report.closest_epoch = tally.closest;
  report.minimum_boresight_angle = tally.minimum;
  report.coverage_half_angle_at_closest = tally.closest ? tally.reach_at_closest : 0.0;
  report.covered = tally.covered;
  // Counts every observation between the first and last covered samples, including one whose own
  // frame did not cover the candidate, and one without pointing.
  if (tally.first && tally.last)
    report.observations_while_covered =
        static_cast<std::uint64_t>(std::ranges::count_if(tracklet.observations, [&](const Observation& o) {
          return *tally.first <= o.epoch() && o.epoch() <= *tally.last;
        }));
  return report;
}

std::optional<CartesianState> cached_state_within(const Ephemeris& ephemeris, const ModifiedJulianDate& epoch) {
  return state_within_span(ephemeris, epoch);
}

bool coverage_verdict_from_ephemeris(std::span<const TrackCoverageFrame> frames,
                                     std::span<const CoverageSegment> segments,
                                     std::span<const std::optional<CartesianState>> states,
                                     std::span<const double> angles, const Ephemeris& ephemeris) {
  // The frame angles are already known, so a hit here answers without reading the ephemeris.
  for (std::size_t k = 0; k < frames.size() && k < angles.size(); ++k)
    if (frames[k].coverage_half_angle >= angles[k]) return true;
  bool covered = false;
  swept_pass(
      frames, segments, states, angles,
      [&](const ModifiedJulianDate& epoch) { return cached_state_within(ephemeris, epoch); },
      [&](const ModifiedJulianDate&, double angle, double reach) {
        // Plain assignment is enough: the first true ends the search, so no later sample can
        // overwrite it.
        covered = reach >= angle;
        return covered;
      });
  return covered;
}

}  // namespace nv
