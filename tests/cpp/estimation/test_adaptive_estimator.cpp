// The adaptive orbit estimator at the native level under point-mass gravity: the setting clamps,
// the bounds of the recovery inflation, the warm and cold mode machines driven by a gate that
// rejects everything (so that no candidate can be adopted and every counter is visible), and the
// back-propagation cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "estimation/filters/adaptive_orbit_estimator.hpp"
#include "elements/keplerian.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::AdaptiveOrbitEstimator;
using nv::CartesianState;
using nv::CartesianVector;
using nv::EstimationFilterMode;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::Satellite;

const ModifiedJulianDate T0(58700, 0, nv::TimeSystem::UTC);
constexpr double ANGLE_SIGMA = 2e-5;  // rad
constexpr double RANGE_SIGMA = 0.02;  // km
// In rad/s. It drives both the site's longitude and its velocity in campaign(), so the two must
// keep using the same value.
constexpr double EARTH_RATE = 7.292115e-5;

ModifiedJulianDate at(double seconds) { return T0 + nv::TimeSpan::from_seconds(seconds); }

// The offset moves the position and leaves the velocity alone, so a shifted satellite drifts away
// from the truth as it is propagated. With no argument the result is the truth itself.
Satellite point_mass_satellite(CartesianVector dr = {}) {
  const CartesianState start{T0, CartesianVector{7000.0 + dr.x, dr.y, 100.0 + dr.z}, CartesianVector{0.0, 5.8, 4.9},
                             std::nullopt, ReferenceFrame::TEME};
  Satellite s = Satellite().with_cartesian_state(start);
  // The truth and the estimator's a-priori are both built here and so share one force model; what
  // the filter has to explain is the measurement noise and the starting offset.
  s.integrator =
      nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  return s;
}

// Angles and range (or angles alone, or a range rate alone) of the point-mass truth from one rotating site, a minute
// apart.
std::vector<nv::Observation> campaign(int count, bool with_range = true, double start_seconds = 0.0,
                                      bool range_rate_only = false) {
  Satellite truth = point_mass_satellite();
  // The seed is fixed and the generator is local, so every call replays the same noise from its
  // start. A second campaign with a later start time repeats the first one's draws at new epochs.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  nv::Sensor sensor;
  sensor.id = "site";
  sensor.angular_noise = ANGLE_SIGMA;
  sensor.range_noise = RANGE_SIGMA;
  std::vector<nv::Observation> out;
  for (int k = 0; k < count; ++k) {
    const double t = start_seconds + 60.0 * k;
    auto s = truth.state_at_epoch_mut(at(t), ReferenceFrame::TEME);
    EXPECT_TRUE(s.has_value());
    const Eigen::Vector3d target(s->position.x, s->position.y, s->position.z);
    // Time is counted from T0 and not from the start of the campaign, so campaigns with different
    // start times, negative ones included, see the same site on one continuous rotation.
    const double longitude = -0.4 + EARTH_RATE * t;
    const Eigen::Vector3d p = 6378.0 * Eigen::Vector3d(std::cos(0.5) * std::cos(longitude),
                                                       std::cos(0.5) * std::sin(longitude), std::sin(0.5));
    // The velocity of a point fixed to the rotating Earth, omega cross p, expressed in the same
    // inertial axes as the position.
    const Eigen::Vector3d v = Eigen::Vector3d(0.0, 0.0, EARTH_RATE).cross(p);
    const Eigen::Vector3d d = target - p;
    const double delta = std::atan2(d.z(), std::hypot(d.x(), d.y()));
    nv::TopocentricElements e;
    // A step in right ascension covers cos(declination) times as much sky, so dividing the noise
    // by that cosine keeps the error on the sky at ANGLE_SIGMA. atan2 can return a negative angle,
    // and the wrap comes last so that it also covers the noise.
    e.right_ascension = nv::wrap_two_pi(std::atan2(d.y(), d.x()) + normal(rng) * ANGLE_SIGMA / std::cos(delta));
    e.declination = delta + normal(rng) * ANGLE_SIGMA;
    if (with_range) e.range = d.norm() + normal(rng) * RANGE_SIGMA;
    // Replaces the whole element set, so the angles and any range computed above are dropped and
    // just a constant range rate remains.
    if (range_rate_only) e = nv::TopocentricElements{.range_rate = -1.5};
    const CartesianState observer{at(t), CartesianVector{p.x(), p.y(), p.z()}, CartesianVector{v.x(), v.y(), v.z()},
                                  std::nullopt, ReferenceFrame::TEME};
    nv::Observation o = nv::Observation::create(sensor, nv::TopocentricState(e, observer, at(t), ReferenceFrame::TEME));
    // The direction above is taken from the site to the target at one and the same instant, so a
    // light-time correction would add an offset that the simulated data does not contain.
    o.light_time_correction = false;
    out.push_back(std::move(o));
  }
  return out;
}

