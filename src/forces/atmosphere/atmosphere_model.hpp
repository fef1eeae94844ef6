// The registry of atmosphere density models behind the drag-model choices.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "forces/atmosphere/density_query.hpp"
#include "enums/model_options.hpp"
#include "frames/cartesian_vector.hpp"

namespace nv::bodies {

// One immutable, process-wide entry per model.
struct AtmosphereModel {
  std::string_view name;
  // Mass density in kg/m^3, never negative, 0 outside the model's altitude range. Reentrant
  // and allocation-free.
  double (*density)(const DensityQuery&) = nullptr;
};

const AtmosphereModel& exponential_atmosphere();
const AtmosphereModel& nrlmsise00_atmosphere();
const AtmosphereModel& jacchia_roberts71_atmosphere();
const AtmosphereModel& jacchia_bowman2008_atmosphere();

// Why Harris-Priester cannot be selected: its density table is not part of this build, and a
// model without its table would leave the drag term silently out.
inline constexpr std::string_view HARRIS_PRIESTER_UNAVAILABLE =
    "DragModel.HarrisPriester is not available: its 50 x 15 Harris-Priester density table is not supplied";

// The Harris-Priester entry: always refused with HARRIS_PRIESTER_UNAVAILABLE.
std::expected<const AtmosphereModel*, std::string> harris_priester_atmosphere();

// The entry of a drag model; nullptr for Ballistic, which the force model evaluates inline. A
// model this build cannot evaluate is refused with a text naming what it lacks.
std::expected<const AtmosphereModel*, std::string> atmosphere_model(DragModel model);

}  // namespace nv::bodies

namespace nv::bodies {

// The model's density with only the altitude known: every other input takes the model's
// default.
double altitude_only_density(const AtmosphereModel& model, double altitude_km);

// Drag acceleration (km/s^2) at an altitude for a velocity relative to the rotating
// atmosphere (km/s), drag coefficient and area-to-mass ratio (m^2/kg): -0.5 rho cd A/m |v| v,
// zero where the density is not positive or the velocity is zero.
CartesianVector drag_acceleration(const AtmosphereModel& model, double altitude_km, const CartesianVector& velocity_rel,
                                  double cd, double area_mass_ratio);

}  // namespace nv::bodies
