// `norvane.propagation.RPOReport` and `RPOPlan`: what the planner returns for one geometry.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/targeting/classes.hpp"
#include "bindings/time/classes.hpp"

namespace {

// Exposes a finished plan and its report as Python attributes. An RPOPlan holds the geometry, its
// burns and an RPOReport, and some of its getters simply forward values from that report. Burns
// relative to the target are stored as lists of RelativeBurn, which the two helpers split into
// parallel lists of epochs and impulses. Report values that can fail to compute travel as expected
// values and become Python exceptions.
template <class T>
std::vector<nv::ModifiedJulianDate> burn_epochs(const std::vector<nv::RelativeBurn>& burns) {
  std::vector<nv::ModifiedJulianDate> out;
  out.reserve(burns.size());
  for (const auto& burn : burns) out.push_back(burn.epoch);
  return out;
}

// Walks the burns in stored order, as burn_epochs does, so entry i of both lists describes the
// same burn. Sorting or filtering in one helper alone would break that pairing for Python callers
// who zip the lists.
std::vector<nv::CartesianVector> burn_delta_vs(const std::vector<nv::RelativeBurn>& burns) {
  std::vector<nv::CartesianVector> out;
  out.reserve(burns.size());
  for (const auto& burn : burns) out.push_back(burn.delta_v);
  return out;
}

}  // namespace

// Gathers stored evidence together with a few values derived on demand, such as the longest
// window, the binding gate and the overall verdict. Those derived values follow the stored fields,
// so they add nothing to the comparison of two reports.
NV_PY_CLASS(nv::RPOReport, "RPOReport", "propagation") {
  using T = RPOReport;
  // Visits and visit_order are read side by side: an order of [2, 0, 1] means that visits[0]
  // belongs to the profile's third waypoint. The margins ascend by z-score, so the binding gate
  // corresponds to the front of that list, and None there means that no gate was enabled, not that
  // one failed. Test correction and truth_agreement against None before use; a zero agreement is a
  // real result, meaning that the window edges did not move.
  return Class<T>(R"(What a plan achieves and the evidence for it; produced by the planner only.

correction and truth_agreement are None when no truth verification ran: absent means nothing was
verified, never that truth agreed. Compares equal when every stored field is equal.

Attributes:
    family (RelativeOrbitFamily): The family of the geometry.
    is_proximity_operations (bool): Whether the proximity-operations gate set governed.
    governing_phase (str): "proximity operations" or "rendezvous".
    windows (list[RPOWindow]): The achieved condition windows, ascending.
    longest_window (RPOWindow | None): The longest window (the later one on a tie).
    visits (list[WaypointVisit]): The waypoint visits in the order taken.
    visit_order (list[int]): Indices into the profile's waypoints, aligned with visits.
    gate_margins (list[RPOGateMargin]): Every gate's worst standing, ascending by z-score.
    binding_gate (RPOGateMargin | None): The least z-score, or None when no gate was enabled.
    success_probability (float): The probability that the effect survives dispersion.
    effect_completion (ModifiedJulianDate | None): When every requirement is satisfied.
    verdict (RPOEffectVerdict): The four checks of the effect and whether it held against truth.
    is_satisfied (bool): Whether every check of the verdict holds.
    correction (ManeuverPlanCorrection | None): The transfer's correction against truth.
    truth_agreement (TimeSpan | None): The largest window-edge movement under truth.)")
      .getter<&T::family>("family", "The family of the geometry.")
      .getter<&T::is_proximity_operations>("is_proximity_operations",
                                           "Whether the proximity-operations gate set governed.")
      .getter(
          "governing_phase", [](const T& r) { return std::string(r.governing_phase()); },
          "\"proximity operations\" or \"rendezvous\".")
      .getter<&T::windows>("windows", "The achieved condition windows, ascending.")
      .getter(
          "longest_window",
          [](const T& r) -> std::expected<std::optional<RPOWindow>, PythonError> {
            // The result has two layers: the outer expected value says whether the comparison of
            // windows worked, and the inner optional says whether there was a window at all.
            auto longest = r.longest_window();
            if (!longest) return std::unexpected(PythonError::from(longest.error()));
            // Strips the outer layer only, so a report without windows yields None rather than an
            // exception.
            return *longest;
          },
          "The longest window, or None.")
      .getter<&T::visits>("visits", "The waypoint visits in the order taken.")
      .getter<&T::visit_order>("visit_order", "Indices into the profile's waypoints.")
      .getter<&T::gate_margins>("gate_margins", "Every gate's worst standing, ascending by z-score.")
      .getter(
          "binding_gate", [](const T& r) { return r.binding_gate(); }, "The least z-score, or None.")
      .getter<&T::success_probability>("success_probability", "The composed success probability.")
      .getter<&T::effect_completion>("effect_completion", "When every requirement is satisfied, or None.")
      .getter<&T::verdict>("verdict", "The checks of the effect.")
      .getter(
          "is_satisfied", [](const T& r) { return r.is_satisfied(); }, "Whether every check of the verdict holds.")
      .getter<&T::correction>("correction", "The transfer's correction against truth, or None.")
      .getter<&T::truth_agreement>("truth_agreement", "The largest window-edge movement under truth, or None.")
      .str([](const T& r) -> std::expected<std::string, PythonError> {
        // Composing the text can fail, so str() on a report may raise instead of returning a
        // partial summary.
        auto text = r.text();
        if (!text) return std::unexpected(PythonError::from(text.error()));
        return std::move(*text);
      })
      .repr([](const T& r) -> std::expected<std::string, PythonError> {
        // Builds on the same text as str(), so both forms fail under the same conditions and show
        // the same content.
        auto text = r.text();
        if (!text) return std::unexpected(PythonError::from(text.error()));
        return fmt::format("RPOReport('{}')", *text);
      })
      .record_equality();
}

