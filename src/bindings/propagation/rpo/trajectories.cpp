// `norvane.propagation.ClosedFormTrajectory`, `PropagatedTrajectory` and the scans over either:
// axis crossings, crossing permissions and condition windows. None releases the interpreter lock;
// a step too fine for the span is refused before the walk.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/rpo/trajectory_scans.hpp"

namespace nv::py {
namespace {

// Shared by both ends in end_of, so a missing start and a missing end give the same message.
const char* const NO_SPAN = "the trajectory describes no span";

// Evaluates one coast and sorts the outcome into three: a state, an index without a segment, or
// epochs whose difference cannot be converted. The last two come back as error values, so the
// binding lambda that calls this needs no handling of its own.
std::expected<CartesianState, PythonError> closed_form_state(const ClosedFormTrajectory& t, std::uint64_t segment,
                                                             const ModifiedJulianDate& epoch) {
  // The epoch may be in another time system than the segment's, and the failed subtraction is
  // reported as an exception. It is caught here and turned into the same kind of error value as
  // the other failure.
  try {
    if (auto state = t.relative_state(segment, epoch)) return *state;
  } catch (const EpochSubtractionError& error) {
    return std::unexpected(PythonError::from(epoch_conversion_error(error)));
  }
  // Reached only when the lookup came back empty, since a found state and a caught exception have
  // both returned above.
  return std::unexpected(PythonError{PyExc_ValueError, fmt::format("coast segment {} does not exist", segment)});
}

// Reads one end of the span, the first when the flag is true and the last when it is false. The
// trajectory may have no such epoch, and Python then gets a ValueError rather than None.
std::expected<ModifiedJulianDate, PythonError> end_of(const RelativeTrajectory& t, bool start) {
  const auto epoch = start ? t.start_epoch() : t.end_epoch();
  if (!epoch) return std::unexpected(PythonError{PyExc_ValueError, NO_SPAN});
  return *epoch;
}

// Copies the boundaries into a vector that owns them, so the list built for Python does not depend
// on how long the trajectory lives. Taking the base type lets both trajectory classes use it, the
// propagated one through its view.
std::vector<ModifiedJulianDate> boundaries_of(const RelativeTrajectory& t) {
  const auto b = t.segment_boundaries();
  return {b.begin(), b.end()};
}

// The counterpart of boundaries_of for burns. A closed-form trajectory with boundaries at 0, 600,
// 1500 and 3000 s has burns at 600 and 1500 s and three segments.
std::vector<ModifiedJulianDate> burns_of(const RelativeTrajectory& t) {
  const auto b = t.burn_epochs();
  return {b.begin(), b.end()};
}

// A read of the relative view the two arcs of a propagated trajectory make; arcs that make no
// view give the view's error.
template <class R, class F>
std::expected<R, PythonError> from_view(const PropagatedTrajectory& t, F&& read) {
  // The view is built anew on every call and ends with it, so whatever read returns must own its
  // data. A result pointing into the view would dangle; the readers passed in return vectors, a
  // count or a state by value.
  const auto view = t.view();
  if (!view) return std::unexpected(PythonError::from(view.error()));
  // Readers may return a plain value, which is wrapped here, or an expected of their own when they
  // can fail, as the relative-state reader does.
  return read(*view);
}

// Swaps the library's error type for PythonError and moves the value through unchanged. The scan
// functions report Error, while the trajectory adapters expect the Python form.
template <class R>
std::expected<R, PythonError> passed_on(std::expected<R, Error> result) {
  if (!result) return std::unexpected(PythonError::from(result.error()));
  return std::move(*result);
}

// Shared body of the two crossing searches. The component index picks the axis whose sign is
// watched, and the adapter resolves the Python object to one of the two trajectory classes.
std::expected<std::vector<ModifiedJulianDate>, PythonError> crossings(PyObject* trajectory, const TimeSpan& step,
                                                                      int component) {
  // The step goes in twice, here for the check against the span and below for the scan itself.
  // Both must be the same number of seconds, or the check would vouch for a different walk.
  return with_scanned_trajectory<std::vector<ModifiedJulianDate>>(
      trajectory, step.in_seconds(),
      [&](const RelativeTrajectory& t) -> std::expected<std::vector<ModifiedJulianDate>, PythonError> {
        return passed_on(find_sign_crossings(t, component, step.in_seconds()));
      });
}

// Answers by way of the opposite question: the permission is unnecessary only if the trajectory
// stays strictly on one side of the axis.
std::expected<bool, PythonError> requires_permission(PyObject* trajectory, const TimeSpan& step, int component) {
  return with_scanned_trajectory<bool>(
      trajectory, step.in_seconds(), [&](const RelativeTrajectory& t) -> std::expected<bool, PythonError> {
        const auto strict = passed_on(keeps_strict_side(t, component, step.in_seconds()));
        // The error is already a PythonError after passed_on, so it is handed on without another
        // conversion.
        if (!strict) return std::unexpected(strict.error());
        // The star matters. Here strict is known to hold a value, so !strict without it would test
        // for presence and give false for every trajectory, reporting that no permission is
        // needed.
        return !*strict;
      });
}

}  // namespace
}  // namespace nv::py

