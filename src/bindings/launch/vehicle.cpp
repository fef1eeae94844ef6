// `norvane.bodies.LaunchStage`, `LaunchVehicle` and `LaunchSite`.
#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/launch/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// A stage feeds its engine from a few tanks and a vehicle stacks a few stages; every delta-v of
// a vehicle sums over the stages above each stage. Far more than any vehicle has, far fewer than
// the copies and sums a mistyped list would cost.
constexpr std::size_t MAX_STAGE_TANKS = 64;
// The cap works on the list argument, before LaunchVehicle::make runs. Summing over the stages
// above each of n stages takes n(n-1)/2 terms, 2016 for 64 stages, so the cost grows with the
// square of this number if it is raised.
constexpr std::size_t MAX_VEHICLE_STAGES = 64;

}  // namespace
}  // namespace nv::py

// The properties are read-only, so the values LaunchStage::make accepted cannot be reassigned from
// Python; a stage with another engine or other tanks is a new stage. Masses add up simply: a dry
// mass of 1000 kg with tanks of 3000 kg and 5000 kg gives 8000 kg of propellant and 9000 kg wet.
NV_PY_CLASS(nv::LaunchStage, "LaunchStage", "bodies") {
  return Class<LaunchStage>(R"(One stage of a launch vehicle: dry structure, propellant tanks and one engine.

The tanks and the thruster are copied. Stages compare by identity.

Raises:
    ValueError: When the dry mass is not finite and positive, a tank mass is not finite and
        non-negative, or the thruster's specific impulse or thrust is not finite and positive
        (checked in that order).

Attributes:
    dry_mass (float): Inert (burnout) mass [kg].
    propellant_mass (float): Summed tank masses [kg].
    wet_mass (float): Dry plus propellant mass [kg].
    delta_v (float): Single-burn ideal delta-v of the stage alone [km/s].
    thruster (Thruster): A copy of the stage engine.
    tanks (list[Tank]): Copies of the tanks, in attachment order.)")
      .init({"dry_mass", bounded("tanks", MAX_STAGE_TANKS), "thruster"},
            [](double dry_mass, std::vector<Tank> tanks, Thruster thruster) {
              // The tanks and thruster arrive by value, so moving them passes on this call's own
              // objects without another copy. Construction from Python goes through make, which
              // keeps the mass and engine checks in one place.
              return LaunchStage::make(dry_mass, std::move(tanks), std::move(thruster));
            })
      .readonly_field<&LaunchStage::dry_mass>("dry_mass", "Inert (burnout) mass [kg].")
      .getter<&LaunchStage::propellant_mass>("propellant_mass", "Summed tank masses [kg].")
      .getter<&LaunchStage::wet_mass>("wet_mass", "Dry plus propellant mass [kg].")
      .getter<&LaunchStage::delta_v>("delta_v", "Single-burn ideal delta-v of the stage alone [km/s].")
      .readonly_field<&LaunchStage::thruster>("thruster", "A copy of the stage engine.")
      .readonly_field<&LaunchStage::tanks>("tanks", "Copies of the tanks, in attachment order.")
      .repr([](const LaunchStage& s) {
        // Tanks appear only as their sum, so a stage with 3000 kg and 5000 kg tanks prints the
        // same propellant mass as one with two of 4000 kg. Propellant mass and delta-v are
        // computed by member calls, unlike the stored dry mass.
        return fmt::format("LaunchStage(dry_mass={}, propellant_mass={}, delta_v={})", format_display(s.dry_mass),
                           format_display(s.propellant_mass()), format_display(s.delta_v()));
      });
}

