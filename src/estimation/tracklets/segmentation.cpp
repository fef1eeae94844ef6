#include "estimation/tracklets/segmentation.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <queue>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/constants.hpp"
#include "estimation/tracklets/orbital_reach.hpp"
#include "estimation/tracklets/regime_cascade.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "parallel/cancel.hpp"

namespace nv {

namespace {

using F = TrackletFormation;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DEFAULT_RANGE_NOISE = 0.1;         // km
constexpr double DEFAULT_RANGE_RATE_NOISE = 0.001;  // km/s

enum class Axis { Angles, Range, RangeRate };

bool usable(std::optional<double> noise) { return noise && std::isfinite(*noise) && *noise > 0.0; }

Error missing(std::string_view what) {
  return Error::failure(std::string("tracklet formation requires ") + std::string(what) + " on every observation");
}

std::expected<std::pair<double, double>, Error> angles_of(const Observation& o) {
  const auto& e = o.topocentric_state.elements();
  if (!e.right_ascension) return std::unexpected(missing("right_ascension"));
  if (!e.declination) return std::unexpected(missing("declination"));
  return std::pair{*e.right_ascension, *e.declination};
}

std::expected<double, Error> axis_value(const Observation& o, Axis axis) {
  const auto& e = o.topocentric_state.elements();
  if (axis == Axis::Range) {
    if (!e.range)
      return std::unexpected(Error::failure("range-axis segmentation requires a range on every observation"));
    return *e.range;
  }
  if (!e.range_rate) {
    return std::unexpected(Error::failure("range-rate-axis segmentation requires a range-rate on every observation"));
  }
  return *e.range_rate;
}

// The haversine angle where the split loops can inline it: the exported `haversine_angle` may be
// interposed in the shared module, so the compiler never inlines it into them.
[[gnu::always_inline]] inline double haversine(double ra1, double dec1, double ra2, double dec2) {
  const double sd = std::sin((dec2 - dec1) / 2.0);
  const double sa = std::sin((ra2 - ra1) / 2.0);
  return 2.0 * std::asin(std::min(1.0, std::sqrt(sd * sd + std::cos(dec1) * std::cos(dec2) * sa * sa)));
}

// How far a member lies from what a segment predicts: along the segment's line (for the angles
// in units of the gate, so that segments of different certainty compare), or, for a segment
// without one (a single member), the step from its member.
struct Deviation {
  double distance;
  bool from_line;
  // What a segment without a line weighs a confirming member by when it chooses between lines
  // through its member: the distance itself where every line's gate is alike (the range axes),
  // on the sky the member's chi-square plus the log of its gate's area.
  double weight = distance;
  // On the sky: whether the member lies within the gate of the noise alone, without the bend the
  // gate allows for a path that curves. Such a member is preferred to one the bend admits.
  bool straight = false;
};

// How a lone segment ranks the lines through its member by the member of the next frame that
// confirms each: a confirmation within the noise alone before one that needs its line's bend (a
// line through one object's detections is not passed over for a line between two objects that
// only its bend admits), then by weight.
struct Confirmation {
  bool bent = false;
  double weight = 0.0;
  // Only the line's bend admits it and other members of the frame lie in its gate too: the line
  // cannot tell its object's next detection from another's, so it confirms nothing.
  bool ambiguous = false;
  bool operator<(const Confirmation& other) const { return bent != other.bent ? !bent : weight < other.weight; }
};
using DeviationResult = std::expected<std::optional<Deviation>, Error>;

// Segments of a crowded frame judged between two looks at the stop flag: each weighs every free
// member of the frame.
constexpr std::size_t STOP_CHECK_SEGMENTS = 64;

// A lone segment draws its options from the index in rings, the first this wide [rad], each
// next one twice as wide.
constexpr double FIRST_OPTION_RING = 1e-4;

// A segment without a line takes its nearest member of a frame unconfirmed only when every other
// free member lies more than this many times as far away.
constexpr double UNAMBIGUOUS_STEP_FACTOR = 4.0;

// A line through two members predicts the third with about 2.5 times the noise of one member
// (twice the last minus the first, and the third's own), so on the range axes, whose gate leaves
// that out, the next frame confirms a segment without a line within that multiple of the gate.
constexpr double CONFIRMATION_GATE_SCALE = 2.5;

// Paths slower than this [rad/s] (40 arcseconds a second: the geostationary belt and medium
// orbits, seen from thousands of kilometres) are gated by the noise alone: over the frames a
// segment reaches across they bend by a few arcseconds at most, while the neighbours of a group
// stand tens of arcseconds apart, so a bend allowed for a low pass let a line of one object take
// a neighbour's detection where its own was missed, and made a parabola through noisy members,
// reaching far wider than a line, the narrowest prediction. A detection thrown just past the
// gate is taken up by MISS_GATE_SCALE.
constexpr double SLOW_PATH_RATE = 40.0 * constants::ARCSECONDS_TO_RADIANS;

// A frame confirms the line through a pair only this far on, as a share of the pair's own span:
// a frame a moment after the second member finds that member's own next detection on any line
// through it, so a pair bridging the gap between two bursts of a group was confirmed by the
// second burst alone, whichever object its first member was, and a lone detection before a burst
// paired with any object of it, the frame a few milliseconds later confirming the pair's line.
constexpr double CONFIRMATION_LEVER = 0.25;

// A line whose gate holds another free member nearly as likely as its nearest (their
// chi-squares within this of each other: a likelihood ratio under e²) cannot tell its object's
// detection from another's, however far the two lie apart: a line fixed over a second of a
// burst reaches tens of arcseconds a burst later, where the neighbours of a group stand.
constexpr double AMBIGUOUS_CHI_SQUARE = 4.0;

// Objects of one slow group move alike to within this rate [rad/s] (0.3 arcseconds a second:
// neighbours of the geostationary belt part by hundredths): a pair moving that nearly like the
// line that took the member its confirmation was promised may be a group member's own steps,
// while one moving further from it joined two objects that stand tens of arcseconds apart.
constexpr double PARTED_RATE = 0.3 * constants::ARCSECONDS_TO_RADIANS;

// A frame whose members all stand farther than this angle [rad] beyond where a segment's object
// stood last, and beyond where its line puts it, looked elsewhere: a survey stepping between fields sees a field
// again after frames of the others, and a sensor tasked object by object looks at one at a time.
// Such a frame neither closes the segment nor confirms or refutes a line through it. Half a
// degree: a frame of a field holds its objects' detections across a degree or more of sky.
constexpr double LOOKED_ANGLE = 0.5 * std::numbers::pi / 180.0;
// A frame of this many members or more is a field: the part of the sky they span is the part it
// looked at, wherever its objects stand in it. Fewer say only where they stand.
constexpr std::size_t FIELD_MEMBERS = 3;
// A sensor steps to another field and settles in a second or more, so frames nearer than this
// [s] to a segment's newest member looked at its sky whatever they hold.
constexpr double FIELD_STEP_SECONDS = 1.0;
// The most frames that looked elsewhere a segment waits through, and a line's confirmation or a
// lone detection's return looks past: a survey cycles through a handful of fields, and a sensor
// tasked object by object comes back to one within a few dozen seconds.
constexpr std::size_t MAX_WAITED_FRAMES = 16;

// What the split does beyond the joins its judges allow.
struct SplitRules {
  // Every member a segment without a line would take, in a frame of one member as in a crowded
  // one, must be confirmed by the next frame (or, with no next frame in reach, be unambiguous).
  bool confirm_every_pair = false;
  double confirmation_scale = CONFIRMATION_GATE_SCALE;
  // A segment with a line that takes nothing of a frame holding a member within this many gates
  // of its prediction (its own detection thrown a little wide) stays open for the next frame
  // instead of closing; 0 closes it.
  double miss_scale = 0.0;
};

// The one split loop every strategy runs over members in ascending epoch order (`member` maps a
// position in [0, count) to a bucket index). Members at one instant form a frame: one sensor sees
// several objects at once, but never one object at two places, so a segment takes at most one
// member of a frame. `judge_of(segment)` gives the judge of one segment for one frame, and
// `judge(n, scale)` says how far member n lies from what the segment predicts, or nothing when n
// does not continue it within `scale` times the gate; a segment whose last member lies more than
// `max_gap` before n cannot take it either. Each frame's members join the open segments one to
// one, the segments with a line first, by ascending deviation (then segment, then member order).
// A pair a segment without a line took on the promise of a member of a later frame claims that
// member in that frame beside the segments without a line: where one of their pairs, confirmed by
// the frame after, wants it nearly as much (or another such pair does), it goes to the pair whose
// line through it the frame after continues far better than every other claimant's, else to none.
// A segment without a line (one member) has nothing to tell its object's next detection from
// another object's: in a frame of several members (in every frame, under `confirm_every_pair`)
// it takes the member whose line with it the next frame continues best, or, without such a line,
// its nearest member when no other comes close to either (`UNAMBIGUOUS_STEP_FACTOR`, with
// `near(i, j)` the distance of two members); under `confirm_every_pair` that fallback serves only
// when no next frame lies within the gap, since a next frame that continues no line says the step
// joined two objects. A member no segment takes starts a new one, and an open segment that takes
// no member of a frame is closed (unless `miss_scale` keeps it open for one frame). With one
// member per frame and no rules this is the greedy extension of a single segment: n is appended,
// or starts a new segment and closes the old one. Segments are returned in order of their first
// member.
// A judge that can say where on the sky its segment's line admits members: `reach(n, scale)` is
// the direction and angle of a cap holding every member at n's epoch that `judge(n, scale)` may
// accept from that line (nothing for a segment without a line), and `weight_floor(n, step)` a
// floor on the weight of a member of n's frame that confirms a line whose two members lie `step`
// apart. Such a split looks the members of a frame up in an index instead of judging them all.
template <class Judge>
concept JudgeOnSky = requires(Judge& judge, std::size_t n, double scale) {
  { judge.reach(n, scale) } -> std::same_as<std::expected<std::optional<std::pair<Eigen::Vector3d, double>>, Error>>;
  { judge.weight_floor(n, scale) } -> std::same_as<std::expected<double, Error>>;
};

template <class Member, class JudgeOf, class Near>
std::expected<std::vector<Segment>, Error> split_in_order(std::span<const Observation> bucket, std::size_t count,
                                                          Member member, double max_gap, JudgeOf judge_of, Near near,
                                                          const SplitRules& rules,
                                                          std::span<const Eigen::Vector3d> directions = {},
                                                          std::span<const ModifiedJulianDate> epochs = {}) {
  using Judge = std::invoke_result_t<JudgeOf&, const Segment&>;
  // Every member's epoch, from `epochs` when given (a compact copy of the bucket's, which the
  // frames of a crowded field read far more often than its scattered records bear).
  const auto epoch_of = [&](std::size_t i) -> const ModifiedJulianDate& {
    return epochs.empty() ? bucket[i].epoch() : epochs[i];
  };
  // On the sky with every member's direction known, frames are searched through an index.
  constexpr bool on_sky = JudgeOnSky<Judge>;
  const bool indexed = on_sky && !directions.empty();
  std::vector<Segment> segments;
  if (count == 0) return segments;
  std::vector<Segment> open;
  std::vector<Segment> next;
  std::vector<char> open_missed, next_missed;
  // Frames that looked elsewhere each open segment has waited through since its newest member.
  std::vector<std::size_t> open_waited, next_waited;
  // The position of the member of a later frame a segment's pair was taken on the promise of
  // (NO_MEMBER once its line has taken a member past its pair), and whether this frame holds it.
  constexpr std::size_t NO_MEMBER = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> open_awaited, next_awaited, promised;
  std::vector<char> segment_confirming;
  // What a pair awaiting its confirmation in this frame claims, and what the lone segments'
  // confirmed pairs nearly as likely as their best want: a segment, a member's position and the
  // weight of the member's confirmation.
  struct Claim {
    std::size_t segment, position;
    double weight;
    bool young = false;  // a pair awaiting its confirmation (else a lone segment's confirmed pair)
  };
  std::vector<Claim> young_claims, wanted;
  // The least weight a pair awaiting its confirmation claims each member with, and the claims of
  // each member: crowded frames hold thousands of claims, and each segment asks about one member.
  std::unordered_map<std::size_t, double> young_least;
  std::unordered_map<std::size_t, std::vector<const Claim*>> claims_of;
  struct Join {
    Deviation deviation;
    std::size_t segment;
    std::size_t position;
  };
  std::vector<Join> joins, lone_joins;
  std::vector<char> segment_taken, segment_decided, segment_in_reach, member_taken, segment_lone;
  // What a line's gate widened by `miss_scale` holds of a frame: how many members, and the
  // position of the one when it holds one. Searched once a frame for each line that needs it.
  struct Wide {
    std::size_t count = 0, position = 0;
  };
  std::vector<std::optional<Wide>> wide_of_segment;
  std::vector<std::size_t> in_gate;
  // Each segment's joins along its line (indices into `joins`).
  std::vector<std::vector<std::size_t>> line_joins_of;
  // Each lone segment's options (indices into `lone_joins`, in their order).
  std::vector<std::vector<std::size_t>> options_of;
  SkyIndex frame_index, next_index, free_index, last_index;
  // The frame before the one being split, [last_from, last_to), indexed in `last_index`.
  std::size_t last_from = 0, last_to = 0;
  // The free members of a frame once the lines have taken theirs (with each one's place among
  // them by its position in the frame), and each lone segment's options drawn so far
  // ((distance, position), ascending) with its first free one.
  std::vector<std::size_t> free_positions, free_slot;
  std::vector<Eigen::Vector3d> free_points;
  struct Drawn {
    std::vector<std::pair<double, std::size_t>> options;
    std::size_t head = 0;
    double radius = 0.0;
    bool exhausted = false;
  };
  std::vector<Drawn> drawn;
  const auto index_frame = [&](SkyIndex& index, std::size_t from, std::size_t to) {
    std::vector<Eigen::Vector3d> points(to - from);
    for (std::size_t position = from; position < to; ++position) points[position - from] = directions[member(position)];
    index.build(std::move(points));
  };
  // The end of the frame that starts at position a.
  const auto frame_end = [&](std::size_t a) -> std::expected<std::size_t, Error> {
    std::size_t b = a + 1;
    for (; b < count; ++b) {
      auto offset = subtraction_seconds(epoch_of(member(b)), epoch_of(member(a)));
      if (!offset) return std::unexpected(std::move(offset.error()));
      if (*offset != 0.0) break;
    }
    return b;
  };
  // Moves the frame [from, to) on to the one after it (false when there is none). Frames past the
  // first are scanned, not indexed.
  const auto step_to_next_frame = [&](std::size_t& from, std::size_t& to,
                                      const SkyIndex*& index) -> std::expected<bool, Error> {
    if (to >= count) return false;
    auto end = frame_end(to);
    if (!end) return std::unexpected(std::move(end.error()));
    from = to;
    to = *end;
    index = nullptr;
    return true;
  };
  // The positions of the frame starting at `from` (indexed in `index`) that `judge` may accept
  // at `scale`: those in the cap of its line when it has one, else every position up to `to`.
  const auto candidates = [&](Judge& judge, const SkyIndex& index, std::size_t from, std::size_t to, double scale,
                              auto visit) -> std::expected<void, Error> {
    if constexpr (on_sky) {
      if (indexed) {
        auto cap = judge.reach(member(from), scale);
        if (!cap) return std::unexpected(std::move(cap.error()));
        if (*cap) {
          index.within((*cap)->first, (*cap)->second, [&](std::size_t i) { visit(from + i); });
          return {};
        }
      }
    }
    for (std::size_t position = from; position < to; ++position) visit(position);
    return {};
  };
  // The part of the sky a frame looked at: the cap about the mean direction of its members that
  // holds them all (the whole sky for members spread over more than a hemisphere), by the
  // frame's first position, made when first asked.
  struct Footprint {
    Eigen::Vector3d centre;
    double radius;
  };
  std::map<std::size_t, Footprint> footprints;
  const auto footprint = [&](std::size_t from, std::size_t to) -> const Footprint& {
    auto [at, made] = footprints.try_emplace(from, Footprint{Eigen::Vector3d::Zero(), INF});
    if (!made) return at->second;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t position = from; position < to; ++position) sum += directions[member(position)];
    if (!(sum.norm() > 0.0) || !sum.allFinite()) return at->second;
    const Eigen::Vector3d centre = sum.normalized();
    double chord = 0.0;
    for (std::size_t position = from; position < to; ++position) {
      chord = std::max(chord, (directions[member(position)] - centre).norm());
    }
    const double radius = 2.0 * std::asin(std::min(1.0, 0.5 * chord));
    if (radius < 0.5 * std::numbers::pi) at->second = Footprint{centre, radius};
    return at->second;
  };
  // Whether the frame [from, to) (indexed in `index` when given) looked within `angle` of
  // `centre`: it holds a member there, or it is a field (FIELD_MEMBERS or more) whose part of the
  // sky holds it.
  const auto holds_near = [&](const SkyIndex* index, std::size_t from, std::size_t to, const Eigen::Vector3d& centre,
                              double angle) {
    // The field first: a frame's part of the sky is made once and answers most questions.
    if (to - from >= FIELD_MEMBERS) {
      const Footprint& looked = footprint(from, to);
      if (!std::isfinite(looked.radius)) return true;
      const double reach = looked.radius + angle;
      if (!(reach < std::numbers::pi)) return true;
      const double chord = 2.0 * std::sin(0.5 * reach);
      if (!((centre - looked.centre).squaredNorm() > chord * chord)) return true;
    }
    const double chord2 = 4.0 * std::sin(0.5 * angle) * std::sin(0.5 * angle);
    const auto near = [&](std::size_t position) {
      return (directions[member(position)] - centre).squaredNorm() <= chord2;
    };
    if (index != nullptr) return index->any_within(centre, angle, [&](std::size_t i) { return near(from + i); });
    for (std::size_t position = from; position < to; ++position) {
      if (near(position)) return true;
    }
    return false;
  };
  // Whether the frame [from, to) looked where the object of `segment` (judged by `judge`) would
  // be (see LOOKED_ANGLE). A line whose gate there is wider than that angle says too little of
  // where its object stands to wait for it: any frame counts as having looked.
  const auto looked_for = [&](Judge& judge, const Segment& segment, const SkyIndex* index, std::size_t from,
                              std::size_t to) -> std::expected<bool, Error> {
    if constexpr (on_sky) {
      auto gap = subtraction_seconds(epoch_of(member(from)), epoch_of(segment.back()));
      if (!gap) return std::unexpected(std::move(gap.error()));
      if (!(*gap >= FIELD_STEP_SECONDS)) return true;
      if (holds_near(index, from, to, directions[segment.back()], LOOKED_ANGLE)) return true;
      auto cap = judge.reach(member(from), 1.0);
      if (!cap) return std::unexpected(std::move(cap.error()));
      if (!*cap) return false;
      if (!((*cap)->second <= LOOKED_ANGLE)) return true;
      return holds_near(index, from, to, (*cap)->first, LOOKED_ANGLE);
    } else {
      return true;
    }
  };
  // Whether a frame from [from, to) on, within the gap of member m, looks where m stands.
  const auto revisited = [&](std::size_t m, std::size_t from, std::size_t to) -> std::expected<bool, Error> {
    const SkyIndex* index = indexed ? &next_index : nullptr;
    for (std::size_t frames = 0; from < to && frames < MAX_WAITED_FRAMES; ++frames) {
      auto gap = subtraction_seconds(epoch_of(member(from)), epoch_of(m));
      if (!gap) return std::unexpected(std::move(gap.error()));
      if (*gap > max_gap) return false;
      if (holds_near(index, from, to, directions[m], LOOKED_ANGLE)) return true;
      auto stepped = step_to_next_frame(from, to, index);
      if (!stepped) return std::unexpected(std::move(stepped.error()));
      if (!*stepped) return false;
    }
    return false;
  };
  // How well the first frame from [b, c) on that looked where the object of `pair` would be
  // continues its line: the smallest weight of a member within the gap (nothing when none
  // continues it), and whether such a frame lies within the gap.
  struct Continuation {
    std::optional<Confirmation> best;
    bool in_reach = false;
    std::size_t found = 0;  // members of the frame within the line's gate
    std::size_t at = 0;     // the position of the member that continues it best
  };
  Segment pair(2);
  const auto continued = [&](std::size_t b, std::size_t c) -> std::expected<Continuation, Error> {
    Continuation out;
    const SkyIndex* index = indexed ? &next_index : nullptr;
    auto span = subtraction_seconds(epoch_of(pair.back()), epoch_of(pair.front()));
    if (!span) return std::unexpected(std::move(span.error()));
    const bool tested_later = indexed && *span > 0.0;
    for (std::size_t frames = 0; b < c && frames <= MAX_WAITED_FRAMES; ++frames) {
      auto judge = judge_of(pair);
      // A frame's members share their epoch, so the gap is the same for all of them.
      auto gap = subtraction_seconds(epoch_of(member(b)), epoch_of(pair.back()));
      if (!gap) return std::unexpected(std::move(gap.error()));
      if (*gap > max_gap) return out;
      if (tested_later && *gap < CONFIRMATION_LEVER * *span) {
        // Too soon after the pair's second member to test its line: the frame after it answers.
        // It still lies within the gap, so a pair no frame tests is not taken unconfirmed.
        out.in_reach = true;
        auto stepped = step_to_next_frame(b, c, index);
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return out;
        continue;
      }
      if (indexed && frames < MAX_WAITED_FRAMES) {
        auto looked = looked_for(judge, pair, index, b, c);
        if (!looked) return std::unexpected(std::move(looked.error()));
        if (!*looked) {
          // The frame after it answers.
          auto stepped = step_to_next_frame(b, c, index);
          if (!stepped) return std::unexpected(std::move(stepped.error()));
          if (!*stepped) return out;
          continue;
        }
      }
      out.in_reach = true;
      std::optional<Error> failed;
      const auto visit = [&](std::size_t position) {
        if (failed) return;
        DeviationResult d = judge(member(position), rules.confirmation_scale);
        if (!d) {
          failed = std::move(d.error());
          return;
        }
        if (!*d || !(*d)->from_line) return;
        ++out.found;
        const Confirmation found{!(*d)->straight, (*d)->weight};
        if (!out.best || found < *out.best) {
          out.best = found;
          out.at = position;
        }
      };
      if (index != nullptr || !indexed) {
        auto searched = candidates(judge, next_index, b, c, rules.confirmation_scale, visit);
        if (!searched) return std::unexpected(std::move(searched.error()));
      } else {
        for (std::size_t position = b; position < c; ++position) visit(position);
      }
      if (failed) return std::unexpected(std::move(*failed));
      if (out.best && out.best->bent && out.found > 1) out.best->ambiguous = true;
      return out;
    }
    return out;
  };
  auto first_end = frame_end(0);
  if (!first_end) return std::unexpected(std::move(first_end.error()));
  std::size_t b = *first_end;
  if (indexed) index_frame(next_index, 0, b);
  std::size_t frames = 0;
  std::vector<Judge> judges;
  for (std::size_t a = 0; a < count;) {
    // A dense field is one bucket of hundreds of thousands of members: a stop is noticed at
    // every crowded frame (a frame of thousands takes a good part of a second), and every few
    // thousand frames of one member.
    if (parallel::stop_requested_at(frames++) || (b - a > 1 && parallel::stop_requested())) {
      return std::unexpected(Error::failure("interrupted"));
    }
    footprints.erase(footprints.begin(), footprints.lower_bound(a));
    // The frame [a, b) and the next one [b, c).
    std::size_t c = b;
    if (b < count) {
      auto end = frame_end(b);
      if (!end) return std::unexpected(std::move(end.error()));
      c = *end;
    }
    if (indexed) {
      std::swap(frame_index, next_index);
      index_frame(next_index, b, c);
    }
    joins.clear();
    judges.clear();
    segment_in_reach.assign(open.size(), 0);
    segment_lone.assign(open.size(), 0);
    std::optional<Error> failed;
    for (std::size_t s = 0; s < open.size(); ++s) {
      if (s % STOP_CHECK_SEGMENTS == STOP_CHECK_SEGMENTS - 1 && parallel::stop_requested()) {
        return std::unexpected(Error::failure("interrupted"));
      }
      const Segment& current = open[s];
      judges.push_back(judge_of(current));
      // A frame's members share their epoch, so the gap is the same for all of them.
      auto gap = subtraction_seconds(epoch_of(member(a)), epoch_of(current.back()));
      if (!gap) return std::unexpected(std::move(gap.error()));
      if (*gap > max_gap) continue;
      segment_in_reach[s] = 1;
      if constexpr (on_sky) {
        if (indexed) {
          auto cap = judges.back().reach(member(a), 1.0);
          if (!cap) return std::unexpected(std::move(cap.error()));
          if (!*cap) {
            // Without a line it is judged by steps, after the segments with one take theirs.
            segment_lone[s] = 1;
            continue;
          }
        }
      }
      auto searched = candidates(judges.back(), frame_index, a, b, 1.0, [&](std::size_t position) {
        if (failed) return;
        DeviationResult d = judges.back()(member(position), 1.0);
        if (!d) {
          failed = std::move(d.error());
          return;
        }
        if (*d) joins.push_back({**d, s, position});
      });
      if (!searched) return std::unexpected(std::move(searched.error()));
      if (failed) return std::unexpected(std::move(*failed));
    }
    if (joins.size() > 1) {
      std::sort(joins.begin(), joins.end(), [](const Join& x, const Join& y) {
        if (x.deviation.from_line != y.deviation.from_line) return x.deviation.from_line;
        if (x.deviation.straight != y.deviation.straight) return x.deviation.straight;
        if (x.deviation.distance != y.deviation.distance) return x.deviation.distance < y.deviation.distance;
        return x.segment != y.segment ? x.segment < y.segment : x.position < y.position;
      });
    }
    segment_taken.assign(open.size(), 0);
    segment_decided.assign(open.size(), 0);
    promised.assign(open.size(), NO_MEMBER);
    segment_confirming.assign(open.size(), 0);
    for (std::size_t s = 0; s < open.size(); ++s) {
      segment_confirming[s] = open_awaited[s] != NO_MEMBER && a <= open_awaited[s] && open_awaited[s] < b;
    }
    member_taken.assign(b - a, 0);
    const auto take = [&](std::size_t s, std::size_t position) {
      segment_taken[s] = segment_decided[s] = 1;
      member_taken[position - a] = 1;
      open[s].push_back(member(position));
    };
    // Whether the line of a lone segment's member x, its option at `option` and the member at
    // `confirmer` that confirms them tells x from the other members of x's frame: carried back
    // from the newer two, it must not hold another of them nearly as likely as x. A confirmation
    // that needs its line's bend says of x only that it lies in the gate of a bent path from the
    // newer two, as wide as the bend: a fast object passing a group at the frame its own
    // detection was missed lines up with any of the group's detections it passes, and the pair
    // would join two objects whichever of them it took. (Within the noise alone the straight
    // line through the three is itself the evidence; detections standing nearly as close there
    // are objects the sky cannot tell apart, which the pair may join.)
    const auto first_member_told = [&](std::size_t x, std::size_t option,
                                       std::size_t confirmer) -> std::expected<bool, Error> {
      if constexpr (!on_sky) {
        return true;
      } else {
        if (!indexed || last_to <= last_from || !(epoch_of(x) == epoch_of(member(last_from)))) return true;
        Segment newer{member(option), member(confirmer)};
        auto judge = judge_of(newer);
        auto cap = judge.reach(x, 1.0);
        if (!cap) return std::unexpected(std::move(cap.error()));
        if (!*cap) return true;
        DeviationResult own = judge(x, 1.0);
        if (!own) return std::unexpected(std::move(own.error()));
        if (!*own || !(*own)->from_line) return true;
        // The search stops at the first such member: a crowded frame's gate holds many.
        std::optional<Error> failed;
        const bool another = last_index.any_within((*cap)->first, (*cap)->second, [&](std::size_t i) {
          const std::size_t n = member(last_from + i);
          if (n == x || directions[n] == directions[x]) return false;
          DeviationResult d = judge(n, 1.0);
          if (!d) {
            failed = std::move(d.error());
            return true;
          }
          return *d && (*d)->from_line && (*d)->weight - (*own)->weight < AMBIGUOUS_CHI_SQUARE;
        });
        if (failed) return std::unexpected(std::move(*failed));
        return !another;
      }
    };
    // The segments without a line on the sky (a crowded first frame has thousands): each draws
    // its options (the free members its step reaches, nearest first) from an index of the free
    // members ring by ring, only as far as its choice needs, and the segments decide in the order
    // of their nearest free option, as a sort of every segment's every option would have them.
    const auto decide_lone_segments = [&](auto from, auto to, auto after) -> std::expected<void, Error> {
      const std::size_t a = from, b = to, c = after;
      free_positions.clear();
      free_points.clear();
      free_slot.assign(b - a, 0);
      for (std::size_t position = a; position < b; ++position) {
        if (member_taken[position - a]) continue;
        free_slot[position - a] = free_positions.size();
        free_positions.push_back(position);
        free_points.push_back(directions[member(position)]);
      }
      if (free_positions.empty()) return {};
      free_index.build(free_points);
      drawn.resize(std::max(drawn.size(), open.size()));
      // A member once taken is passed over by every option list, so the rings no longer draw it.
      const auto take_free = [&](std::size_t s, std::size_t position) {
        take(s, position);
        free_index.retire(free_slot[position - a]);
      };
      // Draws segment s's next ring; false when its options are all drawn.
      const auto draw = [&](std::size_t s) -> std::expected<bool, Error> {
        Drawn& d = drawn[s];
        if (d.exhausted) return false;
        const double low = d.radius;
        const double high = low == 0.0 ? FIRST_OPTION_RING : 2.0 * low;
        d.exhausted = !(high < std::numbers::pi);
        const std::size_t first = d.options.size();
        std::optional<Error> failed;
        const Eigen::Vector3d& centre = directions[open[s].back()];
        // The members of the rings drawn before lie within `low` of the centre: those clearly
        // inside (by their chord, with room for the rounding of either measure) are passed over
        // without a step judged.
        const double inner = 2.0 * std::sin(0.5 * low * (1.0 - 1e-7));
        const double inner2 = inner * inner;
        free_index.within_live(centre, d.exhausted ? INF : high, [&](std::size_t k) {
          if (failed) return;
          if (low > 0.0 && (free_points[k] - centre).squaredNorm() < inner2) return;
          const std::size_t position = free_positions[k];
          DeviationResult r = judges[s](member(position), 1.0);
          if (!r) {
            failed = std::move(r.error());
            return;
          }
          if (!*r) return;
          const double distance = (*r)->distance;
          if ((low == 0.0 || distance > low) && (d.exhausted || distance <= high)) {
            d.options.emplace_back(distance, position);
          }
        });
        if (failed) return std::unexpected(std::move(*failed));
        std::sort(d.options.begin() + static_cast<std::ptrdiff_t>(first), d.options.end());
        d.radius = high;
        return true;
      };
      // Moves s's head to its first free option, drawing as needed; false when none is left.
      const auto head_of = [&](std::size_t s) -> std::expected<bool, Error> {
        Drawn& d = drawn[s];
        while (true) {
          while (d.head < d.options.size() && member_taken[d.options[d.head].second - a]) ++d.head;
          if (d.head < d.options.size()) return true;
          auto more = draw(s);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return false;
        }
      };
      // Option i of s, drawing as needed; nothing past the last.
      const auto option_at = [&](std::size_t s, std::size_t i) -> std::expected<bool, Error> {
        while (i >= drawn[s].options.size()) {
          auto more = draw(s);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return false;
        }
        return true;
      };
      // Whether the next frame lies within the gap of this one, once a segment asks.
      std::optional<bool> next_reachable;
      using Entry = std::tuple<double, std::size_t, std::size_t>;  // distance, segment, position
      std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
      for (std::size_t s = 0; s < open.size(); ++s) {
        drawn[s] = Drawn{};
        if (!segment_lone[s] || segment_decided[s]) continue;
        // Its first option may be drawn from rings across the whole frame.
        if (parallel::stop_requested()) {
          return std::unexpected(Error::failure("interrupted"));
        }
        auto found = head_of(s);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found) queue.emplace(drawn[s].options[drawn[s].head].first, s, drawn[s].options[drawn[s].head].second);
      }
      while (!queue.empty()) {
        const auto [distance, s, position] = queue.top();
        queue.pop();
        if (segment_decided[s]) continue;
        if (member_taken[position - a]) {
          auto found = head_of(s);
          if (!found) return std::unexpected(std::move(found.error()));
          if (*found) queue.emplace(drawn[s].options[drawn[s].head].first, s, drawn[s].options[drawn[s].head].second);
          continue;
        }
        // Its free members are judged by the next frame.
        segment_decided[s] = 1;
        std::optional<std::pair<Confirmation, std::size_t>> best;
        std::size_t best_confirmer = 0;
        const std::size_t wanted_before = wanted.size();
        bool past_best = false;
        bool next_in_reach = false;
        // Every option shares the frame's epoch, so the next frame lies within the gap of all of
        // them or of none; with none (the last frame) no option is confirmed, and weighing each
        // would draw every member the segment's step reaches.
        if (!next_reachable) {
          bool reachable = false;
          if (b < c) {
            auto gap = subtraction_seconds(epoch_of(member(b)), epoch_of(member(a)));
            if (!gap) return std::unexpected(std::move(gap.error()));
            reachable = !(*gap > max_gap);
          }
          next_reachable = reachable;
        }
        // In a crowded frame a lone segment weighs hundreds of options, each against the next
        // frame: the flag is read for each.
        for (std::size_t i = drawn[s].head; *next_reachable; ++i) {
          if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
          auto more = option_at(s, i);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          const auto [step, option] = drawn[s].options[i];
          if (member_taken[option - a]) continue;
          pair[0] = open[s].back();
          pair[1] = member(option);
          // Options come nearest first, and a line's weight grows with its step: once the floor
          // of the weight passes the best found, no further option can win.
          if constexpr (on_sky) {
            if (best && b < c) {
              auto floor = judge_of(pair).weight_floor(member(b), step);
              if (!floor) return std::unexpected(std::move(floor.error()));
              // A confirmation that needs its bend is passed over for one within the noise only
              // among the options weighed; the floor prunes by the weights themselves, past the
              // options nearly as likely as the best, which a pair awaiting its confirmation
              // weighs its own against.
              if (*floor > best->first.weight + AMBIGUOUS_CHI_SQUARE) break;
              // Past the best, an option is weighed only for a member a pair awaiting its
              // confirmation claims, as a rival to that pair: it cannot become the best.
              past_best = *floor > best->first.weight;
              if (past_best) {
                if (young_least.empty()) break;
                if (!young_least.contains(option)) continue;
              }
            }
          }
          auto d = continued(b, c);
          if (!d) return std::unexpected(std::move(d.error()));
          next_in_reach = next_in_reach || d->in_reach;
          if (d->best) wanted.push_back(Claim{s, option, d->best->weight});
          if (d->best && !past_best && (!best || *d->best < best->first)) {
            best = std::pair{*d->best, option};
            best_confirmer = d->at;
          }
        }
        if (best) {
          // Only this segment's own claims, the last ones added, can be dropped here.
          const auto own = wanted.begin() + static_cast<std::ptrdiff_t>(wanted_before);
          wanted.erase(std::remove_if(own, wanted.end(),
                                      [&](const Claim& w) {
                                        return w.segment == s && w.weight > best->first.weight + AMBIGUOUS_CHI_SQUARE;
                                      }),
                       wanted.end());
        }
        if (best && best->first.ambiguous) continue;
        if (best && best->first.bent) {
          // Past the noise, the bend must not leave the pair's first member one of several.
          auto told = first_member_told(open[s].back(), best->second, best_confirmer);
          if (!told) return std::unexpected(std::move(told.error()));
          if (!*told) continue;
        }
        if (best) {
          // A pair awaiting its confirmation that wants the member nearly as much leaves it to
          // neither.
          const auto least = young_least.find(best->second);
          const bool contested =
              least != young_least.end() && least->second <= best->first.weight + AMBIGUOUS_CHI_SQUARE;
          if (!contested) {
            take_free(s, best->second);
            promised[s] = best_confirmer;
          }
          continue;
        }
        if (rules.confirm_every_pair && next_in_reach) continue;
        // Without such a line (a curving path the next frame leaves, or no next frame) the
        // nearest member is taken only when every other free member lies much farther away.
        const double limit = UNAMBIGUOUS_STEP_FACTOR * distance;
        while (drawn[s].radius < limit) {
          auto more = draw(s);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
        }
        bool clear = true;
        for (std::size_t i = drawn[s].head; i < drawn[s].options.size() && clear; ++i) {
          const auto [step, option] = drawn[s].options[i];
          if (option == position || member_taken[option - a]) continue;
          clear = step > limit;
        }
        // ... and the member lies much nearer to it than to the newest member of any other one.
        const std::size_t n = member(position);
        for (std::size_t t = 0; t < open.size() && clear; ++t) {
          if (t != s) clear = !(near(open[t].back(), n) <= limit);
        }
        if (clear) take_free(s, position);
      }
      return {};
    };
    if (indexed) {
      // A lone detection in a frame that looked elsewhere, whose place a later frame within the
      // gap looks at again (a survey coming back to its field), waits for that frame: a step to
      // another field is no motion of its object.
      for (std::size_t s = 0; s < open.size(); ++s) {
        if (!segment_lone[s]) continue;
        const std::size_t m = open[s].back();
        if (open_waited[s] >= MAX_WAITED_FRAMES) continue;
        auto gap = subtraction_seconds(epoch_of(member(a)), epoch_of(m));
        if (!gap) return std::unexpected(std::move(gap.error()));
        if (!(*gap >= FIELD_STEP_SECONDS) || holds_near(&frame_index, a, b, directions[m], LOOKED_ANGLE)) continue;
        auto back = revisited(m, b, c);
        if (!back) return std::unexpected(std::move(back.error()));
        if (*back) segment_decided[s] = 1;
      }
    }
    // Joins along lines come first; they never wait for the next frame. A line takes a member
    // that only its bend admits when no other member of the frame lies in its gate: among
    // several it cannot tell its object's detection from another's.
    in_gate.assign(open.size(), 0);
    line_joins_of.resize(std::max(line_joins_of.size(), open.size()));
    for (std::size_t s = 0; s < open.size(); ++s) line_joins_of[s].clear();
    for (std::size_t i = 0; i < joins.size(); ++i) {
      const Join& join = joins[i];
      if (!join.deviation.from_line) continue;
      ++in_gate[join.segment];
      line_joins_of[join.segment].push_back(i);
    }
    // Whether the gate of `join`'s line holds another free member nearly as likely as the join's
    // own. Every line of a burst reaches as far, so another line holding that member nearer says
    // nothing of which object it is.
    const auto ambiguous = [&](const Join& join) {
      if constexpr (!on_sky) {
        return false;
      } else {
        for (std::size_t i : line_joins_of[join.segment]) {
          const Join& other = joins[i];
          if (other.position == join.position || member_taken[other.position - a]) continue;
          // The same detection delivered again goes with it (below).
          if (indexed && directions[member(other.position)] == directions[member(join.position)]) continue;
          if (other.deviation.weight - join.deviation.weight < AMBIGUOUS_CHI_SQUARE) return true;
        }
        return false;
      }
    };
    std::size_t lines = 0;
    for (const Join& join : joins) {
      if (!join.deviation.from_line && !(b - a == 1 && !rules.confirm_every_pair)) break;
      ++lines;
      if (segment_decided[join.segment] || member_taken[join.position - a]) continue;
      // A pair awaiting its confirmation in this frame weighs its claim with the lone segments.
      if (segment_confirming[join.segment]) continue;
      if (join.deviation.from_line && !join.deviation.straight && in_gate[join.segment] > 1) continue;
      if (join.deviation.from_line && ambiguous(join)) continue;
      take(join.segment, join.position);
    }
    // A pair taken on the promise of a member of this frame has only that member for its line: a
    // neighbour's detection lined up by chance with two objects' detections confirms it as well as
    // its own object's would. It claims the member beside the lone segments, and where another
    // lone detection's pair confirmed by the next frame wants it nearly as much, neither takes it.
    young_claims.clear();
    wanted.clear();
    for (std::size_t s = 0; s < open.size(); ++s) {
      if (!segment_confirming[s] || segment_decided[s]) continue;
      // Where another object's line took the very member the pair was taken on the promise of,
      // its gate holds no other, and the pair moves unlike that line, the sky has said its older
      // member was a neighbour's detection lined up by chance: it is left unsegmented, and the
      // newer one weighs the frame's free members afresh as a segment without a line.
      bool promise_gone = indexed && member_taken[open_awaited[s] - a];
      for (std::size_t i : line_joins_of[s]) promise_gone = promise_gone && member_taken[joins[i].position - a];
      if (promise_gone) {
        const auto rate = [&](std::size_t i, std::size_t j) -> std::optional<Eigen::Vector3d> {
          auto dt = subtraction_seconds(epoch_of(j), epoch_of(i));
          if (!dt || !(*dt > 0.0)) return std::nullopt;
          return Eigen::Vector3d((directions[j] - directions[i]) / *dt);
        };
        bool parted = false;
        for (std::size_t t = 0; t < open.size(); ++t) {
          if (!segment_taken[t] || open[t].back() != member(open_awaited[s]) || open[t].size() < 3) continue;
          auto own = rate(open[s].front(), open[s].back());
          auto other = rate(open[t].front(), open[t][open[t].size() - 2]);
          parted = own && other && (*own - *other).norm() > PARTED_RATE;
          break;
        }
        promise_gone = parted;
      }
      if (promise_gone) {
        for (std::size_t k = 0; k + 1 < open[s].size(); ++k) segments.push_back(Segment{open[s][k]});
        open[s].erase(open[s].begin(), open[s].end() - 1);
        segment_confirming[s] = 0;
        segment_lone[s] = 1;
        continue;
      }
      for (std::size_t i : line_joins_of[s]) {
        const Join& join = joins[i];
        if (member_taken[join.position - a]) continue;
        if (!join.deviation.straight && in_gate[s] > 1) break;
        if (ambiguous(join)) break;
        young_claims.push_back(Claim{s, join.position, join.deviation.weight, true});
        break;
      }
    }
    young_least.clear();
    for (const Claim& young : young_claims) {
      auto [at, fresh] = young_least.try_emplace(young.position, young.weight);
      if (!fresh) at->second = std::min(at->second, young.weight);
    }
    // What segment s's gate widened by the miss scale holds of this frame.
    wide_of_segment.assign(open.size(), std::nullopt);
    const auto wide_of = [&](std::size_t s) -> std::expected<Wide, Error> {
      if (wide_of_segment[s]) return *wide_of_segment[s];
      Wide wide;
      std::optional<Error> failed;
      auto searched = candidates(judges[s], frame_index, a, b, rules.miss_scale, [&](std::size_t position) {
        if (failed) return;
        DeviationResult d = judges[s](member(position), rules.miss_scale);
        if (!d) {
          failed = std::move(d.error());
          return;
        }
        if (!*d || !(*d)->from_line) return;
        ++wide.count;
        wide.position = position;
      });
      if (!searched) return std::unexpected(std::move(searched.error()));
      if (failed) return std::unexpected(std::move(*failed));
      wide_of_segment[s] = wide;
      return wide;
    };
    // A line whose gate holds nothing of the frame, but whose widened gate holds one free member
    // alone, has its own detection thrown wide by the noise (or carried off by the bend a slow
    // path makes that its gate leaves out): it takes it before the segments without a line
    // choose, which would otherwise pair it with another object's detection and leave the line a
    // frame short. A member two such lines want, or a pair awaiting its confirmation claims, is
    // left to the rules below.
    if (indexed && rules.miss_scale > 0.0) {
      std::vector<std::pair<std::size_t, std::size_t>> thrown;  // (position, segment)
      for (std::size_t s = 0; s < open.size(); ++s) {
        if (segment_decided[s] || segment_confirming[s] || segment_lone[s] || !segment_in_reach[s] || open_missed[s] ||
            in_gate[s] != 0 || open_awaited[s] != NO_MEMBER) {
          continue;
        }
        auto wide = wide_of(s);
        if (!wide) return std::unexpected(std::move(wide.error()));
        if (wide->count == 1 && !member_taken[wide->position - a] && !young_least.contains(wide->position)) {
          thrown.emplace_back(wide->position, s);
        }
      }
      std::sort(thrown.begin(), thrown.end());
      for (std::size_t i = 0; i < thrown.size(); ++i) {
        const bool shared = (i > 0 && thrown[i - 1].first == thrown[i].first) ||
                            (i + 1 < thrown.size() && thrown[i + 1].first == thrown[i].first);
        if (!shared) take(thrown[i].second, thrown[i].first);
      }
    }
    // The joins of segments without a line, to the members the lines left.
    if constexpr (on_sky) {
      if (indexed) {
        auto decided = decide_lone_segments(a, b, c);
        if (!decided) return std::unexpected(std::move(decided.error()));
      }
    }
    claims_of.clear();
    if (!young_claims.empty()) {
      for (const Claim& w : wanted) claims_of[w.position].push_back(&w);
      for (const Claim& young : young_claims) claims_of[young.position].push_back(&young);
    }
    std::vector<const Claim*> contested;
    for (const Claim& claim : young_claims) {
      if (member_taken[claim.position - a]) continue;
      const auto rivals = [&](const Claim* other) {
        return other->segment != claim.segment && other->weight <= claim.weight + AMBIGUOUS_CHI_SQUARE;
      };
      if (std::ranges::none_of(claims_of[claim.position], rivals)) {
        take(claim.segment, claim.position);
      } else {
        contested.push_back(&claim);
      }
    }
    // Two pairs that want one member nearly as much are told apart by the frame after: the line of
    // a pair through the member, its third, is carried on to that frame, as the line of a lone
    // detection through it was when its pair was weighed. The member goes to the pair whose line
    // the frame after continues far better (by the margin that makes two options alike) than any
    // other claimant's; where none does, the sky cannot tell them apart and neither takes it.
    if (!contested.empty()) {
      std::unordered_map<const Claim*, double> carried;
      const auto carried_weight = [&](const Claim* claim) -> std::expected<double, Error> {
        if (!claim->young) return claim->weight;
        auto [at, fresh] = carried.try_emplace(claim, INF);
        if (!fresh) return at->second;
        pair.assign(open[claim->segment].begin(), open[claim->segment].end());
        pair.push_back(member(claim->position));
        auto d = continued(b, c);
        pair.resize(2);
        if (!d) return std::unexpected(std::move(d.error()));
        if (d->best && !d->best->ambiguous) at->second = d->best->weight;
        return at->second;
      };
      for (const Claim* claim : contested) {
        if (member_taken[claim->position - a]) continue;
        auto own = carried_weight(claim);
        if (!own) return std::unexpected(std::move(own.error()));
        bool wins = std::isfinite(*own);
        for (const Claim* other : claims_of[claim->position]) {
          if (!wins) break;
          if (other->segment == claim->segment) continue;
          auto theirs = carried_weight(other);
          if (!theirs) return std::unexpected(std::move(theirs.error()));
          wins = *theirs > *own + AMBIGUOUS_CHI_SQUARE;
        }
        if (wins) take(claim->segment, claim->position);
      }
    }
    if (!indexed) {
      // The joins of segments without a line, to the members the lines left.
      lone_joins.assign(joins.begin() + static_cast<std::ptrdiff_t>(lines), joins.end());
      options_of.resize(std::max(options_of.size(), open.size()));
      for (std::size_t s = 0; s < open.size(); ++s) options_of[s].clear();
      for (std::size_t i = 0; i < lone_joins.size(); ++i) options_of[lone_joins[i].segment].push_back(i);
      std::size_t decided = 0;
      for (const Join& join : lone_joins) {
        if (segment_decided[join.segment] || member_taken[join.position - a]) continue;
        if (++decided % STOP_CHECK_SEGMENTS == 0 && parallel::stop_requested()) {
          return std::unexpected(Error::failure("interrupted"));
        }
        if (join.deviation.from_line || (b - a == 1 && !rules.confirm_every_pair)) {
          take(join.segment, join.position);
          continue;
        }
        // A segment without a line: its free members are judged by the next frame.
        segment_decided[join.segment] = 1;
        std::optional<std::pair<Confirmation, std::size_t>> best;
        bool next_in_reach = false;
        for (std::size_t i : options_of[join.segment]) {
          const Join& option = lone_joins[i];
          if (member_taken[option.position - a]) continue;
          pair[0] = open[join.segment].back();
          pair[1] = member(option.position);
          auto d = continued(b, c);
          if (!d) return std::unexpected(std::move(d.error()));
          next_in_reach = next_in_reach || d->in_reach;
          if (d->best && (!best || *d->best < best->first)) best = std::pair{*d->best, option.position};
        }
        if (best && best->first.ambiguous) continue;
        if (best) {
          take(join.segment, best->second);
          continue;
        }
        if (rules.confirm_every_pair && next_in_reach) continue;
        // Without such a line (a curving path the next frame leaves, or no next frame) the nearest
        // member is taken only when every other free member lies much farther away.
        const double limit = UNAMBIGUOUS_STEP_FACTOR * join.deviation.distance;
        bool clear = true;
        for (std::size_t i : options_of[join.segment]) {
          const Join& option = lone_joins[i];
          if (option.position == join.position || member_taken[option.position - a]) continue;
          clear = clear && option.deviation.distance > limit;
        }
        // ... and the member lies much nearer to it than to the newest member of any other segment.
        const std::size_t n = member(join.position);
        for (std::size_t s = 0; s < open.size() && clear; ++s) {
          if (s != join.segment) clear = !(near(open[s].back(), n) <= limit);
        }
        if (clear) take(join.segment, join.position);
      }
    }
    if (indexed) {
      // The same detection delivered again under another id (the same instant and direction)
      // goes where the detection goes.
      for (std::size_t s = 0; s < open.size(); ++s) {
        if (!segment_taken[s]) continue;
        const Eigen::Vector3d taken = directions[open[s].back()];
        frame_index.within(taken, 0.0, [&](std::size_t i) {
          if (!member_taken[i] && directions[member(a + i)] == taken) {
            member_taken[i] = 1;
            open[s].push_back(member(a + i));
          }
        });
      }
    }
    next.clear();
    next_missed.clear();
    next_waited.clear();
    next_awaited.clear();
    for (std::size_t s = 0; s < open.size(); ++s) {
      bool keep = segment_taken[s] != 0;
      if (segment_confirming[s] && !keep) {
        // The frame that was to confirm it gave its member to no line of it: it waits no longer.
        segments.push_back(std::move(open[s]));
        continue;
      }
      if (!keep && indexed && segment_in_reach[s] && open_waited[s] < MAX_WAITED_FRAMES) {
        // A frame that looked elsewhere says nothing of the segment's object: it waits.
        auto looked = looked_for(judges[s], open[s], &frame_index, a, b);
        if (!looked) return std::unexpected(std::move(looked.error()));
        if (!*looked) {
          next.push_back(std::move(open[s]));
          next_missed.push_back(open_missed[s]);
          next_waited.push_back(open_waited[s] + 1);
          next_awaited.push_back(open_awaited[s]);
          continue;
        }
      }
      // A segment without a line on the sky judges every member by its step, never from a line,
      // so no member of the frame keeps it open: searching the frame for one would cost every
      // such segment the whole frame.
      if (!keep && rules.miss_scale > 0.0 && !open_missed[s] && segment_in_reach[s] && !segment_lone[s]) {
        // Its own detection thrown wide by the noise: the segment takes it when it is the only
        // free member there (left alone it would start a segment of its own and pair with
        // another object's detection), else it waits one frame for the next.
        auto wide = wide_of(s);
        if (!wide) return std::unexpected(std::move(wide.error()));
        if (wide->count == 1 && !member_taken[wide->position - a]) {
          member_taken[wide->position - a] = 1;
          open[s].push_back(member(wide->position));
          keep = true;
        } else if (wide->count > 0) {
          next.push_back(std::move(open[s]));
          next_missed.push_back(1);
          next_waited.push_back(0);
          next_awaited.push_back(open_awaited[s]);
          continue;
        }
      }
      if (keep) {
        next.push_back(std::move(open[s]));
        next_missed.push_back(0);
        next_waited.push_back(0);
        next_awaited.push_back(segment_taken[s] ? promised[s] : open_awaited[s]);
      } else {
        segments.push_back(std::move(open[s]));
      }
    }
    for (std::size_t position = a; position < b; ++position) {
      if (member_taken[position - a]) continue;
      next.push_back(Segment{member(position)});
      next_missed.push_back(0);
      next_waited.push_back(0);
      next_awaited.push_back(NO_MEMBER);
      if (indexed) {
        const Eigen::Vector3d& started = directions[member(position)];
        frame_index.within(started, 0.0, [&](std::size_t i) {
          if (!member_taken[i] && a + i != position && directions[member(a + i)] == started) {
            member_taken[i] = 1;
            next.back().push_back(member(a + i));
          }
        });
      }
    }
    std::swap(open, next);
    std::swap(open_missed, next_missed);
    std::swap(open_waited, next_waited);
    std::swap(open_awaited, next_awaited);
    if (indexed) std::swap(last_index, frame_index);
    last_from = a;
    last_to = b;
    a = b;
    b = c;
  }
  for (Segment& segment : open) segments.push_back(std::move(segment));
  std::sort(segments.begin(), segments.end(), [](const Segment& x, const Segment& y) { return x.front() < y.front(); });
  return segments;
}

