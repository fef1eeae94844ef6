// A module that exercises the binding layer with test-only classes. Built with the C++ tests and
// loaded by tests/test_binding_layer.py; never part of the shipped package.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include <Eigen/Core>
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/log_bridge.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "events/coverage/coverage_grid.hpp"
#include "launch/launch_errors.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/propagation_error.hpp"
#include "twobody/lambert.hpp"
#include "schemas/ccsds/ndm.hpp"

namespace nv::testing {

using nv::py::Flat;

// The handshake of a getter bound with release_gil: the getter says it is waiting, and another
// Python thread (which can run only if the getter released the interpreter lock) answers.
inline std::atomic<bool> probe_waiting{false};
// Both flags belong to the process, so only one getter can usefully wait at a time: two would
// compete for a single answer.
inline std::atomic<bool> probe_answered{false};

struct Probe {
  double x = 0;
  std::int64_t n = 0;
  bool operator==(const Probe&) const = default;
  // True when the answer came within two seconds.
  bool answered_while_reading() const {
    // An old answer is cleared before the wait is announced. In the other order, an answer given
    // right after the announcement could be wiped out and the getter would run into its time
    // limit.
    probe_answered.store(false);
    probe_waiting.store(true);
    // The limit turns a getter that kept the interpreter lock into a plain false. Without it, the
    // thread meant to answer could never run and the test would hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!probe_answered.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe_waiting.store(false);
    // Takes the answer and resets it in one step, so an answer that lands between the end of the
    // loop and this line still counts and none is left for the next read.
    return probe_answered.exchange(false);
  }
};

struct Opaque {
  int value = 0;
};

// A class whose class attribute fails until repaired: reached only through the functions below,
// never registered at import.
struct Faulty {
  int value = 0;
};
// Starts true, so the first request for the type object fails; repair_faulty() clears it for the
// rest of the process.
bool faulty_broken = true;
// Lets a test tell a type whose set-up is tried again after a failure from one whose first failure
// was remembered.
int faulty_attempts = 0;

// A record bound through the pointer forms and the protocol helpers.
struct Vec {
  double x = 0, y = 0, z = 0;
  double norm() const { return std::sqrt(x * x + y * y + z * z); }
  Vec scaled(double factor) const { return {x * factor, y * factor, z * factor}; }
  void shift(double by) { x += by; }
  std::string text() const { return fmt::format("Vec({}, {}, {})", x, y, z); }
  static Vec unit_x() { return {1, 0, 0}; }
  friend Vec operator+(const Vec& a, const Vec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend Vec operator-(const Vec& a) { return {-a.x, -a.y, -a.z}; }
};

// A string-keyed mapping with item assignment and deletion.
struct Bag {
  std::map<std::string, double> items;
};

// A record held inside another, whose members the holder binds through paths.
struct Level {
  double value = 0;
  // Negative values are stored as zero.
  void set(double v) { value = v < 0 ? 0 : v; }
  double doubled() const { return 2 * value; }
  // Returns the value after the change, so adding 3 to a held 2 stores 5 and gives 5.
  double add(double amount) { return value += amount; }
};
struct Track {
  Level level;
};

// Placed before Vec in its submodule although declared after it.
struct Small {
  int value = 0;
};

// Two classes of one name in the submodule "clash", added only on request.
struct ClashA {};
struct ClashB {};
// A class whose description binds a method to a parameter list of another length, added only
// when NORVANE_TESTING_BINDING_FAULT asks for it at import.
struct Misbound {
  double x = 0;
};
// A class whose property is an alias of a name it does not describe, added only when
// NORVANE_TESTING_BINDING_FAULT asks for it at import.
struct Misaliased {
  double x = 0;
};
// A class whose description binds one callable twice, reached only on request.
struct Twice {
  int value = 0;
  int get() const { return value; }
};

Eigen::Vector3d rotate(const Eigen::Matrix3d& m, const Eigen::Vector3d& v) { return m * v; }
std::array<double, 2> swap_pair(std::array<double, 2> pair) { return {pair[1], pair[0]}; }
// Two vectors come out as six numbers in a row instead of two lists of three. The argument is
// taken by value so that its storage can be moved into the result.
Flat<Eigen::Vector3d> flatten(std::vector<Eigen::Vector3d> vectors) { return {std::move(vectors)}; }
// Every entry tells its own place: row 2, column 3 holds 15, and its mirror holds 20. Eigen stores
// matrices by column by default, so a conversion that mixed up the order would show at once.
Eigen::Matrix<double, 6, 6> counting_matrix() {
  Eigen::Matrix<double, 6, 6> m;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m(i, j) = 6 * i + j;
  return m;
}
int bound_twice(int value) { return value; }

// The parameter-name lists a callable can take: counted when compiled.
namespace arity {
using nv::py::detail::names_fit;
using OneArgument = decltype([](double) { return 0; });
using Method = decltype([](const Vec&, double, int) { return 0; });
// The number is the count of names, and the last flag says whether the first parameter is the
// object itself. A plain function with one argument fits exactly one name, so both two and none
// must be refused.
static_assert(names_fit<OneArgument, 1, false> && !names_fit<OneArgument, 2, false> &&
              !names_fit<OneArgument, 0, false>);
// The Vec is the object and takes no name, which leaves two names for three parameters. Counting
// it as well would wrongly accept three.
static_assert(names_fit<Method, 2, true> && !names_fit<Method, 3, true> && !names_fit<Method, 1, true>);
// For a member function the object is implicit in the type, so scaled(double) needs one name. A
// free function such as rotate() has no object and needs a name for each of its two arguments.
static_assert(names_fit<nv::py::detail::Bind<&Vec::scaled>, 1, true> &&
              !names_fit<nv::py::detail::Bind<&Vec::scaled>, 0, true>);
static_assert(names_fit<nv::py::detail::Bind<&rotate>, 2, false> &&
              !names_fit<nv::py::detail::Bind<&rotate>, 3, false>);
}  // namespace arity

// Its error_kind() overload stands in the same namespace so that argument-dependent lookup can
// find it from generic code elsewhere.
struct ProbeError {
  std::string text;
  std::string to_string() const { return text; }
};
// The probe's error is a failure of the work, as a solver that did not converge would be.
inline Error::Kind error_kind(const ProbeError&) { return Error::Kind::Failure; }

// A number whose conversions to and from Python are counted, to see where a list conversion
// stopped.
struct Counted {
  std::uint64_t value = 0;
};
inline std::atomic<std::uint64_t> counted_conversions{0};

}  // namespace nv::testing

// The functions registered in fill() use these three types well before their descriptions near the
// end of the code, so they are declared up front.
NV_PY_DECLARE_CLASS(nv::testing::Probe)
NV_PY_DECLARE_CLASS(nv::testing::Opaque)
NV_PY_DECLARE_CLASS(nv::testing::Faulty)

namespace nv::py {

template <>
struct FromPy<testing::Counted> {
  // Counts before converting, so an item that is then refused is counted too. The conversion
  // itself is the one for unsigned 64-bit integers.
  static bool load(PyObject* o, testing::Counted& out) {
    testing::counted_conversions.fetch_add(1);
    return FromPy<std::uint64_t>::load(o, out.value);
  }
};
template <>
struct ToPy<testing::Counted> {
  // Adds to the same counter as the reading direction, which is why each test function sets it to
  // zero before it starts.
  static PyObject* convert(testing::Counted c) {
    testing::counted_conversions.fetch_add(1);
    return PyLong_FromUnsignedLongLong(c.value);
  }
};

// The classic SGP4 entry points (testing_sgp4.cpp).
bool fill_sgp4(PyObject* m);
// The batch SGP4 entry points (testing_sgp4_batch.cpp).
bool fill_sgp4_batch(PyObject* m);
// The numerical integrators (testing_integrator.cpp).
bool fill_integrator(PyObject* m);
// The GPU runtime (testing_gpu.cpp).
bool fill_gpu(PyObject* m);
// The batch Gauss-Jackson 8 propagation pass (testing_gj8_propagation.cpp).
bool fill_gj8_propagation(PyObject* m);
// The pieces of the extended semi-analytic theory (testing_xp.cpp).
bool fill_xp(PyObject* m);

bool fill_batch_integrator(PyObject* m);
// The batch driver of the extended theory (testing_xp_batch.cpp).
bool fill_xp_batch(PyObject* m);
// The constellation close-approach screens with their device branches (testing_conjunction_screen.cpp).
bool fill_conjunction_screen(PyObject* m);
// The sensor access margins and grids (testing_sensor_access.cpp).
bool fill_sensor_access(PyObject* m);
// The access fill of a scheduling context (testing_scheduling.cpp).
bool fill_scheduling(PyObject* m);
// Effect scheduling's samples, custody cadence and containment proof (testing_effects.cpp).
bool fill_effects(PyObject* m);
// The equinoctial conversions and Jacobian of the orbit estimators (testing_equinoctial.cpp).
bool fill_equinoctial(PyObject* m);
// The success model's distribution functions and a writer-held gate set (testing_success_model.cpp).
bool fill_success_model(PyObject* m);
// The observation measurement model's predictions and partials (testing_measurement_model.cpp).
bool fill_measurement_model(PyObject* m);
// Collection association against a prepared states table (testing_association.cpp).
bool fill_association(PyObject* m);
// Collection association on the device, and its kernel (testing_association_gpu.cpp).
bool fill_association_gpu(PyObject* m);
// A satellite's finite burn under point-mass gravity (testing_maneuver.cpp).
bool fill_maneuver(PyObject* m);
bool fill_targeting(PyObject* m);
bool fill_rpo(PyObject* m);
// The sigma points and weights of the scaled unscented transform (testing_sigma_points.cpp).
bool fill_sigma_points(PyObject* m);
// The extended and unscented filters on a point-mass satellite (testing_kalman_point_mass.cpp).
bool fill_kalman_point_mass(PyObject* m);
// The tracklet fits' numerical pieces: great-circle motion, weighted polynomials, straight
// lines and the haversine angle (testing_tracklets.cpp).
bool fill_tracklets(PyObject* m);
bool fill_uct_pairs(PyObject* m);
// Candidate spans and their assembly from given verdicts (testing_uct_grouping.cpp).
bool fill_uct_grouping(PyObject* m);
// The candidate pipeline's stages on plain rows (testing_uct_pipeline.cpp).
bool fill_uct_pipeline(PyObject* m);
// The NRLMSISE-00 pieces of batch Gauss-Jackson 8 on the GPU (testing_nrlmsise_gpu.cpp).
bool fill_nrlmsise_gpu(PyObject* m);

namespace {

using testing::Probe;

// The faults of parameter lists that only registration finds, made at import on request so a
// fresh process shows the import stopping: NORVANE_TESTING_BINDING_FAULT names the case.
bool add_binding_fault(PyObject* m) {
  const char* fault = std::getenv("NORVANE_TESTING_BINDING_FAULT");
  // In an ordinary import the variable is unset and this step adds nothing. It is read once per
  // import, so a test has to set it before the process loads the module.
  if (fault == nullptr) return true;
  const std::string_view kind = fault;
  // RuntimeParams keeps the number of names out of the compile-time check; a plain list of this
  // length would not build.
  if (kind == "function_extra_names")
    return add_function(
        m, function(
               "extra_names", RuntimeParams({"a", "b"}), [](double a) { return a; }, "Two names, one argument."));
  if (kind == "function_few_names")
    return add_function(m, function(
                               "few_names", RuntimeParams({"a"}), [](double a, double b) { return a + b; },
                               "One name, two arguments."));
  // The default is an int where the parameter is a 64-bit integer. Probe's constructor below shows
  // the matching form, with std::int64_t{0}.
  if (kind == "function_default_type")
    return add_function(m, function(
                               "default_type", {arg("n", 0)}, [](std::int64_t n) { return n; },
                               "An int default for an int64 parameter."));
  // Python has no signature in which a required positional parameter follows an optional one, so
  // `b` could never be left to stand after a defaulted `a`.
  if (kind == "function_required_after_default")
    return add_function(m, function(
                               "required_after_default", {arg("a", 1.0), "b"}, [](double a, double b) { return a + b; },
                               "A required parameter after a default."));
  if (kind == "alias_missing") return add_classes(m, "misaliased", {"Misaliased"});
  // Any other value ends up here, so the Misbound case needs no name of its own.
  return add_classes(m, "misbound", {"Misbound"});
}

// Logs one record per index from the pool and returns once all have run. The records may come in
// any order.
int log_target_workers(std::size_t count, const std::string& target) {
  parallel::for_each(count, [&](std::size_t i) { NV_WARN(target, "record {} from a worker", i); });
  return static_cast<int>(count);
}

// Needs static lifetime because the module object keeps a pointer to it. The method table is null,
// as fill() adds each function itself.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_norvane_testing", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Works in two phases: every definition is bound first, then functions and classes are added to
// the module in one order. The definitions are static because the Python function objects point at
// them for the life of the process. A step that fails ends the import.
bool fill(PyObject* m) {
  static PyMethodDef* emit = function(
      "emit", {"level", "target", "message"},
      [](int level, std::string target, std::string message) {
        // The message goes in as an argument of "{}", so braces inside it are printed as they are
        // and not read as a format.
        NV_LOG(static_cast<log::Level>(level), target, "{}", message);
      },
      "Emit one native record on this thread.");
  static PyMethodDef* emit_from_workers = function(
      "emit_from_workers", {"count", "target"},
      [](std::uint64_t count, std::string target) { return log_target_workers(count, target); },
      "Emit records from pool workers with the interpreter lock released.", release_gil);
  // The hard case for the log bridge: the caller waits for the workers while it holds the
  // interpreter lock. A worker that waited for that lock to deliver its record would never get it,
  // and neither side could go on.
  static PyMethodDef* emit_from_workers_holding_lock = function(
      "emit_from_workers_holding_lock", {"count", "target"},
      [](std::uint64_t count, std::string target) { return log_target_workers(count, target); },
      "Emit records from pool workers while the caller keeps the interpreter lock.");
  // A second Python thread polls this until the getter is waiting and then calls answer_probe().
  // It gets to run only if the getter has let go of the interpreter lock.
  static PyMethodDef* probe_waiting = function(
      "probe_waiting", {}, [] { return testing::probe_waiting.load(); }, "Whether a probe getter waits for an answer.");
  static PyMethodDef* answer_probe = function(
      "answer_probe", {}, [] { testing::probe_answered.store(true); }, "Answers the waiting probe getter.");
  static PyMethodDef* set_level = function(
      "set_level", {"level"}, [](int level) { log::set_max_level(static_cast<log::Level>(level)); },
      "Set the native level.");
  static PyMethodDef* mark_finalizing = function(
      "mark_finalizing", {}, [] { log_bridge::mark_finalizing(); }, "Silence the bridge.");
  // The lock can be released because the work touches no Python object; the list is made from the
  // result afterwards. Results keep input order, so n = 4 gives 0, 1, 4, 9.
  static PyMethodDef* squares = function(
      "squares", {"n"},
      [](std::uint64_t n) { return parallel::map(n, [](std::size_t i) { return static_cast<std::uint64_t>(i * i); }); },
      "Parallel map.", release_gil);
  // Ctrl-C pressed just before a long list is built or read under the lock: the handler must run
  // part-way through, not after the whole list. `counted_conversions` tells how far each got.
  static PyMethodDef* numbers_after_ctrl_c = function(
      "numbers_after_ctrl_c", {"n"},
      [](std::uint64_t n) {
        testing::counted_conversions.store(0);
        // Python's own signal handler only sets a flag at this point. KeyboardInterrupt is raised
        // when signals are next checked, so a long conversion has to make that check itself.
        std::raise(SIGINT);
        std::vector<testing::Counted> out(n);
        // Filling the C++ vector counts nothing; only the later conversion to a Python list does.
        // A count well below n therefore shows that building the list stopped early.
        for (std::uint64_t i = 0; i < n; ++i) out[i].value = i;
        return out;
      },
      "Raises SIGINT, then returns 0, 1, ... n - 1 as a list.");
  // Takes the raw object and not a vector, because an argument is converted before the body runs.
  // That would put the whole conversion ahead of the signal.
  static PyMethodDef* length_after_ctrl_c = function(
      "length_after_ctrl_c", {"items"},
      [](PyObject* items) -> std::expected<std::size_t, PythonErrorSet> {
        testing::counted_conversions.store(0);
        std::raise(SIGINT);
        std::vector<testing::Counted> values;
        // The failed load has already set the Python exception, such as KeyboardInterrupt, and
        // PythonErrorSet passes that on instead of making a new one.
        if (!FromPy<std::vector<testing::Counted>>::load(items, values)) return std::unexpected(PythonErrorSet{});
        return values.size();
      },
      "Raises SIGINT, then reads `items` as a list of integers and returns its length.");
  static PyMethodDef* counted_conversions = function(
      "counted_conversions", {}, [] { return testing::counted_conversions.load(); },
      "Items converted by the last of the two calls above.");
  // Long native work as the core writes it: a loop that polls the stop flag.
  static PyMethodDef* spin_until_stopped = function(
      "spin_until_stopped", {"seconds"},
      [](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
          // The poll is what makes the call interruptible: with a sleep of 1 ms between looks, a
          // stop request is noticed after about a millisecond instead of at the deadline.
          if (parallel::stop_requested()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
      },
      "Loops for `seconds` in an interruptible call; True when asked to stop before.", interruptible_call);
  static PyMethodDef* first_error = function(
      "first_error", {"n", "bad"},
      [](std::uint64_t n, std::vector<std::uint64_t> bad) -> std::expected<std::vector<std::uint64_t>, std::string> {
        // The lock can be released inside the body because both arguments are already C++ values,
        // and the workers only read `bad`.
        return without_gil([&] {
          return parallel::try_map(n, [&](std::size_t i) -> std::expected<std::uint64_t, std::string> {
            // With n = 10 and bad = {7, 3} the result must be "failed at 3", whichever worker
            // fails first.
            for (auto b : bad)
              if (b == i) return std::unexpected("failed at " + std::to_string(i));
            return i;
          });
        });
      },
      "Parallel map whose first error in input order wins.");
  static PyMethodDef* typed_error = function(
      "typed_error", {"failure", "message"},
      [](bool failure, std::string message) -> std::expected<void, nv::Error> {
        // One message under two kinds, so a test can check that the kind alone decides the
        // exception.
        return std::unexpected(failure ? nv::Error::failure(message) : nv::Error::invalid_argument(message));
      },
      "Fails with the general native error of the given case.");
  // A typed error raised as a binding raises it (wrapped false), or after a native caller passed
  // it on as the general error (wrapped true): both must give the exception its case names.
  static PyMethodDef* typed_error_passed_on = function(
      "typed_error_passed_on", {"name", "wrapped"},
      [](std::string name, bool wrapped) -> std::expected<void, PythonError> {
        // A generic lambda, since each case below has its own error type. The wrapped route goes
        // through nv::Error first, so the kind has to survive that step for both routes to raise
        // the same exception.
        const auto raised = [&](const auto& error) {
          return std::unexpected(wrapped ? PythonError::from(nv::Error::from(error)) : PythonError::from(error));
        };
        if (name == "ascent_stalled")
          return raised(nv::AscentSolveError(nv::AscentSolveError::CorrectorNotConverged{12, 3.5}));
        if (name == "coverage_stopped") return raised(nv::CoverageError(nv::CoverageError::Interrupted{}));
        if (name == "probe") return raised(testing::ProbeError{"probe failed"});
        if (name == "propagation_decayed") return raised(nv::PropagationError::decayed_below_earth_radius());
        if (name == "lambert_stalled") return raised(nv::LambertFailure(nv::LambertFailure::NotConverged{7}));
        // An unknown name raises KeyError with that name, so a typing slip in a test shows up as
        // itself.
        return std::unexpected(PythonError{PyExc_KeyError, name});
      },
      "Fails with the named typed error, directly or passed on as the general native error.");
  static PyMethodDef* read_dict = function(
      "read_dict", {"record"},
      [](PyObject* record) -> PyObject* {
        double required;
        std::optional<double> optional;
        std::optional<std::string> text;
        // The reads stop at the first one that fails, and null tells Python that an exception is
        // set. This is also why `required` may start without a value: it is used only after its
        // read has succeeded. An optional that was not filled becomes None in the tuple.
        if (!dict_required_f64(record, "value", required) || !dict_optional_f64(record, "maybe", optional) ||
            !dict_optional_string(record, "name", text))
          return nullptr;
        return to_python(std::make_tuple(required, optional, text));
      },
      "Reads a dictionary record.");
  static PyMethodDef* counts = function(
      "counts", {},
      [] {
        // A std::map is ordered by key, so the entries are visited as GEO, LEO, MEO, not in the
        // order written here.
        return std::map<std::string, std::uint64_t>{{"LEO", 3}, {"GEO", 1}, {"MEO", 2}};
      },
      "Counts.");
  static PyMethodDef* display = function(
      "display", {"value"},
      [](double value) { return std::make_tuple(format_display(value), format_debug(value), format_fixed(value, 3)); },
      "Number texts.");
  static PyMethodDef* make_opaque = function(
      "make_opaque", {"value"}, [](int value) { return testing::Opaque{value}; }, "An Opaque holding value.");
  static PyMethodDef* faulty_type = function(
      "faulty_type", {},
      []() -> PyObject* {
        PyTypeObject* type = get_type(Bound<testing::Faulty>::cell());
        if (type == nullptr) return nullptr;
        // The type's own cell goes on holding its reference, so the caller is given one more.
        // Without it, dropping the result in Python would release a reference the cell still
        // counts on.
        Py_INCREF(reinterpret_cast<PyObject*>(type));
        return reinterpret_cast<PyObject*>(type);
      },
      "The Faulty type object through its getter.");
  // An instance cannot be made without its type object, so this fails for as long as the class
  // attribute does.
  static PyMethodDef* make_faulty = function(
      "make_faulty", {}, [] { return testing::Faulty{}; }, "A Faulty instance (needs its type object).");
  static PyMethodDef* repair_faulty = function(
      "repair_faulty", {},
      [] {
        testing::faulty_broken = false;
        // The count includes the attempts that were refused, and this call makes none itself.
        return testing::faulty_attempts;
      },
      "Lets the Faulty class attribute succeed; returns the attempts so far.");
  static PyMethodDef* register_item = function(
      "register_item", {"module", "name", "value"},
      [](PyObject* module, std::string name, PyObject* value) -> PyObject* {
        // The argument is only borrowed from the caller, so the reference that goes to the module
        // has to be added first.
        Py_INCREF(value);
        if (!add(module, name.c_str(), value)) return nullptr;
        Py_RETURN_NONE;
      },
      "Registers value in module under name through the one registration primitive.");
  static PyMethodDef* rotate_def = function<&testing::rotate>("rotate", {"m", "v"}, "m times v.");
  static PyMethodDef* swap_def = function<&testing::swap_pair>("swap_pair", {"pair"}, "The pair reversed.");
  static PyMethodDef* flatten_def =
      function<&testing::flatten>("flatten", {"vectors"}, "The vectors as one flat list.");
  static PyMethodDef* matrix_def = function<&testing::counting_matrix>("counting_matrix", {}, "6x6, M[i][j] = 6i + j.");
  static PyMethodDef* bind_twice = function(
      "bind_twice", {},
      []() -> PyObject* {
        // Both calls name the same function as template argument and are therefore the same
        // instantiation, so a definition kept inside it could not hold two names.
        if (function<&testing::bound_twice>("first", {"value"}, "") == nullptr) return nullptr;
        if (function<&testing::bound_twice>("second", {"value"}, "") == nullptr) return nullptr;
        Py_RETURN_NONE;
      },
      "Binds one function under two names: the second is refused.");
  static PyMethodDef* twice_type = function(
      "twice_type", {},
      []() -> PyObject* {
        PyTypeObject* type = get_type(Bound<testing::Twice>::cell());
        // The X form accepts null, so when the type cannot be built the null goes straight back
        // with its exception set.
        Py_XINCREF(reinterpret_cast<PyObject*>(type));
        return reinterpret_cast<PyObject*>(type);
      },
      "The type of a class whose description binds one callable twice.");
  static PyMethodDef* add_clash = function(
      "add_clash", {"module", "fault"},
      [](PyObject* module, std::string fault) -> PyObject* {
        // Each choice is expected to fail. The last, taken for any text besides "clash" and
        // "missing", adds Small again although the import has already placed it.
        bool added = fault == "clash"     ? add_classes(module, "clash", {"Clash"})
                     : fault == "missing" ? add_classes(module, "clash", {"Missing"})
                                          : add_classes(module, "testing", {"Small"});
        if (!added) return nullptr;
        Py_RETURN_NONE;
      },
      "Adds a class list with a fault: two classes of one name, a name no class has, a class listed twice.");
  // The CCSDS notation layer, for comparisons with Python's own XML reader and with astropy.
  static PyMethodDef* ccsds_epoch = function(
      "ccsds_epoch", {"text", "time_system"},
      [](std::string text, std::string system) -> std::expected<std::pair<std::int64_t, std::int64_t>, CcsdsError> {
        // A CCSDS epoch text does not name its time system, so that is settled first. An unknown
        // system and a malformed epoch both come back as CcsdsError.
        auto time_system = parse_time_system(system);
        if (!time_system) return std::unexpected(time_system.error());
        auto epoch = parse_ccsds_epoch(text, *time_system);
        if (!epoch) return std::unexpected(epoch.error());
        return std::pair{epoch->days(), epoch->nanoseconds()};
      },
      "(days, nanoseconds) of a CCSDS epoch text.");
  static PyMethodDef* ccsds_xml_rewrite = function(
      "ccsds_xml_rewrite", {"text"},
      [](std::string text) -> std::expected<std::string, CcsdsError> {
        // Reading and writing go through the same element tree, so whatever the parser drops or
        // alters shows when the output is compared with the input.
        auto root = parse_xml_document(text);
        if (!root) return std::unexpected(root.error());
        return write_xml_document(*root);
      },
      "The document read and written again.");
  static PyMethodDef* ccsds_header_xml = function(
      "ccsds_header_xml",
      {"kind", "version", "comments", "creation_date", "originator", "message_id", "classification"},
      [](std::string kind, std::string version, std::vector<std::string> comments, std::string creation_date,
         std::string originator, std::optional<std::string> message_id,
         std::optional<std::string> classification) -> std::expected<std::string, CcsdsError> {
        // The creation date is read as UTC, with no argument to say otherwise, and a bad date ends
        // the call before a header is built.
        auto epoch = parse_ccsds_epoch(creation_date, TimeSystem::UTC);
        if (!epoch) return std::unexpected(epoch.error());
        // Filled by position, so the values must follow the order of the NDMHeader fields, which
        // is not that of the parameters: comments come before the version here.
        const NDMHeader header{std::move(comments),   std::move(version),    *epoch,
                               std::move(originator), std::move(message_id), std::move(classification)};
        // Only the exact text "OEM" picks the ephemeris message; anything else gives the
        // mean-elements one.
        return write_xml_document(ndm_root_element(header, kind == "OEM" ? NdmKind::OEM : NdmKind::OMM));
      },
      "An XML message holding only the header.");
  // Class names are listed in the order wanted in the submodule, with Small in front. A fault
  // asked for through the environment is added in this first group and stops the import here.
  // Twice and the two Clash classes are left out, so that describing them does no harm until a
  // test asks.
  if (!add_function(m, rotate_def) || !add_function(m, swap_def) || !add_function(m, flatten_def) ||
      !add_function(m, matrix_def) || !add_function(m, bind_twice) || !add_function(m, twice_type) ||
      !add_function(m, add_clash) || !add_classes(m, "testing", {"Small", "Vec", "Bag", "Track"}) ||
      !add_binding_fault(m))
    return false;
  if (!add_function(m, probe_waiting) || !add_function(m, answer_probe)) return false;
  // One long chain in which the first failure skips the rest and its exception becomes the import
  // error. Faulty is not added here, because its failing attribute is meant to be met later, on
  // request.
  return add_function(m, make_opaque) && add_function(m, faulty_type) && add_function(m, make_faulty) &&
         add_function(m, repair_faulty) && add_function(m, register_item) && add_class<Probe>(m) &&
         add_class<testing::Opaque>(m) && add_function(m, emit) && add_function(m, emit_from_workers) &&
         add_function(m, emit_from_workers_holding_lock) && add_function(m, set_level) &&
         add_function(m, mark_finalizing) && add_function(m, squares) && add_function(m, spin_until_stopped) &&
         add_function(m, numbers_after_ctrl_c) && add_function(m, length_after_ctrl_c) &&
         add_function(m, counted_conversions) && add_function(m, first_error) && add_function(m, typed_error) &&
         add_function(m, typed_error_passed_on) && add_function(m, read_dict) && add_function(m, counts) &&
         add_function(m, display) && fill_sgp4(m) && fill_integrator(m) && add_function(m, ccsds_epoch) &&
         add_function(m, ccsds_xml_rewrite) && add_function(m, ccsds_header_xml) && fill_gpu(m) &&
         fill_gj8_propagation(m) && fill_xp(m) && fill_sgp4_batch(m) && fill_batch_integrator(m) && fill_xp_batch(m) &&
         fill_sensor_access(m) && fill_equinoctial(m) && fill_measurement_model(m) && fill_scheduling(m) &&
         fill_association(m) && fill_maneuver(m) && fill_targeting(m) && fill_sigma_points(m) && fill_tracklets(m) &&
         fill_kalman_point_mass(m) && fill_conjunction_screen(m) && fill_nrlmsise_gpu(m) && fill_uct_pairs(m) &&
         fill_association_gpu(m) && fill_effects(m) && fill_uct_grouping(m) && fill_rpo(m) && fill_uct_pipeline(m) &&
         fill_success_model(m);
}

}  // namespace
}  // namespace nv::py

// Covers most forms the binding layer offers on a single record. Equality compares x and n, and
// the hash is fed the same two: hashing a field that equality ignored would let equal probes land
// in different buckets.
NV_PY_CLASS(nv::testing::Probe, "Probe", "testing") {
  using testing::Probe;
  return Class<Probe>("A record for exercising the binding layer.")
      .init({"x", arg("n", std::int64_t{0})},
            [](double x, std::int64_t n) -> std::expected<Probe, std::string> {
              // NaN and the infinities are refused through the error branch, so no half-made
              // object reaches Python.
              if (!std::isfinite(x)) return std::unexpected("x must be finite; got " + format_display(x));
              return Probe{x, n};
            })
      .getter(
          "x", [](const Probe& p) { return p.x; }, "x")
      .setter("x", [](Probe& p, double x) { p.x = x; })
      .getter(
          "n", [](const Probe& p) { return p.n; }, "n")
      .getter<&Probe::answered_while_reading>(
          "answered_while_reading", "Waits, with the interpreter lock released, for answer_probe().", release_gil)
      .method(
          "take", {"f", "i", "small", "b", "s", arg("opt", none), arg_or_none("seq", std::vector<double>{})},
          [](const Probe&, double f, std::int64_t i, std::uint8_t small, bool b, std::string s,
             std::optional<double> opt, std::vector<double> seq) {
            // The sequence comes back as its sum, so a default or empty one gives 0. The 8-bit
            // value is widened so that it is returned as a number and not as a character type.
            double total = 0;
            for (double v : seq) total += v;
            return std::make_tuple(f, i, static_cast<int>(small), b, s, opt, total);
          },
          "Echo converted arguments.")
      .method(
          "hold", {"seconds"},
          [](Probe& p, double seconds) {
            // The non-const reference asks for an exclusive borrow, and other Python threads run
            // during the sleep. A second thread that touches the same probe now meets that borrow
            // instead of waiting for the interpreter lock.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return p.n;
          },
          "Holds the object exclusively with the interpreter lock released.", release_gil)
      .method(
          "hold_interruptibly", {"seconds", "fail"},
          [](Probe& p, double seconds, bool fail) -> std::expected<std::int64_t, testing::ProbeError> {
            // Unlike spin_until_stopped(), this does not poll the stop flag, so a Ctrl-C during
            // the sleep is dealt with after the work has ended. `fail` picks whether it then meets
            // a finished result or an error of the work's own.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            if (fail) return std::unexpected(testing::ProbeError{"probe failed"});
            return p.n;
          },
          "Holds the object exclusively in an interruptible call, then fails with the probe error or "
          "gives n.",
          interruptible_call)
      .method(
          "peer", {arg("other", none)},
          [](const Probe&, const Probe* other) { return other ? std::optional<double>(other->x) : std::nullopt; },
          "Reads x of an optional other probe under a shared borrow; None without one.")
      .method(
          "bump", {arg("other", none)},
          [](const Probe&, Probe* other) {
            // Called as p.bump(p), this asks for a shared and an exclusive borrow of one object at
            // the same time, the conflict the borrow rules exist for.
            if (other != nullptr) other->n += 1;
            return other != nullptr;
          },
          "Adds 1 to n of an optional other probe under an exclusive borrow.")
      .method(
          "read", {}, [](const Probe& p) { return p.x; }, "Shared read.")
      .method(
          "fail", {"runtime"},
          [](const Probe&, bool runtime) -> std::expected<void, testing::ProbeError> {
            if (runtime) return std::unexpected(testing::ProbeError{"probe failed"});
            return {};
          },
          "Fails with the probe error.")
      .method(
          "explode", {}, [](const Probe&) -> int { throw std::runtime_error("boom"); }, "C++ exception.")
      .staticmethod(
          "total", {"values"},
          [](std::vector<Probe> values) {
            // The probes are copied out of the list before the body runs, so the sum does not
            // depend on later changes to them. An empty list gives 0.
            double total = 0;
            for (const auto& v : values) total += v.x;
            return total;
          },
          "Sum of x.")
      .class_attribute("ORIGIN",
                       [] {
                         // The attribute is an instance of the class being described, so it can be
                         // made only once the type object is far enough along to create instances.
                         return Probe{0, 0};
                       })
      .repr([](const Probe& p) { return "Probe(x=" + format_display(p.x) + ", n=" + std::to_string(p.n) + ")"; })
      .equality()
      .hash([](const Probe& p) { return FieldHasher().add(p.x).add(p.n).finish(); });
}

NV_PY_CLASS(nv::testing::Opaque, "Opaque", "testing") {
  // There is no constructor, so Python gets instances from make_opaque() alone. The casts keep the
  // sign: a value of -1 becomes 2⁶⁴ - 1, which read as a signed hash is -1, the result CPython
  // reserves for a failed hash.
  return Class<testing::Opaque>("No constructor.")
      .getter(
          "value", [](const testing::Opaque& o) { return o.value; }, "value")
      .hash([](const testing::Opaque& o) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(o.value)); });
}

