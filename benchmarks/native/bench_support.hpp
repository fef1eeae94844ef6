// What the native benchmark programs share: a count of the allocations made through the
// replaced global operator new, and the reading of a file of float64 values. Each program is one
// source file and includes this once, so the replacements below are defined once per program.
#pragma once

#include <algorithm>
#include <cstddef>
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

}  // namespace bench
