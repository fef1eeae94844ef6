// Trampolines from Python calls to C++ lambdas: bind the arguments, convert each one (naming the
// argument in a TypeError), borrow `self`, call, convert the result, and keep C++ exceptions
// from crossing into the interpreter.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bindings/core/args.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"

#include <fmt/format.h>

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

// Holds one converted argument for the duration of a call. An omitted argument (nullptr) takes
// the parameter's default; registration has checked that the default fits the parameter.
template <class A, class Enable = void>
struct ArgLoader {
  using D = std::remove_cvref_t<A>;
  D value{};
  bool load(PyObject* object) {
    if (object == nullptr) return raise_panic("an omitted argument needs a default"), false;
    return FromPy<D>::load(object, value);
  }
  bool load(PyObject* object, const Param& param) {
    if (object == Py_None && param.none_gives_default) object = nullptr;
    if (object != nullptr) return load_argument(object, value, param);
    if (param.default_value != nullptr) {
      if constexpr (std::is_copy_constructible_v<D>) {
        value = *static_cast<const D*>(param.default_value.get());
        return true;
      }
    } else if constexpr (requires { value.reset(); }) {
      value.reset();
      return true;
    }
    return raise_panic(fmt::format("the default of '{}' does not fit its parameter", param.name)), false;
  }
  D&& get() { return std::move(value); }
};

template <class A>
struct ArgLoader<A, std::enable_if_t<BoundClass<std::remove_cvref_t<A>> && std::is_reference_v<A>>> {
  using D = std::remove_cvref_t<A>;
  static constexpr bool is_mutable = !std::is_const_v<std::remove_reference_t<A>>;
  Borrowed<D, is_mutable> borrow;
  bool load(PyObject* object) { return borrow.load(object); }
  bool load(PyObject* object, const Param&) { return borrow.load(object); }
  decltype(auto) get() { return borrow.get(); }
};

// An optional instance of a bound class, borrowed for the call: `const T*` (shared borrow) or
// `T*` (exclusive) with `arg("x", none)`. Omitted or None gives nullptr, so the callable decides
// what a missing object means; anything else must be an instance (TypeError naming the argument).
template <class A>
struct ArgLoader<A, std::enable_if_t<std::is_pointer_v<A> && BoundClass<std::remove_cv_t<std::remove_pointer_t<A>>>>> {
  using D = std::remove_cv_t<std::remove_pointer_t<A>>;
  static constexpr bool is_mutable = !std::is_const_v<std::remove_pointer_t<A>>;
  Borrowed<D, is_mutable> borrow;
  bool present = false;
  bool load(PyObject* object) {
    if (object == nullptr || object == Py_None) return true;
    present = borrow.load(object);
    return present;
  }
  bool load(PyObject* object, const Param&) { return load(object); }
  A get() { return present ? &borrow.get() : nullptr; }
};

