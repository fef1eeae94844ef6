// Tesseral resonance of the extended theory: the per-element-set table of Kaula's eccentricity
// and inclination functions and the resonant rates of the mean elements built from it.
//
// Table layout (1681 doubles): element 0 holds the resonance type as a 64-bit integer bit
// pattern; then four 5 x 7 x 12 sections, first axis fastest: F_lmp(i) at 139 + l + 5m + 35p,
// dF_lmp/di at 559 + l + 5m + 35p, G_lpq(e) at 979 + l + 5p + 35q and dG_lpq/de at
// 1399 + l + 5p + 35q, with l 2..6, m or p 0..6 and p or q -4..7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "propagation/xp/derivs.hpp"

namespace nv::xp {

inline constexpr std::size_t TESSERAL_TABLE_LENGTH = 1681;

inline constexpr std::int64_t inclination_index(int l, int m, int p) { return 139 + l + 5 * m + 35 * p; }
inline constexpr std::int64_t inclination_rate_index(int l, int m, int p) { return 559 + l + 5 * m + 35 * p; }
inline constexpr std::int64_t eccentricity_index(int l, int p, int q) { return 979 + l + 5 * p + 35 * q; }
inline constexpr std::int64_t eccentricity_rate_index(int l, int p, int q) { return 1399 + l + 5 * p + 35 * q; }

// A zeroed table with the type in element 0 and G, dG/de of the type at eccentricity e.
std::vector<double> build_tesseral_table(std::int32_t resonance_type, double e);

// Writes F and dF/di of the type stored in element 0 at inclination i (radians), each only
// when its position is below `length`.
void fill_inclination_functions(std::span<double> table, std::size_t length, double i);

// The resonance type stored in element 0 (0 for an empty table).
std::int32_t tesseral_table_type(std::span<const double> table);

// Reads by position; nothing (and a trace record) when the position is outside the table.
std::optional<double> tget(std::span<const double> table, std::int64_t index);
// Reads the position int_index / 2 of the table addressed in 32-bit units.
std::optional<double> tdbl(std::span<const double> table, std::int64_t int_index);

// The resonance rates at the Greenwich sidereal angle theta; zeros when a table read fails.
RateVector tesral(const Kep& kep, std::int32_t resonance_type, std::span<const double> table, double theta);

}  // namespace nv::xp
