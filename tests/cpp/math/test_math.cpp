// The numerical utilities: Hermite interpolation, statistics, angle helpers, four-point
// barycentric interpolation, the SplitMix64 stream and Chebyshev fitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "math/angles.hpp"
#include "math/barycentric.hpp"
#include "math/chebyshev.hpp"
#include "math/hermite.hpp"
#include "math/splitmix64.hpp"
#include "math/statistics.hpp"

namespace nv::math {
namespace {

// Checks each numerical routine against an independent answer: a polynomial evaluated from its own
// coefficients, a full sort, a closed form or a fixed constant. Random inputs come from generators
// seeded with fixed numbers inside the tests, so no test depends on state left by another. Exact
// comparisons mark results that must agree bit for bit, while tolerances mark results where
// rounding is accepted. Degenerate input is covered beside the ordinary cases: depending on the
// routine, it must give an empty result, a non-finite number, a limiting value or a worded error.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = std::numbers::pi;

// A polynomial trajectory of the given degree per component, with its first two derivatives.
struct Polynomial {
  std::vector<Eigen::Vector3d> c;  // c[k] multiplies t^k
  // Each term is differentiated by multiplying in the falling factors k, k-1, and so on. For k = 3
  // and derivative = 2 the factor is 3 * 2 = 6 and the power left is t^1. Starting at k =
  // derivative skips the terms that differentiate to zero and keeps the exponent from going
  // negative, which matters at t = 0. A derivative above the degree gives the zero vector.
  Eigen::Vector3d value(double t, int derivative) const {
    Eigen::Vector3d out = Eigen::Vector3d::Zero();
    for (int k = derivative; k < static_cast<int>(c.size()); ++k) {
      double factor = 1.0;
      for (int d = 0; d < derivative; ++d) factor *= k - d;
      out += c[k] * factor * std::pow(t, k - derivative);
    }
    return out;
  }
  HermiteEndpoint endpoint(double t) const { return {value(t, 0), value(t, 1), value(t, 2)}; }
};

// A degree of n yields n + 1 coefficients. The three draws are arguments of one call, whose
// evaluation order C++ leaves open, so no expectation may rely on which component received which
// draw.
Polynomial random_polynomial(std::mt19937_64& rng, int degree) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Polynomial p;
  for (int k = 0; k <= degree; ++k) p.c.emplace_back(u(rng), u(rng), u(rng));
  return p;
}

// The bound is absolute for small expected values and relative for large ones: with a tolerance of
// 1e-12 and a largest expected component of 7000, the allowed difference is about 7e-9.
void expect_close(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tolerance) {
  EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance * (1.0 + expected.cwiseAbs().maxCoeff()))
      << actual.transpose() << " vs " << expected.transpose();
}

TEST(Hermite, CubicAndQuinticReproducePolynomialsOfTheirDegree) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    const auto cubic = random_polynomial(rng, 3);
    const auto quintic = random_polynomial(rng, 5);
    // The interval length runs from 0.5 to 1.97 and at no trial equals 1, so a velocity left in
    // units of tau instead of t would not pass.
    const double t0 = -1.0 + trial * 0.01, h = 0.5 + trial * 0.03;
    // The last value lies beyond the end of the interval. A polynomial continues exactly there, so
    // clamping tau to 1 would fail.
    for (double tau : {0.0, 0.1, 0.37, 0.5, 0.93, 1.0, 1.2}) {
      const double t = t0 + tau * h;
      // Two positions and two velocities are four conditions, just enough to fix the four
      // coefficients of a cubic. The quintic form adds two accelerations for its six.
      const auto c = cubic_hermite_state(cubic.value(t0, 0), cubic.value(t0, 1), cubic.value(t0 + h, 0),
                                         cubic.value(t0 + h, 1), h, tau);
      expect_close(c.position, cubic.value(t, 0), 1e-12);
      expect_close(c.velocity, cubic.value(t, 1), 1e-12);
      const auto q = quintic_hermite_state(quintic.endpoint(t0), quintic.endpoint(t0 + h), h, tau);
      expect_close(q.position, quintic.value(t, 0), 1e-12);
      expect_close(q.velocity, quintic.value(t, 1), 1e-12);
    }
  }
}

