// `FilterState`, `FilterStepResult` and `FilterResult`: read-only copies of a filter's records.
#include <expected>
#include <string>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// Turns the records of a filter run into Python objects, copying Eigen vectors and matrices into
// plain lists. The filter's own states hold bare covariance matrices, so each `Stamped` record
// pairs them with a covariance type, which is handed down from a result to its steps and from a
// step to its states. The type is used at the end of that path, when a state's `covariance` is
// read. Whole-run columns are read straight from the stored steps without building a Python object
// per step.
MatrixRows rows_of(const Eigen::MatrixXd& m) {
  MatrixRows rows(static_cast<std::size_t>(m.rows()));
  // Elements are copied one by one because an Eigen matrix is stored by columns unless told
  // otherwise, so a block copy of its data would come out transposed. A 2 x 3 matrix gives two
  // rows of three values, and an empty matrix gives an empty list.
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    auto& row = rows[static_cast<std::size_t>(i)];
    // The row must have its full length before the inner loop, which writes by unchecked index.
    row.resize(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index j = 0; j < m.cols(); ++j) row[static_cast<std::size_t>(j)] = m(i, j);
  }
  return rows;
}

// The braces select the iterator-range constructor, since pointers do not convert to double. An
// empty vector gives an empty list.
std::vector<double> values_of(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// Every step taken from a `KalmanFilterCore` is stamped as equinoctial, so this must not be used
// for a filter whose states are in other coordinates. With no step recorded the result is empty.
// The move empties only the local copy, not the core's record.
std::optional<StampedFilterStepResult> stamped_last_step(const KalmanFilterCore& core) {
  auto step = core.last_step();
  if (!step) return std::nullopt;
  return StampedFilterStepResult{std::move(*step), CovarianceType::equinoctial()};
}

}  // namespace nv::py

// Only getters are bound, with no constructor, so Python receives these states from a filter and
// cannot build or alter one.
NV_PY_CLASS(nv::py::StampedFilterState, "FilterState", "estimation") {
  return Class<StampedFilterState>(R"(A filter state and its covariance at one epoch.

For every filter of the system the coordinates are the equinoctial elements [a, af, ag, chi,
psi, L] (a in km, L in rad), followed by the drag coefficient when it is estimated and then the
SRP coefficient.

Attributes:
    epoch (ModifiedJulianDate): The epoch of the state.
    state_vector (list[float]): The n state entries.
    covariance (CovarianceMatrix): The n x n covariance, typed by the filter that produced it.)")
      .getter<&StampedFilterState::state, &FilterState::epoch>("epoch", "The epoch of the state.")
      .getter(
          "state_vector", [](const StampedFilterState& s) { return values_of(s.state.state_vector); },
          "The state entries in the filter's coordinates.")
      .getter(
          "covariance",
          [](const StampedFilterState& s) -> std::expected<CovarianceMatrix, PythonError> {
            // The typed matrix is built anew at each read, and this is where the stored covariance
            // is validated. A refusal therefore surfaces as a Python exception on reading
            // `covariance`, while `epoch` and `state_vector` of the same state stay readable.
            auto c = CovarianceMatrix::try_new(s.state.covariance, s.covariance_type);
            if (!c) return std::unexpected(PythonError::from(c.error()));
            // `*c` is an lvalue inside a different type from the one returned, so without the move
            // the matrix would be copied.
            return std::move(*c);
          },
          "The state covariance in the filter's coordinates.");
}

// After a skipped failure the innovation, S and gain read as empty lists, so code that indexes
// them should look at `reason` first. A gate rejection keeps all three, and `accepted` is what
// tells it from a normal update.
NV_PY_CLASS(nv::py::StampedFilterStepResult, "FilterStepResult", "estimation") {
  return Class<StampedFilterStepResult>(R"(The diagnostics of one predict/update cycle of a filter.

A gate-rejected step keeps its innovation, innovation covariance and gain, and its post-fit
state is the predicted one. A step whose update failed and was skipped carries the failure in
``reason``, empty innovation, covariance and gain, and a NaN ``innovation_chi_squared``.

Attributes:
    observation_id (str): The id of the processed observation.
    pre_fit_state (FilterState): The predicted state at the observation epoch.
    post_fit_state (FilterState): The updated state, or the predicted one when not accepted.
    innovation (list[float]): Observed minus predicted measurement, in observation units.
    innovation_covariance (list[list[float]]): The innovation covariance S as formed.
    kalman_gain (list[list[float]]): The n x m gain of the update.
    innovation_chi_squared (float): The normalised innovation squared.
    accepted (bool): Whether the innovation gate accepted the update.
    reason (str | None): The message of a skipped update failure.)")
      .getter<&StampedFilterStepResult::step, &FilterStepResult::observation_id>("observation_id",
                                                                                 "The id of the processed observation.")
      .getter(
          "pre_fit_state",
          [](const StampedFilterStepResult& s) {
            // The step's covariance type goes along with the state; without it the state could not
            // type its own covariance.
            return StampedFilterState{s.step.pre_fit_state, s.covariance_type};
          },
          "The predicted state at the observation epoch.")
      .getter(
          "post_fit_state",
          [](const StampedFilterStepResult& s) {
            return StampedFilterState{s.step.post_fit_state, s.covariance_type};
          },
          "The state after the update (the predicted state when not accepted).")
      .getter(
          "innovation", [](const StampedFilterStepResult& s) { return values_of(s.step.innovation); },
          "Observed minus predicted measurement, in observation units.")
      .getter(
          "innovation_covariance",
          [](const StampedFilterStepResult& s) { return rows_of(s.step.innovation_covariance); },
          "The innovation covariance S as formed, row by row.")
      .getter(
          "kalman_gain", [](const StampedFilterStepResult& s) { return rows_of(s.step.kalman_gain); },
          "The gain of the update, row by row.")
      .getter<&StampedFilterStepResult::step, &FilterStepResult::innovation_chi_squared>(
          "innovation_chi_squared", "The normalised innovation squared.")
      .getter<&StampedFilterStepResult::step, &FilterStepResult::accepted>(
          "accepted", "Whether the innovation gate accepted the update.")
      .getter<&StampedFilterStepResult::step, &FilterStepResult::reason>(
          "reason", "The message of a skipped update failure, or None.");
}

