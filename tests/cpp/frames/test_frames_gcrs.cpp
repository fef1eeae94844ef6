// GCRS ↔ ITRF conversions, their batches and the per-epoch TEME transforms, on the fixture
// Earth-orientation tables (tests/data/eop).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "eop/table_path.hpp"
#include "eop_fixtures.hpp"
#include "frames/gcrs.hpp"
#include "frames/teme.hpp"
#include "frames/teme_transform.hpp"
#include "parallel/pool.hpp"

using nv::ModifiedJulianDate;
using nv::PerformancePriority;
using nv::ReferenceFrame;
using nv::TimeSystem;
using nv::frames::Matrix3;
using nv::frames::StatePair;
using nv::frames::Vector3;

namespace {

// Checks conversions between GCRS, ITRF, J2000 and the TEME family in three ways: there and back,
// against matrices and rates built separately from the same Earth-orientation values, and batch
// against scalar. Nearly all tests convert the one state LEO at the one time EPOCH, so a tolerance
// in one test can be weighed against those in the others. Exact comparison is kept for paths that
// must do identical arithmetic; bounds are used where rounding or models may differ. The case of
// an unreadable table stands outside the fixture, because it needs a process in which no table has
// been loaded.
class FramesGcrs : public testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite. The tables are loaded once per
  // process, so their source has to be settled before any lookup.
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

const ModifiedJulianDate EPOCH(57750, 37'815'250'000'000, TimeSystem::UTC);  // inside the fixture tables
// Position length is about 7185 and speed about 7.26, in km and km/s. No component is zero, so a
// swapped axis or a wrong sign shows up in the comparisons.
const StatePair LEO{Vector3(6678.137, -1234.5, 2345.25), Vector3(-1.2, 7.1, 0.9)};

// Largest absolute difference over the three components, so a bound on it holds for x, y and z
// separately and not just for the length of the error.
double max_diff(const Vector3& a, const Vector3& b) { return (a - b).cwiseAbs().maxCoeff(); }

// Makes n vectors that differ in x, since x grows by 0.001 * scale per index: for scale 7000 it
// runs from 7000 to 146993 at index 19999. A result written to the wrong slot of a batch therefore
// cannot match by chance.
std::vector<Vector3> spread(std::size_t n, double scale) {
  std::vector<Vector3> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    out.emplace_back(scale * (1.0 + 0.001 * k), scale * std::sin(k), scale * std::cos(0.5 * k));
  }
  return out;
}

}  // namespace

TEST_F(FramesGcrs, RoundTripAndModelChoice) {
  // Speed is left out of the loop because the exact comparisons further down tie it to Balanced.
  for (auto priority : {PerformancePriority::Precision, PerformancePriority::Balanced}) {
    auto itrf = nv::frames::gcrs_to_itrf(EPOCH, LEO, priority);
    ASSERT_TRUE(itrf.has_value()) << itrf.error().message();
    auto back = nv::frames::itrf_to_gcrs(EPOCH, *itrf, priority);
    ASSERT_TRUE(back.has_value());
    // The spacing of doubles near 6678 is about 9.1e-13, so 1e-9 leaves room for rounding in two
    // matrix products but not for a mismatch between the two directions.
    EXPECT_LT(max_diff(back->position, LEO.position), 1e-9);
    EXPECT_LT(max_diff(*back->velocity, *LEO.velocity), 1e-12);
  }
  auto balanced = nv::frames::gcrs_to_itrf(EPOCH, LEO, PerformancePriority::Balanced).value();
  auto speed = nv::frames::gcrs_to_itrf(EPOCH, LEO, PerformancePriority::Speed).value();
  auto precision = nv::frames::gcrs_to_itrf(EPOCH, LEO, PerformancePriority::Precision).value();
  EXPECT_EQ(balanced.position, speed.position);
  EXPECT_EQ(*balanced.velocity, *speed.velocity);
  // IAU 2000B against 2000A: about a milliarcsecond, tens of microns at LEO radius.
  EXPECT_GT(max_diff(balanced.position, precision.position), 1e-9);
  // One milliarcsecond is 4.85e-9 rad; times 7185 that is about 3.5e-5, inside this limit. The
  // lower bound before it proves that Precision really selects another model.
  EXPECT_LT(max_diff(balanced.position, precision.position), 1e-4);
}

