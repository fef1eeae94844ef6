#include "estimation/tracklets/regime_cascade.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/orbital_reach.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "math/angles.hpp"
#include "parallel/cancel.hpp"

namespace nv {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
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
// A track idle for more than this many median cadences has lost its object.
constexpr double CADENCE_IDLE_FACTOR = 8.0;
// A committed track keeps a member whose studentized residual is at most this.
constexpr double OUTLIER_Z = 30.0;
// Duplicates: the same epoch within this many summed noise floors. Two reports of one detection
// agree far better than the noise; at three summed floors (six sigma) the detection of a second
// object a few sigma from the first was dropped as well, and its object's track then took a
// neighbour's detection in that frame.
constexpr double DUPLICATE_SIGMAS = 0.5;
// Further guesses at its third member a pair keeps as tracks of their own, beyond the one it takes.
constexpr std::size_t MAX_THIRD_MEMBER_BRANCHES = 2;
// What leaving a detection out weighs against the residual of the tracks chosen at the end of a
// pass (a claim's normalised residual lies in [0, 1]).
constexpr double UNPLACED_DETECTION_WEIGHT = 0.5;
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
// Frames larger than this look candidates up in a declination index instead of scanning.
constexpr std::size_t INDEXED_FRAME = 8;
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
// A straight-line run predicts across a join with the model error of an apparent acceleration of
// twice its squared rate (about the most a pass shows) rather than the tracker's fifteen times,
// and never more than an eighth of the distance it travels.
constexpr double JOIN_LINE_MODEL_DIVISOR = 7.5;
// A quadratic follows the curvature; what it misses is far smaller.
constexpr double JOIN_QUADRATIC_MODEL_DIVISOR = 30.0;
// The join gate multiplies the noise; the model error of the motion across a gap is a bound on
// how far the path can bend, and widening it by the whole gate let a track take another object's
// detection a frame later and half a degree off. It is widened by this much instead.
constexpr double JOIN_MODEL_TIGHTENING = 2.0;

enum class TrackState { Tentative, Committed, Dropped };

struct CascadeTrack {
  std::optional<GreatCircleMotionFit> fit;
  std::optional<double> median_cadence;
  std::vector<std::size_t> members;
  double last_time = 0.0;
  double residual_total = 0.0;
  std::size_t residual_count = 0;
  TrackState state = TrackState::Tentative;
  std::size_t claim_frame = NONE;  // the frame in which the track last claimed
  std::size_t pair_frame = NONE;   // the frame its pair births were counted in
  std::size_t pairs_in_frame = 0;
  bool spent = false;  // a single-detection seed that had its frame to pair in
  // What the newest claim added and the frame of the claim before, to take the claim back.
  double last_normalised = 0.0;
  std::size_t previous_claim_frame = NONE;

