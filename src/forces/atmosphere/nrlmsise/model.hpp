// The NRLMSISE-00 empirical atmosphere (Picone, Hedin, Drob and Aikin 2002): number densities of
// eight species and the temperatures at a point, from the published coefficient arrays.
//
// The routine takes the model's 24 switches explicitly. Switch 0 picks the units of the number
// densities (0: per cm^3, 1: per m^3) and of the model's own total mass density (0: g/cm^3,
// 1: kg/m^3); mass_density_kg_m3 reads it so callers get kg/m^3 whatever the switches.
#pragma once

#include <array>

namespace nv::bodies::nrlmsise {

// Model switches: 0 off, 1 on (main and cross terms); 2 main term only; values above 0 other
// than 1 turn the cross terms on alone. Switch 9 is -1 to drive the geomagnetic terms with the
// seven-value ap history instead of the daily Ap.
struct Switches {
  std::array<double, 24> values{};

  // All switches 1 (so per-m^3 and kg/m^3 units) except switch 9 = -1: the ap history is used.
  static Switches standard();
  // All switches 1 with the daily Ap alone and CGS units (switch 0 = 0).
  static Switches daily_ap_cgs();
  bool metric_units() const { return values[0] != 0.0; }
};

struct ModelInput {
  int day_of_year = 172;
  double seconds_of_day = 43200.0;  // UT
  double altitude_km = 0.0;         // geodetic
  double latitude_deg = 0.0;        // geodetic
  double longitude_deg = 0.0;       // east
  double local_solar_time_h = 12.0;
  double f107a = 150.0;  // 81-day mean F10.7 centred on the day
  double f107 = 150.0;   // F10.7 of the previous day
  double ap_daily = 4.0;
  // Daily Ap; the 3-hour ap now, 3, 6 and 9 hours before; the means of the eight 3-hour values
  // from 12 to 33 and from 36 to 57 hours before. Read only when switch 9 is -1.
  std::array<double, 7> ap_history{4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0};
};

struct ModelOutput {
  // He, O, N2, O2, Ar number densities; the model's total mass density without anomalous
  // oxygen; H, N, anomalous O number densities. Units by switch 0 (see the header comment).
  std::array<double, 9> densities{};
  double exospheric_temperature_k = 0.0;
  double temperature_k = 0.0;  // at the altitude
};

// The model proper ("gtd7"): thermosphere above 72.5 km, mesosphere and below under it (He, N2,
// O2 and Ar only). Allocation-free and reentrant: each thread keeps its own memo of the
// seasonal cosine terms of the last day of year.
ModelOutput evaluate(const ModelInput& input, const Switches& switches);

// The total mass density including anomalous oxygen (the drag-relevant total), in kg/m^3,
// from the number densities of an output evaluated under `switches`.
double mass_density_kg_m3(const ModelOutput& output, const Switches& switches);

}  // namespace nv::bodies::nrlmsise
