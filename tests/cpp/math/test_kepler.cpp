// Kepler's equation in its elliptic and universal forms and the Stumpff functions, against
// closed forms and their own series around the bounds where the branches meet.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "math/kepler.hpp"

namespace {

constexpr double MU = 398600.4418;
// The two bounds in use: Lambert and Gauss switch to the series at |ψ| ≤ 1e-12, the two-body
// propagator below |ψ| = 1.
constexpr double NARROW = nv::UNIVERSAL_C_SERIES_BOUND;
constexpr double WIDE = 1.0 - 0x1p-53;

// The closed forms in double precision, exactly as the closed-form branch evaluates them: c₂ in
// its half-angle form, which keeps its digits where 1 − cos √ψ cancels (near ψ = 4π²).
nv::UniversalC closed_double(double psi) {
  if (psi > 0.0) {
    const double s = std::sqrt(psi);
    const double h = std::sin(0.5 * s);
    return {2.0 * h * h / psi, (s - std::sin(s)) / (psi * s)};
  }
  const double s = std::sqrt(-psi);
  const double h = std::sinh(0.5 * s);
  return {2.0 * h * h / (-psi), (std::sinh(s) - s) / ((-psi) * s)};
}

// Reference values in long double: c₂ from the half-angle form 2·sin²(√ψ/2)/ψ, which does not
// cancel; c₃ from the closed form where |ψ| ≥ 1e-3 (it loses under 1e-15 there) and from the
// three-term series 1/6 − ψ/120 + ψ²/5040 where |ψ| ≤ 1e-6 (its remainder is below 1e-23).
long double reference_c2(long double psi) {
  if (psi == 0.0L) return 0.5L;
  if (psi > 0.0L) {
    const long double h = std::sin(std::sqrt(psi) / 2.0L);
    return 2.0L * h * h / psi;
  }
  const long double h = std::sinh(std::sqrt(-psi) / 2.0L);
  return 2.0L * h * h / (-psi);
}

long double reference_c3(long double psi) {
  if (std::fabs(psi) <= 1e-6L) return 1.0L / 6.0L - psi / 120.0L + psi * psi / 5040.0L;
  if (psi > 0.0L) {
    const long double s = std::sqrt(psi);
    return (s - std::sin(s)) / (psi * s);
  }
  const long double s = std::sqrt(-psi);
  return (std::sinh(s) - s) / ((-psi) * s);
}

}  // namespace

TEST(Stumpff, EachBoundPicksItsBranchAndBothBranchesAreAccurateWhereTheyServe) {
  const double above_narrow = std::nextafter(NARROW, 1.0);
  struct Case {
    double psi;
    double bound;
    bool closed;
  };
  const Case cases[] = {
      // The narrow bound: the series up to and at 1e-12, the closed forms from the next double on.
      {NARROW, NARROW, false},
      {-NARROW, NARROW, false},
      {7.3e-13, NARROW, false},
      {above_narrow, NARROW, true},
      {-above_narrow, NARROW, true},
      {1e-3, NARROW, true},
      {-2.5, NARROW, true},
      // The wide bound: the series below |ψ| = 1 (where the closed forms lose their digits), the
      // closed forms at ±1 and beyond.
      {3e-12, WIDE, false},
      {-3e-12, WIDE, false},
      {1e-6, WIDE, false},
      {0.5, WIDE, false},
      {-0.9, WIDE, false},
      {WIDE, WIDE, false},
      {-WIDE, WIDE, false},
      {1.0, WIDE, true},
      {-1.0, WIDE, true},
      {30.0, WIDE, true},
      {-60.0, WIDE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "psi " << c.psi << " bound " << c.bound);
    const nv::UniversalC got = nv::universal_c(c.psi, c.bound);
    if (c.closed) {
      // The closed forms to the bit: callers above the bound keep their numbers.
      const nv::UniversalC want = closed_double(c.psi);
      EXPECT_EQ(got.c2, want.c2);
      EXPECT_EQ(got.c3, want.c3);
    } else {
      // The series to three units in the last place, also where the closed forms are wrong in
      // the first digit of c₃ (|ψ| ~ 1e-12).
      EXPECT_NEAR(got.c2, static_cast<double>(reference_c2(c.psi)), 6e-16 * got.c2);
      if (std::fabs(c.psi) <= 1e-6 || std::fabs(c.psi) >= 1e-3) {
        EXPECT_NEAR(got.c3, static_cast<double>(reference_c3(c.psi)), 6e-16 * got.c3);
      }
    }
    if (c.closed && std::fabs(c.psi) >= 1.0) {
      EXPECT_NEAR(got.c2, static_cast<double>(reference_c2(c.psi)), 1e-14 * got.c2);
      EXPECT_NEAR(got.c3, static_cast<double>(reference_c3(c.psi)), 1e-14 * got.c3);
    }
  }
  // Just above the narrow bound the closed forms are what Lambert is defined with, and they are
  // visibly off: the series would not be.
  EXPECT_GT(std::fabs(nv::universal_c(above_narrow, NARROW).c3 - 1.0 / 6.0), 1e-6);
}

TEST(Stumpff, SeriesEqualsTheThreeTermSeriesToTheBitUpToTheNarrowBound) {
  // Lambert and Gauss were defined with c₂ = 1/2 − z/24 + z²/720, c₃ = 1/6 − z/120 + z²/5040 at
  // |z| ≤ 1e-12; the longer series must not change one of their numbers.
  for (const double z : {0.0, -0.0, 1e-300, -5e-324, 2.2e-16, -1e-14, 4.7e-13, -9.99e-13, NARROW, -NARROW}) {
    SCOPED_TRACE(z);
    const auto [c2, c3] = nv::universal_c2_c3(z);
    EXPECT_EQ(c2, 0.5 - z / 24.0 + z * z / 720.0);
    EXPECT_EQ(c3, 1.0 / 6.0 - z / 120.0 + z * z / 5040.0);
  }
}

