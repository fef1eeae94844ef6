#include "bodies/photometry/periodicity/period_grid.hpp"

#include <cmath>

#include "math/splitmix64.hpp"

namespace nv::photometry {

std::vector<double> period_search_grid(double min_period, double max_period, double max_fractional_error,
                                       double span_seconds) {
  const double f = max_fractional_error;
  // A negative step never passes max_period and an infinite max_period is never passed: both
  // would keep the adaptive walk going forever, so they give the empty grid.
  if (f < 0.0 || max_period == INFINITY) return {};
  const double span = std::max(span_seconds, 1.0);
  std::vector<double> grid;
  if (min_period > 0.0) {
    const double estimate = (1.0 / min_period - 1.0 / max_period) * span / f;
    if (estimate <= static_cast<double>(PERIOD_GRID_LIMIT)) {
      // The estimate counts 1/P steps only; periods past the span step relatively and can need far
      // more, so the walk itself is bounded too (with room for the estimate's slack) and hands
      // over to the logarithmic grid.
      bool bounded = true;
      for (double p = min_period; p <= max_period;) {
        if (grid.size() == 4 * PERIOD_GRID_LIMIT) {
          bounded = false;
          break;
        }
        grid.push_back(p);
        const double next = p + f * p / std::max(span / p, 1.0);
        // A step below the spacing of doubles at p would repeat p forever.
        if (!(next > p)) break;
        p = next;
      }
      if (bounded) return grid;
      grid.clear();
    }
  }
  if (!(min_period > 0.0) || min_period >= max_period) return grid;
  const double lo = std::log(min_period);
  const double step = (std::log(max_period) - lo) / static_cast<double>(PERIOD_GRID_LIMIT - 1);
  grid.reserve(PERIOD_GRID_LIMIT);
  for (std::size_t k = 0; k < PERIOD_GRID_LIMIT; ++k) grid.push_back(std::exp(lo + static_cast<double>(k) * step));
  return grid;
}

std::uint64_t splitmix64_draw(std::uint64_t first_state, std::uint64_t k) {
  // splitmix64_next advances before mixing, so start one increment early.
  std::uint64_t state = first_state + k * math::SPLITMIX64_INCREMENT - math::SPLITMIX64_INCREMENT;
  return math::splitmix64_next(state);
}

}  // namespace nv::photometry
