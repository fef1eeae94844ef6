/*
 * Solves for the orbit at the middle of three angle observations by the Gooding, Double-R and
 * Karimi-Mortari methods. The solvers share one pattern: start from a Gauss solution or a guessed
 * range, fly the middle state to the outer epochs, move the flown positions onto their lines of
 * sight and take a new middle velocity from Herrick-Gibbs. Gooding does this from a series of
 * trial ranges and keeps the best score, Double-R iterates from one start, and Karimi-Mortari
 * holds measured ranges fixed. Epochs must run strictly forwards.
 */
#include "estimation/iod/range_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "twobody/two_body.hpp"
#include "estimation/iod/gauss.hpp"
#include "estimation/iod/herrick_gibbs.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr std::uint64_t PROPAGATION_LIMIT = 50;
// Starting range on the middle line of sight when Gauss gives no solution.
constexpr double FALLBACK_SLANT_RANGE = 5000.0;  // km
// Compared with a(1 - e), so it is a radius from the Earth's centre, not an altitude.
constexpr double MIN_PERIGEE = 6300.0;           // km

// Gooding's trial slant ranges: 500 km to 50 000 km in nine logarithmically equal steps.
constexpr int GOODING_TRIALS = 9;
// A floor, not a limit: a caller asking for 10 passes still gives Gauss 50 iterations, and one
// asking for 80 gives it 80.
constexpr std::uint64_t GOODING_MIN_GAUSS_ITERATIONS = 50;
constexpr double GOODING_PASS_TOLERANCE = 1e-5;  // km

constexpr std::uint64_t DOUBLE_R_MIN_GAUSS_ITERATIONS = 200;
constexpr double DOUBLE_R_TOLERANCE = 1e-4;  // km

constexpr std::uint64_t KARIMI_MORTARI_GAUSS_ITERATIONS = 30;
constexpr int KARIMI_MORTARI_PASSES = 50;
constexpr double KARIMI_MORTARI_TOLERANCE = 1e-4;  // km

// Lines of sight and sites of the three samples.
struct Rays {
  // Index 0, 1, 2 is first, middle, last. The directions have unit length, which lets a plain dot
  // product serve as the distance along a line.
  CartesianVector site[3];
  CartesianVector los[3];

  Rays(const IodAngleSample& s1, const IodAngleSample& s2, const IodAngleSample& s3)
      : site{s1.site_position, s2.site_position, s3.site_position},
        los{line_of_sight(s1.right_ascension, s1.declination), line_of_sight(s2.right_ascension, s2.declination),
            line_of_sight(s3.right_ascension, s3.declination)} {}

  std::expected<void, Error> check_geometry() const {
    return check_lines_of_sight_not_coplanar(los[0], los[1], los[2]);
  }
};

// Flies the state by dt seconds, negative for backwards. The flown velocity is dropped because the
// solvers take theirs from three positions through Herrick-Gibbs.
std::expected<CartesianVector, Error> propagated_position(const CartesianVector& r, const CartesianVector& v, double dt,
                                                          double mu) {
  auto moved = propagate_two_body_universal(r, v, PROPAGATION_LIMIT, dt, mu);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return moved->position;
}

// Only labels the vectors as TEME; nothing is converted, so the samples must already be in that
// frame.
CartesianState middle_state(const IodAngleSample& s2, const CartesianVector& r2, const CartesianVector& v2) {
  return CartesianState{s2.epoch, r2, v2, std::nullopt, ReferenceFrame::TEME};
}

