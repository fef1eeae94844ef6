#include "estimation/observation/observer_velocity.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "elements/surface_height.hpp"
#include "frames/state_pair.hpp"

namespace nv {

std::expected<CartesianState, Error> observer_with_velocity(const CartesianState& observer) {
  if (observer.velocity) return observer;
  const ReferenceFrame frame = observer.reference_frame;
  if (frame == ReferenceFrame::RIC) {
    return std::unexpected(Error::invalid_argument(
        "observer state has no velocity, and a relative (RIC) position is no ground site whose velocity could be "
        "derived"));
  }
  // TEME turns into the pseudo-Earth-fixed frame about its own z axis at the Earth's rate, so a
  // site at rest on the Earth moves there with ω × r. The mean-of-J2000 and celestial frames
  // reach it through TEME; the Earth-fixed frames hold the site at rest.
  CartesianState teme = observer;
  if (frame == ReferenceFrame::J2000 || frame == ReferenceFrame::GCRS) {
    auto converted = observer.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
    if (!converted) return std::unexpected(converted.error().prefixed("observer velocity could not be derived: "));
    teme = std::move(*converted);
  }
  // The TEME pole is the Earth's to within the polar motion, a fraction of an arcsecond: height
  // measured there is the site's to within metres.
  const CartesianVector& p = teme.position;
  const double height = height_above_ellipsoid(p.x, p.y, p.z);
  if (!(height >= GROUND_SITE_MIN_HEIGHT_KM && height <= GROUND_SITE_MAX_HEIGHT_KM)) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "observer state has no velocity, and at {} km above the Earth's ellipsoid it is no ground site "
        "whose velocity could be derived (ground sites lie between {} and {} km)",
        format_display(height), format_display(GROUND_SITE_MIN_HEIGHT_KM), format_display(GROUND_SITE_MAX_HEIGHT_KM))));
  }
  CartesianState out = observer;
  if (frame == ReferenceFrame::ITRF || frame == ReferenceFrame::PEF) {
    out.velocity = CartesianVector{0.0, 0.0, 0.0};
    return out;
  }
  teme.velocity = CartesianVector::from_eigen(frames::earth_rate_cross(teme.position.to_eigen()));
  teme.acceleration.reset();
  if (frame == ReferenceFrame::TEME) {
    out.velocity = teme.velocity;
    return out;
  }
  auto moving = teme.to_reference_frame(frame, PerformancePriority::Balanced);
  if (!moving) return std::unexpected(moving.error().prefixed("observer velocity could not be derived: "));
  // The position stays the caller's to the last bit; only the velocity is new.
  out.velocity = moving->velocity;
  if (!out.velocity) return std::unexpected(Error::failure("observer velocity could not be derived"));
  return out;
}

std::expected<Observation, Error> with_observer_velocity(const Observation& observation) {
  const TopocentricState& topo = observation.topocentric_state;
  if (topo.origin_state().velocity) return observation;
  auto observer = observer_with_velocity(topo.origin_state());
  if (!observer) return std::unexpected(observer.error().prefixed(fmt::format("observation {}: ", observation.id)));
  Observation out = observation;
  out.topocentric_state = TopocentricState(topo.elements(), *observer, topo.epoch(), topo.reference_frame());
  return out;
}

std::expected<Observation, Error> teme_with_observer_velocity(const Observation& observation) {
  auto teme = observation.to_teme();
  if (!teme) return std::unexpected(std::move(teme.error()));
  return with_observer_velocity(*teme);
}

}  // namespace nv
