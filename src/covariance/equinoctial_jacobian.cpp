/*
 * Maps small changes of the equinoctial elements to changes of position and velocity, and converts
 * and steps those elements. The Jacobian is a chain-rule product: the state is reduced to
 * classical elements, one matrix differentiates the two-body orbit by them, and a second
 * differentiates them by the equinoctial set. Domain checks run before any matrix is formed, and
 * each failure carries its own error case. The conversions and the step function work on the same
 * six-element vector and hold no shared state.
 */
#include "covariance/equinoctial_jacobian.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "core/format.hpp"
#include "elements/equinoctial.hpp"
#include "covariance/exponent_text.hpp"

namespace nv {
namespace {

using Vector3 = Eigen::Vector3d;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

// One overload per error case, chosen by std::visit in to_string; a case added to the variant
// without an overload here does not compile.
struct ErrorText {
  std::string operator()(const EquinoctialError::MissingVelocity&) const { return "state is missing velocity"; }
  std::string operator()(const EquinoctialError::ZeroPosition&) const { return "position magnitude must be positive"; }
  std::string operator()(const EquinoctialError::ZeroAngularMomentum&) const {
    return "angular momentum magnitude must be positive";
  }
  std::string operator()(const EquinoctialError::NotElliptic&) const { return "eccentricity must be less than 1"; }
  std::string operator()(const EquinoctialError::NonNegativeEnergy&) const {
    return "non-elliptic state is unsupported";
  }
  std::string operator()(const EquinoctialError::RetrogradeSingularity& e) const {
    return fmt::format(
        "retrograde singularity: tan(i/2) = {} >= {} at inclination {} rad (i -> pi); the prograde equinoctial "
        "Jacobian is catastrophically ill-conditioned and its inverse is unreliable here",
        estimation_text::exponent(e.tan_half_inclination, 3),
        estimation_text::shortest_exponent(RETROGRADE_TAN_HALF_INCLINATION_LIMIT), format_fixed(e.inclination, 6));
  }
};

Vector3 eigen(const CartesianVector& v) { return {v.x, v.y, v.z}; }

// ∂(r, v)/∂(a, e, i, Ω, ω, M) of the two-body orbit at a fixed epoch.
Matrix6 keplerian_partials(double a, double e, double i, double node, double argp, double cos_ea, double sin_ea,
                           double mu) {
  const double ci = std::cos(i), si = std::sin(i);
  const double co = std::cos(node), so = std::sin(node);
  const double cw = std::cos(argp), sw = std::sin(argp);

  // P points to periapsis and Q lies 90° ahead of it in the direction of motion; both are unit
  // vectors in the orbit plane, so position and velocity are combinations of the two.
  const Vector3 p{cw * co - sw * so * ci, cw * so + sw * co * ci, sw * si};
  const Vector3 q{-sw * co - cw * so * ci, -sw * so + cw * co * ci, cw * si};
  const Vector3 dp_di{sw * so * si, -sw * co * si, sw * ci};
  const Vector3 dq_di{cw * so * si, -cw * co * si, cw * ci};
  const Vector3 dp_dnode{-cw * so - sw * co * ci, cw * co - sw * so * ci, 0.0};
  const Vector3 dq_dnode{sw * so - cw * co * ci, -sw * co - cw * so * ci, 0.0};
  // ∂P/∂ω = Q and ∂Q/∂ω = −P.

  const double beta = std::sqrt(1.0 - e * e);
  // At least 1 − e, hence positive for an ellipse, which keeps the divisions below finite.
  const double d = 1.0 - e * cos_ea;   // ρ/a
  const double k = std::sqrt(mu / a);  // √(μa)/a

  // Perifocal coordinates and their rates.
  const double xp = a * (cos_ea - e);
  const double xq = a * beta * sin_ea;
  const double up = -k * sin_ea / d;
  const double uq = k * beta * cos_ea / d;

  // Derivatives with respect to E at fixed a and e.
  const double dxp_de_anom = -a * sin_ea;
  const double dxq_de_anom = a * beta * cos_ea;
  // The quotient rule leaves cos E − e·cos²E − e·sin²E in the numerator, which collapses to cos E
  // − e.
  const double dup_de_anom = -k * (cos_ea - e) / (d * d);
  const double duq_de_anom = -k * beta * sin_ea / (d * d);

  // Kepler's equation M = E − e·sin E: ∂E/∂M = 1/d and ∂E/∂e = sin E/d.
  const double de_anom_dm = 1.0 / d;
  const double de_anom_de = sin_ea / d;
  const double dbeta_de = -e / beta;

  // Explicit e-dependence at fixed E.
  const double dxp_de = -a + dxp_de_anom * de_anom_de;
  // The second term adds the shift of E with e, so each sum is the derivative at fixed M, the
  // element that column e must hold constant.
  const double dxq_de = a * dbeta_de * sin_ea + dxq_de_anom * de_anom_de;
  const double dup_de = -k * sin_ea * cos_ea / (d * d) + dup_de_anom * de_anom_de;
  const double duq_de = k * (dbeta_de * cos_ea / d + beta * cos_ea * cos_ea / (d * d)) + duq_de_anom * de_anom_de;

  const Vector3 r = xp * p + xq * q;
  const Vector3 v = up * p + uq * q;

  // Columns follow a, e, i, Ω, ω, M, with position in the upper three rows and velocity in the
  // lower three. At fixed M the anomaly does not depend on a, so r scales as a and v as a^(−1/2),
  // giving r/a and −v/(2a) for the first column.
  Matrix6 kmat;
  auto set = [&kmat](int column, const Vector3& dr, const Vector3& dv) {
    kmat.block<3, 1>(0, column) = dr;
    kmat.block<3, 1>(3, column) = dv;
  };
  set(0, r / a, -v / (2.0 * a));
  set(1, dxp_de * p + dxq_de * q, dup_de * p + duq_de * q);
  set(2, xp * dp_di + xq * dq_di, up * dp_di + uq * dq_di);
  set(3, xp * dp_dnode + xq * dq_dnode, up * dp_dnode + uq * dq_dnode);
  set(4, xp * q - xq * p, up * q - uq * p);
  set(5, (dxp_de_anom * p + dxq_de_anom * q) * de_anom_dm, (dup_de_anom * p + duq_de_anom * q) * de_anom_dm);
  return kmat;
}

}  // namespace

std::string EquinoctialError::to_string() const { return std::visit(ErrorText{}, value); }

double batch_gravitational_parameter(KeplerianType output_type) {
  switch (output_type) {
    case KeplerianType::MeanKozaiGP:
    case KeplerianType::MeanBrouwerGP:
    case KeplerianType::MeanKozaiPPT3:
      return WGS72_MU;
    default:
      return EGM96_MU;
  }
}

EquinoctialStateVector keplerian_to_equinoctial(const KeplerianElements& elements) {
  const EquinoctialElements e = EquinoctialElements::from_keplerian(elements);
  EquinoctialStateVector v;
  v << e.semi_major_axis, e.af, e.ag, e.chi, e.psi, e.mean_longitude;
  return v;
}

KeplerianElements equinoctial_to_keplerian(const EquinoctialStateVector& v) {
  return EquinoctialElements{v[0], v[1], v[2], v[3], v[4], v[5]}.to_keplerian();
}

std::expected<std::pair<EquinoctialJacobian, double>, EquinoctialError> cartesian_to_equinoctial_with_jacobian(
    const CartesianState& state, double mu) {
  using E = EquinoctialError;
  if (!state.velocity) return std::unexpected(E::MissingVelocity{});
  const Vector3 r = eigen(state.position);
  const Vector3 v = eigen(*state.velocity);
  // Each guard is written so that NaN passes it: the NaN Jacobian is the caller's to judge.
  const double r2 = r.squaredNorm();
  if (r2 == 0.0) return std::unexpected(E::ZeroPosition{});
  const double rmag = std::sqrt(r2);
  const Vector3 h = r.cross(v);
  const double h2 = h.squaredNorm();
  if (h2 == 0.0) return std::unexpected(E::ZeroAngularMomentum{});
  const double hmag = std::sqrt(h2);
  // The eccentricity vector: it points to periapsis and its length is e.
  const Vector3 e_vec = v.cross(h) / mu - r / rmag;
  const double e = e_vec.norm();
  if (e >= 1.0) return std::unexpected(E::NotElliptic{});
  const double energy = v.squaredNorm() / 2.0 - mu / rmag;
  // With h nonzero, e < 1 already implies negative energy up to rounding; this test keeps the axis
  // computed from it positive.
  if (energy >= 0.0) return std::unexpected(E::NonNegativeEnergy{});

  // Rounding can push the ratio just past ±1, where acos would return NaN.
  const double i = std::acos(std::clamp(h.z() / hmag, -1.0, 1.0));
  // The node vector ẑ × h, which vanishes as the orbit plane approaches the equator.
  const Vector3 n{-h.y(), h.x(), 0.0};
  const double nmag = n.norm();
  double node = 0.0, argp = 0.0, nu = 0.0;
  if (nmag > 1e-14) {
    node = wrap_two_pi(std::atan2(n.y(), n.x()));
    if (e > 1e-12) {
      // Both atan2 arguments carry the same factor |h|·|n|·|e|, so they are sine and cosine at one
      // scale and the quadrant comes out right without normalising the vectors.
      argp = wrap_two_pi(std::atan2(h.dot(n.cross(e_vec)), hmag * n.dot(e_vec)));
      nu = std::atan2(h.dot(e_vec.cross(r)), hmag * e_vec.dot(r));
    } else {
      nu = std::atan2(h.dot(n.cross(r)), hmag * n.dot(r));  // argument of latitude
    }
  } else {
    nu = std::atan2(r.y(), r.x());  // true longitude
  }
  nu = wrap_two_pi(nu);

  const double t = std::tan(i / 2.0);
  // An exactly retrograde equatorial orbit has i = π, where the tangent evaluates to about 1.6e16
  // in double precision and not to infinity, so this comparison catches it.
  if (t >= RETROGRADE_TAN_HALF_INCLINATION_LIMIT) return std::unexpected(E::RetrogradeSingularity{t, i});

  const double a = -mu / (2.0 * energy);
  const double cos_nu = std::cos(nu), sin_nu = std::sin(nu);
  const double denominator = 1.0 + e * cos_nu;
  // True to eccentric anomaly. The denominator is at least 1 − e, so it stays positive for the
  // ellipses admitted above.
  const double cos_ea = (e + cos_nu) / denominator;
  const double sin_ea = std::sqrt(1.0 - e * e) * sin_nu / denominator;

  const Matrix6 k = keplerian_partials(a, e, i, node, argp, cos_ea, sin_ea, mu);

  // ∂(a, e, i, Ω, ω, M)/∂(a, af, ag, chi, psi, L). Each guard zeroes the entries that are
  // undefined at the singular point rather than letting them blow up.
  const double varpi = argp + node;
  const double chi = t * std::sin(node), psi = t * std::cos(node);
  // s equals tan²(i/2), so the tests s > 1e-28 and ts > 1e-14 below mark the same threshold, as do
  // those on e2 and e.
  const double s = chi * chi + psi * psi;
  const double ts = std::sqrt(s);
  const double e2 = e * e;
  const double af = e * std::cos(varpi), ag = e * std::sin(varpi);
  Matrix6 g = Matrix6::Zero();
  g(0, 0) = 1.0;
  g(5, 5) = 1.0;
  if (e > 1e-14) {
    g(1, 1) = std::cos(varpi);
    g(1, 2) = std::sin(varpi);
  }
  if (ts > 1e-14) {
    // From i = 2·atan(√s): ∂i/∂chi = 2·chi/(√s·(1 + s)), and likewise for psi.
    g(2, 3) = 2.0 * chi / (ts * (1.0 + s));
    g(2, 4) = 2.0 * psi / (ts * (1.0 + s));
  }
  if (s > 1e-28) {
    g(3, 3) = psi / s;
    g(3, 4) = -chi / s;
  }
  if (e2 > 1e-28) {
    // ω = ϖ − Ω and M = L − ϖ, so af and ag enter both rows through ϖ with opposite signs.
    g(4, 1) = -ag / e2;
    g(4, 2) = af / e2;
    g(5, 1) = ag / e2;
    g(5, 2) = -af / e2;
  }
  if (s > 1e-28 && e2 > 1e-28) {
    // The Ω row negated, since ω = ϖ − Ω at fixed ϖ.
    g(4, 3) = -psi / s;
    g(4, 4) = chi / s;
  }
  // Cartesian by Kepler times Kepler by equinoctial; the order matters because the inner index is
  // the Keplerian one.
  return std::pair<EquinoctialJacobian, double>{k * g, a};
}

double apply_element_step(EquinoctialStateVector& elements, std::uint8_t kind, double delta) {
  switch (kind) {
    case 0:
      // A step larger than the axis itself stops at 1 km: 500 with a delta of −600 gives 1, not
      // −100.
      elements[0] = std::max(elements[0] + delta, 1.0);
      break;
    case 1:
      elements[1] += delta;
      break;
    case 2:
      elements[2] += delta;
      break;
    case 3:
      elements[3] += delta;
      break;
    case 4:
      elements[4] += delta;
      break;
    case 5:
      elements[5] = wrap_two_pi(elements[5] + delta);
      break;
    default:
      break;  // drag and radiation pressure are not elements
  }
  // A step must leave an ellipse the conversions accept, whichever element it moved.
  constexpr double MAX_ECCENTRICITY = 0.999999;
  elements[0] = std::max(elements[0], 1.0);
  const double e = std::sqrt(elements[1] * elements[1] + elements[2] * elements[2]);
  if (e >= MAX_ECCENTRICITY) {
    // Scaling both components by one factor keeps ϖ. For af = 0.9 and ag = 1.2, e is 1.5 and the
    // factor 0.666666, giving 0.5999994 and 0.7999992.
    elements[1] *= MAX_ECCENTRICITY / e;
    elements[2] *= MAX_ECCENTRICITY / e;
  }
  // Runs for every kind, so a longitude that arrived outside [0, 2π) is normalised even when
  // another element was stepped.
  elements[5] = wrap_two_pi(elements[5]);
  return elements[5];
}

}  // namespace nv
