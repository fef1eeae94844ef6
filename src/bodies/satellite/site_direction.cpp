#include "bodies/satellite/site_direction.hpp"

#include <cmath>

namespace nv {
namespace {

using Cases = detail::SiteDirectionErrorCases;

std::string text_of(const std::string& text) { return text; }
template <class E>
std::string text_of(const E& error) {
  return error.to_string();
}

}  // namespace

std::string SiteDirectionError::to_string() const {
  if (const auto* p = std::get_if<Cases::Propagation>(&value)) return p->error.to_string();
  return std::get<Cases::Conversion>(value).text;
}

std::expected<TopocentricElements, SiteDirectionError> topocentric_to_satellite(const GeodeticPosition& site,
                                                                                const ModifiedJulianDate& epoch,
                                                                                const Satellite& satellite,
                                                                                ReferenceFrame frame) {
  Satellite copy = satellite.clone();
  auto target = copy.state_at_epoch_mut(epoch, frame);
  if (!target) return std::unexpected(Cases::Propagation{std::move(target.error())});
  CartesianState origin = site.site_state(epoch);
  if (frame != ReferenceFrame::ITRF) {
    auto converted = origin.to_reference_frame(frame, PerformancePriority::Balanced);
    if (!converted) return std::unexpected(Cases::Conversion{text_of(converted.error())});
    origin = std::move(*converted);
  }
  const Eigen::Vector3d d = target->position.to_eigen() - origin.position.to_eigen();
  TopocentricElements elements;
  elements.range = d.norm();
  elements.right_ascension = std::atan2(d.y(), d.x());
  elements.declination = std::atan2(d.z(), std::sqrt(d.x() * d.x() + d.y() * d.y()));
  if (target->velocity) {
    const Eigen::Vector3d site_velocity = origin.velocity ? origin.velocity->to_eigen() : Eigen::Vector3d::Zero();
    elements.range_rate = (target->velocity->to_eigen() - site_velocity).dot(d) / *elements.range;
  }
  return elements;
}

}  // namespace nv
