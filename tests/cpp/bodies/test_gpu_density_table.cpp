// The host-built density table of batch Gauss-Jackson 8, with a density function that reports its
// query: which points reach the model, at which height, latitude, longitude, time and indices.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <vector>

#include "bodies/batch_integrator/gpu_density_table.hpp"
#include "parallel/cancel.hpp"

namespace {

using nv::bodies::DensityEpochContext;
using nv::bodies::DensityQuery;

constexpr double R_EQ = 6378.137;
constexpr std::uint32_t ROWS = 11;  // two integration steps
constexpr std::size_t EPOCHS = 43;

// Satellite s, row k: a point on a tilted circle, 300 + 50 s + 20 k km above the equator's radius.
std::vector<double> preview(std::size_t n_sats) {
  std::vector<double> rows;
  for (std::size_t s = 0; s < n_sats; ++s)
    for (std::uint32_t k = 0; k < ROWS; ++k) {
      const double r = R_EQ + 300.0 + 50.0 * s + 20.0 * k, u = 0.3 * k + s;
      for (double v : {r * std::cos(u), r * std::sin(u) * 0.8, r * std::sin(u) * 0.6, 0.0, 0.0, 0.0}) rows.push_back(v);
    }
  return rows;
}

std::vector<DensityEpochContext> contexts() {
  std::vector<DensityEpochContext> out(EPOCHS);
  for (std::size_t e = 0; e < EPOCHS; ++e) {
    const double t = 0.2 + 0.01 * e;
    out[e].teme_to_itrf = {std::cos(t), std::sin(t), 0, -std::sin(t), std::cos(t), 0, 0, 0, 1};
    out[e].utc_mjd = 60400.0 + e / 1440.0;
    if (e % 2 == 0) out[e].nrlmsise = nv::bodies::NrlmsiseIndices{120.0 + e, 130.0, 9.0, {9, 1, 2, 3, 4, 5, 6}};
  }
  return out;
}

TEST(GpuDensityTable, EachEntryIsTheDensityAtItsEarthFixedPoint) {
  const auto rows = preview(2);
  const auto epochs = contexts();
  // The density reports the height, so the table shows where each query went.
  auto table = nv::bodies::build_density_table_cpu(rows, epochs, ROWS, R_EQ, [&](const DensityQuery& q) {
    const auto& p = *q.position;
    const double r = std::hypot(p[0], p[1], p[2]);
    EXPECT_NEAR(q.latitude, std::asin(p[2] / r) * 180.0 / std::numbers::pi, 1e-12);
    EXPECT_NEAR(q.longitude, std::atan2(p[1], p[0]) * 180.0 / std::numbers::pi, 1e-12);
    EXPECT_EQ(q.fidelity, q.nrlmsise.has_value());
    return q.altitude;
  });
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 2 * EPOCHS);
  // Satellite 1, epoch 4: 0.8888888888888888 of the way from its start-up point 0 to point 1, turned
  // Earth-fixed by epoch 4's rotation; its height above the ellipsoid along the geocentric direction.
  const double* p0 = rows.data() + ROWS * 6;
  const double* p1 = p0 + 6;
  std::array<double, 3> p{};
  for (int i = 0; i < 3; ++i) p[i] = p0[i] + (p1[i] - p0[i]) * 0.8888888888888888;
  const auto& m = epochs[4].teme_to_itrf;
  const std::array<double, 3> q{m[0] * p[0] + m[1] * p[1], m[3] * p[0] + m[4] * p[1], p[2]};
  const double r = std::hypot(q[0], q[1], q[2]), s = q[2] / r;
  const double f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
  EXPECT_NEAR((*table)[EPOCHS + 4], r - R_EQ * std::sqrt((1.0 - e2) / (1.0 - e2 * (1.0 - s * s))), 1e-9);
  // Epoch 41 is row 9 itself.
  const double* p9 = p0 + 9 * 6;
  const double r9 = std::hypot(p9[0], p9[1], p9[2]);
  EXPECT_NEAR((*table)[EPOCHS + 41], r9 - R_EQ * std::sqrt((1.0 - e2) / (1.0 - e2 * (1.0 - std::pow(p9[2] / r9, 2)))),
              1e-9);
}

TEST(GpuDensityTable, ZeroPositionsAndPointsAtOrAbove1500KmAreNotEvaluated) {
  auto rows = preview(1);
  for (int i = 0; i < 3; ++i) rows[i] = 0.0;                          // row 0 at the origin
  for (int i = 0; i < 3; ++i) rows[10 * 6 + i] *= 8000.0 / 6878.137;  // row 10 lifted past 1500 km
  std::atomic<int> calls{0};
  auto table = nv::bodies::build_density_table_cpu(rows, contexts(), ROWS, R_EQ, [&](const DensityQuery&) {
    ++calls;
    return -1.0;  // a negative density is stored as 0
  });
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(calls.load(), static_cast<int>(EPOCHS) - 2);
  for (double v : *table) EXPECT_EQ(v, 0.0);
}

TEST(GpuDensityTable, AStopRequestEndsTheBuildWithInterrupted) {
  const auto rows = preview(40);
  nv::parallel::StopFlag flag;
  nv::parallel::StopScope scope(&flag);
  std::atomic<int> calls{0};
  auto table = nv::bodies::build_density_table_cpu(rows, contexts(), ROWS, R_EQ, [&](const DensityQuery&) {
    if (++calls == 10) flag.request();
    return 1.0;
  });
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().kind, nv::PropagationErrorKind::Interrupted);
  EXPECT_LT(calls.load(), 40 * static_cast<int>(EPOCHS));
}

}  // namespace
