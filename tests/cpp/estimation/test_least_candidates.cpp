// The bounded search of a crowded frame: grown from a track's prediction outward, it must hold
// exactly the candidates of least residual that one search of the whole gate holds, all of them
// in that search's order where they are few, and visit far fewer detections where they are many.
// The strip of the sky a gate spans must visit every detection within it once, and the search of
// the strip alone nothing further off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/sky_index.hpp"

namespace {

using nv::detail::cascade::least_candidates;
using nv::detail::cascade::MAX_SEARCH_CANDIDATES;

constexpr double ARCSECOND = 4.84813681109536e-6;
constexpr double FRAME_TIME = 60.0;
constexpr double LINE_DIVISOR = 1.0, QUADRATIC_DIVISOR = 30.0;

Eigen::Vector3d sky_at(double along, double cross) {
  return Eigen::Vector3d(std::cos(cross) * std::cos(along), std::cos(cross) * std::sin(along), std::sin(cross));
}

struct Frame {
  nv::MotionFitSamples samples;  // the track's members first, then the frame's detections
  std::size_t first = 0;         // where the frame's detections begin
  nv::GreatCircleMotionFit fit;
  nv::SkyIndex index;
};

// A track of `members` detections 10 s apart at `rate` rad/s (each off its path by `scatter`
// rad), and a frame at FRAME_TIME of `count` detections scattered over a square of side `field`
// rad around where the track is then.
Frame crowded(std::size_t members, double rate, double scatter, std::size_t count, double field, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, scatter);
  std::uniform_real_distribution<double> spread(-field / 2, field / 2);
  Frame frame;
  auto& s = frame.samples;
  for (std::size_t i = 0; i < members; ++i) {
    const double t = 10.0 * static_cast<double>(i);
    s.times.push_back(t);
    s.directions.push_back(sky_at(rate * t + noise(rng), noise(rng)));
    s.noise_floors.push_back(ARCSECOND);
  }
  frame.first = s.times.size();
  std::vector<Eigen::Vector3d> directions;
  for (std::size_t i = 0; i < count; ++i) {
    s.times.push_back(FRAME_TIME);
    s.directions.push_back(sky_at(rate * FRAME_TIME + spread(rng), spread(rng)));
    s.noise_floors.push_back(ARCSECOND);
    directions.push_back(s.directions.back());
  }
  std::vector<std::size_t> track(members);
  for (std::size_t i = 0; i < members; ++i) track[i] = i;
  frame.fit = *nv::fit_great_circle_motion(s, track);
  frame.index.build(std::move(directions));
  return frame;
}

using Candidate = std::pair<double, std::size_t>;  // residual, position in the frame

// What a search for residual `z` appends: the detections of the cap that holds every one within
// `z`, those within `gate` kept; `visits` counts the detections the index hands over.
auto searcher(const Frame& frame, double gate, std::size_t& visits) {
  return [&frame, gate, &visits](double z, std::vector<Candidate>& found) {
    const nv::ResidualStrip strip =
        nv::studentized_residual_strip(frame.fit, FRAME_TIME, z, ARCSECOND, LINE_DIVISOR, QUADRATIC_DIVISOR);
    frame.index.within_strip(strip.centre, strip.heading, strip.along, strip.cross, [&](std::size_t i) {
      ++visits;
      const double r =
          nv::studentized_residual_of_fit(frame.samples, frame.fit, frame.first + i, LINE_DIVISOR, QUADRATIC_DIVISOR);
      if (r <= gate) found.emplace_back(r, i);
    });
  };
}

// The bounded search; `expected` the count the frame's density puts in the whole gate (zero: not
// known), `searches` counting the caps it looks in.
std::vector<Candidate> bounded(const Frame& frame, double gate, std::size_t& visits, double expected = 0.0,
                               std::size_t* searches = nullptr) {
  std::vector<Candidate> found{{-1.0, 999999}};  // another search's candidate, which must stay
  auto search = searcher(frame, gate, visits);
  least_candidates(
      found, 1, gate, MAX_SEARCH_CANDIDATES, false,
      [&](double z, std::vector<Candidate>& out) {
        if (searches != nullptr) ++*searches;
        search(z, out);
      },
      [](const Candidate& c) { return c.first; }, [](const Candidate& c) { return c.second; }, expected);
  EXPECT_EQ(found.front(), Candidate(-1.0, 999999));
  found.erase(found.begin());
  return found;
}

