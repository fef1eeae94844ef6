#include "estimation/tracklets/detail/cascade_validity.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <ranges>
#include <span>
#include <tuple>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/constants.hpp"
#include "estimation/tracklets/detail/cascade_repairs.hpp"
#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/detail/straight_motion.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "parallel/cancel.hpp"

namespace nv::detail::cascade {

namespace {

// The largest apparent acceleration of an object in units of its squared angular rate. An object
// passing at distance d with speed v shows a rate r = (v/d)·cos²θ and an acceleration
// 2·(v/d)²·cos³θ·sinθ, θ its angle from the point of closest approach: 2·tanθ·r², under 6 while
// θ is under 72 degrees (an orbit's curvature adds far less). Low-orbit stares seen down to 15
// degrees of elevation keep every pass whole at 4; at 2 they were cut. Three unrelated detections
// turn by about their rate squared over their angular step, tens of times their squared rate
// across a field of a few degrees.
constexpr double MAX_ACCELERATION_PER_RATE_SQUARED = 6.0;
// Noise floors of the acceleration that three detections measure that a turn may exceed.
constexpr double ACCELERATION_SIGMAS = 10.0;
// Noise floors a line of sight may lie off its detection's when no orbit is to be shown to move
// through three detections (the tracker's default gate: one detection in a few hundred thousand
// lies further off).
constexpr double ORBIT_SLACK_SIGMAS = 5.0;
// The largest apparent jerk of an object in units of its cubed angular rate. The passing object
// of the acceleration bound shows a jerk of 2·(3·tan²θ − 1)·r³: under 55 while θ is under 72
// degrees. An orbiting observer's own turn adds up to its mean motion to the rate.
constexpr double MAX_JERK_PER_RATE_CUBED = 55.0;
// Noise floors of the change of acceleration that four detections measure that a wobble may
// exceed (the change is a vector of two coordinates: one in about 270 000 exceeds five).
// Chance rows of clutter pass the turn test triple by triple, the acceleration each triple
// measures lying within the wide bound of a slow rate and the noise, but the accelerations of
// consecutive triples swing: one object's path turns smoothly.
constexpr double JERK_SIGMAS = 5.0;
// Members a tracklet needs to claim detections for itself: a quadratic fit, which follows the
// path's curvature, needs four. A shorter track predicts with the tracker's wide short-track
// model error, and its claim is the one that is doubted.
constexpr std::size_t CLAIMING_MEMBERS = 4;
// Members around an epoch that predict a tracklet's detection there: as many as the studentized
// residual's fit takes.
constexpr std::size_t PREDICTING_MEMBERS = 6;

// The acceleration that a, b and c (in time order) measure as a share of the most an object shows
// at their rate under their noise floors: above 1 they turn off one object's motion; 0 for
// detections at one epoch.
double turn_share(const MotionFitSamples& samples, std::size_t a, std::size_t b, std::size_t c) {
  return TurnFrom(samples, a, b).share(c);
}

// The change of acceleration that a, b, c and d (in time order) measure as a share of the most
// an object shows over their span at their rate under their noise floors: above 1 they wobble
// off one object's motion; 0 for detections sharing an epoch. `observer_rate` is the fastest
// turn of their observers (0 on the ground).
double wobble_share(const MotionFitSamples& samples, double observer_rate, std::size_t a, std::size_t b, std::size_t c,
                    std::size_t d) {
  const double h1 = samples.times[b] - samples.times[a], h2 = samples.times[c] - samples.times[b];
  const double h3 = samples.times[d] - samples.times[c];
  if (!(h1 > 0.0 && h2 > 0.0 && h3 > 0.0)) return 0.0;
  Eigen::Vector3d centre = samples.directions[b] + samples.directions[c];
  if (!(centre.norm() > 0.0)) return std::numeric_limits<double>::infinity();
  centre.normalize();
  const Eigen::Vector3d east = centre.unitOrthogonal(), north = centre.cross(east);
  const auto plane = [&](std::size_t x) -> Eigen::Vector2d {
    const Eigen::Vector3d& u = samples.directions[x];
    const double depth = u.dot(centre);
    if (!(depth > 0.0)) return Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
    return {u.dot(east) / depth, u.dot(north) / depth};
  };
  const Eigen::Vector2d pa = plane(a), pb = plane(b), pc = plane(c), pd = plane(d);
  // The accelerations of the two triples (second divided differences, doubled) and the weights
  // of each detection in their difference.
  const double wa = -2.0 / ((h1 + h2) * h1);
  const double wd = 2.0 / ((h2 + h3) * h3);
  const double wb = 2.0 / ((h2 + h3) * h2) + 2.0 * (1.0 / h1 + 1.0 / h2) / (h1 + h2);
  const double wc = -2.0 * (1.0 / h2 + 1.0 / h3) / (h2 + h3) - 2.0 / ((h1 + h2) * h2);
  const Eigen::Vector2d change = wa * pa + wb * pb + wc * pc + wd * pd;
  const double noise = std::hypot(std::hypot(wa * samples.noise_floors[a], wb * samples.noise_floors[b]),
                                  std::hypot(wc * samples.noise_floors[c], wd * samples.noise_floors[d]));
  // A cubic path's accelerations at the two triples differ by a third of its jerk times the span.
  const double rate = std::max((pc - pa).norm() / (h1 + h2), (pd - pb).norm() / (h2 + h3)) + observer_rate;
  const double span = h1 + h2 + h3;
  const double bound = MAX_JERK_PER_RATE_CUBED * rate * rate * rate * span / 3.0 + JERK_SIGMAS * noise;
  const double share = change.norm() / bound;
  return std::isnan(share) ? std::numeric_limits<double>::infinity() : share;
}

// The mean motion [rad/s] of an observer at `position` above the floor of orbits; 0 below it.
double observer_turn_rate(const Eigen::Vector3d& position) {
  const double radius = position.norm();
  if (!(radius > ORBIT_FLOOR_RADIUS_KM) || !std::isfinite(radius)) return 0.0;
  return std::sqrt(constants::EGM96_MU / (radius * radius * radius));
}

// The frames of `live` (detections in time order): where each begins (with `live.size()` last),
// and the frame of each detection (NONE for one not in `live`).
struct Frames {
  std::vector<std::size_t> start, of;
  Frames(const MotionFitSamples& samples, std::span<const std::size_t> live) : of(samples.times.size(), NONE) {
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i == 0 || samples.times[live[i]] != samples.times[live[i - 1]]) start.push_back(i);
      of[live[i]] = start.size() - 1;
    }
    start.push_back(live.size());
  }
  std::size_t count() const { return start.size() - 1; }
};

// The detections of each frame of `live` near a fit's prediction: a frame of many is looked up in
// an index of its directions (made when first asked), a small one scanned.
class FrameSearch {
 public:
  FrameSearch(const MotionFitSamples& samples, std::span<const std::size_t> live,
              const std::vector<std::size_t>& frame_start)
      : samples_(samples), live_(live), start_(frame_start), frames_(frame_start.size() - 1) {}

  // Visits the position in `live` of every detection of frame f whose studentized residual
  // against `fit` (the join's divisors) may be at most `z`, and perhaps a few more.
  template <class Visit>
  void near(std::size_t f, const GreatCircleMotionFit& fit, double time, double z, Visit&& visit) {
    search_strip(f, fit, time, z, false, visit);
  }

  // The position in `live` of the detection of frame f with the least studentized residual
  // against `fit` (the join's divisors) at most `z`, the later one of a tie, among those `take`
  // accepts; NONE when there is none. A fast track's gate covers a crowded frame, yet its best
  // detection lies near the prediction: the frame is searched within the part of the gate that
  // the frame's density fills with a few detections first, then within twice that until all of
  // it, until the best found lies within the gate searched (every detection with a smaller
  // residual lies within its cap). A chance chain's gate in a wide field holds thousands, and a
  // first cap of a quarter of it visited hundreds. A gate the frame would spread only a few over
  // is searched whole at once.
  template <class Take>
  std::size_t nearest(std::size_t f, const GreatCircleMotionFit& fit, double time, double z, Take&& take,
                      double& best_z) {
    std::size_t best = NONE;
    best_z = z;
    const auto visit = [&](std::size_t i) {
      if (!take(i)) return;
      const double r = studentized_residual_of_fit(samples_, fit, live_[i], 1.0, JOIN_QUADRATIC_MODEL_DIVISOR);
      if (r < best_z || (r == best_z && (best == NONE || i > best))) {
        best_z = r;
        best = i;
      }
    };
    // The residual is worked out for every detection visited and the choice among them depends
    // on neither their order nor those beyond the gate: the strip alone is visited.
    if (start_[f + 1] - start_[f] <= SCANNED_FRAME || !(z > 0.0) || !std::isfinite(z)) {
      search_strip(f, fit, time, z, true, visit);
      return best;
    }
    // A gate over which the frame's detections, spread evenly, would put only a few is searched
    // whole at once. A fast chance chain's gate is a long strip: each of the growing searches
    // walked the index along all of it, to look at a few detections one search of it sees too.
    const Frame& frame = indexed(f);
    const ResidualStrip gate = studentized_residual_strip(fit, time, z, frame.floor, 1.0, JOIN_QUADRATIC_MODEL_DIVISOR);
    const double expected = frame.density * std::numbers::pi * gate.along * gate.cross;
    if (expected <= NEAREST_AT_ONCE) {
      visit_strip_only(f, frame, gate, visit);
      return best;
    }
    // The first cap is sized by the frame's density to hold a few detections: a fixed share of
    // the gate held fewer the smaller the gate, and each growth walks the index again from its
    // root, while in a wider field of the same density a chance chain's gate grows with the field.
    const double first = std::clamp(std::sqrt(NEAREST_FIRST_COUNT / expected), LEAST_NEAREST_FRACTION, 1.0);
    for (double searched = first * z;; searched = std::min(2.0 * searched, z)) {
      search_strip(f, fit, time, searched, true, visit);
      if (searched >= z || (best != NONE && best_z <= searched)) return best;
    }
  }

