/*
 * Stores integrated rows in growable tables and advances the mean elements by one fixed step.
 * Saving and reading turn a row number into a slot by adding the store's offset, and a save
 * outside lo..hi reallocates the table first. The step reaches the derivatives through a wrapper
 * that records a failure in the shared environment and returns zero rates, so its result means
 * something only once error_flag has been checked.
 */
#include "propagation/xp/core.hpp"

#include <algorithm>

namespace nv::xp {

std::expected<void, Error> saveintegdata(std::span<const double> row_values, std::int64_t r, IntegDataStore& s) {
  if (s.stride > ROW_STRIDE) return std::unexpected(Error::failure("saveintegdata state width < stride"));
  // hi is the end of the allocated range, not the last row written. Saving row 1 into an empty
  // store gives lo 1, hi 501 and offset -1, hence slot 0; unwritten rows read back as zeros.
  if (r < s.lo || r > s.hi) {
    const bool was_empty = s.empty();
    const std::int64_t new_lo = was_empty ? r : std::min(s.lo, r);
    const std::int64_t new_hi = (was_empty ? r : std::max(s.hi, r)) + std::max<std::int64_t>(s.rows, 500);
    const std::int64_t new_rows = new_hi - new_lo + 1;
    std::vector<double> grown(static_cast<std::size_t>(new_rows * s.stride), 0.0);
    if (!was_empty) {
      for (std::int64_t row = s.lo; row <= s.hi; ++row) {
        const std::int64_t old_slot = row + s.offset;
        if (old_slot < 0 || (old_slot + 1) * s.stride > static_cast<std::int64_t>(s.values.size())) continue;
        std::copy_n(s.values.begin() + old_slot * s.stride, s.stride, grown.begin() + (row - new_lo) * s.stride);
      }
    }
    s.values = std::move(grown);
    s.rows = new_rows;
    s.lo = new_lo;
    s.hi = new_hi;
    s.offset = -new_lo;
  }
  const std::int64_t slot = r + s.offset;
  if (slot < 0 || (slot + 1) * s.stride > static_cast<std::int64_t>(s.values.size()))
    return std::unexpected(Error::failure("saveintegdata row out of range"));
  // A shorter input overwrites only its leading values; the rest of the slot keeps what it held.
  const std::size_t n = std::min<std::size_t>(row_values.size(), static_cast<std::size_t>(s.stride));
  std::copy_n(row_values.begin(), n, s.values.begin() + slot * s.stride);
  return {};
}

std::expected<std::array<double, ROW_STRIDE>, Error> retrieveintegdata(std::int64_t r, const IntegDataStore& s) {
  if (s.empty() || r + s.offset < 0 || (r + s.offset + 1) * s.stride > static_cast<std::int64_t>(s.values.size()))
    return std::unexpected(Error::failure("retrieveintegdata row out of range"));
  std::array<double, ROW_STRIDE> out;
  std::copy_n(s.values.begin() + (r + s.offset) * s.stride, ROW_STRIDE, out.begin());
  return out;
}

std::shared_ptr<IntegDataStore> single_row_store(std::span<const double> row) {
  auto store = std::make_shared<IntegDataStore>();
  store->values.assign(ROW_STRIDE, 0.0);
  std::copy_n(row.begin(), std::min<std::size_t>(row.size(), ROW_STRIDE), store->values.begin());
  store->lo = store->hi = store->rows = 1;
  store->offset = -1;
  return store;
}

// With count 10 and keep 3, rows 8, 9 and 10 become 1, 2 and 3. A negative count gives an empty
// store, and a row that cannot be read stays zero.
IntegDataStore integdata_keep_tail(const IntegDataStore& source, std::int64_t count, std::uint64_t keep) {
  const std::uint64_t c = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  const std::int64_t m = static_cast<std::int64_t>(std::min(c, keep));
  IntegDataStore out;
  if (m == 0) return out;
  out.values.assign(static_cast<std::size_t>(m * ROW_STRIDE), 0.0);
  for (std::int64_t k = 1; k <= m; ++k) {
    auto row = retrieveintegdata(static_cast<std::int64_t>(c) - m + k, source);
    if (row) std::copy(row->begin(), row->end(), out.values.begin() + (k - 1) * ROW_STRIDE);
  }
  out.lo = 1;
  out.hi = out.rows = m;
  out.offset = -1;
  return out;
}

XpState xp_derivs_into(XpDerivEnv& env, const XpState& state, double t) {
  // Cleared first so that a failed evaluation leaves no rates of an earlier one. The error flag is
  // not cleared here, so a failure in an early stage survives the later ones.
  env.drag_rates = {};
  env.rp_rates = {};
  auto d = xp_derivs(state, env.context, standard_functions(), t);
  if (!d) {
    env.error_flag = 1;
    env.error = std::move(d.error());
    return {};
  }
  env.drag_rates = d->drag_rates;
  env.rp_rates = d->rp_rates;
  return d->state_rate;
}

XpState newrk4(double h, const StepInput& in, XpDerivEnv& env) {
  auto combine = [&](auto&& f) {
    XpState y;
    for (int k = 0; k < 6; ++k) y[k] = f(k);
    return y;
  };
  const auto& y0 = in.y0;
  const auto& f0 = in.f0;
  const XpState k1 = xp_derivs_into(env, combine([&](int k) { return y0[k] + 0.375 * h * f0[k]; }), in.t0 + 0.375 * h);
  const XpState k2 =
      xp_derivs_into(env, combine([&](int k) { return y0[k] + 0.5625 * h * k1[k]; }), in.t0 + 0.5625 * h);
  (void)k2;
  const XpState k3 = xp_derivs_into(
      env, combine([&](int k) { return y0[k] + h * (0.9672619047619048 * k1[k] - 0.18601190476190477 * f0[k]); }),
      in.t0 + 0.78125 * h);
  // The weights sum to 1, and the rates left in env are those of the last stage, at t0 + 0.78125
  // h.
  return combine([&](int k) {
    return y0[k] + h * ((0.16444444444444445 * f0[k] + 0.37606837606837606 * k1[k]) + 0.4594871794871795 * k3[k]);
  });
}

}  // namespace nv::xp
