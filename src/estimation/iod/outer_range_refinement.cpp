/*
 * Adjusts the slant ranges at the first and third observations until the two-body orbit joining
 * those two points also passes through the middle line of sight. A solver's result enters
 * polish_angles_only, which has refine_on_outer_ranges project it onto the outer lines and run a
 * damped Newton iteration, with fly as the function whose two residuals are driven to zero. If
 * that fails, largest_line_of_sight_misfit decides whether the unrefined result is good enough to
 * return. Time offsets are counted in seconds from the middle epoch.
 */
#include "estimation/iod/outer_range_refinement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "twobody/two_body.hpp"
#include "twobody/lambert.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr std::uint64_t KEPLER_ITERATIONS = 50;
constexpr std::uint64_t LAMBERT_ITERATIONS = 100;
constexpr int NEWTON_ITERATIONS = 30;
// The full step is the first of these trials, so the smallest one tried is 2^-19 of it, about two
// millionths.
constexpr int STEP_HALVINGS = 20;
// Relative change of a range for the finite-difference columns of the Jacobian.
constexpr double RANGE_DIFFERENCE = 1e-7;
// Converged when the middle line of sight is met to this angle [rad] (a micrometre at GEO range)
// or the ranges stop moving at this relative step.
constexpr double RESIDUAL_TOLERANCE = 1e-13;
constexpr double STEP_TOLERANCE = 1e-12;
// What an unrefined result may miss a line of sight by [rad], a tenth of an arcsecond: the
// methods reach far below it on the arcs they suit, and results thousands of kilometres off
// miss by hundreds of arcseconds.
constexpr double MAX_UNREFINED_MISFIT = 4.8e-7;

// One evaluated trial: the orbit for a pair of outer ranges and its miss. The residuals are
// direction cosines against the two normals, which equal an angle in radians only while the miss
// is small.
struct Arc {
  CartesianVector position;  // at the middle epoch
  CartesianVector velocity;
  double residual_a = 0.0;  // the middle direction off its line of sight along two normals [rad]
  double residual_b = 0.0;
};

// What stays fixed while the two ranges vary. The samples are held by pointer and must outlive the
// Setup; index 0, 1, 2 is first, middle, last.
struct Setup {
  const IodAngleSample* samples[3];
  CartesianVector los[3];
  CartesianVector normal_a;
  CartesianVector normal_b;
  double dt1 = 0.0;  // t1 - t2 [s]
  double dt3 = 0.0;  // t3 - t2 [s]
  bool prograde = true;
  double mu = 0.0;
};

