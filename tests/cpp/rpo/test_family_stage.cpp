// The family stage's gates, in their order, on closed-form perches small enough to reason about
// by hand: each rejection carries its rank and its operator-facing text, and a geometry that
// passes carries its stays' phase, its windows and how it occupies the waypoints.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "core/constants.hpp"
#include "propagation/rpo/families.hpp"
#include "rpo/family_stage.hpp"

namespace {

using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::RPOConstraints;
using nv::TimeSpan;
using nv::TimeSystem;

// Runs perch geometries through the family stage's gates and checks either the rejection, with its
// rank and text, or the gated result. The perch helper builds an insertion, Profile supplies the
// limits, gate runs the stage, and rejection_of reduces an outcome to a value that can be
// compared. The later tests look at what a passing geometry carries, such as windows, visits and
// hop burns, and at two helpers called directly, longest_stay and family_burns.
const ModifiedJulianDate T0(60000, 0, TimeSystem::UTC);
const double N = std::sqrt(398600.4418 / std::pow(6378.137 + 500.0, 3));
// About 5677 s, so the half-period phase threshold lies near 2838 s: a hold of a quarter period
// (1419 s) counts as rendezvous and one of 3600 s as proximity operations.
const double PERIOD = 2.0 * nv::constants::PI / N;

ModifiedJulianDate at(double seconds) { return T0.add_span(TimeSpan::from_seconds(seconds)); }

// Returns the expected unopened, because a failed solve is itself an input to the gates. The
// velocity is relative to the rotating frame, so the default of zero means holding station, unlike
// the static velocities used further down.
std::expected<nv::FamilyInsertion, nv::TargetingError> perch(double offset, double hold_seconds,
                                                             const CartesianVector& hill_velocity = {0, 0, 0}) {
  return nv::family_insertion_from_hill_state(nv::RelativeOrbitFamily::PERCH, T0, CartesianVector{0.0, offset, 0.0},
                                              hill_velocity, TimeSpan::from_seconds(hold_seconds), {}, N);
}

// Owns the waypoints and both gate sets that a GatingProfile refers to, starting from limits that
// a 1 km perch passes. A case copies this and tightens what it wants to trip.
struct Profile {
  double range_boundary = 5.0;
  std::vector<nv::InspectionWaypoint> waypoints;
  RPOConstraints rendezvous;
  RPOConstraints proximity;
  // Infinity keeps the linear-model check from rejecting anything unless a case sets a finite
  // extent.
  double linear_extent = INFINITY;

