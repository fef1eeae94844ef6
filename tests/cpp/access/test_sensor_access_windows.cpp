// Access windows: the crossing refinement's contract, the window transitions and the scan over a
// grid (ingress between samples, exact-zero ingress, no overlap, the minimum duration), and the
// batch (candidate order, a candidate without states, a reversed span).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "access/access_windows.hpp"
#include "eop_fixtures.hpp"
#include "sensor_access_fixtures.hpp"

using Eigen::Vector3d;
using nv::CartesianState;
using nv::CartesianVector;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

using sensor_access_fixtures::arc;
using sensor_access_fixtures::at;
using sensor_access_fixtures::INF;
using sensor_access_fixtures::kStart;
using sensor_access_fixtures::QUIET_NAN;

double since(const ModifiedJulianDate& t) { return (t - kStart).in_seconds(); }

// A margin function that counts its calls.
struct Counted {
  std::function<std::optional<double>(double)> f;
  int calls = 0;
  std::optional<double> operator()(const ModifiedJulianDate& t) {
    ++calls;
    return f(since(t));
  }
};

ModifiedJulianDate refine(double lo, double hi, double mlo, double mhi, Counted& margin) {
  return nv::refine_crossing_epoch(at(lo), at(hi), mlo, mhi, std::ref(margin));
}

}  // namespace

TEST(CrossingRefinement, EndsAndDegenerateBracketsNeedNoEvaluation) {
  Counted never{[](double) { return std::optional<double>(1.0); }};
  EXPECT_EQ(refine(0, 60, 0.0, 1.0, never), at(0));
  EXPECT_EQ(refine(0, 60, -0.0, -1.0, never), at(0));
  EXPECT_EQ(refine(0, 60, -1.0, 0.0, never), at(60));
  EXPECT_EQ(refine(0, 60, 1.0, -0.0, never), at(60));
  for (const auto& [lo, hi] : {std::pair{1.0, 2.0}, {-1.0, -2.0}, {INF, -1.0}, {1.0, -INF}, {QUIET_NAN, -1.0}}) {
    EXPECT_EQ(refine(0, 60, lo, hi, never), at(30)) << lo << " " << hi;
  }
  // A bracket of a microsecond is its own answer.
  EXPECT_EQ(refine(0, 1e-6, -1.0, 1.0, never), at(0.5e-6));
  EXPECT_EQ(never.calls, 0);
}

TEST(CrossingRefinement, LinearMarginInAtMostThreeEvaluations) {
  // The first trial is the root; the second's sub-microsecond step ends the search once a third
  // evaluation a microsecond further shows the sign change.
  Counted linear{[](double s) { return std::optional<double>((s - 17.3) * 0.01); }};
  const auto t = refine(0, 60, -0.173, 0.427, linear);
  EXPECT_NEAR(since(t), 17.3, 1e-6);
  EXPECT_LE(linear.calls, 3);
  EXPECT_EQ(t.time_system(), TimeSystem::UTC);
}

TEST(CrossingRefinement, MissingValuesEndWithTheBracketMidpoint) {
  Counted missing{[](double) { return std::optional<double>(); }};
  EXPECT_EQ(refine(0, 60, -1.0, 1.0, missing), at(30));
  EXPECT_EQ(missing.calls, 1);
  // The first trial (false position at 20 s) narrows the bracket to [20, 60]; the second fails.
  Counted later{[](double s) -> std::optional<double> {
    if (std::abs(s - 20.0) < 1e-6) return -0.5;
    return std::nullopt;
  }};
  EXPECT_EQ(refine(0, 60, -1.0, 2.0, later), at(40));
  EXPECT_EQ(later.calls, 2);
}

// Ten secant evaluations, the check of a sub-microsecond step, and a bracketed search that needs
// at most one evaluation beyond bisecting a 60 s bracket down to a microsecond (26).
constexpr int MOST_EVALUATIONS_FOR_A_MINUTE = 10 + 1 + 26 + 1;

TEST(CrossingRefinement, MarginsTheSecantCannotSettleOnEndWithinAMicrosecond) {
  // A step margin: no secant ever lands on the jump, and the iterates keep moving.
  Counted step{[](double s) { return std::optional<double>(s < 41.123456789 ? -1.0 : 1.0); }};
  const auto t = refine(0, 60, -1.0, 1.0, step);
  EXPECT_NEAR(since(t), 41.123456789, 1e-6);
  EXPECT_LE(step.calls, MOST_EVALUATIONS_FOR_A_MINUTE);
  // A triple root, where the secant converges only linearly, and roots at the bracket ends.
  for (double root : {0.001, 1.0, 30.0, 59.999}) {
    Counted cubic{[root](double s) { return std::optional<double>(std::pow(s - root, 3)); }};
    const auto r = refine(0, 60, std::pow(-root, 3), std::pow(60 - root, 3), cubic);
    EXPECT_NEAR(since(r), root, 1e-6) << root;
    EXPECT_LE(cubic.calls, MOST_EVALUATIONS_FOR_A_MINUTE) << root;
  }
}

