#include "estimation/tracklets/detail/cascade_repairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "parallel/cancel.hpp"

namespace nv::detail::cascade {

namespace {

// Consecutive members of a committed track further apart than this many of its (lower) median
// cadences end a run; a side's fit is taken within one run.
constexpr double JOIN_CADENCES = 3.0;
// Members next to a join that each side's fit must predict.
constexpr std::size_t JOIN_PROBES = 3;
// A run's fit for a join uses at most this many of its members nearest to the join.
constexpr std::size_t JOIN_FIT_MEMBERS = 6;
// A join's prediction reaches across a gap, far past the data of its fit: its gate is this
// multiple of the claim gate.
constexpr double JOIN_GATE_FACTOR = 1.5;

// The interleave search over a piece of six or more members: every five-member seed of stride 1
// to 8 is fitted, and the seed whose fit explains more than half of the piece within its coarse
// gate with the smallest residual scale wins (then the most members explained, the smallest
// stride, the smallest offset); its members replace the piece. Nothing when no seed qualifies.
//
// A continuous stare gives pieces of thousands of members and about eight seeds per member, so
// judging every seed against every member grows with the square of the stare. The seeds are
// judged instead in the order of that preference: no seed after the first that qualifies can
// win unless it ties the winner's scale, and a count stops as soon as it can no longer beat the
// best so far. The winner is the one the exhaustive search picks.
std::optional<std::vector<std::size_t>> interleave_survivors(const MotionFitSamples& samples,
                                                             const std::vector<std::size_t>& piece) {
  const std::size_t w = piece.size();
  const std::size_t max_stride = w - 1 < 32 ? (w - 1) / 4 : 8;
  const auto seed_fit = [&](std::size_t v, std::size_t d) {
    const std::array<std::size_t, 5> members{piece[d], piece[d + v], piece[d + 2 * v], piece[d + 3 * v],
                                             piece[d + 4 * v]};
    return fit_great_circle_motion(samples, members);
  };
  // Only the scale of every seed of a long piece is kept (a fit is refitted when it is judged): a
  // stare of a hundred thousand members has eight hundred thousand seeds. A short piece, as
  // nearly all are, keeps its few seeds' fits, which the judging would otherwise fit again.
  struct Seed {
    double sigma;
    std::size_t stride;
    std::size_t offset;
    std::size_t fit_at;  // in `kept`, NONE when not kept
  };
  constexpr std::size_t KEPT_FITS_UP_TO = 64;  // members of a piece whose seeds' fits are kept
  std::vector<Seed> seeds;
  std::vector<GreatCircleMotionFit> kept;
  for (std::size_t v = 1; v <= max_stride; ++v) {
    for (std::size_t d = 0; d + 4 * v < w; ++d) {
      auto fit = seed_fit(v, d);
      if (!fit) continue;
      // Finite directions (formation screens the angles) give a finite scale.
      const double sigma = std::hypot(fit->sigma_along, fit->sigma_cross);
      if (std::isnan(sigma)) continue;
      std::size_t fit_at = NONE;
      if (w <= KEPT_FITS_UP_TO) {
        fit_at = kept.size();
        kept.push_back(*fit);
      }
      seeds.push_back({sigma, v, d, fit_at});
    }
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) {
    if (a.sigma != b.sigma) return a.sigma < b.sigma;
    return a.stride != b.stride ? a.stride < b.stride : a.offset < b.offset;
  });
  std::optional<GreatCircleMotionFit> best;
  double best_sigma = 0.0;
  std::size_t best_passing = 0;
  // Members in the order they are judged: those the best so far leaves out come first, since a
  // seed of equal scale mostly leaves out the same ones and then stops after a few.
  std::vector<std::size_t> scan(w);
  for (std::size_t i = 0; i < w; ++i) scan[i] = i;
  std::vector<char> passes(w);
  for (const Seed& seed : seeds) {
    if (best && seed.sigma > best_sigma) break;
    // More than half of the piece, and more than the best of equal scale.
    const std::size_t required = best ? best_passing + 1 : w / 2 + 1;
    const GreatCircleMotionFit fit = seed.fit_at != NONE ? kept[seed.fit_at] : *seed_fit(seed.stride, seed.offset);
    std::size_t passing = 0;
    for (std::size_t i = 0; i < w && passing + (w - i) >= required; ++i) {
      passes[scan[i]] = within_coarse_gate(samples, fit, piece[scan[i]]) ? 1 : 0;
      passing += passes[scan[i]];
    }
    if (passing >= required) {
      best = fit;
      best_sigma = seed.sigma;
      best_passing = passing;
      std::stable_partition(scan.begin(), scan.end(), [&](std::size_t i) { return passes[i] == 0; });
    }
  }
  if (!best) return std::nullopt;
  std::vector<std::size_t> survivors;
  survivors.reserve(best_passing);
  std::size_t position = 0;
  while (auto next = next_within_coarse_gate(samples, *best, piece, position)) survivors.push_back(*next);
  return survivors;
}

// The members of `piece` the interleave search left out that the survivors' own motion accepts,
// put back. A five-member seed fits a short stretch of the track so closely that its gate, which
// carries no uncertainty for reaching far beyond its members, leaves out the far end of one
// object's clean pass: a LEO pass bends off any one great circle and quadratic within minutes.
// A left-out member stays out only when the track's own motion rejects it: walking from the
// survivors towards it, member by member, the newest six accepted members' fit (the trimming's
// test) must accept it, from the side of every neighbour it has among the survivors. The walk
// from each side follows the track through its curvature; an interleaved object's detections lie
// off it on both sides.
std::vector<std::size_t> readmit_own_motion(const MotionFitSamples& samples, const std::vector<std::size_t>& piece,
                                            const std::vector<std::size_t>& survivors) {
  const std::size_t w = piece.size();
  std::vector<char> kept(w, 0);
  for (std::size_t i = 0, j = 0; i < w && j < survivors.size(); ++i) {
    if (piece[i] == survivors[j]) {
      kept[i] = 1;
      ++j;
    }
  }
  // accepted[side][i]: member i is accepted by the walk from that side (survivors always are);
  // seen[side][i]: a survivor lies on that side of member i.
  std::array<std::vector<char>, 2> accepted{kept, kept};
  std::array<std::vector<char>, 2> seen{std::vector<char>(w, 0), std::vector<char>(w, 0)};
  std::vector<std::size_t> chain;
  for (int side = 0; side < 2; ++side) {
    chain.clear();
    bool survivor_seen = false;
    for (std::size_t step = 0; step < w; ++step) {
      const std::size_t i = side == 0 ? step : w - 1 - step;
      if (kept[i]) {
        survivor_seen = true;
        chain.push_back(piece[i]);
        continue;
      }
      seen[side][i] = survivor_seen ? 1 : 0;
      if (!survivor_seen || chain.size() < 2) continue;
      // The fit of the newest six accepted members, oldest first on the way back in time too.
      const std::size_t k = std::min(JOIN_FIT_MEMBERS, chain.size());
      std::vector<std::size_t> newest(chain.end() - static_cast<std::ptrdiff_t>(k), chain.end());
      if (side == 1) std::reverse(newest.begin(), newest.end());
      const auto z = studentized_motion_residual(samples, newest, piece[i]);
      if (z && *z <= OUTLIER_Z) {
        accepted[side][i] = 1;
        chain.push_back(piece[i]);
      }
    }
  }
  std::vector<std::size_t> out;
  out.reserve(w);
  for (std::size_t i = 0; i < w; ++i) {
    const bool forward = !seen[0][i] || accepted[0][i], backward = !seen[1][i] || accepted[1][i];
    if (kept[i] || (forward && backward && (seen[0][i] || seen[1][i]))) out.push_back(piece[i]);
  }
  return out;
}

// Whether two runs of a committed track, `before` and `after` a join, are one object: each run
// with a fit (two members or more) must predict the members of the other next to the join
// within the gate, its studentized residual carrying the fit's scatter, its leverage at the
// other side and the model error of its motion over the gap. A lone detection or a short line
// on one side is thus judged by the longer run on the other: the tracker's own gate lets a
// short track reach as far as the fastest rate band carries it, so one object's last detection
// could lead the next object's burst a minute and degrees away.
// Whether a run's fit (none judges nothing) predicts each of `probes` within the gate.
bool fit_predicts(const MotionFitSamples& samples, const std::optional<GreatCircleMotionFit>& fit,
                  std::span<const std::size_t> probes, double gate) {
  if (!fit) return true;
  for (std::size_t probe : probes) {
    const double z = studentized_residual_of_fit(samples, *fit, probe, JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                                 JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING);
    if (!(z <= gate)) return false;
  }
  return true;
}

// The fits of the last few runs asked for, by their members: the gap split asks for each run of
// six twice, first after a join and then, once the track has grown past it, before the next.
class RecentFits {
 public:
  explicit RecentFits(const MotionFitSamples& samples) : samples_(samples) {}

