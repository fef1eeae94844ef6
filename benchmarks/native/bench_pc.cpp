// Foster 2-D probabilities of collision per second on one core.
//
//   bench_pc CASES OUT
//
// CASES holds float64 records (relative position x, y, z [km], relative velocity x, y, z [km/s],
// the nine entries of the combined position covariance [km²], combined radius [km]); OUT
// receives the probability of each (NaN for a failure). Prints "ns_per_lookup=<v>
// allocations=<n>" for the best of five rounds over all records, then "failures=<n>".
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "bench_support.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_pc CASES OUT\n");
    return 2;
  }
  constexpr std::size_t WIDTH = 16;
  const std::vector<double> values = bench::read_doubles(argv[1]);
  const std::size_t count = values.size() / WIDTH;
  std::vector<double> out(count, std::numeric_limits<double>::quiet_NaN());
  std::size_t failures = 0;
  bench::time_lookups(count, [&](std::size_t q) {
    const double* v = &values[WIDTH * q];
    nv::Matrix3Entries sigma{};
    for (std::size_t i = 0; i < 9; ++i) sigma[i] = v[6 + i];
    const auto report = nv::foster_pc_2d({v[0], v[1], v[2]}, {v[3], v[4], v[5]}, sigma, nv::HBRShape::Circle, v[15]);
    if (!report) {
      ++failures;
      return;
    }
    out[q] = report->probability;
  });
  std::printf("failures=%zu\n", failures / 5);
  bench::write_doubles(argv[2], out);
}
