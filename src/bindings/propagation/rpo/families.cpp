// The relative-orbit family records of `norvane.propagation`: the NMC, FMC, drift and perch
// parameters with their insertions, the insertion and rejection records, and the two pruning
// functions.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/time/classes.hpp"
#include "rpo/rpo_planner_error.hpp"

// Python code receives these records, for example from judge_insertion, and cannot construct them,
// as no init is registered. The repr wraps the text of to_string, so a change there shows in both
// str() and repr().
NV_PY_CLASS(nv::FamilyRejection, "FamilyRejection", "propagation") {
  using T = FamilyRejection;
  // A flag needs both conditions, the crossing and the withheld permission. An insertion that
  // crosses both axes while only the v-bar is withheld has violates_v_bar true and violates_r_bar
  // false.
  return Class<T>(R"(A family the crossing permissions excluded, with the prohibitions it violates.

Compares equal when the family and both flags are equal.

Attributes:
    family (RelativeOrbitFamily): The family.
    violates_v_bar (bool): Crosses or occupies the v-bar while that is withheld.
    violates_r_bar (bool): Crosses or occupies the r-bar while that is withheld.)")
      .getter<&T::family>("family", "The family.")
      .getter<&T::violates_v_bar>("violates_v_bar", "Whether the v-bar prohibition is violated.")
      .getter<&T::violates_r_bar>("violates_r_bar", "Whether the r-bar prohibition is violated.")
      .str<&T::to_string>()
      .repr([](const T& r) { return fmt::format("FamilyRejection('{}')", r.to_string()); })
      .record_equality();
}