  const std::optional<GreatCircleMotionFit>& of(std::span<const std::size_t> run) {
    for (const Entry& entry : entries_) {
      if (entry.used && std::ranges::equal(std::span(entry.members.data(), entry.count), run)) return entry.fit;
    }
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry.used = run.size() <= entry.members.size();
    if (entry.used) {
      entry.count = run.size();
      std::ranges::copy(run, entry.members.begin());
    }
    entry.fit = fit_great_circle_motion(samples_, run);
    return entry.fit;
  }

 private:
  struct Entry {
    bool used = false;
    std::size_t count = 0;
    std::array<std::size_t, JOIN_FIT_MEMBERS> members{};
    std::optional<GreatCircleMotionFit> fit;
  };
  const MotionFitSamples& samples_;
  std::array<Entry, 16> entries_{};
  std::size_t next_ = 0;
};

bool join_agrees(const MotionFitSamples& samples, std::span<const std::size_t> before,
                 std::span<const std::size_t> after, double gate, RecentFits& fits) {
  // One fit per side, judging the other side's members nearest to the gap.
  const auto predicts = [&](std::span<const std::size_t> run, std::span<const std::size_t> probes) {
    return fit_predicts(samples, fits.of(run), probes, gate);
  };
  if (before.size() >= 2 && !predicts(before.last(std::min(JOIN_FIT_MEMBERS, before.size())),
                                      after.first(std::min(JOIN_PROBES, after.size())))) {
    return false;
  }
  if (after.size() >= 2 && !predicts(after.first(std::min(JOIN_FIT_MEMBERS, after.size())),
                                     before.last(std::min(JOIN_PROBES, before.size())))) {
    return false;
  }
  return true;
}

// A committed member list cut at every gap whose two sides are not one object's motion: the
// step across it must be one an Earth orbit makes, and each side's fit (its members nearest to
// the gap) must predict the other's under the join gate, however short the gap. Tracks grow by
// the tracker's own claim gate, which reaches as far as the fastest rate band carries a short
// track, so a track could take another object's detection or burst a frame or a minute later,
// degrees away. A single member that both sides reject while they agree across it is a stray
// detection: it is dropped and the run stays whole.
std::vector<std::vector<std::size_t>> split_at_disagreeing_joins(const MotionFitSamples& samples,
                                                                 const std::vector<Eigen::Vector3d>& observers,
                                                                 const std::vector<std::size_t>& members, double gate,
                                                                 double k) {
  const std::size_t n = members.size();
  std::vector<std::vector<std::size_t>> parts;
  if (n == 0) return parts;
  const std::span<const std::size_t> all(members);
  // Runs: stretches without a gap of more than three (lower) median cadences. A side's fit never
  // reaches past the end of its run, so that a run's members are judged by a fit of that run
  // alone, not by one that mixes in the next run's object.
  std::vector<double> gaps;
  gaps.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    const double gap = samples.times[members[i]] - samples.times[members[i - 1]];
    if (std::isfinite(gap) && gap > 0.0) gaps.push_back(gap);
  }
  std::vector<std::size_t> run_end(n, n);
  if (!gaps.empty()) {
    const std::size_t middle = (gaps.size() - 1) / 2;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(middle), gaps.end());
    const double join_gap = JOIN_CADENCES * gaps[middle];
    for (std::size_t i = n - 1; i > 0; --i) {
      const bool join = samples.times[members[i]] - samples.times[members[i - 1]] > join_gap;
      run_end[i - 1] = join ? i : run_end[i];
    }
  }
  const auto from = [&](std::size_t j) { return all.subspan(j, std::min(JOIN_FIT_MEMBERS, run_end[j] - j)); };
  RecentFits fits(samples);
  const auto one_object = [&](std::span<const std::size_t> before, std::span<const std::size_t> after) {
    return one_orbit_reaches(samples, observers, before.back(), after.front(), k) &&
           join_agrees(samples, before, after, gate, fits);
  };
  std::vector<std::size_t> current{members[0]};
  for (std::size_t j = 1; j < n; ++j) {
    const std::size_t kept = std::min(JOIN_FIT_MEMBERS, current.size());
    const std::span<const std::size_t> before(current.data() + current.size() - kept, kept);
    if (one_object(before, from(j))) {
      current.push_back(members[j]);
      continue;
    }
    // A stray is dropped only where a fit (two members on one side at least) carries the run
    // across it: two lone detections agree with anything, so dropping the middle of a trimmed
    // triple left a pair of two objects a frame apart and lost a third object's detection.
    const std::span<const std::size_t> beyond = j + 1 < run_end[j] ? from(j + 1) : std::span<const std::size_t>{};
    if (!beyond.empty() && (before.size() >= 2 || beyond.size() >= 2) && one_object(before, beyond)) continue;
    parts.push_back(std::move(current));
    current = {members[j]};
  }
  parts.push_back(std::move(current));
  return parts;
}

