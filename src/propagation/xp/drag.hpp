// The drag term of the extended theory: its own atmosphere (a log-density grid against height
// and exospheric temperature, an exospheric temperature from a solar-cycle model driven by the
// date alone) and the drag rates of the mean elements averaged over the perigee arc.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "propagation/xp/derivs.hpp"

namespace nv::xp {

inline constexpr std::size_t DENSITY_TABLE_ROWS = 112;
inline constexpr std::size_t DENSITY_TABLE_COLUMNS = 30;
inline constexpr std::size_t DENSITY_TABLE_SIZE = DENSITY_TABLE_ROWS * DENSITY_TABLE_COLUMNS;

// Column after column: column 0 the heights in km, column k the exospheric temperature
// 600 + 50 (k - 1) K in row 0 and log10 densities (g/cm³) in rows 1 to 111. Uploaded unchanged by
// the fused GPU path.
extern const std::array<double, DENSITY_TABLE_SIZE> drag_density_table;

// Log10 density (g/cm³) at a height (km, not above 2500) and an exospheric temperature (K),
// interpolated in the grid; 0 below 10 km.
double grid_log_density(double height_km, double exospheric_temperature_k);

// Solar flux, geomagnetic index and semiannual phase for a date, and the day of the year with
// the year length the seasonal term uses.
struct SolarActivity {
  double flux = 0;
  double geomagnetic = 0;
  double semiannual_phase = 0;
  double day_of_year = 0;
  double year_length = 366;
};
SolarActivity solar_activity(double ds50);

// [n', e', i', e w', node', M' - n + w'] with status 0, or zeros with 98 (short kep), 10
// (1 - e² too small) or 9 (n not positive).
DragResult sdrag(const Kep& kep, std::span<const double, 3> sun, double n, double drag_coeff, double epoch_ds50,
                 double t_minutes);

}  // namespace nv::xp