TEST(LeastCandidates, HoldTheLeastResidualsOfTheWholeGateAndVisitLessWhereTheGateIsCrowded) {
  struct Case {
    const char* name;
    std::size_t members;
    double rate, scatter, field;
    std::size_t count;
    double gate;
  };
  // Scattered fast tracks' gates cover the field; a clean slow one holds a handful.
  const Case cases[] = {
      {"fast scattered, crowded", 4, 1e-3, 2e-3, 0.2, 20000, 12.0},
      {"fast scattered, sparse", 4, 1e-3, 2e-3, 0.2, 150, 12.0},
      {"two members, crowded", 2, 5e-3, 0.0, 0.4, 20000, 12.0},
      {"slow clean, crowded", 6, 1e-5, ARCSECOND, 0.01, 20000, 12.0},
      {"fast scattered, gate of one", 4, 1e-3, 2e-3, 0.2, 20000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = crowded(c.members, c.rate, c.scatter, c.count, c.field, 5);
    std::size_t whole_visits = 0, bounded_visits = 0;
    std::vector<Candidate> whole;
    searcher(frame, c.gate, whole_visits)(c.gate, whole);
    std::size_t searches = 0, sized_searches = 0, sized_visits = 0;
    const std::vector<Candidate> got = bounded(frame, c.gate, bounded_visits, 0.0, &searches);
    // Its first cap sized from the density to hold about the bound: the same candidates in the
    // same order, from fewer caps where the gate is crowded.
    const nv::ResidualStrip strip =
        nv::studentized_residual_strip(frame.fit, FRAME_TIME, c.gate, ARCSECOND, LINE_DIVISOR, QUADRATIC_DIVISOR);
    const double expected =
        static_cast<double>(c.count) / (c.field * c.field) * std::numbers::pi * strip.along * strip.cross;
    EXPECT_EQ(bounded(frame, c.gate, sized_visits, expected, &sized_searches), got);
    if (expected >= 8.0 * MAX_SEARCH_CANDIDATES) {
      EXPECT_LT(sized_searches, searches) << expected;
      EXPECT_LT(sized_visits, bounded_visits) << expected;
    }
    if (whole.size() <= MAX_SEARCH_CANDIDATES) {
      EXPECT_EQ(got, whole);  // everything, in the one search's order
      continue;
    }
    const std::size_t held = whole.size();
    std::sort(whole.begin(), whole.end());
    whole.resize(MAX_SEARCH_CANDIDATES);
    std::sort(whole.begin(), whole.end(), [](const Candidate& a, const Candidate& b) { return a.second < b.second; });
    EXPECT_EQ(got, whole);
    // Where the gate holds many times the bound, the search stops well inside it.
    if (held >= 8 * MAX_SEARCH_CANDIDATES) EXPECT_LT(4 * bounded_visits, whole_visits) << "whole gate " << held;
  }
}

// Along the circle from the centre and off it [rad], in the frame of `centre` and `heading`.
std::pair<double, double> strip_offsets(const Eigen::Vector3d& centre, const Eigen::Vector3d& heading,
                                        const Eigen::Vector3d& u) {
  const Eigen::Vector3d pole = centre.cross(heading);
  return {std::atan2(heading.dot(u), centre.dot(u)), std::asin(std::clamp(pole.dot(u), -1.0, 1.0))};
}

TEST(SkyIndexStrip, VisitsEveryDirectionOfTheStripOnceAndFewBeyondIt) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> spread(-0.3, 0.3);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 20000; ++i) points.push_back(sky_at(spread(rng), spread(rng)));
  points.push_back(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));  // visited always
  nv::SkyIndex index;
  index.build(points);
  const Eigen::Vector3d centre = sky_at(0.01, -0.02);
  struct Case {
    double tilt, along, cross;
  };
  // Long and narrow at any heading, as wide as long (one cap), wider than long, none at all, a line.
  const Case cases[] = {{0.0, 0.2, 0.002},  {0.7, 0.25, 1e-4}, {2.0, 0.05, 0.01}, {0.3, 0.01, 0.01},
                        {0.3, 0.001, 0.05}, {0.0, 0.0, 0.0},   {0.4, 0.1, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.along);
    const Eigen::Vector3d east = Eigen::Vector3d::UnitZ().cross(centre).normalized();
    const Eigen::Vector3d north = centre.cross(east);
    const Eigen::Vector3d heading = std::cos(c.tilt) * east + std::sin(c.tilt) * north;
    std::vector<int> visits(points.size(), 0);
    std::size_t total = 0;
    index.within_strip(centre, heading, c.along, c.cross, [&](std::size_t id) {
      ++visits[id];
      ++total;
    });
    std::size_t inside = 0;
    for (std::size_t id = 0; id + 1 < points.size(); ++id) {
      const auto [a, x] = strip_offsets(centre, heading, points[id]);
      const bool in = std::abs(a) <= c.along && std::abs(x) <= c.cross;
      inside += in ? 1 : 0;
      if (in) EXPECT_EQ(visits[id], 1) << id;
      EXPECT_LE(visits[id], 1) << id;
    }
    EXPECT_EQ(visits.back(), 1);
    // Never more than the cap around the strip visits, and a long narrow strip far fewer.
    std::size_t cap = 0;
    index.within(centre, c.along + c.cross, [&](std::size_t) { ++cap; });
    EXPECT_LE(total, cap);
    if (c.along >= 10.0 * c.cross && inside > 0) EXPECT_LT(4 * total, cap) << inside;
  }
}