// The a-priori starts sqrt(0.2² + 0.1² + 0.1²), about 0.245 km, from the truth. That is inside the
// 0.5 km sigma of the default covariance, so ungated observations can pull the estimate in.
AdaptiveOrbitEstimator estimator(std::vector<nv::Observation> a_priori_observations = {}) {
  auto e = AdaptiveOrbitEstimator::create(point_mass_satellite({0.2, -0.1, 0.1}), std::move(a_priori_observations));
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// A gate no innovation passes.
constexpr double REJECT_ALL = 1e-12;

TEST(AdaptiveOrbitEstimator, ConstructionRefusesASatelliteWithoutCartesianStateAndDefaultsTheCovariance) {
  auto refused = AdaptiveOrbitEstimator::create(Satellite(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "a_priori must have a cartesian_state to initialize the Kalman filter");

  const AdaptiveOrbitEstimator e = estimator();
  ASSERT_TRUE(e.a_priori.covariance.has_value());
  // Variances, not sigmas: 0.25 km² is 0.5 km on a position axis, and 2.5e-9 km²/s² is 5e-5 km/s,
  // or 5 cm/s, on a velocity axis.
  EXPECT_EQ(e.a_priori.covariance->matrix().diagonal()(0), 0.25);
  EXPECT_EQ(e.a_priori.covariance->matrix().diagonal()(5), 2.5e-9);
  EXPECT_FALSE(e.filter.core.innovation_gate_escalation.has_value());
  EXPECT_FALSE(e.filter.core.innovation_gate_chi_squared.has_value());
  EXPECT_EQ(e.filter.core.smoothing_lag, (nv::TimeSpan{5, 0}));
}

TEST(AdaptiveOrbitEstimator, SettingsAreClampedAsDocumented) {
  AdaptiveOrbitEstimator e = estimator();
  // Zero would mean acting before anything has been rejected or accepted, so the three counters
  // have a floor of 1.
  e.set_recovery_trigger(0);
  e.set_escalation_rejections(0);
  e.set_promotion_accepts(0);
  EXPECT_EQ(e.recovery_trigger, 1u);
  EXPECT_EQ(e.escalation_rejections, 1u);
  EXPECT_EQ(e.promotion_accepts, 1u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Pairs a setter with the field it writes through member pointers, so one loop can check the
  // clamps of several settings.
  struct Case {
    void (AdaptiveOrbitEstimator::*set)(double);
    double AdaptiveOrbitEstimator::*field;
    double value, stored;
  };
  for (const Case& c :
       {Case{&AdaptiveOrbitEstimator::set_inflation_factor, &AdaptiveOrbitEstimator::inflation_factor, 0.5, 1.0},
        Case{&AdaptiveOrbitEstimator::set_inflation_factor, &AdaptiveOrbitEstimator::inflation_factor, nan, 1.0},
        Case{&AdaptiveOrbitEstimator::set_plausibility_gate, &AdaptiveOrbitEstimator::plausibility_gate, -3.0, 0.0},
        Case{&AdaptiveOrbitEstimator::set_plausibility_gate, &AdaptiveOrbitEstimator::plausibility_gate, nan, 0.0},
        Case{&AdaptiveOrbitEstimator::set_maximum_candidate_delta_v, &AdaptiveOrbitEstimator::maximum_candidate_delta_v,
             nan, 0.0},
        Case{&AdaptiveOrbitEstimator::set_maximum_candidate_delta_v, &AdaptiveOrbitEstimator::maximum_candidate_delta_v,
             0.01, 0.01}}) {
    (e.*c.set)(c.value);
    // NaN must end at the lower bound, 1 for the inflation factor and 0 for the other two. A plain
    // comparison with NaN is false, so a clamp written carelessly would let it through.
    EXPECT_EQ(e.*c.field, c.stored) << c.value;
  }
  // The first part decides the sign here: a span of -1 with a positive second part is still
  // negative and is stored as zero. The small positive span below is kept as it is.
  e.set_minimum_trigger_span(nv::TimeSpan{-1, 5});
  EXPECT_EQ(e.minimum_trigger_span, nv::TimeSpan{});
  e.set_minimum_heavy_retry_span(nv::TimeSpan{0, 7});
  EXPECT_EQ(e.minimum_heavy_retry_span, (nv::TimeSpan{0, 7}));
}

TEST(AdaptiveOrbitEstimator, InflationRefusesWithoutCovarianceOrFactorAndOutsideTheVarianceBounds) {
  AdaptiveOrbitEstimator e = estimator();
  EXPECT_FALSE(e.inflate_for_recovery());  // nothing filtered yet
  const auto observations = campaign(2);
  ASSERT_TRUE(e.process_observation(observations[0]).has_value());

  // Written to the field directly, so the infinite factor reaches the inflation without passing
  // through the setter.
  e.inflation_factor = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(e.inflate_for_recovery());
  e.inflation_factor = 4.0;

  // The mean-longitude variance may reach pi² after scaling, no further.
  const double limit = std::numbers::pi * std::numbers::pi;
  // A reference into the filter's live estimate: the writes below set up the inflation's input,
  // and its result is read back through the same name.
  auto& covariance = e.filter.core.estimate->covariance;
  // Four times this is pi² · (1 + 1e-9), just above the limit. The second value below gives pi² ·
  // (1 - 1e-9), just under it, so the pair pins the bound closely.
  covariance(5, 5) = limit / 4.0 * (1.0 + 1e-9);
  const Eigen::MatrixXd before = covariance;
  EXPECT_FALSE(e.inflate_for_recovery());
  // A refusal must leave the whole matrix alone; scaling some entries before finding the one out
  // of bounds would fail here.
  EXPECT_EQ(covariance, before);
  covariance(5, 5) = limit / 4.0 * (1.0 - 1e-9);
  EXPECT_TRUE(e.inflate_for_recovery());
  // The copy was taken before element (5, 5) was lowered, but (0, 0) has not changed since, so it
  // still serves as the reference.
  EXPECT_DOUBLE_EQ(covariance(0, 0), 4.0 * before(0, 0));
  // The last step's post-fit covariance has to be inflated together with the current estimate, or
  // the step history would disagree with the state the filter goes on from.
  EXPECT_EQ(e.filter.core.steps.back().post_fit_state.covariance, covariance);
}

TEST(AdaptiveOrbitEstimator, HeavyRecoveryNeedsSixRejectedObservations) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(6);
  for (const auto& o : observations) ASSERT_TRUE(e.process_observation(o).has_value());
  // Buffer and mode are set by hand, because no gate is set and so the run above leaves no
  // rejections to collect. Five is one short of the six that a search needs.
  e.rejected_buffer.assign(observations.begin(), observations.begin() + 5);
  e.mode = EstimationFilterMode::Failing;
  const std::size_t steps = e.filter.core.steps.size();
  e.heavy_recovery();
  EXPECT_EQ(e.rejected_buffer.size(), 5u);
  // An unchanged step count and an unset strategy show that no candidate filter replaced the
  // current one.
  EXPECT_EQ(e.filter.core.steps.size(), steps);
  EXPECT_FALSE(e.last_recovery_strategy.has_value());
}

TEST(AdaptiveOrbitEstimator, WarmRejectionRunWalksNominalRecoveringFailingWithPeriodicHeavySearches) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(28);
  // Six accepted observations without a gate make the estimator converge. That puts it on the warm
  // path, and the buffer of incoming observations used while cold is empty afterwards.
  for (int k = 0; k < 6; ++k) ASSERT_EQ(e.process_observation(observations[k]), true);
  ASSERT_TRUE(e.has_converged);
  EXPECT_TRUE(e.incoming_seen.empty());

  e.set_innovation_gate_chi_squared(REJECT_ALL);
  std::vector<std::optional<ModifiedJulianDate>> heavy_attempts;
  for (int r = 1; r <= 22; ++r) {
    // Rejection r is observation 5 + r: the first six were used to converge, so r = 1 reads index
    // 6 and r = 22 reads index 27, the last one.
    const auto& o = observations[static_cast<std::size_t>(5 + r)];
    // The call must succeed and report false, meaning that the observation was processed but not
    // accepted. An error would fail the comparison as well.
    ASSERT_EQ(e.process_observation(o), false);
    ASSERT_EQ(e.consecutive_rejections, static_cast<std::uint64_t>(r));
    // Five rejections lead to Recovering and five more to Failing. The counter runs on across mode
    // changes, so both limits are counted from the start of the run.
    const EstimationFilterMode expected = r < 5    ? EstimationFilterMode::Nominal
                                          : r < 10 ? EstimationFilterMode::Recovering
                                                   : EstimationFilterMode::Failing;
    EXPECT_EQ(e.mode, expected) << "rejection " << r;
    if (r >= 10 && r <= 14) {
      // The tenth rejection enters Failing with no inflation used yet. Rejections 11 to 14 use one
      // each, giving 1, 2, 3 and 4, and after that the count stays at 4.
      EXPECT_EQ(e.failing_inflations_used, static_cast<std::uint64_t>(r - 10)) << r;
    }
    if (r >= 14) {
      EXPECT_EQ(e.failing_inflations_used, 4u) << r;
    }
    // An attempt is stamped with the epoch of the observation that set it off, so equality means
    // that this very call ran a search. While no attempt has been made the optional is empty and
    // compares unequal.
    if (e.last_heavy_attempt == o.epoch()) heavy_attempts.push_back(o.epoch());
  }
  // The first heavy search at the tenth rejection, then every fifth.
  ASSERT_EQ(heavy_attempts.size(), 3u);
  // Indices 15, 20 and 25 are rejections 10, 15 and 20 by the 5 + r rule above.
  EXPECT_EQ(heavy_attempts[0], observations[15].epoch());
  EXPECT_EQ(heavy_attempts[1], observations[20].epoch());
  EXPECT_EQ(heavy_attempts[2], observations[25].epoch());
  EXPECT_FALSE(e.last_recovery_strategy.has_value());  // nothing passes the gate on replay
  // The searches had candidates: a ballistic fit of the buffer lies on the tracked orbit.
  auto candidate = e.fit_recovery_candidate(nv::RecoveryStrategy::Bls, e.rejected_buffer);
  ASSERT_TRUE(candidate.has_value());
  ASSERT_TRUE(candidate->covariance.has_value());
  EXPECT_TRUE(e.plausibility_test(*candidate).has_value());
  ASSERT_TRUE(e.last_nominal_estimate.has_value());
  // All 22 rejections are still there: neither a change of mode nor an unsuccessful search empties
  // the buffer.
  EXPECT_EQ(e.rejected_buffer.size(), 22u);

  // Three accepts in a row return to Nominal and empty the buffer.
  e.set_innovation_gate_chi_squared(std::nullopt);
  // The first campaign ended at minute 27, so this one starts at minute 28 and time keeps moving
  // forward for the filter.
  auto more = campaign(3, true, 60.0 * 28);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(e.process_observation(more[static_cast<std::size_t>(k)]), true);
    // The first two accepts leave the mode at Failing. The third goes straight to Nominal without
    // passing through Recovering.
    EXPECT_EQ(e.mode, k < 2 ? EstimationFilterMode::Failing : EstimationFilterMode::Nominal);
  }
  EXPECT_TRUE(e.rejected_buffer.empty());
}

