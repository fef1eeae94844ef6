// `norvane.propagation.RPONavigationSigmas` and `RPOProfile`.
#include "bindings/core/class.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Every waypoint is a visit the planner places and checks on every candidate of every family:
// a thousand viewpoints is a dense inspection sphere, far beyond what one plan inspects.
constexpr std::size_t MAX_INSPECTION_WAYPOINTS = 1'000;

}  // namespace
}  // namespace nv::py

// Binds the sigma triple as a value without setters, so a changed sigma means a new object. Each
// entry pairs a C++ member pointer with a Python name. The pointer is checked when this is
// compiled but the string is not: renaming "in_track" here would still compile and would break
// Python callers that read the attribute or pass the keyword. RPOProfile takes the object through
// with_navigation_sigmas. A profile whose navigation_sigmas is None has stated no uncertainty,
// while three zeros state an exactly known position.
NV_PY_CLASS(nv::RPONavigationSigmas, "RPONavigationSigmas", "propagation") {
  using T = RPONavigationSigmas;
  // Equality and hash are registered together and have to change together. Python requires equal
  // objects to hash alike, so the hash must treat 0.0 and -0.0 as one value just as the comparison
  // does; otherwise a dict lookup with an equal key could miss. For scale, sigmas of 0.1, 0.2 and
  // 0.05 km give variances of 0.01, 0.04 and 0.0025 km^2, the same squares that RPODispersion puts
  // on the position diagonal of its initial covariance. The unit is the kilometre, so 100 m is
  // written as 0.1.
  return Class<T>(R"(One-sigma uncertainty of the chaser's position relative to the target at plan start.

On the target's radial, in-track and cross-track axes [km]; there are no velocity sigmas. Fold
the target's own ephemeris error in before building it. Compares equal and hashes by the three
values (0.0 and -0.0 alike).

Attributes:
    radial (float): Radial sigma [km].
    in_track (float): In-track sigma [km].
    cross_track (float): Cross-track sigma [km].
    variances (tuple[float, float, float]): The three squares [km^2].
    is_exact (bool): Whether all three are zero (navigation then contributes nothing).)")
      .init<&T::create>({"radial", "in_track", "cross_track"})
      .staticmethod<&T::isotropic>("isotropic", {"sigma"}, R"(The same sigma on all three axes.

Args:
    sigma (float): The sigma [km], finite and not negative.

Returns:
    RPONavigationSigmas: The sigmas.

Raises:
    ValueError: for a NaN, infinite or negative sigma.)")
      .getter<&T::radial>("radial", "Radial sigma [km].")
      .getter<&T::in_track>("in_track", "In-track sigma [km].")
      .getter<&T::cross_track>("cross_track", "Cross-track sigma [km].")
      .getter<&T::variances>("variances", "The squares of the three sigmas [km^2].")
      .getter<&T::is_exact>("is_exact", "Whether all three sigmas are zero.")
      .repr<&T::repr>()
      .record_equality()
      .hash<&T::hash>();
}

