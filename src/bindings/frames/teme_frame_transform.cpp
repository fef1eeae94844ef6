// TEMEFrameTransform and ITRFToTEMERotation: rotations of one epoch, built once and applied to
// single vectors, lists of triples or flat buffers. The per-vector loops run with the
// interpreter lock released and read only the immutable instance.
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

namespace {

using frames_bind::BatchInput;
using frames_bind::FlatDoubles;
using frames_bind::Triple;
using nv::frames::ITRFToTEMERotation;
using nv::frames::StatePair;
using nv::frames::TEMEFrameTransform;
using Span = std::span<const Eigen::Vector3d>;

// Both lists are required here; a length mismatch is refused before any work.
template <class Transform>
PyObject* apply_list(const Transform& transform, const std::vector<Triple>& positions,
                     const std::vector<Triple>& velocities) {
  BatchInput in;
  if (!frames_bind::list_batch_input(positions, velocities, in)) return nullptr;
  return frames_bind::run_batch(in, [&](Span p, Span v) { return transform.apply_batch(p, v); });
}

template <class Transform>
PyObject* apply_flat(const Transform& transform, const FlatDoubles& positions, const FlatDoubles& velocities) {
  BatchInput in;
  if (!frames_bind::flat_batch_input(positions, &velocities, in)) return nullptr;
  return frames_bind::run_batch(in, [&](Span p, Span v) { return transform.apply_batch(p, v); });
}

ClassDef* describe_teme_frame_transform() {
  return Class<TEMEFrameTransform>(
             "TEMEFrameTransform", "norvane.frames",
             "The TEME-to-target rotation of one epoch, built once for many vectors.\n\n"
             "Targets: TEME (identity), PEF (sidereal angle at UT1), ITRF (finals 1980 pole and UT1-UTC), J2000 "
             "(IAU 1976/1980 with finals 1980 corrections) and GCRS (through ITRF, then the CIO-based matrix of "
             "IAU 2006 precession with IAU 2000B nutation and finals 2000A data). Positions in km, velocities in "
             "km/s. Raises ValueError for RIC or when Earth-orientation data are missing.")
      .init({"epoch", "target"},
            [](const ModifiedJulianDate& epoch, ReferenceFrame target) {
              return TEMEFrameTransform::create(epoch, target);
            })
      .method(
          "apply", {"position", "velocity"},
          [](const TEMEFrameTransform& t, Triple position, Triple velocity) {
            return frames_bind::pair_to_python(t.apply(StatePair{position.value, velocity.value}));
          },
          "Rotate a TEME position (km) and velocity (km/s). Returns (position, velocity).")
      .method(
          "apply_position", {"position"},
          [](const TEMEFrameTransform& t, Triple position) {
            return frames_bind::triple_to_python(t.apply_position(position.value));
          },
          "Rotate a TEME position (km).")
      .method(
          "apply_batch", {"positions", "velocities"},
          [](const TEMEFrameTransform& t, std::vector<Triple> positions, std::vector<Triple> velocities) {
            return apply_list(t, positions, velocities);
          },
          "Rotate lists of TEME position (km) and velocity (km/s) tuples. Returns (positions, velocities).")
      .method(
          "apply_batch_flat", {"positions", "velocities"},
          [](const TEMEFrameTransform& t, FlatDoubles positions, FlatDoubles velocities) {
            return apply_flat(t, positions, velocities);
          },
          "Rotate flat lists [x0, y0, z0, x1, ...] of TEME positions (km) and velocities (km/s). Returns two "
          "flat lists of the same layout.")
      .build();
}

ClassDef* describe_itrf_to_teme_rotation() {
  return Class<ITRFToTEMERotation>(
             "ITRFToTEMERotation", "norvane.frames",
             "The ITRF-to-TEME rotation of one epoch (finals 1980 pole and UT1-UTC), built once for many "
             "vectors. Positions in km, velocities in km/s. Raises ValueError when the epoch cannot be "
             "converted to UTC or the finals 1980 table does not cover it.")
      .init({"epoch"}, [](const ModifiedJulianDate& epoch) { return ITRFToTEMERotation::create(epoch); })
      .method(
          "apply", {"position"},
          [](const ITRFToTEMERotation& r, Triple position) {
            return frames_bind::triple_to_python(r.apply(position.value));
          },
          "Rotate an ITRF position (km) to TEME.")
      .method(
          "apply_with_velocity", {"position", "velocity"},
          [](const ITRFToTEMERotation& r, Triple position, Triple velocity) {
            return frames_bind::pair_to_python(r.apply(StatePair{position.value, velocity.value}));
          },
          "Rotate an ITRF position (km) and velocity (km/s) to TEME. Returns (position, velocity).")
      .method(
          "apply_batch", {"positions", "velocities"},
          [](const ITRFToTEMERotation& r, std::vector<Triple> positions, std::vector<Triple> velocities) {
            return apply_list(r, positions, velocities);
          },
          "Rotate lists of ITRF position (km) and velocity (km/s) tuples to TEME.")
      .method(
          "apply_batch_flat", {"positions", "velocities"},
          [](const ITRFToTEMERotation& r, FlatDoubles positions, FlatDoubles velocities) {
            return apply_flat(r, positions, velocities);
          },
          "Rotate flat lists [x0, y0, z0, x1, ...] of ITRF positions (km) and velocities (km/s) to TEME.")
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::frames::TEMEFrameTransform, "TEMEFrameTransform", nv::py::describe_teme_frame_transform)
NV_PY_DEFINE_CLASS(nv::frames::ITRFToTEMERotation, "ITRFToTEMERotation", nv::py::describe_itrf_to_teme_rotation)
