// Keplerian, equinoctial and spherical forms, two-body motion and RIC axes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <Eigen/LU>
#include <fmt/format.h>

#include "elements/equinoctial.hpp"
#include "elements/keplerian.hpp"
#include "elements/spherical_vector.hpp"
#include "twobody/two_body.hpp"
#include "frames/ric.hpp"

using nv::CartesianVector;
using nv::KeplerianElements;

namespace {

// In km³/s², so lengths in these tests are in km, speeds in km/s and times in seconds.
constexpr double MU = 398600.4418;
constexpr double PI = std::numbers::pi;

double distance(const CartesianVector& a, const CartesianVector& b) { return (a - b).magnitude(); }

// Turns a vector counterclockwise about +z, seen from above. Applied to position and velocity
// alike, it turns a whole orbit without changing its shape.
CartesianVector rotate_z(const CartesianVector& v, double angle) {
  return {std::cos(angle) * v.x - std::sin(angle) * v.y, std::sin(angle) * v.x + std::cos(angle) * v.y, v.z};
}

}  // namespace

// A circular equatorial orbit has neither a node nor a periapsis, so both angles are set to
// exactly zero and the mean anomaly alone carries the position, measured from the x axis. Turning
// the orbit by π/6 must therefore appear as a mean anomaly of π/6.
TEST(Keplerian, CircularEquatorialOrbit) {
  const CartesianVector r{7000.0, 0.0, 0.0};
  const CartesianVector v{0.0, std::sqrt(MU / 7000.0), 0.0};
  auto el = KeplerianElements::from_position_velocity(r, v, MU);
  ASSERT_TRUE(el);
  EXPECT_NEAR(el->semi_major_axis, 7000.0, 1e-8);
  // The eccentricity may be a rounding residue instead of zero, yet the angles must be exactly
  // zero, so the circular case has to be detected with a tolerance.
  EXPECT_LT(el->eccentricity, 1e-12);
  EXPECT_EQ(el->inclination, 0.0);
  EXPECT_EQ(el->ascending_node, 0.0);
  EXPECT_EQ(el->argument_of_periapsis, 0.0);
  EXPECT_EQ(el->mean_anomaly, 0.0);
  auto turned = KeplerianElements::from_position_velocity(rotate_z(r, PI / 6), rotate_z(v, PI / 6), MU);
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->mean_anomaly, PI / 6, 1e-14);
}

TEST(Keplerian, RetrogradeEquatorialMeasuresFromXAxis) {
  // Periapsis on the −y axis, moving retrograde.
  const CartesianVector r{0.0, -7000.0, 0.0};
  // The speed of 8 km/s is above the circular 7.546 km/s and at right angles to the radius, which
  // makes this point the periapsis and the mean anomaly zero. The angular momentum points along
  // −z, hence an inclination of π.
  const CartesianVector v{-8.0, 0.0, 0.0};
  auto el = KeplerianElements::from_position_velocity(r, v, MU);
  ASSERT_TRUE(el);
  EXPECT_NEAR(el->inclination, PI, 1e-15);
  EXPECT_EQ(el->ascending_node, 0.0);
  // 1.5π is the angle of the −y direction counted counterclockwise from +x, the convention in use
  // when an equatorial orbit has no node.
  EXPECT_NEAR(el->argument_of_periapsis, 1.5 * PI, 1e-12);
  EXPECT_NEAR(el->mean_anomaly, 0.0, 1e-12);
}

TEST(Keplerian, FailureTexts) {
  const CartesianVector r{7000.0, 0.0, 0.0};
  // Escape speed at 7000 km, about 10.67 km/s. The energy is then zero within rounding, and this
  // parabolic case must be refused just like the faster hyperbolic one.
  const double escape = std::sqrt(2.0 * MU / 7000.0);
  // One row for each check, including a purely radial velocity, for which r × v is zero.
  const std::tuple<CartesianVector, CartesianVector, std::string_view> table[] = {
      {{0, 0, 0}, {1, 0, 0}, "position magnitude must be positive"},
      {r, {3, 0, 0}, "angular momentum magnitude must be positive"},
      {r, {0, escape, 0}, "non-elliptic state is unsupported"},
      {r, {0, escape * 1.1, 0}, "non-elliptic state is unsupported"},
  };
  for (const auto& [pos, vel, text] : table) {
    auto el = KeplerianElements::from_position_velocity(pos, vel, MU);
    ASSERT_FALSE(el);
    EXPECT_EQ(el.error().message(), text);
  }
  auto period = nv::keplerian_period(r, {0, escape, 0}, MU);
  ASSERT_FALSE(period);
  // The period function words this failure differently from the element conversion, so the two
  // texts are not interchangeable.
  EXPECT_EQ(period.error().message(), "non-elliptic orbit");
}

