// The SGP4 propagator as `norvane.propagation.SGP4`.
#include "bindings/propagation/state_queries.hpp"
#include "propagation/sgp4/sgp4.hpp"

NV_PY_CLASS(nv::SGP4, "SGP4", "propagation") {
  Class<SGP4> cls(R"(The SGP4/SDP4 propagator of one two-line element set.

Element sets of ephemeris types 0 and 2 run the classic theory (WGS-72, AFSPC operation mode):
SGP4 for periods below 225 minutes, SDP4 with the lunar-solar terms and the 12-hour and 24-hour
resonances otherwise. Types 1, 4, 5 and 7 and above run SGP4-XP, whose mean elements are
integrated numerically and kept in a cache that grows with the queries; types 3 and 6 are
refused. The object keeps its own copy of the element set and caches the last
step, which saves work and never changes a result. States are TEME, position in km and
velocity in km/s, at the epoch passed in.

Attributes:
    tle (TLE): A copy of the element set the propagator was built from.)");
  // Construction failures are argument errors: ValueError with the error's text.
  cls.init<&SGP4::from_tle>({"tle"}).getter<&SGP4::tle>("tle", "A copy of the element set.");
  return add_state_queries(cls, R"(when the propagation fails (an invalid eccentricity, a decayed satellite, an
        epoch that cannot be converted to UTC), with the error's message.)")
      .method(
          "extend_xp_cache", {"offset"},
          [](SGP4& p, TimeSpan offset) {
            // Errors are discarded: the cache keeps whatever rows the integration reached, and the
            // next state query reports the failure with its own epoch.
            if (auto* xp = p.xp()) (void)xp->state_at_minutes(offset.in_seconds() / 60.0);
          },
          R"(Ensure the SGP4-XP Mode 1 integration cache covers ``offset``.

This forces the internal forward integrator to extend its cache out to the offset from the
element epoch, so later queries inside it are interpolations. It is a no-op for GP satellites
of ephemeris type 0 or 2, and it discards any error of the integration. Negative spans extend
the backward cache.

Args:
    offset (TimeSpan): Offset from the element epoch, forwards or backwards.)");
}