TEST(SkyIndexStrip, StripOnlyVisitsEveryDirectionOfTheStripOnceAndNoneFurtherOff) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> spread(-0.4, 0.4);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 20000; ++i) points.push_back(sky_at(spread(rng), spread(rng)));
  // Directions on the strip's edges and just beyond them, where rounding decides.
  const Eigen::Vector3d centre = sky_at(0.01, -0.02);
  const Eigen::Vector3d east = Eigen::Vector3d::UnitZ().cross(centre).normalized();
  const Eigen::Vector3d north = centre.cross(east);
  points.push_back(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));  // visited always
  const std::size_t strays = points.size() - 1;
  nv::SkyIndex index;
  struct Case {
    double tilt, along, cross;
  };
  // Long and narrow at any heading (longer than a row of caps follows closely), as wide as long,
  // wider than long, none at all, a line, and one reaching a quarter turn (the cap that holds it).
  const Case cases[] = {{0.0, 0.2, 0.002}, {0.7, 0.35, 1e-4}, {2.0, 0.05, 0.01}, {0.3, 0.01, 0.01}, {0.3, 0.001, 0.05},
                        {0.0, 0.0, 0.0},   {0.4, 0.1, 0.0},   {1.1, 0.3, 2e-4},  {0.2, 1.2, 0.4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "along " << c.along << ", cross " << c.cross);
    const Eigen::Vector3d heading = std::cos(c.tilt) * east + std::sin(c.tilt) * north;
    const Eigen::Vector3d pole = centre.cross(heading);
    std::vector<Eigen::Vector3d> with_edges = points;
    for (const double a : {-c.along, c.along}) {
      for (const double x : {-c.cross, c.cross, 1.001 * c.cross + 1e-6}) {
        with_edges.push_back(std::cos(x) * (std::cos(a) * centre + std::sin(a) * heading) + std::sin(x) * pole);
      }
    }
    index.build(with_edges);
    std::vector<int> visits(with_edges.size(), 0);
    std::size_t total = 0;
    index.within_strip_only(centre, heading, c.along, c.cross, [&](std::size_t id) {
      ++visits[id];
      ++total;
    });
    const bool capped = c.along + c.cross >= 0.5 * std::numbers::pi;
    std::size_t inside = 0;
    for (std::size_t id = 0; id < with_edges.size(); ++id) {
      if (id == strays) {
        EXPECT_EQ(visits[id], 1);
        continue;
      }
      const auto [a, x] = strip_offsets(centre, heading, with_edges[id]);
      const bool in = std::abs(a) <= c.along && std::abs(x) <= c.cross;
      // A rounding's worth beyond the edges may be visited; nothing further off.
      const bool near = std::abs(a) <= c.along * (1.0 + 1e-6) + 1e-9 && std::abs(x) <= c.cross * (1.0 + 1e-6) + 1e-9;
      inside += in ? 1 : 0;
      if (in) EXPECT_EQ(visits[id], 1) << id;
      EXPECT_LE(visits[id], 1) << id;
      if (!capped && !near) EXPECT_EQ(visits[id], 0) << id << " at " << a << ", " << x;
    }
    if (capped) {
      // The cap around the strip, as the other searches visit it.
      std::size_t cap = 0;
      index.within(centre, c.along + c.cross, [&](std::size_t) { ++cap; });
      EXPECT_EQ(total, cap);
    } else {
      // The row of caps of a long strip, and the cap of a wide one, visit detections well off it.
      std::size_t row = 0;
      index.within_strip(centre, heading, c.along, c.cross, [&](std::size_t) { ++row; });
      EXPECT_LE(total, row);
      if (c.along >= 1000.0 * c.cross && inside > 0) EXPECT_LT(4 * total, row) << inside;
    }
  }
}

TEST(LeastCandidates, AGateThatIsNoNumberOrNoneIsSearchedOnceAsItIs) {
  const Frame frame = crowded(4, 1e-3, 2e-3, 2000, 0.2, 9);
  for (double gate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(gate);
    std::size_t searches = 0, visits = 0;
    auto search = searcher(frame, gate, visits);
    std::vector<Candidate> found;
    least_candidates(
        found, 0, gate, MAX_SEARCH_CANDIDATES, false,
        [&](double z, std::vector<Candidate>& out) {
          ++searches;
          EXPECT_TRUE(z == gate || (std::isnan(z) && std::isnan(gate)));
          search(z, out);
        },
        [](const Candidate& c) { return c.first; }, [](const Candidate& c) { return c.second; });
    EXPECT_EQ(searches, 1u);
    EXPECT_LE(found.size(), MAX_SEARCH_CANDIDATES);
  }
}

}  // namespace
