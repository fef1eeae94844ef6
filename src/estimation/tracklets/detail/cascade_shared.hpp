// What the stages of the regime cascade share: the mark of no index, the idle limit of a track
// in cadences, angles between lines of sight, the tests that one orbit joins two or three
// detections, and the bounded search of a crowded frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <ranges>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/orbital_reach.hpp"

namespace nv::detail::cascade {

inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// A track idle for more than this many median cadences has lost its object.
inline constexpr double CADENCE_IDLE_FACTOR = 8.0;
// A committed track keeps a member whose studentized residual is at most this.
inline constexpr double OUTLIER_Z = 30.0;
// A straight-line run predicts across a join with the model error of an apparent acceleration of
// twice its squared rate (about the most a pass shows) rather than the tracker's fifteen times,
// and never more than an eighth of the distance it travels.
inline constexpr double JOIN_LINE_MODEL_DIVISOR = 7.5;
// A quadratic follows the curvature; what it misses is far smaller.
inline constexpr double JOIN_QUADRATIC_MODEL_DIVISOR = 30.0;
// The join gate multiplies the noise; the model error of the motion across a gap is a bound on
// how far the path can bend, and widening it by the whole gate let a track take another object's
// detection a frame later and half a degree off. It is widened by this much instead.
inline constexpr double JOIN_MODEL_TIGHTENING = 2.0;

// A search of one frame around a track's prediction holds at most this many candidates: those of
// least residual. A fast chance chain's gate (what an object at thousands of arcseconds a second
// may do over a minute) covers a field, and judging every detection in it made each search grow
// with the density. The real skies met so far hold at most about 150 in any one gate, so there
// the bound leaves every search whole.
inline constexpr std::size_t MAX_SEARCH_CANDIDATES = 256;
// A bounded search first looks within this fraction of its gate, then widens it.
inline constexpr double FIRST_SEARCH_FRACTION = 1.0 / 64.0;
// A gate over which the frame's detections, spread evenly, would put more than this many cannot
// tell its object's detection from chance: one of an object lies about two sigma from the
// prediction, and a gate of this count holds several unrelated detections as close. Its search
// holds only the `CHANCE_GATE_CANDIDATES` of least residual. Real skies' gates hold a few at
// most (a fast object's wide gate crosses a sparse field); a wide field of unrelated detections
// holds hundreds in the gates of the fast chance chains it forms, and judging them all made each
// search grow with the field.
inline constexpr double CHANCE_GATE_COUNT = 64.0;
inline constexpr std::size_t CHANCE_GATE_CANDIDATES = 16;

// The sky a frame's detections cover: the count of its finite directions and the area [sr] of
// the cap around their mean direction that holds them all. No area for fewer than two finite
// directions or a frame within a point.
struct SkyCover {
  std::size_t count = 0;
  double area = 0.0;
};

template <std::ranges::forward_range Directions>
SkyCover sky_cover(Directions&& directions) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  std::size_t count = 0;
  for (const Eigen::Vector3d& u : directions) {
    if (!u.allFinite()) continue;
    sum += u;
    ++count;
  }
  if (count < 2 || !(sum.norm() > 0.0)) return {count, 0.0};
  const Eigen::Vector3d centre = sum.normalized();
  double lowest = 1.0;  // the cosine of the cap's radius
  for (const Eigen::Vector3d& u : directions) {
    if (u.allFinite()) lowest = std::min(lowest, centre.dot(u) / u.norm());
  }
  return {count, 2.0 * std::numbers::pi * (1.0 - std::max(lowest, -1.0))};
}

// Detections a steradian of a frame of `directions`: their count over the cap that holds them
// all (a wide frame's density, or less). Zero where they cover no area.
inline double detections_per_steradian(const std::vector<Eigen::Vector3d>& directions) {
  const SkyCover cover = sky_cover(directions);
  return cover.area > 0.0 ? static_cast<double>(cover.count) / cover.area : 0.0;
}

// The most candidates a search keeps whose gate spans `area` [sr] of a frame of `count`
// detections, `density` a steradian: a gate wider than the frame holds the frame at most.
inline std::size_t search_bound(double density, double area, std::size_t count) {
  const double expected = std::min(density * area, static_cast<double>(count));
  return expected > CHANCE_GATE_COUNT ? CHANCE_GATE_CANDIDATES : MAX_SEARCH_CANDIDATES;
}