std::size_t same_index(std::size_t position) { return position; }

// The step from a segment's single member `last` to n, or nothing when no object could make it.
template <class Value, class Step>
DeviationResult step_from(const Observation& last, const Observation& n, const Value& vl, const Value& vn, Step step) {
  std::expected<std::optional<double>, Error> d = step(last, n, vl, vn);
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::nullopt;
  return Deviation{**d, false};
}

// How far member n lies from the straight line through the segment's first and last members, as
// `distance(first, last, n, span, since_first)` measures it from their values (`value_of`) and
// times, or nothing when that exceeds `gate`. A segment of one member has no line: n continues
// it at the distance `step(last, n, ...)` from its member, unless no object could make that step.
template <class ValueOf, class Distance, class Step>
DeviationResult deviation_from_line(std::span<const Observation> bucket, const Segment& current, std::size_t n,
                                    double gate, ValueOf value_of, Distance distance, Step step) {
  const std::size_t first = current.front();
  const std::size_t last = current.back();
  std::optional<std::invoke_result_t<ValueOf, const Observation&>> vf;
  if (current.size() >= 2) {
    vf = value_of(bucket[first]);
    if (!*vf) return std::unexpected(std::move(vf->error()));
  }
  auto vl = value_of(bucket[last]);
  if (!vl) return std::unexpected(std::move(vl.error()));
  auto vn = value_of(bucket[n]);
  if (!vn) return std::unexpected(std::move(vn.error()));
  if (!vf) return step_from(bucket[last], bucket[n], *vl, *vn, step);
  auto span = subtraction_seconds(bucket[last].epoch(), bucket[first].epoch());
  if (!span) return std::unexpected(std::move(span.error()));
  if (!(*span > 0.0)) return step_from(bucket[last], bucket[n], *vl, *vn, step);
  auto since_first = subtraction_seconds(bucket[n].epoch(), bucket[first].epoch());
  if (!since_first) return std::unexpected(std::move(since_first.error()));
  const double d = distance(**vf, *vl, *vn, *span, *since_first);
  if (d > gate) return std::nullopt;
  const double off = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
  return Deviation{off, true, off, true};
}

