// NRLMSISE-00 as a density model: the total mass density including anomalous oxygen.
#pragma once

#include <span>

#include "forces/atmosphere/density_query.hpp"

namespace nv::bodies {

// kg/m^3; 0 from 1500 km up. Indices: the query's own when given, else looked up in the
// space-weather table (with fidelity and a date), else f107 = f107a = 150 and every ap 4.
double nrlmsise_density(const DensityQuery& query);

// nrlmsise_density of many queries at once (the first min of the two sizes), evaluated together
// on the vector units: within a few units in the last place of the single-query results, and
// equal to them for queries the vector kernel does not take (below 72.5 km, non-finite inputs).
// Allocation-free; for callers that hold many points of one pass, such as a density table.
void nrlmsise_density_batch(std::span<const DensityQuery> queries, std::span<double> densities_kg_m3);

}  // namespace nv::bodies