TEST(Hermite, EndpointsPositionOnlyFormAndZeroInterval) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-7000.0, 7000.0);
  auto vec = [&] { return Eigen::Vector3d(u(rng), u(rng), u(rng)); };
  for (int trial = 0; trial < 200; ++trial) {
    const Eigen::Vector3d p0 = vec(), v0 = vec() * 1e-3, p1 = vec(), v1 = vec() * 1e-3;
    const double h = 60.0, tau = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // The position-only routine must agree bit for bit with the full one.
    EXPECT_EQ(cubic_hermite_position(p0, v0, p1, v1, h, tau), cubic_hermite_state(p0, v0, p1, v1, h, tau).position);
    // Equality is exact here, so at tau = 0 no rounding from the other endpoint's terms may reach
    // the position. The quintic form is held to this at both ends.
    EXPECT_EQ(cubic_hermite_state(p0, v0, p1, v1, h, 0.0).position, p0);
    const HermiteEndpoint a{p0, v0, vec() * 1e-6}, b{p1, v1, vec() * 1e-6};
    EXPECT_EQ(quintic_hermite_state(a, b, h, 0.0).position, p0);
    EXPECT_EQ(quintic_hermite_state(a, b, h, 1.0).position, p1);
    expect_close(quintic_hermite_state(a, b, h, 1.0).velocity, v1, 1e-15);
  }
  const Eigen::Vector3d p(1, 2, 3), v(0.1, 0.2, 0.3);
  // A zero interval is not reported as an error: it shows as a velocity with at least one
  // non-finite component, so callers must rule out h = 0 or test the result.
  const auto degenerate = cubic_hermite_state(p, v, p * 2, v, 0.0, 0.5);
  EXPECT_FALSE(degenerate.velocity.allFinite());
}

TEST(Statistics, EmptyListsAndSmallCases) {
  // An empty list gives an empty result instead of 0 or NaN, so callers must check before
  // dereferencing.
  EXPECT_FALSE(rms({}));
  EXPECT_FALSE(mean({}));
  EXPECT_FALSE(median_f64({}));
  const std::vector<double> odd{3, 1, 2}, even{4, 1, 3, 2};
  EXPECT_EQ(*median_f64(odd), 2.0);
  EXPECT_EQ(*median_f64(even), 2.5);
  EXPECT_EQ(odd, (std::vector<double>{3, 1, 2}));  // the input is left as it was
  const std::vector<double> v{3.0, -4.0};
  // The squares 9 and 16 average to 12.5, and the root is taken last.
  EXPECT_EQ(*rms(v), std::sqrt(12.5));
  EXPECT_EQ(*mean(v), -0.5);
}

TEST(Statistics, MedianMatchesSortingOnRandomAndRepetitiveLists) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 17u, 64u, 1001u, 4096u}) {
    for (int spread : {2, 1000000}) {  // heavy duplicates, then mostly distinct values
      std::uniform_int_distribution<int> pick(0, spread);
      std::vector<double> values(n);
      // Every value is a multiple of one quarter around zero; a spread of 2 gives -0.25, 0 and
      // 0.25. These are exact in binary, as is the midpoint of two of them, which is why the
      // medians can be compared with EXPECT_EQ.
      for (auto& x : values) x = pick(rng) * 0.25 - spread * 0.125;
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      const double expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
      EXPECT_EQ(*median_f64(values), expected) << "n=" << n;
    }
  }
  // Already ordered and reversed inputs are the classic worst cases of naive pivots.
  std::vector<double> ramp(100001);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
  EXPECT_EQ(*median_f64(ramp), 50000.0);
  std::reverse(ramp.begin(), ramp.end());
  EXPECT_EQ(*median_f64(ramp), 50000.0);
}

TEST(Statistics, MedianWithNaNStaysInBounds) {
  // NaN breaks the ordering the selection relies on; it must still finish inside the list.
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<double> values(1 + rng() % 40);
    // About a third of the entries are NaN and the rest are 0 to 6, so duplicates and unordered
    // values mix in lists of 1 to 40 entries. With NaN present the median itself is not defined,
    // hence only the presence of a result is checked.
    for (auto& x : values) x = rng() % 3 == 0 ? QUIET_NAN : static_cast<double>(rng() % 7);
    const auto m = median_f64(values);
    ASSERT_TRUE(m.has_value());
  }
  const std::vector<double> all_nan{QUIET_NAN, QUIET_NAN, QUIET_NAN, QUIET_NAN};
  EXPECT_TRUE(std::isnan(*median_f64(all_nan)));
}