// The upper median of the positive gaps between consecutive members (nothing without one).
std::optional<double> median_cadence_of(const MotionFitSamples& samples, std::span<const std::size_t> members) {
  std::vector<double> gaps;
  gaps.reserve(members.size());
  for (std::size_t i = 1; i < members.size(); ++i) {
    const double gap = samples.times[members[i]] - samples.times[members[i - 1]];
    if (std::isfinite(gap) && gap > 0.0) gaps.push_back(gap);
  }
  if (gaps.empty()) return std::nullopt;
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return *middle;
}

// The idle limit of a track: the tracker's gap limit, or eight of its median cadences when less.
double idle_limit_of(const MotionFitSamples& samples, std::span<const std::size_t> members,
                     const RegimeCascadeParameters& p) {
  const auto cadence = median_cadence_of(samples, members);
  return cadence ? std::min(p.max_gap_seconds, CADENCE_IDLE_FACTOR * *cadence) : p.max_gap_seconds;
}

// The successor of each track of three or more members: the one track starting nearest after its
// end (within the idle limits of both) that one object's motion joins to it both ways; NONE when
// there is none, when two start at the same gap, or when another track chose the same one.
// Nothing when a stop was requested.
std::optional<std::vector<std::size_t>> chain_successors(const MotionFitSamples& samples,
                                                         const std::vector<Eigen::Vector3d>& observers,
                                                         const std::vector<std::vector<std::size_t>>& committed,
                                                         const RegimeCascadeParameters& p) {
  const double gate = JOIN_GATE_FACTOR * p.k_sigma_gate;
  const std::size_t count = committed.size();
  const auto time_of = [&](std::size_t d) { return samples.times[d]; };
  const auto idle_limit = [&](std::span<const std::size_t> members) { return idle_limit_of(samples, members, p); };
  // Tracks by start time.
  std::vector<std::size_t> long_tracks;
  for (std::size_t i = 0; i < count; ++i) {
    if (committed[i].size() >= 3) long_tracks.push_back(i);
  }
  std::vector<std::size_t> by_start = long_tracks;
  std::sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    const double ta = time_of(committed[a].front()), tb = time_of(committed[b].front());
    return ta != tb ? ta < tb : a < b;
  });
  // Each track's fits at its two ends and its idle limit, taken once: a crowded field holds
  // thousands of tracks within one idle limit of each other.
  std::vector<std::optional<GreatCircleMotionFit>> head_fit(count), tail_fit(count);
  std::vector<double> limits(count, 0.0);
  for (std::size_t i : long_tracks) {
    const std::span<const std::size_t> members(committed[i]);
    head_fit[i] = fit_great_circle_motion(samples, members.first(std::min(JOIN_FIT_MEMBERS, members.size())));
    tail_fit[i] = fit_great_circle_motion(samples, members.last(std::min(JOIN_FIT_MEMBERS, members.size())));
    limits[i] = idle_limit(committed[i]);
  }
  // The tracks starting at one instant, with an index of their first directions: a track's
  // successor must start where its own motion predicts (its first member within the join gate
  // of the track's tail fit), so each instant is searched only there, not over every track
  // that starts within the idle limit.
  struct Starts {
    double time;
    std::size_t begin, end;  // in `by_start`
    double floor;            // the largest noise floor of the first members
    SkyIndex index;
  };
  std::vector<Starts> instants;
  for (std::size_t i = 0; i < by_start.size();) {
    const double t = time_of(committed[by_start[i]].front());
    std::size_t j = i + 1;
    while (j < by_start.size() && time_of(committed[by_start[j]].front()) == t) ++j;
    Starts group{t, i, j, 0.0, {}};
    std::vector<Eigen::Vector3d> firsts(j - i);
    for (std::size_t x = i; x < j; ++x) {
      const std::size_t first = committed[by_start[x]].front();
      firsts[x - i] = samples.directions[first];
      group.floor = std::max(group.floor, samples.noise_floors[first]);
    }
    group.index.build(std::move(firsts));
    instants.push_back(std::move(group));
    i = j;
  }
  // The join test of `join_agrees` with those fits.
  const auto joins = [&](std::size_t a, std::size_t b) {
    const std::span<const std::size_t> before(committed[a]), after(committed[b]);
    return one_orbit_reaches(samples, observers, before.back(), after.front(), p.k_sigma_gate) &&
           fit_predicts(samples, tail_fit[a], after.first(std::min(JOIN_PROBES, after.size())), gate) &&
           fit_predicts(samples, head_fit[b], before.last(std::min(JOIN_PROBES, before.size())), gate);
  };
  // successor[a]: the one track starting nearest after a's end (within a's and its own idle
  // limit) that a joins; NONE when there is none or two at the same gap.
  std::vector<std::size_t> successor(count, NONE);
  for (std::size_t n = 0; n < long_tracks.size(); ++n) {
    if (parallel::stop_requested()) return std::nullopt;
    const std::size_t a = long_tracks[n];
    const double end = time_of(committed[a].back());
    const double limit = limits[a];
    auto it = std::upper_bound(instants.begin(), instants.end(), end,
                               [](double v, const Starts& group) { return v < group.time; });
    std::size_t best = NONE;
    bool tie = false;
    for (; it != instants.end() && it->time - end <= limit && best == NONE; ++it) {
      const double gap = it->time - end;
      const auto consider = [&](std::size_t position) {
        const std::size_t b = by_start[it->begin + position];
        if (gap > limits[b] || !joins(a, b)) return;
        if (best != NONE) {
          tie = true;
        } else {
          best = b;
        }
      };
      if (!tail_fit[a]) {
        for (std::size_t position = 0; position < it->end - it->begin; ++position) consider(position);
        continue;
      }
      // A track joins only where its first member lies within the tail fit's gate, so the strip
      // of the gate alone is visited; a fast track's cap around it held many tracks' starts.
      const ResidualStrip strip = studentized_residual_strip(*tail_fit[a], it->time, gate, it->floor,
                                                             JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                                             JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING);
      it->index.within_strip_only(strip.centre, strip.heading, strip.along, strip.cross, consider);
    }
    if (best != NONE && !tie) successor[a] = best;
  }
  // A track with two predecessors choosing it takes neither.
  std::vector<std::size_t> chosen_by(count, 0);
  for (std::size_t a : long_tracks) {
    if (successor[a] != NONE) ++chosen_by[successor[a]];
  }
  for (std::size_t a : long_tracks) {
    if (successor[a] == NONE) continue;
    if (chosen_by[successor[a]] != 1) successor[a] = NONE;
  }
  return successor;
}

