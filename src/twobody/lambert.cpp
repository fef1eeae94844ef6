#include "twobody/lambert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <tuple>

#include <fmt/format.h>

#include "twobody/time_offset.hpp"

namespace nv {
namespace {

constexpr std::array<double, 20> Z_SEEDS = {
    -32.0, -16.0, -8.0, -4.0, -2.0, -1.0, -0.25, 0.0,  0.25, 1.0,
    2.0,   4.0,   8.0,  16.0, 24.0, 32.0, 36.0,  38.0, 39.0, 4.0 * std::numbers::pi* std::numbers::pi*(1.0 - 1e-9)};
// At 4π² the single-revolution ellipse degenerates (c2 reaches 0 once more).
constexpr double SINGLE_REVOLUTION_CEILING = 4.0 * std::numbers::pi * std::numbers::pi;
constexpr double DERIVATIVE_SERIES_THRESHOLD = 1e-6;
constexpr double DERIVATIVE_FLOOR = 1e-30;
constexpr double CONVERGENCE_TOLERANCE = 1e-12;
constexpr double MIN_POSITION = 1e-10;  // km
// Below this the transfer plane is set by the rounding of the positions (a plane error of
// ε / |sin ν|) and the velocities miss the target by metres at GEO distances.
constexpr double MIN_SIN_TRANSFER_ANGLE = 1e-7;
constexpr double MIN_G = 1e-30;
constexpr double SQRT2_OVER_40 = 0.035355339059327376;
// Halvings of the gap between the last unusable and the first usable z when no seed flies fast
// enough: far more than a double's 2^-52 resolution of an interval of width ≤ 2^17 needs.
constexpr int SHORT_TRANSFER_BISECTIONS = 200;
constexpr double LOWEST_EXTENDED_SEED = -262144.0;  // √-z = 512
// Halvings of the gap between the fastest seed and 4π²: the double-precision spacing near 4π² is
// reached within 60 of them.
constexpr int CEILING_APPROACH_HALVINGS = 60;

struct Geometry {
  double r1;
  double r2;
  double a;
  double sqrt_mu;
};

struct Point {
  bool usable = false;
  double c2 = 0.0;
  double c3 = 0.0;
  double y = 0.0;
  double t = 0.0;  // time of flight at z [s]
};

Point evaluate(const Geometry& g, double z) {
  Point p;
  std::tie(p.c2, p.c3) = universal_c2_c3(z);
  if (!(p.c2 > 0.0)) return p;
  p.y = g.r1 + g.r2 - g.a * universal_one_minus_psi_c3(z, UNIVERSAL_C_SERIES_BOUND) / std::sqrt(p.c2);
  if (!(p.y > 0.0)) return p;
  p.usable = true;
  const double chi = std::sqrt(p.y / p.c2);
  p.t = (chi * chi * chi * p.c3 + g.a * std::sqrt(p.y)) / g.sqrt_mu;
  return p;
}

double time_derivative(const Geometry& g, const Point& p, double z) {
  const double sqrt_y = std::sqrt(p.y);
  if (std::abs(z) > DERIVATIVE_SERIES_THRESHOLD) {
    const double chi = std::sqrt(p.y / p.c2);
    const double chi3 = chi * chi * chi;
    return (chi3 * (3.0 * p.c3 * p.c3 / (4.0 * p.c2) + (p.c2 - 3.0 * p.c3 / (2.0 * p.c2)) / (2.0 * z)) +
            (g.a / 8.0) * (3.0 * p.c3 * sqrt_y / p.c2 + g.a * std::sqrt(p.c2 / p.y))) /
           g.sqrt_mu;
  }
  return (SQRT2_OVER_40 * std::pow(p.y, 1.5) + (g.a / 8.0) * (sqrt_y + g.a * std::sqrt(1.0 / (2.0 * p.y)))) / g.sqrt_mu;
}

}  // namespace

std::string LambertFailure::to_string() const {
  using C = detail::LambertFailureCases;
  struct Visitor {
    std::string operator()(const C::NonPositiveTimeOfFlight&) const { return "time of flight must be positive"; }
    std::string operator()(const C::NonPositiveMu&) const { return "gravitational parameter must be positive"; }
    std::string operator()(const C::ZeroPosition&) const { return "position vectors must be non-zero"; }
    std::string operator()(const C::DegenerateTransferAngle&) const { return "transfer angle is 0 or 180 degrees"; }
    std::string operator()(const C::NoSingleRevolutionSolution&) const {
      return "Lambert solver: no single-revolution solution for this geometry and time of flight";
    }
    std::string operator()(const C::NotConverged& e) const {
      return fmt::format(
          "Lambert solver failed to converge: universal variable z did not settle within {} iterations "
          "(tolerance {}); increase max_iterations or check the transfer geometry",
          e.iterations, "1.0e-12");
    }
    std::string operator()(const C::NegativeY&) const { return "Lambert solver failed: negative y at solution"; }
    std::string operator()(const C::DegenerateG&) const { return "Lambert solver: degenerate g coefficient"; }
    std::string operator()(const C::EpochConversion&) const {
      return "ModifiedJulianDate subtraction across time systems requires the EOP / leap-second tables to be "
             "loaded";
    }
  };
  return std::visit(Visitor{}, value);
}

bool prograde_along(const CartesianVector& r1, const CartesianVector& r2, const CartesianVector& angular_momentum) {
  // The solver runs the short way exactly when the flag agrees with the sign of (r1 × r2)·Z;
  // the short way runs with the orbit when (r1 × r2)·h is not negative.
  const CartesianVector normal = r1.cross(r2);
  const bool short_way = !(normal.dot(angular_momentum) < 0.0);
  return normal.z >= 0.0 ? short_way : !short_way;
}

std::expected<std::pair<CartesianVector, CartesianVector>, LambertFailure> lambert_universal_variable(
    const LambertIOD& problem) {
  using C = detail::LambertFailureCases;
  auto span = problem.state_2.epoch.difference(problem.state_1.epoch);
  if (!span) return std::unexpected(C::EpochConversion{std::move(span.error())});
  const double tof = iod::span_seconds(*span);
  if (tof <= 0.0) return std::unexpected(C::NonPositiveTimeOfFlight{});
  const double mu = problem.mu;
  if (mu <= 0.0) return std::unexpected(C::NonPositiveMu{});

  const CartesianVector& p1 = problem.state_1.position;
  const CartesianVector& p2 = problem.state_2.position;
  const double r1 = p1.magnitude();
  const double r2 = p2.magnitude();
  if (r1 < MIN_POSITION || r2 < MIN_POSITION) return std::unexpected(C::ZeroPosition{});

  // The sine of the transfer angle from the cross product and the cosine from the dot product:
  // an angle taken through acos near 0 or 180 degrees keeps only the square root of the
  // cosine's precision, and the velocities, divided by the sine there, would miss the target by
  // kilometres at a microradian from 180 degrees.
  const CartesianVector normal = p1.cross(p2);
  const double sin_theta = normal.magnitude() / (r1 * r2);
  const double cos_theta = std::clamp(p1.dot(p2) / (r1 * r2), -1.0, 1.0);
  const double cz = normal.z;
  const bool short_way = problem.prograde ? cz >= 0.0 : cz < 0.0;
  const double sin_nu = short_way ? sin_theta : -sin_theta;
  if (std::abs(sin_nu) < MIN_SIN_TRANSFER_ANGLE) return std::unexpected(C::DegenerateTransferAngle{});
  // 1 - cos ν without the cancellation near 0 degrees.
  const double one_minus_cos = cos_theta > 0.0 ? sin_theta * sin_theta / (1.0 + cos_theta) : 1.0 - cos_theta;

  const Geometry g{r1, r2, sin_nu * std::sqrt(r1 * r2 / one_minus_cos), std::sqrt(mu)};

  // Bracket z between the fastest seed no faster than the time of flight and the slowest
  // seed that is; t(z) rises with z over the usable range.
  bool has_lower = false;
  bool has_upper = false;
  double lower = 0.0;
  double upper = 0.0;
  bool seen_usable = false;
  bool has_unusable_below = false;
  double last_unusable = 0.0;
  double first_usable = 0.0;
  for (const double seed : Z_SEEDS) {
    if (seed >= SINGLE_REVOLUTION_CEILING) continue;
    const Point p = evaluate(g, seed);
    if (!p.usable) {
      if (!seen_usable) {
        has_unusable_below = true;
        last_unusable = seed;
      }
      continue;
    }
    if (!seen_usable) {
      seen_usable = true;
      first_usable = seed;
    }
    if (p.t <= tof) {
      lower = seed;
      has_lower = true;
    } else if (!has_upper) {
      upper = seed;
      has_upper = true;
    }
  }
  // Fast transfers whose y stays positive below the table: the long way round (y > 0 for every
  // z < 0 there), or the short way close to 180 degrees, where y turns negative only below the
  // most negative seed. Keep doubling z downwards (cosh √-z stays finite at the last step) for
  // the first z that is fast enough, or for the first unusable one, which the search below then
  // brackets with the usable z before it.
  if (!has_lower && has_upper && seen_usable && !has_unusable_below) {
    double previous = first_usable;
    for (double z = 2.0 * first_usable; z >= LOWEST_EXTENDED_SEED; z *= 2.0) {
      const Point p = evaluate(g, z);
      if (!p.usable) {
        has_unusable_below = true;
        last_unusable = z;
        first_usable = previous;
        break;
      }
      if (p.t <= tof) {
        lower = z;
        has_lower = true;
        break;
      }
      upper = z;
      previous = z;
    }
  }
  // Transfers close to a full turn: t(z) climbs so steeply towards 4π² that a time of flight of a
  // fraction of a period can lie beyond the slowest usable seed, and the last seed of the table
  // itself rounds to c2 = 0 (1 − cos √z vanishes in double precision). Halve the gap to the
  // ceiling from the fastest seed for the first z that is slow enough; t grows without bound
  // there, so only a z too close to the ceiling to evaluate ends the walk without one.
  if (has_lower && !has_upper) {
    for (int i = 0; i < CEILING_APPROACH_HALVINGS; ++i) {
      const double z = SINGLE_REVOLUTION_CEILING - 0.5 * (SINGLE_REVOLUTION_CEILING - lower);
      if (!(z > lower && z < SINGLE_REVOLUTION_CEILING)) break;
      const Point p = evaluate(g, z);
      if (!p.usable) break;
      if (p.t <= tof) {
        lower = z;
      } else {
        upper = z;
        has_upper = true;
        break;
      }
    }
  }
  // Short hyperbolic transfers: t falls to 0 as y → 0⁺, so below the slowest usable z and above
  // the last unusable one (seeds of the table, or z found by the doubling above) lies a z that
  // is fast enough.
  if (!has_lower && has_upper && seen_usable && has_unusable_below) {
    double bad = last_unusable;
    double good = first_usable;
    for (int i = 0; i < SHORT_TRANSFER_BISECTIONS; ++i) {
      const double mid = 0.5 * (bad + good);
      if (mid <= bad || mid >= good) break;
      const Point p = evaluate(g, mid);
      if (!p.usable) {
        bad = mid;
      } else if (p.t <= tof) {
        lower = mid;
        has_lower = true;
        break;
      } else {
        good = mid;
        upper = mid;
      }
    }
  }
  if (!has_lower || !has_upper) return std::unexpected(C::NoSingleRevolutionSolution{});

  const std::uint64_t budget = problem.max_iterations > 0 ? problem.max_iterations : 1;
  double z = 0.5 * (lower + upper);
  bool converged = false;
  for (std::uint64_t iteration = 0; iteration < budget; ++iteration) {
    Point p = evaluate(g, z);
    if (!p.usable) {
      if (iteration + 1 >= budget) break;
      ++iteration;
      z = 0.5 * (lower + upper);
      p = evaluate(g, z);
      if (!p.usable) break;
    }
    const double f = p.t - tof;
    if (f > 0.0) {
      upper = z;
    } else {
      lower = z;
    }
    const double dtdz = time_derivative(g, p, z);
    double z_new = z - f / dtdz;
    if (!(std::isfinite(dtdz) && std::abs(dtdz) > DERIVATIVE_FLOOR && lower < z_new && z_new < upper)) {
      z_new = 0.5 * (lower + upper);
    }
    if (std::abs(z_new - z) <= (std::abs(z) + 1.0) * CONVERGENCE_TOLERANCE) {
      z = z_new;
      converged = true;
      break;
    }
    z = z_new;
  }
  if (!converged) return std::unexpected(C::NotConverged{budget});

  const double c2 = universal_c2_c3(z).first;
  const double y = r1 + r2 - g.a * universal_one_minus_psi_c3(z, UNIVERSAL_C_SERIES_BOUND) / std::sqrt(c2);
  if (!(y > 0.0)) return std::unexpected(C::NegativeY{});
  const double gc = g.a * std::sqrt(y / mu);
  if (std::abs(gc) < MIN_G) return std::unexpected(C::DegenerateG{});
  const double f = 1.0 - y / r1;
  const double g_dot = 1.0 - y / r2;
  const double inv_g = 1.0 / gc;
  const CartesianVector v1 = inv_g * (p2 - f * p1);
  const CartesianVector v2 = inv_g * (g_dot * p2 - p1);
  return std::pair{v1, v2};
}

std::expected<LambertSolution, LambertFailure> solve_lambert(const LambertIOD& problem) {
  auto velocities = lambert_universal_variable(problem);
  if (!velocities) return std::unexpected(std::move(velocities.error()));
  return LambertSolution{velocities->first, velocities->second};
}

}  // namespace nv
