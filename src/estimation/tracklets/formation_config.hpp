// What tracklet formation is told (the segmentation strategy and the limits every tracklet
// obeys whatever the strategy) and what it reports (the tracklets, the observations that formed
// none with the reason for each, and the prior ids dissolved without successor).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "enums/tracklet_formation.hpp"
#include "estimation/tracklets/tracklet.hpp"

namespace nv {

class TrackletFormationConfig {
 public:
  static constexpr std::uint64_t MIN_OBS_IN_TRACK_FLOOR = 2;
  static constexpr std::uint64_t DEFAULT_MIN_OBS_IN_TRACK = 2;
  static constexpr double DEFAULT_MAX_TRACK_DURATION_SECONDS = 300.0;

  // AdaptiveMotionContinuity (gate 3, 300 s gap), at least two observations, 300 s at most.
  TrackletFormationConfig();

  // The configuration, or the invalid-argument message of the first value outside its domain
  // (the count, then the duration, then the strategy's parameters in their order).
  static std::expected<TrackletFormationConfig, Error> create(TrackletFormation strategy,
                                                              std::uint64_t min_obs_in_track,
                                                              TimeSpan max_track_duration);

  const TrackletFormation& strategy() const { return strategy_; }
  std::uint64_t min_obs_in_track() const { return min_obs_in_track_; }
  TimeSpan max_track_duration() const { return max_track_duration_; }

  // Each setter validates the whole configuration with the new value in place and changes
  // nothing when it fails.
  std::expected<void, Error> set_strategy(const TrackletFormation& strategy);
  std::expected<void, Error> set_min_obs_in_track(std::uint64_t count);
  std::expected<void, Error> set_max_track_duration(TimeSpan duration);

  // The widest gap one tracklet can bridge: the strategy's splitting gap, capped by the
  // maximum duration (the strategy's gap on equality).
  TimeSpan max_reach() const;
  // min_obs_in_track, never below two.
  std::size_t minimum_count() const;

  // "TrackletFormationConfig(strategy=..., min_obs_in_track=2, max_track_duration=TimeSpan.from_seconds(300))",
  // given the strategy's own representation.
  std::string repr(const std::string& strategy_repr) const;

 private:
  TrackletFormationConfig(TrackletFormation strategy, std::uint64_t count, TimeSpan duration)
      : strategy_(std::move(strategy)), min_obs_in_track_(count), max_track_duration_(duration) {}
  static std::expected<void, Error> validate(const TrackletFormation& strategy, std::uint64_t count, TimeSpan duration);

  TrackletFormation strategy_;
  std::uint64_t min_obs_in_track_;
  TimeSpan max_track_duration_;
};

struct TrackletFormationReport {
  std::vector<Tracklet> tracklets;          // by start epoch, then sensor id, then id
  std::vector<Observation> orphans;         // in formation order
  std::vector<std::string> superseded_ids;  // ascending, unique
  std::map<std::string, TrackletOrphanReason> orphan_reasons;

  std::optional<TrackletOrphanReason> orphan_reason(const std::string& observation_id) const;
  // The orphans worth feeding to the next call: all of them when no reason is recorded, else
  // those without an entry or with a retryable reason.
  std::vector<Observation> retryable_orphans() const;
  std::size_t observation_count() const;
  std::size_t orphan_count() const { return orphans.size(); }
  // "TrackletFormationReport(tracklets=1, observations=3, orphans=0, superseded=0)"
  std::string repr() const;
};

}  // namespace nv
