// Instances of the bound classes: the object header, the native value, then its borrow counter
// (0 free, n > 0 shared borrows, -1 one exclusive borrow; borrows are never waited for).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/core/errors.hpp"
#include "bindings/core/python.hpp"

namespace nv::py {

struct ClassDef;

// The lazily created type object of one class, filled once per process.
struct TypeCell {
  ClassDef* (*describe)();
  ClassDef* def = nullptr;  // the description, made once
  std::atomic<PyTypeObject*> type{nullptr};
  std::atomic<bool> attributes_filled{false};
  std::mutex filling_mutex;
  std::vector<std::thread::id> threads_filling;
  const char* name = nullptr;
};

// The type object of a cell (created and completed on first use), or nullptr with the error set.
PyTypeObject* get_type(TypeCell& cell);

// Where the type object is needed outside registration: a failure is reported through the
// unraisable hook and becomes PanicException "failed to create type object for `{}`".
PyTypeObject* require_type(TypeCell& cell, const char* name);

// Declares that C++ type T has a Python class; the cell lives in the class's binding file.
template <class T>
struct Bound;

template <class T>
concept BoundClass = requires { Bound<T>::cell(); };

template <class T>
struct Instance {
  PyObject ob_base;
  T value;
  std::atomic<Py_ssize_t> borrow;
};

template <BoundClass T>
PyTypeObject* type_object() {
  return require_type(Bound<T>::cell(), Bound<T>::name);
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
      raise_cast_error(object, Bound<T>::name);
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
    if (Mutable) instance_->borrow.store(0, std::memory_order_release);
    else instance_->borrow.fetch_sub(1, std::memory_order_release);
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

// In a header seen by every user of the class: NV_PY_DECLARE_CLASS(nv::TimeSpan)
#define NV_PY_DECLARE_CLASS(T)            \
  namespace nv::py {                      \
  template <>                             \
  struct Bound<T> {                       \
    static TypeCell& cell();              \
    static const char* const name;        \
  };                                      \
  }

// In the class's binding file, with `describe` a function returning its ClassDef*.
#define NV_PY_DEFINE_CLASS(T, class_name, describe)         \
  const char* const nv::py::Bound<T>::name = class_name;    \
  nv::py::TypeCell& nv::py::Bound<T>::cell() {              \
    static TypeCell cell{&describe};                        \
    return cell;                                            \
  }