TEST(Statistics, LinearRegression) {
  const std::vector<double> t{0, 1, 2}, y{1, 3, 5};
  const auto line = linear_regression(t, y);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->intercept, 1.0);
  EXPECT_EQ(line->slope, 2.0);
  const std::vector<double> one{1.0}, two{2.0, 2.0}, thirds{0.3, 0.3, 0.3}, three{1, 2, 3};
  EXPECT_FALSE(linear_regression(one, one));
  EXPECT_FALSE(linear_regression(t, two));    // unequal lengths
  // For two abscissae of 2 the determinant n * sum(t^2) - sum(t)^2 is 2 * 8 - 4^2 = 0.
  EXPECT_FALSE(linear_regression(two, two));  // determinant exactly zero
  // Rounding leaves the determinant near 2.2e-16, above the absolute threshold: a line comes out.
  EXPECT_TRUE(linear_regression(thirds, three));
}

struct AngleCase {
  double actual;
  double expected;
};

TEST(Angles, GuardedFunctionsAndWrapping) {
  // The first argument of actan is the sine part. The safe functions replace out-of-domain input
  // by the nearest limit. wrap_angle can return 2 pi itself, because adding 2 pi to -1e-20 rounds
  // to 2 pi. wrap_delta_angle includes -pi and excludes pi, so both ends map to -pi.
  // get_fractional_modulo takes the sign of the dividend, whatever the sign of the divisor.
  const AngleCase cases[] = {
      {actan(-1, 0), 3 * PI / 2},
      {actan(0, -1), PI},
      {safe_ln(0), -690.7755278982137},
      {safe_ln(-5), -690.7755278982137},
      {safe_ln(std::exp(1.0)), 1.0},
      {safe_acos(1.0000001), 0.0},
      {safe_acos(-3), PI},
      {safe_asin(-2), -PI / 2},
      {wrap_angle(-PI / 2), 3 * PI / 2},
      {wrap_angle(2 * PI), 0.0},
      {wrap_angle(-1e-20), 6.283185307179586},
      {wrap_angle(7 * PI), std::fmod(7 * PI, 2 * PI)},
      {wrap_degrees(-30), 330.0},
      {wrap_degrees(725), 5.0},
      {wrap_delta_angle(PI), -PI},
      {wrap_delta_angle(-PI), -PI},
      {wrap_delta_angle(3 * PI / 2), -PI / 2},
      {wrap_delta_angle(0.25), 0.25},
      {get_fractional_modulo(-7, 3), -1.0},
      {get_fractional_modulo(7, -3), 1.0},
      {get_fractional_modulo(7.5, 2), 1.5},
  };
  // The tolerance is absolute. Near 2 pi it admits a difference of one unit in the last place, but
  // near -690.78 neighbouring doubles are about 1.1e-13 apart, so those cases must match exactly.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NEAR(cases[i].actual, cases[i].expected, 1e-15) << "case " << i;
  // Signs and non-finite results the table above cannot show.
  EXPECT_TRUE(std::signbit(actan(-0.0, 1.0)));
  // std::fmod(-2 pi, 2 pi) is -0.0, which does not compare below zero, so a correction applied
  // only to negative remainders leaves the sign in place.
  EXPECT_TRUE(std::signbit(wrap_angle(-2 * PI)));
  for (double x : {QUIET_NAN, INF, -INF}) {
    EXPECT_TRUE(std::isnan(wrap_angle(x)));
    EXPECT_TRUE(std::isnan(wrap_degrees(x)));
  }
  // A clamp built from comparisons can swallow NaN, since each comparison with it is false; these
  // functions must pass it through instead of returning a limit.
  for (double (*f)(double) : {safe_ln, safe_acos, safe_asin, wrap_delta_angle}) EXPECT_TRUE(std::isnan(f(QUIET_NAN)));
  EXPECT_TRUE(std::isnan(get_fractional_modulo(1, 0)));
  EXPECT_TRUE(std::isnan(actan(QUIET_NAN, 1)));
}

