// What the planner returns for one relative-orbit geometry: the plan (the insertion it targets,
// the transfer, family, hop and far-field burns, the handoff) and its report (the windows, visits,
// gate margins and verdict that show whether the effect is delivered). Truth verification adds
// the correction and the window agreement; until then both are absent, which means that nothing
// was verified, never that truth agreed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/relative_orbit_family.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "propagation/targeting/maneuver.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "rpo/effect_verdict.hpp"
#include "rpo/handoff.hpp"
#include "rpo/success_model.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct RPOReport {
  RelativeOrbitFamily family = RelativeOrbitFamily::NMC;
  bool is_proximity_operations = false;
  std::vector<RPOWindow> windows;  // ascending by start
  std::vector<WaypointVisit> visits;
  std::vector<std::uint64_t> visit_order;
  std::vector<RPOGateMargin> gate_margins;  // ascending by z-score
  double success_probability = 0.0;
  std::optional<ModifiedJulianDate> effect_completion;
  RPOEffectVerdict verdict;
  std::optional<ManeuverPlanCorrection> correction;
  std::optional<TimeSpan> truth_agreement;

  // "proximity operations" or "rendezvous".
  const char* governing_phase() const { return is_proximity_operations ? "proximity operations" : "rendezvous"; }
  // The window of greatest duration (total order of its seconds; the later among equals), or
  // nothing; an epoch difference the reference tables cannot make is the error.
  std::expected<std::optional<RPOWindow>, Error> longest_window() const;
  // The least z-score, or nothing when no gate was enabled.
  std::optional<RPOGateMargin> binding_gate() const {
    return gate_margins.empty() ? std::nullopt : std::optional<RPOGateMargin>(gate_margins.front());
  }
  bool is_satisfied() const { return verdict.is_satisfied(); }
  // "{family} under {phase}: {h:.2} h window, {visits} visits, P(success) {p:.3} — {verdict}"
  std::expected<std::string, Error> text() const;

  friend bool operator==(const RPOReport&, const RPOReport&) = default;
};

struct RPOPlan {
  RelativeOrbitFamily family = RelativeOrbitFamily::NMC;
  CartesianState insertion_state;  // RIC, static convention; its epoch is the insertion epoch
  std::optional<ManeuverPlan> transfer;
  std::vector<RelativeBurn> family_burns;  // RIC impulses of the geometry itself
  std::vector<RelativeBurn> hop_burns;     // RIC impulses of a hop tour
  std::vector<TrialBurn> far_field_burns;  // inertial TEME: departure then arrival, or none
  std::optional<Handoff> handoff;
  RPOReport report;

  const std::optional<ModifiedJulianDate>& effect_completion() const { return report.effect_completion; }
  double success_probability() const { return report.success_probability; }
  // The sum of the impulse magnitudes: transfer (paired epochs and Δvs), family, hop and far field.
  double total_delta_v() const;
  // Transfer burn epochs (0 without a transfer) + family + hop + far-field burns.
  std::uint64_t burn_count() const;
  // "RPOPlan(family={}, total_delta_v={}, burns={})"
  std::string repr() const;
};

}  // namespace nv
