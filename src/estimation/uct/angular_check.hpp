// The angular fit check of the `fit_check_split` assembly: a quadratic in sidereal-folded time
// fitted to the union of two components' angles, each row's residual studentized by the scatter
// its own tracklet showed (inflated by the row's leverage), its declared noise and a curvature
// allowance over its lever arm; and the eviction of the worst member of a finished span.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/uct/grouping_evidence.hpp"

namespace nv {

inline constexpr double DEFAULT_ANGULAR_SIGMA = 4.848136811095359e-6;  // rad, one arcsecond
inline constexpr double MINIMUM_HALF_RANGE = 2.220446049250313e-16;    // s
inline constexpr double CURVATURE_FACTOR = 7.5;

struct AngleSample {
  std::size_t tracklet = 0;
  double offset = 0.0;  // s, folded by whole sidereal days
  double right_ascension = 0.0;
  double declination = 0.0;
  double sigma = 0.0;
};

struct QuadraticAngleFit {
  double centre = 0.0;
  double half_range = 0.0;
  std::array<double, 3> right_ascension{};  // in z = (offset − centre) / half_range
  std::array<double, 3> declination{};
  // Lower-triangular Cholesky factor of the moment matrix: L11, L21, L22, L31, L32, L33.
  std::array<double, 6> factor{};

  // xᵀ G⁻¹ x at normalised time z.
  double leverage(double z, std::size_t rows) const;
};

struct FitCheckOutcome {
  std::vector<std::pair<std::size_t, double>> members;  // (tracklet index, rms), by index
  double overall = 0.0;
};

// Nothing when no member has observations or an observation lacks an angle; fails only on an
// epoch conversion across time systems.
std::expected<std::optional<std::vector<AngleSample>>, Error> sidereal_angle_samples(
    std::span<const std::size_t> members, const std::vector<Tracklet>& tracklets);
std::optional<QuadraticAngleFit> fit_quadratic_angles(std::span<const AngleSample> samples);

std::expected<std::optional<FitCheckOutcome>, Error> studentized_fit_check(std::span<const std::size_t> members,
                                                                           const std::vector<Tracklet>& tracklets,
                                                                           std::span<const AngularModel> models,
                                                                           double k_sigma);
// The kept members (in the given order) then one single-member list per evicted member.
std::expected<std::vector<std::vector<std::size_t>>, Error> evict_worst_members(std::vector<std::size_t> members,
                                                                                const std::vector<Tracklet>& tracklets,
                                                                                std::span<const AngularModel> models,
                                                                                double k_sigma);

}  // namespace nv
