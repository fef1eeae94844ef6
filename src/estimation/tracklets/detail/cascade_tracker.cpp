#include "estimation/tracklets/detail/cascade_tracker.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/detail/cascade_storage.hpp"
#include "estimation/tracklets/detail/cascade_validity.hpp"
#include "estimation/tracklets/detail/straight_motion.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "math/angles.hpp"
#include "parallel/cancel.hpp"
#include "parallel/stoppable_sort.hpp"

namespace nv::detail::cascade {

namespace {

// Hypotheses per detection: bound the tentative tracks a claim may join.
constexpr std::size_t MAX_TENTATIVE_PER_DETECTION = 6;
// Pair births per seed and frame, and per detection. Two detections say nothing of which pair is
// one object, and ranked by implied rate alone a seed in a cluster of parallel objects smaller
// than one frame's motion pairs first with the objects trailing it: with three pairs a seed (and
// six a detection) its own next detection never became a hypothesis. Every pair a cluster of up
// to sixteen objects offers is kept; the bound stays for denser fields, where each pair of a fast
// band scans its whole reach in the next frame.
constexpr std::size_t MAX_PAIRS_PER_SEED = 16;
constexpr std::size_t MAX_PAIRS_PER_DETECTION = 16;
// Further guesses at its third member a pair keeps as tracks of their own, beyond the one it takes.
constexpr std::size_t MAX_THIRD_MEMBER_BRANCHES = 2;
// What leaving a detection out weighs against the residual of the tracks chosen at the end of a
// pass (a claim's normalised residual lies in [0, 1]).
constexpr double UNPLACED_DETECTION_WEIGHT = 0.5;
// The apparent acceleration, in squared rates, a triple's straightness allows beyond the noise
// (see `bent_triple`). A geostationary object's path on the sky is a small circle bending by
// about the tangent of its declination in squared rates, and a low pass over a few frames bends
// far less; the tracker's gate allows fifteen, which over two minutes at a geostationary rate
// let a pair's third member lie twenty sigma off its line.
constexpr double BENT_TRIPLE_ACCELERATION = 0.25;
// Rounds of improvement of the choice at the end of a pass.
constexpr int SELECTION_ROUNDS = 4;
// A detection's full tentative list gives a track up for a better one only when the better one's
// least-squares chi-square is lower by this much; a smaller margin let chance fits of three
// detections of a row of neighbours push out objects' own tracks at three arcseconds of noise.
constexpr double EVICTION_CHI_SQUARE_MARGIN = 6.0;
// The least-squares cost of a track looks at its newest members, at most this many.
constexpr std::size_t COST_MEMBERS = 8;
// A tentative track commits only when its score beats every competitor's by this fraction.
constexpr double COMMIT_MARGIN = 0.15;
// Frames after its birth in which a pair may take its third member: the next, or the one after
// when its object was missed in the next. Two detections say nothing of how the path bends, so
// the gate a pair predicts with grows as the square of the time ahead; in a stare of fast objects
// a frame apart it covered degrees after a few frames, and a pair of two objects' detections that
// found nothing in the next frames took a third object's detection there. Frames are counted only
// once two and a half of the pair's own steps have passed too, and only those that looked where
// its object would be: a survey sees a field again after frames of other fields.
constexpr std::size_t PAIR_REACH_FRAMES = 2;
// A frame holding no detection within this angle [rad] of a pair's prediction (or its gate, when
// wider) looked elsewhere, and does not count against the pair's reach.
constexpr double PAIR_LOOKED_ANGLE = 0.5 * std::numbers::pi / 180.0;
// Frames larger than this look candidates up in a declination index instead of scanning.
constexpr std::size_t INDEXED_FRAME = 8;
// A seed draws its pair candidates from the index in rings: the first this many gates of the
// noise wide (at least `MIN_RING` rad), each further one twice as wide.
constexpr double RING_FLOORS = 8.0;
constexpr double MIN_RING = 1e-7;

enum class TrackState { Tentative, Committed, Dropped };

using FitStore = SlotStore<GreatCircleMotionFit>;

// A track of a pass. It owns no memory of its own (its members' room and its fit live in the
// pass's stores), so the millions a crowded pass makes are freed a block at a time.
struct CascadeTrack {
  // The motion fit of its newest members while the track is open (in the pass's `FitStore`);
  // a track that can take no further member gives its slot back and keeps only `fitted`.
  std::uint32_t fit_slot = FitStore::NO_SLOT;
  bool fitted = false;  // whether its newest members had a motion fit
  std::optional<double> median_cadence;
  IndexList members;
  double last_time = 0.0;
  double residual_total = 0.0;
  std::size_t residual_count = 0;
  TrackState state = TrackState::Tentative;
  std::size_t claim_frame = NONE;  // the frame in which the track last claimed
  std::size_t pair_frame = NONE;   // the frame its pair births were counted in
  std::size_t pairs_in_frame = 0;
  bool spent = false;             // a single-detection seed that had its frame to pair in
  std::size_t born_frame = NONE;  // the frame a pair was born in
  std::size_t looked_frames = 0;  // frames since its birth that looked where a pair's object would be
  // A pair born after the first frame its seed's object could have moved to: a later band's
  // pass, without the detections earlier passes took from that frame, paired the seed with
  // whatever was left a minute on. Only a third member shows such a pair is one object.
  bool past_first_frame = false;
  // A pair born across a gap that took a third member too soon after it to belong to the run
  // before: its seed is no member of the run it grew with, and it commits without it.
  bool detached_seed = false;
  // What the newest claim added and the frame of the claim before, to take the claim back.
  double last_normalised = 0.0;
  std::size_t previous_claim_frame = NONE;

  double score() const { return residual_count == 0 ? 1.0 : residual_total / static_cast<double>(residual_count); }
};
static_assert(std::is_trivially_destructible_v<CascadeTrack>);

void refit_track_window(CascadeTrack& track, FitStore& fits, const MotionFitSamples& samples, double fit_window) {
  const auto& members = track.members;
  const double newest = samples.times[members.back()];
  std::size_t first = members.size() - 1;
  while (first > 0 && samples.times[members[first - 1]] >= newest - fit_window) --first;
  const std::span<const std::size_t> window(members.data() + first, members.size() - first);
  auto fit = window.size() >= 2 ? fit_great_circle_motion(samples, window) : std::nullopt;
  track.fitted = fit.has_value();
  if (fit) {
    if (track.fit_slot == FitStore::NO_SLOT) track.fit_slot = fits.take();
    fits[track.fit_slot] = *fit;
  } else if (track.fit_slot != FitStore::NO_SLOT) {
    fits.give(track.fit_slot);
    track.fit_slot = FitStore::NO_SLOT;
  }
  std::vector<double> gaps;
  gaps.reserve(window.size());
  // A detached seed is no member of the run the track follows: the gap to it would let the run
  // stay idle for as long again.
  for (std::size_t i = first == 0 && track.detached_seed ? 2 : 1; i < window.size(); ++i) {
    const double gap = samples.times[window[i]] - samples.times[window[i - 1]];
    if (std::isfinite(gap) && gap > 0.0) gaps.push_back(gap);
  }
  if (gaps.empty()) {
    track.median_cadence.reset();
  } else {
    sort_small(std::span<double>(gaps), std::less<double>());
    track.median_cadence = gaps[gaps.size() / 2];
  }
}

// Whether a pair born across a gap takes a member `step` seconds after its newest that starts a
// run of its own: the gap exceeds the idle limit of that step and of the sensor's own cadence
// (eight of the larger). The seed then belongs to no run of the detections after the gap, which
// the pair's fit carries whatever seed it started from. In bursts, every detection of a group's
// next burst lies within the rate band of a seed at the end of the burst before, so a seed's
// pairs grew with a neighbour's burst as readily as with its own object's; being longer, such a
// track beat the neighbour's own and took it. The sensor's cadence keeps a pair one frame apart
// whole where the next frame follows closely.
bool pair_bridges_idle(const CascadeTrack& track, const MotionFitSamples& samples, double step, double cadence) {
  const auto& m = track.members;
  return m.size() == 2 && samples.times[m[1]] - samples.times[m[0]] > CADENCE_IDLE_FACTOR * std::max(step, cadence);
}

std::span<const std::size_t> all_members(const CascadeTrack& track) {
  return {track.members.data(), track.members.size()};
}

// The members a track commits with: all but a detached seed.
std::span<const std::size_t> own_members(const CascadeTrack& track) {
  const std::span<const std::size_t> all = all_members(track);
  return track.detached_seed ? all.subspan(1) : all;
}

// The chi-square of uniform straight motion fitted to the newest members of a track (at most
// `COST_MEMBERS` with `extra`); zero below three detections.
double straight_motion_chi_square(const MotionFitSamples& samples, std::span<const std::size_t> members,
                                  std::size_t extra) {
  const std::size_t first = members.size() - std::min(members.size(), COST_MEMBERS - 1);
  const std::size_t n = members.size() - first + 1;
  if (n < 3) return 0.0;
  return fit_straight_motion(samples, n,
                             [&](std::size_t i) { return i + first < members.size() ? members[i + first] : extra; })
      .chi_square;
}

// The tracks of a pass, in blocks that never move. A crowded pass holds millions: a vector's
// growth moved them all at once, for seconds in which no stop was noticed (with twice the
// memory meanwhile). Tracks own no memory, so a block is freed in one call.
class TrackStore {
 public:
  CascadeTrack& operator[](std::size_t i) { return blocks_[Blocks::block_of(i)][Blocks::offset_of(i)]; }
  const CascadeTrack& operator[](std::size_t i) const { return blocks_[Blocks::block_of(i)][Blocks::offset_of(i)]; }
  std::size_t size() const { return size_; }
  void push_back(CascadeTrack&& track) {
    if (Blocks::block_of(size_) == blocks_.size()) {
      blocks_.push_back(std::make_unique<CascadeTrack[]>(Blocks::size_of(blocks_.size())));
    }
    (*this)[size_++] = std::move(track);
  }
  // The blocks stay for the next pass, as a vector keeps its capacity.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i] = CascadeTrack{};
    size_ = 0;
  }