// `items` grouped by their `position` (below `positions`), each group in its order in `items`:
// a counting sort, with `scratch` and `counts` kept by the caller for the next frame.
template <class Item>
void group_by_position(std::vector<Item>& items, std::size_t positions, std::vector<Item>& scratch,
                       std::vector<std::size_t>& counts) {
  counts.assign(positions + 1, 0);
  for (const Item& item : items) ++counts[item.position + 1];
  for (std::size_t i = 1; i <= positions; ++i) counts[i] += counts[i - 1];
  scratch.resize(items.size());
  for (const Item& item : items) scratch[counts[item.position]++] = item;
  items.swap(scratch);
}

// The options of one chain at one crowded frame (appended to `options` by `consider(position,
// options)`, which keeps only those under `gate`): at most `MAX_SEARCH_CANDIDATES`, those of
// least residual, looked up in the frame's `index` from the prediction outward; at most
// `CHANCE_GATE_CANDIDATES` where the gate would hold more than `CHANCE_GATE_COUNT` of the frame's
// `density` (detections a steradian). A detection must pass both sides' fits: the smaller of
// their strips holds every one.
template <class Option, class Consider>
void options_within_gate(const std::optional<GreatCircleMotionFit>& fit_before,
                         const std::optional<GreatCircleMotionFit>& fit_after, double t, double gate, double floor,
                         const SkyIndex& index, std::size_t frame_size, double density, std::vector<Option>& options,
                         Consider&& consider) {
  const auto strip_of = [&](const GreatCircleMotionFit& fit, double z) {
    return studentized_residual_strip(fit, t, z, floor, JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                      JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING);
  };
  const auto smaller_strip = [&](double z) {
    ResidualStrip strip = strip_of(fit_before ? *fit_before : *fit_after, z);
    if (fit_before && fit_after) {
      const ResidualStrip other = strip_of(*fit_after, z);
      if (std::isfinite(other.along * other.cross) && other.centre.allFinite() && other.heading.allFinite() &&
          !(strip.along * strip.cross <= other.along * other.cross)) {
        strip = other;
      }
    }
    return strip;
  };
  const auto search = [&](double z, std::vector<Option>& found) {
    const ResidualStrip strip = smaller_strip(z);
    index.within_strip_only(strip.centre, strip.heading, strip.along, strip.cross,
                            [&](std::size_t i) { consider(i, found); });
  };
  const ResidualStrip whole = smaller_strip(gate);
  // The gate is the ellipse within its strip: pi times the strip's half-length and half-width.
  const double area = std::numbers::pi * whole.along * whole.cross;
  const std::size_t bound = search_bound(density, area, frame_size);
  // A gate the frame would spread a few dozen over at most holds far fewer than its bound: grown
  // from a small part of it, it was only searched again and again. The options of one chain are
  // the same however the gate is searched, and their order is not read.
  const bool at_once = frame_size <= bound || bound == MAX_SEARCH_CANDIDATES;
  least_candidates(
      options, options.size(), gate, bound, at_once, search, [](const Option& o) { return o.z; },
      [](const Option& o) { return o.position; }, density * area);
}