// The range and range-rate axes: a straight line through the segment's first and last members
// predicts the next value.
std::expected<std::vector<Segment>, Error> split_scalar_axis(std::span<const Observation> bucket, Axis axis,
                                                             double max_gap, double gate_factor) {
  if (bucket.empty()) return std::vector<Segment>{};
  const Sensor& sensor = bucket[0].sensor;
  const double sigma = axis == Axis::Range
                           ? (usable(sensor.range_noise) ? *sensor.range_noise : DEFAULT_RANGE_NOISE)
                           : (usable(sensor.range_rate_noise) ? *sensor.range_rate_noise : DEFAULT_RANGE_RATE_NOISE);
  const auto value_of = [axis](const Observation& o) { return axis_value(o, axis); };
  const auto distance = [](double vf, double vl, double vn, double span, double since_first) {
    const double predicted = vf + (vl - vf) / span * since_first;
    return std::abs(vn - predicted);
  };
  const auto step = [](const Observation&, const Observation&, double vl,
                       double vn) -> std::expected<std::optional<double>, Error> { return std::abs(vn - vl); };
  return split_in_order(
      bucket, bucket.size(), same_index, max_gap,
      [&](const Segment& current) {
        return [&](std::size_t n, double scale) {
          return deviation_from_line(bucket, current, n, scale * gate_factor * sigma, value_of, distance, step);
        };
      },
      [&](std::size_t i, std::size_t j) {
        auto vi = value_of(bucket[i]), vj = value_of(bucket[j]);
        return vi && vj ? std::abs(*vi - *vj) : INF;
      },
      SplitRules{});
}

