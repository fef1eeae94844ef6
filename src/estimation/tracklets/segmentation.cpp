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

// The range and range-rate axes: a straight line through the segment's first and last members
// predicts the next value.
std::expected<std::vector<Segment>, Error> split_scalar_axis(std::span<const Observation> bucket, Axis axis,
                                                             double max_gap, double gate_factor) {
  std::vector<Segment> segments;
  if (bucket.empty()) return segments;
  const Sensor& sensor = bucket[0].sensor;
  const double sigma = axis == Axis::Range
                           ? (usable(sensor.range_noise) ? *sensor.range_noise : DEFAULT_RANGE_NOISE)
                           : (usable(sensor.range_rate_noise) ? *sensor.range_rate_noise : DEFAULT_RANGE_RATE_NOISE);
  Segment current{0};
  for (std::size_t n = 1; n < bucket.size(); ++n) {
    const std::size_t last = current.back();
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[last].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    bool split = *gap > max_gap;
    if (!split && current.size() >= 2) {
      const std::size_t first = current.front();
      auto span = subtraction_seconds(bucket[last].epoch(), bucket[first].epoch());
      if (!span) return std::unexpected(std::move(span.error()));
      if (*span > 0.0) {
        auto vf = axis_value(bucket[first], axis);
        if (!vf) return std::unexpected(std::move(vf.error()));
        auto vl = axis_value(bucket[last], axis);
        if (!vl) return std::unexpected(std::move(vl.error()));
        auto vn = axis_value(bucket[n], axis);
        if (!vn) return std::unexpected(std::move(vn.error()));
        auto since_first = subtraction_seconds(bucket[n].epoch(), bucket[first].epoch());
        if (!since_first) return std::unexpected(std::move(since_first.error()));
        const double predicted = *vf + (*vl - *vf) / *span * *since_first;
        split = std::abs(*vn - predicted) > gate_factor * sigma;
      }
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

std::expected<std::vector<Segment>, Error> split_fixed_thresholds(std::span<const Observation> bucket, double max_gap,
                                                                  double max_jump) {
  std::vector<Segment> segments;
  if (bucket.empty()) return segments;
  Segment current{0};
  for (std::size_t n = 1; n < bucket.size(); ++n) {
    const std::size_t last = current.back();
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[last].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    bool split = *gap > max_gap;
    if (!split) {
      auto a = angles_of(bucket[last]);
      if (!a) return std::unexpected(std::move(a.error()));
      auto b = angles_of(bucket[n]);
      if (!b) return std::unexpected(std::move(b.error()));
      split = haversine_angle(a->first, a->second, b->first, b->second) > max_jump;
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

std::expected<std::vector<Segment>, Error> split_two_pass(std::span<const Observation> bucket, double coarse_gap,
                                                          double gate) {
  std::vector<Segment> segments;
  if (bucket.empty()) return segments;
  std::vector<Segment> coarse;
  Segment current{0};
  for (std::size_t n = 1; n < bucket.size(); ++n) {
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[current.back()].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    if (*gap > coarse_gap) {
      coarse.push_back(std::move(current));
      current = Segment{n};
    } else {
      current.push_back(n);
    }
  }
  coarse.push_back(std::move(current));
  for (const Segment& part : coarse) {
    auto split = split_by_motion_continuity(bucket, part, gate, INF);
    if (!split) return std::unexpected(std::move(split.error()));
    for (Segment& segment : *split) segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace

double haversine_angle(double ra1, double dec1, double ra2, double dec2) {
  const double sd = std::sin((dec2 - dec1) / 2.0);
  const double sa = std::sin((ra2 - ra1) / 2.0);
  return 2.0 * std::asin(std::min(1.0, std::sqrt(sd * sd + std::cos(dec1) * std::cos(dec2) * sa * sa)));
}

std::expected<std::vector<Segment>, Error> split_by_motion_continuity(std::span<const Observation> bucket,
                                                                      std::span<const std::size_t> indices,
                                                                      double k_sigma_gate, double max_gap_seconds) {
  std::vector<Segment> segments;
  if (indices.empty()) return segments;
  const double gate = k_sigma_gate * angular_noise_floor(bucket[indices[0]]);
  Segment current{indices[0]};
  for (std::size_t position = 1; position < indices.size(); ++position) {
    const std::size_t n = indices[position];
    const std::size_t last = current.back();
    auto gap = subtraction_seconds(bucket[n].epoch(), bucket[last].epoch());
    if (!gap) return std::unexpected(std::move(gap.error()));
    bool split = *gap > max_gap_seconds;
    if (!split && current.size() >= 2) {
      const std::size_t first = current.front();
      auto span = subtraction_seconds(bucket[last].epoch(), bucket[first].epoch());
      if (!span) return std::unexpected(std::move(span.error()));
      if (*span > 0.0) {
        auto f = angles_of(bucket[first]);
        if (!f) return std::unexpected(std::move(f.error()));
        auto l = angles_of(bucket[last]);
        if (!l) return std::unexpected(std::move(l.error()));
        auto o = angles_of(bucket[n]);
        if (!o) return std::unexpected(std::move(o.error()));
        auto since_first = subtraction_seconds(bucket[n].epoch(), bucket[first].epoch());
        if (!since_first) return std::unexpected(std::move(since_first.error()));
        const double dec_p = f->second + (l->second - f->second) / *span * *since_first;
        // The right ascension predicts through the short way round, so a track across 0/2π
        // is not split.
        const double ra_p = f->first + math::wrap_delta_angle(l->first - f->first) / *span * *since_first;
        const double sd = std::sin((o->second - dec_p) / 2.0);
        const double sa = std::sin((o->first - ra_p) / 2.0);
        const double d =
            2.0 * std::asin(std::min(1.0, std::sqrt(sd * sd + std::cos(o->second) * std::cos(dec_p) * sa * sa)));
        split = d > gate;
      }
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
