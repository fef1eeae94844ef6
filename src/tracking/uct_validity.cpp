/*
 * Judges whether an orbit fitted to unattributed observations is a new object, a cross-tag or a
 * maneuver artifact. Both entry points first derive a window of at most one period, a distance
 * gate and a private copy of the satellite with an arc over that window. They then gather
 * associations from the orphan evidence, fall back to the full evidence to decide observability
 * when there are none, and pass everything to a shared report step that screens the copy against
 * the constellation and picks the verdict. The context is moved into that last step, so the copy
 * must not be read afterwards.
 */
#include "tracking/uct_validity.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "elements/ephemeris_span.hpp"
#include "enums/core_options.hpp"
#include "estimation/tracklets/coverage.hpp"
#include "events/close_approach/constellation_screens.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// Debug messages about skipped collections are logged under this target; the other messages here
// use CONSTELLATION_LOG_TARGET.
constexpr std::string_view SATELLITE_TARGET = "norvane::bodies::satellite";
constexpr double SECONDS_PER_DAY = 86400.0;
constexpr std::int64_t NANOSECONDS_PER_DAY = 86'400'000'000'000;

// What the window and the gate need from an orbit, whichever source it came from. Semi-major axis
// and eccentricity give perigee and apogee for the gate, and the period gives the window's length.
struct OrbitSummary {
  // Ends the analysis window when the constellation's cache window has no end.
  ModifiedJulianDate reference_epoch;
  double semi_major_axis = 0.0;  // km
  double eccentricity = 0.0;
  double period = 0.0;  // s
};

// Kepler's third law, T = 2π·sqrt(a³/μ): a = 7000 km gives about 5829 s. A zero, negative
// (hyperbolic), NaN or infinite axis has no period and yields the fallback of 5400 s.
double period_rule(double a) {
  if (a > 0.0 && std::isfinite(a)) return 2.0 * std::numbers::pi * std::sqrt(a * a * a / NUMERICAL_EARTH_MU);
  return UCT_FALLBACK_PERIOD_SECONDS;
}

std::expected<OrbitSummary, Error> summary_from_state(const CartesianState& state) {
  auto elements = state.to_keplerian(NUMERICAL_EARTH_MU);
  if (!elements) return std::unexpected(elements.error());
  return OrbitSummary{state.epoch, elements->semi_major_axis, elements->eccentricity,
                      period_rule(elements->semi_major_axis)};
}

// Takes the first source present, in the order TLE, Cartesian state, ephemeris. A satellite with
// none of them is an error, as is an ephemeris without states.
std::expected<OrbitSummary, Error> orbit_summary(const Satellite& uct) {
  if (uct.tle) {
    const KeplerianState& mean = uct.tle->mean_elements;
    const double a = mean.elements.semi_major_axis;
    double period = period_rule(a);
    if (a > 0.0) {
      // Mean motion in revolutions per day, from the element set's own mu rather than
      // NUMERICAL_EARTH_MU, so the period agrees with the TLE's gravity constant. An orbit of 5400
      // s gives n = 16, and 86400 / 16 returns 5400 s.
      const double n = std::sqrt(mean.mu / (a * a * a)) * SECONDS_PER_DAY / (2.0 * std::numbers::pi);
      // An infinite axis makes n zero, and dividing by it would give an infinite period; the value
      // from period_rule stays in that case.
      if (std::isfinite(n) && n != 0.0) period = SECONDS_PER_DAY / std::abs(n);
    }
    return OrbitSummary{mean.epoch, a, mean.elements.eccentricity, period};
  }
  if (uct.cartesian_state) return summary_from_state(*uct.cartesian_state);
  if (uct.ephemeris) {
    const auto range = uct.ephemeris->get().get_epoch_range();
    if (!range) return std::unexpected(Error::invalid_argument("UCT ephemeris has no states"));
    // The first epoch of the ephemeris serves as the reference epoch, and the osculating elements
    // there stand for the whole arc.
    auto state = uct.ephemeris->get().state_at_epoch(range->first);
    if (!state) return std::unexpected(Error::invalid_argument("UCT ephemeris state lookup failed"));
    return summary_from_state(*state);
  }
  return std::unexpected(Error::invalid_argument(fmt::format("UCT satellite {} has no valid orbit state", uct.id)));
}