TEST_F(FramesGcrs, PrecisionPositionDoesNotDependOnVelocity) {
  auto with = nv::frames::gcrs_to_itrf(EPOCH, LEO, PerformancePriority::Precision).value();
  // Same position, but with no velocity to convert. The bound of 1e-11 is about eleven steps of a
  // double near 6678, so the two calls may round differently but may not use different rotations.
  auto without =
      nv::frames::gcrs_to_itrf(EPOCH, StatePair{LEO.position, std::nullopt}, PerformancePriority::Precision).value();
  // An absent velocity must stay absent; a zero vector here would claim that the point is at rest.
  EXPECT_FALSE(without.velocity.has_value());
  EXPECT_LT(max_diff(with.position, without.position), 1e-11);
}

TEST_F(FramesGcrs, PointAtRestInItrf) {
  // At rest in the rotating frame, so the whole inertial velocity comes from Earth rotation: the
  // distance from the axis is 5000 (4000 and 3000 in x and y), and 7.292e-5 rad/s gives about 0.36
  // km/s.
  const StatePair rest{Vector3(4000.0, 3000.0, 3500.0), Vector3::Zero()};
  auto eop = nv::frames::cio_eop_at_epoch(EPOCH).value();
  // Has to use the 2000B nutation, the model behind Balanced, or the comparison at 1e-15 would
  // also measure the difference between models.
  const Matrix3 m = nv::frames::gcrs_to_itrs_matrix(nv::frames::NutationChoice::Iau2000B, eop.mjd_tt, eop.mjd_ut1,
                                                    eop.x_p, eop.y_p, eop.dx, eop.dy);
  // The matrix leads from GCRS to ITRS, and the inverse of a rotation is its transpose, hence
  // m.transpose() on the way back.
  auto balanced = nv::frames::itrf_to_gcrs(EPOCH, rest, PerformancePriority::Balanced).value();
  EXPECT_LT(max_diff(*balanced.velocity, m.transpose() * nv::frames::earth_rate_cross(rest.position)), 1e-15);
  // The exact rate of ERA differs from the constant Earth rate by about 1e-11 rad/s.
  auto precision = nv::frames::itrf_to_gcrs(EPOCH, rest, PerformancePriority::Precision).value();
  // With r constant in ITRF, the inertial position is qᵀr and its derivative is dqᵀr, so the
  // matrix rate alone predicts the velocity.
  const auto [q, dq] =
      nv::frames::gcrs_to_itrs_matrix_and_rate(eop.mjd_tt, eop.mjd_ut1, eop.x_p, eop.y_p, eop.dx, eop.dy);
  EXPECT_LT(max_diff(*precision.velocity, dq.transpose() * rest.position), 1e-15);
  // A rate difference of 1e-11 rad/s over some 5000 km is about 5e-8 km/s, well below this limit.
  EXPECT_LT(max_diff(*precision.velocity, *balanced.velocity), 1e-6);
}

TEST_F(FramesGcrs, J2000ThroughTheFrameBias) {
  // LEO is read as an ITRF state here. The bias between J2000 and GCRS is about 0.02″, or close to
  // 1e-3 km at this radius, so leaving it out or applying it twice would break the 1e-9 bound.
  auto j2000 = nv::frames::itrf_to_j2000(EPOCH, LEO, PerformancePriority::Balanced).value();
  const StatePair gcrs = nv::frames::j2000_to_gcrs(j2000);
  auto itrf = nv::frames::gcrs_to_itrf(EPOCH, gcrs, PerformancePriority::Balanced).value();
  EXPECT_LT(max_diff(itrf.position, LEO.position), 1e-9);
  EXPECT_LT(max_diff(*itrf.velocity, *LEO.velocity), 1e-12);
}

TEST_F(FramesGcrs, LookupErrorsNameTheTable) {
  const ModifiedJulianDate outside(50000, 0, TimeSystem::UTC);
  auto result = nv::frames::gcrs_to_itrf(outside, LEO, PerformancePriority::Speed);
  ASSERT_FALSE(result.has_value());
  // rfind with start 0 returns 0 just when the message begins with the text, which leaves the
  // wording after the colon free.
  EXPECT_EQ(result.error().message().rfind("IERS Finals 2000A EOP lookup failed at MJD UTC 50000: ", 0), 0u)
      << result.error().message();
  // Even with no vectors to convert, the batch does the epoch lookup and reports its failure, with
  // the same error as the scalar call.
  auto batch = nv::frames::gcrs_to_itrf_batch(outside, {}, {}, PerformancePriority::Speed);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), result.error());
}

