// NRLMSISE-00 over many points at once: the vector kernels against the single-point model (a
// random sweep over the whole input space, a table of edge points, the lane bookkeeping of odd
// batch sizes, non-finite inputs), against the independent implementation's reference values,
// and the query-level entry against the single-query density.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "forces/atmosphere/nrlmsise/batch.hpp"
#include "forces/atmosphere/nrlmsise/density.hpp"
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"
#include "forces/atmosphere/nrlmsise/model.hpp"

// The kernel once more, with the library's exponential, logarithm, power, sine and cosine lane by
// lane: then its arithmetic is the single-point model's, bit for bit.
namespace nv::bodies::nrlmsise::detail {
const KernelTable& kernel_with_library_functions();
}
#define NV_MSIS_LIBRARY_ELEMENTARY
#define NV_MSIS_KERNEL_NS library_functions
#define NV_MSIS_KERNEL_TABLE kernel_with_library_functions
#include "forces/atmosphere/nrlmsise/detail/kernel_impl.inc"

namespace {

namespace msis = nv::bodies::nrlmsise;
namespace bodies = nv::bodies;

// The agreement the vector kernels reach with the single-point model: their exponentials,
// logarithms, powers and trigonometry are their own, each within one unit in the last place of
// the library's, and the hydrostatic exponents multiply those differences (about 99% of random
// points come out bit-identical; the largest difference over a million is about 5e-15).
constexpr double BATCH_TOLERANCE = 6e-15;

std::vector<const msis::detail::KernelTable*> kernels() {
  std::vector<const msis::detail::KernelTable*> out;
  for (const char* name : {"baseline", "avx2"})
    if (const auto* k = msis::detail::kernel_named(name)) out.push_back(k);
  return out;
}

double scalar_density(const msis::ModelInput& in, const msis::Switches& sw) {
  return msis::mass_density_kg_m3(msis::evaluate(in, sw), sw);
}

// 0 when both are NaN: the model itself breaks down at a few storm-time points near 112 km, and
// the batch must break down there too, not invent a value.
double relative_difference(double got, double want) {
  if (std::isnan(want)) return std::isnan(got) ? 0.0 : 1.0;
  if (want == 0.0) return got == 0.0 ? 0.0 : 1.0;
  return std::fabs(got - want) / std::fabs(want);
}

double wrap_hours(double h) {
  h = std::fmod(h, 24.0);
  return h < 0.0 ? h + 24.0 : h;
}

// Random points over the model's whole domain as the system feeds it: 0 to 1000 km, every
// latitude, longitude, time of day and day of year, quiet to extreme flux and activity.
std::vector<msis::ModelInput> random_points(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> alt(0.0, 1000.0), lat(-90.0, 90.0), lon(-180.0, 180.0), sec(0.0, 86400.0),
      flux(60.0, 350.0), ap(0.0, 400.0);
  std::vector<msis::ModelInput> points(n);
  for (auto& in : points) {
    in.day_of_year = 1 + static_cast<int>(rng() % 366);
    in.seconds_of_day = sec(rng);
    in.altitude_km = alt(rng);
    in.latitude_deg = lat(rng);
    in.longitude_deg = lon(rng);
    in.local_solar_time_h = wrap_hours(in.seconds_of_day / 3600.0 + in.longitude_deg / 15.0);
    in.f107 = flux(rng);
    in.f107a = flux(rng);
    for (double& a : in.ap_history) a = ap(rng);
    in.ap_daily = in.ap_history[0];
  }
  return points;
}

// A million random points, half with the ap history (switch 9 = -1) and half with the daily Ap
// alone, through the kernel the processor runs; every other build gives the very same bits (no
// fused multiply-adds anywhere), checked on the first hundred thousand.
TEST(NrlmsiseBatch, RandomSweepAgreesWithTheSinglePointModel) {
  msis::Switches daily = msis::Switches::standard();
  daily.values[9] = 1.0;
  std::uint64_t seed = 2026;
  const auto& best = msis::detail::kernel_best();
  for (const auto& sw : {msis::Switches::standard(), daily}) {
    const char* mode = sw.values[9] < 0 ? "ap history" : "daily Ap";
    const auto points = random_points(500000, seed++);
    std::vector<double> batch(points.size());
    msis::detail::mass_density_batch_with(best, points, sw, batch);
    double worst = 0.0;
    std::size_t worst_at = 0, identical = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double want = scalar_density(points[i], sw);
      const double d = relative_difference(batch[i], want);
      identical += batch[i] == want || (std::isnan(want) && std::isnan(batch[i]));
      if (d > worst) {
        worst = d;
        worst_at = i;
      }
    }
    std::printf("%s, %s: worst relative difference %.3g at %.3f km, %.2f%% bit-identical\n", best.name, mode, worst,
                points[worst_at].altitude_km, 100.0 * identical / points.size());
    EXPECT_LT(worst, BATCH_TOLERANCE) << best.name << ", " << mode << ", point " << worst_at;
    const std::size_t checked = 100000;
    for (const auto* kernel : kernels()) {
      if (kernel == &best) continue;
      std::vector<double> other(checked);
      msis::detail::mass_density_batch_with(*kernel, std::span(points).first(checked), sw, other);
      for (std::size_t i = 0; i < checked; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(other[i]), std::bit_cast<std::uint64_t>(batch[i])) << kernel->name << i;
    }
  }
}

