// The records one candidate-grouping pass shares: the per-tracklet evidence (fits, motion
// summaries, angles fits, hypothesis clouds with their prepared forms, orbit-plane caps), the
// candidate pool in which pairs are enumerated, and the scored pair verdicts. Tracklets are
// addressed by their position in the pass's input list throughout.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "estimation/uct/orbit_verdicts.hpp"

namespace nv {

struct TrackletMotionSummary {
  bool has_cadence = false;
  double median_cadence = 0.0;     // s; 0 without cadence
  double max_apparent_rate = 0.0;  // rad/s
};

// The cap of orbit-plane normals a tracklet's hypotheses admit: its centre and angular radius.
struct OrbitPlaneCap {
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  double radius = 0.0;  // rad
};

// Robust angular scatter [rad] and apparent angular rate [rad/s] of one tracklet.
struct AngularModel {
  double scatter = 0.0;
  double rate = 0.0;
};

struct GroupingEvidence {
  std::vector<Tracklet> tracklets;
  std::vector<std::optional<TrackletFit>> fits;
  std::vector<TrackletMotionSummary> motion_summaries;
  std::optional<std::vector<AngularModel>> angular_models;
  std::optional<std::vector<std::optional<AnglesTrackletFit>>> angles_fits;
  std::optional<std::vector<std::optional<HypothesisCloud>>> hypothesis_clouds;
  std::optional<std::vector<std::optional<PreparedCloud>>> prepared_clouds;
  std::optional<std::vector<std::optional<OrbitPlaneCap>>> orbit_plane_caps;
};

inline constexpr std::size_t NOT_IN_POOL = std::numeric_limits<std::size_t>::max();

struct CandidatePool {
  std::vector<std::size_t> members;  // input positions in pool order
  std::vector<std::size_t> rank;     // per input position: place in `members`, or NOT_IN_POOL
};

struct PairVerdict {
  PairVerdictKind kind = PairVerdictKind::Compatible;  // Compatible or Incompatible
  double score = 0.0;
  std::size_t first = 0;
  std::size_t second = 0;
};

struct ScoredPairs {
  std::vector<PairVerdict> verdicts;
  std::uint64_t compatible_count = 0;
  std::uint64_t incompatible_count = 0;
  std::uint64_t cannot_judge_count = 0;

  // Counts a verdict and lists it unless it is an abstention.
  void record(const PairJudgement& judgement, std::size_t first, std::size_t second);
  void append(ScoredPairs&& other);
};

// Fit epoch as stored, then id byte by byte; both tracklets must have a fit.
bool compare_tracklets_by_fit_epoch(const GroupingEvidence& evidence, std::size_t a, std::size_t b);

CandidatePool candidate_pool(const GroupingEvidence& evidence, const std::set<std::size_t>& ungrouped);

// Median cadence of the positive finite gaps and the largest apparent angular rate (the fit's,
// or between consecutive observations). Fails only on an epoch subtraction across systems.
std::expected<TrackletMotionSummary, Error> motion_summary(std::span<const Observation> observations,
                                                           const TrackletFit& fit);

}  // namespace nv
