// A satellite's cached arc read in place into new Python lists, shared by `Satellite`'s arc
// properties and `Constellation`'s per-member arc readers: no copy of the member, no
// `Ephemeris` object, and the output list is the only allocation.
#pragma once

#include "bindings/core/python.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv::py {

// Each a new reference, None when the satellite carries no cached arc, or nullptr with the
// Python error set.
// One new ModifiedJulianDate per stored state, each in its own time system.
PyObject* cached_arc_epochs(const Satellite& satellite);
// [x0, y0, z0, x1, ...] km in the stored frame.
PyObject* cached_arc_positions(const Satellite& satellite);
// [vx0, vy0, vz0, ...] km/s; a state without velocity gives a NaN triple.
PyObject* cached_arc_velocities(const Satellite& satellite);

}  // namespace nv::py
