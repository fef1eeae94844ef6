#include "forces/atmosphere/nrlmsise/batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "forces/atmosphere/nrlmsise/coefficients.hpp"
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"
#include "forces/atmosphere/nrlmsise/detail/phase_tables.hpp"

namespace nv::bodies::nrlmsise {

namespace {

constexpr double DAY_TO_RAD = 1.72142e-2;  // the model's own 2 pi / 365
constexpr int LANES = detail::LANES;

// The points the kernel takes: the thermosphere branch with finite inputs and the longitude
// terms on. Others (and NaN or infinite inputs) keep the single-point model's handling.
bool kernel_takes(const ModelInput& in) {
  if (!(in.altitude_km >= 72.5) || !std::isfinite(in.altitude_km)) return false;
  if (!(in.longitude_deg > -1000.0)) return false;
  double sum =
      in.seconds_of_day + in.latitude_deg + in.longitude_deg + in.local_solar_time_h + in.f107a + in.f107 + in.ap_daily;
  for (double a : in.ap_history) sum += a;
  // A sum of finite values can overflow; then it is not finite and the point goes the safe way.
  return std::isfinite(sum);
}

// The annual and semiannual cosines and sines of a day of year, as the single-point model
// computes them for its seasonal memo.
struct Season {
  int day_of_year = -1000000;
  double c1 = 1.0, s1 = 0.0, c2 = 1.0, s2 = 0.0;
};

const Season& season_of(int day_of_year) {
  thread_local Season memo;
  if (memo.day_of_year != day_of_year) {
    const double d = day_of_year;
    memo.c1 = std::cos(DAY_TO_RAD * d);
    memo.s1 = std::sin(DAY_TO_RAD * d);
    memo.c2 = std::cos(2.0 * DAY_TO_RAD * d);
    memo.s2 = std::sin(2.0 * DAY_TO_RAD * d);
    memo.day_of_year = day_of_year;
  }
  return memo;
}

void put_lane(detail::LaneInputs& lanes, int l, const ModelInput& in) {
  lanes.seconds_of_day[l] = in.seconds_of_day;
  lanes.altitude_km[l] = in.altitude_km;
  lanes.latitude_deg[l] = in.latitude_deg;
  lanes.longitude_deg[l] = in.longitude_deg;
  lanes.local_solar_time_h[l] = in.local_solar_time_h;
  lanes.f107a[l] = in.f107a;
  lanes.f107[l] = in.f107;
  lanes.ap_daily[l] = in.ap_daily;
  for (int k = 0; k < 7; ++k) lanes.ap_history[k][l] = in.ap_history[k];
  const Season& s = season_of(in.day_of_year);
  lanes.annual_cos[l] = s.c1;
  lanes.annual_sin[l] = s.s1;
  lanes.semiannual_cos[l] = s.c2;
  lanes.semiannual_sin[l] = s.s2;
}

// Groups hold points of one altitude band, so that a group rarely pays for a branch only one of
// its points takes: the mixed species below 450 km, the lower-thermosphere temperatures below
// 300 km, the spline-joined profile below the thermosphere's lower edge (about 123 km).
int band_of(double altitude_km) {
  if (altitude_km > 450.0) return 0;
  if (altitude_km > 300.0) return 1;
  return altitude_km >= pdl[1][15] ? 2 : 3;
}
constexpr int BANDS = 4;

}  // namespace

void detail::mass_density_batch_with(const KernelTable& kernel, std::span<const ModelInput> inputs,
                                     const Switches& switches, std::span<double> densities_kg_m3) {
  const std::size_t n = std::min(inputs.size(), densities_kg_m3.size());
  const PhaseTables& phases = phase_tables();
  struct Group {
    LaneInputs lanes;
    std::size_t index[LANES];
    int filled = 0;
  };
  Group groups[BANDS];
  double out[LANES];
  auto flush = [&](Group& g) {
    // Unused lanes repeat the first point; their results are dropped.
    for (int l = g.filled; l < LANES; ++l) put_lane(g.lanes, l, inputs[g.index[0]]);
    kernel.mass_density(g.lanes, switches.values.data(), phases, out);
    for (int l = 0; l < g.filled; ++l) densities_kg_m3[g.index[l]] = out[l];
    g.filled = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const ModelInput& in = inputs[i];
    if (!kernel_takes(in)) {
      densities_kg_m3[i] = mass_density_kg_m3(evaluate(in, switches), switches);
      continue;
    }
    Group& g = groups[band_of(in.altitude_km)];
    put_lane(g.lanes, g.filled, in);
    g.index[g.filled++] = i;
    if (g.filled == LANES) flush(g);
  }
  for (Group& g : groups)
    if (g.filled > 0) flush(g);
}

void mass_density_batch(std::span<const ModelInput> inputs, const Switches& switches,
                        std::span<double> densities_kg_m3) {
  detail::mass_density_batch_with(detail::kernel_best(), inputs, switches, densities_kg_m3);
}

}  // namespace nv::bodies::nrlmsise
