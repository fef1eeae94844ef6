// `norvane.events.LaunchWindow`, `WindowSweepConfig`, the sweep result and its three views, and
// `sweep_launch_window`.
#include <algorithm>
#include <limits>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

// Runs a launch-window sweep for Python and turns its raw result into three views that unite the
// swept epochs. The window and the configuration go into sweep_launch_window, which runs under
// `interruptible`; into_python_sweep then folds bands, totals and extents out of the raw envelopes
// and reachable sets and moves them into Python lists. The folds have to come first, because the
// move takes the contents out of the C++ elements. The class bindings at the end expose the
// inputs, the report and the views.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {

// The views hold Python objects made once when the sweep crosses into Python; every read hands
// out the same objects. The counts and folded values are those of construction.
struct PythonWindowInjectionEnvelope {
  // Null until list_moved has succeeded. The getter increments its reference count without a
  // check, so a view may reach Python only once this is set.
  Ref envelopes;  // list of InjectionEnvelope
  // Kept apart from the list because Python code can change the list. Appending to `envelopes`
  // alters len(view.envelopes), while len(view) and is_empty still report what the sweep built.
  std::size_t count = 0;
  // Counts samples, not envelopes: two envelopes holding 10 and 0 samples give a total of 10 and a
  // count of 2.
  std::uint64_t total_samples = 0;
  // Folded over the samples of all envelopes together, so the two ends may come from different
  // epochs.
  std::pair<double, double> inclination_band;
  std::pair<double, double> apogee_range;
  std::pair<double, double> perigee_range;
  // Unlike the other pairs this is a directed arc, not a minimum and a maximum. Nodes at 6.2 and
  // 0.1 are covered by the arc from 6.2 through 0 to 0.1, so the first value can exceed the
  // second.
  std::pair<double, double> raan_band;
  // Stored because subtracting the ends fails for an arc that wraps: 0.1 - 6.2 is -6.1, while the
  // arc is about 0.18 wide.
  double raan_band_width = 0.0;
};

// Built like the envelope view: an owned Python list for the objects, and plain numbers that stay
// fixed whatever happens to that list.
struct PythonWindowReachableSet {
  Ref sets;  // list of LaunchReachableSet
  std::size_t count = 0;
  std::uint64_t total_samples = 0;
  // The zero is also the starting value of the maximum taken in into_python_sweep, so a view
  // without sets reports 0.0.
  double max_extent = 0.0;
};

// The window and epochs stay C++ values, while the three views are already Python objects. Holding
// them as references is what lets repeated reads return the same object, including any change made
// to a view's list.
struct PythonWindowSweep {
  LaunchWindow window;
  std::vector<ModifiedJulianDate> epochs;
  Ref injection_envelope;
  Ref reachable_set;
  // Wraps the C++ report directly, without a view struct of its own. The report object is
  // therefore the same on each read, but its `intercepts` list is made anew.
  Ref at_risk_report;
};

}  // namespace nv::py

// These declarations come after the structs are complete and before into_python_sweep converts
// them; the matching class definitions stand at the end.
NV_PY_DECLARE_CLASS(nv::py::PythonWindowInjectionEnvelope)
NV_PY_DECLARE_CLASS(nv::py::PythonWindowReachableSet)
NV_PY_DECLARE_CLASS(nv::py::PythonWindowSweep)

