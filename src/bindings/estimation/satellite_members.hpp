// The estimation methods of `Satellite` (observation residuals and RMS, element sets of a chosen
// theory and the four-view state snapshot), chained onto the class in its own binding file.
#pragma once

#include "bindings/core/class.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

Class<Satellite>& add_satellite_estimation_members(Class<Satellite>& c);

// get_observation_at_epoch, get_simulated_observation_at_epoch, get_simulated_observations.
Class<Satellite>& add_satellite_observation_members(Class<Satellite>& c);

// characterize_stability and its Gregory-Loredo and quasi-periodic Gaussian-process forms.
Class<Satellite>& add_satellite_attitude_members(Class<Satellite>& c);

}  // namespace nv::py