std::expected<std::vector<Segment>, Error> split_fixed_thresholds(std::span<const Observation> bucket, double max_gap,
                                                                  double max_jump) {
  // Inlined by force: left out of line, the call and its returned value cost this loop a few
  // percent.
  const auto jump = [&] [[gnu::always_inline]] (const Segment& current, std::size_t n, double) -> DeviationResult {
    auto a = angles_of(bucket[current.back()]);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = angles_of(bucket[n]);
    if (!b) return std::unexpected(std::move(b.error()));
    const double angle = haversine(a->first, a->second, b->first, b->second);
    if (angle > max_jump) return std::nullopt;
    return Deviation{angle, true, angle, true};
  };
  // Every join is judged by its jump alone, so no segment ever lacks a line and `near` is unused.
  return split_in_order(
      bucket, bucket.size(), same_index, max_gap,
      [&](const Segment& current) { return [&](std::size_t n, double scale) { return jump(current, n, scale); }; },
      [](std::size_t, std::size_t) { return INF; }, SplitRules{});
}

// The motion-continuity split on the sky. A segment predicts its next detection from a
// least-squares fit of its newest members in the plane tangent to the sky at its newest member
// (great circles are straight lines there, and neither pole nor the 0/2π cut bends it). The gate
// holds k sigma of the member's noise and of the prediction's own (the fit's noise carried to the
// target epoch, which grows with the lever arm), plus a bound on the motion the fit leaves out.
// Noise wants many members and few terms, a fast object few members and a curve, so the
// prediction is the one of a few fits (lines and parabolas through the newest members) whose gate
// along the motion is narrowest.
struct SkyFitShape {
  int terms;            // 2 a line, 3 a parabola
  std::size_t members;  // the newest this many
  // The motion such a fit leaves out of a pass seen from the ground: at most `bound` times the
  // rate squared (line) or cubed (parabola) times the product of the distances in time to the
  // fit's outer members (and, for a parabola, its middle one), and at most `bend_share` of the
  // distance travelled since the newest member. These hold with a quarter to spare over every
  // frame of low passes from 500 to 1,500 km above 15 degrees of elevation, extrapolated over up
  // to three cadences.
  double bound;
  double bend_share;
  // A sensor in orbit turns its line of sight at about its own mean motion n, so its own flight
  // bends the track by a further `observer` times n r (line) or n² r (parabola) times the same
  // product; this holds with a fifth to spare for geostationary and low objects seen from a low
  // orbit. On the ground the bound above already holds the Earth's turn.
  double observer;
};
constexpr std::array<SkyFitShape, 5> SKY_FIT_SHAPES{{{2, 2, 1.9, 0.42, 6.6},
                                                     {2, 3, 1.95, 0.5, 7.3},
                                                     {2, 6, 2.6, 0.75, 10.3},
                                                     {3, 4, 6.0, 0.15, 1.9},
                                                     {3, 6, 8.0, 0.35, 2.0}}};
