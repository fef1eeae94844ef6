// Gauss-Jackson 8: an eighth-order Störmer-Cowell predictor-corrector in ordinate form over a
// circular buffer of nine equally spaced nodes, started by eight Dormand-Prince 5(4) steps, with
// step halving on rejection, step doubling after quiet steps, quintic Hermite output inside the
// history, and a warm start from the history a previous call kept.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "propagation/integrator/single_step.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

// Ordinate coefficients, newest node first (the correctors start with the predicted
// acceleration); each set sums to 1.
struct Gj8Coefficients {
  std::array<double, 9> stormer;
  std::array<double, 8> adams_bashforth;
  std::array<double, 9> cowell;
  std::array<double, 9> adams_moulton;
};
const Gj8Coefficients& gj8_coefficients();

struct Gj8History {
  std::array<ModifiedJulianDate, 9> epochs;
  std::array<Eigen::Vector3d, 9> accelerations;
  std::array<Eigen::Vector3d, 9> positions;
  std::array<Eigen::Vector3d, 9> velocities;
  std::size_t head = 8;  // newest node; (head + 1) mod 9 is the oldest

  // Index of the node `back` steps behind the newest.
  std::size_t index(std::size_t back) const { return (head + 9 - back) % 9; }
  const ModifiedJulianDate& newest() const { return epochs[head]; }
  const ModifiedJulianDate& oldest() const { return epochs[index(8)]; }
  // Newest minus second-newest epoch [s].
  double step() const;
};

// A kept history and what it was integrated for: reuse needs the same satellite properties and
// corrector form, and a start state on the kept trajectory.
struct Gj8WarmStart {
  Gj8History history;
  SatellitePhysicalProperties properties;
  CorrectorForm corrector_form = CorrectorForm::Pec;
};

enum class Gj8StepOutcome { Accepted, Restarted, Failed };

struct Gj8StepResult {
  Gj8StepOutcome outcome = Gj8StepOutcome::Failed;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
  double corrector_difference = 0.0;  // S = |r_c − r_p| [km]
  double threshold = 0.0;             // R [km]
  ModifiedJulianDate epoch;
  std::optional<PropagationError> error;
};

// Nodes t₀, t₀ + h, …, t₀ + 8h from Dormand-Prince intervals at 1 % of the tolerances.
std::expected<Gj8History, PropagationError> gauss_jackson8_startup(const ForceContext& ctx,
                                                                   const IntegrationState& start,
                                                                   const FiniteBurn* burn, double h);

// One predictor-corrector step of h; on rejection h is halved (not below h_min) and the
// history rebuilt.
Gj8StepResult gauss_jackson8_step(const ForceContext& ctx, CorrectorForm form, Gj8History& history, double& h,
                                  const FiniteBurn* burn, double h_min);

// Position and velocity at `epoch` by quintic Hermite interpolation in the bracketing interval;
// the newest node when none brackets it.
IntegrationState gj8_history_state_at(const Gj8History& history, const ModifiedJulianDate& epoch);

// The state at start.epoch + span [s]. `cache` is the integrator's warm-start history: reused
// when it fits the call (and taken out), replaced by this call's history on success.
std::expected<IntegrationState, PropagationError> gauss_jackson8_propagate(const ForceContext& ctx, CorrectorForm form,
                                                                           std::optional<Gj8WarmStart>& cache,
                                                                           const IntegrationState& start,
                                                                           const FiniteBurn* burn, double span);

// A dense-output walk produces at most MAX_WALK_SAMPLES (work_limits.hpp): a span its starting
// step cannot cover within the bound is refused up front, and a walk whose steps shrink until it
// reaches the bound stops there, each with the span, the step and the bound.

// Where a dense-output walk puts its states, so that a caller keeping them in a table of its
// own has each written there once: how many the table holds (the walk's bound counts them), room
// for more, and the next state.
class WalkOutput {
 public:
  virtual ~WalkOutput() = default;
  virtual std::size_t size() const = 0;
  virtual void reserve_more(std::size_t count) = 0;
  virtual void push_back(CartesianState state) = 0;
};

// A walk's states appended to a list of state records.
class StateListOutput final : public WalkOutput {
 public:
  explicit StateListOutput(std::vector<CartesianState>& list) : list_(list) {}
  std::size_t size() const override { return list_.size(); }
  void reserve_more(std::size_t count) override { list_.reserve(list_.size() + count); }
  void push_back(CartesianState state) override { list_.push_back(std::move(state)); }

 private:
  std::vector<CartesianState>& list_;
};

// Marches from `start` towards `edge` with steps of `step_magnitude` (backward when asked),
// appending one TEME state per accepted step; the last lies at or beyond the edge. The eight
// start-up nodes after `start` are appended first only `with_startup`: a table that must cover
// the whole walk needs them (a walk shorter than the start-up otherwise records nothing).
std::expected<void, PropagationError> gauss_jackson8_walk(const ForceContext& ctx, CorrectorForm form,
                                                          const ModifiedJulianDate& edge, const IntegrationState& start,
                                                          double step_magnitude, bool backward, WalkOutput& out,
                                                          bool with_startup = false);

}  // namespace nv
