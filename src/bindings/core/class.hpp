// Declaring a Python class in one block:
//
//   ClassDef* describe_time_span() {
//     return Class<TimeSpan>("TimeSpan", "norvane.time", "A signed duration.")
//         .init({"days", "nanoseconds"}, [](std::int64_t d, std::int64_t ns) { return TimeSpan(d, ns); })
//         .getter("days", [](const TimeSpan& s) { return s.days(); }, "Whole days.")
//         .method("to_seconds", {}, [](const TimeSpan& s) { return s.to_seconds(); }, "Seconds as a float.")
//         .repr([](const TimeSpan& s) { return ...; })
//         .equality()
//         .build();
//   }
//   NV_PY_DEFINE_CLASS(nv::TimeSpan, "TimeSpan", describe_time_span)
//
// Lambdas only (each lambda type gets its own trampoline). `self` is the first parameter:
// `const T&` takes a shared borrow, `T&` an exclusive one, `PyObject*` the raw object.
// Results: plain values, records of bound classes, std::optional, std::vector, tuples,
// std::expected<V, E> (E's display text becomes the exception), or PyObject* (new reference).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bindings/core/callable.hpp"

namespace nv::py {

struct ClassDef {
  const char* name;
  const char* module;
  std::string doc;
  bool has_doc = true;
  int basicsize = 0;
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  struct Property {
    getter get = nullptr;
    setter set = nullptr;
    const char* doc = nullptr;
  };
  std::vector<std::pair<std::string, Property>> properties;
  std::vector<std::pair<const char*, PyObject* (*)()>> class_attributes;
  bool has_new = false;

  Property& property(const char* name);
};

// Creates the type object from a description (the creator of every class).
PyTypeObject* create_type(ClassDef& def);

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*);
int refuse_delete(const char* name);

