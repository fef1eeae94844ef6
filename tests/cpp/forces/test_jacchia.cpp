// Jacchia 1971 and JB2008: the JB2008 reference run, a fixed-index point, the defaults without
// space weather, the lookups with it, and the profile's joins.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "forces/atmosphere/atmosphere_model.hpp"
#include "forces/atmosphere/jacchia/dtsub.hpp"
#include "forces/atmosphere/jacchia/models.hpp"
#include "forces/atmosphere/jacchia/profile.hpp"
#include "eop_fixtures.hpp"

namespace {

namespace bodies = nv::bodies;
constexpr double DEG = std::numbers::pi / 180.0;

std::string data_path(const char* name) { return std::string(NORVANE_TEST_DATA) + "/atmosphere/" + name; }

// The reference run's indices, Sun direction and epoch (from its header).
constexpr double RUN_MJD = 57949.79606;
constexpr double RUN_DOY = 196.79606;
const nv::eop::SolarIndices kRunIndices{94, 76, 68, 65, 86, 76, 90, 84};
constexpr double RUN_DTC = 24.0;

// The hour angle the reference took from the Sun's right ascension, as a local solar time.
double run_local_time(double lon_deg) {
  const double jd = RUN_MJD + 2400000.5;
  const double gmst = std::fmod(280.46061837 + 360.98564736629 * (jd - 2451545.0), 360.0);
  const double hour_angle = std::fmod(gmst + lon_deg - 2.0129 / DEG + 720.0, 360.0);
  return std::fmod(12.0 + hour_angle / 15.0, 24.0);
}

// The reference densities within 1.5% everywhere (0.5% on average), and its exospheric
// temperature (before the height correction) within 0.6 K, with the run's Sun direction.
TEST(Jb2008, ReferenceRun) {
  std::ifstream in(data_path("jb2008_reference_output.txt"));
  std::string line;
  int rows = 0;
  double sum = 0.0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double z, lon, lat, tinf, temp, rho;
    ASSERT_TRUE(fields >> z >> lon >> lat >> tinf >> temp >> rho) << line;
    bodies::JacchiaGeometry g;
    g.day_of_year = RUN_DOY;
    g.latitude = lat * DEG;
    g.declination = 0.3734;
    g.utc_mjd = RUN_MJD;
    g.local_solar_time_h = run_local_time(lon);
    const auto r = bodies::jb2008_evaluate(z, g, kRunIndices, RUN_DTC);
    if (z > 2500.0) {
      EXPECT_EQ(r.density, 0.0);
      continue;
    }
    const double err = std::fabs(r.density / rho - 1.0);
    EXPECT_LT(err, 0.015) << line;
    sum += err;
    ++rows;
    const double correction =
        nv::bodies::jacchia::jb2008_temperature_correction(94.0, g.local_solar_time_h, g.latitude, z);
    EXPECT_NEAR(r.exospheric_temperature_k - correction, tinf, 0.6) << line;
    EXPECT_NEAR(r.temperature_k, temp, 0.6) << line;
  }
  EXPECT_GT(rows, 900);
  EXPECT_LT(sum / rows, 0.005);
}

// The reference placed the Sun by its ephemeris (true hour angle and declination); the model
// takes mean local time and the declination formula, which moves Tinf by about 2 K here.
TEST(Jb2008, FixedIndexPoint) {
  // 2023-01-01 10:00 UTC, 0 deg, 0 deg, 500 km, every index 100, DTC 85 K.
  bodies::DensityQuery q;
  q.epoch = nv::ModifiedJulianDate(59945, 36000LL * 1000000000LL, nv::TimeSystem::UTC);
  q.altitude = 500.0;
  const auto g = bodies::jacchia_geometry(q);
  EXPECT_NEAR(g.day_of_year, 1.0 + 10.0 / 24.0, 1e-12);
  EXPECT_NEAR(g.local_solar_time_h, 10.0, 1e-12);
  const auto r = bodies::jb2008_evaluate(500.0, g, {100, 100, 100, 100, 100, 100, 100, 100}, 85.0);
  EXPECT_NEAR(r.density / 3.52089e-13, 1.0, 0.02);
  EXPECT_NEAR(r.exospheric_temperature_k, 924.79, 3.0);
  EXPECT_NEAR(r.temperature_k, 923.19, 3.0);
}

TEST(Jb2008, SpaceWeatherFromTheTables) {
  use_test_eop_tables();
  bodies::DensityQuery q;
  q.epoch =
      nv::ModifiedJulianDate::normalized(57949, static_cast<std::int64_t>(0.79606 * 86400e9), nv::TimeSystem::UTC);
  q.altitude = 420.0;
  q.latitude = 30.0;
  q.longitude = 90.0;
  const double quiet = bodies::jb2008_density(q);
  bodies::JacchiaGeometry g = bodies::jacchia_geometry(q);
  EXPECT_EQ(quiet, bodies::jb2008_evaluate(420.0, g, {70, 70, 70, 70, 70, 70, 70, 70}, 0.0).density);
  q.fidelity = true;
  // The tables hold the reference run's indices (interpolated to the day fraction), so the
  // density is close to the run's own at this point.
  const double with_tables = bodies::jb2008_density(q);
  const double run = bodies::jb2008_evaluate(420.0, g, kRunIndices, RUN_DTC).density;
  EXPECT_NEAR(with_tables / run, 1.0, 0.03);
  EXPECT_GT(std::fabs(with_tables / quiet - 1.0), 0.05);
  // Before the tables: the defaults again.
  q.epoch = nv::ModifiedJulianDate(50000, 0, nv::TimeSystem::UTC);
  g = bodies::jacchia_geometry(q);
  EXPECT_EQ(bodies::jb2008_density(q),
            bodies::jb2008_evaluate(420.0, g, {70, 70, 70, 70, 70, 70, 70, 70}, 0.0).density);
}

