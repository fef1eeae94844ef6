/*
 * Turns a satellite's cached ephemeris into a truth object, and a truth object back into a
 * satellite. Capture copies the recording and physical properties out; replay puts them back, with
 * the last knot as the state to carry on from. Both return a message when an input cannot be used.
 */
#include "bodies/satellite/truth_replay.hpp"

#include "propagation/integrator/mass_check.hpp"

namespace nv {

std::expected<TruthObject, std::string> truth_object_from_satellite(
    const Satellite& satellite, std::optional<std::string> parent_id,
    std::optional<ModifiedJulianDate> separation_epoch) {
  if (parent_id.has_value() != separation_epoch.has_value())
    return std::unexpected("parent_id and separation_epoch must be supplied together");
  if (!satellite.ephemeris) return std::unexpected("satellite '" + satellite.id + "' has no cached ephemeris");
  TruthObject truth;
  truth.id = satellite.id;
  // After the check above both optionals are set or both are empty, so testing the parent id also
  // covers dereferencing the epoch.
  if (parent_id) truth.provenance = TruthProvenance{std::move(*parent_id), *separation_epoch};
  truth.ephemeris = satellite.ephemeris->get();
  const SatellitePhysicalProperties& p = satellite.physical_properties;
  truth.replay_properties = {p.drag_area, p.drag_coefficient, p.srp_area, p.srp_coefficient, p.mass};
  return truth;
}

std::expected<Satellite, std::string> satellite_from_truth_object(const TruthObject& truth) {
  if (truth.ephemeris.knots.empty())
    return std::unexpected("a serialized ephemeris always contains at least one state");
  Satellite satellite;
  satellite.id = truth.id;
  satellite = std::move(satellite).with_cartesian_state(truth.ephemeris.knots.back());
  satellite.ephemeris = SharedEphemeris(truth.ephemeris);
  const TruthReplayProperties& p = truth.replay_properties;
  // The replay integrates beyond the recorded arc under drag and radiation pressure, which
  // divide by the mass.
  if (auto usable = check_mass_for_forces(satellite.integrator.settings().force_model, p.mass); !usable)
    return std::unexpected(usable.error().message());
  // Values are matched by position, not name, so this order must stay in step with the one used at
  // capture.
  satellite.physical_properties = {p.drag_area, p.drag_coefficient, p.srp_area, p.srp_coefficient, p.mass};
  return satellite;
}

}  // namespace nv
