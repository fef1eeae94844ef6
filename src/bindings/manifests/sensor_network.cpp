// Every member of the Python `SensorNetwork`, in one list: the container's own members from the
// bodies bindings, then the scheduling entry points of the scheduling bindings.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/sensor_network_members.hpp"
#include "bindings/scheduling/sensor_network_members.hpp"

NV_PY_CLASS(nv::SensorNetwork, "SensorNetwork", "bodies") {
  Class<SensorNetwork> c = sensor_network_record_class();
  add_sensor_network_scheduling_members(c);  // scheduling
  return c;
}
