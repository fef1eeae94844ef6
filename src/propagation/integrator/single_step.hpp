// The single-step methods of the numerical integrator (fixed-step Runge-Kutta 4 and adaptive
// Dormand-Prince 5(4)) inside one walk that cuts a span into pieces no longer than a ceiling,
// the state derivative every method evaluates (force model plus finite-burn thrust), the
// Dormand-Prince interval that the Gauss-Jackson start-up reuses, the error of a collapsed
// adaptive step, and the default step rule chosen from the orbit.
//
// Every state here is in TEME (km, km/s); frame conversion belongs to the driver. Nothing in the
// stepping loops allocates.
#pragma once

#include <array>
#include <expected>
#include <optional>

#include <Eigen/Core>

#include "propagation/integrator/finite_burn.hpp"
#include "propagation/integrator/force_interface.hpp"

namespace nv {

struct IntegrationState {
  Eigen::Vector3d position;  // km, TEME
  Eigen::Vector3d velocity;  // km/s, TEME
  ModifiedJulianDate epoch;
};

struct StateDerivative {
  Eigen::Vector3d velocity;      // km/s
  Eigen::Vector3d acceleration;  // km/s²
};

// The derivative of the last accepted Dormand-Prince state, reused as the next first stage.
struct FsalCarry {
  bool present = false;
  StateDerivative derivative;
};

// The published Dormand-Prince 5(4) tableau: seven stages, the seventh row the fifth-order
// weights (first same as last), and the error weights b − b̂.
struct DormandPrinceTableau {
  std::array<double, 7> c;
  std::array<std::array<double, 6>, 7> a;  // a[i][j], j < i
  std::array<double, 7> e;
};
const DormandPrinceTableau& dormand_prince_tableau();

// Velocity and total acceleration; with a burn, the burn mass feeds the force model and the
// thrust is added. A position below the WGS-84 ellipsoid (or not finite) ends the flight there with
// `flight_state_error`, before the force model sees it.
std::expected<StateDerivative, PropagationError> state_derivative(const ForceContext& ctx,
                                                                  const IntegrationState& state,
                                                                  const FiniteBurn* burn);

// The state at state.epoch + span [s] (signed), in pieces of at most `ceiling` seconds, with
// RungeKutta4 or DormandPrince54; the result carries the epoch the steps added up to.
std::expected<IntegrationState, PropagationError> walk_fixed_step(const ForceContext& ctx, IntegrationState state,
                                                                  const FiniteBurn* burn, double span, double ceiling);

// One adaptive Dormand-Prince interval of signed length `interval` [s]. On success `state` is
// at the interval's end and `carry` holds its derivative.
std::expected<void, PropagationError> dormand_prince54_interval(const ForceContext& ctx, IntegrationState& state,
                                                                const FiniteBurn* burn, FsalCarry& carry,
                                                                double interval, double atol, double rtol);

// y + h Σ a_ij k_j at t + c_i h, for stage `stage` (0-based) from the stages before it.
IntegrationState runge_kutta_stage_state(const IntegrationState& base, const StateDerivative* k, int stage, double h);

// SGP4's decay threshold [km], one Earth radius: the radius the collapsed-step text quotes. A
// flight itself stops at the ellipsoid (`below_surface`), not on this sphere.
inline constexpr double DECAY_RADIUS_KM = 6378.135;

// SatelliteEscaped: "integrator produced a non-finite state at <epoch>: position [x, y, z] km,
// velocity [x, y, z] km/s", the components in their debug form.
PropagationError non_finite_state_error(const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
                                        const Eigen::Vector3d& v);

// Why a flight cannot go on from a state, when it cannot: a non-finite component (the error
// above), or a position in the ground, deeper below the WGS-84 ellipsoid than
// SURFACE_TOLERANCE_KM (SGP4's decay kind, with a text naming the ellipsoid test).
std::optional<PropagationError> flight_state_error(const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
                                                   const Eigen::Vector3d& v);

// SatelliteDecayed below the surface (geodetic altitude < 0), InvalidStepSize otherwise.
PropagationError collapsed_step_error(const IntegrationState& state, ForceModel& forces, double step);

// 15 s for e >= 0.1, else 240 s when a >= 30 000 km and 30 s below, capped by `ceiling` (a NaN
// ceiling leaves the rule's step).
double default_integration_step_seconds(const Eigen::Vector3d& r, const Eigen::Vector3d& v, double ceiling);

// "Integrator step size <value> is not valid".
PropagationError invalid_step_size(double step);

// Refuses error tolerances that are NaN, infinite or negative: a NaN makes every error ratio
// NaN, which the step control reads as a perfect step, and a negative one accepts every step,
// so either switches step control off without a trace.
std::expected<void, PropagationError> check_tolerances(const IntegratorSettings& settings);

}  // namespace nv
