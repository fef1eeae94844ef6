// The vector kernel of the Foster disk integral: its elementary functions against the C
// library's over the ranges the quadrature uses, and the integral of every kernel the processor
// runs against the library-function integrator it replaced, on 10,000 random encounters.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "events/probability_of_collision/detail/disk_kernel.hpp"
#include "foster_disk_reference.hpp"
#include "math/splitmix64.hpp"
#include "test_hooks.hpp"

namespace {

using nv::pc::detail::DiskKernel;
using nv::pc::detail::Elementary;

std::vector<const DiskKernel*> kernels() {
  std::vector<const DiskKernel*> out;
  for (const char* name : {"baseline", "avx2", "avx512"})
    if (const DiskKernel* k = nv::pc::detail::disk_kernel_named(name)) out.push_back(k);
  return out;
}

// The largest relative difference of the kernel's f from the library's over `x`.
template <class Library>
double worst_relative(const DiskKernel& kernel, Elementary f, const std::vector<double>& x, Library library) {
  std::vector<double> out(x.size());
  kernel.elementary(f, x.data(), out.data(), static_cast<int>(x.size()));
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double expected = library(x[i]);
    if (expected == 0.0) {
      EXPECT_EQ(out[i], 0.0) << x[i];
      continue;
    }
    worst = std::max(worst, std::abs(out[i] - expected) / expected);
  }
  return worst;
}

std::vector<double> grid(double from, double to, int count) {
  std::vector<double> x(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) x[static_cast<std::size_t>(i)] = from + (to - from) * i / (count - 1);
  return x;
}

TEST(PcDiskKernel, ElementaryFunctionsStayWithinAFewUnitsOfTheLibrary) {
  // 8000 points each (a multiple of every vector width), plus the tiny angles near a quarter's end.
  std::vector<double> angles = grid(0.0, 0.7853981633974484, 7992);
  for (double tiny : {1e-300, 1e-20, 1e-12, 1e-8, 1e-4, 3e-3, 0.01, 0.1}) angles.push_back(tiny);
  const std::vector<double> exponents = grid(-708.0, 0.0, 8000);
  const std::vector<double> tails = grid(0.0, 26.5, 8000);
  for (const DiskKernel* k : kernels()) {
    SCOPED_TRACE(k->name);
    EXPECT_LE(worst_relative(*k, Elementary::Sin, angles, [](double x) { return std::sin(x); }), 2.5 * DBL_EPSILON);
    EXPECT_LE(worst_relative(*k, Elementary::Cos, angles, [](double x) { return std::cos(x); }), 1.5 * DBL_EPSILON);
    EXPECT_LE(worst_relative(*k, Elementary::Exp, exponents, [](double x) { return std::exp(x); }), 2.0 * DBL_EPSILON);
    // Past 26.5 erfc is subnormal: relative accuracy there is not asked for.
    EXPECT_LE(worst_relative(*k, Elementary::Erfc, tails, [](double x) { return std::erfc(x); }), 8.0 * DBL_EPSILON);
    // Beyond its last subnormal, and for infinity, the tail is zero.
    const double far[8] = {27.5, 28.0, 30.0, 1e10, 1e300, INFINITY, 40.0, 1e3};
    double out[8];
    k->elementary(Elementary::Erfc, far, out, 8);
    for (double v : out) EXPECT_EQ(v, 0.0);
    const double below[8] = {-746.0, -800.0, -1e5, -1e300, -INFINITY, -750.0, -1e10, -2000.0};
    k->elementary(Elementary::Exp, below, out, 8);
    for (double v : out) EXPECT_EQ(v, 0.0);
  }
}

struct Case {
  double x0, y0, sigma1, sigma2, radius;
};