  // Into `out`, the detections of frame f that `take` accepts (positions in `live`, each with its
  // studentized residual against `fit`, the join's divisors) that `near` visits for `z`: all of
  // them in its order where they are at most `MAX_SEARCH_CANDIDATES`, else that many of least
  // residual in the order of position. Each search of a crowded frame so costs about the bound's
  // neighbourhood of the prediction, not the whole gate.
  template <class Take>
  void least(std::size_t f, const GreatCircleMotionFit& fit, double time, double z, Take&& take,
             std::vector<std::pair<double, std::size_t>>& out) {
    out.clear();
    const std::size_t count = start_[f + 1] - start_[f];
    std::size_t bound = MAX_SEARCH_CANDIDATES;
    double expected = 0.0;
    if (count > SCANNED_FRAME) {
      // A gate over which the frame would spread more than a few unrelated detections keeps fewer.
      const Frame& frame = indexed(f);
      const ResidualStrip gate =
          studentized_residual_strip(fit, time, z, frame.floor, 1.0, JOIN_QUADRATIC_MODEL_DIVISOR);
      expected = frame.density * std::numbers::pi * gate.along * gate.cross;
      bound = search_bound(frame.density, std::numbers::pi * gate.along * gate.cross, count);
    }
    const bool whole = count <= bound;
    const auto search = [&](double searched, std::vector<std::pair<double, std::size_t>>& found) {
      near(f, fit, time, searched, [&](std::size_t i) {
        if (!take(i)) return;
        // Only a search in steps compares residuals.
        const double r =
            whole ? 0.0 : studentized_residual_of_fit(samples_, fit, live_[i], 1.0, JOIN_QUADRATIC_MODEL_DIVISOR);
        found.emplace_back(r, i);
      });
    };
    least_candidates(
        out, 0, z, bound, whole, search, [](const auto& c) { return c.first; }, [](const auto& c) { return c.second; },
        expected);
  }

 private:
  static constexpr std::size_t SCANNED_FRAME = 8;
  static constexpr double NEAREST_FIRST_COUNT = 2.0;
  static constexpr double LEAST_NEAREST_FRACTION = 1.0 / 64.0;
  static constexpr double NEAREST_AT_ONCE = 8.0;
  struct Frame {
    bool made = false;
    double floor = 0.0;
    double density = 0.0;  // detections a steradian
    SkyIndex index;
  };

  // Frame f (of more than `SCANNED_FRAME` detections) with its index.
  const Frame& indexed(std::size_t f) {
    Frame& frame = frames_[f];
    if (!frame.made) {
      const std::size_t from = start_[f], to = start_[f + 1];
      std::vector<Eigen::Vector3d> directions(to - from);
      for (std::size_t i = from; i < to; ++i) {
        directions[i - from] = samples_.directions[live_[i]];
        frame.floor = std::max(frame.floor, samples_.noise_floors[live_[i]]);
      }
      frame.density = detections_per_steradian(directions);
      frame.index.build(std::move(directions));
      frame.made = true;
    }
    return frame;
  }
  // The detections of indexed frame f within `strip`, alone (see `SkyIndex::within_strip_only`).
  template <class Visit>
  void visit_strip_only(std::size_t f, const Frame& frame, const ResidualStrip& strip, Visit& visit) const {
    const std::size_t from = start_[f];
    frame.index.within_strip_only(strip.centre, strip.heading, strip.along, strip.cross,
                                  [&](std::size_t i) { visit(from + i); });
  }

  // `near`; with `only`, the index visits the strip alone (see `SkyIndex::within_strip_only`),
  // for a searcher indifferent to the order of its visits and to what lies beyond its strip.
  template <class Visit>
  void search_strip(std::size_t f, const GreatCircleMotionFit& fit, double time, double z, bool only, Visit& visit) {
    const std::size_t from = start_[f], to = start_[f + 1];
    if (to - from <= SCANNED_FRAME) {
      for (std::size_t i = from; i < to; ++i) visit(i);
      return;
    }
    const Frame& frame = indexed(f);
    const ResidualStrip strip =
        studentized_residual_strip(fit, time, z, frame.floor, 1.0, JOIN_QUADRATIC_MODEL_DIVISOR);
    if (only) {
      visit_strip_only(f, frame, strip, visit);
    } else {
      frame.index.within_strip(strip.centre, strip.heading, strip.along, strip.cross,
                               [&](std::size_t i) { visit(from + i); });
    }
  }

  const MotionFitSamples& samples_;
  std::span<const std::size_t> live_;
  const std::vector<std::size_t>& start_;
  std::vector<Frame> frames_;
};

// Whether one object at the fastest rate of the tracker's bands reaches b from a, within the gate
// of their noise.
bool within_reach(const MotionFitSamples& samples, std::size_t a, std::size_t b, double max_rate, double k) {
  return angle_between(samples.directions[a], samples.directions[b]) <=
         max_rate * std::abs(samples.times[b] - samples.times[a]) +
             k * (samples.noise_floors[a] + samples.noise_floors[b]);
}

// Frames of more leftovers than this are not tracked again: every three of them are tried.
constexpr std::size_t MAX_LEFTOVERS_PER_FRAME = 48;

// Whether two detections of `track` were held together by one track of the tracker
// (`tracked_by`) that the stages since gave up whole (`dissolved`, by the tracker's track): the
// repairs' chaining absorbed a clean track into a chain that ran on through other objects'
// detections, and the stages after gave the chain up, the track's own detections with it. Where
// a tracklet still holds part of the tracker's track, the rest is its to take back.
bool rebuilds_a_dissolved_track(const std::vector<std::size_t>& track, std::span<const std::size_t> tracked_by,
                                const std::vector<char>& dissolved) {
  for (std::size_t i = 0; i < track.size(); ++i) {
    const std::size_t k = tracked_by[track[i]];
    if (k == NONE || !dissolved[k]) continue;
    for (std::size_t j = i + 1; j < track.size(); ++j) {
      if (tracked_by[track[j]] == k) return true;
    }
  }
  return false;
}

// The leftover tracks made again take, at each end, the free detections of the next frames that
// continue their motion without turning off it. A track stops where the next detection of its
// object is held by a pair, which keeps a pair of its own object whole; yet a pair that gave a
// detection to another leftover track is given up after, and its other detection, the track's
// own, was then left out; and a track starts at its first leftover frame, whose detection the
// frame before may have held in such a pair.
void extend_leftover_tracks(const MotionFitSamples& samples, const Frames& frames,
                            const std::vector<std::vector<std::size_t>>& leftovers,
                            const std::vector<std::vector<std::size_t>>& segments,
                            std::vector<std::vector<std::size_t>>& tracks, std::vector<char>& used, double max_rate,
                            double k_sigma_gate, double max_track_seconds) {
  std::vector<char> held(samples.times.size(), 0);
  for (const auto& segment : segments) {
    for (std::size_t m : segment) held[m] = 1;
  }
  // The free leftover of frame `f` that turns least with the track's end detection `a` and the
  // member `b` next to it, within the turn bound; NONE when there is none.
  const auto continuation = [&](std::size_t a, std::size_t b, std::size_t f) {
    std::size_t best = NONE;
    double least = 1.0;
    for (std::size_t c : leftovers[f]) {
      if (used[c] || held[c] || !within_reach(samples, a, c, max_rate, k_sigma_gate)) continue;
      const bool later = samples.times[c] > samples.times[a];
      const double share = later ? turn_share(samples, b, a, c) : turn_share(samples, c, a, b);
      if (share <= least) {
        least = share;
        best = c;
      }
    }
    return best;
  };
  for (auto& track : tracks) {
    if (track.size() < 3) continue;
    for (std::size_t g = frames.of[track.back()] + 1;
         g < frames.count() && leftovers[g].size() <= MAX_LEFTOVERS_PER_FRAME; ++g) {
      const std::size_t d = continuation(track.back(), track[track.size() - 2], g);
      if (d == NONE || samples.times[d] - samples.times[track.front()] > max_track_seconds) break;
      track.push_back(d);
      used[d] = 1;
    }
    for (std::size_t g = frames.of[track.front()]; g-- > 0 && leftovers[g].size() <= MAX_LEFTOVERS_PER_FRAME;) {
      const std::size_t d = continuation(track.front(), track[1], g);
      if (d == NONE || samples.times[track.back()] - samples.times[d] > max_track_seconds) break;
      track.insert(track.begin(), d);
      used[d] = 1;
    }
  }
}

// The upper median of the positive gaps between consecutive members (0 when there is none).
double median_cadence(const MotionFitSamples& samples, const std::vector<std::size_t>& members) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < members.size(); ++i) {
    const double gap = samples.times[members[i]] - samples.times[members[i - 1]];
    if (gap > 0.0) gaps.push_back(gap);
  }
  if (gaps.empty()) return 0.0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}

// The fit of the `PREDICTING_MEMBERS` members of `members` (time order) nearest to time `t`,
// leaving out `except`; none when fewer than `least` members are left.
std::optional<GreatCircleMotionFit> fit_around(const MotionFitSamples& samples, const std::vector<std::size_t>& members,
                                               double t, std::size_t except, std::size_t least,
                                               std::vector<std::size_t>& window) {
  window.clear();
  for (std::size_t m : members) {
    if (m != except) window.push_back(m);
  }
  if (window.size() < std::max<std::size_t>(least, 2)) return std::nullopt;
  // The first member at or after t, then widen towards the nearer side.
  std::size_t hi =
      static_cast<std::size_t>(std::lower_bound(window.begin(), window.end(), t,
                                                [&](std::size_t m, double time) { return samples.times[m] < time; }) -
                               window.begin());
  std::size_t lo = hi;
  while (hi - lo < PREDICTING_MEMBERS && (lo > 0 || hi < window.size())) {
    if (lo == 0 || (hi < window.size() && samples.times[window[hi]] - t < t - samples.times[window[lo - 1]])) {
      ++hi;
    } else {
      --lo;
    }
  }
  window.erase(window.begin() + static_cast<std::ptrdiff_t>(hi), window.end());
  window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(lo));
  auto fit = fit_great_circle_motion(samples, window);
  if (!fit || (least >= CLAIMING_MEMBERS && fit->coefficient_count < 3)) return std::nullopt;
  return fit;
}

// Whether `d` joins `members` (time order, without a member at its epoch) without turning off
// the motion of its neighbours on either side.
bool joins_without_turning(const MotionFitSamples& samples, const std::vector<std::size_t>& members, std::size_t d) {
  const auto at = std::lower_bound(members.begin(), members.end(), samples.times[d],
                                   [&](std::size_t m, double time) { return samples.times[m] < time; });
  const std::size_t i = static_cast<std::size_t>(at - members.begin());
  const auto member = [&](std::ptrdiff_t k) {
    const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + k;
    return j < 0 || j >= static_cast<std::ptrdiff_t>(members.size()) ? NONE : members[static_cast<std::size_t>(j)];
  };
  const std::size_t a = member(-2), b = member(-1), c = member(0), e = member(1);
  return !(a != NONE && b != NONE && turns_off(samples, a, b, d)) &&
         !(b != NONE && c != NONE && turns_off(samples, b, d, c)) &&
         !(c != NONE && e != NONE && turns_off(samples, d, c, e));
}

