// The window members of `norvane.bodies.Satellite`: the ephemeris cache over a window, the plot
// columns over it, and the satellite built from an element-set history.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/satellite_members.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "propagation/work_limits.hpp"

namespace nv::py {

// Binds the members that work over a time window: filling the ephemeris cache, sampling plot
// columns from it, and building a satellite from many element sets. The first two take the
// satellite by mutable reference because both may install a cache that later state queries then
// use; the third is static and returns a new satellite. All three share one error path: the C++
// call returns an expected value, a failure is turned into a Python error, and only a success is
// dereferenced.
Class<Satellite>& add_satellite_window_members(Class<Satellite>& c) {
  return c
      .method(
          "cache_ephemeris", {"start", "end", "step", arg("reference_frame", none)},
          [](Satellite& s, ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step,
             std::optional<ReferenceFrame> frame) -> std::expected<SharedEphemeris, PythonError> {
            // An omitted frame falls back to TEME here, before the call, so the core function
            // receives a definite frame. With a start of 0, an end of 10 and a step of 4 minutes,
            // a sampled source gives epochs 0, 4, 8 and 10: the last interval is shorter so that
            // the end is included.
            auto window = s.propagate_window(start, end, step, frame.value_or(ReferenceFrame::TEME));
            // This test has to precede the dereference below, since reading the value of a failed
            // expected is undefined behaviour.
            if (!window) return std::unexpected(PythonError::from(window.error()));
            // The first star unwraps the expected, the second follows the handle it holds to the
            // ephemeris. Building a new SharedEphemeris from that object, rather than returning
            // the handle, keeps Python edits away from the satellite's installed cache.
            return SharedEphemeris(**window);
          },
          R"(Fill the ephemeris cache over a window and return a copy of it.

Later state queries inside the window interpolate the cache. A cache that already covers the
window in the requested frame is kept as it is. A Gauss-Jackson 8 Cartesian source (without
SGP4) is integrated once across the window at its own step; every other source is sampled at
start, start + step, ... and at end itself.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.
    step (TimeSpan): Grid spacing.
    reference_frame (ReferenceFrame | None): Frame of the cached states; None means TEME.

Returns:
    Ephemeris: A copy of the installed cache; changing it leaves the satellite unchanged.

Raises:
    ValueError: for a step that is not positive, a start after the end, a window of more
        than 50,000,000 epochs (refused before anything is allocated, also when a cache
        already covers the window), or a failing propagation or frame conversion, with the
        error's message.
    KeyboardInterrupt: on Ctrl-C; the previous cache is kept.)",
          interruptible_call)
      .method(
          "get_plot_data", {"start", "end", "step"},
          [](Satellite& s, ModifiedJulianDate start, ModifiedJulianDate end,
             TimeSpan step) -> std::expected<OrbitPlotData, PythonError> {
            // Plotting has a lasting effect: the window is cached in TEME on this satellite first.
            // The sample count follows the cache, not the request: with a cache over 0 to 180
            // minutes, asking for 60 to 120 at a 60 minute step yields four samples (0, 60, 120,
            // 180), not two.
            auto data = s.orbit_plot_data(start, end, step);
            // Unlike the other two members, which let PythonError::from convert the error, this
            // one names ValueError itself and moves the error in as the message.
            if (!data) return std::unexpected(PythonError{PyExc_ValueError, std::move(data.error())});
            // Dereferencing the named local gives an lvalue, so the move is what lets the plot
            // columns transfer to the result without being copied.
            return std::move(*data);
          },
          R"(Plot columns (sub-point and orbit shape) sampled over a window.

The window is cached in TEME first, as ``cache_ephemeris`` does; the samples run from the
cache's first to its last epoch at ``step``, so a wider cache already in place is sampled
whole.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window, at most 366 days after start.
    step (TimeSpan): Sample spacing.

Returns:
    OrbitPlotData: One entry per sample in every column.

Raises:
    ValueError: for a step that is not positive, a start after the end, a window or a cache
        sampled at ``step`` of more than 50,000,000 epochs (refused before anything is
        sampled, whether or not a cache is in place), or when the propagation or a sample
        fails, with its message.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .staticmethod(
          "from_tles",
          {"satellite_id", bounded("tles", MAX_ELEMENT_SETS_PER_OBJECT), "start", "end", "step",
           arg("reference_frame", none)},
          [](std::string satellite_id, std::vector<TLE> tles, ModifiedJulianDate start, ModifiedJulianDate end,
             TimeSpan step, std::optional<ReferenceFrame> frame) -> std::expected<Satellite, PythonError> {
            // The lambda owns the id and the element sets by value, so both can be moved on;
            // neither may be read after this call. The length of the list is bounded in the
            // parameter declaration above.
            auto satellite = Satellite::from_tles(std::move(satellite_id), std::move(tles), start, end, step,
                                                  frame.value_or(ReferenceFrame::TEME));
            if (!satellite) return std::unexpected(PythonError::from(satellite.error()));
            return std::move(*satellite);
          },
          R"(Satellite with one ephemeris cache stitched from an element-set history.

Element sets within 1 ms of each other count once (the later is kept). Each set propagates
the part of the window next to its own epoch; several such arcs are merged where they overlap
and resampled at start, start + step, ... and end. The satellite's sources come from the
freshest set; inside the window its states come from the cache.

Args:
    satellite_id (str): Identifier of the satellite and of its ephemeris.
    tles (Sequence[TLE]): Element sets of one object, in any order.
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.
    step (TimeSpan): Grid spacing.
    reference_frame (ReferenceFrame | None): Frame of the cached states; None means TEME.

Returns:
    Satellite: The new satellite.

Raises:
    ValueError: for an empty list or one of more than 100,000 sets, an invalid step or window, a window of more than
        50,000,000 epochs, or a failing propagation or merge, with the error's message.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call);
}

}  // namespace nv::py