// Margins where a km-valued range gate meets a radian-valued angle gate next to the root: the
// slopes differ by orders of magnitude across the kink. The secant alone ended seconds away
// (after ten evaluations at the midpoint of a wide bracket) or stopped on a tiny false-position
// step next to a sample whose margin happened to be a small angle.
TEST(CrossingRefinement, KinkWhereARangeGateMeetsAnAngleGate) {
  struct Case {
    const char* name;
    std::function<double(double)> margin;
    double root;
  };
  const auto pass = [](double s) {
    return std::min(std::atan((s - 36.068) / 100.0), 2000.0 - std::hypot(1000.0, 7.0 * (s - 298.714)));
  };
  const double pass_root = 298.714 - std::sqrt(3.0e6) / 7.0;
  const auto slow_angle = [](double s) { return std::min(2e-5 * (s - 59.95), 8.0 * (s - 20.0)); };
  const std::vector<Case> cases{
      {"range sets the ingress, an angle binds just after", pass, pass_root},
      {"the same as an egress", [&](double s) { return pass(60.0 - s); }, 60.0 - pass_root},
      {"a small angle margin at the later sample", slow_angle, 59.95},
      {"the same as an egress", [&](double s) { return slow_angle(60.0 - s); }, 0.05},
  };
  for (const auto& c : cases) {
    Counted counted{[&](double s) { return std::optional<double>(c.margin(s)); }};
    const auto t = refine(0, 60, c.margin(0), c.margin(60), counted);
    EXPECT_NEAR(since(t), c.root, 1e-6) << c.name;
    EXPECT_LE(counted.calls, MOST_EVALUATIONS_FOR_A_MINUTE) << c.name;
  }
}

TEST(AccessWindowTransition, OpensClosesAndNeedsAnOpenStart) {
  const nv::CrossingRefinement midpoint = [](const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, double,
                                             double) { return lo.midpoint(hi); };
  nv::AccessScanState state{"o", "t", at(0), -1.0, false, std::nullopt, {}};
  nv::access_window_transition(midpoint, at(60), 1.0, state);
  ASSERT_TRUE(state.open_start);
  EXPECT_EQ(*state.open_start, at(30));
  nv::access_window_transition(midpoint, at(120), 0.0, state);  // zero is access
  nv::access_window_transition(midpoint, at(180), -1.0, state);
  ASSERT_EQ(state.windows.size(), 1u);
  EXPECT_EQ(state.windows[0], (nv::SensorAccess{"o", "t", at(30), at(150)}));
  // Open without a start (a scan that began open and lost it): nothing is appended.
  nv::AccessScanState lost{"o", "t", at(0), 1.0, true, std::nullopt, {}};
  nv::access_window_transition(midpoint, at(60), -1.0, lost);
  EXPECT_TRUE(lost.windows.empty());
  EXPECT_FALSE(lost.open);
}

TEST(MinimumDuration, DropsShorterWindowsOnly) {
  std::vector<nv::SensorAccess> windows{
      {"o", "a", at(0), at(240)}, {"o", "b", at(300), at(600)}, {"o", "c", at(700), at(1100)}};
  auto kept = windows;
  nv::apply_minimum_duration(kept, 0.0);
  EXPECT_EQ(kept.size(), 3u);
  nv::apply_minimum_duration(kept, 300.0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].target_id, "b");
  EXPECT_EQ(kept[1].target_id, "c");
}

class AccessScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

