/*
 * Computes how one satellite lies relative to another at an epoch, either as a state in a chosen
 * relative frame or as angles seen along the line of sight. Both calculations take the two
 * satellites as const and start from a pair of states at the same epoch, so positions can be
 * subtracted directly. An empty optional means the geometry has no answer, while an error means a
 * computation failed, and callers have to tell the two apart.
 */
#include "bodies/satellite/relative_geometry.hpp"

#include <cmath>
#include <string>

#include "forces/perturbations/sun_moon.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv {

namespace {

// Refuses a vector whose angle to another would be meaningless. The squared length is tested
// against zero because components small enough to underflow when squared also count as no
// direction, and the finite test catches NaN, which passes the first comparison.
bool usable_direction(const Eigen::Vector3d& v) {
  const double norm = v.norm();
  return v.squaredNorm() != 0.0 && std::isfinite(norm);
}

CartesianVector vector_of(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

std::expected<std::optional<CartesianState>, PropagationError> relative_state(const Satellite& self,
                                                                              const Satellite& origin,
                                                                              const ModifiedJulianDate& epoch,
                                                                              RelativeFrame frame) {
  // The cheap path needs both caches to answer. If only one does, its state is dropped and both
  // are queried again below, each clone still holding its cache.
  auto mine = ephemeris_cache_state_at(self.ephemeris, self.integrator.settings().performance_priority, epoch);
  auto theirs = ephemeris_cache_state_at(origin.ephemeris, origin.integrator.settings().performance_priority, epoch);
  if (!mine || !theirs) {
    // Copies, so that integration checkpoints written by these queries stay with them.
    Satellite self_copy = self.clone();
    Satellite origin_copy = origin.clone();
    auto a = self_copy.teme_state_prefer_cache(epoch);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = origin_copy.teme_state_prefer_cache(epoch);
    if (!b) return std::unexpected(std::move(b.error()));
    mine = std::move(*a);
    theirs = std::move(*b);
  }
  auto relative = mine->relative_to(*theirs, frame);
  if (relative) return std::optional<CartesianState>(std::move(*relative));
  const std::string text = relative.error().to_string();
  // The missing-velocity case is recognised only by this wording, so changing the message in
  // relative_to would turn an empty result into a StateConversion error.
  if (text.find("requires velocity") != std::string::npos) return std::optional<CartesianState>{};
  return std::unexpected(PropagationError{PropagationErrorKind::StateConversion, text});
}

std::expected<std::optional<BoreToBodyAngles>, Error> body_angles(const Satellite& self, const Satellite& other,
                                                                  const ModifiedJulianDate& epoch) {
  const auto mine = self.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!mine) return std::optional<BoreToBodyAngles>{};
  const auto theirs = other.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!theirs) return std::optional<BoreToBodyAngles>{};
  const Eigen::Vector3d r = mine->position.to_eigen();
  const Eigen::Vector3d sight = theirs->position.to_eigen() - r;
  // Positions are measured from the Earth's centre, so the centre lies along -r. With self at
  // (7000, 0, 0) and other at (7000, 100, 0), the sight is (0, 100, 0), the Earth direction
  // (-7000, 0, 0) and the angle a right angle.
  const Eigen::Vector3d earth = -r;
  if (!usable_direction(sight) || !usable_direction(earth)) return std::optional<BoreToBodyAngles>{};
  const auto sun = bodies::Sun::state_at_epoch(epoch);
  if (!sun) return std::unexpected(Error::invalid_argument("failed to compute sun position"));
  const auto moon = bodies::Moon::state_at_epoch(epoch);
  if (!moon) return std::unexpected(Error::invalid_argument("failed to compute moon position"));
  const Eigen::Vector3d to_sun = sun->position.to_eigen() - r;
  const Eigen::Vector3d to_moon = moon->position.to_eigen() - r;
  if (!usable_direction(to_sun) || !usable_direction(to_moon)) return std::optional<BoreToBodyAngles>{};
  const CartesianVector u = vector_of(sight);
  return BoreToBodyAngles{angle_between_vectors(u, vector_of(earth)), angle_between_vectors(u, vector_of(to_sun)),
                          angle_between_vectors(u, vector_of(to_moon))};
}

}  // namespace nv
