// The five functions of `norvane.data`, then its reference-table classes.
#include <filesystem>
#include <optional>
#include <string>

#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/enums/classes.hpp"
#include "data/body_table_files.hpp"
#include "data/data_dir.hpp"
#include "data/data_functions.hpp"
#include "elements/named_data_files.hpp"

namespace nv::py {

namespace {

// Binds the records on the first call and keeps them in statics, since the Python function objects
// go on pointing at them for as long as they live.
bool add_data_functions(PyObject* m) {
  // The lambda turns the path into text and caches nothing, so a directory changed through
  // `set_data_dir` shows up in the next call.
  static PyMethodDef* get_data_dir = function(
      "get_data_dir", {}, [] { return data::path_text(data::data_dir()); },
      "Return the directory norvane uses for its data files.\n\n"
      "Resolved on every call from ``NORVANE_ASSET_DIRECTORY``, then the legacy ``NORVANE_DATA_DIR``,\n"
      "then the platform default with \"norvane\" appended: ``~/Library/Application Support`` on\n"
      "macOS, ``%LOCALAPPDATA%`` on Windows, ``$XDG_DATA_HOME`` or ``~/.local/share`` on Linux.\n"
      "The path is returned as configured, not made absolute.\n\n"
      "Returns:\n    str: The data directory.");
  // The native function is bound directly as a template argument; the lambdas in this function
  // exist only where a result or an argument has to be adapted first.
  static PyMethodDef* set_data_dir = function<&data::set_data_dir>(
      "set_data_dir", {"path"},
      "Set the data directory for this process.\n\n"
      "Creates the directory (and its parents) when missing, then sets both\n"
      "``NORVANE_ASSET_DIRECTORY`` and ``NORVANE_DATA_DIR``. Tables already loaded and a\n"
      "configuration already read keep what they read.\n\n"
      "Args:\n    path (str): The new data directory.\n\n"
      "Raises:\n    ValueError: The path is empty or contains a NUL character, or the directory\n        cannot be "
      "created or accessed.");
  // Both arguments may be left out: a bare call arrives with `force` false and `refresh_mode`
  // empty.
  static PyMethodDef* load_data_files = function(
      "load_data_files", {arg("force_update", false), arg("refresh_mode", none)},
      [](bool force, std::optional<DataRefreshMode> refresh_mode) {
        // An empty optional compares unequal to any mode, so None and Background both give false
        // and only an explicit Blocking gives true.
        const bool blocking = refresh_mode == DataRefreshMode::Blocking;
        // The lambda captures plain C++ values, so no Python object is touched while the lock is
        // released. The guard takes the lock back before the result is handed on for conversion.
        return without_gil([&] { return data::load_data_files(force, blocking); });
      },
      "Download where needed and preload every required data file.\n\n"
      "Files come from their default public sources; ``NORVANE_DATA_URL_BASE`` and the per-file\n"
      "``NORVANE_DATA_URL_*`` variables select a mirror, and a mirror failure never falls back to\n"
      "another provider. Every request honours persistent pauses and cool-downs, even when forced.\n"
      "Changed files on disk take effect in the process-wide tables after a restart. The\n"
      "interpreter lock is released for the call.\n\n"
      "A short-lived process (such as an init container that primes a shared data directory and\n"
      "exits) must pass ``DataRefreshMode.Blocking``: the default background refresh runs on a\n"
      "detached thread that dies with the process. Blocking refreshes only the feeds that went\n"
      "stale and, unlike ``force_update``, never pulls the 30-day Sun and Moon tables again;\n"
      "``force_update`` revalidates every managed file, the optional solar-index inputs included.\n\n"
      "Args:\n    force_update (bool): Revalidate every managed file with its server.\n"
      "    refresh_mode (DataRefreshMode | None): ``Blocking`` refreshes stale files before\n"
      "        returning; ``Background`` or None refreshes them on a detached thread.\n\n"
      "Raises:\n    ValueError: A required file cannot be downloaded or parsed. A stale file whose\n"
      "        refresh failed is no error in either mode: the stale copy is loaded and the\n"
      "        failure logged.");
  // The return type is spelled out because the two returns differ: one gives an error wrapper, the
  // other a string, and both must convert to the same expected type.
  static PyMethodDef* ensure_data_file = function(
      "ensure_data_file", {"filename", arg("force_update", false), arg("refresh_mode", none)},
      [](std::string filename, bool force,
         std::optional<DataRefreshMode> refresh_mode) -> std::expected<std::string, data::DataFileError> {
        // Independent of `force`: a call with force_update=True and no mode passes force true and
        // blocking false.
        const bool blocking = refresh_mode == DataRefreshMode::Blocking;
        // `filename` is this call's own string, so referring to it stays valid without the lock.
        // Only the file work runs unlocked; the error check and the text conversion below happen
        // with the lock held again.
        auto path = without_gil([&] { return data::ensure_data_file(filename, force, blocking); });
        // The success type changes from a path to a string, so the error has to be moved into a
        // new expected instead of returning `path` as it is.
        if (!path) return std::unexpected(std::move(path.error()));
        return data::path_text(*path);
      },
      "Ensure one data file and return its path.\n\n"
      "A managed file is downloaded when missing, or refreshed when stale under the auto-update\n"
      "policy (``NORVANE_DATA_AUTO_UPDATE``) and its maximum age. Any other name just resolves to\n"
      "its path in the data directory (created when missing); names that would leave the data\n"
      "directory are refused. The interpreter lock is released during network and file work. In\n"
      "Background mode the returned file may still be the stale copy; in Blocking mode the\n"
      "refresh has landed or failed.\n\n"
      "Args:\n    filename (str): File name inside the data directory.\n"
      "    force_update (bool): Revalidate the file with its server even when fresh.\n"
      "    refresh_mode (DataRefreshMode | None): How a stale copy is refreshed.\n\n"
      "Returns:\n    str: The file's path.\n\n"
      "Raises:\n    ValueError: The file cannot be downloaded and no copy exists.");
  // Takes no arguments and is bound directly, like `set_data_dir`.
  static PyMethodDef* data_refresh_pending = function<&data::data_refresh_pending>(
      "data_refresh_pending", {},
      "Whether a data file on disk is newer than the table this process loaded from it.\n\n"
      "Loaded tables are never reloaded; long-running applications poll this to decide when a\n"
      "restart would pick up newer data.\n\n"
      "Returns:\n    bool: True when at least one loaded table has a newer file on disk.");
  // The order of this chain is the order of the names in `__all__`. It stops at the first failure
  // with the Python error pending, and a record that failed to bind is caught by the null check in
  // `add_function`.
  return add_function(m, get_data_dir) && add_function(m, set_data_dir) && add_function(m, load_data_files) &&
         add_function(m, ensure_data_file) && add_function(m, data_refresh_pending);
}

}  // namespace

// Functions (get_data_dir, set_data_dir, load_data_files, ensure_data_file, data_refresh_pending),
// then classes Finals1980Fields, Finals1980, Finals2000Fields, Finals2000, SpaceWeatherFields,
// SpaceWeather, NorVaneData (positions 10 to 70).
bool fill_data_module(PyObject* m) {
  // The data layer sits below the ephemeris code that reads the Sun and Moon tables, so the
  // module hands it that reader for load_data_files.
  data::set_body_table_preload(&preload_body_tables);
  // Both hooks are installed before the functions are registered, so Python code cannot reach
  // `load_data_files` through this module while they are still unset.
  data::install_table_path_resolver();
  // Functions go first because `__all__` follows registration order: on a new module they take
  // places 1 to 5, Finals1980Fields is sixth and NorVaneData twelfth. If a function fails, no
  // class is added. The text "data" must equal the submodule name stored in the class cells, since
  // `add_classes` compares the two and raises a panic for a listed class it cannot find there.
  return add_data_functions(m) && add_classes(m, "data",
                                              {"Finals1980Fields", "Finals1980", "Finals2000Fields", "Finals2000",
                                               "SpaceWeatherFields", "SpaceWeather", "NorVaneData"});
}

}  // namespace nv::py
