// The photometric periodograms' shared pieces: the trial-period grid (its two branches and the
// inputs that would never end the adaptive walk), the folded string length, the Lanczos log-gamma,
// the degenerate Gregory-Loredo cases and the Gaussian-process refinement grids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "bodies/photometry/periodicity/gregory_loredo.hpp"
#include "bodies/photometry/periodicity/period_grid.hpp"
#include "bodies/photometry/periodicity/quasi_periodic_gp.hpp"
#include "bodies/photometry/periodicity/string_length.hpp"

namespace nv::photometry {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(PeriodGrid, AdaptiveAndLogarithmicBranches) {
  // Span 3600 s, 60..600 s: f = 0.02 estimates 2700 periods (adaptive), f = 0.01 5400 (log).
  const std::vector<double> adaptive = period_search_grid(60.0, 600.0, 0.02, 3600.0);
  ASSERT_GE(adaptive.size(), 2u);
  EXPECT_EQ(adaptive[0], 60.0);
  EXPECT_EQ(adaptive[1], 60.0 + 0.02 * 60.0 / (3600.0 / 60.0));
  EXPECT_LE(adaptive.back(), 600.0);
  EXPECT_NEAR(static_cast<double>(adaptive.size()), 2700.0, 30.0);
  const std::vector<double> logarithmic = period_search_grid(60.0, 600.0, 0.01, 3600.0);
  ASSERT_EQ(logarithmic.size(), PERIOD_GRID_LIMIT);
  EXPECT_NEAR(logarithmic.front(), 60.0, 1e-12);
  EXPECT_NEAR(logarithmic.back(), 600.0, 1e-10);
  // Relative steps once the period exceeds the span.
  const std::vector<double> long_periods = period_search_grid(4000.0, 4500.0, 0.01, 3600.0);
  ASSERT_GE(long_periods.size(), 2u);
  EXPECT_DOUBLE_EQ(long_periods[1], 4040.0);
  // Periods far past the span, where the 1/P estimate says a thousand steps but the relative
  // walk would need hundreds of billions: the logarithmic grid, at once.
  const std::vector<double> far = period_search_grid(1e6, 1e300, 1e-9, 3600.0);
  ASSERT_EQ(far.size(), PERIOD_GRID_LIMIT);
  EXPECT_NEAR(far.front(), 1e6, 1e-6);
}

TEST(PeriodGrid, DegenerateInputsEndAtOnce) {
  struct Case {
    double min_period, max_period, f;
    std::size_t size;
  };
  const Case cases[] = {
      {100.0, 100.0, 0.01, 1},                            // one period through the adaptive branch
      {200.0, 100.0, 0.01, 0},                            // min above max
      {0.0, 100.0, 0.01, 0},                              // no positive minimum
      {-5.0, 100.0, 0.01, 0},   {60.0, 600.0, -0.01, 0},  // a negative step never passes max_period
      {100.0, 100.0, -0.01, 0}, {60.0, INF, 0.5, 0},      // an infinite max_period is never passed
      {100.0, 100.0, 1e-20, 1},                           // a step below the spacing of doubles at P
  };
  for (const Case& c : cases) {
    EXPECT_EQ(period_search_grid(c.min_period, c.max_period, c.f, 3600.0).size(), c.size)
        << c.min_period << " " << c.max_period << " " << c.f;
  }
}

TEST(StringLength, ClosedFoldOfATinyCurve) {
  const std::vector<double> t = {0.0, 0.5, 0.25};
  const std::vector<double> m = {1.0, 2.0, 4.0};
  // Phases 0, 0.5, 0.25 at P = 1: the order 0 (1), 0.25 (4), 0.5 (2), back to 1 (1).
  const double expected = std::sqrt(0.0625 + 9.0) + std::sqrt(0.0625 + 4.0) + std::sqrt(0.25 + 1.0);
  EXPECT_DOUBLE_EQ(string_length_of_fold(t, m, 1.0), expected);
  // The shorter list bounds the points; one point has no length.
  EXPECT_EQ(string_length_of_fold(t, std::vector<double>{1.0}, 1.0), 0.0);
}

TEST(LogGamma, LanczosMatchesTheLibrary) {
  // Below 0.5 through the reflection; the light curves only ask for halves of whole numbers.
  for (const double x : {0.1, 0.25, 0.5, 1.0, 1.5, 2.0, 7.5, 42.0, 299.5, 2500.0}) {
    EXPECT_NEAR(log_gamma(x), std::lgamma(x), 1e-12 * std::max(1.0, std::abs(std::lgamma(x)))) << x;
  }
  const std::vector<double> table = half_integer_log_gamma_table(20);
  ASSERT_EQ(table.size(), 21u);
  EXPECT_DOUBLE_EQ(table[20], log_gamma(10.0));
}

TEST(GregoryLoredo, DegenerateCurves) {
  std::vector<double> t, m;
  for (int i = 0; i < 13; ++i) {
    t.push_back(7.0 * i);
    m.push_back(std::sin(i));
  }
  const AttitudeCharacterization few = gregory_loredo_characterization(t, m, 100.0, 10.0, 50.0, 0.005, 5.0);
  EXPECT_EQ(few.log_odds, 0.0);
  EXPECT_FALSE(few.period);
  t.push_back(91.0);
  m.push_back(0.3);
  const AttitudeCharacterization scored = gregory_loredo_characterization(t, m, 100.0, 10.0, 50.0, 0.005, 5.0);
  ASSERT_TRUE(scored.log_odds);
  EXPECT_NE(*scored.log_odds, 0.0);
  EXPECT_TRUE(std::isfinite(*scored.log_odds));
  // An empty grid, including the inputs that would never end it, gives -inf.
  const std::vector<std::tuple<double, double, double>> empty_grids = {
      {50.0, 10.0, 0.005}, {10.0, 50.0, -0.005}, {10.0, INF, 0.005}};
  for (const auto& [lo, hi, f] : empty_grids) {
    const AttitudeCharacterization empty = gregory_loredo_characterization(t, m, 100.0, lo, hi, f, 5.0);
    EXPECT_EQ(empty.log_odds, -INF);
    EXPECT_TRUE(empty.is_stable);
  }
  // Equal magnitudes floor every logarithm of a vanishing sum and detect nothing.
  const std::vector<double> flat(t.size(), 3.0);
  const AttitudeCharacterization constant = gregory_loredo_characterization(t, flat, 100.0, 10.0, 50.0, 0.005, 5.0);
  ASSERT_TRUE(constant.log_odds);
  EXPECT_TRUE(std::isfinite(*constant.log_odds));
  EXPECT_TRUE(constant.is_stable);
}

TEST(QuasiPeriodicGp, RefinementGrids) {
  // Budgets per peak count; a wide window walks the adaptive grid, a narrow one is spaced evenly.
  const std::vector<double> three = {100.0, 200.0, 300.0};
  EXPECT_EQ(refinement_periods(three, 10.0, 1000.0, 1e-6, 1e5, GP_REFINEMENT_BUDGET / 3).size(), 3u * 266u);
  const std::vector<double> one = {100.0};
  const std::vector<double> even = refinement_periods(one, 10.0, 1000.0, 0.5, 10.0, 5);
  ASSERT_EQ(even.size(), 5u);
  EXPECT_EQ(even.front(), 95.0);
  EXPECT_DOUBLE_EQ(even.back(), 105.0);
  EXPECT_DOUBLE_EQ(even[1], 97.5);
  // The window is clipped to the bounds; an empty window or no budget gives nothing.
  EXPECT_EQ(refinement_periods(one, 99.0, 101.0, 0.5, 10.0, 3).front(), 99.0);
  EXPECT_TRUE(refinement_periods(one, 200.0, 300.0, 0.01, 10.0, 3).empty());
  EXPECT_TRUE(refinement_periods(one, 10.0, 1000.0, 0.01, 10.0, 0).empty());
}

TEST(QuasiPeriodicGp, MinimumPeriodBeyondTheSpanIsAnEmptyScan) {
  std::vector<double> t, m;
  for (int i = 0; i < 12; ++i) {
    t.push_back(10.0 * i);
    m.push_back(std::cos(i));
  }
  // Span 110 s: a minimum period above it has no defined length scale.
  const AttitudeCharacterization beyond = quasi_periodic_gp_characterization(t, m, 110.0, 500.0, 900.0, 0.01, 5.0);
  EXPECT_EQ(beyond.log_odds, -INF);
  EXPECT_TRUE(beyond.is_stable);
  const AttitudeCharacterization none = quasi_periodic_gp_characterization({}, {}, 0.0, 5.0, 900.0, 0.01, 5.0);
  EXPECT_EQ(none.log_odds, -INF);
  const AttitudeCharacterization few = quasi_periodic_gp_characterization(t, m, 110.0, 20.0, 900.0, 0.01, 5.0);
  ASSERT_TRUE(few.log_odds);
  EXPECT_NE(*few.log_odds, 0.0);
}

}  // namespace
}  // namespace nv::photometry