  double score() const { return residual_count == 0 ? 1.0 : residual_total / static_cast<double>(residual_count); }
};

double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

double declination_of(const Eigen::Vector3d& u) { return std::asin(std::clamp(u.z(), -1.0, 1.0)); }

void refit_track_window(CascadeTrack& track, const MotionFitSamples& samples, double fit_window) {
  const auto& members = track.members;
  const double newest = samples.times[members.back()];
  std::size_t first = members.size() - 1;
  while (first > 0 && samples.times[members[first - 1]] >= newest - fit_window) --first;
  const std::span<const std::size_t> window(members.data() + first, members.size() - first);
  track.fit = window.size() >= 2 ? fit_great_circle_motion(samples, window) : std::nullopt;
  std::vector<double> gaps;
  gaps.reserve(window.size());
  for (std::size_t i = 1; i < window.size(); ++i) {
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

// Whether one object in an Earth orbit could show detections a and b from their observers: the
// directions' noise (k sigma) widens the test. The fastest rate band lets a short track reach a
// setting object's last detection from a rising one's first; no orbit makes that step.
bool one_orbit_reaches(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers, std::size_t a,
                       std::size_t b, double k) {
  return reachable_in_earth_orbit(observers[a], samples.directions[a], observers[b], samples.directions[b],
                                  samples.times[b] - samples.times[a],
                                  k * std::max(samples.noise_floors[a], samples.noise_floors[b]));
}

// Uniform straight motion fitted by least squares in the plane tangent to the sky at the
// detections' mean direction (gnomonic: great circles are straight), each detection weighed by
// its noise floor: the chi-square of the fit, and the rate as a vector on the sky (rad/min) with
// the variance of each of its two components. The running great-circle fit takes its pole from
// consecutive cross products, which spreads a clean track's scatter across it by several times
// the noise; this measures how well the detections themselves lie on one motion.
struct StraightMotion {
  double chi_square = std::numeric_limits<double>::infinity();
  Eigen::Vector3d rate = Eigen::Vector3d::Zero();
  double rate_variance = std::numeric_limits<double>::infinity();
  Eigen::Vector3d direction = Eigen::Vector3d::UnitX();  // the mean, where `rate` is tangent
};

template <class At>
StraightMotion fit_straight_motion(const MotionFitSamples& samples, std::size_t n, const At& at) {
  StraightMotion out;
  if (n < 2) return out;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  double t0 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += samples.directions[at(i)];
    t0 += samples.times[at(i)];
  }
  t0 /= static_cast<double>(n);
  if (!(mean.norm() > 0.0)) return out;
  mean.normalize();
  const Eigen::Vector3d a = mean.unitOrthogonal();
  const Eigen::Vector3d b = mean.cross(a);
  // Weighted sums of x(t) = x0 + vx·t and y(t) = y0 + vy·t (one design for both axes).
  double sw = 0.0, st = 0.0, stt = 0.0, sx = 0.0, sy = 0.0, stx = 0.0, sty = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& u = samples.directions[at(i)];
    const double c = u.dot(mean);
    if (!(c > 0.0)) return out;
    const double x = u.dot(a) / c, y = u.dot(b) / c, t = (samples.times[at(i)] - t0) / 60.0;
    const double floor = std::max(samples.noise_floors[at(i)], 1e-12);
    const double w = 1.0 / (floor * floor);
    sw += w;
    st += w * t;
    stt += w * t * t;
    sx += w * x;
    sy += w * y;
    stx += w * t * x;
    sty += w * t * y;
    sxx += w * x * x;
    syy += w * y * y;
  }
  const double det = sw * stt - st * st;
  if (!(det > 0.0)) return out;
  // The residual sum of squares of one axis: S11 - [S1 S2]·N⁻¹·[S1 S2]ᵀ.
  const auto rss = [&](double s1, double s2, double s11) {
    return std::max(0.0, s11 - (stt * s1 * s1 - 2.0 * st * s1 * s2 + sw * s2 * s2) / det);
  };
  const double chi_square = n < 3 ? 0.0 : rss(sx, stx, sxx) + rss(sy, sty, syy);
  if (!std::isfinite(chi_square)) return out;
  out.chi_square = chi_square;
  out.direction = mean;
  out.rate = ((sw * stx - st * sx) * a + (sw * sty - st * sy) * b) / det;
  out.rate_variance = sw / det;
  if (!out.rate.allFinite() || !std::isfinite(out.rate_variance)) {
    out.rate.setZero();
    out.rate_variance = std::numeric_limits<double>::infinity();
  }
  return out;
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

class Cascade {
 public:
  Cascade(const MotionFitSamples& samples, const std::vector<Eigen::Vector3d>& observers,
          const RegimeCascadeParameters& p)
      : samples_(samples),
        observers_(observers),
        p_(p),
        max_rate_(std::max(p.rate_bands.front(), p.rate_bands.back())),
        assigned_(samples.times.size(), NONE),
        tentative_(samples.times.size()),
        holder_(samples.times.size(), NONE) {}

  // One pass of band `band` over the live detections (in time order); returns the committed
  // member lists in track-creation order.
  std::expected<std::vector<std::vector<std::size_t>>, Error> run_pass(double band,
                                                                       const std::vector<std::size_t>& live,
                                                                       bool last_band) {
    tracks_.clear();
    open_.clear();
    for (std::size_t d : live) {
      assigned_[d] = NONE;
      tentative_[d].clear();
    }
    std::size_t frame_number = 0;
    for (std::size_t a = 0; a < live.size(); ++frame_number) {
      // A frame of a crowded field takes tens of milliseconds: look at the flag every frame.
      if (parallel::stop_requested()) {
        return std::unexpected(Error::failure("interrupted"));
      }
      std::size_t b = a + 1;
      while (b < live.size() && samples_.times[live[b]] == samples_.times[live[a]]) ++b;
      process_frame(band, std::span<const std::size_t>(live.data() + a, b - a), frame_number);
      a = b;
    }
    std::vector<std::size_t> all(tracks_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    commit_tracks(all, false, last_band, NONE);
    std::vector<std::vector<std::size_t>> out;
    for (CascadeTrack& track : tracks_) {
      if (track.state == TrackState::Committed) out.push_back(std::move(track.members));
    }
    return out;
  }

 private:
  struct Candidate {
    double key;  // cost for continuations, implied rate for pairs
    std::size_t track;
    std::size_t position;  // in the frame
    double normalised = 0.0;
  };

  static bool candidate_less(const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.track != b.track) return a.track < b.track;
    return a.position < b.position;
  }

  // The frame positions whose declination lies within `radius` of `dec` (a superset of those
  // within that angle), from the index when the frame has one, else every position.
  template <class Visit>
  void for_nearby(std::span<const std::size_t> frame, double dec, double radius, Visit visit) const {
    if (index_.empty()) {
      for (std::size_t position = 0; position < frame.size(); ++position) visit(position);
      return;
    }
    auto lo = std::lower_bound(index_.begin(), index_.end(), dec - radius,
                               [](const std::pair<double, std::size_t>& e, double v) { return e.first < v; });
    for (; lo != index_.end() && lo->first <= dec + radius; ++lo) visit(lo->second);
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
    track.members.push_back(d);
    track.last_time = time;
    track.last_normalised = std::isnan(normalised) ? 1.0 : std::clamp(normalised, 0.0, 1.0);
    track.residual_total += track.last_normalised;
    ++track.residual_count;
    track.previous_claim_frame = track.claim_frame;
    track.claim_frame = frame_number;
    refit_track_window(track, samples_, p_.fit_window_seconds);
  }

  // Takes back the claim track `t` made of its newest member in this frame; it may claim again.
  void unclaim(std::size_t t) {
    CascadeTrack& track = tracks_[t];
    track.members.pop_back();
    track.residual_total -= track.last_normalised;
    --track.residual_count;
    track.claim_frame = track.previous_claim_frame;
    track.last_time = samples_.times[track.members.back()];
    refit_track_window(track, samples_, p_.fit_window_seconds);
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
      const std::span<const std::size_t> before(other.members.data(), other.members.size() - 1);
      const double cost = straight_motion_chi_square(samples_, before, d);
      if (cost > worst_cost) {
        worst_cost = cost;
        worst = i;
      }
    }
    if (worst == NONE ||
        !(straight_motion_chi_square(samples_, tracks_[t].members, d) < worst_cost - EVICTION_CHI_SQUARE_MARGIN)) {
      return false;
    }
    unclaim(list[worst]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(worst));
    return true;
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
      const std::size_t t = new_track({a, b, d}, time);
      CascadeTrack& track = tracks_[t];
      track.residual_total = std::isnan(c.normalised) ? 1.0 : std::clamp(c.normalised, 0.0, 1.0);
      track.residual_count = 1;
      track.claim_frame = frame_number;
      tentative_[a].push_back(t);
      tentative_[b].push_back(t);
      tentative_[d].push_back(t);
    }
  }

