// The classes TEME, PEF and ITRF of `norvane.frames`: static conversions of the classical chain
// (IAU 1982 sidereal rotation, polar motion, finals 1980 data for TEME ↔ ITRF).
#include "bindings/core/class.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/docs.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"
#include "frames/gcrs.hpp"
#include "frames/teme.hpp"
#include "frames/teme_transform.hpp"

namespace nv::py {
namespace {

using frames_bind::BatchInput;
using frames_bind::DATA_FAILURE;
using frames_bind::flat_doc;
using frames_bind::list_doc;
using frames_bind::Span;
using frames_bind::state_doc;
using frames_bind::UT1_FAILURE;
using nv::frames::StatePair;
using Vector = Eigen::Vector3d;

// `Convert(pair, mjd)` with the epoch's fractional MJD in `System`; `Use` gives each method a
// lambda of its own where two share a conversion.
template <auto Convert, TimeSystem System, int Use = 0>
auto at_scale() {
  // TEME.to_pef and PEF.from_teme both wrap teme_to_pef at UT1, so without the last argument they
  // would name the same instantiation and share one closure type; with 1 and 2 they get two. The
  // lambda captures nothing, since all its settings are template arguments.
  return [](const ModifiedJulianDate& epoch, Vector position, std::optional<Vector> velocity) -> PyObject* {
    // One double carries day and fraction together. Near MJD 60000 its steps are 2^-37 day, about
    // 0.63 microseconds; the Earth turns some 4.6e-11 rad in that time, or 0.3 mm at a radius of
    // 7000 km.
    auto mjd = frames_bind::mjd_in(epoch, System);
    // The error has to be handled before `*mjd` is read, as dereferencing an expected that holds
    // an error is undefined. The spelled-out PyObject* return type lets this exit and the normal
    // one share a lambda.
    if (!mjd) return raise_error(mjd.error());
    // Position and velocity go in as one pair because the velocity in a frame that turns with the
    // Earth also depends on the position, through the ω × r term. A missing velocity stays an
    // empty optional in the pair.
    return to_python(Convert(StatePair{position, velocity}, *mjd));
  };
}

// `Convert(pair, day)` with the epoch's UTC day and nanoseconds, the key of the finals lookup.
template <auto Convert>
auto at_utc_day() {
  // Serves the single-state TEME ↔ ITRF methods. The batch forms of the same conversions go
  // through itrf_batch, which fetches the Earth-orientation values itself and hands them over as
  // plain numbers.
  return [](const ModifiedJulianDate& epoch, Vector position, std::optional<Vector> velocity) -> PyObject* {
    // The reading stays a structured value until utc_day takes it, so the day that keys the lookup
    // is never rebuilt from a rounded fractional MJD.
    auto reading = nv::ut1_reading(epoch);
    if (!reading) return raise_error(reading.error());
    return to_python(Convert(StatePair{position, velocity}, nv::frames::utc_day(*reading)));
  };
}

// ITRF ↔ PEF look the pole up at the epoch themselves.
template <auto Convert>
auto with_epoch() {
  // Unlike the two adapters above, this one has no error branch and a deduced return type: what
  // Convert returns goes unchanged to staticmethod, which has to turn it into a Python result.
  return [](const ModifiedJulianDate& epoch, Vector position, std::optional<Vector> velocity) {
    // The epoch comes first here, whereas the converters used by at_scale and at_utc_day take the
    // pair first.
    return Convert(epoch, StatePair{position, velocity});
  };
}

// TEME ↔ PEF batches take the epoch in UT1; TEME ↔ ITRF batches the finals 1980 values.
template <nv::frames::VectorBatch (*Convert)(Span, Span, double)>
PyObject* pef_batch(const ModifiedJulianDate& epoch, const BatchInput& in) {
  // All vectors of a batch share the epoch, so UT1 is worked out once: 10,000 positions cost one
  // time conversion. Doing it ahead of run_batch also means that a time failure is raised before
  // any vector is rotated.
  auto ut1 = frames_bind::mjd_in(epoch, TimeSystem::UT1);
  if (!ut1) return raise_error(ut1.error());
  // The lambda holds a reference to `ut1` on this stack frame, so run_batch must be done with it
  // by the time it returns; keeping it for later would leave the reference dangling. It works on
  // spans and a double and touches no Python object.
  return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(p, v, *ut1); });
}

