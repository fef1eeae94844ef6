/*
 * Judges a plan in passes: it sizes the burns in time order, checks each impulse and then each
 * duration in schedule order, and finally checks the gaps between neighbours in time. Violations
 * carry schedule indices even where the walk is chronological. The limit tests are negated
 * comparisons, so a NaN quantity or limit counts as a violation instead of slipping through.
 */
#include "propagation/targeting/feasibility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace nv {

std::expected<ManeuverPlanFeasibility, TargetingError> evaluate_feasibility(const ManeuverPlan& plan,
                                                                            const ManeuverLimits& limits,
                                                                            const Thruster* thruster,
                                                                            double initial_mass) {
  using V = ManeuverLimitViolation;
  const std::size_t n = plan.burn_epochs.size();
  // Time order, epochs as stored, ties by schedule index.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices leaves the plan untouched and each impulse matched to its epoch: epochs 30,
  // 10, 20 give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.burn_epochs[a] < plan.burn_epochs[b]; });

  const auto magnitude = [&](std::size_t i) {
    // A burn epoch with no matching impulse counts as zero Δv instead of reading past the end.
    if (i >= plan.delta_vs.size()) return 0.0;
    const CartesianVector& dv = plan.delta_vs[i];
    return std::sqrt(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z);
  };

  ManeuverPlanFeasibility verdict;
  verdict.burn_durations.assign(n, 0.0);
  if (thruster != nullptr) {
    // A late burn runs shorter than the same impulse early on: the vehicle is lighter by then.
    const double exhaust_velocity = thruster->exhaust_velocity();
    const double mass_flow = thruster->mass_flow_rate();
    double mass = initial_mass;
    for (std::size_t i : order) {
      // NaN mass lands here too. Infinity passes an infinite duration limit, but it also drives
      // the spacing to any neighbour to −inf, which is below the default minimum of 0.
      if (!(mass > 0.0)) {
        verdict.burn_durations[i] = std::numeric_limits<double>::infinity();
        continue;
      }
      // The exhaust velocity must share the km/s of the impulse. For 1000 kg, 0.03 km/s and 3 km/s
      // this is 1000·(1 − e^−0.01) ≈ 9.95 kg, or 99.5 s at 0.1 kg/s.
      const double propellant = mass - mass * std::exp(-magnitude(i) / exhaust_velocity);
      const double duration = propellant / mass_flow;
      verdict.burn_durations[i] = duration;
      mass -= mass_flow * duration;
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    const double dv = magnitude(i);
    if (!(dv <= limits.max_delta_v_per_burn))
      verdict.violations.emplace_back(V::DeltaVPerBurn{i, dv, limits.max_delta_v_per_burn});
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double duration = verdict.burn_durations[i];
    if (!(duration <= limits.max_burn_duration))
      verdict.violations.emplace_back(V::BurnDuration{i, duration, limits.max_burn_duration});
  }
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t earlier = order[k - 1];
    const std::size_t later = order[k];
    auto gap = targeting_seconds_between(plan.burn_epochs[later], plan.burn_epochs[earlier]);
    if (!gap) return std::unexpected(std::move(gap.error()));
    // Epochs mark burn centres, so half of each duration comes off the gap: centres 100 s apart
    // with burns of 40 s and 60 s leave 50 s.
    const double spacing = *gap - (verdict.burn_durations[earlier] + verdict.burn_durations[later]) / 2.0;
    if (!(spacing >= limits.minimum_burn_spacing))
      verdict.violations.emplace_back(V::BurnSpacing{earlier, later, spacing, limits.minimum_burn_spacing});
  }
  return verdict;
}

}  // namespace nv
