// `norvane.estimation.UCTTrackletGrouper` and `UCTScreeningReport`: candidate-span grouping over a
// maintained tracklet pool, and the result of one change to it.
#include <optional>
#include <string>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/elements/candidate_span.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/uct_grouping_report.hpp"
#include "estimation/uct/tracklet_grouper.hpp"

// Binds a stateful tracklet grouper and the report that each change to its pool returns. A grouper
// is built from a configuration, usually filled through seed, then moved forward by screen for
// arrivals and drop_tracklets for removals. These three calls return a UCTScreeningReport, whose
// retired and minted ids are relative to the grouping before the call, so a caller mirroring the
// spans elsewhere has to apply the reports in call order. The configuration class is declared here
// because the constructor takes it, while its own binding is defined elsewhere.
NV_PY_DECLARE_CLASS(nv::UCTCandidateGroupingConfig)
NV_PY_DECLARE_CLASS(nv::UCTScreeningReport)

NV_PY_CLASS(nv::UCTScreeningReport, "UCTScreeningReport", "estimation") {
  using S = UCTScreeningReport;
  // accepted and is_noop answer different questions. accepted concerns pool membership, and
  // is_noop tests whether both id lists are empty. Screening an unfittable tracklet, for example,
  // gives accepted True because the pool grew, yet the tracklet stays ungrouped, so is_noop can be
  // True as well. Code that decides whether stored spans need an update should look at the id
  // lists, not at accepted.
  return Class<S>(R"(The result of one change to a UCTTrackletGrouper.

The complete current grouping of the pool, plus the span ids the change retired and minted, so a
persistent copy of the spans can be kept up to date (upsert the minted rows, sweep the retired
ones) without diffing reports.

Attributes:
    report (UCTCandidateGroupingReport): The grouping of the whole pool (a fresh copy per read).
    superseded_span_ids (list[str]): Ids of spans retired by the call, sorted byte-wise.
    new_span_ids (list[str]): Ids of spans minted by the call, sorted byte-wise.
    accepted (bool): Whether the call changed the pool's membership.)")
      .getter<&S::report>("report", "The grouping of the whole pool.")
      .getter<&S::superseded_span_ids>("superseded_span_ids", "Ids of the spans the call retired.")
      .getter<&S::new_span_ids>("new_span_ids", "Ids of the spans the call minted.")
      .getter<&S::accepted>("accepted", "Whether the call changed the pool's membership.")
      .method<&S::is_noop>("is_noop", {}, R"(Whether the call retired and minted no span.

Returns:
    bool: True when both id lists are empty.)");
}

// The pool is the state that the bound methods share. seed, screen and drop_tracklets carry
// interruptible_call because regrouping can run long, whereas the lookups and getters are bound
// without it. seed also caps its list at MAX_TRACKLETS_PER_CALL through bounded, while screen
// takes a single tracklet. Duplicate ids are treated differently by the two: seed keeps both
// carriers in the pool but ungrouped, and screen leaves the pool as it was.
NV_PY_CLASS(nv::UCTTrackletGrouper, "UCTTrackletGrouper", "estimation") {
  using G = UCTTrackletGrouper;
  // The constructor argument has no default, so Python callers must pass a configuration, and
  // changing it means building a new grouper. get_span_members resolves a span against the pool as
  // it is now: if a span lists three ids and one has since been dropped, the result is None, not a
  // list of two. Binding size through len makes len(grouper) the number of pooled tracklets,
  // ungrouped ones included.
  return Class<G>(R"(Candidate-span grouping over a pool of tracklets kept between calls.

Each tracklet's evidence (fit, measurement model, orbit hypotheses) is derived once, and every
judged pair is kept: ``screen`` scores one arrival against the held tracklets, ``drop_tracklets``
only compacts, and both re-assemble the spans from all the kept evidence. After a ``seed`` and
any sequence of ``screen`` and ``drop_tracklets`` calls, the spans, their ids and scores and the
ungrouped accounting equal one ``Tracklet.get_candidate_grouping_report`` over ``tracklets``.
The grouper never ages tracklets out: re-seed to slide the window.

Args:
    config (UCTCandidateGroupingConfig): The grouping configuration, fixed for the grouper's life.

Attributes:
    is_empty (bool): True when the pool holds no tracklet.
    tracklets (list[Tracklet]): Copies of the pool in pool order, ungrouped entries included.)")
      .init({"config"}, [](const UCTCandidateGroupingConfig& config) { return G(config); })
      .method<&G::seed>("seed", {bounded("tracklets", MAX_TRACKLETS_PER_CALL)},
                        R"(Replaces the pool by a batch and groups it.

Args:
    tracklets (list[Tracklet]): The new pool; an id carried twice leaves both ungrouped.

Returns:
    UCTScreeningReport: The grouping, with the spans retired and minted against the last report.

Raises:
    ValueError: when an epoch difference across time systems cannot be converted, or when the
        hypothesis clouds of the pool and the new tracklets would take more than half the
        machine's physical memory (judged from a sample of the new clouds when far past it, else
        as they are built; none of them is kept).
    KeyboardInterrupt: when interrupted with Ctrl-C (the pool is unchanged).)",
                        interruptible_call)
      .method<&G::screen>("screen", {"incoming"}, R"(Adds one tracklet and regroups.

A tracklet whose id the pool holds is a redelivery: nothing changes and the report is the last
one with ``accepted`` False. An unfittable tracklet is accepted and reported ungrouped.

Args:
    incoming (Tracklet): The arrival.

Returns:
    UCTScreeningReport: The grouping, with the spans retired and minted.

Raises:
    ValueError: when an epoch difference across time systems cannot be converted, or when the
        hypothesis clouds of the pool and the new tracklets would take more than half the
        machine's physical memory (judged from a sample of the new clouds when far past it, else
        as they are built; none of them is kept).
    KeyboardInterrupt: when interrupted with Ctrl-C (the pool is unchanged).)",
                          interruptible_call)
      .method<&G::drop_tracklets>("drop_tracklets", {"ids"}, R"(Removes tracklets by id and regroups.

Every pooled tracklet carrying a named id goes; ids the pool does not hold are ignored, and when
none is held nothing changes and the report has ``accepted`` False.

Args:
    ids (list[str]): The ids to retire.

Returns:
    UCTScreeningReport: The grouping, with the spans retired and minted.)",
                                  interruptible_call)
      .method<&G::holds_tracklet_id>("holds_tracklet_id", {"id"}, R"(Whether the pool holds a tracklet id.

Args:
    id (str): The id.

Returns:
    bool: True when some pooled tracklet carries it (``screen`` would refuse it).)")
      .method<&G::get_span_members>("get_span_members", {"span"}, R"(The pooled tracklets of a span.

Args:
    span (UCTCandidateSpan): A span of this grouper's reports.

Returns:
    list[Tracklet] | None: Copies in the span's id order, or None when any member is not held.)")
      .getter<&G::is_empty>("is_empty", "True when the pool holds no tracklet.")
      .getter<&G::tracklets>("tracklets", "Copies of the pool in pool order.")
      .len<&G::size>();
}
