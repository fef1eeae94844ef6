// Whether two tracklets' hypothesis clouds can be one object, under the orbit-hypothesis
// strategies: the closest particle pair by Mahalanobis distance, the weight-marginalised pair
// likelihood, Gaussian mixtures compared by Bhattacharyya distance, or joint batch fits of the
// closest pairs. Missing or unusable evidence is an abstention, never a rejection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "enums/uct_grouping_options.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/uct/cloud_correlation.hpp"

namespace nv {

enum class PairVerdictKind : std::uint8_t { Compatible = 0, Incompatible = 1, CannotJudge = 2 };

// A verdict with its score: in [0, 1] for a compatible pair (higher is closer); for the other
// verdicts the strategy's own value where it computed a statistic (the score formula then
// gives 0), NaN where it computed none.
struct PairJudgement {
  PairVerdictKind kind = PairVerdictKind::CannotJudge;
  double score = 0.0;
};

inline constexpr double MIXTURE_REGULARISATION = 1e-6;

struct MixtureComponent {
  Vector6d mean;
  Matrix6d covariance;
};

std::vector<MixtureComponent> gaussian_mixture_components(std::span<const Particle> particles,
                                                          std::uint64_t n_components);

namespace detail {
// Tests turn the reach bounds of ParticleMahalanobis off (the bound before a flight and the row
// capsule) to compare its verdicts with the exact loop's.
extern std::atomic<bool> particle_reach_bounds_off;
}  // namespace detail

// The verdict of the orbit-hypothesis strategies (ParticleMahalanobis, WeightedParticleMahalanobis,
// GMM, JointFitChiSquared); any other strategy abstains. The observation lists are read only by
// JointFitChiSquared. Fails only on an epoch subtraction that cannot be converted. A cloud flown to
// the common epoch is taken from `cache` when one is given (the same verdict either way).
std::expected<PairJudgement, Error> score_orbit_hypothesis_pair(const HypothesisCloud& a, const HypothesisCloud& b,
                                                                const PreparedCloud* prepared_a,
                                                                const PreparedCloud* prepared_b,
                                                                std::span<const Observation> observations_a,
                                                                std::span<const Observation> observations_b, double mu,
                                                                const UCTPairScoring& strategy,
                                                                CloudFlightCache* cache = nullptr);

}  // namespace nv
