// The PPT3 propagator against a first-order Brouwer theory written here, its resonance
// integrator and cache, and the edge cases of its initialisation and propagation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "propagation/ppt3/lunisolar.hpp"
#include "propagation/ppt3/ppt3.hpp"

namespace {

using namespace nv::ppt3;
using nv::PropagationError;
using nv::PropagationErrorKind;
constexpr double PI = std::numbers::pi;
constexpr double DEG = PI / 180;
constexpr double RE_KM = 6378.135;
constexpr double MU = 398600.8;
constexpr double K2 = 0.00054130789501014;  // J2 / 2 in Earth radii²
// -J3 in Earth radii³: the J3 long-period terms scale with it over 4·K2.
constexpr double MINUS_J3 = 2.5388100430714e-06;
constexpr double J5 = 2.1848265806466e-07;  // the J5 term's constant, Earth radii⁵

InitialElements leo(double e, double i_deg, double rev_day = 15.2) {
  return {.eccentricity = e,
          .inclination = i_deg * DEG,
          .node = 0.7,
          .perigee = 1.1,
          .mean_anomaly = 0.3,
          .mean_motion_rev_day = rev_day,
          .mean_motion_dot_rev_day2 = 0,
          .mjd_utc = 60000.25};
}

double norm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

double kepler(double m, double e) {
  double ea = m;
  for (int k = 0; k < 50; ++k) ea -= (ea - e * std::sin(ea) - m) / (1 - e * std::cos(ea));
  return ea;
}

// Brouwer's theory to first order: J2 secular rates, J3 long-period terms and J2 short-period
// terms in their classic (e, l, g) form, for orbits of moderate eccentricity and inclination.
// Written from the textbook form of the theory, not from the propagator's coefficients, so the
// two agree only where both are right; the neglected second-order terms stay under a km over a
// few LEO orbits away from the critical inclination.
std::array<double, 6> brouwer_first_order(const InitialElements& el, double t_min) {
  const double nu = el.mean_motion_rev_day / 229.1831180523293 * TU_MIN;  // rad/TU
  const double e = el.eccentricity;
  const double eta2 = 1 - e * e;
  const double eta = std::sqrt(eta2);
  const double th = std::cos(el.inclination);
  const double th2 = th * th;
  // The mean motion is the rate of the mean anomaly, which J2 speeds up over Kepler's.
  double a = std::pow(nu, -2.0 / 3.0);
  for (int k = 0; k < 20; ++k) {
    const double g2 = K2 / (a * a * eta2 * eta2);
    a = std::pow((1 + 1.5 * g2 * eta * (3 * th2 - 1)) / nu, 2.0 / 3.0);
  }
  const double p = a * eta2;
  const double g2p = K2 / (p * p);  // γ2'
  const double g2 = K2 / (a * a);   // γ2
  const double n_bar = std::pow(a, -1.5);
  const double tau = t_min / TU_MIN;
  double l = el.mean_anomaly + nu * tau;
  double g = el.perigee + 1.5 * g2p * n_bar * (5 * th2 - 1) * tau;
  double h = el.node - 3 * g2p * n_bar * th * tau;
  const double inc = el.inclination;
  const double ecc = e;

  // J3 and J5: the forced eccentricity (the frozen-orbit value, Brouwer's odd-zonal
  // long-period terms) seen from the moving perigee. As in Lyddane's form, eccentricity and mean
  // anomaly change as the pair (δe, e·δl), so no term divides by a small eccentricity. The
  // terms of order e times these (in the node, the inclination and l + g) are left out.
  const double s = std::sin(inc);
  const double j3_term = MINUS_J3 / (4 * K2 * p);
  const double j5_term =
      5 * J5 / (64 * K2 * p * p * p) * (4 + 3 * e * e) * (1 - 9 * th2 - 24 * th2 * th2 / (1 - 5 * th2));
  const double ef = (j3_term + j5_term) * s;
  const double sg = std::sin(g);
  const double cg = std::cos(g);
  double de = eta2 * ef * sg;
  double e_dl = -eta * eta2 * ef * cg;
  double d_lg = 0;
  double di = -e * j3_term * th * sg;
  double dh = e * j3_term * th * cg / s;

  // J2 short-period terms.
  const double ea = kepler(std::fmod(l, 2 * PI), ecc);
  const double ar = 1 / (1 - ecc * std::cos(ea));
  const double f = std::atan2(std::sqrt(1 - ecc * ecc) * std::sin(ea), std::cos(ea) - ecc);
  const double eq_centre = std::remainder(f - l, 2 * PI) + ecc * std::sin(f);
  const double c2f = std::cos(2 * g + 2 * f), s2f = std::sin(2 * g + 2 * f);
  const double c1 = std::cos(2 * g + f), s1 = std::sin(2 * g + f);
  const double c3 = std::cos(2 * g + 3 * f), s3 = std::sin(2 * g + 3 * f);
  const double ar3 = ar * ar * ar;
  const double q = ar * ar * eta2 + ar;
  const double braces =
      2 * (3 * th2 - 1) * (q + 1) * std::sin(f) + 3 * (1 - th2) * ((1 - q) * s1 + (q + 1.0 / 3.0) * s3);
  const double da = a * g2 * ((3 * th2 - 1) * (ar3 - 1 / (eta * eta2)) + 3 * (1 - th2) * ar3 * c2f);
  // δe = η²/(2e)·{γ2[…] − γ2'(1 − θ²)·e·(3cos(2g+f) + cos(2g+3f))}; the first bracket is of
  // order e itself, so the quotient stays finite.
  de += eta2 / (2 * ecc) * g2 *
            ((3 * th2 - 1) * (ar3 - 1 / (eta * eta2)) + 3 * (1 - th2) * (ar3 - 1 / (eta2 * eta2)) * c2f) -
        eta2 / 2 * g2p * (1 - th2) * (3 * c1 + c3);
  di += g2p / 2 * th * s * (3 * c2f + 3 * ecc * c1 + ecc * c3);
  dh += -g2p / 2 * th * (6 * eq_centre - 3 * s2f - 3 * ecc * s1 - ecc * s3);
  e_dl += -eta * eta2 * g2p / 4 * braces;
  d_lg += eta2 * e / (1 + eta) * g2p / 4 * braces +
          g2p / 4 * (6 * (5 * th2 - 1) * eq_centre + (3 - 5 * th2) * (3 * s2f + 3 * ecc * s1 + ecc * s3));

  const double ec = (ecc + de) * std::cos(l) - e_dl * std::sin(l);
  const double es = (ecc + de) * std::sin(l) + e_dl * std::cos(l);
  const double eo = std::sqrt(ec * ec + es * es);
  const double lo = std::atan2(es, ec);
  const double go = l + g + d_lg - lo;
  const double io = inc + di;
  const double ho = h + dh;
  const double ao = (a + da) * RE_KM;
  const double eo_anom = kepler(std::fmod(lo, 2 * PI), eo);
  const double fo = std::atan2(std::sqrt(1 - eo * eo) * std::sin(eo_anom), std::cos(eo_anom) - eo);
  const double po = ao * (1 - eo * eo);
  const double r = po / (1 + eo * std::cos(fo));
  const double vc = std::sqrt(MU / po);
  const double ch = std::cos(ho), sh = std::sin(ho), cw = std::cos(go), sw = std::sin(go);
  const double ci = std::cos(io), si = std::sin(io);
  const std::array<double, 3> pv{ch * cw - ci * sh * sw, sh * cw + ci * ch * sw, si * sw};
  const std::array<double, 3> qv{-ch * sw - ci * sh * cw, ci * ch * cw - sh * sw, si * cw};
  std::array<double, 6> out{};
  for (int k = 0; k < 3; ++k) {
    out[k] = r * std::cos(fo) * pv[k] + r * std::sin(fo) * qv[k];
    out[k + 3] = -vc * std::sin(fo) * pv[k] + vc * (eo + std::cos(fo)) * qv[k];
  }
  return out;
}

TEST(Ppt3, ZonalTheoryAgreesWithFirstOrderBrouwerOverThreeOrbits) {
  // Without Sun, Moon and drag the propagator is the zonal theory alone. Observed over three
  // orbits: radial differences below 0.12 km and position differences below 0.5 km, growing
  // along-track and across with time as the J2² and J4 secular rates the first-order theory
  // leaves out accumulate (a few hundred metres over three orbits). A wrong short-period J2 term
  // shows at the km level (γ2·a ≈ 4 km), a wrong J3 or J5 term at one to seven km.
  struct Case {
    double e, i_deg, rev_day;
  };
  for (const Case c : {Case{0.02, 28.5, 15.2}, Case{0.001, 51.6, 15.5}, Case{0.01, 98.0, 14.2}, Case{0.03, 75.0, 13.8},
                       Case{0.1, 40.0, 13.0}}) {
    const InitialElements el = leo(c.e, c.i_deg, c.rev_day);
    auto block = ppt3_initialise(el, false);
    ASSERT_TRUE(block);
    double worst = 0;
    double worst_radial = 0;
    double worst_v = 0;
    for (double t = 0; t <= 3 * 1440 / c.rev_day; t += 7) {
      ResonanceCache cache;
      auto got = ppt3_propagate_minutes(*block, cache, t);
      ASSERT_TRUE(got) << got.error().to_string();
      const auto& g = *got;
      const auto want = brouwer_first_order(el, t);
      const double r = norm3(g[0], g[1], g[2]);
      worst_radial = std::max(
          worst_radial, std::fabs(((g[0] - want[0]) * g[0] + (g[1] - want[1]) * g[1] + (g[2] - want[2]) * g[2]) / r));
      worst = std::max(worst, norm3(g[0] - want[0], g[1] - want[1], g[2] - want[2]));
      worst_v = std::max(worst_v, norm3(g[3] - want[3], g[4] - want[4], g[5] - want[5]));
    }
    EXPECT_LT(worst_radial, 0.15) << "e " << c.e << " i " << c.i_deg;
    EXPECT_LT(worst, 0.6) << "e " << c.e << " i " << c.i_deg;
    EXPECT_LT(worst_v, 7e-4) << "e " << c.e << " i " << c.i_deg;
  }
}

TEST(Ppt3, ThirdBodiesMoveALowOrbitLittleAndResonanceLeavesItAlone) {
  const InitialElements el = leo(0.02, 51.6);
  auto with = ppt3_initialise(el);
  auto without = ppt3_initialise(el, false);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->resonance.kind, ResonanceKind::None);
  ResonanceCache cache;
  auto a = ppt3_propagate_minutes(*with, cache, 1440);
  auto b = ppt3_propagate_minutes(*without, cache, 1440);
  ASSERT_TRUE(a && b);
  const double d = norm3((*a)[0] - (*b)[0], (*a)[1] - (*b)[1], (*a)[2] - (*b)[2]);
  EXPECT_GT(d, 0);
  EXPECT_LT(d, 20);
  EXPECT_EQ(cache.direction, CacheDirection::Empty);
}

