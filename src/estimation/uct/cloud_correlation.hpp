// The numerical services of comparing two tracklets' hypothesis clouds: a cloud flown to another
// epoch as particles (state, covariance with its two-body transition and an allowance for the
// unmodelled J2 acceleration, weight, frame), two clouds brought to one epoch, the trace summary
// that bounds a pair's Mahalanobis distance from below, that distance itself, the closest pairs
// and the joint batch fit of one pair over both tracklets' observations. Nothing here reports an
// error except an epoch subtraction across time systems without the tables to convert.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/hypothesis/hypothesis.hpp"

namespace nv {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

inline constexpr double CLOUD_EARTH_RADIUS = 6378.137;           // km
inline constexpr double CLOUD_J2_FACTOR = 0.001623940025329725;  // 1.5 · J2
inline constexpr std::uint64_t CLOUD_PROPAGATION_ITERATIONS = 200;
inline constexpr std::uint64_t BEST_PAIR_FACTOR = 4;
inline constexpr std::size_t BEST_PAIR_PARALLEL_THRESHOLD = 4096;
inline constexpr std::uint64_t JOINT_FIT_ITERATIONS = 50;

struct Particle {
  Eigen::Vector3d position;  // km
  Eigen::Vector3d velocity;  // km/s
  Matrix6d covariance;
  double weight = 0.0;
  ReferenceFrame frame = ReferenceFrame::TEME;
};

// A hypothesis's equinoctial form: the inverse of ∂(Cartesian)/∂(equinoctial) at its state and
// its semi-major axis, so a transition matrix needs only the Jacobian at the far end.
struct EquinoctialForm {
  bool available = false;
  Matrix6d jacobian_inverse = Matrix6d::Zero();
  double semi_major_axis = 0.0;
};

// A segment and a radius around it holding every particle position of one side, with the
// largest summary of the side: formed only when every particle has a summary and all share one
// frame. A cloud at its own epoch lies on its line of sight, so the radius is round-off.
class ParticleCapsule {
 public:
  static std::optional<ParticleCapsule> of(std::span<const Particle> particles,
                                           std::span<const std::optional<double>> summaries);
  // Whether every pair of a particle at `position` (anywhere within `spread` of it) whose summary
  // is at most `summary` with a particle of this side has |Δr|² > (sa + sb)·`gate`, the summary
  // bound that prunes a pair without its distance.
  bool out_of_reach(const Eigen::Vector3d& position, double spread, double summary, double gate) const;
  ReferenceFrame frame() const { return frame_; }

 private:
  ReferenceFrame frame_ = ReferenceFrame::TEME;
  Eigen::Vector3d centre_ = Eigen::Vector3d::Zero(), axis_ = Eigen::Vector3d::UnitX();
  double low_ = 0.0, high_ = 0.0, radius_ = 0.0, largest_summary_ = 0.0;
};

// What bounds the flight of one hypothesis without flying it: its state, the perigee radius of
// its two-body conic (no point of the flight comes nearer the centre) and the square roots of
// the traces of its covariance's position and velocity blocks. `flies` is false for a hypothesis
// the flight drops (no velocity, no 6 × 6 covariance); `bounded` is false when a bound cannot be
// formed (a non-finite state, a radial or degenerate conic, a covariance with a negative or
// non-finite variance).
struct FlightReach {
  bool flies = false;
  bool bounded = false;
  ReferenceFrame frame = ReferenceFrame::TEME;
  Eigen::Vector3d position = Eigen::Vector3d::Zero(), velocity = Eigen::Vector3d::Zero();
  double perigee_radius = 0.0;
  double position_spread = 0.0, velocity_spread = 0.0;
};

FlightReach flight_reach(const Hypothesis& hypothesis, double mu);

// Bounds of one hypothesis flown |dt| seconds by `propagate_cloud`: its position lies within
// `spread` of `centre` and its particle's summary (the trace of the flown covariance with the J2
// allowance) is at most `summary`. Nothing when the reach is not bounded.
struct FlightBound {
  Eigen::Vector3d centre;
  double spread = 0.0;
  double summary = 0.0;
};
std::optional<FlightBound> flight_bound(const FlightReach& reach, double dt, double mu);

struct PreparedCloud {
  ModifiedJulianDate epoch;
  std::vector<Particle> particles;               // at the cloud's own epoch
  std::vector<std::optional<double>> summaries;  // index-aligned with the particles
  std::vector<EquinoctialForm> forms;            // index-aligned with the hypotheses
  std::vector<FlightReach> reaches;              // index-aligned with the hypotheses
  std::optional<ParticleCapsule> capsule;        // of the particles at the cloud's own epoch
};

// The work charged for flying one particle to another epoch, against one unit for a particle
// pair of the comparison: a two-body flight with its transition matrix and covariance costs
// about a hundred times a pruned particle pair.
inline constexpr std::uint64_t PAIR_WORK_PER_FLOWN_PARTICLE = 100;

// The last cloud flown to another epoch, with its particles' summaries, kept for the next pair
// that flies the same cloud to the same epoch. Pairs are scored in fit-epoch order and many
// tracklets share a fit epoch, so runs of consecutive pairs share one flight; a flight depends
// only on the cloud, its forms, the epoch and μ, so reusing it changes no verdict. One cache
// serves one thread over clouds that stay in place; the particles it hands out stay valid until
// its next flight.
class CloudFlightCache {
 public:
  struct Flight {
    std::span<const Particle> particles;
    std::span<const std::optional<double>> summaries;
  };
  std::expected<Flight, Error> fly(const HypothesisCloud& cloud, const PreparedCloud* prepared,
                                   const ModifiedJulianDate& target, double mu);

