// The classes TEME, PEF and ITRF of `norvane.frames`: static conversions of the classical chain
// (IAU 1982 sidereal rotation, polar motion, finals 1980 data for TEME ↔ ITRF).
#include "bindings/core/class.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"
#include "frames/gcrs.hpp"
#include "frames/teme.hpp"
#include "frames/teme_transform.hpp"

namespace nv::py {
namespace {

using frames_bind::BatchInput;
using frames_bind::FlatDoubles;
using frames_bind::Triple;
using nv::frames::StatePair;
using nv::frames::VectorBatch;
using Span = std::span<const Eigen::Vector3d>;

PyObject* teme_pef(const ModifiedJulianDate& epoch, const Triple& position, const std::optional<Triple>& velocity,
                   bool to_pef) {
  return frames_bind::at_mjd_in(epoch, TimeSystem::UT1, [&](double ut1) {
    const StatePair pair = frames_bind::pair_of(position, velocity);
    return frames_bind::pair_to_python(to_pef ? nv::frames::teme_to_pef(pair, ut1)
                                              : nv::frames::pef_to_teme(pair, ut1));
  });
}

PyObject* teme_itrf(const ModifiedJulianDate& epoch, const Triple& position, const std::optional<Triple>& velocity,
                    bool to_itrf) {
  return frames_bind::at_mjd_in(epoch, TimeSystem::UTC, [&](double utc) {
    const StatePair pair = frames_bind::pair_of(position, velocity);
    return frames_bind::pair_result_to_python(to_itrf ? nv::frames::teme_to_itrf(pair, utc)
                                                      : nv::frames::itrf_to_teme(pair, utc));
  });
}

PyObject* itrf_pef(const ModifiedJulianDate& epoch, const Triple& position, const std::optional<Triple>& velocity,
                   bool to_pef) {
  const StatePair pair = frames_bind::pair_of(position, velocity);
  return frames_bind::pair_result_to_python(to_pef ? nv::frames::itrf_to_pef(epoch, pair)
                                                   : nv::frames::pef_to_itrf(epoch, pair));
}

// TEME ↔ PEF batches take the epoch in UT1; TEME ↔ ITRF batches the finals 1980 values.
template <nv::frames::VectorBatch (*Convert)(Span, Span, double)>
PyObject* pef_batch(const ModifiedJulianDate& epoch, const BatchInput& in) {
  return frames_bind::at_mjd_in(epoch, TimeSystem::UT1, [&](double ut1) {
    return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(p, v, ut1); });
  });
}

template <nv::frames::VectorBatch (*Convert)(Span, Span, double, double, double)>
PyObject* itrf_batch(const ModifiedJulianDate& epoch, const BatchInput& in) {
  auto eop = nv::frames::finals1980_batch_eop(epoch);
  if (!eop) return raise_error(eop.error());
  return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(p, v, eop->mjd_ut1, eop->x_p, eop->y_p); });
}

