/*
 * Computes the rate of change of the equinoctial mean elements as a sum of separate perturbations.
 * Each evaluation converts the state to Keplerian elements, looks up the Sun and Moon, refuses an
 * impossible orbit, and then adds the zonal and lunar-solar rates and whichever of resonance, drag
 * and radiation pressure the context enables. The terms arrive in two layouts, each with its own
 * adding helper. The context is shared between evaluations: it keeps the first mean motion and the
 * resonance table, so evaluations of one orbit must use the same one.
 */
#include "propagation/xp/derivs.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/drag.hpp"
#include "propagation/xp/ls_rp.hpp"
#include "propagation/xp/rp.hpp"
#include "propagation/xp/tesseral.hpp"

namespace nv::xp {

// The mask drops the sign and the fraction, so -0.0 and 1e-310 give false while 1e-300 gives true.
bool exponent_bits_set(double x) { return (std::bit_cast<std::uint64_t>(x) & 0x7ff0000000000000ULL) != 0; }

namespace {
constexpr const char* MISSING_TERM = "Derivs: a perturbation term of this element set is not available";
constexpr const char* TRACE_TARGET = "norvane::propagation::xp::derivs";
bool negligible(double x) { return !exponent_bits_set(x); }

// "[v0,v1,...]" in exponent form with 15 decimals, the form of every number of the trace records.
std::string values_text(std::span<const double> values) { return fmt::format("[{:.15e}]", fmt::join(values, ",")); }
}  // namespace

// The semi-major axis follows from Kepler's third law and the inclination from tan(i/2) =
// sqrt(chi² + psi²): chi 0 and psi 1 give 90 degrees with the node at 0. An equatorial orbit has
// no node and a circular one no perigee, so those angles are set to 0. M and the argument of
// perigee are plain differences and may lie outside [0, 2π).
Kep eqnx2kep(const XpState& s, double k) {
  const auto [n, chi, psi, af, ag, l] = s;
  double a = std::pow(k / n, 2.0 / 3.0);
  double inc = 2 * std::atan(std::sqrt(chi * chi + psi * psi));
  double node = negligible(chi) && negligible(psi) ? 0.0 : std::atan2(chi, psi);
  double e = std::sqrt(af * af + ag * ag);
  double varpi = negligible(af) && negligible(ag) ? 0.0 : std::atan2(ag, af);
  return {a, e, inc, l - varpi, node, varpi - node};
}

// Zonal harmonics J2 (to second order), J3, J4 and J5, averaged over the mean anomaly.
RateVector gdotz(const Kep& kep, double n) {
  // Needs e below 1, because p and beta enter as divisors, and an inclination short of 180
  // degrees, because some terms divide by 1 + cos i. The mean anomaly kep[3] is not read.
  const double a = kep[0], e = kep[1], w = kep[5];
  const double e2 = e * e, e3 = e2 * e, e4 = e2 * e2;
  const double p = a * (1 - e2), beta = std::sqrt(1 - e2), beta2 = beta * beta;
  const double s = std::sin(kep[2]), c = std::cos(kep[2]);
  const double s2 = s * s, s4 = s2 * s2, c2 = c * c, c4 = c2 * c2;
  const double p2 = p * p, p3 = p2 * p, p4 = p2 * p2, p5 = p4 * p;
  // Each factor is n times a harmonic over the matching power of p; J2 squared goes with p^4, as
  // J4 does.
  const double k2 = n * J2 / p2, q = n * J2_SQUARED / p4, k3 = 0.375 * n * J3 / p3, k4 = n * J4 / p4;
  const double a5 = n * J5 / p5;
  const double b5 = -(105.0 / 256.0) * a5 * (1 - 10 * c2 + 9 * c4);
  const double d5 = (15.0 / 128.0) * a5 * (1 - 14 * c2 + 21 * c4);
  // g1 is zero at sin²i = 0.8, about 63.4 degrees, where the first-order J2 drift of perigee stops
  // and the smaller terms remain.
  const double g1 = 4 - 5 * s2, g2 = 14 - 15 * s2, g3 = 6 - 7 * s2, h = 1 - 1.5 * s2, p5c = 4 + 5 * c + 5 * c2;
  const double sw = std::sin(w), cw = std::cos(w), s2w = std::sin(2 * w), c2w = std::cos(2 * w);
  const double s3w = std::sin(3 * w), c3w = std::cos(3 * w), c4w = std::cos(4 * w);
  const double sin2i = std::sin(2 * kep[2]);
  const double four3e2 = 4 + 3 * e2;

  // The J3 and J5 parts do not carry a factor e, so a circular inclined orbit still gains
  // eccentricity.
  double edot = -(3.0 / 32.0) * q * s2 * g2 * e * beta2 * s2w - k3 * s * g1 * beta2 * cw -
                (15.0 / 32.0) * k4 * s2 * g3 * e * beta2 * s2w + four3e2 * s * beta2 * d5 * cw +
                e2 * s * beta2 * b5 * c3w;
  double idot = k3 * c * g1 * e * cw + (3.0 / 64.0) * q * sin2i * g2 * e2 * s2w +
                (15.0 / 64.0) * k4 * sin2i * g3 * e2 * s2w - four3e2 * e * c * d5 * cw - e3 * c * b5 * c3w;
  // t, r, v and u gather the J5 parts that the perigee, node and longitude rates below share.
  double t = -four3e2 * e * c * d5 * sw - (15.0 / 32.0) * a5 * (7 - 21 * c2) * e * s2 * c * four3e2 * sw -
             (b5 / 3) * c * e3 * s3w + (35.0 / 64.0) * a5 * (5 - 9 * c2) * s2 * c * e3 * s3w;
  double r = (41 * e + 18 * e3) * s * d5;
  double v = e * (1 + 2 * e2) * s * b5 * s3w;
  double u = 4 * s * d5 * sw;
  double wdot = (3.0 / 16.0) * q *
                    (48 - 103 * s2 + 53.75 * s4 + e2 * (7 - 4.5 * s2 - 5.625 * s4) + 6 * beta * h * g1 -
                     0.25 * c2w * (2 * g2 * s2 - (28 - 158 * s2 + 135 * s4) * e2)) +
                0.75 * k2 * g1 -
                (15.0 / 32.0) * k4 *
                    (16 - 62 * s2 + 49 * s4 + 0.75 * e2 * (24 - 84 * s2 + 63 * s4) +
                     c2w * (g3 * s2 - 0.5 * (12 - 70 * s2 + 63 * s4) * e2));
  double ndot = -1.5 * k2 * c -
                1.5 * q * c *
                    (1.5 * beta + 2.25 - s2 * (2.25 * beta + 2.5) + 0.25 * (1 + 1.25 * s2) * e2 +
                     0.125 * (7 - 15 * s2) * e2 * c2w) +
                (15.0 / 16.0) * k4 * c * ((4 - 7 * s2) * (1 + 1.5 * e2) - (3 - 7 * s2) * e2 * c2w);
  // This is e times the rate of varpi. Keeping the product avoids a division by e, which would
  // fail for a circular orbit.
  double evarpi = e * (wdot + ndot) +
                  k3 * sw * (s * e2 * c * p5c / (1 + c) + g1 * s - 15 * c * e2 * s + 2 * e2 * s * (13 - 15 * s2)) +
                  e * s * t / (1 + c) - e * (r * sw + v) - u;
  // Likewise sin i times the node rate, which stays finite for an equatorial orbit.
  double snode = s * ndot - k3 * (15 * s2 - 4) * e * c * sw + t;
  double ldot = wdot + ndot +
                1.5 * q *
                    (beta * ((1 - s2 - 0.625 * s4) * 0.625 * e2 + 1.25 * (1 - 2.5 * s2 + 1.625 * s4) +
                             0.0625 * (1 - 2.5 * e2) * s2 * g2 * c2w) +
                     h * h * beta2) +
                1.5 * k2 * h * beta +
                0.375 * (q / beta) *
                    (0.125 * (70 - 123 * s2 + e2 * (56 - 66 * s2)) * e2 * s2 * c2w +
                     3 * (3 - 7.5 * s2 + 5.875 * s4 + e2 * (1.5 - 5 * s2 + 7.3125 * s4) -
                          0.125 * e4 * (1 + 5 * s2 - 12.625 * s4)) +
                     (27.0 / 128.0) * e4 * s4 * c4w) +
                (15.0 / 64.0) * k4 * (2 - 5 * e2) * s2 * g3 * beta * c2w -
                (45.0 / 128.0) * k4 * beta * (8 - 40 * s2 + 35 * s4) * e2 +
                k3 * sw *
                    (e * s * c * p5c / (1 + c) + (1 / (1 + beta) + 4 * beta) * e * g1 * s - 15 * c * e * s +
                     2 * e * s * (13 - 15 * s2)) +
                s * t / (1 + c) - (7 * e + 18 * e3) * beta * s * d5 * sw - e * u / (1 + beta) +
                (1 - 2 * e2) * e * beta * s * b5 * s3w - r * sw - v;
  // The leading zero says that the averaged zonal harmonics leave the mean motion unchanged.
  return {0.0, edot, idot, evarpi, snode, ldot};
}

// The entries are matched by position to the fields of XpForceFunctions. lsrate and lsdotz have
// the same signature, so swapping them would compile unnoticed.
const XpForceFunctions& standard_functions() {
  static const XpForceFunctions f{&eqnx2kep, &gdotz, &build_tesseral_table, &tesral, &sdrag, &getlsdata, &lsrate,
                                  &lsdotz,   &rpdotz};
  return f;
}

std::expected<XpDerivatives, Error> xp_derivs(const XpState& state, XpForceContext& ctx, const XpForceFunctions& fns,
                                              double t) {
  // t is in minutes and the epoch in days, hence the division by 1440.
  const LsData ls = fns.getlsdata(ctx.epoch_ds50 + t / 1440.0, EARTH_RADIUS_KM);
  Kep kep = fns.eqnx2kep(state, KE);
  kep[3] = wrap_two_pi(kep[3]);
  kep[4] = wrap_two_pi(kep[4]);
  kep[5] = wrap_two_pi(kep[5]);
  const double n = state[0], e = kep[1], inc = kep[2], node = kep[4];
  // Formatted only at the trace level: a derivative evaluation is the integrators' inner loop.
  const bool tracing = log::enabled(log::Level::Trace);
  if (tracing)
    log::emit(log::Level::Trace, TRACE_TARGET,
              fmt::format("xp_derivs n={:.15e} rp_coeff={:.15e} kep={}", n, ctx.rp_coeff, values_text(kep)));
  // Zero marks the value as unset; later evaluations with this context leave it alone.
  if (ctx.n_first == 0) ctx.n_first = n;
  if (e > 1)
    return std::unexpected(Error::failure(
        fmt::format("Derivs: corrected eccentricity hyperbolic (t={:.9f}, e={:.15e}, n={:.15e})", t, e, n)));
  if (n <= 0)
    return std::unexpected(Error::failure(
        fmt::format("Derivs: corrected mean-motion negative (t={:.9f}, e={:.15e}, n={:.15e})", t, e, n)));

  const double varpi = node + kep[5];
  // Half of sec²(i/2), the derivative of tan(i/2). Since tan(i/2) = k sin i, the same factor also
  // serves the node term, whose rate arrives multiplied by sin i.
  const double k = 1 / (1 + std::cos(inc));
  const double sn = std::sin(node), cn = std::cos(node), sv = std::sin(varpi), cv = std::cos(varpi);
  XpDerivatives out;
  auto& d = out.state_rate;
  // Unperturbed motion: only the mean longitude moves, at rate n. The terms add their departures
  // from it.
  d = {0, 0, 0, 0, 0, n};
  auto add = [&](const RateVector& r) {
    d[0] += r[0];
    // The product rule on chi = tan(i/2) sin node and its companions. With the node at 0, the
    // inclination rate goes wholly into psi and the node rate wholly into chi.
    d[1] += k * (sn * r[2] + cn * r[4]);
    d[2] += k * (cn * r[2] - sn * r[4]);
    d[3] += cv * r[1] - sv * r[3];
    d[4] += sv * r[1] + cv * r[3];
    d[5] += r[5];
  };
  // Drag and radiation pressure come as [L', n', chi', psi', af', ag', e'].
  auto add_state_rates = [&](const Rates7& r) {
    // The longitude rate comes first in this layout, so r[1] to r[5] shift down by one place.
    // r[6], the eccentricity rate, is left out because af' and ag' already contain it.
    d[5] += r[0];
    for (int j = 0; j < 5; ++j) d[j] += r[j + 1];
  };
  const RateVector zonal = fns.gdotz(kep, n);
  if (tracing) log::emit(log::Level::Trace, TRACE_TARGET, fmt::format("xp_derivs gdotz={}", values_text(zonal)));
  add(zonal);
  if (ctx.resonance_on) {
    if (!fns.tesral || !fns.build_tesseral_table) return std::unexpected(Error::failure(std::string(MISSING_TERM)));
    // The table is built from the eccentricity and inclination of the first evaluation and then
    // reused as they drift. It must be emptied before the context serves another orbit or
    // resonance type.
    if (ctx.tesseral_table.empty()) {
      ctx.tesseral_table = fns.build_tesseral_table(ctx.resonance_type, e);
      fill_inclination_functions(ctx.tesseral_table, ctx.tesseral_table.size(), inc);
    }
    if (tracing) {
      log::emit(log::Level::Trace, TRACE_TARGET,
                fmt::format("xp_derivs tesral_ctx resonance_type={} table_len={} theta_base={:.15e} t_minutes={:.15e}",
                            ctx.resonance_type, ctx.tesseral_table.size(), ctx.theta_base, t));
      log::emit(log::Level::Trace, TRACE_TARGET,
                fmt::format("xp_derivs tesseral_table={}", values_text(ctx.tesseral_table)));
    }
    // theta_base is the Earth angle at the epoch, advanced here by the rotation over t minutes.
    const RateVector resonance =
        fns.tesral(kep, ctx.resonance_type, ctx.tesseral_table, ctx.theta_base + EARTH_ROTATION_RAD_MIN * t);
    if (tracing) log::emit(log::Level::Trace, TRACE_TARGET, fmt::format("xp_derivs tesral={}", values_text(resonance)));
    add(resonance);
  }
  if (tracing) log::emit(log::Level::Trace, TRACE_TARGET, fmt::format("xp_derivs lsdata={}", values_text(ls)));
  if (ctx.drag_on) {
    if (!fns.sdrag) return std::unexpected(Error::failure(std::string(MISSING_TERM)));
    if (tracing)
      log::emit(log::Level::Trace, TRACE_TARGET,
                fmt::format("xp_derivs drag_ctx drag_coeff={:.15e} epoch_ds50={:.15e} t_minutes={:.15e} sun_frame={}",
                            ctx.drag_coeff, ctx.epoch_ds50, t, values_text(std::span<const double>(ls.data() + 5, 3))));
    // Entries 5 to 7 of the record are the Sun direction, which sdrag reads as a unit vector.
    auto dr = fns.sdrag(kep, std::span<const double, 3>(ls.data() + 5, 3), n, ctx.drag_coeff, ctx.epoch_ds50, t);
    if (dr.status != 0) return std::unexpected(Error::failure(fmt::format("sdrag failed with code {}", dr.status)));
    const auto& r = dr.rates;
    const double si = std::sin(inc);
    // Converts to state rates. sdrag gives the plain node rate r[4], so it is multiplied by sin i
    // for chi and psi and by e for varpi, while L' is the sum of r[4] and r[5].
    Rates7 g{r[4] + r[5],
             r[0],
             k * (sn * r[2] + cn * si * r[4]),
             k * (cn * r[2] - sn * si * r[4]),
             cv * r[1] - sv * (r[3] + e * r[4]),
             sv * r[1] + cv * (r[3] + e * r[4]),
             r[1]};
    add_state_rates(g);
    out.drag_rates = g;
  }
  // Mode 3 selects lsrate and every other value lsdotz; no flag turns this term off.
  const RateVector lunar_solar = ctx.ls_mode == 3 ? fns.lsrate(kep, ls, n) : fns.lsdotz(kep, ls, n);
  if (tracing)
    log::emit(log::Level::Trace, TRACE_TARGET,
              fmt::format("xp_derivs {}={}", ctx.ls_mode == 3 ? "lsrate" : "lsdotz", values_text(lunar_solar)));
  add(lunar_solar);
  if (ctx.rp_on) {
    if (!fns.rpdotz) return std::unexpected(Error::failure(std::string(MISSING_TERM)));
    // These rates already refer to the state variables, so they need no conversion.
    const Rates7 q = fns.rpdotz(kep, ls, ctx.rp_coeff);
    if (tracing) log::emit(log::Level::Trace, TRACE_TARGET, fmt::format("xp_derivs rpdotz={}", values_text(q)));
    add_state_rates(q);
    out.rp_rates = q;
  }
  if (tracing) log::emit(log::Level::Trace, TRACE_TARGET, fmt::format("xp_derivs out={}", values_text(d)));
  return out;
}

}  // namespace nv::xp
