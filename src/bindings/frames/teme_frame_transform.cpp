// TEMEFrameTransform and ITRFToTEMERotation: rotations of one epoch, built once and applied to
// single vectors, lists of triples or flat buffers. The per-vector loops run with the
// interpreter lock released and read only the immutable instance.
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/docs.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"
#include "frames/teme_transform.hpp"

using nv::frames::ITRFToTEMERotation;
using nv::frames::StatePair;
using nv::frames::TEMEFrameTransform;
using nv::py::frames_bind::flat_doc;
using nv::py::frames_bind::list_doc;

// An instance is bound to one epoch and one target, both fixed when create builds it. Errors about
// the target or the data therefore appear at construction, before any vector is handled. Another
// epoch needs another instance.
NV_PY_CLASS(nv::frames::TEMEFrameTransform, "TEMEFrameTransform", "frames") {
  // create serves as the Python constructor, and its arguments are named in the order epoch,
  // target. The instance methods take neither, so applying the rotation repeats no epoch
  // conversion or table lookup in this binding.
  return Class<TEMEFrameTransform>(R"(The TEME-to-target rotation of one epoch, built once for many vectors.

Targets: TEME (identity), PEF (sidereal angle at UT1), ITRF (finals 1980 pole and UT1-UTC),
J2000 (IAU 1976/1980 with finals 1980 corrections) and GCRS (through ITRF, then the CIO-based
matrix of IAU 2006 precession with IAU 2000B nutation and finals 2000A data). Positions in
[km], velocities in [km/s]. Raises ValueError for RIC or when Earth-orientation data are
missing.)")
      .init<&TEMEFrameTransform::create>({"epoch", "target"})
      .method(
          "apply", {"position", "velocity"},
          [](const TEMEFrameTransform& t, Eigen::Vector3d position, Eigen::Vector3d velocity) {
            // The velocity is required here, while the static frame conversions accept None;
            // callers with positions alone use apply_position. Both vectors go in as one pair
            // because in an Earth-fixed target such as ITRF the velocity depends on the position
            // as well as on the TEME velocity.
            return t.apply(StatePair{position, velocity});
          },
          R"(Rotate a TEME position and velocity.

Args:
    position (tuple[float, float, float]): TEME position [km].
    velocity (tuple[float, float, float]): TEME velocity [km/s].

Returns:
    tuple: (position, velocity) in the target frame [km, km/s].)")
      // A lambda taking the triple by value: the member pointer's reference parameter measured a
      // few nanoseconds slower on this per-vector call.
      .method(
          "apply_position", {"position"},
          [](const TEMEFrameTransform& t, Eigen::Vector3d position) { return t.apply_position(position); },
          R"(Rotate a TEME position.

Args:
    position (tuple[float, float, float]): TEME position [km].

Returns:
    tuple[float, float, float]: The position in the target frame [km].)")
      .method("apply_batch", {"positions", "velocities"}, frames_bind::apply_list_method<TEMEFrameTransform>(),
              list_doc("Rotate lists of TEME positions and velocities.",
                       {.from = "TEME", .to = "the target frame", .epoch = false, .optional_velocity = false})
                  .c_str())
      .method("apply_batch_flat", {"positions", "velocities"}, frames_bind::apply_flat_method<TEMEFrameTransform>(),
              flat_doc("Rotate flat lists [x0, y0, z0, x1, ...] of TEME positions and velocities.",
                       {.from = "TEME", .to = "the target frame", .epoch = false, .optional_velocity = false})
                  .c_str());
}

// Covers the one direction that TEMEFrameTransform does not, from ITRF back to TEME, so its
// constructor takes an epoch and no target. Its batch methods come from the same two templates as
// those of TEMEFrameTransform, so a change to these templates affects both classes.
NV_PY_CLASS(nv::frames::ITRFToTEMERotation, "ITRFToTEMERotation", "frames") {
  // The C++ apply is overloaded for a position and for a StatePair. Python sees two names, apply
  // and apply_with_velocity, and the lambda of each picks its overload through the argument it
  // passes. The batch forms require velocities, as optional_velocity = false states in their
  // docstrings.
  return Class<ITRFToTEMERotation>(R"(The ITRF-to-TEME rotation of one epoch, built once for many vectors.

It uses the finals 1980 pole and UT1-UTC. Positions in [km], velocities in [km/s]. Raises
ValueError when the epoch cannot be converted to UTC or the finals 1980 table does not cover it.)")
      .init<&ITRFToTEMERotation::create>({"epoch"})
      .method(
          "apply", {"position"},
          [](const ITRFToTEMERotation& r, Eigen::Vector3d position) { return r.apply(position); },
          R"(Rotate an ITRF position to TEME.

Args:
    position (tuple[float, float, float]): ITRF position [km].

Returns:
    tuple[float, float, float]: The TEME position [km].)")
      .method(
          "apply_with_velocity", {"position", "velocity"},
          [](const ITRFToTEMERotation& r, Eigen::Vector3d position, Eigen::Vector3d velocity) {
            // Building the StatePair selects the overload that returns position and velocity
            // together. Rotating the velocity through the position overload would not be
            // equivalent, since going from the Earth-fixed frame to TEME adds the velocity due to
            // the Earth's rotation. A point at rest on the equator, at 6378 km, moves at about
            // 6378 × 7.292e-5 ≈ 0.47 km/s in TEME.
            return r.apply(StatePair{position, velocity});
          },
          R"(Rotate an ITRF position and velocity to TEME.

Args:
    position (tuple[float, float, float]): ITRF position [km].
    velocity (tuple[float, float, float]): ITRF velocity [km/s].

Returns:
    tuple: (position, velocity) in TEME [km, km/s].)")
      .method("apply_batch", {"positions", "velocities"}, frames_bind::apply_list_method<ITRFToTEMERotation>(),
              list_doc("Rotate lists of ITRF positions and velocities to TEME.",
                       {.from = "ITRF", .to = "TEME", .epoch = false, .optional_velocity = false})
                  .c_str())
      .method("apply_batch_flat", {"positions", "velocities"}, frames_bind::apply_flat_method<ITRFToTEMERotation>(),
              flat_doc("Rotate flat lists [x0, y0, z0, x1, ...] of ITRF positions and velocities to TEME.",
                       {.from = "ITRF", .to = "TEME", .epoch = false, .optional_velocity = false})
                  .c_str());
}