// The steps can be read as objects through `steps` or as columns through the methods. The columns
// and `len` use `r.result`, so a caller who edits the cached list does not change them.
NV_PY_CLASS(nv::py::StampedFilterResult, "FilterResult", "estimation") {
  return Class<StampedFilterResult>(R"(Every step of a filter run and the final state.

``steps`` is built once, on first access, and the same list is returned after; the columnar
methods return one column of all steps in one call.

Attributes:
    steps (list[FilterStepResult]): The step records in processing order.
    final_state (FilterState): The estimate after the last step.)")
      .getter(
          "steps",
          [](const StampedFilterResult& r) {
            // The cache is filled through a const reference, which works only while `steps_list`
            // is a mutable member.
            if (!r.steps_list) {
              const auto& steps = r.result.steps;
              r.steps_list = Ref(new_list(static_cast<Py_ssize_t>(steps.size()), [&](Py_ssize_t i) {
                // Each step is copied together with the run's covariance type, so a step object
                // stays valid after the result is gone.
                return to_python(StampedFilterStepResult{steps[static_cast<std::size_t>(i)], r.covariance_type});
              }));
              // A null list means that building it failed. Returning an empty `Ref` passes the
              // failure on, and since the cache is still null the next access tries again.
              if (!r.steps_list) return Ref();
            }
            return r.steps_list;
          },
          "The step records in processing order (the same list on every access; treat it as read-only).")
      .getter(
          "final_state",
          [](const StampedFilterResult& r) {
            return StampedFilterState{r.result.final_state, r.covariance_type};
          },
          "The estimate after the last step.")
      .method(
          "epochs_days", {},
          [](const StampedFilterResult& r) {
            std::vector<double> out;
            out.reserve(r.result.steps.size());
            // Noon gives a fraction of 0.5. A double near 60000 days resolves about 7.3e-12 day,
            // or 0.6 microseconds, so nanoseconds are lost here; use the `epoch` of the state
            // where they matter.
            for (const auto& s : r.result.steps) out.push_back(fractional_mjd(s.post_fit_state.epoch));
            return out;
          },
          R"(The post-fit epoch of every step as a fractional MJD in its own time system.

Returns:
    list[float]: Days plus nanoseconds / 86 400e9, per step in processing order.)")
      .method(
          "innovation_chi_squareds", {},
          [](const StampedFilterResult& r) {
            std::vector<double> out;
            out.reserve(r.result.steps.size());
            // A skipped update contributes NaN instead of being left out, which keeps entry i in
            // line with step i. Sums over this column need to filter those entries.
            for (const auto& s : r.result.steps) out.push_back(s.innovation_chi_squared);
            return out;
          },
          R"(The normalised innovation squared of every step.

Returns:
    list[float]: One value per step in processing order.)")
      .method(
          "accepted", {},
          [](const StampedFilterResult& r) {
            const auto& steps = r.result.steps;
            return Ref(new_list(static_cast<Py_ssize_t>(steps.size()), [&](Py_ssize_t i) {
              // The flags become real Python bools, in a new list at each call.
              return PyBool_FromLong(steps[static_cast<std::size_t>(i)].accepted ? 1 : 0);
            }));
          },
          R"(The acceptance flag of every step.

Returns:
    list[bool]: One flag per step in processing order.)")
      .method(
          "post_fit_states_flat", {},
          [](const StampedFilterResult& r) {
            std::vector<double> out;
            // The slices in the text below hold only while every step has the same state length n.
            // With n = 6, step 2 occupies entries 12 to 17. A run without steps gives an empty
            // list.
            for (const auto& s : r.result.steps) {
              const auto& v = s.post_fit_state.state_vector;
              out.insert(out.end(), v.data(), v.data() + v.size());
            }
            return out;
          },
          R"(The post-fit state vectors of all steps, concatenated in processing order.

Returns:
    list[float]: Row i is the slice [i*n, (i+1)*n) for a state of n entries.)")
      .len([](const StampedFilterResult& r) { return r.result.steps.size(); });
}