// The middle state seen from the sites: how far its predicted first and third positions lie off
// the observed lines of sight [km]. Unbound orbits, perigees below the floor and failed
// propagations give no score.
std::optional<double> gooding_score(const Rays& rays, const IncreasingOffsets& dt, const CartesianVector& r2,
                                    const CartesianVector& v2, double mu) {
  // Specific orbital energy, negative only for a bound orbit; the negated test also turns away
  // NaN.
  const double energy = v2.dot(v2) / 2.0 - mu / r2.magnitude();
  if (!(energy < 0.0)) return std::nullopt;
  const double a = -mu / (2.0 * energy);
  const CartesianVector h = r2.cross(v2);
  // Follows from h² = mu a (1 - e²). On a near-circular orbit rounding can make the difference
  // slightly negative, and the max keeps the square root real.
  const double ecc = std::sqrt(std::max(1.0 - h.dot(h) / (mu * a), 0.0));
  // For example, a = 10 000 km with e = 0.4 has its perigee at 6000 km and gets no score.
  if (a * (1.0 - ecc) < MIN_PERIGEE) return std::nullopt;
  auto p1 = propagated_position(r2, v2, -dt.dt21, mu);
  if (!p1) return std::nullopt;
  auto p3 = propagated_position(r2, v2, dt.dt32, mu);
  if (!p3) return std::nullopt;
  double sum = 0.0;
  // The middle position is left out because the caller has already put it on its own line of
  // sight.
  for (const auto& [p, k] : {std::pair{*p1, 0}, std::pair{*p3, 2}}) {
    const CartesianVector d = p - rays.site[k];
    // Taking away the part along the line leaves the perpendicular offset; offsets of 3 km and 4
    // km give a score of 5 km.
    const CartesianVector off = d - rays.los[k].dot(d) * rays.los[k];
    sum += off.dot(off);
  }
  const double score = std::sqrt(sum);
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

}  // namespace

// Searches only when the Gauss result is missing or rejected. Each trial range starts with a
// circular velocity, which Herrick-Gibbs then replaces, and the candidate closest to the outer
// lines is kept. A trial that fails is skipped, so the search runs out of candidates only if none
// gets a score.
std::expected<CartesianState, Error> GoodingIOD::solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                       const IodAngleSample& s3, double mu,
                                                       std::uint64_t max_iterations) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  auto dt = strictly_increasing_offsets(s1.epoch, s2.epoch, s3.epoch);
  if (!dt) return std::unexpected(std::move(dt.error()));
  const Rays rays(s1, s2, s3);
  if (auto ok = rays.check_geometry(); !ok) return std::unexpected(std::move(ok.error()));
  auto gauss = gauss_angles_only_core(s1, s2, s3, std::max(max_iterations, GOODING_MIN_GAUSS_ITERATIONS), mu);
  // An accepted Gauss result ends the solve here, whichever way the line-of-sight check turns out.
  if (gauss && accept_gauss_seed(gauss->position, *gauss->velocity, mu))
    return reproducing_lines_of_sight("Gooding IOD", *gauss, {s1, s2, s3}, mu);

  std::optional<double> best_score;
  CartesianVector best_r2, best_v2;
  for (int i = 0; i < GOODING_TRIALS; ++i) {
    // i = 0 gives 500 km, i = 4 gives 5000 km and i = 8 gives 50 000 km. The divisor is
    // GOODING_TRIALS - 1 and must follow it if the count changes.
    const double rho = std::exp(std::log(500.0) + (i / 8.0) * std::log(100.0));
    CartesianVector r2 = rays.site[1] + rho * rays.los[1];
    // Used for the first pair of outer flights and then replaced; with max_iterations zero no pass
    // runs and this guess is scored as it stands.
    CartesianVector v2 = circular_velocity_guess(r2, mu);
    bool abandoned = false;
    // A trial starts on the middle line of sight, so the first pass already meets the tolerance;
    // the limit only bounds a pathological case.
    for (std::uint64_t pass = 1; max_iterations >= 1; ++pass) {
      if (parallel::stop_requested()) return std::unexpected(Error::failure(IOD_INTERRUPTED));
      auto p1 = propagated_position(r2, v2, -dt->dt21, mu);
      // If the backward flight failed, its error is copied and the forward flight is skipped.
      auto p3 = p1 ? propagated_position(r2, v2, dt->dt32, mu) : p1;
      if (!p1 || !p3) {
        abandoned = true;
        break;
      }
      const CartesianVector r1 = project_to_line_of_sight(*p1, rays.site[0], rays.los[0]);
      const CartesianVector r3 = project_to_line_of_sight(*p3, rays.site[2], rays.los[2]);
      const CartesianVector r2_next = project_to_line_of_sight(r2, rays.site[1], rays.los[1]);
      auto hg = herrick_gibbs_velocity(r1, r2_next, r3, s1.epoch, s2.epoch, s3.epoch, mu);
      if (!hg) {
        abandoned = true;
        break;
      }
      v2 = *hg->velocity;
      // Taken before r2 is overwritten; the other way round it would be zero and end every trial
      // after one pass.
      const double step = (r2_next - r2).magnitude();
      r2 = r2_next;
      if (step < GOODING_PASS_TOLERANCE || pass >= max_iterations) break;
    }
    if (abandoned) continue;
    // The score flies the updated velocity again, so it judges the very state that would be
    // returned.
    const auto score = gooding_score(rays, *dt, r2, v2, mu);
    // Strictly smaller: the lower trial range wins a tie.
    if (score && (!best_score || *score < *best_score)) {
      best_score = score;
      best_r2 = r2;
      best_v2 = v2;
    }
  }
  if (!best_score) {
    return std::unexpected(
        Error::invalid_argument("Gooding: every initial ρ₂ guess failed to produce a converged candidate"));
  }
  return reproducing_lines_of_sight("Gooding IOD", middle_state(s2, best_r2, best_v2), {s1, s2, s3}, mu);
}

