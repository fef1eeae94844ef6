#include "estimation/tracklets/detail/cascade_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
  Eigen::Vector2d rate = Eigen::Vector2d::Zero();  // east, north
  // Whether at least half of the neighbours' rates lie within the gate of the median: the
  // neighbours move alike. Where they do not (a group of objects at rates apart by more than
  // their uncertainty), the median is no rate the track should have.
  bool agreed = false;
};

// A fitted rate east and north where the track lies. Tracks of a group cover different stretches
// of the sky's path; compared as vectors, the turn of the tangent plane between their mean
// directions (a third of a degree in five minutes at the sidereal rate) looked like a deviation
// of many sigma.
Eigen::Vector2d sky_rate(const StraightMotion& fit) {
  const Eigen::Vector3d& u = fit.direction;
  Eigen::Vector3d east = Eigen::Vector3d::UnitZ().cross(u);
  east = east.norm() > 1e-9 ? east.normalized() : u.unitOrthogonal();
  return {fit.rate.dot(east), fit.rate.dot(u.cross(east))};
}

// The most chi-square the straight motion of `members` detections may show under their declared
// noise: its degrees of freedom (two coordinates a detection, four of motion) and `gate` standard
// deviations of it.
double allowed_chi_square(std::size_t members, double gate) {
  const double dof = members < 3 ? 0.0 : 2.0 * static_cast<double>(members) - 4.0;
  return dof + gate * std::sqrt(2.0 * dof);
}

double exchange_cost(const StraightMotion& fit, const ExchangeReference& reference) {
  double cost = fit.chi_square;
  if (reference.present && std::isfinite(fit.rate_variance)) {
    cost += (sky_rate(fit) - reference.rate).squaredNorm() / fit.rate_variance;
  }
  return cost;
}

}  // namespace