  std::size_t new_track(std::vector<std::size_t> members, double time) {
    CascadeTrack track;
    track.members = std::move(members);
    track.last_time = time;
    tracks_.push_back(std::move(track));
    const std::size_t t = tracks_.size() - 1;
    if (tracks_[t].members.size() >= 2) refit_track_window(tracks_[t], samples_, p_.fit_window_seconds);
    open_.push_back(t);
    return t;
  }

  void process_frame(double band, std::span<const std::size_t> frame, std::size_t frame_number) {
    const double time = samples_.times[frame[0]];
    const double k = p_.k_sigma_gate;
    std::erase_if(open_, [&](std::size_t t) {
      return tracks_[t].state == TrackState::Dropped || time - tracks_[t].last_time > p_.max_gap_seconds;
    });
    for (std::size_t d : frame) {
      std::erase_if(tentative_[d], [&](std::size_t t) { return tracks_[t].state != TrackState::Tentative; });
    }
    double max_floor = 0.0;
    for (std::size_t d : frame) max_floor = std::max(max_floor, samples_.noise_floors[d]);
    index_.clear();
    if (frame.size() > INDEXED_FRAME) {
      for (std::size_t position = 0; position < frame.size(); ++position) {
        index_.emplace_back(declination_of(samples_.directions[frame[position]]), position);
      }
      std::sort(index_.begin(), index_.end());
    }

    // Continuations of the open tracks.
    candidates_.clear();
    for (std::size_t t : open_) {
      const CascadeTrack& track = tracks_[t];
      if (track.members.size() < 2 || !track.fit || track.state == TrackState::Dropped) continue;
      const GreatCircleMotionFit& fit = *track.fit;
      if (time - fit.reference_time > p_.fit_window_seconds) continue;
      if (track.median_cadence && time - track.last_time > CADENCE_IDLE_FACTOR * *track.median_cadence) continue;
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
      const double reach = max_rate_ * (time - track.last_time) + k * samples_.noise_floors[newest];
      const Eigen::Vector3d& un = samples_.directions[newest];
      // The gate itself bounds how far from the prediction a candidate can lie: at most `along`
      // along the circle and `cross` off it. In a dense field that disc is far smaller than the
      // fastest band's reach, which every pair of every seed would otherwise scan.
      const double qa = q / k, qc = 0.3 * q / k;
      const double along =
          k * std::sqrt(qa * qa + (h + 1.0) * fit.sigma_along * fit.sigma_along + max_floor * max_floor);
      const double widest =
          (std::abs(p - fit.newest_along_track) + along) / std::max(fit.along_track_spread, 1e-9) + 1.0;
      const double cross =
          k * std::sqrt(qc * qc + max_floor * max_floor + widest * widest * fit.sigma_cross * fit.sigma_cross);
      const double disc = (along + cross) * (1.0 + 1e-9) + 1e-12;
      const bool by_prediction = disc < reach + k * max_floor;
      const Eigen::Vector3d predicted = std::cos(p) * fit.e1 + std::sin(p) * fit.e2;
      const double centre = declination_of(by_prediction ? predicted : un);
      for_nearby(frame, centre, by_prediction ? disc : reach + k * max_floor, [&](std::size_t position) {
        const std::size_t d = frame[position];
        const double sd = samples_.noise_floors[d];
        const Eigen::Vector3d& ud = samples_.directions[d];
        if (!(angle_between(un, ud) <= reach + k * sd) || !reachable(newest, d)) return;
        const double lambda = p + math::wrap_delta_angle(std::atan2(fit.e2.dot(ud), fit.e1.dot(ud)) - p);
        const double ra = lambda - p;
        const double rc = std::asin(std::clamp(fit.pole.dot(ud), -1.0, 1.0));
        const double w = std::abs(lambda - fit.newest_along_track) / std::max(fit.along_track_spread, 1e-9) + 1.0;
        const double va = (h + 1.0) * fit.sigma_along * fit.sigma_along + sd * sd;
        const double vc = sd * sd + w * w * fit.sigma_cross * fit.sigma_cross;
        const double g = ra * ra / (qa * qa + va) + rc * rc / (qc * qc + vc);
        if (!(g <= k * k)) return;
        candidates_.push_back({ra * ra / va + rc * rc / vc + std::log(va * vc), t, position, g / (k * k)});
      });
    }
    sort_small(std::span<Candidate>(candidates_), candidate_less);

    // A committed track takes the detection its members with it fit best by least squares. The
    // running fit's residual ranked a neighbour lined up along the motion a dozen sigma away
    // above the object's own detection, and the track took it.
    claimed_.assign(frame.size(), 0);
    committed_candidates_.clear();
    for (const Candidate& c : candidates_) {
      if (tracks_[c.track].state != TrackState::Committed) continue;
      Candidate r = c;
      r.key = straight_motion_chi_square(samples_, tracks_[c.track].members, frame[c.position]);
      committed_candidates_.push_back(r);
    }
    sort_small(std::span<Candidate>(committed_candidates_), candidate_less);
    for (const Candidate& c : committed_candidates_) {
      const std::size_t d = frame[c.position];
      if (!may_claim(c, d, TrackState::Committed, frame_number)) continue;
      claimed_[c.position] = 1;
      assigned_[d] = c.track;
      claim(c.track, d, time, c.normalised, frame_number);
    }
    branches_.clear();
    for (const Candidate& c : candidates_) {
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
      if (!listed) list.push_back(c.track);
      claim(c.track, d, time, c.normalised, frame_number);
    }
    branch_third_members(time, frame, frame_number);

    // Pair births from single-detection seeds. A seed pairs only within the first frame after it
    // that holds a detection its object could have moved to (within the fastest band's reach and
    // an orbit's): its own object, seen in that frame, moved either within this band's rate (the
    // pair forms now) or faster (it forms in a later band). Kept open for the whole idle limit, a
    // seed whose object is too fast for the band paired, frames later, with whatever other
    // object's detection drifted within the band's rate of it.
    candidates_.clear();
    spent_.clear();
    for (std::size_t t : open_) {
      const CascadeTrack& track = tracks_[t];
      if (track.state != TrackState::Tentative || track.members.size() != 1 || track.spent) continue;
      const std::size_t s = track.members[0];
      if (assigned_[s] != NONE) continue;
      const double elapsed = time - track.last_time;
      const double reach = band * elapsed + k * samples_.noise_floors[s];
      const double any_reach = std::max(band, max_rate_) * elapsed + k * samples_.noise_floors[s];
      const Eigen::Vector3d& us = samples_.directions[s];
      bool seen = false;
      for_nearby(frame, declination_of(us), any_reach + k * max_floor, [&](std::size_t position) {
        const std::size_t d = frame[position];
        if (claimed_[position] || assigned_[d] != NONE) return;
        const double theta = angle_between(us, samples_.directions[d]);
        if (!(theta <= any_reach + k * samples_.noise_floors[d]) || !reachable(s, d)) return;
        seen = true;
        if (theta <= reach + k * samples_.noise_floors[d]) candidates_.push_back({theta / elapsed, t, position});
      });
      if (seen) spent_.push_back(t);
    }
    for (std::size_t t : spent_) tracks_[t].spent = true;
    sort_small(std::span<Candidate>(candidates_), candidate_less);
    for (const Candidate& c : candidates_) {
      const std::size_t d = frame[c.position];
      CascadeTrack& seed = tracks_[c.track];
      if (seed.pair_frame != frame_number) {
        seed.pair_frame = frame_number;
        seed.pairs_in_frame = 0;
      }
      if (seed.pairs_in_frame >= MAX_PAIRS_PER_SEED || tentative_[d].size() > MAX_PAIRS_PER_DETECTION - 1) {
        continue;
      }
      ++seed.pairs_in_frame;
      const std::size_t s = seed.members[0];
      const std::size_t t = new_track({s, d}, time);
      tentative_[s].push_back(t);
      tentative_[d].push_back(t);
    }

    for (std::size_t position = 0; position < frame.size(); ++position) {
      const std::size_t d = frame[position];
      if (!claimed_[position] && assigned_[d] == NONE) new_track({d}, time);
    }
    commit_tracks(open_, true, false, frame_number);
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
  void commit_tracks(const std::vector<std::size_t>& list, bool margin, bool allow_unfitted, std::size_t frame_number) {
    const std::size_t minimum = p_.min_obs_in_track;
    order_.clear();
    for (std::size_t t : list) {
      const CascadeTrack& track = tracks_[t];
      if (track.state == TrackState::Tentative && track.members.size() >= minimum && (allow_unfitted || track.fit)) {
        order_.emplace_back(track.score(), t);
      }
    }
    if (margin) {
      std::sort(order_.begin(), order_.end());
    } else {
      // Longest first, then by score and track index.
      std::sort(order_.begin(), order_.end(), [&](const auto& a, const auto& b) {
        const std::size_t la = tracks_[a.second].members.size(), lb = tracks_[b.second].members.size();
        return la != lb ? la > lb : a < b;
      });
      select_tracks();
    }
    for (const auto& [score, t] : order_) {
      CascadeTrack& track = tracks_[t];
      if (track.state != TrackState::Tentative) continue;
      bool taken = false;
      for (std::size_t m : track.members) taken = taken || assigned_[m] != NONE;
      if (taken) {
        track.state = TrackState::Dropped;
        continue;
      }
      // A pair no third detection has tested is a guess between the detections in reach of its
      // seed; at the end of a pass it commits only when nothing else in reach competes for its
      // members. In a cluster whose objects lost detections to their neighbours, the pairs left
      // over joined two objects far apart as readily as one.
      if (!margin && track.members.size() == 2 && has_competitor(t, [](const CascadeTrack&) { return true; })) {
        continue;
      }
      // Only a competitor of as many members weighs by its score; a longer one, or one as long
      // that still grows, holds the track back; a shorter one has stopped.
      const auto holds_back = [&](const CascadeTrack& other) {
        const std::size_t n = track.members.size();
        if (other.members.size() != n) return other.members.size() > n;
        if (n >= 3 && other.claim_frame == frame_number) return true;
        const double o = other.score();
        return score > o - COMMIT_MARGIN * std::max(std::abs(o), DBL_MIN);
      };
      if (margin && has_competitor(t, holds_back)) continue;
      track.state = TrackState::Committed;
      for (std::size_t m : track.members) {
        assigned_[m] = t;
        for (std::size_t x : tentative_[m]) {
          if (x != t && tracks_[x].state == TrackState::Tentative) tracks_[x].state = TrackState::Dropped;
        }
        tentative_[m].clear();
      }
    }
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
    for (const auto& [score, t] : order_) {
      if (tracks_[t].members.size() < longest) break;
      bool free = true;
      for (std::size_t m : tracks_[t].members) free = free && assigned_[m] == NONE;
      if (free) cand_.push_back(t);
    }
    if (cand_.size() < 2) return;
    const std::size_t count = cand_.size();
    touching_.clear();
    for (std::size_t c = 0; c < count; ++c) {
      for (std::size_t m : tracks_[cand_[c]].members) touching_.emplace_back(m, c);
    }
    std::sort(touching_.begin(), touching_.end());
    for (const auto& entry : touching_) holder_[entry.first] = NONE;
    chosen_.assign(count, 0);
    const auto fits = [&](std::size_t c) {
      for (std::size_t m : tracks_[cand_[c]].members) {
        if (holder_[m] != NONE) return false;
      }
      return true;
    };
    const auto set_chosen = [&](std::size_t c, bool on) {
      chosen_[c] = on ? 1 : 0;
      for (std::size_t m : tracks_[cand_[c]].members) holder_[m] = on ? c : NONE;
    };
    // The change of the sum when track c goes in or out.
    const auto weight = [&](std::size_t c) {
      const CascadeTrack& track = tracks_[cand_[c]];
      return track.residual_total - UNPLACED_DETECTION_WEIGHT * static_cast<double>(track.members.size());
    };
    for (std::size_t c = 0; c < count; ++c) {
      if (fits(c)) set_chosen(c, true);
    }
    for (int round = 0; round < SELECTION_ROUNDS; ++round) {
      bool improved = false;
      for (std::size_t c = 0; c < count; ++c) {
        if (chosen_[c]) continue;
        removed_.clear();
        for (std::size_t m : tracks_[cand_[c]].members) {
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
          for (std::size_t m : tracks_[cand_[h]].members) {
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

  // Whether another tentative track of at least the minimum length shares a member of track `t`
  // and satisfies `test`; the scan stops at the first such track.
  template <class Test>
  bool has_competitor(std::size_t t, Test test) const {
    for (std::size_t m : tracks_[t].members) {
      for (std::size_t x : tentative_[m]) {
        const CascadeTrack& other = tracks_[x];
        if (x == t || other.state != TrackState::Tentative || other.members.size() < p_.min_obs_in_track) continue;
        if (test(other)) return true;
      }
    }
    return false;
  }

  const MotionFitSamples& samples_;
  const std::vector<Eigen::Vector3d>& observers_;
  const RegimeCascadeParameters& p_;
  double max_rate_;
  std::vector<CascadeTrack> tracks_;
  std::vector<std::size_t> open_;
  std::vector<std::size_t> assigned_;
  std::vector<std::vector<std::size_t>> tentative_;
  std::vector<Candidate> candidates_;
  std::vector<char> claimed_;
  std::vector<std::size_t> spent_;
  std::vector<std::pair<double, std::size_t>> index_;
  std::vector<std::pair<double, std::size_t>> order_;
  std::vector<Candidate> branches_;
  // The continuations of committed tracks, ranked by their least-squares fit.
  std::vector<Candidate> committed_candidates_;
  // The end-of-pass selection: candidates, (detection, candidate) pairs, the chosen flags, the
  // candidate holding each detection, and the candidates a trial move takes out and puts in.
  std::vector<std::size_t> cand_;
  std::vector<std::pair<std::size_t, std::size_t>> touching_;
  std::vector<char> chosen_;
  std::vector<std::size_t> holder_;
  std::vector<std::size_t> removed_, added_;
};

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
  // Only the scale of every seed is kept (a fit is refitted when it is judged): a stare of a
  // hundred thousand members has eight hundred thousand seeds.
  struct Seed {
    double sigma;
    std::size_t stride;
    std::size_t offset;
  };
  std::vector<Seed> seeds;
  for (std::size_t v = 1; v <= max_stride; ++v) {
    for (std::size_t d = 0; d + 4 * v < w; ++d) {
      auto fit = seed_fit(v, d);
      if (!fit) continue;
      // Finite directions (formation screens the angles) give a finite scale.
      const double sigma = std::hypot(fit->sigma_along, fit->sigma_cross);
      if (!std::isnan(sigma)) seeds.push_back({sigma, v, d});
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
    const GreatCircleMotionFit fit = *seed_fit(seed.stride, seed.offset);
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
bool join_agrees(const MotionFitSamples& samples, std::span<const std::size_t> before,
                 std::span<const std::size_t> after, double gate) {
  // One fit per side, judging the other side's members nearest to the gap.
  const auto predicts = [&](std::span<const std::size_t> run, std::span<const std::size_t> probes) {
    auto fit = fit_great_circle_motion(samples, run);
    if (!fit) return true;
    for (std::size_t probe : probes) {
      const double z =
          studentized_residual_of_fit(samples, *fit, probe, JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                      JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING);
      if (!(z <= gate)) return false;
    }
    return true;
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
  const auto one_object = [&](std::span<const std::size_t> before, std::span<const std::size_t> after) {
    return one_orbit_reaches(samples, observers, before.back(), after.front(), k) &&
           join_agrees(samples, before, after, gate);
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

// The studentized residual of `candidate` against a run's fit under the join's model error
// (infinite when the run has no fit).
double join_residual(const MotionFitSamples& samples, const std::optional<GreatCircleMotionFit>& fit,
                     std::size_t candidate) {
  if (!fit) return std::numeric_limits<double>::infinity();
  return studentized_residual_of_fit(samples, *fit, candidate, JOIN_LINE_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING,
                                     JOIN_QUADRATIC_MODEL_DIVISOR * JOIN_MODEL_TIGHTENING);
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
                       const RegimeCascadeParameters& p) {
  const double gate = JOIN_GATE_FACTOR * p.k_sigma_gate;
  const std::size_t count = committed.size();
  const auto time_of = [&](std::size_t d) { return samples.times[d]; };
  const auto idle_limit = [&](std::span<const std::size_t> members) {
    const auto cadence = median_cadence_of(samples, members);
    return cadence ? std::min(p.max_gap_seconds, CADENCE_IDLE_FACTOR * *cadence) : p.max_gap_seconds;
  };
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
  std::vector<double> starts(by_start.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) starts[i] = time_of(committed[by_start[i]].front());
  const auto joins = [&](std::size_t a, std::size_t b) {
    const std::span<const std::size_t> before(committed[a]), after(committed[b]);
    return one_orbit_reaches(samples, observers, before.back(), after.front(), p.k_sigma_gate) &&
           join_agrees(samples, before.last(std::min(JOIN_FIT_MEMBERS, before.size())),
                       after.first(std::min(JOIN_FIT_MEMBERS, after.size())), gate);
  };
  // successor[a]: the one track starting nearest after a's end (within a's and its own idle
  // limit) that a joins; NONE when there is none or two at the same gap.
  std::vector<std::size_t> successor(count, NONE), predecessor(count, NONE);
  for (std::size_t a : long_tracks) {
    const double end = time_of(committed[a].back());
    const double limit = idle_limit(committed[a]);
    auto it = std::upper_bound(starts.begin(), starts.end(), end);
    double best_gap = std::numeric_limits<double>::infinity();
    std::size_t best = NONE;
    bool tie = false;
    for (; it != starts.end() && *it - end <= limit; ++it) {
      const std::size_t b = by_start[static_cast<std::size_t>(it - starts.begin())];
      const double gap = *it - end;
      if (gap > best_gap) break;
      if (gap > idle_limit(committed[b]) || !joins(a, b)) continue;
      if (gap == best_gap) {
        tie = true;
      } else {
        best_gap = gap;
        best = b;
      }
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
    if (chosen_by[successor[a]] != 1) {
      successor[a] = NONE;
      continue;
    }
    predecessor[successor[a]] = a;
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
  // Chains by time bin, over their span widened by their idle limit.
  constexpr double BIN = 60.0;
  std::vector<double> limits(chained.size());
  std::vector<std::pair<long long, std::size_t>> bins;
  for (std::size_t c = 0; c < chained.size(); ++c) {
    limits[c] = idle_limit(chained[c]);
    const long long lo = static_cast<long long>(std::floor((time_of(chained[c].front()) - limits[c]) / BIN));
    const long long hi = static_cast<long long>(std::floor((time_of(chained[c].back()) + limits[c]) / BIN));
    for (long long b = lo; b <= hi; ++b) bins.emplace_back(b, c);
  }
  std::sort(bins.begin(), bins.end());
  std::vector<char> placed(samples.times.size(), 0);
  // The fits of a chain's runs next to a time depend on the chain and the time alone: they are
  // kept while the detections of one frame are placed (a placement lengthens the chain).
  struct SideFits {
    double time = std::numeric_limits<double>::quiet_NaN();
    std::size_t length = 0;
    std::optional<GreatCircleMotionFit> before, after;
  };
  std::vector<SideFits> side_fits(chained.size());
  for (std::size_t n = 0; n < pending.size(); ++n) {
    if ((n & 1023) == 0 && parallel::stop_requested()) return false;
    const std::size_t m = pending[n];
    const double t = time_of(m);
    const long long bin = static_cast<long long>(std::floor(t / BIN));
    auto it = std::lower_bound(bins.begin(), bins.end(), std::make_pair(bin, std::size_t{0}));
    double best_z = std::numeric_limits<double>::infinity();
    std::size_t best = NONE;
    for (; it != bins.end() && it->first == bin; ++it) {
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
      SideFits& fits = side_fits[c];
      if (!(fits.time == t) || fits.length != chain.size()) {
        fits.time = t;
        fits.length = chain.size();
        fits.before.reset();
        fits.after.reset();
        if (before.size() >= 2)
          fits.before = fit_great_circle_motion(samples, before.last(std::min(JOIN_FIT_MEMBERS, before.size())));
        if (after.size() >= 2)
          fits.after = fit_great_circle_motion(samples, after.first(std::min(JOIN_FIT_MEMBERS, after.size())));
      }
      double z = 0.0;
      if (before.size() >= 2) z = std::max(z, join_residual(samples, fits.before, m));
      if (after.size() >= 2) z = std::max(z, join_residual(samples, fits.after, m));
      if (!(z <= gate && z < best_z)) continue;
      if (!before.empty() && !one_orbit_reaches(samples, observers, before.back(), m, p.k_sigma_gate)) continue;
      if (!after.empty() && !one_orbit_reaches(samples, observers, m, after.front(), p.k_sigma_gate)) continue;
      best_z = z;
      best = c;
    }
    if (best == NONE) continue;
    std::vector<std::size_t>& chain = chained[best];
    chain.insert(
        std::lower_bound(chain.begin(), chain.end(), t, [&](std::size_t d, double v) { return time_of(d) < v; }), m);
    placed[m] = 1;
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
  std::vector<std::vector<std::size_t>> pieces;
  if (members.size() < 3) {
    pieces.push_back(members);
  } else {
    const auto outlier = [&](const std::vector<std::size_t>& piece, std::size_t m) {
      auto z = studentized_motion_residual(samples, piece, m);
      return z && !(*z <= OUTLIER_Z);
    };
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
  }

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

// The exchange between neighbouring tracks at the end. Where several objects move together and
// one frame's motion is larger than the group, a track that steps from one object to the next
// along a row of them (a, then b, then c, evenly spaced) fits straight motion as well as an
// object's own track: with a free rate per track, chance rows of detections with arcseconds of
// noise fit better than the objects' own tracks, and the tracks are built one at a time, each
// taking what the earlier ones left. So the tracks of a group (joined by detections close at a
// common epoch) are judged together: each by the chi-square of its straight motion plus the
// squared distance of its rate from the median rate of its neighbours, in units of its rate's
// variance, and each detection left out by the square of the claim gate. Neighbours move alike,
// and a row of them implies a rate no object near it shows. Changes are made while one lowers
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

StraightMotion straight_motion_of(const MotionFitSamples& samples, const std::vector<std::size_t>& members) {
  return fit_straight_motion(samples, members.size(), [&](std::size_t i) { return members[i]; });
}

double exchange_cost(const StraightMotion& fit, const ExchangeReference& reference) {
  double cost = fit.chi_square;
  if (reference.present && std::isfinite(fit.rate_variance)) {
    cost += (sky_rate(fit) - reference.rate).squaredNorm() / fit.rate_variance;
  }
  return cost;
}

// `free` lists the detections no track holds that may still join one (not duplicates); one
// left out weighs the square of the claim gate in the sum, so a track takes one that its motion
// puts within the gate. False when a stop was requested.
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
      }
      // The best change, as the new member lists of the tracks it changes.
      double best = -EXCHANGE_MARGIN;
      std::vector<std::pair<std::size_t, std::vector<std::size_t>>> best_change, change;
      const auto cost_of = [&](std::size_t i, const std::vector<std::size_t>& t) {
        return exchange_cost(straight_motion_of(samples, t), references[i]);
      };
      // What each track costs as it stands.
      std::vector<double> current(group.size(), 0.0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (!tracks[group[i]].empty()) current[i] = cost_of(i, tracks[group[i]]);
      }
      // A new track (slot NONE in a change) is judged by the reference of a track beside it.
      std::size_t born_beside = NONE, best_born_beside = NONE;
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
            propose(cost_of(beside[p], first) - 2.0 * placement);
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
              const double gain = spare[i][k] + cost_of(beside[p], first) - placement;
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
        for (std::size_t m : t) {
          const auto [j, added] = place(m, i);
          gain += added;
          if (j != NONE) put(j, m);
        }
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

}  // namespace

std::expected<std::vector<std::vector<std::size_t>>, Error> segment_regime_cascade(
    std::span<const Observation> bucket, const RegimeCascadeParameters& parameters) {
  std::vector<std::vector<std::size_t>> segments;
  const std::size_t n = bucket.size();
  if (n == 0 || parameters.rate_bands.empty()) return segments;
  MotionFitSamples samples;
  std::vector<Eigen::Vector3d> observers(n);
  samples.times.resize(n);
  samples.noise_floors.resize(n);
  samples.directions.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto u = line_of_sight_unit_vector(bucket[i]);
    if (!u) return std::unexpected(std::move(u.error()));
    samples.directions[i] = *u;
    auto t = subtraction_seconds(bucket[i].epoch(), bucket[0].epoch());
    if (!t) return std::unexpected(std::move(t.error()));
    samples.times[i] = *t;
    samples.noise_floors[i] = angular_noise_floor(bucket[i]);
    observers[i] = bucket[i].topocentric_state.origin_state().position.to_eigen();
  }

  // Duplicates at one epoch (as stored) within the noise: the later ones take no part.
  std::vector<std::size_t> by_epoch(n);
  for (std::size_t i = 0; i < n; ++i) by_epoch[i] = i;
  std::stable_sort(by_epoch.begin(), by_epoch.end(),
                   [&](std::size_t a, std::size_t b) { return bucket[a].epoch() < bucket[b].epoch(); });
  std::vector<char> suppressed(n, 0);
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && bucket[by_epoch[b]].epoch() == bucket[by_epoch[a]].epoch()) ++b;
    if (b - a > 1) {
      // Within the group, "before" is bucket order.
      std::sort(by_epoch.begin() + static_cast<std::ptrdiff_t>(a), by_epoch.begin() + static_cast<std::ptrdiff_t>(b));
      for (std::size_t x = a; x < b; ++x) {
        const std::size_t i = by_epoch[x];
        if (suppressed[i]) continue;
        for (std::size_t y = x + 1; y < b; ++y) {
          const std::size_t j = by_epoch[y];
          if (suppressed[j]) continue;
          const double limit = DUPLICATE_SIGMAS * (samples.noise_floors[i] + samples.noise_floors[j]);
          if (angle_between(samples.directions[i], samples.directions[j]) <= limit) suppressed[j] = 1;
        }
      }
    }
    a = b;
  }
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < n; ++i) {
    if (!suppressed[i]) live.push_back(i);
  }
  // Frames are runs of equal time taken in time order.
  std::stable_sort(live.begin(), live.end(),
                   [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; });

  Cascade cascade(samples, observers, parameters);
  std::vector<std::vector<std::size_t>> committed;
  std::vector<char> held(n, 0);
  for (std::size_t b = 0; b < parameters.rate_bands.size(); ++b) {
    auto pass = cascade.run_pass(parameters.rate_bands[b], live, b + 1 == parameters.rate_bands.size());
    if (!pass) return std::unexpected(std::move(pass.error()));
    for (auto& members : *pass) {
      for (std::size_t m : members) held[m] = 1;
      committed.push_back(std::move(members));
    }
    std::erase_if(live, [&](std::size_t d) { return held[d] != 0; });
    if (live.empty()) break;
  }
  // Tracks cut where one object's motion does not join them, then chained where it does and
  // given the detections their motion passes through.
  std::vector<std::vector<std::size_t>> parts;
  for (const auto& members : committed) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    for (auto& part : split_at_disagreeing_joins(samples, observers, members,
                                                 JOIN_GATE_FACTOR * parameters.k_sigma_gate, parameters.k_sigma_gate)) {
      parts.push_back(std::move(part));
    }
  }
  if (!stitch_and_absorb(samples, observers, parts, live, parameters)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  for (const auto& part : parts) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    split_interleaved_and_trim(samples, part, parameters.max_gap_seconds, segments);
  }
  // Cut as the tracklet limits will, so that the exchange judges the tracklets it makes.
  std::vector<std::vector<std::size_t>> pieces;
  for (auto& segment : segments) {
    std::vector<std::size_t> window;
    for (std::size_t m : segment) {
      if (!window.empty()) {
        auto offset = subtraction_seconds(bucket[m].epoch(), bucket[window.front()].epoch());
        if (!offset) return std::unexpected(std::move(offset.error()));
        if (!(*offset <= parameters.max_track_seconds)) pieces.push_back(std::exchange(window, {}));
      }
      window.push_back(m);
    }
    if (!window.empty()) pieces.push_back(std::move(window));
  }
  // The exchange keeps within the limit with a margin, so its tracks are never cut again.
  std::vector<char> placed(n, 0);
  for (const auto& piece : pieces) {
    if (piece.size() >= std::max<std::size_t>(parameters.min_obs_in_track, 2)) {
      for (std::size_t m : piece) placed[m] = 1;
    }
  }
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < n; ++i) {
    if (!suppressed[i] && !placed[i]) free.push_back(i);
  }
  if (!exchange_between_neighbours(samples, pieces, free, parameters.max_track_seconds * (1.0 - 1e-12) - 1e-6,
                                   parameters.min_obs_in_track, parameters.k_sigma_gate)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  return pieces;
}

}  // namespace nv
