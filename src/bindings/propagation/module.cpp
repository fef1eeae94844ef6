/*
 * Fills the Python module object for propagation by running a chain of registration steps joined
 * with &&. fill_propagation_module adds the drag-term functions, propagate_two_body and the
 * propagator classes, then hands the same module to add_targeting_items and add_rpo_items. The two
 * helpers pass their result back as a bool, so the first step that reports failure stops all later
 * ones and false reaches the caller. Names already added by then stay on the module, since no step
 * here takes them back.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/tle.hpp"
#include "bindings/propagation/burn_schedule_search_error.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/propagation/targeting/functions.hpp"
#include "bindings/propagation/two_body.hpp"

namespace nv::py {

namespace {

// The maneuver-targeting classes, functions and constants, then its exception class.
bool add_targeting_items(PyObject* m) {
  // The && operands run from left to right, and the later ones are not even evaluated after a
  // failure. So burn_schedule_search_error_type() is called only once the classes, functions and
  // constants before it have been added. The constants are literals written here, and a default
  // changed elsewhere in the native code does not reach Python until this list is changed too.
  return add_classes(m, "propagation",
                     {"ClohessyWiltshireModel", "BurnSchedule", "BurnScheduleTemplate", "ManeuverLimitViolation",
                      "ManeuverPlanFeasibility", "AchievableErrorFloor", "ManeuverPlanCorrection", "ManeuverPlan",
                      "ManeuverPlanAssembler", "BurnScheduleRejectionReason", "BurnScheduleRejection",
                      "BurnScheduleSearchResult", "BurnScheduleSearch", "ChiefArc", "TrialBurn", "TrialFlight",
                      "ManeuverPlanCorrector"}) &&
         add_function(m, next_relative_tangent_epoch_def()) && add_function(m, next_relative_node_epoch_def()) &&
         add_function(m, hill_velocity_from_ric_def()) && add_function(m, ric_velocity_from_hill_def()) &&
         add_float_constant(m, "DEFAULT_EXECUTION_ERROR_FRACTION", 0.01) &&
         add_int_constant(m, "DEFAULT_MAXIMUM_CORRECTOR_ITERATIONS", 12) &&
         add_float_constant(m, "DEFAULT_STALL_CONTRACTION", 0.9) &&
         add_int_constant(m, "DEFAULT_MAXIMUM_BURN_COUNT", 4) &&
         add_float_constant(m, "DEFAULT_ARRIVAL_TOLERANCE", 1.0) &&
         add_exception_type(m, burn_schedule_search_error_type());
}

// The relative-motion classes and functions, then the RPO-planning constants.
bool add_rpo_items(PyObject* m) {
  // Class names go in first, then the function definitions, then constants. The constants with
  // SECONDS in their name are plain floats, while judge_insertion takes its step as a TimeSpan, so
  // a Python caller has to build a TimeSpan from 60.0 before using the scan step there. Counts
  // such as MAXIMUM_ORDERED_WAYPOINTS go through add_int_constant, which keeps them apart from the
  // float tolerances and ratios.
  return add_classes(
             m, "propagation",
             {"RPOConstraints", "RPOIllumination", "RPOWindow", "ClosedFormTrajectory", "PropagatedTrajectory",
              "RPOStay", "RPOPhaseClassifier", "FamilyRejection", "FamilyInsertion", "NMCParameters", "PerchParameters",
              "DriftParameters", "FMCParameters", "InspectionWaypoint", "WaypointVisit", "VisitPlan"}) &&
         add_classes(m, "propagation", {"DriftOrbit", "LambertLeg", "Handoff", "ReAimedLeg"}) &&
         add_classes(m, "propagation",
                     {"RPONavigationSigmas", "RPOProfile", "RPODispersion", "RPOGateMargin", "RPORequirement",
                      "RPOSuccess", "RPOSuccessModel", "RPOEffectVerdict"}) &&
         add_classes(m, "propagation", {"RPOReport"}) && add_classes(m, "propagation", {"RPOFamilyRejection"}) &&
         add_classes(m, "propagation", {"RPOPlan"}) && add_classes(m, "propagation", {"RPOPlanSet", "RPOPlanner"}) &&
         add_function(m, evaluate_rpo_margin_def()) && add_function(m, find_condition_windows_def()) &&
         add_function(m, find_v_bar_crossings_def()) && add_function(m, find_r_bar_crossings_def()) &&
         add_function(m, requires_v_bar_crossing_permission_def()) &&
         add_function(m, requires_r_bar_crossing_permission_def()) && add_function(m, reachable_families_def()) &&
         add_function(m, judge_insertion_def()) && add_function(m, find_visits_def()) &&
         add_function(m, covers_naturally_def()) && add_function(m, tour_delta_v_def()) &&
         add_function(m, plan_hop_order_def()) && add_function(m, default_hop_duration_def()) &&
         add_function(m, dwell_coast_def()) && add_function(m, sweep_lambert_legs_def()) &&
         add_function(m, reaim_leg_def()) && add_float_constant(m, "DEFAULT_DWELL_RATIO", 0.5) &&
         add_float_constant(m, "DEFAULT_MINIMUM_SUCCESS_PROBABILITY", 0.0) &&
         add_float_constant(m, "DEFAULT_VISIT_DWELL_SECONDS", 300.0) &&
         add_float_constant(m, "DEFAULT_TOLERANCE_FRACTION", 0.1) &&
         add_float_constant(m, "DEFAULT_HOP_PERIOD_FRACTION", 0.25) &&
         add_int_constant(m, "MAXIMUM_ORDERED_WAYPOINTS", 8) &&
         add_float_constant(m, "DEFAULT_HANDOFF_SEPARATION_RATIO", 0.001) &&
         add_int_constant(m, "DEFAULT_REAIM_ITERATIONS", 6) &&
         add_float_constant(m, "DEFAULT_REAIM_TOLERANCE", 0.001) &&
         add_float_constant(m, "DEFAULT_SCAN_STEP_SECONDS", 60.0) &&
         add_float_constant(m, "DEFAULT_ARC_STEP_SECONDS", 600.0) &&
         add_int_constant(m, "DEFAULT_TIME_BISECTION_STEPS", 20) &&
         add_text_constant(m, "GATE_MINIMUM_RANGE", "minimum range") &&
         add_text_constant(m, "GATE_MAXIMUM_RANGE", "maximum range") &&
         add_text_constant(m, "GATE_MAXIMUM_RANGE_RATE", "maximum range rate") &&
         add_text_constant(m, "GATE_MINIMUM_SUN_ANGLE", "minimum sun angle") &&
         add_text_constant(m, "GATE_TARGET_ECLIPSE", "target eclipse") &&
         add_text_constant(m, "GATE_SENSOR_ECLIPSE", "sensor eclipse") &&
         add_text_constant(m, "GATE_VISIT_TOLERANCE", "visit tolerance");
}

}  // namespace

// The drag-term conversions and propagate_two_body, the propagator classes, then the targeting
// items, then the RPO items.
bool fill_propagation_module(PyObject* m) {
  // The strings repeat the name and the module tag that the class files give to NV_PY_CLASS, as
  // with PPT3, so a renamed class has to be changed in both places. A new group of items needs its
  // own operand in this chain, or Python never sees it.
  return add_drag_term_functions(m) && add_function(m, propagate_two_body_def()) &&
         add_classes(m, "propagation",
                     {"ForceModelSettings", "IntegratorSettings", "Integrator", "Maneuver", "ManeuverResult",
                      "BatchIntegrator", "SGP4", "PPT3"}) &&
         add_targeting_items(m) && add_rpo_items(m);
}

}  // namespace nv::py