TEST(AdaptiveOrbitEstimator, MinimumTriggerSpanHoldsNominalForAShortRun) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(18);
  for (int k = 0; k < 6; ++k) ASSERT_EQ(e.process_observation(observations[k]), true);
  e.set_innovation_gate_chi_squared(REJECT_ALL);
  // The trigger now needs both enough rejections and enough time. Index 6 opens the run, so index
  // 15 is the tenth rejection after 9 minutes, and index 16 is the first to reach 10 minutes.
  e.set_minimum_trigger_span(nv::TimeSpan::from_minutes(10.0));
  for (int k = 6; k < 16; ++k) {
    ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(k)]), false);
    EXPECT_EQ(e.mode, EstimationFilterMode::Nominal) << k;  // the run spans at most 9 minutes
  }
  ASSERT_EQ(e.process_observation(observations[16]), false);
  // Eleven rejections are past the count that gave Failing in the run without a minimum span, yet
  // the mode moves one stage and stops at Recovering.
  EXPECT_EQ(e.mode, EstimationFilterMode::Recovering);
}

TEST(AdaptiveOrbitEstimator, ColdRefitsCountTwoAttemptsThenFailWithoutFitting) {
  AdaptiveOrbitEstimator e = estimator();
  // Set before the first observation, so nothing is ever accepted, the estimator cannot converge
  // and the cold path is the one under test.
  e.set_innovation_gate_chi_squared(REJECT_ALL);
  const auto observations = campaign(17);
  struct Expect {
    int rejection;
    EstimationFilterMode mode;
    std::uint64_t cold_refits;
  };
  // The fifth rejection triggers with only five incoming observations: no attempt is counted.
  const std::vector<Expect> table = {
      {4, EstimationFilterMode::Nominal, 0},     {5, EstimationFilterMode::Recovering, 0},
      {6, EstimationFilterMode::Recovering, 1},  {11, EstimationFilterMode::Recovering, 1},
      {12, EstimationFilterMode::Recovering, 2}, {13, EstimationFilterMode::Failing, 2},
      {14, EstimationFilterMode::Failing, 2}};
  // Walks the table alongside the loop, so the rows must stay in rising order of rejection; a row
  // out of order would block itself and the ones after it without a failure.
  std::size_t next = 0;
  for (int r = 1; r <= 14; ++r) {
    ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(r - 1)]), false);
    if (next < table.size() && table[next].rejection == r) {
      EXPECT_EQ(e.mode, table[next].mode) << r;
      EXPECT_EQ(e.cold_refits, table[next].cold_refits) << r;
      ++next;
    }
  }
  EXPECT_FALSE(e.has_converged);
  // While the estimator is cold, the incoming buffer keeps rejected observations too; they are the
  // material for a refit.
  EXPECT_EQ(e.incoming_seen.size(), 14u);
  // The attempts came at 6 and 12 incoming observations, six new ones apart. Rejections 13 and 14
  // left the mark at 12, so entering Failing made no third attempt.
  EXPECT_EQ(e.incoming_len_at_last_refit, 12u);

  e.set_innovation_gate_chi_squared(std::nullopt);
  // Indices 14 to 16 are three accepts, which lead back to Nominal from the cold path just as they
  // do from the warm one.
  for (int k = 14; k < 17; ++k) ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(k)]), true);
  EXPECT_EQ(e.mode, EstimationFilterMode::Nominal);
}