namespace nv::py {
namespace {

// The result objects could not be made (memory): what was built so far is released.
PythonError build_failure() {
  // A failed Python call leaves its own exception pending. It is cleared so that the returned
  // MemoryError is the one error the caller sees.
  PyErr_Clear();
  return PythonError{PyExc_MemoryError, "could not build the launch-window sweep result"};
}

// A getter that returns a PyObject* gives its caller a reference to own, so the count goes up
// first. Without that, each read would use up the view's own reference and the object could be
// freed while the view still points to it. The Ref must not be null, since Py_INCREF does not
// check.
PyObject* new_reference(const Ref& ref) {
  Py_INCREF(ref.get());
  return ref.get();
}

// Moves the elements into a new Python list in the same order. The vector keeps its length, but
// its elements are left moved-from, so anything needed from them must be read before the call. An
// early return drops the partly filled list along with its Ref.
template <class T>
std::expected<Ref, PythonError> list_moved(std::vector<T>& values) {
  // PyList_New fills the list with null slots, so it must stay private to this function until the
  // loop has set each one. An empty vector skips the loop and gives an empty list.
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list.get()) return std::unexpected(build_failure());
  for (std::size_t k = 0; k < values.size(); ++k) {
    PyObject* object = into_python(std::move(values[k]));
    if (!object) return std::unexpected(build_failure());
    // PyList_SetItem takes over the reference to `object`, so there is no decrement here; adding
    // one would leave the list holding a freed object.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), object);
  }
  return list;
}

// Takes the result by value because it uses it up. Numbers are folded first, then the two lists
// are made, then the three view objects. It creates Python objects, so it needs the interpreter
// lock and must run outside the interruptible part.
std::expected<PythonWindowSweep, PythonError> into_python_sweep(LaunchWindowSweepResult result) {
  PythonWindowInjectionEnvelope injection;
  // One fold per quantity runs across all epochs: inclinations of 0.90 to 0.95 in one envelope and
  // 0.93 to 1.00 in the next give the band (0.90, 1.00).
  MinMaxFold inclination, apogee, perigee;
  // Node angles are collected, not folded, because they wrap at 2pi. A minimum and maximum of 0.1
  // and 6.2 would suggest a spread of 6.1, although the two nodes are about 0.18 apart through 0.
  std::vector<double> nodes;
  for (const InjectionEnvelope& envelope : result.envelopes) {
    for (const InjectionSample& s : envelope.samples) {
      const KeplerianElements& k = s.elements;
      inclination.add(k.inclination);
      // Altitudes are derived from each sample's own elements. The lowest apogee and the lowest
      // perigee may belong to different samples, so the ranges do not describe one orbit.
      apogee.add(apogee_altitude(k));
      perigee.add(perigee_altitude(k));
      nodes.push_back(k.ascending_node);
    }
  }
  injection.count = result.envelopes.size();
  // One node was pushed per sample, so this length is the sample total: 40 and 25 samples give 65.
  // It has to be read before `nodes` is moved away below.
  injection.total_samples = nodes.size();
  injection.inclination_band = inclination.band();
  injection.apogee_range = apogee.band();
  injection.perigee_range = perigee.band();
  // The band and its width come from the same arc, so they agree even when it wraps. The vector
  // has no later use and is handed over.
  const RaanArc arc = raan_covering_arc(std::move(nodes));
  injection.raan_band = arc.band;
  injection.raan_band_width = arc.width;
  PythonWindowReachableSet divert;
  divert.count = result.reachable_sets.size();
  // Both folds read the particles, so this loop must stay ahead of the list_moved call on the
  // reachable sets.
  for (const LaunchReachableSet& set : result.reachable_sets) {
    divert.total_samples += set.samples.size();
    // Extents of 120, 310 and 95 km give 310. Each is measured from its own set's nominal
    // position, so the result says nothing about the distance between clouds of different epochs.
    divert.max_extent = std::max(divert.max_extent, set.extent());
  }
  // From here on the envelopes in `result` are spent; a new fold over their samples belongs above
  // this line.
  auto envelopes = list_moved(result.envelopes);
  if (!envelopes) return std::unexpected(std::move(envelopes.error()));
  injection.envelopes = std::move(*envelopes);
  auto sets = list_moved(result.reachable_sets);
  // On this path the envelope list already sits in `injection` and is released with that local, so
  // no cleanup call is needed.
  if (!sets) return std::unexpected(std::move(sets.error()));
  divert.sets = std::move(*sets);
  // The braces evaluate their entries from left to right. The window is copied, while the epochs,
  // views and report are moved, as this is their last use. A conversion that fails leaves a null
  // Ref, which the next check catches.
  PythonWindowSweep sweep{result.window, std::move(result.epochs), Ref(into_python(std::move(injection))),
                          Ref(into_python(std::move(divert))), Ref(into_python(std::move(result.report)))};
  // One check covers all three conversions. It must stay ahead of the return, because the getters
  // of the sweep increment these references without testing them. Views that were made are
  // released together with the local `sweep`.
  if (!sweep.injection_envelope.get() || !sweep.reachable_set.get() || !sweep.at_risk_report.get())
    return std::unexpected(build_failure());
  return sweep;
}

}  // namespace