// Every detection of `pending` (in time order) placed in the chain whose own motion next to it,
// from both sides where the chain has members, predicts it best under the join gate; `placed`
// marks those placed. A chain continues past its newest member onto a detection of a pair the
// tracker made (`paired`) only within the fit window, as the tracker itself continues a track: a
// chain's fit extrapolated further took a neighbour's detection minutes on, off its line by a
// hundred arcseconds that the model error of so long a reach allows, and broke that neighbour's
// own pair. Loose detections keep the longer reach, and so does a detection between or before a
// chain's members (pending detections are taken in time order, so a chain reaches back to its
// object's early detections only across the gap to its first member): an object of a sparse sky
// missed in a frame or two has its next detection only there. Yet a chain whose members next to
// its first are a straight line (too few epochs to show how its path bends) and that reaches back
// further than the fit window takes a detection only where no detection of its frame that takes
// part (`taking_part`, in time order: placed or not) lies nearer its motion. The tracker carried
// each chain forward as far as its own gates allowed, but nothing judged the reach back: a line
// of three detections, minutes back, gates a hundred arcseconds along its motion, wider than a
// group of objects moving alike stands apart. Such a chain took a neighbour's detection three
// minutes back where another detection of that frame lay nearer its motion, and the pieces the
// exchange later cut from the mix paired two objects. False when a stop was requested.
bool absorb_into_chains(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                        std::vector<std::vector<std::size_t>>& chained, const std::vector<std::size_t>& pending,
                        const std::vector<char>& paired, const std::vector<std::size_t>& taking_part,
                        const RegimeCascadeParameters& p, std::vector<char>& placed, std::size_t* visited) {
  const double gate = JOIN_GATE_FACTOR * p.k_sigma_gate;
  const auto time_of = [&](std::size_t d) { return samples.times[d]; };
  // Chains by time bin, over their span widened by their idle limit.
  constexpr double BIN = 60.0;
  // Frames of more pending detections than this are looked up in an index of their directions.
  constexpr std::size_t SCANNED_FRAME = 8;
  std::vector<double> limits(chained.size());
  std::vector<std::pair<long long, std::size_t>> bins;
  for (std::size_t c = 0; c < chained.size(); ++c) {
    limits[c] = idle_limit_of(samples, chained[c], p);
    const long long lo = static_cast<long long>(std::floor((time_of(chained[c].front()) - limits[c]) / BIN));
    const long long hi = static_cast<long long>(std::floor((time_of(chained[c].back()) + limits[c]) / BIN));
    for (long long b = lo; b <= hi; ++b) bins.emplace_back(b, c);
  }
  std::sort(bins.begin(), bins.end());
  // The detections of one frame are placed in turn, each in the chain that predicts it best of
  // those without a member at that instant. A chain that takes one has a member there, so the
  // others of the frame meet every other chain as the frame began: each chain's fits next to the
  // frame are taken once, and each looks up only the frame's detections within its gate.
  struct Option {
    std::size_t position;  // in the frame
    std::size_t chain;
    double z;
    std::size_t before_last, after_first;  // NONE where that side is empty
  };
  std::vector<Option> options;
  std::vector<std::size_t> window;
  std::vector<Eigen::Vector3d> directions;
  SkyIndex index;
  std::vector<char> took(chained.size(), 0);
  std::vector<std::size_t> took_chains, first_of;
  std::vector<Option> grouped;
  for (std::size_t a = 0; a < pending.size();) {
    if (parallel::stop_requested()) return false;
    const double t = time_of(pending[a]);
    std::size_t b = a + 1;
    while (b < pending.size() && time_of(pending[b]) == t) ++b;
    const std::span<const std::size_t> frame(pending.data() + a, b - a);
    const bool indexed = frame.size() > SCANNED_FRAME;
    double floor = 0.0;
    for (std::size_t m : frame) floor = std::max(floor, samples.noise_floors[m]);
    double density = 0.0;
    if (indexed) {
      directions.resize(frame.size());
      for (std::size_t i = 0; i < frame.size(); ++i) directions[i] = samples.directions[frame[i]];
      density = detections_per_steradian(directions);
      index.build(directions);
    }
    options.clear();
    const long long bin = static_cast<long long>(std::floor(t / BIN));
    auto it = std::lower_bound(bins.begin(), bins.end(), std::make_pair(bin, std::size_t{0}));
    // A fast chain's gate can cover a crowded frame: the flag is read for each chain.
    for (; it != bins.end() && it->first == bin; ++it) {
      if (parallel::stop_requested()) return false;
      const std::size_t c = it->second;
      const std::vector<std::size_t>& chain = chained[c];
      const auto after_it =
          std::lower_bound(chain.begin(), chain.end(), t, [&](std::size_t d, double v) { return time_of(d) < v; });
      if (after_it != chain.end() && time_of(*after_it) == t) continue;  // one detection per frame
      const std::size_t split = static_cast<std::size_t>(after_it - chain.begin());
      const std::span<const std::size_t> all(chain);
      std::span<const std::size_t> before = all.first(split), after = all.subspan(split);
      if (!before.empty() && t - time_of(before.back()) > limits[c]) before = {};
      if (!after.empty() && time_of(after.front()) - t > limits[c]) after = {};
      if (before.size() < 2 && after.size() < 2) continue;
      const bool past_window = after.empty() && t - time_of(before.back()) > p.fit_window_seconds;
      std::optional<GreatCircleMotionFit> fit_before, fit_after;
      if (before.size() >= 2) {
        fit_before = fit_great_circle_motion(samples, before.last(std::min(JOIN_FIT_MEMBERS, before.size())));
        if (!fit_before) continue;  // its residual is infinite: nothing passes
      }
      if (after.size() >= 2) {
        fit_after = fit_great_circle_motion(samples, after.first(std::min(JOIN_FIT_MEMBERS, after.size())));
        if (!fit_after) continue;
      }
      // Each side's studentized residual under the join's model error at this instant; a detection
      // off either side's circle by more than the gate allows is passed over before its place
      // along the circle is worked out.
      const auto at_instant = [&](const std::optional<GreatCircleMotionFit>& fit) {
        return fit ? std::optional<InstantResidual>(std::in_place, *fit, t - fit->reference_time,
                                                    JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                                    JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING)
                   : std::nullopt;
      };
      const auto residual_before = at_instant(fit_before), residual_after = at_instant(fit_after);
      const auto consider = [&](std::size_t i, std::vector<Option>& found) {
        if (visited != nullptr) ++*visited;
        const std::size_t m = frame[i];
        if (paired[m] && past_window) return;
        if ((residual_before && residual_before->surely_beyond(samples, m, gate, floor)) ||
            (residual_after && residual_after->surely_beyond(samples, m, gate, floor))) {
          return;
        }
        double z = 0.0;
        if (residual_before) z = std::max(z, (*residual_before)(samples, m));
        if (!(z <= gate)) return;  // the larger of the two residuals counts
        if (residual_after) z = std::max(z, (*residual_after)(samples, m));
        if (!(z <= gate)) return;
        found.push_back({i, c, z, before.empty() ? NONE : before.back(), after.empty() ? NONE : after.front()});
      };
      const std::size_t first_option = options.size();
      if (!indexed) {
        for (std::size_t i = 0; i < frame.size(); ++i) consider(i, options);
      } else {
        options_within_gate(fit_before, fit_after, t, gate, floor, index, frame.size(), density, options, consider);
      }
      const bool far_back =
          before.empty() && time_of(after.front()) - t > p.fit_window_seconds && fit_after->coefficient_count == 2;
      if (far_back && options.size() > first_option) {
        // The least residual of the frame's detections that take part; a detection further off
        // than the best option so far cannot lower it.
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t o = first_option; o < options.size(); ++o) least = std::min(least, options[o].z);
        const auto from = std::lower_bound(taking_part.begin(), taking_part.end(), t,
                                           [&](std::size_t d, double v) { return time_of(d) < v; });
        double frame_floor = 0.0;
        auto to = from;
        for (; to != taking_part.end() && time_of(*to) == t; ++to) {
          frame_floor = std::max(frame_floor, samples.noise_floors[*to]);
        }
        for (auto it = from; it != to; ++it) {
          const std::size_t d = *it;
          if ((residual_before && residual_before->surely_beyond(samples, d, least, frame_floor)) ||
              (residual_after && residual_after->surely_beyond(samples, d, least, frame_floor))) {
            continue;
          }
          double z = 0.0;
          if (residual_before) z = std::max(z, (*residual_before)(samples, d));
          if (residual_after) z = std::max(z, (*residual_after)(samples, d));
          least = std::min(least, z);
        }
        const auto kept = std::remove_if(options.begin() + static_cast<std::ptrdiff_t>(first_option), options.end(),
                                         [&](const Option& o) { return o.z > least; });
        options.erase(kept, options.end());
      }
    }
    // Each detection in turn (pending order) takes the chain of least residual among those still
    // free at this instant, the earlier chain of a tie, where an orbit reaches it from both sides.
    // The chains are visited in ascending order, so grouping the options by position (stably)
    // orders them by position and chain without comparing: a crowded frame holds millions.
    group_by_position(options, frame.size(), grouped, first_of);
    for (std::size_t c : took_chains) took[c] = 0;
    took_chains.clear();
    for (std::size_t o = 0; o < options.size();) {
      if (parallel::stop_requested_at(o)) return false;
      const std::size_t i = options[o].position;
      double best_z = std::numeric_limits<double>::infinity();
      std::size_t best = NONE;
      for (; o < options.size() && options[o].position == i; ++o) {
        const Option& option = options[o];
        if (took[option.chain] || !(option.z < best_z)) continue;
        const std::size_t m = frame[i];
        if (option.before_last != NONE && !one_orbit_reaches(samples, observers, option.before_last, m, p.k_sigma_gate))
          continue;
        if (option.after_first != NONE && !one_orbit_reaches(samples, observers, m, option.after_first, p.k_sigma_gate))
          continue;
        best_z = option.z;
        best = option.chain;
      }
      if (best == NONE) continue;
      const std::size_t m = frame[i];
      std::vector<std::size_t>& chain = chained[best];
      chain.insert(
          std::lower_bound(chain.begin(), chain.end(), t, [&](std::size_t d, double v) { return time_of(d) < v; }), m);
      placed[m] = 1;
      took[best] = 1;
      took_chains.push_back(best);
    }
    a = b;
  }
  return true;
}

