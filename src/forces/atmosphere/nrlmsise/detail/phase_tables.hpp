// The phase angles of the model's seasonal and diurnal terms as cosines and sines, shared by
// the single-point model and the many-point kernels so both read the very same values. Plain
// arrays only: the kernels built for wider instruction sets include this header.
#pragma once

namespace nv::bodies::nrlmsise::detail {

// pt, ps, pd[0..8], ptl[0..3], pma[0..9], in this order.
inline constexpr int EXPANSION_ARRAYS = 25;
// The full expansions (pt, ps, pd[0..8]) carry the diurnal phases.
inline constexpr int DIURNAL_ARRAYS = 11;
// Local time p[131], p[124]; universal time p[71], p[79], p[58], p[75]; longitude p[97],
// p[136], p[63], p[118].
inline constexpr int DIURNAL_PHASES = 10;

struct PhaseTables {
  // Of the eight seasonal terms of each array: angles 1 and 2 times the day rate times the
  // phase days p[31], p[17], p[13], p[38], p[81], p[86], p[84], p[88].
  double seasonal_cos[EXPANSION_ARRAYS][8];
  double seasonal_sin[EXPANSION_ARRAYS][8];
  double diurnal_cos[DIURNAL_ARRAYS][DIURNAL_PHASES];
  double diurnal_sin[DIURNAL_ARRAYS][DIURNAL_PHASES];
};

const PhaseTables& phase_tables();

}  // namespace nv::bodies::nrlmsise::detail
