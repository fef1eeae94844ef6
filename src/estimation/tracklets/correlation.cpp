#include "estimation/tracklets/correlation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "estimation/tracklets/coverage.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

std::string TrackletCorrelation::repr() const {
  return fmt::format("TrackletCorrelation(tracklet_id='{}', best={}, candidates={}, covered={}, excluded={})",
                     tracklet_id, best ? fmt::format("'{}'", best->satellite_id) : std::string("None"),
                     candidate_count(), covered_satellite_ids.size(), excluded_satellite_ids.size());
}

std::optional<TrackletCorrelation> TrackletCorrelationReport::correlation(const std::string& tracklet_id) const {
  for (const TrackletCorrelation& c : correlations)
    if (c.tracklet_id == tracklet_id) return c;
  return std::nullopt;
}

std::size_t TrackletCorrelationReport::arc_count(const std::string& satellite_id) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      correlations, [&](const TrackletCorrelation& c) { return c.best && c.best->satellite_id == satellite_id; }));
}

std::vector<std::string> TrackletCorrelationReport::displaced_tracklet_ids() const {
  std::vector<std::string> ids;
  for (const TrackletCorrelation& c : correlations)
    if (!c.excluded_satellite_ids.empty()) ids.push_back(c.tracklet_id);
  std::ranges::sort(ids);
  return ids;
}

std::string TrackletCorrelationReport::repr() const {
  return fmt::format("TrackletCorrelationReport(arcs={}, unique_satellites={}, uncorrelated={})", correlations.size(),
                     unique_satellite_ids.size(), uncorrelated_tracklet_ids.size());
}

