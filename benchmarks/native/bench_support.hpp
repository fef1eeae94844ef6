// What the native benchmark programs share: a count of the allocations made through the
// replaced global operator new, and the reading of a file of float64 values. Each program is one
// source file and includes this once, so the replacements below are defined once per program.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

namespace bench {
inline std::size_t allocations = 0;
}  // namespace bench

// The replacements pair malloc with free themselves; the compiler cannot see that through
// inlined callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++bench::allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace bench {

inline std::vector<double> read_doubles(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> values(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(double)),
            reinterpret_cast<char*>(values.data()));
  return values;
}

// Runs `lookup(q)` for every query index five times and prints "ns_per_lookup=<v>
// allocations=<n>": the best round's time per lookup and the allocations counted in all rounds.
template <class Lookup>
void time_lookups(std::size_t count, Lookup&& lookup) {
  double best = 1e300;
  std::size_t counted = 0;
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = allocations;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < count; ++q) lookup(q);
    const auto stop = std::chrono::steady_clock::now();
    counted += allocations - before;
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
  }
  std::printf("ns_per_lookup=%.3f allocations=%zu\n", best / static_cast<double>(count), counted);
}

inline void write_doubles(const char* path, const std::vector<double>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(double)));
}

}  // namespace bench
