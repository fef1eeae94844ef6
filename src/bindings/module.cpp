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
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::string cause = "unknown error";
    if (value != nullptr) {
      if (PyObject* text = PyObject_Str(value)) {
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr)) cause = utf8;
        Py_DECREF(text);
      }
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise_panic("Failed to initialize python logging: " + cause);
    return false;
  }
  if (installed) {
    Ref module_name(PyUnicode_FromString("_norvane"));
    if (!module_name) return false;
    PyObject* hook = PyCFunction_NewEx(mark_interpreter_finalizing_def(), module, module_name.get());
    if (hook == nullptr) return false;
    Ref hook_ref(hook);
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref reg(PyObject_GetAttrString(atexit.get(), "register"));
    if (!reg) return false;
    Ref result(PyObject_CallFunctionObjArgs(reg.get(), hook, nullptr));
    if (!result) return false;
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
    Py_INCREF(module_cell);
    return module_cell;
  }
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) return nullptr;
  // PanicException is reachable for callers who want to catch internal faults explicitly; it is
  // not part of __all__.
  PyObject* panic = module_init(module) ? panic_exception_type() : nullptr;
  if (panic == nullptr || PyObject_SetAttrString(module, "PanicException", panic) < 0) {
    Py_DECREF(module);
    return ensure_error();
  }
  Py_INCREF(module);
  module_cell = module;
  return module;
}

}  // namespace

}  // namespace nv::py

PyMODINIT_FUNC PyInit__norvane() {
  return nv::py::guarded([] { return nv::py::init_entry(); });
}