// Binds the analytic trajectory. Python builds one through the factories coast and polygonal, and
// both end in T::build. Getters that return lists or epochs go through the helpers above, which
// copy the data out or turn a missing epoch into an error. Only the mean motion of the given model
// survives, so the model getter creates a fresh model from it and does not return the caller's
// object.
NV_PY_CLASS(nv::ClosedFormTrajectory, "ClosedFormTrajectory", "propagation") {
  using T = ClosedFormTrajectory;
  // No equality is registered, so two trajectories built from the same input are different objects
  // to ==. Code that wants to compare them has to compare boundaries and segment states.
  return Class<T>(R"(A relative trajectory flown in closed form: Clohessy-Wiltshire coasts cut by impulsive burns.

Each coast is one closed-form product off its segment's post-burn state, so a sample costs a few
floating-point operations. Built by ``coast`` and ``polygonal``; compares and hashes by identity.

Attributes:
    model (ClohessyWiltshireModel): A model with the stored mean motion.
    segment_boundaries (list[ModifiedJulianDate]): Start, interior burn epochs, end.
    segment_count (int): Number of coast segments.
    burn_epochs (list[ModifiedJulianDate]): The interior boundaries.
    start_epoch (ModifiedJulianDate): The first boundary.
    end_epoch (ModifiedJulianDate): The last boundary.)")
      .staticmethod(
          "coast", {"model", "initial_state", "end_epoch"},
          [](const ClohessyWiltshireModel& model, const CartesianState& initial_state,
             const ModifiedJulianDate& end_epoch) {
            // The empty burn list makes this the one-segment case of the same build that polygonal
            // uses. The result is returned as build gives it, whereas polygonal adds a check of
            // its own and has to convert the error itself.
            return T::build(initial_state, {}, end_epoch, model.mean_motion());
          },
          R"(One coast from a relative state.

Args:
    model (ClohessyWiltshireModel): The relative model (only its mean motion is kept).
    initial_state (CartesianState): The chaser relative to the chief, RIC, static velocity convention.
    end_epoch (ModifiedJulianDate): The end of the coast.

Returns:
    ClosedFormTrajectory: A trajectory of one segment.

Raises:
    ValueError: when the state is not tagged RIC or has no velocity, or the span is not positive.)")
      .staticmethod(
          "polygonal", {"model", "initial_state", "burn_epochs", "delta_vs", "end_epoch"},
          [](const ClohessyWiltshireModel& model, const CartesianState& initial_state,
             const std::vector<ModifiedJulianDate>& burn_epochs, const std::vector<CartesianVector>& delta_vs,
             const ModifiedJulianDate& end_epoch) -> std::expected<T, PythonError> {
            // This must run before the pairing loop, which takes its count from burn_epochs alone:
            // with three epochs and two impulses it would read delta_vs[2], past the end.
            if (burn_epochs.size() != delta_vs.size())
              return std::unexpected(PythonError{
                  PyExc_ValueError,
                  fmt::format("burn_epochs has {} entries and delta_vs has {}; a burn with no impulse (or an impulse "
                              "with no epoch) is ill-formed",
                              burn_epochs.size(), delta_vs.size())});
            std::vector<RelativeBurn> burns;
            burns.reserve(burn_epochs.size());
            // Pairs keep the caller's order; sorting, merging burns at one instant and dropping
            // one at the end are left to build.
            for (std::size_t i = 0; i < burn_epochs.size(); ++i) burns.push_back({burn_epochs[i], delta_vs[i]});
            // The burns are moved in, so the local vector must not be read after this call.
            auto built = T::build(initial_state, std::move(burns), end_epoch, model.mean_motion());
            if (!built) return std::unexpected(PythonError::from(built.error()));
            // Moves the trajectory out of the expected, which saves copying the segments it
            // stores.
            return std::move(*built);
          },
          R"(Coasts punctuated by impulsive burns.

Burns may come in any order; burns at one instant act as one of their sum, a burn at the start
changes the initial velocity and one at the end is dropped.

Args:
    model (ClohessyWiltshireModel): The relative model.
    initial_state (CartesianState): The chaser relative to the chief, RIC, static velocity convention.
    burn_epochs (list[ModifiedJulianDate]): The burn epochs.
    delta_vs (list[CartesianVector]): The impulses [km/s, RIC axes at each burn], paired by index.
    end_epoch (ModifiedJulianDate): The end of the trajectory.

Returns:
    ClosedFormTrajectory: The trajectory.

Raises:
    ValueError: when the lists differ in length, the state is unusable, the span is not positive or
        a burn lies outside the span.)")
      .getter(
          "model", [](const T& t) { return ClohessyWiltshireModel::create(t.mean_motion()); },
          "A model with the stored mean motion.")
      .getter(
          "segment_boundaries", [](const T& t) { return boundaries_of(t); }, "Start, burns, end.")
      .getter(
          "segment_count", [](const T& t) { return static_cast<std::uint64_t>(t.segment_count()); },
          "Number of coast segments.")
      .getter(
          "burn_epochs", [](const T& t) { return burns_of(t); }, "The interior boundaries.")
      .getter(
          "start_epoch", [](const T& t) { return end_of(t, true); }, "The first boundary.")
      .getter(
          "end_epoch", [](const T& t) { return end_of(t, false); }, "The last boundary.")
      .method(
          "get_relative_state", {"segment", "epoch"},
          [](const T& t, std::uint64_t segment, const ModifiedJulianDate& epoch) {
            // Delegates so that the exception handling stays in one place.
            return closed_form_state(t, segment, epoch);
          },
          R"(The relative state on one coast segment.

Any epoch is evaluated (the closed form runs backwards too); at a burn epoch the segment that
starts there gives the post-burn state and the one that ends there the pre-burn limit.

Args:
    segment (int): The segment index.
    epoch (ModifiedJulianDate): The epoch.

Returns:
    CartesianState: RIC, static velocity convention [km, km/s].

Raises:
    ValueError: "coast segment {} does not exist" for an index not below ``segment_count``.)")
      .method(
          "get_segment_state", {"segment"},
          [](const T& t, std::uint64_t segment) -> std::expected<CartesianState, PythonError> {
            // Takes an index and no epoch, so the stored state is returned without evaluating any
            // motion. For segment 0 it already includes a burn placed at the start.
            if (auto state = t.segment_state(segment)) return *state;
            return std::unexpected(
                PythonError{PyExc_ValueError, fmt::format("coast segment {} does not exist", segment)});
          },
          R"(The stored post-burn state at the start of a segment.

Args:
    segment (int): The segment index.

Returns:
    CartesianState: RIC, static velocity convention.

Raises:
    ValueError: "coast segment {} does not exist" for an index not below ``segment_count``.)")
      .repr([](const T& t) {
        // The counts follow from each other, as every interior burn splits a coast: a plain coast
        // prints segments=1, burns=0, and two interior burns print segments=3, burns=2.
        return fmt::format("ClosedFormTrajectory(segments={}, burns={})", t.segment_count(), t.burn_epochs().size());
      });
}