// Every operation of the kernel but its elementary functions repeats the single-point model's in
// the same order: with the library's functions it gives the very same bits, over random points
// of both geomagnetic modes, all switches 1 and the CGS units.
TEST(NrlmsiseBatch, KernelArithmeticIsTheSinglePointModels) {
  const auto& kernel = msis::detail::kernel_with_library_functions();
  msis::Switches daily = msis::Switches::daily_ap_cgs();
  msis::Switches history = msis::Switches::standard();
  std::uint64_t seed = 31;
  for (const auto& sw : {history, daily}) {
    const auto points = random_points(100000, seed++);
    std::vector<double> batch(points.size());
    msis::detail::mass_density_batch_with(kernel, points, sw, batch);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double want = scalar_density(points[i], sw);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(batch[i])) << i;
      } else {
        ASSERT_EQ(batch[i], want) << "point " << i << " at " << points[i].altitude_km << " km";
      }
    }
  }
}

// Points at the edges of the model's branches and of the inputs, one batch holding them all.
TEST(NrlmsiseBatch, EdgePointsAgreeWithTheSinglePointModel) {
  struct Case {
    const char* what;
    double alt, lat, lon, sec, f107, f107a, ap;
    int doy;
  };
  const Case cases[] = {
      {"ground", 0.0, 20.0, 30.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"below the mixing floor", -5.0, 20.0, 30.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"just below 72.5 km", 72.49999, 20.0, 30.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"72.5 km", 72.5, 20.0, 30.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"just above 72.5 km", 72.50001, 20.0, 30.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"turbopause", 105.0, -35.0, -60.0, 1000.0, 150.0, 150.0, 4.0, 80},
      {"spline join", 123.435, 10.0, 100.0, 3600.0, 150.0, 150.0, 4.0, 200},
      {"N2 mixing limit", 160.0, 45.0, 0.0, 0.0, 150.0, 150.0, 4.0, 1},
      {"He mixing limit", 200.0, 45.0, 0.0, 0.0, 150.0, 150.0, 4.0, 1},
      {"lower-thermosphere limit", 300.0, -45.0, 0.0, 86399.999, 150.0, 150.0, 4.0, 366},
      {"N mixing limit", 450.0, 60.0, 90.0, 50000.0, 150.0, 150.0, 4.0, 300},
      {"1000 km", 1000.0, 0.0, 0.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"just below 1500 km", 1499.999, 0.0, 0.0, 43200.0, 150.0, 150.0, 4.0, 172},
      {"north pole", 400.0, 90.0, 0.0, 20000.0, 150.0, 150.0, 4.0, 172},
      {"south pole", 400.0, -90.0, 77.0, 20000.0, 150.0, 150.0, 4.0, 355},
      {"date line east", 400.0, 10.0, 180.0, 70000.0, 150.0, 150.0, 4.0, 10},
      {"date line west", 400.0, 10.0, -180.0, 70000.0, 150.0, 150.0, 4.0, 10},
      {"longitude past 180", 400.0, 10.0, 359.9, 70000.0, 150.0, 150.0, 4.0, 10},
      {"solar minimum, quiet", 400.0, 30.0, 45.0, 10000.0, 60.0, 60.0, 0.0, 120},
      {"solar maximum, storm", 400.0, 30.0, 45.0, 10000.0, 400.0, 350.0, 400.0, 120},
      {"storm at 800 km", 800.0, -70.0, -120.0, 80000.0, 300.0, 250.0, 300.0, 250},
      {"storm at 120 km", 120.0, -70.0, -120.0, 80000.0, 300.0, 250.0, 300.0, 250},
  };
  std::vector<msis::ModelInput> points;
  for (const Case& c : cases) {
    msis::ModelInput in;
    in.altitude_km = c.alt;
    in.latitude_deg = c.lat;
    in.longitude_deg = c.lon;
    in.seconds_of_day = c.sec;
    in.local_solar_time_h = wrap_hours(c.sec / 3600.0 + c.lon / 15.0);
    in.f107 = c.f107;
    in.f107a = c.f107a;
    in.ap_daily = c.ap;
    in.ap_history.fill(c.ap);
    in.day_of_year = c.doy;
    points.push_back(in);
  }
  const auto sw = msis::Switches::standard();
  for (const auto* kernel : kernels()) {
    std::vector<double> batch(points.size());
    msis::detail::mass_density_batch_with(*kernel, points, sw, batch);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double want = scalar_density(points[i], sw);
      ASSERT_GT(want, 0.0) << cases[i].what;
      EXPECT_LT(relative_difference(batch[i], want), BATCH_TOLERANCE) << kernel->name << ": " << cases[i].what;
      // The single-point model itself below 72.5 km.
      if (points[i].altitude_km < 72.5) {
        EXPECT_EQ(batch[i], want) << cases[i].what;
      }
    }
  }
}