// The largest apparent fourth derivative of an object's path in units of its rate to the fourth:
// the passing object of the bounds above shows 24·tanθ·|tan²θ − 1|·r⁴, under 630 while θ is
// under 72 degrees.
constexpr double MAX_SNAP_PER_RATE_FOURTH = 630.0;
// The largest apparent acceleration across an object's path in units of its squared angular rate
// (the rate of its observer's turn included). A body moving straight past its observer stays on
// one great circle: the passing bound above is along its path. Only forces bend the path across,
// by the object's acceleration relative to its observer over its range: from the ground, gravity
// at the object seen off its line of sight, within about its squared rate (real passes of low
// and high orbits over a night and a stare bend across by at most 0.4 and 1.2 of it); in orbit,
// the tidal pull between neighbours and the observer's own fall, within about three times the
// squared rate of its own turn.
constexpr double MAX_CROSS_ACCELERATION_ON_GROUND = 1.5;
constexpr double MAX_CROSS_ACCELERATION_IN_ORBIT = 3.0;
// From the ground that bend is also at most the pull of gravity at the floor of orbits (with the
// observer's own turn with the Earth, about 10 m/s²) over the object's range, which is at least
// the height of that floor above the observer [km/s²]. The squared rate of a fast object (a low
// pass seen at a degree a second or more) allows tens of times more: a triple of two fast
// objects' detections bending across at 0.05 degrees per second squared passed as one.
constexpr double CROSS_PULL_ON_GROUND = 1.0e-2;
// The nearest range [km] taken for an observer at or above the floor of orbits on the ground.
constexpr double NEAREST_RANGE_ON_GROUND = 1.0;
// The bounds above hold for the angle along the path at the rate of each moment; a path's rate is
// read off its steps (the mean rate of each) and its coordinates on the plane tangent to the sky
// stretch its derivatives by up to a few percent within WIDEST_PATH_ANGLE of the plane's centre.
constexpr double PATH_BOUND_MARGIN = 1.25;
// Detections farther than this from their mean direction [rad] are weighed along and across a
// great circle instead of on the plane tangent to the sky, which bends their derivatives beyond
// the margin.
constexpr double WIDEST_PATH_ANGLE = 0.1;
// A frame holding no detection within this angle [rad] of where an object would have been
// looked elsewhere (half a degree: a frame of a field looks at a degree or more of the sky, and
// unrelated detections lie everywhere in it); one that holds one saw nothing of the object there.
constexpr double LOOKED_ANGLE = 0.5 * std::numbers::pi / 180.0;
// Frames of up to this many detections are scanned rather than indexed.
constexpr std::size_t SCANNED_LOOKING_FRAME = 16;
// The chance that one object's detections at their declared noise fail one order's test (a
// tracklet is tested at up to three). Chance alignments of unrelated detections in a dense field
// that pass the tracker's gates lie near the edge of what the noise allows; at one in a thousand
// a night of a thousand long tracklets of real objects lost a few clean detections.
constexpr double PATH_FALSE_ALARM = 1e-4;

// The logarithm of the chance that a chi-square of `dof` degrees of freedom exceeds x: the
// regularized upper incomplete gamma function Q(dof/2, x/2), by its series below a + 1 and its
// continued fraction above.
double log_chi_square_survival(double dof, double x) {
  const double a = 0.5 * dof, h = 0.5 * x;
  if (!(h > 0.0)) return 0.0;
  const double log_front = a * std::log(h) - h - std::lgamma(a);
  if (h < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 10000 && term > sum * 1e-16; ++n) {
      term *= h / (a + n);
      sum += term;
    }
    return std::log1p(-std::min(1.0, std::exp(log_front + std::log(sum))));
  }
  constexpr double tiny = 1e-300;
  double b = h + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, f = d;
  for (int n = 1; n < 10000; ++n) {
    const double an = -n * (n - a);
    b += 2.0;
    d = an * d + b;
    d = std::abs(d) < tiny ? tiny : d;
    c = b + an / c;
    c = std::abs(c) < tiny ? tiny : c;
    d = 1.0 / d;
    const double step = d * c;
    f *= step;
    if (std::abs(step - 1.0) < 1e-15) break;
  }
  return log_front + std::log(f);
}

// The chi-square of `dof` degrees of freedom that the noise exceeds with probability `alpha`.
double chi_square_beyond(std::size_t dof, double alpha) {
  const double target = std::log(alpha), k = static_cast<double>(dof);
  double lo = 0.0, hi = k + 10.0;
  while (log_chi_square_survival(k, hi) > target) hi *= 2.0;
  for (int i = 0; i < 200 && hi - lo > 1e-10 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (log_chi_square_survival(k, mid) > target ? lo : hi) = mid;
  }
  return hi;
}

// chi_square_beyond(dof, PATH_FALSE_ALARM), worked out once in the process for each of the
// smaller dof: each costs a bisection over a hundred gamma functions, and every bucket's tests
// asked for the same few again (a survey of many short bursts has hundreds of buckets). Threads
// that race to fill one entry store the same value.
double path_limit(std::size_t dof) {
  constexpr std::size_t KEPT = 1024;
  struct Entry {
    std::atomic<double> value{0.0};
    std::atomic<bool> known{false};
  };
  static std::array<Entry, KEPT> kept;
  if (dof >= KEPT) return chi_square_beyond(dof, PATH_FALSE_ALARM);
  Entry& entry = kept[dof];
  if (entry.known.load(std::memory_order_acquire)) return entry.value.load(std::memory_order_relaxed);
  const double value = chi_square_beyond(dof, PATH_FALSE_ALARM);
  entry.value.store(value, std::memory_order_relaxed);
  entry.known.store(true, std::memory_order_release);
  return value;
}

// Whether detections lie on a path one object could make under their declared noise. Over a
// tracklet's span an object's apparent path is a polynomial of low order on the plane tangent to
// the sky plus a remainder that the bound of the next derivative at the path's rate caps. At each
// order from a line to a cubic that the detections over-determine, the least-squares fit's
// chi-square may exceed the noise's (at PATH_FALSE_ALARM) by no more than that remainder can
// leave: the weighted norm of the part of the bound's monomial that the fit cannot follow (the
// square roots add). A slow path tested as a line leaves almost nothing to the remainder; a fast
// one is tested at the order its rate and span allow.
class PathTest {
 public:
  PathTest(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers)
      : samples_(samples), observers_(observers) {}

  // Whether `members` (in any order) lie on such a path.
  bool holds(const std::vector<std::size_t>& given) {
    const std::size_t n = given.size();
    if (n < 3) return true;
    const auto by_time = [&](std::size_t x, std::size_t y) { return samples_.times[x] < samples_.times[y]; };
    const std::vector<std::size_t>* in_time = &given;
    if (!std::is_sorted(given.begin(), given.end(), by_time)) {
      sorted_ = given;
      std::stable_sort(sorted_.begin(), sorted_.end(), by_time);
      in_time = &sorted_;
    }
    const std::vector<std::size_t>& members = *in_time;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (std::size_t m : members) centre += samples_.directions[m];
    const double first = samples_.times[members.front()], last = samples_.times[members.back()];
    if (!(centre.norm() > 0.0) || !(last > first)) return true;
    centre.normalize();
    bool wide = false;
    for (std::size_t m : members) wide = wide || !(angle_between(samples_.directions[m], centre) <= WIDEST_PATH_ANGLE);
    if (wide && !place_along_great_circle(members)) return false;
    const Eigen::Vector3d east = centre.unitOrthogonal(), north = centre.cross(east);
    const double half = 0.5 * (last - first), middle = 0.5 * (first + last);
    // The rate: the fastest step, and the fastest turn of the observers. Each detection on the
    // plane (or along and across the great circle of a wide path), its time scaled to the half
    // span and its weight.
    double rate = 0.0, observer_rate = 0.0, nearest = std::numeric_limits<double>::infinity();
    std::size_t distinct = 1;
    if (!wide) points_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t m = members[i];
      const Eigen::Vector3d& u = samples_.directions[m];
      if (!wide) {
        const double depth = u.dot(centre);
        points_[i] = {u.dot(east) / depth, u.dot(north) / depth, 0.0, 0.0};
      }
      points_[i].s = (samples_.times[m] - middle) / half;
      points_[i].weight = 1.0 / std::max(samples_.noise_floors[m], 1e-12);
      observer_rate = std::max(observer_rate, observer_turn_rate(observers_[m]));
      nearest = std::min(nearest, std::max(ORBIT_FLOOR_RADIUS_KM - observers_[m].norm(), NEAREST_RANGE_ON_GROUND));
      if (i == 0) continue;
      const double step = samples_.times[m] - samples_.times[members[i - 1]];
      if (step > 0.0) {
        ++distinct;
        rate = std::max(rate, angle_between(samples_.directions[members[i - 1]], u) / step);
      }
    }
    rate += observer_rate;
    if (!std::isfinite(rate)) return true;
    constexpr std::array<double, 3> bound{MAX_ACCELERATION_PER_RATE_SQUARED, MAX_JERK_PER_RATE_CUBED,
                                          MAX_SNAP_PER_RATE_FOURTH};
    using Matrix = Eigen::Matrix<double, 4, 4>;
    using Sides = Eigen::Matrix<double, 4, 3>;
    for (std::size_t order = 1; order <= 3; ++order) {
      const auto terms = static_cast<Eigen::Index>(order + 1);
      if (distinct < order + 2 || n <= order + 1) break;
      double factorial = 1.0;
      for (Eigen::Index j = 2; j <= terms; ++j) factorial *= static_cast<double>(j);
      const double scale =
          PATH_BOUND_MARGIN * bound[order - 1] * std::pow(rate * half, static_cast<double>(terms)) / factorial;
      // Weighted normal equations of the two coordinates and the bound's monomial of the next
      // order on the polynomials of this order.
      Matrix normal = Matrix::Zero();
      Sides sides = Sides::Zero();
      for (const Point& p : points_) {
        std::array<double, 5> power{1.0};
        for (std::size_t j = 1; j < power.size(); ++j) power[j] = power[j - 1] * p.s;
        const double w2 = p.weight * p.weight;
        for (Eigen::Index j = 0; j < terms; ++j) {
          for (Eigen::Index k = 0; k < terms; ++k) normal(j, k) += w2 * power[j] * power[k];
          sides(j, 0) += w2 * power[j] * p.x;
          sides(j, 1) += w2 * power[j] * p.y;
          sides(j, 2) += w2 * power[j] * scale * power[terms];
        }
      }
      // The terms beyond this order are held at zero.
      for (Eigen::Index j = terms; j < 4; ++j) normal(j, j) = 1.0;
      const Eigen::LDLT<Matrix> ldlt(normal);
      if (ldlt.info() != Eigen::Success) return true;
      const Sides coefficients = ldlt.solve(sides);
      // Weighted residuals: along the line's motion and across it, or both together.
      Eigen::Vector2d along(coefficients(1, 0), coefficients(1, 1));
      const bool split = order == 1 && along.norm() > 0.0;
      if (split) along.normalize();
      double chi_along = 0.0, chi_across = 0.0, remainder = 0.0;
      for (const Point& p : points_) {
        double fx = 0.0, fy = 0.0, fr = 0.0, power = 1.0;
        for (Eigen::Index j = 0; j < terms; ++j) {
          fx += coefficients(j, 0) * power;
          fy += coefficients(j, 1) * power;
          fr += coefficients(j, 2) * power;
          power *= p.s;
        }
        const double rx = p.weight * (p.x - fx), ry = p.weight * (p.y - fy), rr = p.weight * (scale * power - fr);
        if (split) {
          chi_along += (rx * along.x() + ry * along.y()) * (rx * along.x() + ry * along.y());
          chi_across += (ry * along.x() - rx * along.y()) * (ry * along.x() - rx * along.y());
        } else {
          chi_along += rx * rx + ry * ry;
        }
        remainder += rr * rr;
      }
      remainder = std::sqrt(remainder);
      const std::size_t dof = n - order - 1;
      if (split) {
        const double noise = std::sqrt(beyond(dof));
        const double across_per_rate_squared =
            observer_rate > 0.0
                ? MAX_CROSS_ACCELERATION_IN_ORBIT
                : std::min(MAX_CROSS_ACCELERATION_ON_GROUND, CROSS_PULL_ON_GROUND / nearest / (rate * rate));
        const double across = across_per_rate_squared / MAX_ACCELERATION_PER_RATE_SQUARED;
        if (!(std::sqrt(chi_along) <= noise + remainder) || !(std::sqrt(chi_across) <= noise + across * remainder)) {
          return false;
        }
      } else if (!(std::sqrt(chi_along) <= std::sqrt(beyond(2 * dof)) + remainder)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Places `members` (time order) in `points_` by the angle along the great circle that fits
  // them best (unwrapped in time) and the angle off it. The plane tangent to the sky stretches a
  // path that spans more than a tenth of a radian beyond the bounds' margin, and gnomonic
  // coordinates fail altogether a quarter turn from its centre; angles along and across a great
  // circle measure any span without distortion. False when no great circle can be fitted (the
  // directions are not finite): no path holds such detections.
  bool place_along_great_circle(const std::vector<std::size_t>& members) {
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (std::size_t m : members) scatter += samples_.directions[m] * samples_.directions[m].transpose();
    if (!scatter.allFinite()) return false;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::Vector3d pole = solver.eigenvectors().col(0).normalized();
    Eigen::Vector3d e1 = samples_.directions[members.front()] - pole.dot(samples_.directions[members.front()]) * pole;
    if (!(e1.norm() > 0.0)) e1 = pole.unitOrthogonal();
    e1.normalize();
    const Eigen::Vector3d e2 = pole.cross(e1);
    points_.resize(members.size());
    double previous = 0.0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Eigen::Vector3d& u = samples_.directions[members[i]];
      const double along = std::atan2(u.dot(e2), u.dot(e1));
      // Unwrapped: each step is the shorter way round from the member before.
      previous = i == 0 ? along : previous + std::remainder(along - previous, 2.0 * std::numbers::pi);
      points_[i] = {previous, std::asin(std::clamp(u.dot(pole), -1.0, 1.0)), 0.0, 0.0};
    }
    return true;
  }

  double beyond(std::size_t dof) {
    if (limits_.size() <= dof) limits_.resize(dof + 1, -1.0);
    if (limits_[dof] < 0.0) limits_[dof] = path_limit(dof);
    return limits_[dof];
  }
  const MotionFitSamples& samples_;
  const std::vector<Eigen::Vector3d>& observers_;
  std::vector<double> limits_;
  struct Point {
    double x, y, s, weight;
  };
  std::vector<std::size_t> sorted_;
  std::vector<Point> points_;
};

}  // namespace

