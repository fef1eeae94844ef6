// Measurement-model and residual evaluations per second on one core, and the allocations they
// make (none are expected: the estimators call both once per observation per iteration).
//
//   bench_measurement_model COUNT
//
// Prints "ns_per_prediction=<v> allocations=<n>" for predictions with partials of an observation
// carrying all six topocentric channels, then the same for residuals against an expected state.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "estimation/observation/observation_residual.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_measurement_model COUNT\n");
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const nv::ModifiedJulianDate epoch(60000, 0, nv::TimeSystem::UTC);
  const nv::CartesianState observer{
      epoch, {6378.0, 100.0, 500.0}, nv::CartesianVector{-0.007, 0.46, 0.0}, std::nullopt, nv::ReferenceFrame::TEME};
  nv::TopocentricElements e;
  e.right_ascension = 0.3;
  e.declination = 0.2;
  e.range = 1500.0;
  e.range_rate = 1.0;
  e.right_ascension_rate = 1e-3;
  e.declination_rate = 1e-3;
  nv::Sensor sensor;
  sensor.angular_noise = 1e-5;
  const auto observation =
      nv::Observation::create(sensor, nv::TopocentricState(e, observer, epoch, nv::ReferenceFrame::TEME));
  std::vector<nv::CartesianState> targets;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 1e-3 * static_cast<double>(i);
    targets.push_back({epoch,
                       {4000.0 + 100.0 * std::sin(phase), 5500.0, 3000.0 + 50.0 * std::cos(phase)},
                       nv::CartesianVector{-5.5, 3.0, 3.5},
                       std::nullopt,
                       nv::ReferenceFrame::TEME});
  }
  double sink = 0.0;
  std::printf("prediction ");
  bench::time_lookups(count, [&](std::size_t q) {
    sink += (*nv::measurement_partials(observation, targets[q], true)->partials)(0, 0);
  });
  std::printf("residual ");
  bench::time_lookups(count,
                      [&](std::size_t q) { sink += nv::residual_against_state(observation, targets[q])->radial; });
  return std::isfinite(sink) ? 0 : 1;
}