NV_PY_CLASS(nv::testing::Faulty, "Faulty", "testing") {
  return Class<testing::Faulty>("Fails to initialise until repaired.").class_attribute("SETTING", []() -> PyObject* {
    // Counted before the check, so refused attempts are included. After the repair the same code
    // returns 7.
    ++testing::faulty_attempts;
    if (testing::faulty_broken) return raise(PyExc_ValueError, "attribute refused");
    return PyLong_FromLong(7);
  });
}

NV_PY_CLASS(nv::testing::Vec, "Vec", "testing") {
  using testing::Vec;
  // The alias "first" is described before the property "x" it names, so aliases can be matched
  // only after the whole description has been read. The text for z comes from a temporary string
  // that ends with this return statement, so a documentation text has to be copied, not kept as a
  // pointer. Subtracting a float has its own overload and gives the left side unchanged.
  return Class<Vec>("Three numbers.")
      .init({"x", "y", "z"},
            [](double x, double y, double z) {
              return Vec{x, y, z};
            })
      .alias("first", "x", "The same value as x, read and assigned through x's accessors.")
      .getter<&Vec::x>("x", "x")
      .setter<&Vec::x>("x")
      .getter<&Vec::y>("y", "y")
      .setter<&Vec::y>("y", "y")
      .field<&Vec::z>("z", std::string("z, documented by a text made at ").append("registration").c_str(), "z")
      .with_field<&Vec::x>("with_x", "x", "Copy with another x.")
      .getter<&Vec::norm>("norm", "Length.")
      .method<&Vec::scaled>("scaled", {"factor"}, "Scaled copy.")
      .method<&Vec::shift>("shift", {"by"}, "Moves x (exclusive borrow).")
      .method<&Vec::text>("text", {}, "Same text as str().")
      .staticmethod<&Vec::unit_x>("unit_x", {}, "(1, 0, 0).")
      .str<&Vec::text>()
      .repr<&Vec::text>()
      .add([](const Vec& a, const Vec& b) { return a + b; })
      .sub([](const Vec& a, const Vec& b) { return a - b; }, [](const Vec& a, double) { return a; })
      .neg([](const Vec& v) { return -v; })
      .len([](const Vec&) { return 3; })
      .getitem([](const Vec& v, Py_ssize_t index) -> std::expected<double, PythonError> {
        // Accepts -3 to 2. A negative index counts from the end, so -1 becomes 2 and reads z, and
        // -3 becomes 0 and reads x. The range check comes first because the array is indexed
        // without one.
        if (index < -3 || index > 2) return std::unexpected(PythonError{PyExc_IndexError, "index out of range"});
        return std::array<double, 3>{v.x, v.y, v.z}[static_cast<std::size_t>(index < 0 ? index + 3 : index)];
      })
      .setitem(
          [](Vec& v, Py_ssize_t index, double value) -> std::expected<void, PythonError> {
            // Assignment takes 0, 1 or 2; a negative index that gets here is refused instead of
            // being counted from the end.
            if (index < 0 || index > 2) return std::unexpected(PythonError{PyExc_IndexError, "index out of range"});
            (index == 0 ? v.x : index == 1 ? v.y : v.z) = value;
            return {};
          },
          "index", "value")
      .contains([](const Vec& v, double value) { return v.x == value || v.y == value || v.z == value; }, "value")
      .iter([](const Vec& v) { return std::make_tuple(v.x, v.y, v.z); });
}

