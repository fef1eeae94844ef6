// The satellite population as `norvane.bodies.Constellation`: a mapping of satellite id to
// `Satellite` with sorted ordered views, the cache-window controls and the states of every
// member at one epoch.
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "bindings/bodies/cached_arc.hpp"
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/constellation_members.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/constellation/constellation.hpp"
#include "catalogs/tle_catalog.hpp"
#include "log/log.hpp"

// Binds the satellite population to Python as a mapping whose members are copied on the way in and
// on the way out. The arc readers are the exception: they look a member up in place and build a
// list straight from its stored arc. The cache window is state kept beside the members' arcs: the
// range and grid setters overwrite the window alone, `cache_ephemeris` runs its refusal checks
// before it propagates, and `clear_ephemeris_cache` drops window and arcs together. Both epoch
// queries pick their frame through one helper and differ only in how they shape the result, as a
// dictionary or as flat columns.
NV_PY_DECLARE_CLASS(nv::TLECatalog)
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {
namespace {

// Backs `c[id]`. It makes the same lookup as the `get_satellite` binding, but an absent id becomes
// a KeyError carrying that id, where `get_satellite` answers None. The id is moved into the error
// only once the lookup no longer needs it.
std::expected<Satellite, PythonError> member_copy(const Constellation& c, std::string satellite_id) {
  auto satellite = c.get_satellite(satellite_id);
  if (!satellite) return std::unexpected(PythonError{PyExc_KeyError, std::move(satellite_id)});
  return std::move(*satellite);
}

// The one place where the frame is chosen for both epoch queries, so the dictionary and the
// columns hold the same states for the same arguments. The error text, if any, is passed on by the
// callers and becomes the ValueError described in their docstrings.
std::expected<MemberStates, std::string> states_in(const Constellation& c, const ModifiedJulianDate& epoch,
                                                   std::optional<ReferenceFrame> frame) {
  // Without a frame the states stay in TEME and no rotation is needed, so this path does not
  // depend on the data that building a rotation may call for.
  if (!frame) return c.states_at_epoch(epoch);
  return c.states_at_epoch_in_frame(epoch, *frame);
}

std::expected<std::map<std::string, CartesianState>, std::string> states_dict(const Constellation& c,
                                                                              ModifiedJulianDate epoch,
                                                                              std::optional<ReferenceFrame> frame) {
  auto states = states_in(c, epoch, frame);
  if (!states) return std::unexpected(std::move(states.error()));
  // The move iterators let the map take the states over from the temporary result instead of
  // copying them. `std::map` also puts the ids in byte order of their text, the same order the
  // columns use, so "10" comes before "9".
  return std::map<std::string, CartesianState>(std::make_move_iterator(states->begin()),
                                               std::make_move_iterator(states->end()));
}

// Ids ascending and one stride-6 row per id, so a large population crosses into Python as two
// lists instead of one state object per member.
std::expected<std::tuple<std::vector<std::string>, std::vector<double>>, std::string> states_columns(
    const Constellation& c, ModifiedJulianDate epoch, std::optional<ReferenceFrame> frame) {
  auto states = states_in(c, epoch, frame);
  if (!states) return std::unexpected(std::move(states.error()));
  // The order is fixed here, before a row is written, and the loop below follows it. Id k
  // therefore owns values 6k to 6k + 5: the third id has its row at 12 to 17.
  std::vector<std::string> ids = sorted_text_keys(*states);
  std::vector<double> rows;
  // Six values are appended per id, so this reservation is the exact final size and the inserts in
  // the loop never reallocate.
  rows.reserve(6 * ids.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::string& id : ids) {
    // The ids are the keys of this same map, so `at` finds each of them.
    const CartesianState& s = states->at(id);
    // A state without velocity keeps its three slots, filled with NaN. Leaving them out would
    // shift every later row off the stride of 6 and pair ids with the wrong numbers.
    const CartesianVector v = s.velocity.value_or(CartesianVector{nan, nan, nan});
    rows.insert(rows.end(), {s.position.x, s.position.y, s.position.z, v.x, v.y, v.z});
  }
  return std::tuple{std::move(ids), std::move(rows)};
}

// One member's cached arc read by `Read` without copying the member; None for an absent id.
template <PyObject* (*Read)(const Satellite&)>
PyObject* member_arc(const Constellation& c, const std::string& satellite_id) {
  // Searches the stored map directly instead of calling `get_satellite`, which would copy the
  // member just to read its arc.
  auto it = c.members.find(satellite_id);
  // An absent id and a member without an arc both come back as None. A caller that has to tell
  // them apart must test `id in c` as well.
  if (it == c.members.end()) Py_RETURN_NONE;
  // The reader's result is handed on unchanged, including a nullptr with the Python error set.
  // `Read` creates Python objects and so needs the GIL, which is why the three arc bindings are
  // registered without `release_gil`, unlike the epoch queries.
  return Read(it->second);
}

// Assigns the whole window at once, so that a step, frame or device recorded by an earlier grid or
// cache call cannot survive beside the new bounds. The values are positional: start, end, step,
// frame, device. Shared by `set_ephemeris_cache_range` and `with_ephemeris_cache_range`, which
// differ only in the object they change.
void declare_range(Constellation& c, ModifiedJulianDate start, ModifiedJulianDate end) {
  c.cache_window = {start, end, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace
}  // namespace nv::py

namespace nv::py {

// Builds the class with its mapping, window and epoch members and returns it by value, so that
// `add_constellation_report_members` can chain further members onto the same object. A core method
// is bound directly where its result can go to Python as it is; a lambda stands where the binding
// has to clone the argument, fill in a default or turn a refusal into a particular Python
// exception.
Class<Constellation> constellation_record_class() {
  return Class<Constellation>(R"(A collection of satellites, keyed by satellite id, that can be operated on together.

The constellation behaves as a mapping from id to ``Satellite``: ``len(c)``, ``id in c``,
``c[id]``, ``c[id] = satellite``, ``del c[id]`` and ``iter(c)``. It holds its members by
value: a satellite stored is copied, and a satellite read is a new copy (sharing the member's
cached ephemeris), so changing it does not change the member until it is stored back. Ids are
listed in byte order of their texts (``"10"`` before ``"9"`` before ``"A0001"``). Every
change of membership clears the ephemeris cache window.

Attributes:
    name (str | None): Human-readable name.
    count (int): Number of members.
    ephemeris_cache_start (ModifiedJulianDate | None): First epoch of the cached window.
    ephemeris_cache_end (ModifiedJulianDate | None): Last epoch of the cached window.)")
      .init({arg("name", none)}, [](std::optional<std::string> name) { return Constellation::create(std::move(name)); })
      .getter<&Constellation::name>("name", "Human-readable name, or None.")
      .setter("name",
              // A refused value leaves its TypeError pending, named after the attribute.
              [](Constellation& c, PyObject* value) {
                // The value is loaded into a local first, so a refused one leaves the current name
                // as it was. None loads as an empty optional and thereby clears the name.
                std::optional<std::string> name;
                if (FromPy<std::optional<std::string>>::load(value, name)) {
                  c.name = std::move(name);
                } else {
                  wrap_argument_error("name");
                }
              })
      .getter(
          "count", [](const Constellation& c) { return c.members.size(); }, "Number of members.")
      .readonly_field<&Constellation::cache_window, &ConstellationCacheWindow::start>(
          "ephemeris_cache_start", "First epoch of the cached ephemeris window, or None.")
      .readonly_field<&Constellation::cache_window, &ConstellationCacheWindow::end>(
          "ephemeris_cache_end", "Last epoch of the cached ephemeris window, or None.")
      .len([](const Constellation& c) { return c.members.size(); })
      .contains([](const Constellation& c, std::string satellite_id) { return c.members.contains(satellite_id); },
                "satellite_id")
      .getitem(detail::Bind<&member_copy>{}, "satellite_id")
      .setitem([](Constellation& c, std::string satellite_id,
                  const Satellite& satellite) { c.add_satellite(std::move(satellite_id), satellite.clone()); },
               "satellite_id", "satellite")
      .delitem(
          [](Constellation& c, std::string satellite_id) -> std::expected<void, PythonError> {
            // Uses the same core call as the `remove_satellite` method, but drops the removed
            // member and turns an absent id into a KeyError, as `del` does on a dict. The id is
            // moved only in the failing branch, after the call has used it.
            if (!c.remove_satellite(satellite_id))
              return std::unexpected(PythonError{PyExc_KeyError, std::move(satellite_id)});
            return {};
          },
          "satellite_id")
      .iter<&Constellation::sorted_keys>()
      .method<&Constellation::sorted_keys>("keys", {}, R"(Every member id in byte order of its text.

Returns:
    list[str]: The ids, a proper prefix before the longer text ("10" before "9").)")
      .method(
          "add_satellite", {"satellite_id", "satellite"},
          [](Constellation& c, std::string satellite_id, const Satellite& satellite) {
            // The clone is what gets stored, so later changes to the caller's satellite do not
            // reach the member. Item assignment makes the same call, so the two ways of storing
            // must be kept alike.
            c.add_satellite(std::move(satellite_id), satellite.clone());
          },
          R"(Stores a copy of a satellite under an id, replacing any member there.

The ephemeris cache window is cleared; the members keep their cached ephemerides.

Args:
    satellite_id (str): The member's key.
    satellite (Satellite): The satellite, copied.

Returns:
    None)")
      .method<&Constellation::get_satellite>("get_satellite", {"satellite_id"}, R"(A copy of the member under an id.

Args:
    satellite_id (str): The member's key.

Returns:
    Satellite | None: The copy, or None when no member has the id.)")
      .method<&Constellation::remove_satellite>("remove_satellite", {"satellite_id"}, R"(Removes the member under an id.

The ephemeris cache window is cleared only when a member was removed.

Args:
    satellite_id (str): The member's key.

Returns:
    Satellite | None: The removed member, or None when no member has the id.)")
      .staticmethod(
          "from_tle_catalog", {"catalog"},
          [](const TLECatalog& catalog) { return Constellation::from_tle_catalog(catalog); },
          R"(A new constellation with one member per catalogue entry.

Each member is ``Satellite.from_tle`` of the entry's element set, keyed by the catalogue key
and given that key as its id whatever the element set's name. The constellation takes the
catalogue's name.

Args:
    catalog (TLECatalog): The catalogue.

Returns:
    Constellation: The new constellation.)")
      .method<&declare_range>("set_ephemeris_cache_range", {"start", "end"},
                              R"(Declares the cached window without propagating or checking anything.

The step, frame and device of the window become unset; the members' arcs are untouched.

Args:
    start (ModifiedJulianDate): First epoch of the window, kept in its own time system.
    end (ModifiedJulianDate): Last epoch of the window.

Returns:
    None)")
      .method(
          "with_ephemeris_cache_range", {"start", "end"},
          [](const Constellation& c, ModifiedJulianDate start, ModifiedJulianDate end) {
            // The receiver is const and the new window is declared on a full copy, so the original
            // keeps its own window. The arcs are shared rather than duplicated, which keeps the
            // cost to the member records and not their stored states.
            Constellation copy = c;
            declare_range(copy, start, end);
            return copy;
          },
          R"(A copy (same id and name, members copied, arcs shared) with a declared window.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.

Returns:
    Constellation: The copy; this constellation is unchanged.)")
      .method(
          "set_ephemeris_cache_grid", {"start", "end", "step", arg("reference_frame", none)},
          [](Constellation& c, ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step,
             std::optional<ReferenceFrame> frame) {
            // A missing frame is written down as TEME instead of being left unset, so the recorded
            // grid always names its frame. The device stays unset, since nothing is propagated
            // here. As in `declare_range`, the whole window is replaced.
            c.cache_window = {start, end, step, frame.value_or(ReferenceFrame::TEME), std::nullopt};
          },
          R"(Declares the cached window and grid without propagating or checking anything.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.
    step (TimeSpan): Grid step of the cached arcs.
    reference_frame (ReferenceFrame | None): Frame of the cached arcs; None means TEME.

Returns:
    None)")
      .method(
          "cache_ephemeris",
          {"start", "end", "step", arg("purge_on_fail", false), arg("reference_frame", none),
           arg("device", DevicePreference::CPU)},
          [](Constellation& c, ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step, bool purge_on_fail,
             std::optional<ReferenceFrame> frame, DevicePreference device) -> std::expected<void, PythonError> {
            // Bounds and step are checked before anything else, so a refused request costs nothing
            // and changes nothing. The limits on epochs and on total states both count: 3 members
            // over 40,000,000 epochs pass the first bound of 50,000,000 but make 120,000,000
            // states, above the second bound of 100,000,000.
            if (auto refusal = c.window_refusal(start, end, step))
              return std::unexpected(PythonError{PyExc_ValueError, std::move(*refusal)});
            // Kept apart from the window check because it raises a different exception: a missing
            // GPU is a RuntimeError, bad arguments are a ValueError. With both wrong, the caller
            // sees the ValueError. This check must also stay ahead of the propagation, so that no
            // member has been touched when it refuses.
            if (auto refusal = c.device_refusal(device))
              return std::unexpected(PythonError{PyExc_RuntimeError, std::move(*refusal)});
            // An error here concerns the call as a whole. A single member that cannot be
            // propagated does not reach this branch; `purge_on_fail` decides whether it stays. The
            // core call takes the frame before the purge flag, the reverse of the Python argument
            // order.
            if (auto cached = c.cache_ephemeris(start, end, step, frame, purge_on_fail, device); !cached)
              return std::unexpected(PythonError{PyExc_ValueError, std::move(cached.error())});
            return {};
          },
          R"(Propagates every member over one window and keeps each arc as its cached ephemeris.

Classic element sets go through the SGP4 batch, Gauss-Jackson vectors given at the window's start
through the batch integrator when the device is GPU or Auto, and the rest member by member (a
vector given at another epoch is integrated from it onto the window's grid, so that every cached
state is the member's own). Switching back to the
previous frame over the same window and step restores its arcs without propagating. A member's
failure never raises: the member keeps its previous cache, or is removed with
``purge_on_fail``. The window is recorded only when every member left holds an arc of it: a
failing member that stays leaves it unset, so the screens cache again rather than trust it. A
call that does not complete (Ctrl-C, or running out of memory) leaves every member's cache and
the recorded window as they were.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.
    step (TimeSpan): Grid step.
    purge_on_fail (bool): Remove members whose propagation fails.
    reference_frame (ReferenceFrame | None): Frame of the arcs; None means TEME.
    device (DevicePreference): Device preference handed to the batch propagators; CPU by default.
        Members the device does not take (resonant or near-180-degree deep-space orbits, a
        batch larger than its buffers, settings it does not support) are propagated on the CPU,
        also when it takes none of them; none is removed for it.

Returns:
    None

Raises:
    ValueError: for a step that is not positive ("Integrator step size {} is not valid"), an
        end before the start ("start must not come after end; ..."), or when the grid has more
        than 50,000,000 epochs, or more than 100,000,000 states over all members, before
        anything is propagated or allocated.
    RuntimeError: "No GPU is available for propagation" when ``device`` is GPU and the process
        has no GPU, before any member is touched.
    MemoryError: naming the arcs that could not be allocated.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .method(
          "clear_ephemeris_cache", {},
          [](Constellation& c) {
            // Written before the reset, with the count of all members, whether or not each of them
            // holds an arc.
            log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "Clearing ephemeris cache for {} satellites",
                       c.members.size());
            // The window has to go with the arcs. Left set, it would go on announcing a cached
            // range that no member holds any more.
            c.reset_cache_window();
            // Only the member's own handle is released. A satellite read from the constellation
            // earlier shares the arc and keeps it alive on its side.
            for (auto& entry : c.members) entry.second.ephemeris.reset();
          },
          R"(Unsets the cache window and drops every member's cached ephemeris.

Returns:
    None)")
      .method<&member_arc<&cached_arc_epochs>>("get_ephemeris_epochs", {"satellite_id"},
                                               R"(The epochs of one member's cached arc, read in place.

Args:
    satellite_id (str): The member's key.

Returns:
    list[ModifiedJulianDate] | None: One epoch per stored state, each in its own time system;
        None when no member has the id or the member has no cached arc.)")
      .method<&member_arc<&cached_arc_positions>>(
          "get_ephemeris_positions", {"satellite_id"},
          R"(The positions of one member's cached arc as one flat list, read in place.

Args:
    satellite_id (str): The member's key.

Returns:
    list[float] | None: [x0, y0, z0, x1, ...] [km] in the frame the arc is stored in; None when
        no member has the id or the member has no cached arc.)")
      .method<&member_arc<&cached_arc_velocities>>(
          "get_ephemeris_velocities", {"satellite_id"},
          R"(The velocities of one member's cached arc as one flat list, read in place.

Args:
    satellite_id (str): The member's key.

Returns:
    list[float] | None: [vx0, vy0, vz0, ...] [km/s], three NaN for a state without velocity;
        None when no member has the id or the member has no cached arc.)")
      .method<&states_dict>("get_states_at_epoch", {"epoch", arg("target_frame", none)},
                            R"(Every member's state at one epoch, propagated in parallel.

Each member answers from its own sources (cached ephemeris, element set, Cartesian state) in
TEME; another target frame is reached with one rotation built for the epoch. A member that
cannot be propagated is logged and left out.

Args:
    epoch (ModifiedJulianDate): The common epoch.
    target_frame (ReferenceFrame | None): Frame of the states; None means TEME.

Returns:
    dict[str, CartesianState]: Member id to state.

Raises:
    ValueError: when the rotation to ``target_frame`` cannot be built ("TEMEFrameTransform does
        not support target frame RIC", "TEMEFrameTransform missing EOP data: ...").)",
                            release_gil)
      .method<&states_columns>("get_states_at_epoch_columns", {"epoch", arg("target_frame", none)},
                               R"(Every member's state at one epoch as two flat columns.

The same states as ``get_states_at_epoch`` without one Python object per member.

Args:
    epoch (ModifiedJulianDate): The common epoch.
    target_frame (ReferenceFrame | None): Frame of the states; None means TEME.

Returns:
    tuple[list[str], list[float]]: The ids ascending, and per id the row [x, y, z, vx, vy, vz]
        [km, km/s]; a state without velocity gives a NaN velocity.

Raises:
    ValueError: when the rotation to ``target_frame`` cannot be built.)",
                               release_gil);
}

}  // namespace nv::py