bool hold_to_one_object_path(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                             std::span<const std::size_t> live, std::vector<std::vector<std::size_t>>& segments) {
  const Frames frames(samples, live);
  PathTest path(samples, observers);
  std::vector<std::vector<std::size_t>> out;
  out.reserve(segments.size());
  std::vector<std::size_t> grown;
  // Whether frame f looked at `at`: it holds a detection within LOOKED_ANGLE of it. A large
  // frame is looked up in an index of its directions, made when first asked.
  std::vector<SkyIndex> indices(frames.count());
  std::vector<char> indexed(frames.count(), 0);
  const auto looked_at = [&](std::size_t f, const Eigen::Vector3d& at) {
    const std::size_t from = frames.start[f], to = frames.start[f + 1];
    const auto near = [&](std::size_t i) { return angle_between(samples.directions[live[i]], at) <= LOOKED_ANGLE; };
    if (to - from <= SCANNED_LOOKING_FRAME) {
      for (std::size_t i = from; i < to; ++i) {
        if (near(i)) return true;
      }
      return false;
    }
    if (!indexed[f]) {
      std::vector<Eigen::Vector3d> directions;
      for (std::size_t i = from; i < to; ++i) directions.push_back(samples.directions[live[i]]);
      indices[f].build(std::move(directions));
      indexed[f] = 1;
    }
    bool found = false;
    indices[f].within(at, LOOKED_ANGLE, [&](std::size_t i) { found = found || near(from + i); });
    return found;
  };
  // Whether more frames than a track stays idle for looked where the object of a and b (in time
  // order) was between them and saw nothing of it.
  const auto idle_between = [&](std::size_t a, std::size_t b) {
    const std::size_t fa = frames.of[a], fb = frames.of[b];
    if (fa == NONE || fb == NONE || !(static_cast<double>(fb - fa) > CADENCE_IDLE_FACTOR + 1.0)) return false;
    const double ta = samples.times[a], span = samples.times[b] - ta;
    std::size_t looked = 0;
    for (std::size_t f = fa + 1; f < fb; ++f) {
      const double share = (samples.times[live[frames.start[f]]] - ta) / span;
      const Eigen::Vector3d at = ((1.0 - share) * samples.directions[a] + share * samples.directions[b]).normalized();
      if (looked_at(f, at) && static_cast<double>(++looked) > CADENCE_IDLE_FACTOR) return true;
    }
    return false;
  };
  std::size_t visited = 0;
  for (auto& segment : segments) {
    if (parallel::stop_requested_at(visited++)) return false;
    // Runs apart by more frames of the sensor that looked where their object was than a track
    // stays idle for.
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const std::size_t m = segment[i];
      if (i == 0 || idle_between(segment[i - 1], m)) runs.emplace_back();
      runs.back().push_back(m);
    }
    bool cut = runs.size() > 1;
    std::vector<std::vector<std::size_t>> pieces;
    for (auto& run : runs) {
      if (path.holds(run)) {
        pieces.push_back(std::move(run));
        continue;
      }
      cut = true;
      // Trimmed from either end: the way that keeps more members in fewer pieces of three or
      // more, then the one whose pieces lie straighter. A run whose first member strays keeps
      // it when trimmed from its first: the fast step to the next member widens the bound.
      struct Trim {
        std::vector<std::vector<std::size_t>> pieces;
        double worth = 0.0, crookedness = 0.0;
      };
      const auto trimmed = [&](const std::vector<std::size_t>& members) {
        Trim out;
        out.pieces = trim_outliers(members, [&](const std::vector<std::size_t>& piece, std::size_t m) {
          grown = piece;
          grown.push_back(m);
          return !path.holds(grown);
        });
        for (auto& piece : out.pieces) {
          if (piece.size() < 3) continue;
          out.worth += static_cast<double>(piece.size()) - 1.0;
          grown = piece;
          std::sort(grown.begin(), grown.end(),
                    [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; });
          out.crookedness += straight_motion_of(samples, grown).chi_square;
        }
        return out;
      };
      auto forward = trimmed(run);
      std::reverse(run.begin(), run.end());
      auto backward = trimmed(run);
      if (backward.worth > forward.worth ||
          (backward.worth == forward.worth && backward.crookedness < forward.crookedness)) {
        std::reverse(backward.pieces.begin(), backward.pieces.end());
        for (auto& piece : backward.pieces) std::reverse(piece.begin(), piece.end());
        forward = std::move(backward);
      }
      for (auto& piece : forward.pieces) pieces.push_back(std::move(piece));
    }
    for (auto& piece : pieces) {
      // As in the turn tests: two detections left of a cut tracklet show no motion of their own.
      if (cut && piece.size() < 3) continue;
      out.push_back(std::move(piece));
    }
  }
  segments = std::move(out);
  return true;
}

bool turns_off(const MotionFitSamples& samples, std::size_t a, std::size_t b, std::size_t c) {
  return !(turn_share(samples, a, b, c) <= 1.0);
}

TurnFrom::TurnFrom(const MotionFitSamples& samples, std::size_t a, std::size_t b)
    : samples_(samples), a_(a), b_(b), h1_(samples.times[b] - samples.times[a]) {
  if (!(h1_ > 0.0)) return;  // every c shares the answer of detections at one epoch
  const Eigen::Vector3d& centre = samples.directions[b];
  east_ = centre.unitOrthogonal();
  north_ = centre.cross(east_);
  pa_ = plane(a);
  pb_ = plane(b);
  first_step_ = (pb_ - pa_) / h1_;
  w1_ = (pb_ - pa_).norm() / h1_;
  n1_ = ACCELERATION_SIGMAS * std::hypot(samples.noise_floors[a], samples.noise_floors[b]) / h1_;
}

// The direction of detection d on the plane tangent to the sky at b.
Eigen::Vector2d TurnFrom::plane(std::size_t d) const {
  const Eigen::Vector3d& u = samples_.directions[d];
  const Eigen::Vector3d& centre = samples_.directions[b_];
  const double depth = u.dot(centre);
  if (!(depth > 0.0)) return Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
  return {u.dot(east_) / depth, u.dot(north_) / depth};
}

double TurnFrom::share(std::size_t c) const {
  const MotionFitSamples& samples = samples_;
  const std::size_t a = a_, b = b_;
  const double h1 = h1_, h2 = samples.times[c] - samples.times[b];
  if (!(h1 > 0.0 && h2 > 0.0)) return 0.0;
  const Eigen::Vector2d &pa = pa_, &pb = pb_;
  const Eigen::Vector2d pc = plane(c);
  const Eigen::Vector2d rate = (pc - pa) / (h1 + h2);
  const Eigen::Vector2d acceleration = 2.0 * ((pc - pb) / h2 - first_step_) / (h1 + h2);
  // The acceleration's noise along one axis, from the three detections' floors.
  const double sa = samples.noise_floors[a] / h1, sc = samples.noise_floors[c] / h2;
  const double sb = samples.noise_floors[b] * (1.0 / h1 + 1.0 / h2);
  const double noise = 2.0 / (h1 + h2) * std::sqrt(sa * sa + sb * sb + sc * sc);
  const double bound = MAX_ACCELERATION_PER_RATE_SQUARED * rate.squaredNorm() + ACCELERATION_SIGMAS * noise;
  double share = acceleration.norm() / bound;
  // The same bound over the whole step: a rate r whose change is at most K·r² changes 1/r by at
  // most K a second. Judged on the mean rate of a, b and c alone, a jump made its own allowance:
  // one detection degrees and a minute away from a geostationary burst gave the three a mean rate
  // whose square allowed the burst's standstill. Each step's rate is taken as favourably as its
  // noise floors allow, and the bound doubled for what a chord's rate leaves out.
  const double w1 = w1_, w2 = (pc - pb).norm() / h2;
  const double n1 = n1_;
  const double n2 = ACCELERATION_SIGMAS * std::hypot(samples.noise_floors[b], samples.noise_floors[c]) / h2;
  const double slow = w1 < w2 ? w1 + n1 : w2 + n2, fast = w1 < w2 ? w2 - n2 : w1 - n1;
  if (fast > slow) {
    const double allowed = 2.0 * MAX_ACCELERATION_PER_RATE_SQUARED * 0.5 * (h1 + h2);
    share = std::max(share, (1.0 / slow - 1.0 / fast) / allowed);
  }
  return std::isnan(share) ? std::numeric_limits<double>::infinity() : share;
}

