// Times the degree-36 spherical-harmonic acceleration natively, without the Python call:
// prints the nanoseconds per call of the acceleration and of the acceleration with its partials.
// Built and run by bench_gravity.py against the core library of a build directory.
#include <chrono>
#include <cstdio>

#include <Eigen/Core>

#include "forces/gravity/gravity_coefficients.hpp"
#include "forces/gravity/pines.hpp"

int main() {
  const auto& table = nv::bodies::egm2008_coefficients();
  nv::bodies::PinesWorkspace workspace(table.max_degree);
  const Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  constexpr int calls = 200000;
  Eigen::Vector3d position(6778.0, 1200.0, -300.0), sink = Eigen::Vector3d::Zero();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    position.x() += 1e-9;  // a new point per call, as in an integration
    sink += workspace.acceleration(position, rotation, table, 36);
  }
  const double acceleration_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls / 4; ++i) {
    position.x() += 1e-9;
    sink += workspace.acceleration_and_gradient(position, rotation, table, 36).acceleration;
  }
  const double gradient_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / (calls / 4);
  std::printf("%.1f %.1f %.3e\n", acceleration_ns, gradient_ns, sink.norm());
  return 0;
}