constexpr std::size_t SKY_FIT_MEMBERS = 6;
constexpr SkyFitShape LONGEST_LINE = SKY_FIT_SHAPES[2];
// The bound lies along the motion; across it a path bends far less.
constexpr double CROSS_TRACK_SHARE = 0.25;

// The mean motion [rad/s] of an observer at `position` above the floor of orbits; 0 below it.
double observer_turn_rate(const Eigen::Vector3d& position) {
  const double radius = position.norm();
  if (!(radius > ORBIT_FLOOR_RADIUS_KM) || !std::isfinite(radius)) return 0.0;
  return std::sqrt(constants::EGM96_MU / (radius * radius * radius));
}

// A body moving straight past its observer stays on one great circle: across its motion the line
// of sight turns only by the object's acceleration relative to the observer, seen over its
// range. From the ground that is at most gravity at the floor of orbits (plus the site's own turn
// with the Earth, under a percent of it) over the nearest range along the line of sight at which
// anything orbits; the margin holds the plane tangent to the sky stretching the path a little.
constexpr double CROSS_ACCELERATION_MARGIN = 1.25;
double ground_cross_acceleration_bound(const Eigen::Vector3d& site, const Eigen::Vector3d& direction) {
  const double gravity = 1.01 * constants::EGM96_MU / (ORBIT_FLOOR_RADIUS_KM * ORBIT_FLOOR_RADIUS_KM);
  const double range = nearest_orbit_range(site, direction);
  return range > 0.0 ? gravity / range : INF;
}