// One period as a span: T · 1e9 ns rounded half away from zero, split by floor division. A
// period that is negative or not finite stands for the fallback period.
TimeSpan period_span(double period) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // takes the fallback.
  if (!(period >= 0.0) || !std::isfinite(period)) period = UCT_FALLBACK_PERIOD_SECONDS;
  const double total = std::round(period * 1e9);
  // Past the 64-bit nanosecond range only whole days matter; the span saturates there.
  if (total >= 9.0e18) return TimeSpan::from_seconds(period);
  // The cast is defined only because larger totals have already returned: a double beyond the
  // int64 range must not be converted. A period of 100000 s is 1e14 ns, which splits into 1 day
  // and 1.36e13 ns.
  const auto ns = static_cast<std::int64_t>(total);
  return TimeSpan{ns / NANOSECONDS_PER_DAY, ns % NANOSECONDS_PER_DAY};
}

// Chooses the screening distance in km from the radii. With the boundary at 7500 km, radii of 7425
// to 7575 km cross it and get 50, a perigee of 42000 km gets 25, and 6993 to 7007 km gets 5. An
// apogee exactly on the boundary with a lower perigee does not count as crossing and gets 5.
double threshold_for(double perigee, double apogee) {
  if (perigee < UCT_THRESHOLD_RADIUS_KM && UCT_THRESHOLD_RADIUS_KM < apogee) return UCT_CROSSING_THRESHOLD_KM;
  if (perigee >= UCT_THRESHOLD_RADIUS_KM) return UCT_HIGH_THRESHOLD_KM;
  return UCT_LOW_THRESHOLD_KM;
}

// Both ends of the window must lie within the knots; a missing ephemeris covers nothing. The
// result decides whether the copy's existing arc is kept or a new one is propagated.
bool cache_covers(const std::optional<SharedEphemeris>& cache, const ModifiedJulianDate& start,
                  const ModifiedJulianDate& end) {
  return cache && spans_instants(cache->get().knots, start, end);
}

// LikelyReal needs enough associations with a small cross-line-of-sight RMS spread over enough
// time. The span compares the earliest epoch in the latest one's system, which fails only when
// the reference tables cannot convert it.
std::expected<bool, Error> likely_real(const std::vector<ObservationAssociation>& associations) {
  // This test also guarantees that front() below has an element to return.
  if (associations.size() < UCT_MIN_ASSOCIATIONS) return false;
  double sum = 0.0;
  std::size_t count = 0;
  // Associations without a cross-line-of-sight value are left out of the mean but still count
  // toward the minimum number and the time span. With values of 3 and 4 km and three associations
  // lacking one, the RMS is sqrt(25 / 2), about 3.5 km, which passes the 5 km limit.
  for (const auto& a : associations)
    if (a.residual.cross_line_of_sight) {
      sum += *a.residual.cross_line_of_sight * *a.residual.cross_line_of_sight;
      ++count;
    }
  // The zero count is tested first to avoid dividing by it, and the negated comparison rejects a
  // NaN RMS as well as one that is too large.
  if (count == 0 || !(std::sqrt(sum / static_cast<double>(count)) <= UCT_MAX_CROSS_LOS_RMS_KM)) return false;
  // The associations need not be in time order, so both extremes are searched for. The pointers
  // refer into the vector, which stays unchanged while they are in use.
  const ModifiedJulianDate* earliest = &associations.front().residual.epoch;
  const ModifiedJulianDate* latest = earliest;
  for (const auto& a : associations) {
    if (a.residual.epoch < *earliest) earliest = &a.residual.epoch;
    if (a.residual.epoch > *latest) latest = &a.residual.epoch;
  }
  auto span = latest->difference(*earliest);
  if (!span) return std::unexpected(Error::from(span.error()).prefixed("UCT association span cannot be measured: "));
  return span->in_seconds() / 60.0 >= UCT_MIN_ASSOCIATION_SPAN_MINUTES;
}

