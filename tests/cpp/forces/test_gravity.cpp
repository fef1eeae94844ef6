// Earth gravity tables, models and the Pines recursion: stored values, model selection, the
// rotation convention, degree capping, workspace reuse and the partials.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "forces/gravity/earth_model.hpp"
#include "forces/gravity/gravity_coefficients.hpp"
#include "forces/gravity/pines.hpp"

using nv::EarthGravityModel;
using nv::bodies::GravityCoefficients;
using nv::bodies::PinesWorkspace;

namespace {

double c_of(const GravityCoefficients& t, int n, int m) { return t.c[n * t.stride + m]; }
double s_of(const GravityCoefficients& t, int n, int m) { return t.s[n * t.stride + m]; }

// Body-fixed into inertial: a turn about z, then about x (not symmetric, so a transposed use shows).
Eigen::Matrix3d generic_rotation() {
  return (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()) *
          Eigen::AngleAxisd(2.3, Eigen::Vector3d::UnitZ()))
      .toRotationMatrix();
}

const std::vector<Eigen::Vector3d> POSITIONS = {
    {6778.0, 1200.0, -300.0}, {150.0, -420.0, 7050.0}, {-3100.0, -4200.0, -4100.0}, {30000.0, -28000.0, 900.0}};

}  // namespace

TEST(GravityTables, StoredValuesAreThePublishedFieldsUnnormalised) {
  struct Case {
    const GravityCoefficients& table;
    int n, m;
    double c, s;
  };
  const auto& egm96 = nv::bodies::egm96_coefficients();
  const auto& egm2008 = nv::bodies::egm2008_coefficients();
  const auto& wgs72 = nv::bodies::wgs72_coefficients();
  const Case cases[] = {
      {egm96, 2, 0, -1.0826266835531513e-3, 0.0},
      {egm96, 2, 1, -2.414000000001367e-10, 1.5431000000044758e-9},
      {egm96, 2, 2, 1.574460374564035e-6, -9.03803806638557e-7},
      {egm96, 3, 0, 2.5326564853322355e-6, 0.0},
      {egm2008, 2, 0, -1.0826261738522227e-3, 0.0},
      {egm2008, 2, 2, 1.574615325722917e-6, -9.038727891965667e-7},
      {wgs72, 2, 0, -1.082615790020287e-3, 0.0},
      {wgs72, 2, 1, 0.0, 0.0},
      {wgs72, 2, 2, 1.576497871073729e-6, 0.0},
      {wgs72, 3, 0, 2.53881e-6, 0.0},
      {wgs72, 4, 0, 1.65597e-6, 0.0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c_of(k.table, k.n, k.m), k.c) << k.n << " " << k.m;
    EXPECT_EQ(s_of(k.table, k.n, k.m), k.s) << k.n << " " << k.m;
  }
  for (const GravityCoefficients* t : {&egm96, &egm2008, &wgs72}) {
    ASSERT_EQ(t->stride, t->max_degree + 1);
    ASSERT_EQ(t->c.size(), std::size_t{t->stride} * t->stride);
    ASSERT_EQ(t->s.size(), t->c.size());
    EXPECT_EQ(c_of(*t, 0, 0), 1.0);
    EXPECT_EQ(c_of(*t, 1, 0), 0.0);
    EXPECT_EQ(c_of(*t, 1, 1), 0.0);
    EXPECT_EQ(s_of(*t, 1, 1), 0.0);
    for (int n = 0; n <= static_cast<int>(t->max_degree); ++n) {
      EXPECT_EQ(s_of(*t, n, 0), 0.0);
      for (int m = n + 1; m <= static_cast<int>(t->max_degree); ++m) EXPECT_EQ(c_of(*t, n, m), 0.0);
    }
  }
  EXPECT_EQ(egm96.max_degree, 36u);
  EXPECT_EQ(egm2008.max_degree, 36u);
  EXPECT_EQ(wgs72.max_degree, 28u);
  // The highest terms are present (a truncated table would leave them zero).
  EXPECT_NE(c_of(egm96, 36, 36), 0.0);
  EXPECT_NE(s_of(egm2008, 36, 35), 0.0);
}

