/*
 * Turns a nominal burn into the burn as flown by adding seeded Gaussian errors to its size,
 * direction and epoch. `make` validates the sigmas, and `apply` gets a generator state from
 * `draw_state` and takes four draws from it in a fixed order. That state is local to the call, so
 * no call influences another.
 */
#include "propagation/targeting/burn_dispersion.hpp"

#include <algorithm>
#include <cmath>

#include "core/hash.hpp"
#include "math/splitmix64.hpp"

namespace nv {
namespace {

// Changing this start value or the prime changes the draws of every existing seed.
constexpr std::uint64_t FOLD_START = 0x2fe01518e5bb5eba;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;
// A magnitude error can shrink a burn to nearly nothing but never reverse it.
constexpr double MAGNITUDE_FACTOR_FLOOR = 1e-12;
// Beyond this x component the x axis is too close to the burn to span its normal plane.
constexpr double REFERENCE_AXIS_SWITCH = 0.9;

// Component by component division (not a product with the reciprocal, which rounds differently).
CartesianVector divided(const CartesianVector& v, double s) { return {v.x / s, v.y / s, v.z / s}; }

// Takes the bytes lowest first by shifting, so the result does not depend on the machine's byte
// order.
void fold(std::uint64_t& state, std::uint64_t word) {
  for (int byte = 0; byte < 8; ++byte) {
    state ^= (word >> (8 * byte)) & 0xFF;
    state *= FNV_PRIME;
  }
}

std::expected<double, Error> checked_sigma(double value, const char* name) {
  // The finite test is needed beside the comparison because NaN < 0.0 is false.
  if (!std::isfinite(value) || value < 0.0)
    return std::unexpected(Error::invalid_argument(std::string(name) + " must be finite and non-negative"));
  return value;
}

}  // namespace

std::expected<BurnDispersion, Error> BurnDispersion::make(double magnitude_sigma, double pointing_sigma,
                                                          double timing_sigma, std::uint64_t seed) {
  if (auto ok = checked_sigma(magnitude_sigma, "magnitude_sigma"); !ok) return std::unexpected(ok.error());
  if (auto ok = checked_sigma(pointing_sigma, "pointing_sigma"); !ok) return std::unexpected(ok.error());
  if (auto ok = checked_sigma(timing_sigma, "timing_sigma"); !ok) return std::unexpected(ok.error());
  return BurnDispersion{magnitude_sigma, pointing_sigma, timing_sigma, seed};
}

std::uint64_t BurnDispersion::draw_state(std::uint64_t seed, const ModifiedJulianDate& epoch,
                                         std::string_view satellite_id) {
  std::uint64_t state = FOLD_START;
  fold(state, seed);
  fold(state, static_cast<std::uint64_t>(epoch.days()));
  fold(state, static_cast<std::uint64_t>(epoch.nanoseconds()));
  fold(state, fnv1a64(satellite_id));
  return state;
}

Maneuver BurnDispersion::apply(const Maneuver& burn, std::string_view satellite_id,
                               const std::optional<BurnDispersion>& dispersion) {
  if (!dispersion) return burn;
  const BurnDispersion& d = *dispersion;
  if (d.magnitude_sigma == 0.0 && d.pointing_sigma == 0.0 && d.timing_sigma == 0.0) return burn;
  std::uint64_t state = draw_state(d.seed, burn.epoch, satellite_id);
  // The draw order is part of the result, since swapping two draws would change how existing seeds
  // perturb a burn. All four are taken even if some sigmas are 0, so switching one error off
  // leaves the others as they were.
  const double n_magnitude = math::gaussian_from_splitmix64(state);
  const double n_pointing_1 = math::gaussian_from_splitmix64(state);
  const double n_pointing_2 = math::gaussian_from_splitmix64(state);
  const double n_timing = math::gaussian_from_splitmix64(state);

  Maneuver out = burn;
  // A sigma of 0.1 with a draw of −2 gives a factor of 0.8. A sigma of 0.5 with a draw of −3 would
  // give −0.5 and is raised to the floor.
  out.magnitude = std::max(1.0 + d.magnitude_sigma * n_magnitude, MAGNITUDE_FACTOR_FLOOR) * burn.magnitude;

  // The direction may have any length but zero, as its length is divided out here.
  const CartesianVector u = divided(burn.direction, burn.direction.magnitude());
  const CartesianVector axis =
      std::abs(u.x) < REFERENCE_AXIS_SWITCH ? CartesianVector{1.0, 0.0, 0.0} : CartesianVector{0.0, 1.0, 0.0};
  // The axis choice keeps this product well away from zero: its length is above 0.43 with the x
  // axis and at least 0.9 with the y axis.
  const CartesianVector c1 = u.cross(axis);
  const CartesianVector e1 = divided(c1, c1.magnitude());
  const CartesianVector c2 = u.cross(e1);
  const CartesianVector e2 = divided(c2, c2.magnitude());
  // e1 and e2 are unit vectors normal to u and to each other, so the offsets are tangents of the
  // tilt: a sigma of 0.01 with draws 1 and 0 tilts the burn by about 0.01 rad.
  const CartesianVector w = u + (d.pointing_sigma * n_pointing_1) * e1 + (d.pointing_sigma * n_pointing_2) * e2;
  out.direction = divided(w, w.magnitude());

  out.epoch = burn.epoch + TimeSpan::from_seconds(d.timing_sigma * n_timing);
  return out;
}

}  // namespace nv