template <class T>
class Class {
 public:
  Class(const char* name, const char* module, const char* doc) : def_(new ClassDef) {
    def_->name = name;
    def_->module = module;
    def_->has_doc = doc != nullptr;
    def_->doc = doc != nullptr ? doc : "";
    def_->basicsize = static_cast<int>(sizeof(Instance<T>));
    slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc));
  }

  // The constructor: a lambda returning T or std::expected<T, E>.
  template <class F>
  Class& init(std::initializer_list<Param> params, F fn) {
    Signature sig(std::string(def_->name) + ".__new__()", params);
    def_->doc = sig.text_signature(def_->name, nullptr) + "\n--\n\n" + def_->doc;
    detail::Registered<F>::set(std::move(sig), std::move(fn));
    def_->has_new = true;
    return slot(Py_tp_new, reinterpret_cast<void*>(&new_entry<F>));
  }

  template <class F>
  Class& method(const char* name, std::initializer_list<Param> params, F fn, const char* doc) {
    return add_method<true>(name, params, std::move(fn), doc, 0, "$self");
  }
  template <class F>
  Class& staticmethod(const char* name, std::initializer_list<Param> params, F fn, const char* doc) {
    return add_method<false>(name, params, std::move(fn), doc, METH_STATIC, nullptr);
  }
  // Class methods ignore the class object: the lambda takes only the arguments.
  template <class F>
  Class& classmethod(const char* name, std::initializer_list<Param> params, F fn, const char* doc) {
    return add_method<false>(name, params, std::move(fn), doc, METH_CLASS, "$cls");
  }

  template <class F>
  Class& getter(const char* name, F fn, const char* doc) {
    static_assert(std::is_class_v<F>, "pass a lambda");
    detail::Registered<F>::set(Signature(name, {}), std::move(fn));
    auto& p = def_->property(name);
    p.get = &get_entry<F>;
    p.doc = doc;
    return *this;
  }
  // The lambda takes (T&, value) and returns void or std::expected<void, E>.
  template <class F>
  Class& setter(const char* name, F fn) {
    static_assert(std::is_class_v<F>, "pass a lambda");
    detail::Registered<F>::set(Signature(name, {}), std::move(fn));
    def_->property(name).set = &set_entry<F>;
    return *this;
  }

  template <class F>
  Class& repr(F fn) {
    detail::Registered<F>::set(Signature("__repr__", {}), std::move(fn));
    return slot(Py_tp_repr, reinterpret_cast<void*>(&text_entry<F>));
  }
  template <class F>
  Class& str(F fn) {
    detail::Registered<F>::set(Signature("__str__", {}), std::move(fn));
    return slot(Py_tp_str, reinterpret_cast<void*>(&text_entry<F>));
  }
  // The equality family: == and != field by field through operator==; orderings unsupported.
  Class& equality() { return slot(Py_tp_richcompare, reinterpret_cast<void*>(&equality_entry)); }
  // Any other family: fn(const T&, const T&, int op) -> std::optional<bool> (nullopt: NotImplemented).
  template <class F>
  Class& richcompare(F fn) {
    detail::Registered<F>::set(Signature("__richcmp__", {}), std::move(fn));
    return slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<F>));
  }
  // fn(const T&) -> an integer; -1 is given as -2.
  template <class F>
  Class& hash(F fn) {
    detail::Registered<F>::set(Signature("__hash__", {}), std::move(fn));
    return slot(Py_tp_hash, reinterpret_cast<void*>(&hash_entry<F>));
  }
  template <class F>
  Class& len(F fn) {
    detail::Registered<F>::set(Signature("__len__", {}), std::move(fn));
    return slot(Py_mp_length, reinterpret_cast<void*>(&len_entry<F>));
  }
  // fn() -> a value; set on the type after it is created (enum members, class constants).
  template <class F>
  Class& class_attribute(const char* name, F fn) {
    detail::Registered<F>::set(Signature(name, {}), std::move(fn));
    def_->class_attributes.emplace_back(name, &attribute_entry<F>);
    return *this;
  }
  // Raw slot for what the helpers above do not cover (number protocol, item access, iteration).
  Class& slot(int id, void* fn) {
    for (auto& s : def_->slots)
      if (s.slot == id) {
        s.pfunc = fn;
        return *this;
      }
    def_->slots.push_back({id, fn});
    return *this;
  }

  ClassDef* build() { return def_; }

 private:
  // Bound: the lambda's first parameter is `self`; otherwise every parameter is an argument
  // (only the matching trampolines are instantiated, so argument-less static and class methods
  // compile).
  template <bool Bound, class F>
  Class& add_method(const char* name, std::initializer_list<Param> params, F fn, const char* doc, int flags,
                    const char* self_marker) {
    static_assert(std::is_class_v<F>, "pass a lambda");
    Signature sig(std::string(def_->name) + "." + name + "()", params);
    std::string head = sig.text_signature(name, self_marker);
    detail::Registered<F>::set(std::move(sig), std::move(fn));
    PyMethodDef m{};
    m.ml_name = name;
    m.ml_doc = make_doc(head, doc);
    bool noargs = params.size() == 0;
    if constexpr (Bound) {
      m.ml_meth = noargs ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_entry_noargs<F>))
                         : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_entry<F>));
    } else {
      m.ml_meth = noargs ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry_noargs<F>))
                         : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry<F>));
    }
    m.ml_flags = flags | (noargs ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS));
    def_->methods.push_back(m);
    return *this;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Instance<T>*>(self)->value.~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }

  template <class F>
  static PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      using traits = detail::fn_traits<F>;
      constexpr std::size_t n = traits::arity;
      const Signature& sig = *detail::Registered<F>::signature;
      PyObject* objects[n == 0 ? 1 : n];
      if (!bind_arguments(sig, args, kwargs, objects)) return nullptr;
      typename detail::LoadersOf<typename traits::args>::type loaders;
      if (!detail::load_all(loaders, objects, sig, std::make_index_sequence<n>{})) return nullptr;
      auto made = std::apply([](auto&... l) { return (*detail::Registered<F>::function)(l.get()...); }, loaders);
      using Made = decltype(made);
      if constexpr (std::is_same_v<Made, T>) {
        return into_python<T>(std::move(made));
      } else {
        if (!made) return raise_error(made.error());
        return into_python<T>(std::move(*made));
      }
    });
  }

  template <class F>
  static PyObject* get_entry(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
      using Self = std::tuple_element_t<0, typename detail::fn_traits<F>::args>;
      detail::ArgLoader<Self> loader;
      if (!loader.load(self)) return nullptr;
      return to_python((*detail::Registered<F>::function)(loader.get()));
    });
  }

  template <class F>
  static int set_entry(PyObject* self, PyObject* value, void*) {
    return guarded([&]() -> int {
      if (value == nullptr) return refuse_delete(nullptr);
      using Args = typename detail::fn_traits<F>::args;
      using Self = std::tuple_element_t<0, Args>;
      using Value = std::tuple_element_t<1, Args>;
      detail::ArgLoader<Value> value_loader;
      if (!value_loader.load(value)) return -1;
      detail::ArgLoader<Self> self_loader;
      if (!self_loader.load(self)) return -1;
      using R = typename detail::fn_traits<F>::result;
      if constexpr (std::is_void_v<R>) {
        (*detail::Registered<F>::function)(self_loader.get(), value_loader.get());
        return PyErr_Occurred() ? -1 : 0;
      } else {
        auto result = (*detail::Registered<F>::function)(self_loader.get(), value_loader.get());
        if (!result) {
          raise_error(result.error());
          return -1;
        }
        return 0;
      }
    });
  }

  template <class F>
  static PyObject* text_entry(PyObject* self) {
    return guarded([&]() -> PyObject* {
      using Self = std::tuple_element_t<0, typename detail::fn_traits<F>::args>;
      detail::ArgLoader<Self> loader;
      if (!loader.load(self)) return nullptr;
      return to_python((*detail::Registered<F>::function)(loader.get()));
    });
  }

  static PyObject* equality_entry(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
      T* left = value_if<T>(a);
      T* right = value_if<T>(b);
      if (left == nullptr || right == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
      if (refuse_if_mutably_borrowed<T>(a) || refuse_if_mutably_borrowed<T>(b)) return nullptr;
      bool equal = *left == *right;
      return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
    });
  }

  template <class F>
  static PyObject* richcompare_entry(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
      T* left = value_if<T>(a);
      T* right = value_if<T>(b);
      if (left == nullptr || right == nullptr) Py_RETURN_NOTIMPLEMENTED;
      if (refuse_if_mutably_borrowed<T>(a) || refuse_if_mutably_borrowed<T>(b)) return nullptr;
      std::optional<bool> answer = (*detail::Registered<F>::function)(*left, *right, op);
      if (!answer) Py_RETURN_NOTIMPLEMENTED;
      return PyBool_FromLong(*answer ? 1 : 0);
    });
  }

  template <class F>
  static Py_hash_t hash_entry(PyObject* self) {
    return guarded([&]() -> Py_hash_t {
      T* value = value_if<T>(self);
      if (value == nullptr || refuse_if_mutably_borrowed<T>(self)) return -1;
      auto h = static_cast<Py_hash_t>((*detail::Registered<F>::function)(*value));
      return h == -1 ? -2 : h;
    });
  }

  template <class F>
  static Py_ssize_t len_entry(PyObject* self) {
    return guarded([&]() -> Py_ssize_t {
      detail::ArgLoader<const T&> loader;
      if (!loader.load(self)) return -1;
      return static_cast<Py_ssize_t>((*detail::Registered<F>::function)(loader.get()));
    });
  }

  template <class F>
  static PyObject* attribute_entry() {
    return guarded([&]() -> PyObject* { return to_python((*detail::Registered<F>::function)()); });
  }

  ClassDef* def_;
};

}  // namespace nv::py