namespace {

// Whether detection m, after the members of `piece` (time order, two or more), leaves the motion
// one object makes: it turns off the motion of the last two, no orbit moves from the last two to
// it, or it changes the acceleration of the last three by more than an object's jerk and the
// noise allow.
bool leaves_one_object_motion(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                              std::span<const std::size_t> piece, std::size_t m) {
  const std::size_t n = piece.size();
  if (turns_off(samples, piece[n - 2], piece[n - 1], m)) return true;
  if (!one_orbit_moves(samples, observers, piece[n - 2], piece[n - 1], m, ORBIT_SLACK_SIGMAS)) return true;
  if (n < 3) return false;
  double observer_rate = 0.0;
  for (std::size_t x : {piece[n - 3], piece[n - 2], piece[n - 1], m}) {
    observer_rate = std::max(observer_rate, observer_turn_rate(observers[x]));
  }
  return !(wobble_share(samples, observer_rate, piece[n - 3], piece[n - 2], piece[n - 1], m) <= 1.0);
}

}  // namespace

std::vector<std::vector<std::size_t>> keep_one_object_motion(const MotionFitSamples& samples,
                                                             const std::vector<Eigen::Vector3d>& observers,
                                                             std::vector<std::vector<std::size_t>> segments) {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(segments.size());
  const OutlierTest outlier = [&](const std::vector<std::size_t>& piece, std::size_t m) {
    return leaves_one_object_motion(samples, observers, piece, m);
  };
  for (auto& segment : segments) {
    auto pieces = trim_outliers(segment, outlier);
    const bool cut = pieces.size() != 1 || pieces.front().size() != segment.size();
    for (auto& piece : pieces) {
      // Two detections left of a cut tracklet show no motion of their own: they were joined to
      // it by a motion they turn off.
      if (cut && piece.size() < 3) continue;
      out.push_back(std::move(piece));
    }
  }
  return out;
}

namespace {

// The claims each tracklet of the give stage declined at its last searches: per claim, the
// detection its search found best at a frame, and the tracklet that held it then when the
// decline was that tracklet's to keep it (NONE when the detection turned off the claimant's own
// motion, which no other tracklet changes). Each tracklet counts its changes.
class DeclinedClaims {
 public:
  explicit DeclinedClaims(std::size_t tracklets) : of_(tracklets), changes_(tracklets, 0) {}

  void add(std::size_t s, std::size_t detection, std::size_t home) {
    of_[s].push_back({detection, home, home == NONE ? 0 : changes_[home]});
  }
  void forget(std::size_t s) { of_[s].clear(); }
  void changed(std::size_t s) { ++changes_[s]; }

