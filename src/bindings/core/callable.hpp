// Trampolines from Python calls to C++ lambdas: bind the arguments, convert each one (naming the
// argument in a TypeError), borrow `self`, call, convert the result, and keep C++ exceptions
// from crossing into the interpreter.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "bindings/core/args.hpp"
#include "bindings/core/convert.hpp"

namespace nv::py {

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};

// "`Probe.b()` binds the callable already bound as `Probe.a()` ..." (the duplicate-binding fault).
std::string duplicate_binding_text(const std::string& first, const std::string& second);

// Holds one converted argument for the duration of a call.
template <class A, class Enable = void>
struct ArgLoader {
  using D = std::remove_cvref_t<A>;
  D value{};
  bool load(PyObject* object) {
    if (object == nullptr) {
      if constexpr (requires { value.reset(); }) {
        return true;
      } else {
        raise_panic("an optional parameter needs a std::optional type");
        return false;
      }
    }
    return FromPy<D>::load(object, value);
  }
  D&& get() { return std::move(value); }
};

template <class A>
struct ArgLoader<A, std::enable_if_t<BoundClass<std::remove_cvref_t<A>> && std::is_reference_v<A>>> {
  using D = std::remove_cvref_t<A>;
  static constexpr bool is_mutable = !std::is_const_v<std::remove_reference_t<A>>;
  Borrowed<D, is_mutable> borrow;
  bool load(PyObject* object) { return borrow.load(object); }
  decltype(auto) get() { return borrow.get(); }
};

template <>
struct ArgLoader<PyObject*> {
  PyObject* value = nullptr;
  bool load(PyObject* object) {
    value = object;
    return true;
  }
  PyObject* get() { return value; }
};

template <class R, class Call>
PyObject* invoke_and_convert(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  } else {
    return to_python(call());
  }
}

// Loads every argument of `Args` from objects[0..n), wrapping type errors with the names.
template <class Tuple, std::size_t... I>
bool load_all(Tuple& loaders, PyObject** objects, const Signature& sig, std::index_sequence<I...>) {
  bool ok = true;
  ((ok = ok && (std::get<I>(loaders).load(objects[I]) || (wrap_argument_error(sig.params[I].name), false))), ...);
  return ok;
}

template <class... A>
using Loaders = std::tuple<ArgLoader<A>...>;

template <class Tuple>
struct LoadersOf;
template <class... A>
struct LoadersOf<std::tuple<A...>> {
  using type = Loaders<A...>;
};

template <class Tuple>
struct TailOf;
template <class H, class... T>
struct TailOf<std::tuple<H, T...>> {
  using type = std::tuple<T...>;
};

// Storage of one registered callable: its signature and the callable itself. The trampolines
// are keyed by the callable's type, so a type takes one signature for the process: a second
// registration is refused (it would silently rebind the first one's name and arguments).
template <class F>
struct Registered {
  static inline Signature* signature = nullptr;
  static inline F* function = nullptr;
  // An empty text on success, else the fault to report.
  [[nodiscard]] static std::string set(Signature sig, F fn) {
    if (signature != nullptr) return duplicate_binding_text(signature->full_name, sig.full_name);
    signature = new Signature(std::move(sig));
    function = new F(std::move(fn));
    return {};
  }
};

// The callables of the pointer forms: one type per pointer, with a plain call operator whose
// first parameter is `self` for members (`const T&` for const members and fields, `T&` else).
template <auto P, class Pointer = decltype(P)>
struct Bind;
template <auto P, class C, class R, class... A>
struct Bind<P, R (C::*)(A...) const> {
  R operator()(const C& self, A... a) const { return (self.*P)(std::forward<A>(a)...); }
};
template <auto P, class C, class R, class... A>
struct Bind<P, R (C::*)(A...) const noexcept> : Bind<P, R (C::*)(A...) const> {};
template <auto P, class C, class R, class... A>
struct Bind<P, R (C::*)(A...)> {
  R operator()(C& self, A... a) const { return (self.*P)(std::forward<A>(a)...); }
};
template <auto P, class C, class R, class... A>
struct Bind<P, R (C::*)(A...) noexcept> : Bind<P, R (C::*)(A...)> {};
template <auto P, class R, class... A>
struct Bind<P, R (*)(A...)> {
  R operator()(A... a) const { return P(std::forward<A>(a)...); }
};
template <auto P, class R, class... A>
struct Bind<P, R (*)(A...) noexcept> : Bind<P, R (*)(A...)> {};
template <auto P, class C, class D>
  requires(!std::is_function_v<D>)
struct Bind<P, D C::*> {
  const D& operator()(const C& self) const { return self.*P; }
};