// The order of the stages carries meaning: each stage pushes whatever sits above it, so swapping
// two entries changes stage_delta_v and can change the total. Both mass sums leave the payload
// out: stages of 9000 kg and 2000 kg wet under a 500 kg payload give a wet_mass of 11000 kg, while
// the whole stack weighs 11500 kg.
NV_PY_CLASS(nv::LaunchVehicle, "LaunchVehicle", "bodies") {
  return Class<LaunchVehicle>(R"(A stack of launch stages, bottom-first, carrying a payload.

The stages are copied in order. Vehicles compare by identity.

Raises:
    ValueError: When there is no stage, or the payload mass is not finite and non-negative.

Attributes:
    stages (list[LaunchStage]): Copies of the stages, bottom-first.
    payload_mass (float): Injected payload [kg].
    dry_mass (float): Summed stage dry masses, payload excluded [kg].
    wet_mass (float): Summed stage wet masses, payload excluded [kg].
    total_delta_v (float): Sum of every stage's stacked delta-v [km/s].)")
      .init({bounded("stages", MAX_VEHICLE_STAGES), "payload_mass"},
            [](std::vector<LaunchStage> stages, double payload_mass) {
              // The stage count is limited from two sides: the bounded argument holds the upper
              // limit, and make refuses an empty list. A payload of 0.0 is accepted, since the
              // mass only has to be finite and non-negative.
              return LaunchVehicle::make(std::move(stages), payload_mass);
            })
      .readonly_field<&LaunchVehicle::stages>("stages", "Copies of the stages, bottom-first.")
      .readonly_field<&LaunchVehicle::payload_mass>("payload_mass", "Injected payload [kg].")
      .getter<&LaunchVehicle::dry_mass>("dry_mass", "Summed stage dry masses, payload excluded [kg].")
      .getter<&LaunchVehicle::wet_mass>("wet_mass", "Summed stage wet masses, payload excluded [kg].")
      .getter<&LaunchVehicle::total_delta_v>("total_delta_v", "Sum of every stage's stacked delta-v [km/s].")
      .method<&LaunchVehicle::stage_delta_v>("stage_delta_v", {"index"}, R"(Stacked delta-v of one stage.

The stages above it (at their wet mass) and the payload ride along as inert mass.

Args:
    index (int): Zero-based stage index, bottom stage 0.

Returns:
    float: The delta-v [km/s]; 0.0 for an index at or beyond the stage count.)")
      .repr([](const LaunchVehicle& v) {
        // The total printed is the sum of the stacked values, with payload and upper stages riding
        // along. It therefore falls below the sum of the stages' own delta_v whenever a stage
        // carries something above it.
        return fmt::format("LaunchVehicle(stages={}, payload_mass={}, total_delta_v={})", v.stages.size(),
                           format_display(v.payload_mass), format_display(v.total_delta_v()));
      });
}

NV_PY_CLASS(nv::LaunchSite, "LaunchSite", "bodies") {
  return Class<LaunchSite>(R"(A launch pad with its range-safety azimuth corridor.

A corridor whose minimum exceeds its maximum wraps through north. Sites compare by identity.

Raises:
    ValueError: When a corridor bound is outside [0, 2pi) (the minimum checked first), or the
        pad is not on the Earth: a latitude outside [-pi/2, pi/2], a longitude that is not
        finite, or a height outside [-0.2, 50] km above the WGS-84 ellipsoid.

Attributes:
    position (GeodeticPosition): A copy of the pad.
    corridor_min (float): Corridor start, clockwise from north [rad].
    corridor_max (float): Corridor end, clockwise from north [rad].)")
      .init({"position", "corridor_min", "corridor_max"},
            [](GeodeticPosition position, double corridor_min, double corridor_max) {
              // Bounds are held to a stricter range than queried azimuths: 2pi is refused as a
              // bound, whereas contains_azimuth reduces it to 0 and tests that. The position is
              // this call's own copy, so it can be moved.
              return LaunchSite::make(std::move(position), corridor_min, corridor_max);
            })
      .readonly_field<&LaunchSite::position>("position", "A copy of the pad.")
      .readonly_field<&LaunchSite::corridor_min>("corridor_min", "Corridor start, clockwise from north [rad].")
      .readonly_field<&LaunchSite::corridor_max>("corridor_max", "Corridor end, clockwise from north [rad].")
      .method<&LaunchSite::contains_azimuth>("contains_azimuth", {"azimuth"},
                                             R"(Whether an azimuth lies in the corridor.

The azimuth is reduced into [0, 2pi) first; both bounds belong to the corridor.

Args:
    azimuth (float): Launch azimuth, clockwise from north [rad].

Returns:
    bool: True inside the corridor; a NaN or infinite azimuth never is.)")
      .repr([](const LaunchSite& s) {
        // The pad position is left out, so two sites that share a corridor print the same text
        // although they compare as different objects.
        return fmt::format("LaunchSite(corridor_min={}, corridor_max={})", format_display(s.corridor_min),
                           format_display(s.corridor_max));
      });
}
