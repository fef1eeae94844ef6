// The extended-theory element set: its initialisation from a TLE, its four integration tables,
// the theory's Greenwich sidereal angle and the process-wide memory budget of the tables.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elements/tle/tle.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/xp/core.hpp"
#include "propagation/xp/derivs.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::xp {

// Greenwich sidereal angle of the 1970 form, radians in [0, 2π), from days since 1950 Jan 0.0.
double greenwich_sidereal_angle(double ds50);

// 0 none, 1 one revolution per day, 4 one and a half, 2 two, 3 three.
std::int32_t resonance_type_for(double n_rad_min);

struct SGP4XP {
  XpForceContext force_context;
  std::int32_t ls_mode = 0;
  ModifiedJulianDate epoch;
  std::shared_ptr<const std::vector<double>> seed_row;      // 13 values
  std::shared_ptr<const std::vector<double>> seed_aux_row;  // 43 values
  // Copy-on-write: clones share a table until one side writes (make it unique first).
  std::shared_ptr<IntegDataStore> forward_rows, backward_rows, forward_aux_rows, backward_aux_rows;
  double (*sidereal_angle)(double) = &greenwich_sidereal_angle;
  double epoch_ds50 = 0;
  double agom = 0;
  double earth_radius_km = 6378.1363;
  // Trailing rows an integration writes back; -1 keeps all and selects direct integration.
  std::int64_t retained_rows = 16;

  static std::expected<SGP4XP, PropagationError> initialise(const TLE& tle);

  // TEME position (km) and velocity (km/s) at `tsince` minutes from the epoch: from the cache,
  // by growing it, or by direct integration.
  std::expected<std::pair<std::array<double, 3>, std::array<double, 3>>, PropagationError> state_at_minutes(
      double tsince);
};

// Bytes of one row in each of the four tables.
inline constexpr std::uint64_t BYTES_PER_ROW_SET = 1312;
std::uint64_t xp_row_cap(std::uint64_t budget_bytes);

// Decimal digits with an optional leading '+', surrounding whitespace trimmed, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint64_t> read_u64_file(const std::string& path);

struct BudgetSources {
  std::optional<std::string> environment;
  std::optional<std::uint64_t> configured;
  std::string meminfo_path = "/proc/meminfo";
  std::string cgroup_v2_path = "/sys/fs/cgroup/memory.max";
  std::string cgroup_v1_path = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  std::size_t threads = 1;
};
// The budget rule on explicit sources (the process-wide value applies it once to the real ones).
std::uint64_t budget_from(const BudgetSources& sources);
std::uint64_t xp_budget_bytes();

}  // namespace nv::xp