// Maps a pair of outer ranges to the middle miss: the ranges fix two positions, Lambert gives the
// velocity that joins them in the time between, and flying that arc to the middle epoch shows
// where the target would be seen. Two unknowns against two residuals make the Newton system
// square.
std::expected<Arc, Error> fly(const Setup& s, double rho1, double rho3) {
  const CartesianVector p1 = s.samples[0]->site_position + rho1 * s.los[0];
  const CartesianVector p3 = s.samples[2]->site_position + rho3 * s.los[2];
  const LambertIOD problem{CartesianState{s.samples[0]->epoch, p1, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                           CartesianState{s.samples[2]->epoch, p3, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                           s.mu, LAMBERT_ITERATIONS, s.prograde};
  auto velocities = lambert_universal_variable(problem);
  if (!velocities) return std::unexpected(Error::from(velocities.error()));
  // dt1 is t1 - t2, so -dt1 carries the first position on to the middle epoch: with t1 60 s
  // earlier, dt1 is -60 and the flight is +60 s.
  auto middle = propagate_two_body_universal(p1, velocities->first, KEPLER_ITERATIONS, -s.dt1, s.mu);
  if (!middle) return std::unexpected(middle.error());
  const CartesianVector seen = middle->position - s.samples[1]->site_position;
  const double distance = seen.magnitude();
  // Written as a negation so that NaN is refused along with zero; the division below needs a
  // positive, finite distance.
  if (!(distance > 0.0) || !std::isfinite(distance)) return std::unexpected(Error::failure("degenerate middle range"));
  const CartesianVector direction = (1.0 / distance) * seen;
  return Arc{middle->position, middle->velocity, direction.dot(s.normal_a), direction.dot(s.normal_b)};
}

double norm(const Arc& a) { return std::hypot(a.residual_a, a.residual_b); }

}  // namespace

std::expected<CartesianState, Error> refine_on_outer_ranges(const IodAngleSample& s1, const IodAngleSample& s2,
                                                            const IodAngleSample& s3, const CartesianState& solution,
                                                            double mu) {
  if (!solution.velocity) return std::unexpected(Error::invalid_argument("the solution has no velocity"));
  auto dt1 = iod_seconds_between(s1.epoch, s2.epoch);
  if (!dt1) return std::unexpected(dt1.error());
  auto dt3 = iod_seconds_between(s3.epoch, s2.epoch);
  if (!dt3) return std::unexpected(dt3.error());
  // The Lambert arc runs from the first sample to the third, so its flight time dt3 - dt1 must be
  // positive.
  if (!(*dt3 > *dt1)) return std::unexpected(Error::invalid_argument("observations out of order"));

  Setup s{{&s1, &s2, &s3},
          {line_of_sight(s1.right_ascension, s1.declination), line_of_sight(s2.right_ascension, s2.declination),
           line_of_sight(s3.right_ascension, s3.declination)},
          {},
          {},
          *dt1,
          *dt3,
          true,
          mu};
  // Two unit normals of the middle line of sight.
  const CartesianVector axis =
      std::abs(s.los[1].z) < 0.9 ? CartesianVector{0.0, 0.0, 1.0} : CartesianVector{1.0, 0.0, 0.0};
  // The length of this product is the sine of the angle to the axis. The choice of axis keeps it
  // at 0.43 or more with z and 0.9 or more with x, so the scaling below does not divide by a tiny
  // number.
  s.normal_a = s.los[1].cross(axis);
  s.normal_a = (1.0 / s.normal_a.magnitude()) * s.normal_a;
  // Needs no scaling: the cross product of two perpendicular unit vectors has unit length.
  s.normal_b = s.los[1].cross(s.normal_a);
  const CartesianVector& r2 = solution.position;
  const CartesianVector& v2 = *solution.velocity;
  // The sign of the angular momentum's z component picks the transfer direction. It stays fixed
  // through the iteration, so Lambert does not switch to the orbit going the other way round.
  s.prograde = r2.cross(v2).z >= 0.0;

  auto first = propagate_two_body_universal(r2, v2, KEPLER_ITERATIONS, s.dt1, mu);
  if (!first) return std::unexpected(first.error());
  auto third = propagate_two_body_universal(r2, v2, KEPLER_ITERATIONS, s.dt3, mu);
  if (!third) return std::unexpected(third.error());
  // The starting ranges are the flown positions projected onto the outer lines; their offset
  // across the lines is dropped.
  double rho1 = (first->position - s1.site_position).dot(s.los[0]);
  double rho3 = (third->position - s3.site_position).dot(s.los[2]);
  if (!(rho1 > 0.0 && rho3 > 0.0)) return std::unexpected(Error::invalid_argument("the solution lies behind a site"));

  auto current = fly(s, rho1, rho3);
  if (!current) return std::unexpected(current.error());
  for (int iteration = 0; iteration < NEWTON_ITERATIONS; ++iteration) {
    if (norm(*current) <= RESIDUAL_TOLERANCE) break;
    if (parallel::stop_requested()) return std::unexpected(Error::failure(IOD_INTERRUPTED));
    // The difference scales with the range: at 40 000 km it is 0.004 km.
    const double h1 = RANGE_DIFFERENCE * rho1;
    const double h3 = RANGE_DIFFERENCE * rho3;
    auto d1 = fly(s, rho1 + h1, rho3);
    auto d3 = fly(s, rho1, rho3 + h3);
    if (!d1 || !d3) return std::unexpected(Error::failure("the Lambert arc cannot be differenced"));
    const double j11 = (d1->residual_a - current->residual_a) / h1;
    const double j21 = (d1->residual_b - current->residual_b) / h1;
    const double j12 = (d3->residual_a - current->residual_a) / h3;
    const double j22 = (d3->residual_b - current->residual_b) / h3;
    const double det = j11 * j22 - j12 * j21;
    if (!(std::abs(det) > 0.0) || !std::isfinite(det))
      return std::unexpected(Error::failure("singular range Jacobian"));
    // The Newton step, minus the inverse Jacobian times the residuals, written out for the 2 × 2
    // case.
    double step1 = -(j22 * current->residual_a - j12 * current->residual_b) / det;
    double step3 = -(-j21 * current->residual_a + j11 * current->residual_b) / det;
    // Damped: a step that does not bring the middle direction closer is halved.
    bool improved = false;
    for (int halving = 0; halving < STEP_HALVINGS; ++halving) {
      const double next1 = rho1 + step1;
      const double next3 = rho3 + step3;
      // A trial that would put a point at or behind its site is not flown, only shortened.
      if (next1 > 0.0 && next3 > 0.0) {
        auto next = fly(s, next1, next3);
        // A failed arc counts as no improvement. The ranges and the arc are replaced together, so
        // current matches rho1 and rho3 throughout.
        if (next && norm(*next) < norm(*current)) {
          rho1 = next1;
          rho3 = next3;
          current = next;
          improved = true;
          break;
        }
      }
      step1 *= 0.5;
      step3 *= 0.5;
    }
    // Stalling is not yet a failure: the check after the loop accepts a residual up to 4.8e-10
    // rad, well above the 1e-13 the iteration aims for.
    if (!improved) break;
    // The accepting break leaves before the halving, so step1 and step3 are here the steps
    // actually taken.
    if (std::abs(step1) <= STEP_TOLERANCE * rho1 && std::abs(step3) <= STEP_TOLERANCE * rho3) break;
  }
  // Converged means every line of sight met, the outer ones by construction.
  if (!(norm(*current) <= MAX_UNREFINED_MISFIT * 1e-3))
    return std::unexpected(Error::failure("the outer-range refinement did not converge"));
  return CartesianState{s2.epoch, current->position, current->velocity, std::nullopt, ReferenceFrame::TEME};
}

// Failures come back as infinity, so a caller's upper limit refuses them without a separate error
// path. The solution is taken to stand at the epoch of s2; its own epoch is not read.
double largest_line_of_sight_misfit(const IodAngleSample& s1, const IodAngleSample& s2, const IodAngleSample& s3,
                                    const CartesianState& solution, double mu) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (!solution.velocity) return INF;
  double largest = 0.0;
  for (const IodAngleSample* sample : {&s1, &s2, &s3}) {
    auto dt = iod_seconds_between(sample->epoch, s2.epoch);
    if (!dt) return INF;
    auto moved = propagate_two_body_universal(solution.position, *solution.velocity, KEPLER_ITERATIONS, *dt, mu);
    if (!moved) return INF;
    const CartesianVector seen = moved->position - sample->site_position;
    const double distance = seen.magnitude();
    if (!(distance > 0.0) || !std::isfinite(distance)) return INF;
    // Rounding can lift the cosine of two aligned directions just above 1, where acos gives NaN;
    // std::max would then keep the earlier value and hide this sample.
    const double cosine =
        std::clamp((1.0 / distance) * seen.dot(line_of_sight(sample->right_ascension, sample->declination)), -1.0, 1.0);
    largest = std::max(largest, std::acos(cosine));
  }
  return largest;
}

std::expected<CartesianState, Error> polish_angles_only(const IodAngleSample& s1, const IodAngleSample& s2,
                                                        const IodAngleSample& s3,
                                                        std::expected<CartesianState, Error> solved, double mu) {
  if (!solved) return solved;
  auto refined = refine_on_outer_ranges(s1, s2, s3, *solved, mu);
  if (refined) return refined;
  // An interrupt has to reach the caller as one; falling through could turn it into an ordinary
  // result.
  if (refined.error().message() == IOD_INTERRUPTED) return std::unexpected(refined.error());
  const double misfit = largest_line_of_sight_misfit(s1, s2, s3, *solved, mu);
  if (misfit <= MAX_UNREFINED_MISFIT) return solved;
  return std::unexpected(Error::failure(
      fmt::format("angles-only IOD result does not reproduce the observed lines of sight (largest misfit {:.3f} "
                  "arcsec) and its refinement on the outer ranges failed: {}",
                  misfit * constants::RADIANS_TO_ARCSECONDS, refined.error().message())));
}

}  // namespace nv
