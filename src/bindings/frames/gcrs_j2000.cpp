// The classes GCRS and J2000 of `norvane.frames`: the CIO-based IAU 2006/2000 conversions to
// and from ITRF and TEME, the constant J2000 frame bias, and the IAU 1976/1980 J2000 ↔ TEME
// chain. The epoch-dependent conversions run with the interpreter lock released.
#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/batch_forms.hpp"
#include "bindings/frames/docs.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/time/classes.hpp"
#include "frames/gcrs.hpp"
#include "frames/rotations.hpp"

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

// `convert(epoch, pair, extra...)` with the lock released; the epoch is copied out first.
template <auto Convert, class... Extra>
auto released() {
  // Convert is a template argument, so the lambda captures nothing. Extra holds the arguments
  // after the velocity: PerformancePriority for most conversions, nothing for J2000 ↔ TEME, which
  // offers no choice of model. The vectors arrive by value, so the work below reads this call's
  // own copies. A missing velocity stays an empty optional in the StatePair.
  return [](const ModifiedJulianDate& epoch, Vector position, std::optional<Vector> velocity, Extra... extra) {
    // The copy has to be made before the lock is released. From then on other Python threads may
    // run, and the conversion must not depend on the object behind the reference.
    const ModifiedJulianDate at = epoch;
    // The callable must not touch Python objects or the Python API, since it runs without the
    // lock. Capturing by reference is fine because it finishes before this function returns, while
    // the locals still exist. The result is a native value, turned into a Python object only after
    // the return.
    return without_gil([&] { return Convert(at, StatePair{position, velocity}, extra...); });
  };
}

// Combines two native steps into one function of the form (epoch, pair, priority) that released
// expects. The opposite direction needs no such helper, as a native itrf_to_j2000 is bound
// directly.
std::expected<StatePair, Error> j2000_to_itrf(const ModifiedJulianDate& epoch, const StatePair& j2000,
                                              PerformancePriority priority) {
  // The bias comes first, because the Earth-orientation chain starts from GCRS. It needs no epoch
  // and has no failure result, so an error returned here comes from the GCRS-to-ITRF step.
  return nv::frames::gcrs_to_itrf(epoch, nv::frames::j2000_to_gcrs(j2000), priority);
}

// The constant frame bias needs no epoch; `Use` gives each of its methods a lambda of its own.
template <StatePair (*Bias)(const StatePair&), int Use>
auto bias() {
  // The lock is kept, since this is one fixed rotation with no data lookup. Use does not appear in
  // the body; it only makes the closure types differ. GCRS.to_j2000 and J2000.from_gcrs bind the
  // same native function, and without the numbers 1 and 2 they would share one lambda type.
  return [](Vector position, std::optional<Vector> velocity) { return Bias(StatePair{position, velocity}); };
}

using NativeBatch = std::expected<nv::frames::VectorBatch, Error> (*)(const ModifiedJulianDate&, Span, Span,
                                                                      PerformancePriority);

// The native conversion prepares the epoch itself, with the lock released.
template <NativeBatch Convert>
PyObject* epoch_batch(const ModifiedJulianDate& epoch, const BatchInput& in, PerformancePriority priority) {
  // Copied for the same reason as in released: the conversion runs without the lock and must not
  // read through the caller's reference.
  const ModifiedJulianDate at = epoch;
  // Convert receives the whole position and velocity spans in one call, with one epoch and one
  // priority for all vectors. The spans are views and own nothing, so the storage behind them must
  // stay alive and unchanged until run_batch is done.
  return frames_bind::run_batch(in, [&](Span p, Span v) { return Convert(at, p, v, priority); });
}

// Wraps epoch_batch for inputs given as lists of vectors. The conversion itself is the same
// instantiation that flat_form uses, so the two forms differ in how data enter and leave, not in
// the mathematics.
template <NativeBatch Convert>
auto list_form() {
  return frames_bind::list_batch_method<&epoch_batch<Convert>, PerformancePriority>();
}

// The counterpart for flat buffers, where vector i occupies elements 3i to 3i + 2; vector 2, for
// instance, is found at 6, 7 and 8. A new batch conversion needs just a native function with the
// NativeBatch signature to get both forms.
template <NativeBatch Convert>
auto flat_form() {
  return frames_bind::flat_batch_method<&epoch_batch<Convert>, PerformancePriority>();
}

}  // namespace
}  // namespace nv::py