 private:
  using Blocks = GrowingBlocks<64, 4096>;
  std::vector<std::unique_ptr<CascadeTrack[]>> blocks_;
  std::size_t size_ = 0;
};

class Cascade {
 public:
  Cascade(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
          const RegimeCascadeParameters& p, std::size_t* visited, std::size_t* pair_visited)
      : visited_(visited),
        pair_visited_(pair_visited),
        samples_(samples),
        observers_(observers),
        p_(p),
        max_rate_(std::max(p.rate_bands.front(), p.rate_bands.back())),
        assigned_(samples.times.size(), NONE),
        tentative_(samples.times.size()),
        holder_(samples.times.size(), NONE),
        first_seen_(samples.times.size(), std::numeric_limits<double>::infinity()) {}

  // The cap of each frame of `live` (every detection taking part, in time order).
  void map_frames(const std::vector<std::size_t>& live) {
    frame_caps_.clear();
    cap_of_.assign(samples_.times.size(), 0);
    for (std::size_t a = 0; a < live.size();) {
      std::size_t b = a + 1;
      while (b < live.size() && samples_.times[live[b]] == samples_.times[live[a]]) ++b;
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (std::size_t i = a; i < b; ++i) {
        if (samples_.directions[live[i]].allFinite()) sum += samples_.directions[live[i]];
      }
      // Without a finite direction (or with directions all round the sky) the frame counts as
      // looking everywhere.
      FrameCap cap;
      if (sum.norm() > 0.0) {
        cap.centre = sum.normalized();
        cap.radius = 0.0;
        for (std::size_t i = a; i < b; ++i) {
          const Eigen::Vector3d& u = samples_.directions[live[i]];
          if (u.allFinite()) cap.radius = std::max(cap.radius, angle_between(cap.centre, u));
        }
      }
      cap.time = samples_.times[live[a]];
      cap.step = frame_caps_.empty() ? 0.0 : cap.time - frame_caps_.back().time;
      for (std::size_t i = a; i < b; ++i) cap_of_[live[i]] = static_cast<std::uint32_t>(frame_caps_.size());
      frame_caps_.push_back(cap);
      a = b;
    }
  }

  // One pass of band `band` over the live detections (in time order); returns the committed
  // member lists in track-creation order.
  std::expected<std::vector<std::vector<std::size_t>>, Error> run_pass(double band,
                                                                       const std::vector<std::size_t>& live,
                                                                       bool last_band) {
    tracks_.clear();
    set_aside_.clear();
    tentative_track_.clear();
    member_room_.reset();
    fits_.clear();
    open_.clear();
    waiting_.clear();
    claimed_costs_.clear();
    cost_frame_ = NONE;
    for (std::size_t d : live) {
      assigned_[d] = NONE;
      tentative_[d].clear();
    }
    frame_cadence_ = sensor_cadence(live);
    std::size_t frame_number = 0;
    for (std::size_t a = 0; a < live.size(); ++frame_number) {
      // A frame of a crowded field takes tens of milliseconds: look at the flag every frame.
      if (parallel::stop_requested()) {
        return std::unexpected(Error::failure("interrupted"));
      }
      std::size_t b = a + 1;
      while (b < live.size() && samples_.times[live[b]] == samples_.times[live[a]]) ++b;
      if (!process_frame(band, std::span<const std::size_t>(live.data() + a, b - a), frame_number)) {
        return std::unexpected(Error::failure("interrupted"));
      }
      a = b;
    }
    std::vector<std::size_t> all(tracks_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    commit_tracks(all, false, last_band, NONE);
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
      const IndexList& members = tracks_[t].members;
      if (tracks_[t].state == TrackState::Committed) out.emplace_back(members.begin(), members.end());
    }
    return out;
  }

  // The members of the bent triples the last pass dropped at its end (see `bent_triple`), in any
  // order and perhaps taken by a committed track too. That pass weighed each against every track
  // it could join. Searched again by a faster band, a bent triple formed again where its rivals
  // were gone and committed within a frame, and its detections seeded chance tracks across the
  // faster bands' wider reach: in a field of unrelated detections the later passes looked at
  // half as many detections again. They sit out the later passes, left to the stages after the
  // tracker, which see every detection it did not place.
  std::span<const std::size_t> set_aside() const { return set_aside_; }

 private:
  // The upper median of the positive steps between the frames of `live` (time order); zero
  // without one.
  double sensor_cadence(const std::vector<std::size_t>& live) const {
    std::vector<double> steps;
    for (std::size_t i = 1; i < live.size(); ++i) {
      const double step = samples_.times[live[i]] - samples_.times[live[i - 1]];
      if (std::isfinite(step) && step > 0.0) steps.push_back(step);
    }
    if (steps.empty()) return 0.0;
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
  }

  struct Candidate {
    double key;  // cost for continuations, implied rate for pairs
    std::size_t track;
    std::size_t position;  // in the frame
    double normalised = 0.0;
  };

  // A seed's pair candidates in one frame, drawn from the index ring by ring.
  struct PairSeed {
    std::size_t track = NONE;
    double elapsed = 0.0;  // since the seed's detection [s]
    double reach = 0.0;    // the band's reach [rad]
    double ring = 0.0;     // the radius of the next ring [rad]
    double drawn = 0.0;    // the highest implied rate of the rings drawn
    bool first = true;
    bool exhausted = false;
    std::vector<Candidate> found;  // the ring being taken, sorted
    std::size_t next = 0;
  };

  static bool candidate_less(const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.track != b.track) return a.track < b.track;
    return a.position < b.position;
  }

  // The frame positions within `radius` of direction `centre` (and perhaps a few more), from the
  // index when the frame has one, else every position; the order is unspecified.
  template <class Visit>
  void for_nearby(std::span<const std::size_t> frame, const Eigen::Vector3d& centre, double radius,
                  Visit&& visit) const {
    if (!indexed_) {
      for (std::size_t position = 0; position < frame.size(); ++position) visit(position);
      return;
    }
    index_.within(centre, radius, visit);
  }

  // Whether one object in an Earth orbit could show detections a and b.
  bool reachable(std::size_t a, std::size_t b) const {
    return one_orbit_reaches(samples_, observers_, a, b, p_.k_sigma_gate);
  }

  // Whether candidate c (of detection d) may still claim: its track is in `state` and has not
  // claimed in this frame, and neither the frame position nor the detection is taken.
  bool may_claim(const Candidate& c, std::size_t d, TrackState state, std::size_t frame_number) const {
    const CascadeTrack& track = tracks_[c.track];
    return track.state == state && !claimed_[c.position] && assigned_[d] == NONE && track.claim_frame != frame_number;
  }

  void claim(std::size_t t, std::size_t d, double time, double normalised, std::size_t frame_number) {
    CascadeTrack& track = tracks_[t];
    if (track.state == TrackState::Tentative &&
        pair_bridges_idle(track, samples_, time - track.last_time, frame_cadence_)) {
      track.detached_seed = true;
    }
    track.members.push_back(d, member_room_);
    track.last_time = time;
    track.last_normalised = std::isnan(normalised) ? 1.0 : std::clamp(normalised, 0.0, 1.0);
    track.residual_total += track.last_normalised;
    ++track.residual_count;
    track.previous_claim_frame = track.claim_frame;
    track.claim_frame = frame_number;
    refit_track_window(track, fits_, samples_, p_.fit_window_seconds);
  }

