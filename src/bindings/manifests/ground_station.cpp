// Every member of the Python `GroundStation`, in one list: the site's own members from the
// bodies bindings, then the observation simulations of the estimation bindings.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/ground_station_members.hpp"
#include "bindings/estimation/ground_station_members.hpp"

NV_PY_CLASS(nv::GroundStation, "GroundStation", "bodies") {
  Class<GroundStation> c = ground_station_record_class();
  add_ground_station_observation_members(c);  // estimation
  return c;
}
