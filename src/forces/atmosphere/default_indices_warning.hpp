// The warning that a density model runs at its default space-weather indices although the
// caller asked for space weather (the query's fidelity flag): the tables do not cover the epoch
// or cannot be read. The defaults stay, as no density model reports an error, but they can
// change the drag several-fold, so the first epoch of each model and cause is logged once per
// process with the values used; later epochs with that cause stay quiet.
#pragma once

#include <cstdint>

#include "forces/atmosphere/density_query.hpp"
#include "core/reference_data_error.hpp"

namespace nv::bodies {

enum class SpaceWeatherDrivenModel : std::uint8_t { NRLMSISE00, JacchiaRoberts71, JacchiaBowman2008 };

// `error` is the failed table lookup; an epoch outside a table and a table that cannot be
// read are separate causes.
void warn_default_indices(SpaceWeatherDrivenModel model, const DensityQuery& query, const ReferenceDataError& error);

}  // namespace nv::bodies