// Convert is a function pointer with a fixed signature, so a converter with another parameter list
// is refused at compile time. The list and flat methods of one direction use the same
// instantiation and differ only in the wrapper around it.
template <nv::frames::VectorBatch (*Convert)(Span, Span, double, double, double)>
PyObject* itrf_batch(const ModifiedJulianDate& epoch, const BatchInput& in) {
  // One lookup supplies both the UT1 time and the pole for the whole batch, so every vector is
  // rotated with the same three values.
  auto eop = nv::frames::finals1980_batch_eop(epoch);
  if (!eop) return raise_error(eop.error());
  // The last three arguments are all doubles: the compiler would accept x_p and y_p swapped, and
  // the coordinates would come out wrong without an error.
  return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(p, v, eop->mjd_ut1, eop->x_p, eop->y_p); });
}

}  // namespace
}  // namespace nv::py

// Holds just the polar-motion step to and from PEF; the direct route between ITRF and TEME is
// registered on the TEME class. No init is registered, so the class serves as a namespace for its
// static methods.
NV_PY_CLASS(nv::py::frames_bind::ItrfClass, "ITRF", "frames") {
  // The step is small but not negligible: a pole offset of 0.3 arcseconds is 1.45e-6 rad, about 9
  // m at the Earth's surface. Each converter is bound once, so with_epoch needs no counterpart to
  // `Use`.
  return Class<frames_bind::ItrfClass>(R"(Earth-fixed with the polar-motion correction.

ITRF <-> PEF takes the pole from finals 2000A data; positions in [km], velocities in [km/s].
Call ``norvane.data.load_data_files()`` first; failures raise ValueError.)")
      .staticmethod("to_pef", {"epoch", "position", "velocity"}, with_epoch<&nv::frames::itrf_to_pef>(),
                    state_doc("Rotate an ITRF position and optional velocity to PEF.",
                              {.from = "ITRF", .to = "PEF", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_pef", {"epoch", "position", "velocity"}, with_epoch<&nv::frames::pef_to_itrf>(),
                    state_doc("Rotate a PEF position and optional velocity to ITRF.",
                              {.from = "PEF", .to = "ITRF", .failure = DATA_FAILURE})
                        .c_str());
}

// Four conversions, each in a single, a list and a flat form, make twelve methods. The failure
// text follows the data a route needs: UT1_FAILURE for PEF, where only the time conversion can
// fail, and DATA_FAILURE for ITRF, which also needs the pole.
NV_PY_CLASS(nv::py::frames_bind::TemeClass, "TEME", "frames") {
  // When a conversion is added or changed, its three forms have to stay in step: the single form
  // has an adapter of its own, while the list and flat forms share pef_batch or itrf_batch.
  return Class<frames_bind::TemeClass>(R"(True equator, mean equinox: the output frame of the SGP4/SDP4 propagators.

Static conversions of positions [km] and velocities [km/s] to and from PEF (IAU 1982 sidereal
angle at UT1) and ITRF (finals 1980 pole and UT1-UTC). Call ``norvane.data.load_data_files()``
first so that time-scale conversion and Earth-orientation look-ups succeed; failures raise
ValueError.)")
      .staticmethod("to_pef", {"epoch", "position", "velocity"},
                    at_scale<&nv::frames::teme_to_pef, TimeSystem::UT1, 1>(),
                    state_doc("Rotate a TEME position and optional velocity to PEF.",
                              {.from = "TEME", .to = "PEF", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("from_pef", {"epoch", "position", "velocity"},
                    at_scale<&nv::frames::pef_to_teme, TimeSystem::UT1, 1>(),
                    state_doc("Rotate a PEF position and optional velocity to TEME.",
                              {.from = "PEF", .to = "TEME", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("to_itrf", {"epoch", "position", "velocity"}, at_utc_day<&nv::frames::teme_to_itrf>(),
                    state_doc("Rotate a TEME position and optional velocity to ITRF with finals 1980 data.",
                              {.from = "TEME", .to = "ITRF", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf", {"epoch", "position", "velocity"}, at_utc_day<&nv::frames::itrf_to_teme>(),
                    state_doc("Rotate an ITRF position and optional velocity to TEME with finals 1980 data.",
                              {.from = "ITRF", .to = "TEME", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_pef_batch", {"epoch", "positions", "velocities"},
                    frames_bind::list_batch_method<&pef_batch<&nv::frames::teme_to_pef_batch>>(),
                    list_doc("TEME to PEF for lists of vectors of one epoch.",
                             {.from = "TEME", .to = "PEF", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("to_pef_batch_flat", {"epoch", "positions", "velocities"},
                    frames_bind::flat_batch_method<&pef_batch<&nv::frames::teme_to_pef_batch>>(),
                    flat_doc("TEME to PEF for flat lists [x0, y0, z0, x1, ...]; recommended for large batches.",
                             {.from = "TEME", .to = "PEF", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("from_pef_batch", {"epoch", "positions", "velocities"},
                    frames_bind::list_batch_method<&pef_batch<&nv::frames::pef_to_teme_batch>>(),
                    list_doc("PEF to TEME for lists of vectors of one epoch.",
                             {.from = "PEF", .to = "TEME", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("from_pef_batch_flat", {"epoch", "positions", "velocities"},
                    frames_bind::flat_batch_method<&pef_batch<&nv::frames::pef_to_teme_batch>>(),
                    flat_doc("PEF to TEME for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "PEF", .to = "TEME", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("to_itrf_batch", {"epoch", "positions", "velocities"},
                    frames_bind::list_batch_method<&itrf_batch<&nv::frames::teme_to_itrf_batch>>(),
                    list_doc("TEME to ITRF (finals 1980 data) for lists of vectors of one epoch.",
                             {.from = "TEME", .to = "ITRF", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_itrf_batch_flat", {"epoch", "positions", "velocities"},
                    frames_bind::flat_batch_method<&itrf_batch<&nv::frames::teme_to_itrf_batch>>(),
                    flat_doc("TEME to ITRF (finals 1980 data) for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "TEME", .to = "ITRF", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch", {"epoch", "positions", "velocities"},
                    frames_bind::list_batch_method<&itrf_batch<&nv::frames::itrf_to_teme_batch>>(),
                    list_doc("ITRF to TEME (finals 1980 data) for lists of vectors of one epoch.",
                             {.from = "ITRF", .to = "TEME", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch_flat", {"epoch", "positions", "velocities"},
                    frames_bind::flat_batch_method<&itrf_batch<&nv::frames::itrf_to_teme_batch>>(),
                    flat_doc("ITRF to TEME (finals 1980 data) for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "ITRF", .to = "TEME", .failure = DATA_FAILURE})
                        .c_str());
}

// Offers the TEME conversions again from the PEF side: PEF.to_teme runs the same function at the
// same time scale as TEME.from_pef, so both give equal results. Batches are found on TEME only,
// and the step to ITRF on the ITRF class.
NV_PY_CLASS(nv::py::frames_bind::PefClass, "PEF", "frames") {
  // `Use` is 2 here because the TEME class has taken 1 for the same two converters; a further
  // class binding them would need a number of its own.
  return Class<frames_bind::PefClass>(R"(Pseudo-Earth-fixed: Earth-fixed without the polar-motion correction.

It lies between TEME (after the sidereal rotation) and ITRF (after polar motion). TEME <-> PEF
depends only on the IAU 1982 sidereal angle at UT1; positions in [km], velocities in [km/s].
Call ``norvane.data.load_data_files()`` first; a failed UT1 conversion raises ValueError.)")
      .staticmethod("to_teme", {"epoch", "position", "velocity"},
                    at_scale<&nv::frames::pef_to_teme, TimeSystem::UT1, 2>(),
                    state_doc("Rotate a PEF position and optional velocity to TEME.",
                              {.from = "PEF", .to = "TEME", .failure = UT1_FAILURE})
                        .c_str())
      .staticmethod("from_teme", {"epoch", "position", "velocity"},
                    at_scale<&nv::frames::teme_to_pef, TimeSystem::UT1, 2>(),
                    state_doc("Rotate a TEME position and optional velocity to PEF.",
                              {.from = "TEME", .to = "PEF", .failure = UT1_FAILURE})
                        .c_str());
}