template <>
struct ArgLoader<PyObject*> {
  PyObject* value = nullptr;
  bool load(PyObject* object) {
    value = object;
    return true;
  }
  bool load(PyObject* object, const Param&) { return load(object); }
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
  ((ok = ok &&
         (std::get<I>(loaders).load(objects[I], sig.params[I]) || (wrap_argument_error(sig.params[I].name), false))),
   ...);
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
requires(!std::is_function_v<D>) struct Bind<P, D C::*> {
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

// Whether a list of `Names` parameter names fits callable F: one name per argument, `self`
// (the first parameter of a bound callable) excluded.
template <class F, std::size_t Names, bool Bound>
inline constexpr bool names_fit = fn_traits<F>::arity == Names + (Bound ? 1 : 0);

template <class A>
inline constexpr bool takes_default_value = !std::is_reference_v<A> || !BoundClass<std::remove_cvref_t<A>>;

template <class A>
constexpr bool takes_none_default() {
  using D = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<D, PyObject*>)
    return true;
  else if constexpr (std::is_pointer_v<D>)
    return BoundClass<std::remove_cv_t<std::remove_pointer_t<D>>>;
  else
    return !std::is_reference_v<A> && requires(D d) { d.reset(); };
}

// The faults of a signature a callable cannot take, found when the binding is registered (the
// braced lists were also counted when compiled): another number of names than arguments, a
// required parameter after an optional one, a default value of another type than its
// parameter, a None default for a parameter that cannot be empty. Empty when it fits.
template <class F, bool Bound>
std::string signature_fault(const Signature& sig) {
  using Args = typename fn_traits<F>::args;
  constexpr std::size_t arity = fn_traits<F>::arity;
  constexpr std::size_t skip = Bound ? 1 : 0;
  constexpr std::size_t count = arity >= skip ? arity - skip : 0;
  if (arity < skip || sig.params.size() != arity - skip) {
    std::string names;
    for (const Param& p : sig.params) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", p.name);
    const std::size_t arguments = arity < skip ? 0 : arity - skip;
    return fmt::format("`{}` names {} parameter{} ({}) for a callable of {} argument{}{}", sig.full_name,
                       sig.params.size(), sig.params.size() == 1 ? "" : "s", names, arguments,
                       arguments == 1 ? "" : "s", Bound ? " besides self" : "");
  }
  std::string fault;
  bool optional_seen = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using A = std::tuple_element_t<K + skip, Args>;
      const Param& p = sig.params[K];
      if (!fault.empty()) return;
      if (p.max_length != 0 && !LengthBound<std::remove_cvref_t<A>>::value) {
        fault = fmt::format("`{}`: '{}' is bounded but is neither a list nor a text", sig.full_name, p.name);
        return;
      }
      if (!p.has_default) {
        // A keyword-only parameter is never filled by position, so it may be required anywhere.
        if (optional_seen && !p.keyword_only)
          fault =
              fmt::format("`{}`: required parameter '{}' follows a parameter with a default", sig.full_name, p.name);
        return;
      }
      optional_seen = true;
      bool fits = false;
      if constexpr (takes_default_value<A>) {
        fits =
            p.default_value != nullptr ? p.default_type == &type_tag<std::remove_cvref_t<A>> : takes_none_default<A>();
      }
      if (!fits)
        fault = fmt::format("`{}`: the default of '{}' ({}) does not fit its parameter's type", sig.full_name, p.name,
                            p.default_text);
    };
    (check(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<count>{});
  return fault;
}

// The lock policy of a binding: `release_gil` as its last argument runs the callable with the
// interpreter lock released (its arguments are converted before and its result after, with the
// lock held; borrows of `self` and of the arguments stay held meanwhile). `interruptible_call`
// does the same through `interruptible`, so Ctrl-C stops the call: the callable's loops see
// parallel::stop_requested(), and the pending KeyboardInterrupt reaches the caller.
struct HoldGil {};
struct ReleaseGil {};
struct InterruptibleCall {};

template <class F, class Call = decltype(&F::operator())>
struct WithoutGil;
template <class F, class C, class R, class... A>
struct WithoutGil<F, R (C::*)(A...) const> {
  static_assert(!(std::is_same_v<std::remove_cvref_t<A>, PyObject*> || ...) && !std::is_same_v<R, PyObject*>,
                "a callable that runs without the interpreter lock cannot take or make Python objects");
  F fn;
  R operator()(A... a) const {
    return without_gil([&]() -> R { return fn(std::forward<A>(a)...); });
  }
};
template <class F, class C, class R, class... A>
struct WithoutGil<F, R (C::*)(A...)> : WithoutGil<F, R (C::*)(A...) const> {};

// The result is the callable's, or PythonErrorSet when a signal handler raised meanwhile (a
// callable's own std::expected result nests inside and converts as it would alone).
template <class F, class Call = decltype(&F::operator())>
struct Interrupting;
template <class F, class C, class R, class... A>
struct Interrupting<F, R (C::*)(A...) const> {
  static_assert(!(std::is_same_v<std::remove_cvref_t<A>, PyObject*> || ...) && !std::is_same_v<R, PyObject*>,
                "a callable that runs without the interpreter lock cannot take or make Python objects");
  F fn;
  auto operator()(A... a) const {
    return interruptible([&]() -> R { return fn(std::forward<A>(a)...); });
  }
};
template <class F, class C, class R, class... A>
struct Interrupting<F, R (C::*)(A...)> : Interrupting<F, R (C::*)(A...) const> {};

template <class F, class Policy>
auto with_policy(F fn, Policy) {
  static_assert(std::is_same_v<Policy, HoldGil> || std::is_same_v<Policy, ReleaseGil> ||
                    std::is_same_v<Policy, InterruptibleCall>,
                "the last argument is release_gil or interruptible_call");
  if constexpr (std::is_same_v<Policy, ReleaseGil>) {
    return WithoutGil<F>{std::move(fn)};
  } else if constexpr (std::is_same_v<Policy, InterruptibleCall>) {
    return Interrupting<F>{std::move(fn)};
  } else {
    return fn;
  }
}

// Fields reached through a path of member pointers (`&Satellite::physical_properties,
// &SatellitePhysicalProperties::mass`).
template <class M>
struct MemberOf;
template <class C, class D>
struct MemberOf<D C::*> {
  using owner = C;
  using type = D;
};

template <auto First, auto... Rest>
struct PathOf {
  using owner = typename MemberOf<decltype(First)>::owner;
  template <class C>
  static auto& at(C& object) {
    if constexpr (sizeof...(Rest) == 0)
      return object.*First;
    else
      return PathOf<Rest...>::at(object.*First);
  }
  using type = std::remove_cvref_t<decltype(at(std::declval<owner&>()))>;
};

template <auto... Path>
struct ReadPath {
  using P = PathOf<Path...>;
  const typename P::type& operator()(const typename P::owner& self) const { return P::at(self); }
};
template <auto... Path>
struct AssignPath {
  using P = PathOf<Path...>;
  void operator()(typename P::owner& self, typename P::type value) const { P::at(self) = std::move(value); }
};

// A member reached through fields of the bound record: every pointer of `Path` but the last is
// a field followed from `self`, the last a member function called with the arguments
// (`CallThrough<&Filter::core, &Core::set_window>` calls `filter.core.set_window(value)`). A
// const member function borrows `self` shared, any other exclusively.
template <auto First, auto... Rest>
struct Walk {
  using owner = typename MemberOf<decltype(First)>::owner;
  template <class Object>
  static auto& to_last(Object& object) {
    if constexpr (sizeof...(Rest) == 0)
      return object;
    else
      return Walk<Rest...>::to_last(object.*First);
  }
  static constexpr auto last() {
    if constexpr (sizeof...(Rest) == 0)
      return First;
    else
      return Walk<Rest...>::last();
  }
};

template <class Pointer, auto... Path>
struct CallThroughOf;
template <class C, class R, class... A, auto... Path>
struct CallThroughOf<R (C::*)(A...) const, Path...> {
  using Owner = typename Walk<Path...>::owner;
  R operator()(const Owner& self, A... a) const {
    return (Walk<Path...>::to_last(self).*Walk<Path...>::last())(std::forward<A>(a)...);
  }
};
template <class C, class R, class... A, auto... Path>
struct CallThroughOf<R (C::*)(A...), Path...> {
  using Owner = typename Walk<Path...>::owner;
  R operator()(Owner& self, A... a) const {
    return (Walk<Path...>::to_last(self).*Walk<Path...>::last())(std::forward<A>(a)...);
  }
};
template <auto... Path>
using CallThrough = CallThroughOf<decltype(Walk<Path...>::last()), Path...>;

// One field of every record of a list member, as a list: the columnar view of the records
// (`ColumnOf<&Report::events, &Event::epoch>`), one crossing of the binding instead of a record
// object per element.
template <auto Records, auto... Field>
struct ColumnOf {
  using Owner = typename MemberOf<decltype(Records)>::owner;
  using Record = typename PathOf<Field...>::owner;
  using Value = typename PathOf<Field...>::type;
  std::vector<Value> operator()(const Owner& self) const {
    const auto& records = self.*Records;
    std::vector<Value> out;
    out.reserve(records.size());
    for (const Record& record : records) out.push_back(PathOf<Field...>::at(record));
    return out;
  }
};

// The copy builder of a field: a copy of self (through `clone()` where the type has one, so a
// record with working memory copies as its own code says) with the field set.
template <auto P, class V>
struct WithField {
  using T = typename MemberOf<decltype(P)>::owner;
  T operator()(const T& self, V value) const {
    T copy = [&] {
      if constexpr (requires { self.clone(); })
        return self.clone();
      else
        return T(self);
    }();
    copy.*P = std::move(value);
    return copy;
  }
};

// A free call: every lambda parameter is a Python argument.
template <class F>
PyObject* call_free(PyObject* args, PyObject* kwargs) {
  using traits = fn_traits<F>;
  using ArgsTuple = typename traits::args;
  constexpr std::size_t n = traits::arity;
  const Signature& sig = *Registered<F>::signature;
  PyObject* objects[n == 0 ? 1 : n];
  if (!bind_arguments(sig, args, kwargs, std::span<PyObject*>(objects, n))) return nullptr;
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
  if (!bind_arguments(sig, args, kwargs, std::span<PyObject*>(objects, n))) return nullptr;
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
  return guarded([&] { return detail::call_free<F>(args, kwargs); }, &detail::Registered<F>::signature->full_name);
}
template <class F>
PyObject* free_entry_noargs(PyObject*, PyObject*) {
  return guarded([&] { return detail::call_free<F>(nullptr, nullptr); }, &detail::Registered<F>::signature->full_name);
}
template <class F>
PyObject* bound_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return detail::call_bound<F>(self, args, kwargs); },
                 &detail::Registered<F>::signature->full_name);
}
template <class F>
PyObject* bound_entry_noargs(PyObject* self, PyObject*) {
  return guarded([&] { return detail::call_bound<F>(self, nullptr, nullptr); },
                 &detail::Registered<F>::signature->full_name);
}