// Keeps the burns in separate groups because they play different roles and use different frames:
// far-field impulses are inertial, while family and hop impulses are in the target's RIC axes.
// Vectors from the two kinds must be rotated into one frame before they are added.
NV_PY_CLASS(nv::RPOPlan, "RPOPlan", "propagation") {
  using T = RPOPlan;
  // The total is a sum of magnitudes, which needs no common frame. The count spans all four
  // groups: two far-field burns, two transfer burns, one family burn and three hops give 8. A plan
  // that starts close to the target has no far-field burns and no handoff, and its transfer may be
  // None too, so callers must check each part. The explicit hash slot stops the plan from
  // inheriting the identity hash of object.
  return Class<T>(R"(One relative-orbit geometry, the burns that reach and fly it, and its report.

Produced by the planner only; compared by identity and not hashable. Every getter returns a copy.

Attributes:
    family (RelativeOrbitFamily): The geometry's family.
    insertion_state (CartesianState): The relative state the transfer targets (RIC, static).
    transfer (ManeuverPlan | None): The burns that reach the insertion state.
    family_burn_epochs (list[ModifiedJulianDate]): The geometry's own impulses' epochs.
    family_delta_vs (list[CartesianVector]): Their impulses [km/s, RIC].
    hop_burn_epochs (list[ModifiedJulianDate]): The waypoint hops' epochs.
    hop_delta_vs (list[CartesianVector]): Their impulses [km/s, RIC].
    far_field_burns (list[TrialBurn]): The far-field departure and arrival [km/s, TEME], or empty.
    handoff (Handoff | None): Where the far field hands over to the near field.
    report (RPOReport): What the plan achieves.
    total_delta_v (float): The sum of every impulse's magnitude [km/s].
    burn_count (int): Far-field, transfer, family and hop burns.
    effect_completion (ModifiedJulianDate | None): The report's completion epoch.
    success_probability (float): The report's success probability.)")
      .getter<&T::family>("family", "The geometry's family.")
      .getter<&T::insertion_state>("insertion_state", "The relative state the transfer targets.")
      .getter<&T::transfer>("transfer", "The burns that reach the insertion state, or None.")
      .getter(
          "family_burn_epochs", [](const T& p) { return burn_epochs<T>(p.family_burns); },
          "The geometry's own impulses' epochs.")
      .getter(
          "family_delta_vs", [](const T& p) { return burn_delta_vs(p.family_burns); },
          "The geometry's own impulses [km/s, RIC].")
      .getter(
          "hop_burn_epochs", [](const T& p) { return burn_epochs<T>(p.hop_burns); }, "The waypoint hops' epochs.")
      .getter(
          "hop_delta_vs", [](const T& p) { return burn_delta_vs(p.hop_burns); }, "The waypoint hops [km/s, RIC].")
      .getter<&T::far_field_burns>("far_field_burns", "The far-field departure and arrival, or empty.")
      .getter<&T::handoff>("handoff", "Where the far field hands over to the near field, or None.")
      .getter<&T::report>("report", "What the plan achieves.")
      .getter(
          "total_delta_v", [](const T& p) { return p.total_delta_v(); }, "The sum of every impulse's magnitude.")
      .getter(
          "burn_count", [](const T& p) { return p.burn_count(); }, "Far-field, transfer, family and hop burns.")
      .getter(
          "effect_completion", [](const T& p) { return p.effect_completion(); },
          "The report's completion epoch, or None.")
      .getter(
          "success_probability", [](const T& p) { return p.success_probability(); },
          "The report's success probability.")
      .repr<&T::repr>()
      .slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
}
