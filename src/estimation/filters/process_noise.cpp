// Process-noise densities and their discrete covariance for one step.
//
// Coupled Cartesian, per axis with density q over a step x = |dt|: position q·x³/3, the
// position-velocity coupling q·x²/2, velocity q·x (white acceleration noise integrated twice).
// The products are formed as g = x·q, h = x·g, x·h/3 so that every caller agrees to the bit.
#include "estimation/filters/process_noise.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "covariance/covariance_matrix.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/filters/filter_records.hpp"

namespace nv {

// A default-constructed object already holds an acceleration density, so it must be cleared here
// or the result would be read as the coupled layout.
ProcessNoise ProcessNoise::diagonal(std::vector<double> spectral_densities) {
  ProcessNoise out;
  out.densities_ = std::move(spectral_densities);
  out.acceleration_psd_.reset();
  return out;
}

// Starts from the diagonal layout so that densities_ holds just the extras, then sets the optional
// that switches dimension and get_discrete_q to the coupled layout.
ProcessNoise ProcessNoise::cartesian(std::vector<double> acceleration_psd, std::vector<double> extra_psd) {
  ProcessNoise out = diagonal(std::move(extra_psd));
  out.acceleration_psd_ = std::move(acceleration_psd);
  return out;
}

// A sigma of 1e-8 km/s² held for 100 s gives q = 1e-16 · 100 = 1e-14 km²/s³. The absolute value
// keeps q non-negative for a negative time.
ProcessNoise ProcessNoise::from_unmodeled_acceleration(double acceleration_sigma, TimeSpan correlation_time) {
  const double tau = correlation_time.in_seconds();
  const double q = acceleration_sigma * acceleration_sigma * std::fabs(tau);
  return cartesian({q, q, q}, {});
}

ProcessNoise ProcessNoise::default_cartesian() { return cartesian({1e-15, 1e-15, 1e-15}, {}); }
ProcessNoise ProcessNoise::default_cartesian_with_drag() { return cartesian({1e-15, 1e-15, 1e-15}, {1e-8}); }
ProcessNoise ProcessNoise::default_cartesian_with_drag_srp() { return cartesian({1e-15, 1e-15, 1e-15}, {1e-8, 1e-8}); }
// Six densities in the order a, af, ag, chi, psi, L. The drag and SRP variants append one or two
// entries, since the length must equal the filter's state dimension.
ProcessNoise ProcessNoise::default_equinoctial() {
  return diagonal({3.2e-9, 4.2e-17, 4.2e-17, 3.2e-18, 3.2e-18, 7e-17});
}
ProcessNoise ProcessNoise::default_equinoctial_with_drag() {
  return diagonal({3.2e-9, 4.2e-17, 4.2e-17, 3.2e-18, 3.2e-18, 7e-17, 1e-8});
}
ProcessNoise ProcessNoise::default_equinoctial_with_drag_srp() {
  return diagonal({3.2e-9, 4.2e-17, 4.2e-17, 3.2e-18, 3.2e-18, 7e-17, 1e-8, 1e-8});
}

// Each acceleration axis covers a position and a velocity, so three axes plus one extra parameter
// give 2·3 + 1 = 7.
std::size_t ProcessNoise::dimension() const {
  return acceleration_psd_ ? 2 * acceleration_psd_->size() + densities_.size() : densities_.size();
}

// For q = 3 and a 2 s step, g = 6 and h = 12, giving position 2·12/3 = 8, coupling 6 and velocity
// 6. A zero step gives a zero matrix, so predicting to the same epoch adds no noise.
Eigen::MatrixXd ProcessNoise::get_discrete_q(double dt_seconds) const {
  const double x = std::fabs(dt_seconds);
  const auto dim = static_cast<Eigen::Index>(dimension());
  Eigen::MatrixXd q = Eigen::MatrixXd::Zero(dim, dim);
  if (!acceleration_psd_) {
    for (Eigen::Index i = 0; i < dim; ++i) q(i, i) = x * densities_[static_cast<std::size_t>(i)];
    return q;
  }
  const auto n = static_cast<Eigen::Index>(acceleration_psd_->size());
  for (Eigen::Index i = 0; i < n; ++i) {
    const double g = x * (*acceleration_psd_)[static_cast<std::size_t>(i)];
    const double h = x * g;
    q(i, i) = (x * h) / 3.0;
    q(i, n + i) = h * 0.5;
    q(n + i, i) = h * 0.5;
    q(n + i, n + i) = g;
  }
  for (std::size_t j = 0; j < densities_.size(); ++j) {
    // Extras follow the n positions and n velocities and have no coupling to them.
    const Eigen::Index k = 2 * n + static_cast<Eigen::Index>(j);
    q(k, k) = x * densities_[j];
  }
  return q;
}

// Maps the Cartesian noise of one second into elements at 32 points of the orbit and averages the
// diagonals. Because the step is one second, each averaged variance is numerically a density per
// second, which is what the diagonal layout stores.
std::expected<ProcessNoise, Error> ProcessNoise::equinoctial_from_acceleration_psd(
    double acceleration_psd, const CartesianState& reference_state,
    const std::optional<std::vector<double>>& extra_psd) {
  // Checked first, because a NaN would otherwise travel through the conversions.
  if (!std::isfinite(acceleration_psd) || acceleration_psd < 0.0) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "acceleration spectral density must be finite and non-negative, got {}", format_display(acceleration_psd))));
  }
  const Eigen::MatrixXd q1 = cartesian({acceleration_psd, acceleration_psd, acceleration_psd}, {}).get_discrete_q(1.0);
  auto q1_covariance = CovarianceMatrix::try_new(q1, teme_covariance_type());
  if (!q1_covariance) return std::unexpected(Error::from(q1_covariance.error()));
  auto elements = reference_state.to_keplerian(EGM96_MU);
  if (!elements) return std::unexpected(elements.error());
  double sums[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < 32; ++k) {
    KeplerianElements sample = *elements;
    // Steps of 2π/32 starting at zero, so the last sample is 31/32 of a turn and perigee is not
    // counted twice.
    sample.mean_anomaly = k * TWO_PI * 0.03125;
    auto pv = sample.to_position_velocity(EGM96_MU);
    if (!pv) return std::unexpected(pv.error());
    const CartesianState state{reference_state.epoch, pv->position, pv->velocity, std::nullopt,
                               reference_state.reference_frame};
    auto image = q1_covariance->to_type(CovarianceType::equinoctial(), state);
    if (!image) {
      return std::unexpected(
          Error::from(image.error()).prefixed("acceleration PSD has no equinoctial image at this orbit: "));
    }
    // 0.03125 is 1/32 and exact in binary, so the averaging weight itself adds no rounding.
    for (int i = 0; i < 6; ++i) sums[i] += 0.03125 * image->matrix()(i, i);
  }
  // Averaging within each pair gives both components the same noise, whatever the directions of
  // perigee and node. The off-diagonal terms of the image are dropped.
  std::vector<double> densities{sums[0],
                                (sums[1] + sums[2]) * 0.5,
                                (sums[1] + sums[2]) * 0.5,
                                (sums[3] + sums[4]) * 0.5,
                                (sums[3] + sums[4]) * 0.5,
                                sums[5]};
  // Appended unchanged after the six elements, so their order must match the filter's extra
  // parameters.
  if (extra_psd) densities.insert(densities.end(), extra_psd->begin(), extra_psd->end());
  return diagonal(std::move(densities));
}

}  // namespace nv
