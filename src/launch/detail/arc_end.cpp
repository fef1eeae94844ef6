/*
 * Trims a satellite's cached ephemeris to a given end epoch, computing a new final state when no
 * knot falls exactly there.
 */
#include "launch/detail/arc_end.hpp"

#include <utility>
#include <vector>

#include "bodies/force_model/force_model.hpp"

namespace nv::detail {

// Only the integrator type changes; the other settings carry over into the rebuilt integrator.
void fly_by_single_steps(Satellite& satellite) {
  IntegratorSettings settings = satellite.integrator.settings();
  settings.integrator_type = IntegratorType::DormandPrince54;
  satellite.integrator = SatelliteIntegrator(settings, force_workspace_factory());
}

std::expected<void, Error> end_arc_at(Satellite& satellite, const ModifiedJulianDate& end, const char* what) {
  const auto missing = [&] { return std::unexpected(Error::failure(std::string("missing ") + what)); };
  if (!satellite.ephemeris) return missing();
  std::vector<CartesianState> states = satellite.ephemeris->get().knots.to_vector();
  if (states.empty()) return missing();
  if (!(end < states.back().epoch)) return {};
  std::size_t kept = 0;
  while (kept < states.size() && states[kept].epoch < end) ++kept;
  // No knot precedes the end, so there is nothing to propagate from.
  if (kept == 0) return missing();
  // With knots at 0, 60 and 120 s, an end of 60 keeps two knots; an end of 90 keeps the same two
  // and appends a state at 90.
  if (states[kept].epoch == end) {
    states.resize(kept + 1);
  } else {
    const bool integrated = satellite.cartesian_state && !satellite.sgp4 && !satellite.ppt3;
    Satellite probe =
        integrated ? satellite.clone_without_caches().with_cartesian_state(states[kept - 1]) : satellite.clone();
    if (integrated) fly_by_single_steps(probe);
    auto last = probe.state_at_epoch_mut(end, ReferenceFrame::TEME);
    if (!last) return std::unexpected(Error::failure(last.error().to_string()));
    last->acceleration.reset();
    states.resize(kept);
    states.push_back(std::move(*last));
  }
  auto ephemeris = Ephemeris::from_states_placeholder_norad(satellite.id, std::move(states));
  if (!ephemeris) return missing();
  // Replaced only after every step has succeeded, so an error leaves the satellite's earlier arc
  // in place.
  satellite.ephemeris = SharedEphemeris(std::move(*ephemeris));
  return {};
}

}  // namespace nv::detail
