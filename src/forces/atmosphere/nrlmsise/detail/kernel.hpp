// The many-point kernel's interface: one group of LANES points in plain arrays, and the
// evaluation built once per instruction set. Only plain arrays and pointers cross it, so the
// units compiled for wider instruction sets share no inline library code with the baseline build.
#pragma once

#include <string_view>

#include "forces/atmosphere/nrlmsise/detail/phase_tables.hpp"

namespace nv::bodies::nrlmsise::detail {

inline constexpr int LANES = 4;

// Points of one group, lane by lane. Every value finite, altitudes at or above 72.5 km and
// longitudes above -1000 degrees (the points the kernel takes; the driver sends others to the
// single-point model). The seasonal cosines and sines are those of the day of year (annual and
// semiannual angle), which the driver keeps per day.
struct LaneInputs {
  double seconds_of_day[LANES];
  double altitude_km[LANES];
  double latitude_deg[LANES];
  double longitude_deg[LANES];
  double local_solar_time_h[LANES];
  double f107a[LANES];
  double f107[LANES];
  double ap_daily[LANES];
  double ap_history[7][LANES];
  double annual_cos[LANES], annual_sin[LANES], semiannual_cos[LANES], semiannual_sin[LANES];
};

// The kernel's own elementary functions, for their tests.
enum class Elementary { Exp, Log, Pow, Sin, Cos };

struct KernelTable {
  // The total mass density including anomalous oxygen, kg/m^3, of each lane under the 24
  // switches, the same quantity as mass_density_kg_m3 of the single-point model.
  void (*mass_density)(const LaneInputs& in, const double* switches, const PhaseTables& phases, double* out);
  // out[i] = f(x[i]) (Pow: x[i]^y[i]) for the first n values, n a multiple of LANES.
  void (*elementary)(Elementary f, const double* x, const double* y, double* out, int n);
  const char* name;
};

const KernelTable& kernel_baseline();
const KernelTable& kernel_avx2();
// The widest table the running processor supports.
const KernelTable& kernel_best();
// The table "baseline" or "avx2"; nullptr when the name is unknown or the processor lacks it.
const KernelTable* kernel_named(std::string_view name);

}  // namespace nv::bodies::nrlmsise::detail
