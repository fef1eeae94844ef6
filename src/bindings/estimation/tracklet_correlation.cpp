// `norvane.estimation.TrackletCorrelation` and `TrackletCorrelationReport`, and the constellation
// methods that judge tracklet arcs against the members: batch correlation and UCT validity.
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/constellation_members.hpp"
#include "bindings/events/classes.hpp"
#include "tracking/uct_validity.hpp"

// Exposes the outcome of matching a batch of tracklet arcs to a catalog, and adds the two
// Constellation methods that work on such arcs. The correlation call passes the arcs and optional
// cutoffs to the tracking library, which returns a TrackletCorrelationReport holding one
// TrackletCorrelation per arc. Arcs that end without a best candidate can then serve as orphan
// evidence for the second method, which judges whether an uncorrelated track is a real object. The
// report types are read-only summaries, and both methods limit the length of their lists and can
// be interrupted. The correlation call needs the members' ephemerides cached beforehand.
NV_PY_DECLARE_CLASS(nv::Constellation)

NV_PY_CLASS(nv::TrackletCorrelation, "TrackletCorrelation", "estimation") {
  using C = TrackletCorrelation;
  // The three candidate lists are kept apart so that an arc's full history can be rebuilt. With a
  // best candidate, two alternates and one excluded satellite, get_candidate_count returns 3, and
  // adding the excluded one gives 4 candidates that passed the gates. An arc with no best and no
  // excluded satellites matched nothing at all, while one with no best but a filled exclusion list
  // lost its match to another arc. Coverage is a separate question: a satellite may have crossed
  // the watched volume without passing the gates.
  return Class<C>(R"(One arc's correlation outcome against a catalog.

``best`` answers "which catalog object is this arc?"; ``alternates`` shows what it competes
against. Correlation is exclusive per sensor: one sensor cannot claim one object in two arcs
over overlapping spans, so a satellite another such arc holds is withheld from this one and
listed in ``excluded_satellite_ids`` instead of ``alternates``.

Attributes:
    tracklet_id (str): The arc's id.
    sensor_id (str): The arc's sensor.
    best (TrackletAssociation | None): The assigned candidate.
    alternates (list[TrackletAssociation]): The other gate-passing candidates, best first.
    covered_satellite_ids (list[str]): Members that crossed the arc's covered volume, sorted.
    excluded_satellite_ids (list[str]): Members withheld by exclusivity, sorted.)")
      .getter<&C::tracklet_id>("tracklet_id", "Identifier of the correlated arc.")
      .getter<&C::sensor_id>("sensor_id", "Identifier of the sensor that produced the arc.")
      .getter<&C::best>("best", "Best gate-passing candidate, or ``None`` for an uncorrelated arc.")
      .getter<&C::alternates>("alternates", "Remaining gate-passing candidates, best-first.")
      .getter<&C::covered_satellite_ids>("covered_satellite_ids",
                                         "Catalog members that passed through this arc's covered volume, sorted.")
      .getter<&C::excluded_satellite_ids>("excluded_satellite_ids",
                                          "Satellites withheld from this arc by exclusivity, sorted.")
      .method<&C::is_uncorrelated>("is_uncorrelated", {}, R"(Returns whether this arc matched nothing in the catalog.

An arc can also be uncorrelated by displacement, when every candidate it had is held by another
arc of its sensor over an overlapping span; ``excluded_satellite_ids`` tells the cases apart.

Returns:
    bool: True when ``best`` is None.)")
      .method<&C::candidate_count>("get_candidate_count", {},
                                   R"(Returns the number of candidates still available to this arc.

Excluded satellites are not counted; adding the length of ``excluded_satellite_ids`` recovers the
gate-passing total.

Returns:
    int: The length of ``alternates``, plus one when ``best`` is present.)")
      .repr<&C::repr>();
}

NV_PY_CLASS(nv::TrackletCorrelationReport, "TrackletCorrelationReport", "estimation") {
  using R = TrackletCorrelationReport;
  // Suppose arcs A and B come from one sensor, overlap in time and both fit satellite S, with A
  // fitting better. A gets S as its best and get_arc_count for S returns 1. B has S withheld, so
  // get_displaced_tracklet_ids lists B, and if B had no other candidate its id also appears in
  // uncorrelated_tracklet_ids. Had the two arcs been disjoint in time, both could keep S and the
  // count would be 2. Ids are not required to be unique: get_correlation returns the first match
  // only, and the uncorrelated count is taken over distinct ids, so it can be smaller than the
  // number of such arcs.
  return Class<R>(R"(Result of correlating a batch of arcs against a catalog in one pass.

Built by ``Constellation.get_tracklet_correlation_report``. ``unique_satellite_ids`` answers
which catalog objects the batch observed; ``uncorrelated_tracklet_ids`` answers which arcs match
nothing and feed the uncorrelated-track pipeline. Repeats from different sensors or over
disjoint spans are corroboration; one sensor claiming one object over overlapping spans is
resolved in global score order, the better fit keeping the object.

Attributes:
    correlations (list[TrackletCorrelation]): One entry per input arc, in input order.
    unique_satellite_ids (list[str]): Distinct satellites of the ``best`` associations, sorted.
    uncorrelated_tracklet_ids (list[str]): Distinct ids of arcs without ``best``, sorted.)")
      .getter<&R::correlations>("correlations", "One entry per input arc, in input order.")
      .getter<&R::unique_satellite_ids>("unique_satellite_ids", "Distinct catalog objects the batch observed, sorted.")
      .getter<&R::uncorrelated_tracklet_ids>("uncorrelated_tracklet_ids",
                                             "Identifiers of arcs that matched nothing in the catalog, sorted.")
      .method<&R::correlation>("get_correlation", {"tracklet_id"}, R"(Returns the correlation recorded for one arc.

Args:
    tracklet_id (str): The arc's id.

Returns:
    TrackletCorrelation | None: The first correlation in input order with that id, or None.)")
      .method<&R::arc_count>("get_arc_count", {"satellite_id"},
                             R"(Returns how many arcs in the batch correlated to one catalog object.

Args:
    satellite_id (str): The member's id.

Returns:
    int: The number of correlations whose ``best`` is that satellite.)")
      .method<&R::displaced_tracklet_ids>("get_displaced_tracklet_ids", {},
                                          R"(Returns the arcs that had a candidate withheld by exclusivity.

An arc that kept its best candidate is still listed when a lower-ranked candidate was withheld,
so ``best`` tells a demotion from a withheld fallback.

Returns:
    list[str]: The ids, sorted, repeats kept.)")
      .method<&R::uncorrelated_count>("get_uncorrelated_count", {},
                                      R"(Returns the number of arcs that matched nothing in the catalog.

Returns:
    int: The length of ``uncorrelated_tracklet_ids``.)")
      .repr<&R::repr>();
}

