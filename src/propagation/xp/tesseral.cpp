#include "propagation/xp/tesseral.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "log/log.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/tesseral_tables.hpp"

namespace nv::xp {

namespace {

constexpr const char* LOG_TARGET = "norvane::propagation::xp::forces_runtime";

struct Harmonic {
  double c, s;
};

// Unnormalised C_lm, S_lm of the theory's geopotential for the orders the resonances use.
Harmonic harmonic(int l, int m) {
  static constexpr std::array<Harmonic, 12> low{{{-0.00108262668355315, 0},
                                                 {-2.41400000000137e-10, 1.54310000000448e-09},
                                                 {1.57446037456404e-06, -9.03803806638557e-07},
                                                 {2.53265648533224e-06, 0},
                                                 {2.19263852916859e-06, 2.68424890296779e-07},
                                                 {3.08989206880511e-07, -2.11437612437343e-07},
                                                 {1.00548778064384e-07, 1.97222559005906e-07},
                                                 {1.619621591367e-06, 0},
                                                 {-5.08799360403833e-07, -4.49144872839336e-07},
                                                 {7.84175859843762e-08, 1.48177868295612e-07},
                                                 {5.92099402629132e-08, -1.20077667633627e-08},
                                                 {-3.98407411766274e-09, 6.5257142537043e-09}}};
  if (l <= 4) return low[static_cast<std::size_t>((l == 2 ? 0 : l == 3 ? 3 : 7) + m)];
  if (l == 5 && m == 2) return {1.05587168390898e-7, -5.23291936216342e-8};
  if (l == 5 && m == 3) return {-1.49300637492288e-8, -7.09734236889537e-9};
  if (l == 5 && m == 4) return {-2.29930029012696e-9, 3.86712335850938e-10};
  if (l == 6 && m == 3) return {1.18542072651316e-9, 1.87163685038141e-10};
  return {0, 0};
}

std::span<const detail::TableIndex> eccentricity_entries(std::int32_t type) {
  switch (type) {
    case 1:
      return detail::eccentricity_entries_1;
    case 2:
      return detail::eccentricity_entries_2;
    case 3:
      return detail::eccentricity_entries_3;
    case 4:
      return detail::eccentricity_entries_4;
    default:
      return {};
  }
}

std::span<const detail::TableIndex> inclination_entries(std::int32_t type) {
  switch (type) {
    case 1:
      return detail::inclination_entries_1;
    case 2:
      return detail::inclination_entries_2;
    case 3:
    case 4:
      return detail::inclination_entries_3;
    default:
      return {};
  }
}

std::span<const detail::ResonantTerm> resonant_terms(std::int32_t type) {
  switch (type) {
    case 1:
      return detail::resonant_terms_1;
    case 2:
      return detail::resonant_terms_2;
    case 3:
      return detail::resonant_terms_3;
    case 4:
      return detail::resonant_terms_4;
    default:
      return {};
  }
}

// Position of a type-2 term's (l, m) group in the trace records: (2,2), (3,2), (4,2), (4,4),
// (5,2), (5,4).
std::size_t res2_group(int l, int m) {
  return static_cast<std::size_t>(l == 2 ? 0 : l == 3 ? 1 : l == 4 ? (m == 2 ? 2 : 3) : (m == 2 ? 4 : 5));
}

// A table entry for the trace records, NaN outside the table (the evaluation's own reads report
// such a position).
double traced_entry(std::span<const double> table, std::int64_t index) {
  return index >= 0 && static_cast<std::uint64_t>(index) < table.size() ? table[static_cast<std::size_t>(index)]
                                                                        : std::nan("");
}

// The records of a type-2 evaluation before its sums: the table's inclination and eccentricity
// functions of the leading terms of a near-circular orbit (t31..t40: F and G of (2,2,0,-1),
// (2,2,1,1), (3,2,1,0), (4,4,1,0) and (5,2,2,0)), then the cosines and sines of the angles the
// resonant arguments are built from: lambda = M + 2 (node - theta), 2 lambda and the argument of
// perigee (every argument is (l - 2p) w + (m / 2) lambda).
void trace_res2_inputs(std::span<const double> table, double mean_anomaly, double node, double w, double theta) {
  std::array<double, 10> t{};
  constexpr std::array<std::array<int, 4>, 5> LEADING{
      {{2, 2, 0, -1}, {2, 2, 1, 1}, {3, 2, 1, 0}, {4, 4, 1, 0}, {5, 2, 2, 0}}};
  for (std::size_t j = 0; j < LEADING.size(); ++j) {
    const auto [l, m, p, q] = LEADING[j];
    t[2 * j] = traced_entry(table, inclination_index(l, m, p));
    t[2 * j + 1] = traced_entry(table, eccentricity_index(l, p, q));
  }
  log::write(log::Level::Trace, LOG_TARGET,
             "xp_tesral res2 coeff t31={} t32={} t33={} t34={} t35={} t36={} t37={} t38={} t39={} t40={}", t[0], t[1],
             t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]);
  const double lambda = mean_anomaly + 2 * (node - theta);
  log::write(log::Level::Trace, LOG_TARGET, "xp_tesral res2 rot rot1c={} rot1s={} rot2c={} rot2s={} rot3c={} rot3s={}",
             std::cos(lambda), std::sin(lambda), std::cos(2 * lambda), std::sin(2 * lambda), std::cos(w), std::sin(w));
}

// x / d, or the limit dx (L'Hôpital) where d is exactly zero: every function divided here
// vanishes at zero eccentricity or inclination, so this keeps circular and equatorial element
// sets finite and continuous with nearly circular and nearly equatorial ones.
double ratio(double x, double dx, double d) { return d != 0 ? x / d : dx; }

}  // namespace

