#include "twobody/arc_clearance.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/constants.hpp"
#include "elements/surface_height.hpp"
#include "math/interval_minimum.hpp"

namespace nv {
namespace {

using constants::PI;
using constants::TWO_PI;
using V = CartesianVector;

// Points per stretch of arc looked at for the ground; the dips that matter (an arc through the
// Earth) span tens of degrees of anomaly.
constexpr int CLEARANCE_SAMPLES = 24;
// The search for the lowest point of a stretch inside the bracket of its lowest sample (two sample
// intervals, at most 15° of anomaly): closed to 1e-9 rad of anomaly, well under a metre of arc.
constexpr double LOWEST_POINT_TOLERANCE = 1e-9;
constexpr int LOWEST_POINT_EVALUATIONS = 80;
// How far past the equatorial radius plus the floor the arc is looked at [km]: a caller's height may
// stand a decimetre from the height along the geocentric radius (the ellipsoid turned by the polar
// motion), so a point just outside that radius may still lie a little under the floor.
constexpr double BAND_MARGIN_KM = 0.001;

// The conic from the departure state, in its perifocal axes, and the anomalies it runs over.
struct Conic {
  double p = 0.0;  // semi-latus rectum [km]
  double e = 0.0;
  V P{}, Q{};          // towards periapsis, and 90° on in the sense of motion
  double nu1 = 0.0;    // departure anomaly
  double sweep = 0.0;  // anomaly swept to the direction of the arrival, in [0, 2π)
};

enum class ConicKind { Degenerate, Radial, Conic };

ConicKind conic_of(const V& from_r, const V& from_v, const V& to_r, double mu, Conic& out) {
  const V h = from_r.cross(from_v);
  const double hn = h.magnitude();
  const double r1 = from_r.magnitude();
  if (!std::isfinite(hn) || !std::isfinite(r1) || !(mu > 0.0)) return ConicKind::Degenerate;
  if (!(hn > 1e-9 * r1)) return ConicKind::Radial;
  out.p = hn * hn / mu;
  const V e_vec = (1.0 / mu) * from_v.cross(h) - (1.0 / r1) * from_r;
  out.e = e_vec.magnitude();
  out.P = out.e > 1e-12 ? (1.0 / out.e) * e_vec : (1.0 / r1) * from_r;
  out.Q = (1.0 / hn) * h.cross(out.P);
  out.nu1 = std::atan2(from_r.dot(out.Q), from_r.dot(out.P));
  double sweep = std::atan2(to_r.dot(out.Q), to_r.dot(out.P)) - out.nu1;
  if (sweep < 0.0) sweep += TWO_PI;
  out.sweep = sweep;
  return ConicKind::Conic;
}

// Half-width of the anomaly band about periapsis inside `radius`; nothing when the whole conic
// lies outside it.
std::optional<double> half_band_inside(const Conic& c, double radius) {
  if (c.e > 1e-12) {
    const double cosine = (c.p / radius - 1.0) / c.e;
    if (cosine >= 1.0) return std::nullopt;
    return cosine <= -1.0 ? PI : std::acos(cosine);
  }
  if (c.p >= radius) return std::nullopt;
  return PI;
}

// The point at anomaly `nu`, or nothing beyond a hyperbola's asymptote (not on this arc).
std::optional<V> point_at(const Conic& c, double nu) {
  const double denominator = 1.0 + c.e * std::cos(nu);
  if (!(denominator > 0.0)) return std::nullopt;
  const double radius = c.p / denominator;
  return (radius * std::cos(nu)) * c.P + (radius * std::sin(nu)) * c.Q;
}

// Calls `stretch(lo, hi, centre)` for every part of the arc within `half` of a periapsis; the
// arc runs over [nu1, nu1 + sweep], and the periapsis windows sit at 0 and ±2π from nu1's branch.
template <class F>
bool every_stretch(const Conic& c, double half, F&& stretch) {
  for (const double centre : {0.0, TWO_PI, -TWO_PI}) {
    const double lo = std::max(c.nu1, centre - half);
    const double hi = std::min(c.nu1 + c.sweep, centre + half);
    if (!(lo < hi)) continue;
    if (!stretch(lo, hi, centre)) return false;
  }
  return true;
}

double radial_height(const V& at) { return height_above_ellipsoid(at.x, at.y, at.z); }

// `height_of` within a decimetre of `radial_height`, so that the band inside the equatorial radius
// plus the floor (and a metre) holds every point that can lie below the floor.
template <class Height>
bool conic_clears_height(const V& from_r, const V& from_v, const V& to_r, double mu, double floor_km,
                         bool whole_revolution, const Height& height_of, double band_margin) {
  if (std::isnan(floor_km)) return false;
  Conic c;
  switch (conic_of(from_r, from_v, to_r, mu, c)) {
    case ConicKind::Degenerate:
      return false;
    // Rising all the way, a radial arc is lowest where it starts or where it ends; over a whole
    // revolution it falls back to the centre.
    case ConicKind::Radial:
      return !whole_revolution && from_r.dot(from_v) >= 0.0 && height_of(from_r) >= floor_km &&
             height_of(to_r) >= floor_km;
    case ConicKind::Conic:
      break;
  }
  if (whole_revolution) c.sweep = TWO_PI;
  // Nowhere is the ellipsoid farther from the centre than the equatorial radius, so a point
  // beyond that radius plus the floor is above the floor.
  const auto half = half_band_inside(c, WGS84_EQUATORIAL_RADIUS + floor_km + band_margin);
  if (!half) return true;
  const auto height_at = [&](double nu) {
    const auto at = point_at(c, nu);
    return at ? height_of(*at) : INFINITY;
  };
  return every_stretch(c, *half, [&](double lo, double hi, double) {
    // The lowest sample brackets the lowest point of the stretch (the radius has one minimum, at
    // periapsis, and the ellipsoid's flattening only moves it): refine inside that bracket.
    int lowest = 0;
    double lowest_height = INFINITY;
    const double step = (hi - lo) / CLEARANCE_SAMPLES;
    for (int k = 0; k <= CLEARANCE_SAMPLES; ++k) {
      const double height = height_at(lo + step * static_cast<double>(k));
      if (std::isnan(height)) return false;
      if (height < lowest_height) {
        lowest_height = height;
        lowest = k;
      }
    }
    if (!(lowest_height >= floor_km)) return false;
    const double a = lo + step * static_cast<double>(std::max(lowest - 1, 0));
    const double b = lo + step * static_cast<double>(std::min(lowest + 1, CLEARANCE_SAMPLES));
    // A point below the floor settles the question before the search ends.
    const auto lowest_point = math::interval_minimum(height_at, a, b, LOWEST_POINT_TOLERANCE, LOWEST_POINT_EVALUATIONS,
                                                     [&](double, double height) { return height < floor_km; });
    return !lowest_point.stopped && lowest_point.value >= floor_km;
  });
}

}  // namespace

bool arc_clears_height(const V& from_r, const V& from_v, const V& to_r, double mu, double floor_km) {
  return conic_clears_height(from_r, from_v, to_r, mu, floor_km, false, radial_height, 0.0);
}

bool arc_clears_height(const V& from_r, const V& from_v, const V& to_r, double mu, double floor_km,
                       const std::function<double(const CartesianVector&)>& height_of) {
  return conic_clears_height(from_r, from_v, to_r, mu, floor_km, false, height_of, BAND_MARGIN_KM);
}

bool orbit_clears_height(const V& from_r, const V& from_v, double mu, double floor_km) {
  return conic_clears_height(from_r, from_v, from_r, mu, floor_km, true, radial_height, 0.0);
}

}  // namespace nv
