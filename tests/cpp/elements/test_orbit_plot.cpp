// Orbit-plot snapshots and the geodetic inversion behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include <erfa.h>

#include "elements/geodetic.hpp"
#include "eop_fixtures.hpp"
#include "elements/orbit_plot.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::ReferenceFrame;

// Compares the inversion with the ERFA routine on the same ellipsoid, for points on the surface,
// below it and far above it, then checks the polar axis by hand. There the longitude is undefined
// and the distance from the axis is zero, so the latitude must be exactly ±π/2.
TEST(Geodetic, MatchesErfaAndHandlesThePoles) {
  const CartesianVector points[] = {
      {6378.137, 0, 0}, {-1200.5, 6000.25, 2500.0}, {3000, -3000, -5500}, {20000, 35000, 1000}, {-6000, -0.5, -1}};
  for (const auto& p : points) {
    const auto g = nv::geodetic_from_itrf_position(p);
    double elong, phi, height;
    double xyz[3] = {p.x, p.y, p.z};
    // ERFA returns 0 only when it accepts the ellipsoid parameters; otherwise the reference values
    // could not be used.
    ASSERT_EQ(eraGc2gde(nv::WGS84_EQUATORIAL_RADIUS, nv::WGS84_FLATTENING, xyz, &elong, &phi, &height), 0);
    EXPECT_NEAR(g.latitude, phi, 1e-12);
    EXPECT_NEAR(g.longitude, elong, 1e-15);
    EXPECT_NEAR(g.altitude, height, 1e-9);
  }
  const auto equator = nv::geodetic_from_itrf_position({6378.137, 0, 0});
  EXPECT_NEAR(equator.altitude, 0.0, 1e-9);
  // The semi-minor axis, a(1 − f), about 6356.752 km.
  const double polar_radius = 6378.137 * (1 - nv::WGS84_FLATTENING);
  const auto north = nv::geodetic_from_itrf_position({0, 0, 6356.752314245179});
  EXPECT_EQ(north.latitude, std::numbers::pi / 2);
  EXPECT_NEAR(north.altitude, 0.0, 1e-9);
  // The Earth's centre counts as a point on the northern axis: latitude +π/2 and an altitude of
  // minus the polar radius.
  const auto centre = nv::geodetic_from_itrf_position({0, 0, 0});
  EXPECT_EQ(centre.latitude, std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(centre.altitude, -polar_radius);
  EXPECT_EQ(nv::geodetic_from_itrf_position({0, 0, -7000}).latitude, -std::numbers::pi / 2);
}

TEST(OrbitPlot, SnapshotColumnsAndFailures) {
  // An Earth-fixed state's elements are those of its TEME state: the Earth-orientation fixture.
  use_test_eop_tables();
  const nv::ModifiedJulianDate epoch(57750, 43'200'000'000'000, nv::TimeSystem::UTC);
  const CartesianState itrf{
      epoch, {7000.0, 100.0, 1200.0}, CartesianVector{0.2, 7.0, 1.0}, std::nullopt, ReferenceFrame::ITRF};
  auto row = nv::orbit_plot_state_from_cartesian(itrf);
  ASSERT_TRUE(row) << row.error().message();
  // Elements of an Earth-fixed state are taken after converting it to TEME, since its ITRF
  // velocity leaves out the Earth's rotation and would describe another orbit.
  auto elements = itrf.to_keplerian(nv::ORBIT_PLOT_MU);
  ASSERT_TRUE(elements);
  auto teme = itrf.to_reference_frame(ReferenceFrame::TEME, nv::PerformancePriority::Precision);
  ASSERT_TRUE(teme);
  // The equality is exact, so the conversion inside to_keplerian has to give the same bits as the
  // Precision one made here. A different choice there could break this line.
  EXPECT_EQ(elements->semi_major_axis, teme->to_keplerian(nv::ORBIT_PLOT_MU)->semi_major_axis);
  EXPECT_EQ(row->semi_major_axis, elements->semi_major_axis);
  // The radius comes from the position as given, with no rotation first, so it matches to the last
  // bit.
  EXPECT_EQ(row->radius, itrf.position.magnitude());
  EXPECT_DOUBLE_EQ(row->apogee_radius, elements->semi_major_axis * (1 + elements->eccentricity));
  EXPECT_DOUBLE_EQ(row->perigee_radius, elements->semi_major_axis * (1 - elements->eccentricity));
  EXPECT_EQ(row->latitude, nv::geodetic_from_itrf_position(itrf.position).latitude);
  EXPECT_EQ(row->epoch, epoch);

  nv::OrbitPlotData data;
  data.satellite_id = "25544";
  // Each push adds one entry to every column, and index i must mean the same epoch in all of them.
  // The same row is pushed twice to show that repeats are kept.
  nv::push_state_row_to_columns(data, *row);
  nv::push_state_row_to_columns(data, *row);
  EXPECT_EQ(data.epochs,
            (std::vector<std::string>{"2016-12-28T12:00:00.000000000Z", "2016-12-28T12:00:00.000000000Z"}));
  // A column added to OrbitPlotData should be listed here too, or a push that forgets to fill it
  // goes unnoticed.
  for (const auto* column :
       {&data.latitudes, &data.longitudes, &data.altitudes, &data.semi_major_axes, &data.eccentricities,
        &data.inclinations, &data.ascending_nodes, &data.radii, &data.apogee_radii, &data.perigee_radii}) {
    EXPECT_EQ(column->size(), 2u);
  }
  EXPECT_EQ(data.perigee_radii[1], row->perigee_radius);

  CartesianState origin = itrf;
  origin.position = {0, 0, 0};
  EXPECT_EQ(nv::orbit_plot_state_from_cartesian(origin).error().message(), "invalid state radius");
  CartesianState nan_state = itrf;
  // A NaN radius is neither positive nor zero, so the radius check must reject it explicitly or by
  // requiring a valid value. It gives the same message as a zero radius.
  nan_state.position.x = std::nan("");
  EXPECT_EQ(nv::orbit_plot_state_from_cartesian(nan_state).error().message(), "invalid state radius");
  CartesianState hyperbolic = itrf;
  // 15 km/s is well above the escape speed of about 10.6 km/s at this radius, and adding the
  // Earth's rotation, roughly 0.5 km/s here, does not change that.
  hyperbolic.velocity = CartesianVector{0, 15, 0};
  EXPECT_EQ(nv::orbit_plot_state_from_cartesian(hyperbolic).error().message(), "non-elliptic state is unsupported");
  CartesianState relative = itrf;
  relative.reference_frame = ReferenceFrame::RIC;
  EXPECT_EQ(nv::orbit_plot_state_from_cartesian(relative).error().message(),
            "orbital elements need an inertial or Earth-fixed state, not one in RIC: a RIC state is relative to "
            "another orbit");
}

// Covers the opposite case to the test above: an inertial input needs a rotation for its ground
// position but none for its orbital elements.
TEST(OrbitPlot, TemeStateIsPlacedThroughItrf) {
  use_test_eop_tables();
  const CartesianState teme{nv::ModifiedJulianDate(57750, 3'600'000'000'000, nv::TimeSystem::UTC),
                            {-4400.594, 5100.27, 1200.5},
                            CartesianVector{-3.1, -4.2, 5.3},
                            std::nullopt,
                            ReferenceFrame::TEME};
  auto row = nv::orbit_plot_state_from_cartesian(teme);
  ASSERT_TRUE(row) << row.error().message();
  // Latitude, longitude and altitude are compared exactly below, so the priority named here must
  // lead to the same bits as the conversion the snapshot makes.
  auto itrf = teme.to_reference_frame(ReferenceFrame::ITRF, nv::PerformancePriority::Balanced);
  ASSERT_TRUE(itrf);
  const auto g = nv::geodetic_from_itrf_position(itrf->position);
  EXPECT_EQ(row->latitude, g.latitude);
  EXPECT_EQ(row->longitude, g.longitude);
  EXPECT_EQ(row->altitude, g.altitude);
  // The orbit shape comes from the TEME state itself.
  EXPECT_EQ(row->inclination, teme.to_keplerian(nv::ORBIT_PLOT_MU)->inclination);
}