ClassDef* describe_teme() {
  return Class<frames_bind::TemeClass>(
             "TEME", "norvane.frames",
             "True equator, mean equinox: the output frame of the SGP4/SDP4 propagators.\n\n"
             "Static conversions of positions (km) and velocities (km/s) to and from PEF (IAU 1982 sidereal "
             "angle at UT1) and ITRF (finals 1980 pole and UT1-UTC). Call norvane.data.load_data_files() first "
             "so that time-scale conversion and Earth-orientation look-ups succeed; failures raise ValueError.")
      .staticmethod(
          "to_pef", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_pef(e, p, v, true); },
          "Rotate a TEME position (km) and optional velocity (km/s) to PEF. Returns (position, velocity or None).")
      .staticmethod(
          "from_pef", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_pef(e, p, v, false); },
          "Rotate a PEF position (km) and optional velocity (km/s) to TEME. Returns (position, velocity or None).")
      .staticmethod(
          "to_itrf", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_itrf(e, p, v, true); },
          "Rotate a TEME position (km) and optional velocity (km/s) to ITRF with finals 1980 data.")
      .staticmethod(
          "from_itrf", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_itrf(e, p, v, false); },
          "Rotate an ITRF position (km) and optional velocity (km/s) to TEME with finals 1980 data.")
      .staticmethod(
          "to_pef_batch", {"epoch", "positions", "velocities"},
          frames_bind::list_batch_method<&pef_batch<&nv::frames::teme_to_pef_batch>>(),
          "TEME to PEF for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod(
          "to_pef_batch_flat", {"epoch", "positions", "velocities"},
          frames_bind::flat_batch_method<&pef_batch<&nv::frames::teme_to_pef_batch>>(),
          "TEME to PEF for flat lists [x0, y0, z0, x1, ...] (km, km/s); recommended for large batches.")
      .staticmethod(
          "from_pef_batch", {"epoch", "positions", "velocities"},
          frames_bind::list_batch_method<&pef_batch<&nv::frames::pef_to_teme_batch>>(),
          "PEF to TEME for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod(
          "from_pef_batch_flat", {"epoch", "positions", "velocities"},
          frames_bind::flat_batch_method<&pef_batch<&nv::frames::pef_to_teme_batch>>(),
          "PEF to TEME for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .staticmethod(
          "to_itrf_batch", {"epoch", "positions", "velocities"},
          frames_bind::list_batch_method<&itrf_batch<&nv::frames::teme_to_itrf_batch>>(),
          "TEME to ITRF (finals 1980 data) for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod(
          "to_itrf_batch_flat", {"epoch", "positions", "velocities"},
          frames_bind::flat_batch_method<&itrf_batch<&nv::frames::teme_to_itrf_batch>>(),
          "TEME to ITRF (finals 1980 data) for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .staticmethod(
          "from_itrf_batch", {"epoch", "positions", "velocities"},
          frames_bind::list_batch_method<&itrf_batch<&nv::frames::itrf_to_teme_batch>>(),
          "ITRF to TEME (finals 1980 data) for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod(
          "from_itrf_batch_flat", {"epoch", "positions", "velocities"},
          frames_bind::flat_batch_method<&itrf_batch<&nv::frames::itrf_to_teme_batch>>(),
          "ITRF to TEME (finals 1980 data) for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .build();
}

ClassDef* describe_pef() {
  return Class<frames_bind::PefClass>(
             "PEF", "norvane.frames",
             "Pseudo-Earth-fixed: Earth-fixed without the polar-motion correction, between TEME (after the "
             "sidereal rotation) and ITRF (after polar motion).\n\n"
             "TEME <-> PEF depends only on the IAU 1982 sidereal angle at UT1; positions in km, velocities in "
             "km/s. Call norvane.data.load_data_files() first; a failed UT1 conversion raises ValueError.")
      .staticmethod(
          "to_teme", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_pef(e, p, v, false); },
          "Rotate a PEF position (km) and optional velocity (km/s) to TEME. Returns (position, velocity or None).")
      .staticmethod(
          "from_teme", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return teme_pef(e, p, v, true); },
          "Rotate a TEME position (km) and optional velocity (km/s) to PEF. Returns (position, velocity or None).")
      .build();
}

ClassDef* describe_itrf() {
  return Class<frames_bind::ItrfClass>(
             "ITRF", "norvane.frames",
             "Earth-fixed with the polar-motion correction.\n\n"
             "ITRF <-> PEF takes the pole from finals 2000A data; positions in km, velocities in km/s. Call "
             "norvane.data.load_data_files() first; failures raise ValueError.")
      .staticmethod(
          "to_pef", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return itrf_pef(e, p, v, true); },
          "Rotate an ITRF position (km) and optional velocity (km/s) to PEF. Returns (position, velocity or None).")
      .staticmethod(
          "from_pef", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return itrf_pef(e, p, v, false); },
          "Rotate a PEF position (km) and optional velocity (km/s) to ITRF. Returns (position, velocity or None).")
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::py::frames_bind::TemeClass, "TEME", nv::py::describe_teme)
NV_PY_DEFINE_CLASS(nv::py::frames_bind::PefClass, "PEF", nv::py::describe_pef)
NV_PY_DEFINE_CLASS(nv::py::frames_bind::ItrfClass, "ITRF", nv::py::describe_itrf)