// Batches of 0, 1, 3 and 17 points (empty, partial groups, groups plus a remainder): every point
// gets the density it gets alone, nothing is written past the inputs, and mixing in points the
// kernel does not take moves nobody's lane.
TEST(NrlmsiseBatch, OddSizesAndMixedPointsKeepEachPointsResult) {
  auto points = random_points(17, 7);
  points[2].altitude_km = 30.0;  // the single-point model's own
  points[9].altitude_km = 50.0;
  const auto sw = msis::Switches::standard();
  std::vector<double> alone(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    msis::mass_density_batch(std::span(points).subspan(i, 1), sw, std::span(alone).subspan(i, 1));
    EXPECT_LT(relative_difference(alone[i], scalar_density(points[i], sw)), BATCH_TOLERANCE) << i;
  }
  for (std::size_t n : {0u, 1u, 3u, 17u}) {
    std::vector<double> out(n + 2, -1.0);
    msis::mass_density_batch(std::span(points).first(n), sw, out);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], alone[i]) << "batch of " << n << ", point " << i;
    EXPECT_EQ(out[n], -1.0);
    EXPECT_EQ(out[n + 1], -1.0);
  }
  // An output shorter than the inputs bounds the work.
  std::vector<double> short_out(2, -1.0);
  msis::mass_density_batch(points, sw, short_out);
  EXPECT_EQ(short_out[0], alone[0]);
  EXPECT_EQ(short_out[1], alone[1]);
}

// NaN and infinite inputs give what the single-point model gives, and do not disturb the points
// evaluated beside them.
TEST(NrlmsiseBatch, NonFiniteInputsBehaveLikeTheSinglePointModel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto points = random_points(12, 99);
  for (auto& p : points) p.altitude_km = 200.0 + p.altitude_km / 2.0;
  points[0].altitude_km = nan;
  points[1].latitude_deg = nan;
  points[2].longitude_deg = nan;
  points[3].f107 = nan;
  points[4].ap_history[3] = nan;
  points[5].seconds_of_day = inf;
  points[6].altitude_km = inf;
  points[7].local_solar_time_h = -inf;
  const auto sw = msis::Switches::standard();
  std::vector<double> batch(points.size());
  msis::mass_density_batch(points, sw, batch);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double want = scalar_density(points[i], sw);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(batch[i])) << i;
    } else if (i < 8) {
      EXPECT_EQ(batch[i], want) << i;
    } else {
      EXPECT_LT(relative_difference(batch[i], want), BATCH_TOLERANCE) << i;
    }
  }
}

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

// The independent implementation's densities (-5 to 1000 km, ap history), through the batch, at
// the tolerance the single-point model meets them with.
TEST(NrlmsiseBatch, MatchesIndependentImplementation) {
  const auto rows = csv_rows("nrlmsise00_pymsis_reference.csv");
  ASSERT_GE(rows.size(), 2000u);
  std::vector<msis::ModelInput> points;
  std::vector<double> want;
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
    points.push_back(in);
    want.push_back(std::stod(v[14]));
  }
  std::vector<double> got(points.size());
  msis::mass_density_batch(points, msis::Switches::standard(), got);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double tolerance = 1e-5 + 3e-6 * std::fabs(std::log(want[i] / 1.225));
    EXPECT_LT(std::fabs(got[i] / want[i] - 1.0), tolerance) << "row " << i << " alt " << points[i].altitude_km;
  }
}