TEST(Barycentric, UnitAtNodesAndExactForCubics) {
  const Quad xs{-1.0, 0.5, 2.0, 3.25};
  // The weights depend on the nodes alone, so one set serves every x evaluated below.
  const auto w = get_4pt_barycentric_weights(xs);
  for (int i = 0; i < 4; ++i) {
    Quad unit{0, 0, 0, 0};
    unit[i] = 1.0;
    // At a node the general formula would divide by x - xs[i] = 0, yet the result must be exactly
    // one for that node and zero for the others.
    EXPECT_EQ(get_4pt_barycentric_coefficients(xs[i], xs, w), unit);
  }
  // Four nodes determine a cubic, so interpolation must reproduce this one, even at x = 4.0 beyond
  // the last node.
  auto cubic = [](double x) { return 0.5 - 2.0 * x + 0.75 * x * x + 0.125 * x * x * x; };
  const Quad ys{cubic(xs[0]), cubic(xs[1]), cubic(xs[2]), cubic(xs[3])};
  for (double x : {-0.9, 0.0, 1.1, 2.5, 4.0}) {
    const auto c = get_4pt_barycentric_coefficients(x, xs, w);
    EXPECT_NEAR(c[0] + c[1] + c[2] + c[3], 1.0, 1e-14);
    EXPECT_NEAR(apply_4pt_coefficients(c, ys), cubic(x), 1e-13);
  }
  // Two equal nodes put a zero factor in the denominator of the first weight. The result is
  // infinite and no error is raised, so distinct nodes are the caller's duty.
  const auto coincident = get_4pt_barycentric_weights({0.0, 0.0, 1.0, 2.0});
  EXPECT_TRUE(std::isinf(coincident[0]));
}

TEST(SplitMix64, PublishedOutputs) {
  std::uint64_t state = 1234567;
  for (std::uint64_t expected : {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                 4593380528125082431ull, 16408922859458223821ull})
    EXPECT_EQ(splitmix64_next(state), expected);
  state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);
}

TEST(SplitMix64, GaussianStepsRejectionAndMoments) {
  std::uint64_t state = 0;
  const double first = gaussian_from_splitmix64(state);
  // One accepted pair takes two generator steps, so the state ends two increments on, modulo 2^64.
  EXPECT_EQ(state, 0x3C6EF372FE94F82Aull);
  EXPECT_NEAR(first, -0.45, 0.01);
  // The mixer maps 0 to 0, so this state draws u1 = 0 first: that pair is discarded and the next
  // one, drawn from the state one increment on, is used.
  std::uint64_t rejecting = 0 - SPLITMIX64_INCREMENT, reference = SPLITMIX64_INCREMENT;
  EXPECT_EQ(gaussian_from_splitmix64(rejecting), gaussian_from_splitmix64(reference));
  // The start is one increment below zero; two discarded and two used draws advance it by four,
  // which leaves three.
  EXPECT_EQ(rejecting, 3 * SPLITMIX64_INCREMENT);

  state = 42;
  double sum = 0, squares = 0;
  // With this many draws the standard error is about 0.0022 for the mean and 0.0032 for the mean
  // square, so 0.01 leaves over three standard errors in each check.
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double g = gaussian_from_splitmix64(state);
    sum += g;
    squares += g * g;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.01);
}

std::string fit_error(std::span<const double> xs, std::span<const double> ys, std::uint64_t degree) {
  auto fit = fit_chebyshev(xs, ys, degree);
  return fit ? "ok" : fit.error().to_string();
}

TEST(Chebyshev, ErrorsInTheirOrderWithTheirTexts) {
  const std::vector<double> three{-1, 0, 1}, two{1, 2}, four_pairs{-1, -1, 1, 1}, same{0.5, 0.5, 0.5};
  // These samples are also too few for degree 5; the length mismatch must be reported first.
  EXPECT_EQ(fit_error(three, two, 5),
            "Chebyshev fit requires equal-length samples but got 3 abscissae and 2 ordinates");
  EXPECT_EQ(fit_error(two, two, 2), "Chebyshev fit of degree 2 needs at least 3 samples but only 2 were supplied");
  // Four samples pass the count check, but they hold only two distinct abscissae, which support
  // two independent columns and not three.
  EXPECT_EQ(fit_error(four_pairs, four_pairs, 2),
            "Chebyshev fit of degree 2 is rank-deficient (design-matrix rank 2 < 3 required); the abscissae do not "
            "span enough distinct points");
  EXPECT_EQ(fit_error(same, same, 1),
            "Chebyshev fit of degree 1 is rank-deficient (design-matrix rank 1 < 2 required); the abscissae do not "
            "span enough distinct points");
  // The required count is degree + 1, which would wrap to 0 in 64 bits; the check and its text
  // must both survive that.
  EXPECT_EQ(fit_error(three, three, UINT64_MAX),
            "Chebyshev fit of degree 18446744073709551615 needs at least 18446744073709551616 samples but only 3 "
            "were supplied");
  // The columns are checked in order, before anything else.
  const std::vector<std::vector<double>> columns{three, two};
  auto multi = fit_chebyshev_columns(three, columns, 9);
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().to_string(),
            "Chebyshev fit requires equal-length samples but got 3 abscissae and 2 ordinates");
}