// Works from a single start. A Gauss result that fails the acceptance test still serves as that
// start. Running out of passes is not an error in itself: the final line-of-sight check judges
// whatever state was reached, which with max_iterations zero is the start.
std::expected<CartesianState, Error> DoubleRIOD::solve(const IodAngleSample& s1, const IodAngleSample& s2,
                                                       const IodAngleSample& s3, double mu,
                                                       std::uint64_t max_iterations) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  auto dt = strictly_increasing_offsets(s1.epoch, s2.epoch, s3.epoch);
  if (!dt) return std::unexpected(std::move(dt.error()));
  const Rays rays(s1, s2, s3);
  if (auto ok = rays.check_geometry(); !ok) return std::unexpected(std::move(ok.error()));
  CartesianVector r2, v2;
  auto gauss = gauss_angles_only_core(s1, s2, s3, std::max(max_iterations, DOUBLE_R_MIN_GAUSS_ITERATIONS), mu);
  if (gauss) {
    if (accept_gauss_seed(gauss->position, *gauss->velocity, mu))
      return reproducing_lines_of_sight("Double-R IOD", *gauss, {s1, s2, s3}, mu);
    r2 = gauss->position;
    v2 = *gauss->velocity;
  } else {
    r2 = rays.site[1] + FALLBACK_SLANT_RANGE * rays.los[1];
    v2 = circular_velocity_guess(r2, mu);
  }
  // Infinity keeps the first pass from counting as converged, since there is no earlier range to
  // compare with.
  double rho1_previous = std::numeric_limits<double>::infinity();
  for (std::uint64_t pass = 1; pass <= max_iterations; ++pass) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure(IOD_INTERRUPTED));
    auto p1 = propagated_position(r2, v2, -dt->dt21, mu);
    if (!p1) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("Double-R: backward propagation to obs1 failed: {}", p1.error().to_string())));
    }
    auto p3 = propagated_position(r2, v2, dt->dt32, mu);
    if (!p3) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("Double-R: forward propagation to obs3 failed: {}", p3.error().to_string())));
    }
    const CartesianVector r1 = project_to_line_of_sight(*p1, rays.site[0], rays.los[0]);
    // r1 lies on its line of sight, so the dot product gives back its slant range, the quantity
    // tested for convergence.
    const double rho1 = rays.los[0].dot(r1 - rays.site[0]);
    const CartesianVector r3 = project_to_line_of_sight(*p3, rays.site[2], rays.los[2]);
    // Replaced only after both flights, which must start from the same middle state. A point
    // already on its line and at least 50 km out stays put, so apart from rounding later passes
    // change only the velocity.
    r2 = project_to_line_of_sight(r2, rays.site[1], rays.los[1]);
    auto hg = herrick_gibbs_velocity(r1, r2, r3, s1.epoch, s2.epoch, s3.epoch, mu);
    if (!hg) return std::unexpected(std::move(hg.error()));
    v2 = *hg->velocity;
    if (std::abs(rho1 - rho1_previous) < DOUBLE_R_TOLERANCE) break;
    rho1_previous = rho1;
  }
  return reproducing_lines_of_sight("Double-R IOD", middle_state(s2, r2, v2), {s1, s2, s3}, mu);
}