TEST(JacchiaRoberts, DefaultsAndSpaceWeather) {
  use_test_eop_tables();
  bodies::DensityQuery q;
  q.altitude = 400.0;
  q.latitude = -20.0;
  q.longitude = 45.0;
  const auto g = bodies::jacchia_geometry(q);
  EXPECT_EQ(g.day_of_year, 172.0);
  EXPECT_EQ(g.local_solar_time_h, 15.0);
  EXPECT_EQ(g.utc_mjd, 36204.0);
  EXPECT_EQ(bodies::jacchia_roberts_density(q), bodies::jacchia_roberts_evaluate(400.0, g, 150, 150, 1).density);
  const double quiet = bodies::jacchia_roberts_density(q);
  EXPECT_GT(quiet, 1e-12);
  EXPECT_LT(quiet, 1e-11);
  q.utc_mjd = 57760.5;
  q.fidelity = true;
  EXPECT_NE(bodies::jacchia_roberts_density(q), quiet);
}

TEST(Jacchia, RangeAndLimits) {
  for (auto* density : {&bodies::jacchia_roberts_density, &bodies::jb2008_density}) {
    bodies::DensityQuery q;
    q.altitude = 89.999;
    EXPECT_EQ(density(q), 0.0);
    q.altitude = 2500.001;
    EXPECT_EQ(density(q), 0.0);
    q.altitude = 90.0;  // the fixed 90 km density, moved a few percent by the seasonal terms
    EXPECT_GT(density(q), 2.5e-6);
    EXPECT_LT(density(q), 4e-6);
    q.altitude = 2500.0;
    EXPECT_GT(density(q), 0.0);
  }
}

TEST(JacchiaProfile, MixingRegionAndJoins) {
  using namespace nv::bodies::jacchia;
  // At 105 km and below hydrogen is e^-25 of helium.
  for (double z : {90.0, 100.0, 105.0}) {
    const auto p = jacchia_profile(z, 900.0);
    EXPECT_NEAR(p.log_number_density[kH], p.log_number_density[kHe] - 25.0, 1e-12) << z;
  }
  // The mixing and diffusion regions and the two hydrogen branches join at 105 and 500 km.
  for (double join : {105.0, 500.0}) {
    const auto below = jacchia_profile(join - 1e-9, 1000.0);
    const auto above = jacchia_profile(join + 1e-9, 1000.0);
    for (int i = 0; i < kSpeciesCount; ++i) {
      if (join == 105.0 && i == kH) continue;  // hydrogen switches to its diffusive profile above 105 km
      EXPECT_NEAR(above.log_number_density[i], below.log_number_density[i], 1e-6) << join << " " << i;
    }
  }
  // The high-altitude factor joins at 1000 and 1500 km and the temperature correction at its
  // band edges.
  bodies::JacchiaGeometry g;
  for (double z : {1000.0, 1500.0}) {
    const double below = bodies::jacchia_roberts_evaluate(z - 1e-7, g, 150, 150, 1).density;
    const double above = bodies::jacchia_roberts_evaluate(z + 1e-7, g, 150, 150, 1).density;
    EXPECT_NEAR(above / below, 1.0, 1e-6) << z;
  }
  for (double z : {120.0, 200.0, 240.0, 300.0, 600.0, 800.0}) {
    EXPECT_NEAR(jb2008_temperature_correction(150.0, 15.0, 0.3, z - 1e-9),
                jb2008_temperature_correction(150.0, 15.0, 0.3, z + 1e-9), 1e-5)
        << z;
  }
}

// The bulge follows the sub-solar latitude: with latitude and declination of opposite signs
// theta uses their signed sum, so mirroring both leaves the exospheric temperature unchanged.
TEST(Jacchia, BulgeFollowsSubSolarLatitude) {
  bodies::JacchiaGeometry north, south;
  north.latitude = 0.4;
  north.declination = -0.3;
  south.latitude = -0.4;
  south.declination = 0.3;
  north.local_solar_time_h = south.local_solar_time_h = 14.0;
  const auto a = bodies::jb2008_evaluate(400.0, north, kRunIndices, 0.0);
  const auto b = bodies::jb2008_evaluate(400.0, south, kRunIndices, 0.0);
  EXPECT_NEAR(a.exospheric_temperature_k, b.exospheric_temperature_k, 1e-9);
  bodies::JacchiaGeometry same = north;
  same.declination = 0.3;
  EXPECT_GT(bodies::jb2008_evaluate(400.0, same, kRunIndices, 0.0).exospheric_temperature_k,
            a.exospheric_temperature_k);
}

TEST(AtmosphereRegistry, JacchiaEntries) {
  EXPECT_EQ((*bodies::atmosphere_model(nv::DragModel::JacchiaRoberts71))->name, "JacchiaRoberts71");
  EXPECT_EQ((*bodies::atmosphere_model(nv::DragModel::JacchiaBowman2008))->name, "JacchiaBowman2008");
}

}  // namespace
