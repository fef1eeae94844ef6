// The integration step of the mean elements and the integration data stores that hold the
// integrated rows.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "propagation/xp/derivs.hpp"

namespace nv::xp {

inline constexpr std::int64_t ROW_STRIDE = 41;

// A growable table of 41-value rows addressed by a signed row number; rows are opaque here.
struct IntegDataStore {
  std::vector<double> values;
  std::int64_t stride = ROW_STRIDE;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  std::int64_t rows = 0;
  std::int64_t offset = 0;

  bool empty() const { return lo > hi; }
};

// Writes the first `stride` values of `row_values` as row `row`, growing the store so that at
// least 500 further rows fit above the highest row requested.
std::expected<void, Error> saveintegdata(std::span<const double> row_values, std::int64_t row, IntegDataStore& store);
// A store holding exactly one row (numbered 1), the first 41 values of `row` zero-padded.
std::shared_ptr<IntegDataStore> single_row_store(std::span<const double> row);
// The last min(count, keep) rows of `source` (rows 1..count), renumbered from 1, without slack.
IntegDataStore integdata_keep_tail(const IntegDataStore& source, std::int64_t count, std::uint64_t keep);

std::expected<std::array<double, ROW_STRIDE>, Error> retrieveintegdata(std::int64_t row, const IntegDataStore& store);

// What one derivative evaluation needs besides the state and the time; a failed evaluation
// records its error here and yields zero rates, and the step's caller checks the flag.
struct XpDerivEnv {
  Rates7 drag_rates{};
  Rates7 rp_rates{};
  XpForceContext context;
  int error_flag = 0;
  std::optional<Error> error;
};

XpState xp_derivs_into(XpDerivEnv& env, const XpState& state, double t);

struct StepInput {
  XpState y0;
  XpState f0;  // the state rate at t0
  double t0;
};

// One fixed step of the three-stage Runge-Kutta rule of the theory: the state at t0 + h. The
// second stage is evaluated (and its failure recorded) although its value does not enter.
XpState newrk4(double h, const StepInput& in, XpDerivEnv& env);

}  // namespace nv::xp