// Accepts any mix from no measured range to three and estimates the missing ones. The Gauss result
// is only a start here: it is neither screened by accept_gauss_seed nor returned directly.
std::expected<CartesianState, Error> KarimiMortariIOD::solve(const std::array<std::optional<double>, 3>& ranges,
                                                             const IodAngleSample& s1, const IodAngleSample& s2,
                                                             const IodAngleSample& s3, double mu) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  for (std::size_t k = 0; k < 3; ++k) {
    // A NaN or infinite range would carry through every step into a NaN state reported as a
    // solution, so it is refused with the non-positive ones.
    if (ranges[k] && !(*ranges[k] > 0.0 && std::isfinite(*ranges[k]))) {
      return std::unexpected(Error::invalid_argument(fmt::format("range{} must be positive", k + 1)));
    }
  }
  auto dt = strictly_increasing_offsets(s1.epoch, s2.epoch, s3.epoch);
  if (!dt) return std::unexpected(std::move(dt.error()));
  const Rays rays(s1, s2, s3);
  // A measured range fixes its position whatever the plane of the lines of sight; angles alone do
  // not.
  if (!ranges[0] && !ranges[1] && !ranges[2])
    if (auto ok = rays.check_geometry(); !ok) return std::unexpected(std::move(ok.error()));
  // Entries without a measured range keep their default value and are not read; each use tests
  // ranges first.
  std::array<CartesianVector, 3> fixed;
  for (std::size_t k = 0; k < 3; ++k) {
    if (ranges[k]) fixed[k] = rays.site[k] + *ranges[k] * rays.los[k];
  }
  // With all three positions known, Herrick-Gibbs gives the velocity directly, and neither a start
  // nor an iteration is needed.
  if (ranges[0] && ranges[1] && ranges[2]) {
    return herrick_gibbs_velocity(fixed[0], fixed[1], fixed[2], s1.epoch, s2.epoch, s3.epoch, mu);
  }

  CartesianVector r2, v2;
  auto gauss = gauss_angles_only_core(s1, s2, s3, KARIMI_MORTARI_GAUSS_ITERATIONS, mu);
  if (gauss) {
    r2 = gauss->position;
    v2 = *gauss->velocity;
  } else {
    r2 = rays.site[1] + FALLBACK_SLANT_RANGE * rays.los[1];
    v2 = circular_velocity_guess(r2, mu);
  }
  // An outer position: the measured one, or the middle state flown to its epoch and moved onto
  // its line of sight.
  auto outer = [&](std::size_t k, double offset) -> std::expected<CartesianVector, Error> {
    if (ranges[k]) return fixed[k];
    // r2 and v2 are captured by reference, so each call flies the middle state of the current
    // pass.
    auto p = propagated_position(r2, v2, offset, mu);
    if (!p) return std::unexpected(std::move(p.error()));
    return project_to_line_of_sight(*p, rays.site[k], rays.los[k]);
  };
  for (int pass = 0; pass < KARIMI_MORTARI_PASSES; ++pass) {
    // The first epoch lies dt21 before the middle one and the third dt32 after it, hence the
    // opposite signs. Both calls come before v2 and r2 change.
    auto r1 = outer(0, -dt->dt21);
    if (!r1) return std::unexpected(std::move(r1.error()));
    auto r3 = outer(2, dt->dt32);
    if (!r3) return std::unexpected(std::move(r3.error()));
    const CartesianVector r2_next = ranges[1] ? fixed[1] : project_to_line_of_sight(r2, rays.site[1], rays.los[1]);
    auto hg = herrick_gibbs_velocity(*r1, r2_next, *r3, s1.epoch, s2.epoch, s3.epoch, mu);
    if (!hg) return std::unexpected(std::move(hg.error()));
    v2 = *hg->velocity;
    // With a measured middle range the first pass moves r2 to fixed[1]; a second pass then finds a
    // step of zero and ends the loop.
    const double step = (r2_next - r2).magnitude();
    r2 = r2_next;
    if (step < KARIMI_MORTARI_TOLERANCE) break;
  }
  return reproducing_lines_of_sight("Karimi-Mortari IOD", middle_state(s2, r2, v2), {s1, s2, s3}, mu);
}

}  // namespace nv
