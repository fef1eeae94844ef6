// The dense day index shared by the space-weather and solar-index tables, and their common
// lookup rule: base row on the day of x or up to 7 days before it, interpolation toward the
// next row found within 8 days after the day of x.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "eop/daily_table.hpp"

namespace nv::eop::detail {

// Sets first_mjd, last_mjd and the dense day index of a table whose rows ascend by day; the
// last row of a day wins. The caller bounds the span (the index has one entry per day).
template <class Table>
void index_days(Table& table) {
  if (table.rows.empty()) return;
  table.first_mjd = table.rows.front().mjd;
  table.last_mjd = table.rows.back().mjd;
  table.day_index.assign(static_cast<std::size_t>(table.last_mjd - table.first_mjd + 1), -1);
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    table.day_index[static_cast<std::size_t>(table.rows[i].mjd - table.first_mjd)] = static_cast<std::int32_t>(i);
  }
}

struct DailyStencil {
  std::size_t base_row;
  std::size_t next_row;  // equal to base_row when x is exactly the base day
  double fraction;       // weight of the next row, 0..1
};

// `max_gap` limits the distance between base and next row (nothing: no limit). Nothing when x
// is outside first..last, not finite, or no usable rows are found.
template <class Row>
std::optional<DailyStencil> locate_daily(const DailyTable<Row>& table, double x, std::optional<std::int64_t> max_gap) {
  constexpr std::int64_t LOOK_BACK = 7;
  constexpr std::int64_t LOOK_AHEAD = 8;
  const std::vector<std::int32_t>& day_index = table.day_index;
  const std::int64_t first_mjd = table.first_mjd;
  const std::int64_t last_mjd = table.last_mjd;
  const auto row_mjd = [&](std::size_t row) { return table.rows[row].mjd; };
  if (day_index.empty() || !(x >= static_cast<double>(first_mjd) && x <= static_cast<double>(last_mjd))) {
    return std::nullopt;
  }
  const auto size = static_cast<std::int64_t>(day_index.size());
  const std::int64_t i = static_cast<std::int64_t>(std::floor(x)) - first_mjd;
  const auto at = [&](std::int64_t day) { return day_index[static_cast<std::size_t>(day)]; };
  std::int32_t base = -1;
  for (std::int64_t day = i; day >= 0 && day >= i - LOOK_BACK; --day) {
    if (at(day) >= 0) {
      base = at(day);
      break;
    }
  }
  if (base < 0) return std::nullopt;
  const auto base_row = static_cast<std::size_t>(base);
  const std::int64_t base_day = row_mjd(base_row);
  if (x == static_cast<double>(base_day)) return DailyStencil{base_row, base_row, 0.0};
  std::int32_t next = -1;
  for (std::int64_t day = i + 1; day < size && day <= i + LOOK_AHEAD; ++day) {
    if (at(day) >= 0) {
      next = at(day);
      break;
    }
  }
  if (next < 0) return std::nullopt;
  const auto next_row = static_cast<std::size_t>(next);
  const std::int64_t gap = row_mjd(next_row) - base_day;
  if (max_gap && gap > *max_gap) return std::nullopt;
  const double h = gap < 1 ? 0.0 : std::clamp((x - static_cast<double>(base_day)) / static_cast<double>(gap), 0.0, 1.0);
  return DailyStencil{base_row, next_row, h};
}

// The record between the stencil's rows: base + (next - base)·fraction for every field of a
// record made only of doubles.
template <class Fields>
Fields interpolate_fields(const Fields& base, const Fields& next, double fraction) {
  using Values = std::array<double, sizeof(Fields) / sizeof(double)>;
  static_assert(sizeof(Fields) == sizeof(Values));
  const auto b = std::bit_cast<Values>(base);
  const auto n = std::bit_cast<Values>(next);
  Values out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = b[k] + (n[k] - b[k]) * fraction;
  return std::bit_cast<Fields>(out);
}

}  // namespace nv::eop::detail
