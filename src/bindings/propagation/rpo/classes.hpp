// The relative-motion classes of `norvane.propagation` that several binding files take or return,
// and the `trajectory` argument that accepts either trajectory kind.
#pragma once

#include <expected>
#include <functional>

#include "bindings/core/errors.hpp"
#include "bindings/core/instance.hpp"
#include "propagation/rpo/families.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "propagation/rpo/phase_classifier.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "rpo/effect_verdict.hpp"
#include "rpo/rpo_plan.hpp"
#include "rpo/rpo_profile.hpp"
#include "rpo/success_model.hpp"
#include "rpo/handoff.hpp"
#include "rpo/lambert_legs.hpp"
#include "rpo/planner.hpp"

NV_PY_DECLARE_CLASS(nv::RPOConstraints)
NV_PY_DECLARE_CLASS(nv::RPOIllumination)
NV_PY_DECLARE_CLASS(nv::RPOWindow)
NV_PY_DECLARE_CLASS(nv::ClosedFormTrajectory)
NV_PY_DECLARE_CLASS(nv::PropagatedTrajectory)
NV_PY_DECLARE_CLASS(nv::FamilyInsertion)
NV_PY_DECLARE_CLASS(nv::FamilyRejection)
NV_PY_DECLARE_CLASS(nv::InspectionWaypoint)
NV_PY_DECLARE_CLASS(nv::WaypointVisit)
NV_PY_DECLARE_CLASS(nv::VisitPlan)
NV_PY_DECLARE_CLASS(nv::RPOStay)
NV_PY_DECLARE_CLASS(nv::RPOPhaseClassifier)
NV_PY_DECLARE_CLASS(nv::RPONavigationSigmas)
NV_PY_DECLARE_CLASS(nv::RPOProfile)
NV_PY_DECLARE_CLASS(nv::RPODispersion)
NV_PY_DECLARE_CLASS(nv::RPOGateMargin)
NV_PY_DECLARE_CLASS(nv::RPORequirement)
NV_PY_DECLARE_CLASS(nv::RPOSuccess)
NV_PY_DECLARE_CLASS(nv::RPOSuccessModel)
NV_PY_DECLARE_CLASS(nv::RPOEffectVerdict)
NV_PY_DECLARE_CLASS(nv::RPOReport)
NV_PY_DECLARE_CLASS(nv::RPOPlan)
NV_PY_DECLARE_CLASS(nv::DriftOrbit)
NV_PY_DECLARE_CLASS(nv::LambertLeg)
NV_PY_DECLARE_CLASS(nv::ReAimedLeg)
NV_PY_DECLARE_CLASS(nv::Handoff)
NV_PY_DECLARE_CLASS(nv::RPOFamilyRejection)
NV_PY_DECLARE_CLASS(nv::RPOPlanSet)
NV_PY_DECLARE_CLASS(nv::RPOPlanner)

namespace nv::py {

// Runs `use` on the trajectory a `trajectory` argument names: a ClosedFormTrajectory as it is, a
// PropagatedTrajectory through its rebuilt view (a view error is the targeting error). Anything
// else is TypeError naming `trajectory`. The object stays borrowed shared for the call.
template <class R>
std::expected<R, PythonError> with_trajectory(
    PyObject* trajectory, const std::function<std::expected<R, PythonError>(const RelativeTrajectory&)>& use) {
  if (value_if<ClosedFormTrajectory>(trajectory) != nullptr) {
    Borrowed<ClosedFormTrajectory, false> borrowed;
    if (!borrowed.load(trajectory)) return std::unexpected(PythonError{nullptr, {}});
    return use(borrowed.get());
  }
  if (value_if<PropagatedTrajectory>(trajectory) != nullptr) {
    Borrowed<PropagatedTrajectory, false> borrowed;
    if (!borrowed.load(trajectory)) return std::unexpected(PythonError{nullptr, {}});
    const auto view = borrowed.get().view();
    if (!view) return std::unexpected(PythonError::from(view.error()));
    return use(*view);
  }
  return std::unexpected(
      PythonError{PyExc_TypeError, "argument 'trajectory': expected a ClosedFormTrajectory or a PropagatedTrajectory"});
}

// `with_trajectory` for a scan of the whole trajectory at `step` [s]: a step longer than the
// trajectory's span is refused (`check_step_within_span`) before `use` runs.
template <class R>
std::expected<R, PythonError> with_scanned_trajectory(
    PyObject* trajectory, double step,
    const std::function<std::expected<R, PythonError>(const RelativeTrajectory&)>& use) {
  return with_trajectory<R>(trajectory, [&](const RelativeTrajectory& t) -> std::expected<R, PythonError> {
    if (auto fits = check_step_within_span(t, step); !fits) return std::unexpected(PythonError::from(fits.error()));
    return use(t);
  });
}

}  // namespace nv::py