TEST(GravityModels, SelectionAndConstants) {
  const auto& egm96 = nv::bodies::earth_model(EarthGravityModel::EGM96);
  const auto& egm2008 = nv::bodies::earth_model(EarthGravityModel::EGM2008);
  const auto& wgs84 = nv::bodies::earth_model(EarthGravityModel::WGS84);
  EXPECT_EQ(&egm96, &nv::bodies::egm96_earth_model());
  EXPECT_EQ(&egm2008, &nv::bodies::egm2008_earth_model());
  EXPECT_EQ(&wgs84, &nv::bodies::wgs84_earth_model());
  EXPECT_EQ(&nv::bodies::earth_model(static_cast<EarthGravityModel>(7)), &wgs84);
  // WGS84 evaluates with the EGM96 table, keeping its own radius and GM as constants only.
  EXPECT_EQ(wgs84.table, &nv::bodies::egm96_coefficients());
  EXPECT_EQ(wgs84.equatorial_radius, 6378.137);
  EXPECT_EQ(wgs84.mu, 398600.4418);
  EXPECT_EQ(egm96.equatorial_radius, egm96.table->radius);
  EXPECT_EQ(egm2008.mu, egm2008.table->mu);
  // EGM2008's j2 is the zero-tide value; its table is tide-free.
  EXPECT_EQ(egm2008.j2, 0.0010826358542068);
  EXPECT_EQ(c_of(*egm2008.table, 2, 0), -1.0826261738522227e-3);
  const auto& wgs72 = nv::bodies::wgs72_earth_model();
  EXPECT_EQ(wgs72.table, &nv::bodies::wgs72_coefficients());
  EXPECT_EQ(wgs72.mu, 398600.8);
  EXPECT_EQ(wgs72.equatorial_radius, 6378.135);
  EXPECT_EQ(wgs72.flattening, 1.0 / 298.26);
}

TEST(GravityPines, RotationTakesBodyFixedVectorsIntoTheInertialFrame) {
  const auto& table = nv::bodies::egm96_coefficients();
  PinesWorkspace ws(table.max_degree);
  const Eigen::Matrix3d quarter = Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  for (const Eigen::Matrix3d& rotation : {quarter, generic_rotation()}) {
    for (const Eigen::Vector3d& x : POSITIONS) {
      const Eigen::Vector3d turned = ws.acceleration(x, rotation, table, 12);
      const Eigen::Vector3d body = ws.acceleration(rotation.transpose() * x, Eigen::Matrix3d::Identity(), table, 12);
      EXPECT_LE((turned - rotation * body).cwiseAbs().maxCoeff(), 2e-17);
      // The other direction is a different field point: C22, S22 and the tesserals see it.
      const Eigen::Vector3d wrong =
          rotation.transpose() * ws.acceleration(rotation * x, Eigen::Matrix3d::Identity(), table, 12);
      EXPECT_GT((turned - wrong).cwiseAbs().maxCoeff(), 1e-13);
    }
  }
}

TEST(GravityPines, EffectiveDegreeAndDegenerateInputs) {
  const auto& table = nv::bodies::egm96_coefficients();
  const Eigen::Matrix3d rotation = generic_rotation();
  const Eigen::Vector3d x = POSITIONS[0];
  PinesWorkspace full(36), small(5), fresh(5);
  const Eigen::Vector3d whole = full.acceleration(x, rotation, table);
  EXPECT_EQ(full.acceleration(x, rotation, table, 36), whole);
  EXPECT_EQ(full.acceleration(x, rotation, table, 50), whole);
  EXPECT_NE(full.acceleration(x, rotation, table, 35), whole);
  // A workspace smaller than the request caps the evaluation at its capacity.
  EXPECT_EQ(small.acceleration(x, rotation, table, 20), full.acceleration(x, rotation, table, 5));
  // Reuse after a deeper evaluation leaves nothing behind in the rolling rows.
  (void)full.acceleration_and_gradient(POSITIONS[1], rotation, table, 36);
  EXPECT_EQ(full.acceleration(x, rotation, table, 5), fresh.acceleration(x, rotation, table, 5));
  EXPECT_EQ(full.acceleration_and_gradient(x, rotation, table, 5).gradient,
            fresh.acceleration_and_gradient(x, rotation, table, 5).gradient);
  // Degree 0 and 1: the point mass with the table's mu, from the inertial position.
  for (std::uint32_t degree : {0u, 1u}) {
    EXPECT_EQ(full.acceleration(x, rotation, table, degree), nv::bodies::point_mass_acceleration(x, table.mu));
  }
  PinesWorkspace none(0);
  EXPECT_EQ(none.acceleration(x, rotation, table), nv::bodies::point_mass_acceleration(x, table.mu));
  EXPECT_EQ(full.acceleration(Eigen::Vector3d::Zero(), rotation, table), Eigen::Vector3d::Zero());
  // On the body-fixed polar axis the recursion stays finite.
  for (double z : {7000.0, -6600.0}) {
    const auto result = full.acceleration_and_gradient({0.0, 0.0, z}, Eigen::Matrix3d::Identity(), table);
    EXPECT_TRUE(result.acceleration.allFinite());
    EXPECT_TRUE(result.gradient.allFinite());
    EXPECT_LT(result.acceleration.z() * z, 0.0);
  }
}

