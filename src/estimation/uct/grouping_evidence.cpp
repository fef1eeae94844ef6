/*
 * Collects pair verdicts into counters and a list, orders the fitted tracklets into the candidate
 * pool, and summarises one tracklet's cadence and apparent motion. Verdicts and pool members both
 * refer to tracklets by input position, while `rank` translates such a position into a place in
 * the pool.
 */
#include "estimation/uct/grouping_evidence.hpp"

#include <algorithm>
#include <cmath>

#include "estimation/tracklets/segmentation.hpp"

namespace nv {

void ScoredPairs::record(const PairJudgement& judgement, std::size_t first, std::size_t second) {
  switch (judgement.kind) {
    case PairVerdictKind::Compatible:
      ++compatible_count;
      verdicts.push_back({judgement.kind, judgement.score, first, second});
      break;
    case PairVerdictKind::Incompatible:
      ++incompatible_count;
      verdicts.push_back({judgement.kind, judgement.score, first, second});
      break;
    case PairVerdictKind::CannotJudge:
      // Abstentions are counted but not listed, so `verdicts.size()` equals the compatible plus
      // the incompatible count.
      ++cannot_judge_count;
      break;
  }
}

void ScoredPairs::append(ScoredPairs&& other) {
  // Keeps the order within both lists, so the merged order depends on the order of the `append`
  // calls.
  verdicts.insert(verdicts.end(), other.verdicts.begin(), other.verdicts.end());
  compatible_count += other.compatible_count;
  incompatible_count += other.incompatible_count;
  cannot_judge_count += other.cannot_judge_count;
}

bool compare_tracklets_by_fit_epoch(const GroupingEvidence& evidence, std::size_t a, std::size_t b) {
  const auto& fa = evidence.fits[a];
  const auto& fb = evidence.fits[b];
  if (fa->epoch != fb->epoch) return fa->epoch < fb->epoch;
  // The id settles equal epochs, so the order does not depend on input position unless the ids are
  // equal too.
  return evidence.tracklets[a].id < evidence.tracklets[b].id;
}

CandidatePool candidate_pool(const GroupingEvidence& evidence, const std::set<std::size_t>& ungrouped) {
  CandidatePool pool;
  // Stops at the shorter list; a tracklet without a fit entry stays out of the pool.
  const std::size_t n = std::min(evidence.tracklets.size(), evidence.fits.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!ungrouped.contains(i) && evidence.fits[i]) pool.members.push_back(i);
  std::sort(pool.members.begin(), pool.members.end(),
            [&](std::size_t a, std::size_t b) { return compare_tracklets_by_fit_epoch(evidence, a, b); });
  // Sized by all tracklets, not by the pool, so that an excluded position can be looked up too.
  // With three tracklets and members {2, 0}, the ranks become {1, NOT_IN_POOL, 0}.
  pool.rank.assign(evidence.tracklets.size(), NOT_IN_POOL);
  for (std::size_t k = 0; k < pool.members.size(); ++k) pool.rank[pool.members[k]] = k;
  return pool;
}

std::expected<TrackletMotionSummary, Error> motion_summary(std::span<const Observation> observations,
                                                           const TrackletFit& fit) {
  TrackletMotionSummary summary;
  std::vector<double> cadences;
  // Right ascension circles shrink towards the poles, hence the cosine factor that turns the
  // coordinate rate into speed on the sky.
  double rate = std::hypot(fit.right_ascension_rate * std::cos(fit.declination), fit.declination_rate);
  // A NaN starting value would survive the `std::max` below, so it is reset to zero.
  if (!std::isfinite(rate)) rate = 0.0;
  for (std::size_t k = 0; k + 1 < observations.size(); ++k) {
    const auto& earlier = observations[k];
    const auto& later = observations[k + 1];
    auto gap = subtraction_seconds(later.topocentric_state.epoch(), earlier.topocentric_state.epoch());
    if (!gap) return std::unexpected(gap.error());
    // The absolute value lets observations run in either time direction.
    const double dt = std::fabs(*gap);
    if (std::isfinite(dt) && dt > 0.0) cadences.push_back(dt);
    const auto& ea = earlier.topocentric_state.elements();
    const auto& eb = later.topocentric_state.elements();
    // Observations at the same instant would divide by zero, and a missing angle leaves no
    // separation to measure.
    if (*gap != 0.0 && ea.right_ascension && ea.declination && eb.right_ascension && eb.declination) {
      const double r = haversine_angle(*ea.right_ascension, *ea.declination, *eb.right_ascension, *eb.declination) / dt;
      if (std::isfinite(r)) rate = std::max(rate, r);
    }
  }
  if (!cadences.empty()) {
    std::sort(cadences.begin(), cadences.end());
    summary.has_cadence = true;
    // Takes the upper middle for an even count: gaps of 10, 20, 30 and 40 s give index 2, so 30 s.
    summary.median_cadence = cadences[cadences.size() / 2];
  }
  summary.max_apparent_rate = rate;
  return summary;
}

}  // namespace nv
