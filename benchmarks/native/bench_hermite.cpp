// Cubic Hermite lookups on a uniform knot grid, timed natively.
//
//   bench_hermite KNOTS QUERIES OUT
//
// KNOTS: float64 rows (t, x, y, z, vx, vy, vz) on a uniform grid; QUERIES: float64 times inside
// the span; OUT receives the interpolated positions (float64 x, y, z per query) so the caller can
// check them against its reference. Prints "ns_per_lookup=<v> allocations=<n>", the allocations
// counted while the timed loop ran.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include "math/hermite.hpp"

namespace {
std::size_t allocations = 0;
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<double> read_doubles(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> values(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(double)),
            reinterpret_cast<char*>(values.data()));
  return values;
}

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
  const auto raw = read_doubles(argv[1]);
  const auto queries = read_doubles(argv[2]);
  std::vector<Knot> knots;
  for (std::size_t i = 0; i + 7 <= raw.size(); i += 7)
    knots.push_back({raw[i], {raw[i + 1], raw[i + 2], raw[i + 3]}, {raw[i + 4], raw[i + 5], raw[i + 6]}});
  if (knots.size() < 2 || queries.empty()) return 2;
  const double t0 = knots.front().t;
  const double step = knots[1].t - t0;
  const std::size_t last = knots.size() - 2;
  std::vector<double> out(queries.size() * 3);

  double best = 1e300;
  std::size_t counted = 0;
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = allocations;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) {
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
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counted += allocations - before;
    if (seconds < best) best = seconds;
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(double)));
  std::printf("ns_per_lookup=%.3f allocations=%zu\n", best / static_cast<double>(queries.size()) * 1e9, counted);
  return 0;
}
