// The PPT3 propagator as `norvane.propagation.PPT3`.
#include "bindings/propagation/state_queries.hpp"
#include "propagation/ppt3/ppt3.hpp"

// Holds no propagation code of its own: construction goes to PPT3::from_tle, and the queries are
// attached by add_state_queries.
NV_PY_CLASS(nv::PPT3, "PPT3", "propagation") {
  // A named variable is needed here instead of one returned chain, because add_state_queries takes
  // the class as an argument and its result is what the definition returns.
  Class<PPT3> cls(R"(The PPT3 propagator of one two-line element set.

Brouwer's theory in Lyddane's non-singular form (secular motion in J2, J2² and J4, long-period
terms in J2 to J5, short-period terms in J2; WGS-72), with Sun and Moon terms, the tesseral
resonance of near-synchronous and half-day orbits, and drag from the first mean-motion
derivative. It is the theory of ephemeris type 3, but any element set is accepted. The object
keeps its own copy of the element set; every query starts afresh, so a result depends on the
target epoch alone. States are TEME, position in km and velocity in km/s, at the epoch passed
in.

Attributes:
    tle (TLE): A copy of the element set the propagator was built from.)");
  // Construction failures are argument errors: ValueError with the error's text.
  cls.init<&PPT3::from_tle>({"tle"}).getter<&PPT3::tle>("tle", "A copy of the element set.");
  // The text is a clause that starts in lower case, so new wording should still read on from an
  // exception name.
  return add_state_queries(cls, R"(when the propagation fails (an eccentricity outside [0,1),
        non-physical osculating elements, a radius below one Earth radius, which is a decay as in
        SGP4, an epoch that cannot be converted to UTC), with the error's message.)");
}
