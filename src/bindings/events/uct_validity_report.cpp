// `norvane.events.UCTValidityReport`: the evidence and the two verdicts on one uncorrelated
// track, with columns over its cross tags and possible origins.
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"
#include "tracking/uct_validity.hpp"

// The column getters form two groups, one over possible_origins and one over possible_cross_tags,
// and an index is valid only within its own group. With 2 origins and 3 cross tags, the
// possible_origin columns have 2 entries and the cross_tag columns have 3, and entry 1 of one
// group has no relation to entry 1 of the other. The associations have no columns and are read as
// whole records. The length comes from the report's own size method, so what it counts is decided
// there.
NV_PY_CLASS(nv::UCTValidityReport, "UCTValidityReport", "events") {
  // Reading one of the three record lists copies all of its records, which is why the columns
  // exist for single fields. Indexing possible_origins anew on each pass of a loop over 100
  // origins makes 100 * 100 = 10000 record copies, while one read of possible_origin_distances
  // gives the 100 numbers directly. The fields are read-only, so a changed assessment means
  // constructing a new report.
  return Class<UCTValidityReport>(
             R"(The validity assessment of one uncorrelated-track (UCT) candidate: the evidence and two verdicts.

The lists keep the order given; nothing checks that they agree with the verdicts. The column
getters cross the binding once, index-aligned with their record list and with each other.

Args:
    satellite_id (str): Identifier of the candidate UCT.
    associations (Sequence[ObservationAssociation]): Associations of observations with the UCT.
    possible_cross_tags (Sequence[ProximityEvent]): Proximity events that may make it a cross tag.
    possible_origins (Sequence[CloseApproach]): Close approaches that may be its origin.
    observability (UCTObservability): Whether sensors saw, or could have seen, the UCT.
    validity (UCTValidity): The validity verdict.)")
      .init({"satellite_id", "associations", "possible_cross_tags", "possible_origins", "observability", "validity"},
            [](std::string satellite_id, std::vector<ObservationAssociation> associations,
               std::vector<ProximityEvent> possible_cross_tags, std::vector<CloseApproach> possible_origins,
               UCTObservability observability, UCTValidity validity) {
              // The braces fill the fields by position, so this order must match the struct's
              // declaration. The id and the three lists are by-value parameters and are moved,
              // which avoids a second copy of the evidence. Empty lists are accepted, and both
              // verdicts are stored as passed: nothing is derived from the evidence at this point.
              return UCTValidityReport{
                  std::move(satellite_id),     std::move(associations), std::move(possible_cross_tags),
                  std::move(possible_origins), observability,           validity};
            })
      .len<&UCTValidityReport::size>()
      .readonly_field<&UCTValidityReport::satellite_id>("satellite_id", "Identifier of the candidate UCT.")
      .readonly_field<&UCTValidityReport::associations>("associations", "Copies of the associations, in stored order.")
      .readonly_field<&UCTValidityReport::possible_cross_tags>("possible_cross_tags",
                                                               "Copies of the proximity events, in stored order.")
      .readonly_field<&UCTValidityReport::possible_origins>("possible_origins",
                                                            "Copies of the close approaches, in stored order.")
      .readonly_field<&UCTValidityReport::observability>("observability", "The observability verdict.")
      .readonly_field<&UCTValidityReport::validity>("validity", "The validity verdict.")
      .column<&UCTValidityReport::possible_origins, &CloseApproach::epoch>(
          "possible_origin_epochs", "list[ModifiedJulianDate]: The time of closest approach of each possible origin.")
      .column<&UCTValidityReport::possible_origins, &CloseApproach::distance>(
          "possible_origin_distances", "list[float]: The miss distance of each possible origin [km].")
      .column<&UCTValidityReport::possible_origins, &CloseApproach::primary_id>(
          "possible_origin_primary_ids", "list[str]: The primary id of each possible origin.")
      .column<&UCTValidityReport::possible_origins, &CloseApproach::secondary_id>(
          "possible_origin_secondary_ids", "list[str]: The secondary id of each possible origin.")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::start_epoch>(
          "cross_tag_start_epochs", "list[ModifiedJulianDate]: The ingress epoch of each possible cross tag.")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::end_epoch>(
          "cross_tag_end_epochs", "list[ModifiedJulianDate]: The egress epoch of each possible cross tag.")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::minimum_distance>(
          "cross_tag_minimum_distances", "list[float]: The minimum slant range of each possible cross tag [km].")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::maximum_distance>(
          "cross_tag_maximum_distances", "list[float]: The maximum slant range of each possible cross tag [km].")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::primary_id>(
          "cross_tag_primary_ids", "list[str]: The primary id of each possible cross tag.")
      .column<&UCTValidityReport::possible_cross_tags, &ProximityEvent::secondary_id>(
          "cross_tag_secondary_ids", "list[str]: The secondary id of each possible cross tag.");
}
