// The classes GCRS and J2000 of `norvane.frames`: the CIO-based IAU 2006/2000 conversions to
// and from ITRF and TEME, the constant J2000 frame bias, and the IAU 1976/1980 J2000 ↔ TEME
// chain. The epoch-dependent conversions run with the interpreter lock released.
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"
#include "frames/gcrs.hpp"
#include "frames/rotations.hpp"

namespace nv::py {
namespace {

using frames_bind::BatchInput;
using frames_bind::FlatDoubles;
using frames_bind::Triple;
using nv::frames::StatePair;
using Span = std::span<const Eigen::Vector3d>;
using TripleList = std::vector<Triple>;
using OptionalTripleList = std::optional<std::vector<Triple>>;

using EpochConversion = std::expected<StatePair, std::string> (*)(const ModifiedJulianDate&, const StatePair&,
                                                                   PerformancePriority);

// `convert(epoch, pair)` with the lock released; the epoch is copied out first.
template <class Convert>
PyObject* released(const ModifiedJulianDate& epoch, const Triple& position, const std::optional<Triple>& velocity,
                   Convert&& convert) {
  const ModifiedJulianDate at = epoch;
  const StatePair pair = frames_bind::pair_of(position, velocity);
  return frames_bind::pair_result_to_python(without_gil([&] { return convert(at, pair); }));
}

PyObject* convert_released(EpochConversion convert, const ModifiedJulianDate& epoch, const Triple& position,
                           const std::optional<Triple>& velocity, PerformancePriority priority) {
  return released(epoch, position, velocity,
                  [&](const ModifiedJulianDate& at, const StatePair& pair) { return convert(at, pair, priority); });
}

std::expected<StatePair, std::string> j2000_to_itrf(const ModifiedJulianDate& epoch, const StatePair& j2000,
                                                    PerformancePriority priority) {
  return nv::frames::gcrs_to_itrf(epoch, nv::frames::j2000_to_gcrs(j2000), priority);
}

PyObject* bias(const Triple& position, const std::optional<Triple>& velocity, bool to_j2000) {
  const StatePair pair = frames_bind::pair_of(position, velocity);
  return frames_bind::pair_to_python(to_j2000 ? nv::frames::gcrs_to_j2000(pair) : nv::frames::j2000_to_gcrs(pair));
}

PyObject* j2000_teme(const ModifiedJulianDate& epoch, const Triple& position, const std::optional<Triple>& velocity,
                     bool to_teme) {
  return released(epoch, position, velocity, [&](const ModifiedJulianDate& at, const StatePair& pair) {
    return to_teme ? nv::frames::j2000_to_teme(at, pair) : nv::frames::teme_to_j2000(at, pair);
  });
}

using NativeBatch = std::expected<nv::frames::VectorBatch, std::string> (*)(const ModifiedJulianDate&, Span, Span,
                                                                             PerformancePriority);

// The native conversion prepares the epoch itself, with the lock released.
template <NativeBatch Convert>
PyObject* epoch_batch(const ModifiedJulianDate& epoch, const BatchInput& in, PerformancePriority priority) {
  const ModifiedJulianDate at = epoch;
  return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(at, p, v, priority); });
}

template <NativeBatch Convert>
auto list_form() {
  return frames_bind::list_batch_method<&epoch_batch<Convert>, PerformancePriority>();
}

template <NativeBatch Convert>
auto flat_form() {
  return frames_bind::flat_batch_method<&epoch_batch<Convert>, PerformancePriority>();
}