TEST(Ppt3, ResonanceKindWindows) {
  struct Case {
    double nu, e;
    ResonanceKind kind;
  };
  for (const Case c : {
           Case{0.04693851223461522, 0.0, ResonanceKind::None},
           Case{std::nextafter(0.04693851223461522, 1.0), 0.0, ResonanceKind::Synchronous},
           Case{0.0587, 0.9, ResonanceKind::Synchronous},
           Case{std::nextafter(0.07040776835192282, 0.0), 0.0, ResonanceKind::Synchronous},
           Case{0.07040776835192282, 0.0, ResonanceKind::None},
           Case{0.11117016055566761, 0.6, ResonanceKind::HalfDay},
           Case{0.12424900297398146, 0.6, ResonanceKind::HalfDay},
           Case{std::nextafter(0.12424900297398146, 1.0), 0.6, ResonanceKind::None},
           Case{0.118, 0.5, ResonanceKind::None},
           Case{0.118, std::nextafter(0.5, 1.0), ResonanceKind::HalfDay},
       }) {
    EXPECT_EQ(ppt3_resonance_kind(c.nu, c.e), c.kind) << c.nu << " " << c.e;
  }
}

TEST(Ppt3, HalfDayPolynomialsSwitchAtTheirStatedEccentricities) {
  // Each branch point belongs to the side the theory names; a branch taken on the wrong side
  // shows as a jump between the value at the point and its neighbour on the named side.
  ResonanceInputs in{0.118, 2.2, 0.65, std::cos(63.4 * DEG), std::sin(63.4 * DEG), 0.1, 0.2, 4.7, 9000, -0.001, 0.0};
  auto at = [&](double e) {
    in.e = e;
    return ppt3_resonance_setup(in);
  };
  const double below = std::nextafter(0.65, 0.0);
  const double above = std::nextafter(0.65, 1.0);
  // 0.65 takes the low-eccentricity set: continuous from below, a jump to above.
  EXPECT_NEAR(at(0.65).d2211, at(below).d2211, 1e-9 * std::fabs(at(below).d2211));
  EXPECT_GT(std::fabs(at(above).d2211 - at(0.65).d2211), 1e-6 * std::fabs(at(0.65).d2211));
  // 0.7 takes the high set of g533, g521, g532.
  const double below7 = std::nextafter(0.7, 0.0);
  EXPECT_GT(std::fabs(at(0.7).d5433 - at(below7).d5433), 1e-6 * std::fabs(at(0.7).d5433));
  EXPECT_NEAR(at(0.7).d5433, at(std::nextafter(0.7, 1.0)).d5433, 1e-9 * std::fabs(at(0.7).d5433));
  // 0.715 still uses the quadratic g520.
  const double below715 = std::nextafter(0.715, 0.0);
  EXPECT_NEAR(at(0.715).d5220, at(below715).d5220, 1e-9 * std::fabs(at(0.715).d5220));
  EXPECT_GT(std::fabs(at(std::nextafter(0.715, 1.0)).d5220 - at(0.715).d5220), 1e-6 * std::fabs(at(0.715).d5220));
}

