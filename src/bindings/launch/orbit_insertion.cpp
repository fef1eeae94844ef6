// `norvane.events.InsertionConfig`, `LaunchInsertion` and `insert_onto_orbit`.
#include <optional>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// The satellite becomes one Python object when the insertion crosses into Python; its
// `ephemeris` object is made on the first successful read and kept, so that later reads return
// it even after the satellite's own cache changes.
struct PythonLaunchInsertion {
  // Set once when the insertion is made, after a failed conversion has been ruled out, so the
  // getters may use it without a null test.
  Ref satellite;
  // Mutable because the getter receives the insertion as const, yet the first successful read has
  // to store its object here.
  mutable Ref ephemeris;  // empty until the first successful read
  // From here on the fields are plain values copied or moved out of the C++ result. Their order
  // matters, since insert_onto_orbit fills this struct by position.
  ModifiedJulianDate injection_epoch;
  std::vector<ModifiedJulianDate> transfer_burn_epochs;
  ModifiedJulianDate settle_epoch;
  bool is_staged = false;
  std::vector<double> burn_durations;
  double propellant_consumed = 0.0;
};

}  // namespace nv::py

// Has to follow the complete struct and precede the function table, which returns this type.
NV_PY_DECLARE_CLASS(nv::py::PythonLaunchInsertion)

