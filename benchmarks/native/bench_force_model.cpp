// Force evaluations per second of the integrator's force model for benchmarks/bench_force_model.py:
// gravity 36x36, NRLMSISE-00 drag, Sun and Moon, radiation pressure, at the stages of a 30 s
// RK4 walk round a LEO orbit. Also counts the allocations made once the memos are warm. Prints
// one JSON object.
//
//   norvane_bench_force_model EOP_DIRECTORY [EVALUATIONS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_support.hpp"
#include "bodies/force_model/force_model.hpp"
#include "eop/table_path.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path tables = argv[1];
  nv::eop::set_table_path_resolver([tables](std::string_view name) { return tables / name; });
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;

  nv::IntegratorSettings settings = nv::IntegratorSettings::preset(nv::PerformancePriority::Balanced);
  auto& fm = settings.force_model;
  fm.gravity_order = 36;
  fm.include_tides = false;
  fm.drag_model = nv::DragModel::NRLMSISE00;
  fm.ephemeris_source = nv::EphemerisSource::Analytical;
  nv::SatellitePhysicalProperties props;
  props.drag_area = 10.0;
  props.srp_area = 10.0;

  const nv::ModifiedJulianDate start(57750, 0, nv::TimeSystem::UTC);
  const double radius = 6778.137, rate = std::sqrt(398600.4415 / (radius * radius * radius));
  // Four stages per 30 s step, the middle two at one epoch: the pattern the memos are built for.
  auto state_at = [&](std::size_t i, nv::ModifiedJulianDate& t, Eigen::Vector3d& r, Eigen::Vector3d& v) {
    const std::size_t step = i / 4, stage = i % 4;
    const double seconds = 30.0 * step + (stage == 0 ? 0.0 : stage == 3 ? 30.0 : 15.0);
    const double u = rate * seconds + (stage == 2 ? 1e-6 : 0.0);
    t = start + nv::TimeSpan::from_seconds(seconds);
    r = radius * Eigen::Vector3d(std::cos(u), 0.8 * std::sin(u), 0.6 * std::sin(u));
    v = radius * rate * Eigen::Vector3d(-std::sin(u), 0.8 * std::cos(u), 0.6 * std::cos(u));
  };

  nv::ForceWorkspace workspace;
  nv::ModifiedJulianDate t;
  Eigen::Vector3d r, v, sum = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < 4000; ++i) {  // warm-up: tables loaded, memos sized
    state_at(i, t, r, v);
    auto a = nv::evaluate_force_model(settings, t, r, v, props, props.mass, workspace);
    if (!a) {
      std::printf("{\"error\": \"%s\"}\n", a.error().to_string().c_str());
      return 1;
    }
  }
  const std::size_t allocations_before = bench::allocations;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    state_at(i % 11520, t, r, v);  // stays within one day of the EOP tables
    sum += *nv::evaluate_force_model(settings, t, r, v, props, props.mass, workspace);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "{\"evaluations\": %zu, \"seconds\": %.6f, \"per_second\": %.1f, \"allocations\": %zu, \"check\": %.3e}\n", n,
      seconds, n / seconds, bench::allocations - allocations_before, sum.norm());
  return 0;
}
