// Strategy options of the UCT candidate pipeline: the refinement estimator, the expansion loop
// and the admissible-region sampling. The factories store their values unchanged; the pipeline
// that uses them judges their range.
#pragma once

#include <cstdint>
#include <string_view>

#include "enums/enum_traits.hpp"
#include "enums/tagged_option.hpp"

namespace nv {

// Estimator that refines each candidate after initial orbit determination; BLS is the default.
#define NV_UCT_REFINEMENT_METHOD_MEMBERS(X) X(BLS, "BLS") X(UKF, "UKF") X(EKF, "EKF")
NV_DECLARE_ENUM(UCTRefinementMethod, NV_UCT_REFINEMENT_METHOD_MEMBERS)

namespace uct_expansion {
struct MahalanobisGate {
  static constexpr std::string_view name = "MahalanobisGate";
  double gate_chi2;
  friend bool operator==(const MahalanobisGate&, const MahalanobisGate&) = default;
};
struct ARRespawn {
  static constexpr std::string_view name = "ARRespawn";
  double gate_chi2;
  double position_sigma;  // km
  double velocity_sigma;  // km/s
  friend bool operator==(const ARRespawn&, const ARRespawn&) = default;
};
}  // namespace uct_expansion

// Loop that gates unassigned observations against each refined candidate.
class UCTExpansionMethod : public TaggedOption<uct_expansion::MahalanobisGate, uct_expansion::ARRespawn> {
 public:
  using MahalanobisGate = uct_expansion::MahalanobisGate;
  using ARRespawn = uct_expansion::ARRespawn;

  static constexpr double DEFAULT_GATE_CHI2 = 9.0;  // about three sigma

  static UCTExpansionMethod mahalanobis_gate(double gate_chi2) {
    return UCTExpansionMethod(MahalanobisGate{gate_chi2});
  }
  static UCTExpansionMethod ar_respawn(double gate_chi2, double position_sigma, double velocity_sigma) {
    return UCTExpansionMethod(ARRespawn{gate_chi2, position_sigma, velocity_sigma});
  }
  static UCTExpansionMethod default_method() { return mahalanobis_gate(DEFAULT_GATE_CHI2); }

 private:
  using TaggedOption::TaggedOption;
};

namespace admissible_region_sampling {
struct QuasiMonteCarlo {
  static constexpr std::string_view name = "QuasiMonteCarlo";
  std::uint64_t n_particles;
  friend bool operator==(const QuasiMonteCarlo&, const QuasiMonteCarlo&) = default;
};
struct Grid {
  static constexpr std::string_view name = "Grid";
  std::uint64_t n_rho;
  std::uint64_t n_rho_dot;
  friend bool operator==(const Grid&, const Grid&) = default;
};
struct Adaptive {
  static constexpr std::string_view name = "Adaptive";
  std::uint64_t coarse_particles;
  std::uint64_t refinement_particles;
  friend bool operator==(const Adaptive&, const Adaptive&) = default;
};
}  // namespace admissible_region_sampling

// How admissible-region particles are drawn in the (range, range-rate) plane.
class AdmissibleRegionSampling
    : public TaggedOption<admissible_region_sampling::QuasiMonteCarlo, admissible_region_sampling::Grid,
                          admissible_region_sampling::Adaptive> {
 public:
  using QuasiMonteCarlo = admissible_region_sampling::QuasiMonteCarlo;
  using Grid = admissible_region_sampling::Grid;
  using Adaptive = admissible_region_sampling::Adaptive;

  static constexpr std::uint64_t DEFAULT_PARTICLES = 256;

  static AdmissibleRegionSampling quasi_monte_carlo(std::uint64_t n_particles) {
    return AdmissibleRegionSampling(QuasiMonteCarlo{n_particles});
  }
  static AdmissibleRegionSampling grid(std::uint64_t n_rho, std::uint64_t n_rho_dot) {
    return AdmissibleRegionSampling(Grid{n_rho, n_rho_dot});
  }
  static AdmissibleRegionSampling adaptive(std::uint64_t coarse_particles, std::uint64_t refinement_particles) {
    return AdmissibleRegionSampling(Adaptive{coarse_particles, refinement_particles});
  }
  static AdmissibleRegionSampling default_sampling() { return quasi_monte_carlo(DEFAULT_PARTICLES); }

 private:
  using TaggedOption::TaggedOption;
};

}  // namespace nv
