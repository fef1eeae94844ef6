// `norvane.propagation.RPODispersion`, `RPORequirement`, `RPOGateMargin`, `RPOSuccess`,
// `RPOSuccessModel` and `RPOEffectVerdict`.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Copies a square Eigen matrix into nested vectors, the shape that reaches Python as a list of
// lists. N is fixed at compile time and has to match the matrix: 6 for a relative state, 3 for a
// single burn.
template <int N>
std::vector<std::vector<double>> rows_of(const Eigen::Matrix<double, N, N>& m) {
  // Both levels get their full size here because the loop below assigns by index and does not
  // append.
  std::vector<std::vector<double>> rows(N, std::vector<double>(N));
  // Reading through m(i, j) makes the outer index the matrix row whatever the storage order.
  // Copying the raw buffer would yield columns first, since Eigen stores column-major by default,
  // and the symmetry of a covariance would hide the mistake.
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) rows[i][j] = m(i, j);
  return rows;
}

// Changes only the error type of a result, from the library's Error to the PythonError the
// bindings return. The result comes in by value so that its content can be moved on.
template <class R>
std::expected<R, PythonError> passed_on(std::expected<R, Error> result) {
  // The test has to come first, because dereferencing an expected that holds an error is undefined
  // behaviour.
  if (!result) return std::unexpected(PythonError::from(result.error()));
  // Without the move, *result is an lvalue and a result that owns lists, such as the gates of an
  // RPOSuccess, would be copied.
  return std::move(*result);
}

}  // namespace
}  // namespace nv::py

// Holds the two sources of uncertainty and turns each into a covariance. The sigmas give the 6x6
// matrix at the reference epoch, and the fraction gives a 3x3 matrix per burn. RPOSuccessModel
// takes this object and carries both to the sampled epochs. Sigmas of 0.1, 0.2 and 0.05 km give
// the diagonal 0.01, 0.04, 0.0025, 0, 0, 0; the last three stay zero because no velocity
// uncertainty is stated.
NV_PY_CLASS(nv::RPODispersion, "RPODispersion", "propagation") {
  using T = RPODispersion;
  // The division by 3 spreads the error evenly over three axes so that the total keeps the stated
  // size. With a fraction of 0.01 and a burn of 0.003 km/s the error is 3e-5 km/s, each diagonal
  // entry is 9e-10 / 3 = 3e-10, and the three add up to 9e-10 again. The sign of the fraction is
  // dropped on construction, so -0.01 describes the same dispersion as 0.01.
  return Class<T>(R"(The uncertainty a plan flies under: navigation sigmas and per-burn execution error.

A burn of commanded magnitude |dv| has an isotropic zero-mean error whose magnitude has one sigma
execution_fraction * |dv|. Numbers are never refused: the fraction is stored as its absolute value,
and as 0 when NaN (an infinite fraction stays infinite and fails every gate it spreads). Compares
equal field by field.

Attributes:
    navigation_sigmas (RPONavigationSigmas | None): Relative-position sigmas at the reference epoch.
    execution_fraction (float): Fraction of each commanded delta-v delivered wrongly.
    is_deterministic (bool): No sigmas (or all zero) and a zero fraction.)")
      .init<&T::create>({"navigation_sigmas", "execution_fraction"})
      .staticmethod<&T::from_profile>("from_profile", {"profile"}, R"(The dispersion a profile states.

Args:
    profile (RPOProfile): The profile.

Returns:
    RPODispersion: Its navigation sigmas and execution-error fraction.)")
      .getter<&T::navigation_sigmas>("navigation_sigmas", "The sigmas, or None.")
      .getter<&T::execution_fraction>("execution_fraction", "The execution-error fraction.")
      .getter<&T::is_deterministic>("is_deterministic", "Whether nothing disperses.")
      .method(
          "get_initial_covariance", {}, [](const T& d) { return rows_of<6>(d.initial_covariance()); },
          R"(The initial relative-state covariance.

Returns:
    list[list[float]]: 6x6, row-major, diag(sR^2, sI^2, sC^2, 0, 0, 0) [km^2; static RIC].)")
      .method(
          "get_burn_covariance", {"delta_v_magnitude"},
          [](const T& d, double delta_v_magnitude) { return rows_of<3>(d.burn_covariance(delta_v_magnitude)); },
          R"(The execution-error covariance of one burn.

Args:
    delta_v_magnitude (float): The commanded |dv| [km/s].

Returns:
    list[list[float]]: 3x3 diag(q, q, q), q = (fraction * |dv|)^2 / 3 [km^2/s^2].)")
      .repr<&T::repr>()
      .record_equality();
}