TEST(Ppt3, LowAndRetrogradeEquatorialInclinationsDropTheLunisolarNodeRate) {
  for (double i_deg : {2.9, 177.1}) {
    const double ci = std::cos(i_deg * DEG);
    const double si = std::sin(i_deg * DEG);
    const LunisolarCoefficients c = ppt3_lunisolar_coefficients(0.88, 0.01, ci, si, 0.4, 1.3, 9000);
    const LunisolarRates r = ppt3_lunisolar_rates(c, 0.01, ci, si);
    EXPECT_EQ(r.node, 0.0);
    EXPECT_EQ(r.perigee, 0.00016063372073655 * c.sun.s4 * (c.sun.z31 + c.sun.z33 - 6) +
                             0.0021293402795682 * c.moon.s4 * (c.moon.z31 + c.moon.z33 - 6));
  }
  const LunisolarCoefficients c = ppt3_lunisolar_coefficients(0.88, 0.01, std::cos(0.3), std::sin(0.3), 0.4, 1.3, 9000);
  EXPECT_NE(ppt3_lunisolar_rates(c, 0.01, std::cos(0.3), std::sin(0.3)).node, 0.0);
}

// A geosynchronous and a twelve-hour Molniya-type orbit, both resonant.
InitialElements geo() {
  return {.eccentricity = 0.0003,
          .inclination = 0.05 * DEG,
          .node = 1.2,
          .perigee = 2.0,
          .mean_anomaly = 3.0,
          .mean_motion_rev_day = 1.0027,
          .mean_motion_dot_rev_day2 = 0,
          .mjd_utc = 60000.25};
}
InitialElements molniya() {
  return {.eccentricity = 0.72,
          .inclination = 63.4 * DEG,
          .node = 4.0,
          .perigee = 4.7,
          .mean_anomaly = 0.2,
          .mean_motion_rev_day = 2.006,
          .mean_motion_dot_rev_day2 = 0,
          .mjd_utc = 60000.25};
}

