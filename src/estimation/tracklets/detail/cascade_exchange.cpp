#include "estimation/tracklets/detail/cascade_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/detail/straight_motion.hpp"
#include "parallel/cancel.hpp"

namespace nv::detail::cascade {

namespace {

// The exchange between neighbouring tracks at the end. Where several objects move together and
// one frame's motion is larger than the group, a track that steps from one object to the next
// along a row of them (a, then b, then c, evenly spaced) fits straight motion as well as an
// object's own track: with a free rate per track, chance rows of detections with arcseconds of
// noise fit better than the objects' own tracks, and the tracks are built one at a time, each
// taking what the earlier ones left. So the tracks of a group (joined by detections close at a
// common epoch) are judged together: each by the chi-square of its straight motion plus the
// squared distance of its rate from the median rate of its neighbours, in units of its rate's
// variance, and each detection left out by the square of the claim gate. Neighbours move alike,
// and a row of them implies a rate no object near it shows. Yet not all neighbours move alike
// (objects overtake and cross each other), so no change may leave a track's detections further
// from straight motion than their declared noise allows, and a rate apart from neighbours that
// themselves move apart never leaves a detection out. Changes are made while one lowers
// the sum: two tracks exchange their detections of an epoch, or their tails after a time; one
// hands a detection to another that has none at its epoch; two of disjoint epochs become one; a
// detection left out takes a member's place or joins a track; two detections (left out, or one
// a track can spare) become a track; a track of the fewest members is given up to the others.
// Detections at one epoch within this many noise floors make their tracks neighbours (a group's
// rate is taken over neighbours), and only such detections change places.
constexpr double EXCHANGE_NEIGHBOUR_SIGMAS = 100.0;
// A track whose motion carries it this many neighbour distances from its neighbours' median over
// its span is an object crossing the group, not a row of neighbours' detections.
constexpr double EXCHANGE_APART_REACHES = 10.0;
// A crossing object's track keeps the detections its motion holds once this many members fix it
// besides the one judged: two of a group's neighbours fit any third on their line.
constexpr std::size_t EXCHANGE_CROSSING_MEMBERS = 3;
// A rate's deviation is judged against its neighbours' median when at least this many tracks
// (the track with its neighbours) have one.
constexpr std::size_t EXCHANGE_MIN_GROUP = 3;
// A change is made only when it lowers the sum by more than this.
constexpr double EXCHANGE_MARGIN = 1e-6;
// A member is judged left out by its track's motion over at most this many members each side.
constexpr std::size_t EXCHANGE_LOCAL_MEMBERS = 4;
// Times the references are taken, at most.
constexpr std::size_t EXCHANGE_PASSES = 3;
// Changes per track of a group of neighbours at most.
constexpr std::size_t EXCHANGE_ROUNDS_PER_TRACK = 3;
// Free detections of a group beyond this many make no tracks of their own: every pair is tried.
constexpr std::size_t EXCHANGE_MAX_FREE = 48;
// What a detection left out weighs at most (a gate of a hundred sigma): a larger weight would
// let a track take a detection however far off its motion.
constexpr double EXCHANGE_MAX_PLACEMENT = 1e4;
// Groups of more tracks than this are left as they are: the search looks at every pair.
constexpr std::size_t EXCHANGE_MAX_GROUP = 48;

struct ExchangeReference {
  bool present = false;
  Eigen::Vector2d rate = Eigen::Vector2d::Zero();  // along and across the group's rotation
  // Whether at least half of the neighbours' rates lie within the gate of the median: the
  // neighbours move alike. Where they do not (a group of objects at rates apart by more than
  // their uncertainty), the median is no rate the track should have.
  bool agreed = false;
  // The variance of `rate` itself: zero for a median of neighbours, that of the track's rate
  // where a new track is judged beside one track's own rate.
  double variance = 0.0;
};

// The rate of a straight motion as a rotation of the sky: the pole of its great circle, scaled by
// its rate (rad/min).
Eigen::Vector3d rotation_of(const StraightMotion& fit) { return fit.direction.cross(fit.rate); }

// A fitted rate along and across the sky's rotation `axis` where the track lies. Tracks of a group
// cover different stretches of its path, so their rates are compared after each is carried along
// the motion the group shares: a rotation of the sky about `axis`. Compared as vectors, the turn of
// the tangent plane between their mean directions (a third of a degree in five minutes at the
// sidereal rate) looked like a deviation of many sigma; compared on fixed east and north axes, the
// same group near a pole turned its axes by degrees between neighbours.
Eigen::Vector2d sky_rate(const StraightMotion& fit, const Eigen::Vector3d& axis) {
  const Eigen::Vector3d& u = fit.direction;
  Eigen::Vector3d along = axis.cross(u);
  along = along.norm() > 1e-9 ? along.normalized() : u.unitOrthogonal();
  return {fit.rate.dot(along), fit.rate.dot(u.cross(along))};
}

// The rotation of the sky the tracks of a group share: the typical track's, the one nearest all
// others in sum, each weighed by the precision of its rate, which a few fast objects passing
// through the group do not move, nor the rates of detections a few milliseconds apart. Only the tracks'
// directions and rates enter, so the axis turns with the sky and the exchange gives one answer
// wherever the group stands. The rotation's tilt towards the group (how sharply its path curves)
// is left out: a group of neighbours spans too little sky to show it beside the rates of its mixed
// tracks, which lie off by a neighbour's distance over a frame's time, and a fit of it followed
// them by tens of degrees. The polar axis where no track moves.
Eigen::Vector3d shared_rotation_axis(const std::vector<StraightMotion>& fits) {
  std::vector<Eigen::Vector3d> rotations;
  std::vector<double> weights;
  for (const StraightMotion& fit : fits) {
    if (std::isfinite(fit.rate_variance) && fit.rate_variance > 0.0 && rotation_of(fit).allFinite()) {
      rotations.push_back(rotation_of(fit));
      weights.push_back(1.0 / fit.rate_variance);
    }
  }
  Eigen::Vector3d typical = Eigen::Vector3d::Zero();
  double least = std::numeric_limits<double>::infinity();
  for (const Eigen::Vector3d& r : rotations) {
    double sum = 0.0;
    for (std::size_t j = 0; j < rotations.size(); ++j) sum += weights[j] * (r - rotations[j]).norm();
    if (sum < least) {
      least = sum;
      typical = r;
    }
  }
  const double norm = typical.norm();
  return norm > 0.0 && std::isfinite(norm) ? Eigen::Vector3d(typical / norm) : Eigen::Vector3d::UnitZ();
}

double exchange_cost(const StraightMotion& fit, const ExchangeReference& reference, const Eigen::Vector3d& axis) {
  double cost = fit.chi_square;
  if (reference.present && std::isfinite(fit.rate_variance)) {
    cost += (sky_rate(fit, axis) - reference.rate).squaredNorm() / (fit.rate_variance + reference.variance);
  }
  return cost;
}

// A change: the new member lists of the tracks it changes, each by its slot in the group (NONE
// for a track it makes).
using Change = std::vector<std::pair<std::size_t, std::vector<std::size_t>>>;

// The exchange over all groups of neighbouring tracks. A group is improved a round at a time:
// each round takes the costs of its tracks, searches every kind of change for the one that lowers
// the sum most, and makes it.
class NeighbourExchange {
 public:
  NeighbourExchange(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& tracks,
                    double max_track_seconds, std::size_t min_members, double k_sigma_gate, double placement)
      : samples_(samples),
        tracks_(tracks),
        max_track_seconds_(max_track_seconds),
        min_members_(min_members),
        gate_(k_sigma_gate),
        placement_(placement),
        owner_(samples.times.size(), NONE) {}

