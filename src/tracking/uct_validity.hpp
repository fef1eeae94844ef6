// Physical validity of an uncorrelated track (UCT): whether a satellite fitted to unattributed
// observations is a real new object, a cross-tag of a known member (it stays near one), or a
// maneuver artifact (it passes close to one, a possible origin), and whether any sensor could
// have seen it. One orbit of the UCT, ending at the constellation's cache end (else at the UCT's
// reference epoch), is screened against the members; orphan observation collections give the
// associations.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"
#include "estimation/association/association.hpp"
#include "estimation/association/observation_collection.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "events/close_approach/event_records.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The evidence and the verdicts on one UCT. Built as given: nothing checks that the lists agree
// with the verdicts.
struct UCTValidityReport {
  std::string satellite_id;
  std::vector<ObservationAssociation> associations;
  std::vector<ProximityEvent> possible_cross_tags;
  std::vector<CloseApproach> possible_origins;
  UCTObservability observability = UCTObservability::Unavailable;
  UCTValidity validity = UCTValidity::Inconclusive;

  std::size_t size() const { return associations.size() + possible_cross_tags.size() + possible_origins.size(); }
};

// The analysis window and gate derived from the UCT's orbit, and the UCT's own copy carrying an
// arc over the window (the screenings may replace that arc; the copy belongs to one call).
struct UCTValidityContext {
  Satellite working_copy;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double threshold_km = 0.0;
};

// Orbits crossing this radius get the widest gate; wholly above it the middle one.
inline constexpr double UCT_THRESHOLD_RADIUS_KM = 7500.0;
inline constexpr double UCT_CROSSING_THRESHOLD_KM = 50.0;
inline constexpr double UCT_HIGH_THRESHOLD_KM = 25.0;
inline constexpr double UCT_LOW_THRESHOLD_KM = 5.0;
// The period assumed when the orbit gives none (s), and the step of the working copy's arc.
inline constexpr double UCT_FALLBACK_PERIOD_SECONDS = 5400.0;
inline constexpr double UCT_ARC_STEP_SECONDS = 300.0;
// A UCT is likely real with this many associations, this cross-line-of-sight RMS (km) at most,
// spread over this many minutes at least.
inline constexpr std::size_t UCT_MIN_ASSOCIATIONS = 5;
inline constexpr double UCT_MAX_CROSS_LOS_RMS_KM = 5.0;
inline constexpr double UCT_MIN_ASSOCIATION_SPAN_MINUTES = 15.0;

// The window, the gate and the working copy. Fails without an orbit source, for an empty cache,
// a failed Keplerian conversion or a failed propagation of the copy.
std::expected<UCTValidityContext, Error> prepare_uct_validity(const Constellation& constellation, const Satellite& uct);

// Screens the working copy against the members and classifies. A screening's propagation error
// fails the whole call.
std::expected<UCTValidityReport, Error> uct_validity_report(const Constellation& constellation, const Satellite& uct,
                                                            UCTValidityContext context,
                                                            std::vector<ObservationAssociation> associations,
                                                            UCTObservability observability);

// The three stages with observation collections as evidence: associations from the orphan
// collections (in parallel, in collection order), observability from all collections.
std::expected<UCTValidityReport, Error> uct_validity(const Constellation& constellation, const Satellite& uct,
                                                     const std::vector<ObservationCollection>& all_collections,
                                                     const std::vector<ObservationCollection>& orphan_collections);

// Per tracklet (in parallel, in input order) every measurement graded against the satellite under
// the process-wide association cutoffs, with no field-of-view screen: one association per
// measurement that passes. Measurements the satellite cannot be predicted at, or whose residual
// fails, are skipped; a failed TEME conversion makes that tracklet's outcome the conversion's error.
std::vector<std::expected<std::vector<ObservationAssociation>, Error>> associate_tracklets_with_satellite(
    const std::vector<Tracklet>& tracklets, const Satellite& satellite);

// The three stages with tracklets as evidence: associations from the orphan arcs (the first
// failing arc in input order fails the call), observability from the coverage of every arc (an
// arc without pointing is skipped).
std::expected<UCTValidityReport, Error> uct_validity_from_tracklets(const Constellation& constellation,
                                                                    const Satellite& uct,
                                                                    const std::vector<Tracklet>& all_tracklets,
                                                                    const std::vector<Tracklet>& orphan_tracklets);

}  // namespace nv