TEST_F(AccessScan, InertialWindowsBetweenSamplesAndWholeSpan) {
  // The observer sits still; the target moves along +y past the inertial bore +x, so it is
  // inside a 10° cone while |y| <= tan(10°)·1000 km.
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 0, 0), 0, 3600);
  const Ephemeris target = arc("tgt", Vector3d(8000, -1000, 0), Vector3d(0, 0.5, 0), 0, 3600);
  nv::SensorConstraints c;
  c.maximum_target_angle = 10 * std::numbers::pi / 180;
  nv::TopocentricElements bore;
  bore.right_ascension = 0.0;
  bore.declination = 0.0;
  const auto report = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->accesses.size(), 1u);
  const double half = std::tan(c.maximum_target_angle) * 1000.0;
  EXPECT_NEAR(since(report->accesses[0].start_epoch), (1000 - half) / 0.5, 1e-3);
  EXPECT_NEAR(since(report->accesses[0].end_epoch), (1000 + half) / 0.5, 1e-3);
  EXPECT_EQ(report->accesses[0].observer_id, "obs");
  EXPECT_EQ(report->accesses[0].target_id, "tgt");
  EXPECT_EQ(report->start, at(0));
  EXPECT_EQ(report->end, at(3600));

  // A cone that always holds the target: one window over the whole overlap.
  c.maximum_target_angle = std::numbers::pi;
  const auto whole = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c);
  ASSERT_EQ(whole->accesses.size(), 1u);
  EXPECT_EQ(whole->accesses[0].start_epoch, at(0));
  EXPECT_EQ(whole->accesses[0].end_epoch, at(3600));

  // A minimum duration longer than the window drops it; one exactly as long keeps it.
  c.minimum_duration = TimeSpan::from_seconds(3600);
  EXPECT_EQ(nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c)->accesses.size(), 1u);
  c.minimum_duration = TimeSpan::from_seconds(3600.001);
  EXPECT_TRUE(nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c)->accesses.empty());
}

TEST_F(AccessScan, ExactZeroAtASampleStartsThereAndErrorsComeInOrder) {
  // Range gate: the target recedes at 1 km/s from 1000 km; maximum range 1120 km is reached at
  // the sample 120 s exactly, from which on there is no access.
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 0, 0), 0, 600);
  const Ephemeris target = arc("tgt", Vector3d(8000, 0, 0), Vector3d(1, 0, 0), 0, 600);
  nv::SensorConstraints c;
  c.maximum_range = 1120.0;
  nv::TopocentricElements bore;
  bore.right_ascension = 0.0;
  bore.declination = 0.0;
  auto report = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->accesses.size(), 1u);
  EXPECT_EQ(report->accesses[0].start_epoch, at(0));
  EXPECT_EQ(report->accesses[0].end_epoch, at(120));

  // Approaching instead: access begins exactly at the 120 s sample.
  const Ephemeris closing = arc("tgt", Vector3d(8240, 0, 0), Vector3d(-1, 0, 0), 0, 600);
  report = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, closing, c);
  ASSERT_EQ(report->accesses.size(), 1u);
  EXPECT_EQ(report->accesses[0].start_epoch, at(120));
  EXPECT_EQ(report->accesses[0].end_epoch, at(600));

  nv::TopocentricElements half = bore;
  half.declination.reset();
  const Ephemeris empty;
  EXPECT_EQ(nv::ephemeris_sensor_access(empty, nv::AccessBoreInput{half}, target, c).error().to_string(),
            "inertial bore requires right_ascension and declination");
  EXPECT_EQ(nv::ephemeris_sensor_access(empty, nv::AccessBoreInput{bore}, empty, c).error().to_string(),
            "observer ephemeris is empty");
  EXPECT_EQ(nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, empty, c).error().to_string(),
            "target ephemeris is empty");

  // Spans that do not overlap: no windows, and the end precedes the start.
  const Ephemeris later = arc("late", Vector3d(8000, 0, 0), Vector3d(0, 0, 0), 900, 1200);
  report = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, later, c);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->accesses.empty());
  EXPECT_EQ(report->start, at(900));
  EXPECT_EQ(report->end, at(600));
}

TEST_F(AccessScan, TrackingBoreKeepsThePrimarysLastKnotAndNeedsStates) {
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 0, 0), 0, 1200);
  const Ephemeris target = arc("tgt", Vector3d(8000, 0, 0), Vector3d(0, 1, 0), 0, 1200);
  // The primary stops at 300 s at (8000, 300, 0): the bore keeps pointing there.
  const Ephemeris primary = arc("pri", Vector3d(8000, 0, 0), Vector3d(0, 1, 0), 0, 300);
  nv::SensorConstraints c;
  c.maximum_target_angle = std::atan(100.0 / 1000.0);
  const auto report = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{&primary}, target, c);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->accesses.size(), 1u);
  EXPECT_EQ(report->accesses[0].start_epoch, at(0));
  // Angle from the last knot's direction (atan 0.3) reaches the cone at y = 1000·tan(atan .3 + α).
  const double egress = 1000.0 * std::tan(std::atan(0.3) + c.maximum_target_angle);
  EXPECT_NEAR(since(report->accesses[0].end_epoch), egress, 1e-3);

  const Ephemeris no_states;
  const auto none = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{&no_states}, target, c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->accesses.empty());
}