// Random encounters in the principal frame: radii from 1 m to 30 m, sigmas from 1e-5 to 30 times
// the radius, elongations to 1e-4, misses from zero to four times the larger of radius and
// sigma in any direction (so the hard body often covers the miss); and a few fixed extremes.
std::vector<Case> encounters(int count) {
  std::uint64_t state = 20261214;
  auto uniform = [&](double a, double b) { return a + (b - a) * nv::math::uniform_from_splitmix64(state); };
  std::vector<Case> out = {
      {0.0, 0.0, 1e-4, 1e-4, 0.01},         {0.0, 0.0, 3e-6, 3e-10, 0.01},   {0.1, 0.0, 1e-5, 0.99e-5, 0.1},
      {0.10003, 0.0, 1e-5, 1e-5, 0.1},      {0.02, 0.0, 1e-3, 1e-7, 0.01},   {0.0, 0.0, 1e-15, 1e-15, 0.01},
      {5.0, 3.0, 1e-3, 1e-3, 0.01},         {0.3, 0.1, 0.1, 0.05, 0.015},    {0.0, 0.01, 1e3, 1e-6, 0.01},
      {1e-3, 1e-3, 1e4, 1e4, 0.02},         {0.0, 0.0, 1e10, 1e10, 1e-3},    {1e-3, 0.0, 1e-15, 1e-15, 1e-3},
      {1e300, -1e300, 1e-15, 1e-15, 1e300}, {0.0, 0.0, 1e-15, 1e-15, 1e300}, {-2e-3, 5e-4, 1e-12, 1e-15, 2e-3},
      {7e-3, -7e-3, 1e150, 1e-150, 1e-2}};
  while (static_cast<int>(out.size()) < count) {
    const double radius = std::pow(10.0, uniform(-3.0, -1.5));
    const double sigma1 = radius * std::pow(10.0, uniform(-5.0, 1.5));
    const double sigma2 = sigma1 * std::pow(10.0, uniform(-4.0, 0.0));
    const double miss = std::max(radius, sigma1) * uniform(0.0, 4.0);
    const double angle = uniform(0.0, 2.0 * nv::constants::PI);
    out.push_back({miss * std::cos(angle), miss * std::sin(angle), sigma1, sigma2, radius});
  }
  return out;
}

TEST(PcDiskKernel, EveryKernelMatchesTheLibraryFunctionIntegrator) {
  const std::vector<Case> cases = encounters(10000);
  std::vector<double> reference(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    reference[i] = nv::reference::reference_disk_integral(c.x0, c.y0, c.sigma1, c.sigma2, c.radius);
  }
  for (const DiskKernel* k : kernels()) {
    SCOPED_TRACE(k->name);
    ASSERT_TRUE(nv::testing::force_pc_disk_kernel_for_testing(k->name));
    int off = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const double value = nv::disk_pc_integral(c.x0, c.y0, c.sigma1, c.sigma2, c.radius);
      if (!(std::abs(value - reference[i]) <= std::max(1e-10 * std::abs(reference[i]), 1e-15)) && ++off <= 5)
        ADD_FAILURE() << "x0=" << c.x0 << " y0=" << c.y0 << " s1=" << c.sigma1 << " s2=" << c.sigma2
                      << " R=" << c.radius << ": " << value << " vs " << reference[i];
    }
    EXPECT_EQ(off, 0);
  }
  EXPECT_TRUE(nv::testing::force_pc_disk_kernel_for_testing(""));
  EXPECT_FALSE(nv::testing::force_pc_disk_kernel_for_testing("sse9"));
}

#if defined(__SSE2__)
TEST(PcDiskKernel, TheCallersFloatingPointModeIsRestored) {
  const unsigned before = _mm_getcsr();
  nv::disk_pc_integral(0.01, 0.0, 1e-3, 1e-4, 0.02);
  EXPECT_EQ(_mm_getcsr(), before);
  // Subnormal arithmetic still works after the call.
  volatile double smallest_normal = DBL_MIN;
  EXPECT_GT(smallest_normal / 4.0, 0.0);
}
#endif

}  // namespace