inline constexpr detail::ReleaseGil release_gil{};
inline constexpr detail::InterruptibleCall interruptible_call{};
using detail::HoldGil;

namespace detail {

template <class F>
PyMethodDef* make_function(const char* name, std::span<const Param> params, F fn, const char* doc) {
  static_assert(std::is_class_v<F>, "pass a lambda, or the function pointer as a template argument");
  Signature sig(std::string(name) + "()", params);
  std::string head = sig.text_signature(name, nullptr);
  std::string fault = signature_fault<F, false>(sig);
  if (fault.empty()) fault = Registered<F>::set(std::move(sig), std::move(fn));
  if (!fault.empty()) return raise_panic(fault), nullptr;
  auto* def = new PyMethodDef[1];
  def->ml_name = name;
  if (params.empty()) {
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry_noargs<F>));
    def->ml_flags = METH_NOARGS;
  } else {
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&free_entry<F>));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
  }
  def->ml_doc = make_doc(head, doc);
  return def;
}

}  // namespace detail

// A module function: `function("get_era", {"epoch"}, [](const ModifiedJulianDate& e) {...}, "doc")`,
// or `function<&free_fn>("name", {"a"}, "doc")` for a plain forwarder; `release_gil` as the last
// argument runs it with the interpreter lock released, `interruptible_call` also lets Ctrl-C stop it. The record lives
// for the process; register it with add_function. A braced list of names that does not fit the callable does not
// compile; a RuntimeParams list that does not fit, or a callable bound twice, gives nullptr with
// PanicException set naming the binding (add_function then fails, and so does the import).
template <class F, std::size_t N, class Policy = HoldGil>
PyMethodDef* function(const char* name, const Param (&params)[N], F fn, const char* doc, Policy policy = {}) {
  static_assert(detail::names_fit<F, N, false>, "one parameter name per argument of the function");
  return detail::make_function(name, params, detail::with_policy(std::move(fn), policy), doc);
}
template <class F, class Policy = HoldGil>
PyMethodDef* function(const char* name, NoParams, F fn, const char* doc, Policy policy = {}) {
  static_assert(detail::names_fit<F, 0, false>, "a function without parameter names takes no argument");
  return detail::make_function(name, {}, detail::with_policy(std::move(fn), policy), doc);
}
template <class F, class Policy = HoldGil>
PyMethodDef* function(const char* name, const RuntimeParams& params, F fn, const char* doc, Policy policy = {}) {
  return detail::make_function(name, params.list(), detail::with_policy(std::move(fn), policy), doc);
}
template <auto P, std::size_t N, class Policy = HoldGil>
PyMethodDef* function(const char* name, const Param (&params)[N], const char* doc, Policy policy = {}) {
  return function(name, params, detail::Bind<P>{}, doc, policy);
}
template <auto P, class Policy = HoldGil>
PyMethodDef* function(const char* name, NoParams, const char* doc, Policy policy = {}) {
  return function(name, NoParams{}, detail::Bind<P>{}, doc, policy);
}

}  // namespace nv::py
