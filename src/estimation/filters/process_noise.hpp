// The continuous-to-discrete process-noise model every sequential filter adds to its predicted
// uncertainty: spectral densities in one of two layouts, turned into a discrete Q for a step.
//
// Diagonal: one density per state element (unit² per second of the element); it serves
// equinoctial states [a, af, ag, chi, psi, L, drag, SRP]. Coupled Cartesian: one acceleration
// density per axis [km²/s³] with the white-noise-acceleration coupling of position and velocity,
// state order positions, velocities, then uncoupled extra parameters. Nothing is validated at
// construction; a dimension that does not fit a filter is reported by the filter.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

class ProcessNoise {
 public:
  // default_cartesian.
  ProcessNoise() : acceleration_psd_(std::vector<double>{1e-15, 1e-15, 1e-15}) {}

  static ProcessNoise diagonal(std::vector<double> spectral_densities);
  static ProcessNoise cartesian(std::vector<double> acceleration_psd, std::vector<double> extra_psd);
  // q = σ²·|τ| on three axes, τ the correlation time in seconds.
  static ProcessNoise from_unmodeled_acceleration(double acceleration_sigma, TimeSpan correlation_time);
  // The orbit-averaged diagonal image of an isotropic acceleration density in equinoctial
  // elements (32 samples uniform in mean anomaly), pairs (af, ag) and (chi, psi) averaged, then
  // `extra_psd`. Fails for a density that is not finite and non-negative, and with the
  // conversions' messages.
  static std::expected<ProcessNoise, Error> equinoctial_from_acceleration_psd(
      double acceleration_psd, const CartesianState& reference_state,
      const std::optional<std::vector<double>>& extra_psd);

  static ProcessNoise default_cartesian();
  static ProcessNoise default_cartesian_with_drag();
  static ProcessNoise default_cartesian_with_drag_srp();
  static ProcessNoise default_equinoctial();
  static ProcessNoise default_equinoctial_with_drag();
  static ProcessNoise default_equinoctial_with_drag_srp();

  bool is_coupled_cartesian() const { return acceleration_psd_.has_value(); }
  std::size_t dimension() const;
  // The discrete Q for a step of |dt_seconds| (the sign is ignored).
  Eigen::MatrixXd get_discrete_q(double dt_seconds) const;

 private:
  std::vector<double> densities_;                        // diagonal densities, or the extras
  std::optional<std::vector<double>> acceleration_psd_;  // present in the coupled-Cartesian layout
};

}  // namespace nv