// Binds the trajectory read from two ephemerides. The object stores the arcs and the span as
// given, and the work happens in a view built on demand. Segment boundaries, segment count, burns
// and relative states are therefore read through from_view, and each of those reads can report the
// view's error. The span ends come straight from the stored fields.
NV_PY_CLASS(nv::PropagatedTrajectory, "PropagatedTrajectory", "propagation") {
  using T = PropagatedTrajectory;
  // chief and chaser wrap a copy of the stored arc in a new SharedEphemeris on each read, so two
  // reads give distinct objects. Reading them in a loop repeats the copy; holding on to one result
  // avoids it.
  return Class<T>(R"(A relative trajectory read off two propagated arcs, the chief's and the chaser's.

The relative state at an epoch interpolates both arcs and rotates the difference into the
chief's RIC axes. The object keeps its own copies of the arcs; compares and hashes by identity.

Attributes:
    chief (Ephemeris): A copy of the chief arc.
    chaser (Ephemeris): A copy of the chaser arc.
    start_epoch (ModifiedJulianDate): The span's start as given.
    end_epoch (ModifiedJulianDate): The span's end as given.
    segment_boundaries (list[ModifiedJulianDate]): Start, burns strictly inside, end.
    segment_count (int): Number of segments.
    burn_epochs (list[ModifiedJulianDate]): The burns kept (inside the span, sorted, no duplicates).)")
      .init({"chief", "chaser", "start_epoch", "end_epoch", arg("burn_epochs", none)},
            [](const SharedEphemeris& chief, const SharedEphemeris& chaser, const ModifiedJulianDate& start_epoch,
               const ModifiedJulianDate& end_epoch,
               std::optional<std::vector<ModifiedJulianDate>> burn_epochs) -> std::expected<T, PythonError> {
              // Python's None and an empty list end up the same here. The list gets a name because
              // it is needed twice, for the trial view and for the stored object.
              const std::vector<ModifiedJulianDate> burns = burn_epochs.value_or(std::vector<ModifiedJulianDate>{});
              const auto view =
                  PropagatedTrajectoryView::view(chief.get(), chaser.get(), start_epoch, end_epoch, burns);
              // The view was built only to test the input, so arcs that cannot form one are
              // refused at construction and not at the first read.
              if (!view) return std::unexpected(PythonError::from(view.error()));
              // The burns are stored as given, including ones outside the span or repeated. The
              // view does the filtering, which is why the burn_epochs getter asks the view and
              // does not return this field.
              return T{chief.get(), chaser.get(), start_epoch, end_epoch, burns};
            })
      .getter(
          "chief", [](const T& t) { return SharedEphemeris(t.chief); }, "A copy of the chief arc.")
      .getter(
          "chaser", [](const T& t) { return SharedEphemeris(t.chaser); }, "A copy of the chaser arc.")
      .getter<&T::start_epoch>("start_epoch", "The span's start.")
      .getter<&T::end_epoch>("end_epoch", "The span's end.")
      .getter(
          "segment_boundaries", [](const T& t) { return from_view<std::vector<ModifiedJulianDate>>(t, boundaries_of); },
          "Start, burns strictly inside, end.")
      .getter(
          "segment_count",
          [](const T& t) {
            // The result type is spelled out because from_view cannot deduce R from its arguments.
            return from_view<std::uint64_t>(t, [](const PropagatedTrajectoryView& v) { return v.segment_count(); });
          },
          "Number of segments.")
      .getter(
          "burn_epochs", [](const T& t) { return from_view<std::vector<ModifiedJulianDate>>(t, burns_of); },
          "The burns kept.")
      .method(
          "get_relative_state", {"segment", "epoch"},
          [](const T& t, std::uint64_t, const ModifiedJulianDate& epoch) {
            // The segment argument has no name because it is not used. It stays in the signature
            // so that get_relative_state(segment, epoch) can be called alike on both trajectory
            // classes.
            return from_view<CartesianState>(
                t, [&](const PropagatedTrajectoryView& v) -> std::expected<CartesianState, PythonError> {
                  // Segment 0 is passed whatever the caller gave, so an index that the closed-form
                  // class would refuse raises nothing here.
                  if (auto state = v.relative_state(0, epoch)) return *state;
                  return std::unexpected(PythonError{PyExc_ValueError, "neither arc covers this epoch"});
                });
          },
          R"(The chaser's state relative to the chief at an epoch.

Args:
    segment (int): Ignored (the arcs carry the burns).
    epoch (ModifiedJulianDate): The epoch.

Returns:
    CartesianState: RIC, static velocity convention [km, km/s].

Raises:
    ValueError: "neither arc covers this epoch" outside the arcs' common span.)")
      .repr([](const T& t) {
        // A repr should not raise, so a view that cannot be built is shown as segments=0, burns=0
        // and its error is dropped. The view is kept in a variable so that both counts come from
        // one build.
        const auto view = t.view();
        const std::size_t segments = view ? view->segment_count() : 0;
        const std::size_t burns = view ? view->burn_epochs().size() : 0;
        return fmt::format("PropagatedTrajectory(segments={}, burns={})", segments, burns);
      });
}

namespace nv::py {

namespace {

// The text opens with two line breaks. The first ends the summary it is appended to and the second
// leaves the blank line before Args, so a summary must not end in a line break itself.
constexpr const char* CROSSINGS_TAIL = R"(

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    step (TimeSpan): The scan step; zero or negative gives [].

Returns:
    list[ModifiedJulianDate]: Ascending.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)";

// Kept apart from CROSSINGS_TAIL because the two differ in the return value and in what an
// unusable step does: the search gives an empty list, while the permission test answers True.
constexpr const char* PERMISSION_TAIL = R"(

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    step (TimeSpan): The scan step.

Returns:
    bool: Whether the permission is needed.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)";

// The sign-crossing scan of one RIC component (0 radial, the v-bar; 1 in-track, the r-bar).
template <int Component>
PyMethodDef* crossings_def(const char* name, const char* summary) {
  // The string is static because a PyMethodDef holds its documentation as a bare char pointer, and
  // a local string would be gone after the return. It has to be declared before def, whose
  // initialiser reads it.
  static const std::string doc = std::string(summary) + CROSSINGS_TAIL;
  // There is one pair of statics per Component, so the name and summary of the first call stay in
  // force. A second function on the same component would get the first one's definition back.
  // Component is a template argument, so the lambda needs no capture for it.
  static PyMethodDef* def = function(
      name, {"trajectory", "step"},
      [](PyObject* trajectory, const TimeSpan& step) { return crossings(trajectory, step, Component); }, doc.c_str());
  return def;
}

// Whether flying the trajectory needs the crossing permission of one RIC component.
template <int Component>
PyMethodDef* permission_def(const char* name, const char* summary) {
  static const std::string doc = std::string(summary) + PERMISSION_TAIL;
  // Built once per component like the crossing search. These statics belong to a different
  // template, so component 0 can have both a search and a permission test.
  static PyMethodDef* def = function(
      name, {"trajectory", "step"},
      [](PyObject* trajectory, const TimeSpan& step) { return requires_permission(trajectory, step, Component); },
      doc.c_str());
  return def;
}

}  // namespace