// Where the collections read the UCT's states: the working copy where its arc brackets the
// collection's epoch, else a copy integrated once across every collection epoch. Without it an
// integrator-only UCT is integrated afresh from its reference epoch for each collection, hours
// of flight per collection of a night's batch.
class CollectionStates {
 public:
  // Finds the earliest and latest epochs, over all the lists, that the working copy's arc does not
  // bracket, and flies one copy across them. With an arc from 10:00 to 11:30 and collections at
  // 09:00, 10:30 and 14:00, the copy is flown from 09:00 to 14:00, while 10:30 is still read from
  // the working copy.
  CollectionStates(const Satellite& working_copy, const Satellite& uct,
                   std::initializer_list<const std::vector<ObservationCollection>*> lists)
      : working_copy_(working_copy) {
    std::optional<ModifiedJulianDate> first, last;
    for (const auto* list : lists)
      for (const ObservationCollection& c : *list) {
        if (covered(c.epoch)) continue;
        if (!first || c.epoch < *first) first = c.epoch;
        if (!last || c.epoch > *last) last = c.epoch;
      }
    // Without an uncovered epoch there is nothing to integrate, and at() returns the working copy
    // throughout.
    if (!first) return;
    const auto step = uct.integrator_window_step(*first, *last);
    if (!step) return;
    Satellite flown = uct.copy_for_window(*first, *last);
    // A window the work bounds refuse, or a failed integration, leaves the states per collection.
    if (flown.propagate_window(*first, *last, *step, ReferenceFrame::TEME)) flown_ = std::move(flown);
  }

  // Falls back to the working copy when no flown arc exists, so a caller always gets a satellite
  // to query. It changes no member, which lets the parallel association tasks share one instance.
  const Satellite& at(const ModifiedJulianDate& epoch) const {
    return flown_ && !covered(epoch) ? *flown_ : working_copy_;
  }

 private:
  bool covered(const ModifiedJulianDate& epoch) const {
    // As the state lookup brackets it: as the same instant, whatever system the epoch is in.
    const auto& cache = working_copy_.ephemeris;
    return cache && spans_instant(cache->get().knots, epoch);
  }

  // Held by reference: the working copy must outlive this object and must not be moved from while
  // at() is still being called.
  const Satellite& working_copy_;
  std::optional<Satellite> flown_;
};

}  // namespace

std::expected<UCTValidityContext, Error> prepare_uct_validity(const Constellation& constellation,
                                                              const Satellite& uct) {
  auto summary = orbit_summary(uct);
  if (!summary) return std::unexpected(summary.error());
  const double perigee = summary->semi_major_axis * (1.0 - summary->eccentricity);
  const double apogee = summary->semi_major_axis * (1.0 + summary->eccentricity);

  // The window runs back from its end by one period and is cut at the cache's start. With a cache
  // from 00:00 to 24:00 and a period of 5400 s it is 22:30 to 24:00; if the cache began at 23:00
  // it would be 23:00 to 24:00.
  const ModifiedJulianDate end = constellation.cache_window.end.value_or(summary->reference_epoch);
  ModifiedJulianDate start = end - period_span(summary->period);
  if (constellation.cache_window.start && *constellation.cache_window.start > start)
    start = *constellation.cache_window.start;

  // The propagation below writes its arc into this clone, so the caller's satellite keeps its own
  // ephemeris.
  Satellite copy = uct.clone();
  if (!cache_covers(copy.ephemeris, start, end)) {
    auto arc = copy.propagate_window(start, end, TimeSpan::from_seconds(UCT_ARC_STEP_SECONDS), ReferenceFrame::TEME);
    if (!arc) return std::unexpected(Error::from(arc.error()));
  }
  return UCTValidityContext{std::move(copy), start, end, threshold_for(perigee, apogee)};
}