// Python has no constructor for this type; the two factories are the way in. That ties the
// required duration to its source, the minimum duration of the constraints for a window and the
// dwell of the waypoint for a visit. The waypoint attribute tells the kinds apart afterwards,
// being None for a window.
NV_PY_CLASS(nv::RPORequirement, "RPORequirement", "propagation") {
  using T = RPORequirement;
  // The required duration may be shorter than the span. A window of 1800 s under a minimum
  // duration of 600 s needs only 600 s of it to survive, and get_placement on RPOSuccessModel
  // reports which part was chosen.
  return Class<T>(R"(One thing an effect consists of: a committed condition window or a waypoint visit.

Built by condition_window and visit. Compares equal field by field.

Attributes:
    label (str): Carried onto every gate margin it produces.
    start_epoch (ModifiedJulianDate): Start of the nominal span.
    end_epoch (ModifiedJulianDate): End of the nominal span.
    required_duration (TimeSpan): How much of the span must survive dispersion.
    waypoint (InspectionWaypoint | None): The visited waypoint of a visit requirement.)")
      .staticmethod(
          "condition_window", {"window", "constraints", "label"},
          [](const RPOWindow& window, const RPOConstraints& constraints, std::string label) {
            // The label arrives by value and is moved on, so the string converted from Python is
            // not copied a second time.
            return T::condition_window(window, constraints, std::move(label));
          },
          R"(The requirement of a condition window.

Args:
    window (RPOWindow): The span.
    constraints (RPOConstraints): The governing set; its minimum duration is the required one.
    label (str): The label.

Returns:
    RPORequirement: The requirement, without a waypoint.)")
      .staticmethod(
          "visit", {"visit", "label"},
          [](const WaypointVisit& visit, std::string label) { return T::visit(visit, std::move(label)); },
          R"(The requirement of a waypoint visit.

Args:
    visit (WaypointVisit): The visit; its waypoint's dwell is the required duration.
    label (str): The label.

Returns:
    RPORequirement: The requirement, gating the waypoint's tolerance sphere.)")
      .getter<&T::label>("label", "The label.")
      .getter<&T::start_epoch>("start_epoch", "Start of the span.")
      .getter<&T::end_epoch>("end_epoch", "End of the span.")
      .getter<&T::required_duration>("required_duration", "The required duration.")
      .getter<&T::waypoint>("waypoint", "The waypoint, or None.")
      .repr<&T::repr>()
      .record_equality();
}

// A result record without a constructor here; Python code reads instances from RPOSuccess. The
// unit of margin and sigma depends on the gate, so margins of different gates cannot be compared
// directly. The z-score has no unit and can be.
NV_PY_CLASS(nv::RPOGateMargin, "RPOGateMargin", "propagation") {
  using T = RPOGateMargin;
  // A margin of 0.3 km with a sigma of 0.1 km gives a z-score of 3 and a probability of about
  // 0.9987. A margin of -0.1 km with the same sigma gives -1 and about 0.16: a gate that fails
  // nominally still keeps some chance of holding.
  return Class<T>(R"(One gate judged at its binding epoch under dispersion.

Compares equal field by field.

Attributes:
    gate (str): One of the GATE_* names.
    requirement (str): The requirement's label.
    epoch (ModifiedJulianDate): The binding epoch.
    margin (float): Nominal signed margin [km, km/s or rad by gate].
    sigma (float): One sigma of the margin under dispersion.
    z_score (float): margin / sigma, +-inf when sigma is 0.
    probability (float): Phi(z_score).)")
      .getter<&T::gate>("gate", "The gate's name.")
      .getter<&T::requirement>("requirement", "The requirement's label.")
      .getter<&T::epoch>("epoch", "The binding epoch.")
      .getter<&T::margin>("margin", "Nominal signed margin.")
      .getter<&T::sigma>("sigma", "One sigma of the margin.")
      .getter<&T::z_score>("z_score", "margin / sigma.")
      .getter<&T::probability>("probability", "Probability that the gate holds.")
      .repr<&T::repr>()
      .record_equality();
}

// What RPOSuccessModel.evaluate returns. The order of the gates carries meaning: with z-scores
// 2.1, 3.0 and 5.5 the binding gate is the one at 2.1, and an empty list has None instead.
NV_PY_CLASS(nv::RPOSuccess, "RPOSuccess", "propagation") {
  using T = RPOSuccess;
  // The overall probability cannot be rebuilt by multiplying the gate probabilities, because the
  // model accounts for the correlation between margins. Neither equality nor a hash is registered
  // for this type.
  return Class<T>(R"(The success verdict of a requirement set.

Attributes:
    probability (float): Probability that every committed requirement holds, 0..1.
    gates (list[RPOGateMargin]): The binding margin of each requirement and gate, ascending by
        z-score; one entry for a requirement that could not be sampled.
    binding_gate (RPOGateMargin | None): The first of them.)")
      .getter<&T::probability>("probability", "The success probability.")
      .getter<&T::gates>("gates", "The binding margins, ascending by z-score.")
      .getter<&T::binding_gate>("binding_gate", "The first binding margin, or None.")
      .repr<&T::repr>()
      .record_equality();
}

// Ties the dispersion to a motion model, a chief arc, a reference epoch and a sampling step. The
// constructor takes no burns, so execution error enters only after with_burns, which returns a new
// model and leaves this one as it was. Evaluating the model from before that call would count the
// navigation sigmas alone.
NV_PY_CLASS(nv::RPOSuccessModel, "RPOSuccessModel", "propagation") {
  using T = RPOSuccessModel;
  // with_burns replaces the whole burn set and does not add to it, so a second call has to repeat
  // the burns of the first. Entry i of one list belongs to entry i of the other.
  return Class<T>(R"(The success probability of a planned relative trajectory under dispersion.

Linear covariance analysis in the Clohessy-Wiltshire model: navigation sigmas at the reference
epoch and each burn's execution error are carried to every sample; each gate's margin is
linearised, turned into a z-score and a probability, and the probabilities are composed with the
correlation between margins taken into account. A requirement that cannot be sampled scores 0.

Attributes:
    dispersion (RPODispersion): The dispersion.
    reference_epoch (ModifiedJulianDate): Where the initial covariance is stated.)")
      .init({"model", "chief", "dispersion", "reference_epoch", "step"},
            [](const ClohessyWiltshireModel& model, const SharedEphemeris& chief, const RPODispersion& dispersion,
               const ModifiedJulianDate& reference_epoch,
               const TimeSpan& step) { return T{model, chief, dispersion, reference_epoch, step, {}}; })
      .method(
          "with_burns", {"burn_epochs", "delta_vs"},
          [](const T& m, const std::vector<ModifiedJulianDate>& burn_epochs,
             const std::vector<CartesianVector>& delta_vs) { return passed_on(m.with_burns(burn_epochs, delta_vs)); },
          R"(A copy whose burns are replaced by the given ones.

Args:
    burn_epochs (list[ModifiedJulianDate]): The burn epochs.
    delta_vs (list[CartesianVector]): The impulses [km/s, RIC], index-aligned.

Returns:
    RPOSuccessModel: The copy.

Raises:
    ValueError: when the two lists differ in length.)")
      .getter<&T::dispersion>("dispersion", "The dispersion.")
      .getter<&T::reference_epoch>("reference_epoch", "The reference epoch.")
      .method(
          "get_covariance_at", {"epoch"},
          [](const T& m,
             const ModifiedJulianDate& epoch) -> std::expected<std::vector<std::vector<double>>, PythonError> {
            // Passing the same epoch twice reduces the covariance between two epochs to the plain
            // covariance at one.
            const auto c = covariance_between(m, epoch, epoch);
            // The lambda names its return type because its two exits differ, an unexpected here
            // and nested vectors below, and no common type could be deduced.
            if (!c) return std::unexpected(PythonError::from(c.error()));
            return rows_of<6>(*c);
          },
          R"(The relative-state covariance at an epoch; burns after it contribute nothing.

Args:
    epoch (ModifiedJulianDate): The epoch.

Returns:
    list[list[float]]: 6x6, row-major [km^2, km^2/s, km^2/s^2; static RIC].

Raises:
    ValueError: when an epoch difference across time systems cannot be converted.)")
      .method(
          "get_placement", {"trajectory", "constraints", "requirement"},
          [](const T& m, PyObject* trajectory, const RPOConstraints& constraints, const RPORequirement& requirement) {
            // Three outcomes pass through here: an error becomes a Python exception, an empty
            // optional becomes None, and a window is returned. An optional inside the expected
            // keeps "cannot be sampled" apart from a failed computation.
            return with_trajectory<std::optional<RPOWindow>>(trajectory, [&](const RelativeTrajectory& t) {
              return passed_on(success_placement(m, t, constraints, requirement));
            });
          },
          R"(The sub-window a requirement commits to.

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The planned trajectory.
    constraints (RPOConstraints): The governing gate set.
    requirement (RPORequirement): The requirement.

Returns:
    RPOWindow | None: From the first to the last sample of the placement, or None when the
    requirement cannot be sampled.

Raises:
    ValueError: for a step needing more than 10000000 samples over the requirement, and when an
        epoch difference across time systems cannot be converted.)")
      .method(
          "evaluate", {"trajectory", "constraints", "requirements"},
          [](const T& m, PyObject* trajectory, const RPOConstraints& constraints,
             const std::vector<RPORequirement>& requirements) {
            // One trajectory and one gate set serve the whole requirement list. Stays governed by
            // different sets, such as rendezvous and proximity operations, therefore need separate
            // calls.
            return with_trajectory<RPOSuccess>(trajectory, [&](const RelativeTrajectory& t) {
              return passed_on(evaluate_success(m, t, constraints, requirements));
            });
          },
          R"(The success probability of a requirement set.

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The planned trajectory.
    constraints (RPOConstraints): The governing gate set.
    requirements (list[RPORequirement]): The requirements.

Returns:
    RPOSuccess: The probability and the binding gate margins.

Raises:
    ValueError: for a step needing more than 10000000 samples over a requirement, and when an
        epoch difference across time systems cannot be converted.)")
      .repr<&T::repr>();
}

// Collects the outcome of a plan as separate flags, so a caller can see which requirement failed.
// The Python names differ between input and output: the argument window_satisfied is read back as
// is_window_satisfied, and visits_satisfied as are_visits_satisfied.
NV_PY_CLASS(nv::RPOEffectVerdict, "RPOEffectVerdict", "propagation") {
  using T = RPOEffectVerdict;
  // There are no setters, so a verdict built in Python keeps the four flags it was given, and
  // is_satisfied is derived from them and the truth flag. One False, say for the deadline, makes
  // it False whatever the others are.
  return Class<T>(R"(Which of the four requirements of an effect a plan met, and whether it held against truth.

Compares equal when all flags are equal; not hashable.

Attributes:
    is_window_satisfied (bool): A condition window of the required length was achieved.
    are_visits_satisfied (bool): Every waypoint was visited for its dwell.
    is_deadline_satisfied (bool): Everything completed by the deadline.
    is_success_floor_satisfied (bool): The success probability cleared the floor.
    is_truth_satisfied (bool): The transfer held when the plan was flown against truth: corrected
        to its tolerance without multiplying its seed's cost (True for a plan never flown; the
        planner sets it, the constructor leaves it True).
    is_satisfied (bool): All of the above.)")
      .init({"window_satisfied", "visits_satisfied", "deadline_satisfied", "success_floor_satisfied"},
            [](bool window_satisfied, bool visits_satisfied, bool deadline_satisfied, bool success_floor_satisfied) {
              // The flags are passed by position and are all bool, so swapping two of them would
              // still compile and would report the wrong requirement as failed.
              return T{window_satisfied, visits_satisfied, deadline_satisfied, success_floor_satisfied};
            })
      .getter<&T::window_satisfied>("is_window_satisfied", "Whether the window requirement holds.")
      .getter<&T::visits_satisfied>("are_visits_satisfied", "Whether every waypoint was visited.")
      .getter<&T::deadline_satisfied>("is_deadline_satisfied", "Whether the deadline holds.")
      .getter<&T::success_floor_satisfied>("is_success_floor_satisfied", "Whether the success floor holds.")
      .getter<&T::truth_satisfied>("is_truth_satisfied", "Whether the transfer held against truth.")
      .getter<&T::is_satisfied>("is_satisfied", "Whether all four hold.")
      .str<&T::to_string>()
      .repr<&T::repr>()
      .record_equality();
}
