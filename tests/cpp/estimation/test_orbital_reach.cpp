// Whether three detections can be one object in an Earth orbit: the test both tracklet strategies
// take members by must never refuse a real pass, however low, fast or bent, and must refuse the
// rows of distant objects that line up at a degree a second.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/constants.hpp"
#include "estimation/tracklets/orbital_reach.hpp"

namespace {

using nv::movable_in_earth_orbit;
using nv::OrbitMotionFrom;
using nv::Sighting;

constexpr double ARCSECOND = std::numbers::pi / (180.0 * 3600.0);
constexpr double EARTH_RADIUS = 6378.137;
constexpr double EARTH_SPIN = 7.2921159e-5;

// A site on the surface at `latitude`, turned with the Earth for t seconds.
Eigen::Vector3d site_at(double latitude, double t) {
  const double turn = EARTH_SPIN * t;
  return EARTH_RADIUS *
         Eigen::Vector3d(std::cos(latitude) * std::cos(turn), std::cos(latitude) * std::sin(turn), std::sin(latitude));
}

// A circular orbit of radius a, its plane turned by `inclination` about +x after `node` about +z,
// at argument of latitude `phase` at t = 0.
Eigen::Vector3d orbit_at(double a, double inclination, double node, double phase, double t) {
  const double u = phase + std::sqrt(nv::constants::EGM96_MU / (a * a * a)) * t;
  const Eigen::Vector3d in_plane(std::cos(u), std::sin(u) * std::cos(inclination), std::sin(u) * std::sin(inclination));
  return a * (Eigen::AngleAxisd(node, Eigen::Vector3d::UnitZ()) * in_plane);
}

// Five noise floors of a one-arcsecond detection: the tracker's gate.
Sighting sighting(const Eigen::Vector3d& site, const Eigen::Vector3d& object, double t) {
  return Sighting{site, (object - site).normalized(), t, 5.0 * ARCSECOND};
}

TEST(OrbitalReach, EveryTripleOfRealPassesIsMovable) {
  // Orbits from 100 km up to 2000 km over sites from the equator to 69 degrees, every three
  // consecutive detections above 5 degrees of elevation at cadences from a fifth of a second to
  // ten seconds, and every third detection: overhead passes turn at several degrees a second,
  // and passes at the horizon bend the most.
  constexpr std::array<double, 5> cadences{0.2, 1.0, 2.0, 5.0, 10.0};
  std::size_t judged = 0;
  for (int k = 0; k < 240; ++k) {
    const double height = 100.0 + 1900.0 * std::fmod(0.618034 * k, 1.0);
    const double inclination = std::numbers::pi * std::fmod(0.414214 * k, 1.0);
    const double node = 2.0 * std::numbers::pi * std::fmod(0.302776 * k, 1.0);
    const double phase = 2.0 * std::numbers::pi * std::fmod(0.732051 * k, 1.0);
    const double latitude = 1.2 * std::fmod(0.236068 * k, 1.0);
    const double cadence = cadences[static_cast<std::size_t>(k) % cadences.size()];
    const auto visible = [&](double t) {
      const Eigen::Vector3d site = site_at(latitude, t);
      const Eigen::Vector3d line = (orbit_at(EARTH_RADIUS + height, inclination, node, phase, t) - site).normalized();
      return line.dot(site.normalized()) > std::sin(5.0 * std::numbers::pi / 180.0);
    };
    // The first rise within the first hours, found ten seconds at a time.
    double rise = 0.0;
    while (rise < 20000.0 && !visible(rise)) rise += 10.0;
    for (const std::size_t every : {1u, 3u}) {
      std::size_t seen = 0;
      for (double t = std::max(0.0, rise - 10.0); t < rise + 3000.0 && seen < 60; t += cadence) {
        std::array<Sighting, 3> three;
        bool above = true;
        for (std::size_t i = 0; i < 3; ++i) {
          const double ti = t + static_cast<double>(i * every) * cadence;
          const Eigen::Vector3d site = site_at(latitude, ti);
          const Eigen::Vector3d object = orbit_at(EARTH_RADIUS + height, inclination, node, phase, ti);
          const Eigen::Vector3d line = (object - site).normalized();
          above = above && line.dot(site.normalized()) > std::sin(5.0 * std::numbers::pi / 180.0);
          three[i] = sighting(site, object, ti);
        }
        if (!above) continue;
        ++seen;
        ++judged;
        EXPECT_TRUE(movable_in_earth_orbit(three[0], three[1], three[2]))
            << "height " << height << " km, cadence " << cadence << " s, every " << every << ", t " << t;
      }
    }
  }
  EXPECT_GT(judged, 10000u);
}

// (seconds, ra, dec) of one detection each of three geostationary objects from a site at 45 N,
// lined up along the belt at a degree a second; the site's position [km] beside.
struct Row {
  double t, ra, dec;
  Eigen::Vector3d site;
};

Sighting from_row(const Row& r) {
  const Eigen::Vector3d line(std::cos(r.dec) * std::cos(r.ra), std::cos(r.dec) * std::sin(r.ra), std::sin(r.dec));
  return Sighting{r.site, line, r.t, 5.0 * ARCSECOND};
}

TEST(OrbitalReach, DistantObjectsLinedUpAtADegreeASecondAreNoOneOrbit) {
  struct Case {
    std::string name;
    std::array<Row, 3> rows;
  };
  const std::array<Case, 2> cases{{
      {"steady",
       {{{24651.0, 5.92068272, -0.15743277, {4014.316, -2072.943, 4487.702}},
         {24653.0, 5.89280926, -0.13676422, {4014.618, -2072.357, 4487.702}},
         {24657.0, 5.83586805, -0.09613467, {4015.222, -2071.186, 4487.702}}}}},
      {"quickening",
       {{{5186.0, 4.43497232, -0.14613064, {-1443.842, -4281.021, 4487.702}},
         {5195.0, 4.30852210, -0.11971445, {-1441.032, -4281.968, 4487.702}},
         {5205.0, 4.14255873, -0.09982171, {-1437.909, -4283.018, 4487.702}}}}},
  }};
  for (const Case& c : cases) {
    EXPECT_FALSE(movable_in_earth_orbit(from_row(c.rows[0]), from_row(c.rows[1]), from_row(c.rows[2]))) << c.name;
  }
  // The same three lines of sight from the Earth's centre lie a whole Earth radius away: the
  // steps ask for ten times the escape speed.
  const Case& steady = cases[0];
  std::array<Sighting, 3> central;
  for (std::size_t i = 0; i < 3; ++i) {
    central[i] = from_row(steady.rows[i]);
    central[i].site.setZero();
  }
  EXPECT_FALSE(movable_in_earth_orbit(central[0], central[1], central[2]));
}

TEST(OrbitalReach, WhatCannotBeReadIsLeftToTheOtherTests) {
  // A shared epoch fixes no motion; a value that is no number, or lines of sight further than 45
  // degrees from the middle one, are not judged either (the two-detection test refuses what is no
  // number).
  const Eigen::Vector3d site(EARTH_RADIUS, 0.0, 0.0);
  const Sighting a{site, Eigen::Vector3d::UnitX(), 0.0, 5.0 * ARCSECOND};
  const Sighting far{site, Eigen::Vector3d::UnitY(), 1.0, 5.0 * ARCSECOND};
  Sighting same = far;
  same.time = 0.0;
  Sighting nan = far;
  nan.line.x() = std::numeric_limits<double>::quiet_NaN();
  Sighting back{site, -Eigen::Vector3d::UnitX(), 2.0, 5.0 * ARCSECOND};
  EXPECT_TRUE(movable_in_earth_orbit(a, same, back));
  EXPECT_TRUE(movable_in_earth_orbit(a, nan, back));
  EXPECT_TRUE(movable_in_earth_orbit(a, far, back));
}

TEST(OrbitalReach, APairMadeReadyJudgesEachThirdDetectionAsTheTripleTestDoes) {
  // One pair of the lined-up row against thirds that are refused, passed, and not judged (a
  // shared epoch, no number, a line of sight beyond 45 degrees), in an order that puts each
  // outcome after the others: an answer never depends on the thirds asked before it.
  const Eigen::Vector3d site(4014.316, -2072.943, 4487.702);
  const Sighting a = from_row({24651.0, 5.92068272, -0.15743277, site});
  const Sighting b = from_row({24653.0, 5.89280926, -0.13676422, {4014.618, -2072.357, 4487.702}});
  const Sighting refused = from_row({24657.0, 5.83586805, -0.09613467, {4015.222, -2071.186, 4487.702}});
  Sighting passed = b;  // the pair's own motion carried on
  passed.time = 24655.0;
  passed.line = (2.0 * b.line - a.line).normalized();
  Sighting shared = refused;
  shared.time = b.time;
  Sighting nan = refused;
  nan.site.y() = std::numeric_limits<double>::quiet_NaN();
  Sighting far = refused;
  far.line = b.line.unitOrthogonal();
  const OrbitMotionFrom from(a, b);
  const std::array<Sighting, 8> thirds{refused, passed, shared, refused, nan, passed, far, refused};
  const std::array<bool, 8> expected{false, true, true, false, true, true, true, false};
  for (std::size_t i = 0; i < thirds.size(); ++i) {
    EXPECT_EQ(from(thirds[i]), expected[i]) << i;
    EXPECT_EQ(from(thirds[i]), movable_in_earth_orbit(a, b, thirds[i])) << i;
  }
  // A pair that cannot be read passes every third.
  Sighting unread = b;
  unread.slack = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(OrbitMotionFrom(a, unread)(refused));
}

}  // namespace
