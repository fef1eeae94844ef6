/*
 * Turns the position difference between a ground site and a satellite into range, angles and range
 * rate. `topocentric_to_satellite` hands the site's state at the epoch and a clone of the
 * satellite to `site_and_satellite_in_frame`, which brings both to a pivot frame and from there to
 * the requested one. The first step to fail ends the call, and its error passes up unchanged.
 */
#include "bodies/satellite/site_direction.hpp"

#include <cmath>

namespace nv {
namespace {

using Cases = detail::SiteDirectionErrorCases;

template <class E>
std::string text_of(const E& error) {
  return error.to_string();
}

}  // namespace

std::string SiteDirectionError::to_string() const {
  if (const auto* p = std::get_if<Cases::Propagation>(&value)) return p->error.to_string();
  return std::get<Cases::Conversion>(value).text;
}

std::expected<SiteAndSatellite, SiteDirectionError> site_and_satellite_in_frame(const CartesianState& site,
                                                                                Satellite& satellite,
                                                                                const ModifiedJulianDate& epoch,
                                                                                ReferenceFrame frame) {
  const PerformancePriority priority = satellite.integrator.settings().performance_priority;
  // ITRF and TEME are their own pivots and finish after one step; any other frame, J2000 for
  // example, goes through TEME.
  const ReferenceFrame pivot = frame == ReferenceFrame::ITRF ? ReferenceFrame::ITRF : ReferenceFrame::TEME;
  auto target = satellite.state_at_epoch_mut(epoch, pivot);
  // A satellite state that was found but could not be brought to the pivot also ends up here,
  // since `state_at_epoch_mut` reports both failures as a `PropagationError`.
  if (!target) return std::unexpected(Cases::Propagation{std::move(target.error())});
  auto origin = site.to_reference_frame(pivot, priority);
  if (!origin) return std::unexpected(Cases::Conversion{text_of(origin.error())});
  if (pivot == frame) return SiteAndSatellite{std::move(*origin), std::move(*target)};
  auto site_out = origin->to_reference_frame(frame, priority);
  if (!site_out) return std::unexpected(Cases::Conversion{text_of(site_out.error())});
  auto target_out = target->to_reference_frame(frame, priority);
  if (!target_out) return std::unexpected(Cases::Conversion{text_of(target_out.error())});
  return SiteAndSatellite{std::move(*site_out), std::move(*target_out)};
}

std::expected<TopocentricElements, SiteDirectionError> topocentric_to_satellite(const GeodeticPosition& site,
                                                                                const ModifiedJulianDate& epoch,
                                                                                const Satellite& satellite,
                                                                                ReferenceFrame frame) {
  Satellite copy = satellite.clone();
  auto states = site_and_satellite_in_frame(site.site_state(epoch), copy, epoch, frame);
  if (!states) return std::unexpected(std::move(states.error()));
  const CartesianState& origin = states->site;
  const CartesianState* target = &states->satellite;
  const Eigen::Vector3d d = target->position.to_eigen() - origin.position.to_eigen();
  TopocentricElements elements;
  elements.range = d.norm();
  elements.right_ascension = std::atan2(d.y(), d.x());
  // For d = (3, 4, 12) the range is 13, the right ascension atan2(4, 3) ≈ 0.927 rad and the
  // declination atan2(12, 5) ≈ 1.176 rad.
  elements.declination = std::atan2(d.z(), std::sqrt(d.x() * d.x() + d.y() * d.y()));
  if (target->velocity) {
    // A site state without a velocity counts as at rest in `frame`.
    const Eigen::Vector3d site_velocity = origin.velocity ? origin.velocity->to_eigen() : Eigen::Vector3d::Zero();
    // Relative velocity projected on the line of sight, positive while the distance grows: (0, 0,
    // 1.3) along the d above gives 15.6 / 13 = 1.2.
    elements.range_rate = (target->velocity->to_eigen() - site_velocity).dot(d) / *elements.range;
  }
  return elements;
}

}  // namespace nv