// A pointer form in one role (a slot id, or a property role below): a pointer may back one
// method and any number of slots and properties, each role a type of its own with its own
// signature (a setter's holds the name its value is reported under).
template <class F, int Role>
struct As : F {};
inline constexpr int GetterRole = -1;
inline constexpr int SetterRole = -2;

// The setter of a field: assigns the converted value.
template <auto P, class Pointer = decltype(P)>
struct AssignField;
template <auto P, class C, class D>
struct AssignField<P, D C::*> {
  void operator()(C& self, D value) const { self.*P = std::move(value); }
};

// What `.setter<P>` binds: a field is assigned, a member function is called with the value.
template <auto P>
using SetterOf = std::conditional_t<std::is_member_object_pointer_v<decltype(P)>, AssignField<P>, Bind<P>>;

// A free call: every lambda parameter is a Python argument.
template <class F>
PyObject* call_free(PyObject* args, PyObject* kwargs) {
  using traits = fn_traits<F>;
  using ArgsTuple = typename traits::args;
  constexpr std::size_t n = traits::arity;
  const Signature& sig = *Registered<F>::signature;
  PyObject* objects[n == 0 ? 1 : n];
  if (!bind_arguments(sig, args, kwargs, objects)) return nullptr;
  typename LoadersOf<ArgsTuple>::type loaders;
  if (!load_all(loaders, objects, sig, std::make_index_sequence<n>{})) return nullptr;
  return invoke_and_convert<typename traits::result>([&]() -> decltype(auto) {
    return std::apply([](auto&... l) -> decltype(auto) { return (*Registered<F>::function)(l.get()...); }, loaders);
  });
}

// A bound call: the first lambda parameter is `self` (const T& shared, T& exclusive, or PyObject*).
template <class F>
PyObject* call_bound(PyObject* self, PyObject* args, PyObject* kwargs) {
  using traits = fn_traits<F>;
  using Rest = typename TailOf<typename traits::args>::type;
  using Self = std::tuple_element_t<0, typename traits::args>;
  constexpr std::size_t n = traits::arity - 1;
  const Signature& sig = *Registered<F>::signature;
  PyObject* objects[n == 0 ? 1 : n];
  if (!bind_arguments(sig, args, kwargs, objects)) return nullptr;
  typename LoadersOf<Rest>::type loaders;
  if (!load_all(loaders, objects, sig, std::make_index_sequence<n>{})) return nullptr;
  ArgLoader<Self> self_loader;
  if (!self_loader.load(self)) return nullptr;
  return invoke_and_convert<typename traits::result>([&]() -> decltype(auto) {
    return std::apply(
        [&](auto&... l) -> decltype(auto) { return (*Registered<F>::function)(self_loader.get(), l.get()...); },
        loaders);
  });
}

}  // namespace detail

// PyCFunction-shaped entry points, one instantiation per lambda.
template <class F>
PyObject* free_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return detail::call_free<F>(args, kwargs); });
}
template <class F>
PyObject* free_entry_noargs(PyObject*, PyObject*) {
  return guarded([&] { return detail::call_free<F>(nullptr, nullptr); });
}
template <class F>
PyObject* bound_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return detail::call_bound<F>(self, args, kwargs); });
}
template <class F>
PyObject* bound_entry_noargs(PyObject* self, PyObject*) {
  return guarded([&] { return detail::call_bound<F>(self, nullptr, nullptr); });
}

// A module function: `function("get_era", {"epoch"}, [](const ModifiedJulianDate& e) {...}, "doc")`,
// or `function<&free_fn>("name", {"a"}, "doc")` for a plain forwarder. The record lives for the
// process; register it with add_function. A callable bound twice gives nullptr with
// PanicException set (add_function then fails, and so does the import).
template <class F>
PyMethodDef* function(const char* name, std::initializer_list<Param> params, F fn, const char* doc) {
  static_assert(std::is_class_v<F>, "pass a lambda, or the function pointer as a template argument");
  Signature sig(std::string(name) + "()", params);
  std::string head = sig.text_signature(name, nullptr);
  std::string fault = detail::Registered<F>::set(std::move(sig), std::move(fn));
  if (!fault.empty()) return raise_panic(fault), nullptr;
  auto* def = new PyMethodDef[1];
  def->ml_name = name;
  if (params.size() == 0) {
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry_noargs<F>));
    def->ml_flags = METH_NOARGS;
  } else {
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry<F>));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
  }
  def->ml_doc = make_doc(head, doc);
  return def;
}
template <auto P>
PyMethodDef* function(const char* name, std::initializer_list<Param> params, const char* doc) {
  return function(name, params, detail::Bind<P>{}, doc);
}

}  // namespace nv::py
