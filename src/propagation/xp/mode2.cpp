/*
 * Produces a satellite state at a time from epoch by stepping the mean elements outward, storing
 * each step as a row, and interpolating between the two rows around the target. state_at_minutes
 * tries the stored rows first, then xp_cache_advance extends them in windows through
 * xp_mode2_integrate. Either way sandpred interpolates, adds the periodic corrections and forms
 * position and velocity. Forward and backward time have separate tables, each a main and an
 * auxiliary one whose row numbers must match. sandpred and xp_cache_lookup return Earth radii and
 * theory velocity units, while xp_mode2_integrate returns kilometres.
 */
#include "propagation/xp/mode2.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string>

#include "log/log.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/ls_rp.hpp"
#include "propagation/xp/rp.hpp"

namespace nv::xp {
namespace {

// Decides on the exponent bits, not on a tolerance. It chooses the path wherever a time difference
// or agom counts as zero.
bool negligible(double x) { return !exponent_bits_set(x); }

constexpr const char* PREDICTOR_TARGET = "norvane::propagation::xp::predictor";

// Needs six values. A main row holds the elements in 0 to 5, their rates in 6 to 11 and the time
// in minutes in 12, so a span starting at 6 yields the rates.
std::array<double, 6> elements_of(std::span<const double> row) {
  std::array<double, 6> y;
  std::copy_n(row.begin(), 6, y.begin());
  return y;
}

// Mean Keplerian elements with M, node and argument of perigee in [0, 2π).
Kep mean_keplerian(const XpState& y) {
  Kep k = eqnx2kep(y, KE);
  const double varpi = k[4] + k[5];
  if (std::abs(varpi) > PI && k[1] >= 1) k[3] = y[5] - (varpi - PI * (varpi > 0 ? 1 : -1));
  k[3] = wrap_two_pi(k[3]);
  k[4] = wrap_two_pi(k[4]);
  k[5] = wrap_two_pi(k[5]);
  return k;
}

// Code of a state whose elements cannot give an orbit, or 0.
int element_checks(double n, const Kep& k) {
  // The order fixes which code a state with several defects reports: n not positive and e = 1.2
  // together give 9, not 4.
  if (n <= 1e-12) return 9;
  if (std::abs(k[3]) > 1e10) return 6;
  if (k[1] >= 1) return 4;
  return 0;
}

// [Δn, Δe, Δi, e Δvarpi, sin i Δnode, ΔL] as corrections of the equinoctial elements.
XpState to_equinoctial(const Kep& k, const RateVector& d) {
  // The equinoctial state is [n, tan(i/2) sin node, tan(i/2) cos node, e cos varpi, e sin varpi,
  // L]. The input carries e Δvarpi and sin i Δnode, so nothing is divided by e or sin i. For node
  // = 0, Δi goes wholly into slot 2, scaled by 1 / (1 + cos i).
  const double node = k[4], varpi = k[4] + k[5];
  const double f = 1 / (1 + std::cos(k[2]));
  const double sn = std::sin(node), cn = std::cos(node), sv = std::sin(varpi), cv = std::cos(varpi);
  return {d[0], f * (d[2] * sn + d[4] * cn), f * (d[2] * cn - d[4] * sn), d[1] * cv - d[3] * sv, d[1] * sv + d[3] * cv,
          d[5]};
}

// Compares the perigee radius with one Earth radius: a = 1.05 with e = 0.1 gives 0.945 and counts
// as decaying. This is a status, not an error, so a point is still returned.
std::uint8_t decay_status(const Kep& k) { return k[0] * (1 - k[1]) < 1 ? STATUS_DECAYING : 0; }

// The wording of the derivative errors decides the code, so rewording those messages changes it.
// Codes 4 and 9 mean the same as in element_checks; other text, including an empty message, gives
// 97.
int code_of_text(const std::string& text) {
  if (text.find("hyperbolic") != std::string::npos) return 4;
  if (text.find("mean-motion negative") != std::string::npos) return 9;
  return 97;
}

}  // namespace

PredictorSettings predictor_settings(const SGP4XP& xp) {
  return {xp.epoch_ds50, xp.earth_radius_km, xp.agom, xp.ls_mode};
}

// Short-periodic corrections from the Earth's oblateness, as [r, Δr, Δi, Δu, Δ(r'), Δ(r u'),
// Δnode], lengths in Earth radii and rates per minute. No term depends on the node. Expects the
// mean anomaly in [0, 2π) and e below 1.
std::array<double, 7> sandper_bridge(const Kep& kep, double sin_nu, double cos_nu, double beta) {
  const auto [a, e, inc, m, node, w] = kep;
  (void)node;
  const double n = KE / (a * std::sqrt(a));
  const double p = a * (1 - e * e);
  const double c = std::cos(inc), s = std::sin(inc), c2 = c * c;
  const double t = 0.0002706566708882875 / p, t2 = t / p;
  // Must lie in the same range as the mean anomaly, because lambda below takes their difference.
  // For e = 0 and M = 4, a bare atan2 would give -2.283 and put a false 2π into Δu and Δnode.
  const double nu = wrap_two_pi(std::atan2(sin_nu, cos_nu));
  const double u = w + nu;
  const double r = p / (1 + e * cos_nu), rho = a / r, f = 1 / (1 + beta);
  const double lambda = nu - m + e * sin_nu;
  const double c3 = 3 * c2 - 1;
  const double s2u = std::sin(2 * u), c2u = std::cos(2 * u);
  const double dr = t * ((1 - c2) * c2u - c3 * (2 / (beta * rho) + 1 + f * e * cos_nu));
  // Common to the inclination and the transverse velocity corrections, which must change together.
  const double kk = t2 * (3 * c2u + e * (3 * std::cos(w + u) + std::cos(2 * u + nu)));
  const double di = s * c * kk;
  const double du = t2 * (e * ((2 - 5 * c2) * std::sin(w + u) - c2 * std::sin(2 * u + nu)) + 0.5 * (1 - 7 * c2) * s2u -
                          3 * (1 - 5 * c2) * lambda + (cos_nu + f * e) * (1 - beta) * c3 * sin_nu);
  const double drdot = beta * ((1 / (beta * (1 - e * e)) + f * rho * rho) * c3 * t * e * n * sin_nu -
                               2 * rho * rho * n * t * (1 - c2) * s2u);
  const double drnudot = beta * (a * n * rho * s * s * kk - rho * rho * n * dr);
  const double dnode = -c * t2 * (6 * lambda - 3 * s2u - e * (std::sin(2 * u + nu) + 3 * std::sin(w + u)));
  return {r, dr, di, du, drdot, drnudot, dnode};
}

// Interpolates the mean elements at target, adds third-body and radiation-pressure periodics, then
// the oblateness corrections, and builds the state. interval is passed separately because callers
// may give the refinement step instead of the rows' distance. An error is an integer code that
// xp_integration_error can word.
std::expected<XpPoint, int> sandpred(std::span<const double> left, std::span<const double> right, double target,
                                     double interval, const PredictorSettings& set) {
  if (left.size() < 13 || right.size() < 13) return std::unexpected(97);
  XpState y;
  const double tr = left[12], tq = right[12];
  // An exact hit takes the right row as stored. It also covers a bracket whose two rows are the
  // same, where interval is 0 and the division below would fail.
  if (negligible(target - tq)) {
    y = elements_of(right);
  } else {
    // Cubic Hermite interpolation with the stored rates; linear when that loses the orbit.
    const double x = (target - tr) / interval, xm = x - 1;
    // 1 - h00 is the right row's weight, and the rates are multiplied by interval because x is a
    // fraction. Halfway, x = 0.5 gives h00 = 0.5, h10 = 0.125 and h11 = -0.125.
    const double h00 = xm * xm * (2 * x + 1), h10 = x * xm * xm, h11 = x * x * xm;
    for (int k = 0; k < 6; ++k)
      y[k] = left[k] * h00 + left[6 + k] * interval * h10 + right[k] * (1 - h00) + right[6 + k] * interval * h11;
    // Written as a negated comparison so that a NaN mean motion also takes the linear path.
    if (!(y[0] > 0))
      for (int k = 0; k < 6; ++k) y[k] = left[k] + (right[k] - left[k]) * x;
  }
  LsData ls{};
  // The series is skipped only when neither correction below will read it; ls then stays zero.
  // Minutes become days through 1440.
  if (!(set.ls_mode == 3 && negligible(set.agom)))
    ls = getlsdata(set.epoch_ds50 + target / 1440.0, set.earth_radius_km);

  Kep kep = mean_keplerian(y);
  if (int code = element_checks(y[0], kep)) return std::unexpected(code);
  const double ea = finde(kep[1], kep[3]).eccentric_anomaly;
  // Taken from the mean elements before the periodic corrections, so a short oscillation of the
  // perigee does not change the status.
  const std::uint8_t status = decay_status(kep);
  // Formatted only at the trace level: every state query passes here.
  const bool tracing = log::enabled(log::Level::Trace);
  if (tracing)
    log::emit(log::Level::Trace, PREDICTOR_TARGET,
              fmt::format("xp_mode2_prels target_t={:.15f} n={:.15f} phase={:.15f} kep=[{:.15f}] eqnx=[{:.15f}] "
                          "ls=[{:.15f}]",
                          target, y[0], wrap_two_pi(ea), fmt::join(kep, ","), fmt::join(y, ","), fmt::join(ls, ",")));

  // Both corrections are computed from the uncorrected y, kep and ea and only summed here, so
  // neither sees the other's effect and their order does not matter.
  XpState corrected = y;
  if (set.ls_mode != 3) {
    const XpState d = to_equinoctial(kep, lsper(kep, y[0], ls, ea));
    if (tracing)
      log::emit(log::Level::Trace, PREDICTOR_TARGET,
                fmt::format("xp_mode2_ls target_t={:.15f} ls=[{:.15f}]", target, fmt::join(d, ",")));
    for (int k = 0; k < 6; ++k) corrected[k] += d[k];
  }
  if (!negligible(set.agom)) {
    // radper orders its displacements [ΔL, Δn, Δchi, Δpsi, Δaf, Δag].
    const auto d = radper(kep, ls, y[0], set.agom, ea);
    if (tracing)
      log::emit(log::Level::Trace, PREDICTOR_TARGET,
                fmt::format("xp_mode2_rp target_t={:.15f} rp=[{:.15f}]", target, fmt::join(d, ",")));
    corrected[0] += d[1];
    // Slots 1 to 4 of the state take d[2] to d[5], since the radiation-pressure array starts with
    // ΔL.
    for (int k = 1; k < 5; ++k) corrected[k] += d[k + 1];
    corrected[5] += d[0];
  }

  // The corrections can push an orbit past e = 1, so the checks run again, and Kepler's equation
  // is solved again for the corrected elements.
  const Kep ck = mean_keplerian(corrected);
  if (int code = element_checks(corrected[0], ck)) return std::unexpected(code);
  const auto sol = finde(ck[1], ck[3]);
  const double e = ck[1], beta = std::sqrt(1 - e * e);
  const double sin_nu = beta * std::sin(sol.eccentric_anomaly) / sol.one_minus_e_cos_e;
  const double cos_nu = (std::cos(sol.eccentric_anomaly) - e) / sol.one_minus_e_cos_e;
  const auto [r, dr, di, du, drdot, drnudot, dnode] = sandper_bridge(ck, sin_nu, cos_nu, beta);
  const double nu = wrap_two_pi(std::atan2(sin_nu, cos_nu));
  const double node = ck[4] + dnode;
  const double u = wrap_two_pi(nu + ck[5] + du);
  const double inc = ck[2] + di;
  const double rr = r + dr;
  // The oblateness correction can exceed the radius itself for a degenerate orbit; code 7 stops it
  // before a direction is scaled by a negative length.
  if (rr <= 0) return std::unexpected(7);
  const double n = corrected[0], a = ck[0];
  // Dividing by KE gives theory velocity units: a circular orbit at a = 1 has n = KE and so speed
  // 1.
  const double rdot = (e * a * n * sin_nu / beta + drdot) / KE;
  const double rnudot = (n * a * a * beta / r + drnudot) / KE;
  const double su = std::sin(u), cu = std::cos(u), so = std::sin(node), co = std::cos(node);
  const double si = std::sin(inc), ci = std::cos(inc);
  // uv is the radial unit vector and vv the transverse one, 90° ahead in the orbital plane, so
  // velocity is the sum of their two components.
  const std::array<double, 3> uv{cu * co - su * ci * so, cu * so + su * ci * co, su * si};
  const std::array<double, 3> vv{-su * co - cu * ci * so, cu * ci * co - su * so, cu * si};
  XpPoint out;
  out.status = status;
  for (int k = 0; k < 3; ++k) {
    out.position[k] = rr * uv[k];
    out.velocity[k] = rdot * uv[k] + rnudot * vv[k];
  }
  return out;
}

// Advances one row by h minutes, negative for backward time, and returns the new main and
// auxiliary rows. The step taken may be shorter than h, so the caller must read the reached time
// from main[12].
std::expected<Mode1Step, int> xp_mode1_step(double h, std::span<const double> main, std::span<const double> aux,
                                            XpDerivEnv& env) {
  auto attempt = [&](double step) -> std::expected<Mode1Step, int> {
    // Cleared on each attempt; otherwise the failure of the first would also fail the retry.
    env.error_flag = 0;
    env.error.reset();
    const double t0 = main[12];
    StepInput in{elements_of(main), elements_of(main.subspan(6)), t0};
    const XpState y = newrk4(step, in, env);
    const double t1 = t0 + step;
    XpState rates{};
    // Rates at the new point complete the row: sandpred's Hermite formula and the next step both
    // read them. They are not evaluated once the step itself has raised the error flag.
    if (!env.error_flag) rates = xp_derivs_into(env, y, t1);
    if (env.error_flag) return std::unexpected(code_of_text(env.error ? env.error->message() : std::string()));
    Mode1Step out;
    std::copy(y.begin(), y.end(), out.main.begin());
    std::copy(rates.begin(), rates.end(), out.main.begin() + 6);
    out.main[12] = t1;
    // The auxiliary row follows the seed's layout: the elements in three groups with the
    // eccentricity after the second and third, and the step's last drag and radiation-pressure
    // terms in their slots.
    std::copy_n(aux.begin(), std::min<std::size_t>(aux.size(), ROW_STRIDE), out.aux.begin());
    const double e = std::sqrt(y[3] * y[3] + y[4] * y[4]);
    for (int k = 0; k < 6; ++k) out.aux[k] = out.aux[13 + k] = out.aux[27 + k] = y[k];
    out.aux[19] = out.aux[33] = e;
    if (env.context.rp_on) std::copy(env.rp_rates.begin(), env.rp_rates.end(), out.aux.begin() + 22);
    if (env.context.drag_on) std::copy_n(env.drag_rates.begin(), ROW_STRIDE - 36, out.aux.begin() + 36);
    // Converting to a Keplerian orbit needs a positive mean motion; otherwise the status keeps its
    // initial value.
    if (y[0] > 0) out.status = decay_status(eqnx2kep(y, KE));
    return out;
  };
  auto r = attempt(h);
  // One retry in the same direction with 90 minutes: h = -200 is tried again as -90, while a
  // failed step of 90 minutes or less is reported at once.
  if (!r && std::abs(h) > 90) r = attempt(std::copysign(90.0, h));
  return r;
}

// Code 0 is also worded here: it means that no point came out although no step failed, as when no
// bracket is found.
PropagationError xp_integration_error(int code, double tsince) {
  std::string text;
  if (code == CODE_ROW_CAP) {
    const std::uint64_t budget = xp_budget_bytes();
    text = fmt::format(
        "integration cache hit the {}-byte memory budget (~{} rows) reaching {:.0f} min from epoch; the epoch gap "
        "is too large for the budget. Use a fresher elset, or raise NORVANE_XP_CACHE_BUDGET_BYTES / configs.toml "
        "`xp_cache_budget_bytes`",
        budget, xp_row_cap(budget), tsince);
  } else if (code == CODE_NON_FINITE_STEP) {
    text = "integration produced a non-finite step (degenerate mean motion); orbit may be decayed";
  } else if (code == 0) {
    text = "integration did not produce a Mode 2 state";
  } else {
    text = "integration failed with error code " + std::to_string(code);
  }
  return {PropagationErrorKind::InvalidXPState, std::move(text)};
}

// lo and hi are both included, hence the + 1. Callers number rows from 1, so the count is also the
// number of the last row.
std::int64_t stored_rows(const IntegDataStore& store) { return store.empty() ? 0 : store.hi - store.lo + 1; }

namespace {

struct Bracket {
  std::int64_t left, right;
};

// Rows 1..count of `rows` hold times growing outward in |t|.
std::optional<Bracket> bracket_rows(const IntegDataStore& rows, std::int64_t count, double tsince) {
  // Row 1 stands on both sides, which makes the interval zero and relies on sandpred's exact-hit
  // path.
  if (negligible(tsince)) return Bracket{1, 1};
  const double target = std::abs(tsince);
  std::int64_t lo = 0, hi = count;
  // Rows up to lo lie before the target, and hi is the first candidate at or beyond it. Times 0,
  // 200 and 400 with target 250 move lo to 1, then 2, leaving rows 2 and 3. Callers rule out
  // targets past the last row.
  while (hi - lo > 1 && lo != hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    auto row = retrieveintegdata(mid, rows);
    const double tm = row ? std::abs((*row)[12]) : 0.0;
    if (tm < target)
      lo = mid;
    else
      hi = mid;
  }
  if (hi == 0) return std::nullopt;
  return Bracket{hi == 1 ? 1 : hi - 1, hi};
}

double row_time(const IntegDataStore& rows, std::int64_t r) {
  auto row = retrieveintegdata(r, rows);
  return row ? (*row)[12] : 0.0;
}

// The step of the Mode 1 rule from a row with mean motion n.
double mode1_step(std::int32_t ls_mode, double n) { return ls_mode == 3 ? 95.0 : 4 * PI / n; }

}  // namespace

// Works on copies of the direction's tables, extends them when the target lies beyond the last
// row, evaluates the bracket and stores the copies back. A decaying result is evaluated again at
// the refinement step. The returned point is in kilometres and kilometres per second.
std::expected<XpPoint, PropagationError> xp_mode2_integrate(SGP4XP& xp, double tsince) {
  const double s = tsince >= 0 ? 1.0 : -1.0;
  const bool forward = tsince >= 0;
  const std::uint64_t cap = xp_row_cap(xp_budget_bytes());
  const PredictorSettings settings = predictor_settings(xp);

  auto& main_store = forward ? xp.forward_rows : xp.backward_rows;
  auto& aux_store = forward ? xp.forward_aux_rows : xp.backward_aux_rows;
  const std::int64_t persistent = main_store ? stored_rows(*main_store) : 0;

  // Refuse a target that the fixed step cannot reach within the row cap before any table is
  // copied or grown: the estimate uses the last row's step, which the slowly varying mean motion
  // keeps close to every later step.
  if (persistent > 0) {
    auto last = retrieveintegdata(persistent, *main_store);
    if (last) {
      const double gap = std::abs(tsince) - std::abs((*last)[12]);
      const double h = mode1_step(xp.ls_mode, (*last)[0]);
      // With a cap of 1000 and 10 stored rows, 990 more fit, and a target 991 or more steps away
      // is refused. A step that is not finite and positive passes here and is reported by the
      // integration loop.
      if (gap > 0 && std::isfinite(h) && h > 0 &&
          gap / h >= static_cast<double>(cap) - static_cast<double>(persistent) + 1)
        return std::unexpected(xp_integration_error(CODE_ROW_CAP, tsince));
    }
  }

  // Working copies, seeded when a table is empty. The integration never writes a persistent
  // table in place: it replaces the direction's pair at the end, so a copy of the propagator
  // that still holds the old tables keeps them unchanged.
  IntegDataStore rows = persistent > 0 ? *main_store : *single_row_store(*xp.seed_row);
  std::int64_t count = persistent > 0 ? persistent : 1;
  IntegDataStore aux = aux_store && stored_rows(*aux_store) > 0
                           ? *aux_store
                           : *single_row_store(std::span<const double>(*xp.seed_aux_row).first(ROW_STRIDE));

  XpDerivEnv env;
  // The context is moved out of xp for the length of the call, so from here on each exit must go
  // through finish, which moves it back.
  env.context = std::move(xp.force_context);
  const auto finish = [&](int code, std::optional<XpPoint> point) -> std::expected<XpPoint, PropagationError> {
    xp.force_context = std::move(env.context);
    // Rows gained before a failed step are kept, so a later call resumes from them. Only a table
    // failure leaves the old pair in place. A retained_rows of -1 converts to the largest 64-bit
    // count, which sets no practical limit.
    if (code != CODE_STORE_FAILED) {
      const std::uint64_t keep = static_cast<std::uint64_t>(xp.retained_rows);
      main_store = std::make_shared<IntegDataStore>(integdata_keep_tail(rows, count, keep));
      aux_store = std::make_shared<IntegDataStore>(integdata_keep_tail(aux, count, keep));
    }
    if (code != 0 || !point) return std::unexpected(xp_integration_error(code, tsince));
    XpPoint km = *point;
    for (int k = 0; k < 3; ++k) {
      km.position[k] *= xp.earth_radius_km;
      km.velocity[k] *= VELOCITY_UNIT_KM_S;
    }
    return km;
  };

  // Steps outward to the target; once a step sees the perigee under the surface, 30-minute
  // steps follow so the decay is resolved.
  bool refine = false;
  double last_h = 0;
  auto integrate_to_target = [&]() -> int {
    while (std::abs(row_time(rows, count)) < std::abs(tsince)) {
      if (static_cast<std::uint64_t>(count) >= cap) return CODE_ROW_CAP;
      auto last = retrieveintegdata(count, rows);
      auto last_aux = retrieveintegdata(count, aux);
      if (!last || !last_aux) return CODE_STORE_FAILED;
      // The usual step is two revolutions: n = 0.0628 rad/min gives about 200 minutes. h stays
      // positive here, and s gives it its direction in the call below.
      const double h = refine ? REFINEMENT_STEP_MIN : mode1_step(xp.ls_mode, (*last)[0]);
      if (!std::isfinite(h) || !(h > 0)) return CODE_NON_FINITE_STEP;
      auto step = xp_mode1_step(s * h, *last, *last_aux, env);
      if (!step) return step.error();
      if (!std::isfinite(step->main[12])) return CODE_NON_FINITE_STEP;
      // The coarse step is dropped unsaved and repeated from the same row with the short step. The
      // flag stays set, so later steps are short too.
      if (step->status == STATUS_DECAYING && h > REFINEMENT_STEP_MIN && !refine) {
        refine = true;
        continue;
      }
      if (!saveintegdata(step->main, count + 1, rows) || !saveintegdata(step->aux, count + 1, aux))
        return CODE_STORE_FAILED;
      // Advanced only after both tables accepted the row, which keeps their numbering aligned.
      ++count;
      last_h = h;
    }
    return 0;
  };

  const bool inside = std::abs(tsince) <= std::abs(row_time(rows, count));
  if (!inside)
    if (int code = integrate_to_target()) return finish(code, std::nullopt);

  auto evaluate = [&](const Bracket& b, double interval) -> std::expected<XpPoint, int> {
    auto l = retrieveintegdata(b.left, rows);
    auto r = retrieveintegdata(b.right, rows);
    if (!l || !r) return std::unexpected(CODE_STORE_FAILED);
    return sandpred(*l, *r, tsince, interval, settings);
  };
  // After integrating, the loop has stopped at the first row reaching the target, so the last two
  // rows enclose it and no search is needed.
  Bracket b{count > 1 ? count - 1 : 1, count};
  if (inside) {
    auto found = bracket_rows(rows, count, tsince);
    if (!found) return finish(0, std::nullopt);
    b = *found;
  }
  // Signed, and negative for backward time, so the fraction stays positive: rows at -200 and -400
  // with target -250 give -50 / -200 = 0.25.
  const double width = row_time(rows, b.right) - row_time(rows, b.left);
  auto point = evaluate(b, width);
  if (!point) return finish(point.error(), std::nullopt);
  if (point->status == STATUS_DECAYING) {
    if (inside && std::abs(width) > REFINEMENT_STEP_MIN) {
      // No new rows are integrated here; only the interval passed to the interpolation changes. If
      // this evaluation fails, the first point stands.
      auto again = evaluate(b, s * REFINEMENT_STEP_MIN);
      if (again) point = again;
    } else if (!inside && last_h > REFINEMENT_STEP_MIN) {
      // Approach again from the bracket's left row in refinement steps.
      count = b.left;
      refine = true;
      if (int code = integrate_to_target()) return finish(code, std::nullopt);
      Bracket nb{count > 1 ? count - 1 : 1, count};
      auto again = evaluate(nb, row_time(rows, nb.right) - row_time(rows, nb.left));
      if (!again) return finish(again.error(), std::nullopt);
      point = again;
    }
  }
  return finish(0, *point);
}

// Reads the stored rows without changing them and reports each obstacle, even a failed evaluation,
// as a miss, so that the caller falls back to integration.
std::optional<XpPoint> xp_cache_lookup(const SGP4XP& xp, double tsince) {
  const bool forward = tsince >= 0;
  const auto& main_store = forward ? xp.forward_rows : xp.backward_rows;
  const auto& aux_store = forward ? xp.forward_aux_rows : xp.backward_aux_rows;
  if (!main_store || main_store->empty()) return std::nullopt;
  const IntegDataStore& rows = *main_store;
  const std::int64_t k = stored_rows(rows);
  const double target = std::abs(tsince);
  if (target > std::abs(row_time(rows, k))) return std::nullopt;
  // A trimmed table no longer starts at the epoch, so a target can also lie before its first row.
  if (auto first = retrieveintegdata(1, rows); first && target < std::abs((*first)[12])) return std::nullopt;
  auto b = bracket_rows(rows, k, tsince);
  if (!b) return std::nullopt;
  auto l = retrieveintegdata(b->left, rows);
  auto r = retrieveintegdata(b->right, rows);
  // The auxiliary rows give no value here, but a bracket counts as a hit only if both tables hold
  // it.
  if (!l || !r || !aux_store || !retrieveintegdata(b->left, *aux_store) || !retrieveintegdata(b->right, *aux_store))
    return std::nullopt;
  const PredictorSettings settings = predictor_settings(xp);
  const double width = (*r)[12] - (*l)[12];
  auto point = sandpred(*l, *r, tsince, width, settings);
  if (!point) return std::nullopt;
  if (point->status == STATUS_DECAYING && std::abs(width) > REFINEMENT_STEP_MIN) {
    auto again = sandpred(*l, *r, tsince, forward ? REFINEMENT_STEP_MIN : -REFINEMENT_STEP_MIN, settings);
    if (!again) return std::nullopt;
    return *again;
  }
  return *point;
}

// Puts one direction back to the seed rows; the other direction keeps its tables.
void xp_cache_reset_direction(SGP4XP& xp, bool forward) {
  auto main = single_row_store(*xp.seed_row);
  auto aux = single_row_store(std::span<const double>(*xp.seed_aux_row).first(ROW_STRIDE));
  (forward ? xp.forward_rows : xp.backward_rows) = std::move(main);
  (forward ? xp.forward_aux_rows : xp.backward_aux_rows) = std::move(aux);
}

// Extends the stored rows until they reach tsince. A point is returned, in kilometres, when the
// last window ends on the target without decay. An empty optional means that the rows now reach
// the target and the caller should look it up.
std::expected<std::optional<XpPoint>, PropagationError> xp_cache_advance(SGP4XP& xp, double tsince) {
  const bool forward = tsince >= 0;
  const double target_abs = std::abs(tsince);
  const double s = forward ? 1.0 : -1.0;
  auto main_rows = [&]() -> const std::shared_ptr<IntegDataStore>& {
    return forward ? xp.forward_rows : xp.backward_rows;
  };
  if (main_rows() && !main_rows()->empty())
    if (auto first = retrieveintegdata(1, *main_rows()); first && target_abs < std::abs((*first)[12]))
      xp_cache_reset_direction(xp, forward);

  auto last_row = [&]() -> std::optional<std::array<double, ROW_STRIDE>> {
    const auto& rows = main_rows();
    if (!rows || rows->empty()) return std::nullopt;
    auto r = retrieveintegdata(stored_rows(*rows), *rows);
    if (!r) return std::nullopt;
    return *r;
  };
  auto window_of = [&](const std::optional<std::array<double, ROW_STRIDE>>& row) {
    const double n = row ? (*row)[0] : 0.0;
    // 256 steps of the fixed 95-minute rule are 24320 minutes; the line below is 256 steps of two
    // revolutions. Each window ends by trimming the tables to retained_rows, so a long advance
    // does not hold all its rows at once.
    if (xp.ls_mode == 3 || !(n > 0) || !std::isfinite(n)) return 24320.0;
    return 256 * std::max(4 * PI / n, 1e-9);
  };

  // A target more windows away than the advance may take is refused before any integration.
  {
    const auto row = last_row();
    const double l = row ? std::abs((*row)[12]) : 0.0;
    if ((target_abs - l) / window_of(row) > static_cast<double>(ADVANCE_WINDOW_CAP))
      return std::unexpected(
          PropagationError{PropagationErrorKind::InvalidXPState, "windowed cache advance exceeded the iteration cap"});
  }

  double prev = -std::numeric_limits<double>::infinity();
  std::int64_t remaining = ADVANCE_WINDOW_CAP + 1;
  while (true) {
    const auto row = last_row();
    const double l = row ? std::abs((*row)[12]) : 0.0;
    if (l >= target_abs) return std::optional<XpPoint>{};
    // A window that added no time would repeat forever; minus infinity in prev lets the first pass
    // through.
    if (l <= prev)
      return std::unexpected(PropagationError{
          PropagationErrorKind::InvalidXPState,
          fmt::format("XP integration stalled at {:.3f} min while advancing toward {:.3f} min (degenerate step size; "
                      "orbit may be decayed)",
                      l, target_abs)});
    const double target = std::min(l + window_of(row), target_abs);
    auto point = xp_mode2_integrate(xp, s * target);
    if (!point) return std::unexpected(std::move(point.error()));
    // The clamp above makes this equality exact in the last window. A decaying point is not
    // returned: the next pass finds the rows at the target and gives the empty result.
    if (target == target_abs && point->status == 0) return std::optional<XpPoint>{*point};
    if (--remaining == 0)
      return std::unexpected(
          PropagationError{PropagationErrorKind::InvalidXPState, "windowed cache advance exceeded the iteration cap"});
    prev = l;
  }
}

std::expected<std::pair<std::array<double, 3>, std::array<double, 3>>, PropagationError> SGP4XP::state_at_minutes(
    double tsince) {
  using Result = std::pair<std::array<double, 3>, std::array<double, 3>>;
  // Needed only for lookup hits, which come in theory units; points from xp_mode2_integrate are
  // scaled already.
  auto km = [this](const XpPoint& p) {
    Result out;
    for (int k = 0; k < 3; ++k) {
      out.first[k] = p.position[k] * EARTH_RADIUS_KM;
      out.second[k] = p.velocity[k] * VELOCITY_UNIT_KM_S;
    }
    return out;
  };
  auto direct = [&]() -> std::expected<Result, PropagationError> {
    auto p = xp_mode2_integrate(*this, tsince);
    if (!p) return std::unexpected(std::move(p.error()));
    return Result{p->position, p->velocity};
  };
  if (auto hit = xp_cache_lookup(*this, tsince)) return km(*hit);
  // Here -1 means that rows are not trimmed, so the windowed advance is bypassed.
  if (retained_rows == -1) return direct();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt starts again from the seed, for rows that reach the target but yield no
    // hit. An integration error returns at once and is not retried.
    if (attempt == 1) xp_cache_reset_direction(*this, tsince >= 0);
    auto advanced = xp_cache_advance(*this, tsince);
    if (!advanced) return std::unexpected(std::move(advanced.error()));
    if (*advanced) return Result{(*advanced)->position, (*advanced)->velocity};
    if (auto hit = xp_cache_lookup(*this, tsince)) return km(*hit);
  }
  return direct();
}

}  // namespace nv::xp
