/*
 * Adds a collision probability to the entries of an intercept report. The launch dispersion
 * becomes one interceptor covariance shared by all entries; each entry with an intercept velocity
 * then has its target propagated to the intercept epoch and its covariance brought into TEME.
 * Either the Foster estimate or a Monte-Carlo run turns these into a probability, and the report
 * is assembled anew from the updated copies. An error at any step ends the refinement at once.
 */
#include "launch/intercept_pc.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

// Has one overload per error case and no catch-all, so a case added to the variant does not
// compile until it has its text here.
struct PcDisplay {
  using E = LaunchPcError;
  std::string operator()(const E::InvalidDispersion& e) const {
    return fmt::format("invalid launch dispersion: dispersion sigma {} must be finite and >= 0",
                       format_display(e.sigma));
  }
  std::string operator()(const E::TargetMissing& e) const {
    return "report entry target " + e.target_id + " is not in the constellation";
  }
  std::string operator()(const E::TargetPropagation& e) const {
    return "failed to propagate a target to its intercept epoch: " + e.detail;
  }
  std::string operator()(const E::TargetCovariance& e) const {
    return "failed to build a target covariance: " + e.detail;
  }
  std::string operator()(const E::PcFailed& e) const { return "failed to compute an intercept Pc: " + e.detail; }
};

}  // namespace

std::string LaunchPcError::to_string() const { return std::visit(PcDisplay{}, value); }

std::expected<LaunchInterceptReport, LaunchPcError> refine_launch_intercept_pc(const LaunchInterceptReport& report,
                                                                               const Constellation& constellation,
                                                                               const PcRefinementConfig& config) {
  using E = LaunchPcError;
  const auto& d = config.dispersion;
  // Checked before squaring, which would hide a negative sigma: -1 would become a variance of 1.
  // Zero is allowed and means no spread on that axis.
  for (const auto* sigmas : {&d.position_sigmas, &d.velocity_sigmas})
    for (const double sigma : *sigmas)
      if (!(std::isfinite(sigma) && sigma >= 0.0)) return std::unexpected(E::InvalidDispersion{sigma});
  PcCovariance6 interceptor = PcCovariance6::Zero();
  for (int i = 0; i < 3; ++i) {
    // Sigmas become variances, positions in rows 0 to 2 and velocities in 3 to 5: 0.01 km/s gives
    // 1e-4. Off-diagonal terms stay zero, so the axes are uncorrelated.
    interceptor(i, i) = d.position_sigmas[i] * d.position_sigmas[i];
    interceptor(i + 3, i + 3) = d.velocity_sigmas[i] * d.velocity_sigmas[i];
  }
  const auto members = constellation.member_refs();
  const CovarianceType teme = *CovarianceType::inertial(ReferenceFrame::TEME);

  std::vector<LaunchIntercept> entries;
  entries.reserve(report.intercepts.size());
  for (const LaunchIntercept& entry : report.intercepts) {
    // Without an intercept velocity there is no relative velocity to work with; the entry is kept
    // unchanged and its target is not even looked up.
    if (!entry.intercept_velocity) {
      entries.push_back(entry);
      continue;
    }
    const Satellite* target = nullptr;
    for (const auto& [id, satellite] : members)
      if (*id == entry.target_id) target = satellite;
    if (!target) return std::unexpected(E::TargetMissing{entry.target_id});
    auto state = target->state_at_epoch(entry.intercept_epoch, ReferenceFrame::TEME);
    if (!state) return std::unexpected(E::TargetPropagation{state.error().to_string()});
    if (!state->velocity) return std::unexpected(E::TargetPropagation{"target state has no velocity"});
    // A target without a covariance counts as exactly known, leaving only the interceptor's
    // dispersion.
    PcCovariance6 target_covariance = PcCovariance6::Zero();
    if (target->covariance) {
      auto converted = target->covariance->to_type(teme, *state);
      if (!converted) return std::unexpected(E::TargetCovariance{converted.error().to_string()});
      const Eigen::MatrixXd& m = converted->matrix();
      if (m.rows() < 6 || m.cols() < 6)
        return std::unexpected(
            E::TargetCovariance{fmt::format("target covariance is {}x{}, need >= 6x6", m.rows(), m.cols())});
      // Only the position and velocity block is used; further rows and columns of a larger matrix
      // are dropped.
      target_covariance = m.topLeftCorner<6, 6>();
    }
    double pc = 0.0;
    if (!config.monte_carlo) {
      Matrix3Entries combined{};
      // Independent errors add, so variances of 1 and 0.25 km² combine to 1.25. Only the position
      // block enters the Foster estimate; velocity sigmas matter to the Monte-Carlo run alone.
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) combined[3 * r + c] = interceptor(r, c) + target_covariance(r, c);
      // The miss vector is zero because the interceptor is taken to be aimed exactly at the
      // target; the reach tolerance serves as the combined radius.
      auto result = foster_pc_2d(CartesianVector{0.0, 0.0, 0.0}, *state->velocity - *entry.intercept_velocity, combined,
                                 HBRShape::Circle, report.reach_tolerance);
      if (!result) return std::unexpected(E::PcFailed{result.error().to_string()});
      pc = result->probability;
    } else {
      // Placing the interceptor at the target's position gives the same zero nominal miss as the
      // Foster branch.
      const CartesianState interceptor_state{entry.intercept_epoch, state->position, *entry.intercept_velocity,
                                             std::nullopt, ReferenceFrame::TEME};
      CartesianState target_state = *state;
      // The interceptor state carries no acceleration, so the target's is cleared to describe both
      // alike.
      target_state.acceleration.reset();
      auto result = monte_carlo_pc(interceptor_state, target_state, interceptor, target_covariance, *config.monte_carlo,
                                   report.reach_tolerance);
      if (!result) return std::unexpected(E::PcFailed{result.error().to_string()});
      pc = result->probability;
    }
    LaunchIntercept refined = entry;
    refined.pc = pc;
    entries.push_back(std::move(refined));
  }
  // Entries go in with the order and number they had in the input report, along with its unchanged
  // limits.
  return LaunchInterceptReport::assemble(report.launch_epoch, report.max_time_of_flight, report.budget,
                                         report.reach_tolerance, std::move(entries));
}

}  // namespace nv
