/*
 * Turns three timed positions into the velocity at the second, as a weighted sum of the positions
 * whose weights combine a finite difference with a two-body gravity correction.
 * `HerrickGibbsIOD::solve` adds the angular limit and then hands over to `herrick_gibbs_velocity`,
 * which makes the remaining tests on mu, lengths, coplanarity and epochs before it divides by any
 * time step.
 */
#include "estimation/iod/herrick_gibbs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace nv {
namespace {

constexpr double MIN_POSITION = 1e-10;  // km
constexpr double MAX_COPLANARITY = 0.1;
constexpr double MIN_SEPARATION_SECONDS = 1e-6;

double angle_between(const CartesianVector& a, const CartesianVector& b) {
  // Rounding can lift the cosine of nearly parallel vectors just above 1, where acos gives NaN;
  // the clamp prevents that.
  return std::acos(std::clamp(a.dot(b) / (a.magnitude() * b.magnitude()), -1.0, 1.0));
}

}  // namespace

std::expected<CartesianState, Error> herrick_gibbs_velocity(const CartesianVector& r1, const CartesianVector& r2,
                                                            const CartesianVector& r3, const ModifiedJulianDate& t1,
                                                            const ModifiedJulianDate& t2, const ModifiedJulianDate& t3,
                                                            double mu) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  const double m1 = r1.magnitude();
  const double m2 = r2.magnitude();
  const double m3 = r3.magnitude();
  if (m1 < MIN_POSITION || m2 < MIN_POSITION || m3 < MIN_POSITION) {
    return std::unexpected(Error::invalid_argument("position vectors must be non-zero"));
  }
  // The triple product of the unit vectors: the sine of the angle between r1 and r2 times the sine
  // of the angle by which r3 leaves their plane. Zero means exactly coplanar.
  const double coplanarity = r3.dot(r1.cross(r2)) / (m1 * m2 * m3);
  // Written so that a non-finite position (a NaN angle upstream) fails here rather than giving a
  // NaN velocity.
  if (!(std::abs(coplanarity) <= MAX_COPLANARITY)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("position vectors are not sufficiently coplanar (test = {})", coplanarity)));
  }
  auto dt21 = iod_seconds_between(t2, t1);
  if (!dt21) return std::unexpected(dt21.error());
  auto dt32 = iod_seconds_between(t3, t2);
  if (!dt32) return std::unexpected(dt32.error());
  auto dt31 = iod_seconds_between(t3, t1);
  if (!dt31) return std::unexpected(dt31.error());
  if (std::abs(*dt21) < MIN_SEPARATION_SECONDS || std::abs(*dt32) < MIN_SEPARATION_SECONDS ||
      std::abs(*dt31) < MIN_SEPARATION_SECONDS) {
    return std::unexpected(Error::invalid_argument("observation epochs must be distinct"));
  }
  // The steps keep their signs, so reversing the epochs flips all three and leaves the velocity
  // unchanged.
  const double a = *dt21;
  const double b = *dt32;
  const double c = *dt31;
  // With equal steps a = b = 60 s and c = 120 s the middle weight vanishes, and without the mu
  // terms the outer weights are -1/120 and 1/120, the plain central difference (r3 - r1) / 120 s.
  // The mu terms correct it for the change of acceleration along the arc.
  const CartesianVector v2 = (-b * (1.0 / (a * c) + mu / (12.0 * m1 * m1 * m1))) * r1 +
                             ((b - a) * (1.0 / (a * b) + mu / (12.0 * m2 * m2 * m2))) * r2 +
                             (a * (1.0 / (b * c) + mu / (12.0 * m3 * m3 * m3))) * r3;
  return CartesianState{t2, r2, v2, std::nullopt, ReferenceFrame::TEME};
}

std::expected<CartesianState, Error> HerrickGibbsIOD::solve(const std::array<CartesianState, 3>& states, double mu) {
  const CartesianVector& r1 = states[0].position;
  const CartesianVector& r2 = states[1].position;
  const CartesianVector& r3 = states[2].position;
  // Near-zero positions skip the angle test, which would divide by their lengths, and are refused
  // by `herrick_gibbs_velocity` with its own message. Only neighbouring pairs are measured, so the
  // outer two may lie up to twice the bound apart.
  if (r1.magnitude() >= MIN_POSITION && r2.magnitude() >= MIN_POSITION && r3.magnitude() >= MIN_POSITION) {
    const double separation12 = angle_between(r1, r2);
    const double separation23 = angle_between(r2, r3);
    // Written so that a NaN separation fails too.
    if (!(separation12 <= HERRICK_GIBBS_MAX_SEPARATION) || !(separation23 <= HERRICK_GIBBS_MAX_SEPARATION)) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("inter-observation separation exceeds the Herrick-Gibbs small-angle validity bound ({} rad): "
                      "separation12 = {} rad, separation23 = {} rad",
                      HERRICK_GIBBS_MAX_SEPARATION, separation12, separation23)));
    }
  }
  return herrick_gibbs_velocity(r1, r2, r3, states[0].epoch, states[1].epoch, states[2].epoch, mu);
}

}  // namespace nv
