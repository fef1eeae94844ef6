// `norvane.propagation.ManeuverPlanAssembler`: the closed-form plan solve.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/relative_waypoint_target.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/targeting/targeting_error.hpp"

// Each burn contributes three unknown impulse components. One burn against a position target gives
// 3 equations in 3 unknowns, and two against position and velocity give 6 in 6, so both are
// square. Three burns against a position target leave 9 unknowns for 3 equations, and the
// minimum-norm choice settles the rest. No equality is registered, so two assemblers built from
// the same inputs still compare unequal.
NV_PY_CLASS(nv::ManeuverPlanAssembler, "ManeuverPlanAssembler", "propagation") {
  using A = ManeuverPlanAssembler;
  // The constructor caps the burn list at MAXIMUM_BURN_COUNT through bounded. Having an assembler
  // does not mean the problem is solvable: faults such as an empty schedule or a state without
  // velocity are documented as errors of solve. The solve runs with the interpreter lock released,
  // and the inputs are exposed to Python as read-only fields, so other Python threads cannot
  // reassign them meanwhile. Impulses pair with burn_epochs by index, in the supplied order.
  return Class<A>(R"(The closed-form burn plan of one targeting problem.

Builds the linear system that maps the schedule's RIC impulses to the arrival miss under the
Clohessy-Wiltshire model and solves it exactly: square systems (one burn against a position
target, two against a position and velocity target) directly, larger ones for the
minimum-norm impulses. A schedule that cannot steer some constrained direction is refused with
the directions named. Assemblers compare by identity.

Attributes:
    model (ClohessyWiltshireModel): The relative model.
    initial_state (CartesianState): The chaser relative to the chief at the start, RIC, static
        velocity convention [km, km/s].
    burn_epochs (list[ModifiedJulianDate]): Burn epochs, supplied order.
    target (RelativeWaypointTarget): The target.
    arrival_epoch (ModifiedJulianDate): The arrival.)")
      .init<&A::create>(
          {"model", "initial_state", bounded("burn_epochs", MAXIMUM_BURN_COUNT), "target", "arrival_epoch"})
      .staticmethod<&A::from_schedule>("from_schedule", {"model", "initial_state", "schedule", "target"},
                                       R"(Assembler over a schedule's burns and arrival.

Args:
    model (ClohessyWiltshireModel): The relative model.
    initial_state (CartesianState): The chaser relative to the chief [km, km/s, RIC].
    schedule (BurnSchedule): The burns and the arrival.
    target (RelativeWaypointTarget): The target.

Returns:
    ManeuverPlanAssembler: The assembler.)")
      .readonly_field<&A::model>("model", "The relative model.")
      .readonly_field<&A::initial_state>("initial_state", "The chaser relative to the chief at the start.")
      .readonly_field<&A::burn_epochs>("burn_epochs", "Burn epochs, supplied order.")
      .readonly_field<&A::target>("target", "The target.")
      .readonly_field<&A::arrival_epoch>("arrival_epoch", "The arrival.")
      .method<&A::solve>("solve", {}, R"(Solve for the impulses that carry the chaser onto the target.

Returns:
    ManeuverPlan: The plan, impulses in the supplied burn order, stamped "Clohessy-Wiltshire".

Raises:
    ValueError: when the span is not positive, the schedule is empty or too short for the
        constraints, the state is not tagged RIC or carries no velocity, a burn lies outside the
        transfer span, the schedule cannot reach some constrained direction, a component of the
        state or the target is NaN or infinite (or the solved impulses would be), or an epoch is
        in a time system the loaded tables cannot convert.)",
                         release_gil)
      .repr<&A::repr>();
}