  // The work of the pairs scored through this cache, in the units of the pair scoring's budget:
  // one per pair, one per particle of both clouds a pair compares, one per particle pair of the
  // comparison's exact loop; and the hypotheses of the clouds the last pair flew, which the
  // caller charges PAIR_WORK_PER_FLOWN_PARTICLE each unless the pair before it in the list would
  // fly the same cloud to the same epoch (fixed by the list, so the sum does not depend on how
  // the pairs are cut among threads).
  std::uint64_t work = 0;
  std::uint64_t flown = 0;

 private:
  const HypothesisCloud* cloud_ = nullptr;
  const PreparedCloud* prepared_ = nullptr;
  ModifiedJulianDate epoch_;
  double mu_ = 0.0;
  std::vector<Particle> particles_;
  std::vector<std::optional<double>> summaries_;
};

// Two clouds at their common epoch. A side taken from a prepared cloud at that epoch reads its
// particles and summaries in place; otherwise it owns freshly flown particles without summaries.
// Moves keep the views valid (they point into heap buffers); copies are not allowed.
struct CloudPair {
  ModifiedJulianDate epoch;
  std::span<const Particle> a, b;
  std::optional<std::span<const std::optional<double>>> summaries_a, summaries_b;

  CloudPair() = default;
  CloudPair(CloudPair&&) = default;
  CloudPair& operator=(CloudPair&&) = default;
  CloudPair(const CloudPair&) = delete;
  CloudPair& operator=(const CloudPair&) = delete;

 private:
  friend std::expected<CloudPair, Error> prepare_cloud_pair(const HypothesisCloud&, const PreparedCloud*,
                                                            const HypothesisCloud&, const PreparedCloud*, double,
                                                            CloudFlightCache*);
  std::vector<Particle> owned_a_, owned_b_;
};

struct ParticlePairList {
  std::vector<std::tuple<double, std::size_t, std::size_t>> entries;  // (d², A index, B index), ascending
  CloudPair pair;
  ObservationList observations;
};

std::expected<std::vector<Particle>, Error> propagate_cloud(const HypothesisCloud& cloud,
                                                            const std::vector<EquinoctialForm>* forms,
                                                            const ModifiedJulianDate& target, double mu);
PreparedCloud prepare_cloud_for_correlation(const HypothesisCloud& cloud, double mu);
// A side flown to the common epoch comes from `cache` when one is given (with its summaries).
std::expected<CloudPair, Error> prepare_cloud_pair(const HypothesisCloud& a, const PreparedCloud* prepared_a,
                                                   const HypothesisCloud& b, const PreparedCloud* prepared_b, double mu,
                                                   CloudFlightCache* cache = nullptr);
// The trace of the symmetrised covariance when it is finite, positive and the matrix factors.
std::optional<double> particle_summary(const Particle& particle);
// Δᵀ (Pa + Pb)⁻¹ Δ over position and velocity; nothing across frames or when not solvable.
std::optional<double> particle_pair_distance(const Particle& a, const Particle& b);
// The 4·max_pairs closest pairs by distance, or nothing when no pair has one.
std::expected<std::optional<ParticlePairList>, Error> best_particle_pairs(
    const HypothesisCloud& a, const HypothesisCloud& b, const PreparedCloud* prepared_a,
    const PreparedCloud* prepared_b, ObservationList observations, std::uint64_t max_pairs, double mu);
// The weighted RMS of a joint batch fit seeded at the mean of the two particles; nothing when
// the fit fails or stops at its iteration cap.
std::optional<double> joint_fit_pair(const ParticlePairList& list, std::size_t index_a, std::size_t index_b);

}  // namespace nv