  // Takes back the claim track `t` made of its newest member in this frame; it may claim again.
  void unclaim(std::size_t t) {
    CascadeTrack& track = tracks_[t];
    track.members.pop_back();
    if (track.members.size() < 3) track.detached_seed = false;
    track.residual_total -= track.last_normalised;
    --track.residual_count;
    track.claim_frame = track.previous_claim_frame;
    track.last_time = samples_.times[track.members.back()];
    refit_track_window(track, fits_, samples_, p_.fit_window_seconds);
  }

  // Detection d's tentative list is full and track t wants d: of the listed tracks that claimed d
  // in this frame, the one whose members with d fit uniform motion worst by least squares gives d
  // up (and may claim another) when t with d fits better by the margin. Ranked by the running
  // fit's residual alone, a detection's slots went to neighbours' cheaper-looking tracks, and in
  // dense parallel clusters at a few sigma the object's own track never became a hypothesis.
  bool evict_for(std::size_t t, std::size_t d, std::size_t frame_number) {
    auto& list = tentative_[d];
    std::size_t worst = NONE;
    double worst_cost = -1.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const CascadeTrack& other = tracks_[list[i]];
      if (other.state != TrackState::Tentative || other.claim_frame != frame_number || other.members.back() != d) {
        continue;
      }
      const double cost = claimed_cost(list[i], frame_number);
      if (cost > worst_cost) {
        worst_cost = cost;
        worst = i;
      }
    }
    if (worst == NONE ||
        !(straight_motion_chi_square(samples_, all_members(tracks_[t]), d) < worst_cost - EVICTION_CHI_SQUARE_MARGIN)) {
      return false;
    }
    unclaim(list[worst]);
    list.erase_at(worst);
    return true;
  }

  // The least-squares cost of track `t` with the member it claimed in frame `frame_number` (its
  // newest), taken once: a detection's full list is weighed again for every later track that
  // wants it.
  double claimed_cost(std::size_t t, std::size_t frame_number) {
    const CascadeTrack& track = tracks_[t];
    const std::size_t d = track.members.back();
    if (cost_frame_ != frame_number) {
      claimed_costs_.clear();
      cost_frame_ = frame_number;
    }
    // A track claims a detection once a frame, so the track and its newest member name the cost.
    const auto [at, added] = claimed_costs_.try_emplace(t, d, 0.0);
    if (added || at->second.first != d) {
      const std::span<const std::size_t> before(track.members.data(), track.members.size() - 1);
      at->second = {d, straight_motion_chi_square(samples_, before, d)};
    }
    return at->second.second;
  }

  // The further guesses at a pair's third member (`branches_`, in cost order) become tracks of
  // their own: up to `MAX_THIRD_MEMBER_BRANCHES` a pair, where the detection's tentative list has
  // room.
  void branch_third_members(double time, std::span<const std::size_t> frame, std::size_t frame_number) {
    for (const Candidate& c : branches_) {
      const std::size_t d = frame[c.position];
      CascadeTrack& source = tracks_[c.track];
      if (source.pairs_in_frame >= MAX_THIRD_MEMBER_BRANCHES || tentative_[d].size() >= MAX_TENTATIVE_PER_DETECTION) {
        continue;
      }
      ++source.pairs_in_frame;  // a pair never seeds pairs, so the count is free for its branches
      const std::size_t a = source.members[0], b = source.members[1];
      const bool detached = pair_bridges_idle(source, samples_, time - source.last_time, frame_cadence_);
      const std::size_t t = new_track({a, b, d}, time);
      CascadeTrack& track = tracks_[t];
      track.detached_seed = detached;
      track.residual_total = std::isnan(c.normalised) ? 1.0 : std::clamp(c.normalised, 0.0, 1.0);
      track.residual_count = 1;
      track.claim_frame = frame_number;
      tentative_[a].push_back(t, tentative_room_);
      tentative_[b].push_back(t, tentative_room_);
      tentative_[d].push_back(t, tentative_room_);
    }
  }

  std::size_t new_track(std::initializer_list<std::size_t> members, double time) {
    CascadeTrack track;
    for (std::size_t m : members) track.members.push_back(m, member_room_);
    track.last_time = time;
    tracks_.push_back(std::move(track));
    tentative_track_.push_back(1);
    const std::size_t t = tracks_.size() - 1;
    if (tracks_[t].members.size() >= 2) refit_track_window(tracks_[t], fits_, samples_, p_.fit_window_seconds);
    open_.push_back(t);
    return t;
  }

  // False when a stop was requested: a frame of tens of thousands of detections takes seconds,
  // so its stages look at the flag as they go.
  bool process_frame(double band, std::span<const std::size_t> frame, std::size_t frame_number) {
    const double time = samples_.times[frame[0]];
    current_cap_ = cap_of_[frame[0]];
    prune(frame, time, frame_number);
    index_frame(frame);
    candidates_.clear();
    // A track's gate in a crowded frame holds thousands of detections: the flag is read for each.
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (parallel::stop_requested()) return false;
      add_continuations(open_[i], frame, time, frame_number, band);
    }
    sort_small(std::span<Candidate>(candidates_), candidate_less);
    claim_for_committed(frame, time, frame_number);
    claim_for_tentative(frame, time, frame_number);
    branch_third_members(time, frame, frame_number);
    if (parallel::stop_requested() || !birth_pairs(band, frame, time, frame_number)) return false;
    birth_singles(frame, time);
    if (parallel::stop_requested()) return false;
    commit_tracks(open_, true, false, frame_number, waiting_);
    return true;
  }

  // The open tracks without those dropped or idle, and without those that can take no further
  // member (they wait in `waiting_` while they may still commit in a frame); the tentative lists
  // of the frame's detections without tracks no longer tentative.
  void prune(std::span<const std::size_t> frame, double time, std::size_t frame_number) {
    // A track leaving the open and the waiting ones takes no further member: its fit is no longer
    // read.
    const auto close = [&](CascadeTrack& track) {
      if (track.fit_slot != FitStore::NO_SLOT) {
        fits_.give(track.fit_slot);
        track.fit_slot = FitStore::NO_SLOT;
      }
    };
    const auto idle = [&](const CascadeTrack& track) {
      return track.state == TrackState::Dropped || time - track.last_time > p_.max_gap_seconds;
    };
    std::erase_if(waiting_, [&](std::size_t t) {
      CascadeTrack& track = tracks_[t];
      const bool closed = track.state != TrackState::Tentative || idle(track);
      if (closed) close(track);
      return closed;
    });
    // In a crowded field each detection seeds many pairs, and a pair looks for its third member
    // only in the next frames; kept open for the whole idle limit, the pairs of earlier frames
    // were walked by every frame's searches and commitment though they could never change.
    std::erase_if(open_, [&](std::size_t t) {
      CascadeTrack& track = tracks_[t];
      if (idle(track)) {
        close(track);
        return true;
      }
      if (!grows_no_further(track, time, frame_number)) return false;
      if (may_commit_in_frame(track)) {
        waiting_.push_back(t);
      } else {
        close(track);
      }
      return true;
    });
    for (std::size_t d : frame) {
      tentative_[d].erase_if([&](std::size_t t) { return !tentative_track_[t]; });
    }
  }

  // Whether a track can take no member in this frame nor in any later one, nor seed a pair: it
  // fails a test of `add_continuations` or `birth_pairs` that time only makes surer, and nothing
  // but a claim changes the track.
  bool grows_no_further(const CascadeTrack& track, double time, std::size_t frame_number) const {
    if (track.state == TrackState::Dropped) return true;
    if (track.members.size() < 2) {
      // A seed of pairs that had its frame to pair in, or whose detection another track took.
      return track.state == TrackState::Tentative && (track.spent || assigned_[track.members[0]] != NONE);
    }
    if (track.fit_slot == FitStore::NO_SLOT) return true;
    if (young_pair_out_of_reach(track, time, frame_number)) return true;
    if (time - fits_[track.fit_slot].reference_time > p_.fit_window_seconds) return true;
    return track.median_cadence && idle_here(track.members.back(), time, CADENCE_IDLE_FACTOR * *track.median_cadence) >
                                       CADENCE_IDLE_FACTOR * *track.median_cadence;
  }

  // The seconds from detection d to `time` that the sensor spent on frames looking where d's
  // frame looked (see `looked_alike`), when they exceed `limit`; the whole time when it does not
  // (nothing is subtracted then). A survey's visits to other fields between two of a field's
  // frames are no idleness of its objects' tracks.
  double idle_here(std::size_t d, double time, double limit) const {
    double idle = time - samples_.times[d];
    if (!(idle > limit)) return idle;
    for (std::size_t f = current_cap_ + 1; f-- > 0 && frame_caps_[f].time > samples_.times[d];) {
      if (!caps_alike(cap_of_[d], f)) idle -= frame_caps_[f].step;
    }
    return idle;
  }

  // Whether a pair born in a frame has had its frames to take a third member in (see
  // `PAIR_REACH_FRAMES`).
  bool young_pair_out_of_reach(const CascadeTrack& track, double time, std::size_t frame_number) const {
    if (track.members.size() != 2 || track.born_frame == NONE || frame_number <= track.born_frame + PAIR_REACH_FRAMES) {
      return false;
    }
    const double step = samples_.times[track.members[1]] - samples_.times[track.members[0]];
    return track.looked_frames >= PAIR_REACH_FRAMES ||
           idle_here(track.members[1], time, (static_cast<double>(PAIR_REACH_FRAMES) + 0.5) * step) >
               (static_cast<double>(PAIR_REACH_FRAMES) + 0.5) * step;
  }

  // Whether a track that grows no further may still commit at the end of a frame, once its
  // competitors are gone (see `commit_tracks`); what this asks of it no longer changes.
  bool may_commit_in_frame(const CascadeTrack& track) const {
    return track.state == TrackState::Tentative && own_members(track).size() >= p_.min_obs_in_track && track.fitted &&
           !(track.members.size() == 2 && track.past_first_frame);
  }

  // Whether the frames of detections a and b looked at one place: the caps that hold their
  // detections lie apart by no more than their radii and `PAIR_LOOKED_ANGLE` or their radii
  // again, whichever is larger. A frame that missed an object of a group still looks at the
  // group, and two frames of a few unrelated detections of one field at their field; a survey's
  // frame of another field does not. The caps hold every detection that takes part, whatever
  // earlier passes took.
  bool looked_alike(std::size_t a, std::size_t b) const { return caps_alike(cap_of_[a], cap_of_[b]); }

  bool caps_alike(std::size_t i, std::size_t j) const {
    const FrameCap& x = frame_caps_[i];
    const FrameCap& y = frame_caps_[j];
    const double radii = x.radius + y.radius;
    return !(angle_between(x.centre, y.centre) > radii + std::max(PAIR_LOOKED_ANGLE, radii));
  }

  // Whether the frame of cap `f` looked where detection d was, as `caps_alike` judges two frames
  // with d as a cap of its own. A sensor of one site stepping between objects a degree apart
  // takes frames of one detection each that look alike by their caps to a frame holding several
  // objects; a seed spent by such a frame never paired with its own object's next detection.
  bool cap_looked_at(std::size_t f, std::size_t d) const {
    const FrameCap& x = frame_caps_[f];
    return !(angle_between(x.centre, samples_.directions[d]) > x.radius + std::max(PAIR_LOOKED_ANGLE, x.radius));
  }

  // The frame's largest noise floor, and its index of directions when it is large.
  void index_frame(std::span<const std::size_t> frame) {
    max_floor_ = 0.0;
    for (std::size_t d : frame) max_floor_ = std::max(max_floor_, samples_.noise_floors[d]);
    indexed_ = frame.size() > INDEXED_FRAME;
    if (indexed_) {
      std::vector<Eigen::Vector3d> directions(frame.size());
      for (std::size_t position = 0; position < frame.size(); ++position) {
        directions[position] = samples_.directions[frame[position]];
      }
      density_ = detections_per_steradian(directions);
      index_.build(std::move(directions));
    }
  }

  // The candidates (cost, track, frame position, normalised residual) of open track `t` in the
  // frame: the detections within its studentized gate.
  void add_continuations(std::size_t t, std::span<const std::size_t> frame, double time, std::size_t frame_number,
                         double band) {
    const double k = p_.k_sigma_gate;
    const double max_floor = max_floor_;
    const CascadeTrack& track = tracks_[t];
    if (track.members.size() < 2 || track.fit_slot == FitStore::NO_SLOT || track.state == TrackState::Dropped) return;
    const bool young_pair = track.members.size() == 2 && track.born_frame != NONE;
    if (young_pair_out_of_reach(track, time, frame_number)) return;
    const GreatCircleMotionFit& fit = fits_[track.fit_slot];
    if (time - fit.reference_time > p_.fit_window_seconds) return;
    if (track.median_cadence && idle_here(track.members.back(), time, CADENCE_IDLE_FACTOR * *track.median_cadence) >
                                    CADENCE_IDLE_FACTOR * *track.median_cadence) {
      return;
    }
    const std::size_t newest = track.members.back();
    const double dt = time - fit.reference_time;
    const double tau = dt / 60.0;
    const double p = fit.along_track_at(tau);
    const double h = fit.leverage(tau);
    const double rate = std::abs(fit.coefficients[1]) / 60.0;
    // The model error follows the track's own fitted motion whatever its length. A short track
    // allowed the fastest band's rate in every direction (tens of degrees a frame) made any third
    // detection fit a pair, so in a cluster of parallel objects smaller than one frame's motion a
    // pair of two objects gained a third member as cheaply as one object's pair did.
    const double q = std::min(7.5 * rate * rate * dt * dt, std::abs(rate * dt));
    // Two detections closer than their noise allows to tell apart (a burst's frames milliseconds
    // apart) fix no rate: the fit's rate is their noise, and its gate, widened by the leverage of
    // reaching far past so short a span, took any detection within dozens of sigma, so a pair of
    // one object grew into a line through two more. Such a pair reaches no further than a new
    // pair from its newest detection would in this band.
    const bool rateless = track.members.size() == 2 && fixes_no_rate(samples_, track.members[0], newest, k);
    const double reach = (rateless ? band : max_rate_) * (time - track.last_time) + k * samples_.noise_floors[newest];
    const Eigen::Vector3d& un = samples_.directions[newest];
    // The gate itself bounds how far from the prediction a candidate can lie: at most `along`
    // along the circle and `cross` off it. In a dense field that disc is far smaller than the
    // fastest band's reach, which every pair of every seed would otherwise scan.
    const double qa = q / k, qc = 0.3 * q / k;
    const double along = k * std::sqrt(qa * qa + (h + 1.0) * fit.sigma_along * fit.sigma_along + max_floor * max_floor);
    const double widest = (std::abs(p - fit.newest_along_track) + along) / std::max(fit.along_track_spread, 1e-9) + 1.0;
    const double cross =
        k * std::sqrt(qc * qc + max_floor * max_floor + widest * widest * fit.sigma_cross * fit.sigma_cross);
    const double disc = (along + cross) * (1.0 + 1e-9) + 1e-12;
    // A candidate within the gate lies within `along` of the prediction along the circle, so its
    // extrapolation weight is at most `widest` and its cross-track offset at most `cross`.
    const double widest_cross_squared = cross * cross * (1.0 + 1e-9) + 1e-24;
    const bool by_prediction = disc < reach + k * max_floor;
    const Eigen::Vector3d predicted = std::cos(p) * fit.e1 + std::sin(p) * fit.e2;
    const Eigen::Vector3d heading = std::cos(p) * fit.e2 - std::sin(p) * fit.e1;
    if (young_pair) {
      // A frame looked where the pair's object would be when it holds a detection near the
      // prediction; one of a field elsewhere (a survey stepping between fields) does not count.
      // The first such detection answers: a fast pair's radius spans much of a wide field.
      const double radius = std::max(PAIR_LOOKED_ANGLE, disc);
      const auto near = [&](std::size_t position) {
        return within_angle(predicted, samples_.directions[frame[position]], radius);
      };
      bool looked = false;
      if (indexed_) {
        looked = index_.any_within(predicted, radius, near);
      } else {
        for (std::size_t position = 0; position < frame.size() && !looked; ++position) looked = near(position);
      }
      if (looked) ++tracks_[t].looked_frames;
    }
    // The turn and orbit tests of the newest two members, made ready at the first candidate that
    // reaches them: a crowded frame puts dozens of candidates in one track's gate.
    std::optional<TurnFrom> turning;
    std::optional<OrbitMotionFrom> moves_on;
    const auto consider = [&](std::size_t position, std::vector<Candidate>& found) {
      if (visited_ != nullptr) ++*visited_;
      const std::size_t d = frame[position];
      const double sd = samples_.noise_floors[d];
      const Eigen::Vector3d& ud = samples_.directions[d];
      // The tests are cheapest first; a candidate must pass them all. Off the circle by more
      // than the widest cross-track gate fails the gate whatever its place along it.
      const double rc = std::asin(std::clamp(fit.pole.dot(ud), -1.0, 1.0));
      if (rc * rc > widest_cross_squared) return;
      const double lambda = p + math::wrap_delta_angle(std::atan2(fit.e2.dot(ud), fit.e1.dot(ud)) - p);
      const double ra = lambda - p;
      const double w = std::abs(lambda - fit.newest_along_track) / std::max(fit.along_track_spread, 1e-9) + 1.0;
      const double va = (h + 1.0) * fit.sigma_along * fit.sigma_along + sd * sd;
      const double vc = sd * sd + w * w * fit.sigma_cross * fit.sigma_cross;
      const double g = ra * ra / (qa * qa + va) + rc * rc / (qc * qc + vc);
      if (!(g <= k * k)) return;
      if (!within_angle(un, ud, reach + k * sd) || !reachable(newest, d)) return;
      // The gate widens with the track's own scatter and the model error of its own fitted rate,
      // so a track that took one stray detection (or a pair of two objects' detections) could
      // take any next one: in a field of fast movers a frame apart as far as they move, tracks
      // ran from object to object across the field. A detection the newest two members' motion
      // cannot turn to, as no object turns, is no candidate.
      if (!turning) turning.emplace(samples_, track.members[track.members.size() - 2], newest);
      if (turning->turns_off(d)) return;
      // Nor one that no orbit's motion makes of the newest two: three objects' detections lined
      // up at a degree a second and bending no more than a pass may, but as far away as those
      // objects are, ask for a pull beyond gravity or a speed beyond escape.
      if (!moves_on) {
        moves_on.emplace(sighting_of(samples_, observers_, track.members[track.members.size() - 2], k),
                         sighting_of(samples_, observers_, newest, k));
      }
      if (!(*moves_on)(sighting_of(samples_, observers_, d, k))) return;
      found.push_back({ra * ra / va + rc * rc / vc + std::log(va * vc), t, position, g / (k * k)});
    };
    // A gate over which the frame would spread more than a few unrelated detections keeps only
    // those of least residual, looked up from the prediction outward (see `search_bound`).
    const std::size_t bound =
        indexed_ && by_prediction ? search_bound(density_, std::numbers::pi * along * cross, frame.size()) : NONE;
    if (bound < MAX_SEARCH_CANDIDATES) {
      // The strip along the circle from the prediction that holds every detection of residual at
      // most z (as `along` and `cross` bound the whole gate).
      const auto search = [&](double z, std::vector<Candidate>& found) {
        const double along_z =
            z * std::sqrt(qa * qa + (h + 1.0) * fit.sigma_along * fit.sigma_along + max_floor * max_floor);
        const double widest_z =
            (std::abs(p - fit.newest_along_track) + along_z) / std::max(fit.along_track_spread, 1e-9) + 1.0;
        const double cross_z =
            z * std::sqrt(qc * qc + max_floor * max_floor + widest_z * widest_z * fit.sigma_cross * fit.sigma_cross);
        index_.within_strip_only(predicted, heading, along_z * (1.0 + 1e-9) + 1e-12, cross_z * (1.0 + 1e-9) + 1e-12,
                                 [&](std::size_t position) { consider(position, found); });
      };
      least_candidates(
          candidates_, candidates_.size(), k, bound, false, search,
          [k](const Candidate& c) { return k * std::sqrt(c.normalised); },
          [](const Candidate& c) { return c.position; }, density_ * std::numbers::pi * along * cross);
      return;
    }
    if (indexed_ && by_prediction) {
      // Along the circle the gate is long and narrow: its strip holds far fewer than its disc.
      index_.within_strip_only(predicted, heading, along * (1.0 + 1e-9) + 1e-12, cross * (1.0 + 1e-9) + 1e-12,
                               [&](std::size_t position) { consider(position, candidates_); });
      return;
    }
    // A gate wider than the reach of the newest member is searched within that reach, unless its
    // strip is smaller still: a fast chance track's gate across a wide field is long and narrow,
    // while the reach of the fastest band covers much of the field.
    const double reach_cap = reach + k * max_floor;
    if (indexed_ && !by_prediction && along + cross < 0.25 * std::numbers::pi &&
        4.0 * along * cross < std::numbers::pi * reach_cap * reach_cap) {
      index_.within_strip_only(predicted, heading, along * (1.0 + 1e-9) + 1e-12, cross * (1.0 + 1e-9) + 1e-12,
                               [&](std::size_t position) { consider(position, candidates_); });
      return;
    }
    for_nearby(frame, by_prediction ? predicted : un, by_prediction ? disc : reach_cap,
               [&](std::size_t position) { consider(position, candidates_); });
  }

  // A committed track takes the detection its members with it fit best by least squares. The
  // running fit's residual ranked a neighbour lined up along the motion a dozen sigma away above
  // the object's own detection, and the track took it.
  void claim_for_committed(std::span<const std::size_t> frame, double time, std::size_t frame_number) {
    claimed_.assign(frame.size(), 0);
    committed_candidates_.clear();
    for (const Candidate& c : candidates_) {
      if (tracks_[c.track].state != TrackState::Committed) continue;
      Candidate r = c;
      r.key = straight_motion_chi_square(samples_, all_members(tracks_[c.track]), frame[c.position]);
      committed_candidates_.push_back(r);
    }
    sort_small(std::span<Candidate>(committed_candidates_), candidate_less);
    std::size_t visited = 0;
    for (const Candidate& c : committed_candidates_) {
      if (parallel::stop_requested_at(visited++)) return;  // the frame reads the flag next
      const std::size_t d = frame[c.position];
      if (!may_claim(c, d, TrackState::Committed, frame_number)) continue;
      claimed_[c.position] = 1;
      assigned_[d] = c.track;
      claim(c.track, d, time, c.normalised, frame_number);
    }
  }

  // Tentative tracks claim in cost order where the detection's tentative list has room (or
  // gives up its worst); a pair that has just taken its third member keeps its further guesses.
  void claim_for_tentative(std::span<const std::size_t> frame, double time, std::size_t frame_number) {
    branches_.clear();
    std::size_t visited = 0;
    for (const Candidate& c : candidates_) {
      if (parallel::stop_requested_at(visited++)) return;  // the frame reads the flag next
      const std::size_t d = frame[c.position];
      if (!may_claim(c, d, TrackState::Tentative, frame_number)) {
        // A pair that has just taken its third member: another detection in its gate is another
        // guess at the same object's next position. Two detections tell neighbours lined up
        // along the motion apart by a few sigma at most, so the best guess is often the
        // neighbour's; then the object's own track never existed to compete for it.
        const CascadeTrack& track = tracks_[c.track];
        if (track.state == TrackState::Tentative && track.claim_frame == frame_number && track.members.size() == 3 &&
            track.residual_count == 1 && !claimed_[c.position] && assigned_[d] == NONE) {
          branches_.push_back(c);
        }
        continue;
      }
      auto& list = tentative_[d];
      const bool listed = std::find(list.begin(), list.end(), c.track) != list.end();
      if (list.size() >= MAX_TENTATIVE_PER_DETECTION && !listed && !evict_for(c.track, d, frame_number)) continue;
      if (!listed) list.push_back(c.track, tentative_room_);
      claim(c.track, d, time, c.normalised, frame_number);
    }
  }

  // Pair births from single-detection seeds. A seed pairs only within the first frame after it
  // that looked where it lies and holds a detection its object could have moved to (within the
  // fastest band's reach and an orbit's): its own object, seen in that frame, moved either within
  // this band's rate (the pair forms now) or faster (it forms in a later band). Kept open for the
  // whole idle limit, a seed whose object is too fast for the band paired, frames later, with
  // whatever other object's detection drifted within the band's rate of it.
  // False when a stop was requested.
  bool birth_pairs(double band, std::span<const std::size_t> frame, double time, std::size_t frame_number) {
    const double k = p_.k_sigma_gate;
    const double max_floor = max_floor_;
    seeds_.clear();
    spent_.clear();
    // In a crowded frame most detections near a seed are taken or hold their share of pairs, and
    // a seed whose near ones all do draws ring after ring across them: the pair searches pass
    // them over in the index instead. Neither claims nor assignments change here and the shares
    // only fill, so each seed still draws the same candidates. The frame's other searches see
    // every detection again once the births are done.
    struct RestoreOnExit {
      SkyIndex& index;
      ~RestoreOnExit() { index.restore(); }
    } restore_on_exit{index_};
    if (indexed_) {
      for (std::size_t position = 0; position < frame.size(); ++position) {
        const std::size_t d = frame[position];
        if (claimed_[position] || assigned_[d] != NONE || tentative_[d].size() >= MAX_PAIRS_PER_DETECTION) {
          index_.retire(position);
        }
      }
    }
    // A seed's rings in a crowded frame reach thousands of detections: the flag is read for each.
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (parallel::stop_requested()) return false;
      const std::size_t t = open_[i];
      const CascadeTrack& track = tracks_[t];
      if (track.state != TrackState::Tentative || track.members.size() != 1 || track.spent) continue;
      const std::size_t s = track.members[0];
      if (assigned_[s] != NONE) continue;
      const double elapsed = time - track.last_time;
      PairSeed seed;
      seed.track = t;
      seed.elapsed = elapsed;
      seed.reach = band * elapsed + k * samples_.noise_floors[s];
      // The first ring holds the detections a few noise floors away; each further ring doubles it.
      seed.ring = indexed_ ? std::max(RING_FLOORS * k * max_floor, MIN_RING) : std::numeric_limits<double>::infinity();
      bool seen = extend_pairs(seed, frame);
      if (!seen) {
        // Whether the frame holds a detection this seed's object could have moved to at all.
        const double any_reach = std::max(band, max_rate_) * elapsed + k * samples_.noise_floors[s];
        const Eigen::Vector3d& us = samples_.directions[s];
        // The fastest band reaches across a wide field: stop at the first such detection.
        const auto could_move_to = [&](std::size_t position) {
          const std::size_t d = frame[position];
          if (claimed_[position] || assigned_[d] != NONE) return false;
          return within_angle(us, samples_.directions[d], any_reach + k * samples_.noise_floors[d]) && reachable(s, d);
        };
        if (indexed_) {
          seen = index_.any_within(us, any_reach + k * max_floor, could_move_to);
        } else {
          for (std::size_t position = 0; position < frame.size() && !seen; ++position) seen = could_move_to(position);
        }
      }
      // A frame of a field elsewhere (a survey stepping between fields) says nothing of where the
      // seed's object went, though the fastest band reaches it: the seed waits for a frame that
      // looked where its own frame did, and where the seed itself lies. Spent by such a frame, a
      // seed never paired with its own object's next detection on the sensor's next visit to its
      // field.
      if (seen && looked_alike(s, frame[0]) && cap_looked_at(current_cap_, s)) {
        spent_.push_back(t);
        first_seen_[s] = std::min(first_seen_[s], time);
      }
      if (seed.next < seed.found.size()) seeds_.push_back(std::move(seed));
    }
    for (std::size_t t : spent_) tracks_[t].spent = true;
    // The seeds' candidates in ascending implied rate (then track, then frame position), each
    // seed's drawn ring by ring from the index as the seed goes on pairing: a seed stops at its
    // limit of pairs, so in a crowded frame it never looks past its nearest few detections.
    // Each entry keeps its seed's next candidate: the heap's comparisons read no seed.
    const auto later = [](const SeedHead& x, const SeedHead& y) { return candidate_less(y.next, x.next); };
    seed_heap_.resize(seeds_.size());
    for (std::size_t i = 0; i < seeds_.size(); ++i) seed_heap_[i] = {seeds_[i].found[seeds_[i].next], i};
    std::make_heap(seed_heap_.begin(), seed_heap_.end(), later);
    // Each pair born is fitted, and a seed drawing its next ring searches the index again: in a
    // crowded frame a few thousand of them take a second, so the flag is read for each.
    while (!seed_heap_.empty()) {
      if (parallel::stop_requested()) return false;
      std::pop_heap(seed_heap_.begin(), seed_heap_.end(), later);
      PairSeed& from = seeds_[seed_heap_.back().seed];
      const Candidate c = from.found[from.next++];
      const std::size_t d = frame[c.position];
      CascadeTrack& seed = tracks_[c.track];
      if (seed.pair_frame != frame_number) {
        seed.pair_frame = frame_number;
        seed.pairs_in_frame = 0;
      }
      if (seed.pairs_in_frame < MAX_PAIRS_PER_SEED && tentative_[d].size() <= MAX_PAIRS_PER_DETECTION - 1) {
        ++seed.pairs_in_frame;
        const std::size_t s = seed.members[0];
        const std::size_t t = new_track({s, d}, time);
        tracks_[t].past_first_frame = first_seen_[s] < time;
        tracks_[t].born_frame = frame_number;
        tentative_[s].push_back(t, tentative_room_);
        tentative_[d].push_back(t, tentative_room_);
        if (indexed_ && tentative_[d].size() >= MAX_PAIRS_PER_DETECTION) index_.retire(c.position);
      }
      // A seed at its limit takes no further pair in this frame. A candidate whose detection has
      // filled its share since it was drawn would only be passed over at its turn (shares only
      // fill): the seed goes on from the next one that may still pair.
      while (from.next < from.found.size() &&
             tentative_[frame[from.found[from.next].position]].size() >= MAX_PAIRS_PER_DETECTION) {
        ++from.next;
      }
      if (tracks_[c.track].pairs_in_frame < MAX_PAIRS_PER_SEED &&
          (from.next < from.found.size() || extend_pairs(from, frame))) {
        seed_heap_.back().next = from.found[from.next];
        std::push_heap(seed_heap_.begin(), seed_heap_.end(), later);
      } else {
        seed_heap_.pop_back();
      }
    }
    return true;
  }

  // Draws seed's next ring of pair candidates (free detections within the band's reach of it that
  // an orbit reaches, with an implied rate above the rings drawn before and at most the new
  // ring's), sorted, into `found`; false when no ring holds any before the reach is exhausted.
  bool extend_pairs(PairSeed& seed, std::span<const std::size_t> frame) {
    const double k = p_.k_sigma_gate;
    const std::size_t s = tracks_[seed.track].members[0];
    const Eigen::Vector3d& us = samples_.directions[s];
    const double limit = seed.reach + k * max_floor_;
    seed.found.clear();
    seed.next = 0;
    // A seed whose near detections are all taken draws ring after ring out to the fastest band's
    // reach, each across more of a crowded frame: the flag is read for each ring and every few
    // thousand detections visited. A stop leaves the seed without candidates; the caller then
    // reads the flag and gives the frame up.
    std::size_t visited = 0;
    bool stopped = false;
    while (seed.found.empty() && !seed.exhausted) {
      if (parallel::stop_requested()) return false;
      const double radius = std::min(seed.ring, limit);
      seed.exhausted = !(radius < limit);
      // Rings are bounded in implied rate, so that candidates of equal rate fall in one ring.
      const double low = seed.drawn;
      const double high = seed.exhausted ? std::numeric_limits<double>::infinity() : radius / seed.elapsed;
      const auto draw = [&](std::size_t position) {
        if (stopped || (parallel::stop_requested_at(visited++) && (stopped = true))) return;
        if (pair_visited_ != nullptr) ++*pair_visited_;
        const std::size_t d = frame[position];
        if (claimed_[position] || assigned_[d] != NONE) return;
        // A detection with its pairs' share of tentative tracks takes no further pair in this frame
        // (its list only grows while pairs are born): drawn, it would only be passed over.
        if (tentative_[d].size() >= MAX_PAIRS_PER_DETECTION) return;
        const double theta = angle_between(us, samples_.directions[d]);
        if (!(theta <= seed.reach + k * samples_.noise_floors[d])) return;
        const double rate = theta / seed.elapsed;
        if (!(rate > low || seed.first) || !(rate <= high) || !reachable(s, d)) return;
        seed.found.push_back({rate, seed.track, position});
      };
      // The index has retired the taken detections and those with their share (see `birth_pairs`).
      const double within = seed.exhausted ? limit : radius * (1.0 + 1e-9);
      if (indexed_) {
        index_.within_live(us, within, draw);
      } else {
        for (std::size_t position = 0; position < frame.size(); ++position) draw(position);
      }
      if (stopped) {
        seed.found.clear();
        return false;
      }
      seed.first = false;
      seed.drawn = high;
      seed.ring *= 2.0;
    }
    sort_small(std::span<Candidate>(seed.found), candidate_less);
    return !seed.found.empty();
  }

  // Every detection no committed track claimed and none holds starts a track of its own.
  void birth_singles(std::span<const std::size_t> frame, double time) {
    for (std::size_t position = 0; position < frame.size(); ++position) {
      const std::size_t d = frame[position];
      if (!claimed_[position] && assigned_[d] == NONE) new_track({d}, time);
    }
  }

  // Whether a track of three waits a frame for `other`, a pair born in this frame that shares a
  // member with it: only where the pair steps no longer than the track does and the track's three
  // detections lie off one great circle by more than their noise. Three detections of one object
  // lie on its path; a track that found its third member where the gate of two spans degrees
  // often does not, and the pair its third member's own object made may grow past it. A track on
  // its object's path went on alone: held back, clutter beside it took its next detection.
  bool holds_for_young_pair(const CascadeTrack& track, const CascadeTrack& other) const {
    const auto& m = track.members;
    if (m.size() != 3 || other.members.size() != 2 || track.fit_slot == FitStore::NO_SLOT) return false;
    double shortest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < m.size(); ++i) {
      shortest = std::min(shortest, samples_.times[m[i]] - samples_.times[m[i - 1]]);
    }
    const double pair_step = samples_.times[other.members[1]] - samples_.times[other.members[0]];
    return pair_step <= 1.5 * shortest && fits_[track.fit_slot].sigma_cross > 3.0 * samples_.noise_floors[m.back()];
  }

  // A track no motion fit supports (its members lie more than the fit window apart) is only
  // two detections close enough in angle for the band's rate; it commits only at the end of the
  // last band, once every band has had the chance to place those detections in a track a fit
  // supports. Committed earlier, such pairs of two neighbouring objects' detections steal the
  // start of both objects' tracks.
  //
  // Competing tracks are weighed by their length before their score. Three detections of three
  // parallel objects whose offsets happen to step evenly lie on a line as well as one object's
  // three do (better, often: a pair predicts its third member with the noise of both), but such
  // a track ends where the row of objects ends, while each object's own track goes on. So a
  // track waits while a competitor of as many members still grows (it claimed in this frame) or
  // one of more members exists, and at the end of a pass the longer of two competitors commits
  // first. `frame_number` is the frame just processed (NONE at the end of a pass).
  void commit_tracks(const std::vector<std::size_t>& list, bool margin, bool allow_unfitted, std::size_t frame_number,
                     const std::vector<std::size_t>& more = {}) {
    const std::size_t minimum = p_.min_obs_in_track;
    order_.clear();
    // At the end of a pass the list holds every track of the pass: hundreds of thousands in a
    // crowded field.
    std::size_t listed = 0;
    for (const auto* from : {&list, &more}) {
      for (std::size_t t : *from) {
        if (parallel::stop_requested_at(listed++)) return;
        const CascadeTrack& track = tracks_[t];
        if (track.state == TrackState::Tentative && own_members(track).size() >= minimum &&
            (allow_unfitted || track.fitted)) {
          order_.emplace_back(track.score(), t);
        }
      }
    }
    // Scores are finite and track indices distinct, so either order is total and a stable sort
    // that a stop can end part-way gives the order a plain sort gives; a crowded frame sorts
    // hundreds of thousands.
    if (margin) {
      if (!parallel::stable_sort_until_stopped(order_, std::less<>())) return;
    } else {
      // Longest first, then by score and track index.
      const bool sorted = parallel::stable_sort_until_stopped(order_, [&](const auto& a, const auto& b) {
        const std::size_t la = own_members(tracks_[a.second]).size(), lb = own_members(tracks_[b.second]).size();
        return la != lb ? la > lb : a < b;
      });
      if (!sorted) return;
      select_tracks();
    }
    // A stop leaves the commitment unfinished; the caller reads the flag and gives the call up.
    if (parallel::stop_requested()) return;
    // A track looks at every competitor for its members: the flag is read for each.
    for (const auto& [score, t] : order_) {
      if (parallel::stop_requested()) return;
      CascadeTrack& track = tracks_[t];
      if (track.state != TrackState::Tentative) continue;
      bool taken = false;
      for (std::size_t m : own_members(track)) taken = taken || assigned_[m] != NONE;
      if (taken) {
        drop(t);
        continue;
      }
      // A pair no third detection has tested is a guess between the detections in reach of its
      // seed; at the end of a pass it commits only when nothing else in reach competes for its
      // members. In a cluster whose objects lost detections to their neighbours, the pairs left
      // over joined two objects far apart as readily as one.
      if (track.members.size() == 2 && track.past_first_frame) continue;
      if (!margin && track.members.size() == 2 && competes_with_any(t)) continue;
      // Three detections that bend off one straight motion beyond their noise are one object
      // only if its path bends so; at the end of a pass nothing shows that it does, and the
      // triple commits nothing (see `bent_triple`). Its detections sit out the later bands'
      // passes (see `set_aside`).
      if (!margin && bent_triple(t)) {
        for (std::size_t m : own_members(track)) set_aside_.push_back(m);
        drop(t);
        continue;
      }
      // Only a competitor of as many members weighs by its score; a longer one, or one as long
      // that still grows, holds the track back; a shorter one has stopped, but for a pair born
      // in this frame beside a track of three: it has had no frame to grow in. A pair of two
      // objects' detections that took a third object's detection frames later committed over
      // the pair that object's own detection of the frame before had just made.
      const auto holds_back = [&](const CascadeTrack& other) {
        const std::size_t n = track.members.size();
        if (other.born_frame == frame_number && holds_for_young_pair(track, other)) return true;
        if (other.members.size() != n) return other.members.size() > n;
        if (n >= 3 && other.claim_frame == frame_number) return true;
        const double o = other.score();
        return score > o - COMMIT_MARGIN * std::max(std::abs(o), DBL_MIN);
      };
      // A pair without a residual of its own has the worst score there is: every competitor holds
      // it back. Most of a crowded frame's weighing is of such pairs.
      if (margin && (track.members.size() == 2 && track.residual_count == 0 ? competes_with_any(t)
                                                                            : has_competitor(t, holds_back))) {
        continue;
      }
      if (track.detached_seed) detach_seed(t);
      track.state = TrackState::Committed;
      tentative_track_[t] = 0;
      for (std::size_t m : track.members) {
        assigned_[m] = t;
        for (std::size_t x : tentative_[m]) {
          if (x != t && tentative_track_[x]) drop(x);
        }
        tentative_[m].clear();
      }
    }
  }

  // Track `t` without its seed (see `detached_seed`), which stays free for its own tracks.
  void detach_seed(std::size_t t) {
    CascadeTrack& track = tracks_[t];
    tentative_[track.members.front()].erase_value(t);
    track.members.erase_at(0);
    track.detached_seed = false;
    refit_track_window(track, fits_, samples_, p_.fit_window_seconds);
  }

  // At the end of a pass, the choice among competing tracks of three or more members (the head of
  // `order_`, longest first) that leaves the fewest detections out, each weighing
  // `UNPLACED_DETECTION_WEIGHT`, for the least residual: the greedy choice in that order, then
  // improved while a track left out, put in with the freed detections going greedily (in that
  // order) to the others left out, lowers that sum. Three detections of three parallel objects
  // whose offsets step evenly lie on a line as well as one object's three, often better; taken
  // first, a few such rows leave each object they cross a shorter track or none. The chosen
  // tracks move to the front of `order_`, in their order.
  void select_tracks() {
    const std::size_t longest = std::max<std::size_t>(p_.min_obs_in_track, 3);
    cand_.clear();
    std::size_t listed = 0;
    for (const auto& [score, t] : order_) {
      if (parallel::stop_requested_at(listed++)) return;
      if (own_members(tracks_[t]).size() < longest) break;
      if (bent_triple(t)) continue;  // it commits nothing at the end of a pass
      bool free = true;
      for (std::size_t m : own_members(tracks_[t])) free = free && assigned_[m] == NONE;
      if (free) cand_.push_back(t);
    }
    if (cand_.size() < 2) return;
    const std::size_t count = cand_.size();
    touching_.clear();
    for (std::size_t c = 0; c < count; ++c) {
      for (std::size_t m : own_members(tracks_[cand_[c]])) touching_.emplace_back(m, c);
    }
    std::sort(touching_.begin(), touching_.end());
    for (const auto& entry : touching_) holder_[entry.first] = NONE;
    chosen_.assign(count, 0);
    const auto fits = [&](std::size_t c) {
      for (std::size_t m : own_members(tracks_[cand_[c]])) {
        if (holder_[m] != NONE) return false;
      }
      return true;
    };
    const auto set_chosen = [&](std::size_t c, bool on) {
      chosen_[c] = on ? 1 : 0;
      for (std::size_t m : own_members(tracks_[cand_[c]])) holder_[m] = on ? c : NONE;
    };
    // The change of the sum when track c goes in or out.
    const auto weight = [&](std::size_t c) {
      const CascadeTrack& track = tracks_[cand_[c]];
      return track.residual_total - UNPLACED_DETECTION_WEIGHT * static_cast<double>(own_members(track).size());
    };
    for (std::size_t c = 0; c < count; ++c) {
      if (fits(c)) set_chosen(c, true);
    }
    for (int round = 0; round < SELECTION_ROUNDS; ++round) {
      bool improved = false;
      for (std::size_t c = 0; c < count; ++c) {
        // A crowded frame holds thousands of candidates over several rounds; a stop leaves the
        // order as it was, and the commitment that follows gives the pass up.
        if (parallel::stop_requested_at(c)) return;
        if (chosen_[c]) continue;
        removed_.clear();
        for (std::size_t m : own_members(tracks_[cand_[c]])) {
          const std::size_t h = holder_[m];
          if (h != NONE && std::find(removed_.begin(), removed_.end(), h) == removed_.end()) removed_.push_back(h);
        }
        double change = weight(c);
        for (std::size_t h : removed_) {
          change -= weight(h);
          set_chosen(h, false);
        }
        set_chosen(c, true);
        added_.clear();
        for (std::size_t h : removed_) {
          for (std::size_t m : own_members(tracks_[cand_[h]])) {
            auto it = std::lower_bound(touching_.begin(), touching_.end(), std::make_pair(m, std::size_t{0}));
            for (; it != touching_.end() && it->first == m; ++it) {
              if (!chosen_[it->second]) added_.push_back(it->second);
            }
          }
        }
        std::sort(added_.begin(), added_.end());
        added_.erase(std::unique(added_.begin(), added_.end()), added_.end());
        std::size_t kept = 0;
        for (std::size_t x : added_) {
          if (!fits(x)) continue;
          set_chosen(x, true);
          change += weight(x);
          added_[kept++] = x;
        }
        added_.resize(kept);
        if (change < -1e-9) {
          improved = true;
          continue;
        }
        for (std::size_t x : added_) set_chosen(x, false);
        set_chosen(c, false);
        for (std::size_t h : removed_) set_chosen(h, true);
      }
      if (!improved) break;
    }
    // The chosen first, in their order; then the rest of `order_` as it was (`cand_` follows it).
    std::vector<std::pair<double, std::size_t>> rest;
    std::size_t front = 0;
    for (std::size_t i = 0, c = 0; i < order_.size(); ++i) {
      const bool candidate = c < count && order_[i].second == cand_[c];
      if (candidate && chosen_[c]) {
        order_[front++] = order_[i];
      } else {
        rest.push_back(order_[i]);
      }
      if (candidate) ++c;
    }
    std::copy(rest.begin(), rest.end(), order_.begin() + static_cast<std::ptrdiff_t>(front));
  }

  // Whether track `t` is three detections whose uniform straight motion shows more chi-square
  // than the gate allows under their declared noise widened by the bend of an apparent
  // acceleration of `BENT_TRIPLE_ACCELERATION` squared rates over their span (the sagitta of
  // that parabola, for every detection alike). A pair takes its third member under the model
  // error of the tracker's gate, which at a geostationary rate and two minutes on spans a
  // hundred arcseconds along its line: a pair took a neighbour's detection twenty sigma off its
  // line as readily as its own object's. Such a triple weighed in the end-of-pass choice as a
  // placement of three detections, and the choice gave up one object's straight triple for two
  // mixed triples that left three fewer out. Three detections cannot tell so sharp a bend from
  // another object's detection; left to pairs and singles they cost far less than a join of two
  // objects.
  bool bent_triple(std::size_t t) const {
    const std::span<const std::size_t> members = own_members(tracks_[t]);
    if (members.size() != 3) return false;
    const auto at = [&](std::size_t i) { return members[i]; };
    const StraightMotion fit = fit_straight_motion(samples_, 3, at);
    double floor = 0.0;
    for (std::size_t m : members) floor = std::max(floor, samples_.noise_floors[m]);
    const double span = samples_.times[members[2]] - samples_.times[members[0]];
    const double rate = fit.rate.norm() / 60.0;  // [rad/s]
    const double bend = BENT_TRIPLE_ACCELERATION * rate * rate * span * span / 8.0;
    // No less than the chi-square under the widened noise: the largest floor scales every term.
    const double scaled = fit.chi_square * floor * floor / (floor * floor + bend * bend);
    return scaled > allowed_chi_square(3, p_.k_sigma_gate);
  }

  void drop(std::size_t t) {
    tracks_[t].state = TrackState::Dropped;
    tentative_track_[t] = 0;
  }

  // Whether another tentative track of at least the minimum length shares a member of track `t`
  // (a track in a detection's tentative list has two members at least); the scan stops at the
  // first. A crowded frame weighs hundreds of thousands of pairs against their competitors, and
  // reading the whole track of each competitor was most of the commitment's time.
  bool competes_with_any(std::size_t t) const {
    if (p_.min_obs_in_track > 2) return has_competitor(t, [](const CascadeTrack&) { return true; });
    for (std::size_t m : tracks_[t].members) {
      for (std::size_t x : tentative_[m]) {
        if (x != t && tentative_track_[x]) return true;
      }
    }
    return false;
  }

  // Whether another tentative track of at least the minimum length shares a member of track `t`
  // and satisfies `test`; the scan stops at the first such track.
  template <class Test>
  bool has_competitor(std::size_t t, Test test) const {
    for (std::size_t m : tracks_[t].members) {
      for (std::size_t x : tentative_[m]) {
        if (x == t || !tentative_track_[x]) continue;
        const CascadeTrack& other = tracks_[x];
        if (other.members.size() < p_.min_obs_in_track) continue;
        if (test(other)) return true;
      }
    }
    return false;
  }

  std::size_t* visited_;       // the detections the searches for next members looked at, when counted
  std::size_t* pair_visited_;  // the detections the seeds' pair searches looked at, when counted
  const MotionFitSamples& samples_;
  const std::vector<Eigen::Vector3d>& observers_;
  const RegimeCascadeParameters& p_;
  double max_rate_;
  TrackStore tracks_;
  std::vector<char> tentative_track_;  // whether each track is tentative, read apart from the track
  std::vector<std::size_t> open_;
  // The tentative tracks that take no further member but may still commit at the end of a frame.
  std::vector<std::size_t> waiting_;
  std::vector<std::size_t> assigned_;
  // Room for the members of this pass's tracks, and their fits.
  ListPool member_room_;
  FitStore fits_;
  // The tentative tracks holding each detection, and room for the longer of these lists.
  std::vector<IndexList> tentative_;
  ListPool tentative_room_;
  std::vector<Candidate> candidates_;
  std::vector<char> claimed_;
  std::vector<std::size_t> spent_;
  SkyIndex index_;
  bool indexed_ = false;
  double density_ = 0.0;  // the frame's detections a steradian
  std::vector<PairSeed> seeds_;
  // A seed with candidates left, by its next one.
  struct SeedHead {
    Candidate next;
    std::size_t seed;
  };
  std::vector<SeedHead> seed_heap_;
  double max_floor_ = 0.0;  // the largest noise floor of the frame
  // The caps that hold the detections of each frame of every detection taking part (centre,
  // radius [rad]), and the cap of each detection's frame.
  struct FrameCap {
    Eigen::Vector3d centre = Eigen::Vector3d::UnitX();
    double radius = std::numbers::pi;
    double time = 0.0;  // [s]
    double step = 0.0;  // from the frame before [s]
  };
  std::vector<FrameCap> frame_caps_;
  std::vector<std::uint32_t> cap_of_;
  std::size_t current_cap_ = 0;  // the cap of the frame being processed
  double frame_cadence_ = 0.0;   // the sensor's median step between frames in this pass
  std::vector<std::pair<double, std::size_t>> order_;
  std::vector<Candidate> branches_;
  // The least-squares costs of this frame's claims weighed by evictions: track -> (member, cost).
  std::unordered_map<std::size_t, std::pair<std::size_t, double>> claimed_costs_;
  std::size_t cost_frame_ = NONE;
  // The continuations of committed tracks, ranked by their least-squares fit.
  std::vector<Candidate> committed_candidates_;
  // The end-of-pass selection: candidates, (detection, candidate) pairs, the chosen flags, the
  // candidate holding each detection, and the candidates a trial move takes out and puts in.
  std::vector<std::size_t> cand_;
  std::vector<std::pair<std::size_t, std::size_t>> touching_;
  std::vector<char> chosen_;
  std::vector<std::size_t> holder_;
  std::vector<std::size_t> removed_, added_;
  // The time of the first frame (of any pass) in which each seed saw a detection its object
  // could have moved to.
  std::vector<double> first_seen_;
  // The members of the bent triples dropped at the end of the pass (see `set_aside`).
  std::vector<std::size_t> set_aside_;
};

}  // namespace

