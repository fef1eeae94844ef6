#include "estimation/tracklets/regime_cascade.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "estimation/tracklets/detail/cascade_chance.hpp"
#include "estimation/tracklets/detail/cascade_exchange.hpp"
#include "estimation/tracklets/detail/cascade_repairs.hpp"
#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/detail/cascade_tracker.hpp"
#include "estimation/tracklets/detail/cascade_validity.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "parallel/cancel.hpp"
#include "parallel/stoppable_sort.hpp"

namespace nv {

namespace {

// Duplicates: the same epoch within this many summed noise floors. Two reports of one detection
// agree far better than the noise; at three summed floors (six sigma) the detection of a second
// object a few sigma from the first was dropped as well, and its object's track then took a
// neighbour's detection in that frame.
constexpr double DUPLICATE_SIGMAS = 0.5;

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
  // A crowded bucket holds hundreds of thousands: each pass over it looks at the flag as it goes.
  for (std::size_t i = 0; i < n; ++i) {
    if (parallel::stop_requested_at(i)) return std::unexpected(Error::failure("interrupted"));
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
  if (!parallel::stable_sort_until_stopped(
          by_epoch, [&](std::size_t a, std::size_t b) { return bucket[a].epoch() < bucket[b].epoch(); })) {
    return std::unexpected(Error::failure("interrupted"));
  }
  // An observation from nowhere takes no part (nor does it make a usable one a duplicate).
  std::vector<char> suppressed(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (parallel::stop_requested_at(i)) return std::unexpected(Error::failure("interrupted"));
    if (!has_usable_observer(bucket[i])) suppressed[i] = 1;
  }
  SkyIndex index;
  std::vector<Eigen::Vector3d> group;
  for (std::size_t a = 0; a < n;) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    std::size_t b = a + 1;
    while (b < n && bucket[by_epoch[b]].epoch() == bucket[by_epoch[a]].epoch()) ++b;
    if (b - a > 1) {
      // Within the group, "before" is bucket order.
      std::sort(by_epoch.begin() + static_cast<std::ptrdiff_t>(a), by_epoch.begin() + static_cast<std::ptrdiff_t>(b));
      // A frame of thousands looks each detection's neighbours up in an index of the group.
      double widest = 0.0;
      group.resize(b - a);
      for (std::size_t x = a; x < b; ++x) {
        const std::size_t i = by_epoch[x];
        // What takes no part stands at the index's centre, far from every direction on the sky.
        const bool usable = !suppressed[i] && samples.directions[i].allFinite();
        group[x - a] = usable ? samples.directions[i] : Eigen::Vector3d::Zero();
        if (usable) widest = std::max(widest, samples.noise_floors[i]);
      }
      index.build(group);
      for (std::size_t x = a; x < b; ++x) {
        const std::size_t i = by_epoch[x];
        if (suppressed[i]) continue;
        const auto test = [&](std::size_t y) {
          const std::size_t j = by_epoch[y];
          if (suppressed[j]) return;
          const double limit = DUPLICATE_SIGMAS * (samples.noise_floors[i] + samples.noise_floors[j]);
          if (detail::cascade::angle_between(samples.directions[i], samples.directions[j]) <= limit) suppressed[j] = 1;
        };
        index.within(samples.directions[i], DUPLICATE_SIGMAS * (samples.noise_floors[i] + widest), [&](std::size_t k) {
          if (a + k > x) test(a + k);
        });
      }
    }
    a = b;
  }
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < n; ++i) {
    if (!suppressed[i]) live.push_back(i);
  }
  // Frames are runs of equal time taken in time order.
  if (!parallel::stable_sort_until_stopped(
          live, [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; })) {
    return std::unexpected(Error::failure("interrupted"));
  }

  // The tracker leaves in `live` the detections it did not place.
  const std::vector<std::size_t> taking_part = live;
  auto committed = detail::cascade::track_in_bands(samples, observers, parameters, live);
  if (!committed) return std::unexpected(std::move(committed.error()));
  // The rate of the tracker's track that holds each detection (not a number for one it left).
  std::vector<double> tracked_rates(n, std::numeric_limits<double>::quiet_NaN());
  // The tracker's track that holds each detection (NONE for one it left).
  std::vector<std::size_t> tracked_by(n, detail::cascade::NONE);
  for (std::size_t k = 0; k < committed->size(); ++k) {
    for (std::size_t m : (*committed)[k]) tracked_by[m] = k;
  }
  for (const auto& members : *committed) {
    const double elapsed = samples.times[members.back()] - samples.times[members.front()];
    if (!(elapsed > 0.0)) continue;
    const double rate =
        detail::cascade::angle_between(samples.directions[members.front()], samples.directions[members.back()]) /
        elapsed;
    for (std::size_t m : members) tracked_rates[m] = rate;
  }
  auto repaired = detail::cascade::repair_tracks(samples, observers, *committed, live, parameters);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  segments = std::move(*repaired);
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
  // The last stages keep within the duration limit with a margin, so their tracks are never cut.
  const double max_track_seconds = parameters.max_track_seconds * (1.0 - 1e-12) - 1e-6;
  if (!detail::cascade::exchange_between_neighbours(samples, pieces, free, max_track_seconds,
                                                    parameters.min_obs_in_track, parameters.k_sigma_gate)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  // The fastest rate the bands allow.
  const double max_rate = std::max(parameters.rate_bands.front(), parameters.rate_bands.back());
  pieces = detail::cascade::keep_one_object_motion(samples, observers, std::move(pieces));
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  if (!detail::cascade::track_leftovers_again(samples, observers, pieces, taking_part, parameters.rate_bands, max_rate,
                                              parameters.k_sigma_gate, max_track_seconds, tracked_rates, tracked_by)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  if (!detail::cascade::give_detections_to_their_own_tracks(
          samples, pieces, taking_part, std::max<std::size_t>(parameters.min_obs_in_track, 2), parameters.k_sigma_gate,
          parameters.max_gap_seconds, max_track_seconds)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  // The stages without a flag of their own each take a fraction of a second on a crowded field.
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  pieces = detail::cascade::split_beyond_reach(samples, std::move(pieces), max_rate, parameters.k_sigma_gate);
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  pieces = detail::cascade::keep_one_object_motion(samples, observers, std::move(pieces));
  if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
  if (!detail::cascade::hold_to_one_object_path(samples, observers, taking_part, pieces)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  if (!detail::cascade::drop_chains_of_chance(samples, taking_part, pieces)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  if (!detail::cascade::extend_straight_ends(samples, pieces, taking_part, max_rate, parameters.k_sigma_gate,
                                             max_track_seconds)) {
    return std::unexpected(Error::failure("interrupted"));
  }
  return pieces;
}

}  // namespace nv