// The query-level entry: the single-query density of each query (0 from 1500 km up and for a NaN
// altitude, the defaults without fidelity, the query's own indices with it), in blocks larger
// than one.
TEST(NrlmsiseBatch, QueriesAgreeWithTheSingleQueryDensity) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> alt(-10.0, 1600.0), lat(-90.0, 90.0), lon(-180.0, 180.0), day(0.0, 1.0);
  std::vector<bodies::DensityQuery> queries(300);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto& q = queries[i];
    q.altitude = alt(rng);
    q.latitude = lat(rng);
    q.longitude = lon(rng);
    if (i % 3 != 0) q.utc_mjd = 60000.0 + day(rng);
    if (i % 2 == 0) {
      q.fidelity = true;
      q.nrlmsise = bodies::NrlmsiseIndices{180.0, 200.0, 30.0, {30, 25, 35, 40, 20, 15, 10}};
    }
  }
  queries[7].altitude = std::numeric_limits<double>::quiet_NaN();
  queries[8].altitude = 1500.0;
  std::vector<double> got(queries.size(), -1.0);
  bodies::nrlmsise_density_batch(queries, got);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const double want = bodies::nrlmsise_density(queries[i]);
    EXPECT_LT(relative_difference(got[i], want), BATCH_TOLERANCE) << i << " at " << queries[i].altitude << " km";
  }
  EXPECT_EQ(got[7], 0.0);
  EXPECT_EQ(got[8], 0.0);
}

}  // namespace

namespace {

std::int64_t ulps_apart(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  if (a == b) return 0;
  return std::llabs(std::bit_cast<std::int64_t>(a) - std::bit_cast<std::int64_t>(b));
}

// The kernel's own exponential, logarithm, power, sine and cosine: within one unit in the last
// place of the library over the ranges the model uses, and the library's own value where they
// hand over (overflow, underflow, zero, negative, subnormal and non-finite arguments, huge angles).
TEST(NrlmsiseBatch, ElementaryFunctionsStayWithinAnUlpOfTheLibrary) {
  using msis::detail::Elementary;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Elementary f;
    double lo, hi;              // random arguments (log: of e^x; pow: bases)
    std::vector<double> edges;  // handed over to the library
    double (*library)(double, double);
  };
  const Case cases[] = {
      {"exp",
       Elementary::Exp,
       -700.0,
       700.0,
       {-745.2, -800.0, 709.9, 710.0, 1e300, -inf, inf, nan},
       [](double x, double) { return std::exp(x); }},
      {"log",
       Elementary::Log,
       -700.0,
       700.0,
       {0.0, -1.0, 4e-320, 2.2250738585072014e-308, inf, -inf, nan, 1.0},
       [](double x, double) { return std::log(x); }},
      {"pow",
       Elementary::Pow,
       0.01,
       100.0,
       {0.0, -2.0, 4e-320, inf, nan, 1.0, 1e300, 1e-300},
       [](double x, double y) { return std::pow(x, y); }},
      {"sin",
       Elementary::Sin,
       -1000.0,
       1000.0,
       {0.0, -0.0, 1e5, 1.5e5, 1e300, inf, nan, 1.5707963267948966},
       [](double x, double) { return std::sin(x); }},
      {"cos",
       Elementary::Cos,
       -1000.0,
       1000.0,
       {0.0, -0.0, 1e5, 1.5e5, 1e300, inf, nan, 1.5707963267948966},
       [](double x, double) { return std::cos(x); }},
  };
  std::mt19937_64 rng(17);
  for (const auto* kernel : kernels()) {
    for (const Case& c : cases) {
      constexpr int N = 200000;
      std::vector<double> x(N), y(N), out(N);
      std::uniform_real_distribution<double> arg(c.lo, c.hi), power(-8.0, 8.0);
      for (int i = 0; i < N; ++i) {
        x[i] = c.f == Elementary::Log ? std::exp(arg(rng)) : arg(rng);
        y[i] = power(rng);
      }
      // Edge arguments in the last lanes beside ordinary ones, with exponents that overflow too.
      for (std::size_t k = 0; k < c.edges.size(); ++k) {
        x[N - 1 - k] = c.edges[k];
        y[N - 1 - k] = k % 2 == 0 ? 2.5 : -700.0;
      }
      kernel->elementary(c.f, x.data(), y.data(), out.data(), N);
      std::int64_t worst = 0;
      for (int i = 0; i < N; ++i) {
        const double want = c.library(x[i], y[i]);
        const bool edge = i >= N - static_cast<int>(c.edges.size());
        if (edge) {
          EXPECT_EQ(ulps_apart(out[i], want), 0) << kernel->name << " " << c.what << "(" << x[i] << ", " << y[i] << ")";
        } else {
          worst = std::max(worst, ulps_apart(out[i], want));
        }
      }
      EXPECT_LE(worst, 1) << kernel->name << " " << c.what;
    }
  }
}

}  // namespace
