/*
 * Reduces a query's time fields to one UTC date, where an explicit utc_mjd skips the conversion.
 */
#include "forces/atmosphere/density_query.hpp"

namespace nv::bodies {

std::optional<double> utc_date(const DensityQuery& query) {
  if (query.utc_mjd) return *query.utc_mjd;
  if (!query.epoch) return std::nullopt;
  const auto utc = query.epoch->to_system(TimeSystem::UTC);
  if (!utc) return std::nullopt;
  return utc->as_mjd();
}

}  // namespace nv::bodies
