// The TLE catalogue as `norvane.catalogs.TLECatalog`: a dictionary-like store of element sets
// keyed by satellite identifier texts.
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "catalogs/tle_catalog.hpp"
#include "elements/orbit_plot.hpp"
#include "estimation/satellite/catalog_fit.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv::py {

namespace {

// An omitted name arrives as nullopt and reads back as None in Python. The entries start empty.
TLECatalog new_catalog(std::optional<std::string> name) {
  TLECatalog catalog;
  catalog.name = std::move(name);
  return catalog;
}

// Serves indexing with square brackets. An absent key becomes a KeyError that carries the key's
// text, as with a dict. The identifier is taken by value so that it can be moved into that error,
// which happens only after the lookup is done with it. On success the element set is copied, so
// the caller never holds a reference into the map.
std::expected<TLE, PythonError> stored_tle(const TLECatalog& catalog, std::string satellite_id) {
  auto it = catalog.entries.find(satellite_id);
  if (it == catalog.entries.end()) return std::unexpected(PythonError{PyExc_KeyError, std::move(satellite_id)});
  return it->second;
}

// The lookup that does not raise: the same search as stored_tle, but an absent key gives None.
std::optional<TLE> get_tle(const TLECatalog& catalog, const std::string& satellite_id) {
  auto it = catalog.entries.find(satellite_id);
  if (it == catalog.entries.end()) return std::nullopt;
  return it->second;
}

// The pointer found refers to an element set inside the catalogue, so it is copied before
// returning. Handing out the pointer would leave Python with a dangling object once the entry is
// removed or replaced.
std::optional<TLE> get_by_norad_id(const TLECatalog& catalog, std::uint32_t norad_id) {
  const TLE* found = catalog.find_by_norad_id(norad_id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// Extracting the map node removes the entry and hands over its element set in one lookup, without
// copying the set. An absent key gives an empty node, which must be tested before mapped() is
// used, and leaves the catalogue unchanged.
std::optional<TLE> remove_tle(TLECatalog& catalog, const std::string& satellite_id) {
  auto node = catalog.entries.extract(satellite_id);
  if (node.empty()) return std::nullopt;
  // The node is destroyed when the function returns, so the element set is moved out of it into
  // the result.
  return std::move(node.mapped());
}

// Shared by item assignment and the add method, so both replace an existing entry in the same way.
// The key is not compared with the catalogue number in the element set: a set for 25544 may be
// stored under any label, and get_by_norad_id then finds it by its scan.
void store_tle(TLECatalog& catalog, std::string satellite_id, const TLE& tle) {
  catalog.entries.insert_or_assign(std::move(satellite_id), tle);
}

// Runs under interruptible_call, so it works only on the converted path and its own new catalogue.
// On failure the caller gets the error text and no partly filled catalogue.
std::expected<TLECatalog, std::string> load_file(PathArg file_path) {
  return TLECatalog::from_tle_file(file_path.str());
}

// One snapshot of the entry under the first key, at its own epoch: the catalogue is not
// sampled over time. Composed here because the state needs the propagators, which sit above
// the catalogue in the build.
std::expected<OrbitPlotData, Error> plot_data(const TLECatalog& catalog) {
  // The keys come sorted, so which entry counts as first does not depend on the order of
  // insertion. The empty check has to come before front(), which is undefined on an empty vector.
  auto keys = catalog.collect_keys();
  if (keys.empty()) return std::unexpected(Error::invalid_argument("catalog is empty"));
  // at() would throw on an absent key, but this key was just collected from the same catalogue.
  // The state is in turn the input of the snapshot, and an error from either step is returned
  // unchanged.
  auto state = tle_cartesian_state(catalog.entries.at(keys.front()));
  if (!state) return std::unexpected(std::move(state.error()));
  auto row = orbit_plot_state_from_cartesian(*state);
  if (!row) return std::unexpected(std::move(row.error()));
  OrbitPlotData data;
  // The key can be moved only now, after the lookup above has used it. The keys vector is a local
  // copy, so the catalogue's own key is untouched.
  data.satellite_id = std::move(keys.front());
  push_state_row_to_columns(data, *row);
  return data;
}

}  // namespace

}  // namespace nv::py

// Absent keys are handled in two ways: indexing and del raise KeyError, while get, get_by_norad_id
// and remove return None. Most members work directly on the entries map or through the small
// helpers above. Fitting and file reading can take long and are therefore bound with
// interruptible_call, so that Ctrl-C can stop them. A new member that may run long needs the same
// argument.
NV_PY_CLASS(nv::TLECatalog, "TLECatalog", "catalogs") {
  return Class<TLECatalog>(
             R"(A named, dictionary-like store of two-line element sets keyed by satellite identifier texts.

A key is a catalogue number written as text (the Alpha-5 form from 100000 to 339999, so
100001 is ``"A0001"``) or any label the caller chooses. The catalogue owns copies: storing
copies the caller's element set and reading returns a new copy, so changing a returned or a
stored object never reaches the catalogue. Keys are listed in byte order of their texts
(``"10"`` before ``"9"`` before ``"A0001"``).

Attributes:
    name (str | None): A human-readable label; a catalogue read from a file is named by its path.
    count (int): Number of entries.)")
      .init<&new_catalog>({arg("name", none)})
      .getter<&TLECatalog::name>("name", "A human-readable label, or None.")
      .setter("name",
              // A refused value leaves its TypeError pending, named after the attribute.
              [](TLECatalog& c, PyObject* value) {
                // The value is converted into a local first, so a refused one leaves the old name
                // in place. None is accepted and clears the name.
                std::optional<std::string> name;
                if (FromPy<std::optional<std::string>>::load(value, name)) {
                  c.name = std::move(name);
                } else {
                  wrap_argument_error("name");
                }
              })
      .getter(
          "count", [](const TLECatalog& c) { return c.entries.size(); }, "Number of entries.")
      .len([](const TLECatalog& c) { return c.entries.size(); })
      .contains([](const TLECatalog& c, std::string satellite_id) { return c.entries.contains(satellite_id); },
                "satellite_id")
      .getitem(detail::Bind<&stored_tle>{}, "satellite_id")
      .setitem(detail::Bind<&store_tle>{}, "satellite_id", "tle")
      .delitem(
          [](TLECatalog& c, std::string satellite_id) -> std::expected<void, PythonError> {
            // erase returns the number of entries removed, 0 or 1 for unique keys, so one lookup
            // both deletes and detects an absent key. The text is moved into the KeyError only
            // after erase has used it.
            if (c.entries.erase(satellite_id) == 0)
              return std::unexpected(PythonError{PyExc_KeyError, std::move(satellite_id)});
            return {};
          },
          "satellite_id")
      .method(
          "add", {"satellite_id", "tle"},
          [](TLECatalog& c, std::string satellite_id, const TLE& tle) { store_tle(c, std::move(satellite_id), tle); },
          R"(Stores a copy of an element set under a key, replacing any entry there.

Args:
    satellite_id (str): The key.
    tle (TLE): The element set, copied.)")
      .method(
          "add_tle", {"tle"}, [](TLECatalog& c, const TLE& tle) { return c.add_tle(tle); },
          R"(Stores a copy of an element set under the key of its catalogue number.

Args:
    tle (TLE): The element set, copied.

Returns:
    str: The key: the number in decimal, its Alpha-5 form from 100000 to 339999.)")
      .method<&get_tle>("get", {"satellite_id"}, R"(A copy of the element set under a key.

Args:
    satellite_id (str): The key.

Returns:
    TLE | None: The copy, or None when the key is absent.)")
      .method<&get_by_norad_id>("get_by_norad_id", {"norad_id"}, R"(A copy of an element set with a catalogue number.

The key of the number is tried first; otherwise the entries are scanned, so a set stored
under a label of its own is found too.

Args:
    norad_id (int): Catalogue number, within the unsigned 32-bit range.

Returns:
    TLE | None: The copy, or None when no entry carries the number.)")
      .method<&remove_tle>("remove", {"satellite_id"}, R"(Removes the entry under a key.

Args:
    satellite_id (str): The key.

Returns:
    TLE | None: The removed element set, or None when the key is absent.)")
      .method(
          "clear", {}, [](TLECatalog& c) { c.entries.clear(); }, "Removes every entry; the name stays.")
      .method<&TLECatalog::collect_keys>("keys", {}, R"(Every key in byte order of its text.

Returns:
    list[str]: The keys: all-digit keys (as text: ``"10"`` before ``"9"``) before Alpha-5
        keys, before keys starting with a lower-case letter.)")
      .method<&plot_data>("get_plot_data", {}, R"(The orbit snapshot of the first entry in key order, at its own epoch.

The entry's state comes from its theory (SGP4 for the classic element sets, a direct
conversion for osculating ones); there is no sampling over time, so the result always holds
exactly one point.

Returns:
    OrbitPlotData: One snapshot, under the first key as satellite identifier.

Raises:
    ValueError: "catalog is empty"; the propagation error's text when the state cannot be
        formed; "invalid state radius" or the element conversion's text for the snapshot.)")
      .method(
          "fit_best_tle", {arg("srp_coefficient", none), arg("drag_coefficient", none)},
          [](const TLECatalog& catalog, std::optional<double> srp_coefficient, std::optional<double> drag_coefficient) {
            // An omitted coefficient is passed on as nullopt, not as 0.0, so the fit can tell "not
            // given" from an explicit zero.
            return fit_best_tle(catalog, srp_coefficient, drag_coefficient);
          },
          R"(One element set fitted to every entry of the catalogue.

Each entry's state at its own epoch (by its theory) becomes one geocentric observation of right
ascension, declination, range and range rate, taken in key order so that repeated fits agree.
A batch least-squares fit started from the entry under the first key (in key order, not the
earliest epoch) runs through all of them; its theory is that entry's. Runs without the
interpreter lock.

Args:
    srp_coefficient (float | None): Radiation-pressure term stored as the a-priori set's agom;
        when only ``drag_coefficient`` is given, the set's own agom (0.0 without one) is kept.
    drag_coefficient (float | None): Drag term stored as the a-priori set's B*.

Returns:
    TLE: The fitted element set.

Raises:
    ValueError: "catalog is empty"; an entry's propagation text; "invalid range for synthetic
        observation"; the solver's message; "BLS did not produce a fitted TLE".
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .staticmethod<&load_file>("from_tle_file", {"file_path"},
                                R"(A new catalogue read from a two- or three-line element file.

Blank lines are ignored (and not counted in the line numbers of messages); a block
starting with a line 1 is a two-line set, any other line is the name of a three-line set
(a leading "0 " removed). The sets are parsed in parallel; a later set of one catalogue
number replaces an earlier one. The catalogue is named by the path.

Args:
    file_path (str): Path of the file, read as UTF-8.

Returns:
    TLECatalog: The new catalogue.

Raises:
    ValueError: when the path holds a NUL character; when the file cannot be read, is not a
        regular file, is larger than 512 MiB or is not UTF-8 (the path, ": " and the
        reason, as in ``tle.txt: No such file or directory (os error 2)``); or when a block fails, with the
        message of the first failure in file order ("Incomplete TLE at line 3", a parser
        message...).
    KeyboardInterrupt: on Ctrl-C; no catalogue is made.)",
                                interruptible_call);
}