NV_PY_CLASS(nv::testing::Bag, "Bag", "testing") {
  using testing::Bag;
  return Class<Bag>("Numbers by name.")
      .init({}, [] { return Bag{}; })
      .len([](const Bag& b) { return b.items.size(); })
      .getitem(
          [](const Bag& b, std::string name) -> std::expected<double, PythonError> {
            // Uses find() because the map's own brackets would insert a zero for an unknown name,
            // which reading must not do. The KeyError carries the name, as a Python dict's does.
            auto it = b.items.find(name);
            if (it == b.items.end()) return std::unexpected(PythonError{PyExc_KeyError, name});
            return it->second;
          },
          "name")
      .delitem(
          [](Bag& b, std::string name) -> std::expected<void, PythonError> {
            // erase() returns how many entries it removed, so 0 means that the name was not there.
            if (b.items.erase(name) == 0) return std::unexpected(PythonError{PyExc_KeyError, name});
            return {};
          },
          "name")
      .setitem([](Bag& b, std::string name, double value) { b.items[name] = value; }, "name", "number");
}

NV_PY_CLASS(nv::testing::Track, "Track", "testing") {
  using testing::Level;
  using testing::Track;
  // Each accessor names two members: the first leads from the track to its level, the second is
  // what is read, called or assigned there. Assignment goes through Level::set, so writing -4
  // stores 0, while the constructor fills the level directly.
  return Class<Track>("A level held in a record.")
      .init({"value"}, [](double value) { return Track{Level{value}}; })
      .getter<&Track::level, &Level::value>("value", "The held value.")
      .setter<&Track::level, &Level::set>("value")
      .getter<&Track::level, &Level::doubled>("doubled", "Twice the held value.")
      .method<&Track::level, &Level::add>("add", {"amount"}, "Adds to the held value (exclusive borrow).");
}