  // False when a stop was requested.
  bool run(std::span<const std::size_t> free) {
    number_frames(free);
    if (!find_close_pairs(free)) return false;
    if (close_.empty()) return true;
    form_groups();
    slot_.assign(tracks_.size(), NONE);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].size() < 2 || groups_[g].size() > EXCHANGE_MAX_GROUP) continue;
      if (!improve_group(g)) return false;
    }
    std::erase_if(tracks_, [](const std::vector<std::size_t>& t) { return t.empty(); });
    return true;
  }

 private:
  // The frame of every detection taking part (the tracks' and the free ones), counted in time
  // order over the epochs they hold.
  void number_frames(std::span<const std::size_t> free) {
    std::vector<std::size_t> all(free.begin(), free.end());
    for (const auto& t : tracks_) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end(),
              [&](std::size_t a, std::size_t b) { return samples_.times[a] < samples_.times[b]; });
    frame_of_.assign(samples_.times.size(), 0);
    std::vector<double> frame_times;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i == 0 || samples_.times[all[i]] != samples_.times[all[i - 1]]) frame_times.push_back(samples_.times[all[i]]);
      frame_of_[all[i]] = frame_times.size() - 1;
    }
    // The sensor's cadence where each frame is: the upper median of the steps between frames
    // within the idle factor's count of frames around it.
    const std::size_t frames = frame_times.size();
    const auto reach = static_cast<std::size_t>(CADENCE_IDLE_FACTOR);
    local_cadence_.assign(frames, 0.0);
    std::vector<double> steps;
    for (std::size_t f = 0; f < frames; ++f) {
      steps.clear();
      for (std::size_t g = std::max<std::size_t>(f, reach) - reach + 1; g < std::min(frames, f + reach + 1); ++g) {
        steps.push_back(frame_times[g] - frame_times[g - 1]);
      }
      if (steps.empty()) continue;
      std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
      local_cadence_[f] = steps[steps.size() / 2];
    }
  }

  // Pairs of detections at one epoch within the neighbour distance, at least one of them held by
  // a track (that one first), found per epoch in order along the sky. False when a stop was
  // requested.
  bool find_close_pairs(std::span<const std::size_t> free) {
    std::vector<std::size_t> held;
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      if (tracks_[k].size() < min_members_) continue;
      for (std::size_t m : tracks_[k]) {
        owner_[m] = k;
        held.push_back(m);
      }
    }
    const std::size_t held_count = held.size();
    for (std::size_t m : free) {
      if (owner_[m] == NONE) held.push_back(m);
    }
    if (held_count == 0) return true;
    // The sweep runs along an axis across the detections' mean direction: the difference of two
    // directions along any unit axis is at most the angle between them, and one across the field
    // spreads it where the declination of a field near a pole would not.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (std::size_t m : held) mean += samples_.directions[m];
    const Eigen::Vector3d across = mean.norm() > 0.0 ? mean.unitOrthogonal() : Eigen::Vector3d::UnitZ();
    sweep_.assign(samples_.times.size(), 0.0);
    for (std::size_t m : held) sweep_[m] = samples_.directions[m].dot(across);
    std::sort(held.begin(), held.end(), [&](std::size_t a, std::size_t b) {
      if (samples_.times[a] != samples_.times[b]) return samples_.times[a] < samples_.times[b];
      return sweep_[a] < sweep_[b];
    });
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (parallel::stop_requested_at(i)) return false;
      const std::size_t a = held[i];
      for (std::size_t j = i + 1; j < held.size() && samples_.times[held[j]] == samples_.times[a]; ++j) {
        const std::size_t b = held[j];
        const double reach = neighbour_reach(a, b);
        if (sweep_[b] - sweep_[a] > reach) break;
        // Pairs within one track count too: an exchange may part them.
        if (angle_between(samples_.directions[a], samples_.directions[b]) <= reach) close_.emplace_back(a, b);
      }
    }
    // Every detection's close ones at its epoch, free or held: those of detection m are
    // near_[near_start_[m]] up to near_[near_start_[m + 1]].
    near_start_.assign(samples_.times.size() + 1, 0);
    for (const auto& [a, b] : close_) {
      ++near_start_[a + 1];
      ++near_start_[b + 1];
    }
    for (std::size_t m = 1; m < near_start_.size(); ++m) near_start_[m] += near_start_[m - 1];
    near_.resize(2 * close_.size());
    std::vector<std::size_t> filled(near_start_.begin(), near_start_.end() - 1);
    for (const auto& [a, b] : close_) {
      near_[filled[a]++] = b;
      near_[filled[b]++] = a;
    }
    // A pair with a free detection belongs to its held one's track; two free ones to none.
    std::erase_if(close_, [&](const auto& pair) { return owner_[pair.first] == NONE && owner_[pair.second] == NONE; });
    for (auto& pair : close_) {
      const bool held_second = owner_[pair.second] != NONE;
      if (owner_[pair.first] == NONE || (held_second && pair.second < pair.first)) std::swap(pair.first, pair.second);
    }
    // The sweep's order is the sky's orientation, which a turn of the sky changes; the search takes
    // a free detection's track from its first pair, so the pairs are taken in detection order.
    std::sort(close_.begin(), close_.end());
    return true;
  }

  // Groups of tracks joined by close pairs, each with its close pairs.
  void form_groups() {
    std::vector<std::size_t> parent(tracks_.size());
    for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
    const auto root = [&](std::size_t k) {
      while (parent[k] != k) k = parent[k] = parent[parent[k]];
      return k;
    };
    for (const auto& [a, b] : close_) {
      if (owner_[b] != NONE) parent[root(owner_[a])] = root(owner_[b]);
    }
    groups_.assign(tracks_.size(), {});
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      if (tracks_[k].size() >= min_members_) groups_[root(k)].push_back(k);
    }
    group_pairs_.assign(tracks_.size(), {});
    for (const auto& pair : close_) group_pairs_[root(owner_[pair.first])].push_back(pair);
  }

  // Changes are made one at a time, the best first, at most a few per track. Each track's
  // reference is held while changes are sought, so that every change lowers one sum and the
  // search ends; it is taken again from the changed tracks once no change is left, a few times.
  // False when a stop was requested.
  bool improve_group(std::size_t g) {
    group_ = &groups_[g];
    pairs_ = &group_pairs_[g];
    pair_cached_.clear();
    spares_measured_.clear();
    rejected_count_.clear();
    for (std::size_t i = 0; i < group_->size(); ++i) slot_[(*group_)[i]] = i;
    const std::size_t rounds = EXCHANGE_ROUNDS_PER_TRACK * group_->size();
    bool stale = true, moved = false;
    std::size_t passes = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      if (parallel::stop_requested()) return false;
      const bool fresh = stale;
      take_neighbours();
      if (stale) {
        stale = false;
        ++passes;
        moved = false;
        take_references();
        spares_measured_.clear();
      }
      take_costs();
      best_ = -EXCHANGE_MARGIN;
      best_change_.clear();
      best_born_beside_ = NONE;
      best_pair_ = NONE;
      search_pair_changes(fresh);
      search_free_detection_changes();
      measure_spares();
      search_births();
      search_leaving_out();
      search_giving_up();
      if (best_change_.empty()) {
        if (!moved || passes >= EXCHANGE_PASSES) break;
        stale = true;
        continue;
      }
      if (best_pair_ != NONE) {
        // A kept change may since have come to overlap a track another change made.
        change_ = best_change_;
        if (interleaves()) {
          pair_cached_[best_pair_] = 0;
          continue;
        }
      }
      moved = true;
      make_best_change();
    }
    return true;
  }

  // The slot of `i` of the group, and the track at a slot as `change_` leaves it.
  std::vector<std::size_t>& track_at(std::size_t i) { return tracks_[(*group_)[i]]; }
  const std::vector<std::size_t>& changed_track_at(std::size_t i) const {
    for (const auto& [slot_changed, members] : change_) {
      if (slot_changed == i) return members;
    }
    return tracks_[(*group_)[i]];
  }

  // The slot of track `k` in the group being improved; NONE for no track or one of another
  // group. A detection no track held at the start may lie beside tracks of two groups: once one
  // group's track has taken it, its owner is no track of the other group, and the other group's
  // slot of it indexed past that group's lists.
  std::size_t slot_in_group(std::size_t k) const {
    if (k == NONE || slot_[k] >= group_->size() || (*group_)[slot_[k]] != k) return NONE;
    return slot_[k];
  }

  // Neighbours as the tracks now hold the detections.
  void take_neighbours() {
    neighbours_.assign(group_->size(), {});
    for (const auto& [a, b] : *pairs_) {
      const std::size_t sa = slot_in_group(owner_[a]), sb = slot_in_group(owner_[b]);
      if (sa == sb || sa == NONE || sb == NONE) continue;
      neighbours_[sa].push_back(sb);
      neighbours_[sb].push_back(sa);
    }
    for (auto& nb : neighbours_) {
      std::sort(nb.begin(), nb.end());
      nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
    }
  }

  // Each track's fit, the group's shared rotation, and the median rate of its neighbours and itself
  // along and across that rotation, where at least `EXCHANGE_MIN_GROUP` of them have a rate.
  void take_references() {
    const std::size_t size = group_->size();
    fits_.assign(size, {});
    for (std::size_t i = 0; i < size; ++i) {
      if (!track_at(i).empty()) fits_[i] = straight_motion_of(samples_, track_at(i));
    }
    axis_ = shared_rotation_axis(fits_);
    references_.assign(size, {});
    for (std::size_t i = 0; i < size; ++i) {
      if (track_at(i).empty()) continue;
      std::vector<std::size_t> members{i};
      members.insert(members.end(), neighbours_[i].begin(), neighbours_[i].end());
      std::erase_if(members, [&](std::size_t j) { return !std::isfinite(fits_[j].rate_variance); });
      if (members.size() < EXCHANGE_MIN_GROUP) continue;
      ExchangeReference& r = references_[i];
      std::vector<double> values(members.size());
      for (int axis = 0; axis < 2; ++axis) {
        for (std::size_t j = 0; j < members.size(); ++j) values[j] = sky_rate(fits_[members[j]], axis_)[axis];
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        r.rate[axis] = values[values.size() / 2];
      }
      r.present = r.rate.allFinite();
      std::size_t agreeing = 0, others = 0;
      for (std::size_t j : members) {
        if (j == i) continue;
        ++others;
        if ((sky_rate(fits_[j], axis_) - r.rate).squaredNorm() <= placement_ * fits_[j].rate_variance) ++agreeing;
      }
      r.agreed = 2 * agreeing >= others;
    }
  }

  // What each track costs as it stands, and the chi-square of its straight motion.
  void take_costs() {
    current_.assign(group_->size(), 0.0);
    chi_square_.assign(group_->size(), 0.0);
    for (std::size_t i = 0; i < group_->size(); ++i) {
      if (track_at(i).empty()) continue;
      const StraightMotion fit = straight_motion_of(samples_, track_at(i));
      current_[i] = exchange_cost(fit, references_[i], axis_);
      chi_square_[i] = fit.chi_square;
    }
  }

  // What track `i` would cost holding `t`. A change never leaves a track further from straight
  // motion than its declared noise allows and than it was: pulled towards its neighbours' median
  // rate, a track took the detections of a neighbour at another rate, or of one crossing its
  // path, however far off its own motion they lay.
  double cost_of(std::size_t i, const std::vector<std::size_t>& t) const {
    const StraightMotion fit = straight_motion_of(samples_, t);
    if (fit.chi_square > std::max(allowed_chi_square(t.size(), gate_), chi_square_[i])) {
      return std::numeric_limits<double>::infinity();
    }
    return exchange_cost(fit, references_[i], axis_);
  }

  // What a new track holding `t` beside track `i` costs: its rate is judged against the nearer of
  // the median of track `i`'s neighbours and the rate of track `i` itself.
  double birth_cost(std::size_t i, const std::vector<std::size_t>& t) const {
    const StraightMotion fit = straight_motion_of(samples_, t);
    return exchange_cost(fit, birth_reference(i, fit), axis_);
  }

  // The reference a new track of straight motion `fit` beside track `i` is judged by, and keeps
  // once made: the one of the two that costs it less. Kept with the median alone, a pair born
  // beside a track's own rate cost more once made than it was judged by, so giving it up again
  // lowered the sum as well, and birth and giving up took turns until the rounds ran out, before
  // the references were taken again.
  ExchangeReference birth_reference(std::size_t i, const StraightMotion& fit) const {
    ExchangeReference reference = references_[i];
    if (reference.present && std::isfinite(fit.rate_variance) && std::isfinite(fits_[i].rate_variance)) {
      ExchangeReference own{true, sky_rate(fits_[i], axis_), reference.agreed, fits_[i].rate_variance};
      if (exchange_cost(fit, own, axis_) < exchange_cost(fit, reference, axis_)) reference = own;
    }
    return reference;
  }

  double neighbour_reach(std::size_t a, std::size_t b) const {
    return EXCHANGE_NEIGHBOUR_SIGMAS * std::max(samples_.noise_floors[a], samples_.noise_floors[b]);
  }

  bool by_time(std::size_t a, std::size_t b) const {
    return samples_.times[a] < samples_.times[b] || (samples_.times[a] == samples_.times[b] && a < b);
  }
  // Lists here are mostly a track's members in time order with at most one detection added at
  // the end, so the sort is done only where the order is broken, and one added detection is
  // moved to its place. The order of distinct detections is total, so the result is the sort's.
  void sort_by_time(std::vector<std::size_t>& t) const {
    const auto less = [&](std::size_t a, std::size_t b) { return by_time(a, b); };
    const auto sorted_end = std::is_sorted_until(t.begin(), t.end(), less);
    if (sorted_end == t.end()) return;
    if (sorted_end + 1 == t.end()) {
      std::rotate(std::upper_bound(t.begin(), sorted_end, t.back(), less), sorted_end, t.end());
      return;
    }
    std::sort(t.begin(), t.end(), less);
  }

  // Enough members at distinct epochs within the duration limit, no two consecutive ones more
  // frames apart than a track stays idle for in cadences (across such a step the exchange joined
  // the start of one object's track to another object's detection fifty frames on), and every
  // gap bridged by the members beside it.
  bool admissible(const std::vector<std::size_t>& t) const {
    if (t.size() < min_members_) return false;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (!(samples_.times[t[i]] > samples_.times[t[i - 1]])) return false;
      if (static_cast<double>(frame_of_[t[i]] - frame_of_[t[i - 1]]) > CADENCE_IDLE_FACTOR + 1.0) return false;
      if (!bridged(t, i)) return false;
    }
    return samples_.times[t.back()] - samples_.times[t.front()] <= max_track_seconds_;
  }

  // Whether the gap before member i of `t` is bridged: it spans no more than a track stays idle
  // for in the sensor's cadence around it, or the run of members next to it on one side (each step
  // of the run no longer than the gap) spans at least the gap over that factor. A run's motion
  // predicts across a gap with an error that grows with the gap over the run's span; beyond both,
  // another object's detection near the prediction fits as well as the object's own. Bursts of
  // frames half a second apart, forty seconds from each other, are one frame step apart across
  // the pause, and the exchange joined three objects' runs across two such pauses.
  bool bridged(const std::vector<std::size_t>& t, std::size_t i) const {
    const auto& times = samples_.times;
    const double gap = times[t[i]] - times[t[i - 1]];
    const double needed = gap / CADENCE_IDLE_FACTOR;
    if (needed <= local_cadence_[frame_of_[t[i]]]) return true;
    bool run = false;
    for (std::size_t j = i - 1; j > 0 && times[t[j]] - times[t[j - 1]] <= gap; --j) {
      run = true;
      if (times[t[i - 1]] - times[t[j - 1]] >= needed) return true;
    }
    for (std::size_t j = i; j + 1 < t.size() && times[t[j + 1]] - times[t[j]] <= gap; ++j) {
      run = true;
      if (times[t[j + 1]] - times[t[i]] >= needed) return true;
    }
    return !run;
  }

  std::size_t at_time(const std::vector<std::size_t>& t, double time) const {
    for (std::size_t m : t) {
      if (samples_.times[m] == time) return m;
    }
    return NONE;
  }

  // Two tracks of no common epoch whose spans overlap: one object's detections dealt between two
  // tracks, which no change may make (objects of a group share the epochs they are seen at).
  bool interleaved(const std::vector<std::size_t>& x, const std::vector<std::size_t>& y) const {
    if (x.empty() || y.empty()) return false;
    if (!(samples_.times[x.front()] < samples_.times[y.back()] &&
          samples_.times[y.front()] < samples_.times[x.back()])) {
      return false;
    }
    for (std::size_t m : x) {
      if (at_time(y, samples_.times[m]) != NONE) return false;
    }
    return true;
  }

  // Whether a new pair `born` of two consecutive frames may lie within the span of the pair `other`,
  // which misses those frames: the four fit no one straight motion within the gate, so they are no
  // one object's detections dealt between two tracks. Where a third of a sparse group's detections
  // are missed, an object unseen for two frames spans its neighbour's pair seen at both; forbidding
  // that pair left its detections free, and the later stages chained them with other objects'.
  bool born_beside_unseen(const std::vector<std::size_t>& born, const std::vector<std::size_t>& other) const {
    if (born.size() != 2 || other.size() != 2 || frame_of_[born[1]] != frame_of_[born[0]] + 1) return false;
    std::vector<std::size_t> both{born[0], born[1], other[0], other[1]};
    sort_by_time(both);
    return !(straight_motion_of(samples_, both).chi_square <= allowed_chi_square(both.size(), gate_));
  }

  // Whether `change_` leaves a changed track interleaved with another of the group.
  bool interleaves() const {
    for (const auto& [changed, members] : change_) {
      for (std::size_t i = 0; i < group_->size(); ++i) {
        const std::vector<std::size_t>& other = changed_track_at(i);
        if (i != changed && interleaved(members, other) && !(changed == NONE && born_beside_unseen(members, other))) {
          return true;
        }
      }
      for (const auto& [slot_changed, born] : change_) {
        if (slot_changed == NONE && changed != NONE && interleaved(members, born)) return true;
      }
    }
    return false;
  }

  // Whether `change_` leaves a long track with more members that its own motion next to them
  // rejects by more than the gate (as a member is judged left out) than it had. Over a long track
  // the chi-square of the whole allows a detection of another object crossing its path a few
  // arcseconds off, and a rate pulled towards neighbours' that move apart then took it; one
  // object's own track holds no such detection. A change that mends a mixed track may keep some.
  bool leaves_more_rejected() {
    for (const auto& [changed, members] : change_) {
      const std::size_t before = changed == NONE ? 0 : rejected_members_of(changed);
      if (rejected_members(members) > before) return true;
    }
    return false;
  }

  // `rejected_members` of the track at slot i as it stands, counted once while it is unchanged:
  // every change proposed for the track compares against it.
  std::size_t rejected_members_of(std::size_t i) {
    if (rejected_count_.size() <= i) rejected_count_.resize(i + 1, NONE);
    if (rejected_count_[i] == NONE) rejected_count_[i] = rejected_members(track_at(i));
    return rejected_count_[i];
  }

  // How many members of `t` the members next to each reject: their straight motion fits by more
  // than the gate's square better without it. Not counted on a track shorter than two local
  // stretches, whose whole chi-square already weighs each member: at sparse cadences, where short
  // tracks of a group were mended a member at a time, a mixed member's local stretch rejected the
  // right detection too.
  std::size_t rejected_members(const std::vector<std::size_t>& t) {
    if (t.size() < 2 * EXCHANGE_LOCAL_MEMBERS + 1) return 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
      const std::size_t from = k - std::min(k, EXCHANGE_LOCAL_MEMBERS);
      const std::size_t to = std::min(t.size(), k + EXCHANGE_LOCAL_MEMBERS + 1);
      local_.assign(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to));
      const double with = straight_motion_of(samples_, local_).chi_square;
      local_.erase(local_.begin() + static_cast<std::ptrdiff_t>(k - from));
      if (straight_motion_of(samples_, local_).chi_square + placement_ < with) ++count;
    }
    return count;
  }

  // How densely the straight motion of `t`'s members other than m puts m where it lies [1/sr]:
  // the normal density of its offset from their motion carried to its epoch, with that motion's
  // uncertainty there and m's own noise. Nothing where the others fix no motion of their own: fewer
  // than two, two within their noise of each other (a burst's frames a fraction of a second
  // apart), or more than one straight motion under their noise (a track of two objects).
  std::optional<double> held_by(const std::vector<std::size_t>& t, std::size_t m) {
    local_.clear();
    for (std::size_t x : t) {
      if (x != m) local_.push_back(x);
    }
    if (local_.size() < 2 || local_.size() == t.size()) return std::nullopt;
    if (fixes_no_rate(samples_, local_.front(), local_.back(), gate_)) return std::nullopt;
    const double without = straight_motion_of(samples_, local_).chi_square;
    if (!(without <= allowed_chi_square(local_.size(), gate_))) return std::nullopt;
    const double with = straight_motion_of(samples_, t).chi_square;
    // The variance of the fitted position at m's epoch, on either axis (both share the design).
    double sw = 0.0, st = 0.0, stt = 0.0;
    for (std::size_t x : local_) {
      const double floor = std::max(samples_.noise_floors[x], 1e-12);
      const double w = 1.0 / (floor * floor), dt = (samples_.times[x] - samples_.times[m]) / 60.0;
      sw += w;
      st += w * dt;
      stt += w * dt * dt;
    }
    const double det = sw * stt - st * st;
    if (!std::isfinite(with) || !(det > 0.0)) return std::nullopt;
    const double noise = std::max(samples_.noise_floors[m], 1e-12);
    const double variance = stt / det + noise * noise;
    return std::exp(-0.5 * std::max(0.0, with - without)) / (2.0 * std::numbers::pi * variance);
  }

  // How densely other objects' detections lie around m at its epoch [1/sr]: those within the
  // neighbour distance, over the area it spans.
  double crowding_at(std::size_t m) const {
    const double reach = EXCHANGE_NEIGHBOUR_SIGMAS * samples_.noise_floors[m];
    const auto others = static_cast<double>(near_start_[m + 1] - near_start_[m]);
    return reach > 0.0 ? others / (std::numbers::pi * reach * reach) : 0.0;
  }

  // Whether track `i` holding `t` leaves its group: its rate, carried over its span, parts it
  // from its neighbours' median by many neighbour distances. A row of neighbours' detections drifts
  // from the group by no more than the group's extent; such a track is an object crossing the group.
  bool apart_from_group(std::size_t i, const std::vector<std::size_t>& t) const {
    const ExchangeReference& reference = references_[i];
    if (!reference.present || t.size() < 2) return false;
    const StraightMotion fit = straight_motion_of(samples_, t);
    if (!std::isfinite(fit.rate_variance)) return false;
    const double span = (samples_.times[t.back()] - samples_.times[t.front()]) / 60.0;
    double floor = 0.0;
    for (std::size_t m : t) floor = std::max(floor, samples_.noise_floors[m]);
    const double drift = (sky_rate(fit, axis_) - reference.rate).norm() * span;
    return drift > EXCHANGE_APART_REACHES * EXCHANGE_NEIGHBOUR_SIGMAS * floor;
  }

  // Whether the two members of `t` other than m (as `held_by` left them in `local_`) move as the
  // neighbours of the track at slot `i` do (a new track: the one it is born beside). Two of a
  // group's neighbours joined by chance fit any third detection on their line; their rate shows
  // them for what they are.
  bool pair_moves_with_group(std::size_t i) const {
    if (i == NONE || i >= references_.size() || !references_[i].present) return false;
    const StraightMotion fit = straight_motion_of(samples_, local_);
    return std::isfinite(fit.rate_variance) &&
           (sky_rate(fit, axis_) - references_[i].rate).squaredNorm() <= placement_ * fit.rate_variance;
  }

  // Whether `change_` moves a detection where the sky cannot tell it belongs.
  //
  // Into a track whose own motion (its other members) puts it there no more densely than other
  // objects' detections lie around it: across the gaps of a sparse cadence a track's motion
  // spreads wide, and a neighbour's detection lies within that spread as likely as its own
  // object's, which may not have been seen at all. The exchange took such detections for the pull
  // of the neighbours' rate. Where the receiving track's members fix no motion of their own, or
  // two of them move apart from the group (a chance row), the rest of the exchange's judgement
  // stands.
  //
  // Out of a track of an object crossing the group whose own motion holds it, to where no motion
  // holds it better: the crossing object's rate is none its neighbours show, and the pull towards
  // theirs dealt its detections out one by one, into pairs with theirs.
  bool moves_detection_unheld() {
    for (const auto& [changed, members] : change_) {
      if (changed == NONE) continue;
      const std::vector<std::size_t>& before = track_at(changed);
      const bool crossing = before.size() > EXCHANGE_CROSSING_MEMBERS && apart_from_group(changed, before);
      for (std::size_t m : before) {
        if (std::find(members.begin(), members.end(), m) != members.end()) continue;
        const auto giving = crossing ? held_by(before, m) : std::nullopt;
        for (const auto& [other, after] : change_) {
          if (std::find(after.begin(), after.end(), m) == after.end()) continue;
          const auto taking = held_by(after, m);
          if (giving && *giving > crowding_at(m) && !(taking && *taking > *giving)) return true;
          if (!taking || (after.size() == 3 && !pair_moves_with_group(other == NONE ? born_beside_ : other))) continue;
          if (!(*taking > crowding_at(m))) return true;
        }
      }
    }
    return false;
  }

  // `change_` becomes the best so far when it lowers the sum by `gain` more than the best.
  void propose(double gain) {
    if (gain < best_ && !interleaves() && !leaves_more_rejected() && !moves_detection_unheld()) {
      best_ = gain;
      best_change_ = change_;
      best_born_beside_ = born_beside_;
      best_pair_ = NONE;
    }
  }

  // The best change between each two tracks: one epoch's detections exchanged, tails exchanged
  // after an epoch, one detection handed over, or the two made one. Kept from round to round for
  // the pairs that no change has touched since (references are held within a pass).
  void search_pair_changes(bool fresh) {
    const std::size_t size = group_->size();
    if (fresh || pair_cached_.size() != size * size) {
      pair_cached_.assign(size * size, 0);
      pair_gain_.assign(size * size, 0.0);
      pair_change_.assign(size * size, {});
    }
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        const std::size_t k = i * size + j;
        if (pair_cached_[k]) continue;
        pair_cached_[k] = 1;
        pair_change_[k].clear();
        pair_best_ = -EXCHANGE_MARGIN;
        pair_best_change_.clear();
        if (!track_at(i).empty() && !track_at(j).empty()) search_pair(i, j);
        pair_gain_[k] = pair_best_;
        pair_change_[k] = std::move(pair_best_change_);
      }
    }
    for (std::size_t k = 0; k < size * size; ++k) {
      if (!pair_change_[k].empty() && pair_gain_[k] < best_) {
        best_ = pair_gain_[k];
        best_change_ = pair_change_[k];
        best_pair_ = k;
      }
    }
  }

  void search_pair(std::size_t i, std::size_t j) {
    const auto& a_track = track_at(i);
    const auto& b_track = track_at(j);
    const double base = current_[i] + current_[j];
    // Track i holding x and track j holding y (none when y is empty).
    const auto consider = [&](std::vector<std::size_t>& x, std::vector<std::size_t>& y) {
      sort_by_time(x);
      sort_by_time(y);
      if (!admissible(x) || (!y.empty() && !admissible(y))) return;
      // Costs are never negative: a first track that alone gains no more than the best so far
      // leaves the second unfitted.
      const double first_cost = cost_of(i, x);
      if (!(first_cost - base < pair_best_)) return;
      const double gain = first_cost + (y.empty() ? 0.0 : cost_of(j, y)) - base;
      if (!(gain < pair_best_)) return;
      change_ = {{i, x}, {j, y}};
      if (interleaves() || leaves_more_rejected() || moves_detection_unheld()) return;
      pair_best_ = gain;
      pair_best_change_ = change_;
    };
    // One epoch's detections exchanged.
    for (std::size_t a : a_track) {
      const std::size_t b = at_time(b_track, samples_.times[a]);
      if (b == NONE || !(angle_between(samples_.directions[a], samples_.directions[b]) <= neighbour_reach(a, b))) {
        continue;
      }
      first_ = a_track;
      second_ = b_track;
      std::replace(first_.begin(), first_.end(), a, b);
      std::replace(second_.begin(), second_.end(), b, a);
      consider(first_, second_);
    }
    // Tails exchanged from each epoch of either track on.
    std::vector<double> cuts;
    for (std::size_t m : a_track) cuts.push_back(samples_.times[m]);
    for (std::size_t m : b_track) cuts.push_back(samples_.times[m]);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c = 1; c < cuts.size(); ++c) {
      first_.clear();
      second_.clear();
      for (std::size_t m : a_track) (samples_.times[m] < cuts[c] ? first_ : second_).push_back(m);
      for (std::size_t m : b_track) (samples_.times[m] < cuts[c] ? second_ : first_).push_back(m);
      if (first_.empty() || second_.empty()) continue;
      consider(first_, second_);
    }
    // One detection handed to the other track, which has none at its epoch.
    for (int side = 0; side < 2; ++side) {
      const auto& from = side == 0 ? a_track : b_track;
      const auto& to = side == 0 ? b_track : a_track;
      if (from.size() <= min_members_) continue;
      for (std::size_t m : from) {
        if (at_time(to, samples_.times[m]) != NONE) continue;
        first_ = from;
        second_ = to;
        std::erase(first_, m);
        second_.push_back(m);
        if (side == 0) {
          consider(first_, second_);
        } else {
          consider(second_, first_);
        }
      }
    }
    // Two tracks of disjoint epochs made one.
    bool disjoint = true;
    for (std::size_t m : a_track) disjoint = disjoint && at_time(b_track, samples_.times[m]) == NONE;
    if (disjoint) {
      first_ = a_track;
      first_.insert(first_.end(), b_track.begin(), b_track.end());
      second_.clear();
      consider(first_, second_);
    }
  }

  // The best place for detection m among the tracks of the group but `except`, as they stand in
  // `change_`: the slot (NONE to stay out) and what it adds to the sum.
  std::pair<std::size_t, double> place(std::size_t m, std::size_t except) {
    std::pair<std::size_t, double> where{NONE, placement_};
    for (std::size_t i = 0; i < group_->size(); ++i) {
      if (i == except) continue;
      const std::vector<std::size_t>& t = changed_track_at(i);
      if (t.empty() || at_time(t, samples_.times[m]) != NONE) continue;
      first_ = t;
      first_.push_back(m);
      sort_by_time(first_);
      if (!admissible(first_)) continue;
      const double added = cost_of(i, first_) - (&t == &track_at(i) ? current_[i] : cost_of(i, t));
      if (added < where.second) where = {i, added};
    }
    return where;
  }

  // Detection m added to the track at slot i in `change_`.
  void put(std::size_t i, std::size_t m) {
    for (auto& [slot_changed, members] : change_) {
      if (slot_changed == i) {
        members.push_back(m);
        sort_by_time(members);
        return;
      }
    }
    change_.emplace_back(i, track_at(i));
    change_.back().second.push_back(m);
    sort_by_time(change_.back().second);
  }

  // A free detection taking a track member's place at its epoch, or joining the track that takes
  // it best. Each free detection is remembered (`tried_`) with the slot of the track beside it.
  void search_free_detection_changes() {
    tried_.clear();
    beside_.clear();
    for (const auto& [x, y] : *pairs_) {
      if ((owner_[x] == NONE) == (owner_[y] == NONE)) continue;
      const std::size_t member = owner_[x] == NONE ? y : x, loose = owner_[x] == NONE ? x : y;
      const std::size_t i = slot_in_group(owner_[member]);
      if (i == NONE) continue;
      if (std::find(tried_.begin(), tried_.end(), loose) == tried_.end()) {
        tried_.push_back(loose);
        beside_.push_back(i);
        change_.clear();
        const auto [i, added] = place(loose, NONE);
        if (i != NONE) {
          put(i, loose);
          propose(added - placement_);
        }
      }
      if (!(angle_between(samples_.directions[member], samples_.directions[loose]) <= neighbour_reach(member, loose))) {
        continue;
      }
      first_ = track_at(i);
      std::replace(first_.begin(), first_.end(), member, loose);
      sort_by_time(first_);
      change_ = {{i, first_}};
      propose(cost_of(i, first_) - current_[i]);
    }
  }

  // What each member a track could spare changes in its cost when it goes, and whether the
  // track's own straight motion rejects it by more than the gate.
  void measure_spares() {
    // A track's measures hold while it and its reference are unchanged: only the tracks the last
    // change made, and all of them once references are taken again, are measured.
    spare_.resize(group_->size());
    rejected_.resize(group_->size());
    spares_measured_.resize(group_->size(), 0);
    for (std::size_t i = 0; i < group_->size(); ++i) {
      if (spares_measured_[i]) continue;
      spares_measured_[i] = 1;
      spare_[i].clear();
      rejected_[i].clear();
      const auto& t = track_at(i);
      if (t.size() <= min_members_) continue;
      for (std::size_t k = 0; k < t.size(); ++k) {
        first_ = t;
        first_.erase(first_.begin() + static_cast<std::ptrdiff_t>(k));
        spare_[i].push_back(exchange_cost(straight_motion_of(samples_, first_), references_[i], axis_) - current_[i]);
        // Rejected by the members next to it: over a whole long track, the path's bend (a small
        // circle of declination is no great circle) would count against it.
        const std::size_t from = k - std::min(k, EXCHANGE_LOCAL_MEMBERS);
        const std::size_t to = std::min(t.size(), k + EXCHANGE_LOCAL_MEMBERS + 1);
        second_.assign(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to));
        const double with = straight_motion_of(samples_, second_).chi_square;
        second_.erase(second_.begin() + static_cast<std::ptrdiff_t>(k - from));
        rejected_[i].push_back(straight_motion_of(samples_, second_).chi_square + placement_ < with ? 1 : 0);
      }
    }
  }

  // Two free detections made a track of their own: where detections were missed, objects of a
  // group leave pairs that no track can take. Or a free detection and one a track can spare. The
  // new track's rate is judged beside the track next to its free detection.
  void search_births() {
    if (tried_.size() > EXCHANGE_MAX_FREE) return;
    for (std::size_t p = 0; p < tried_.size(); ++p) {
      if (!references_[beside_[p]].present) continue;
      for (std::size_t q = 0; q < tried_.size(); ++q) {
        if (!(samples_.times[tried_[p]] < samples_.times[tried_[q]])) continue;
        first_ = {tried_[p], tried_[q]};
        if (!admissible(first_)) continue;
        const double cost = birth_cost(beside_[p], first_);
        if (!(cost - 2.0 * placement_ < best_)) continue;
        if (ambiguous(beside_[p], first_[0], first_[1], cost)) continue;
        change_ = {{NONE, first_}};
        born_beside_ = beside_[p];
        propose(cost - 2.0 * placement_);
      }
    }
    for (std::size_t p = 0; p < tried_.size(); ++p) {
      if (!references_[beside_[p]].present) continue;
      for (std::size_t i = 0; i < group_->size(); ++i) {
        const auto& t = track_at(i);
        for (std::size_t k = 0; k < spare_[i].size(); ++k) {
          // A new track's cost is never negative: the gain is at least this.
          if (!(spare_[i][k] - placement_ < best_)) continue;
          const std::size_t m = t[k];
          if (samples_.times[m] == samples_.times[tried_[p]]) continue;
          first_ = {tried_[p], m};
          sort_by_time(first_);
          if (!admissible(first_)) continue;
          const double cost = birth_cost(beside_[p], first_);
          const double gain = spare_[i][k] + cost - placement_;
          if (!(gain < best_)) continue;
          if (ambiguous(beside_[p], first_[0], first_[1], cost)) continue;
          second_ = t;
          std::erase(second_, m);
          change_ = {{i, second_}, {NONE, first_}};
          born_beside_ = beside_[p];
          propose(gain);
        }
      }
    }
    born_beside_ = NONE;
  }

  // Whether the sky cannot tell the pair (a, b) from another: a detection at the epoch of one of
  // them, other than it, makes a pair with the other as consistent (within the claim gate's
  // square of `cost`) beside the same track. Where detections were missed, a lone detection of a
  // group pairs with a neighbour's as well as with its own object's, and which is its own no rate
  // tells; such a pair is better left unmade than made wrong. A detection whose track holds one
  // at the other's epoch is no such alternative: its object was seen there.
  bool ambiguous(std::size_t beside, std::size_t a, std::size_t b, double cost) {
    for (int side = 0; side < 2; ++side) {
      const std::size_t kept = side == 0 ? a : b, swapped = side == 0 ? b : a;
      for (std::size_t x = near_start_[swapped]; x < near_start_[swapped + 1]; ++x) {
        const std::size_t other = near_[x];
        if (other == kept) continue;
        if (owner_[other] != NONE && at_time(tracks_[owner_[other]], samples_.times[kept]) != NONE) continue;
        alternative_ = side == 0 ? std::vector<std::size_t>{a, other} : std::vector<std::size_t>{other, b};
        if (birth_cost(beside, alternative_) <= cost + placement_) return true;
      }
    }
    return false;
  }

  // A member left out: a detection of another object that its neighbour's track took where its
  // own track missed that epoch, or that no track of its own holds. Its track's own motion must
  // reject it (a shorter track also knows its rate less, which alone would favour leaving out the
  // ends of a track whose rate differs from its neighbours').
  void search_leaving_out() {
    for (std::size_t i = 0; i < group_->size(); ++i) {
      const auto& t = track_at(i);
      for (std::size_t k = 0; k < spare_[i].size(); ++k) {
        if (!rejected_[i][k] || !(spare_[i][k] + placement_ < best_)) continue;
        first_ = t;
        first_.erase(first_.begin() + static_cast<std::ptrdiff_t>(k));
        change_ = {{i, first_}};
        propose(spare_[i][k] + placement_);
      }
    }
  }

  // A track of the fewest members given up: each of its detections goes where it adds least
  // (another track, or out). A short track of two objects' detections, a frame or more apart,
  // fits any motion; their own tracks take them.
  void search_giving_up() {
    for (std::size_t i = 0; i < group_->size(); ++i) {
      const auto& t = track_at(i);
      if (t.size() != min_members_) continue;
      change_ = {{i, {}}};
      double gain = -current_[i];
      bool left_out = false;
      for (std::size_t m : t) {
        const auto [j, added] = place(m, i);
        gain += added;
        if (j != NONE) put(j, m);
        left_out = left_out || j == NONE;
      }
      // A rate apart from neighbours that move apart is no reason to leave detections out.
      if (left_out && !references_[i].agreed) gain += current_[i] - chi_square_[i];
      propose(gain);
    }
  }

  // The best change made: the pairs it touches searched again, a new track joining the group with
  // the reference it was judged by, and the detections' owners updated.
  void make_best_change() {
    std::vector<std::size_t>& group = *group_;
    for (const auto& [slot_changed, members] : best_change_) {
      if (slot_changed == NONE) continue;
      for (std::size_t k = 0; k < group.size(); ++k) {
        pair_cached_[std::min(k, slot_changed) * group.size() + std::max(k, slot_changed)] = 0;
      }
    }
    for (auto& [slot_changed, members] : best_change_) {
      if (slot_changed != NONE) continue;
      tracks_.emplace_back();
      slot_.push_back(group.size());
      slot_changed = group.size();
      group.push_back(tracks_.size() - 1);
      references_.push_back(birth_reference(best_born_beside_, straight_motion_of(samples_, members)));
      fits_.emplace_back();
    }
    for (const auto& [slot_changed, members] : best_change_) {
      for (std::size_t m : track_at(slot_changed)) owner_[m] = NONE;
      if (slot_changed < spares_measured_.size()) spares_measured_[slot_changed] = 0;
      if (slot_changed < rejected_count_.size()) rejected_count_[slot_changed] = NONE;
    }
    for (auto& [slot_changed, members] : best_change_) {
      for (std::size_t m : members) owner_[m] = group[slot_changed];
      track_at(slot_changed) = std::move(members);
    }
  }

  const MotionFitSamples& samples_;
  std::vector<std::vector<std::size_t>>& tracks_;
  const double max_track_seconds_;
  std::vector<std::size_t> frame_of_;  // the frame of each detection taking part
  std::vector<double> local_cadence_;  // the sensor's cadence around each frame
  const std::size_t min_members_;
  const double gate_;
  const double placement_;
  std::vector<std::size_t> owner_;  // the track holding each detection
  std::vector<double> sweep_;       // each detection along the axis the close pairs are swept on
  std::vector<std::pair<std::size_t, std::size_t>> close_;
  std::vector<std::size_t> near_, near_start_;  // each detection's close ones, free ones too
  std::vector<std::vector<std::size_t>> groups_;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> group_pairs_;
  std::vector<std::size_t> slot_;  // each track's place in its group
  // The group being improved and its close pairs.
  std::vector<std::size_t>* group_ = nullptr;
  const std::vector<std::pair<std::size_t, std::size_t>>* pairs_ = nullptr;
  // Per slot: neighbours, fit and reference of the pass, cost and chi-square of the round.
  std::vector<std::vector<std::size_t>> neighbours_;
  std::vector<StraightMotion> fits_;
  std::vector<ExchangeReference> references_;
  Eigen::Vector3d axis_ = Eigen::Vector3d::UnitZ();  // the group's shared rotation, taken with the references
  std::vector<double> current_, chi_square_;
  // The best change of the round, what it gains, the slot a new track is born beside, and the
  // pair of tracks whose kept change it is (NONE for a change found this round).
  double best_ = 0.0;
  Change best_change_, change_;
  std::size_t born_beside_ = NONE, best_born_beside_ = NONE, best_pair_ = NONE;
  // The best change of each pair of tracks, kept while neither changes.
  std::vector<char> pair_cached_;
  std::vector<double> pair_gain_;
  std::vector<Change> pair_change_;
  double pair_best_ = 0.0;
  Change pair_best_change_;
  // Free detections with the slot of the track beside each, and what sparing each member costs.
  std::vector<std::size_t> tried_, beside_;
  std::vector<std::vector<double>> spare_;
  std::vector<std::vector<char>> rejected_;
  // Per slot: whether `spare_` and `rejected_` are measured on the track as it stands with the
  // pass's reference, and `rejected_members` of it (NONE until counted).
  std::vector<char> spares_measured_;
  std::vector<std::size_t> rejected_count_;
  std::vector<std::size_t> first_, second_, local_, alternative_;  // scratch member lists
};

}  // namespace

bool exchange_between_neighbours(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& tracks,
                                 std::span<const std::size_t> free, double max_track_seconds, std::size_t min_members,
                                 double k_sigma_gate) {
  const double placement = std::clamp(k_sigma_gate * k_sigma_gate, 0.0, EXCHANGE_MAX_PLACEMENT);
  // Below one sigma a detection left out weighs less than its own noise: the sum would favour
  // leaving everything out.
  if (!(placement >= 1.0)) return true;
  NeighbourExchange exchange(samples, tracks, max_track_seconds, std::max<std::size_t>(min_members, 2), k_sigma_gate,
                             placement);
  return exchange.run(free);
}

}  // namespace nv::detail::cascade
