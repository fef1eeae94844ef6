// The 27-band exponential atmosphere (base density and scale height per band, 0 to 1000 km)
// with a correction for the exospheric temperature above 120 km.
#pragma once

#include "forces/atmosphere/density_query.hpp"

namespace nv::bodies {

// kg/m^3; 0 from 1000 km up, the sea-level density below 0 km.
double exponential_density(const DensityQuery& query);

}  // namespace nv::bodies