// A segment that takes nothing of a frame stays open for the next one when that frame holds a
// member within this many gates of its prediction: a detection of its object thrown wide (a 3
// sigma gate leaves out one detection in a hundred), which must not break the track. When that
// member is the only one there and no other segment took it, the segment takes it.
constexpr double MISS_GATE_SCALE = 2.0;

Eigen::Vector3d unit_direction(const std::pair<double, double>& angles) {
  const double cd = std::cos(angles.second);
  return {cd * std::cos(angles.first), cd * std::sin(angles.first), std::sin(angles.second)};
}

// What a segment predicts at one epoch: the point in the tangent plane at `centre`, the
// direction of motion there (zero when it stands still) and the squared half-axes of the gate
// along and across it.
struct SkyPrediction {
  Eigen::Vector3d centre, e1, e2;
  Eigen::Vector2d point, along;
  double along_gate2 = 0.0, cross_gate2 = 0.0;
  // The squared gate of the noise alone (the member's and the prediction's).
  double noise_gate2 = 0.0;
};

// The coordinates of u in the plane tangent at `centre` that keep the angle from the centre (its
// distance there is that angle, along the bearing of u); nothing on the far side. A segment's
// newest member is the centre, and a path through it along a great circle at a steady rate is a
// straight line travelled at a steady pace in these coordinates: in the gnomonic plane a distance
// grows as the tangent of the angle, which over the minutes of a slow object's window (a few
// degrees) bends its steady motion by arcseconds.
std::optional<Eigen::Vector2d> tangent_point(const SkyPrediction& at, const Eigen::Vector3d& u) {
  const double den = u.dot(at.centre);
  if (!(den > 0.0)) return std::nullopt;
  const Eigen::Vector2d across(u.dot(at.e1), u.dot(at.e2));
  const double r = across.norm();
  if (!(r > 0.0)) return Eigen::Vector2d::Zero();
  return across * (std::atan2(r, den) / r);
}

// The direction of a point of that plane.
Eigen::Vector3d sky_point(const SkyPrediction& at, const Eigen::Vector2d& p) {
  const double angle = p.norm();
  if (!(angle > 0.0)) return at.centre;
  return (std::cos(angle) * at.centre + std::sin(angle) / angle * (p.x() * at.e1 + p.y() * at.e2)).normalized();
}

// The fit of `shape` over the newest members (times `tau` [s] from the newest, which is last,
// points in the tangent plane) predicting at `t` seconds from the newest; nothing when the
// members cannot carry it.
std::optional<SkyPrediction> fit_on_sky(const SkyFitShape& shape, std::span<const double> all_tau,
                                        std::span<const Eigen::Vector2d> all_points, double t, double sigma, double k,
                                        double observer_rate, double cross_acceleration) {
  if (all_tau.size() < shape.members) return std::nullopt;
  const std::size_t m = shape.members;
  const std::span<const double> tau = all_tau.last(m);
  const std::span<const Eigen::Vector2d> points = all_points.last(m);
  const double span = std::abs(tau.front());
  if (!(span > 0.0) || !std::isfinite(span)) return std::nullopt;
  const bool parabola = shape.terms == 3;
  // Times in units of the window's span keep the normal matrix well conditioned.
  Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
  Eigen::Matrix<double, 3, 2> rhs = Eigen::Matrix<double, 3, 2>::Zero();
  for (std::size_t i = 0; i < m; ++i) {
    const double s = tau[i] / span;
    const Eigen::Vector3d x(1.0, s, parabola ? s * s : 0.0);
    normal += x * x.transpose();
    rhs += x * points[i].transpose();
  }
  if (!parabola) normal(2, 2) = 1.0;
  const Eigen::LDLT<Eigen::Matrix3d> ldlt(normal);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return std::nullopt;
  const Eigen::Vector3d pivots = ldlt.vectorD();
  if (!(pivots.minCoeff() > RELATIVE_PIVOT_FLOOR * pivots.maxCoeff())) return std::nullopt;
  const Eigen::Matrix<double, 3, 2> c = ldlt.solve(rhs);
  const double s = t / span;
  const Eigen::Vector3d x(1.0, s, parabola ? s * s : 0.0);
  const double leverage = x.dot(ldlt.solve(x));
  SkyPrediction out;
  out.point = c.transpose() * x;
  const double rate = c.row(1).norm() / span;
  const Eigen::Vector2d velocity = c.row(1).transpose() + (parabola ? 2.0 * s : 0.0) * c.row(2).transpose();
  const double speed = velocity.norm();
  out.along = speed > 0.0 && std::isfinite(speed) ? Eigen::Vector2d(velocity / speed) : Eigen::Vector2d::Zero();
  const double lever = std::abs(t);
  const double n = observer_rate;
  const double bound = rate > SLOW_PATH_RATE ? shape.bound : 0.0;
  const double model = parabola ? (bound * rate * rate + shape.observer * n * n) * rate *
                                      std::abs((t - tau.front()) * (t - tau[m / 2]) * t)
                                : (bound * rate + shape.observer * n) * rate * std::abs((t - tau.front()) * t);
  const double bend = std::min(model, shape.bend_share * rate * lever);
  const double noise2 = k * k * sigma * sigma * (1.0 + leverage);
  out.along_gate2 = bend * bend + noise2;
  out.noise_gate2 = noise2;
  double cross_bend = CROSS_TRACK_SHARE * bend;
  if (!parabola) {
    // Across its motion only a force bends a path (see CROSS_ACCELERATION_MARGIN); a line through
    // members from tau.front() to 0 misses a path of that acceleration at t by at most half of it
    // times (t − tau.front())·t, plus a sixth of the span squared for a fit over more than two.
    const double lever2 = std::abs((t - tau.front()) * t) + tau.front() * tau.front() / 6.0;
    cross_bend = std::min(cross_bend, CROSS_ACCELERATION_MARGIN * 0.5 * cross_acceleration * lever2);
  }
  out.cross_gate2 = out.along.isZero() ? out.along_gate2 : cross_bend * cross_bend + noise2;
  if (!out.point.allFinite() || !std::isfinite(out.along_gate2) || !std::isfinite(out.cross_gate2)) return std::nullopt;
  return out;
}

