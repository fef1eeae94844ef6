// The motion-continuity split on a field of unrelated detections at a fixed density: the members
// each detection's segments weigh must not grow with the field. Every detection of such a field
// starts a segment without a line, and a search that meets the whole frame for each of them (or
// each taken member again and again) grows with the frame while the choice it makes does not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include <Eigen/Core>

#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/segmentation.hpp"

namespace {

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr std::int64_t CADENCE_NS = 10'000'000'000;
constexpr std::size_t FRAMES = 8;
// Detections a steradian: 250 a frame in a square 0.2 rad across.
constexpr double DENSITY = 250.0 / (0.2 * 0.2);

// `per_frame` unrelated detections a frame, anywhere in a square field around one direction at
// the fixed density, seen from one site with a noise of an arcsecond, in ascending epoch order.
std::vector<nv::Observation> clutter(std::size_t per_frame, std::uint64_t seed) {
  const double side = std::sqrt(static_cast<double>(per_frame) / DENSITY);
  std::uint64_t state = seed;
  const auto uniform = [&] {  // in [-1/2, 1/2)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  nv::Sensor sensor;
  sensor.angular_noise = ARCSECOND;
  std::vector<nv::Observation> out;
  for (std::size_t f = 0; f < FRAMES; ++f) {
    const nv::ModifiedJulianDate epoch(60000, static_cast<std::int64_t>(f) * CADENCE_NS, nv::TimeSystem::UTC);
    const nv::CartesianState site{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, nv::CartesianVector{0.0, 0.46, 0.0},
                                  std::nullopt, nv::ReferenceFrame::TEME};
    for (std::size_t j = 0; j < per_frame; ++j) {
      const Eigen::Vector3d u =
          Eigen::Vector3d(1.0, std::tan(side * uniform()), std::tan(side * uniform())).normalized();
      nv::TopocentricElements elements;
      elements.right_ascension = std::fmod(std::atan2(u.y(), u.x()) + 2.0 * std::numbers::pi, 2.0 * std::numbers::pi);
      elements.declination = std::asin(u.z());
      out.push_back(
          nv::Observation::create(sensor, nv::TopocentricState(elements, site, epoch, nv::ReferenceFrame::TEME)));
    }
  }
  return out;
}

// The members weighed per detection by the split of `per_frame` detections a frame.
double judged_per_detection(std::size_t per_frame) {
  const std::vector<nv::Observation> sky = clutter(per_frame, 0x9e3779b97f4a7c15ULL + per_frame);
  std::vector<std::size_t> indices(sky.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  std::size_t judged = 0;
  auto split = nv::split_by_motion_continuity(sky, indices, nv::TrackletFormation::DEFAULT_K_SIGMA_GATE,
                                              nv::TrackletFormation::DEFAULT_MAX_GAP_SECONDS, &judged);
  EXPECT_TRUE(split.has_value());
  return static_cast<double>(judged) / static_cast<double>(sky.size());
}

TEST(MotionSplitSearches, MembersWeighedPerDetectionOnClutterDoNotGrowWithTheFieldAtAFixedDensity) {
  // Four times the detections over four times the field, wide enough that a lone detection's
  // reachable steps lie mostly inside it either way.
  const double small = judged_per_detection(1000), large = judged_per_detection(4000);
  SCOPED_TRACE(::testing::Message() << "members weighed per detection " << small << " -> " << large);
  EXPECT_LE(large, 1.2 * small);
}

}  // namespace
