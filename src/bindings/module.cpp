// The module entry: single-phase initialisation, run once per process.
#include <atomic>

#include "bindings/assembly.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/module.hpp"
#include "bindings/log_bridge.hpp"

namespace nv::py {

namespace {

std::atomic<std::int64_t> initialised_interpreter{-1};
PyObject* module_cell = nullptr;  // the finished module, kept for the life of the process

bool module_init(PyObject* module) {
  bool installed = false;
  if (!log_bridge::install(installed)) {
    // PyErr_Fetch hands over three new references; Ref releases them.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref fetched[] = {Ref(type), Ref(value), Ref(traceback)};
    std::string cause = "unknown error";
    if (Ref text{value != nullptr ? PyObject_Str(value) : nullptr}) {
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), nullptr)) cause = utf8;
    }
    PyErr_Clear();
    raise_panic("Failed to initialize python logging: " + cause);
    return false;
  }
  if (installed) {
    Ref module_name(PyUnicode_FromString("_norvane"));
    if (!module_name) return false;
    Ref hook(PyCFunction_NewEx(mark_interpreter_finalizing_def(), module, module_name.get()));
    if (!hook) return false;
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return false;
  }
  return build_submodules(module);
}

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_norvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init_entry() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) return ensure_error();
  std::int64_t expected = -1;
  if (!initialised_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return raise(PyExc_ImportError,
                 "_norvane does not support sub-interpreters: it was already initialised in another interpreter of "
                 "this process");
  }
  if (module_cell != nullptr) {
    return Ref::borrow(module_cell).release();
  }
  Ref module(PyModule_Create(&definition));
  if (!module) return nullptr;
  // PanicException is reachable for callers who want to catch internal faults explicitly; it is
  // not part of __all__.
  PyObject* panic = module_init(module.get()) ? panic_exception_type() : nullptr;
  if (panic == nullptr || PyObject_SetAttrString(module.get(), "PanicException", panic) < 0) return ensure_error();
  module_cell = Ref(module).release();  // one reference kept for the process, one returned
  return module.release();
}

}  // namespace

}  // namespace nv::py

PyMODINIT_FUNC PyInit__norvane() {
  return nv::py::guarded([] { return nv::py::init_entry(); });
}
