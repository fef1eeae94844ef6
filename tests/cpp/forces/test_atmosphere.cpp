// Atmosphere density models: the NRLMSISE-00 routine against the standard check cases and an
// independent implementation, its units and switches, its space-weather inputs, the
// exponential atmosphere, the shared space-weather terms and the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forces/atmosphere/atmosphere_model.hpp"
#include "forces/atmosphere/exponential.hpp"
#include "forces/atmosphere/nrlmsise/density.hpp"
#include "forces/atmosphere/nrlmsise/coefficients.hpp"
#include "forces/atmosphere/nrlmsise/inputs.hpp"
#include "forces/atmosphere/nrlmsise/model.hpp"
#include "forces/atmosphere/space_weather_terms.hpp"
#include "eop_fixtures.hpp"

namespace {

namespace bodies = nv::bodies;
namespace msis = nv::bodies::nrlmsise;

std::vector<std::vector<std::string>> csv_rows(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA) + "/atmosphere/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("case", 0) == 0) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

double relative_error(double got, double want) {
  if (std::fabs(want) < 1e-30) return std::fabs(got) < 1e-30 ? 0.0 : 1.0;
  return std::fabs(got / want - 1.0);
}

// The published check cases: every species, both temperatures, in CGS units with daily Ap
// (cases 16 and 17 with the ap history).
TEST(Nrlmsise, StandardCheckCases) {
  const auto rows = csv_rows("nrlmsise00_test_cases_17.csv");
  ASSERT_EQ(rows.size(), 17u);
  for (const auto& v : rows) {
    msis::ModelInput in;
    in.day_of_year = std::stoi(v[1]);
    in.seconds_of_day = std::stod(v[2]);
    in.altitude_km = std::stod(v[3]);
    in.latitude_deg = std::stod(v[4]);
    in.longitude_deg = std::stod(v[5]);
    in.local_solar_time_h = std::stod(v[6]);
    in.f107a = std::stod(v[7]);
    in.f107 = std::stod(v[8]);
    in.ap_daily = std::stod(v[9]);
    msis::Switches sw = msis::Switches::daily_ap_cgs();
    if (!v[10].empty()) {
      in.ap_history.fill(100.0);
      sw.values[9] = -1.0;
    }
    const auto out = msis::evaluate(in, sw);
    for (int i = 0; i < 9; ++i) {
      EXPECT_LT(relative_error(out.densities[i], std::stod(v[12 + i])), 1e-6) << "case " << v[0] << " d" << i;
    }
    EXPECT_LT(relative_error(out.exospheric_temperature_k, std::stod(v[21])), 1e-6) << "case " << v[0];
    EXPECT_LT(relative_error(out.temperature_k, std::stod(v[22])), 1e-6) << "case " << v[0];
  }
}

// pymsis (version 0) at random points from -5 to 1000 km with the ap history. pymsis evaluates
// in single precision, and the rounding of the hydrostatic exponent grows with its size: the
// tolerance is 1e-5 relative plus 3e-6 per e-folding of the density below its sea-level value.
TEST(Nrlmsise, MatchesIndependentImplementation) {
  const auto rows = csv_rows("nrlmsise00_pymsis_reference.csv");
  ASSERT_GE(rows.size(), 2000u);
  const auto sw = msis::Switches::standard();
  double worst = 0.0;
  for (const auto& v : rows) {
    msis::ModelInput in;
    in.day_of_year = std::stoi(v[0]);
    in.seconds_of_day = std::stod(v[1]);
    in.altitude_km = std::stod(v[2]);
    in.latitude_deg = std::stod(v[3]);
    in.longitude_deg = std::stod(v[4]);
    in.local_solar_time_h = in.seconds_of_day / 3600.0 + in.longitude_deg / 15.0;
    in.f107 = std::stod(v[5]);
    in.f107a = std::stod(v[6]);
    in.ap_daily = std::stod(v[7]);
    for (int k = 0; k < 7; ++k) in.ap_history[k] = std::stod(v[7 + k]);
    const auto out = msis::evaluate(in, sw);
    const double want = std::stod(v[14]);
    const double tolerance = 1e-5 + 3e-6 * std::fabs(std::log(want / 1.225));
    const double err = relative_error(msis::mass_density_kg_m3(out, sw), want);
    worst = std::max(worst, err / tolerance);
    EXPECT_LT(err, tolerance) << "row at doy " << v[0] << " alt " << v[2];
    EXPECT_LT(relative_error(out.temperature_k, std::stod(v[15])), 2e-5) << "row at doy " << v[0] << " alt " << v[2];
  }
  RecordProperty("worst_error_over_tolerance", std::to_string(worst));
}

// Switch 0 changes the units of the number densities and of the model's own total, never the
// mass density the system uses.
TEST(Nrlmsise, MassDensityIsKilogramsPerCubicMetreWhateverTheUnitSwitch) {
  msis::ModelInput in;
  in.altitude_km = 400.0;
  in.latitude_deg = 60.0;
  in.longitude_deg = -70.0;
  in.seconds_of_day = 29000.0;
  in.local_solar_time_h = 16.0;
  msis::Switches cgs = msis::Switches::standard();
  cgs.values[0] = 0.0;
  const msis::Switches si = msis::Switches::standard();
  const auto a = msis::evaluate(in, cgs);
  const auto b = msis::evaluate(in, si);
  EXPECT_NEAR(b.densities[2] / a.densities[2], 1e6, 1e-3);
  // The model's own total: g/cm^3 under CGS, kg/m^3 under SI, so the number is 1000 times larger;
  // reading either as the other is the 1000x error mass_density_kg_m3 exists to prevent.
  EXPECT_NEAR(b.densities[5] / a.densities[5], 1000.0, 1e-9);
  const double rho_cgs = msis::mass_density_kg_m3(a, cgs);
  EXPECT_NEAR(msis::mass_density_kg_m3(b, si) / rho_cgs, 1.0, 1e-12);
  // Near 4e-12 kg/m^3 at 400 km (the standard case 1 total, 4.07e-15 g/cm^3, plus anomalous O).
  EXPECT_GT(rho_cgs, 3e-12);
  EXPECT_LT(rho_cgs, 6e-12);
}

TEST(Nrlmsise, DensityDefaultsAndRange) {
  bodies::DensityQuery q;
  q.altitude = 400.0;
  q.latitude = 10.0;
  q.longitude = 30.0;
  q.utc_mjd = 57760.25;
  // Without fidelity the indices are the quiet defaults even when the query carries others.
  q.nrlmsise = bodies::NrlmsiseIndices{200.0, 210.0, 50.0, {50, 50, 50, 50, 50, 50, 50}};
  const double quiet = bodies::nrlmsise_density(q);
  q.nrlmsise = bodies::NrlmsiseIndices{};
  q.fidelity = true;
  EXPECT_EQ(bodies::nrlmsise_density(q), quiet);
  q.nrlmsise = bodies::NrlmsiseIndices{200.0, 210.0, 50.0, {50, 50, 50, 50, 50, 50, 50}};
  EXPECT_GT(bodies::nrlmsise_density(q), 1.5 * quiet);

  bodies::DensityQuery top;
  top.altitude = 1500.0;
  EXPECT_EQ(bodies::nrlmsise_density(top), 0.0);
  top.altitude = 1499.9;
  EXPECT_GT(bodies::nrlmsise_density(top), 0.0);
  EXPECT_LT(bodies::nrlmsise_density(top), 1e-13);
  top.altitude = -1.0;  // below the ground the lowest spline segment extrapolates
  const double below = bodies::nrlmsise_density(top);
  top.altitude = 0.0;
  EXPECT_GT(below, bodies::nrlmsise_density(top));
  EXPECT_LT(below, 1.4);
}

// The profile is continuous across its spline nodes. Three joins of the published model are
// not, by design: at 72.5 km the species that only the thermosphere carries (O, H, N,
// anomalous O) stop and the gradient expansion is dropped (a small step in the mixed species);
// the exospheric-temperature expansion is dropped below its lower boundary (pdl[1][15] km);
// and the lower-thermosphere node temperatures freeze above 300 km.
TEST(Nrlmsise, ContinuityAcrossInternalBoundaries) {
  const auto sw = msis::Switches::standard();
  auto pair_at = [&](double h) {
    msis::ModelInput in;
    in.latitude_deg = 45.0;
    in.longitude_deg = 30.0;
    in.local_solar_time_h = 14.0;
    in.altitude_km = h - 1e-7;
    const auto below = msis::evaluate(in, sw);
    in.altitude_km = h + 1e-7;
    return std::make_pair(below, msis::evaluate(in, sw));
  };
  for (double node : {10.0, 32.5, 45.0, 90.0, 100.0, 110.0}) {
    const auto [below, above] = pair_at(node);
    EXPECT_LT(relative_error(msis::mass_density_kg_m3(above, sw), msis::mass_density_kg_m3(below, sw)), 1e-6) << node;
    EXPECT_LT(relative_error(above.temperature_k, below.temperature_k), 1e-6) << node;
  }
  {
    const auto [below, above] = pair_at(72.5);
    for (int i : {0, 2, 3, 4}) EXPECT_LT(relative_error(above.densities[i], below.densities[i]), 0.01) << i;
    EXPECT_EQ(below.densities[1], 0.0);
    EXPECT_GT(above.densities[1], 0.0);
  }
  for (double join : {msis::pdl[1][15], 300.0}) {
    const auto [below, above] = pair_at(join);
    const double step = relative_error(msis::mass_density_kg_m3(above, sw), msis::mass_density_kg_m3(below, sw));
    EXPECT_GT(step, 0.0) << join;
    EXPECT_LT(step, 0.05) << join;
  }
}

// One model evaluation per thread at a time, each with its own seasonal memo: results do not
// depend on what other threads evaluate concurrently.
TEST(Nrlmsise, ReentrantAcrossThreads) {
  const auto sw = msis::Switches::standard();
  auto run = [&](int seed, std::vector<double>& out) {
    for (int i = 0; i < 400; ++i) {
      msis::ModelInput in;
      in.day_of_year = 1 + (seed * 37 + i * 11) % 365;
      in.altitude_km = 50.0 + (i * 7) % 900;
      in.latitude_deg = -80.0 + (i * 13) % 160;
      out.push_back(msis::mass_density_kg_m3(msis::evaluate(in, sw), sw));
    }
  };
  std::vector<std::vector<double>> serial(4), parallel(4);
  for (int t = 0; t < 4; ++t) run(t, serial[t]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { run(t, parallel[t]); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(serial, parallel);
}

TEST(NrlmsiseInputs, BuildInterpolateAndLookupAgree) {
  use_test_eop_tables();
  // The fixture's space weather starts at MJD 57754 (2017-01-01): 57 hours of history are
  // missing before 57756.375.
  EXPECT_FALSE(bodies::NrlmsiseInputs::build_for_epoch(57755.5).valid);
  const double x = 57760.0 + 4.5 / 24.0;
  const auto inputs = bodies::NrlmsiseInputs::build_for_epoch(x);
  ASSERT_TRUE(inputs.valid);
  EXPECT_EQ(inputs.day, 57760);
  EXPECT_EQ(inputs.bin, 1);
  EXPECT_TRUE(inputs.covers(x + 1.0 / 24.0));
  EXPECT_FALSE(inputs.covers(57760.0 + 2.9999 / 24.0));
  EXPECT_FALSE(inputs.covers(57760.0 + 6.0 / 24.0));
  EXPECT_EQ(bodies::three_hour_bin(57760.0 + 3.0 / 24.0), 1);

  // The cheap interpolation and the density's own per-call lookups give the same indices.
  for (double y : {x, x + 0.7 / 24.0}) {
    bodies::DensityQuery q;
    q.altitude = 350.0;
    q.utc_mjd = y;
    q.fidelity = true;
    const double own = bodies::nrlmsise_density(q);
    q.nrlmsise = inputs.interpolate_at(y);
    EXPECT_NEAR(bodies::nrlmsise_density(q) / own, 1.0, 1e-12);
    const auto& ind = *q.nrlmsise;
    EXPECT_EQ(ind.ap[0], ind.ap_daily);
  }
  // Space weather changes the answer: the fixture is not the quiet default.
  bodies::DensityQuery q;
  q.altitude = 350.0;
  q.utc_mjd = x;
  const double quiet = bodies::nrlmsise_density(q);
  q.fidelity = true;
  EXPECT_NE(bodies::nrlmsise_density(q), quiet);
  // Before the table the density falls back to the defaults.
  q.utc_mjd = 50000.0;
  EXPECT_EQ(bodies::nrlmsise_density(q), [&] {
    bodies::DensityQuery d = q;
    d.fidelity = false;
    return bodies::nrlmsise_density(d);
  }());
}

TEST(SpaceWeatherTerms, ApToKp) {
  const std::pair<double, double> cases[] = {
      {0, 0}, {-3, 0}, {2, 0.333}, {5, 1.333}, {1, 0.1665}, {10, 2.4443333333}, {350, 8.8335}, {400, 9}, {1000, 9}};
  for (const auto& [ap, kp] : cases) EXPECT_NEAR(bodies::ap_to_kp(ap), kp, 1e-9) << ap;
}

TEST(SpaceWeatherTerms, ExosphericTemperature) {
  use_test_eop_tables();
  bodies::DensityQuery q;
  q.utc_mjd = 57760.5;
  EXPECT_EQ(bodies::JacchiaRoberts::exospheric_temperature(q), 893.08);
  q.fidelity = true;
  const auto rec = nv::eop::space_weather_at(57760.5);
  ASSERT_TRUE(rec.has_value());
  const double kp = bodies::ap_to_kp(rec->ap5);  // 12-15 UT
  EXPECT_DOUBLE_EQ(bodies::JacchiaRoberts::exospheric_temperature(q),
                   379.0 + 3.24 * rec->f107a + 1.3 * (rec->f107 - rec->f107a) + 28.0 * kp + 0.03 * std::exp(kp));
  q.utc_mjd.reset();  // no date: the quiet value
  EXPECT_EQ(bodies::JacchiaRoberts::exospheric_temperature(q), 893.08);
}

TEST(Exponential, BandsAndLimits) {
  bodies::DensityQuery q;
  const std::pair<double, double> cases[] = {
      {400.0, 3.725e-12}, {-5.0, 1.225}, {0.0, 1.225},    {999.9, 5.245e-15 * std::exp(-99.9 / 181.05)},
      {1000.0, 0.0},      {2000.0, 0.0}, {25.0, 3.899e-2}};
  for (const auto& [h, rho] : cases) {
    q.altitude = h;
    EXPECT_DOUBLE_EQ(bodies::exponential_density(q), rho) << h;
  }
}

TEST(Exponential, TemperatureCorrection) {
  use_test_eop_tables();
  bodies::DensityQuery q;
  q.altitude = 600.0;
  q.utc_mjd = 57760.5;
  const double quiet = bodies::exponential_density(q);
  q.fidelity = true;
  const double t = bodies::JacchiaRoberts::exospheric_temperature(q);
  const double m = 16.0 - 8.0 * 100.0 / 500.0;
  EXPECT_DOUBLE_EQ(bodies::exponential_density(q),
                   quiet * std::exp((1.0 / 893.08 - 1.0 / t) * 480.0 * 1000.0 * m * 9.80665 / 8314.32));
  q.altitude = 120.0;  // no correction at or below 120 km
  q.fidelity = false;
  const double low = bodies::exponential_density(q);
  q.fidelity = true;
  EXPECT_EQ(bodies::exponential_density(q), low);
}

TEST(AtmosphereRegistry, EntriesByDragModel) {
  EXPECT_EQ(bodies::atmosphere_model(nv::DragModel::Ballistic), nullptr);
  const auto* e = *bodies::atmosphere_model(nv::DragModel::Exponential);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "Exponential");
  EXPECT_EQ(e, &bodies::exponential_atmosphere());
  const auto* n = *bodies::atmosphere_model(nv::DragModel::NRLMSISE00);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->name, "NRLMSISE00");
  // The altitude-only context gives NRLMSISE-00 its defaults.
  msis::ModelInput in;
  in.altitude_km = 300.0;
  const auto sw = msis::Switches::standard();
  EXPECT_DOUBLE_EQ(bodies::altitude_only_density(*n, 300.0), msis::mass_density_kg_m3(msis::evaluate(in, sw), sw));
}

// Without its density table Harris-Priester would evaluate to no drag at all: the registry
// refuses it instead, with the one text every selection reports.
TEST(AtmosphereRegistry, HarrisPriesterIsRefusedWithItsMissingTable) {
  const auto entry = bodies::atmosphere_model(nv::DragModel::HarrisPriester);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(),
            "DragModel.HarrisPriester is not available: its 50 x 15 Harris-Priester density table is not supplied");
  EXPECT_EQ(bodies::harris_priester_atmosphere().error(), entry.error());
}

}  // namespace