  // Whether the unchanged tracklet s would decline all it found again: each detection is still
  // in its frame (not `moved`), and one declined for its holder is still held by that tracklet,
  // unchanged.
  bool still_declined(std::size_t s, const std::vector<std::size_t>& owner, const std::vector<char>& moved) const {
    for (const Claim& claim : of_[s]) {
      if (moved[claim.detection]) return false;
      if (claim.home != NONE && (owner[claim.detection] != claim.home || changes_[claim.home] != claim.home_changes)) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Claim {
    std::size_t detection, home, home_changes;
  };
  std::vector<std::vector<Claim>> of_;
  std::vector<std::size_t> changes_;
};

// Whether tracklet `home` gives up its detection d to a track of three or more whose members
// `window` (time order, d among them) stay straight with it within the declared noise
// (`triple_limit` the chi-square a straight triple may show): a pair whose other detection does
// not continue that motion, or a triple that is itself not straight. Low-orbit passes bend far
// beyond the noise, so such a triple may be one object; but then no other object's straight track
// runs on through its detection by chance, while in a stare of fast objects the tracker joins a
// row of three objects' detections, each the end of its own object's straight track, and keeps
// the objects' tracks a detection short. A pair that the motion continues is the next piece of
// the track's own object (cut at the duration limit): it stays whole.
bool yields_to_a_straight_track(const MotionFitSamples& samples, const std::vector<std::size_t>& home,
                                const std::vector<std::size_t>& window, std::size_t d, double triple_limit) {
  if (home.size() == 3) return straight_motion_of(samples, home).chi_square > triple_limit;
  if (home.size() != 2) return false;
  const std::size_t other = home[0] == d ? home[1] : home[0];
  for (std::size_t m : window) {
    if (samples.times[m] == samples.times[other]) return true;
  }
  return !joins_without_turning(samples, window, other);
}

// Passes of the last extension of straight ends over the detections that doubtful tracklets freed.
constexpr std::size_t STRAIGHT_END_PASSES = 4;

// A triple takes, at the frame next to either end, the one free detection that continues its
// straight motion within the declared noise. A later stage that cut a chain back to an object's
// clean triple left the object's next detection free, and the stage that gives detections to
// their own tracks extends only tracks of four or more. The step must keep the triple's own
// cadence (no bridging of gaps, where a triple's fit cannot tell a bend), and a frame holding two
// such detections gives none. With `longer`, a longer track does the same with its three members
// at that end, and a pair of consecutive frames with its two: once the last stages are done, a
// detection they freed next to a track's end is given back; a track of three or more then also
// takes it from a pair or a triple that yields it (above), which gives up the rest.
void extend_straight_triples(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& segments,
                             std::span<const std::size_t> live, const Frames& frames, FrameSearch& frame_search,
                             std::vector<std::size_t>& owner, std::vector<char>& moved, std::vector<char>& released,
                             double k_sigma_gate, double max_track_seconds, bool longer) {
  const double triple_limit = path_limit(2);
  const double limit = path_limit(4);
  std::vector<std::size_t> window, end;
  // Once the last stages are done, a straight track of three or more takes back from a doubtful
  // short tracklet; the tracklet gives up the rest too, and what it frees may continue other
  // tracks, whichever order they come in: further passes offer only what was freed, and look only
  // beside the frames that hold it and the tracks that changed.
  std::vector<std::size_t> released_in(frames.count(), 0);
  std::vector<char> changed(segments.size(), 0), changed_before;
  bool freed = false;
  for (std::size_t pass = 0; pass == 0 || (freed && pass < STRAIGHT_END_PASSES); ++pass) {
    freed = false;
    changed_before.swap(changed);
    changed.assign(segments.size(), 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (parallel::stop_requested_at(s)) return;
      std::vector<std::size_t>& track = segments[s];
      if (track.size() < 2 || (!longer && track.size() != 3)) continue;
      const std::size_t size = track.size();
      for (const bool later : {true, false}) {
        if (track.size() != size) break;
        const std::size_t first = frames.of[track.front()], last = frames.of[track.back()];
        if (first == NONE || last == NONE) break;
        if (later ? last + 1 >= frames.count() : first == 0) continue;
        if (pass > 0 && !changed_before[s] && released_in[later ? last + 1 : first - 1] == 0) continue;
        const std::ptrdiff_t at_end = std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(track.size()));
        end.assign(later ? track.end() - at_end : track.begin(), later ? track.end() : track.begin() + at_end);
        if (end.size() == 3 && straight_motion_of(samples, end).chi_square > triple_limit) continue;
        if (end.size() == 2 && frames.of[end[1]] != frames.of[end[0]] + 1) continue;
        const auto fit = fit_great_circle_motion(samples, end);
        if (!fit) continue;
        double step_limit = 0.0;
        for (std::size_t i = 1; i < end.size(); ++i) {
          step_limit = std::max(step_limit, samples.times[end[i]] - samples.times[end[i - 1]]);
        }
        const double end_limit = end.size() == 3 ? limit : triple_limit;
        const double span = samples.times[track.back()] - samples.times[track.front()];
        const std::size_t f = later ? last + 1 : first - 1;
        const double t = samples.times[live[frames.start[f]]];
        const double step = std::abs(t - samples.times[later ? track.back() : track.front()]);
        if (!(step <= step_limit) || span + step > max_track_seconds) continue;
        std::size_t best = NONE, passing = 0;
        double least = end_limit;
        const bool may_take_held = longer && track.size() >= 3;
        frame_search.near(f, *fit, t, k_sigma_gate, [&](std::size_t i) {
          const std::size_t d = live[i];
          if (moved[d] || (owner[d] != NONE && (!may_take_held || owner[d] == s))) return;
          if (pass > 0 && owner[d] == NONE && !released[d]) return;
          window = end;
          window.insert(later ? window.end() : window.begin(), d);
          const double chi_square = straight_motion_of(samples, window).chi_square;
          if (!(chi_square <= end_limit)) return;
          if (owner[d] != NONE && !yields_to_a_straight_track(samples, segments[owner[d]], window, d, triple_limit)) {
            return;
          }
          ++passing;
          if (chi_square < least || best == NONE) {
            least = chi_square;
            best = d;
          }
        });
        if (best == NONE || passing > 1) continue;
        if (const std::size_t home = owner[best]; home != NONE) {
          for (std::size_t m : segments[home]) {
            owner[m] = NONE;
            released[m] = 1;
            if (frames.of[m] != NONE) ++released_in[frames.of[m]];
          }
          segments[home].clear();
          freed = true;
        }
        track.insert(later ? track.end() : track.begin(), best);
        owner[best] = s;
        moved[best] = 1;
        changed[s] = 1;
      }
    }
  }
}

// Whether the pair `pair` (time order) moves between its two epochs as `fit` does, within the
// gate of their noise.
bool moves_alongside(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                     const std::vector<std::size_t>& pair, double k_sigma_gate) {
  const std::size_t a = pair.front(), b = pair.back();
  const auto at = [&](double time) {
    const double p = fit.along_track_at((time - fit.reference_time) / 60.0);
    return Eigen::Vector3d(std::cos(p) * fit.e1 + std::sin(p) * fit.e2);
  };
  const Eigen::Vector3d moved = samples.directions[b] - samples.directions[a];
  const Eigen::Vector3d expected = at(samples.times[b]) - at(samples.times[a]);
  const double noise = std::hypot(samples.noise_floors[a], samples.noise_floors[b]);
  return (moved - expected).norm() <= k_sigma_gate * noise;
}

}  // namespace

bool give_detections_to_their_own_tracks(const MotionFitSamples& samples,
                                         std::vector<std::vector<std::size_t>>& segments,
                                         std::span<const std::size_t> live, std::size_t min_members,
                                         double k_sigma_gate, double max_gap, double max_track_seconds,
                                         std::size_t* searches) {
  const Frames frames_of_live(samples, live);
  const std::vector<std::size_t>& frame_start = frames_of_live.start;
  const std::vector<std::size_t>& frame_of = frames_of_live.of;
  std::vector<std::size_t> owner(samples.times.size(), NONE);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (std::size_t m : segments[s]) owner[m] = s;
  }
  const auto by_time = [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; };
  FrameSearch frame_search(samples, live, frame_start);
  std::vector<std::pair<double, std::size_t>> candidates;
  std::vector<char> moved(samples.times.size(), 0);
  std::vector<std::size_t> frames, window;
  // A detection given to a tracklet lets it reach the next frame; each pass reaches one further.
  // A tracklet that has not changed since its last searches has the same fits, and detections
  // are only ever taken out of the frames since: where it found nothing it finds nothing again,
  // and where it found a detection it declined, it finds the same one while that one stays in
  // its frame, and declines it again while the tracklet holding it is unchanged. Such a
  // tracklet is not searched again; in a crowded field most tracklets are, pass after pass.
  std::vector<char> settled(segments.size(), 0);
  DeclinedClaims declined(segments.size());
  for (std::size_t pass = 0; pass < static_cast<std::size_t>(CADENCE_IDLE_FACTOR); ++pass) {
    bool changed = false;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      // Each searches several frames, in a crowded field each across thousands of detections.
      if (parallel::stop_requested()) return false;
      std::vector<std::size_t>& track = segments[s];
      if (track.size() < CLAIMING_MEMBERS || (settled[s] && declined.still_declined(s, owner, moved))) continue;
      settled[s] = 1;
      declined.forget(s);
      if (searches != nullptr) ++*searches;
      // The frames it lacks inside its span, and the frames next to its ends that the tracker
      // would still have bridged.
      frames.clear();
      const double idle = std::min(max_gap, CADENCE_IDLE_FACTOR * median_cadence(samples, track));
      const double span = samples.times[track.back()] - samples.times[track.front()];
      const std::size_t first = frame_of[track.front()], last = frame_of[track.back()];
      if (first == NONE || last == NONE) continue;
      const auto reach = [&](std::size_t f, std::size_t end) {
        const double step = std::abs(samples.times[live[frame_start[f]]] - samples.times[end]);
        return step <= idle && span + step <= max_track_seconds;
      };
      if (first > 0 && reach(first - 1, track.front())) {
        frames.push_back(first - 1);
      }
      for (std::size_t i = 1; i < track.size(); ++i) {
        for (std::size_t f = frame_of[track[i - 1]] + 1; f < frame_of[track[i]]; ++f) frames.push_back(f);
      }
      if (last + 2 < frame_start.size() && reach(last + 1, track.back())) {
        frames.push_back(last + 1);
      }
      for (std::size_t f : frames) {
        const double t = samples.times[live[frame_start[f]]];
        const auto fit = fit_around(samples, track, t, NONE, CLAIMING_MEMBERS, window);
        if (!fit) continue;
        // The frame's detection nearest its prediction under the gate (the later one of a tie).
        double best_z = k_sigma_gate;
        const std::size_t best_i = frame_search.nearest(
            f, *fit, t, k_sigma_gate, [&](std::size_t i) { return !moved[live[i]]; }, best_z);
        const std::size_t best = best_i == NONE ? NONE : live[best_i];
        if (best == NONE) continue;
        if (!joins_without_turning(samples, track, best)) {
          declined.add(s, best, NONE);
          continue;
        }
        const std::size_t home = owner[best];
        if (home != NONE) {
          // Its tracklet keeps it when its own motion without it predicts it at least as well,
          // and beyond this one's ends whenever it could claim it itself (the next piece of one
          // object cut at the duration limit is such a tracklet).
          const bool inside = f > first && f < last;
          if (!inside && segments[home].size() > CLAIMING_MEMBERS) {
            declined.add(s, best, home);
            continue;
          }
          // A pair beyond this one's ends that moves as this one's motion does is a neighbour
          // of a group running alongside it, and keeps its detection: it has no motion of its
          // own without it to weigh, and the gate of this one's motion extrapolated past its end
          // spans the group's neighbours a few dozen sigma away (where its own object missed
          // the frame, the neighbour's detection took its place).
          if (!inside && segments[home].size() == 2 && moves_alongside(samples, *fit, segments[home], k_sigma_gate)) {
            declined.add(s, best, home);
            continue;
          }
          const auto own = fit_around(samples, segments[home], t, best, 2, window);
          if (own && studentized_residual_of_fit(samples, *own, best, JOIN_LINE_MODEL_DIVISOR,
                                                 JOIN_QUADRATIC_MODEL_DIVISOR) <= best_z) {
            declined.add(s, best, home);
            continue;
          }
          // A short tracklet that gave up a detection inside its span to another's motion was
          // joined through it: the rest of it is given up too. So is the pair a triple leaves:
          // the tracker's two detections were shown one object's only by the third, and a
          // chance row of three fast objects' detections left two of them joined. A pair of
          // consecutive frames within its noise is one object beyond doubt and stays: an object
          // that stops stands still for a few frames, and the run it sets off on again takes the
          // last of them, which its standing detections predict no better than the run does.
          // Frames apart, another object may have come to where the first stood.
          const bool joined = best != segments[home].front() && best != segments[home].back();
          std::erase(segments[home], best);
          settled[home] = 0;
          declined.changed(home);
          const std::vector<std::size_t>& left = segments[home];
          const bool standing = !joined && left.size() == 2 && frame_of[left.front()] != NONE &&
                                frame_of[left.back()] == frame_of[left.front()] + 1 &&
                                fixes_no_rate(samples, left.front(), left.back(), k_sigma_gate);
          if ((joined || left.size() < 3) && left.size() < CLAIMING_MEMBERS && !standing) {
            for (std::size_t m : segments[home]) owner[m] = NONE;
            segments[home].clear();
          }
        }
        track.insert(std::upper_bound(track.begin(), track.end(), best, by_time), best);
        owner[best] = s;
        moved[best] = 1;
        settled[s] = 0;
        declined.changed(s);
        changed = true;
      }
    }
    if (!changed) break;
  }
  // A tracklet of two or three members takes, at each frame inside its span where it has none,
  // the free detection that lies on its straight motion within the declared noise. The tracker's
  // short tracks predict with a wide model error: a track that another object's detection joined
  // at its start could lose its own object's detection as the outlier, and the rest of the
  // object was left a pair around it.
  for (std::size_t s = 0; s < segments.size(); ++s) {
    // A pair of fast chance detections searches a gate across much of a wide field, fitting
    // every detection in it: the flag is read for each tracklet.
    if (parallel::stop_requested()) return false;
    std::vector<std::size_t>& track = segments[s];
    if (track.size() < 2 || track.size() >= CLAIMING_MEMBERS) continue;
    frames.clear();
    for (std::size_t i = 1; i < track.size(); ++i) {
      const std::size_t from = frame_of[track[i - 1]], to = frame_of[track[i]];
      if (from == NONE || to == NONE || static_cast<double>(to - from) > CADENCE_IDLE_FACTOR + 1.0) continue;
      for (std::size_t f = from + 1; f < to; ++f) frames.push_back(f);
    }
    if (frames.empty()) continue;
    const auto fit = fit_great_circle_motion(samples, track);
    if (!fit) continue;
    for (std::size_t f : frames) {
      if (track.size() >= CLAIMING_MEMBERS) break;
      const double t = samples.times[live[frame_start[f]]];
      std::size_t best = NONE;
      double least = path_limit(2 * (track.size() - 1));
      frame_search.least(
          f, *fit, t, k_sigma_gate, [&](std::size_t i) { return owner[live[i]] == NONE && !moved[live[i]]; },
          candidates);
      for (const auto& [residual, i] : candidates) {
        const std::size_t d = live[i];
        window = track;
        window.insert(std::upper_bound(window.begin(), window.end(), d, by_time), d);
        const double chi_square = straight_motion_of(samples, window).chi_square;
        if (chi_square < least) {
          least = chi_square;
          best = d;
        }
      }
      if (best == NONE) continue;
      track.insert(std::upper_bound(track.begin(), track.end(), best, by_time), best);
      owner[best] = s;
      moved[best] = 1;
    }
  }
  std::vector<char> released(samples.times.size(), 0);
  extend_straight_triples(samples, segments, live, frames_of_live, frame_search, owner, moved, released, k_sigma_gate,
                          max_track_seconds, false);
  if (parallel::stop_requested()) return false;
  for (auto& segment : segments) {
    if (segment.size() < min_members) segment.clear();
  }
  std::erase_if(segments, [](const std::vector<std::size_t>& segment) { return segment.empty(); });
  return true;
}