// The v-bar is the in-track axis, so passing over it shows as a sign change of the radial
// component, index 0. The pairing of name and index looks reversed but is correct.
PyMethodDef* find_v_bar_crossings_def() {
  return crossings_def<0>("find_v_bar_crossings",
                          R"(The epochs at which the radial component changes sign (v-bar crossings).

Each segment is sampled at ``step`` and every sign change refined to a microsecond; touching the
axis and turning back is no crossing.)");
}

// Crossing the r-bar, the radial axis, flips the sign of the in-track component, hence index 1.
PyMethodDef* find_r_bar_crossings_def() {
  return crossings_def<1>("find_r_bar_crossings",
                          "The epochs at which the in-track component changes sign (r-bar crossings).");
}

// Stricter than asking whether find_v_bar_crossings returns anything. A trajectory that touches
// the axis and turns back has no crossing, yet a sample of exactly zero there makes this True.
PyMethodDef* requires_v_bar_crossing_permission_def() {
  return permission_def<0>("requires_v_bar_crossing_permission",
                           R"(Whether flying the trajectory needs the v-bar crossing permission.

True unless every sample's radial component is finite, non-zero and of one sign; also True for an
unusable step or a trajectory without span.)");
}

// Uses index 1 for the same reason as find_r_bar_crossings; the two have to agree on the axis.
PyMethodDef* requires_r_bar_crossing_permission_def() {
  return permission_def<1>("requires_r_bar_crossing_permission",
                           R"(Whether flying the trajectory needs the r-bar crossing permission.

The same test as ``requires_v_bar_crossing_permission`` on the in-track component.)");
}