TEST(Ppt3, OneCacheForwardBackwardForwardMatchesFreshCachesBitForBit) {
  for (const InitialElements& el : {geo(), molniya()}) {
    auto block = ppt3_initialise(el);
    ASSERT_TRUE(block);
    ASSERT_NE(block->resonance.kind, ResonanceKind::None);
    ResonanceCache kept;
    for (double t : {100.0, 2000.0, 7300.5, 7300.5, -1500.0, -9000.0, 3000.0, 30000.0, 29000.0, 0.0, 45000.0}) {
      ResonanceCache fresh;
      auto a = ppt3_propagate_minutes(*block, kept, t);
      auto b = ppt3_propagate_minutes(*block, fresh, t);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b) << "t " << t;
    }
  }
}

TEST(Ppt3, CacheHoldsTheLastWholeStepAndIsUntouchedAtTheEpoch) {
  auto block = ppt3_initialise(geo());
  ASSERT_TRUE(block);
  ResonanceCache cache;
  ASSERT_TRUE(ppt3_propagate_minutes(*block, cache, 0.0));
  EXPECT_EQ(cache.direction, CacheDirection::Empty);

  ASSERT_TRUE(ppt3_propagate_minutes(*block, cache, 2000.0));  // two whole steps and a part
  EXPECT_EQ(cache.direction, CacheDirection::Forward);
  EXPECT_EQ(cache.epoch_key, block->t_ep);
  EXPECT_EQ(cache.time_reached, block->t_ep + 2 * RESONANCE_STEP_TU);

  ASSERT_TRUE(ppt3_propagate_minutes(*block, cache, -800.0));
  EXPECT_EQ(cache.direction, CacheDirection::Backward);
  EXPECT_EQ(cache.time_reached, block->t_ep - RESONANCE_STEP_TU);

  // Exactly one step away: one whole step, then a final step of zero length that changes nothing.
  ResonanceCache one;
  const double t_one = RESONANCE_STEP_TU * TU_MIN;
  const ResonantMeanElements r =
      ppt3_resonance_integrate(block->resonance, block->resonance_inputs, block->n0, one, t_one);
  EXPECT_EQ(one.direction, CacheDirection::Forward);
  const double u = block->t_ep + t_one / TU_MIN - one.time_reached;
  EXPECT_LT(std::fabs(u), 1e-9);
  EXPECT_TRUE(std::isfinite(r.mean_anomaly) && std::isfinite(r.semi_major_axis));

  // At the epoch the resonance adds nothing.
  ResonanceCache none;
  const ResonantMeanElements at0 =
      ppt3_resonance_integrate(block->resonance, block->resonance_inputs, block->n0, none, 0.0);
  EXPECT_EQ(at0.longitude_correction, 0.0);
  EXPECT_EQ(at0.semi_major_axis, block->a);
}

