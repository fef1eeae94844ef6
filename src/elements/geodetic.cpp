/*
 * Converts between ITRF positions and geodetic coordinates on the ellipsoid, and gives ground
 * sites their state and sidereal angle. The forward direction is a closed formula, the inverse a
 * fixed-point iteration on latitude. States in other frames are first brought to ITRF, and an
 * error from that conversion or from a time conversion is passed on to the caller.
 */
#include "elements/geodetic.hpp"

#include <cmath>
#include <numbers>

#include "data/atomic_file.hpp"
#include "elements/detail/local_horizon.hpp"

namespace nv {
namespace {

constexpr double A = WGS84_EQUATORIAL_RADIUS;
constexpr double F = WGS84_FLATTENING;
// First eccentricity squared of the ellipsoid, from its flattening.
constexpr double E2 = F * (2.0 - F);

// Height above the ellipsoid of the point (p, z) along the normal of latitude φ. Unlike
// p/cos φ − N it does not divide by cos φ, so it keeps its digits at and near the poles, and it
// is stationary in φ at the true latitude: a latitude error δ moves it only by O(δ²).
double altitude_at(double p, double z, double phi) {
  const double s = std::sin(phi);
  return p * std::cos(phi) + z * s - A * std::sqrt(1.0 - E2 * s * s);
}

}  // namespace

GeodeticCoordinates geodetic_from_itrf_position(const CartesianVector& r) {
  const double p = std::sqrt(r.x * r.x + r.y * r.y);
  // On the axis the longitude is undefined and set to 0, and the height is measured from the polar
  // radius A·(1 − F), about 6356.752 km. The Earth's centre counts as north. NaN fails this test
  // and runs on through the iteration.
  if (p <= 1e-12) {
    return {r.z >= 0.0 ? std::numbers::pi / 2 : -std::numbers::pi / 2, 0.0, std::fabs(r.z) - A * (1.0 - F)};
  }
  const double longitude = std::atan2(r.y, r.x);
  // This start is exact for a point on the ellipsoid, where h = 0 and the update below gives the
  // same expression; the passes correct it for height.
  double phi = std::atan2(r.z, p * (1.0 - E2));
  double next = phi;
  for (int pass = 0; pass < 8; ++pass) {
    const double s = std::sin(phi);
    const double n = A / std::sqrt(1.0 - E2 * s * s);
    const double h = altitude_at(p, r.z, phi);
    next = std::atan2(r.z, p * (1.0 - E2 * n / (n + h)));
    // Leaves before phi is updated, so the newest latitude is in `next`, which is what the return
    // uses.
    if (std::fabs(next - phi) < 1e-13) break;
    phi = next;
  }
  return {next, longitude, altitude_at(p, r.z, next)};
}

CartesianVector itrf_position_from_geodetic(const GeodeticCoordinates& g) {
  const double s = std::sin(g.latitude);
  const double n = A / std::sqrt(1.0 - s * (E2 * s));
  const double c = std::cos(g.latitude);
  // The factor 1 − E2 shortens the normal along the axis. At latitude 90° the term (1 − E2)·n
  // becomes A·(1 − F), the same polar radius as in the inverse.
  return {std::cos(g.longitude) * (c * (n + g.altitude)), std::sin(g.longitude) * (c * (n + g.altitude)),
          s * (g.altitude + (1.0 - E2) * n)};
}

GeodeticPosition GeodeticPosition::at(double latitude, double longitude, double altitude) {
  return {data::random_uuid_v4(), std::nullopt, latitude, longitude, altitude};
}

std::expected<GeodeticCoordinates, Error> geodetic_from_state(const CartesianState& state) {
  if (state.reference_frame == ReferenceFrame::ITRF) return geodetic_from_itrf_position(state.position);
  auto converted = state.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return geodetic_from_itrf_position(converted->position);
}

std::expected<GeodeticPosition, Error> GeodeticPosition::from_cartesian_state(const CartesianState& state) {
  const auto g = geodetic_from_state(state);
  if (!g) return std::unexpected(g.error());
  return at(g->latitude, g->longitude, g->altitude);
}

std::expected<double, Error> GeodeticPosition::theta(const ModifiedJulianDate& epoch) const {
  auto ut1 = epoch.to_system(TimeSystem::UT1);
  if (!ut1) return std::unexpected(Error::from(ut1.error()));
  // Julian centuries of UT1 since JD 2451545.0. At MJD 51544.5 t is 0, which leaves 67310.54841 s
  // below, or about 4.89496 rad at longitude 0.
  const double t =
      ((static_cast<double>(ut1->nanoseconds()) / 8.64e13 + static_cast<double>(ut1->days())) + 2400000.5 - 2451545.0) /
      36525.0;
  // Sidereal seconds of the IAU 1982 expression, then the sidereal-second-to-radian factor.
  double g =
      std::fmod(((t * 3164400184.812866 + 67310.54841) + t * (t * 0.093104)) + t * (t * (t * (-6.2e-6))), 86400.0);
  // fmod keeps the sign of its argument, so epochs before t = 0 can give a negative remainder.
  if (g < 0.0) g += 86400.0;
  return detail::wrap_two_pi(longitude + detail::wrap_two_pi(g * 7.27220521664304e-5));
}

CartesianState GeodeticPosition::site_state(const ModifiedJulianDate& epoch) const {
  return CartesianState{epoch, itrf_position_from_geodetic(coordinates()), CartesianVector{}, std::nullopt,
                        ReferenceFrame::ITRF};
}

std::expected<CartesianState, Error> GeodeticPosition::state_at_epoch(const ModifiedJulianDate& epoch,
                                                                      ReferenceFrame frame) const {
  CartesianState site = site_state(epoch);
  // Returned directly, so an ITRF request cannot fail.
  if (frame == ReferenceFrame::ITRF) return site;
  return site.to_reference_frame(frame, PerformancePriority::Balanced);
}

}  // namespace nv
