// One day of low Earth orbit through the numerical integrator for benchmarks/bench_integrator.py:
// gravity 36x36, NRLMSISE-00 drag, Sun and Moon, radiation pressure, with RK4 at 30 s and
// Gauss-Jackson 8 (the preset's 240 s ceiling: the step rule picks about 29 s here), each on
// one thread. Counts the force evaluations through a thin wrapper round
// the integrator's own force model. Prints one JSON object keyed by method.
//
//   norvane_bench_integrator EOP_DIRECTORY [REPEATS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "bodies/force_model/force_model.hpp"
#include "eop/table_path.hpp"
#include "propagation/integrator/integrator.hpp"

namespace {

// Stands in for the integrator's force model: each call goes on to a ForceWorkspace unchanged, and
// only acceleration calls add to the counter, so requests for the Earth rotation do not inflate
// the evaluation count.
struct Counted final : nv::ForceModel {
  nv::ForceWorkspace inner;
  // Borrowed from main, which must set it before the first acceleration call because the increment
  // there does not test for null.
  long* count = nullptr;

  std::expected<Eigen::Vector3d, nv::PropagationError> acceleration(const nv::IntegratorSettings& settings,
                                                                    const nv::ModifiedJulianDate& epoch,
                                                                    const Eigen::Vector3d& r, const Eigen::Vector3d& v,
                                                                    const nv::SatellitePhysicalProperties& properties,
                                                                    double mass_kg) override {
    // Counted before the model runs, so an evaluation that returns an error is included.
    ++*count;
    return inner.acceleration(settings, epoch, r, v, properties, mass_kg);
  }
  std::expected<Eigen::Matrix3d, nv::PropagationError> earth_fixed_rotation(
      const nv::ModifiedJulianDate& epoch) override {
    return inner.earth_fixed_rotation(epoch);
  }
  // Clears the workspace but leaves the counter alone; main zeroes that itself for each run.
  void reset() override { inner.reset(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path tables = argv[1];
  // The resolver holds its own copy of the directory path. It has to be installed before the first
  // propagation, which loads the tables.
  nv::eop::set_table_path_resolver([tables](std::string_view name) { return tables / name; });
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

  const nv::ModifiedJulianDate start(57750, 0, nv::TimeSystem::UTC);
  const nv::ModifiedJulianDate end = start + nv::TimeSpan::from_seconds(86400.0);
  nv::CartesianState initial;
  initial.epoch = start;
  initial.position = {6798.137, 0.0, 0.0};
  // Circular-orbit speed: sqrt(398600.4415 / 6798.137) is about 7.657 km/s. With the position on
  // the x axis, splitting it by 51.6 degrees gives about 4.756 along y and 6.001 along z,
  // perpendicular to the radius.
  const double speed = std::sqrt(398600.4415 / 6798.137), inclination = 51.6 * M_PI / 180.0;
  initial.velocity = nv::CartesianVector{0.0, speed * std::cos(inclination), speed * std::sin(inclination)};
  initial.reference_frame = nv::ReferenceFrame::TEME;
  nv::SatellitePhysicalProperties props;
  props.drag_area = 10.0;
  props.srp_area = 10.0;
  props.srp_coefficient = 1.3;
  props.mass = 1000.0;

  std::printf("{");
  const char* separator = "";
  for (auto [name, method, step] : {std::tuple{"rk4_30s", nv::IntegratorType::RungeKutta4, 30.0},
                                    std::tuple{"gj8", nv::IntegratorType::GaussJackson8, 240.0}}) {
    // Built afresh for each method, so nothing set for RK4 carries over to Gauss-Jackson.
    nv::IntegratorSettings settings = nv::IntegratorSettings::preset(nv::PerformancePriority::Balanced);
    settings.integrator_type = method;
    settings.step_size = step;
    auto& fm = settings.force_model;
    fm.gravity_order = 36;
    fm.use_adaptive_gravity = false;
    fm.include_tides = false;
    fm.include_drag = true;
    fm.drag_model = nv::DragModel::NRLMSISE00;
    fm.use_srp = true;
    fm.third_bodies = {nv::CelestialBody::Sun, nv::CelestialBody::Moon};
    fm.ephemeris_source = nv::EphemerisSource::Analytical;

    long evaluations = 0;
    double best = 1e300;
    nv::CartesianState out;
    // Runs repeats + 1 times: the default of 3 makes four propagations, of which the last three
    // are timed.
    for (int k = 0; k <= repeats; ++k) {  // the first run loads the tables and is not timed
      // The factory captures the counter by reference, so evaluations has to outlive the
      // integrator; every model the factory makes adds to the same total.
      nv::Integrator integrator(settings, [&evaluations] {
        auto model = std::make_unique<Counted>();
        model->count = &evaluations;
        return model;
      });
      // Zeroed after construction and before the clock starts, so the printed count is that of the
      // last run alone, not a sum over the repeats.
      evaluations = 0;
      const auto t0 = std::chrono::steady_clock::now();
      auto result = integrator.propagate_to_epoch(end, initial, props);
      // Read before the result is tested or copied, which keeps that work out of the timing.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!result) {
        std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
        return 1;
      }
      out = *result;
      if (k > 0) best = std::min(best, seconds);
    }
    // 17 significant digits let a double be read back exactly, so the caller can compare final
    // positions without rounding loss. The rate divides the last run's count by the best run's
    // time.
    std::printf(
        "%s\"%s\": {\"seconds\": %.9g, \"evaluations\": %ld, \"per_second\": %.9g, "
        "\"position\": [%.17g, %.17g, %.17g]}",
        separator, name, best, evaluations, evaluations / best, out.position.x, out.position.y, out.position.z);
    separator = ", ";
  }
  std::printf("}\n");
  return 0;
}