TEST_F(FramesGcrs, BatchesEqualTheScalarPathSerialOrParallel) {
  // More vectors than one chunk, so the pool runs; every element must equal the scalar result.
  const auto positions = spread(20000, 7000.0);
  const auto velocities = spread(20000, 7.5);
  for (auto priority : {PerformancePriority::Precision, PerformancePriority::Speed}) {
    auto to_itrf = nv::frames::gcrs_to_itrf_batch(EPOCH, positions, velocities, priority).value();
    // The same numbers are taken as ITRF states, which exercises the opposite direction without a
    // second data set.
    auto from_itrf = nv::frames::itrf_to_j2000_batch(EPOCH, positions, velocities, priority).value();
    auto no_velocity = nv::frames::gcrs_to_itrf_batch(EPOCH, positions, {}, priority).value();
    ASSERT_EQ(to_itrf.positions.size(), positions.size());
    EXPECT_TRUE(no_velocity.velocities.empty());
    // Samples 21 elements, from index 0 to 19940. The comparisons are exact, so the batch has to
    // do the scalar arithmetic in the same order, whichever thread handles the element.
    for (std::size_t i = 0; i < positions.size(); i += 997) {
      const StatePair in{positions[i], velocities[i]};
      auto scalar = nv::frames::gcrs_to_itrf(EPOCH, in, priority).value();
      EXPECT_EQ(to_itrf.positions[i], scalar.position);
      EXPECT_EQ(to_itrf.velocities[i], *scalar.velocity);
      auto j2000 = nv::frames::itrf_to_j2000(EPOCH, in, priority).value();
      EXPECT_EQ(from_itrf.positions[i], j2000.position);
      EXPECT_EQ(from_itrf.velocities[i], *j2000.velocity);
      // Compared with a scalar call that also lacks a velocity, because positions with and without
      // one are only promised to agree within rounding.
      auto position_only = nv::frames::gcrs_to_itrf(EPOCH, StatePair{positions[i], std::nullopt}, priority).value();
      EXPECT_EQ(no_velocity.positions[i], position_only.position);
    }
  }
}

TEST_F(FramesGcrs, TemeTransformTargets) {
  // The identity target must hand the state back bit for bit, hence exact comparison.
  auto teme = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::TEME).value();
  EXPECT_EQ(teme.kind(), nv::frames::TemeTransformKind::Identity);
  EXPECT_EQ(teme.apply(LEO).position, LEO.position);
  EXPECT_EQ(*teme.apply(LEO).velocity, *LEO.velocity);

  auto ut1 = EPOCH.to_system(TimeSystem::UT1).value();
  auto pef = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::PEF).value();
  // Both sides need the same rounded UT1: one double step at MJD 57750 is 7.3e-12 day, which turns
  // the Earth by 4.6e-11 rad and moves this point by about 3e-7, far over the 1e-9 bound.
  const StatePair expected_pef = nv::frames::teme_to_pef(LEO, nv::frames::fractional_mjd(ut1));
  EXPECT_LT(max_diff(pef.apply(LEO).position, expected_pef.position), 1e-9);
  EXPECT_LT(max_diff(*pef.apply(LEO).velocity, *expected_pef.velocity), 1e-12);

  // ITRF: the fused matrix against the batch conversion with the same finals 1980 values.
  auto eop = nv::frames::finals1980_batch_eop(EPOCH).value();
  auto itrf = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::ITRF).value();
  const std::vector<Vector3> p{LEO.position}, v{*LEO.velocity};
  auto batch = nv::frames::teme_to_itrf_batch(p, v, eop.mjd_ut1, eop.x_p, eop.y_p);
  EXPECT_LT(max_diff(itrf.apply(LEO).position, batch.positions[0]), 1e-9);
  EXPECT_LT(max_diff(*itrf.apply(LEO).velocity, batch.velocities[0]), 1e-12);
  EXPECT_EQ(itrf.apply_position(LEO.position), itrf.apply(LEO).position);

  // ITRFToTEMERotation undoes the ITRF target.
  auto back = nv::frames::ITRFToTEMERotation::create(EPOCH).value();
  const StatePair round = back.apply(itrf.apply(LEO));
  EXPECT_LT(max_diff(round.position, LEO.position), 1e-9);
  EXPECT_LT(max_diff(*round.velocity, *LEO.velocity), 1e-12);

  // GCRS: TEME → ITRF, then the reduced-model CIO matrix; back through GCRS → ITRF → TEME.
  auto gcrs = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::GCRS).value();
  EXPECT_EQ(gcrs.kind(), nv::frames::TemeTransformKind::Chained);
  // Speed uses the reduced model that the GCRS target is built on. Precision would leave the
  // difference of about 3.5e-5 between the nutation models and fail the round trip.
  auto gcrs_itrf = nv::frames::gcrs_to_itrf(EPOCH, gcrs.apply(LEO), PerformancePriority::Speed).value();
  const StatePair teme_again = back.apply(gcrs_itrf);
  EXPECT_LT(max_diff(teme_again.position, LEO.position), 1e-9);
  EXPECT_LT(max_diff(*teme_again.velocity, *LEO.velocity), 1e-12);

  // Both results are brought to J2000 before they are compared. An angle of 0.1″ is 4.85e-7 rad,
  // about 3.5e-3 km at this radius, which is why the limit is 5e-3.
  auto j2000 = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::J2000).value();
  EXPECT_EQ(j2000.kind(), nv::frames::TemeTransformKind::Inertial);
  // The IAU 1976/1980 chain and the CIO chain agree to the model differences: the equation of
  // the equinoxes leaves out the finals 1980 Δψ correction (about 0.1″ in 2016, a few metres).
  EXPECT_LT(max_diff(nv::frames::gcrs_to_j2000(gcrs.apply(LEO)).position, j2000.apply(LEO).position), 5e-3);
}