bool exchange_between_neighbours(const MotionFitSamples& samples, std::vector<std::vector<std::size_t>>& tracks,
                                 std::span<const std::size_t> free, double max_track_seconds, std::size_t min_members,
                                 double k_sigma_gate) {
  const double placement = std::clamp(k_sigma_gate * k_sigma_gate, 0.0, EXCHANGE_MAX_PLACEMENT);
  // Below one sigma a detection left out weighs less than its own noise: the sum would favour
  // leaving everything out.
  if (!(placement >= 1.0)) return true;
  const std::size_t n = samples.times.size();
  min_members = std::max<std::size_t>(min_members, 2);
  std::vector<std::size_t> owner(n, NONE);
  std::vector<std::size_t> held;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (tracks[k].size() < min_members) continue;
    for (std::size_t m : tracks[k]) {
      owner[m] = k;
      held.push_back(m);
    }
  }
  const std::size_t held_count = held.size();
  for (std::size_t m : free) {
    if (owner[m] == NONE) held.push_back(m);
  }
  if (held_count == 0) return true;
  // Close pairs of detections at one epoch, found per epoch in declination order.
  std::sort(held.begin(), held.end(), [&](std::size_t a, std::size_t b) {
    if (samples.times[a] != samples.times[b]) return samples.times[a] < samples.times[b];
    return samples.directions[a].z() < samples.directions[b].z();
  });
  std::vector<std::pair<std::size_t, std::size_t>> close;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (parallel::stop_requested_at(i)) return false;
    const std::size_t a = held[i];
    for (std::size_t j = i + 1; j < held.size() && samples.times[held[j]] == samples.times[a]; ++j) {
      const std::size_t b = held[j];
      const double reach = EXCHANGE_NEIGHBOUR_SIGMAS * std::max(samples.noise_floors[a], samples.noise_floors[b]);
      // z is the sine of declination: a difference in it is at most the angle between.
      if (samples.directions[b].z() - samples.directions[a].z() > reach) break;
      // Pairs within one track count too: an exchange may part them.
      if (angle_between(samples.directions[a], samples.directions[b]) <= reach) {
        close.emplace_back(a, b);
      }
    }
  }
  // A pair with a free detection belongs to its held one's track; two free ones to none.
  std::erase_if(close, [&](const auto& pair) { return owner[pair.first] == NONE && owner[pair.second] == NONE; });
  for (auto& pair : close) {
    if (owner[pair.first] == NONE) std::swap(pair.first, pair.second);
  }
  if (close.empty()) return true;
  // Groups of tracks joined by close pairs.
  std::vector<std::size_t> parent(tracks.size());
  for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
  const auto root = [&](std::size_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
  };
  for (const auto& [a, b] : close) {
    if (owner[b] != NONE) parent[root(owner[a])] = root(owner[b]);
  }
  std::vector<std::vector<std::size_t>> groups(tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (tracks[k].size() >= min_members) groups[root(k)].push_back(k);
  }
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> group_pairs(tracks.size());
  for (const auto& pair : close) group_pairs[root(owner[pair.first])].push_back(pair);

  const auto by_time = [&](std::size_t a, std::size_t b) {
    return samples.times[a] < samples.times[b] || (samples.times[a] == samples.times[b] && a < b);
  };
  const auto admissible = [&](const std::vector<std::size_t>& t) {
    if (t.size() < min_members) return false;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (!(samples.times[t[i]] > samples.times[t[i - 1]])) return false;
    }
    return samples.times[t.back()] - samples.times[t.front()] <= max_track_seconds;
  };

  const auto at_time = [&](const std::vector<std::size_t>& t, double time) {
    for (std::size_t m : t) {
      if (samples.times[m] == time) return m;
    }
    return NONE;
  };
  // Two tracks of no common epoch whose spans overlap: one object's detections dealt between two
  // tracks, which no change may make (objects of a group share the epochs they are seen at).
  const auto interleaved = [&](const std::vector<std::size_t>& x, const std::vector<std::size_t>& y) {
    if (x.empty() || y.empty()) return false;
    if (!(samples.times[x.front()] < samples.times[y.back()] && samples.times[y.front()] < samples.times[x.back()])) {
      return false;
    }
    for (std::size_t m : x) {
      if (at_time(y, samples.times[m]) != NONE) return false;
    }
    return true;
  };

  std::vector<StraightMotion> fits;
  std::vector<ExchangeReference> references;
  std::vector<std::vector<std::size_t>> neighbours;
  std::vector<std::size_t> slot(tracks.size(), NONE);
  std::vector<std::vector<double>> spare;
  std::vector<std::vector<char>> rejected;
  std::vector<char> pair_cached;
  std::vector<double> pair_gain;
  std::vector<std::vector<std::pair<std::size_t, std::vector<std::size_t>>>> pair_change;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    pair_cached.clear();
    std::vector<std::size_t>& group = groups[g];
    if (group.size() < 2 || group.size() > EXCHANGE_MAX_GROUP) continue;
    for (std::size_t i = 0; i < group.size(); ++i) slot[group[i]] = i;
    const std::size_t rounds = EXCHANGE_ROUNDS_PER_TRACK * group.size();
    bool stale = true, moved = false;
    std::size_t passes = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      if (parallel::stop_requested()) return false;
      const bool fresh = stale;
      // Neighbours as the tracks now hold the detections.
      neighbours.assign(group.size(), {});
      for (const auto& [a, b] : group_pairs[g]) {
        const std::size_t ka = owner[a], kb = owner[b];
        if (ka == kb || ka == NONE || kb == NONE) continue;
        neighbours[slot[ka]].push_back(slot[kb]);
        neighbours[slot[kb]].push_back(slot[ka]);
      }
      for (auto& nb : neighbours) {
        std::sort(nb.begin(), nb.end());
        nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
      }
      // Each track's reference is held while changes are sought, so that every change lowers one
      // sum and the search ends; it is taken again from the changed tracks once no change is
      // left, a few times.
      if (stale) {
        stale = false;
        ++passes;
        moved = false;
        fits.assign(group.size(), {});
        for (std::size_t i = 0; i < group.size(); ++i) {
          const auto& t = tracks[group[i]];
          if (!t.empty()) fits[i] = straight_motion_of(samples, t);
        }
        references.assign(group.size(), {});
      }
      for (std::size_t i = 0; fresh && i < group.size(); ++i) {
        if (tracks[group[i]].empty()) continue;
        std::vector<std::size_t> members{i};
        members.insert(members.end(), neighbours[i].begin(), neighbours[i].end());
        std::erase_if(members, [&](std::size_t j) { return !std::isfinite(fits[j].rate_variance); });
        if (members.size() < EXCHANGE_MIN_GROUP) continue;
        ExchangeReference& r = references[i];
        // The median of each component, east and north.
        std::vector<double> values(members.size());
        for (int axis = 0; axis < 2; ++axis) {
          for (std::size_t j = 0; j < members.size(); ++j) values[j] = sky_rate(fits[members[j]])[axis];
          std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                           values.end());
          r.rate[axis] = values[values.size() / 2];
        }
        r.present = r.rate.allFinite();
        std::size_t agreeing = 0, others = 0;
        for (std::size_t j : members) {
          if (j == i) continue;
          ++others;
          if ((sky_rate(fits[j]) - r.rate).squaredNorm() <= placement * fits[j].rate_variance) ++agreeing;
        }
        r.agreed = 2 * agreeing >= others;
      }
      // The best change, as the new member lists of the tracks it changes.
      double best = -EXCHANGE_MARGIN;
      std::vector<std::pair<std::size_t, std::vector<std::size_t>>> best_change, change;
      // What each track costs as it stands, and the chi-square of its straight motion.
      std::vector<double> current(group.size(), 0.0), chi_square(group.size(), 0.0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (tracks[group[i]].empty()) continue;
        const StraightMotion fit = straight_motion_of(samples, tracks[group[i]]);
        current[i] = exchange_cost(fit, references[i]);
        chi_square[i] = fit.chi_square;
      }
      // What track `i` would cost holding `t` (a new track, what it costs beside track `i`). A
      // change never leaves a track further from straight motion than its declared noise allows
      // and than it was: pulled towards its neighbours' median rate, a track took the detections
      // of a neighbour at another rate, or of one crossing its path, however far off its own
      // motion they lay.
      const auto cost_of = [&](std::size_t i, const std::vector<std::size_t>& t) {
        const StraightMotion fit = straight_motion_of(samples, t);
        if (fit.chi_square > std::max(allowed_chi_square(t.size(), k_sigma_gate), chi_square[i])) {
          return std::numeric_limits<double>::infinity();
        }
        return exchange_cost(fit, references[i]);
      };
      // A new track (slot NONE in a change) is judged by the reference of a track beside it.
      std::size_t born_beside = NONE, best_born_beside = NONE;
      // A new track's rate is judged against the nearer of its neighbours' median and the rate of
      // the track beside it.
      const auto birth_cost = [&](std::size_t i, const std::vector<std::size_t>& t) {
        const StraightMotion fit = straight_motion_of(samples, t);
        double cost = exchange_cost(fit, references[i]);
        if (references[i].present && std::isfinite(fit.rate_variance) && std::isfinite(fits[i].rate_variance)) {
          cost = std::min(cost, fit.chi_square + (sky_rate(fit) - sky_rate(fits[i])).squaredNorm() /
                                                     (fit.rate_variance + fits[i].rate_variance));
        }
        return cost;
      };
      // Whether `change` leaves a changed track interleaved with another of the group.
      const auto interleaves = [&] {
        for (const auto& [changed, members] : change) {
          for (std::size_t i = 0; i < group.size(); ++i) {
            if (i == changed) continue;
            const std::vector<std::size_t>* other = &tracks[group[i]];
            for (const auto& [slot_changed, replaced] : change) {
              if (slot_changed == i) other = &replaced;
            }
            if (interleaved(members, *other)) return true;
          }
          for (const auto& [slot_changed, born] : change) {
            if (slot_changed == NONE && changed != NONE && interleaved(members, born)) return true;
          }
        }
        return false;
      };
      std::size_t best_pair = NONE;
      const auto propose = [&](double gain) {
        if (gain < best && !interleaves()) {
          best = gain;
          best_change = change;
          best_born_beside = born_beside;
          best_pair = NONE;
        }
      };
      // The best change between two tracks, kept from round to round for the pairs that no change
      // has touched since (references are held within a pass).
      std::vector<std::size_t> first, second;
      const std::size_t size = group.size();
      if (fresh || pair_cached.size() != size * size) {
        pair_cached.assign(size * size, 0);
        pair_gain.assign(size * size, 0.0);
        pair_change.assign(size * size, {});
      }
      for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = i + 1; j < size; ++j) {
          if (pair_cached[i * size + j]) continue;
          pair_cached[i * size + j] = 1;
          pair_change[i * size + j].clear();
          double pair_best = -EXCHANGE_MARGIN;
          std::vector<std::pair<std::size_t, std::vector<std::size_t>>> pair_best_change;
          const auto& A = tracks[group[i]];
          const auto& B = tracks[group[j]];
          if (A.empty() || B.empty()) continue;
          const double base = current[i] + current[j];
          const auto consider = [&](std::vector<std::size_t>& x, std::vector<std::size_t>& y) {
            std::sort(x.begin(), x.end(), by_time);
            std::sort(y.begin(), y.end(), by_time);
            if (!admissible(x) || (!y.empty() && !admissible(y))) return;
            const double gain = cost_of(i, x) + (y.empty() ? 0.0 : cost_of(j, y)) - base;
            if (!(gain < pair_best)) return;
            change = {{i, x}, {j, y}};
            if (interleaves()) return;
            pair_best = gain;
            pair_best_change = change;
          };
          // One epoch's detections exchanged.
          for (std::size_t a : A) {
            const std::size_t b = at_time(B, samples.times[a]);
            if (b == NONE) continue;
            const double reach = EXCHANGE_NEIGHBOUR_SIGMAS * std::max(samples.noise_floors[a], samples.noise_floors[b]);
            if (!(angle_between(samples.directions[a], samples.directions[b]) <= reach)) continue;
            first = A;
            second = B;
            std::replace(first.begin(), first.end(), a, b);
            std::replace(second.begin(), second.end(), b, a);
            consider(first, second);
          }
          // Tails exchanged from each epoch of either track on.
          std::vector<double> cuts;
          for (std::size_t m : A) cuts.push_back(samples.times[m]);
          for (std::size_t m : B) cuts.push_back(samples.times[m]);
          std::sort(cuts.begin(), cuts.end());
          cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
          for (std::size_t c = 1; c < cuts.size(); ++c) {
            first.clear();
            second.clear();
            for (std::size_t m : A) (samples.times[m] < cuts[c] ? first : second).push_back(m);
            for (std::size_t m : B) (samples.times[m] < cuts[c] ? second : first).push_back(m);
            if (first.empty() || second.empty()) continue;
            consider(first, second);
          }
          // One detection handed to the other track, which has none at its epoch.
          for (int side = 0; side < 2; ++side) {
            const auto& from = side == 0 ? A : B;
            const auto& to = side == 0 ? B : A;
            if (from.size() <= min_members) continue;
            for (std::size_t m : from) {
              if (at_time(to, samples.times[m]) != NONE) continue;
              first = from;
              second = to;
              std::erase(first, m);
              second.push_back(m);
              if (side == 0) {
                consider(first, second);
              } else {
                consider(second, first);
              }
            }
          }
          // Two tracks of disjoint epochs made one.
          bool disjoint = true;
          for (std::size_t m : A) disjoint = disjoint && at_time(B, samples.times[m]) == NONE;
          if (disjoint) {
            first = A;
            first.insert(first.end(), B.begin(), B.end());
            second.clear();
            consider(first, second);
          }
          pair_gain[i * size + j] = pair_best;
          pair_change[i * size + j] = std::move(pair_best_change);
        }
      }
      for (std::size_t k = 0; k < size * size; ++k) {
        if (!pair_change[k].empty() && pair_gain[k] < best) {
          best = pair_gain[k];
          best_change = pair_change[k];
          best_pair = k;
        }
      }
      // The best place for detection m among the tracks of the group but `except`, as they stand
      // in `change`: the slot (NONE to stay out) and what it adds to the sum.
      const auto place = [&](std::size_t m, std::size_t except) {
        std::pair<std::size_t, double> where{NONE, placement};
        for (std::size_t i = 0; i < group.size(); ++i) {
          if (i == except) continue;
          const std::vector<std::size_t>* t = &tracks[group[i]];
          for (const auto& [slot_changed, members] : change) {
            if (slot_changed == i) t = &members;
          }
          if (t->empty() || at_time(*t, samples.times[m]) != NONE) continue;
          first = *t;
          first.push_back(m);
          std::sort(first.begin(), first.end(), by_time);
          if (!admissible(first)) continue;
          const double added = cost_of(i, first) - (t == &tracks[group[i]] ? current[i] : cost_of(i, *t));
          if (added < where.second) where = {i, added};
        }
        return where;
      };
      const auto put = [&](std::size_t i, std::size_t m) {
        for (auto& [slot_changed, members] : change) {
          if (slot_changed == i) {
            members.push_back(m);
            std::sort(members.begin(), members.end(), by_time);
            return;
          }
        }
        change.emplace_back(i, tracks[group[i]]);
        change.back().second.push_back(m);
        std::sort(change.back().second.begin(), change.back().second.end(), by_time);
      };
      // A free detection taking a track member's place at its epoch, or joining the track that
      // takes it best.
      std::vector<std::size_t> tried, beside;
      for (const auto& [x, y] : group_pairs[g]) {
        if ((owner[x] == NONE) == (owner[y] == NONE)) continue;
        const std::size_t member = owner[x] == NONE ? y : x, loose = owner[x] == NONE ? x : y;
        if (std::find(tried.begin(), tried.end(), loose) == tried.end()) {
          tried.push_back(loose);
          beside.push_back(slot[owner[member]]);
          change.clear();
          const auto [i, added] = place(loose, NONE);
          if (i != NONE) {
            put(i, loose);
            propose(added - placement);
          }
        }
        const double reach =
            EXCHANGE_NEIGHBOUR_SIGMAS * std::max(samples.noise_floors[member], samples.noise_floors[loose]);
        if (!(angle_between(samples.directions[member], samples.directions[loose]) <= reach)) continue;
        const std::size_t i = slot[owner[member]];
        first = tracks[group[i]];
        std::replace(first.begin(), first.end(), member, loose);
        std::sort(first.begin(), first.end(), by_time);
        change = {{i, first}};
        propose(cost_of(i, first) - current[i]);
      }
      // What each member a track could spare changes in its cost when it goes, and whether the
      // track's own straight motion rejects it by more than the gate.
      spare.assign(group.size(), {});
      rejected.assign(group.size(), {});
      for (std::size_t i = 0; i < group.size(); ++i) {
        const auto& t = tracks[group[i]];
        if (t.size() <= min_members) continue;
        for (std::size_t k = 0; k < t.size(); ++k) {
          first = t;
          first.erase(first.begin() + static_cast<std::ptrdiff_t>(k));
          spare[i].push_back(exchange_cost(straight_motion_of(samples, first), references[i]) - current[i]);
          // Rejected by the members next to it: over a whole long track, the path's bend (a
          // small circle of declination is no great circle) would count against it.
          const std::size_t from = k - std::min(k, EXCHANGE_LOCAL_MEMBERS);
          const std::size_t to = std::min(t.size(), k + EXCHANGE_LOCAL_MEMBERS + 1);
          second.assign(t.begin() + static_cast<std::ptrdiff_t>(from), t.begin() + static_cast<std::ptrdiff_t>(to));
          const double with = straight_motion_of(samples, second).chi_square;
          second.erase(second.begin() + static_cast<std::ptrdiff_t>(k - from));
          rejected[i].push_back(straight_motion_of(samples, second).chi_square + placement < with ? 1 : 0);
        }
      }
      // Two free detections made a track of their own: where detections were missed, objects of
      // a group leave pairs that no track can take. Its rate is judged against the neighbours'.
      if (tried.size() <= EXCHANGE_MAX_FREE) {
        for (std::size_t p = 0; p < tried.size(); ++p) {
          if (!references[beside[p]].present) continue;
          for (std::size_t q = 0; q < tried.size(); ++q) {
            if (!(samples.times[tried[p]] < samples.times[tried[q]])) continue;
            first = {tried[p], tried[q]};
            if (!admissible(first)) continue;
            change = {{NONE, first}};
            born_beside = beside[p];
            propose(birth_cost(beside[p], first) - 2.0 * placement);
          }
        }
        // Or a free detection and one a track can spare.
        for (std::size_t p = 0; p < tried.size(); ++p) {
          if (!references[beside[p]].present) continue;
          for (std::size_t i = 0; i < group.size(); ++i) {
            const auto& t = tracks[group[i]];
            for (std::size_t k = 0; k < spare[i].size(); ++k) {
              const std::size_t m = t[k];
              if (samples.times[m] == samples.times[tried[p]]) continue;
              first = {tried[p], m};
              std::sort(first.begin(), first.end(), by_time);
              if (!admissible(first)) continue;
              const double gain = spare[i][k] + birth_cost(beside[p], first) - placement;
              if (!(gain < best)) continue;
              second = t;
              std::erase(second, m);
              change = {{i, second}, {NONE, first}};
              born_beside = beside[p];
              propose(gain);
            }
          }
        }
        born_beside = NONE;
      }
      // A member left out: a detection of another object that its neighbour's track took where
      // its own track missed that epoch, or that no track of its own holds. Its track's own
      // motion must reject it (a shorter track also knows its rate less, which alone would
      // favour leaving out the ends of a track whose rate differs from its neighbours').
      for (std::size_t i = 0; i < group.size(); ++i) {
        const auto& t = tracks[group[i]];
        for (std::size_t k = 0; k < spare[i].size(); ++k) {
          if (!rejected[i][k] || !(spare[i][k] + placement < best)) continue;
          first = t;
          first.erase(first.begin() + static_cast<std::ptrdiff_t>(k));
          change = {{i, first}};
          propose(spare[i][k] + placement);
        }
      }
      // A track of the fewest members given up: each of its detections goes where it adds least
      // (another track, or out). A short track of two objects' detections, a frame or more
      // apart, fits any motion; their own tracks take them.
      for (std::size_t i = 0; i < group.size(); ++i) {
        const auto& t = tracks[group[i]];
        if (t.size() != min_members) continue;
        change = {{i, {}}};
        double gain = -current[i];
        bool left_out = false;
        for (std::size_t m : t) {
          const auto [j, added] = place(m, i);
          gain += added;
          if (j != NONE) put(j, m);
          left_out = left_out || j == NONE;
        }
        // A rate apart from neighbours that move apart is no reason to leave detections out.
        if (left_out && !references[i].agreed) gain += current[i] - chi_square[i];
        propose(gain);
      }
      if (best_change.empty()) {
        if (!moved || passes >= EXCHANGE_PASSES) break;
        stale = true;
        continue;
      }
      if (best_pair != NONE) {
        // A kept change may since have come to overlap a track another change made.
        change = best_change;
        if (interleaves()) {
          pair_cached[best_pair] = 0;
          continue;
        }
      }
      moved = true;
      for (const auto& [slot_changed, members] : best_change) {
        if (slot_changed == NONE) continue;
        for (std::size_t k = 0; k < group.size(); ++k) {
          pair_cached[std::min(k, slot_changed) * group.size() + std::max(k, slot_changed)] = 0;
        }
      }
      for (auto& [slot_changed, members] : best_change) {
        if (slot_changed != NONE) continue;
        // A new track joins the group with the reference it was judged by.
        tracks.emplace_back();
        slot.push_back(group.size());
        slot_changed = group.size();
        group.push_back(tracks.size() - 1);
        references.push_back(references[best_born_beside]);
        fits.emplace_back();
      }
      for (const auto& [slot_changed, members] : best_change) {
        for (std::size_t m : tracks[group[slot_changed]]) owner[m] = NONE;
      }
      for (auto& [slot_changed, members] : best_change) {
        for (std::size_t m : members) owner[m] = group[slot_changed];
        tracks[group[slot_changed]] = std::move(members);
      }
    }
  }
  std::erase_if(tracks, [](const std::vector<std::size_t>& t) { return t.empty(); });
  return true;
}

}  // namespace nv::detail::cascade
