// Single-revolution Lambert solves per second on one core.
//
//   bench_lambert CASES OUT
//
// CASES holds float64 records (r1 x, y, z, r2 x, y, z [km], time of flight [s], prograde 0/1);
// OUT receives the six velocity components of each solve (NaN for a failure). Prints
// "ns_per_lookup=<v> allocations=<n>" for the best of five rounds over all records, then
// "failures=<n>".
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

#include "bench_support.hpp"
#include "twobody/lambert.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_lambert CASES OUT\n");
    return 2;
  }
  const std::vector<double> values = bench::read_doubles(argv[1]);
  const std::size_t count = values.size() / 8;
  const nv::ModifiedJulianDate epoch(60000, 0, nv::TimeSystem::TT);
  std::vector<nv::LambertIOD> problems;
  problems.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double* v = &values[8 * i];
    const nv::CartesianState s1{epoch, {v[0], v[1], v[2]}, std::nullopt, std::nullopt, nv::ReferenceFrame::TEME};
    const nv::CartesianState s2{epoch.add_span(nv::TimeSpan::from_seconds(v[6])),
                                {v[3], v[4], v[5]},
                                std::nullopt,
                                std::nullopt,
                                nv::ReferenceFrame::TEME};
    problems.push_back(nv::LambertIOD{s1, s2, 398600.4418, 100, v[7] != 0.0});
  }
  std::vector<double> out(6 * count, std::numeric_limits<double>::quiet_NaN());
  std::size_t failures = 0;
  bench::time_lookups(count, [&](std::size_t q) {
    const auto solution = nv::solve_lambert(problems[q]);
    if (!solution) {
      ++failures;
      return;
    }
    double* o = &out[6 * q];
    o[0] = solution->v1.x, o[1] = solution->v1.y, o[2] = solution->v1.z;
    o[3] = solution->v2.x, o[4] = solution->v2.y, o[5] = solution->v2.z;
  });
  std::printf("failures=%zu\n", failures / 5);
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(double)));
  return 0;
}
