// `norvane.estimation.UCTCandidateGroupingReport`, `UCTGroupingStageDurations` and
// `UCTVerificationTally`: the outcome of one candidate-span grouping pass. Produced natively only.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/elements/candidate_span.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/uct_grouping_report.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Gives Python a read-only account of one grouping pass. The report is the entry point: its
// verification getter leads to the tally of judged merges, or None, and its stages getter to the
// time breakdown. None of the three classes registers a constructor, so scripts can read these
// objects but not build them. The helper here turns the tally's total into a yes-or-no property;
// the same total backs the tally's length, so is_empty is True exactly when the length is 0.
bool tally_is_empty(const UCTVerificationTally& tally) { return tally.total() == 0; }

}  // namespace
}  // namespace nv::py

// The counts and the two derived methods fit together as follows: with 6 verified, 1
// unhypothesizable, 1 empty_region, 1 unverifiable and 1 contradicted, the total is 10,
// get_refused gives 4 and the starved fraction is 3 / 4 = 0.75. With no refusals the fraction is
// None rather than 0, so callers must test for None before doing arithmetic with it.
NV_PY_CLASS(nv::UCTVerificationTally, "UCTVerificationTally", "estimation") {
  using T = UCTVerificationTally;
  // Python takes an object's truth value from its length when no other rule is given, so a tally
  // with no judged merge counts as false, just as None does. Code that must tell a non-verifying
  // assembly from a verifying one that judged nothing has to compare the report's verification
  // with None.
  return Class<T>(R"(The outcomes of the merges a verifying span assembly judged.

The five counts partition every judged merge. Only ``contradicted`` is evidence that two arcs
describe different objects; the other refusals mean the evidence to judge the pair was never
obtained, which the gate threshold does not govern.

Attributes:
    verified (int): Merges whose joint fit converged and cleared the gate.
    unhypothesizable (int): Merges refused because an endpoint had no orbit hypotheses.
    empty_region (int): Merges refused because an endpoint's admissible region admitted no
        particle.
    unverifiable (int): Merges refused because no hypothesis-pair seed gave a credible joint fit.
    contradicted (int): Merges refused because a converged joint fit exceeded the gate.
    is_empty (bool): True when no merge was judged.)")
      .getter<&T::verified>("verified", "Merges that cleared the gate.")
      .getter<&T::unhypothesizable>("unhypothesizable", "Merges with an endpoint without hypotheses.")
      .getter<&T::empty_region>("empty_region", "Merges with an endpoint whose admissible region was empty.")
      .getter<&T::unverifiable>("unverifiable", "Merges no seed could fit credibly.")
      .getter<&T::contradicted>("contradicted", "Merges whose converged joint fit exceeded the gate.")
      .getter<&nv::py::tally_is_empty>("is_empty", "True when the assembly judged no merge at all.")
      .method<&T::refused>("get_refused", {}, R"(Every judged merge that did not grow a span.

Returns:
    int: unhypothesizable + empty_region + unverifiable + contradicted.)")
      .method<&T::evidence_starved_fraction>("get_evidence_starved_fraction", {},
                                             R"(The share of refusals made without evidence about the pair.

Returns:
    float | None: (unhypothesizable + empty_region + unverifiable) / refusals, or None when
    nothing was refused.)")
      .len<&T::total>()
      .repr<&T::repr>();
}

