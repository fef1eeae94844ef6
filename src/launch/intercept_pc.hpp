// The intercept probability of a screened report: the chance that the dispersed interceptor and
// the uncertain target come within the reach tolerance at the intercept epoch, by the Foster
// estimator or a Monte-Carlo run.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"
#include "launch/launch_intercept.hpp"

namespace nv {

// The interceptor's diagonal dispersion at the intercept epoch, TEME, 1σ per axis.
struct LaunchDispersion {
  std::array<double, 3> position_sigmas{1.0, 1.0, 1.0};     // km
  std::array<double, 3> velocity_sigmas{0.01, 0.01, 0.01};  // km/s
};

struct PcRefinementConfig {
  LaunchDispersion dispersion;
  std::optional<MonteCarloPcSettings> monte_carlo;  // absent: the Foster estimate
};

namespace detail {
struct LaunchPcErrorCases {
  struct InvalidDispersion {
    double sigma;
  };
  struct TargetMissing {
    std::string target_id;
  };
  struct TargetPropagation {
    std::string detail;
  };
  struct TargetCovariance {
    std::string detail;
  };
  struct PcFailed {
    std::string detail;
  };
  using Variant = std::variant<InvalidDispersion, TargetMissing, TargetPropagation, TargetCovariance, PcFailed>;
};
}  // namespace detail

struct LaunchPcError : ErrorVariant<detail::LaunchPcErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// Every refinement failure reaches Python as ValueError.
inline Error::Kind error_kind(const LaunchPcError&) { return Error::Kind::InvalidArgument; }

// A copy of the report with every entry that has an intercept velocity given its pc; the first
// failing entry fails the whole refinement.
std::expected<LaunchInterceptReport, LaunchPcError> refine_launch_intercept_pc(const LaunchInterceptReport& report,
                                                                               const Constellation& constellation,
                                                                               const PcRefinementConfig& config);

}  // namespace nv
