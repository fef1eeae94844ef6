/*
 * Computes gravitational acceleration, and optionally its gradient, from a point mass, from
 * closed-form J2 to J4 terms, or from a full coefficient table. The table path rotates the
 * position into the body frame, sums the harmonics from degree 2 upwards with recursions on
 * direction cosines, rotates the result back and adds the point-mass term last. Working with
 * direction cosines avoids any singularity at the poles. Each evaluation overwrites the
 * workspace's scratch arrays, so one workspace must not serve two threads at once.
 */
#include "forces/gravity/pines.hpp"

#include <algorithm>
#include <cmath>

namespace nv::bodies {
namespace {

// The gradient of the point-mass term, mu (3 x x^T / |x|^2 - I) / |x|^3; zero at the origin.
template <bool WithGradient>
void add_point_mass(const Eigen::Vector3d& position, double mu, GravityWithGradient& out) {
  out.acceleration += point_mass_acceleration(position, mu);
  if constexpr (WithGradient) {
    const double r2 = position.squaredNorm();
    if (r2 == 0.0) return;
    const double k = mu / (r2 * std::sqrt(r2));
    out.gradient += k * (3.0 * position * position.transpose() / r2 - Eigen::Matrix3d::Identity());
  }
}

}  // namespace

Eigen::Vector3d point_mass_acceleration(const Eigen::Vector3d& position, double mu) {
  const double r2 = position.squaredNorm();
  if (r2 == 0.0) return Eigen::Vector3d::Zero();
  return -mu * position / (r2 * std::sqrt(r2));
}

// Includes the point-mass term through k0, so it must not be added again. The z axis has to be the
// symmetry axis of the field. On the equator (z = 0) the horizontal factor reduces to k0 - k2 + 3
// k4, and only J3 leaves a vertical part.
Eigen::Vector3d zonal_acceleration(const Eigen::Vector3d& position, double mu, double j2, double j3, double j4,
                                   double r_eq) {
  const double x = position.x(), y = position.y(), z = position.z();
  const double r2 = position.squaredNorm();
  if (r2 == 0.0) return Eigen::Vector3d::Zero();
  const double r = std::sqrt(r2);
  const double r3 = r2 * r, r5 = r3 * r2, r7 = r5 * r2;
  const double s = z * z / r2;
  const double re2 = r_eq * r_eq, re3 = re2 * r_eq, re4 = re3 * r_eq;
  const double k0 = -mu / r3;
  const double k2 = 1.5 * mu * j2 * re2 / r5;
  const double k3 = -2.5 * mu * j3 * re3 / r7;
  const double k4 = 0.625 * mu * j4 * re4 / r7;
  const double h3 = 0.5 * mu * j3 * re3 / r7;
  const double horizontal =
      k0 + k2 * (5.0 * s - 1.0) + k3 * (3.0 * z - 7.0 * z * z * z / r2) + k4 * (3.0 - 42.0 * s + 63.0 * s * s);
  const double vertical = z * k0 + z * k2 * (5.0 * s - 3.0) +
                          h3 * (3.0 * r2 - 30.0 * z * z + 35.0 * z * z * z * z / r2) +
                          z * k4 * (15.0 - 70.0 * s + 63.0 * s * s);
  return {x * horizontal, y * horizontal, vertical};
}

// One block holds five arrays: two for the longitude terms and three Legendre rows. The gradient
// touches index n + 2, at most capacity + 2, which fits in capacity + 4. length_ must be declared
// before storage_, whose size depends on it.
PinesWorkspace::PinesWorkspace(std::uint32_t capacity)
    : capacity_(capacity), length_(static_cast<std::size_t>(capacity) + 4), storage_(5 * length_, 0.0) {}

Eigen::Vector3d PinesWorkspace::acceleration(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                                             const GravityCoefficients& table, std::optional<std::uint32_t> degree) {
  return evaluate<false>(position, rotation, table, degree).acceleration;
}

GravityWithGradient PinesWorkspace::acceleration_and_gradient(const Eigen::Vector3d& position,
                                                              const Eigen::Matrix3d& rotation,
                                                              const GravityCoefficients& table,
                                                              std::optional<std::uint32_t> degree) {
  return evaluate<true>(position, rotation, table, degree);
}

template <bool WithGradient>
GravityWithGradient PinesWorkspace::evaluate(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                                             const GravityCoefficients& table, std::optional<std::uint32_t> degree) {
  GravityWithGradient out{Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()};
  // The transpose serves as the inverse, so rotation must be orthonormal; it maps body axes to the
  // axes of position.
  const Eigen::Vector3d p = rotation.transpose() * position;
  const double r2 = p.squaredNorm();
  if (r2 == 0.0) return out;
  // A missing or too large degree means the whole table, then the workspace capacity caps it. With
  // a table of degree 36 and capacity 20, a request for 50 gives 20.
  std::uint32_t top = degree.has_value() && *degree <= table.max_degree ? *degree : table.max_degree;
  top = std::min(top, capacity_);
  if (top <= 1) {
    add_point_mass<WithGradient>(position, table.mu, out);
    return out;
  }

  const double r = std::sqrt(r2);
  const double s = p.x() / r, t = p.y() / r, u = p.z() / r;
  double* cm = storage_.data();
  double* sm = cm + length_;
  double* older = sm + length_;   // degree n - 2
  double* old = older + length_;  // degree n - 1
  double* row = old + length_;    // degree n
  // cm[m] and sm[m] are the real and imaginary parts of (s + i t)^m. The rows start at degrees 0
  // and 1, and their zeros past the diagonal are read by the recursion.
  cm[0] = 1.0;
  cm[1] = s;
  sm[0] = 0.0;
  sm[1] = t;
  older[0] = 1.0;
  older[1] = older[2] = 0.0;
  old[0] = u;
  old[1] = 1.0;
  old[2] = 0.0;

  const double* const cnm = table.c.data();
  const double* const snm = table.s.data();
  const std::size_t stride = table.stride;
  const double ratio = table.radius / r;
  // Starts at power 1, so the first pass, degree 2, gets (radius / r)^2.
  double rho = ratio;
  double a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0;
  // Partials of a1..a4 with respect to the direction cosines (s, t, u); the a2 and a3 ones
  // repeat a1's by the structure of the sums. The r-partials collect degree-weighted sums.
  double a1s = 0.0, a1t = 0.0, a1u = 0.0, a2u = 0.0, a3u = 0.0, a4s = 0.0, a4t = 0.0, a4u = 0.0;
  double n1 = 0.0, n2 = 0.0, n3 = 0.0, n4 = 0.0;

  for (std::uint32_t n = 2; n <= top; ++n) {
    rho *= ratio;
    cm[n] = cm[1] * cm[n - 1] - sm[1] * sm[n - 1];
    sm[n] = cm[n - 1] * sm[1] + cm[1] * sm[n - 1];
    const double twice = 2.0 * n - 1.0;
    // Entry 0 is the Legendre polynomial in u and entry m its m-th derivative. For n = 2 and u =
    // 0.5 the row becomes -0.125, 1.5, 3.
    row[0] = (twice * u * old[0] - (n - 1.0) * older[0]) / n;
    for (std::uint32_t m = 0; m + 2 <= n; ++m) row[m + 1] = older[m + 1] + twice * old[m];
    row[n] = twice * old[n - 1];
    // Rows are recycled, so entries past the diagonal hold old values until cleared. The sums
    // below read them at m = n, and degree n + 2 reads this one through older.
    row[n + 1] = 0.0;
    if constexpr (WithGradient) row[n + 2] = 0.0;

    const double* const cn = cnm + n * stride;
    const double* const sn = snm + n * stride;
    const double d0 = cn[0];  // Sn0 = 0, c(0) = 1, s(0) = 0
    // The m = 0 terms go in here because the loop starts at m = 1; sum1 and sum2 have none, as
    // order 0 does not depend on s or t.
    double sum1 = 0.0, sum2 = 0.0, sum3 = row[1] * d0, sum4 = (n + 1.0) * row[0] * d0;
    double b1s = 0.0, b1t = 0.0, b1u = 0.0, b2u = 0.0, b3u = 0.0, b4s = 0.0, b4t = 0.0, b4u = 0.0;
    if constexpr (WithGradient) {
      b3u = row[2] * d0;
      b4u = (n + 1.0) * row[1] * d0;
    }
    for (std::uint32_t m = 1; m <= n; ++m) {
      const double c = cn[m], sv = sn[m];
      // d is the order-m longitude factor; m * e and m * f are its partials in s and t.
      const double d = c * cm[m] + sv * sm[m];
      const double e = c * cm[m - 1] + sv * sm[m - 1];
      const double f = sv * cm[m - 1] - c * sm[m - 1];
      const double ma = m * row[m];
      const double w = n + m + 1.0;
      sum1 += ma * e;
      sum2 += ma * f;
      sum3 += row[m + 1] * d;
      sum4 += w * row[m] * d;
      if constexpr (WithGradient) {
        // Second partials of the longitude factor vanish at m = 1, and the guard also keeps the
        // unsigned index m - 2 from wrapping.
        if (m >= 2) {
          const double g = c * cm[m - 2] + sv * sm[m - 2];
          const double h = sv * cm[m - 2] - c * sm[m - 2];
          b1s += (m - 1.0) * ma * g;
          b1t += (m - 1.0) * ma * h;
        }
        b1u += m * row[m + 1] * e;
        b2u += m * row[m + 1] * f;
        b3u += row[m + 2] * d;
        b4s += w * ma * e;
        b4t += w * ma * f;
        b4u += w * row[m + 1] * d;
      }
    }
    a1 += rho * sum1;
    a2 += rho * sum2;
    a3 += rho * sum3;
    a4 += rho * sum4;
    if constexpr (WithGradient) {
      a1s += rho * b1s;
      a1t += rho * b1t;
      a1u += rho * b1u;
      a2u += rho * b2u;
      a3u += rho * b3u;
      a4s += rho * b4s;
      a4t += rho * b4t;
      a4u += rho * b4u;
      const double nrho = n * rho;
      n1 += nrho * sum1;
      n2 += nrho * sum2;
      n3 += nrho * sum3;
      n4 += nrho * sum4;
    }
    // Rotates the three rows by pointer, without copying; the oldest becomes the next output row.
    double* const reused = older;
    older = old;
    old = row;
    row = reused;
  }

  const double k = table.mu / r2;
  // Collects the radial part, which is subtracted along the unit vector e below.
  const double l = a4 + u * a3;
  const Eigen::Vector3d e(s, t, u);
  const Eigen::Vector3d body(k * (a1 - s * l), k * (a2 - t * l), k * (a3 - u * l));
  out.acceleration = rotation * body;

  if constexpr (WithGradient) {
    // The body-fixed acceleration is k(r) (a_i - e_i L) as a function of (s, t, u, r); the chain
    // rule through s = x/r, t = y/r, u = z/r and r gives its Cartesian gradient.
    // a(i)(q): d a_i / d q for q in (s, t, u); d rho_n / dr = -n rho_n / r.
    const double as[3][3] = {{a1s, a1t, a1u}, {a1t, -a1s, a2u}, {a1u, a2u, a3u}};
    const double a4q[3] = {a4s, a4t, a4u};
    const double ar[4] = {-n1 / r, -n2 / r, -n3 / r, -n4 / r};
    double lq[3];
    for (int q = 0; q < 3; ++q) lq[q] = a4q[q] + u * as[2][q];
    // The product rule on u * a3 adds a3 to the u-partial only.
    lq[2] += a3;
    const double lr = ar[3] + u * ar[2];
    Eigen::Matrix3d partial;  // d body_i / d q
    Eigen::Vector3d radial;   // d body_i / d r
    for (int i = 0; i < 3; ++i) {
      for (int q = 0; q < 3; ++q) partial(i, q) = k * (as[i][q] - e[i] * lq[q] - (i == q ? l : 0.0));
      // The last term comes from differentiating mu / r^2 inside k.
      radial[i] = k * (ar[i] - e[i] * lr) - 2.0 * body[i] / r;
    }
    // The partials treat s, t and u as independent, but a real displacement keeps e at unit
    // length, so the component along e is removed before dividing by r.
    const Eigen::Matrix3d body_gradient = (partial - (partial * e) * e.transpose()) / r + radial * e.transpose();
    out.gradient = rotation * body_gradient * rotation.transpose();
  }
  // The sums began at degree 2, so the central term is still absent. It must follow the
  // assignments to out, which would overwrite it, and it takes the unrotated position because a
  // point mass has no preferred axes.
  add_point_mass<WithGradient>(position, table.mu, out);
  return out;
}

}  // namespace nv::bodies