namespace nv::py {
namespace {

// Adapts the library call to Python's optional argument: config is a pointer so that None can
// arrive as null. The constellation is taken by const reference and the arcs by value, so the call
// works on its own tracklets. A failure travels back in the expected and is raised by the binding,
// with no exception thrown here.
std::expected<TrackletCorrelationReport, Error> correlation_report(const Constellation& constellation,
                                                                   std::vector<Tracklet> tracklets,
                                                                   const TrackletAssociationConfig* config) {
  // Both branches yield a value, so a given config is copied and a null one is replaced by the
  // built-in cutoffs, in which the FDOA families are unset and do not gate. The temporary lives
  // until the call has finished, so the callee may hold a reference to it for that long.
  return tracklet_correlation_report(constellation, tracklets, config ? *config : TrackletAssociationConfig{});
}

}  // namespace

Class<Constellation>& add_constellation_tracklet_members(Class<Constellation>& c) {
  // The free function is bound directly, with the constellation as its first parameter, so the
  // names listed here must stay in the order of the parameters after it. The length limit applies
  // to each of the two lists separately. They play different roles: orphan arcs are graded as
  // support for the candidate, while the full list only decides observability when no orphan
  // measurement associates.
  c.method<&uct_validity_from_tracklets>(
      "get_uct_validity_from_tracklets",
      {"uct", bounded("all_tracklets", MAX_TRACKLETS_PER_CALL), bounded("orphan_tracklets", MAX_TRACKLETS_PER_CALL)},
      R"(Judge whether an uncorrelated track (UCT) is a real new object from tracklet arcs.

As ``get_uct_validity`` with tracklets as evidence: every measurement of every orphan arc is
graded against the UCT under the association cutoffs (no field-of-view screen), and with none
associated, observability is ``Possible`` when the UCT passed through some arc's covered volume
(arcs without pointing are skipped), else ``Unavailable``. Runs without the interpreter lock;
Ctrl-C stops it.

Args:
    uct (Satellite): The candidate; it is not changed.
    all_tracklets (Sequence[Tracklet]): Every arc, for observability.
    orphan_tracklets (Sequence[Tracklet]): Arcs no known object claimed.

Returns:
    UCTValidityReport: The evidence and the verdicts.

Raises:
    ValueError: when the UCT has no usable orbit, an orphan arc's measurement cannot be brought
        into TEME, a screening fails, or the association epochs cannot be brought into one time
        system.)",
      interruptible_call);
  // Only config may be left out; the arcs are required. Because members are read from their caches
  // and never propagated, the cache has to be prepared for the whole batch first: with arcs
  // running from 10:00 to 12:00, a member cached from 10:30 onwards makes the call fail, even if
  // no arc would have matched it.
  return c.method<&correlation_report>("get_tracklet_correlation_report",
                                       {bounded("tracklets", MAX_TRACKLETS_PER_CALL), arg("config", none)},
                                       R"(Correlate a batch of tracklet arcs with the members in one cached pass.

Each arc is graded as a whole (arc-mean and slope offsets against the members' cached TEME
arcs, as ``Tracklet.get_associations`` does) after a sky-geometry prefilter, and every arc is
given at most one member, claims resolved in global score order so that one sensor never holds
one member in two arcs over overlapping spans. Nothing is propagated: every member must be
cached in TEME over the batch's first to last measurement. Runs without the interpreter lock;
Ctrl-C stops it.

Args:
    tracklets (Sequence[Tracklet]): The arcs; each is copied.
    config (TrackletAssociationConfig | None): The cutoffs; None for the defaults.

Returns:
    TrackletCorrelationReport: One entry per arc, in input order.

Raises:
    ValueError: when the cache is missing, not in TEME or does not span the batch, or a
        measurement cannot be brought into TEME.)",
                                       interruptible_call);
}

}  // namespace nv::py
