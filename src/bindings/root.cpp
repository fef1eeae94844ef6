// The package-level thread-pool and log-level functions and the shutdown hook.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/log_bridge.hpp"
#include "gpu/wgpu_library.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv::py {

namespace {

// Hands the count on without a range check, 0 included, and returns the pool builder's error
// unchanged for the binding layer to raise.
std::expected<void, Error> set_thread_count(std::uint64_t count) {
  return parallel::build_global_pool(static_cast<std::size_t>(count));
}

std::uint64_t get_thread_count() { return parallel::thread_count(); }

// The name is taken by value because it is lowercased in place before the comparison.
std::expected<void, std::string> set_native_log_level(std::string level) {
  // Folds only ASCII letters, whatever the locale: 'W' (87) becomes 87 - 65 + 97 = 119, 'w'. Other
  // bytes stay as they are, so a name holding them matches nothing.
  for (char& c : level)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Tries the numeric levels 0 to 5 and compares names from log::level_name, so the accepted
  // spellings come from the logger itself. A level numbered above 5 would not be found unless this
  // bound is raised too.
  for (int value = 0; value <= 5; ++value) {
    if (log::level_name(static_cast<log::Level>(value)) == level) {
      log::set_max_level(static_cast<log::Level>(value));
      return {};
    }
  }
  // Reached only when nothing matched, so the current level is unchanged. The message quotes the
  // lowercased name: "LOUD" is reported as 'loud'.
  return std::unexpected("unknown log level '" + level + "'; expected one of off/error/warn/info/debug/trace");
}

// Uses the same log::level_name the setter compares against, which is what lets a returned name be
// passed back in.
std::string get_native_log_level() { return std::string(log::level_name(log::get_max_level())); }

void mark_interpreter_finalizing() { log_bridge::mark_finalizing(); }

// The paths keep their order and are not checked here.
void set_gpu_library_candidates(std::vector<std::string> paths) { gpu::set_wgpu_library_candidates(std::move(paths)); }

}  // namespace

// Returns false at the first step that fails; functions added before that point stay on the
// module. The method records are static because a Python function object keeps a pointer to its
// PyMethodDef and does not copy it, so the record must outlive the function.
bool add_root_functions(PyObject* root) {
  static PyMethodDef* set_thread_count_def = function<&set_thread_count>(
      "set_thread_count", {"count"},
      "Set the size of the global thread pool.\n\n"
      "Must be called before any parallel work runs and before `get_thread_count` is called:\n"
      "the pool can be initialised only once per process, and later calls raise ``RuntimeError``.\n\n"
      "Args:\n    count (int): Desired number of worker threads (at least 1; 0 picks the default).\n\n"
      "Raises:\n    RuntimeError: The pool has already been initialised, or the operating system\n"
      "        refuses to start a worker thread (with its error text).");
  static PyMethodDef* get_thread_count_def = function<&get_thread_count>(
      "get_thread_count", {},
      "Return the current size of the global thread pool.\n\n"
      "Initialises the pool with default settings (one thread per logical CPU) if it has not been\n"
      "built yet, after which `set_thread_count` fails.\n\n"
      "Returns:\n    int: Number of worker threads, at least 1.");
  static PyMethodDef* set_native_log_level_def = function<&set_native_log_level>(
      "set_native_log_level", {"level"},
      "Set the maximum native log level forwarded to Python's ``logging``.\n\n"
      "\"info\" is installed at import; \"debug\" and \"trace\" serve diagnostics, while \"warn\",\n"
      "\"error\" and \"off\" quiet the bridge. The level is process-global and persists until changed.\n\n"
      "Args:\n    level (str): One of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"\n"
      "        (case-insensitive).\n\n"
      "Raises:\n    ValueError: The name is not recognised.");
  static PyMethodDef* get_native_log_level_def = function<&get_native_log_level>(
      "get_native_log_level", {},
      "Return the current maximum native log level as a lowercase string.\n\n"
      "The inverse of `set_native_log_level`, whose accepted names it returns unchanged; the\n"
      "import-time default is \"info\".\n\n"
      "Returns:\n    str: One of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\".");
  // Private: the package passes the WebGPU library paths it found (the native core never imports
  // Python modules); it stays out of __all__.
  static PyMethodDef* set_gpu_library_candidates_def = function<&set_gpu_library_candidates>(
      "_set_gpu_library_candidates", {"paths"},
      "Registers the WebGPU library files to try, in order, when the first GPU work starts.\n\n"
      "Args:\n    paths (list[str]): Library files, tried after NORVANE_WGPU_LIBRARY's absence.\n");
  // This record goes straight into PyCFunction_NewEx, which reads its flags, so a null record has
  // to stop here.
  if (set_gpu_library_candidates_def == nullptr) return false;
  {
    // The last argument of PyCFunction_NewEx becomes the function's `__module__`, hence a string
    // object and not the module itself.
    Ref module_name(PyUnicode_FromString("_norvane"));
    if (!module_name) return false;
    Ref hint(PyCFunction_NewEx(set_gpu_library_candidates_def, nullptr, module_name.get()));
    // PyModule_AddObjectRef takes its own reference and does not steal the caller's, so `hint`
    // still releases its own at the end of the block. The null test must come first to keep a
    // failed creation out of the call.
    if (!hint || PyModule_AddObjectRef(root, "_set_gpu_library_candidates", hint.get()) != 0) return false;
  }
  // The package imports the native module as "norvane._norvane"; its own functions report "_norvane".
  return add_function(root, set_thread_count_def, "_norvane") && add_function(root, get_thread_count_def, "_norvane") &&
         add_function(root, set_native_log_level_def, "_norvane") &&
         add_function(root, get_native_log_level_def, "_norvane");
}

// Gives the caller the bare record and adds nothing to a module. Python runs `atexit` callbacks
// while the interpreter still works, so the flag is set before teardown begins.
PyMethodDef* mark_interpreter_finalizing_def() {
  static PyMethodDef* def = function<&mark_interpreter_finalizing>(
      "mark_interpreter_finalizing", {},
      "`atexit` callback that marks the interpreter as finalizing so no later log\nrecord touches Python.\n\n"
      "Registered by [`init`] and intentionally **not** added to the module\nnamespace — it is an internal "
      "shutdown hook, not part of the public Python\nsurface.");
  return def;
}

}  // namespace nv::py