namespace {

struct Candidate {
  TrackletAssociation association;
  double offset = 0.0;  // largest |offset| / low cutoff over the graded channels
};

// Small on purpose: one per member per arc is written and gathered, and gate-passing candidates
// are rare, so they live behind a pointer.
struct MemberOutcome {
  bool covered = false;
  std::unique_ptr<Candidate> candidate;
};

// What every member evaluation of one arc shares, read-only.
struct ArcGeometry {
  std::vector<const Observation*> observations;  // TEME
  TrackletTimeAxis axis;
  std::vector<TrackCoverageFrame> frames;
  std::vector<CoverageSegment> segments;
  std::vector<double> cones;                   // prefilter half-angle per frame
  std::vector<ModifiedJulianDate> epochs;      // distinct observation epochs, ascending as stored
  std::vector<std::size_t> frame_epoch;        // frame -> index into epochs
  std::vector<std::size_t> observation_epoch;  // observation -> index into epochs
  // What a member far from every lane needs to be set aside after one state (see far_from_arc):
  // the seconds from the first to the last frame, the fastest observer motion between frames,
  // the boresight's total slew, and the widest cone or reach. `bounded` is false where a gap is
  // invalid, and then every member is evaluated at every frame.
  bool bounded = false;
  double frame_seconds = 0.0;
  double observer_speed = 0.0;
  double total_slew = 0.0;
  double widest = 0.0;
};

struct Arc {
  std::string tracklet_id;
  std::string sensor_id;
  std::vector<Candidate> candidates;
  std::vector<std::string> covered;
  std::optional<ModifiedJulianDate> first;
  std::optional<ModifiedJulianDate> last;
};

// Per-thread working lists of a member evaluation, reused from member to member so that the
// parallel loop allocates nothing per member.
struct Scratch {
  std::vector<std::optional<CartesianState>> epoch_states;
  std::vector<char> evaluated;
  std::vector<std::optional<CartesianState>> frame_states;
  std::vector<double> angles;
  std::vector<ObservationResidual> residuals;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// True when the member provably stays outside every prefilter cone and every reach over the arc,
// so that it can pass neither the prefilter nor the coverage test. From its state at the first
// frame: the line of sight from the (interpolated) sensor to the member turns by at most
// asin(relative travel / range), the boresight by at most its total slew, and the member moves at
// most `speed` (an escape-speed bound from its arc's smallest radius).
bool far_from_arc(const ArcGeometry& arc, const CartesianState& first, double speed) {
  if (!arc.bounded || !std::isfinite(speed)) return false;
  const TrackCoverageFrame& f = arc.frames.front();
  const CartesianVector d = first.position - f.observer_position;
  const double range = d.magnitude();
  const double travel = (speed + arc.observer_speed) * arc.frame_seconds;
  if (!(travel < range)) return false;
  const double angle = f.boresight_angle(first.position);
  const double turn = std::asin(travel / range);
  return std::isfinite(angle) && angle - turn - arc.total_slew > arc.widest + 1e-9;
}

MemberOutcome evaluate_member(const ArcGeometry& arc, const std::string& id, const Satellite& member,
                              double speed_bound, const TrackletAssociationConfig& config) {
  MemberOutcome outcome;
  if (!member.ephemeris) return outcome;
  const Ephemeris& ephemeris = member.ephemeris->get();
  Scratch& s = scratch();
  s.epoch_states.assign(arc.epochs.size(), std::nullopt);
  s.evaluated.assign(arc.epochs.size(), 0);
  // Each distinct epoch is read from the arc at most once and shared by the geometry and the
  // residuals.
  auto state_at = [&](std::size_t e) -> const std::optional<CartesianState>& {
    if (!s.evaluated[e]) {
      s.epoch_states[e] = cached_state_within(ephemeris, arc.epochs[e]);
      s.evaluated[e] = 1;
    }
    return s.epoch_states[e];
  };
  if (!arc.frames.empty()) {
    const std::size_t n = arc.frames.size();
    s.frame_states.resize(n);
    s.angles.resize(n);
    if (const auto& first = state_at(arc.frame_epoch.front()); first && far_from_arc(arc, *first, speed_bound))
      return outcome;
    bool passes = false;
    for (std::size_t k = 0; k < n; ++k) {
      s.frame_states[k] = state_at(arc.frame_epoch[k]);
      s.angles[k] = s.frame_states[k] ? arc.frames[k].boresight_angle(s.frame_states[k]->position)
                                      : std::numeric_limits<double>::infinity();
      if (s.angles[k] <= arc.cones[k]) passes = true;
    }
    outcome.covered = coverage_verdict_from_ephemeris(arc.frames, arc.segments, s.frame_states, s.angles, ephemeris);
    if (!passes) return outcome;
  }
  s.residuals.clear();
  for (std::size_t i = 0; i < arc.observations.size(); ++i) {
    const std::optional<CartesianState>& state = state_at(arc.observation_epoch[i]);
    if (!state) return outcome;
    auto residual = residual_against_state(*arc.observations[i], *state);
    if (!residual) return outcome;
    s.residuals.push_back(std::move(*residual));
  }
  auto fitted = TrackletResidual::fit(s.residuals, arc.axis.offsets, arc.axis.cos_declination);
  if (!fitted) return outcome;
  std::array<GateComponent, 9> components{};
  const std::size_t count = gate_components(config, *fitted, components);
  const auto grade = grade_gate_components(std::span(components.data(), count));
  if (!grade) return outcome;
  outcome.candidate = std::make_unique<Candidate>(Candidate{{std::move(*fitted), id, grade->confidence}, grade->score});
  return outcome;
}

// The arc's shared data; the TEME copies live in `converted`.
std::expected<ArcGeometry, Error> arc_geometry(const Tracklet& tracklet, const TrackletAssociationConfig& config,
                                               std::vector<std::optional<Observation>>& converted) {
  ArcGeometry arc;
  const std::size_t n = tracklet.observations.size();
  converted.assign(n, std::nullopt);
  arc.observations.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = tracklet.observations[i];
    if (o.topocentric_state.reference_frame() == ReferenceFrame::TEME) {
      arc.observations.push_back(&o);
      continue;
    }
    auto teme = o.to_teme();
    if (!teme) return std::unexpected(std::move(teme.error()));
    converted[i] = std::move(*teme);
    arc.observations.push_back(&*converted[i]);
  }
  auto frames = coverage_frames(tracklet);
  if (frames) {
    arc.frames = std::move(*frames);
  } else if (!defines_no_covered_volume(frames.error())) {
    return std::unexpected(std::move(frames.error()));
  }
  for (const Observation* o : arc.observations) arc.epochs.push_back(o->epoch());
  std::ranges::sort(arc.epochs);
  arc.epochs.erase(std::unique(arc.epochs.begin(), arc.epochs.end()), arc.epochs.end());
  auto index_of = [&](const ModifiedJulianDate& epoch) {
    return static_cast<std::size_t>(std::ranges::lower_bound(arc.epochs, epoch) - arc.epochs.begin());
  };
  for (const Observation* o : arc.observations) arc.observation_epoch.push_back(index_of(o->epoch()));
  if (!arc.frames.empty()) {
    auto half = subtraction_seconds(tracklet.observations.back().epoch(), tracklet.observations.front().epoch());
    if (!half) return std::unexpected(std::move(half.error()));
    const double half_span = 0.5 * *half;
    const double window = 4.0 * (config.low_angle + config.low_angle_rate * half_span);
    for (const TrackCoverageFrame& f : arc.frames) {
      arc.cones.push_back(std::fmax(f.lane_half_angle + window, Tracklet::MINIMUM_COVERAGE_HALF_ANGLE));
      arc.frame_epoch.push_back(index_of(f.epoch));
    }
    auto segments = coverage_segments(arc.frames);
    if (!segments) return std::unexpected(std::move(segments.error()));
    arc.segments = std::move(*segments);
    arc.bounded = true;
    for (const CoverageSegment& g : arc.segments) {
      arc.bounded = arc.bounded && g.valid;
      arc.frame_seconds += g.span;
      arc.observer_speed = std::max(arc.observer_speed, g.observer_velocity.magnitude());
      arc.total_slew += g.slew_rate * g.span;
    }
    for (std::size_t k = 0; k < arc.frames.size(); ++k)
      arc.widest = std::max({arc.widest, arc.cones[k], arc.frames[k].coverage_half_angle});
    arc.bounded = arc.bounded && std::isfinite(arc.frame_seconds) && std::isfinite(arc.observer_speed) &&
                  std::isfinite(arc.total_slew) && std::isfinite(arc.widest);
  }
  auto axis = TrackletTimeAxis::from_observations(tracklet.observations);
  if (!axis) return std::unexpected(std::move(axis.error()));
  arc.axis = std::move(*axis);
  return arc;
}

bool spans_overlap(const Arc& a, const Arc& b) {
  return a.first && a.last && b.first && b.last && *b.last >= *a.first && *a.last >= *b.first;
}

}  // namespace

