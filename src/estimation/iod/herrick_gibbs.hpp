// Herrick-Gibbs: the velocity at the middle of three closely spaced positions of one two-body
// orbit, accurate to fourth order in the time steps. Gooding, Double-R and Karimi-Mortari call
// `herrick_gibbs_velocity` as the velocity step of their iterations (without the angular bound).
#pragma once

#include <array>
#include <expected>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/iod/iod_common.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Angular separation above which the Taylor expansion behind the method stops being trusted
// (5 degrees).
inline constexpr double HERRICK_GIBBS_MAX_SEPARATION = 0.08726646259971647;  // rad

// The state at t2: position r2, the Herrick-Gibbs velocity, labelled TEME whatever the axes of
// the positions (nothing is converted). Any three distinct epochs, in any order.
std::expected<CartesianState, Error> herrick_gibbs_velocity(const CartesianVector& r1, const CartesianVector& r2,
                                                            const CartesianVector& r3, const ModifiedJulianDate& t1,
                                                            const ModifiedJulianDate& t2, const ModifiedJulianDate& t3,
                                                            double mu);

struct HerrickGibbsIOD {
  std::array<CartesianState, 3> states;
  double mu = 0.0;

  // Exactly three states (invalid_argument otherwise, the record unchanged).
  std::expected<void, Error> set_states(const std::vector<CartesianState>& list) {
    auto three = exactly_three("HerrickGibbsIOD", "states", list);
    if (!three) return std::unexpected(std::move(three.error()));
    states = *three;
    return {};
  }

  // Refuses triplets wider than the small-angle bound, then `herrick_gibbs_velocity` of the
  // states' positions and epochs (their velocities and frames are not read).
  static std::expected<CartesianState, Error> solve(const std::array<CartesianState, 3>& states, double mu);
};

}  // namespace nv
