// The scan grid of one span and the interval operations of the visit search, on the small
// examples that pin their edge rules; the interval scanners run natively without Python objects.
#include <gtest/gtest.h>

#include <vector>

#include "propagation/rpo/waypoint_visits.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/trajectory_scans.hpp"

namespace {

using nv::EpochInterval;
using nv::ModifiedJulianDate;
using nv::TimeSpan;
using nv::TimeSystem;

// Epochs here are built from T0 and read back as seconds after it, so the expected lists can be
// plain numbers.
const ModifiedJulianDate T0(57750, 0, TimeSystem::UTC);

ModifiedJulianDate at(double seconds) { return T0.add_span(TimeSpan::from_seconds(seconds)); }

// The results are compared with exact equality, which works because the offsets checked are whole
// seconds that survive the trip to an epoch and back.
std::vector<double> offsets(const std::vector<ModifiedJulianDate>& epochs) {
  std::vector<double> out;
  for (const auto& e : epochs) out.push_back((e - T0).in_seconds());
  return out;
}

std::vector<std::pair<double, double>> offsets(const std::vector<EpochInterval>& intervals) {
  std::vector<std::pair<double, double>> out;
  for (const auto& [a, b] : intervals) out.emplace_back((a - T0).in_seconds(), (b - T0).in_seconds());
  return out;
}

TEST(RpoScanGrid, SamplesAfterTheStartAndAlwaysEndsOnTheEnd) {
  // The last step is cut short to land on the end: 60, 120, then 150 instead of 180. When the span
  // is a whole number of steps, as with 120, the end appears once and not twice.
  EXPECT_EQ(offsets(nv::coarse_scan_epochs(T0, at(150), 60)), (std::vector<double>{60, 120, 150}));
  EXPECT_EQ(offsets(nv::coarse_scan_epochs(T0, at(120), 60)), (std::vector<double>{60, 120}));
  // A step longer than the span still yields one sample, the end itself.
  EXPECT_EQ(offsets(nv::coarse_scan_epochs(T0, at(30), 60)), (std::vector<double>{30}));
  EXPECT_TRUE(nv::coarse_scan_epochs(T0, T0, 60).empty());
  // An end at or before the start is an empty grid, not an error.
  EXPECT_TRUE(nv::coarse_scan_epochs(T0, at(-10), 60).empty());
  // The walked grid holds nothing: a year at a nanosecond is a count, not a list.
  const nv::ScanGrid year(T0, at(365.25 * 86400), 1e-9);
  // 365.25 days are 31,557,600 s, times 1e9 steps per second. The last index must give the end
  // exactly, with no error built up over the steps.
  EXPECT_EQ(year.size(), 31'557'600'000'000'000ULL);
  EXPECT_EQ(year[year.size() - 1], at(365.25 * 86400));
}

TEST(RpoIntervals, IntersectionKeepsOnlyPositiveOverlaps) {
  const std::vector<EpochInterval> a{{T0, at(10)}};
  const std::vector<EpochInterval> b{{at(5), at(15)}};
  EXPECT_EQ(offsets(nv::intersect_intervals(a, b)), (std::vector<std::pair<double, double>>{{5, 10}}));
  // The two intervals share only the instant 5, and an overlap of zero length is dropped.
  const std::vector<EpochInterval> left{{T0, at(5)}};
  const std::vector<EpochInterval> right{{at(5), at(10)}};
  EXPECT_TRUE(nv::intersect_intervals(left, right).empty());
  EXPECT_TRUE(nv::intersect_intervals(a, {}).empty());
  // One interval can meet several on the other side: {2, 10} yields {2, 3}, {4, 8} and {9, 10},
  // while {9, 20} also meets {12, 13}. The pieces come out in time order.
  const std::vector<EpochInterval> many{{T0, at(3)}, {at(4), at(8)}, {at(9), at(20)}};
  const std::vector<EpochInterval> wide{{at(2), at(10)}, {at(12), at(13)}};
  EXPECT_EQ(offsets(nv::intersect_intervals(many, wide)),
            (std::vector<std::pair<double, double>>{{2, 3}, {4, 8}, {9, 10}, {12, 13}}));
}

TEST(RpoIntervals, SplittingCutsOnlyStrictlyInside) {
  const EpochInterval stay{T0, at(1200)};
  const std::vector<ModifiedJulianDate> inside{at(600)};
  EXPECT_EQ(offsets(nv::split_at_epochs(stay, inside)),
            (std::vector<std::pair<double, double>>{{0, 600}, {600, 1200}}));
  // Cuts on either end or beyond the stay leave it whole, so no piece of zero length appears.
  const std::vector<ModifiedJulianDate> ends{T0, at(1200), at(1300)};
  EXPECT_EQ(offsets(nv::split_at_epochs(stay, ends)), (std::vector<std::pair<double, double>>{{0, 1200}}));
  // The repeated 100 cuts once and -5 is ignored, leaving two cuts and three pieces.
  const std::vector<ModifiedJulianDate> two{at(-5), at(100), at(100), at(700)};
  EXPECT_EQ(offsets(nv::split_at_epochs(stay, two)),
            (std::vector<std::pair<double, double>>{{0, 100}, {100, 700}, {700, 1200}}));
}

TEST(RpoIntervals, ScannedSpansCloseAtTheLastBoundaryAndOpenAtSegmentStarts) {
  const double n = 0.001;
  // The radial velocity of -0.005 is what a frame turning at n gives a point fixed at (0, 5, 0),
  // so the object holds its place on the waypoint for the whole 900 s.
  const nv::CartesianState start{
      T0, {0.0, 5.0, 0.0}, nv::CartesianVector{-n * 5.0, 0.0, 0.0}, std::nullopt, nv::ReferenceFrame::RIC};
  const auto perch = nv::ClosedFormTrajectory::build(start, {}, at(900), n);
  ASSERT_TRUE(perch);
  const auto waypoint = nv::InspectionWaypoint::create({0.0, 5.0, 0.0});
  ASSERT_TRUE(waypoint);
  const auto spans = nv::tolerance_intervals(*perch, *waypoint, 60.0);
  ASSERT_TRUE(spans);
  // The tolerance is never left, so no crossing opens or closes the span: it opens at the segment
  // start and closes at the last boundary, 900.
  EXPECT_EQ(offsets(*spans), (std::vector<std::pair<double, double>>{{0, 900}}));
  // A zero step succeeds with an empty list, whereas a step of 1e-9 over 900 s, some 9e11 samples,
  // comes back as an error.
  EXPECT_TRUE(nv::tolerance_intervals(*perch, *waypoint, 0.0)->empty());
  const auto refused = nv::tolerance_intervals(*perch, *waypoint, 1e-9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), nv::Error::Kind::InvalidArgument);
}

}  // namespace