TEST(AdaptiveOrbitEstimator, BuffersKeepTheLatestHundred) {
  AdaptiveOrbitEstimator e = estimator();
  e.set_innovation_gate_chi_squared(REJECT_ALL);
  e.recovery_trigger = 1000;  // never recover: only the buffers fill
  // Three more than the buffers hold, so indices 0, 1 and 2 are pushed out and index 3 becomes the
  // oldest one left.
  const auto observations = campaign(103);
  for (const auto& o : observations) ASSERT_EQ(e.process_observation(o), false);
  ASSERT_EQ(e.rejected_buffer.size(), nv::ADAPTIVE_BUFFER_LIMIT);
  ASSERT_EQ(e.incoming_seen.size(), nv::ADAPTIVE_BUFFER_LIMIT);
  EXPECT_EQ(e.rejected_buffer.front().epoch(), observations[3].epoch());
  EXPECT_EQ(e.incoming_seen.back().epoch(), observations.back().epoch());
}

TEST(AdaptiveOrbitEstimator, BackPropagationRmsIsCachedPerEpochAndSkipsRangeRateFreeGaps) {
  // Four angles-only observations from 600 to 420 seconds before T0, so the a-priori state has to
  // be propagated backwards to reach them.
  const auto past = campaign(4, false, -600.0);
  AdaptiveOrbitEstimator e = estimator(past);
  const auto rms = e.back_propagation_clos_rms();
  ASSERT_TRUE(rms.has_value());
  // There are two layers: the outer one reports whether the computation succeeded, the inner one
  // whether there was anything to form an RMS from.
  ASSERT_TRUE(rms->has_value());
  EXPECT_GT(**rms, 0.05);  // the a-priori is 0.24 km off the truth
  EXPECT_LT(**rms, 1.0);
  // Nothing has been filtered yet, so the result is stored under the empty epoch.
  ASSERT_TRUE(e.back_propagation_cache.lookup(std::nullopt).has_value());
  // Changing the lag must drop the cached value, or a later call could return a number computed
  // under the old setting.
  e.set_smoothing_lag(nv::TimeSpan{1, 0});
  EXPECT_FALSE(e.back_propagation_cache.lookup(std::nullopt).has_value());

  const auto observations = campaign(1);
  ASSERT_TRUE(e.process_observation(observations[0]).has_value());
  ASSERT_TRUE(e.back_propagation_clos_rms().has_value());
  // After the first processed observation the key is that observation's epoch, so a new estimate
  // does not pick up the value cached for the a-priori.
  EXPECT_TRUE(e.back_propagation_cache.lookup(observations[0].epoch()).has_value());

  auto empty = estimator().back_propagation_clos_rms();
  // With no earlier observations the call still succeeds and returns no RMS; an empty list is not
  // an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // Range rates alone carry no position: residuals without a cross-line-of-sight, no RMS.
  AdaptiveOrbitEstimator rates = estimator(campaign(3, false, -600.0, true));
  auto residuals = rates.back_propagation_residuals();
  ASSERT_TRUE(residuals.has_value()) << residuals.error().message();
  // Each observation still gets its residual entry. Just the cross-line-of-sight part is absent,
  // and the RMS has to skip such entries rather than count them as zero.
  ASSERT_EQ(residuals->size(), 3u);
  for (const auto& r : *residuals) EXPECT_FALSE(r.cross_line_of_sight.has_value());
  auto none = rates.back_propagation_clos_rms();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace

namespace {

TEST(AdaptiveOrbitEstimator, PlausibilityGateIsTheSquaredMahalanobisDistanceOfBothCovariances) {
  AdaptiveOrbitEstimator e = estimator();
  // Nothing has been processed, so the a-priori is the reference. An exact copy of it lies at
  // distance zero and passes the default gate.
  Satellite candidate = e.a_priori.clone();
  EXPECT_TRUE(e.plausibility_test(candidate).has_value());

  // 20 km along x with 0.25 km² on each side: d² / (0.25 + 0.25) = 800.
  CartesianState moved = *candidate.cartesian_state;
  moved.position.x += 20.0;
  Satellite far = std::move(candidate).with_cartesian_state(moved);
  far.covariance = e.a_priori.covariance;
  auto refused = e.plausibility_test(far);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("800"), std::string::npos) << refused.error().message();
  // The gates 800.5 and 799.5 hold the distance to within half a unit of 800. Using one covariance
  // alone would give 1600, and leaving out the square about 28.
  e.set_plausibility_gate(800.5);
  EXPECT_TRUE(e.plausibility_test(far).has_value());
  e.set_plausibility_gate(799.5);
  EXPECT_FALSE(e.plausibility_test(far).has_value());

  struct Case {
    bool reference_covariance, candidate_covariance;
    const char* reason;
  };
  for (const Case& c :
       {Case{true, false, "candidate missing covariance"}, Case{false, true, "reference missing covariance"}}) {
    // Works on a clone, so that removing its covariance leaves the a-priori intact for the next
    // case.
    Satellite reference = e.a_priori.clone();
    if (!c.reference_covariance) reference.covariance.reset();
    // Once set, this replaces the a-priori as the reference. The second case shows it: the
    // a-priori still has a covariance, yet the reference is reported as missing one.
    e.last_nominal_estimate = std::move(reference);
    Satellite tested = far.clone();
    if (!c.candidate_covariance) tested.covariance.reset();
    auto r = e.plausibility_test(tested);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.reason);
  }
}

}  // namespace