std::expected<UCTValidityReport, Error> uct_validity_report(const Constellation& constellation, const Satellite& uct,
                                                            UCTValidityContext context,
                                                            std::vector<ObservationAssociation> associations,
                                                            UCTObservability observability) {
  const auto& window = constellation.cache_window;
  // A cache that is open at either end or too short only causes a warning; the screenings still
  // run.
  if (!(window.start && window.end && *window.start <= context.start && *window.end >= context.end))
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET,
               "Constellation {} ephemeris cache does not cover the UCT validity window for {}; proximity and "
               "close-approach sweeps will re-propagate each candidate per pair (radius-bounds fast path disabled). "
               "Cache the constellation over the analysis window before requesting UCT validity.",
               constellation.id, uct.id);

  // Both screenings use the same window and gate, so their results can be compared. Either one
  // failing ends the call without a report.
  auto proximity =
      proximity_vs_one(constellation, context.working_copy, context.start, context.end, context.threshold_km);
  if (!proximity) return std::unexpected(Error::from(proximity.error()));
  auto approaches = close_approaches_vs_one(constellation, context.working_copy, context.start, context.end,
                                            DevicePreference::CPU, context.threshold_km);
  if (!approaches) return std::unexpected(Error::from(approaches.error()));

  auto real = likely_real(associations);
  if (!real) return std::unexpected(real.error());
  UCTValidity validity = UCTValidity::Inconclusive;
  // The order sets the precedence: enough good associations outweigh a nearby member, and
  // proximity outweighs a close approach. The events found still go into the report when the
  // verdict is LikelyReal. The lists must be tested here, before they are moved into the report.
  if (*real)
    validity = UCTValidity::LikelyReal;
  else if (!proximity->events.empty())
    validity = UCTValidity::PossibleCrossTag;
  else if (!approaches->close_approaches.empty())
    validity = UCTValidity::PossibleManeuver;

  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "UCT validity result for {}: {} (observability: {})", uct.id,
             validity, observability);
  return UCTValidityReport{uct.id,
                           std::move(associations),
                           std::move(proximity->events),
                           std::move(approaches->close_approaches),
                           observability,
                           validity};
}

std::expected<UCTValidityReport, Error> uct_validity(const Constellation& constellation, const Satellite& uct,
                                                     const std::vector<ObservationCollection>& all_collections,
                                                     const std::vector<ObservationCollection>& orphan_collections) {
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Computing UCT validity for satellite {} against {} constellation members", uct.id,
             constellation.members.size());
  auto context = prepare_uct_validity(constellation, uct);
  if (!context) return std::unexpected(context.error());
  // Both lists are given because the observability search below reads states at the epochs of all
  // collections, not just the orphans.
  const CollectionStates states(context->working_copy, uct, {&orphan_collections, &all_collections});

  auto outcomes = parallel::map(orphan_collections.size(),
                                [&](std::size_t i) -> std::expected<std::optional<ObservationAssociation>, Error> {
                                  // An empty result stands both for a task cut short and for a
                                  // collection without an association. The stop check after the
                                  // map tells them apart by discarding the whole batch.
                                  if (parallel::stop_requested()) return std::nullopt;
                                  const ObservationCollection& collection = orphan_collections[i];
                                  return collection.associate_with_satellite(states.at(collection.epoch));
                                });
  if (parallel::stop_requested()) return std::unexpected(Error::failure("UCT validity interrupted"));
  std::vector<ObservationAssociation> associations;
  // A collection that fails to associate is logged and skipped, so one bad collection does not
  // cost the others' evidence. Tracklets are treated more strictly in uct_validity_from_tracklets.
  for (auto& outcome : outcomes) {
    if (!outcome) {
      log::write(log::Level::Debug, SATELLITE_TARGET, "Skipping collection during satellite association: {}",
                 outcome.error().message());
    } else if (*outcome) {
      associations.push_back(std::move(**outcome));
    }
  }

  UCTObservability observability = UCTObservability::Unavailable;
  if (!associations.empty()) {
    observability = UCTObservability::Confirmed;
  } else {
    // Reached only without associations. One collection that could have seen the satellite is
    // enough, so the search ends at the first.
    for (const auto& collection : all_collections)
      if (collection.sees_satellite(states.at(collection.epoch))) {
        observability = UCTObservability::Possible;
        break;
      }
  }
  return uct_validity_report(constellation, uct, std::move(*context), std::move(associations), observability);
}

