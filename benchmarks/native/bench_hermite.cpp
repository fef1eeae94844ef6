// Cubic Hermite lookups on a uniform knot grid, timed natively.
//
//   bench_hermite KNOTS QUERIES OUT
//
// KNOTS: float64 rows (t, x, y, z, vx, vy, vz) on a uniform grid; QUERIES: float64 times inside
// the span; OUT receives the interpolated positions (float64 x, y, z per query) so the caller can
// check them against its reference. Prints "ns_per_lookup=<v> allocations=<n>", the allocations
// counted while the timed loop ran.
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "math/hermite.hpp"

namespace {

struct Knot {
  double t;
  Eigen::Vector3d p;
  Eigen::Vector3d v;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_hermite KNOTS QUERIES OUT\n");
    return 2;
  }
  const auto raw = bench::read_doubles(argv[1]);
  const auto queries = bench::read_doubles(argv[2]);
  std::vector<Knot> knots;
  for (std::size_t i = 0; i + 7 <= raw.size(); i += 7)
    knots.push_back({raw[i], {raw[i + 1], raw[i + 2], raw[i + 3]}, {raw[i + 4], raw[i + 5], raw[i + 6]}});
  if (knots.size() < 2 || queries.empty()) return 2;
  const double t0 = knots.front().t;
  const double step = knots[1].t - t0;
  const std::size_t last = knots.size() - 2;
  std::vector<double> out(queries.size() * 3);

  bench::time_lookups(queries.size(), [&](std::size_t q) {
    // O(1) interval on a uniform grid, then one closed-form Hermite step.
    const double offset = (queries[q] - t0) / step;
    // Truncation is the floor here (queries never precede the first knot) and, unlike floor on
    // the baseline x86-64 target, needs no library call.
    std::size_t i = offset > 0.0 ? static_cast<std::size_t>(offset) : 0;
    if (i > last) i = last;
    const Knot& a = knots[i];
    const Knot& b = knots[i + 1];
    const auto s = nv::math::cubic_hermite_state(a.p, a.v, b.p, b.v, step, offset - static_cast<double>(i));
    out[3 * q] = s.position.x();
    out[3 * q + 1] = s.position.y();
    out[3 * q + 2] = s.position.z();
  });
  bench::write_doubles(argv[3], out);
  return 0;
}