std::expected<TrackletCorrelationReport, Error> tracklet_correlation_report(const Constellation& constellation,
                                                                            const std::vector<Tracklet>& arcs,
                                                                            const TrackletAssociationConfig& config) {
  TrackletCorrelationReport report;
  if (arcs.empty()) return report;
  std::optional<ModifiedJulianDate> batch_first, batch_last;
  for (const Tracklet& t : arcs) {
    if (t.observations.empty()) continue;
    const ModifiedJulianDate& first = t.observations.front().epoch();
    const ModifiedJulianDate& last = t.observations.back().epoch();
    if (!batch_first || first < *batch_first) batch_first = first;
    if (!batch_last || last > *batch_last) batch_last = last;
  }
  const std::size_t member_count = constellation.members.size();
  if (!batch_first) {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
               "Correlating {} arcs to {} cached satellites; no arc holds a measurement, so every arc is uncorrelated",
               arcs.size(), member_count);
  } else {
    if (auto refusal = constellation.members_missing_teme_cache(*batch_first, *batch_last))
      return std::unexpected(Error::invalid_argument(std::move(*refusal)));
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
               "Correlating {} arcs to {} cached satellites over {} to {}; this may take a while", arcs.size(),
               member_count, *batch_first, *batch_last);
  }
  const auto started = std::chrono::steady_clock::now();

  // Members in byte-wise id order, looked up once per call: covered ids then come out sorted.
  const std::vector<std::string> ids = constellation.sorted_keys();
  std::vector<const Satellite*> members;
  members.reserve(ids.size());
  for (const std::string& id : ids) members.push_back(&constellation.members.at(id));

  // Per member, a speed no point of its cached arc exceeds: the escape speed at 90% of the
  // arc's smallest radius (the margin covers the interpolation between knots). +inf where the
  // arc gives no usable radius, which leaves that member on the full evaluation.
  const std::vector<double> speed_bounds = parallel::map(members.size(), [&](std::size_t m) {
    const Satellite& s = *members[m];
    if (!s.ephemeris) return std::numeric_limits<double>::infinity();
    const auto radii = s.ephemeris->get().radius_bounds();
    if (!radii || !(radii->first > 0.0) || !std::isfinite(radii->first)) return std::numeric_limits<double>::infinity();
    return std::sqrt(2.0 * constants::WGS84_MU / (0.9 * radii->first));
  });

  std::vector<Arc> work;
  work.reserve(arcs.size());
  std::vector<std::optional<Observation>> converted;
  for (const Tracklet& tracklet : arcs) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    Arc arc;
    arc.tracklet_id = tracklet.id;
    arc.sensor_id = tracklet.sensor_id;
    arc.first = tracklet.start_epoch();
    arc.last = tracklet.end_epoch();
    if (!tracklet.observations.empty()) {
      auto geometry = arc_geometry(tracklet, config, converted);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      std::vector<MemberOutcome> outcomes = parallel::map(members.size(), [&](std::size_t m) {
        if (parallel::stop_requested()) return MemberOutcome{};
        return evaluate_member(*geometry, ids[m], *members[m], speed_bounds[m], config);
      });
      if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
      for (std::size_t m = 0; m < outcomes.size(); ++m) {
        if (outcomes[m].covered) arc.covered.push_back(ids[m]);
        if (outcomes[m].candidate) arc.candidates.push_back(std::move(*outcomes[m].candidate));
      }
      std::ranges::stable_sort(arc.candidates, [](const Candidate& a, const Candidate& b) {
        const auto order = std::strong_order(a.offset, b.offset);
        if (order != 0) return order < 0;
        return a.association.satellite_id < b.association.satellite_id;
      });
    }
    work.push_back(std::move(arc));
  }

  struct Claim {
    std::size_t arc;
    std::size_t candidate;
  };
  std::vector<Claim> claims;
  for (std::size_t i = 0; i < work.size(); ++i)
    for (std::size_t c = 0; c < work[i].candidates.size(); ++c) claims.push_back({i, c});
  std::ranges::stable_sort(claims, [&](const Claim& x, const Claim& y) {
    const Candidate& a = work[x.arc].candidates[x.candidate];
    const Candidate& b = work[y.arc].candidates[y.candidate];
    const auto order = std::strong_order(a.offset, b.offset);
    if (order != 0) return order < 0;
    if (a.association.satellite_id != b.association.satellite_id)
      return a.association.satellite_id < b.association.satellite_id;
    return work[x.arc].tracklet_id < work[y.arc].tracklet_id;
  });

  std::unordered_map<std::string, std::vector<std::size_t>> holders;
  // One sensor cannot have seen one object in two different arcs over overlapping spans.
  auto conflicts = [&](std::size_t i, const std::string& satellite) {
    const auto found = holders.find(satellite);
    if (found == holders.end()) return false;
    for (const std::size_t j : found->second)
      if (j != i && work[j].sensor_id == work[i].sensor_id && work[j].tracklet_id != work[i].tracklet_id &&
          spans_overlap(work[i], work[j]))
        return true;
    return false;
  };
  std::vector<std::optional<std::size_t>> assigned(work.size());
  for (const Claim& claim : claims) {
    if (assigned[claim.arc]) continue;
    const std::string& satellite = work[claim.arc].candidates[claim.candidate].association.satellite_id;
    if (conflicts(claim.arc, satellite)) continue;
    assigned[claim.arc] = claim.candidate;
    holders[satellite].push_back(claim.arc);
  }

  std::set<std::string> unique, uncorrelated;
  report.correlations.reserve(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    Arc& arc = work[i];
    // Withholding is judged against the resolved batch, not the moment the walk met the claim.
    std::set<std::string> excluded;
    for (std::size_t c = 0; c < arc.candidates.size(); ++c)
      if (c != assigned[i] && conflicts(i, arc.candidates[c].association.satellite_id))
        excluded.insert(arc.candidates[c].association.satellite_id);
    TrackletCorrelation correlation;
    // Copies: later arcs' conflict tests still read this arc's id and sensor.
    correlation.tracklet_id = arc.tracklet_id;
    correlation.sensor_id = arc.sensor_id;
    for (std::size_t c = 0; c < arc.candidates.size(); ++c) {
      TrackletAssociation& association = arc.candidates[c].association;
      if (c == assigned[i])
        correlation.best = std::move(association);
      else if (!excluded.contains(association.satellite_id))
        correlation.alternates.push_back(std::move(association));
    }
    correlation.excluded_satellite_ids.assign(excluded.begin(), excluded.end());
    correlation.covered_satellite_ids = std::move(arc.covered);
    if (correlation.best)
      unique.insert(correlation.best->satellite_id);
    else
      uncorrelated.insert(correlation.tracklet_id);
    report.correlations.push_back(std::move(correlation));
  }
  report.unique_satellite_ids.assign(unique.begin(), unique.end());
  report.uncorrelated_tracklet_ids.assign(uncorrelated.begin(), uncorrelated.end());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Correlated {} arcs to {} distinct satellites with {} uncorrelated in {:.3f}s", report.correlations.size(),
             report.unique_satellite_ids.size(), report.uncorrelated_tracklet_ids.size(), seconds);
  return report;
}

}  // namespace nv
