// The consistency factor that turns a median absolute deviation into a standard deviation for
// normally distributed data: 1 / Φ⁻¹(3/4). The robust scales of the batch fit, the particle
// filter's weights and the exported constant all use this one value.
#pragma once

namespace nv {

inline constexpr double MAD_TO_SIGMA = 1.482602218505602;

}  // namespace nv
