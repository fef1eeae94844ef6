#include "propagation/integrator/gauss_jackson8.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "math/hermite.hpp"
#include "parallel/cancel.hpp"
#include "propagation/integrator/epoch_math.hpp"

namespace nv {

namespace {

constexpr double EPOCH_SLACK = 1e-9;
// A step whose corrector moved the position by less than this fraction of the acceptance
// threshold counts as quiet; four quiet steps in a row allow doubling.
constexpr double QUIET_RATIO = 7.5886e-4;
constexpr int QUIET_STEPS = 4;
// A step at the smallest size whose corrector moved the position by more than this multiple of
// the acceptance threshold is not an integration step: it is flown by Dormand-Prince instead.
constexpr double FLOOR_REDO_RATIO = 1e3;
// Warm-start tolerance between the start state and the kept trajectory at its epoch: room for a
// round trip through another frame, far below any other orbit.
constexpr double WARM_POSITION_KM = 1e-6;
constexpr double WARM_VELOCITY_KM_S = 1e-9;

double signum(double x) { return x < 0.0 ? -1.0 : 1.0; }

// A dense flight longer than its table may hold: the span, the step it was taken at and the bound.
PropagationError walk_beyond_bound(double span, double step) {
  return {PropagationErrorKind::Generic,
          fmt::format("A dense flight of {} s at steps of {} s needs more than the limit of {} recorded states; "
                      "split the window",
                      format_display(std::abs(span)), format_display(step), MAX_WALK_SAMPLES)};
}

// Seconds from `earlier` to `later`, both of one integration and so of one time system.
double seconds(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  return (later - earlier).in_seconds();
}

// Whether t lies within the history's span in the direction of integration.
bool within(const Gj8History& history, const ModifiedJulianDate& t, double sigma) {
  const double from_oldest = seconds(t, history.oldest());
  const double from_newest = seconds(t, history.newest());
  if (sigma >= 0.0) return from_oldest >= -EPOCH_SLACK && from_newest <= EPOCH_SLACK;
  return from_newest >= -EPOCH_SLACK && from_oldest <= EPOCH_SLACK;
}

IntegrationState newest_state(const Gj8History& history) {
  return {history.positions[history.head], history.velocities[history.head], history.newest()};
}

bool reusable(const Gj8WarmStart& cache, const ForceContext& ctx, CorrectorForm form, const IntegrationState& start,
              double sigma) {
  const Gj8History& history = cache.history;
  if (cache.properties != ctx.properties || cache.corrector_form != form) return false;
  if (start.epoch.time_system() != history.newest().time_system()) return false;
  if (signum(history.step()) != sigma || !within(history, start.epoch, sigma)) return false;
  // Another state at an epoch inside the span is another trajectory: the kept one must not answer.
  const IntegrationState kept = gj8_history_state_at(history, start.epoch);
  return (kept.position - start.position).norm() <= WARM_POSITION_KM &&
         (kept.velocity - start.velocity).norm() <= WARM_VELOCITY_KM_S;
}

}  // namespace

const Gj8Coefficients& gj8_coefficients() {
  static const Gj8Coefficients coefficients{
      {1.5258793540564373, -2.5378053350970013, 5.894694664902998, -8.63183311287478, 8.496210868606703,
       -5.603129409171076, 2.382657627865961, -0.5921704144620812, 0.06549575617283951},
      {3.5899553571428573, -9.525206679894179, 18.054538690476193, -22.027752976190477, 17.379654431216935,
       -8.612127976190477, 2.4451636904761904, -0.30422453703703706},
      {0.0654957561728395, 0.936417548500882, -0.17995811287477953, 0.3930511463844797, -0.3793678350970018,
       0.24374559082892416, -0.10148589065255731, 0.02481040564373898, -0.0027086089065255733},
      {0.2948680004409171, 1.2310113536155203, -1.2689026675485011, 1.5419306657848326, -1.3869929453262788,
       0.8670464065255732, -0.3558239638447972, 0.08621968694885362, -0.00935653659611993}};
  return coefficients;
}

double Gj8History::step() const { return seconds(epochs[head], epochs[index(1)]); }

std::expected<Gj8History, PropagationError> gauss_jackson8_startup(const ForceContext& ctx,
                                                                   const IntegrationState& start,
                                                                   const FiniteBurn* burn, double h) {
  auto a0 = state_derivative(ctx, start, burn);
  if (!a0) return std::unexpected(std::move(a0.error()));
  Gj8History history;
  history.epochs[0] = start.epoch;
  history.positions[0] = start.position;
  history.velocities[0] = start.velocity;
  history.accelerations[0] = a0->acceleration;
  FsalCarry carry{true, *a0};
  IntegrationState y = start;
  const double atol = ctx.settings.absolute_tolerance * 0.01;
  const double rtol = ctx.settings.relative_tolerance * 0.01;
  for (int i = 1; i <= 8; ++i) {
    auto r = dormand_prince54_interval(ctx, y, burn, carry, h, atol, rtol);
    if (!r) return std::unexpected(std::move(r.error()));
    history.epochs[i] = y.epoch;
    history.positions[i] = y.position;
    history.velocities[i] = y.velocity;
    history.accelerations[i] = carry.derivative.acceleration;
  }
  history.head = 8;
  return history;
}

IntegrationState gj8_history_state_at(const Gj8History& history, const ModifiedJulianDate& epoch) {
  for (std::size_t back = 0; back < 8; ++back) {
    const std::size_t right = history.index(back);
    const std::size_t left = history.index(back + 1);
    const double length = seconds(history.epochs[right], history.epochs[left]);
    const double s = seconds(epoch, history.epochs[left]) / length;
    if (s >= -EPOCH_SLACK && s <= 1.0 + EPOCH_SLACK) {
      const math::HermiteEndpoint a{history.positions[left], history.velocities[left], history.accelerations[left]};
      const math::HermiteEndpoint b{history.positions[right], history.velocities[right], history.accelerations[right]};
      const auto state = math::quintic_hermite_state(a, b, length, std::clamp(s, 0.0, 1.0));
      return {state.position, state.velocity, epoch};
    }
  }
  return {history.positions[history.head], history.velocities[history.head], epoch};
}

Gj8StepResult gauss_jackson8_step(const ForceContext& ctx, CorrectorForm form, Gj8History& history, double& h,
                                  const FiniteBurn* burn, double h_min) {
  const auto& k = gj8_coefficients();
  Gj8StepResult result;
  const ModifiedJulianDate t = add_seconds(history.newest(), h);
  const std::size_t n0 = history.index(0);
  const std::size_t n1 = history.index(1);

  Eigen::Vector3d sum_s = Eigen::Vector3d::Zero();
  Eigen::Vector3d sum_ab = Eigen::Vector3d::Zero();
  for (std::size_t j = 0; j < 9; ++j) sum_s += k.stormer[j] * history.accelerations[history.index(j)];
  for (std::size_t j = 0; j < 8; ++j) sum_ab += k.adams_bashforth[j] * history.accelerations[history.index(j)];
  const Eigen::Vector3d base = 2.0 * history.positions[n0] - history.positions[n1];
  const Eigen::Vector3d r_p = base + h * h * sum_s;
  const Eigen::Vector3d v_p = history.velocities[n0] + h * sum_ab;

  auto a_p = state_derivative(ctx, {r_p, v_p, t}, burn);
  if (!a_p) {
    result.error = std::move(a_p.error());
    return result;
  }
  Eigen::Vector3d sum_c = k.cowell[0] * a_p->acceleration;
  Eigen::Vector3d sum_am = k.adams_moulton[0] * a_p->acceleration;
  for (std::size_t j = 1; j < 9; ++j) {
    sum_c += k.cowell[j] * history.accelerations[history.index(j - 1)];
    sum_am += k.adams_moulton[j] * history.accelerations[history.index(j - 1)];
  }
  const Eigen::Vector3d r_c = base + h * h * sum_c;
  const Eigen::Vector3d v_c = history.velocities[n0] + h * sum_am;

  Eigen::Vector3d acceleration = a_p->acceleration;
  if (form == CorrectorForm::Pece) {
    auto a_c = state_derivative(ctx, {r_c, v_c, t}, burn);
    if (!a_c) {
      result.error = std::move(a_c.error());
      return result;
    }
    acceleration = a_c->acceleration;
  }
  const double s = (r_c - r_p).norm();
  const double r = 1e-7 * r_c.norm();
  // A NaN anywhere accepts: the driver reports the non-finite state rather than looping here.
  if (!(s > r) || !(std::abs(h) > h_min)) {
    Eigen::Vector3d r_new = r_c, v_new = v_c;
    if (s > FLOOR_REDO_RATIO * r) {
      // Even the smallest step is far off: the forces are too stiff for a multistep method (a
      // body falling into the lower atmosphere, where drag stops it within a second). Taken as
      // it is, the step flings the body away at thousands of km/s; the adaptive Dormand-Prince
      // interval flies it instead, down to the surface where the flight stops.
      IntegrationState y = newest_state(history);
      FsalCarry carry{true, {history.velocities[n0], history.accelerations[n0]}};
      auto redone = dormand_prince54_interval(ctx, y, burn, carry, h, ctx.settings.absolute_tolerance * 0.01,
                                              ctx.settings.relative_tolerance * 0.01);
      if (!redone) {
        result.error = std::move(redone.error());
        return result;
      }
      r_new = y.position;
      v_new = y.velocity;
      acceleration = carry.derivative.acceleration;
    }
    history.head = (history.head + 1) % 9;
    history.epochs[history.head] = t;
    history.accelerations[history.head] = acceleration;
    history.positions[history.head] = r_new;
    history.velocities[history.head] = v_new;
    result.outcome = Gj8StepOutcome::Accepted;
    result.position = r_new;
    result.velocity = v_new;
    result.acceleration = acceleration;
    result.corrector_difference = s;
    result.threshold = r;
    result.epoch = t;
    return result;
  }

  const double halved = signum(h) * std::max(std::abs(h) / 2.0, h_min);
  if (std::abs(halved - h / 2.0) <= std::abs(h) * 1e-12) {
    // Halving exactly: the new nodes are the old trajectory at half spacing.
    Gj8History rebuilt;
    rebuilt.head = 8;
    rebuilt.epochs[8] = history.newest();
    rebuilt.positions[8] = history.positions[n0];
    rebuilt.velocities[8] = history.velocities[n0];
    rebuilt.accelerations[8] = history.accelerations[n0];
    for (int back = 1; back <= 8; ++back) {
      IntegrationState node = gj8_history_state_at(history, add_seconds(history.newest(), -back * halved));
      auto a = state_derivative(ctx, node, burn);
      if (!a) {
        result.error = std::move(a.error());
        return result;
      }
      rebuilt.epochs[8 - back] = node.epoch;
      rebuilt.positions[8 - back] = node.position;
      rebuilt.velocities[8 - back] = node.velocity;
      rebuilt.accelerations[8 - back] = a->acceleration;
    }
    history = rebuilt;
  } else {
    auto restarted = gauss_jackson8_startup(ctx, newest_state(history), burn, halved);
    if (!restarted) {
      result.error = std::move(restarted.error());
      return result;
    }
    history = *restarted;
  }
  h = halved;
  result.outcome = Gj8StepOutcome::Restarted;
  return result;
}

std::expected<IntegrationState, PropagationError> gauss_jackson8_propagate(const ForceContext& ctx, CorrectorForm form,
                                                                           std::optional<Gj8WarmStart>& cache,
                                                                           const IntegrationState& start,
                                                                           const FiniteBurn* burn, double span) {
  const double sigma = signum(span);
  const ModifiedJulianDate target = add_seconds(start.epoch, span);
  const double ceiling = std::abs(ctx.settings.step_size);
  const double h0 = default_integration_step_seconds(start.position, start.velocity, ceiling);
  const double h_min = std::max(ceiling / 64.0, 1.0);

  Gj8History history;
  double h;
  // A warm start taken for this run goes back when the run is stopped, so that a propagation
  // interrupted by Ctrl-C leaves the integrator as it found it; any other failure drops it.
  std::optional<Gj8WarmStart> taken;
  if (cache && reusable(*cache, ctx, form, start, sigma)) {
    history = cache->history;
    taken = std::move(cache);
    cache.reset();
    h = history.step();
  } else {
    h = sigma * h0;
    auto fresh = gauss_jackson8_startup(ctx, start, burn, h);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    history = *fresh;
  }

  const auto failed = [&](PropagationError error) -> std::expected<IntegrationState, PropagationError> {
    if (error.kind == PropagationErrorKind::Interrupted && taken) cache = std::move(taken);
    return std::unexpected(std::move(error));
  };
  int quiet = 0;
  for (;;) {
    if (parallel::stop_requested()) return failed(PropagationError::interrupted());
    if (within(history, target, sigma)) {
      IntegrationState result = gj8_history_state_at(history, target);
      cache = Gj8WarmStart{history, ctx.properties, form};
      return result;
    }
    Gj8StepResult step = gauss_jackson8_step(ctx, form, history, h, burn, h_min);
    if (step.outcome == Gj8StepOutcome::Failed) return failed(std::move(*step.error));
    if (step.outcome == Gj8StepOutcome::Restarted) {
      quiet = 0;
      continue;
    }
    if (within(history, target, sigma)) continue;
    quiet =
        step.corrector_difference / std::max(step.threshold, 2.2250738585072014e-308) <= QUIET_RATIO ? quiet + 1 : 0;
    if (quiet >= QUIET_STEPS && 2.0 * std::abs(h) <= h0 + 1e-9) {
      h = sigma * std::min(2.0 * std::abs(h), h0);
      auto doubled = gauss_jackson8_startup(ctx, newest_state(history), burn, h);
      if (!doubled) return failed(std::move(doubled.error()));
      history = *doubled;
      quiet = 0;
    }
  }
}

std::expected<void, PropagationError> gauss_jackson8_walk(const ForceContext& ctx, CorrectorForm form,
                                                          const ModifiedJulianDate& edge, const IntegrationState& start,
                                                          double step_magnitude, bool backward, WalkOutput& out,
                                                          bool with_startup) {
  const double h_start = backward ? -step_magnitude : step_magnitude;
  const double h_min = std::max(std::abs(ctx.settings.step_size) / 64.0, 1.0);
  auto span = seconds_between(edge, start.epoch);
  if (!span) return std::unexpected(std::move(span.error()));
  if (!(step_magnitude > 0.0) || !std::isfinite(step_magnitude)) return std::unexpected(invalid_step_size(h_start));
  // Room for the walk at the step it starts with; a walk that needs more than MAX_WALK_SAMPLES
  // is refused before any step when even that step cannot cover the span within the bound, and
  // otherwise when its steps shrink so far that it reaches the bound.
  const double nominal = std::ceil(std::abs(*span) / step_magnitude) + 9.0;
  if (!(out.size() + nominal <= static_cast<double>(MAX_WALK_SAMPLES)))
    return std::unexpected(walk_beyond_bound(*span, step_magnitude));
  out.reserve_more(static_cast<std::size_t>(nominal));
  const ModifiedJulianDate edge_here = add_seconds(start.epoch, *span);
  auto history = gauss_jackson8_startup(ctx, start, nullptr, h_start);
  if (!history) return std::unexpected(std::move(history.error()));
  const auto reached = [&](const ModifiedJulianDate& epoch) {
    const double m = seconds(edge_here, epoch);
    return backward ? m >= -EPOCH_SLACK : m <= EPOCH_SLACK;
  };
  for (std::size_t node = 1; with_startup && node <= 8; ++node) {
    if (reached(history->epochs[node - 1])) return {};
    out.push_back(CartesianState{history->epochs[node], CartesianVector::from_eigen(history->positions[node]),
                                 CartesianVector::from_eigen(history->velocities[node]),
                                 CartesianVector::from_eigen(history->accelerations[node]), ReferenceFrame::TEME});
  }
  double h = h_start;
  for (;;) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    if (reached(history->newest())) return {};
    Gj8StepResult step = gauss_jackson8_step(ctx, form, *history, h, nullptr, h_min);
    if (step.outcome == Gj8StepOutcome::Failed) return std::unexpected(std::move(*step.error));
    if (step.outcome == Gj8StepOutcome::Accepted) {
      if (out.size() >= MAX_WALK_SAMPLES) return std::unexpected(walk_beyond_bound(*span, std::abs(h)));
      // The corrected state is evaluated only by the next step: no table keeps it unchecked.
      if (auto unusable = flight_state_error(step.epoch, step.position, step.velocity))
        return std::unexpected(std::move(*unusable));
      out.push_back(CartesianState{step.epoch, CartesianVector::from_eigen(step.position),
                                   CartesianVector::from_eigen(step.velocity),
                                   CartesianVector::from_eigen(step.acceleration), ReferenceFrame::TEME});
    }
  }
}

}  // namespace nv
