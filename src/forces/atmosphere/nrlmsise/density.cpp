#include "forces/atmosphere/nrlmsise/density.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "forces/atmosphere/default_indices_warning.hpp"
#include "forces/atmosphere/nrlmsise/batch.hpp"
#include "forces/atmosphere/nrlmsise/model.hpp"
#include "forces/atmosphere/space_weather_terms.hpp"
#include "eop/space_weather.hpp"

namespace nv::bodies {

namespace {

constexpr double TOP_KM = 1500.0;

// 1-based ordinal day of the Gregorian year of an MJD day, memoised per thread.
int day_of_year(std::int64_t mjd_day) {
  thread_local std::int64_t last_day = INT64_MIN;
  thread_local int last_ordinal = 0;
  if (mjd_day != last_day) {
    // Civil date from days since 1970-01-01 (proleptic Gregorian, era-based).
    std::int64_t z = mjd_day - 40587 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy_march = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from 1 March
    const std::int64_t mp = (5 * doy_march + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Days from 1 March to 1 January of the next year are 306.
    last_ordinal = static_cast<int>(month >= 3 ? doy_march + 59 + (leap ? 1 : 0) + 1 : doy_march - 306 + 1);
    last_day = mjd_day;
  }
  return last_ordinal;
}

// The indices from the table: the record at x, and each older 3-hour sample's own record
// (a sample whose lookup fails counts as the daily Ap). Fails only when the record at x does.
std::expected<void, ReferenceDataError> lookup_indices(double x, NrlmsiseIndices& out) {
  const auto now = eop::space_weather_at(x);
  if (!now) return std::unexpected(now.error());
  out.f107a = now->f107a;
  out.f107 = now->f107;
  out.ap_daily = now->ap_avg;
  out.ap[0] = now->ap_avg;
  auto sample = [&](int steps_back) {
    const double t = x - 3.0 * steps_back / 24.0;
    const auto record = eop::space_weather_at(t);
    return record ? current_three_hour_ap(*record, t) : now->ap_avg;
  };
  out.ap[1] = current_three_hour_ap(*now, x);
  for (int k = 1; k < 4; ++k) out.ap[1 + k] = sample(k);
  double near = 0.0, far = 0.0;
  for (int k = 4; k < 12; ++k) near += sample(k);
  for (int k = 12; k < 20; ++k) far += sample(k);
  out.ap[5] = near / 8.0;
  out.ap[6] = far / 8.0;
  return {};
}

// The model's inputs for a query; none when the density is 0 by the altitude rule.
std::optional<nrlmsise::ModelInput> model_input(const DensityQuery& query) {
  const double h = query.altitude;
  if (std::max(h, 0.0) >= TOP_KM || std::isnan(h)) return std::nullopt;

  nrlmsise::ModelInput in;
  in.altitude_km = h;
  in.latitude_deg = query.latitude;
  in.longitude_deg = query.longitude;
  const auto date = utc_date(query);
  if (date && std::isfinite(*date)) {
    const double day = std::floor(*date);
    in.seconds_of_day = std::fmod((*date - day) * 86400.0, 86400.0);
    in.day_of_year = day_of_year(static_cast<std::int64_t>(day));
    double lst = std::fmod(in.seconds_of_day / 3600.0 + query.longitude / 15.0, 24.0);
    if (lst < 0.0) lst += 24.0;
    in.local_solar_time_h = lst;
  } else {
    in.day_of_year = 172;
    in.seconds_of_day = 43200.0;
    in.local_solar_time_h = query.longitude / 15.0 + 12.0;
  }

  NrlmsiseIndices indices;  // the quiet defaults
  if (query.fidelity) {
    if (query.nrlmsise) {
      indices = *query.nrlmsise;
    } else if (date && std::isfinite(*date)) {
      NrlmsiseIndices looked_up;
      if (auto found = lookup_indices(*date, looked_up); found) {
        indices = looked_up;
      } else {
        warn_default_indices(SpaceWeatherDrivenModel::NRLMSISE00, query, found.error());
      }
    }
  }
  in.f107a = indices.f107a;
  in.f107 = indices.f107;
  in.ap_daily = indices.ap_daily;
  in.ap_history = indices.ap;
  return in;
}

const nrlmsise::Switches& standard_switches() {
  static const nrlmsise::Switches switches = nrlmsise::Switches::standard();
  return switches;
}

}  // namespace

double nrlmsise_density(const DensityQuery& query) {
  const auto in = model_input(query);
  if (!in) return 0.0;
  const auto& switches = standard_switches();
  const auto out = nrlmsise::evaluate(*in, switches);
  return std::max(nrlmsise::mass_density_kg_m3(out, switches), 0.0);
}

void nrlmsise_density_batch(std::span<const DensityQuery> queries, std::span<double> densities_kg_m3) {
  // Queries go to the model in blocks held on the stack.
  constexpr std::size_t BLOCK = 64;
  std::array<nrlmsise::ModelInput, BLOCK> inputs;
  std::array<std::size_t, BLOCK> slots;
  std::array<double, BLOCK> out;
  const std::size_t n = std::min(queries.size(), densities_kg_m3.size());
  std::size_t filled = 0;
  auto flush = [&] {
    nrlmsise::mass_density_batch(std::span(inputs).first(filled), standard_switches(), std::span(out).first(filled));
    for (std::size_t k = 0; k < filled; ++k) densities_kg_m3[slots[k]] = std::max(out[k], 0.0);
    filled = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto in = model_input(queries[i]);
    if (!in) {
      densities_kg_m3[i] = 0.0;
      continue;
    }
    inputs[filled] = *in;
    slots[filled++] = i;
    if (filled == BLOCK) flush();
  }
  if (filled > 0) flush();
}

}  // namespace nv::bodies
