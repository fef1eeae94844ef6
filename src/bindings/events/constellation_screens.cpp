// The screening methods of `norvane.bodies.Constellation`: close approaches and proximity against
// one satellite, within the constellation or against a second one, and maneuvers against a
// constellation of post-maneuver twins.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/events/constellation_screens.hpp"
#include "bindings/time/classes.hpp"
#include "events/close_approach/constellation_screens.hpp"
#include "events/close_approach/pairwise_search.hpp"
#include "propagation/work_limits.hpp"

// Taken here as the other or future population of a screen.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {
namespace {

// A copy of the other satellite, taken under a short shared borrow; nothing with the error set.
std::optional<Satellite> snapshot_of(PyObject* other) {
  // The borrow ends when this function returns, so the caller's satellite is not held during the
  // search that follows. The screen may then add an arc to the clone without the original
  // changing.
  Borrowed<Satellite, false> borrowed;
  if (!borrowed.load(other)) return std::nullopt;
  return borrowed.get().clone();
}

// Runs one search against a private copy of the satellite and folds three kinds of failure into
// one PythonError: the copy could not be taken, the run was interrupted, or the search itself
// refused. The screen has to return a std::expected, because the return type here takes its
// value_type, so the caller receives the plain report.
template <class Screen>
auto screen_vs_one(PyObject* other, Screen&& screen)
    -> std::expected<typename decltype(screen(std::declval<Satellite&>()))::value_type, PythonError> {
  std::optional<Satellite> snapshot = snapshot_of(other);
  // A PythonError with a null type and no text means that the Python error is already set. The
  // failed borrow set it, and giving a type here would replace that message with a poorer one.
  if (!snapshot) return std::unexpected(PythonError{nullptr, {}});
  // The result is nested: the outer expected tells whether the run completed, the inner one
  // whether the search succeeded. The snapshot is captured by reference, which works because it
  // lives in this frame until interruptible returns.
  auto run = interruptible([&] { return screen(*snapshot); });
  if (!run) return std::unexpected(run.error());
  // Reached only when the run completed, so the inner result exists. A search error, such as a
  // satellite that cannot be propagated over the window, becomes a ValueError with the native
  // text.
  if (!*run) return std::unexpected(PythonError{PyExc_ValueError, run->error().to_string()});
  // The first star opens the outer expected and the second the inner one, so the report is moved
  // out instead of copied.
  return std::move(**run);
}

// A copy of the future population, taken under a shared borrow while this call already holds its
// own constellation exclusively, so that passing the constellation itself is refused as borrowed.
std::expected<Constellation, PythonError> copy_future(PyObject* object) {
  // The type is tested before the borrow so that a wrong object gets a TypeError naming the
  // argument. Past this point a failing load means something else, such as the caller's own
  // constellation being passed while it is exclusively held.
  if (value_if<Constellation>(object) == nullptr)
    return std::unexpected(PythonError{PyExc_TypeError, "argument 'future_sats': expected a Constellation"});
  Borrowed<Constellation, false> borrowed;
  if (!borrowed.load(object)) return std::unexpected(PythonError{nullptr, {}});
  // The returned copy is built before the borrow is destroyed, so the source stays borrowed until
  // copying is finished.
  return borrowed.get();
}

// The screen with Ctrl-C watched; the exclusive borrow of the constellation stays held meanwhile.
template <class F>
auto run_interruptible(F&& screen) -> std::expected<decltype(screen()), PythonError> {
  // Unlike screen_vs_one, this unwraps a single layer: whatever the screen returns becomes the
  // value unchanged. A screen that itself returned an expected would come back nested, with its
  // error left unread here.
  auto run = interruptible(std::forward<F>(screen));
  if (!run) return std::unexpected(run.error());
  return std::move(*run);
}

// A screen of too many pairs, a threshold that is not finite or is negative, or a window that runs
// backwards or too long, is refused before any member is cached or any pair searched: the pair
// searches would refuse each pair alone, and the screen would answer an empty report.
std::optional<PythonError> screen_refusal(const Constellation& self, const std::optional<Constellation>& other,
                                          const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                          double distance_threshold) {
  // Needs just the two sizes, so it costs nothing even for huge populations. An absent second size
  // means the constellation is paired within itself. As an example, 50,000 members against 40,000
  // make exactly 2,000,000,000 pairs, which the documented limit still admits, and one more member
  // on either side exceeds it.
  if (auto refusal = screen_pairs_refusal(self.members.size(),
                                          other ? std::optional<std::uint64_t>(other->members.size()) : std::nullopt))
    return PythonError{PyExc_ValueError, std::move(*refusal)};
  // Comes second, so a call with both too many pairs and a negative threshold reports the pair
  // count. An empty optional at the end means that the screen may go ahead.
  if (auto refusal = encounter_inputs_refusal(start, end, distance_threshold)) return PythonError::from(*refusal);
  return std::nullopt;
}

// `get_ca_report_vs_many` / `get_proximity_report_vs_many`: one call shape over either pairwise
// screen, refused before any caching when it has too many pairs.
template <auto Screen>
struct ScreenVsMany {
  using Report = decltype(Screen(std::declval<Constellation&>(), nullptr, std::declval<const ModifiedJulianDate&>(),
                                 std::declval<const ModifiedJulianDate&>(), DevicePreference::CPU, 0.0));
  // self is mutable because the screen caches arcs on its members and removes those that fail to
  // propagate. other is held by value, so this call owns the second population for as long as the
  // search uses it. Report is deduced from Screen in an unevaluated expression, which lets the
  // same struct serve both the close-approach and the proximity screens.
  std::expected<Report, PythonError> operator()(Constellation& self, ModifiedJulianDate start, ModifiedJulianDate end,
                                                double distance_threshold, std::optional<Constellation> other,
                                                DevicePreference device) const {
    // Has to precede the screen: once that starts, members may be cached or removed, whereas a
    // refusal at this point leaves the constellation exactly as it was.
    if (auto refusal = screen_refusal(self, other, start, end, distance_threshold))
      return std::unexpected(std::move(*refusal));
    // A null pointer asks the screen to pair the constellation within itself. The native call
    // takes the device before the threshold, the reverse of the Python order, and the lambda's
    // references stay valid because the call is waited for here.
    return run_interruptible(
        [&] { return Screen(self, other ? &*other : nullptr, start, end, device, distance_threshold); });
  }
};

}  // namespace