// What the judges of the split read of a member, gathered once per bucket: a crowded field's
// observation records lie far apart in memory, and its judges read two of them for every pair
// they weigh.
struct SkyMember {
  double right_ascension = 0.0, declination = 0.0;
  Eigen::Vector3d direction = Eigen::Vector3d::Zero(), site = Eigen::Vector3d::Zero();
};

// The prediction of `segment` at the epoch of member `target`, or nothing when its newest members
// draw no line (fewer than two distinct epochs). The members' epochs come from `epochs`, their
// directions and sites from `members`, or from the bucket when that is empty.
std::expected<std::optional<SkyPrediction>, Error> predict_on_sky(std::span<const Observation> bucket,
                                                                  std::span<const ModifiedJulianDate> epochs,
                                                                  std::span<const SkyMember> members,
                                                                  const Segment& segment, std::size_t target,
                                                                  double sigma, double k) {
  const auto direction_of = [&](std::size_t i) -> std::expected<Eigen::Vector3d, Error> {
    if (!members.empty()) return members[i].direction;
    auto angles = angles_of(bucket[i]);
    if (!angles) return std::unexpected(std::move(angles.error()));
    return unit_direction(*angles);
  };
  const std::size_t m = std::min(segment.size(), SKY_FIT_MEMBERS);
  const std::span<const std::size_t> window(segment.data() + segment.size() - m, m);
  const std::size_t newest = window.back();
  auto newest_direction = direction_of(newest);
  if (!newest_direction) return std::unexpected(std::move(newest_direction.error()));
  SkyPrediction frame;
  frame.centre = *newest_direction;
  const Eigen::Vector3d helper = std::abs(frame.centre.z()) < 0.9 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitX();
  frame.e1 = helper.cross(frame.centre).normalized();
  frame.e2 = frame.centre.cross(frame.e1);
  std::array<double, SKY_FIT_MEMBERS> tau{};
  std::array<Eigen::Vector2d, SKY_FIT_MEMBERS> points;
  for (std::size_t i = 0; i < m; ++i) {
    auto dt = subtraction_seconds(epochs[window[i]], epochs[newest]);
    if (!dt) return std::unexpected(std::move(dt.error()));
    auto u = direction_of(window[i]);
    if (!u) return std::unexpected(std::move(u.error()));
    auto p = tangent_point(frame, *u);
    if (!p) return std::optional<SkyPrediction>{};
    tau[i] = *dt;
    points[i] = *p;
  }
  auto t = subtraction_seconds(epochs[target], epochs[newest]);
  if (!t) return std::unexpected(std::move(t.error()));
  const Eigen::Vector3d site =
      members.empty() ? bucket[newest].topocentric_state.origin_state().position.to_eigen() : members[newest].site;
  const double observer_rate = observer_turn_rate(site);
  // An observer in orbit falls with its neighbours: its own turn is carried by the shapes' bound.
  const double cross_acceleration = observer_rate > 0.0 ? INF : ground_cross_acceleration_bound(site, frame.centre);
  std::optional<SkyPrediction> best;
  // A segment of four or five members also tries the line through all of them, with the bounds of
  // the longest line (they are taken over its window, so they hold for a shorter one): where the
  // noise alone gates a slow path, every member narrows the prediction.
  const auto fit_with = [&](const SkyFitShape& shape) {
    auto fit =
        fit_on_sky(shape, std::span<const double>(tau.data(), m), std::span<const Eigen::Vector2d>(points.data(), m),
                   *t, sigma, k, observer_rate, cross_acceleration);
    if (fit && (!best || fit->along_gate2 < best->along_gate2)) best = std::move(fit);
  };
  for (const SkyFitShape& shape : SKY_FIT_SHAPES) fit_with(shape);
  if (m > 3 && m < LONGEST_LINE.members) {
    SkyFitShape whole = LONGEST_LINE;
    whole.members = m;
    fit_with(whole);
  }
  if (best) {
    best->centre = frame.centre;
    best->e1 = frame.e1;
    best->e2 = frame.e2;
  }
  return best;
}

// The judge of one segment for one frame under the motion-continuity split: the prediction is
// made once, at the first member asked about (a frame's members share their epoch). `epochs`
// holds every member's epoch and `members` its angles, direction and site as the bucket gives
// them, or nothing when a member lacks an angle (the judge then reads the bucket and reports it).
class SkyJudge {
 public:
  SkyJudge(std::span<const Observation> bucket, std::span<const ModifiedJulianDate> epochs,
           std::span<const SkyMember> members, const Segment& segment, double sigma, double k,
           std::size_t* judged = nullptr)
      : bucket_(bucket), epochs_(epochs), members_(members), segment_(segment), sigma_(sigma), k_(k), judged_(judged) {}

  DeviationResult operator()(std::size_t n, double scale) {
    if (judged_) ++*judged_;
    if (segment_.size() < 2) return step(n);
    if (auto made = predict(n); !made) return std::unexpected(std::move(made.error()));
    if (!prediction_) return step(n);
    Eigen::Vector3d u;
    if (members_.empty()) {
      auto angles = angles_of(bucket_[n]);
      if (!angles) return std::unexpected(std::move(angles.error()));
      u = unit_direction(*angles);
    } else {
      u = members_[n].direction;
    }
    auto p = tangent_point(*prediction_, u);
    if (!p) return std::nullopt;
    const Eigen::Vector2d g = *p - prediction_->point;
    const Eigen::Vector2d& a = prediction_->along;
    const double da = a.isZero() ? g.norm() : g.dot(a);
    const double dc = a.isZero() ? 0.0 : a.x() * g.y() - a.y() * g.x();
    const auto part = [](double d, double gate2) { return d == 0.0 ? 0.0 : d * d / gate2; };
    const double q = part(da, prediction_->along_gate2) + part(dc, prediction_->cross_gate2);
    if (!(q <= scale * scale)) return std::nullopt;
    // The line's gates allow any path a pass may take at its rate; a member that lines up with
    // the newest two at a degree a second, detections of objects as far apart as geostationary
    // ones are, asks for a pull or a speed no orbit has.
    auto moves = moves_in_orbit(n);
    if (!moves) return std::unexpected(std::move(moves.error()));
    if (!*moves) return std::nullopt;
    const bool straight = g.squaredNorm() <= scale * scale * prediction_->noise_gate2;
    return Deviation{std::sqrt(q), true, line_weight(q), straight};
  }

  // The cap of the sky holding every member at n's epoch that the line admits at `scale`: a
  // member it admits lies within scale times the root of the summed squared gates of the
  // predicted point in the tangent plane, and two points of that plane subtend no more than
  // their distance (it keeps distances along the bearing from its centre and stretches them
  // across it). Nothing for a segment without a line.
  std::expected<std::optional<std::pair<Eigen::Vector3d, double>>, Error> reach(std::size_t n, double scale) {
    if (segment_.size() < 2) return std::nullopt;
    if (auto made = predict(n); !made) return std::unexpected(std::move(made.error()));
    if (!prediction_) return std::nullopt;
    const SkyPrediction& at = *prediction_;
    const Eigen::Vector3d centre = sky_point(at, at.point);
    return std::pair{centre, scale * std::sqrt(at.along_gate2 + at.cross_gate2)};
  }