// The constructor takes just the range boundary and the deadline; the other settings start from
// what T::create gives them and are changed through with_* calls. Each such call returns a new
// profile, so calls can be chained, and a result that is not assigned is lost because the receiver
// keeps its old value. Unusable numbers do not raise in the numeric builders:
// with_dwell_ratio(-1.0) returns a profile with the ratio unchanged, while
// with_minimum_success_probability(1.2) stores 1.0. A caller who must know what was taken has to
// read the attribute back.
NV_PY_CLASS(nv::RPOProfile, "RPOProfile", "propagation") {
  using T = RPOProfile;
  // The dwell ratio counts target periods, and get_classifier needs the period to turn it into
  // time: a ratio of 1.5 with a period of 5400 s puts the threshold at 8100 s, so a stay of 8100 s
  // falls under the proximity-operations gates and one of 8000 s under the rendezvous gates.
  // get_earliest_start takes the later of two epochs: a start declared one day before the plan
  // epoch yields the plan epoch, while declared_earliest_start still shows the earlier date.
  // Equality is registered without a hash, unlike for RPONavigationSigmas.
  return Class<T>(R"(The effect an operator wants from a rendezvous or proximity-operations plan.

A range boundary separating the phasing approach from the work near the target, a deadline, an
optional earliest start, the dwell ratio that promotes a stay to proximity operations, three gate
sets, the inspection waypoints, the navigation and execution uncertainty and a floor on the success
probability. It carries no geometry: the planner invents the family and the burns. The with_*
builders return copies and ignore values they cannot use. Compares equal field by field.

Attributes:
    range_boundary (float): Inside it a stay is rendezvous or proximity operations [km].
    deadline (ModifiedJulianDate): Latest epoch by which every requirement must be met.
    declared_earliest_start (ModifiedJulianDate | None): The earliest start as stated.
    dwell_ratio (float): Target periods inside the boundary that make a stay proximity operations.
    waypoints (list[InspectionWaypoint]): Viewpoints to occupy, in any order.
    phasing_constraints (RPOConstraints): Gates of the approach from far away.
    rendezvous_constraints (RPOConstraints): Gates of stays shorter than the dwell threshold.
    proximity_operations_constraints (RPOConstraints): Gates of stays at or past it.
    navigation_sigmas (RPONavigationSigmas | None): Relative-position uncertainty at plan start.
    execution_error_fraction (float): Fraction of each commanded delta-v delivered wrongly.
    minimum_success_probability (float): Floor on the success probability, 0..1.)")
      .init<&T::create>({"range_boundary", "deadline"})
      .method<&T::with_earliest_start>("with_earliest_start", {"earliest_start"},
                                       R"(A copy with the earliest start declared as given.

Args:
    earliest_start (ModifiedJulianDate): Kept unchanged, even before the plan epoch.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_dwell_ratio>("with_dwell_ratio", {"dwell_ratio"},
                                    R"(A copy with another dwell ratio.

Args:
    dwell_ratio (float): Target periods; a negative, infinite or NaN value is ignored, and zero
        promotes every stay.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_waypoints>("with_waypoints", {bounded("waypoints", MAX_INSPECTION_WAYPOINTS)},
                                  R"(A copy with the waypoint set replaced.

Args:
    waypoints (list[InspectionWaypoint]): The whole set, in the given order.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_phasing_constraints>("with_phasing_constraints", {"phasing"},
                                            R"(A copy with the phasing gates replaced.

Args:
    phasing (RPOConstraints): The gate set.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_rendezvous_constraints>("with_rendezvous_constraints", {"rendezvous"},
                                               R"(A copy with the rendezvous gates replaced.

Args:
    rendezvous (RPOConstraints): The gate set.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_proximity_operations_constraints>("with_proximity_operations_constraints",
                                                         {"proximity_operations"},
                                                         R"(A copy with the proximity-operations gates replaced.

Args:
    proximity_operations (RPOConstraints): The gate set.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_navigation_sigmas>("with_navigation_sigmas", {"navigation_sigmas"},
                                          R"(A copy with the navigation sigmas set.

Args:
    navigation_sigmas (RPONavigationSigmas): The sigmas.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_execution_error_fraction>("with_execution_error_fraction", {"execution_error_fraction"},
                                                 R"(A copy with another execution-error fraction.

Args:
    execution_error_fraction (float): A negative, infinite or NaN value is ignored.

Returns:
    RPOProfile: The copy.)")
      .method<&T::with_minimum_success_probability>("with_minimum_success_probability", {"minimum_success_probability"},
                                                    R"(A copy with another success floor.

Args:
    minimum_success_probability (float): Clamped into [0, 1]; NaN or infinite is ignored.

Returns:
    RPOProfile: The copy.)")
      .method<&T::get_earliest_start>("get_earliest_start", {"plan_epoch"},
                                      R"(The earliest start of a plan that begins at an epoch.

Args:
    plan_epoch (ModifiedJulianDate): The plan's start.

Returns:
    ModifiedJulianDate: The declared start when it is later (days, nanoseconds, time system, as
    stored), otherwise the plan epoch.)")
      .method(
          "get_governing_constraints", {"proximity_operations"},
          [](const T& p, bool proximity_operations) { return p.get_governing_constraints(proximity_operations); },
          R"(The gate set that governs a stay.

Args:
    proximity_operations (bool): Whether the stay is proximity operations.

Returns:
    RPOConstraints: The proximity-operations set when true, the rendezvous set when false.)")
      .method<&T::get_classifier>("get_classifier", {"target_period"},
                                  R"(The phase classifier of the profile's boundary and dwell ratio.

Args:
    target_period (float): The target's period [s]; not checked.

Returns:
    RPOPhaseClassifier: The classifier.)")
      .getter<&T::range_boundary>("range_boundary", "The range boundary [km].")
      .getter<&T::deadline>("deadline", "The deadline.")
      .getter<&T::declared_earliest_start>("declared_earliest_start", "The declared earliest start, or None.")
      .getter<&T::dwell_ratio>("dwell_ratio", "The dwell ratio [target periods].")
      .getter<&T::waypoints>("waypoints", "The inspection waypoints.")
      .getter<&T::phasing_constraints>("phasing_constraints", "The phasing gate set.")
      .getter<&T::rendezvous_constraints>("rendezvous_constraints", "The rendezvous gate set.")
      .getter<&T::proximity_operations_constraints>("proximity_operations_constraints",
                                                    "The proximity-operations gate set.")
      .getter<&T::navigation_sigmas>("navigation_sigmas", "The navigation sigmas, or None.")
      .getter<&T::execution_error_fraction>("execution_error_fraction", "The execution-error fraction.")
      .getter<&T::minimum_success_probability>("minimum_success_probability", "The success floor.")
      .repr<&T::repr>()
      .record_equality();
}