  // The view holds the addresses of this object's gate sets, so it must not outlive the Profile.
  nv::GatingProfile view() const { return {range_boundary, 0.5, waypoints, &rendezvous, &proximity, linear_extent}; }
};

// The chief ephemeris is left empty; these geometries and gate sets are judged without any chief
// states.
nv::GatingOutcome gate(const Profile& profile, const std::expected<nv::FamilyInsertion, nv::TargetingError>& built,
                       const ModifiedJulianDate& deadline, double step = 60.0) {
  const nv::Ephemeris chief;
  auto outcome = nv::gate_family_insertion(profile.view(), step, built, deadline, N, chief);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
  return std::move(*outcome);
}

nv::StageRejection rejection_of(const nv::GatingOutcome& outcome) {
  if (const auto* r = std::get_if<nv::StageRejection>(&outcome)) return *r;
  // A marker for a pass: the cases expect ranks 0 to 5, so a geometry that wrongly gets through
  // shows up as a readable mismatch.
  return {255, "passed"};
}

TEST(FamilyStage, EachGateRejectsWithItsRankAndText) {
  Profile plain;
  Profile far = plain;
  far.range_boundary = 5.0;
  Profile dwell_unstated = plain;
  // States a gate for proximity operations alone. A quarter-period hold is classified as
  // rendezvous, which then has no stated gate to judge it.
  dwell_unstated.proximity.maximum_range = 10.0;
  Profile no_v_bar = plain;
  // Forbidden in both sets, so the rejection does not depend on the phase; the text names
  // proximity operations because the hold is 3600 s.
  no_v_bar.rendezvous.allow_v_bar_crossing = false;
  no_v_bar.proximity.allow_v_bar_crossing = false;
  Profile long_minimum = plain;
  // Longer than the 1419 s the geometry lasts, so no window can reach it, although the perch
  // passes the earlier gates.
  long_minimum.rendezvous.minimum_duration = TimeSpan::from_seconds(4000.0);
  Profile linear_to_9_km = plain;
  // The 10 km perch used with this profile also lies outside the 5 km range boundary. Expecting
  // rank 0 rather than 2 fixes the order: the linear-model check comes before the boundary check.
  linear_to_9_km.linear_extent = 9.0;
  Profile linear_to_5_km = plain;
  linear_to_5_km.linear_extent = 5.0;
  // Copied after the extent was set, so it keeps the 5 km limit. The perch itself is 1 km out and
  // passes; it is the tour to the 6 km waypoint that exceeds the model, hence rank 4 and not 0.
  Profile far_waypoint = linear_to_5_km;
  far_waypoint.waypoints.push_back(*nv::InspectionWaypoint::create(CartesianVector{0.0, 6.0, 0.0}));
  Profile crowded = plain;
  // Nine viewpoints at in-track 2 to 10 km, all on the far side of the target from the perch at -1
  // km, so holding station reaches none of them.
  for (int k = 0; k < 9; ++k)
    crowded.waypoints.push_back(*nv::InspectionWaypoint::create(CartesianVector{0.5, 2.0 + k, 0.0}));

  const ModifiedJulianDate day = at(86400.0);
  const struct {
    const char* name;
    // A reference, so the profiles declared above must stay alive for as long as the table is
    // used.
    const Profile& profile;
    std::expected<nv::FamilyInsertion, nv::TargetingError> built;
    // Compared at full precision, not at that of the text: an hour's hold against a deadline one
    // nanosecond short is rejected although both durations print as 1.0 h.
    ModifiedJulianDate deadline;
    // Rank 0 covers both a geometry that does not solve and one that leaves the linear model, so
    // the text is needed to tell them apart. For the unsolved case it is built from the same
    // targeting error, so the wording is not repeated here.
    nv::StageRejection expected;
  } cases[] = {
      {"no span",
       plain,
       perch(-1.0, 0.0),
       day,
       {0, "the geometry does not solve: " + perch(-1.0, 0.0).error().to_string()}},
      {"26 h into 24 h",
       plain,
       perch(-1.0, 26 * 3600.0),
       at(24 * 3600.0),
       {1, "the geometry needs 26.0 h and the deadline leaves 24.0 h"}},
      {"one nanosecond late",
       plain,
       perch(-1.0, 3600.0),
       at(3600.0 - 1e-9),
       {1, "the geometry needs 1.0 h and the deadline leaves 1.0 h"}},
      {"beyond the linear model",
       linear_to_9_km,
       perch(-10.0, 3600.0),
       day,
       {0,
        "the geometry reaches 10.0 km from the target, beyond the 9.0 km within which the linear relative-motion "
        "model holds"}},
      // Starting 1 km behind with a radial 2 m/s, the coast swings 4·ẋ/n = 7.2 km further behind
      // half a period later and comes back: only its middle leaves the model.
      {"beyond the linear model half a period in",
       linear_to_5_km,
       perch(-1.0, PERIOD, CartesianVector{0.002, 0.0, 0.0}),
       day,
       {0,
        "the geometry reaches 8.2 km from the target, beyond the 5.0 km within which the linear relative-motion "
        "model holds"}},
      {"a hop tour beyond the linear model",
       far_waypoint,
       perch(-1.0, 3600.0),
       day,
       {4,
        "the hop tour reaches 6.0 km from the target, beyond the 5.0 km within which the linear relative-motion "
        "model holds"}},
      {"outside the boundary",
       far,
       perch(-10.0, 3600.0),
       day,
       {2, "the geometry never comes inside the 5.0 km range boundary"}},
      {"rendezvous phase ungated",
       dwell_unstated,
       perch(-1.0, 0.25 * PERIOD),
       day,
       {3,
        "the geometry's dwell classifies it as rendezvous, but the profile gates only the proximity-operations "
        "phase, so no stated gate would judge it"}},
      {"resting on the v-bar",
       no_v_bar,
       perch(-1.0, 3600.0),
       day,
       {3, "Perch rejected: it crosses or occupies the v-bar, which the proximity-operations gate set forbids"}},
      {"nine waypoints",
       crowded,
       perch(-1.0, 3600.0),
       day,
       {4, "the geometry cannot occupy every inspection waypoint"}},
      {"minimum duration beyond the geometry",
       long_minimum,
       perch(-1.0, 0.25 * PERIOD),
       day,
       {5, "no epoch on the geometry satisfies the rendezvous gate set"}},
  };
  for (const auto& c : cases) {
    // The trace names the case, since a mismatch would otherwise point at the same line for every
    // row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejection_of(gate(c.profile, c.built, c.deadline)), c.expected);
  }
}

TEST(FamilyStage, AGeometryEndingAtTheDeadlinePassesWithItsPhaseAndWindows) {
  const Profile plain;
  // The hold ends exactly at the deadline and passes; together with the one-nanosecond case above
  // this makes the limit inclusive.
  const auto outcome = gate(plain, perch(-1.0, 3600.0), at(3600.0));
  const auto* gated = std::get_if<nv::GatedGeometry>(&outcome);
  ASSERT_NE(gated, nullptr) << rejection_of(outcome).reason;
  // A stay of 3600 s against a threshold of half a period (about 2840 s) is proximity operations;
  // with both gate sets at their defaults the window is the whole geometry.
  EXPECT_TRUE(gated->is_proximity_operations);
  ASSERT_EQ(gated->windows.size(), 1u);
  EXPECT_EQ(gated->windows[0].start_epoch, T0);
  EXPECT_EQ(gated->windows[0].end_epoch, at(3600.0));
  EXPECT_TRUE(gated->family_burns.empty());
  EXPECT_FALSE(gated->occupancy.hop_tour.has_value());
}

TEST(FamilyStage, NaturalMotionCoversWaypointsInTheOrderItSweepsThem) {
  // A perch 1 km behind sits inside both tolerance spheres from its start; the later-listed
  // waypoint is visited first only if it starts first, so equal starts keep the profile order.
  Profile profile;
  profile.waypoints.push_back(*nv::InspectionWaypoint::create(CartesianVector{0.0, -1.05, 0.0}));
  profile.waypoints.push_back(*nv::InspectionWaypoint::create(CartesianVector{0.0, -0.95, 0.0}));
  const auto outcome = gate(profile, perch(-1.0, 3600.0), at(86400.0));
  const auto* gated = std::get_if<nv::GatedGeometry>(&outcome);
  ASSERT_NE(gated, nullptr) << rejection_of(outcome).reason;
  // Both viewpoints lie 0.05 km from the perch, so holding station covers them and no hop tour is
  // planned.
  EXPECT_FALSE(gated->occupancy.hop_tour.has_value());
  ASSERT_EQ(gated->occupancy.visits.size(), 2u);
  EXPECT_EQ(gated->occupancy.visit_order, (std::vector<std::uint64_t>{0, 1}));
}

TEST(FamilyStage, AHopTourArrivesAtRestOnEachViewpointAndDwellsThere) {
  Profile profile;
  // About 1.005 km from the perch, out of reach of natural motion, which forces a hop tour.
  const auto waypoint =
      nv::InspectionWaypoint::create(CartesianVector{0.0, -2.0, 0.1})->with_dwell(TimeSpan::from_seconds(600.0));
  profile.waypoints.push_back(waypoint);
  const auto outcome = gate(profile, perch(-1.0, 3600.0), at(86400.0));
  const auto* gated = std::get_if<nv::GatedGeometry>(&outcome);
  ASSERT_NE(gated, nullptr) << rejection_of(outcome).reason;
  ASSERT_TRUE(gated->occupancy.hop_tour.has_value());
  const auto& tour = *gated->occupancy.hop_tour;
  // One waypoint costs two burns, one to leave and one to stop on arrival. They are reported apart
  // from the family burns, which stay empty.
  ASSERT_EQ(gated->occupancy.hop_burns.size(), 2u);
  EXPECT_TRUE(gated->family_burns.empty());
  const ModifiedJulianDate arrival = T0 + nv::default_hop_duration(N);
  // The arrival epoch is the boundary between two segments. Segment 1 begins there, so its state
  // has the velocity after the stopping burn; the one before would still be moving.
  const auto there = tour.relative_state(1, arrival);
  ASSERT_TRUE(there.has_value());
  EXPECT_NEAR((there->position - waypoint.viewpoint).magnitude(), 0.0, 1e-9);
  // At rest in the rotating frame: the static velocity is ω × ρ.
  const CartesianVector rest{-N * there->position.y, N * there->position.x, 0.0};
  EXPECT_NEAR((*there->velocity - rest).magnitude(), 0.0, 1e-12);
  ASSERT_EQ(gated->occupancy.visits.size(), 1u);
  EXPECT_EQ(gated->occupancy.visits[0].start_epoch, arrival);
  EXPECT_EQ(gated->occupancy.visit_order, (std::vector<std::uint64_t>{0}));
  // The tour ends when the 600 s dwell is served, not at the end of the 3600 s hold it replaces.
  EXPECT_EQ(tour.segment_boundaries().back(), arrival + TimeSpan::from_seconds(600.0));
}

TEST(FamilyStage, AHopTourWhoseDwellOutlastsTheDeadlineCannotOccupyTheWaypoint) {
  Profile profile;
  profile.waypoints.push_back(
      nv::InspectionWaypoint::create(CartesianVector{0.0, -2.0, 0.1})->with_dwell(TimeSpan::from_seconds(3000.0)));
  // The hold alone fits, as it ends right at the deadline. A 3000 s dwell leaves just 600 s for
  // the hop, so the refusal comes from occupancy at rank 4 and not from the deadline gate at rank
  // 1.
  const auto outcome = gate(profile, perch(-1.0, 3600.0), at(3600.0));
  EXPECT_EQ(rejection_of(outcome), (nv::StageRejection{4, "the geometry cannot occupy every inspection waypoint"}));
}

TEST(FamilyStage, LongestStayTiesGoToTheLaterStay) {
  // Lengths are 100, 100 and 50 s. The second beats the first on the tie, and the third shows that
  // being later does not outweigh being shorter.
  const std::vector<nv::RPOStay> stays{{T0, at(100), false}, {at(200), at(300), true}, {at(400), at(450), false}};
  EXPECT_EQ(nv::longest_stay(stays)->start_epoch, at(200));
  EXPECT_FALSE(nv::longest_stay({}).has_value());
}

TEST(FamilyStage, FamilyBurnsAreTheVelocityJumpsAtInteriorBoundaries) {
  const CartesianVector dv{1e-4, -2e-4, 5e-5};
  const nv::CartesianState start{
      T0, {0.0, -1.0, 0.0}, CartesianVector{N * 1.0, 0.0, 0.0}, std::nullopt, nv::ReferenceFrame::RIC};
  // The burn at 600 s splits the arc from 0 to 1800 s into two segments, which makes 600 s the
  // sole interior boundary; the start and end epochs must not be reported as burns.
  const auto trajectory = nv::ClosedFormTrajectory::build(start, {{at(600), dv}}, at(1800), N);
  ASSERT_TRUE(trajectory.has_value());
  const auto burns = nv::family_burns(*trajectory);
  ASSERT_EQ(burns.size(), 1u);
  EXPECT_EQ(burns[0].epoch, at(600));
  // The burn is recovered by subtracting the velocities on either side of the boundary, so it
  // matches to rounding rather than exactly.
  EXPECT_NEAR((burns[0].delta_v - dv).magnitude(), 0.0, 1e-15);
}

}  // namespace