TEST(Keplerian, ToPositionVelocityValidatesAndConverges) {
  // A hard case for solving Kepler's equation: at e = 0.99 and M = 0.001 the eccentric anomaly is
  // near 0.09, far from M in relative terms, so a start at M needs several steps.
  KeplerianElements el{7000.0, 0.99, 0.3, 0.2, 0.1, 0.001};
  auto pv = el.to_position_velocity(MU);
  ASSERT_TRUE(pv);
  // Kepler's equation holds at the converged anomaly: r = a(1 − e cos E).
  auto back = KeplerianElements::from_position_velocity(pv->position, pv->velocity, MU);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->mean_anomaly, 0.001, 1e-9);

  // NaN must be refused too. Every comparison with NaN is false, so a test for "below 0 or at
  // least 1" would let it through, while requiring the value to lie inside the range stops it. The
  // last row breaks both rules and shows that the semi-major axis is checked first.
  const std::pair<KeplerianElements, std::string_view> bad[] = {
      {{7000.0, 1.0, 0, 0, 0, 0}, "eccentricity must be in [0,1)"},
      {{7000.0, -0.1, 0, 0, 0, 0}, "eccentricity must be in [0,1)"},
      {{7000.0, std::nan(""), 0, 0, 0, 0}, "eccentricity must be in [0,1)"},
      {{0.0, 0.1, 0, 0, 0, 0}, "semi-major axis must be positive"},
      {{-1.0, 1.2, 0, 0, 0, 0}, "semi-major axis must be positive"},
  };
  for (const auto& [elements, text] : bad) {
    auto result = elements.to_position_velocity(MU);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), text);
  }
}

TEST(Keplerian, RoundTripThroughElements) {
  // A low, nearly circular orbit, a highly eccentric one, one that is almost circular and
  // equatorial, and a retrograde one with an inclination above π/2.
  const KeplerianElements cases[] = {
      {7000.0, 0.01, 0.9, 1.0, 2.0, 3.0},
      {26560.0, 0.74, 1.1, 5.9, 4.7, 0.2},
      {42164.0, 0.0003, 0.001, 1.5, 0.3, 6.0},
      {9000.0, 0.3, 2.5, 3.2, 0.05, 6.2},
  };
  for (const auto& el : cases) {
    auto pv = el.to_position_velocity(MU);
    ASSERT_TRUE(pv);
    auto back = KeplerianElements::from_position_velocity(pv->position, pv->velocity, MU);
    ASSERT_TRUE(back);
    // The comparison goes through a second state vector instead of the angles. With e = 0.0003 and
    // i = 0.001 the node and periapsis are poorly defined, so small rounding shifts one angle
    // against another while the state hardly changes.
    auto again = back->to_position_velocity(MU);
    ASSERT_TRUE(again);
    EXPECT_LT(distance(again->position, pv->position), 1e-9 * pv->position.magnitude());
    EXPECT_LT(distance(again->velocity, pv->velocity), 1e-9 * pv->velocity.magnitude());
    EXPECT_NEAR(back->semi_major_axis, el.semi_major_axis, 1e-9 * el.semi_major_axis);
    EXPECT_NEAR(back->eccentricity, el.eccentricity, 1e-10);
    auto period = nv::keplerian_period(pv->position, pv->velocity, MU);
    ASSERT_TRUE(period);
    // Two routes to the same period: one from the state vector, one from the semi-major axis.
    EXPECT_NEAR(*period, nv::orbital_period(el.semi_major_axis, MU), 1e-9 * *period);
  }
}

