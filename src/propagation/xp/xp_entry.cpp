/*
 * Turns a TLE into an element set ready for integration and works out how much memory its tables
 * may use. `SGP4XP::initialise` converts the mean elements to Earth radii, radians per minute and
 * equinoctial form, picks the resonance type and the period mode, and fills the tesseral table
 * when resonance applies. It then runs one derivative evaluation at the epoch, whose rates go into
 * the first row of the tables. The budget functions stand apart from that: `budget_from` prefers a
 * value set by hand over one worked out from system memory and cgroup limits, and
 * `xp_budget_bytes` keeps the answer for the life of the process.
 */
#include "propagation/xp/xp_entry.hpp"

#include "core/environment.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config_file.hpp"
#include "parallel/pool.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/ls_rp.hpp"
#include "propagation/xp/tesseral.hpp"

namespace nv::xp {

double greenwich_sidereal_angle(double ds50) {
  const double x = ds50 - 7305.0;
  const double k = static_cast<double>(static_cast<std::int32_t>(x));
  // A day's rotation of 6.300388098873657 is 2π plus 0.017202791694070362, so whole days k add
  // just that excess and the full turns are never summed. For ds50 = 7305.5, x is 0.5 and k is 0,
  // giving 1.7321 + 3.1502 = 4.8823.
  double theta = std::fma(0.017202791694070362, k, 1.7321343856509375);
  theta = std::fma(6.300388098873657, x - k, theta);
  theta = std::fma(5.075514194322695e-15 * x, x, theta);
  if (std::abs(theta) >= TWO_PI) theta = std::fmod(theta, TWO_PI);
  // fmod keeps the sign of its argument, so a negative angle still needs one turn added to land in
  // [0, 2π).
  if (theta < 0) theta += TWO_PI;
  return theta;
}

// The limits are in radians per minute. One revolution per day is 2π / 1440 = 0.0043633, which
// lies between the first two limits and gives 1; a rate of exactly 0.0035003818 is still outside
// and gives 0.
std::int32_t resonance_type_for(double n) {
  if (n <= 0.0035003818 || n > 0.015751718) return 0;
  if (n < 0.0052505727) return 1;
  if (n < 0.0070007636) return 4;
  if (n <= 0.0105011454) return 2;
  return 3;
}

std::uint64_t xp_row_cap(std::uint64_t budget) { return std::max<std::uint64_t>(budget / BYTES_PER_ROW_SET, 1); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + digit would wrap. With v = 1844674407370955161 a digit
    // 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::uint64_t> read_u64_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string token;
  if (!(in >> token)) return std::nullopt;
  // A cgroup v2 file holding the word max, meaning no limit, fails the digit test and reads as no
  // value.
  return parse_u64(token);
}

namespace {

std::optional<std::uint64_t> mem_total_bytes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 9 || line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream rest(line.substr(9));
    std::string token;
    if (!(rest >> token)) return std::nullopt;
    auto kb = parse_u64(token);
    // The value is in KiB; from 2^54 on, multiplying by 1024 would exceed 64 bits.
    if (!kb || *kb >= (1ULL << 54)) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t budget_from(const BudgetSources& src) {
  // A budget set by hand is used as given. It caps how far one integration's tables may grow and
  // allocates nothing by itself (the tables grow row by row only as far as a query needs), so
  // neither a tiny budget, which refuses every integration beyond the seed with the row-cap
  // text, nor a huge one can cost memory that the queries themselves would not.
  if (src.environment) {
    auto v = parse_u64(*src.environment);
    // Zero or unreadable text does not count as a setting and falls through to the next source.
    if (v && *v != 0) return *v;
  }
  if (src.configured && *src.configured != 0) return *src.configured;
  const auto total = mem_total_bytes(src.meminfo_path);
  auto limit = read_u64_file(src.cgroup_v2_path);
  if (!limit) limit = read_u64_file(src.cgroup_v1_path);
  if (!total && !limit) return 512ULL << 20;
  const std::uint64_t m = total && limit ? std::min(*total, *limit) : (total ? *total : *limit);
  // A quarter of the tighter limit is split among the threads: 16 GiB with 8 threads gives 512 MiB
  // each. The clamp then holds the result between 128 MiB and 4 GiB.
  const std::uint64_t b = (m / 4) / std::max<std::size_t>(src.threads, 1);
  return std::clamp<std::uint64_t>(b, 128ULL << 20, 4ULL << 30);
}

std::uint64_t xp_budget_bytes() {
  static const std::uint64_t budget = [] {
    BudgetSources src;
    if (auto env = env_get("NORVANE_XP_CACHE_BUDGET_BYTES")) src.environment = *env;
    if (const auto& cfg = config::config_file()) src.configured = cfg->xp_cache_budget_bytes;
    src.threads = parallel::thread_count();
    return budget_from(src);
  }();
  return budget;
}

std::expected<SGP4XP, PropagationError> SGP4XP::initialise(const TLE& tle) {
  const auto fail = [] {
    return std::unexpected(PropagationError{PropagationErrorKind::InvalidXPState, "failed to initialize"});
  };
  const auto epoch = tle.mean_elements.epoch.to_system(TimeSystem::UTC);
  if (!epoch) return fail();
  const double a_km = tle.mean_elements.elements.semi_major_axis;
  const double n_rev = a_km > 0 ? std::sqrt(tle.mean_elements.mu / (a_km * a_km * a_km)) * 86400.0 / TWO_PI
                                : std::numeric_limits<double>::quiet_NaN();
  // Written as a negated test so that the NaN from a non-positive semi-major axis fails too.
  if (!(n_rev > 0)) return fail();
  const double a_er = std::pow(KE / (n_rev * TWO_PI / 1440.0), 2.0 / 3.0);
  if (!(a_er > 0) || !std::isfinite(a_er)) return fail();
  const double n = KE / (a_er * std::sqrt(a_er));

  const auto& el = tle.mean_elements.elements;
  const double th = std::tan(el.inclination / 2);
  const double varpi = el.ascending_node + el.argument_of_periapsis;
  double l = el.mean_anomaly + varpi;
  if (std::abs(l) >= TWO_PI) l = std::fmod(l, TWO_PI);
  if (l < 0) l += TWO_PI;
  const XpState y{n,
                  th * std::sin(el.ascending_node),
                  th * std::cos(el.ascending_node),
                  el.eccentricity * std::cos(varpi),
                  el.eccentricity * std::sin(varpi),
                  l};
  const double e0 = std::sqrt(y[3] * y[3] + y[4] * y[4]);
  std::vector<double> initial(48, 0.0);
  // The state is laid out at offsets 0, 13 and 27, with the eccentricity right after the second
  // and third copies, at 19 and 33.
  for (int k = 0; k < 6; ++k) initial[k] = initial[13 + k] = initial[27 + k] = y[k];
  initial[19] = initial[33] = e0;

  SGP4XP xp;
  XpForceContext& ctx = xp.force_context;
  ctx.resonance_type = resonance_type_for(n);
  ctx.resonance_on = ctx.resonance_type != 0;
  ctx.epoch_ds50 =
      static_cast<double>(epoch->days()) + static_cast<double>(epoch->nanoseconds()) / 8.64e13 - DS50_MJD_OFFSET;
  ctx.theta_base = greenwich_sidereal_angle(ctx.epoch_ds50);
  ctx.ls_mode = TWO_PI / n >= 1100.0 ? 3 : 0;
  ctx.drag_coeff = tle.force_terms.b_term;
  ctx.rp_coeff = tle.force_terms.agom.value_or(0.0);
  ctx.drag_on = exponent_bits_set(ctx.drag_coeff);
  ctx.rp_on = exponent_bits_set(ctx.rp_coeff);
  ctx.n_first = n;
  const XpForceFunctions& fns = standard_functions();
  if (ctx.resonance_on && fns.build_tesseral_table) {
    ctx.tesseral_table = fns.build_tesseral_table(ctx.resonance_type, e0);
    // Must follow the build, since it reads the resonance type from element 0 of the table.
    fill_inclination_functions(ctx.tesseral_table, TESSERAL_TABLE_LENGTH, el.inclination);
  }

  // The epoch's drag and radiation-pressure terms seed the auxiliary rows; one derivative
  // evaluation at the epoch gives them together with the state rates.
  auto rates = xp_derivs(y, ctx, fns, 0.0);
  if (!rates) return fail();
  std::vector<double> aux(initial.begin(), initial.begin() + 43);
  if (ctx.rp_on) std::copy(rates->rp_rates.begin(), rates->rp_rates.end(), aux.begin() + 22);
  if (ctx.drag_on) std::copy(rates->drag_rates.begin(), rates->drag_rates.end(), aux.begin() + 36);
  std::vector<double> seed(13, 0.0);
  std::copy(y.begin(), y.end(), seed.begin());
  std::copy(rates->state_rate.begin(), rates->state_rate.end(), seed.begin() + 6);

  // Both directions start from the same epoch row. The stores are built before `seed` and `aux`
  // are moved from below.
  xp.forward_rows = single_row_store(seed);
  xp.backward_rows = single_row_store(seed);
  xp.forward_aux_rows = single_row_store(aux);
  xp.backward_aux_rows = single_row_store(aux);
  xp.ls_mode = ctx.ls_mode;
  xp.epoch = *epoch;
  xp.seed_row = std::make_shared<const std::vector<double>>(std::move(seed));
  xp.seed_aux_row = std::make_shared<const std::vector<double>>(std::move(aux));
  xp.epoch_ds50 = ctx.epoch_ds50;
  xp.agom = ctx.rp_coeff;
  return xp;
}

}  // namespace nv::xp