namespace {

TEST(AdaptiveOrbitEstimator, ReplayCarriesTheTuningButNotTheRunState) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(8);
  // Checks that the call returned without an error, not that the observation was accepted; the
  // step count at the end confirms that all six were processed.
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(e.process_observation(observations[static_cast<std::size_t>(k)]));
  e.set_innovation_gate_chi_squared(30.0);
  e.set_smoothing_lag(nv::TimeSpan::from_hours(2.0));
  e.set_process_noise(nv::ProcessNoise::default_equinoctial());
  // The three values differ from one another, so a mix-up between alpha and kappa would show in
  // the checks below.
  e.filter.sigma_parameters = nv::SigmaPointParameters{0.5, 2.0, 1.0};
  e.filter.core.robust_huber_threshold = 3.0;
  e.filter.core.measurement_noise_scale = 1.5;
  e.filter.core.skip_failed_updates = true;
  // Unlike the settings above, this one must not be copied: the scale counts as run state, and the
  // replay filter is expected to start again at 1.
  e.filter.core.process_noise_scale = 7.0;

  const std::vector<nv::Observation> replayed(observations.begin() + 6, observations.end());
  // The candidate here is simply the a-priori, replayed over the last two observations. The result
  // is the number accepted together with a separate filter.
  auto [accepted, fresh] = e.replay_candidate(e.a_priori, replayed);
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(fresh.core.steps.size(), 2u);  // only the replayed observations
  EXPECT_EQ(fresh.core.observations.size(), 2u);
  EXPECT_EQ(fresh.core.innovation_gate_chi_squared, 30.0);
  EXPECT_EQ(fresh.core.smoothing_lag, nv::TimeSpan::from_hours(2.0));
  EXPECT_EQ(fresh.core.robust_huber_threshold, 3.0);
  EXPECT_EQ(fresh.core.measurement_noise_scale, 1.5);
  EXPECT_TRUE(fresh.core.skip_failed_updates);
  EXPECT_FALSE(fresh.core.innovation_gate_escalation.has_value());
  EXPECT_EQ(fresh.sigma_parameters.alpha, 0.5);
  EXPECT_EQ(fresh.sigma_parameters.kappa, 1.0);
  // Compares the noise through the matrix it produces for a 60 second step, which also shows that
  // the model itself was carried over.
  EXPECT_EQ(fresh.core.process_noise.get_discrete_q(60.0), e.filter.core.process_noise.get_discrete_q(60.0));
  EXPECT_EQ(fresh.core.process_noise_scale, 1.0);
  // The estimator's own filter is untouched.
  EXPECT_EQ(e.filter.core.steps.size(), 6u);
}

}  // namespace