  // A floor on the weight of any member at n's epoch that confirms the line of this segment of
  // two members lying `step` [rad] apart: the gates of a line grow with its rate, which is at
  // least the step over the time between the two (the fit measures the step's tangent), and the
  // weight is at least the log of the gates' area. Minus infinity where no floor is known.
  std::expected<double, Error> weight_floor(std::size_t n, double step) const {
    constexpr double LOWEST = -std::numeric_limits<double>::infinity();
    if (segment_.size() != 2) return LOWEST;
    auto span = subtraction_seconds(epochs_[segment_[1]], epochs_[segment_[0]]);
    if (!span) return std::unexpected(std::move(span.error()));
    auto t = subtraction_seconds(epochs_[n], epochs_[segment_[1]]);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!(*span > 0.0) || !std::isfinite(*span) || !std::isfinite(*t) || !(step >= 0.0)) return LOWEST;
    const double rate = step / *span * (1.0 - 1e-9);
    const double noise2 = k_ * k_ * sigma_ * sigma_;
    double floor = INF;
    for (const SkyFitShape& shape : SKY_FIT_SHAPES) {
      if (shape.members > 2 || shape.terms != 2) continue;
      // The fit's bound with the observer's own turn left out (it only widens the gate).
      const double bound = rate > SLOW_PATH_RATE ? shape.bound : 0.0;
      const double model = bound * rate * rate * std::abs((*t + *span) * *t);
      const double bend = std::min(model, shape.bend_share * rate * std::abs(*t));
      const double along2 = bend * bend + noise2;
      const double cross2 = CROSS_TRACK_SHARE * CROSS_TRACK_SHARE * bend * bend + noise2;
      floor = std::min(floor, std::log(along2 * cross2));
    }
    return std::isfinite(floor) ? floor : LOWEST;
  }

 private:
  // Makes the prediction once, at the epoch of the first member asked about.
  std::expected<void, Error> predict(std::size_t n) {
    if (predicted_) return {};
    auto prediction = predict_on_sky(bucket_, epochs_, members_, segment_, n, sigma_, k_);
    if (!prediction) return std::unexpected(std::move(prediction.error()));
    prediction_ = std::move(*prediction);
    predicted_ = true;
    return {};
  }

  // A line between two objects of a crowded frame finds a third member of the next frame in its
  // gate by chance the more often the wider its gate is, and a line between detections degrees
  // apart has a gate of degrees: in a wide field one of the hundreds of such lines through a lone
  // member met some third member nearer its centre, relative to its gate, than the member's own
  // object's next detection met its narrow one. A confirming member weighs as a Gaussian's
  // likelihood does: its chi-square (the gate holds k sigma) plus the log of the gate's area.
  double line_weight(double q) const {
    return k_ * k_ * q + std::log(prediction_->along_gate2 * prediction_->cross_gate2);
  }

  // A segment of one member has no line: n continues it at the step from its member, unless no
  // Earth orbit makes that step from the site (a setting object's last detection and a rising
  // one's first join two objects).
  DeviationResult step(std::size_t n) const {
    if (!members_.empty()) {
      const SkyMember& last = members_[segment_.back()];
      const SkyMember& next = members_[n];
      auto dt = subtraction_seconds(epochs_[n], epochs_[segment_.back()]);
      if (!dt) return std::unexpected(std::move(dt.error()));
      if (!reachable_in_earth_orbit(last.site, last.direction, next.site, next.direction, *dt, k_ * sigma_)) {
        return std::nullopt;
      }
      return Deviation{haversine(last.right_ascension, last.declination, next.right_ascension, next.declination),
                       false};
    }
    const Observation& last = bucket_[segment_.back()];
    const Observation& next = bucket_[n];
    auto l = angles_of(last);
    if (!l) return std::unexpected(std::move(l.error()));
    auto o = angles_of(next);
    if (!o) return std::unexpected(std::move(o.error()));
    auto dt = subtraction_seconds(next.epoch(), last.epoch());
    if (!dt) return std::unexpected(std::move(dt.error()));
    if (!reachable_in_earth_orbit(last.topocentric_state.origin_state().position.to_eigen(), unit_direction(*l),
                                  next.topocentric_state.origin_state().position.to_eigen(), unit_direction(*o), *dt,
                                  k_ * sigma_)) {
      return std::nullopt;
    }
    return Deviation{haversine(l->first, l->second, o->first, o->second), false};
  }

  // Whether one object in an Earth orbit could show the segment's newest two members and n.
  std::expected<bool, Error> moves_in_orbit(std::size_t n) const {
    const auto sighting = [&](std::size_t i) -> std::expected<Sighting, Error> {
      auto dt = subtraction_seconds(epochs_[i], epochs_[n]);
      if (!dt) return std::unexpected(std::move(dt.error()));
      if (!members_.empty()) return Sighting{members_[i].site, members_[i].direction, *dt, k_ * sigma_};
      auto angles = angles_of(bucket_[i]);
      if (!angles) return std::unexpected(std::move(angles.error()));
      return Sighting{bucket_[i].topocentric_state.origin_state().position.to_eigen(), unit_direction(*angles), *dt,
                      k_ * sigma_};
    };
    auto a = sighting(segment_[segment_.size() - 2]);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = sighting(segment_.back());
    if (!b) return std::unexpected(std::move(b.error()));
    auto c = sighting(n);
    if (!c) return std::unexpected(std::move(c.error()));
    return movable_in_earth_orbit(*a, *b, *c);
  }

  std::span<const Observation> bucket_;
  std::span<const ModifiedJulianDate> epochs_;
  std::span<const SkyMember> members_;
  const Segment& segment_;
  double sigma_, k_;
  std::size_t* judged_;
  bool predicted_ = false;
  std::optional<SkyPrediction> prediction_;
};

std::expected<std::vector<Segment>, Error> split_two_pass(std::span<const Observation> bucket, double coarse_gap,
                                                          double gate) {
  // The first pass cuts the bucket in time only: its parts are no tracklets, so the members of
  // one frame stay together in a part and the second pass separates them.
  std::vector<Segment> coarse;
  if (!bucket.empty()) coarse.push_back(Segment{0});
  for (std::size_t n = 1; n < bucket.size(); ++n) {
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[coarse.back().back()].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    if (*gap > coarse_gap) coarse.emplace_back();
    coarse.back().push_back(n);
  }
  std::vector<Segment> segments;
  for (const Segment& part : coarse) {
    auto split = split_by_motion_continuity(bucket, part, gate, INF);
    if (!split) return std::unexpected(std::move(split.error()));
    for (Segment& segment : *split) segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace

double haversine_angle(double ra1, double dec1, double ra2, double dec2) { return haversine(ra1, dec1, ra2, dec2); }

std::expected<std::vector<Segment>, Error> split_by_motion_continuity(std::span<const Observation> bucket,
                                                                      std::span<const std::size_t> indices,
                                                                      double k_sigma_gate, double max_gap_seconds,
                                                                      std::size_t* judged) {
  if (indices.empty()) return std::vector<Segment>{};
  const double sigma = angular_noise_floor(bucket[indices[0]]);
  // Every member's direction, for the index of each frame, and what the judges read of it; none
  // when a member lacks an angle (the split then reports it as it reaches it).
  std::vector<Eigen::Vector3d> directions(bucket.size());
  std::vector<SkyMember> members(bucket.size());
  std::vector<ModifiedJulianDate> epochs(bucket.size());
  for (std::size_t i : indices) epochs[i] = bucket[i].epoch();
  for (std::size_t i : indices) {
    auto angles = angles_of(bucket[i]);
    if (!angles) {
      directions.clear();
      members.clear();
      break;
    }
    directions[i] = unit_direction(*angles);
    members[i] = SkyMember{angles->first, angles->second, directions[i],
                           bucket[i].topocentric_state.origin_state().position.to_eigen()};
  }
  return split_in_order(
      bucket, indices.size(), [indices](std::size_t position) { return indices[position]; }, max_gap_seconds,
      [&](const Segment& current) { return SkyJudge(bucket, epochs, members, current, sigma, k_sigma_gate, judged); },
      [&](std::size_t i, std::size_t j) {
        if (!members.empty()) {
          return haversine(members[i].right_ascension, members[i].declination, members[j].right_ascension,
                           members[j].declination);
        }
        auto x = angles_of(bucket[i]), y = angles_of(bucket[j]);
        return x && y ? haversine(x->first, x->second, y->first, y->second) : INF;
      },
      SplitRules{true, 1.0, MISS_GATE_SCALE}, directions, epochs);
}

std::expected<BucketSegmentation, Error> apply_tracklet_limits(std::span<const Observation> bucket, std::size_t start,
                                                               const std::vector<Segment>& segments,
                                                               TimeSpan max_track_duration,
                                                               std::size_t min_obs_in_track) {
  const double limit = max_track_duration.in_seconds();
  std::vector<char> placed(bucket.size(), 0);
  BucketSegmentation out;
  const auto place = [&](const Segment& piece) {
    for (std::size_t i : piece) placed[i] = 1;
    if (piece.size() >= min_obs_in_track) {
      Segment group(piece.size());
      for (std::size_t i = 0; i < piece.size(); ++i) group[i] = start + piece[i];
      out.tracklets.push_back(std::move(group));
    } else {
      for (std::size_t i : piece) out.orphans.emplace_back(start + i, TrackletOrphanReason::ArcBelowMinimum);
    }
  };
  for (const Segment& segment : segments) {
    bool cut = false;
    if (segment.size() >= 2) {
      auto span = subtraction_seconds(bucket[segment.back()].epoch(), bucket[segment.front()].epoch());
      if (!span) return std::unexpected(std::move(span.error()));
      cut = *span > limit;
    }
    if (!cut) {
      place(segment);
      continue;
    }
    Segment window{segment[0]};
    for (std::size_t i = 1; i < segment.size(); ++i) {
      auto offset = subtraction_seconds(bucket[segment[i]].epoch(), bucket[window.front()].epoch());
      if (!offset) return std::unexpected(std::move(offset.error()));
      if (*offset <= limit) {
        window.push_back(segment[i]);
      } else {
        place(window);
        window = Segment{segment[i]};
      }
    }
    place(window);
  }
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    if (!placed[i]) out.orphans.emplace_back(start + i, TrackletOrphanReason::Unsegmented);
  }
  std::sort(out.orphans.begin(), out.orphans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::expected<BucketSegmentation, Error> segment_tracklet_bucket(std::span<const Observation> pool, std::size_t start,
                                                                 std::size_t end, const TrackletFormationConfig& config,
                                                                 std::size_t min_obs_in_track) {
  const std::span<const Observation> bucket = pool.subspan(start, end - start);
  const TrackletFormation& strategy = config.strategy();
  Axis axis = Axis::Angles;
  if (!bucket.empty()) {
    const Observation& first = bucket[0];
    const auto& e = first.topocentric_state.elements();
    if (!e.right_ascension && !e.declination && !first.signal_measurement && (e.range || e.range_rate)) {
      axis = e.range ? Axis::Range : Axis::RangeRate;
    }
  }
  std::expected<std::vector<Segment>, Error> segments;
  if (axis != Axis::Angles) {
    double gap = 0.0, gate = 0.0;
    if (const auto* a = strategy.get_if<F::AdaptiveMotionContinuity>()) {
      gap = a->max_gap.in_seconds();
      gate = a->k_sigma_gate;
    } else if (const auto* f = strategy.get_if<F::FixedThresholds>()) {
      gap = f->max_gap.in_seconds();
      gate = INF;
    } else if (const auto* t = strategy.get_if<F::TwoPass>()) {
      gap = t->coarse_gap.in_seconds();
      gate = t->motion_k_sigma_gate;
    } else {
      const auto& c = *strategy.get_if<F::RegimeCascade>();
      gap = c.max_gap.in_seconds();
      gate = c.k_sigma_gate;
    }
    segments = split_scalar_axis(bucket, axis, gap, gate);
  } else if (const auto* a = strategy.get_if<F::AdaptiveMotionContinuity>()) {
    std::vector<std::size_t> all;
    all.reserve(bucket.size());
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      if (has_usable_observer(bucket[i])) all.push_back(i);
    }
    segments = split_by_motion_continuity(bucket, all, a->k_sigma_gate, a->max_gap.in_seconds());
  } else if (const auto* f = strategy.get_if<F::FixedThresholds>()) {
    segments = split_fixed_thresholds(bucket, f->max_gap.in_seconds(), f->max_angular_jump);
  } else if (const auto* t = strategy.get_if<F::TwoPass>()) {
    segments = split_two_pass(bucket, t->coarse_gap.in_seconds(), t->motion_k_sigma_gate);
  } else {
    const auto& c = *strategy.get_if<F::RegimeCascade>();
    segments = segment_regime_cascade(
        bucket, RegimeCascadeParameters{c.rate_bands, c.k_sigma_gate, c.max_gap.in_seconds(), c.fit_window.in_seconds(),
                                        min_obs_in_track, config.max_track_duration().in_seconds()});
  }
  if (!segments) return std::unexpected(std::move(segments.error()));
  // An observation from nowhere joins no tracklet under any strategy (it is left unsegmented);
  // the motion-continuity split and the cascade never look at it.
  for (Segment& segment : *segments) {
    std::erase_if(segment, [&](std::size_t i) { return !has_usable_observer(bucket[i]); });
  }
  std::erase_if(*segments, [](const Segment& segment) { return segment.empty(); });
  return apply_tracklet_limits(bucket, start, *segments, config.max_track_duration(), min_obs_in_track);
}

}  // namespace nv