// Because verification lies inside assembly, adding all four values counts it twice. With evidence
// 2 s, scoring 3 s, assembly 4 s and verification 1 s, the stages cover 9 s, not 10 s, and
// assembly work apart from verification took 3 s.
NV_PY_CLASS(nv::UCTGroupingStageDurations, "UCTGroupingStageDurations", "estimation") {
  using D = UCTGroupingStageDurations;
  // A new stage time needs the same decision as the existing ones: either it is disjoint from the
  // first three, or it is documented as a part of one of them. Otherwise the stated bound against
  // the report's duration no longer holds.
  return Class<D>(R"(Per-stage breakdown of a grouping pass's wall time.

``evidence``, ``scoring`` and ``assembly`` are disjoint regions, so their sum is at most the
report's ``duration``; ``verification`` is a part of ``assembly``.

Attributes:
    evidence (TimeSpan): Per-tracklet evidence: fits, measurement models, hypothesis clouds,
        blocking keys and cache compaction.
    scoring (TimeSpan): Pair enumeration and scoring.
    assembly (TimeSpan): Withheld-pair completion, ambiguity marking, merging with its
        verification, leftover recovery and span packaging.
    verification (TimeSpan): Time inside per-merge joint-fit verification.)")
      .getter<&D::evidence>("evidence", "Per-tracklet evidence work.")
      .getter<&D::scoring>("scoring", "Pair enumeration and scoring.")
      .getter<&D::assembly>("assembly", "The assembly tail, verification included.")
      .getter<&D::verification>("verification", "Time inside joint-fit verification.")
      .repr<&D::repr>();
}

// The accounting can be checked from Python: spans of 4, 3 and 1 tracklets with 2 ungrouped ids
// give an accounted count of 10, which should equal the length of the input. Occurrences are
// counted, so a tracklet passed twice contributes two.
NV_PY_CLASS(nv::UCTCandidateGroupingReport, "UCTCandidateGroupingReport", "estimation") {
  using R = UCTCandidateGroupingReport;
  // Ungrouped tracklets are recorded by id alone, which is why get_ungrouped_observation_ids needs
  // the tracklets passed in again to reach their observations. It binds a free function that takes
  // the report as its first argument, so it reads like a method in Python. The cannot-judge count
  // mixes abstentions with pairs that were not offered, so it does not measure the scorer alone.
  return Class<R>(R"(The outcome of one candidate-span grouping pass.

Every input tracklet occurrence appears exactly once: as a member of one span or among the
ungrouped ids. An isolated valid tracklet forms a span of size one.

Attributes:
    spans (list[UCTCandidateSpan]): The spans in the grouping's deterministic order.
    ungrouped_tracklet_ids (list[str]): Tracklets that could not be assigned without guessing.
    compatible_pair_count (int): Compatible pair verdicts.
    incompatible_pair_count (int): Incompatible pair verdicts.
    cannot_judge_pair_count (int): Pairs on which the scorer abstained or that were not offered.
    verification (UCTVerificationTally | None): Merge-verification outcomes, present exactly
        for the verifying assemblies.
    duration (TimeSpan): Complete wall time of the pass.
    stages (UCTGroupingStageDurations): Per-stage breakdown of ``duration``.)")
      .getter<&R::spans>("spans", "The spans in deterministic order.")
      .getter<&R::ungrouped_tracklet_ids>("ungrouped_tracklet_ids", "Ids of the tracklets left ungrouped.")
      .getter<&R::compatible_pair_count>("compatible_pair_count", "Compatible pair verdicts.")
      .getter<&R::incompatible_pair_count>("incompatible_pair_count", "Incompatible pair verdicts.")
      .getter<&R::cannot_judge_pair_count>("cannot_judge_pair_count", "Pairs left without a verdict.")
      .getter<&R::verification>("verification", "Merge-verification tally, or None.")
      .getter<&R::duration>("duration", "Complete wall time of the pass.")
      .getter<&R::stages>("stages", "Per-stage breakdown of the duration.")
      .method<&R::accounted_tracklet_count>("get_accounted_tracklet_count", {},
                                            R"(The input tracklet occurrences the report represents.

Returns:
    int: Span members plus ungrouped ids.)")
      .method<&ungrouped_observation_ids>("get_ungrouped_observation_ids", {"tracklets"},
                                          R"(The observation ids of the tracklets grouping left outside every span.

Together with the orphans of tracklet formation this is every unassigned observation.

Args:
    tracklets (list[Tracklet]): Tracklets to look in; those grouped into spans are ignored, so
        the complete grouping input is a correct argument.

Returns:
    list[str]: Observation ids sorted byte-wise, without repeats.)")
      .len<&R::size>();
}
