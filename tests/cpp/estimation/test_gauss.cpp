/*
 * Checks angles-only orbit determination against a known two-body orbit. The fixture orbit is
 * sampled at chosen seconds after `EPOCH`, three samples go to the solver, and the state it
 * returns for the middle one is compared with the orbit's own state at that time. The universal
 * Kepler solver is checked separately on a circle, where the answer has a closed form. The
 * remaining tests fix the refusals: which fault is reported first, and how the text changes when
 * the iteration limit is too low.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "estimation/iod/gauss.hpp"
#include "twobody/lambert.hpp"
#include "iod_fixtures.hpp"

namespace {

using nv::CartesianVector;
using nv::IodAngleSample;
using nv::ModifiedJulianDate;

using iod_fixtures::EPOCH;
using iod_fixtures::MU;
using iod_fixtures::sample;
using iod_fixtures::Truth;

TEST(Gauss, UniversalKeplerMatchesTheClosedFormCircle) {
  // A circle of radius 7000 km: chi = sqrt(a) * (mean motion * dt) for alpha = 1/a.
  const double a = 7000.0;
  const double dt = 900.0;
  // On a circle the starting radius is `a` and the radial velocity is 0. The expected value below
  // then reduces to sqrt(MU) * dt / a.
  const auto chi = nv::solve_universal_kepler(dt, a, 0.0, 1.0 / a, std::sqrt(MU));
  ASSERT_TRUE(chi.has_value());
  EXPECT_NEAR(*chi, std::sqrt(a) * std::sqrt(MU / (a * a * a)) * dt, 1e-10);
  EXPECT_EQ(*nv::solve_universal_kepler(0.0, a, 0.0, 1.0 / a, std::sqrt(MU)), 0.0);
}

TEST(Gauss, RecoversTheMiddleStateOfATwoBodyArc) {
  const Truth truth;
  // The factor 2.1 makes the two gaps unequal: samples at 0, 180 and 378 s leave gaps of 180 and
  // 198 s.
  for (const double spacing : {180.0, 300.0}) {
    const auto result =
        nv::gauss_angles_only_core(sample(truth, 0.0), sample(truth, spacing), sample(truth, 2.1 * spacing), 50, MU);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    CartesianVector r, v;
    truth.state_at(spacing, r, v);
    // With lengths in km, the bounds are 1 m in position and 1 mm/s in velocity. The reversed
    // order below is held to 2 km.
    EXPECT_LT((result->position - r).magnitude(), 1e-3) << spacing;
    EXPECT_LT((*result->velocity - v).magnitude(), 1e-6) << spacing;
    EXPECT_EQ(result->epoch, EPOCH.add_span(nv::TimeSpan::from_seconds(spacing)));
    EXPECT_EQ(result->reference_frame, nv::ReferenceFrame::TEME);
    // Time-reversed samples are accepted and give the same middle state.
    const auto reversed =
        nv::gauss_angles_only_core(sample(truth, 2.1 * spacing), sample(truth, spacing), sample(truth, 0.0), 50, MU);
    ASSERT_TRUE(reversed.has_value()) << reversed.error().to_string();
    EXPECT_LT((reversed->position - r).magnitude(), 2.0);
  }
}

TEST(Gauss, ErrorsInTheirOrder) {
  const Truth truth;
  const IodAngleSample a = sample(truth, 0.0), b = sample(truth, 300.0), c = sample(truth, 600.0);
  // This call has two faults, a zero parameter and a repeated time; the parameter must be
  // reported. The next call keeps only the repeated time.
  EXPECT_EQ(nv::gauss_angles_only_core(a, a, c, 50, 0.0).error().to_string(),
            "gravitational parameter must be positive");
  EXPECT_EQ(nv::gauss_angles_only_core(a, a, c, 50, MU).error().to_string(),
            "observation time separations must be non-zero");
  IodAngleSample flat_a = a, flat_b = b, flat_c = c;
  // With every declination 0 the three lines of sight lie in the equatorial plane. Moving the
  // middle site off that plane does not help, since the refusal concerns the directions.
  flat_a.declination = flat_b.declination = flat_c.declination = 0.0;
  flat_b.site_position = {0.0, 0.0, 6378.0};
  EXPECT_EQ(nv::gauss_angles_only_core(flat_a, flat_b, flat_c, 50, MU).error().to_string(),
            "line-of-sight vectors are coplanar (degenerate geometry)");

  const auto multi = nv::MultiRevGaussIOD::solve(a, b, c, MU, 1, 50);
  EXPECT_TRUE(multi.error().to_string().starts_with("multi-revolution Gauss for positive revolution counts"));
  // Unlike the core function, which accepts reversed samples, this entry point insists on time
  // order.
  EXPECT_EQ(nv::MultiRevGaussIOD::solve(c, b, a, MU, 0, 50).error().to_string(),
            "first observation must precede third");
  EXPECT_EQ(nv::MultiRevGaussIOD::solve(a, b, c, MU, 0, 50)->size(), 1u);
  // The coplanar geometry that is an error from the core comes back here as a successful, empty
  // list of solutions.
  EXPECT_TRUE(nv::MultiRevGaussIOD::solve(flat_a, flat_b, flat_c, MU, 0, 50)->empty());
}

TEST(Gauss, ValidationMessagesSayWhetherPhaseOneConverged) {
  // Over ever longer LEO arcs the truncated series stop fitting and the result misses the first
  // line of sight, or its orbit cannot be flown back to the first epoch. With a limit of 0 or 1
  // phase 1 never converges, so the suffix is always there.
  const Truth truth;
  const std::string residual = "Gauss IOD result does not reproduce the observed line of sight at ";
  const std::string kepler = "Gauss IOD result is not a valid orbit: Kepler propagation to the endpoint epoch ";
  const std::string not_converged = "Phase-1 fixed point did not converge";
  const std::string miss_900 = residual + "Δt = -900.0 s (residual 1.4271 rad > 0.0500 rad); " + not_converged;
  // `step` is the gap in seconds between neighbouring samples, so the first one lies at Δt = -step
  // from the middle epoch. The 1500 s rows differ only in `limit`: the orbit diverges either way,
  // and only the suffix tells whether phase 1 had converged.
  const struct {
    double step;
    std::uint64_t limit;
    std::string text;
  } cases[] = {
      {900.0, 0, miss_900},
      {900.0, 1, miss_900},
      {1500.0, 2, kepler + "(Δt = -1500.0 s) diverged (" + not_converged + ")"},
      {1500.0, 50, kepler + "(Δt = -1500.0 s) diverged"},
      {1800.0, 50, residual + "Δt = -1800.0 s (residual 1.0727 rad > 0.0500 rad)"},
  };
  for (const auto& c : cases) {
    const auto got =
        nv::gauss_angles_only_core(sample(truth, 0.0), sample(truth, c.step), sample(truth, 2.0 * c.step), c.limit, MU);
    ASSERT_FALSE(got.has_value()) << c.step << " " << c.limit;
    EXPECT_EQ(got.error().to_string(), c.text) << c.step << " " << c.limit;
  }
  // Two evaluations are enough for the 900 s arc.
  EXPECT_TRUE(nv::gauss_angles_only_core(sample(truth, 0.0), sample(truth, 900.0), sample(truth, 1800.0), 2, MU));
}

}  // namespace