std::vector<std::expected<std::vector<ObservationAssociation>, Error>> associate_tracklets_with_satellite(
    const std::vector<Tracklet>& tracklets, const Satellite& satellite) {
  using Outcome = std::expected<std::vector<ObservationAssociation>, Error>;
  return parallel::map(tracklets.size(), [&](std::size_t t) -> Outcome {
    std::vector<ObservationAssociation> associations;
    for (const Observation& observation : tracklets[t].observations) {
      // A stop returns what has been gathered so far as an ordinary success. Callers must check
      // stop_requested() after the map, or a partial list would pass for a complete one.
      if (parallel::stop_requested()) return associations;
      // Declared outside the conversion branch so that the reference taken below stays valid for
      // the rest of the iteration. An observation already in TEME is used in place without a copy.
      std::optional<Observation> converted;
      if (observation.topocentric_state.reference_frame() != ReferenceFrame::TEME) {
        auto teme = observation.to_teme();
        if (!teme) return std::unexpected(std::move(teme.error()));
        converted = std::move(*teme);
      }
      const Observation& teme = converted ? *converted : observation;
      auto state = satellite.state_at_epoch(teme.epoch(), ReferenceFrame::TEME);
      if (!state) continue;
      auto residual = residual_against_state(teme, *state);
      if (!residual) continue;
      const ResidualGrade grade = grade_residual(*residual);
      // A residual without a confidence did not pass the grading, so the measurement gives no
      // association.
      if (!grade.confidence) continue;
      associations.push_back({std::move(*residual), observation.id, satellite.id, *grade.confidence});
    }
    return associations;
  });
}

std::expected<UCTValidityReport, Error> uct_validity_from_tracklets(const Constellation& constellation,
                                                                    const Satellite& uct,
                                                                    const std::vector<Tracklet>& all_tracklets,
                                                                    const std::vector<Tracklet>& orphan_tracklets) {
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Computing UCT validity for satellite {} against {} constellation members from {} arcs", uct.id,
             constellation.members.size(), all_tracklets.size());
  auto context = prepare_uct_validity(constellation, uct);
  if (!context) return std::unexpected(context.error());
  const Satellite& copy = context->working_copy;

  // States come straight from the working copy here; no second arc is flown for epochs outside the
  // window, as CollectionStates does for collections.
  auto outcomes = associate_tracklets_with_satellite(orphan_tracklets, copy);
  if (parallel::stop_requested()) return std::unexpected(Error::failure("UCT validity interrupted"));
  std::vector<ObservationAssociation> associations;
  for (auto& outcome : outcomes) {
    // Returning at the first error in input order makes the reported failure independent of which
    // parallel task finished first.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    for (auto& association : *outcome) associations.push_back(std::move(association));
  }

  UCTObservability observability = UCTObservability::Unavailable;
  if (!associations.empty()) {
    observability = UCTObservability::Confirmed;
  } else {
    for (const Tracklet& tracklet : all_tracklets) {
      // This loop runs serially over every arc when none covers the satellite, so it checks for a
      // stop before each coverage computation.
      if (parallel::stop_requested()) return std::unexpected(Error::failure("UCT validity interrupted"));
      auto coverage = coverage_report(tracklet, copy);
      if (!coverage) {
        // An arc without pointing watched no volume; any other failure is the call's.
        if (defines_no_covered_volume(coverage.error())) continue;
        return std::unexpected(std::move(coverage.error()));
      }
      if (coverage->covered) {
        observability = UCTObservability::Possible;
        break;
      }
    }
  }
  return uct_validity_report(constellation, uct, std::move(*context), std::move(associations), observability);
}

}  // namespace nv