ClassDef* describe_gcrs() {
  return Class<frames_bind::GcrsClass>(
             "GCRS", "norvane.frames",
             "Geocentric celestial reference system, the celestial frame of the IAU 2006/2000A models.\n\n"
             "Static conversions of positions (km) and velocities (km/s) to and from ITRF and TEME by the "
             "CIO-based procedure with finals 2000A data (TEME legs also use finals 1980 data), and to and from "
             "J2000 by the constant frame bias. `priority` selects the model: Precision the full IAU 2006/2000A "
             "series (and the exact rotation rate for velocities), Balanced and Speed IAU 2006 precession with "
             "IAU 2000B nutation. Call norvane.data.load_data_files() first; failures raise ValueError.")
      .staticmethod(
          "to_itrf", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&nv::frames::gcrs_to_itrf, e, p, v, pr);
          },
          "Rotate a GCRS position (km) and optional velocity (km/s) to ITRF. Returns (position, velocity or None).")
      .staticmethod(
          "from_itrf", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&nv::frames::itrf_to_gcrs, e, p, v, pr);
          },
          "Rotate an ITRF position (km) and optional velocity (km/s) to GCRS. Returns (position, velocity or None).")
      .staticmethod(
          "to_teme", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&nv::frames::gcrs_to_teme, e, p, v, pr);
          },
          "Rotate a GCRS position (km) and optional velocity (km/s) to TEME through ITRF.")
      .staticmethod(
          "from_teme", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&nv::frames::teme_to_gcrs, e, p, v, pr);
          },
          "Rotate a TEME position (km) and optional velocity (km/s) to GCRS through ITRF.")
      .staticmethod(
          "to_j2000", {"position", "velocity"}, [](Triple p, std::optional<Triple> v) { return bias(p, v, true); },
          "Apply the constant GCRS-to-J2000 frame bias to a position (km) and optional velocity (km/s); needs "
          "no data.")
      .staticmethod(
          "from_j2000", {"position", "velocity"}, [](Triple p, std::optional<Triple> v) { return bias(p, v, false); },
          "Apply the constant J2000-to-GCRS frame bias to a position (km) and optional velocity (km/s); needs "
          "no data.")
      .staticmethod(
          "gcrs_to_itrs_matrix", {"epoch", "priority"},
          [](const ModifiedJulianDate& e, PerformancePriority priority) -> PyObject* {
            auto eop = nv::frames::cio_eop_at_epoch(e);
            if (!eop) return raise(PyExc_ValueError, eop.error());
            return frames_bind::matrix_to_python(nv::frames::gcrs_to_itrs_matrix(
                nv::frames::nutation_choice(priority), eop->mjd_tt, eop->mjd_ut1, eop->x_p, eop->y_p, eop->dx, eop->dy));
          },
          "The GCRS-to-ITRS rotation matrix M (pos_itrs = M · pos_gcrs) as three row tuples; its transpose maps "
          "ITRS to GCRS. Build it once and reuse it for many position-only vectors of one epoch.")
      .staticmethod("to_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::gcrs_to_itrf_batch>(),
                    "GCRS to ITRF for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod("to_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::gcrs_to_itrf_batch>(),
                    "GCRS to ITRF for flat lists [x0, y0, z0, x1, ...] (km, km/s); recommended for large batches.")
      .staticmethod("from_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::itrf_to_gcrs_batch>(),
                    "ITRF to GCRS for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod("from_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::itrf_to_gcrs_batch>(),
                    "ITRF to GCRS for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .build();
}

ClassDef* describe_j2000() {
  return Class<frames_bind::J2000Class>(
             "J2000", "norvane.frames",
             "Mean equator and equinox of J2000.0 (EME2000); differs from GCRS by the constant frame bias "
             "(about 23 mas).\n\n"
             "Static conversions of positions (km) and velocities (km/s) to and from GCRS (frame bias, no data), "
             "ITRF (frame bias and the CIO-based chain with finals 2000A data) and TEME (IAU 1976 precession and "
             "IAU 1980 nutation with finals 1980 data). Call norvane.data.load_data_files() first; failures raise "
             "ValueError.")
      .staticmethod(
          "to_gcrs", {"position", "velocity"}, [](Triple p, std::optional<Triple> v) { return bias(p, v, false); },
          "Apply the constant J2000-to-GCRS frame bias to a position (km) and optional velocity (km/s).")
      .staticmethod(
          "from_gcrs", {"position", "velocity"}, [](Triple p, std::optional<Triple> v) { return bias(p, v, true); },
          "Apply the constant GCRS-to-J2000 frame bias to a position (km) and optional velocity (km/s).")
      .staticmethod(
          "to_itrf", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&j2000_to_itrf, e, p, v, pr);
          },
          "Rotate a J2000 position (km) and optional velocity (km/s) to ITRF (frame bias, then GCRS to ITRF).")
      .staticmethod(
          "from_itrf", {"epoch", "position", "velocity", "priority"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v, PerformancePriority pr) {
            return convert_released(&nv::frames::itrf_to_j2000, e, p, v, pr);
          },
          "Rotate an ITRF position (km) and optional velocity (km/s) to J2000 (ITRF to GCRS, then frame bias).")
      .staticmethod(
          "to_teme", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return j2000_teme(e, p, v, true); },
          "Rotate a J2000 position (km) and optional velocity (km/s) to TEME (finals 1980 data).")
      .staticmethod(
          "from_teme", {"epoch", "position", "velocity"},
          [](const ModifiedJulianDate& e, Triple p, std::optional<Triple> v) { return j2000_teme(e, p, v, false); },
          "Rotate a TEME position (km) and optional velocity (km/s) to J2000 (finals 1980 data).")
      .staticmethod("to_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::j2000_to_itrf_batch>(),
                    "J2000 to ITRF for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod("to_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::j2000_to_itrf_batch>(),
                    "J2000 to ITRF for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .staticmethod("from_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::itrf_to_j2000_batch>(),
                    "ITRF to J2000 for lists of position (km) and velocity (km/s) tuples of one epoch.")
      .staticmethod("from_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::itrf_to_j2000_batch>(),
                    "ITRF to J2000 for flat lists [x0, y0, z0, x1, ...] (km, km/s).")
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::py::frames_bind::GcrsClass, "GCRS", nv::py::describe_gcrs)
NV_PY_DEFINE_CLASS(nv::py::frames_bind::J2000Class, "J2000", nv::py::describe_j2000)