bool track_leftovers_again(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                           std::vector<std::vector<std::size_t>>& segments, std::span<const std::size_t> live,
                           std::span<const double> rate_bands, double max_rate, double k_sigma_gate,
                           double max_track_seconds, std::span<const double> tracked_rates,
                           std::span<const std::size_t> tracked_by) {
  const Frames frames(samples, live);
  // A pair has no cadence of its own; across more frames of the sensor than a track may stay idle
  // for (in its cadences) it shows no motion one object made: its detections are left over.
  for (auto& segment : segments) {
    if (segment.size() == 2 && frames.of[segment[1]] != NONE && frames.of[segment[0]] != NONE &&
        static_cast<double>(frames.of[segment[1]] - frames.of[segment[0]]) > CADENCE_IDLE_FACTOR + 1.0) {
      segment.clear();
    }
  }
  std::erase_if(segments, [](const std::vector<std::size_t>& segment) { return segment.empty(); });
  // The leftovers of each frame: detections that no tracklet holds or that a pair holds.
  std::vector<std::size_t> pair_of(samples.times.size(), NONE);
  std::vector<char> held(samples.times.size(), 0);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (std::size_t m : segments[s]) {
      held[m] = 1;
      if (segments[s].size() == 2) pair_of[m] = s;
    }
  }
  std::vector<std::vector<std::size_t>> leftovers(frames.count());
  for (std::size_t d : live) {
    if (!held[d] || pair_of[d] != NONE) leftovers[frames.of[d]].push_back(d);
  }
  // The tracker's tracks of which no tracklet holds a detection any longer.
  std::vector<char> dissolved;
  for (std::size_t d : live) {
    if (tracked_by[d] != NONE && tracked_by[d] >= dissolved.size()) dissolved.resize(tracked_by[d] + 1, 1);
  }
  for (std::size_t d : live) {
    if (tracked_by[d] != NONE && held[d]) dissolved[tracked_by[d]] = 0;
  }
  std::vector<char> used(samples.times.size(), 0);
  // The leftover of frame `f` that continues the motion of a and b best without turning off it,
  // as one orbit could.
  const auto next_of = [&](std::size_t a, std::size_t b, std::size_t f) {
    std::size_t best = NONE, continuing = 0;
    double least = 1.0;
    for (std::size_t c : leftovers[f]) {
      if (used[c] || !within_reach(samples, b, c, max_rate, k_sigma_gate)) continue;
      const double share = turn_share(samples, a, b, c);
      if (!(share <= 1.0) || !one_orbit_moves(samples, observers, a, b, c, ORBIT_SLACK_SIGMAS)) continue;
      ++continuing;
      if (share <= least) {
        least = share;
        best = c;
      }
    }
    return std::tuple{best, least, continuing};
  };
  // The pass of the bands that first reaches a rate.
  const auto band_of = [&](double rate) {
    return static_cast<std::size_t>(std::lower_bound(rate_bands.begin(), rate_bands.end(), rate) - rate_bands.begin());
  };
  const auto rate_of = [&](std::size_t a, std::size_t b) {
    return angle_between(samples.directions[a], samples.directions[b]) / (samples.times[b] - samples.times[a]);
  };
  // Whether no member of `track` turns off the motion of the two before it.
  const auto runs_without_turning = [&](const std::vector<std::size_t>& track) {
    for (std::size_t i = 2; i < track.size(); ++i) {
      if (!(turn_share(samples, track[i - 2], track[i - 1], track[i]) <= 1.0)) return false;
    }
    return true;
  };
  std::vector<std::size_t> swapped;
  // Whether a track is made: it takes at most one detection of each pair, and a triple must take
  // one of a pair that the tracker made where the triple's object was not to be found (in an
  // earlier, slower band than the triple's rate, or across a frame); one of a pair of its own band
  // and frames only beside a detection that a slower band held in a track or a pair of
  // consecutive frames. A triple that lengthens a pair, or
  // takes detections that no tracklet took, says nothing the tracker did not weigh; but the pass
  // of the triple's band never saw what a slower band had taken, so the pairs it made of two
  // crossing fast objects' detections (the slower band holding the others) were never weighed
  // against either object's own triple. Four members or more show a motion of their own.
  const auto made = [&](const std::vector<std::size_t>& track) {
    const std::size_t band = band_of(rate_of(track.front(), track.back()));
    bool mends = rebuilds_a_dissolved_track(track, tracked_by, dissolved), own_band_pair = false, slower = false;
    for (std::size_t i = 0; i < track.size(); ++i) {
      const std::size_t p = pair_of[track[i]];
      if (p == NONE) {
        // Placed by a slower band's track that the stages since gave up: the tracker's pass of
        // the track's band never saw it.
        const double tracked = tracked_rates[track[i]];
        if (!std::isnan(tracked) && band_of(tracked) < band) mends = slower = true;
        continue;
      }
      for (std::size_t j = i + 1; j < track.size(); ++j) {
        if (pair_of[track[j]] == p) return false;
      }
      const std::vector<std::size_t>& pair = segments[p];
      // Two detections within their noise of each other are one object beyond doubt; a track
      // through one of them, on a line only the other's noise allows, joined objects dozens of
      // sigma apart.
      if (fixes_no_rate(samples, pair.front(), pair.back(), k_sigma_gate)) return false;
      // Nor is a pair taken apart for a track that runs as well through the pair's other
      // detection in place of its own member at that epoch: in a group moving alike, a pair across
      // a missed frame gave its end to a row of two objects' detections through that frame, and
      // which object the end belongs to no motion tells.
      const std::size_t other = pair.front() == track[i] ? pair.back() : pair.front();
      for (std::size_t j = 0; j < track.size(); ++j) {
        if (j == i || samples.times[track[j]] != samples.times[other]) continue;
        swapped = track;
        swapped[j] = other;
        if (runs_without_turning(swapped)) return false;
      }
      const bool across = frames.of[pair.back()] != frames.of[pair.front()] + 1;
      const std::size_t pair_band = band_of(rate_of(pair.front(), pair.back()));
      if (!across && pair_band >= band) {
        own_band_pair = true;
      } else {
        mends = true;
        slower = slower || (!across && pair_band < band);
      }
    }
    if (own_band_pair && !slower && track.size() < CLAIMING_MEMBERS) return false;
    return mends || track.size() >= CLAIMING_MEMBERS;
  };
  std::vector<std::vector<std::size_t>> tracks;
  std::size_t tried = 0;
  for (std::size_t f = 0; f + 2 < frames.count(); ++f) {
    if (leftovers[f + 1].size() > MAX_LEFTOVERS_PER_FRAME || leftovers[f + 2].size() > MAX_LEFTOVERS_PER_FRAME)
      continue;
    for (std::size_t a : leftovers[f]) {
      if (parallel::stop_requested_at(tried++)) return false;
      if (used[a]) continue;
      // The start a, b, c that turns least.
      std::size_t best_b = NONE, best_c = NONE;
      double least = 1.0;
      for (std::size_t b : leftovers[f + 1]) {
        if (used[b] || !within_reach(samples, a, b, max_rate, k_sigma_gate)) continue;
        const auto [c, share, continuing] = next_of(a, b, f + 2);
        // A start whose third frame follows its first two after more than a track may stay idle
        // for in their own cadence cannot tell its object's detection there from another that
        // continues it as well: two detections a fraction of a second apart fix a rate so loosely
        // that, a pause later, clutter continued them better than their object's own detection.
        const bool paused = c != NONE && samples.times[c] - samples.times[b] >
                                             CADENCE_IDLE_FACTOR * (samples.times[b] - samples.times[a]);
        if (c != NONE && !(paused && continuing > 1) && share <= least) {
          least = share;
          best_b = b;
          best_c = c;
        }
      }
      if (best_c == NONE || samples.times[best_c] - samples.times[a] > max_track_seconds) continue;
      std::vector<std::size_t> track{a, best_b, best_c};
      for (std::size_t g = f + 3; g < frames.count() && leftovers[g].size() <= MAX_LEFTOVERS_PER_FRAME; ++g) {
        // Beyond its start it takes no pair: a pair of its own object stays whole.
        // Nor a detection that leaves one object's motion: kept, it made a chance row of three
        // objects' detections a track of four, which took their pairs apart, and the last stages
        // then trimmed it back to the row alone.
        const std::size_t d = std::get<0>(next_of(track[track.size() - 2], track.back(), g));
        if (d == NONE || pair_of[d] != NONE || samples.times[d] - samples.times[track.front()] > max_track_seconds ||
            leaves_one_object_motion(samples, observers, track, d)) {
          break;
        }
        track.push_back(d);
      }
      if (!made(track)) continue;
      // Three detections that bend off straight motion by more than their noise allows are no
      // track this stage may make: the acceleration bound of the turn test is wide at a slow
      // rate and a long step, and the first leftover of a frame started a track through another
      // object's pair, which was then given up.
      if (track.size() == 3 && straight_motion_of(samples, track).chi_square > allowed_chi_square(3, k_sigma_gate)) {
        continue;
      }
      for (std::size_t m : track) used[m] = 1;
      tracks.push_back(std::move(track));
    }
  }
  // A pair that gave up a detection is given up whole: its other detection alone is no track.
  for (std::size_t d : live) {
    if (used[d] && pair_of[d] != NONE) segments[pair_of[d]].clear();
  }
  extend_leftover_tracks(samples, frames, leftovers, segments, tracks, used, max_rate, k_sigma_gate, max_track_seconds);
  std::erase_if(segments, [](const std::vector<std::size_t>& segment) { return segment.empty(); });
  for (auto& track : tracks) segments.push_back(std::move(track));
  return true;
}

