// `norvane.propagation.RPOPlanner` and `RPOPlanSet`.
#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/time/classes.hpp"
#include "rpo/planner.hpp"

// Exposes the planner and the set of plans it returns. A caller builds an RPOPlanner from two
// satellites, a profile and an objective, adjusts it through copying setters, and then calls
// solve, which gives an RPOPlanSet or raises. Step sizes are judged when solve runs, not when they
// are set, because their limits depend on the horizon.
NV_PY_CLASS(nv::RPOPlanSet, "RPOPlanSet", "propagation") {
  using T = RPOPlanSet;
  // The hash slot is set explicitly because a type without its own comparison would otherwise
  // inherit the identity hash from object; with it, hash() raises TypeError and a plan set cannot
  // be a dictionary key.
  return Class<T>(R"(The plans of one solve: the best, the other families' bests and the rejections.

Produced by RPOPlanner.solve only; compared by identity. Every getter returns copies.

Attributes:
    best (RPOPlan): The first plan under the objective order.
    alternatives (list[RPOPlan]): The best plan of every other family that produced one, in order.
    rejections (list[RPOFamilyRejection]): Every family that produced no plan, with its reason.
    plans (list[RPOPlan]): The best plan followed by the alternatives.)")
      .getter<&T::best>("best", "The first plan under the objective order.")
      .getter<&T::alternatives>("alternatives", "The other families' best plans, in objective order.")
      .getter<&T::rejections>("rejections", "Every family that produced no plan, with its reason.")
      .getter(
          "plans",
          [](const T& s) {
            // Builds a fresh list on each read, starting with the best plan, so the result has at
            // least one entry even when no other family succeeded.
            std::vector<RPOPlan> plans{s.best};
            // Keeps the objective order, so plans[0] is the best and plans[i] is alternatives[i -
            // 1] for i of 1 or more.
            plans.insert(plans.end(), s.alternatives.begin(), s.alternatives.end());
            return plans;
          },
          "The best plan followed by the alternatives.")
      .repr<&T::repr>()
      .slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
}

// Since the planner owns copies of its inputs, changing a satellite or profile afterwards has no
// effect on a later solve; a new planner is needed to pick up the change. This ownership also lets
// solve run without the interpreter lock.
NV_PY_CLASS(nv::RPOPlanner, "RPOPlanner", "propagation") {
  using T = RPOPlanner;
  // Each setter leaves its planner as it was, so a call whose result is dropped changes nothing.
  // The scan limit ties the step to the horizon: over 10 days, or 864000 s, a step of 0.1 s needs
  // 8.64 million samples and is accepted, while 0.05 s needs 17.28 million and is refused. The two
  // steps treat zero differently: a zero scan step finds nothing, whereas a zero arc step raises
  // ValueError. For a target at 7000 km the 2% rule caps the range boundary at 140 km.
  return Class<T>(R"(Plans a chaser's rendezvous and proximity operations about a target under a profile.

The planner keeps its own copies of both satellites and of the profile; every with_* returns a new
planner. solve releases the interpreter lock and stops on Ctrl-C; two solves of one planner give
equal plans.

Attributes:
    profile (RPOProfile): A copy of the profile.
    objective (ManeuverObjective): What the ranking optimises.)")
      .init({"chaser", "target", "profile", "objective"},
            [](const Satellite& chaser, const Satellite& target, const RPOProfile& profile,
               ManeuverObjective objective) { return T(chaser, target, profile, objective); })
      .method<&T::with_scan_step>("with_scan_step", {"scan_step"}, R"(A copy with another scan step.

The step is checked by solve: a step needing more than 10000000 samples over the horizon is
refused there; a zero or negative step empties every scan.

Args:
    scan_step (TimeSpan): The coarse step of every window, visit and crossing search.

Returns:
    RPOPlanner: The copy.)")
      .method<&T::with_arc_step>("with_arc_step", {"arc_step"}, R"(A copy with another arc step.

Args:
    arc_step (TimeSpan): The sampling step of every arc the planner propagates.

Returns:
    RPOPlanner: The copy.)")
      .method<&T::with_truth_verification>("with_truth_verification", {"verify_with_truth"},
                                           R"(A copy that does or does not verify its plans against truth.

Args:
    verify_with_truth (bool): Whether to fly and correct the selected plans.

Returns:
    RPOPlanner: The copy.)")
      .method(
          "solve", {}, [](const T& planner) { return solve_rpo_plan(planner); },
          R"(Plans the effect.

A chaser outside the target's neighbourhood is brought there by a far field: a Lambert leg onto a
drift orbit and a coast along it. Both are held 120 km above the WGS-84 ellipsoid as two-body
arcs (the sensible atmosphere ends at 100 km; the rest is room for the oblateness they leave
out): a leg that dips lower is never chosen, and when every leg or drift orbit does, there is no
plan.

Returns:
    RPOPlanSet: The best plan, the other families' bests and the families that produced none.

Raises:
    ValueError: when a satellite carries no Cartesian state, the deadline leaves no horizon or
        lies more than 180 days after the earliest start, the range boundary lies beyond 2% of
        the target's orbital radius (where the linear relative-motion models stop holding), no
        family is reachable under the crossing permissions, no far field satisfies the phasing
        gates, the scan step needs more than 10000000 samples over the horizon, the scan or arc
        step is longer than the horizon (or the arc step not positive), or a relative-motion input
        is refused.
    RuntimeError: when no family produces a feasible plan or a propagation fails.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .getter<&T::profile>("profile", "A copy of the profile.")
      .getter<&T::objective>("objective", "What the ranking optimises.")
      .repr<&T::repr>();
}