namespace {

TEST(AdaptiveOrbitEstimator, CandidateFitAndManeuverAcceptance) {
  using nv::BLSTerminationReason;
  struct Fit {
    std::optional<BLSTerminationReason> reason;
    std::optional<double> weighted_rms;
    bool usable;
  };
  // A converged fit is usable even without an RMS. One stopped by the iteration limit needs an RMS
  // of at most 10, bound included. The other endings, and a missing reason, are refused even with
  // an RMS of 1.
  for (const Fit& f :
       {Fit{BLSTerminationReason::Converged, std::nullopt, true}, Fit{BLSTerminationReason::IterationLimit, 10.0, true},
        Fit{BLSTerminationReason::IterationLimit, 10.5, false},
        Fit{BLSTerminationReason::IterationLimit, std::nullopt, false},
        Fit{BLSTerminationReason::DampingExhausted, 1.0, false}, Fit{BLSTerminationReason::Stalled, 1.0, false},
        Fit{std::nullopt, 1.0, false}}) {
    EXPECT_EQ(nv::recovery_fit_usable(f.reason, f.weighted_rms), f.usable)
        << (f.reason ? static_cast<int>(*f.reason) : -1) << " " << f.weighted_rms.value_or(-1.0);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Burn {
    std::optional<CartesianVector> delta_v;
    double ceiling;
    bool usable;
  };
  // The size of the burn may equal the ceiling, so zero passes a ceiling of zero while 0.002 km/s
  // does not. A missing or NaN burn is refused. As the setter turns a NaN ceiling into 0, such a
  // setting lets no real burn through.
  for (const Burn& b :
       {Burn{CartesianVector{0.0, 0.002, 0.0}, 0.5, true}, Burn{CartesianVector{0.0, 0.002, 0.0}, 0.0, false},
        Burn{CartesianVector{0.0, 0.0, 0.0}, 0.0, true}, Burn{std::nullopt, 0.5, false},
        Burn{CartesianVector{nan, 0.0, 0.0}, 0.5, false}}) {
    EXPECT_EQ(nv::recovery_delta_v_usable(b.delta_v, b.ceiling), b.usable) << b.ceiling;
  }
}

}  // namespace

namespace {

TEST(AdaptiveOrbitEstimator, HeavyRetrySpanDelaysTheNextSearchInFailing) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(30);
  for (int k = 0; k < 6; ++k) ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(k)]), true);
  e.set_innovation_gate_chi_squared(REJECT_ALL);
  // Observations are a minute apart, so 7 minutes are seven rejections. The search at 17, exactly
  // 7 minutes after the one at 10, shows that reaching the span is enough.
  e.set_minimum_heavy_retry_span(nv::TimeSpan::from_minutes(7.0));
  std::vector<int> searches;
  // Rejection 24 reads index 29, the last of the 30 observations, and is the earliest point at
  // which a third search can appear.
  for (int r = 1; r <= 24; ++r) {
    const auto& o = observations[static_cast<std::size_t>(5 + r)];
    ASSERT_EQ(e.process_observation(o), false);
    if (e.last_heavy_attempt == o.epoch()) searches.push_back(r);
  }
  // The fifth rejection after the first search comes 5 minutes later: too soon. The next ones
  // are tried one by one until 7 minutes have passed, and the count starts again from there.
  EXPECT_EQ(searches, (std::vector<int>{10, 17, 24}));
}

}  // namespace

namespace {

TEST(AdaptiveOrbitEstimator, EscalationThresholdSaturatesInsteadOfWrapping) {
  AdaptiveOrbitEstimator e = estimator();
  const auto observations = campaign(10);
  for (int k = 0; k < 6; ++k) ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(k)]), true);
  e.set_innovation_gate_chi_squared(REJECT_ALL);
  // One rejection is enough to enter Recovering, so the limit for Failing, trigger plus
  // escalation, is tested from the first rejected observation on.
  e.set_recovery_trigger(1);
  // The largest 64-bit count: a sum that wrapped to 0 would be reached by any number of rejections
  // and send the estimator to Failing early, whereas a saturated one stays out of reach.
  e.set_escalation_rejections(std::numeric_limits<std::uint64_t>::max());
  for (int k = 6; k < 10; ++k) {
    ASSERT_EQ(e.process_observation(observations[static_cast<std::size_t>(k)]), false);
    EXPECT_EQ(e.mode, EstimationFilterMode::Recovering) << k;  // 1 + max would wrap to 0
  }
}

}  // namespace