// One object's pass can leave the bands in pieces: its slow stretch forms in a slow band, and
// the fast stretch before it, formed in a later band, ends where the detections the slow band
// took begin. And a detection a track's own motion passes through can be left out of it: taken
// by a pair of a slower band, or by nothing. Tracks of three or more members that follow one
// another within the tracker's idle limit and that one object's motion joins (the join test of
// the split below, both ways) are chained, each to its one nearest such neighbour both ways.
// Then every detection no such track holds (loose, or one of a shorter track, which then
// dissolves) goes to the track whose own motion next to it, from both sides where the track has
// members, predicts it best under the join gate. `committed` keeps its order; a chain takes the
// place of its first track. False when a stop was requested.
bool stitch_and_absorb(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
                       std::vector<std::vector<std::size_t>>& committed, const std::vector<std::size_t>& loose,
                       const std::vector<std::size_t>& taking_part, const RegimeCascadeParameters& p,
                       std::size_t* visited) {
  const std::size_t count = committed.size();
  const auto time_of = [&](std::size_t d) { return samples.times[d]; };
  const auto successors = chain_successors(samples, observers, committed, p);
  if (!successors) return false;
  const std::vector<std::size_t>& successor = *successors;
  std::vector<std::size_t> predecessor(count, NONE);
  for (std::size_t a = 0; a < count; ++a) {
    if (successor[a] != NONE) predecessor[successor[a]] = a;
  }
  std::vector<std::vector<std::size_t>> chained;
  std::vector<char> short_track(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (committed[i].size() < 3) {
      short_track[i] = 1;
      continue;
    }
    if (predecessor[i] != NONE) continue;
    std::vector<std::size_t> chain;
    for (std::size_t t = i; t != NONE; t = successor[t]) {
      chain.insert(chain.end(), committed[t].begin(), committed[t].end());
    }
    chained.push_back(std::move(chain));
  }
  // The detections to place: loose ones and the members of the shorter tracks, in time order.
  std::vector<std::size_t> pending = loose;
  for (std::size_t i = 0; i < count; ++i) {
    if (short_track[i]) pending.insert(pending.end(), committed[i].begin(), committed[i].end());
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [&](std::size_t a, std::size_t b) { return time_of(a) < time_of(b); });
  std::vector<char> paired(samples.times.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (short_track[i] && committed[i].size() == 2) {
      for (std::size_t m : committed[i]) paired[m] = 1;
    }
  }
  std::vector<char> placed(samples.times.size(), 0);
  if (!absorb_into_chains(samples, observers, chained, pending, paired, taking_part, p, placed, visited)) return false;
  // A pair within its noise is one object beyond doubt: its two detections never go to two
  // chains, and the pair stays whole instead. An object that stopped where another came to stand
  // frames later gave the first of its standing pair to the later one's standing run, which
  // predicts that spot across the frames between as well as it predicts its own, and the second
  // to its own run on.
  std::vector<std::size_t> chain_of(samples.times.size(), NONE);
  for (std::size_t c = 0; c < chained.size(); ++c) {
    for (std::size_t m : chained[c]) chain_of[m] = c;
  }
  std::vector<char> kept_whole(samples.times.size(), 0);
  bool any_kept = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!short_track[i] || committed[i].size() != 2) continue;
    const std::size_t a = committed[i][0], b = committed[i][1];
    if (!placed[a] || !placed[b] || chain_of[a] == chain_of[b]) continue;
    if (!fixes_no_rate(samples, a, b, p.k_sigma_gate)) continue;
    placed[a] = placed[b] = 0;
    kept_whole[a] = kept_whole[b] = 1;
    any_kept = true;
  }
  if (any_kept) {
    for (auto& chain : chained) std::erase_if(chain, [&](std::size_t m) { return kept_whole[m] != 0; });
  }
  // A shorter track keeps its members only when none was placed in a longer one.
  std::vector<std::vector<std::size_t>> out;
  out.reserve(count);
  std::vector<std::size_t> chain_at(count, NONE);
  std::size_t next_chain = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!short_track[i] && predecessor[i] == NONE) chain_at[i] = next_chain++;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (chain_at[i] != NONE) {
      out.push_back(std::move(chained[chain_at[i]]));
    } else if (short_track[i]) {
      bool intact = true;
      for (std::size_t m : committed[i]) intact = intact && !placed[m];
      if (intact) out.push_back(std::move(committed[i]));
    }
  }
  committed = std::move(out);
  return true;
}

