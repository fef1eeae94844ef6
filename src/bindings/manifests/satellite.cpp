// Every member of the Python `Satellite`, in one list. The record's own members come from the
// bodies bindings; each subsystem attaches its free functions from its own binding file, and a
// subsystem that adds behaviour to the satellite adds one line here. The order is the order of
// the class's attributes.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/orbit_events.hpp"
#include "bindings/bodies/satellite_members.hpp"
#include "bindings/estimation/satellite_covariance.hpp"
#include "bindings/estimation/satellite_members.hpp"
#include "bindings/events/coverage.hpp"
#include "bindings/events/horizon_access.hpp"
#include "bindings/events/pairwise_search.hpp"
#include "bindings/events/separation.hpp"
#include "bindings/schemas/satellite_members.hpp"

NV_PY_CLASS(nv::Satellite, "Satellite", "bodies") {
  Class<Satellite> c = satellite_class();
  add_orbit_event_methods(c);               // bodies
  add_satellite_record_members(c);          // bodies
  add_satellite_ingestion_members(c);       // schemas
  add_satellite_window_members(c);          // bodies
  add_satellite_horizon_access_members(c);  // events
  add_satellite_coverage_members(c);        // events
  add_satellite_observation_members(c);     // estimation
  add_satellite_attitude_members(c);        // estimation
  add_satellite_propulsion_members(c);      // bodies
  add_satellite_maneuver_members(c);        // bodies
  add_satellite_separation_members(c);      // events
  add_satellite_estimation_members(c);      // estimation
  add_satellite_covariance_members(c);      // estimation
  add_satellite_encounter_methods(c);       // events
  return c;
}
