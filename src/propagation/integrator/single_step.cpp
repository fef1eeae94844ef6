#include "propagation/integrator/single_step.hpp"

#include <algorithm>

#include <Eigen/Geometry>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "elements/surface_height.hpp"
#include "forces/gravity/gravity_coefficients.hpp"
#include "parallel/cancel.hpp"
#include "propagation/integrator/epoch_math.hpp"

namespace nv {

namespace {

// Walks stop once what is left is below this: rounding residue, not a step.
constexpr double SPAN_EPSILON = 1e-12;
constexpr int MAX_STEP_ATTEMPTS = 10000;
constexpr double MIN_ADAPTIVE_STEP = 1e-9;
// WGS-84 ellipsoid terms of the geodetic altitude: 1 − e² and e².
constexpr double ONE_MINUS_E2 = 0.9933056200098587;
constexpr double E2 = 0.0066943799901413165;
// Geodetic height [km] below which drag at any speed an orbit needs exceeds gravity many times
// over: a flight there is a fall.
constexpr double STOPPED_IN_AIR_HEIGHT_KM = 50.0;
// Drag [km/s²] that marks a body held by the air there: a tenth of gravity, which a body sinking
// at its terminal speed meets in full and one in orbit a thousand times less.
constexpr double AIR_HOLD_KM_S2 = 1e-3;
// The EGM96 field's μ: the step rule uses it whatever the force model's gravity model is.
using constants::EGM96_MU;

double signum(double x) { return std::isnan(x) ? x : (x < 0.0 ? -1.0 : 1.0); }

// Shortest exponent form without '+' or leading exponent zeros: 5e-10, 1.25e-3.
std::string format_exponent(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string vector_debug(const Eigen::Vector3d& v) {
  return "[" + format_debug(v.x()) + ", " + format_debug(v.y()) + ", " + format_debug(v.z()) + "]";
}

}  // namespace

PropagationError non_finite_state_error(const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
                                        const Eigen::Vector3d& v) {
  return {PropagationErrorKind::SatelliteEscaped, "integrator produced a non-finite state at " +
                                                      fmt::format("{}", epoch) + ": position " + vector_debug(r) +
                                                      " km, velocity " + vector_debug(v) + " km/s"};
}

namespace {

// The flights' decay: the position went below the WGS-84 ellipsoid (by more than the surface
// tolerance). The kind is SGP4's, so callers that test the kind treat both alike; the text names
// the test that was made.
PropagationError decayed_below_ellipsoid() {
  return PropagationError::satellite_decayed("produced a decayed state with a height below the WGS-84 ellipsoid");
}

}  // namespace

std::optional<PropagationError> flight_state_error(const ModifiedJulianDate& epoch, const Eigen::Vector3d& r,
                                                   const Eigen::Vector3d& v) {
  if (!r.allFinite() || !v.allFinite()) return non_finite_state_error(epoch, r, v);
  if (below_surface(r.x(), r.y(), r.z())) return decayed_below_ellipsoid();
  return std::nullopt;
}

const DormandPrinceTableau& dormand_prince_tableau() {
  static const DormandPrinceTableau tableau{
      {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0},
      {{{},
        {1.0 / 5.0},
        {3.0 / 40.0, 9.0 / 40.0},
        {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0},
        {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0},
        {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0},
        {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0}}},
      {71.0 / 57600.0, 0.0, -71.0 / 16695.0, 71.0 / 1920.0, -17253.0 / 339200.0, 22.0 / 525.0, -1.0 / 40.0}};
  return tableau;
}

PropagationError invalid_step_size(double step) {
  return {PropagationErrorKind::InvalidStepSize, format_display(step)};
}

std::expected<void, PropagationError> check_tolerances(const IntegratorSettings& settings) {
  const std::pair<const char*, double> tolerances[] = {{"absolute", settings.absolute_tolerance},
                                                       {"relative", settings.relative_tolerance}};
  for (const auto& [name, value] : tolerances) {
    if (std::isfinite(value) && value >= 0.0) continue;
    return std::unexpected(PropagationError{PropagationErrorKind::Generic,
                                            fmt::format("Integrator {} tolerance {} is not valid: a tolerance must be "
                                                        "finite and non-negative",
                                                        name, format_debug(value))});
  }
  return {};
}

std::expected<StateDerivative, PropagationError> state_derivative(const ForceContext& ctx,
                                                                  const IntegrationState& state,
                                                                  const FiniteBurn* burn) {
  // One comparison per evaluation beyond the ground's equatorial radius, which a NaN position
  // fails too; nearer the centre the ellipsoid decides. A body in the ground has decayed, and flown on it
  // would pass through the Earth (or meet the singularity at its centre). The ellipsoid, not a
  // sphere of the equatorial radius: a pad away from the equator lies up to 21 km inside that.
  if (!(state.position.squaredNorm() >= GROUND_EQUATORIAL_RADIUS_KM * GROUND_EQUATORIAL_RADIUS_KM)) {
    if (auto unusable = flight_state_error(state.epoch, state.position, state.velocity))
      return std::unexpected(std::move(*unusable));
  }
  const double mass = burn ? burn_mass(*burn, state.epoch) : ctx.properties.mass;
  auto a = ctx.forces.acceleration(ctx.settings, state.epoch, state.position, state.velocity, ctx.properties, mass);
  if (!a) return std::unexpected(std::move(a.error()));
  if (burn) *a += finite_burn_acceleration(*burn, state.epoch, state.position, state.velocity);
  return StateDerivative{state.velocity, *a};
}

IntegrationState runge_kutta_stage_state(const IntegrationState& base, const StateDerivative* k, int stage, double h) {
  const auto& tableau = dormand_prince_tableau();
  Eigen::Vector3d dr = Eigen::Vector3d::Zero();
  Eigen::Vector3d dv = Eigen::Vector3d::Zero();
  for (int j = 0; j < stage; ++j) {
    dr += tableau.a[stage][j] * k[j].velocity;
    dv += tableau.a[stage][j] * k[j].acceleration;
  }
  const double offset = tableau.c[stage] * h;
  return {base.position + h * dr, base.velocity + h * dv, offset == 0.0 ? base.epoch : add_seconds(base.epoch, offset)};
}

PropagationError collapsed_step_error(const IntegrationState& state, ForceModel& forces, double step) {
  const Eigen::Vector3d& r = state.position;
  double altitude = r.norm() - DECAY_RADIUS_KM;
  if (auto m = forces.earth_fixed_rotation(state.epoch)) {
    const Eigen::Vector3d p = m->transpose() * r;
    const double norm = p.norm();
    if (norm == 0.0) {
      altitude = -DECAY_RADIUS_KM;
    } else {
      const double s = p.z() / norm;
      altitude = norm - DECAY_RADIUS_KM * std::sqrt(ONE_MINUS_E2 / (1.0 - E2 * (1.0 - s * s)));
    }
  }
  if (!(altitude < 0.0)) return invalid_step_size(step);
  return PropagationError::satellite_decayed(
      "integrator adaptive step collapsed at a decayed state: geodetic altitude " + format_fixed(altitude, 3) +
      " km at " + fmt::format("{}", state.epoch) + " is below the SGP4 decay threshold (one Earth radius, " +
      format_display(DECAY_RADIUS_KM) + " km); collapsed step " + format_exponent(step) + " s");
}

namespace {

// The adaptive step's collapse, unless the air holds the body below any orbit: a body the air
// has stopped sinks to the ground, and whether the density model lets the fall reach the surface
// or makes it too stiff to step first, the cause is the one decay, reported in the one text.
PropagationError collapse_error(const ForceContext& ctx, const IntegrationState& state, double step) {
  const Eigen::Vector3d& r = state.position;
  const bool low = height_above_ellipsoid(r.x(), r.y(), r.z()) < STOPPED_IN_AIR_HEIGHT_KM;
  if (low && ctx.settings.force_model.include_drag) {
    IntegratorSettings drag_free = ctx.settings;
    drag_free.force_model.include_drag = false;
    const double mass = ctx.properties.mass;
    auto with_air = ctx.forces.acceleration(ctx.settings, state.epoch, r, state.velocity, ctx.properties, mass);
    auto without = ctx.forces.acceleration(drag_free, state.epoch, r, state.velocity, ctx.properties, mass);
    if (with_air && without && (*with_air - *without).norm() > AIR_HOLD_KM_S2) return decayed_below_ellipsoid();
  }
  return collapsed_step_error(state, ctx.forces, step);
}

}  // namespace

std::expected<void, PropagationError> dormand_prince54_interval(const ForceContext& ctx, IntegrationState& state,
                                                                const FiniteBurn* burn, FsalCarry& carry,
                                                                double interval, double atol, double rtol) {
  const auto& tableau = dormand_prince_tableau();
  StateDerivative k[7];
  if (carry.present) {
    k[0] = carry.derivative;
  } else {
    auto d = state_derivative(ctx, state, burn);
    if (!d) return std::unexpected(std::move(d.error()));
    k[0] = *d;
  }
  const double direction = signum(interval);
  const ModifiedJulianDate start_epoch = state.epoch;
  double h = interval;
  double remaining = std::abs(interval);
  int attempts = 0;
  for (;;) {
    if (remaining <= SPAN_EPSILON) break;
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    if (++attempts > MAX_STEP_ATTEMPTS) return std::unexpected(collapse_error(ctx, state, h));
    const double step = remaining < std::abs(h) ? direction * remaining : h;
    // Each stage's epoch is read off the interval's start, not the last step's (rounded) end:
    // step after step the nanosecond roundings would add up, and a burn's last steps would then
    // run past its end, where the thrust stops, and shrink to nothing trying to resolve that.
    const double flown = direction * (std::abs(interval) - remaining);
    IntegrationState y5 = state;
    for (int i = 1; i < 7; ++i) {
      IntegrationState stage = runge_kutta_stage_state(state, k, i, step);
      stage.epoch = add_seconds(start_epoch, flown + tableau.c[i] * step);
      auto d = state_derivative(ctx, stage, burn);
      if (!d) return std::unexpected(std::move(d.error()));
      k[i] = *d;
      if (i == 6) y5 = stage;
    }
    double err = 0.0;
    for (int c = 0; c < 6; ++c) {
      double e = 0.0;
      for (int j = 0; j < 7; ++j) e += tableau.e[j] * (c < 3 ? k[j].velocity[c] : k[j].acceleration[c - 3]);
      e *= step;
      const double y0 = c < 3 ? state.position[c] : state.velocity[c - 3];
      const double y1 = c < 3 ? y5.position[c] : y5.velocity[c - 3];
      err = std::max(err, std::abs(e) / (atol + rtol * std::max(std::abs(y0), std::abs(y1))));
    }
    if (err <= 1.0) {
      state = y5;
      k[0] = k[6];
      remaining -= std::abs(step);
      // The last step is cut to what is left of the interval, which may be a fraction of a
      // nanosecond: the step it would suggest next is no collapse, the interval is flown.
      if (remaining <= SPAN_EPSILON) break;
    }
    const double factor = err <= 2.220446049250313e-16 ? 2.0 : std::clamp(0.9 * std::pow(err, -0.2), 0.2, 5.0);
    h = step * factor;
    if (std::abs(h) < MIN_ADAPTIVE_STEP) return std::unexpected(collapse_error(ctx, state, h));
  }
  // The sub-steps' nanosecond roundings must not shift the interval's end: Gauss-Jackson nodes
  // built from these intervals are spaced by exactly the interval.
  state.epoch = add_seconds(start_epoch, interval);
  carry.present = true;
  carry.derivative = k[0];
  return {};
}

namespace {

// A fixed step longer than the orbit allows can leave the orbit altogether: a Runge-Kutta 4 stage
// of a 240 s step from a 120 km orbit lies some 70 km lower, where drag is thousands of times
// stronger, and the combination of the stages then flings the satellite out with more energy than
// it started with. Drag and gravity never give a coasting satellite orbital energy, so a step that
// gains more than the other forces can supply cannot hold the orbit.
//
// The energy is the two-body plus J2 energy of the EGM96 field (TEME's pole stands in for the
// Earth's); what the rest of the force model (the field beyond J2, third bodies, radiation
// pressure, tides, and drag where a co-rotating atmosphere pushes a slow body) does to it is
// measured at the step's own stages, so only a gain none of them explains is refused. The
// tolerance, a thousandth of the potential at the step, covers the method's own error: sound
// steps from 90 s to 240 s, low orbit to high, gain under a hundred-thousandth of it, while a step
// that flings gains tenths of it and more.
constexpr double ENERGY_GAIN_TOLERANCE = 1e-3;

struct CentralField {
  double mu;
  double radius;
  double j2;
};

const CentralField& central_field() {
  static const CentralField field = [] {
    const bodies::GravityCoefficients& egm96 = bodies::egm96_coefficients();
    return CentralField{egm96.mu, egm96.radius, -egm96.c[2 * egm96.stride]};
  }();
  return field;
}

double orbital_energy(const Eigen::Vector3d& r, const Eigen::Vector3d& v) {
  const CentralField& f = central_field();
  const double n = r.norm();
  const double s2 = r.z() * r.z() / (n * n);
  return 0.5 * v.squaredNorm() - f.mu / n + f.mu * f.j2 * f.radius * f.radius / (n * n * n) * (1.5 * s2 - 0.5);
}

// Minus the gradient of the potential `orbital_energy` uses.
Eigen::Vector3d central_acceleration(const Eigen::Vector3d& r) {
  const CentralField& f = central_field();
  const double n = r.norm();
  const double z2 = r.z() * r.z() / (n * n);
  const double k = 1.5 * f.j2 * f.mu * f.radius * f.radius / std::pow(n, 5);
  return -f.mu / (n * n * n) * r +
         Eigen::Vector3d(k * r.x() * (5 * z2 - 1), k * r.y() * (5 * z2 - 1), k * r.z() * (5 * z2 - 3));
}

// The refusal of a coasting Runge-Kutta 4 step from `from` to `to` over h [s] whose stages are
// `stages` with derivatives `k` (weights 1, 2, 2, 1), when it gains orbital energy that no
// modelled force other than the central field and drag supplies. Gains are counted forward in
// time, so a backward step is held to the same rule read in the other direction.
std::optional<PropagationError> energy_gain_refusal(const ForceContext& ctx,
                                                    std::optional<IntegratorSettings>& drag_free,
                                                    const IntegrationState& from, const IntegrationState& to,
                                                    const IntegrationState (&stages)[4], const StateDerivative (&k)[4],
                                                    double h) {
  const double gain = (h < 0.0 ? -1.0 : 1.0) *
                      (orbital_energy(to.position, to.velocity) - orbital_energy(from.position, from.velocity));
  const double depth = central_field().mu / std::min(from.position.norm(), to.position.norm());
  const double tolerance = ENERGY_GAIN_TOLERANCE * depth;
  // NaN passes here: the non-finite state has its own error further on.
  if (!(gain > tolerance)) return std::nullopt;
  // Only now is the work of the other forces needed: the total acceleration without drag at
  // each stage tells drag's share from the rest.
  const bool drag = ctx.settings.force_model.include_drag;
  if (drag && !drag_free) {
    drag_free = ctx.settings;
    drag_free->force_model.include_drag = false;
  }
  constexpr double weights[4] = {1.0, 2.0, 2.0, 1.0};
  double supplied = 0.0;
  for (int i = 0; i < 4; ++i) {
    Eigen::Vector3d without_drag = k[i].acceleration;
    if (drag) {
      auto a = ctx.forces.acceleration(*drag_free, stages[i].epoch, stages[i].position, stages[i].velocity,
                                       ctx.properties, ctx.properties.mass);
      if (!a) return std::move(a.error());
      without_drag = *a;
    }
    const Eigen::Vector3d& v = k[i].velocity;
    const double others = (without_drag - central_acceleration(stages[i].position)).dot(v);
    const double pushed_by_air = std::max((k[i].acceleration - without_drag).dot(v), 0.0);
    supplied += weights[i] * (others + pushed_by_air);
  }
  supplied *= std::abs(h) / 6.0;
  if (!(gain > std::max(supplied, 0.0) + tolerance)) return std::nullopt;
  const double suggestion = default_integration_step_seconds(from.position, from.velocity, std::abs(h) / 2.0);
  return PropagationError{
      PropagationErrorKind::InvalidStepSize,
      fmt::format("{} (the Runge-Kutta 4 step from {} gains {} km^2/s^2 of orbital energy, of which drag and gravity "
                  "give none and the other forces {}: the step is too long to hold this orbit; try a step of {} s "
                  "or less)",
                  format_display(std::abs(h)), from.epoch, format_fixed(gain, 3), format_fixed(supplied, 3),
                  format_display(suggestion))};
}

}  // namespace

std::expected<IntegrationState, PropagationError> walk_fixed_step(const ForceContext& ctx, IntegrationState state,
                                                                  const FiniteBurn* burn, double span, double ceiling) {
  const double direction = signum(span);
  double remaining_signed = span;
  double remaining = std::abs(span);
  FsalCarry carry;
  std::optional<IntegratorSettings> drag_free;  // built on the first suspect step, if any
  while (remaining > SPAN_EPSILON) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    const double h = direction * std::min(remaining, ceiling);
    switch (ctx.settings.integrator_type) {
      case IntegratorType::RungeKutta4: {
        auto k1 = state_derivative(ctx, state, burn);
        if (!k1) return std::unexpected(std::move(k1.error()));
        const IntegrationState mid1{state.position + h / 2 * k1->velocity, state.velocity + h / 2 * k1->acceleration,
                                    add_seconds(state.epoch, h / 2)};
        auto k2 = state_derivative(ctx, mid1, burn);
        if (!k2) return std::unexpected(std::move(k2.error()));
        const IntegrationState mid2{state.position + h / 2 * k2->velocity, state.velocity + h / 2 * k2->acceleration,
                                    mid1.epoch};
        auto k3 = state_derivative(ctx, mid2, burn);
        if (!k3) return std::unexpected(std::move(k3.error()));
        const IntegrationState end{state.position + h * k3->velocity, state.velocity + h * k3->acceleration,
                                   add_seconds(state.epoch, h)};
        auto k4 = state_derivative(ctx, end, burn);
        if (!k4) return std::unexpected(std::move(k4.error()));
        const IntegrationState before = state;
        state.position += h / 6 * (k1->velocity + 2 * k2->velocity + 2 * k3->velocity + k4->velocity);
        state.velocity += h / 6 * (k1->acceleration + 2 * k2->acceleration + 2 * k3->acceleration + k4->acceleration);
        state.epoch = end.epoch;
        // Thrust gives energy by design; only a coast is held to the energy it can have.
        if (!burn) {
          const IntegrationState stages[4] = {before, mid1, mid2, end};
          const StateDerivative k[4] = {*k1, *k2, *k3, *k4};
          if (auto refusal = energy_gain_refusal(ctx, drag_free, before, state, stages, k, h))
            return std::unexpected(std::move(*refusal));
        }
        break;
      }
      case IntegratorType::DormandPrince54: {
        auto r = dormand_prince54_interval(ctx, state, burn, carry, h, ctx.settings.absolute_tolerance,
                                           ctx.settings.relative_tolerance);
        if (!r) return std::unexpected(std::move(r.error()));
        break;
      }
      default:
        return std::unexpected(PropagationError{
            PropagationErrorKind::Generic,
            "internal error: entered unreachable code: GaussJackson8 uses gauss_jackson8_propagate, not "
            "walk_fixed_step"});
    }
    remaining_signed -= h;
    remaining = std::abs(remaining_signed);
  }
  return state;
}

double default_integration_step_seconds(const Eigen::Vector3d& r, const Eigen::Vector3d& v, double ceiling) {
  const double mu = EGM96_MU;
  const double two_energy = v.squaredNorm() - 2.0 * mu / r.norm();
  const double h2 = r.cross(v).squaredNorm();
  double inner = 1.0 + two_energy * h2 / (mu * mu);
  if (std::isnan(inner)) inner = 0.0;
  const double e = std::sqrt(std::max(inner, 0.0));
  double rule = 15.0;
  if (!(e >= 0.1)) {
    const double a = -mu / two_energy;
    rule = a >= 30000.0 ? 240.0 : 30.0;
  }
  return std::isnan(ceiling) ? rule : std::min(rule, ceiling);
}

}  // namespace nv