NV_PY_CLASS(nv::testing::Small, "Small", "testing") {
  return Class<testing::Small>("Placed first.").getter<&testing::Small::value>("value", "value");
}

// Two C++ types claim one Python name in one submodule. Nothing goes wrong until add_clash() asks
// for "Clash" there and finds both.
NV_PY_CLASS(nv::testing::ClashA, "Clash", "clash") { return Class<testing::ClashA>("A."); }
NV_PY_CLASS(nv::testing::ClashB, "Clash", "clash") { return Class<testing::ClashB>("B."); }

NV_PY_CLASS(nv::testing::Misbound, "Misbound", "misbound") {
  using testing::Misbound;
  return Class<Misbound>("A method with a parameter list of another length.")
      .method(
          "scaled", RuntimeParams({"factor", "offset"}), [](const Misbound& m, double factor) { return m.x * factor; },
          "Two names for one argument besides self.");
}

NV_PY_CLASS(nv::testing::Misaliased, "Misaliased", "misaliased") {
  // No property is called "xx", so the alias has nothing to point at. The property x itself is in
  // order, which leaves the alias as the single cause of the failure.
  return Class<testing::Misaliased>("An alias of a misspelled property.")
      .alias("first", "xx", "The same as x.")
      .getter<&testing::Misaliased::x>("x", "x");
}

NV_PY_CLASS(nv::testing::Twice, "Twice", "twice") {
  // The same member pointer is given to two methods, the counterpart for classes of bind_twice().
  // It comes to light when twice_type() first asks for the type object, not at import.
  return Class<testing::Twice>("Binds get twice.")
      .method<&testing::Twice::get>("get", {}, "first")
      .method<&testing::Twice::get>("again", {}, "second");
}

// The interpreter looks for PyInit_ followed by the module's name, so this has to match the name
// in the definition. The body runs inside guarded() because a C++ exception must not unwind
// through the interpreter's C code.
PyMODINIT_FUNC PyInit__norvane_testing() {
  return nv::py::guarded([]() -> PyObject* {
    PyObject* module = PyModule_Create(&nv::py::definition);
    if (module == nullptr) return nullptr;
    bool installed = false;
    // The log bridge goes in first, and fill() is not tried if that fails. Either failure gives up
    // the partly filled module by releasing its only reference, then returns null so that the
    // import reports the exception.
    if (!nv::py::log_bridge::install(installed) || !nv::py::fill(module)) {
      Py_DECREF(module);
      return nullptr;
    }
    return module;
  });
}