TEST(Stumpff, SpecialValues) {
  // One full turn: c₂ = (1 − cos 2π)/4π² = 0, c₃ = 1/4π².
  const double turn = 4.0 * std::numbers::pi * std::numbers::pi;
  const nv::UniversalC full = nv::universal_c(turn, NARROW);
  EXPECT_NEAR(full.c2, 0.0, 1e-17);
  EXPECT_NEAR(full.c3, 1.0 / turn, 1e-16);
  // 1 − ψ·c₃ = sin √ψ / √ψ (sinh for ψ < 0) on both sides, and 1 − ψ·c₃ of the series at the
  // bound; a thousandth short of the turn it is −1.27e-5, where 1 − ψ·c₃ in double loses digits.
  for (const double psi : {turn - 1e-3, 30.0, -60.0}) {
    SCOPED_TRACE(psi);
    const long double root = std::sqrt(std::fabs(static_cast<long double>(psi)));
    const long double want = psi > 0.0 ? std::sin(root) / root : std::sinh(root) / root;
    EXPECT_NEAR(nv::universal_one_minus_psi_c3(psi, NARROW), static_cast<double>(want),
                1e-9 * std::fabs(static_cast<double>(want)));
  }
  EXPECT_EQ(nv::universal_one_minus_psi_c3(NARROW, NARROW), 1.0 - NARROW * nv::universal_c(NARROW, NARROW).c3);
  for (const double bound : {NARROW, WIDE}) {
    const nv::UniversalC nan = nv::universal_c(std::numeric_limits<double>::quiet_NaN(), bound);
    EXPECT_TRUE(std::isnan(nan.c2) && std::isnan(nan.c3));
  }
}

TEST(KeplerElliptic, SolvesMeanAnomalyForEveryEccentricityAndKeepsMUnreduced) {
  struct Case {
    double e;
    double m;
  };
  for (const Case c : {Case{0.0, 1.3}, Case{0.1, 1.0}, Case{0.7, 3.0}, Case{0.99, 0.001}, Case{0.999, 3.1},
                       Case{0.5, 7.0}, Case{0.3, -2.0}, Case{0.2, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "e " << c.e << " M " << c.m);
    const nv::EccentricAnomaly a = nv::solve_kepler_elliptic(c.e, c.m);
    const double ea = a.eccentric_anomaly;
    EXPECT_NEAR(ea - c.e * std::sin(ea), c.m, 4e-15 * std::max(1.0, std::fabs(c.m)));
    EXPECT_EQ(a.one_minus_e_cos_e, 1.0 - c.e * std::cos(ea));
    // M is not reduced into [0, 2π): E lies within e of M.
    EXPECT_LE(std::fabs(ea - c.m), c.e + 1e-15);
  }
  EXPECT_EQ(nv::solve_kepler_elliptic(0.0, 1.3).eccentric_anomaly, 1.3);
}

TEST(UniversalKepler, AnomalyMatchesTheConicClosedForms) {
  const double sqrt_mu = std::sqrt(MU);
  // Ellipse from periapsis: χ = √a·E after t = √(a³/μ)·(E − e·sin E).
  {
    const double a = 12000.0, e = 0.4, ea = 2.0;
    const double dt = std::sqrt(a * a * a / MU) * (ea - e * std::sin(ea));
    const auto chi = nv::solve_universal_kepler(dt, a * (1.0 - e), 0.0, 1.0 / a, sqrt_mu);
    ASSERT_TRUE(chi) << chi.error().to_string();
    EXPECT_NEAR(*chi, std::sqrt(a) * ea, 1e-10 * std::sqrt(a) * ea);
  }
  // Hyperbola from periapsis (a < 0): χ = √−a·H after t = √(−a³/μ)·(e·sinh H − H), backwards too.
  for (const double h : {1.2, -0.7}) {
    const double a = -20000.0, e = 1.6;
    const double dt = std::sqrt(-a * a * a / MU) * (e * std::sinh(h) - h);
    const auto chi = nv::solve_universal_kepler(dt, a * (1.0 - e), 0.0, 1.0 / a, sqrt_mu);
    ASSERT_TRUE(chi) << chi.error().to_string();
    EXPECT_NEAR(*chi, std::sqrt(-a) * h, 1e-10 * std::sqrt(-a) * std::fabs(h));
  }
  // Parabola (α = 0, every ψ on the series): χ = D after √μ·t = q·D + D³/6 from periapsis q.
  {
    const double q = 7000.0, d = 150.0;
    const double dt = (q * d + d * d * d / 6.0) / sqrt_mu;
    const auto chi = nv::solve_universal_kepler(dt, q, 0.0, 0.0, sqrt_mu);
    ASSERT_TRUE(chi) << chi.error().to_string();
    EXPECT_NEAR(*chi, d, 1e-10 * d);
    // F and its derivative at the solution: √μ·t and the radius q + D²/2.
    const nv::UniversalKepler kepler{q, 0.0, 0.0};
    const nv::UniversalC c = nv::universal_c(0.0, NARROW);
    EXPECT_NEAR(kepler.time(*chi, c), sqrt_mu * dt, 1e-9);
    EXPECT_NEAR(kepler.radius(*chi, c), q + d * d / 2.0, 1e-8);
  }
  const auto nan =
      nv::solve_universal_kepler(std::numeric_limits<double>::quiet_NaN(), 7000.0, 0.0, 1.0 / 7000.0, sqrt_mu);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "universal Kepler iteration failed to converge");
}
