// The generated coefficient tables of the resonance terms (see tesseral_tables.cpp and the
// script that writes it).
#pragma once

#include <array>
#include <cstdint>

namespace nv::xp::detail {

// G_lpq(e) = sum of coefficients[j] e^j.
struct EccentricitySeries {
  std::int8_t l, p, q;
  std::array<double, 28> coefficients;
};

// One term c sin^a(i) cos^b(i) of an inclination function.
struct InclinationMonomial {
  double coefficient;
  std::int8_t sin_power, cos_power;
};

// F_lmp(i) is the sum of `count` monomials starting at `first`.
struct InclinationFunction {
  std::int8_t l, m, p;
  std::int16_t first, count;
};

struct ResonantTerm {
  std::int8_t l, m, p, q;
};

// (l, p, q) of an eccentricity entry or (l, m, p) of an inclination entry.
struct TableIndex {
  std::int8_t a, b, c;
};

extern const std::array<EccentricitySeries, 50> eccentricity_series_table;
extern const std::array<InclinationMonomial, 249> inclination_monomials;
extern const std::array<InclinationFunction, 57> inclination_function_table;
extern const std::array<ResonantTerm, 21> resonant_terms_1;
extern const std::array<ResonantTerm, 29> resonant_terms_2;
extern const std::array<ResonantTerm, 19> resonant_terms_3;
extern const std::array<ResonantTerm, 20> resonant_terms_4;
extern const std::array<TableIndex, 21> eccentricity_entries_1;
extern const std::array<TableIndex, 29> eccentricity_entries_2;
extern const std::array<TableIndex, 19> eccentricity_entries_3;
extern const std::array<TableIndex, 20> eccentricity_entries_4;
extern const std::array<TableIndex, 28> inclination_entries_1;
extern const std::array<TableIndex, 29> inclination_entries_2;
extern const std::array<TableIndex, 20> inclination_entries_3;

}  // namespace nv::xp::detail