std::int32_t tesseral_table_type(std::span<const double> table) {
  return table.empty() ? 0 : static_cast<std::int32_t>(std::bit_cast<std::int64_t>(table[0]));
}

std::vector<double> build_tesseral_table(std::int32_t type, double e) {
  std::vector<double> table(TESSERAL_TABLE_LENGTH, 0.0);
  table[0] = std::bit_cast<double>(static_cast<std::int64_t>(type));
  for (const auto& [l, p, q] : eccentricity_entries(type)) {
    for (const auto& series : detail::eccentricity_series_table) {
      if (series.l != l || series.p != p || series.q != q) continue;
      double g = 0, dg = 0;
      for (std::size_t j = series.coefficients.size(); j-- > 0;) {
        g = g * e + series.coefficients[j];
        if (j > 0) dg = dg * e + static_cast<double>(j) * series.coefficients[j];
      }
      table[static_cast<std::size_t>(eccentricity_index(l, p, q))] = g;
      table[static_cast<std::size_t>(eccentricity_rate_index(l, p, q))] = dg;
    }
  }
  return table;
}

void fill_inclination_functions(std::span<double> table, std::size_t length, double i) {
  if (table.empty()) return;
  const double s = std::sin(i), c = std::cos(i);
  length = std::min(length, table.size());
  for (const auto& [l, m, p] : inclination_entries(tesseral_table_type(table))) {
    for (const auto& fn : detail::inclination_function_table) {
      if (fn.l != l || fn.m != m || fn.p != p) continue;
      double f = 0, df = 0;
      for (int k = fn.first; k < fn.first + fn.count; ++k) {
        const auto& t = detail::inclination_monomials[static_cast<std::size_t>(k)];
        const int a = t.sin_power, b = t.cos_power;
        f += t.coefficient * std::pow(s, a) * std::pow(c, b);
        if (a > 0) df += t.coefficient * a * std::pow(s, a - 1) * std::pow(c, b + 1);
        if (b > 0) df -= t.coefficient * b * std::pow(s, a + 1) * std::pow(c, b - 1);
      }
      const auto at = static_cast<std::size_t>(inclination_index(l, m, p));
      const auto rate_at = static_cast<std::size_t>(inclination_rate_index(l, m, p));
      if (at < length) table[at] = f;
      if (rate_at < length) table[rate_at] = df;
    }
  }
}

std::optional<double> tget(std::span<const double> table, std::int64_t index) {
  if (index < 0) {
    NV_TRACE(LOG_TARGET, "xp_tesral tget_negative idx={}", index);
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(index) >= table.size()) {
    NV_TRACE(LOG_TARGET, "xp_tesral tget_oob idx={} len={}", index, table.size());
    return std::nullopt;
  }
  return table[static_cast<std::size_t>(index)];
}

std::optional<double> tdbl(std::span<const double> table, std::int64_t int_index) {
  if (int_index % 2 != 0) {
    NV_TRACE(LOG_TARGET, "xp_tesral tdbl_unaligned int_index={}", int_index);
    return std::nullopt;
  }
  const std::int64_t i = int_index / 2;
  if (i < 0 || static_cast<std::uint64_t>(i) >= table.size()) {
    NV_TRACE(LOG_TARGET, "xp_tesral tdbl_oob int_index={} i={} len={}", int_index, i, table.size());
    return std::nullopt;
  }
  return table[static_cast<std::size_t>(i)];
}

