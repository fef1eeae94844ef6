// The equinoctial element vector of the orbit estimators and the 6x6 Jacobian that maps its
// perturbations to Cartesian ones.
//
// [a, af, ag, chi, psi, L]: a in km; af = e·cos(ω+Ω), ag = e·sin(ω+Ω); chi = tan(i/2)·sin Ω,
// psi = tan(i/2)·cos Ω; L = Ω + ω + M in [0, 2π). The set stays regular for circular and
// equatorial orbits, which is why the estimators work in it; it is the prograde form only
// (chi and psi diverge as i → π), so the Jacobian refuses near-retrograde-equatorial states.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <Eigen/Core>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/keplerian.hpp"
#include "elements/tle/tle.hpp"
#include "enums/core_options.hpp"

namespace nv {

using EquinoctialStateVector = Eigen::Matrix<double, 6, 1>;
using EquinoctialJacobian = Eigen::Matrix<double, 6, 6>;

// Gravitational parameters of the two Earth models the estimators convert with [km³/s²].
using constants::EGM96_MU;
using constants::WGS72_MU;

// Batch least squares converts with the constants its output theory was fitted with: WGS-72 for
// the general-perturbations theories (MeanKozaiGP, MeanBrouwerGP, MeanKozaiPPT3), EGM-96 for
// MeanBrouwerXP and osculating states.
double batch_gravitational_parameter(KeplerianType output_type);

namespace detail {
struct EquinoctialErrorCases {
  // "state is missing velocity"
  struct MissingVelocity {};
  // "position magnitude must be positive"
  struct ZeroPosition {};
  // "angular momentum magnitude must be positive"
  struct ZeroAngularMomentum {};
  // "eccentricity must be less than 1"
  struct NotElliptic {};
  // "non-elliptic state is unsupported"
  struct NonNegativeEnergy {};
  // "retrograde singularity: tan(i/2) = {:.3e} >= 1e6 at inclination {:.6} rad (i -> pi); ..."
  struct RetrogradeSingularity {
    double tan_half_inclination;
    double inclination;  // rad
  };

  using Variant = std::variant<MissingVelocity, ZeroPosition, ZeroAngularMomentum, NotElliptic, NonNegativeEnergy,
                               RetrogradeSingularity>;
};
}  // namespace detail

// Why a state has no equinoctial Jacobian; the display text is the whole message.
struct EquinoctialError : ErrorVariant<detail::EquinoctialErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// tan(i/2) at or beyond which the prograde set is refused (i = π − 2e-6 rad).
inline constexpr double RETROGRADE_TAN_HALF_INCLINATION_LIMIT = 1e6;

// Definitions of the set; L wrapped into [0, 2π).
EquinoctialStateVector keplerian_to_equinoctial(const KeplerianElements& elements);
// Ω = wrap(atan2(chi, psi)), i = 2·atan(√(chi² + psi²)), e = √(af² + ag²), ω = wrap(ϖ − Ω),
// M = wrap(L − ϖ) with ϖ = atan2(ag, af); a passed through. No clamping.
KeplerianElements equinoctial_to_keplerian(const EquinoctialStateVector& elements);

// (J, a): J = ∂(x, y, z, vx, vy, vz)/∂(a, af, ag, chi, psi, L) of the two-body orbit through the
// state at a fixed epoch, rows in the state's own frame, and a = −μ/(2ε) [km]. The state's epoch
// and frame are not read. Circular orbits (e ≤ 1e-12) take ω = 0 and the argument of latitude;
// equatorial ones (|ẑ × h| ≤ 1e-14) take Ω = ω = 0 and the true longitude. Checks, in order
// (NaN passes each): velocity, |r|, |h|, e < 1, ε < 0, tan(i/2) < 1e6.
std::expected<std::pair<EquinoctialJacobian, double>, EquinoctialError> cartesian_to_equinoctial_with_jacobian(
    const CartesianState& state, double mu);

// One finite-difference or correction step on one parameter kind of the batch solver (0 a,
// 1 af, 2 ag, 3 chi, 4 psi, 5 L; 6 drag and 7 radiation pressure leave the elements alone),
// then, whatever the kind, the clamps that keep the vector an ellipse: a ≥ 1 km,
// √(af² + ag²) ≤ 0.999999 (direction kept), L wrapped. Returns the wrapped L.
double apply_element_step(EquinoctialStateVector& elements, std::uint8_t kind, double delta);

// A new element set (fresh random id, no name, element-set number 0) of `elements` at `epoch` in
// the theory `output_type`. MeanBrouwerGP takes the semi-major axis of the Brouwer mean motion
// that the classic initialisation derives from the Kozai one the estimator fitted (WGS-72);
// every other theory keeps a. Designator, revolution number and classification come from
// `template_tle` when given; the satellite number is `norad_id`, else the template's, else
// 99999. μ is EGM-96 for MeanBrouwerXP (and osculating sets) and WGS-72 otherwise. Never fails.
// (element_set_builder.cpp)
TLE element_set_from_equinoctial(const EquinoctialStateVector& elements, const ModifiedJulianDate& epoch,
                                 KeplerianType output_type, const TLEForceTerms& force_terms,
                                 const std::optional<TLE>& template_tle, std::optional<std::uint32_t> norad_id);

// A state outside the domain of equinoctial elements.
inline Error::Kind error_kind(const EquinoctialError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
