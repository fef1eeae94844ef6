// The orbit-event searches of `norvane.bodies.Satellite`: next apsis and next equator crossing.
#include "bindings/bodies/orbit_events.hpp"

#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Builds one docstring at compile time by joining adjacent string literals, so both arguments must
// be literals too. The second follows directly after "TEME." and therefore has to start with a
// space. With "apogee" the text opens as "Epoch of the next apogee after the epoch". The step and
// span it describes amount to at most 72 steps: for a period of 5400 s, 150 s each over 10800 s.
#define NV_ORBIT_EVENT_DOC(what, extra)                                                            \
  "Epoch of the next " what                                                                        \
  " after the epoch of the satellite's own orbit.\n\n"                                             \
  "The search starts at the Cartesian state's epoch, else at the element set's epoch, steps\n"     \
  "forward by 1/36 of the estimated orbital period over at most two periods, and refines the\n"    \
  "crossing inside the step where it was found. States come from the same sources as\n"            \
  "``get_state_at_epoch`` (cache, element-set propagator or integrator), in TEME." extra           \
  "\n\n"                                                                                           \
  "Returns:\n"                                                                                     \
  "    ModifiedJulianDate: The event epoch, in the time system of the starting epoch.\n\n"         \
  "Raises:\n"                                                                                      \
  "    ValueError: when the satellite has no usable source, a state fails, or no event is found\n" \
  "        within two orbits."

}  // namespace

// One method per event: the satellite is borrowed exclusively because the search advances its
// propagator's memory, and the interpreter lock is released for the whole search.
Class<Satellite>& add_orbit_event_methods(Class<Satellite>& cls) {
  // None of the six methods takes an argument, so the start of the search comes from the
  // satellite; to look further ahead, a caller has to give it an orbit with a later epoch. The
  // tangent and node methods cover both events of their kind, the other four a single one. The
  // call policy is given per method, so a new search has to name interruptible_call itself, or it
  // would not run under the same locking rules as the rest.
  return cls
      .method<&next_apogee_epoch>("get_next_apogee_epoch", {},
                                  NV_ORBIT_EVENT_DOC("apogee", " An apogee exactly at the start is\nnot reported."),
                                  interruptible_call)
      .method<&next_perigee_epoch>("get_next_perigee_epoch", {},
                                   NV_ORBIT_EVENT_DOC("perigee", " A perigee exactly at the start is\nnot reported."),
                                   interruptible_call)
      .method<&next_tangent_epoch>(
          "get_next_tangent_epoch", {},
          NV_ORBIT_EVENT_DOC("apsis", " The apsis is whichever of apogee and\nperigee comes first."),
          interruptible_call)
      .method<&next_descending_node_epoch>(
          "get_next_descending_node_epoch", {},
          NV_ORBIT_EVENT_DOC("descending node", " A node exactly at the start\nis not reported."), interruptible_call)
      .method<&next_ascending_node_epoch>(
          "get_next_ascending_node_epoch", {},
          NV_ORBIT_EVENT_DOC("ascending node", " A node exactly at the start\nis not reported."), interruptible_call)
      .method<&next_node_epoch>(
          "get_next_node_epoch", {},
          NV_ORBIT_EVENT_DOC("equator crossing", " The crossing is either node,\nwhichever comes first."),
          interruptible_call);
}

#undef NV_ORBIT_EVENT_DOC

}  // namespace nv::py