// Python function objects keep a pointer to their PyMethodDef, and the returned span refers to
// this array, so the table is static: an automatic array would be gone once the function returned.
// The entries are built on the first call and reused afterwards.
std::span<PyMethodDef* const> window_sweep_functions() {
  static PyMethodDef* defs[] = {
      function(
          "sweep_launch_window", {"vehicle", "site", "window", "max_time_of_flight", "config", "constellation"},
          [](const LaunchVehicle& vehicle, const LaunchSite& site, const LaunchWindow& window, double tof,
             const WindowSweepConfig& config,
             const Constellation& constellation) -> std::expected<PythonWindowSweep, PythonError> {
            // Only the C++ sweep runs inside `interruptible`; Python objects are made after it has
            // returned. The lambda captures by reference, which works because the arguments
            // outlive this call.
            auto run =
                interruptible([&] { return sweep_launch_window(vehicle, site, window, tof, config, constellation); });
            // There are two layers of failure. The outer one means the interruptible call did not
            // finish, and it is tested first because *run may be read only when it holds a value.
            if (!run) return std::unexpected(PythonError(run.error()));
            // The inner layer is the sweep's own error, such as an invalid configuration,
            // translated into a Python exception.
            if (!*run) return std::unexpected(PythonError::from(run->error()));
            // Both layers hold a value here, so the double dereference reaches the result, and the
            // move hands its vectors over without copying the samples.
            return into_python_sweep(std::move(**run));
          },
          R"(The injection envelope, divert reach and at-risk report of a launch window.

At every epoch of the window's grid (9, 5 or 3 by priority; one for a zero-length window) the
envelope is swept, the nominal ascent flown and diverted, and the catalogue screened; the
views unite the epochs. The result does not depend on the thread count.

Args:
    vehicle (LaunchVehicle): The vehicle.
    site (LaunchSite): The pad.
    window (LaunchWindow): The liftoff epochs.
    max_time_of_flight (float): The intercept horizon from each liftoff [s].
    config (WindowSweepConfig): The sweep's configuration.
    constellation (Constellation): The catalogue screened; may be empty.

Returns:
    LaunchWindowSweep: The window, its epochs and the three views.

Raises:
    ValueError: When the configuration is invalid or a view fails at a swept epoch.)"),
  };
  return defs;
}

}  // namespace nv::py

// Both ends belong to the window, so equal start and end make a valid window with a duration of 0
// and one epoch, not an empty one. Two time systems are in play: the start is converted into the
// end's system for validation, while the epochs come back in the start's.
NV_PY_CLASS(nv::LaunchWindow, "LaunchWindow", "events") {
  return Class<LaunchWindow>(R"(The inclusive window of liftoff epochs [start, end].

Both epochs keep their own time systems. Windows compare by identity.

Raises:
    ValueError: When the end is before the start, or the start cannot be converted into the
        end's time system.

Attributes:
    start (ModifiedJulianDate): The earliest liftoff epoch.
    end (ModifiedJulianDate): The latest liftoff epoch.
    duration_seconds (float): end - start [s].)")
      .init({"start", "end"},
            [](ModifiedJulianDate start, ModifiedJulianDate end) { return LaunchWindow::make(start, end); })
      .readonly_field<&LaunchWindow::start>("start", "The earliest liftoff epoch.")
      .readonly_field<&LaunchWindow::end>("end", "The latest liftoff epoch.")
      .getter<&LaunchWindow::duration_seconds>("duration_seconds", "end - start [s].")
      .method<&LaunchWindow::epochs>("epochs", {"priority"}, R"(The swept epochs of the window.

Args:
    priority (PerformancePriority): 9, 5 or 3 epochs for Precision, Balanced, Speed.

Returns:
    list[ModifiedJulianDate]: Earliest first, in the start's time system; the start alone for
        a zero-length window.)");
}

