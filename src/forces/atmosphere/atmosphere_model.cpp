/*
 * Maps each drag-model choice to a shared entry that pairs a name with a density function, and
 * turns such a density into a drag acceleration. Selection goes through atmosphere_model, which
 * hands out pointers to function-local statics. The drag path then calls the entry's function
 * pointer with a query that holds the altitude alone.
 */
#include "forces/atmosphere/atmosphere_model.hpp"

#include "forces/atmosphere/exponential.hpp"
#include "forces/atmosphere/jacchia/models.hpp"
#include "forces/atmosphere/nrlmsise/density.hpp"

namespace nv::bodies {

const AtmosphereModel& exponential_atmosphere() {
  // The static is initialised once, even with concurrent first calls, and its address stays valid,
  // so callers may keep the pointer.
  static const AtmosphereModel model{"Exponential", &exponential_density};
  return model;
}

const AtmosphereModel& nrlmsise00_atmosphere() {
  static const AtmosphereModel model{"NRLMSISE00", &nrlmsise_density};
  return model;
}

const AtmosphereModel& jacchia_roberts71_atmosphere() {
  static const AtmosphereModel model{"JacchiaRoberts71", &jacchia_roberts_density};
  return model;
}

const AtmosphereModel& jacchia_bowman2008_atmosphere() {
  static const AtmosphereModel model{"JacchiaBowman2008", &jb2008_density};
  return model;
}

std::expected<const AtmosphereModel*, std::string> harris_priester_atmosphere() {
  return std::unexpected(std::string(HARRIS_PRIESTER_UNAVAILABLE));
}

std::expected<const AtmosphereModel*, std::string> atmosphere_model(DragModel model) {
  switch (model) {
    case DragModel::Ballistic:
      // This is a success holding a null pointer, so callers must test the pointer as well as the
      // expected.
      return nullptr;
    case DragModel::HarrisPriester:
      return harris_priester_atmosphere();
    case DragModel::Exponential:
      return &exponential_atmosphere();
    case DragModel::NRLMSISE00:
      return &nrlmsise00_atmosphere();
    case DragModel::JacchiaRoberts71:
      return &jacchia_roberts71_atmosphere();
    case DragModel::JacchiaBowman2008:
      return &jacchia_bowman2008_atmosphere();
  }
  // Reached by a value that matches no case, such as an integer cast to DragModel.
  return std::unexpected("drag model " + std::to_string(static_cast<int>(model)) + " is not known");
}

}  // namespace nv::bodies

namespace nv::bodies {

double altitude_only_density(const AtmosphereModel& model, double altitude_km) {
  // fidelity stays false and no epoch is set, so the model runs on default indices.
  DensityQuery query;
  query.altitude = altitude_km;
  return model.density(query);
}

CartesianVector drag_acceleration(const AtmosphereModel& model, double altitude_km, const CartesianVector& velocity_rel,
                                  double cd, double area_mass_ratio) {
  const double rho = altitude_only_density(model, altitude_km);
  const double speed = velocity_rel.magnitude();
  if (rho <= 0.0 || speed == 0.0) return {};
  // kg/m^3 x m^2/kg x (km/s)^2 is 1e-3 km/s^2 per unit; the 1000 is m to km of the area ratio
  // and density combined.
  return (-0.5 * rho * cd * area_mass_ratio * speed * 1000.0) * velocity_rel;
}

}  // namespace nv::bodies
