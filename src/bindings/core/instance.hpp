// Instances of the bound classes: the object header, the native value, then its borrow counter
// (0 free, n > 0 shared borrows, -1 one exclusive borrow; borrows are never waited for).
#pragma once

#include <atomic>
#include <concepts>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/core/errors.hpp"
#include "bindings/core/python.hpp"

namespace nv::py {

struct ClassDef;

// The lazily created type object of one class, filled once per process. `submodule` places a
// class declared with NV_PY_CLASS in its submodule, whose class list gives its place (see
// add_classes).
struct TypeCell {
  ClassDef* (*describe)();
  const char* name = nullptr;
  const char* submodule = nullptr;
  const char* module = nullptr;
  bool added = false;       // registered in its submodule
  ClassDef* def = nullptr;  // the description, made once
  std::atomic<PyTypeObject*> type{nullptr};
  std::atomic<bool> attributes_filled{false};
  std::mutex filling_mutex;
  std::vector<std::thread::id> threads_filling;
};

// The type object of a cell (created and completed on first use), or nullptr with the error set.
PyTypeObject* get_type(TypeCell& cell);

// Where the type object is needed outside registration: a failure is reported through the
// unraisable hook and becomes PanicException "failed to create type object for `{}`".
PyTypeObject* require_type(TypeCell& cell);

// Places a class declared with NV_PY_CLASS in the list its submodule's builder reads.
struct ClassRegistration {
  explicit ClassRegistration(TypeCell& cell);
};
// Every class placed so far (in no particular order).
const std::vector<TypeCell*>& registered_classes();

template <class T>
struct ClassTag {};

// A native type has a Python class when `TypeCell& class_cell(ClassTag<T>)` is declared where it
// is converted (NV_PY_DECLARE_CLASS); the declaration may repeat, the definition is the class's
// block (NV_PY_CLASS). Found through the tag's namespace, so it is looked up where it is used.
template <class T>
concept BoundClass = requires {
  { class_cell(ClassTag<T>{}) } -> std::same_as<TypeCell&>;
};

// The cell and the Python name of a bound class (`Bound<T>::name` is known before its
// description runs, so the description may use it).
template <class T>
struct Bound {
  static TypeCell& cell() { return class_cell(ClassTag<T>{}); }
  static inline const char* const name = class_cell(ClassTag<T>{}).name;
};

template <class T>
struct Instance {
  PyObject ob_base;
  T value;
  std::atomic<Py_ssize_t> borrow;
};

template <BoundClass T>
PyTypeObject* type_object() {
  return require_type(Bound<T>::cell());
}

template <BoundClass T>
T* value_if(PyObject* object) {
  PyTypeObject* type = type_object<T>();
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  return &reinterpret_cast<Instance<T>*>(object)->value;
}

// Reads that take no borrow (argument copies, comparisons, hashes) still refuse an instance that
// a method holds exclusively with the interpreter lock released, since its value may be changing
// under them: true with RuntimeError "Already mutably borrowed" set.
template <BoundClass T>
bool refuse_if_mutably_borrowed(PyObject* instance) {
  if (reinterpret_cast<Instance<T>*>(instance)->borrow.load(std::memory_order_acquire) != -1) return false;
  raise(PyExc_RuntimeError, "Already mutably borrowed");
  return true;
}

// "'{}' object cannot be cast as '{}'"
PyObject* raise_cast_error(PyObject* object, const char* class_name);

inline bool borrow_shared(std::atomic<Py_ssize_t>& counter) {
  Py_ssize_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (current == -1) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
  }
}

inline bool borrow_exclusive(std::atomic<Py_ssize_t>& counter) {
  Py_ssize_t expected = 0;
  if (counter.compare_exchange_strong(expected, -1, std::memory_order_acquire)) return true;
  raise(PyExc_RuntimeError, "Already borrowed");
  return false;
}