TEST(GravityPines, PartialsMatchFiniteDifferences) {
  const Eigen::Matrix3d rotation = generic_rotation();
  for (const GravityCoefficients* table : {&nv::bodies::egm96_coefficients(), &nv::bodies::egm2008_coefficients()}) {
    PinesWorkspace ws(table->max_degree);
    for (std::uint32_t degree : {2u, 3u, 8u, 36u}) {
      for (const Eigen::Vector3d& x : POSITIONS) {
        const auto result = ws.acceleration_and_gradient(x, rotation, *table, degree);
        EXPECT_EQ(result.acceleration, ws.acceleration(x, rotation, *table, degree));
        // Fourth-order central differences; the point-mass part alone is known in closed form, so
        // compare the harmonic part, where a wrong partial shows at a relative 1e-6.
        const double h = 0.5;
        Eigen::Matrix3d numeric;
        for (int j = 0; j < 3; ++j) {
          Eigen::Vector3d step = Eigen::Vector3d::Zero();
          step[j] = h;
          // A plain vector, not an expression: the expression would refer to temporaries that are
          // gone by the time it is evaluated.
          auto harmonic = [&](const Eigen::Vector3d& p) -> Eigen::Vector3d {
            return ws.acceleration(p, rotation, *table, degree) - nv::bodies::point_mass_acceleration(p, table->mu);
          };
          numeric.col(j) =
              (8.0 * (harmonic(x + step) - harmonic(x - step)) - (harmonic(x + 2 * step) - harmonic(x - 2 * step))) /
              (12.0 * h);
        }
        const double r2 = x.squaredNorm();
        const Eigen::Matrix3d central =
            table->mu / (r2 * std::sqrt(r2)) * (3.0 * x * x.transpose() / r2 - Eigen::Matrix3d::Identity());
        const Eigen::Matrix3d analytic = result.gradient - central;
        EXPECT_LE((analytic - numeric).cwiseAbs().maxCoeff(), 1e-6 * analytic.cwiseAbs().maxCoeff() + 1e-20)
            << "degree " << degree << " at " << x.transpose();
        // A potential field outside its masses: symmetric and trace-free.
        EXPECT_LE((result.gradient - result.gradient.transpose()).cwiseAbs().maxCoeff(), 1e-20);
        EXPECT_LE(std::abs(result.gradient.trace()), 1e-19);
      }
    }
  }
}

TEST(GravityPines, ThreadsShareTablesWithTheirOwnWorkspaces) {
  const Eigen::Matrix3d rotation = generic_rotation();
  std::vector<Eigen::Vector3d> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      PinesWorkspace ws(36);
      const auto& model = nv::bodies::earth_model(i % 2 == 0 ? EarthGravityModel::EGM2008 : EarthGravityModel::EGM96);
      for (int k = 0; k < 200; ++k) results[i] = ws.acceleration(POSITIONS[0], rotation, *model.table);
    });
  }
  for (auto& t : threads) t.join();
  PinesWorkspace ws(36);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& table = i % 2 == 0 ? nv::bodies::egm2008_coefficients() : nv::bodies::egm96_coefficients();
    EXPECT_EQ(results[i], ws.acceleration(POSITIONS[0], rotation, table));
  }
}