TEST(Chebyshev, ReproducesPolynomialsAndSharesOneDecomposition) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> xs(41);
  // These are the 41 roots of the Chebyshev polynomial T41. They are distinct and crowd towards
  // the ends of [-1, 1], which keeps the fit well conditioned enough for the 1e-13 bound below.
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(PI * (i + 0.5) / xs.size());
  std::vector<std::vector<double>> columns;
  std::vector<std::vector<double>> truth;
  for (int j = 0; j < 6; ++j) {
    std::vector<double> c(9);
    for (auto& ck : c) ck = u(rng);
    std::vector<double> ys;
    // The ordinates come from eval_chebyshev, so recovering the coefficients also ties the fitter
    // and the evaluator to the same order and scaling of terms.
    for (double x : xs) ys.push_back(eval_chebyshev(c, x));
    truth.push_back(c);
    columns.push_back(ys);
  }
  auto fit = fit_chebyshev_columns(xs, columns, 8);
  ASSERT_TRUE(fit);
  ASSERT_EQ(fit->rows(), 9);
  ASSERT_EQ(fit->cols(), 6);
  for (int j = 0; j < 6; ++j) {
    auto single = fit_chebyshev(xs, columns[j], 8);
    ASSERT_TRUE(single);
    for (int k = 0; k < 9; ++k) {
      // A column's coefficients must not depend on which other columns are fitted with it.
      EXPECT_EQ((*fit)(k, j), (*single)[k]);  // bit for bit
      EXPECT_NEAR((*single)[k], truth[j][k], 1e-13);
    }
  }
  // Degree 0 is the mean of the ordinates.
  const std::vector<double> ys{1.0, 2.0, 6.0}, three{-1, 0, 1};
  EXPECT_NEAR((*fit_chebyshev(three, ys, 0))[0], 3.0, 1e-15);
  // Exactly as many samples as coefficients.
  EXPECT_TRUE(fit_chebyshev(three, ys, 2));
}

TEST(Chebyshev, Evaluation) {
  // The coefficient at index k belongs to T_k, so t2 stands for 2x^2 - 1. At x = 3 that is 17,
  // which also shows that arguments outside [-1, 1] are not clamped.
  const std::vector<double> none, constant{2.5}, linear{0, 1}, t2{0, 0, 1};
  for (double x : {-1.0, -0.3, 0.0, 0.7, 1.0, 3.0}) {
    EXPECT_EQ(eval_chebyshev(none, x), 0.0);
    EXPECT_EQ(eval_chebyshev(constant, x), 2.5);
    EXPECT_EQ(eval_chebyshev(linear, x), x);
    EXPECT_NEAR(eval_chebyshev(t2, x), 2 * x * x - 1, 1e-15);
  }
}

TEST(Chebyshev, NonFiniteSamplesTerminate) {
  // The decomposition must come back on NaN and infinities; the outcome itself is free.
  std::mt19937_64 rng(2);
  // The squares of the values of magnitude 1e308 overflow, so infinities can arise during the fit
  // even from finite samples.
  const double specials[] = {QUIET_NAN, INF, -INF, 1e308, -1e308, 0.0};
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<double> xs(3 + rng() % 12), ys(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      xs[i] = rng() % 4 == 0 ? specials[rng() % 6] : std::uniform_real_distribution<double>(-1, 1)(rng);
      ys[i] = rng() % 4 == 0 ? specials[rng() % 6] : 1.0;
    }
    (void)fit_chebyshev(xs, ys, rng() % xs.size());
  }
}

}  // namespace
}  // namespace nv::math
