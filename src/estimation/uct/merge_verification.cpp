/*
 * Tests whether two groups of tracklets can belong to one object by fitting a single orbit to the
 * observations of both. Only the two anchors' hypothesis clouds supply starting states, while the
 * observations come from every member. Particle pairs are fitted in list order, a chunk at a time
 * in parallel, until one passes the gate or max_pairs fits have completed. Errors are kept for a
 * failed pairing or a stop request; other endings are outcomes.
 */
#include "estimation/uct/merge_verification.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "estimation/uct/cloud_correlation.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

std::expected<VerificationOutcome, Error> verify_merge_by_joint_fit(const GroupingEvidence& evidence,
                                                                    std::span<const std::size_t> a_members,
                                                                    std::span<const std::size_t> b_members,
                                                                    std::size_t anchor_a, std::size_t anchor_b,
                                                                    double gate_chi2, std::uint64_t max_pairs) {
  if (!evidence.hypothesis_clouds) return VerificationOutcome::Unhypothesizable;
  const auto& clouds = *evidence.hypothesis_clouds;
  if (anchor_a >= clouds.size() || anchor_b >= clouds.size() || !clouds[anchor_a] || !clouds[anchor_b]) {
    return VerificationOutcome::Unhypothesizable;
  }
  const HypothesisCloud& a = *clouds[anchor_a];
  const HypothesisCloud& b = *clouds[anchor_b];
  if (a.hypotheses.empty() || b.hypotheses.empty()) return VerificationOutcome::EmptyRegion;

  auto union_observations = std::make_shared<std::vector<Observation>>();
  for (auto members : {a_members, b_members})
    for (std::size_t m : members)
      for (const Observation& o : evidence.tracklets[m].observations) union_observations->push_back(o.clone());

  // Each pointer stays null when its anchor has no prepared cloud, and the pairing is still
  // called.
  const PreparedCloud* prepared_a = nullptr;
  const PreparedCloud* prepared_b = nullptr;
  if (evidence.prepared_clouds) {
    const auto& prepared = *evidence.prepared_clouds;
    if (anchor_a < prepared.size() && prepared[anchor_a]) prepared_a = &*prepared[anchor_a];
    if (anchor_b < prepared.size() && prepared[anchor_b]) prepared_b = &*prepared[anchor_b];
  }
  auto seeds = best_particle_pairs(a, b, prepared_a, prepared_b, std::move(union_observations), max_pairs, GROUPING_MU);
  if (!seeds) return std::unexpected(seeds.error());
  if (!*seeds) return VerificationOutcome::Unverifiable;
  const ParticlePairList& list = **seeds;

  // One fit per thread, so a pass or a stop request is noticed between chunks.
  const std::size_t chunk = std::max<std::size_t>(1, parallel::thread_count());
  std::vector<std::optional<double>> results;
  std::uint64_t count = 0;
  for (std::size_t start = 0; start < list.entries.size() && count < max_pairs; start += chunk) {
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    const std::size_t size = std::min(chunk, list.entries.size() - start);
    results.assign(size, std::nullopt);
    parallel::for_each(size, [&](std::size_t k) {
      const auto& [distance, ia, ib] = list.entries[start + k];
      results[k] = joint_fit_pair(list, ia, ib);
    });
    // Reading in list order keeps the verdict independent of the thread count. With chunk 8,
    // max_pairs 10 and every fit completing, the second chunk's last six results are ignored.
    for (const std::optional<double>& rms : results) {
      if (!rms) continue;  // a seed the propagator refuses costs nothing of the budget
      // The gate is on the squared rms: a gate of 9 admits an rms up to 3.
      if (*rms * *rms <= gate_chi2) return VerificationOutcome::Verified;
      if (++count >= max_pairs) break;
    }
  }
  // Contradicted needs at least one completed fit; max_pairs of 0 gives Unverifiable.
  return count == 0 ? VerificationOutcome::Unverifiable : VerificationOutcome::Contradicted;
}

}  // namespace nv
