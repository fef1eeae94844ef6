#include "twobody/arc_clearance.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "elements/surface_height.hpp"

namespace nv {
namespace {

using constants::PI;
using constants::TWO_PI;
using V = CartesianVector;

// Points per stretch of arc looked at for the ground; the dips that matter (an arc through the
// Earth) span tens of degrees of anomaly.
constexpr int CLEARANCE_SAMPLES = 24;

}  // namespace

bool arc_clears_surface(const V& from_r, const V& from_v, const V& to_r, double mu) {
  const V h = from_r.cross(from_v);
  const double hn = h.magnitude();
  const double r1 = from_r.magnitude();
  if (!std::isfinite(hn) || !std::isfinite(r1) || !(mu > 0.0)) return false;
  // A radial arc: falling, it meets the centre; rising, it climbs from the pad to the target.
  if (!(hn > 1e-9 * r1)) return from_r.dot(from_v) >= 0.0 && !below_surface(to_r.x, to_r.y, to_r.z);
  const double p = hn * hn / mu;
  const V e_vec = (1.0 / mu) * from_v.cross(h) - (1.0 / r1) * from_r;
  const double e = e_vec.magnitude();
  const V P = e > 1e-12 ? (1.0 / e) * e_vec : (1.0 / r1) * from_r;
  const V Q = (1.0 / hn) * h.cross(P);
  const double nu1 = std::atan2(from_r.dot(Q), from_r.dot(P));
  double sweep = std::atan2(to_r.dot(Q), to_r.dot(P)) - nu1;
  if (sweep < 0.0) sweep += TWO_PI;
  // Anomalies within `half` of periapsis lie inside the equatorial radius.
  double half;
  if (e > 1e-12) {
    const double c = (p / WGS84_EQUATORIAL_RADIUS - 1.0) / e;
    if (c >= 1.0) return true;
    half = c <= -1.0 ? PI : std::acos(c);
  } else {
    if (p >= WGS84_EQUATORIAL_RADIUS) return true;
    half = PI;
  }
  const auto clear_at = [&](double nu) {
    const double denominator = 1.0 + e * std::cos(nu);
    if (!(denominator > 0.0)) return true;  // beyond a hyperbola's asymptote: not on this arc
    const double radius = p / denominator;
    const V at = (radius * std::cos(nu)) * P + (radius * std::sin(nu)) * Q;
    return !below_surface(at.x, at.y, at.z);
  };
  // The arc runs over [nu1, nu1 + sweep]; periapsis windows sit at 0 and 2π from nu1's branch.
  for (const double centre : {0.0, TWO_PI, -TWO_PI}) {
    const double lo = std::max(nu1, centre - half);
    const double hi = std::min(nu1 + sweep, centre + half);
    if (!(lo < hi)) continue;
    for (int k = 0; k <= CLEARANCE_SAMPLES; ++k) {
      if (!clear_at(lo + (hi - lo) * static_cast<double>(k) / CLEARANCE_SAMPLES)) return false;
    }
    if (lo < centre && centre < hi && !clear_at(centre)) return false;
  }
  return true;
}

}  // namespace nv
