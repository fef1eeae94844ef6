// `norvane.estimation.TrackletFormationConfig` and `TrackletFormationReport`: what tracklet
// formation is told and what it reports.
#include <cstdint>
#include <optional>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"

// Exposes the settings that control how a sensor's observations are split into tracklets, and the
// report of what that splitting produced. The config joins a segmentation strategy with limits on
// count and duration, and it is validated on construction and at each property change. The report
// holds the tracklets formed, the observations left over with their reasons, and the ids of
// earlier tracklets that were dissolved. Orphans worth another try can be taken from it and fed
// into the next formation call.
NV_PY_CLASS(nv::TrackletFormationConfig, "TrackletFormationConfig", "estimation") {
  using Config = TrackletFormationConfig;
  // The reach is the smaller of the splitting gap and the maximum duration: a 120 s gap with a 300
  // s duration gives 120 s, while a 600 s gap gives 300 s. Changing either property therefore can
  // change how far back stored tracklets must be reconsidered. The strategy getter returns a copy,
  // so a changed strategy takes effect only when it is assigned back. The repr needs a lambda
  // because the config's own repr expects the strategy's text to be supplied.
  return Class<Config>(R"(Segmentation strategy and per-tracklet limits of tracklet formation.

Pairs the strategy that splits each sensor's observations with the limits every emitted
tracklet obeys whatever the strategy: the minimum number of observations and the maximum span
from the first to the last. Every value is validated when the configuration is built and
whenever a property is set; a setter that fails leaves the configuration unchanged.

Attributes:
    strategy (TrackletFormation): Segmentation strategy (default
        ``TrackletFormation.adaptive_motion_continuity(3.0, 300 s)``).
    min_obs_in_track (int): Fewest observations of a tracklet, at least 2 (default 2).
    max_track_duration (TimeSpan): Longest first-to-last span of a tracklet, strictly
        positive (default 300 s).)")
      .init(
          {arg("strategy", none), arg("min_obs_in_track", none), arg("max_track_duration", none)},
          [](const TrackletFormation* strategy, std::optional<std::uint64_t> count, std::optional<TimeSpan> duration) {
            // Defaults stand in for None only. An explicit count of 0 is a present value, so it
            // reaches create and is rejected by the minimum of 2 instead of turning into the
            // default. The strategy arrives as a pointer and is copied, so later changes to the
            // caller's object do not affect the config.
            return Config::create(
                strategy != nullptr ? *strategy : TrackletFormation::default_strategy(),
                count.value_or(Config::DEFAULT_MIN_OBS_IN_TRACK),
                duration.value_or(TimeSpan::from_seconds(Config::DEFAULT_MAX_TRACK_DURATION_SECONDS)));
          })
      .getter<&Config::strategy>("strategy", "A copy of the segmentation strategy.")
      .setter<&Config::set_strategy>("strategy")
      .getter<&Config::min_obs_in_track>("min_obs_in_track", "Fewest observations of an emitted tracklet.")
      .setter<&Config::set_min_obs_in_track>("min_obs_in_track")
      .getter<&Config::max_track_duration>("max_track_duration", "Longest first-to-last span of a tracklet.")
      .setter<&Config::set_max_track_duration>("max_track_duration")
      .method<&Config::max_reach>("get_max_reach", {}, R"(The widest gap one tracklet can bridge.

The strategy's splitting gap (``max_gap``, or ``coarse_gap`` of ``TwoPass``) when it is at most
``max_track_duration``, otherwise ``max_track_duration``. A stored tracklet can be disturbed
only by a later observation within this span of its first or last observation.

Returns:
    TimeSpan: The maximum reach.)")
      .repr([](const Config& c) { return c.repr(tracklet_formation_repr(c.strategy())); });
}

NV_PY_CLASS(nv::TrackletFormationReport, "TrackletFormationReport", "estimation") {
  using Report = TrackletFormationReport;
  // With orphans A (ArcBelowMinimum), B (a conflicting delivery) and C (no reason),
  // get_retryable_orphans returns A and C, in report order. A can succeed later once more
  // observations extend its arc, whereas B would fail again. Since the properties build new
  // objects on each read, fetch a list once before looping over it, and use the count methods when
  // only a number is needed.
  return Class<Report>(R"(The result of tracklet formation.

Built by [`Tracklet.get_formation_report`][norvane.elements.Tracklet.get_formation_report];
every property returns new objects.

Attributes:
    tracklets (list[Tracklet]): The tracklets by start epoch, then sensor id, then id.
    orphans (list[Observation]): The observations that ended in no tracklet.
    superseded_ids (list[str]): Ids of dissolved prior tracklets no new tracklet took over.
    orphan_reasons (dict[str, TrackletOrphanReason]): Why each orphan was left out, by id.)")
      .getter<&Report::tracklets>("tracklets", "Copies of the tracklets.")
      .getter<&Report::orphans>("orphans", "Copies of the observations that formed no tracklet.")
      .getter<&Report::superseded_ids>("superseded_ids", "Dissolved prior ids without successor, ascending.")
      .getter<&Report::orphan_reasons>("orphan_reasons", "Orphan reasons by observation id.")
      .method<&Report::orphan_reason>("get_orphan_reason", {"observation_id"}, R"(Why an observation was left out.

Args:
    observation_id (str): The observation's id.

Returns:
    TrackletOrphanReason | None: The reason, or None when the id has none.)")
      .method<&Report::retryable_orphans>("get_retryable_orphans", {}, R"(The orphans worth feeding to the next call.

Every orphan when no reason is recorded; otherwise those whose id has no reason or whose reason
is ``ArcBelowMinimum`` or ``Unsegmented``. Unsupported measurements and conflicting deliveries
recur identically on every call and are left out.

Returns:
    list[Observation]: Copies of the retryable orphans, in the report's order.)")
      .method<&Report::observation_count>("get_observation_count", {}, R"(Observations held by the tracklets.

Returns:
    int: The number of observations summed over the tracklets.)")
      .method<&Report::orphan_count>("get_orphan_count", {}, R"(Number of orphans.

Returns:
    int: The length of ``orphans``.)")
      .repr<&Report::repr>();
}
