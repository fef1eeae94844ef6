/*
 * Precomputes the Earth rotation and the Sun and Moon positions on an even time grid, so that
 * integrations over the same window can look them up. The step chooser derives a grid step from
 * the satellites' states; the builder sizes three parallel lists, fills them serially or in chunks
 * on the pool, and moves them into an immutable shared cache. Each chunk has its own workspace and
 * writes its own range of the presized lists, so the fill needs no lock.
 */
#include "bodies/force_model/force_epoch_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "propagation/work_limits.hpp"
#include "forces/perturbations/sun_moon.hpp"
#include "parallel/pool.hpp"
#include "bodies/force_model/force_model.hpp"
#include "propagation/integrator/single_step.hpp"

namespace nv {
namespace {

// Up to this many samples the pool costs more than it saves.
constexpr std::uint64_t SERIAL_SAMPLES = 511;

// Index k in each list is the same sample, k steps after the start; an empty entry marks a value
// that could not be computed.
struct Lists {
  std::vector<std::optional<Eigen::Matrix3d>> rotations;
  std::vector<std::optional<Eigen::Vector3d>> sun;
  std::vector<std::optional<Eigen::Vector3d>> moon;
};

// Fills samples [first, first + count) with one fresh workspace. Every sample epoch is the
// start plus a whole multiple of the rounded step, so a chunk's samples fall exactly on the
// grid that lookups test against, wherever the chunk boundaries lie.
void build_chunk(const ModifiedJulianDate& start, std::int64_t step_ns, std::size_t first, std::size_t count,
                 Lists& lists) {
  ForceWorkspace workspace;
  for (std::size_t k = first; k < first + count; ++k) {
    const ModifiedJulianDate epoch = ModifiedJulianDate::normalized(
        start.days(), start.nanoseconds() + static_cast<std::int64_t>(k) * step_ns, start.time_system());
    if (auto rotation = workspace.earth_fixed_rotation(epoch)) lists.rotations[k] = *rotation;
    // Empty outside the tables' spans: the force model decides what stands in there.
    lists.sun[k] = bodies::Sun::position_at_epoch(epoch, PerformancePriority::Precision);
    lists.moon[k] = bodies::Moon::position_at_epoch(epoch, PerformancePriority::Precision);
  }
}

}  // namespace

std::shared_ptr<const ForceEpochCache> build_force_epoch_cache(const ModifiedJulianDate& start,
                                                               const ModifiedJulianDate& end, double step_seconds) {
  const std::int64_t step_ns = rounded_step_nanoseconds(step_seconds);
  double quotient = 0.0;
  // Rounding up puts the last sample at or after the end: 100 s at a 30 s step gives 4 intervals
  // and 5 samples, the last at 120 s. If the difference cannot be formed, one sample at the start
  // remains.
  if (const auto span = end.difference(start)) quotient = std::ceil(span->in_seconds() / step_seconds);
  std::uint64_t n = 0;
  // Converting a double of 2^64 or more to an unsigned 64-bit integer is undefined, so it is
  // caught first; NaN and negative quotients fail both tests and leave n at 0.
  if (quotient >= 18446744073709551615.0)
    n = std::numeric_limits<std::uint64_t>::max();
  else if (quotient > 0.0)
    n = static_cast<std::uint64_t>(quotient);

  Lists lists;
  // An unbounded count or a step that rounds to nothing gives a cache with no samples.
  if (n == std::numeric_limits<std::uint64_t>::max() || step_ns <= 0) {
    return std::make_shared<const ForceEpochCache>(start, step_ns, std::move(lists.rotations), std::move(lists.sun),
                                                   std::move(lists.moon));
  }
  // Capping at the limit less one leaves room for the extra sample at the start.
  const std::size_t samples = static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_FORCE_CACHE_SAMPLES - 1)) + 1;
  lists.rotations.resize(samples);
  lists.sun.resize(samples);
  lists.moon.resize(samples);

  if (samples <= SERIAL_SAMPLES) {
    build_chunk(start, step_ns, 0, samples, lists);
  } else {
    const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
    // Both divisions round up: 1001 samples on 8 threads make chunks of 126, so 8 chunks, the last
    // with 119.
    const std::size_t chunk = (samples + threads - 1) / threads;
    const std::size_t chunks = (samples + chunk - 1) / chunk;
    parallel::for_each(chunks, [&](std::size_t c) {
      const std::size_t first = c * chunk;
      build_chunk(start, step_ns, first, std::min(chunk, samples - first), lists);
    });
  }
  return std::make_shared<const ForceEpochCache>(start, step_ns, std::move(lists.rotations), std::move(lists.sun),
                                                 std::move(lists.moon));
}

double shared_force_cache_step_seconds(std::span<const std::pair<Eigen::Vector3d, Eigen::Vector3d>> states,
                                       double step_ceiling) {
  const double ceiling = std::abs(step_ceiling);
  std::optional<double> finest;
  for (const auto& [r, v] : states) {
    const double h = default_integration_step_seconds(r, v, ceiling);
    if (std::isfinite(h) && h > 0.0) finest = finest ? std::min(*finest, h) : h;
  }
  // Steps of 20 and 45 under a ceiling of 60 give 20; a finest step of 0.4 is raised to 1.
  return std::max(finest.value_or(ceiling), 1.0);
}

}  // namespace nv
