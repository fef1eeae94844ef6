/*
 * Copies, prints and times the records of a run, and checks refinement settings before they are
 * built. The text forms are short summaries that leave out most of the diagnostics and write an
 * unset optional as None. The settings check runs only in the factory: the struct's fields are
 * public, so values assigned to them directly skip it. The stopwatch starts when it is constructed
 * and can be read repeatedly without being reset.
 */
#include "tracking/uct/candidate.hpp"

#include <chrono>
#include <cmath>

#include "core/format.hpp"

namespace nv {

UCTCandidate UCTCandidate::clone() const {
  // Fields are initialised by position, so this list must follow the declaration order in the
  // header. The two id lists share a type, and swapping them would still compile.
  return UCTCandidate{satellite.clone(),    associated_observation_ids, excluded_observation_ids,
                      post_fit_chi_squared, recovered_satellite_id,     validity_report};
}

std::string UCTCandidate::repr() const {
  std::string text = "UCTCandidate(chi2=" + format_fixed(post_fit_chi_squared, 3) +
                     ", n_obs=" + std::to_string(associated_observation_ids.size()) +
                     ", n_excluded=" + std::to_string(excluded_observation_ids.size()) + ", recovered_satellite_id=";
  text += recovered_satellite_id ? "Some(" + format_debug_string(*recovered_satellite_id) + ")" : "None";
  return text + ")";
}

std::string UCTGenerationDiagnostics::repr() const {
  return "UCTGenerationDiagnostics(tracklets=" + std::to_string(tracklet_count) +
         ", candidate_spans=" + std::to_string(candidate_span_count) + ")";
}

std::string UCTCandidateReport::repr() const {
  return "UCTCandidateReport(candidates=" + std::to_string(candidates.size()) +
         ", unassociated=" + std::to_string(unassociated_observation_ids.size()) + ")";
}

std::expected<UCTRefinementConfig, Error> UCTRefinementConfig::create(
    bool reject_bad_observations, std::uint64_t max_iterations, std::optional<double> innovation_gate_chi_squared,
    std::optional<InnovationGateEscalation> escalation, bool estimate_drag, bool estimate_srp) {
  if (max_iterations == 0) return std::unexpected(Error::invalid_argument("max_iterations must be at least 1"));
  // An unset gate passes. Zero, negatives, NaN and infinity are refused; infinity would satisfy
  // the comparison alone, hence the finiteness test. The escalation is stored as given, even with
  // no gate set.
  if (innovation_gate_chi_squared &&
      !(std::isfinite(*innovation_gate_chi_squared) && *innovation_gate_chi_squared > 0.0))
    return std::unexpected(Error::invalid_argument("innovation_gate_chi_squared must be finite and positive; got " +
                                                   format_display(*innovation_gate_chi_squared)));
  return UCTRefinementConfig{reject_bad_observations, max_iterations, innovation_gate_chi_squared, escalation,
                             estimate_drag,           estimate_srp};
}

std::string UCTRefinementConfig::repr() const {
  const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  std::string gate = innovation_gate_chi_squared ? format_display(*innovation_gate_chi_squared) : "None";
  std::string escalation = "None";
  if (innovation_gate_escalation) {
    const auto& e = *innovation_gate_escalation;
    escalation = "InnovationGateEscalation(window=" + std::to_string(e.window) +
                 ", trigger_fraction=" + format_display(e.trigger_fraction) +
                 ", inflation_factor=" + format_display(e.inflation_factor) +
                 ", maximum_rungs=" + std::to_string(e.maximum_rungs) + ")";
  }
  return "UCTRefinementConfig(reject_bad_observations=" + flag(reject_bad_observations) +
         ", max_iterations=" + std::to_string(max_iterations) + ", innovation_gate_chi_squared=" + gate +
         ", innovation_gate_escalation=" + escalation + ", estimate_drag=" + flag(estimate_drag) +
         ", estimate_srp=" + flag(estimate_srp) + ")";
}

namespace {
// The steady clock never runs backwards or follows wall-clock changes. Its epoch is arbitrary, so
// only differences between two readings mean anything.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

StageClock::StageClock() : start_ns_(monotonic_ns()) {}

TimeSpan StageClock::elapsed() const {
  const std::int64_t now = monotonic_ns();
  if (now <= start_ns_) return TimeSpan{};
  // The subtraction is done in integers before the conversion to double, so no precision is lost
  // to the size of the raw readings: a difference of 1,500,000,000 ns becomes 1.5 s.
  return TimeSpan::from_seconds(static_cast<double>(now - start_ns_) * 1e-9);
}

}  // namespace nv
