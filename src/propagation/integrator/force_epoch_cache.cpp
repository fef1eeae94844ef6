/*
 * Finds an epoch's slot on an evenly spaced grid in whole nanoseconds, so only exact grid epochs
 * match.
 */
#include "propagation/integrator/force_epoch_cache.hpp"

#include <cmath>
#include <limits>

namespace nv {
namespace {

// Grid lookups beyond this many days from the start are refused before the offset arithmetic
// could overflow.
constexpr std::uint64_t MAX_GRID_DAYS = 100'000;

}  // namespace

std::int64_t rounded_step_nanoseconds(double step_seconds) {
  const double ns = std::round(step_seconds * 1e9);  // halves away from zero
  if (!(ns == ns)) return 0;
  // The bound sits just below 2^63, about 9.223e18, past which the cast would be undefined.
  if (ns >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (ns <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

std::optional<std::size_t> ForceEpochCache::index_of(const ModifiedJulianDate& epoch) const {
  if (step_nanoseconds_ <= 0 || epoch.time_system() != start_.time_system()) return std::nullopt;
  // An epoch on an earlier day wraps to a huge unsigned value, so the one limit check refuses it
  // too.
  const std::uint64_t day_offset = static_cast<std::uint64_t>(epoch.days()) - static_cast<std::uint64_t>(start_.days());
  if (day_offset > MAX_GRID_DAYS) return std::nullopt;
  const std::int64_t offset =
      static_cast<std::int64_t>(day_offset) * NANOSECONDS_PER_DAY + epoch.nanoseconds() - start_.nanoseconds();
  if (offset < 0) return std::nullopt;
  // With a 60 s step, 120 s gives slot 2; 90 s truncates to 1, which multiplies back to 60 s and
  // is refused.
  const std::int64_t k = offset / step_nanoseconds_;
  if (k * step_nanoseconds_ != offset || static_cast<std::uint64_t>(k) >= rotations_.size()) return std::nullopt;
  return static_cast<std::size_t>(k);
}

}  // namespace nv