// Outlier trimming, the interleave search and the gap split of one committed member list.
void split_interleaved_and_trim(const MotionFitSamples& samples, const std::vector<std::size_t>& members,
                                double max_gap, std::vector<std::vector<std::size_t>>& out) {
  std::vector<std::vector<std::size_t>> pieces =
      trim_outliers(members, [&](const std::vector<std::size_t>& piece, std::size_t m) {
        auto z = studentized_motion_residual(samples, piece, m);
        return z && !(*z <= OUTLIER_Z);
      });

  for (std::vector<std::size_t>& piece : pieces) {
    if (piece.size() >= 6) {
      if (auto survivors = interleave_survivors(samples, piece)) piece = readmit_own_motion(samples, piece, *survivors);
    }
    if (piece.empty()) continue;
    std::vector<std::size_t> current{piece[0]};
    for (std::size_t i = 1; i < piece.size(); ++i) {
      if (samples.times[piece[i]] - samples.times[piece[i - 1]] > max_gap) {
        out.push_back(std::move(current));
        current.clear();
      }
      current.push_back(piece[i]);
    }
    out.push_back(std::move(current));
  }
}

}  // namespace

std::vector<std::vector<std::size_t>> trim_outliers(const std::vector<std::size_t>& members,
                                                    const OutlierTest& outlier) {
  if (members.size() < 3) return {members};
  std::vector<std::vector<std::size_t>> pieces;
  std::vector<std::size_t> piece{members[0], members[1]};
  std::size_t i = 2;
  while (i < members.size()) {
    const std::size_t m = members[i];
    if (!outlier(piece, m)) {
      piece.push_back(m);
      ++i;
      continue;
    }
    const bool last = i + 1 >= members.size();
    if (!last && !outlier(piece, members[i + 1])) {
      ++i;  // an isolated outlier is dropped alone
      continue;
    }
    pieces.push_back(std::move(piece));
    piece = {m};
    if (!last) piece.push_back(members[i + 1]);
    i += 2;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::expected<std::vector<std::vector<std::size_t>>, Error> repair_tracks(
    const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
    const std::vector<std::vector<std::size_t>>& committed, const std::vector<std::size_t>& loose,
    const RegimeCascadeParameters& parameters, std::size_t* visited) {
  // Tracks cut where one object's motion does not join them, then chained where it does and
  // given the detections their motion passes through.
  std::vector<std::vector<std::size_t>> parts, segments;
  // Every detection that takes part, tracked or not, in time order.
  std::vector<std::size_t> taking_part = loose;
  for (const auto& members : committed) taking_part.insert(taking_part.end(), members.begin(), members.end());
  std::stable_sort(taking_part.begin(), taking_part.end(),
                   [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; });
  for (const auto& members : committed) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    for (auto& part : split_at_disagreeing_joins(samples, observers, members,
                                                 JOIN_GATE_FACTOR * parameters.k_sigma_gate, parameters.k_sigma_gate)) {
      parts.push_back(std::move(part));
    }
  }
  if (!stitch_and_absorb(samples, observers, parts, loose, taking_part, parameters, visited)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  for (const auto& part : parts) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    split_interleaved_and_trim(samples, part, parameters.max_gap_seconds, segments);
  }
  return segments;
}

}  // namespace nv::detail::cascade