// The candidates of least residual, at most `bound`, of a search whose gate is `gate`.
// `search(z, found)` appends to `found` the candidates of the frame's cap for residual `z` (every
// candidate of residual at most `z`, perhaps a few more, none beyond `gate`); `residual_of` and
// `position_of` read a candidate. The caps grow from a small part of the gate: once `bound`
// candidates lie within the residual searched, they hold the `bound` least, and the search stops.
// Where the whole gate holds at most `bound`, `found` is exactly what one search of it gives, in
// its order; else the `bound` least (the earlier position of a tie), in the order of position.
// `start` is where this search's candidates begin in `found`. `expected` is the count the frame's
// density puts within the whole gate, were the frame as wide (zero where it is not known): the
// first cap is then sized to hold half again the bound. Grown from a small part of the gate instead, a fast chance
// track's search of a wide field looked in three caps or more, the last often holding several times the bound. Which
// candidates are kept, and in which order, does not depend on the caps searched.
template <class Item, class Search, class ResidualOf, class PositionOf>
void least_candidates(std::vector<Item>& found, std::size_t start, double gate, std::size_t bound, bool whole_at_once,
                      Search&& search, ResidualOf&& residual_of, PositionOf&& position_of, double expected = 0.0) {
  const auto less = [&](const Item& a, const Item& b) {
    const double ra = residual_of(a), rb = residual_of(b);
    if (ra != rb) return ra < rb;
    return position_of(a) < position_of(b);
  };
  const auto keep_least = [&](std::size_t count) {
    const auto begin = found.begin() + static_cast<std::ptrdiff_t>(start);
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(count), found.end(), less);
    found.resize(start + count);
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(start), found.end(),
              [&](const Item& a, const Item& b) { return position_of(a) < position_of(b); });
  };
  double first = FIRST_SEARCH_FRACTION;
  if (expected > 0.0) first = std::max(first, std::sqrt(1.5 * static_cast<double>(bound) / expected));
  double searched = whole_at_once || !(gate > 0.0) || !std::isfinite(gate) ? gate : std::min(first, 1.0) * gate;
  for (;;) {
    found.resize(start);
    search(searched, found);
    std::size_t within = 0;
    for (std::size_t i = start; i < found.size(); ++i) within += residual_of(found[i]) <= searched ? 1 : 0;
    if (!(searched < gate)) {
      if (found.size() - start > bound) keep_least(bound);
      return;
    }
    if (within >= bound) {
      keep_least(bound);
      return;
    }
    // A cap holds about as many as its area: the next is sized to hold the bound, within two to
    // eight times the last.
    const double grow = within == 0 ? 8.0 : std::clamp(std::sqrt(static_cast<double>(bound) / within), 2.0, 8.0);
    searched = std::min(grow * searched, gate);
  }
}

inline double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Whether `angle_between(a, b)` is at most `limit`: the same answer, taken from the angle's sine
// and cosine where they put it clearly on one side of the limit (an angle lies between its sine
// and its tangent), and from the arc tangent only within a hair of it. The tracker weighs the
// reach of millions of candidates a crowded field, nearly all of them far from their limit, and
// the arc tangent cost more than the rest of each test.
inline bool within_angle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double limit) {
  // Well above rounding, far below any gate's width; tiny limits and vectors go to the arc tangent.
  constexpr double MARGIN = 1e-9, SMALLEST = 1e-150;
  const double s = a.cross(b).norm(), c = a.dot(b);
  if (limit >= SMALLEST) {
    if (s * s > (s * s + c * c) * (limit * limit) * (1.0 + MARGIN)) return false;
    if (c >= SMALLEST && s <= c * limit * (1.0 - MARGIN)) return true;
  }
  return std::atan2(s, c) <= limit;
}

// Whether detections a and b lie within their noise (k sigma) of each other: two frames of a
// burst milliseconds apart. Their step is noise, so they fix no rate; and they are one object
// beyond doubt.
inline bool fixes_no_rate(const MotionFitSamples& samples, std::size_t a, std::size_t b, double k) {
  return !(angle_between(samples.directions[a], samples.directions[b]) >
           k * std::hypot(samples.noise_floors[a], samples.noise_floors[b]));
}

inline double declination_of(const Eigen::Vector3d& u) { return std::asin(std::clamp(u.z(), -1.0, 1.0)); }

// Whether one object in an Earth orbit could show detections a and b from their observers: the
// directions' noise (k sigma) widens the test. The fastest rate band lets a short track reach a
// setting object's last detection from a rising one's first; no orbit makes that step.
inline bool one_orbit_reaches(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                              std::size_t a, std::size_t b, double k) {
  return reachable_in_earth_orbit(observers[a], samples.directions[a], observers[b], samples.directions[b],
                                  samples.times[b] - samples.times[a],
                                  k * std::max(samples.noise_floors[a], samples.noise_floors[b]));
}

// Whether one object in an Earth orbit could show detections a, b and c (in time order) from
// their observers, each direction widened by its noise (k sigma). Interleaved bursts of objects
// degrees apart line up at a degree a second, turning no more than a pass may: the path test
// passes them, but no orbit moves so fast and bends so sharply that far from its observer.
inline Sighting sighting_of(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                            std::size_t d, double k) {
  return Sighting{observers[d], samples.directions[d], samples.times[d], k * samples.noise_floors[d]};
}

inline bool one_orbit_moves(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                            std::size_t a, std::size_t b, std::size_t c, double k) {
  return movable_in_earth_orbit(sighting_of(samples, observers, a, k), sighting_of(samples, observers, b, k),
                                sighting_of(samples, observers, c, k));
}

}  // namespace nv::detail::cascade
