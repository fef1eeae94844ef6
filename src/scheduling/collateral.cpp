/*
 * Finds targets with Sample demand that stay inside the field of view of a goal look placed for
 * another target, and maps each target id to the indices of those looks. Candidates and their
 * access windows are gathered first, so that each look only meets candidates visible to its sensor
 * at that time. Pointings at both ends of the look then give a boresight sweep, cheap bounds on
 * range and angle discard most doubtful cases, and a bisection has to prove the rest. Throughout,
 * a quantity that cannot be computed or proven means that the target is not caught.
 */
#include "scheduling/collateral.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string_view>

#include "core/constants.hpp"
#include "scheduling/achieved_effect.hpp"
#include "scheduling/feasibility.hpp"

namespace nv {
namespace {

using constants::PI;
constexpr double INF = std::numeric_limits<double>::infinity();

// A stretch of the look: `u0` and `u1` are fractions of its duration from 0 to 1, and `g0` and
// `g1` are the angles off boresight in radians at those points.
struct Segment {
  double u0, g0, u1, g1;
};

double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const double cosine = std::clamp(a.dot(b) / (a.norm() * b.norm()), -1.0, 1.0);
  const double angle = std::acos(cosine);
  // A zero-length vector has no direction and gives no finite angle. Infinity exceeds every finite
  // threshold, so such a case is rejected by the comparisons downstream.
  return std::isfinite(angle) ? angle : INF;
}

// The first and last knots bracket [a, b] (compared as stored).
bool spans(const Ephemeris& ephemeris, const ModifiedJulianDate& a, const ModifiedJulianDate& b) {
  // An ephemeris without a range covers nothing. Both epochs are tested against both knots, so
  // their order does not matter.
  const auto range = ephemeris.get_epoch_range();
  if (!range) return false;
  return !(a < range->first) && !(range->second < a) && !(b < range->first) && !(range->second < b);
}

// Null stands both for a solve without ephemerides and for an id without an entry. The pointer
// refers to data held through `input`, so it must not outlive it.
const Ephemeris* ephemeris_of(const SolveInput& input, std::string_view id) {
  if (input.ephemerides == nullptr) return nullptr;
  const auto found = input.ephemerides->find(std::string(id));
  return found == input.ephemerides->end() ? nullptr : &found->second.get();
}

// Accepts only angles strictly between 0 and pi. The negated comparisons make NaN count as
// catching nothing.
bool catches_nothing(double field_of_view) { return !(field_of_view > 0.0) || !(field_of_view < PI); }

// A target that may be caught: its growth model and its cached ephemeris.
struct Candidate {
  // Both pointers are borrowed from the solve input; the candidate owns only its growth model.
  const Satellite* target;
  PositionErrorGrowth growth;
  const Ephemeris* ephemeris;
};

struct CandidateWindow {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  std::uint32_t candidate;
};

// The access windows of every candidate from one sensor, by start, so that the windows that
// overlap a look are found by a search instead of a pass over every candidate.
struct SensorWindows {
  // Must be sorted by start before `overlapping` is called, as both of its binary searches rely on
  // that order.
  std::vector<CandidateWindow> windows;
  // The longest window; none when a length cannot be measured, and then every earlier window
  // is scanned.
  std::optional<TimeSpan> longest;