// A shared (Mutable = false) or exclusive borrow of an instance, held for one call.
template <class T, bool Mutable>
class Borrowed {
 public:
  Borrowed() = default;
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() { release(); }

  bool load(PyObject* object) {
    PyTypeObject* type = type_object<T>();
    if (type == nullptr) return false;
    if (!PyObject_TypeCheck(object, type)) {
      raise_cast_error(object, Bound<T>::cell().name);
      return false;
    }
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    if (!(Mutable ? borrow_exclusive(instance->borrow) : borrow_shared(instance->borrow))) return false;
    Py_INCREF(object);
    instance_ = instance;
    return true;
  }
  void release() {
    if (instance_ == nullptr) return;
    if (Mutable)
      instance_->borrow.store(0, std::memory_order_release);
    else
      instance_->borrow.fetch_sub(1, std::memory_order_release);
    Py_DECREF(reinterpret_cast<PyObject*>(instance_));
    instance_ = nullptr;
  }
  std::conditional_t<Mutable, T&, const T&> get() const { return instance_->value; }

 private:
  Instance<T>* instance_ = nullptr;
};

// Moves a native value into a new instance of its class.
template <BoundClass T>
PyObject* into_python(T value) {
  PyTypeObject* type = type_object<T>();
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc != nullptr ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (object == nullptr) return ensure_error();
  auto* instance = reinterpret_cast<Instance<T>*>(object);
  new (&instance->value) T(std::move(value));
  new (&instance->borrow) std::atomic<Py_ssize_t>(0);
  return object;
}

}  // namespace nv::py

// Makes a class usable as an argument or result in other binding files: one line in a header
// those files include, e.g. NV_PY_DECLARE_CLASS(nv::TimeSpan). A class used only in its own
// file needs no declaration (NV_PY_CLASS declares it).
#define NV_PY_DECLARE_CLASS(T)       \
  namespace nv::py {                 \
  TypeCell& class_cell(ClassTag<T>); \
  }

#define NV_PY_CONCAT_INNER(a, b) a##b
#define NV_PY_CONCAT(a, b) NV_PY_CONCAT_INNER(a, b)

// The whole binding of one class: declares it, defines its cell and places it in a submodule
// (the submodule's builder adds its classes in the order of its class list, see add_classes).
// Used at file scope; the block that follows is the description, a function of namespace nv::py
// (names of nv::py and nv need no qualification) that returns the class builder:
//
//   NV_PY_CLASS(nv::TimeSpan, "TimeSpan", "time") {
//     return Class<TimeSpan>("A signed duration.")
//         .init({"days", "nanoseconds"}, [](std::int64_t d, std::int64_t ns) { return TimeSpan{d, ns}; })
//         .readonly_field<&TimeSpan::days>("days", "Whole days.");
//   }
//
// The module is "norvane." followed by the submodule; NV_PY_CLASS_IN names another one.
#define NV_PY_CLASS(T, class_name, submodule) NV_PY_CLASS_IN(T, class_name, submodule, "norvane." submodule)

#define NV_PY_CLASS_IN(T, class_name, submodule, module_name)                                                     \
  NV_PY_DECLARE_CLASS(T)                                                                                          \
  namespace nv::py {                                                                                              \
  static ClassDef* NV_PY_CONCAT(describe_class_, __LINE__)();                                                     \
  }                                                                                                               \
  ::nv::py::TypeCell& nv::py::class_cell(ClassTag<T>) {                                                           \
    static TypeCell cell{&NV_PY_CONCAT(describe_class_, __LINE__), class_name, submodule, module_name};           \
    return cell;                                                                                                  \
  }                                                                                                               \
  static const ::nv::py::ClassRegistration NV_PY_CONCAT(nv_py_class_registration_,                                \
                                                        __LINE__){::nv::py::class_cell(::nv::py::ClassTag<T>{})}; \
  ::nv::py::ClassDef* nv::py::NV_PY_CONCAT(describe_class_, __LINE__)()
