// The scenario burn correction around trials that cannot be flown: a Jacobian column whose
// forward trial fails, a full update and a line search whose first trials fail. The residual is
// componentwise atan(x - aim), whose Newton update from a unit away overshoots the aim by more than
// half a unit; a wall refuses trials in a chosen region, as a trial arc into the ground would.
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <span>

#include <gtest/gtest.h>

#include "launch/detail/burn_correction.hpp"

namespace nv::detail {
namespace {

const CartesianVector AIM{0.3, -0.2, 0.1};
constexpr std::array<double, 3> FRACTIONS{1.0, 0.5, 0.25};

struct WalledCase {
  const char* name;
  CartesianVector guess;
  std::function<bool(const CartesianVector&)> unflyable;
  bool line_search;
};

TEST(BurnCorrection, StepsAroundTrialsThatCannotBeFlown) {
  const double h = 1e-4;
  const WalledCase cases[] = {
      // The forward difference of x lands in a thin slab just past every point the solve visits.
      {"forward difference",
       {AIM.x, AIM.y + 0.5, AIM.z},
       [&](const CartesianVector& x) { return x.x > AIM.x + 0.5 * h && x.x < AIM.x + 2 * h; },
       false},
      // The full update from 1 past the aim overshoots to 0.57 short of it, where nothing flies.
      {"full update", {AIM.x + 1.0, AIM.y, AIM.z}, [&](const CartesianVector& x) { return x.x < AIM.x - 0.3; }, false},
      {"line search", {AIM.x + 1.0, AIM.y, AIM.z}, [&](const CartesianVector& x) { return x.x < AIM.x - 0.3; }, true},
  };
  for (const WalledCase& c : cases) {
    int refused = 0;
    const BurnResidual residual = [&](const CartesianVector& x) -> std::optional<CartesianVector> {
      if (c.unflyable(x)) {
        ++refused;
        return std::nullopt;
      }
      return CartesianVector{std::atan(x.x - AIM.x), std::atan(x.y - AIM.y), std::atan(x.z - AIM.z)};
    };
    const BurnCorrection settings{
        h,  1e-12,        1e-9,
        20, std::nullopt, c.line_search ? std::span<const double>(FRACTIONS) : std::span<const double>{}};
    const auto solved = solve_burn_correction(residual, c.guess, settings);
    ASSERT_TRUE(solved) << c.name;
    EXPECT_GT(refused, 0) << c.name;
    EXPECT_NEAR(solved->x, AIM.x, 1e-9) << c.name;
    EXPECT_NEAR(solved->y, AIM.y, 1e-9) << c.name;
    EXPECT_NEAR(solved->z, AIM.z, 1e-9) << c.name;
  }
}

TEST(BurnCorrection, FailsWhenTheGuessOrEveryWayAroundCannotBeFlown) {
  const BurnCorrection settings{1e-4, 1e-12, 1e-9, 20, std::nullopt};
  const BurnResidual nothing = [](const CartesianVector&) -> std::optional<CartesianVector> { return std::nullopt; };
  EXPECT_FALSE(solve_burn_correction(nothing, AIM, settings));
  // Only the guess flies: neither difference of any column can be formed.
  const BurnResidual only_guess = [](const CartesianVector& x) -> std::optional<CartesianVector> {
    if (x.x != AIM.x + 1.0) return std::nullopt;
    return CartesianVector{1.0, 0.0, 0.0};
  };
  EXPECT_FALSE(solve_burn_correction(only_guess, {AIM.x + 1.0, AIM.y, AIM.z}, settings));
}

}  // namespace
}  // namespace nv::detail
