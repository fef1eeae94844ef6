// Probability of collision (Pc) of two objects at their time of closest approach.
//
// Foster's two-dimensional method: the relative motion is a straight line during the encounter,
// the pair's position uncertainty is the sum of the two position covariances, and the Pc is the
// mass of the bivariate Gaussian this sum induces in the encounter plane (through the miss
// vector, perpendicular to the relative velocity) over a hard-body region centred on the other
// object: a disk of the combined radius, a square of that half-side, or a square of the disk's
// area. Around it: the covariance-scale sweep that shows whether the inputs sit in the dilution
// region, and a seeded Monte Carlo estimate whose result depends on neither the thread count
// nor the scheduling.
//
// Units: km, km/s, km²; hard-body radii in metres at the state-level entries and combined into
// km as (hbr_a + hbr_b)/1000.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/covariance_type.hpp"
#include "enums/estimation_options.hpp"
#include "enums/model_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct PcReport {
  double probability = 0.0;  // clamped to [0, 1]
  bool remediated = false;   // the projected covariance's smaller eigenvalue was <= 0
};

// Entries of a 3x3 matrix, column-major (symmetric in value for a covariance).
using Matrix3Entries = std::array<double, 9>;

// The contract every Pc entry checks first: one reference frame, epochs within 1 ms, both
// covariances at least 6x6 of an inertial type, positive finite radii [m].
std::expected<void, Error> check_pc_inputs(const CartesianState& a, const CartesianState& b, std::ptrdiff_t dimension_a,
                                           CovarianceType type_a, std::ptrdiff_t dimension_b, CovarianceType type_b,
                                           double hbr_a_m, double hbr_b_m);

// Rows and columns 0 to 2; the caller has made sure there are at least six.
Matrix3Entries covariance_position_block(const CovarianceMatrix& covariance);

// The encounter-plane core: relative position r and velocity v (B minus A), combined position
// covariance, region shape and combined radius [km].
std::expected<PcReport, Error> foster_pc_2d(const CartesianVector& r, const CartesianVector& v,
                                            const Matrix3Entries& covariance, HBRShape shape, double radius_km);

std::expected<PcReport, Error> foster_pc_from_states(const CartesianState& a, const CartesianState& b,
                                                     const CovarianceMatrix& cov_a, const CovarianceMatrix& cov_b,
                                                     double hbr_a_m, double hbr_b_m, HBRShape shape);

// The Gaussian mass over a disk of radius R (square of half-side s) centred at the origin, the
// Gaussian centred at (x0, y0) with standard deviations σ1, σ2 along the axes; not clamped.
double disk_pc_integral(double x0, double y0, double sigma1, double sigma2, double radius);
double square_pc_integral(double x0, double y0, double sigma1, double sigma2, double half_side);

// Φ(b) − Φ(a) of the standard normal distribution for a ≤ b, accurate in both tails.
double normal_interval(double a, double b);

// ---- covariance-scale sweep -------------------------------------------------------------------

struct PcSensitivitySettings {
  double scale_min = 0.1;
  double scale_max = 10.0;
  std::uint64_t samples_per_decade = 40;
};

struct PcSensitivity {
  std::vector<double> scales;         // ascending, log-spaced, one entry exactly 1.0
  std::vector<double> probabilities;  // Foster Pc over the disk at each scale
  double nominal_probability = 0.0;
  double max_probability = 0.0;
  double max_probability_scale = 0.0;
  bool dilution = false;  // the maximum lies at a scale below 1
};

// A grid of more points than this is refused before it is allocated (a thousand points per
// decade over twenty decades is far beyond any use).
inline constexpr std::uint64_t MAX_PC_SENSITIVITY_POINTS = 100'000;

std::expected<PcSensitivity, Error> pc_sensitivity_sweep(const CartesianState& a, const CartesianState& b,
                                                         const CovarianceMatrix& cov_a, const CovarianceMatrix& cov_b,
                                                         double hbr_a_m, double hbr_b_m,
                                                         const PcSensitivitySettings& settings);

// ---- Monte Carlo --------------------------------------------------------------------------------

struct MonteCarloPcSettings {
  std::uint64_t samples = 1'000'000;
  std::uint64_t seed = 0x5eedca5e0ddba115;
  PcSampleMotion motion = PcSampleMotion::LinearRelative;
  TimeSpan half_window{0, 900'000'000'000};
  double confidence_level = 0.95;
};

struct MonteCarloPcResult {
  double probability = 0.0;
  std::uint64_t hits = 0;
  std::uint64_t samples = 0;
  std::pair<double, double> confidence_interval{0.0, 0.0};
  double confidence_level = 0.0;
  std::uint64_t seed = 0;
  PcSampleMotion motion = PcSampleMotion::LinearRelative;
};

inline constexpr std::uint64_t MIN_MONTE_CARLO_PC_SAMPLES = 1000;
// Samples are drawn in chunks of this many, each from its own seed.
inline constexpr std::uint64_t MONTE_CARLO_PC_CHUNK = 65'536;
// More samples than this are refused before the chunk table is built: 2^36 samples are a
// million chunks and days of work.
inline constexpr std::uint64_t MAX_MONTE_CARLO_PC_SAMPLES = std::uint64_t{1} << 36;

using PcCovariance6 = Eigen::Matrix<double, 6, 6>;

// The 6x6 blocks are the leading blocks of the two covariances; R in km. Runs on the pool and
// stops with an error when the caller's work is asked to stop.
std::expected<MonteCarloPcResult, Error> monte_carlo_pc(const CartesianState& a, const CartesianState& b,
                                                        const PcCovariance6& cov_a, const PcCovariance6& cov_b,
                                                        const MonteCarloPcSettings& settings, double radius_km);

// The seed of chunk `index`: the (index + 1)-th SplitMix64 output from `seed`.
std::uint64_t monte_carlo_chunk_seed(std::uint64_t seed, std::uint64_t index);

// Wilson score interval (low, high) of `hits` in `samples` at `confidence_level`.
std::pair<double, double> wilson_interval(std::uint64_t hits, std::uint64_t samples, double confidence_level);

// Φ⁻¹(q) by Acklam's rational approximation (no refinement step).
double acklam_normal_quantile(double q);

}  // namespace nv
