// A module that exercises the binding layer with test-only classes. Built with the C++ tests and
// loaded by tests/test_binding_layer.py; never part of the shipped package.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/log_bridge.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv::testing {

// Equality compares both fields, and the hash in describe_probe adds the same two. A new field has
// to join both, because Python expects equal objects to have equal hashes.
struct Probe {
  double x = 0;
  std::int64_t n = 0;
  bool operator==(const Probe&) const = default;
};

// The class gets no constructor in describe_opaque, so Python obtains instances through
// make_opaque.
struct Opaque {
  int value = 0;
};

// A class whose class attribute fails until repaired: reached only through the functions below,
// never registered at import.
struct Faulty {
  int value = 0;
};
// Starts true and is cleared by repair_faulty. Nothing sets it again, so the failing phase can be
// observed once per process and tests of it depend on their order.
bool faulty_broken = true;
// Counts each run of the SETTING factory, refused or not, which shows whether a failed type is
// tried again.
int faulty_attempts = 0;

// An error type known only to this module. The binding layer needs two things for it: the text
// from to_string and the exception class from the ErrorKind specialisation below.
struct ProbeError {
  std::string text;
  std::string to_string() const { return text; }
};

}  // namespace nv::testing

// The classes are declared ahead of the code that uses them and defined at the end of the file,
// where the describe functions they name are already visible.
NV_PY_DECLARE_CLASS(nv::testing::Probe)
NV_PY_DECLARE_CLASS(nv::testing::Opaque)
NV_PY_DECLARE_CLASS(nv::testing::Faulty)

namespace nv::py {

// The classic SGP4 entry points (testing_sgp4.cpp).
bool fill_sgp4(PyObject* m);

// Chooses the Python class for ProbeError, so fail(True) raises RuntimeError. The returned pointer
// is a borrowed one to a built-in exception; no reference is added.
template <>
struct ErrorKind<testing::ProbeError> {
  static PyObject* exception(const testing::ProbeError&) { return PyExc_RuntimeError; }
};

namespace {

using testing::Probe;

// Each member tries one path of the binding layer. The first parameter of a lambda decides how the
// object is held: `const Probe&` is a shared read, while `Probe&`, as in the x setter and `hold`,
// needs the object exclusively.
ClassDef* describe_probe() {
  return Class<Probe>("Probe", "norvane.testing", "A record for exercising the binding layer.")
      .init({"x", arg("n", "0")},
            [](double x, std::optional<std::int64_t> n) -> std::expected<Probe, std::string> {
              // A NaN or infinite x is refused with a text that shows the value.
              if (!std::isfinite(x)) return std::unexpected("x must be finite; got " + format_display(x));
              // The "0" given to `arg` above is text, while this value_or supplies the actual
              // default; change them together.
              return Probe{x, n.value_or(0)};
            })
      .getter("x", [](const Probe& p) { return p.x; }, "x")
      .setter("x", [](Probe& p, double x) { p.x = x; })
      .getter("n", [](const Probe& p) { return p.n; }, "n")
      .method("take", {"f", "i", "small", "b", "s", arg("opt", "None"), arg("seq", "...")},
              [](const Probe&, double f, std::int64_t i, std::uint8_t small, bool b, std::string s,
                 std::optional<double> opt, std::optional<std::vector<double>> seq) {
                // An omitted `seq` and an empty one both give a total of 0.0, while an omitted
                // `opt` goes back as None.
                double total = 0;
                if (seq)
                  for (double v : *seq) total += v;
                // std::uint8_t is a character type in C++, so it is widened to int to go back to
                // Python as a number.
                return std::make_tuple(f, i, static_cast<int>(small), b, s, opt, total);
              },
              "Echo converted arguments.")
      .method("hold", {"seconds"},
              [](Probe& p, double seconds) {
                // While this thread sleeps without the interpreter lock, another Python thread can
                // run and reach for the same Probe, which is still held exclusively. That overlap
                // is what the method exists to create. The field is read after the lock has been
                // taken back.
                without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
                return p.n;
              },
              "Holds the object exclusively with the interpreter lock released.")
      .method("read", {}, [](const Probe& p) { return p.x; }, "Shared read.")
      .method("fail", {"runtime"},
              [](const Probe&, bool runtime) -> std::expected<void, testing::ProbeError> {
                if (runtime) return std::unexpected(testing::ProbeError{"probe failed"});
                return {};
              },
              "Fails with the probe error.")
      .method("explode", {}, [](const Probe&) -> int { throw std::runtime_error("boom"); }, "C++ exception.")
      .staticmethod("total", {"values"}, [](std::vector<Probe> values) {
        double total = 0;
        for (const auto& v : values) total += v.x;
        return total;
      }, "Sum of x.")
      .class_attribute("ORIGIN", [] { return Probe{0, 0}; })
      .repr([](const Probe& p) { return "Probe(x=" + format_display(p.x) + ", n=" + std::to_string(p.n) + ")"; })
      .equality()
      .hash([](const Probe& p) { return FieldHasher().add(p.x).add(p.n).finish(); })
      .build();
}

ClassDef* describe_opaque() {
  return Class<testing::Opaque>("Opaque", "norvane.testing", "No constructor.")
      .getter("value", [](const testing::Opaque& o) { return o.value; }, "value")
      .hash([](const testing::Opaque& o) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(o.value)); })
      .build();
}

