// A bootstrap particle filter for orbit determination: a weighted cloud of TEME Cartesian states
// forecast through the a-priori satellite's integrator with sampled process noise, re-weighted by
// a tempered Gaussian likelihood with progressive resampling passes, and regularised-resampled
// when the effective sample size falls below half the cloud. Every draw comes from a stream of
// the seed and the draw counter, so results do not depend on the pool size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "enums/estimation_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "estimation/filters/ensemble_filter_core.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// "PartFltr" in ASCII.
inline constexpr std::uint64_t PARTICLE_FILTER_DEFAULT_SEED = 0x50617274466C7472ull;
inline constexpr std::uint64_t PARTICLE_FILTER_DEFAULT_PARTICLES = 1000;

struct ParticleFilter {
  // The particles are the core's members, of `member_count` at a fresh draw.
  EnsembleFilterCore core;
  ResamplingStrategy resampling_strategy = ResamplingStrategy::Systematic;
  std::vector<double> weights;

  // Fails with "a_priori must have a cartesian_state to initialize the particle filter".
  static FilterExpected<ParticleFilter> create(std::vector<Observation> observations, const Satellite& a_priori);

  FilterExpected<void> forecast(const ModifiedJulianDate& target);
  // For an observation already in TEME: accepted, or false when the gate rejects it.
  FilterExpected<bool> update(const Observation& observation);
  FilterExpected<Satellite> estimate() const;
  FilterExpected<CovarianceMatrix> covariance() const;
  FilterExpected<Satellite> solve();
  FilterExpected<bool> process_observation(const Observation& observation);
  std::optional<double> effective_sample_size() const;
  // "num_particles" is the name a refused count is reported under.
  FilterExpected<void> set_num_particles(std::uint64_t count) { return core.set_member_count("num_particles", count); }
};

}  // namespace nv