TEST(Ppt3, CriticalInclinationKeepsTheCoefficientsFinite) {
  const double critical = std::acos(std::sqrt(0.2));
  for (double i : {critical, std::nextafter(critical, 0.0), std::nextafter(critical, 2.0)}) {
    InitialElements el = leo(0.01, 0);
    el.inclination = i;
    auto block = ppt3_initialise(el);
    ASSERT_TRUE(block);
    for (int k = 1; k <= 23; ++k) EXPECT_TRUE(std::isfinite(block->c[k])) << "C" << k;
    ResonanceCache cache;
    EXPECT_TRUE(ppt3_propagate_minutes(*block, cache, 500.0));
  }
}

TEST(Ppt3, EquatorialAndRetrogradeEquatorialSetsGiveNonFiniteStates) {
  for (double e : {0.0, 0.01}) {
    for (double i : {0.0, PI}) {
      InitialElements el = leo(e, 0);
      el.inclination = i;
      auto block = ppt3_initialise(el);
      ASSERT_TRUE(block);
      ResonanceCache cache;
      for (double t : {0.0, 90.0}) {
        auto s = ppt3_propagate_minutes(*block, cache, t);
        ASSERT_FALSE(s) << "e " << e << " i " << i;
        EXPECT_EQ(s.error(), PropagationError::invalid_ppt3_state("produced a non-finite state"));
      }
    }
  }
}

TEST(Ppt3, EccentricityRateOutOfRangeFailsOnlyWhereItLeaves) {
  // A strong decay shrinks the eccentricity; far enough ahead it drops below zero, and behind
  // the epoch it grows.
  InitialElements el = leo(0.001, 51.6);
  el.mean_motion_dot_rev_day2 = 0.01;
  auto block = ppt3_initialise(el, false);
  ASSERT_TRUE(block);
  ASSERT_LT(block->eccentricity_rate, 0);
  const double t_zero = -block->e0 / block->eccentricity_rate;
  ResonanceCache cache;
  // The drag that empties the eccentricity shrinks the axis in step with it: well before the
  // eccentricity leaves [0, 1) the orbit lies under the surface, which is a decay.
  auto before = ppt3_propagate_minutes(*block, cache, t_zero * 0.9);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, PropagationErrorKind::SatelliteDecayed);
  auto past = ppt3_propagate_minutes(*block, cache, t_zero * 1.1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), PropagationError::invalid_ppt3_state("eccentricity outside [0,1)"));
  EXPECT_TRUE(ppt3_propagate_minutes(*block, cache, -t_zero * 0.5));
}