namespace {

// A third detection of a row is looked for within this many gates of the noise of where the
// other two put it; every straight triple lies well within (an extrapolation two steps on stands
// off by about three times the noise that the fit allows).
constexpr double ROW_SEARCH_GATES = 3.0;
// A run of only three is kept where the free detections around it would make a row as straight by
// chance less often than this: in a stare of fast objects a frame holds a free detection or two, in
// clutter dozens, and rows of three through them there are common.
constexpr double CHANCE_ROWS = 1e-3;
// A run's steps between consecutive members may differ by at most this factor: a row of detections
// close in time tells nothing of where its object stands long after, so one that runs on across a
// gap between bursts of frames would take whatever lies in the wide patch it allows.
constexpr double RUN_STEP_SPREAD = 2.0;

// Tracks made of free detections at consecutive frames through one detection of a crooked triple
// (not straight within the declared noise) or of a pair, or through one that a doubtful tracklet
// gave up to a straight track (`released`). A detection d that forms, with free detections of the
// frames next to it, triples straight within the noise that all belong to one run (one detection
// a frame, each step within one object's reach at `max_rate`) becomes that run, grown a frame at
// a time at either end by the one free detection that keeps it straight; the triple or pair gives
// up the rest. In a stare of fast objects the tracker joins a row of two or three objects'
// detections, one a frame, into a pair or a crooked triple: one of them lies inside an object's
// straight run whose other detections it left free, or two of a triple do, with the object's
// detection between or after them free, so the triple's own detections count as free for its run.
// A pair gives up only where its other detection does not continue the run's motion: a pair of
// one object's detections stays whole. A run of three is made only where the free detections of
// its frames would rarely line up as well by chance (`CHANCE_ROWS`): in clutter, rows of three
// through a pair's or a crooked triple's detection are common. Last, a run through any free
// detection is made alike (below). Frames of more free detections than the leftover stage tracks
// again are not searched.
void track_free_runs_through_doubtful(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& segments,
                                      std::span<const std::size_t> live, const Frames& frames,
                                      std::vector<std::size_t>& owner, const std::vector<char>& released,
                                      double max_rate, double k_sigma_gate, double max_track_seconds) {
  const double triple_limit = path_limit(2);
  std::vector<std::vector<std::size_t>> free(frames.count());
  for (std::size_t d : live) {
    if (owner[d] == NONE) free[frames.of[d]].push_back(d);
  }
  const auto searched = [&](std::size_t g) { return g < frames.count() && free[g].size() <= MAX_LEFTOVERS_PER_FRAME; };
  const auto by_time = [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; };
  // Where the uniform motion from a through b stands at time t.
  const auto on_line = [&](std::size_t a, std::size_t b, double t) -> Eigen::Vector3d {
    const double share = (t - samples.times[a]) / (samples.times[b] - samples.times[a]);
    return (samples.directions[a] + share * (samples.directions[b] - samples.directions[a])).normalized();
  };
  // The area of the sky [sr] each frame's detections cover.
  std::vector<double> area(frames.count(), 0.0);
  const auto direction_of = [&](std::size_t d) -> const Eigen::Vector3d& { return samples.directions[d]; };
  for (std::size_t f = 0; f < frames.count(); ++f) {
    const std::span<const std::size_t> frame(live.data() + frames.start[f], frames.start[f + 1] - frames.start[f]);
    area[f] = sky_cover(frame | std::views::transform(direction_of)).area;
  }
  std::vector<std::size_t> triple(3), run, window, members;
  // Whether the steps between consecutive members of `row` keep one cadence (`RUN_STEP_SPREAD`).
  const auto even_steps = [&](const std::vector<std::size_t>& row) {
    double shortest = std::numeric_limits<double>::infinity(), longest = 0.0;
    for (std::size_t i = 1; i < row.size(); ++i) {
      const double step = samples.times[row[i]] - samples.times[row[i - 1]];
      shortest = std::min(shortest, step);
      longest = std::max(longest, step);
    }
    return longest <= RUN_STEP_SPREAD * shortest;
  };
  // The run through d, in `run`: of four or more, or of three that chance would rarely make among
  // the free detections around it, where runs are looked for through `looked_through` detections
  // of d's frame alike; false when there is none.
  const auto find_run = [&](std::size_t d, double looked_through) {
    const std::size_t f = frames.of[d];
    if (f == NONE) return false;
    // The pairs of free detections tried with d.
    double tried = 0.0;
    // The straight triples of d with free detections of two frames next to it, as offsets of
    // those frames from d's.
    run.clear();
    bool one_run = true;
    for (const auto [u, v] : {std::pair{-2, -1}, std::pair{-1, 1}, std::pair{1, 2}}) {
      if ((u < 0 && f < static_cast<std::size_t>(-u)) || !searched(f + u) || !searched(f + v)) continue;
      const std::size_t g = f + u, h = f + v;
      tried += static_cast<double>(free[g].size()) * static_cast<double>(free[h].size());
      const double at_h = samples.times[live[frames.start[h]]];
      for (std::size_t a : free[g]) {
        if (owner[a] != NONE || !within_reach(samples, a, d, max_rate, k_sigma_gate)) continue;
        // Where the row of d and a stands at frame h: a detection of h far from it is no third.
        const Eigen::Vector3d expected = on_line(d, a, at_h);
        const double floors = samples.noise_floors[a] + samples.noise_floors[d];
        for (std::size_t b : free[h]) {
          if (owner[b] != NONE) continue;
          const double near = ROW_SEARCH_GATES * k_sigma_gate * (floors + samples.noise_floors[b]);
          if (!((expected - samples.directions[b]).squaredNorm() <= near * near)) continue;
          triple = {a, d, b};
          std::sort(triple.begin(), triple.end(), by_time);
          if (!even_steps(triple) || !within_reach(samples, triple[0], triple[1], max_rate, k_sigma_gate) ||
              !within_reach(samples, triple[1], triple[2], max_rate, k_sigma_gate) ||
              !(straight_motion_of(samples, triple).chi_square <= triple_limit)) {
            continue;
          }
          for (std::size_t m : triple) {
            const auto at =
                std::find_if(run.begin(), run.end(), [&](std::size_t x) { return frames.of[x] == frames.of[m]; });
            if (at == run.end()) {
              run.push_back(m);
            } else if (*at != m) {
              one_run = false;
            }
          }
        }
      }
    }
    if (!one_run || run.size() < 3) return false;
    std::sort(run.begin(), run.end(), by_time);
    if (!(straight_motion_of(samples, run).chi_square <= path_limit(2 * run.size() - 4)) ||
        samples.times[run.back()] - samples.times[run.front()] > max_track_seconds) {
      return false;
    }
    // It grows at either end while one free detection of the next frame keeps it straight.
    for (const bool later : {true, false}) {
      for (;;) {
        const std::size_t end = frames.of[later ? run.back() : run.front()];
        if (later ? end + 1 >= frames.count() : end == 0) break;
        const std::size_t g = later ? end + 1 : end - 1;
        if (!searched(g)) break;
        const double limit = path_limit(2 * (run.size() + 1) - 4);
        std::size_t next = NONE, passing = 0;
        for (std::size_t x : free[g]) {
          if (owner[x] != NONE || !within_reach(samples, later ? run.back() : run.front(), x, max_rate, k_sigma_gate)) {
            continue;
          }
          const double span =
              later ? samples.times[x] - samples.times[run.front()] : samples.times[run.back()] - samples.times[x];
          if (span > max_track_seconds) continue;
          window = run;
          window.insert(later ? window.end() : window.begin(), x);
          if (even_steps(window) && straight_motion_of(samples, window).chi_square <= limit) {
            ++passing;
            next = x;
          }
        }
        if (passing != 1) break;
        run.insert(later ? run.end() : run.begin(), next);
      }
    }
    if (run.size() >= CLAIMING_MEMBERS) return true;
    // A third detection keeps a row of two straight within a disc of about this radius.
    double floor = 0.0;
    for (std::size_t m : run) floor = std::max(floor, samples.noise_floors[m]);
    const double radius = std::sqrt(6.0 * triple_limit) * floor;
    return looked_through * tried * std::numbers::pi * radius * radius <= CHANCE_ROWS * area[f];
  };
  const std::size_t count = segments.size();
  for (std::size_t s = 0; s < count; ++s) {
    if (parallel::stop_requested_at(s)) return;
    if (segments[s].size() == 2) {
      members = segments[s];
      for (std::size_t d : members) {
        if (!find_run(d, 1.0) || !yields_to_a_straight_track(samples, members, run, d, triple_limit)) continue;
        for (std::size_t m : members) {
          owner[m] = NONE;
          free[frames.of[m]].push_back(m);
        }
        segments[s].clear();
        for (std::size_t m : run) owner[m] = segments.size();
        segments.push_back(run);
        break;
      }
      continue;
    }
    if (segments[s].size() != 3 || !(straight_motion_of(samples, segments[s]).chi_square > triple_limit)) continue;
    // The triple's own detections may lie on the run too: the tracker joined two detections of
    // one object with a third of another, and left the first object's detection between or after
    // them free.
    members = segments[s];
    for (std::size_t m : members) {
      owner[m] = NONE;
      free[frames.of[m]].push_back(m);
    }
    bool taken = false;
    for (std::size_t d : members) {
      if (!find_run(d, 1.0) || !yields_to_a_straight_track(samples, members, run, d, triple_limit)) continue;
      segments[s].clear();
      for (std::size_t m : run) owner[m] = segments.size();
      segments.push_back(run);
      taken = true;
      break;
    }
    if (taken) continue;
    for (auto m = members.rbegin(); m != members.rend(); ++m) {
      owner[*m] = s;
      free[frames.of[*m]].pop_back();
    }
  }
  // So does a detection that a doubtful tracklet gave up before: its object's other detections
  // may lie free around it.
  for (std::size_t d : live) {
    if (parallel::stop_requested_at(d)) return;
    if (!released[d] || owner[d] != NONE || !find_run(d, 1.0)) continue;
    for (std::size_t m : run) owner[m] = segments.size();
    segments.push_back(run);
  }
  // And so, last, does any free detection: the tracker may never have placed an object of three
  // or four detections whose neighbours in the stare it joined elsewhere, and the stages since
  // gave those tracklets up. A run of three through no detection in doubt is looked for through
  // every free detection of its frame, and chance has as many tries.
  for (std::size_t d : live) {
    if (parallel::stop_requested_at(d)) return;
    const std::size_t f = frames.of[d];
    if (owner[d] != NONE || !searched(f)) continue;
    const auto alike = std::count_if(free[f].begin(), free[f].end(), [&](std::size_t x) { return owner[x] == NONE; });
    if (!find_run(d, static_cast<double>(alike))) continue;
    for (std::size_t m : run) owner[m] = segments.size();
    segments.push_back(run);
  }
}

// A track of four or more whose end member its own straight motion rejects (the member adds more
// than the gate squared to the track's chi-square) gives that end to the one free detection of
// the same frame that keeps the track straight within the declared noise. The tracker began or
// ended an object's track with a detection of another object crossing the frame beside it, and
// left the object's own detection there free; the member given up may then make its own object's
// run with the free detections around it.
void swap_rejected_ends(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& segments,
                        std::span<const std::size_t> live, const Frames& frames, FrameSearch& frame_search,
                        std::vector<std::size_t>& owner, double k_sigma_gate) {
  std::vector<std::size_t> rest, window;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (parallel::stop_requested_at(s)) return;
    std::vector<std::size_t>& track = segments[s];
    if (track.size() < CLAIMING_MEMBERS) continue;
    const double limit = path_limit(2 * track.size() - 4);
    for (const bool later : {true, false}) {
      const std::size_t end = later ? track.back() : track.front();
      const std::size_t f = frames.of[end];
      if (f == NONE) continue;
      rest.assign(later ? track.begin() : track.begin() + 1, later ? track.end() - 1 : track.end());
      const double without = straight_motion_of(samples, rest).chi_square;
      if (!(straight_motion_of(samples, track).chi_square - without > k_sigma_gate * k_sigma_gate)) continue;
      const auto fit = fit_great_circle_motion(samples, rest);
      if (!fit) continue;
      std::size_t best = NONE, passing = 0;
      frame_search.near(f, *fit, samples.times[end], k_sigma_gate, [&](std::size_t i) {
        const std::size_t x = live[i];
        if (owner[x] != NONE) return;
        window = rest;
        window.insert(later ? window.end() : window.begin(), x);
        if (straight_motion_of(samples, window).chi_square <= limit) {
          ++passing;
          best = x;
        }
      });
      if (passing != 1) continue;
      owner[end] = NONE;
      owner[best] = s;
      (later ? track.back() : track.front()) = best;
    }
  }
}

}  // namespace

bool extend_straight_ends(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& segments,
                          std::span<const std::size_t> live, double max_rate, double k_sigma_gate,
                          double max_track_seconds) {
  const Frames frames(samples, live);
  std::vector<std::size_t> owner(samples.times.size(), NONE);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (std::size_t m : segments[s]) owner[m] = s;
  }
  std::vector<char> moved(samples.times.size(), 0);
  FrameSearch frame_search(samples, live, frames.start);
  // What doubtful tracklets give up to straight tracks.
  std::vector<char> released(samples.times.size(), 0);
  extend_straight_triples(samples, segments, live, frames, frame_search, owner, moved, released, k_sigma_gate,
                          max_track_seconds, true);
  if (parallel::stop_requested()) return false;
  swap_rejected_ends(samples, segments, live, frames, frame_search, owner, k_sigma_gate);
  if (parallel::stop_requested()) return false;
  track_free_runs_through_doubtful(samples, segments, live, frames, owner, released, max_rate, k_sigma_gate,
                                   max_track_seconds);
  std::erase_if(segments, [](const std::vector<std::size_t>& segment) { return segment.empty(); });
  return !parallel::stop_requested();
}

std::vector<std::vector<std::size_t>> split_beyond_reach(const MotionFitSamples& samples,
                                                         std::vector<std::vector<std::size_t>> segments,
                                                         double max_rate, double k_sigma_gate) {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(segments.size());
  for (auto& segment : segments) {
    std::vector<std::size_t> piece;
    for (std::size_t m : segment) {
      if (!piece.empty() && !within_reach(samples, piece.back(), m, max_rate, k_sigma_gate)) {
        out.push_back(std::exchange(piece, {}));
      }
      piece.push_back(m);
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace nv::detail::cascade
