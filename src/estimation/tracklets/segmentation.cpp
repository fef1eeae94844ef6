#include "estimation/tracklets/segmentation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/constants.hpp"
#include "estimation/tracklets/regime_cascade.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "math/angles.hpp"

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

// The one split loop every strategy runs: members in ascending epoch order (`member` maps a
// position in [0, count) to a bucket index) are appended to the current segment, and a new one
// starts where the time since the segment's last member exceeds `max_gap` or where
// `breaks(segment, n)` finds that member n does not continue it.
template <class Member, class Breaks>
std::expected<std::vector<Segment>, Error> split_in_order(std::span<const Observation> bucket, std::size_t count,
                                                          Member member, double max_gap, Breaks breaks) {
  std::vector<Segment> segments;
  if (count == 0) return segments;
  Segment current{member(0)};
  for (std::size_t position = 1; position < count; ++position) {
    const std::size_t n = member(position);
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[current.back()].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    bool split = *gap > max_gap;
    if (!split) {
      std::expected<bool, Error> broken = breaks(current, n);
      if (!broken) return std::unexpected(std::move(broken.error()));
      split = *broken;
    }
    if (split) {
      segments.push_back(std::move(current));
      current = Segment{n};
    } else {
      current.push_back(n);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

std::size_t same_index(std::size_t position) { return position; }

// Whether member n leaves the straight line through the segment's first and last members, as
// `departs(first, last, n, span, since_first)` judges from their values (`value_of`) and times. A
// segment of one member, or one whose members share an epoch, has no line and keeps n.
template <class ValueOf, class Departs>
std::expected<bool, Error> departs_from_line(std::span<const Observation> bucket, const Segment& current, std::size_t n,
                                             ValueOf value_of, Departs departs) {
  if (current.size() < 2) return false;
  const std::size_t first = current.front();
  const std::size_t last = current.back();
  auto span = subtraction_seconds(bucket[last].epoch(), bucket[first].epoch());
  if (!span) return std::unexpected(std::move(span.error()));
  if (!(*span > 0.0)) return false;
  auto vf = value_of(bucket[first]);
  if (!vf) return std::unexpected(std::move(vf.error()));
  auto vl = value_of(bucket[last]);
  if (!vl) return std::unexpected(std::move(vl.error()));
  auto vn = value_of(bucket[n]);
  if (!vn) return std::unexpected(std::move(vn.error()));
  auto since_first = subtraction_seconds(bucket[n].epoch(), bucket[first].epoch());
  if (!since_first) return std::unexpected(std::move(since_first.error()));
  return departs(*vf, *vl, *vn, *span, *since_first);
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
  const auto departs = [gate = gate_factor * sigma](double vf, double vl, double vn, double span, double since_first) {
    const double predicted = vf + (vl - vf) / span * since_first;
    return std::abs(vn - predicted) > gate;
  };
  return split_in_order(bucket, bucket.size(), same_index, max_gap, [&](const Segment& current, std::size_t n) {
    return departs_from_line(bucket, current, n, value_of, departs);
  });
}

std::expected<std::vector<Segment>, Error> split_fixed_thresholds(std::span<const Observation> bucket, double max_gap,
                                                                  double max_jump) {
  // Inlined by force: left out of line, the call and its returned value cost this loop a few
  // percent.
  const auto jumps = [&] [[gnu::always_inline]] (const Segment& current, std::size_t n) -> std::expected<bool, Error> {
    auto a = angles_of(bucket[current.back()]);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = angles_of(bucket[n]);
    if (!b) return std::unexpected(std::move(b.error()));
    return haversine(a->first, a->second, b->first, b->second) > max_jump;
  };
  return split_in_order(bucket, bucket.size(), same_index, max_gap, jumps);
}

std::expected<std::vector<Segment>, Error> split_two_pass(std::span<const Observation> bucket, double coarse_gap,
                                                          double gate) {
  auto coarse = split_in_order(bucket, bucket.size(), same_index, coarse_gap,
                               [](const Segment&, std::size_t) -> std::expected<bool, Error> { return false; });
  if (!coarse) return std::unexpected(std::move(coarse.error()));
  std::vector<Segment> segments;
  for (const Segment& part : *coarse) {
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
                                                                      double k_sigma_gate, double max_gap_seconds) {
  if (indices.empty()) return std::vector<Segment>{};
  const double gate = k_sigma_gate * angular_noise_floor(bucket[indices[0]]);
  const auto angles_of_member = [](const Observation& o) { return angles_of(o); };
  const auto departs = [gate](const std::pair<double, double>& f, const std::pair<double, double>& l,
                              const std::pair<double, double>& o, double span, double since_first) {
    const double dec_p = f.second + (l.second - f.second) / span * since_first;
    // The right ascension predicts through the short way round, so a track across 0/2π is not
    // split.
    const double ra_p = f.first + math::wrap_delta_angle(l.first - f.first) / span * since_first;
    return haversine(ra_p, dec_p, o.first, o.second) > gate;
  };
  return split_in_order(
      bucket, indices.size(), [indices](std::size_t position) { return indices[position]; }, max_gap_seconds,
      [&](const Segment& current, std::size_t n) {
        return departs_from_line(bucket, current, n, angles_of_member, departs);
      });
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
    std::vector<std::size_t> all(bucket.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    segments = split_by_motion_continuity(bucket, all, a->k_sigma_gate, a->max_gap.in_seconds());
  } else if (const auto* f = strategy.get_if<F::FixedThresholds>()) {
    segments = split_fixed_thresholds(bucket, f->max_gap.in_seconds(), f->max_angular_jump);
  } else if (const auto* t = strategy.get_if<F::TwoPass>()) {
    segments = split_two_pass(bucket, t->coarse_gap.in_seconds(), t->motion_k_sigma_gate);
  } else {
    const auto& c = *strategy.get_if<F::RegimeCascade>();
    segments =
        segment_regime_cascade(bucket, RegimeCascadeParameters{c.rate_bands, c.k_sigma_gate, c.max_gap.in_seconds(),
                                                               c.fit_window.in_seconds(), min_obs_in_track});
  }
  if (!segments) return std::unexpected(std::move(segments.error()));
  return apply_tracklet_limits(bucket, start, *segments, config.max_track_duration(), min_obs_in_track);
}

}  // namespace nv
