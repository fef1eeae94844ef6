// NRLMSISE-00 mass density timings for benchmarks/bench_atmosphere.py: per call on one thread,
// on one thread for points sharing one epoch and its indices (positions random), the same two
// sets evaluated together by the vector kernel (one thread), and N random points on the
// process-wide pool. Prints one JSON object.
//
//   norvane_bench_atmosphere [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "forces/atmosphere/nrlmsise/batch.hpp"
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"
#include "forces/atmosphere/nrlmsise/model.hpp"
#include "parallel/pool.hpp"

namespace msis = nv::bodies::nrlmsise;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> alt(100.0, 1000.0), lat(-90.0, 90.0), lon(-180.0, 180.0), sec(0.0, 86400.0),
      flux(70.0, 250.0), ap(0.0, 100.0);
  std::vector<msis::ModelInput> inputs(n);
  for (auto& in : inputs) {
    in.day_of_year = 1 + static_cast<int>(rng() % 365);
    in.seconds_of_day = sec(rng);
    in.altitude_km = alt(rng);
    in.latitude_deg = lat(rng);
    in.longitude_deg = lon(rng);
    in.local_solar_time_h = in.seconds_of_day / 3600.0 + in.longitude_deg / 15.0;
    in.f107 = flux(rng);
    in.f107a = flux(rng);
    for (double& a : in.ap_history) a = ap(rng);
    in.ap_daily = in.ap_history[0];
  }
  const auto sw = msis::Switches::standard();
  std::vector<double> out(n);

  const std::size_t single = n < 200000 ? n : 200000;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < single; ++i) out[i] = msis::mass_density_kg_m3(msis::evaluate(inputs[i], sw), sw);
  auto t1 = std::chrono::steady_clock::now();
  nv::parallel::for_each(n,
                         [&](std::size_t i) { out[i] = msis::mass_density_kg_m3(msis::evaluate(inputs[i], sw), sw); });
  auto t2 = std::chrono::steady_clock::now();
  // Points evaluated together at one epoch (a force-epoch cache, the batch integrator's members):
  // day, time, flux and ap shared, positions random.
  std::vector<msis::ModelInput> shared(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(single));
  for (auto& in : shared) {
    in.day_of_year = inputs[0].day_of_year;
    in.seconds_of_day = inputs[0].seconds_of_day;
    in.local_solar_time_h = in.seconds_of_day / 3600.0 + in.longitude_deg / 15.0;
    in.f107 = inputs[0].f107;
    in.f107a = inputs[0].f107a;
    in.ap_history = inputs[0].ap_history;
    in.ap_daily = inputs[0].ap_daily;
  }
  std::vector<double> shared_out(single);
  auto t3 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < single; ++i) shared_out[i] = msis::mass_density_kg_m3(msis::evaluate(shared[i], sw), sw);
  auto t4 = std::chrono::steady_clock::now();
  // The same points evaluated together; the best of three runs of each set.
  std::vector<double> batch_out(single);
  auto best_of_three = [&](const std::vector<msis::ModelInput>& set) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
      const auto a = std::chrono::steady_clock::now();
      msis::mass_density_batch(std::span(set).first(single), sw, batch_out);
      const auto b = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(b - a).count() / single);
    }
    return best;
  };
  const double batch_ns = best_of_three(inputs);
  const double batch_one_epoch_ns = best_of_three(shared);
  double checksum = 0.0;
  for (double v : out) checksum += v;
  const double per_call_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / single;
  const double all_s = std::chrono::duration<double>(t2 - t1).count();
  const double one_epoch_ns = std::chrono::duration<double, std::nano>(t4 - t3).count() / single;
  for (double v : shared_out) checksum += v;
  std::printf(
      "{\"per_call_ns\": %.3f, \"one_epoch_per_call_ns\": %.3f, \"batch_per_point_ns\": %.3f, "
      "\"batch_one_epoch_per_point_ns\": %.3f, \"batch_kernel\": \"%s\", \"points\": %zu, \"all_cores_s\": %.6f, "
      "\"threads\": %zu, \"checksum\": %.6e}\n",
      per_call_ns, one_epoch_ns, batch_ns, batch_one_epoch_ns, nv::bodies::nrlmsise::detail::kernel_best().name, n,
      all_s, nv::parallel::thread_count(), checksum);
  return 0;
}
