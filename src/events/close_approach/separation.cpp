/*
 * Splits one satellite into two at an epoch: the checks run first, then the parent's state is
 * queried in TEME, then the parent's masses are reduced and its recoiled state adopted, and last
 * the child is built from the same position. The dispersed variant only alters the epoch and
 * increment, then hands over to the plain one, so the checks apply to the values as perturbed. The
 * order matters because the parent is edited in place: a refusal or a failed query has to return
 * before its masses are touched.
 */
#include "events/close_approach/separation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "bodies/satellite/maneuver.hpp"
#include "core/format.hpp"
#include "core/parse.hpp"
#include "propagation/targeting/propulsion_checks.hpp"

namespace nv {

std::expected<SeparationEvent, PropagationError> separate(Satellite& parent, const ModifiedJulianDate& epoch,
                                                          const CartesianVector& child_delta_v, std::string child_id,
                                                          double child_mass) {
  double propellant = 0.0;
  for (const Tank& tank : parent.tanks) propellant += tank.mass;
  const double mass = parent.tanks.empty() ? parent.physical_properties.mass : parent.dry_mass + propellant;
  // Written as a negated conjunction so that a NaN on either side is refused. The strict upper
  // bound keeps `remaining` above zero, which the recoil ratio divides by.
  if (!(std::isfinite(child_mass) && child_mass > 0.0 && child_mass < mass)) {
    return std::unexpected(PropagationError{PropagationErrorKind::InvalidManeuver,
                                            "child mass must be finite and in (0, " + format_display(mass) + ") kg"});
  }
  // Trimming serves the blank test only; the id is compared and stored as given.
  if (trim_unicode(child_id).empty() || child_id == parent.id) {
    return std::unexpected(PropagationError{PropagationErrorKind::InvalidManeuver,
                                            "child id must be non-empty and different from parent id"});
  }
  // Refused before the state query so that nothing moves: a NaN increment would be committed as
  // the parent's velocity, and an absurd one (or a recoil multiplied up by a child of nearly the
  // whole mass) as a velocity no later state could carry.
  const double remaining = mass - child_mass;
  const double increment = child_delta_v.magnitude();
  // The recoil grows with the mass ratio: a 900 kg child leaving a 1000 kg parent at 0.01 km/s
  // pushes the remaining 100 kg back at 0.09 km/s.
  if (!(increment <= MAX_MANEUVER_DELTA_V && (child_mass / remaining) * increment <= MAX_MANEUVER_DELTA_V)) {
    return std::unexpected(
        PropagationError{PropagationErrorKind::InvalidManeuver,
                         fmt::format("child delta-v and the parent's recoil must be finite and at most {} km/s",
                                     format_display(MAX_MANEUVER_DELTA_V))});
  }
  auto state = parent.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->velocity) return std::unexpected(PropagationError{PropagationErrorKind::VelocityRequired, {}});

  // Momentum: M·v = Mp·vp + m·(v + Δv), so the parent loses m/Mp of the child's increment.
  const CartesianVector v = *state->velocity;
  const CartesianVector parent_velocity = v - (child_mass / remaining) * child_delta_v;

  if (parent.tanks.empty()) {
    parent.physical_properties.mass = remaining;
  } else {
    // Structure leaves first; what the dry mass cannot cover comes out of every tank alike.
    const double from_structure = std::min(child_mass, parent.dry_mass);
    parent.dry_mass -= from_structure;
    const double rest = child_mass - from_structure;
    // A positive rest means the child outweighs the dry mass, so the propellant is above zero and
    // larger than the rest. With 800 kg dry, tanks of 150 and 50 kg and a 900 kg child, the rest
    // is 100 kg, the factor 0.5, and 75 and 25 kg stay.
    if (rest > 0.0) {
      for (Tank& tank : parent.tanks) tank.mass *= (propellant - rest) / propellant;
    }
    double left = 0.0;
    for (const Tank& tank : parent.tanks) left += tank.mass;
    parent.physical_properties.mass = parent.dry_mass + left;
  }

  const CartesianState parent_state{state->epoch, state->position, parent_velocity, std::nullopt, ReferenceFrame::TEME};
  const CartesianState child_state{state->epoch, state->position, v + child_delta_v, std::nullopt,
                                   ReferenceFrame::TEME};
  adopt_post_burn_state(parent, parent_state);

  Satellite child = Satellite{}.with_cartesian_state(child_state);
  // Copied here because the event below takes the string by move.
  child.id = child_id;
  child.physical_properties.mass = child_mass;
  return SeparationEvent{parent.id,    std::move(child_id), epoch,           child_delta_v, ReferenceFrame::TEME,
                         parent_state, child_state,         std::move(child)};
}

std::expected<SeparationEvent, PropagationError> separate_with_dispersion(
    Satellite& parent, const ModifiedJulianDate& epoch, const CartesianVector& child_delta_v, std::string child_id,
    double child_mass, const std::optional<BurnDispersion>& dispersion) {
  const double length = child_delta_v.magnitude();
  if (length == 0.0) return separate(parent, epoch, child_delta_v, std::move(child_id), child_mass);
  const Maneuver burn{epoch, child_delta_v, ReferenceFrame::TEME, length};
  const Maneuver flown = BurnDispersion::apply(burn, parent.id, dispersion);
  // The flown direction need not have unit length, since the burn was given the raw increment as
  // its direction. Only its orientation is used, and the flown magnitude sets the size: (0, 0,
  // 0.003) with magnitude 0.0031 gives (0, 0, 0.0031).
  const double norm = flown.direction.magnitude();
  const CartesianVector unit{flown.direction.x / norm, flown.direction.y / norm, flown.direction.z / norm};
  return separate(parent, flown.epoch, flown.magnitude * unit, std::move(child_id), child_mass);
}

}  // namespace nv