NV_PY_CLASS(nv::WindowSweepConfig, "WindowSweepConfig", "events") {
  return Class<WindowSweepConfig>(R"(The configuration of a launch-window sweep.

The builders return copies and check nothing; the sweep validates the values. Configurations
compare by identity.

Attributes:
    launch_azimuth (float): Nominal ascent heading [rad].
    steering (GravityTurnSteering): Program of the nominal ascent and the co-orbital injection.
    priority (PerformancePriority): Epoch-grid density, passed to every view.
    modes (list[LaunchInterceptMode]): Modes the at-risk view screens.
    max_revs (int): Co-orbital revolution bound.
    reach_tolerance (float): Lethal miss radius [km].
    divert_fraction (float): Divert time as a fraction of each ascent's duration.
    divert_lookahead (float): How far past the divert time the clouds are propagated [s].
    divert_cone (float | None): Steering-cone half-angle of the diverts [rad].
    uses_pc_refinement (bool): Whether the at-risk report is refined with a Pc.)")
      .init({"launch_azimuth", "steering"},
            [](double azimuth, GravityTurnSteering steering) {
              // Only the heading and the steering have to be given; the other fields keep the
              // defaults of WindowSweepConfig until a builder replaces them. The two values are
              // matched by position, so their order matters.
              return WindowSweepConfig{azimuth, std::move(steering)};
            })
      .with_field<&WindowSweepConfig::priority>("with_priority", "priority", R"(Copy with another priority.

Args:
    priority (PerformancePriority): Epoch-grid density, passed to every view.

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::modes>("with_modes", "modes", R"(Copy with other modes.

Args:
    modes (list[LaunchInterceptMode]): Modes to screen, stored as given.

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::max_revs>("with_max_revs", "max_revs", R"(Copy with another revolution bound.

Args:
    max_revs (int): Co-orbital revolution bound.

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::reach_tolerance>("with_reach_tolerance", "reach_tolerance",
                                                       R"(Copy with another reach tolerance.

Args:
    reach_tolerance (float): Lethal miss radius [km].

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::envelope, InjectionEnvelopeConfig>("with_envelope_config", "envelope",
                                                                         R"(Copy with an envelope configuration.

Args:
    envelope (InjectionEnvelopeConfig): The per-epoch envelope grid, its own priority included.

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::divert_fraction>("with_divert_fraction", "fraction",
                                                       R"(Copy with another divert fraction.

Args:
    fraction (float): Divert time as a fraction of each ascent's duration.

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::divert_lookahead>("with_divert_lookahead", "lookahead",
                                                        R"(Copy with another divert look-ahead.

Args:
    lookahead (float): Propagation past the divert time [s].

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::divert_cone, double>("with_divert_cone", "half_angle",
                                                           R"(Copy with a divert steering cone.

Args:
    half_angle (float): Steering-cone half-angle of the diverts [rad].

Returns:
    WindowSweepConfig: The copy.)")
      .with_field<&WindowSweepConfig::pc_refinement, PcRefinementConfig>("with_pc_refinement", "pc",
                                                                         R"(Copy with a Pc refinement.

Args:
    pc (PcRefinementConfig): The refinement of the at-risk report.

Returns:
    WindowSweepConfig: The copy.)")
      .readonly_field<&WindowSweepConfig::launch_azimuth>("launch_azimuth", "Nominal ascent heading [rad].")
      .readonly_field<&WindowSweepConfig::steering>("steering", "Program of the nominal ascent.")
      .readonly_field<&WindowSweepConfig::priority>("priority", "Epoch-grid density.")
      .readonly_field<&WindowSweepConfig::modes>("modes", "Modes the at-risk view screens.")
      .readonly_field<&WindowSweepConfig::max_revs>("max_revs", "Co-orbital revolution bound.")
      .readonly_field<&WindowSweepConfig::reach_tolerance>("reach_tolerance", "Lethal miss radius [km].")
      .readonly_field<&WindowSweepConfig::divert_fraction>("divert_fraction", "Divert time fraction.")
      .readonly_field<&WindowSweepConfig::divert_lookahead>("divert_lookahead", "Divert look-ahead [s].")
      .readonly_field<&WindowSweepConfig::divert_cone>("divert_cone", "Divert cone half-angle [rad], or None.")
      .getter(
          "uses_pc_refinement", [](const WindowSweepConfig& c) { return c.pc_refinement.has_value(); },
          "Whether the at-risk report is refined with a Pc.");
}

// The liftoff epoch is stored beside the record because the report merges screens from several
// epochs; without it, an entry could not be traced to the launch time that produced it.
NV_PY_CLASS(nv::WindowIntercept, "WindowIntercept", "events") {
  return Class<WindowIntercept>(R"(The best intercept of one target and mode over a launch window.

Attributes:
    launch_epoch (ModifiedJulianDate): The swept epoch whose screen found it.
    intercept (LaunchIntercept): A copy of the record.)")
      .readonly_field<&WindowIntercept::launch_epoch>("launch_epoch", "The swept epoch whose screen found it.")
      .readonly_field<&WindowIntercept::intercept>("intercept", "A copy of the record.");
}

// Entries are counted per target and mode, so one target reachable in two modes takes two entries,
// and len() is not a number of targets. The horizon, budget and miss radius travel with the
// entries so that they can be read against the limits that applied.
NV_PY_CLASS(nv::LaunchWindowReport, "LaunchWindowReport", "events") {
  return Class<LaunchWindowReport>(R"(The at-risk report of a launch window, one entry per target and mode.

Attributes:
    intercepts (list[WindowIntercept]): Most-threatened first; new objects on every read.
    window (LaunchWindow): The swept window.
    max_time_of_flight (float): The intercept horizon [s].
    budget (float): The vehicle's total ideal delta-v [km/s].
    reach_tolerance (float): The lethal miss radius [km].)")
      .readonly_field<&LaunchWindowReport::intercepts>("intercepts", "Most-threatened first.")
      .readonly_field<&LaunchWindowReport::window>("window", "The swept window.")
      .readonly_field<&LaunchWindowReport::max_time_of_flight>("max_time_of_flight", "The intercept horizon [s].")
      .readonly_field<&LaunchWindowReport::budget>("budget", "The vehicle's total ideal delta-v [km/s].")
      .readonly_field<&LaunchWindowReport::reach_tolerance>("reach_tolerance", "The lethal miss radius [km].")
      .method(
          "is_empty", {}, [](const LaunchWindowReport& r) { return r.intercepts.empty(); },
          R"(Whether there are no intercepts.

Returns:
    bool: True without intercepts.)")
      .len([](const LaunchWindowReport& r) { return r.intercepts.size(); });
}

// Both is_empty and len read the stored count, so they agree with each other even after Python
// code has emptied the `envelopes` list. Use len(view.envelopes) for the list's present length.
NV_PY_CLASS(nv::py::PythonWindowInjectionEnvelope, "WindowInjectionEnvelope", "events") {
  using W = PythonWindowInjectionEnvelope;
  return Class<W>(R"(The injection envelopes of a launch window, one per swept epoch.

``envelopes`` is the same list object on every read; the count and the folded values are those
of construction and do not follow changes to the list.

Attributes:
    envelopes (list[InjectionEnvelope]): Earliest epoch first.
    total_samples (int): Admissible samples over every envelope.
    inclination_band (tuple[float, float]): (min, max) inclination [rad].
    apogee_range (tuple[float, float]): (min, max) apogee altitude [km].
    perigee_range (tuple[float, float]): (min, max) perigee altitude [km].
    raan_band (tuple[float, float]): The smallest arc covering every RAAN [rad]; a start above
        the end wraps through 0.
    raan_band_width (float): Width of that arc [rad].)")
      .getter(
          "envelopes", [](const W& w) { return new_reference(w.envelopes); }, "Earliest epoch first.")
      .readonly_field<&W::total_samples>("total_samples", "Admissible samples over every envelope.")
      .readonly_field<&W::inclination_band>("inclination_band", "(min, max) inclination [rad].")
      .readonly_field<&W::apogee_range>("apogee_range", "(min, max) apogee altitude [km].")
      .readonly_field<&W::perigee_range>("perigee_range", "(min, max) perigee altitude [km].")
      .readonly_field<&W::raan_band>("raan_band", "The smallest arc covering every RAAN [rad].")
      .readonly_field<&W::raan_band_width>("raan_band_width", "Width of that arc [rad].")
      .method(
          "is_empty", {}, [](const W& w) { return w.count == 0; }, R"(Whether no envelope was built.

Returns:
    bool: True when the view was built empty.)")
      .len<&W::count>();
}

// As with the envelopes, is_empty and len follow the stored count and not the list. Removing a set
// from `sets` therefore leaves total_samples and max_extent as the sweep computed them.
NV_PY_CLASS(nv::py::PythonWindowReachableSet, "WindowReachableSet", "events") {
  using W = PythonWindowReachableSet;
  return Class<W>(R"(The divert reachable sets of a launch window, one per swept epoch.

``sets`` is the same list object on every read; the count and the folded values are those of
construction.

Attributes:
    sets (list[LaunchReachableSet]): Earliest epoch first.
    total_samples (int): Particles over every set.
    max_extent (float): Largest particle distance from its set's nominal [km].)")
      .getter(
          "sets", [](const W& w) { return new_reference(w.sets); }, "Earliest epoch first.")
      .readonly_field<&W::total_samples>("total_samples", "Particles over every set.")
      .readonly_field<&W::max_extent>("max_extent", "Largest particle distance from its set's nominal [km].")
      .method(
          "is_empty", {}, [](const W& w) { return w.count == 0; }, R"(Whether no set was built.

Returns:
    bool: True when the view was built empty.)")
      .len<&W::count>();
}

// The view getters go through new_reference, so a view fetched by Python holds its own reference
// and stays usable after the sweep object is gone. The window and epochs are bound as ordinary
// read-only fields, and the promise of identical objects on each read covers the three views
// alone.
NV_PY_CLASS(nv::py::PythonWindowSweep, "LaunchWindowSweep", "events") {
  using W = PythonWindowSweep;
  return Class<W>(R"(The result of a launch-window sweep.

The three views are the same objects on every read.

Attributes:
    window (LaunchWindow): The swept window.
    epochs (list[ModifiedJulianDate]): The swept epochs, earliest first.
    injection_envelope (WindowInjectionEnvelope): The envelopes of every epoch.
    reachable_set (WindowReachableSet): The divert sets of every epoch.
    at_risk_report (LaunchWindowReport): The best intercepts over the window.)")
      .readonly_field<&W::window>("window", "The swept window.")
      .readonly_field<&W::epochs>("epochs", "The swept epochs, earliest first.")
      .getter(
          "injection_envelope", [](const W& w) { return new_reference(w.injection_envelope); },
          "The envelopes of every epoch.")
      .getter(
          "reachable_set", [](const W& w) { return new_reference(w.reachable_set); }, "The divert sets of every epoch.")
      .getter(
          "at_risk_report", [](const W& w) { return new_reference(w.at_risk_report); },
          "The best intercepts over the window.");
}