TEST(Equinoctial, ConversionsAndWrapping) {
  const KeplerianElements el{7000.0, 0.1, 0.5, 6.0, 1.0, 0.0};
  EXPECT_DOUBLE_EQ(el.periapsis(), 6300.0);
  EXPECT_DOUBLE_EQ(el.apoapsis(), 7700.0);
  const auto eq = nv::EquinoctialElements::from_keplerian(el);
  // The mean longitude is the sum of node, periapsis argument and mean anomaly, 6 + 1 + 0 = 7,
  // wrapped to 7 − 2π ≈ 0.717. Going back subtracts the node of 6, giving a negative angle that
  // must be wrapped again to return 1.
  EXPECT_NEAR(eq.mean_longitude, std::fmod(7.0, 2 * PI), 1e-15);
  const auto back = eq.to_keplerian();
  EXPECT_NEAR(back.eccentricity, 0.1, 1e-15);
  EXPECT_NEAR(back.inclination, 0.5, 1e-15);
  EXPECT_NEAR(back.ascending_node, 6.0, 1e-14);
  EXPECT_NEAR(back.argument_of_periapsis, 1.0, 1e-14);
  EXPECT_NEAR(back.mean_anomaly, 0.0, 1e-14);

  // The angles sum to −6. std::fmod keeps the sign of its first argument, so a bare fmod would
  // stay negative; the wrapped value is 2π − 6 ≈ 0.283.
  const auto negative = nv::EquinoctialElements::from_keplerian({7000.0, 0.1, 0.5, -1.0, -2.0, -3.0});
  EXPECT_GE(negative.mean_longitude, 0.0);
  EXPECT_LT(negative.mean_longitude, 2 * PI);

  // With the four middle elements zero there is no node or periapsis direction. Both angles become
  // 0, and the whole longitude, −0.5 wrapped to 2π − 0.5, goes to the mean anomaly.
  const nv::EquinoctialElements circular{7000.0, 0.0, 0.0, 0.0, 0.0, -0.5};
  const auto c = circular.to_keplerian();
  EXPECT_EQ(c.eccentricity, 0.0);
  EXPECT_EQ(c.inclination, 0.0);
  EXPECT_EQ(c.ascending_node, 0.0);
  EXPECT_EQ(c.argument_of_periapsis, 0.0);
  EXPECT_DOUBLE_EQ(c.mean_anomaly, 2 * PI - 0.5);

  // Inclination π: the tangent of π/2 is huge, not an error.
  const auto retro = nv::EquinoctialElements::from_keplerian({7000.0, 0.1, PI, 1.0, 0.0, 0.0});
  // The double nearest π/2 is not exactly π/2, so its tangent is finite, about 1.6e16.
  EXPECT_GT(std::hypot(retro.chi, retro.psi), 1e15);

  // These helpers report no errors and let floating-point rules apply: a negative axis gives the
  // root of a negative number (NaN), and a zero MU gives an infinite period and zero mean motion.
  // Callers have to check their input.
  EXPECT_TRUE(std::isnan(nv::orbital_period(-1.0, MU)));
  EXPECT_TRUE(std::isinf(nv::orbital_period(7000.0, 0.0)));
  EXPECT_EQ(nv::mean_motion_rev_per_day(7000.0, 0.0), 0.0);
}

// The right ascension is undefined on the z axis, and at the origin the declination is too. Both
// are given as 0, so no NaN escapes.
TEST(Spherical, ConversionsBothWays) {
  const auto up = nv::SphericalVector::from_cartesian({0, 0, 5});
  EXPECT_EQ(up.range, 5.0);
  EXPECT_EQ(up.right_ascension, 0.0);
  EXPECT_DOUBLE_EQ(up.declination, PI / 2);
  const auto zero = nv::SphericalVector::from_cartesian({0, 0, 0});
  EXPECT_EQ(zero.range, 0.0);
  EXPECT_EQ(zero.right_ascension, 0.0);
  EXPECT_EQ(zero.declination, 0.0);
  const auto back = nv::SphericalVector{1.0, PI, 0.0}.to_cartesian();
  EXPECT_EQ(back.x, -1.0);
  // sin of the double PI is about 1.2e-16, and the conversion must pass that residue on without
  // rounding it to zero.
  EXPECT_NE(back.y, 0.0);
  EXPECT_LT(std::fabs(back.y), 1e-15);
  // Both x and y are negative, so the round trip fails if the quadrant is lost, as it would be
  // with atan(y / x).
  const CartesianVector v{-3.0, -4.0, 12.0};
  const auto round = nv::SphericalVector::from_cartesian(v).to_cartesian();
  EXPECT_LT(distance(round, v), 1e-14);
}

