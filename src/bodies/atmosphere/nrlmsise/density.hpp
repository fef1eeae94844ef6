// NRLMSISE-00 as a density model: the total mass density including anomalous oxygen.
#pragma once

#include "bodies/atmosphere/density_query.hpp"

namespace nv::bodies {

// kg/m^3; 0 from 1500 km up. Indices: the query's own when given, else looked up in the
// space-weather table (with fidelity and a date), else f107 = f107a = 150 and every ap 4.
double nrlmsise_density(const DensityQuery& query);

}  // namespace nv::bodies