// Adds the screening methods to a Constellation builder supplied by the caller and returns the
// same builder, so the chain can continue. The two methods against one satellite take the
// constellation as const and work on a copy of the satellite. The remaining three take it as
// mutable, since caching changes its members.
Class<Constellation>& add_constellation_screening_members(Class<Constellation>& c) {
  return c
      .method(
          "get_ca_report_vs_one", {"other", "start", "end", "distance_threshold", arg("device", DevicePreference::CPU)},
          [](const Constellation& self, PyObject* other, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold, DevicePreference device) {
            // other is accepted as a raw object so that snapshot_of controls how long it is
            // borrowed. The copy is taken before the window and threshold are looked at, so a bad
            // satellite argument is reported ahead of a bad threshold. The lambda takes the copy
            // by non-const reference because preparing the arc changes its cache.
            return screen_vs_one(other, [&](Satellite& snapshot) {
              return close_approaches_vs_one(self, snapshot, start, end, device, distance_threshold);
            });
          },
          R"(Close approaches of every member with one satellite over a window.

The screen works on a copy of the satellite, which gets a TEME arc over the window at a 300 s
step unless its cache already covers the window in TEME; the satellite passed in is never
changed. Members whose radius shells (what their flights reach, between knots too) cannot come
within the threshold of the satellite's are skipped; members whose cached arcs share the copy's
grid are scanned knot by knot, with the gate widened by the arcs' interpolation error bound and
by how far the relative motion can curve within a step, only to decide whether the pair is worth
locating. Every approach is then located within the window on both satellites' propagators
(their caches set aside, as ``Satellite.get_close_approach`` does when one cache falls short),
so no interpolation error enters the reported epoch and distance. A member with the satellite's id is not screened. A member
that stops flying inside the window (a decay, an element set leaving its theory's domain) is screened up to its first failure
and named, with why and up to when, in a warning; any other member whose search fails is skipped and logged.

Args:
    other (Satellite): The satellite screened against.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation reported [km].
    device (DevicePreference): Device preference; CPU by default.

Returns:
    CloseApproachReport: At most one approach per member, in ascending member id order.

Raises:
    ValueError: "distance_threshold must be finite and not negative, got {} km" or "start must
        not come after end; ..." before the satellite is cached or any member screened, or when
        the satellite cannot be propagated over the window.
    KeyboardInterrupt: on Ctrl-C.)")
      .method(
          "get_proximity_report_vs_one", {"other", "start", "end", "distance_threshold"},
          [](const Constellation& self, PyObject* other, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold) {
            // Follows the same path as the close-approach method, including the private copy and
            // the error mapping, but offers no device choice.
            return screen_vs_one(other, [&](Satellite& snapshot) {
              return proximity_vs_one(self, snapshot, start, end, distance_threshold);
            });
          },
          R"(Members that stay within the threshold of one satellite for the whole window.

The satellite's arc is prepared on a copy as in ``get_ca_report_vs_one`` (the satellite passed
in is never changed); each member whose radius shell can reach the satellite's is checked as
``Satellite.get_proximity_report`` does on the cached arcs, with the threshold widened by the
arcs' interpolation error bound, only to decide whether the pair is worth locating. The event,
its minimum and its maximum are then found on both satellites' propagators (caches set aside; a
member whose only source is its cache keeps it), sampled at the arcs' spacing, so no
interpolation error enters them.

Args:
    other (Satellite): The satellite screened against.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation allowed [km].

Returns:
    ProximityReport: The events in ascending member id order.

Raises:
    ValueError: "distance_threshold must be finite and not negative, got {} km" or "start must
        not come after end; ..." before the satellite is cached or any member screened, or when
        the satellite cannot be propagated over the window.
    KeyboardInterrupt: on Ctrl-C.)")
      .method("get_ca_report_vs_many",
              {"start", "end", "distance_threshold", arg("other", none), arg("device", DevicePreference::CPU)},
              ScreenVsMany<&close_approaches_vs_many>{},
              R"(Close approaches of every pair of members, or of every member with every member of another.

Members are cached in TEME over the window at a 300 s step first, unless the recorded cache
window already serves it and every member's arc covers it. Members that fail to propagate are
removed, each named with why in a warning; one that stops flying part-way (a decay) is still
screened over the part of the window it flew, its pairs ending where the first of the two
stopped. Pairs whose radius shells (what their flights reach, between knots too) cannot meet
are skipped; pairs on one grid are scanned knot by knot, with the gate widened by the arcs'
interpolation error bound and by how far the relative motion can curve within a step, to decide
which pairs are worth locating; every approach is located within the window on both members' propagators
(caches set aside; a member whose only source is its cache keeps it). Approaches name members by their keys. Members under the
same key in both constellations are never paired. A failing pair is skipped and logged.
``other`` is copied and never changed.

Args:
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation reported [km].
    other (Constellation | None): The second constellation; None screens this one within itself.
    device (DevicePreference): Device preference of the caching; CPU by default.

Returns:
    CloseApproachReport: At most one approach per pair, in pair order (ascending ids).

Raises:
    ValueError: when the screen has more than 2,000,000,000 member pairs, a distance_threshold
        that is not finite or is negative ("distance_threshold must be finite and not negative,
        got {} km"), or a start after the end ("start must not come after end; ..."), each
        refused before any member is cached.
    KeyboardInterrupt: on Ctrl-C.)")
      .method("get_proximity_report_vs_many",
              {"start", "end", "distance_threshold", arg("other", none), arg("device", DevicePreference::CPU)},
              ScreenVsMany<&proximity_vs_many>{},
              R"(Pairs of members that stay within the threshold for the whole window.

Caching and pairing as in ``get_ca_report_vs_many``; pairs whose cached states are already
farther apart at the window start than the threshold and the arcs' interpolation error bounds
are dropped before any search. The others are decided and located as in
``get_proximity_report_vs_one``: the arcs only pick the pairs, and every event with its minimum
and maximum comes from both members' propagators.

Args:
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation allowed [km].
    other (Constellation | None): The second constellation; None screens this one within itself.
    device (DevicePreference): Device preference of the caching; CPU by default.

Returns:
    ProximityReport: The events grouped by pair in pair order.

Raises:
    ValueError: when the screen has more than 2,000,000,000 member pairs, a distance_threshold
        that is not finite or is negative ("distance_threshold must be finite and not negative,
        got {} km"), or a start after the end ("start must not come after end; ..."), each
        refused before any member is cached.
    KeyboardInterrupt: on Ctrl-C.)")
      .method(
          "get_maneuver_events",
          {"future_sats", "start", "end", "distance_threshold", "velocity_threshold",
           arg("device", DevicePreference::CPU)},
          [](Constellation& self, PyObject* future_sats, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold, double velocity_threshold,
             DevicePreference device) -> std::expected<ManeuverReport, PythonError> {
            // Copied before the inputs are checked, so a wrong future_sats type is reported ahead
            // of a bad window. The local copy outlives the run below, and the arcs cached for the
            // twins land on it, not on the caller's object.
            auto future = copy_future(future_sats);
            if (!future) return std::unexpected(std::move(future.error()));
            // Placed before the run because maneuver_events caches and removes members of this
            // constellation. There is no pair-count check as in ScreenVsMany, since twins are
            // matched by id: 10,000 members give at most 10,000 comparisons, where pairing them
            // among themselves would give 49,995,000.
            if (auto refusal = encounter_inputs_refusal(start, end, distance_threshold))
              return std::unexpected(PythonError::from(*refusal));
            // Both constellations are passed by reference, so self keeps its new arcs after the
            // call, while those of the copy disappear with it.
            return run_interruptible([&] {
              return maneuver_events(self, *future, start, end, distance_threshold, velocity_threshold, device);
            });
          },
          R"(Maneuvers found by comparing each member with its post-maneuver twin.

Both constellations are cached in TEME over the window first (this one keeps its arcs; members
that fail to propagate are removed, each named with why in a warning, and one that stops flying
part-way is compared only over the part of the window both twins flew). Each member whose id ``future_sats`` also
holds is compared as ``Satellite.get_maneuver_event`` does, both resampled onto one 30 s grid
from the window start (coarser only past 100,000 knots) so that arcs cached on different grids
compare to centimetres; a failing pair is skipped and logged. Events name the member by its
key.

Args:
    future_sats (Constellation): The post-maneuver states; copied, never changed.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation of the trajectories [km].
    velocity_threshold (float): Smallest velocity jump reported [m/s].
    device (DevicePreference): Device preference of the caching; CPU by default.

Returns:
    ManeuverReport: At most one event per matched id, in ascending id order.

Raises:
    ValueError: for a distance_threshold that is not finite or is negative, or a start after
        the end, before any member is cached.
    KeyboardInterrupt: on Ctrl-C.)");
}

}  // namespace nv::py