std::expected<std::vector<std::vector<std::size_t>>, Error> track_in_bands(
    const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
    const RegimeCascadeParameters& parameters, std::vector<std::size_t>& live, std::size_t* visited,
    std::size_t* pair_visited) {
  Cascade cascade(samples, observers, parameters, visited, pair_visited);
  std::vector<std::vector<std::size_t>> committed;
  std::vector<char> held(samples.times.size(), 0), aside(samples.times.size(), 0);
  cascade.map_frames(live);
  // The detections each pass works on: those no earlier pass placed or set aside (`live` keeps
  // the ones set aside, for the stages after the tracker).
  std::vector<std::size_t> open = live;
  for (std::size_t b = 0; b < parameters.rate_bands.size(); ++b) {
    auto pass = cascade.run_pass(parameters.rate_bands[b], open, b + 1 == parameters.rate_bands.size());
    if (!pass) return std::unexpected(std::move(pass.error()));
    for (auto& members : *pass) {
      for (std::size_t m : members) held[m] = 1;
      committed.push_back(std::move(members));
    }
    for (std::size_t m : cascade.set_aside()) aside[m] = 1;
    std::erase_if(live, [&](std::size_t d) { return held[d] != 0; });
    std::erase_if(open, [&](std::size_t d) { return held[d] != 0 || aside[d] != 0; });
    if (open.empty()) break;
  }
  return committed;
}

}  // namespace nv::detail::cascade