// The fourth argument is the interval in seconds, after the iteration limit of 50. One period,
// about 5,828 s, must return to the start, and half of it must reach the opposite side.
TEST(TwoBody, CircularOrbitPeriodAndHalfPeriod) {
  const CartesianVector r{7000.0, 0.0, 0.0};
  const CartesianVector v{0.0, std::sqrt(MU / 7000.0), 0.0};
  const double period = 2 * PI * std::sqrt(7000.0 * 7000.0 * 7000.0 / MU);
  auto full = nv::propagate_two_body_universal(r, v, 50, period, MU);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_LT(distance(full->position, r), 1e-6);
  auto half = nv::propagate_two_body_universal(r, v, 50, period / 2, MU);
  ASSERT_TRUE(half);
  EXPECT_LT(distance(half->position, {-7000.0, 0.0, 0.0}), 1e-6);
}

TEST(TwoBody, IterationLimitsAndZeroInterval) {
  const CartesianVector r{7000.0, 100.0, -20.0};
  const CartesianVector v{0.1, 7.5, 0.3};
  // A zero interval must return the input bit for bit even when no iterations are allowed, so it
  // has to be handled before the solver starts.
  auto same = nv::propagate_two_body_universal(r, v, 0, 0.0, MU);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->position, r);
  EXPECT_EQ(same->velocity, v);
  // Neither no iteration nor a single one is enough for 600 s on this orbit. The limit appears in
  // the message, so the text changes with it.
  for (std::uint64_t limit : {0u, 1u}) {
    auto failed = nv::propagate_two_body_universal(r, v, limit, 600.0, MU);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("two-body propagation: χ iteration failed to converge within {} iterations", limit));
  }
  EXPECT_TRUE(nv::propagate_two_body_universal(r, v, 50, 600.0, MU));
  auto origin = nv::propagate_two_body_universal({0, 0, 0}, v, 50, 600.0, MU);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(), "two-body propagation requires non-zero initial radius");
}

TEST(TwoBody, ForwardThenBackwardForEveryConic) {
  const CartesianVector r{7000.0, 1200.0, -300.0};
  const double rmag = r.magnitude();
  const CartesianVector dir = CartesianVector{-0.1, 0.9, 0.4};
  const double unit = 1.0 / dir.magnitude();
  // An ellipse, an ellipse just below escape speed (about 10.59 km/s here), where the energy is
  // close to zero, and a hyperbola at 1.3 times escape speed.
  const double speeds[] = {7.2, std::sqrt(2.0 * MU / rmag) * 0.999, std::sqrt(2.0 * MU / rmag) * 1.3};
  for (double speed : speeds) {
    const CartesianVector v = (speed * unit) * dir;
    for (double dt : {3600.0, -5400.0, 86400.0}) {
      auto there = nv::propagate_two_body_universal(r, v, 100, dt, MU);
      ASSERT_TRUE(there) << speed << " " << dt << ": " << there.error().message();
      auto back = nv::propagate_two_body_universal(there->position, there->velocity, 100, -dt, MU);
      ASSERT_TRUE(back) << back.error().message();
      // Scaled by the distance reached, not the starting radius: after a day the hyperbolic case
      // is hundreds of thousands of km away, and rounding grows with that distance.
      EXPECT_LT(distance(back->position, r), 1e-9 * there->position.magnitude()) << speed << " " << dt;
      EXPECT_LT(distance(back->velocity, v), 1e-9 * speed) << speed << " " << dt;
      // Energy and angular momentum are conserved.
      const double e0 = v.dot(v) / 2 - MU / rmag;
      const double e1 = there->velocity.dot(there->velocity) / 2 - MU / there->position.magnitude();
      // Scaled by MU / rmag because the total energy is nearly zero close to escape speed, where
      // an error relative to the energy itself would mean little.
      EXPECT_NEAR(e1, e0, 1e-12 * MU / rmag);
      EXPECT_LT(distance(r.cross(v), there->position.cross(there->velocity)), 1e-9 * r.cross(v).magnitude());
    }
  }
}

