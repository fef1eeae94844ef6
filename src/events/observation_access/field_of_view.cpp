/*
 * Builds the list of constellation members that lie inside a cone around a sensor direction, as
 * seen from one site at one epoch. The site and each member are placed in the same requested
 * frame, so that their difference is the line of sight, which is then compared with the sensor's
 * unit vector. Members are visited in id order, and the first failure or a stop request ends the
 * call without a partial report.
 */
#include "events/observation_access/field_of_view.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "elements/ephemeris_span.hpp"
#include "parallel/cancel.hpp"

namespace nv {

namespace {

using Cases = FieldOfViewError;

Eigen::Vector3d unit_of_angles(double ra, double dec) {
  return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// Whether the member's cached table encloses the epoch, both ends included, as the same instant.
bool cache_holds(const Satellite& member, const ModifiedJulianDate& epoch) {
  // The null test comes first: a member without a table is answered false before its knots are
  // touched, and so takes the propagation path.
  return member.ephemeris && spans_instant(member.ephemeris->get().knots, epoch);
}

}  // namespace

std::string FieldOfViewError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::MissingDirection>) {
          return "sensor direction requires right ascension and declination";
        } else {
          return e.error.to_string();
        }
      },
      value);
}

bool FieldOfViewError::interrupted() const {
  const auto* member = std::get_if<Cases::Member>(&value);
  return member != nullptr && member->error.kind == PropagationErrorKind::Interrupted;
}

std::expected<FieldOfViewReport, FieldOfViewError> field_of_view_report(
    const GeodeticPosition& site, const ModifiedJulianDate& epoch, const TopocentricElements& sensor_direction,
    double angular_threshold, const Constellation& constellation, ReferenceFrame reference_frame) {
  auto site_state = site.state_at_epoch(epoch, reference_frame);
  if (!site_state) return std::unexpected(Cases::SiteFrame{std::move(site_state.error())});
  if (!sensor_direction.right_ascension || !sensor_direction.declination)
    return std::unexpected(Cases::MissingDirection{});
  const Eigen::Vector3d bore = unit_of_angles(*sensor_direction.right_ascension, *sensor_direction.declination);
  FieldOfViewReport report{epoch, site_state->position, sensor_direction, angular_threshold, {}, reference_frame};

  std::vector<const std::string*> ids;
  ids.reserve(constellation.members.size());
  for (const auto& [id, member] : constellation.members) ids.push_back(&id);
  // Sorting pointers to the keys fixes both the order of the candidates and which member's failure
  // is met first, whatever order the container iterates in.
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  const Eigen::Vector3d site_position = site_state->position.to_eigen();
  for (const auto* id : ids) {
    if (parallel::stop_requested()) return std::unexpected(Cases::Member{{PropagationErrorKind::Interrupted, {}}});
    const Satellite& member = constellation.members.at(*id);
    // The mutable query can change the satellite it runs on, so it gets a temporary clone; the
    // constellation is const and stays as it was.
    std::expected<CartesianState, PropagationError> state =
        cache_holds(member, epoch) ? member.state_at_epoch(epoch, reference_frame)
                                   : member.clone().state_at_epoch_mut(epoch, reference_frame);
    if (!state) return std::unexpected(Cases::Member{std::move(state.error())});
    const Eigen::Vector3d r = state->position.to_eigen() - site_position;
    const double ra = std::atan2(r.y(), r.x());
    const double dec = std::atan2(r.z(), std::hypot(r.x(), r.y()));
    const double range = r.norm();
    const Eigen::Vector3d sight = unit_of_angles(ra, dec);
    // Rounding can push the cosine of two parallel vectors just past 1, where acos gives NaN; the
    // clamp prevents that. With the bore along x and r = (1000, 1000, 0), the separation is π/4,
    // about 0.785 rad: kept at a threshold of 1.0, dropped at 0.5.
    const double separation = std::acos(std::clamp(bore.dot(sight) / (bore.norm() * sight.norm()), -1.0, 1.0));
    // Written as a negated <= so that a NaN separation or threshold skips the member; a plain >
    // would let it through.
    if (!(separation <= angular_threshold)) continue;
    TopocentricElements direction;
    direction.range = range;
    direction.right_ascension = ra;
    direction.declination = dec;
    if (state->velocity && site_state->velocity) {
      // Relative velocity projected on the line of sight: negative while the member approaches,
      // positive while it recedes. Left unset if either state has no velocity.
      direction.range_rate = (state->velocity->to_eigen() - site_state->velocity->to_eigen()).dot(r) / range;
    }
    report.candidates.push_back(FieldOfViewCandidate{*id, direction});
  }
  return report;
}

}  // namespace nv