// Only static methods are registered here and no constructor, so the class serves as a namespace
// for conversions that start or end in GCRS. Single states go through released, batches through
// epoch_batch, and the J2000 pair through bias. The TEME conversions have no batch form here.
NV_PY_CLASS(nv::py::frames_bind::GcrsClass, "GCRS", "frames") {
  // In each entry the argument names, the bound function and the from/to fields of the docstring
  // must agree. The compiler does not check that the names or the text fit the direction of the
  // function. The docstrings are temporaries, so their c_str() pointers are valid only while the
  // chain is being evaluated.
  return Class<frames_bind::GcrsClass>(R"(Geocentric celestial reference system.

The celestial frame of the IAU 2006/2000A models. Static conversions of positions [km] and
velocities [km/s] to and from ITRF and TEME by the CIO-based procedure with finals 2000A data
(TEME legs also use finals 1980 data), and to and from J2000 by the constant frame bias.
``priority`` selects the model: Precision the full IAU 2006/2000A series (and the exact rotation
rate for velocities), Balanced and Speed IAU 2006 precession with IAU 2000B nutation. Call
``norvane.data.load_data_files()`` first; failures raise ValueError.)")
      .staticmethod("to_itrf", {"epoch", "position", "velocity", "priority"},
                    released<&nv::frames::gcrs_to_itrf, PerformancePriority>(),
                    state_doc("Rotate a GCRS position and optional velocity to ITRF.",
                              {.from = "GCRS", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf", {"epoch", "position", "velocity", "priority"},
                    released<&nv::frames::itrf_to_gcrs, PerformancePriority>(),
                    state_doc("Rotate an ITRF position and optional velocity to GCRS.",
                              {.from = "ITRF", .to = "GCRS", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_teme", {"epoch", "position", "velocity", "priority"},
                    released<&nv::frames::gcrs_to_teme, PerformancePriority>(),
                    state_doc("Rotate a GCRS position and optional velocity to TEME through ITRF.",
                              {.from = "GCRS", .to = "TEME", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_teme", {"epoch", "position", "velocity", "priority"},
                    released<&nv::frames::teme_to_gcrs, PerformancePriority>(),
                    state_doc("Rotate a TEME position and optional velocity to GCRS through ITRF.",
                              {.from = "TEME", .to = "GCRS", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_j2000", {"position", "velocity"}, bias<&nv::frames::gcrs_to_j2000, 1>(),
                    state_doc("Apply the constant GCRS-to-J2000 frame bias; needs no data.",
                              {.from = "GCRS", .to = "J2000", .epoch = false})
                        .c_str())
      .staticmethod("from_j2000", {"position", "velocity"}, bias<&nv::frames::j2000_to_gcrs, 1>(),
                    state_doc("Apply the constant J2000-to-GCRS frame bias; needs no data.",
                              {.from = "J2000", .to = "GCRS", .epoch = false})
                        .c_str())
      .staticmethod(
          "gcrs_to_itrs_matrix", {"epoch", "priority"},
          [](const ModifiedJulianDate& e, PerformancePriority priority) -> std::expected<Eigen::Matrix3d, Error> {
            // One lookup supplies everything that depends on the epoch: the dates in TT and UT1,
            // the pole and the celestial pole offsets. This is the difference from the module
            // function get_gcrs_to_itrs_matrix, where the caller provides the pole and the
            // offsets.
            auto eop = nv::frames::cio_eop_at_epoch(e);
            // A failed conversion or lookup ends here, before any field of eop is read. The error
            // is moved out because the local result is not used again.
            if (!eop) return std::unexpected(std::move(eop.error()));
            // The matrix alone is right for positions only. An Earth-fixed velocity also needs the
            // term from the Earth's rotation: at 7000 km in the equatorial plane it is 7000 ×
            // 7.292e-5 ≈ 0.51 km/s. For states use to_itrf, which takes the velocity along.
            return nv::frames::gcrs_to_itrs_matrix(nv::frames::nutation_choice(priority), eop->mjd_tt, eop->mjd_ut1,
                                                   eop->x_p, eop->y_p, eop->dx, eop->dy);
          },
          R"(The GCRS-to-ITRS rotation matrix M of an epoch (pos_itrs = M · pos_gcrs).

Its transpose maps ITRS to GCRS. Build it once and reuse it for many position-only vectors of
one epoch.

Args:
    epoch (ModifiedJulianDate): Epoch of the rotation.
    priority (PerformancePriority): Model selection.

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted or the data do not cover it.)")
      .staticmethod("to_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::gcrs_to_itrf_batch>(),
                    list_doc("GCRS to ITRF for lists of vectors of one epoch.",
                             {.from = "GCRS", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::gcrs_to_itrf_batch>(),
                    flat_doc("GCRS to ITRF for flat lists [x0, y0, z0, x1, ...]; recommended for large batches.",
                             {.from = "GCRS", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::itrf_to_gcrs_batch>(),
                    list_doc("ITRF to GCRS for lists of vectors of one epoch.",
                             {.from = "ITRF", .to = "GCRS", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::itrf_to_gcrs_batch>(),
                    flat_doc("ITRF to GCRS for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "ITRF", .to = "GCRS", .priority = true, .failure = DATA_FAILURE})
                        .c_str());
}

// Like GCRS, a set of static methods without a constructor. Two independent chains meet here: ITRF
// is reached through the frame bias and the GCRS conversions, while TEME is reached directly with
// the older IAU 1976/1980 models. That is why the ITRF methods take a priority and the TEME
// methods do not.
NV_PY_CLASS(nv::py::frames_bind::J2000Class, "J2000", "frames") {
  // The bias is small but not negligible: 23 mas is about 1.1e-7 rad, which moves a position at
  // 7000 km by roughly 0.8 m and one at 42164 km by almost 5 m. Treating J2000 vectors as GCRS
  // would bring in that error. The bias methods use the number 2 where the GCRS class uses 1, to
  // keep their lambda types apart.
  return Class<frames_bind::J2000Class>(R"(Mean equator and equinox of J2000.0 (EME2000).

It differs from GCRS by the constant frame bias (about 23 mas). Static conversions of positions
[km] and velocities [km/s] to and from GCRS (frame bias, no data), ITRF (frame bias and the
CIO-based chain with finals 2000A data) and TEME (IAU 1976 precession and IAU 1980 nutation
with finals 1980 data). Call ``norvane.data.load_data_files()`` first; failures raise
ValueError.)")
      .staticmethod(
          "to_gcrs", {"position", "velocity"}, bias<&nv::frames::j2000_to_gcrs, 2>(),
          state_doc("Apply the constant J2000-to-GCRS frame bias.", {.from = "J2000", .to = "GCRS", .epoch = false})
              .c_str())
      .staticmethod(
          "from_gcrs", {"position", "velocity"}, bias<&nv::frames::gcrs_to_j2000, 2>(),
          state_doc("Apply the constant GCRS-to-J2000 frame bias.", {.from = "GCRS", .to = "J2000", .epoch = false})
              .c_str())
      .staticmethod("to_itrf", {"epoch", "position", "velocity", "priority"},
                    released<&j2000_to_itrf, PerformancePriority>(),
                    state_doc("Rotate a J2000 position and optional velocity to ITRF (frame bias, then GCRS to ITRF).",
                              {.from = "J2000", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf", {"epoch", "position", "velocity", "priority"},
                    released<&nv::frames::itrf_to_j2000, PerformancePriority>(),
                    state_doc("Rotate an ITRF position and optional velocity to J2000 (ITRF to GCRS, then frame bias).",
                              {.from = "ITRF", .to = "J2000", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_teme", {"epoch", "position", "velocity"}, released<&nv::frames::j2000_to_teme>(),
                    state_doc("Rotate a J2000 position and optional velocity to TEME (finals 1980 data).",
                              {.from = "J2000", .to = "TEME", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_teme", {"epoch", "position", "velocity"}, released<&nv::frames::teme_to_j2000>(),
                    state_doc("Rotate a TEME position and optional velocity to J2000 (finals 1980 data).",
                              {.from = "TEME", .to = "J2000", .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::j2000_to_itrf_batch>(),
                    list_doc("J2000 to ITRF for lists of vectors of one epoch.",
                             {.from = "J2000", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("to_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::j2000_to_itrf_batch>(),
                    flat_doc("J2000 to ITRF for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "J2000", .to = "ITRF", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch", {"epoch", "positions", "velocities", "priority"},
                    list_form<&nv::frames::itrf_to_j2000_batch>(),
                    list_doc("ITRF to J2000 for lists of vectors of one epoch.",
                             {.from = "ITRF", .to = "J2000", .priority = true, .failure = DATA_FAILURE})
                        .c_str())
      .staticmethod("from_itrf_batch_flat", {"epoch", "positions", "velocities", "priority"},
                    flat_form<&nv::frames::itrf_to_j2000_batch>(),
                    flat_doc("ITRF to J2000 for flat lists [x0, y0, z0, x1, ...].",
                             {.from = "ITRF", .to = "J2000", .priority = true, .failure = DATA_FAILURE})
                        .c_str());
}