// Kaula's resonant terms through Lagrange's planetary equations. The rates are accumulated in
// the combinations the rate vector needs (e times the perigee rate, sin i times the node rate,
// the mean-longitude rate), where the 1/e and 1/sin i of the single equations cancel; the two
// quotients that remain are of functions vanishing at zero and go through `ratio`.
RateVector tesral(const Kep& kep, std::int32_t type, std::span<const double> table, double theta) {
  const double a = kep[0], e = kep[1], inc = kep[2], mean_anomaly = kep[3], node = kep[4], w = kep[5];
  const double nk = KE / (a * std::sqrt(a));
  const double beta = std::sqrt(1 - e * e);
  const double si = std::sin(inc), ci = std::cos(inc), half_tan = si / (1 + ci);
  // Formatted only at the trace level: this is evaluated at every stage of the integrator.
  const bool tracing = type == 2 && log::enabled(log::Level::Trace);
  if (tracing) {
    log::write(log::Level::Trace, LOG_TARGET, "xp_tesral res2 base a={} e={} inc={} m={} node={} argp={} theta={}", a,
               e, inc, mean_anomaly, node, w, theta);
    trace_res2_inputs(table, mean_anomaly, node, w, theta);
  }
  // For the trace records: each (l, m) group's share of the semi-major-axis sum (z), the share
  // of its q = 0 terms, and the degree-2, -3 and -4 shares of the mean-longitude sum.
  std::array<double, 6> z{};
  std::array<double, 3> longitude_by_degree{};
  double q0 = 0;
  double da = 0, de = 0, di = 0, e_varpi = 0, sin_node = 0, dl = 0;
  for (const auto& [l, m, p, q] : resonant_terms(type)) {
    const int j = l - 2 * p, k = j + q;
    // Even orders read in 64-bit positions, odd ones in 32-bit units: one table, two views.
    const auto read_f = [&](std::int64_t at) { return m % 2 == 0 ? tget(table, at) : tdbl(table, 2 * at); };
    const auto f = read_f(inclination_index(l, m, p)), df = read_f(inclination_rate_index(l, m, p));
    const auto g = tget(table, eccentricity_index(l, p, q)), dg = tget(table, eccentricity_rate_index(l, p, q));
    if (!f || !df || !g || !dg) return {0, 0, 0, 0, 0, 0};
    const Harmonic h = harmonic(l, m);
    const double psi = j * w + k * mean_anomaly + m * (node - theta);
    const double cp = std::cos(psi), sp = std::sin(psi);
    const bool even = (l - m) % 2 == 0;
    const double s = even ? h.c * cp + h.s * sp : h.c * sp - h.s * cp;
    const double s1 = even ? h.s * cp - h.c * sp : h.c * cp + h.s * sp;
    const double amp = nk / std::pow(a, l);
    const double g_over_e = ratio(*g, *dg, e), f_over_sin = ratio(*f, *df, si);
    da += 2 * a * amp * k * *f * *g * s1;
    // beta k - j = q - k e^2 / (1 + beta)
    de += beta * amp * *f * s1 * (q * g_over_e - k * e * *g / (1 + beta));
    // (cos i j - m) / sin i = (j - m) / sin i - j tan(i/2)
    di += amp * *g * s1 * ((j - m) * f_over_sin - j * *f * half_tan) / beta;
    sin_node += amp * *g * *df * s / beta;
    e_varpi += amp * s * (beta * *f * *dg + e * *g * *df * half_tan / beta);
    dl += amp * s * (*g * *df * half_tan / beta + *f * *dg * beta * e / (1 + beta) + (2 * l + 2) * *f * *g);
    if (tracing) {
      const double da_term = 2 * a * amp * k * *f * *g * s1;
      z[res2_group(l, m)] += da_term;
      if (q == 0) q0 += da_term;
      if (l <= 4)
        longitude_by_degree[static_cast<std::size_t>(l - 2)] +=
            amp * s * (*g * *df * half_tan / beta + *f * *dg * beta * e / (1 + beta) + (2 * l + 2) * *f * *g);
    }
  }
  if (tracing) {
    log::write(log::Level::Trace, LOG_TARGET, "xp_tesral res2 z z0={} z1={} z2={} z3={} z4={} z5={}", z[0], z[1], z[2],
               z[3], z[4], z[5]);
    log::write(log::Level::Trace, LOG_TARGET, "xp_tesral res2 sums l0={} l20={} l30={} l40={} q0={} pre_tail0={}", dl,
               longitude_by_degree[0], longitude_by_degree[1], longitude_by_degree[2], q0, da);
    const std::array<double, 6> pre_tail{da, de, di, e_varpi, sin_node, dl};
    log::write(log::Level::Trace, LOG_TARGET, "xp_tesral res2 sums pre_tail=[{}]", fmt::join(pre_tail, ","));
  }
  return {-1.5 * (nk / a) * da, de, di, e_varpi, sin_node, dl};
}

}  // namespace nv::xp