ClassDef* describe_faulty() {
  return Class<testing::Faulty>("Faulty", "norvane.testing", "Fails to initialise until repaired.")
      .class_attribute("SETTING",
                       []() -> PyObject* {
                         // Counted before the refusal, so failed attempts show up as well. Two
                         // failed tries followed by repair_faulty return 2, and a later success
                         // makes the count 3.
                         ++testing::faulty_attempts;
                         if (testing::faulty_broken) return raise(PyExc_ValueError, "attribute refused");
                         return PyLong_FromLong(7);
                       })
      .build();
}

// Shared by two entries that differ only in whether the caller holds the interpreter lock. The
// caller waits here until the workers are done, so a worker that needed the lock while the caller
// kept it could not get it before this returns.
int log_target_workers(std::size_t count, const std::string& target) {
  parallel::for_each(count, [&](std::size_t i) { NV_WARN(target, "record {} from a worker", i); });
  return static_cast<int>(count);
}

// Static storage is needed because the module object keeps a pointer to its definition. The method
// table is null since `fill` adds the functions one by one, and the size of 0 means no state per
// module.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_norvane_testing", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

bool fill(PyObject* m) {
  static PyMethodDef* emit = function("emit", {"level", "target", "message"},
      [](int level, std::string target, std::string message) {
        // The message is passed as an argument to "{}" and not as the format itself, so braces in
        // it, as in "a{b}", are printed as they are.
        NV_LOG(static_cast<log::Level>(level), target, "{}", message);
      }, "Emit one native record on this thread.");
  static PyMethodDef* emit_from_workers = function("emit_from_workers", {"count", "target"},
      [](std::uint64_t count, std::string target) {
        return without_gil([&] { return log_target_workers(count, target); });
      }, "Emit records from pool workers with the interpreter lock released.");
  static PyMethodDef* emit_from_workers_holding_lock = function("emit_from_workers_holding_lock", {"count", "target"},
      [](std::uint64_t count, std::string target) { return log_target_workers(count, target); },
      "Emit records from pool workers while the caller keeps the interpreter lock.");
  static PyMethodDef* set_level = function("set_level", {"level"},
      [](int level) { log::set_max_level(static_cast<log::Level>(level)); }, "Set the native level.");
  static PyMethodDef* mark_finalizing = function("mark_finalizing", {},
      [] { log_bridge::mark_finalizing(); }, "Silence the bridge.");
  static PyMethodDef* squares = function("squares", {"n"},
      [](std::uint64_t n) {
        // Only the computation runs without the lock. The vector is turned into a Python list
        // after the lock is back, as creating Python objects requires it.
        return without_gil([&] { return parallel::map(n, [](std::size_t i) { return static_cast<std::uint64_t>(i * i); }); });
      }, "Parallel map.");
  static PyMethodDef* first_error = function("first_error", {"n", "bad"},
      [](std::uint64_t n, std::vector<std::uint64_t> bad) -> std::expected<std::vector<std::uint64_t>, std::string> {
        return without_gil([&] {
          return parallel::try_map(n, [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
            // With n = 10 and bad = [7, 3], both 3 and 7 fail, and the caller gets "failed at 3"
            // whichever worker finished first.
            for (auto b : bad)
              if (b == i) return std::unexpected("failed at " + std::to_string(i));
            return i;
          });
        });
      }, "Parallel map whose first error in input order wins.");
  static PyMethodDef* read_dict = function("read_dict", {"record"},
      [](PyObject* record) -> PyObject* {
        // Has no value until dict_required_f64 succeeds. The `||` chain stops at the first reader
        // that fails and the function returns nullptr, so it is never read unset.
        double required;
        std::optional<double> optional;
        std::optional<std::string> text;
        if (!dict_required_f64(record, "value", required) || !dict_optional_f64(record, "maybe", optional) ||
            !dict_optional_string(record, "name", text))
          return nullptr;
        return to_python(std::make_tuple(required, optional, text));
      }, "Reads a dictionary record.");
  // std::map orders by key, so the pairs come out as GEO, LEO, MEO and not in the order written
  // here.
  static PyMethodDef* counts = function("counts", {},
      [] { return std::map<std::string, std::uint64_t>{{"LEO", 3}, {"GEO", 1}, {"MEO", 2}}; }, "Counts.");
  static PyMethodDef* display = function("display", {"value"},
      [](double value) { return std::make_tuple(format_display(value), format_debug(value), format_fixed(value, 3)); },
      "Number texts.");
  static PyMethodDef* make_opaque = function("make_opaque", {"value"},
      [](int value) { return testing::Opaque{value}; }, "An Opaque holding value.");
  static PyMethodDef* faulty_type = function("faulty_type", {},
      []() -> PyObject* {
        // Faulty is not registered by `fill`, so its type is first asked for here or through
        // make_faulty. A null type is passed on as nullptr, which leaves the pending Python
        // exception to the caller.
        PyTypeObject* type = get_type(Bound<testing::Faulty>::cell());
        if (type == nullptr) return nullptr;
        // get_type hands out a pointer without giving away a reference, but a function result must
        // own one. Without this increment the caller's release would take a reference that belongs
        // to the type's holder.
        Py_INCREF(reinterpret_cast<PyObject*>(type));
        return reinterpret_cast<PyObject*>(type);
      }, "The Faulty type object through its getter.");
  static PyMethodDef* make_faulty = function("make_faulty", {},
      [] { return testing::Faulty{}; }, "A Faulty instance (needs its type object).");
  static PyMethodDef* repair_faulty = function("repair_faulty", {},
      [] {
        testing::faulty_broken = false;
        // The count is read at the moment of the repair, so it covers the attempts made before it
        // and none made after.
        return testing::faulty_attempts;
      }, "Lets the Faulty class attribute succeed; returns the attempts so far.");
  static PyMethodDef* register_item = function("register_item", {"module", "name", "value"},
      [](PyObject* module, std::string name, PyObject* value) -> PyObject* {
        // `value` is a borrowed argument, and the module needs a reference of its own to keep it
        // under the new name.
        Py_INCREF(value);
        if (!add(module, name.c_str(), value)) return nullptr;
        Py_RETURN_NONE;
      }, "Registers value in module under name through the one registration primitive.");
  // The chain stops at the first failure and makes `fill` false, which makes the import fail.
  // Faulty is left out on purpose: adding it would need its type during import, while its
  // attribute still refuses.
  return add_function(m, make_opaque) && add_function(m, faulty_type) && add_function(m, make_faulty) &&
         add_function(m, repair_faulty) && add_function(m, register_item) && add_class<Probe>(m) && add_class<testing::Opaque>(m) && add_function(m, emit) &&
         add_function(m, emit_from_workers) && add_function(m, emit_from_workers_holding_lock) &&
         add_function(m, set_level) && add_function(m, mark_finalizing) && add_function(m, squares) &&
         add_function(m, first_error) && add_function(m, read_dict) && add_function(m, counts) &&
         add_function(m, display) && fill_sgp4(m);
}

}  // namespace
}  // namespace nv::py

// Each class needs both its declaration near the top and its definition here; the last argument
// names the function that builds its description.
NV_PY_DEFINE_CLASS(nv::testing::Probe, "Probe", nv::py::describe_probe)
NV_PY_DEFINE_CLASS(nv::testing::Opaque, "Opaque", nv::py::describe_opaque)
NV_PY_DEFINE_CLASS(nv::testing::Faulty, "Faulty", nv::py::describe_faulty)

PyMODINIT_FUNC PyInit__norvane_testing() {
  // The interpreter calls this through a C interface, which a C++ exception must not cross, so the
  // whole body runs inside `guarded`.
  return nv::py::guarded([]() -> PyObject* {
    PyObject* module = PyModule_Create(&nv::py::definition);
    if (module == nullptr) return nullptr;
    bool installed = false;
    // The log bridge is installed before the functions are added, so a function that logs is never
    // reachable without it. `installed` is an output that is not needed here. On either failure
    // the module is released and nullptr reports the exception to the importer.
    if (!nv::py::log_bridge::install(installed) || !nv::py::fill(module)) {
      Py_DECREF(module);
      return nullptr;
    }
    return module;
  });
}
