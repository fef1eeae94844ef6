#include "propagation/xp/tesseral.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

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
  if (type == 2)
    NV_TRACE(LOG_TARGET, "xp_tesral res2 base a={} e={} inc={} m={} node={} argp={} theta={}", a, e, inc, mean_anomaly,
             node, w, theta);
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
  }
  return {-1.5 * (nk / a) * da, de, di, e_varpi, sin_node, dl};
}

}  // namespace nv::xp
