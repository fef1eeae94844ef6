// The divert reachable set: from an ascent in flight at a divert epoch, the whole delta-v left in
// the burning stage spent in one impulse along sampled directions, each particle carried by
// two-body motion to a query epoch. Directions come from a seeded SplitMix64 stream; particles
// are propagated on the pool in contiguous chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/core_options.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_vehicle.hpp"

namespace nv {

inline constexpr std::uint64_t DEFAULT_DIVERT_SEED = 7323590847172059ull;

struct DivertConfig {
  ModifiedJulianDate query_epoch;
  std::optional<double> max_divert_angle;  // steering-cone half-angle [rad]; none: full sphere
  std::uint64_t seed = DEFAULT_DIVERT_SEED;
  PerformancePriority priority = PerformancePriority::Balanced;
};

struct DivertSample {
  CartesianState state;     // TEME at the query epoch, with velocity
  CartesianVector delta_v;  // km/s, TEME: the budget times the direction
};

struct LaunchReachableSet {
  CartesianState nominal;  // the no-divert state at the query epoch
  std::vector<DivertSample> samples;
  ModifiedJulianDate epoch;
  double budget = 0.0;  // km/s

  // The greatest distance of a particle from the nominal position (NaN distances skipped) [km].
  double extent() const;
};

// Direction draws by priority: Precision 1024, Balanced 256, Speed 64.
std::size_t divert_draw_count(PerformancePriority priority);

// The shared, read-only inputs of every chunk of one set.
struct DivertContext {
  double budget = 0.0;  // km/s
  CartesianVector position;
  CartesianVector velocity;
  double dt = 0.0;  // query epoch minus divert epoch [s]
  ModifiedJulianDate query_epoch;
};

// One chunk of directions, in order; the first propagation failure fails the chunk.
std::expected<std::vector<DivertSample>, Error> divert_particle_kernel(std::span<const CartesianVector> directions,
                                                                       const DivertContext& context);

// The cone axis first, then the kept draws of the seeded stream.
std::vector<CartesianVector> divert_directions(const CartesianVector& axis, std::optional<double> half_angle,
                                               std::uint64_t seed, std::size_t draws);

// Every failure is an invalid argument (ValueError in Python).
std::expected<LaunchReachableSet, Error> divert_reachable_set(const AscentProfile& profile,
                                                              const LaunchVehicle& vehicle,
                                                              const ModifiedJulianDate& divert_epoch,
                                                              const DivertConfig& config);

}  // namespace nv
