#include "forces/atmosphere/exponential.hpp"

#include <cmath>

#include "forces/atmosphere/space_weather_terms.hpp"

namespace nv::bodies {

namespace {

struct Band {
  double base_km;
  double density;  // kg/m^3 at the base
  double scale_height_km;
};

// Standard exponential atmosphere bands; the 1000 km row bounds the last band and is never
// selected.
constexpr Band BANDS[] = {
    {0, 1.225, 7.249},        {25, 3.899e-2, 6.349},    {30, 1.774e-2, 6.682},    {40, 3.972e-3, 7.554},
    {50, 1.057e-3, 8.382},    {60, 3.206e-4, 7.714},    {70, 8.77e-5, 6.549},     {80, 1.905e-5, 5.799},
    {90, 3.396e-6, 5.382},    {100, 5.297e-7, 5.877},   {110, 9.661e-8, 7.263},   {120, 2.438e-8, 9.473},
    {130, 8.484e-9, 12.636},  {140, 3.845e-9, 16.149},  {150, 2.07e-9, 22.523},   {180, 5.464e-10, 29.74},
    {200, 2.789e-10, 37.105}, {250, 7.248e-11, 45.546}, {300, 2.418e-11, 53.628}, {350, 9.518e-12, 53.298},
    {400, 3.725e-12, 58.515}, {450, 1.585e-12, 60.828}, {500, 6.967e-13, 63.822}, {600, 1.454e-13, 71.835},
    {700, 3.614e-14, 88.667}, {800, 1.17e-14, 124.64},  {900, 5.245e-15, 181.05}, {1000, 3.019e-15, 268.0},
};

constexpr double INVERSE_QUIET_TEMPERATURE = 0.0011197205177587673;  // 1 / 893.08 K

// Mean molecular mass (kg/kmol) falling from 28 at 200 km toward atomic oxygen, helium and
// hydrogen above.
double molecular_mass(double h) {
  if (h <= 200.0) return 28.0;
  if (h <= 500.0) return 28.0 - 12.0 * (h - 200.0) / 300.0;
  if (h <= 1000.0) return 16.0 - 8.0 * (h - 500.0) / 500.0;
  if (h <= 1500.0) return 8.0 - 4.0 * (h - 1000.0) / 500.0;
  return 4.0;
}

}  // namespace

double exponential_density(const DensityQuery& query) {
  const double h = query.altitude;
  if (h >= 1000.0) return 0.0;
  double rho = 1.225;
  if (h >= 0.0) {
    std::size_t i = 0;
    while (BANDS[i + 1].base_km <= h) ++i;
    rho = BANDS[i].density * std::exp(-(h - BANDS[i].base_km) / BANDS[i].scale_height_km);
  }
  if (h > 120.0) {
    // A hotter thermosphere has larger scale heights: the density ratio of two isothermal
    // columns above 120 km.
    const double t = JacchiaRoberts::exospheric_temperature(query);
    if (t > 0.0) {
      rho *= std::exp((INVERSE_QUIET_TEMPERATURE - 1.0 / t) * (h - 120.0) * 1000.0 * molecular_mass(h) * 9.80665 /
                      8314.32);
    }
  }
  return rho;
}

}  // namespace nv::bodies