// The common result of the four insert methods below. No equality is registered, so two insertions
// solved from equal parameters at the same epoch still compare unequal; compare their families and
// states instead.
NV_PY_CLASS(nv::FamilyInsertion, "FamilyInsertion", "propagation") {
  using T = FamilyInsertion;
  // The trajectory getter hands out a copy, so whatever is done to that object leaves the
  // insertion as it was. The insertion state is asked of the insertion at each access.
  return Class<T>(R"(A solved family insertion: the family and the closed-form trajectory that flies it.

Compares and hashes by identity.

Attributes:
    family (RelativeOrbitFamily): The family.
    trajectory (ClosedFormTrajectory): A copy of the trajectory.
    insertion_state (CartesianState): The first segment's state, the state a transfer must reach.)")
      .getter<&T::family>("family", "The family.")
      .getter<&T::trajectory>("trajectory", "A copy of the trajectory.")
      .getter(
          "insertion_state", [](const T& i) { return i.insertion_state(); }, "The insertion state.")
      .repr<&T::repr>();
}

// The init takes the in-track semi-major axis alone, and the rest is set through with_ methods
// that return copies, so a result that is not kept is lost. Their order matters for the
// quadrature, which reads the phase current at that moment. With phi 0, quadrature sets psi to
// pi/2; a later in-plane phase of 1 leaves psi there, and the two are no longer a quarter turn
// apart.
NV_PY_CLASS(nv::NMCParameters, "NMCParameters", "propagation") {
  using T = NMCParameters;
  // With a = 2 and y_c = 3 the in-track motion runs from 1 to 5 km and never reaches the r-bar;
  // with y_c = 1 it runs from -1 to 3 km and does. In quadrature the radial/cross-track trace is
  // an ellipse with half-axes a/2 and b, so a = 2 and b = 0.5 keep 0.5 km from the v-bar. With psi
  // equal to phi the trace is a line through the v-bar and the separation is 0.
  return Class<T>(R"(A natural-motion circumnavigation: the drift-free 2x1 ellipse about the target.

radial(t) = (a/2) cos(nt + phi), in-track(t) = y_c - a sin(nt + phi), cross-track(t) = b cos(nt + psi).
Compares equal field by field.

Attributes:
    in_track_semi_major_axis (float): a [km].
    radial_semi_minor_axis (float): a/2 [km].
    in_plane_phase (float): phi [rad].
    cross_track_amplitude (float): b [km].
    cross_track_phase (float): psi [rad].
    in_track_center_offset (float): y_c [km].
    revolutions (float): Relative periods flown.
    minimum_rc_separation (float): Closest distance of the radial/cross-track trace to the v-bar [km].
    reaches_the_r_bar (bool): Whether the in-track excursion reaches zero.)")
      .init<&T::create>({"in_track_semi_major_axis"})
      .getter<&T::in_track_semi_major_axis>("in_track_semi_major_axis", "a [km].")
      .getter<&T::radial_semi_minor_axis>("radial_semi_minor_axis", "a/2 [km].")
      .getter<&T::in_plane_phase>("in_plane_phase", "phi [rad].")
      .getter<&T::cross_track_amplitude>("cross_track_amplitude", "b [km].")
      .getter<&T::cross_track_phase>("cross_track_phase", "psi [rad].")
      .getter<&T::in_track_center_offset>("in_track_center_offset", "y_c [km].")
      .getter<&T::revolutions>("revolutions", "Relative periods flown.")
      .getter<&T::minimum_rc_separation>("minimum_rc_separation", "Closest approach to the v-bar [km].")
      .getter<&T::reaches_the_r_bar>("reaches_the_r_bar", "Whether the r-bar is reached.")
      .method<&T::with_in_plane_phase>("with_in_plane_phase", {"in_plane_phase"},
                                       R"(A copy with the in-plane phase replaced, not normalised.

Args:
    in_plane_phase (float): phi [rad].

Returns:
    NMCParameters: The copy.)")
      .method<&T::with_cross_track>("with_cross_track", {"cross_track_amplitude", "cross_track_phase"},
                                    R"(A copy with the cross-track motion replaced.

Args:
    cross_track_amplitude (float): b [km].
    cross_track_phase (float): psi [rad].

Returns:
    NMCParameters: The copy.)")
      .method<&T::with_cross_track_in_quadrature>(
          "with_cross_track_in_quadrature", {"cross_track_amplitude"},
          R"(A copy with b replaced and psi = phi + pi/2 against the current phi.

Set the in-plane phase first: changing it later breaks the quadrature.

Args:
    cross_track_amplitude (float): b [km].

Returns:
    NMCParameters: The copy.)")
      .method<&T::with_in_track_center_offset>("with_in_track_center_offset", {"in_track_center_offset"},
                                               R"(A copy with the in-track centre offset replaced.

Args:
    in_track_center_offset (float): y_c [km]; beyond a the ellipse clears the r-bar.

Returns:
    NMCParameters: The copy.)")
      .method<&T::with_revolutions>("with_revolutions", {"revolutions"},
                                    R"(A copy with the revolution count replaced when finite and positive.

Args:
    revolutions (float): Relative periods flown; any other value leaves the count.

Returns:
    NMCParameters: The copy.)")
      .method(
          "insert", {"model", "epoch"},
          [](const T& p, const ClohessyWiltshireModel& model, const ModifiedJulianDate& epoch) {
            // The native call takes the epoch before the mean motion, the reverse of the Python
            // order of model and epoch. The mean motion is all that is used of the model: at 0.001
            // rad/s one relative period is 2 pi / 0.001, about 6283 s, and the coast lasts that
            // long for each revolution.
            return insert_nmc(p, epoch, model.mean_motion());
          },
          R"(The insertion at an epoch: one coast of ``revolutions`` relative periods.

Args:
    model (ClohessyWiltshireModel): The relative model.
    epoch (ModifiedJulianDate): The insertion epoch.

Returns:
    FamilyInsertion: The insertion.

Raises:
    ValueError: when the span is not positive.)")
      .repr<&T::repr>()
      .record_equality();
}

// In the Clohessy-Wiltshire equations a chaser at rest on the v-bar stays there, whatever its
// in-track offset. The hold can therefore be a single coast without impulses, unlike the polygon
// of FMCParameters.
NV_PY_CLASS(nv::PerchParameters, "PerchParameters", "propagation") {
  using T = PerchParameters;
  // The sign of the offset alone tells the side: -0.2 km is a hold behind the target, 0.2 km one
  // ahead of it.
  return Class<T>(R"(A v-bar hold at the Clohessy-Wiltshire equilibrium ahead of or behind the target.

Compares equal when the hold and the offset are equal.

Attributes:
    in_track_offset (float): The hold point [km; positive ahead, negative behind].
    hold_duration (TimeSpan): How long the hold lasts.
    is_behind (bool): Whether the offset is negative.)")
      .init<&T::create>({"in_track_offset", "hold_duration"})
      .getter<&T::in_track_offset>("in_track_offset", "The hold point [km].")
      .getter<&T::hold_duration>("hold_duration", "The hold.")
      .getter<&T::is_behind>("is_behind", "Whether the hold is behind the target.")
      .method(
          "insert", {"model", "epoch"},
          [](const T& p, const ClohessyWiltshireModel& model, const ModifiedJulianDate& epoch) {
            // Rest here means zero velocity in the rotating frame, not inertially. The length of
            // the hold comes from the parameters, while the model contributes its mean motion.
            return insert_perch(p, epoch, model.mean_motion());
          },
          R"(The insertion at an epoch: one coast at rest in the rotating frame.

Args:
    model (ClohessyWiltshireModel): The relative model.
    epoch (ModifiedJulianDate): The insertion epoch.

Returns:
    FamilyInsertion: The insertion.)")
      .repr<&T::repr>()
      .record_equality();
}

// The radial offset sets both the speed and the direction of the drift. For n = 0.001 rad/s and an
// offset of 2 km the rate is -1.5 * 0.001 * 2 = -0.003 km/s, so a lead of 9 km is used up in 3000
// s. A positive offset drifts backwards along the track and a negative one forwards, while the
// lead itself is given as a positive distance.
NV_PY_CLASS(nv::DriftParameters, "DriftParameters", "propagation") {
  using T = DriftParameters;
  // A zero offset gives a zero drift rate and hence no finite time to closest approach, which is
  // why co_elliptic refuses it. The oscillation swings about the offset: with an offset of 2 km,
  // an amplitude of 0.5 km keeps the radial position between 1.5 and 2.5 km, while 3 km carries it
  // across the v-bar. A rejected amplitude raises nothing, so read radial_oscillation back if the
  // input may be negative.
  return Class<T>(R"(An energy-mismatched drift past the target at a chosen closest approach.

Compares equal field by field.

Attributes:
    radial_offset (float): Signed radial offset held through the pass [km].
    cross_track_amplitude (float): Cross-track excursion, zero at closest approach [km].
    insertion_lead (float): In-track distance of the centre line from the target at insertion [km].
    radial_oscillation (float): Amplitude of a superimposed drift-free oscillation [km].
    cpa_range (float): The closest-approach distance [km].
    is_above_the_target (bool): Whether the offset is positive.
    is_co_elliptic (bool): Whether there is no cross-track excursion.
    crosses_the_v_bar (bool): Whether the oscillation reaches the v-bar.)")
      .init<&T::create>({"radial_offset", "cross_track_amplitude", "insertion_lead"})
      .staticmethod<&T::co_elliptic>("co_elliptic", {"radial_offset", "insertion_lead"},
                                     R"(A co-elliptic corridor: a drift without cross-track excursion.

Args:
    radial_offset (float): Signed radial offset [km], finite and non-zero.
    insertion_lead (float): In-track lead at insertion [km], positive.

Returns:
    DriftParameters: The parameters.

Raises:
    ValueError: when the offset is zero or not finite or the lead not positive.)")
      .getter<&T::radial_offset>("radial_offset", "Radial offset [km].")
      .getter<&T::cross_track_amplitude>("cross_track_amplitude", "Cross-track amplitude [km].")
      .getter<&T::insertion_lead>("insertion_lead", "Insertion lead [km].")
      .getter<&T::radial_oscillation>("radial_oscillation", "Radial oscillation [km].")
      .getter<&T::cpa_range>("cpa_range", "Closest approach [km].")
      .getter<&T::is_above_the_target>("is_above_the_target", "Whether the drift passes above.")
      .getter<&T::is_co_elliptic>("is_co_elliptic", "Whether the drift is co-elliptic.")
      .getter<&T::crosses_the_v_bar>("crosses_the_v_bar", "Whether the v-bar is reached.")
      .method<&T::with_radial_oscillation>("with_radial_oscillation", {"radial_oscillation"},
                                           R"(A copy with the radial oscillation replaced when 0 or finite and positive.

Args:
    radial_oscillation (float): Amplitude [km]; a negative or non-finite value leaves the old one.

Returns:
    DriftParameters: The copy.)")
      .method(
          "get_drift_rate", {"model"},
          [](const T& p, const ClohessyWiltshireModel& m) { return p.drift_rate(m.mean_motion()); },
          R"(The in-track drift rate -1.5 n radial_offset.

Args:
    model (ClohessyWiltshireModel): The relative model.

Returns:
    float: The rate [km/s].)")
      .method(
          "get_time_to_closest_approach", {"model"},
          [](const T& p, const ClohessyWiltshireModel& m) { return p.time_to_closest_approach(m.mean_motion()); },
          R"(The time from insertion to closest approach, insertion_lead / |drift rate|.

Args:
    model (ClohessyWiltshireModel): The relative model.

Returns:
    float: The time [s].)")
      .method(
          "insert", {"model", "epoch"},
          [](const T& p, const ClohessyWiltshireModel& model, const ModifiedJulianDate& epoch) {
            // Twice the time to closest approach puts the closest approach at the middle of the
            // coast: 3000 s to reach it gives a span of 6000 s. The mean motion also fixes the
            // drift rate, so the same parameters fly a different span under another model.
            return insert_drift(p, epoch, model.mean_motion());
          },
          R"(The insertion at an epoch: a symmetric drift-by of twice the time to closest approach.

Args:
    model (ClohessyWiltshireModel): The relative model.
    epoch (ModifiedJulianDate): The insertion epoch.

Returns:
    FamilyInsertion: The insertion.

Raises:
    ValueError: when the time to closest approach is not finite and positive.)")
      .repr<&T::repr>()
      .record_equality();
}

// The range is kept at the vertices, and between them the chaser coasts, so the distance there may
// differ from it. Without an explicit duration the arc is flown at the mean motion: an arc of pi
// at n = 0.001 rad/s takes about 3142 s. A zero or negative duration given to with_duration is
// ignored without an error.
NV_PY_CLASS(nv::FMCParameters, "FMCParameters", "propagation") {
  using T = FMCParameters;
  // An explicit duration counts in the comparison even when it equals arc_span / n, so such a copy
  // differs from the parameters it was made from. Four legs have five vertices, of which three are
  // interior and carry an impulse.
  return Class<T>(R"(A forced-motion circumnavigation: a constant-range arc flown as a polygon.

Compares equal field by field, the explicit duration included.

Attributes:
    range (float): Distance from the target at every vertex [km].
    arc_span (float): Angle swept [rad].
    plane_angle (float): Orientation of the arc's plane [rad].
    leg_count (int): Number of coast legs.
    vertex_count (int): leg_count + 1.)")
      .init<&T::create>({"range", "arc_span", "plane_angle", "leg_count"})
      .getter<&T::range>("range", "Range [km].")
      .getter<&T::arc_span>("arc_span", "Arc span [rad].")
      .getter<&T::plane_angle>("plane_angle", "Plane angle [rad].")
      .getter<&T::leg_count>("leg_count", "Number of legs.")
      .getter<&T::vertex_count>("vertex_count", "Number of vertices.")
      .method<&T::with_duration>("with_duration", {"duration"},
                                 R"(A copy with an explicit traversal time, set only when positive.

Args:
    duration (TimeSpan): The traversal time of the whole arc.

Returns:
    FMCParameters: The copy.)")
      .method(
          "get_duration", {"model"},
          [](const T& p, const ClohessyWiltshireModel& m) { return p.get_duration(m.mean_motion()); },
          R"(The traversal time: the explicit duration, else arc_span / n.

Args:
    model (ClohessyWiltshireModel): The relative model.

Returns:
    TimeSpan: The duration.)")
      .method<&T::vertices>("get_vertices", {}, R"(The vertex positions in traversal order.

Returns:
    list[CartesianVector]: leg_count + 1 positions [km, RIC].)")
      .method(
          "insert", {"model", "epoch"},
          [](const T& p, const ClohessyWiltshireModel& model, const ModifiedJulianDate& epoch) {
            // The first vertex gets no impulse from this insertion; reaching it with the right
            // velocity is left to the transfer that targets insertion_state. Whole relative
            // periods are refused because after one the radial and cross-track positions return to
            // their starting values whatever the impulse, so the next vertex could not be aimed
            // at.
            return insert_fmc(p, epoch, model.mean_motion());
          },
          R"(The insertion at an epoch: one coast per leg with an impulse at every interior vertex.

Args:
    model (ClohessyWiltshireModel): The relative model.
    epoch (ModifiedJulianDate): The insertion epoch.

Returns:
    FamilyInsertion: The insertion.

Raises:
    ValueError: when the leg duration is not positive, or a leg spans a whole number of relative
        periods (no impulse controls where it ends).)")
      .repr<&T::repr>()
      .record_equality();
}

// Unlike FamilyRejection, which carries two flags for the crossing permissions, this record gives
// its cause as free text and so can describe other failures too. It is likewise read-only and has
// no init.
NV_PY_CLASS(nv::RPOFamilyRejection, "RPOFamilyRejection", "propagation") {
  using T = RPOFamilyRejection;
  // The reason takes part in equality as text, so two rejections of one family with different
  // wording are unequal. Code that needs just the family should compare that attribute.
  return Class<T>(R"(A family that produced no plan, with an operator-facing reason.

Compares equal when the family and the reason are equal.

Attributes:
    family (RelativeOrbitFamily): The family.
    reason (str): Why it produced no plan.)")
      .getter<&T::family>("family", "The family.")
      .getter<&T::reason>("reason", "Why it produced no plan.")
      .str<&T::to_string>()
      .repr([](const T& r) { return fmt::format("RPOFamilyRejection('{}')", r.to_string()); })
      .record_equality();
}

namespace nv::py {

// The coarse filter of the two: it judges whole families before any parameters exist, whereas
// judge_insertion looks at one solved trajectory.
PyMethodDef* reachable_families_def() {
  // The native function is bound directly, without a lambda, so its parameter type is what Python
  // callers must pass: a full RPOConstraints, even though changing a range or a lighting gate in
  // it does not alter the answer.
  static PyMethodDef* def =
      function<&reachable_families>("reachable_families", {"constraints"},
                                    R"(The families worth parameterising under the crossing permissions.

Args:
    constraints (RPOConstraints): Only the two crossing permissions are read.

Returns:
    list[RelativeOrbitFamily]: In roster order.)");
  // Later calls return the same pointer, as the static is set up once.
  return def;
}

// Checks after solving what reachable_families can judge only by kind. A family may pass there and
// still have an insertion rejected here, because the actual path depends on its parameters.
PyMethodDef* judge_insertion_def() {
  // The step trades detail against work. A span of 6000 s scanned at 60 s takes about 100 samples,
  // while a step of 0.00001 s would need 600000000 and raises ValueError instead of running for
  // very long.
  static PyMethodDef* def = function(
      "judge_insertion", {"insertion", "constraints", "step"},
      [](const FamilyInsertion& insertion, const RPOConstraints& constraints, const TimeSpan& step) {
        // Both permissions are plain bools, so swapping them would compile and blame the wrong
        // axis; the v-bar comes first. The native scan counts in seconds, hence the conversion of
        // the TimeSpan. The ranges, the lighting gates and minimum_duration of the set are not
        // passed on, so an insertion that comes back as None may still break those.
        return judge_family_insertion(insertion, constraints.allow_v_bar_crossing, constraints.allow_r_bar_crossing,
                                      step.in_seconds());
      },
      R"(The crossing judgement of one insertion by its actual geometry.

Args:
    insertion (FamilyInsertion): The insertion.
    constraints (RPOConstraints): Only the two crossing permissions are read.
    step (TimeSpan): The scan step; an unusable one fails every withheld permission.

Returns:
    FamilyRejection | None: The rejection, or None when the insertion keeps its sides.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span.)");
  // The definition lives as long as the process, so the module may keep referring to it after
  // registration.
  return def;
}

}  // namespace nv::py