TEST_F(FramesGcrs, TemeTransformErrors) {
  // EPOCH lies inside the tables, so this refusal comes from the target frame and not from a
  // lookup.
  auto ric = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::RIC);
  ASSERT_FALSE(ric.has_value());
  EXPECT_EQ(ric.error().to_string(), "TEMEFrameTransform does not support target frame RIC");
  auto outside =
      nv::frames::TEMEFrameTransform::create(ModifiedJulianDate(50000, 0, TimeSystem::UTC), ReferenceFrame::ITRF);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string().rfind("TEMEFrameTransform missing EOP data: ", 0), 0u);
  // The plain rotation passes on the lookup message as it is, whereas the transform above puts its
  // own prefix before the cause.
  auto rotation = nv::frames::ITRFToTEMERotation::create(ModifiedJulianDate(50000, 0, TimeSystem::UTC));
  ASSERT_FALSE(rotation.has_value());
  EXPECT_EQ(rotation.error().message().rfind("IERS Finals 1980 EOP lookup failed at MJD UTC 50000: ", 0), 0u);
}

TEST_F(FramesGcrs, TemeTransformBatchEqualsSingleApplication) {
  auto gcrs = nv::frames::TEMEFrameTransform::create(EPOCH, ReferenceFrame::GCRS).value();
  const auto positions = spread(20000, 7000.0);
  const auto velocities = spread(20000, 7.5);
  auto batch = gcrs.apply_batch(positions, velocities);
  // Checks 20 elements, up to index 19171, for exact equality on the chained target.
  for (std::size_t i = 0; i < positions.size(); i += 1009) {
    const StatePair one = gcrs.apply(StatePair{positions[i], velocities[i]});
    EXPECT_EQ(batch.positions[i], one.position);
    EXPECT_EQ(batch.velocities[i], *one.velocity);
  }
}

// The table is process-wide and loaded once, so a missing file is checked in a fresh process.
TEST(FramesGcrsMissingTable, RotationsReportAMissingFinals1980Table) {
  // The threadsafe style starts the test binary anew instead of just forking, so the child does
  // not inherit a table that an earlier test has loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The resolver must be replaced before the child's first lookup. Exit code 0 stands for the
  // expected error type alone; a success or another error exits with 1 and fails the test.
  EXPECT_EXIT(
      {
        nv::eop::set_table_path_resolver(
            [](std::string_view name) { return std::filesystem::path("/nonexistent-norvane-data") / name; });
        auto rotation = nv::frames::teme_to_itrf_rotations_finals1980(nv::eop::UtcDay::from_mjd(57750.5));
        std::exit(!rotation.has_value() && rotation.error().is<nv::ReferenceDataError::DataFileUnavailable>() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