// Needs no template or joined text, as there is a single window search and its documentation is a
// literal that lasts for the whole program.
PyMethodDef* find_condition_windows_def() {
  static PyMethodDef* def = function(
      "find_condition_windows", {"trajectory", "chief", "constraints", "step"},
      [](PyObject* trajectory, const SharedEphemeris& chief, const RPOConstraints& constraints, const TimeSpan& step) {
        // The step is checked against the trajectory's span before the search starts, with the
        // same number of seconds that the search then uses.
        return with_scanned_trajectory<std::vector<RPOWindow>>(
            trajectory, step.in_seconds(),
            [&](const RelativeTrajectory& t) -> std::expected<std::vector<RPOWindow>, PythonError> {
              // The chief arc comes from the caller even for a PropagatedTrajectory, which holds a
              // chief of its own; the lighting gates read the one given here.
              return passed_on(find_condition_windows(t, chief.get(), constraints, step.in_seconds()));
            });
      },
      R"(The condition windows in which every gate of the set holds.

A trajectory that crosses or occupies an axis whose permission the set withholds has no windows
at all. Edges inside a segment are refined to a microsecond; a window open at a burn whose
post-burn margin is negative closes at the burn; the minimum duration filters the result.

Args:
    trajectory (ClosedFormTrajectory | PropagatedTrajectory): The trajectory.
    chief (Ephemeris): The chief's inertial arc (read only for the lighting gates).
    constraints (RPOConstraints): The gate set.
    step (TimeSpan): The scan step; zero or negative gives [].

Returns:
    list[RPOWindow]: Ascending, disjoint.

Raises:
    ValueError: when the step needs more than 100000000 samples over the span or is longer than
        the trajectory's span.)");
  return def;
}

}  // namespace nv::py