TEST(Ppt3, RefusesElementSetsWithoutAnOrbit) {
  InitialElements el = leo(0.9999999, 0);
  auto block = ppt3_initialise(el);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), PropagationError::invalid_ppt3_state("recovered a non-positive semi-major axis"));
  el.mean_motion_rev_day = std::nan("");
  EXPECT_FALSE(ppt3_initialise(el));
}

TEST(Ppt3, HighlyEccentricOsculatingElementsAreRefused) {
  // Near e = 1 the short-period terms push the osculating eccentricity to one or beyond.
  InitialElements el = leo(0.995, 30.0, 2.0);
  auto block = ppt3_initialise(el, false);
  ASSERT_TRUE(block);
  int refused = 0;
  for (double t = 0; t < 200; t += 1) {
    ResonanceCache cache;
    auto s = ppt3_propagate_minutes(*block, cache, t);
    // Its perigee lies inside the Earth, so the states that survive the refusal near perigee
    // are decays.
    // A node-inclination pair pushed past the unit circle leaves sin i, and with it only the
    // out-of-plane components, NaN: that is a non-finite state, not a success.
    if (!s && s.error().kind != PropagationErrorKind::SatelliteDecayed) {
      EXPECT_TRUE(s.error() == PropagationError::invalid_ppt3_state("non-physical osculating elements") ||
                  s.error() == PropagationError::invalid_ppt3_state("produced a non-finite state"))
          << t << ": " << s.error().to_string();
      ++refused;
    }
    if (s)
      for (double x : *s) EXPECT_TRUE(std::isfinite(x)) << t;
  }
  EXPECT_GT(refused, 0);
}

TEST(Ppt3, KeplerSolverConvergesAndStopsOnHardCases) {
  for (double e : {0.0, 0.1, 0.7, 0.99}) {
    for (double m : {0.0, 0.001, 1.0, PI, 5.0}) {
      const double ea = ppt3_solve_kepler(m, e);
      EXPECT_TRUE(std::isfinite(ea));
      if (e < 0.9) {
        EXPECT_NEAR(ea - e * std::sin(ea), m, 1e-8) << e << " " << m;
      }
    }
  }
  EXPECT_TRUE(std::isnan(ppt3_solve_kepler(std::nan(""), 0.5)));
}

TEST(Ppt3, RandomElementSetsEndInAStateOrAnErrorNeverACrashOrHang) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 0; k < 3000; ++k) {
    InitialElements el{.eccentricity = u(rng) < 0.1 ? 1 - u(rng) * 1e-3 : u(rng),
                       .inclination = u(rng) * PI,
                       .node = u(rng) * 20 - 10,
                       .perigee = u(rng) * 20 - 10,
                       .mean_anomaly = u(rng) * 20 - 10,
                       .mean_motion_rev_day = u(rng) < 0.05 ? -u(rng) : std::exp(u(rng) * 6 - 1),
                       .mean_motion_dot_rev_day2 = (u(rng) - 0.5) * 1e-2,
                       .mjd_utc = 30000 + u(rng) * 50000};
    auto block = ppt3_initialise(el);
    if (!block) continue;
    ResonanceCache cache;
    for (double t : {0.0, u(rng) * 1e5, -u(rng) * 1e5}) {
      auto s = ppt3_propagate_minutes(*block, cache, t);
      if (!s) {
        const std::string& text = s.error().detail;
        EXPECT_TRUE(text == "eccentricity outside [0,1)" || text == "non-physical osculating elements" ||
                    text == "produced a non-finite state" ||
                    text == "produced a decayed state with radius below one Earth radius")
            << text;
      } else {
        EXPECT_TRUE(std::isfinite((*s)[0]) && std::isfinite((*s)[3]));
        // Only the x components are tested for finiteness; a NaN radius is not below the surface.
        EXPECT_FALSE(std::sqrt((*s)[0] * (*s)[0] + (*s)[1] * (*s)[1] + (*s)[2] * (*s)[2]) < RE_KM);
      }
    }
  }
}

}  // namespace