TEST(TwoBody, ExactlyParabolicState) {
  const CartesianVector r{7000.0, 0.0, 0.0};
  // The square root is rounded, so the computed energy may be zero or a tiny value of either sign.
  // The solver must not divide by it unguarded.
  const CartesianVector v{0.0, std::sqrt(2.0 * MU / 7000.0), 0.0};
  for (double dt : {1000.0, -1000.0, 3000.0, -3000.0, 86400.0}) {
    auto there = nv::propagate_two_body_universal(r, v, 100, dt, MU);
    ASSERT_TRUE(there) << there.error().message();
    auto back = nv::propagate_two_body_universal(there->position, there->velocity, 100, -dt, MU);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_LT(distance(back->position, r), 1e-12 * there->position.magnitude()) << dt;
    // The parabola's energy stays zero.
    EXPECT_NEAR(there->velocity.dot(there->velocity) / 2 - MU / there->position.magnitude(), 0.0, 1e-9);
  }
}

TEST(Ric, AxesAndFailures) {
  const CartesianVector r{7000.0, 0.0, 0.0};
  const CartesianVector v{0.0, 7.0, 1.0};
  auto m = nv::frames::ric_rotation_from_inertial(r, v);
  ASSERT_TRUE(m);
  // A matrix times its transpose gives the identity for reflections too. The determinant of +1 on
  // the next line adds that the axes are right-handed.
  EXPECT_LT((*m * m->transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_NEAR(m->determinant(), 1.0, 1e-15);
  // Circular: in-track is the velocity direction.
  const Eigen::Vector3d vhat = v.to_eigen().normalized();
  EXPECT_LT((m->row(1).transpose() - vhat).norm(), 1e-15);
  // Eccentric: in-track differs from the velocity by the flight-path angle.
  const CartesianVector v_ecc{1.0, 7.0, 1.0};
  auto me = nv::frames::ric_rotation_from_inertial(r, v_ecc);
  ASSERT_TRUE(me);
  // Row 1 is the in-track axis. The radial speed is 1 and the speed across it √50, so the angle is
  // atan(1 / √50), about 0.14 rad or 8 degrees.
  const double gamma = std::acos(me->row(1).dot(v_ecc.to_eigen().normalized()));
  EXPECT_NEAR(gamma, std::atan2(1.0, std::hypot(7.0, 1.0)), 1e-14);
  // The 6 × 6 matrix applies the same rotation to position and velocity, with no term for the
  // turning of the axes. The velocity is thus re-expressed in RIC axes, not made relative to a
  // rotating frame, and the matrix stays orthogonal.
  const auto t6 = nv::frames::ric_block_diagonal(*me);
  Eigen::Matrix<double, 6, 1> rv;
  rv << r.to_eigen(), v_ecc.to_eigen();
  const Eigen::Matrix<double, 6, 1> out = t6 * rv;
  EXPECT_LT((out.head<3>() - *me * r.to_eigen()).norm(), 1e-12);
  EXPECT_LT((out.tail<3>() - *me * v_ecc.to_eigen()).norm(), 1e-15);
  EXPECT_LT((t6 * t6.transpose() - nv::frames::Matrix6::Identity()).cwiseAbs().maxCoeff(), 1e-15);

  // The first row has both a zero position and no velocity, so it fixes the order: the missing
  // velocity is reported first. The expected exponents, such as e0 and e-13, are neither signed
  // with a plus nor padded, unlike the default output of fmt.
  const std::tuple<CartesianVector, std::optional<CartesianVector>, std::string_view> failures[] = {
      {{0, 0, 0}, std::nullopt, "reference state must carry a velocity to define RIC axes"},
      {{0, 0, 0},
       CartesianVector{1, 0, 0},
       "reference state position magnitude 0.000e0 km is below singularity tolerance"},
      {{7000, 0, 0},
       CartesianVector{2, 0, 0},
       "reference state angular momentum magnitude 0.000e0 km²/s is below singularity tolerance (r and v are "
       "nearly parallel)"},
      {{2.5e-13, 0, 0},
       CartesianVector{0, 1, 0},
       "reference state position magnitude 2.500e-13 km is below singularity tolerance"},
  };
  for (const auto& [pos, vel, text] : failures) {
    auto result = nv::frames::ric_rotation_from_inertial(pos, vel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), text);
  }
  // NaN passes the magnitude checks, because NaN is never below a tolerance, and comes out as a
  // matrix with NaN entries instead of an error. A caller that needs finite axes must test for
  // that.
  auto nan = nv::frames::ric_rotation_from_inertial({std::nan(""), 0, 0}, CartesianVector{0, 1, 0});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)(0, 0)));
}
