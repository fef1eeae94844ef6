// Every member of the Python `Constellation`, in one list. The record's own members come from the
// bodies bindings; each subsystem attaches its free functions from its own binding file, and a
// subsystem that adds behaviour to the constellation adds one line here. The order is the order
// of the class's attributes.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/constellation_members.hpp"
#include "bindings/estimation/constellation_members.hpp"
#include "bindings/events/constellation_screens.hpp"
#include "bindings/events/coverage.hpp"
#include "bindings/events/horizon_access.hpp"

NV_PY_CLASS(nv::Constellation, "Constellation", "bodies") {
  Class<Constellation> c = constellation_record_class();
  add_constellation_association_members(c);     // estimation
  add_constellation_tracklet_members(c);        // estimation
  add_constellation_report_members(c);          // bodies
  add_constellation_horizon_access_members(c);  // events
  add_constellation_coverage_members(c);        // events
  add_constellation_screening_members(c);       // events
  return c;
}