TEST_F(AccessScan, BatchKeepsCandidateOrderAndSkipsEmptyCandidates) {
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 0, 0), 0, 3600);
  const Ephemeris a = arc("a", Vector3d(8000, -1000, 0), Vector3d(0, 0.5, 0), 0, 3600);
  Ephemeris empty;
  empty.satellite_id = "empty";
  const Ephemeris b = arc("b", Vector3d(8000, -500, 0), Vector3d(0, 0.5, 0), 0, 3600);
  const std::vector<const Ephemeris*> targets{&b, &empty, &a};
  nv::SensorConstraints c;
  c.maximum_target_angle = 10 * std::numbers::pi / 180;
  nv::TopocentricElements bore;
  bore.right_ascension = 0.0;
  bore.declination = 0.0;
  const auto report = nv::sensor_access_batch(observer, targets, at(0), at(3600), c, nv::AccessBoreInput{bore});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->accesses.size(), 2u);
  EXPECT_EQ(report->accesses[0].target_id, "b");
  EXPECT_EQ(report->accesses[1].target_id, "a");
  EXPECT_EQ(report->start, at(0));
  EXPECT_EQ(report->end, at(3600));
  // Each candidate's windows are those of the single-pair scan.
  const auto single = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, a, c);
  EXPECT_EQ(report->accesses[1], single->accesses[0]);

  EXPECT_EQ(nv::sensor_access_batch(observer, targets, at(10), at(0), c, nv::AccessBoreInput{bore}).error().to_string(),
            "start epoch must be <= end epoch");
  nv::TopocentricElements half;
  half.right_ascension = 0.0;
  EXPECT_EQ(nv::sensor_access_batch(observer, targets, at(10), at(0), c, nv::AccessBoreInput{half}).error().to_string(),
            "inertial bore requires right_ascension and declination");
}

TEST_F(AccessScan, GridFormWithZenithBoresAgreesWithLookupsAndTheInertialBore) {
  // A still observer on +x looks along its zenith, +x: the geometry of the inertial test above.
  const Ephemeris observer = arc("obs", Vector3d(7000, 0, 0), Vector3d(0, 0, 0), 0, 3600);
  const Ephemeris target = arc("tgt", Vector3d(8000, -1000, 0), Vector3d(0, 0.5, 0), 0, 3600);
  const std::vector<const Ephemeris*> targets{&target};
  const std::vector<nv::GeodeticPosition> no_sites;
  const auto shared = nv::build_shared_access_grid(targets, no_sites, at(0), at(3600));
  ASSERT_TRUE(shared);
  const auto view = nv::SensorAccessGrid::sample_shadow(observer, *shared, nullptr, false);
  std::vector<std::optional<Vector3d>> zenith(view.observer_positions.begin(), view.observer_positions.end());
  nv::SensorConstraints c;
  c.maximum_target_angle = 10 * std::numbers::pi / 180;
  const auto precomputed = nv::access_windows(observer, view, zenith, target, c, &shared->body_positions[0], nullptr);
  const auto looked_up = nv::access_windows(observer, view, zenith, target, c, nullptr, nullptr);
  nv::TopocentricElements bore;
  bore.right_ascension = 0.0;
  bore.declination = 0.0;
  const auto inertial = nv::ephemeris_sensor_access(observer, nv::AccessBoreInput{bore}, target, c);
  ASSERT_EQ(precomputed.accesses.size(), 1u);
  EXPECT_EQ(precomputed.accesses, looked_up.accesses);
  EXPECT_EQ(precomputed.accesses, inertial->accesses);
  EXPECT_EQ(precomputed.start, at(0));
  EXPECT_EQ(precomputed.end, at(3600));

  // A bistatic gate whose link never closes leaves no window.
  nv::BistaticGate gate{{Vector3d(6378.137, 0, 0)}, {0.0}, {-std::numbers::pi / 2}};
  const std::vector<nv::GeodeticPosition> site{nv::GeodeticPosition{"tx", std::nullopt, 0.0, 0.0, 0.0}};
  const auto with_sites = nv::build_shared_access_grid(targets, site, at(0), at(3600));
  const auto gated_view = nv::SensorAccessGrid::sample_shadow(observer, *with_sites, &gate, false);
  EXPECT_TRUE(nv::access_windows(observer, gated_view, zenith, target, c, &with_sites->body_positions[0], &gate)
                  .accesses.empty());
  // With an open link the gate's sight line decides: the same window as without the gate.
  gate.max_range_products[0] = 1e12;
  EXPECT_EQ(nv::access_windows(observer, gated_view, zenith, target, c, &with_sites->body_positions[0], &gate).accesses,
            precomputed.accesses);
}