namespace nv::py {
namespace {

// Goes out as a ValueError when the satellite's ephemeris attribute reads as None before the first
// successful read. It tells the user which order of calls led there.
constexpr const char* CLEARED_ARC =
    "the insertion's satellite no longer carries its truth arc: `satellite.ephemeris` was cleared before "
    "`insertion.ephemeris` was first read";

// Gives the caller a reference of its own while the Ref keeps the one it holds. The Ref must not
// be empty, because Py_INCREF does not accept null, and the thread must hold the interpreter's
// lock.
PyObject* new_reference(const Ref& ref) {
  Py_INCREF(ref.get());
  return ref.get();
}

// The cell is filled at most once: a read that finds it filled after making its own object
// (another thread filled it meanwhile) drops its own and returns the stored one.
std::expected<PyObject*, PythonError> insertion_ephemeris(const PythonLaunchInsertion& insertion) {
  // Once filled, the cell answers without asking the satellite again, which is why clearing
  // satellite.ephemeris later does not affect this attribute.
  if (insertion.ephemeris.get()) return new_reference(insertion.ephemeris);
  // Goes through the Python attribute rather than C++ data, so it sees the satellite's present
  // state, including a cache cleared since the insertion was made.
  Ref made(PyObject_GetAttrString(insertion.satellite.get(), "ephemeris"));
  // The lookup has already set its exception, so that one is passed on unchanged.
  if (!made.get()) return std::unexpected(PythonError(PythonErrorSet{}));
  // None is a valid object and would pass the null test above. Returning before the store keeps it
  // out of the cell, so a later read tries again.
  if (made.get() == Py_None) return std::unexpected(PythonError{PyExc_ValueError, CLEARED_ARC});
  // The second test is needed because the lookup above can let another thread run. If threads A
  // and B both find the cell empty and A stores first, B keeps A's object and its own is released
  // with made, so both callers get the same one.
  if (!insertion.ephemeris.get()) insertion.ephemeris = std::move(made);
  return new_reference(insertion.ephemeris);
}

}  // namespace

// Unlike the new-launch function, this one requires its config argument; a caller who wants the
// defaults passes InsertionConfig().
std::span<PyMethodDef* const> insertion_functions() {
  static PyMethodDef* defs[] = {
      function(
          "insert_onto_orbit", {"injection", "target", "config"},
          [](const CartesianState& injection, const KeplerianElements& target,
             const InsertionConfig& config) -> std::expected<PythonLaunchInsertion, PythonError> {
            // The lambda captures the arguments by reference, so they must outlive the run; they
            // do, because the call is made and its result taken within this frame.
            auto run = interruptible([&] { return insert_onto_orbit(injection, target, config); });
            // Deals with a failure of interruptible itself, before the next test opens the inner
            // result that carries the insertion's own error.
            if (!run) return std::unexpected(PythonError(run.error()));
            // Every insertion failure is ValueError with the bare text.
            if (!*run) return std::unexpected(PythonError::as(PyExc_ValueError, run->error()));
            // The first star opens the interruptible result, the second the insertion result, and
            // both were tested above. Binding a reference lets the members be moved out instead of
            // copied, so done must not be used after the return value is built.
            LaunchInsertion& done = **run;
            Ref satellite(into_python(std::move(done.satellite)));
            // The conversion leaves its Python exception set when it returns null, and no
            // insertion object is built around an empty satellite.
            if (!satellite.get()) return std::unexpected(PythonError(PythonErrorSet{}));
            // Filled by position, with an empty Ref for the ephemeris that the first read will
            // make. The injection and settle epochs have the same type, so swapping them would
            // still compile and give wrong attributes.
            return PythonLaunchInsertion{std::move(satellite),
                                         Ref(),
                                         done.injection_epoch,
                                         std::move(done.transfer_burn_epochs),
                                         done.settle_epoch,
                                         done.is_staged,
                                         std::move(done.burn_durations),
                                         done.propellant_consumed};
          },
          R"(Flies an injection onto suspected elements as truth.

The elements enter as their TEME point at the injection epoch. An injection whose semi-major
axis is within the configured fraction of the target's and which lies within 1 km of the point
is trimmed by one burn; otherwise a phasing coast, a corrected transfer and a terminal burn
that matches the target velocity are flown. The truth arc runs from the injection through the
settled tail; an arc that would pass below the WGS-84 ellipsoid by more than a millimetre (a burn,
a coast or the tail, read between its states too, heights in ITRF) is refused, naming it and its
lowest height.

Args:
    injection (CartesianState): The injection state, TEME, with velocity.
    target (KeplerianElements): The suspected elements.
    config (InsertionConfig): Mode threshold, tail, step, burn model and dispersion.

Returns:
    LaunchInsertion: The satellite with its truth arc, the key epochs and the propellant.

Raises:
    ValueError: With the insertion error's text.)"),
  };
  return defs;
}

}  // namespace nv::py

// Only burn_mode can be read back; the other settings are write-only through builders. The
// dispersion builder is registered by hand so that its argument can be left out, which clears the
// errors just as None does.
NV_PY_CLASS(nv::InsertionConfig, "InsertionConfig", "events") {
  // The gap fraction decides between trim and staged transfer. With 0.1 and an injection
  // semi-major axis of 7000 km, a target of 7500 km gives 500 / 7000, about 0.071, and may be
  // trimmed if the point is near enough; 8000 km gives about 0.143 and is staged. A gap is never
  // below zero, so a negative fraction stages even equal axes.
  return Class<InsertionConfig>(R"(The settings of an orbit insertion.

Built with no arguments into the defaults (no dispersion, a 60 s ephemeris step, a one-hour
settled tail, a staged energy-gap fraction of 0.1, finite burns) and refined with builders that
return a copy and store their argument unchanged. Configurations compare by identity.

Attributes:
    burn_mode (BurnExecutionMode): How the burns are flown.)")
      .init({}, [] { return InsertionConfig{}; })
      .with_field<&InsertionConfig::burn_mode>("with_burn_mode", "burn_mode", R"(Copy with the burn model.

Args:
    burn_mode (BurnExecutionMode): Finite or Impulsive.

Returns:
    InsertionConfig: The copy.)")
      .with_field<&InsertionConfig::settled_tail>("with_settled_tail", "tail",
                                                  R"(Copy with the span the arc runs past the settle epoch.

Args:
    tail (TimeSpan): The tail.

Returns:
    InsertionConfig: The copy.)")
      .with_field<&InsertionConfig::ephemeris_step>("with_ephemeris_step", "step",
                                                    R"(Copy with the sampling step of the truth arc.

Args:
    step (TimeSpan): The step; integrated arcs keep the integrator's own grid.

Returns:
    InsertionConfig: The copy.)")
      .with_field<&InsertionConfig::staged_energy_gap_fraction>("with_staged_energy_gap_fraction", "fraction",
                                                                R"(Copy with the mode threshold.

Args:
    fraction (float): Semi-major-axis gap, as a fraction of the injection's, above which the
        insertion is staged; a negative value stages every insertion.

Returns:
    InsertionConfig: The copy.)")
      .method("with_dispersion", {arg("dispersion", none)},
              detail::WithField<&InsertionConfig::dispersion, std::optional<BurnDispersion>>{},
              R"(Copy with seeded burn errors, or without them for None or no argument.

Args:
    dispersion (BurnDispersion | None): The errors.

Returns:
    InsertionConfig: The copy.)")
      .readonly_field<&InsertionConfig::burn_mode>("burn_mode", "How the burns are flown.");
}

// There is no constructor, so an insertion comes from insert_onto_orbit with its satellite in
// place.
NV_PY_CLASS(nv::py::PythonLaunchInsertion, "LaunchInsertion", "events") {
  using I = py::PythonLaunchInsertion;
  // The two object attributes go through the helpers above because they hand out shared Python
  // objects, while the remaining getters bind directly to members. Code that means to clear
  // satellite.ephemeris but still needs the arc has to read insertion.ephemeris first.
  return Class<I>(R"(An orbit insertion flown as truth.

Made by ``insert_onto_orbit``.

Attributes:
    satellite (Satellite): The inserted satellite with its truth arc; the same object on every read.
    ephemeris (Ephemeris): The truth arc, made on the first read over the satellite's table and
        the same object afterwards.
    injection_epoch (ModifiedJulianDate): The injection epoch.
    transfer_burn_epochs (list[ModifiedJulianDate]): Transfer-burn epochs; empty for a trim.
    settle_epoch (ModifiedJulianDate): The epoch the satellite settles on the target orbit.
    is_staged (bool): True for a staged transfer, False for a direct trim.
    burn_durations (list[float]): The duration of each flown burn [s].
    propellant_consumed (float): Propellant used [kg].)")
      .getter(
          "satellite", [](const I& i) { return new_reference(i.satellite); },
          "The inserted satellite; the same object on every read.")
      .getter(
          "ephemeris", [](const I& i) { return insertion_ephemeris(i); },
          R"(The truth arc, made on the first successful read and the same object afterwards.

Raises:
    ValueError: When the satellite's ephemeris was cleared before the first read.)")
      .getter<&I::injection_epoch>("injection_epoch", "The injection epoch.")
      .getter<&I::transfer_burn_epochs>("transfer_burn_epochs", "Transfer-burn epochs; empty for a trim.")
      .getter<&I::settle_epoch>("settle_epoch", "The settle epoch.")
      .getter<&I::is_staged>("is_staged", "True for a staged transfer.")
      .getter<&I::burn_durations>("burn_durations", "The duration of each flown burn [s].")
      .getter<&I::propellant_consumed>("propellant_consumed", "Propellant used [kg].");
}