  // Candidate indices (ascending, once each) with a window that overlaps [start, end].
  void overlapping(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                   std::vector<std::uint32_t>& out) const {
    out.clear();
    // Windows that start after the look ends are cut off here. One that starts exactly at the end
    // is kept, so touching counts as overlap.
    const auto last =
        std::upper_bound(windows.begin(), windows.end(), end,
                         [](const ModifiedJulianDate& t, const CandidateWindow& w) { return t < w.start; });
    auto first = windows.begin();
    // No window is longer than `longest`, so one that starts earlier than that before the look has
    // already ended. With a longest window of 600 s and a look starting at 1000 s, the scan begins
    // at windows starting from 400 s.
    if (longest)
      first = std::lower_bound(windows.begin(), last, start.sub_span(*longest),
                               [](const CandidateWindow& w, const ModifiedJulianDate& t) { return w.start < t; });
    for (auto w = first; w != last; ++w)
      if (!(w->end < start)) out.push_back(w->candidate);
    // A candidate can have several overlapping windows, and they arrive in start order. Removing
    // repeats keeps a look from being credited twice to the same target.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
};

}  // namespace

// Proves that the angle off boresight stays within `threshold` for the whole look, given that it
// changes no faster than `rate_bound`. On a segment the angle cannot exceed half of both end
// angles plus the possible change. With ends of 0.1, a possible change of 0.3 and a threshold of
// 0.2 the bound is 0.25, so the segment is split; a midpoint of 0.1 leaves 0.175 on each half, and
// both pass.
bool certify_within_field_of_view(const LookGeometry& look, const Ephemeris& candidate, double threshold,
                                  double rate_bound, double angle_start, double angle_end) {
  std::deque<Segment> queue{Segment{0.0, angle_start, 1.0, angle_end}};
  int budget = FIELD_OF_VIEW_BISECTION_BUDGET;
  while (!queue.empty()) {
    // Taking the oldest segment first refines the whole look evenly, so the budget is not spent on
    // one end while the other is still coarse.
    const Segment s = queue.front();
    queue.pop_front();
    const double width = look.duration * (rate_bound * (s.u1 - s.u0));
    // No angle with that rate bound can exceed this on the segment.
    if (((s.g0 + s.g1) + width) * 0.5 <= threshold) continue;
    // False here means unproven, not disproven: the segment is already too fine to be worth
    // splitting, or no evaluations are left.
    if (width <= look.tolerance || budget == 0) return false;
    --budget;
    const double um = (s.u0 + s.u1) / 2.0;
    const ModifiedJulianDate epoch = look.start.add_span(TimeSpan::from_seconds(look.duration * um));
    if (!spans(candidate, epoch, epoch)) return false;
    const auto position = candidate.position_at_epoch(epoch);
    if (!position) return false;
    // Observer and boresight are interpolated linearly between the ends of the look, the same
    // motion for which `boresight_sweep` derives its rate and velocity.
    const Eigen::Vector3d observer = (1.0 - um) * look.observer_start + um * look.observer_end;
    Eigen::Vector3d boresight = (1.0 - um) * look.boresight_start + um * look.boresight_end;
    const double norm = boresight.norm();
    if (norm > 0.0 && std::isfinite(norm)) boresight /= norm;
    const double g = angle_between(*position - observer, boresight);
    // A single sampled point outside the threshold settles the question, whatever segments are
    // still queued.
    if (g > threshold) return false;
    queue.push_back(Segment{s.u0, s.g0, um, g});
    queue.push_back(Segment{um, g, s.u1, s.g1});
  }
  return true;
}

// Gives the sensor position and the unit line of sight to the look's own target at one epoch. The
// result is none if the field of view is unusable, an ephemeris does not cover the epoch, or the
// platform is neither a satellite nor a station.
std::optional<Pointing> sensor_pointing_at(const SolveInput& input, const ScheduledSensorTask& look,
                                           const ModifiedJulianDate& epoch) {
  const double field_of_view = look.sensor.constraints.maximum_target_angle;
  if (!std::isfinite(field_of_view) || catches_nothing(field_of_view)) return std::nullopt;
  const Ephemeris* target = ephemeris_of(input, look.task.target->id);
  if (target == nullptr || !spans(*target, epoch, epoch)) return std::nullopt;
  const auto target_state = target->state_at_epoch(epoch);
  if (!target_state) return std::nullopt;
  Eigen::Vector3d sensor;
  if (const Satellite* host = look.platform.satellite()) {
    const Ephemeris* hosted = ephemeris_of(input, host->id);
    if (hosted == nullptr || !spans(*hosted, epoch, epoch)) return std::nullopt;
    const auto position = hosted->position_at_epoch(epoch);
    if (!position) return std::nullopt;
    sensor = *position;
  } else if (const GroundStation* station = look.platform.station()) {
    // The station is asked for in the target state's frame, because the two positions are
    // subtracted below.
    const auto site = station->position.state_at_epoch(epoch, target_state->reference_frame);
    if (!site) return std::nullopt;
    sensor = site->position.to_eigen();
  } else {
    return std::nullopt;
  }
  if (!sensor.allFinite()) return std::nullopt;
  const Eigen::Vector3d sight = target_state->position.to_eigen() - sensor;
  const double length = sight.norm();
  // Coinciding positions have no direction, and dividing by the length would spread NaN into every
  // later angle.
  if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
  return Pointing{sensor, sight / length, field_of_view, epoch};
}

std::optional<Sweep> boresight_sweep(const Pointing& start, const Pointing& end) {
  const auto span = end.epoch.difference(start.epoch);
  if (!span) return std::nullopt;
  const double duration = span_seconds(*span);
  if (!std::isfinite(duration) || duration < 0.0) return std::nullopt;
  const double swept = std::acos(std::clamp(start.line_of_sight.dot(end.line_of_sight), -1.0, 1.0));
  // Opposite directions are refused: a straight interpolation between them passes through zero,
  // where the boresight is undefined.
  if (!std::isfinite(swept) || !(swept < PI)) return std::nullopt;
  Sweep sweep;
  sweep.duration = duration;
  if (duration > 0.0) {
    // The peak rate, not the mean. A boresight interpolated along the chord between two unit
    // vectors turns fastest at the middle, at twice the tangent of half the angle over the
    // duration. For 90 degrees in 10 s that is 0.2 rad/s, against a mean of about 0.157.
    sweep.boresight_rate = 2.0 * std::tan(swept * 0.5) / duration;
    if (!std::isfinite(sweep.boresight_rate)) return std::nullopt;
    sweep.sensor_velocity = (end.sensor_position - start.sensor_position) / duration;
  }
  sweep.field_of_view = std::min(start.field_of_view, end.field_of_view);
  // An eighth of the field of view; the bisection gives up on a segment once the angle could
  // change by no more than this across it.
  sweep.tolerance = sweep.field_of_view * 0.125;
  sweep.start = start;
  sweep.end = end;
  return sweep;
}

double angle_from_boresight(const Pointing& pointing, const Eigen::Vector3d& position) {
  return angle_between(pointing.line_of_sight, position - pointing.sensor_position);
}

std::expected<CollateralMap, Error> find_collateral_collects(const SolveInput& input,
                                                             std::span<const ScheduledSensorTask> looks) {
  CollateralMap caught;
  // Without ephemerides or a horizon nothing can be certified, and the result is an empty map
  // rather than an error.
  if (input.ephemerides == nullptr || input.ephemerides->empty() || !input.horizon) return caught;
  const ModifiedJulianDate& horizon_start = input.horizon->first;

  // Targets with Sample demand, once each in order of first appearance, with a growth model.
  std::vector<Candidate> candidates;
  std::unordered_map<std::string_view, bool> seen;
  for (const SensorTaskRequest& request : input.requests) {
    if (!request.mission_effect) continue;
    const auto is_sample = [](const SensorTaskType& t) { return t.get_if<SensorTaskType::Sample>() != nullptr; };
    // A Sample type that was absorbed into the request still counts as Sample demand.
    const bool sample = std::any_of(request.task_types.begin(), request.task_types.end(), is_sample) ||
                        (request.absorbed_task_type && is_sample(*request.absorbed_task_type));
    // The order of the tests matters: a target is marked as seen only by a request with Sample
    // demand, so an earlier request for other work does not hide it.
    if (!sample || !seen.emplace(request.satellite->id, true).second) continue;
    auto growth = position_error_growth(input, *request.satellite);
    if (!growth) return std::unexpected(growth.error());
    const Ephemeris* ephemeris = ephemeris_of(input, request.satellite->id);
    if (*growth && ephemeris != nullptr) candidates.push_back(Candidate{request.satellite.get(), **growth, ephemeris});
  }
  if (candidates.empty()) return caught;

  std::unordered_map<std::string_view, SensorWindows> by_sensor;
  for (const NetworkSensor& entry : collect_network_sensors(*input.network)) {
    const std::string& id = entry.sensor->id;
    if (by_sensor.contains(id)) continue;
    SensorWindows& table = by_sensor[id];
    table.longest = TimeSpan{0, 0};
    for (std::uint32_t c = 0; c < candidates.size(); ++c) {
      const AccessFillEntry* access = input.access_entry(id, candidates[c].target->id);
      if (access == nullptr) continue;
      for (const SensorAccess& w : access->windows) {
        table.windows.push_back(CandidateWindow{w.start_epoch, w.end_epoch, c});
        const auto length = w.end_epoch.difference(w.start_epoch);
        // Once one length cannot be measured, `longest` stays empty for the rest of this sensor,
        // because a maximum over the remaining windows would cut the search short.
        if (!length || !table.longest)
          table.longest.reset();
        else if (span_seconds(*length) > span_seconds(*table.longest))
          table.longest = *length;
      }
    }
    std::stable_sort(table.windows.begin(), table.windows.end(),
                     [](const CandidateWindow& a, const CandidateWindow& b) { return a.start < b.start; });
  }

  std::vector<std::uint32_t> overlapping;
  std::vector<const Candidate*> in_window;
  for (std::size_t j = 0; j < looks.size(); ++j) {
    const ScheduledSensorTask& look = looks[j];
    const double field_of_view = look.sensor.constraints.maximum_target_angle;
    if (look.provenance != SensorTaskProvenance::Goal || !std::isfinite(field_of_view) ||
        catches_nothing(field_of_view))
      continue;
    const auto table = by_sensor.find(look.sensor.id);
    if (table == by_sensor.end()) continue;
    table->second.overlapping(look.start, look.end, overlapping);
    in_window.clear();
    // The look's own target is left out, since the look was placed for it and is no by-product.
    for (std::uint32_t c : overlapping)
      if (candidates[c].target->id != look.task.target->id) in_window.push_back(&candidates[c]);
    if (in_window.empty()) continue;
    const Ephemeris* observed = ephemeris_of(input, look.task.target->id);
    if (observed == nullptr || !spans(*observed, look.start, look.end)) continue;
    const auto p0 = sensor_pointing_at(input, look, look.start);
    const auto p1 = p0 ? sensor_pointing_at(input, look, look.end) : std::nullopt;
    const auto sweep = p1 ? boresight_sweep(*p0, *p1) : std::nullopt;
    if (!sweep) continue;

    const auto elapsed = look.end.difference(horizon_start);
    if (!elapsed) return std::unexpected(Error::invalid_argument(EpochSubtractionError(elapsed.error()).what()));
    // Measured to the end of the look, where a growing error is largest. A look that ends before
    // the horizon starts counts as zero elapsed time.
    const double since_start = std::max(span_seconds(*elapsed), 0.0);
    for (const Candidate* c : in_window) {
      const double sigma = c->growth.sigma0 + c->growth.rate * since_start;
      // Three sigma, and never less than at the horizon start even if the rate is negative. With
      // sigma 1 km, a rate of 0.001 km/s and 2000 s elapsed, sigma is 3 km and the radius 9 km.
      const double rho = 3.0 * std::max(sigma, c->growth.sigma0);
      if (!std::isfinite(rho) || rho < 0.0) continue;
      const Ephemeris& ephemeris = *c->ephemeris;
      if (!spans(ephemeris, look.start, look.end)) continue;
      const auto q0 = ephemeris.state_at_epoch(look.start);
      const auto q1 = ephemeris.state_at_epoch(look.end);
      if (!q0 || !q1) continue;
      const Eigen::Vector3d y0 = q0->position.to_eigen();
      const Eigen::Vector3d y1 = q1->position.to_eigen();
      const Eigen::Vector3d chord =
          sweep->duration > 0.0 ? Eigen::Vector3d((y1 - y0) / sweep->duration) : Eigen::Vector3d::Zero();
      // A state without velocity falls back on the mean velocity over the look, taken from its two
      // end positions.
      const Eigen::Vector3d v0 = q0->velocity ? q0->velocity->to_eigen() : chord;
      const Eigen::Vector3d v1 = q1->velocity ? q1->velocity->to_eigen() : chord;
      const double r0 = (y0 - sweep->start.sensor_position).norm();
      const double r1 = (y1 - sweep->end.sensor_position).norm();
      const double s0 = (v0 - sweep->sensor_velocity).norm();
      const double s1 = (v1 - sweep->sensor_velocity).norm();
      // Relative speed over range bounds the angular rate of the sight line at this end. A range
      // of zero or too small to divide by gives infinity, which the finiteness check below turns
      // into a rejection.
      const double w0 = std::isnormal(r0) && r0 > 0.0 ? s0 / r0 : INF;
      const double w1 = std::isnormal(r1) && r1 > 0.0 ? s1 / r1 : INF;
      // The turning of the boresight and the motion of the target can add up, so both are summed.
      // The larger end rate is doubled as an allowance for faster motion between the ends.
      const double rate_bound = sweep->boresight_rate + 2.0 * std::fmax(w0, w1);
      if (!std::isfinite(rate_bound)) continue;
      // A lower bound on the range during the look, with the end speed doubled as above. Ranges of
      // 1000 km at both ends, 7 km/s and 10 s give (2000 - 140) / 2 = 930 km.
      const double nearest = ((r0 + r1) - 2.0 * sweep->duration * std::fmax(s0, s1)) * 0.5;
      // The error sphere must not reach the sensor, which also keeps the arcsine argument below
      // one.
      if (!(nearest > 0.0) || !std::isfinite(nearest) || !(rho < nearest)) continue;
      const double alpha = std::asin(rho / nearest);
      if (!std::isfinite(alpha) || !(alpha < sweep->field_of_view)) continue;
      // Narrowing the field by the sphere's angular radius lets the centre stand for the whole
      // sphere. A radius of 9 km at 930 km takes off about 0.0097 rad.
      const double margin = sweep->field_of_view - alpha;
      const double phi0 = angle_from_boresight(sweep->start, y0);
      const double phi1 = angle_from_boresight(sweep->end, y1);
      // Both ends are checked first because their states are already at hand, which spares the
      // bisection its ephemeris lookups.
      if (phi0 > margin || phi1 > margin) continue;
      const LookGeometry geometry{sweep->duration,
                                  sweep->tolerance,
                                  sweep->start.sensor_position,
                                  sweep->end.sensor_position,
                                  sweep->start.line_of_sight,
                                  sweep->end.line_of_sight,
                                  look.start};
      // Looks are visited in index order and each candidate once per look, so every list in the
      // map is ascending without repeats.
      if (certify_within_field_of_view(geometry, ephemeris, margin, rate_bound, phi0, phi1))
        caught[c->target->id].push_back(j);
    }
  }
  return caught;
}

}  // namespace nv
