// Describing a Python class: one NV_PY_CLASS block per class (see instance.hpp), holding a
// chain of builder calls:
//
//   NV_PY_CLASS(nv::TimeSpan, "TimeSpan", "time") {
//     return Class<TimeSpan>("A signed duration.")
//         .init({"days", "nanoseconds"}, [](std::int64_t d, std::int64_t ns) { return TimeSpan{d, ns}; })
//         .getter<&TimeSpan::days>("days", "Whole days.")                      // a field
//         .method<&TimeSpan::in_seconds>("in_seconds", {}, "Length [s].")     // a const member function
//         .classmethod<&TimeSpan::from_seconds>("from_seconds", {"seconds"}, "Span from seconds.")
//         .str([](const TimeSpan& s) { return fmt::format("{}d {}ns", s.days, s.nanoseconds); })
//         .repr([](const TimeSpan& s) { return fmt::format("TimeSpan(days={}, nanoseconds={})", s.days, s.nanoseconds);
//         });
//   }
//
// Member pointers, function pointers and lambdas: each pointer or lambda type gets its own
// trampoline and takes one signature (a second binding of the same one stops the import).
// `self` is the first parameter of a lambda: `const T&` takes a shared borrow, `T&` an
// exclusive one, `PyObject*` the raw object; const member functions and fields borrow shared.
// Results: plain values, records of bound classes, std::optional, std::vector, tuples, Eigen
// vectors and matrices (eigen.hpp), std::expected<V, E> (E's display text becomes the
// exception), or PyObject* (new reference).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bindings/core/callable.hpp"
#include "core/finite_fields.hpp"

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
    std::optional<std::string> doc;       // a copy: the caller's text may be a temporary
    std::optional<std::string> alias_of;  // another property whose accessors this one shares
  };
  std::vector<std::pair<std::string, Property>> properties;
  std::vector<std::pair<const char*, PyObject* (*)()>> class_attributes;
  bool has_new = false;
  std::string failure;  // a binding fault found while describing; reported instead of a type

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
  // Name and module from the class's NV_PY_CLASS block.
  explicit Class(const char* doc) : Class(Bound<T>::cell().name, Bound<T>::cell().module, doc) {}

  // The constructor: a lambda returning T or std::expected<T, E>. Every member that takes
  // arguments comes in three forms of its parameter list: a braced list of names (checked
  // against the callable when compiled), `{}` for none, and RuntimeParams (checked when
  // registered). A trailing `release_gil` runs the callable with the interpreter lock released;
  // `interruptible_call` (methods and functions) also lets Ctrl-C stop it.
  template <class F, std::size_t N, class Policy = HoldGil>
  Class& init(const Param (&params)[N], F fn, Policy policy = {}) {
    static_assert(detail::names_fit<F, N, false>, "one parameter name per argument of the constructor");
    return add_init(params, detail::with_policy(std::move(fn), policy));
  }
  template <class F, class Policy = HoldGil>
  Class& init(NoParams, F fn, Policy policy = {}) {
    static_assert(detail::names_fit<F, 0, false>, "a constructor without parameter names takes no argument");
    return add_init({}, detail::with_policy(std::move(fn), policy));
  }
  template <class F, class Policy = HoldGil>
  Class& init(const RuntimeParams& params, F fn, Policy policy = {}) {
    return add_init(params.list(), detail::with_policy(std::move(fn), policy));
  }

  // The constructor from a static member or free function: `.init<&T::make>({"a", "b"})`.
  template <auto P, std::size_t N, class Policy = HoldGil>
  Class& init(const Param (&params)[N], Policy policy = {}) {
    return init(params, detail::Bind<P>{}, policy);
  }
  template <auto P, class Policy = HoldGil>
  Class& init(NoParams, Policy policy = {}) {
    return init(NoParams{}, detail::Bind<P>{}, policy);
  }

  template <class F, std::size_t N, class Policy = HoldGil>
  Class& method(const char* name, const Param (&params)[N], F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, N, true>, "one parameter name per argument of the method (self excluded)");
    return add_method<true>(name, params, detail::with_policy(std::move(fn), policy), doc, 0, "$self");
  }
  template <class F, class Policy = HoldGil>
  Class& method(const char* name, NoParams, F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, 0, true>, "a method without parameter names takes only self");
    return add_method<true>(name, {}, detail::with_policy(std::move(fn), policy), doc, 0, "$self");
  }
  template <class F, class Policy = HoldGil>
  Class& method(const char* name, const RuntimeParams& params, F fn, const char* doc, Policy policy = {}) {
    return add_method<true>(name, params.list(), detail::with_policy(std::move(fn), policy), doc, 0, "$self");
  }
  template <class F, std::size_t N, class Policy = HoldGil>
  Class& staticmethod(const char* name, const Param (&params)[N], F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, N, false>, "one parameter name per argument of the static method");
    return add_method<false>(name, params, detail::with_policy(std::move(fn), policy), doc, METH_STATIC, nullptr);
  }
  template <class F, class Policy = HoldGil>
  Class& staticmethod(const char* name, NoParams, F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, 0, false>, "a static method without parameter names takes no argument");
    return add_method<false>(name, {}, detail::with_policy(std::move(fn), policy), doc, METH_STATIC, nullptr);
  }
  // Class methods ignore the class object: the lambda takes only the arguments.
  template <class F, std::size_t N, class Policy = HoldGil>
  Class& classmethod(const char* name, const Param (&params)[N], F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, N, false>, "one parameter name per argument of the class method");
    return add_method<false>(name, params, detail::with_policy(std::move(fn), policy), doc, METH_CLASS, "$cls");
  }
  template <class F, class Policy = HoldGil>
  Class& classmethod(const char* name, NoParams, F fn, const char* doc, Policy policy = {}) {
    static_assert(detail::names_fit<F, 0, false>, "a class method without parameter names takes no argument");
    return add_method<false>(name, {}, detail::with_policy(std::move(fn), policy), doc, METH_CLASS, "$cls");
  }

  // The same three for member and free function pointers: `.method<&T::fn>("fn", {"a"}, doc)`.
  template <auto P, std::size_t N, class Policy = HoldGil>
  Class& method(const char* name, const Param (&params)[N], const char* doc, Policy policy = {}) {
    return method(name, params, detail::Bind<P>{}, doc, policy);
  }
  template <auto P, class Policy = HoldGil>
  Class& method(const char* name, NoParams, const char* doc, Policy policy = {}) {
    return method(name, NoParams{}, detail::Bind<P>{}, doc, policy);
  }
  template <auto P, std::size_t N, class Policy = HoldGil>
  Class& staticmethod(const char* name, const Param (&params)[N], const char* doc, Policy policy = {}) {
    return staticmethod(name, params, detail::Bind<P>{}, doc, policy);
  }
  template <auto P, class Policy = HoldGil>
  Class& staticmethod(const char* name, NoParams, const char* doc, Policy policy = {}) {
    return staticmethod(name, NoParams{}, detail::Bind<P>{}, doc, policy);
  }
  template <auto P, std::size_t N, class Policy = HoldGil>
  Class& classmethod(const char* name, const Param (&params)[N], const char* doc, Policy policy = {}) {
    return classmethod(name, params, detail::Bind<P>{}, doc, policy);
  }
  template <auto P, class Policy = HoldGil>
  Class& classmethod(const char* name, NoParams, const char* doc, Policy policy = {}) {
    return classmethod(name, NoParams{}, detail::Bind<P>{}, doc, policy);
  }

  // A member function of a record the class holds, bound in one line: the pointers before the
  // last are fields followed from self, the last is called (`.method<&F::core, &Core::score>(
  // "score", {"id"}, doc)`; `.getter<&F::core, &Core::mean>(name, doc)` reads a const one, or a
  // field at the end of the path; `.setter<&F::core, &Core::set_window>(name)` calls it with the
  // value, or assigns a field at the end of the path).
  template <auto First, auto Second, auto... Rest, std::size_t N, class Policy = HoldGil>
  Class& method(const char* name, const Param (&params)[N], const char* doc, Policy policy = {}) {
    return method(name, params, detail::CallThrough<First, Second, Rest...>{}, doc, policy);
  }
  template <auto First, auto Second, auto... Rest, class Policy = HoldGil>
  Class& method(const char* name, NoParams, const char* doc, Policy policy = {}) {
    return method(name, NoParams{}, detail::CallThrough<First, Second, Rest...>{}, doc, policy);
  }
  template <auto First, auto Second, auto... Rest, class Policy = HoldGil>
  Class& getter(const char* name, const char* doc, Policy policy = {}) {
    if constexpr (std::is_member_function_pointer_v<decltype(detail::Walk<First, Second, Rest...>::last())>)
      return getter(name, detail::As<detail::CallThrough<First, Second, Rest...>, detail::GetterRole>{}, doc, policy);
    else
      return getter(name, detail::As<detail::ReadPath<First, Second, Rest...>, detail::GetterRole>{}, doc, policy);
  }
  template <auto First, auto Second, auto... Rest>
  Class& setter(const char* name, Param value_name = "value") {
    if constexpr (std::is_member_function_pointer_v<decltype(detail::Walk<First, Second, Rest...>::last())>)
      return setter(name, detail::As<detail::CallThrough<First, Second, Rest...>, detail::SetterRole>{}, value_name);
    else
      return setter(name, detail::As<detail::AssignPath<First, Second, Rest...>, detail::SetterRole>{}, value_name);
  }

  // A field read and assigned in one line; the path may reach into a member record:
  // `.field<&Satellite::dry_mass>("dry_mass", doc, "mass")`,
  // `.field<&Satellite::physical_properties, &SatellitePhysicalProperties::mass>("mass", doc, "mass")`.
  // A value that does not convert is "argument '{value_name}': ...".
  template <auto... Path>
  Class& field(const char* name, const char* doc, const char* value_name = "value") {
    readonly_field<Path...>(name, doc);
    return setter(name, detail::As<detail::AssignPath<Path...>, detail::SetterRole>{}, value_name);
  }
  // A number field whose setter refuses a value that is not finite ("{name} must be finite; got
  // {value}", the field unchanged; None clears an optional one), the check being the native
  // `set_finite`: `.finite_field<&Limits::maximum_range_noise, "maximum_range_noise">(doc)`.
  template <auto P, FieldName Name>
  Class& finite_field(const char* doc, const char* value_name = "value") {
    readonly_field<P>(Name.text, doc);
    return setter<&set_finite<P, Name>>(Name.text, value_name);
  }
  // A field read only (a copy of its value).
  template <auto... Path>
  Class& readonly_field(const char* name, const char* doc) {
    return getter(name, detail::As<detail::ReadPath<Path...>, detail::GetterRole>{}, doc);
  }
  // A list of one field over a list member, index-aligned with it; the field's path may reach
  // into a member record:
  // `.column<&CloseApproachReport::close_approaches, &CloseApproach::epoch>("epochs", doc)`,
  // `.column<&Envelope::samples, &Sample::elements, &KeplerianElements::inclination>(...)`.
  template <auto Records, auto... Field>
  Class& column(const char* name, const char* doc) {
    return getter(name, detail::As<detail::ColumnOf<Records, Field...>, detail::GetterRole>{}, doc);
  }
  // A second name for a property, with its own docstring: it reads (and, where the property
  // has a setter, assigns) through the same accessors, so one field is bound once. The property
  // may be described later in the chain; a name the class never describes stops the import.
  Class& alias(const char* name, const char* of, const char* doc) {
    auto& p = def_->property(name);
    p.alias_of = std::string(of);
    if (doc != nullptr) p.doc = std::string(doc);
    return *this;
  }
  // A copy builder: `.with_field<&Satellite::id>("with_id", "id", doc)` returns a copy of self
  // (`clone()` where T has one) with the field set to the argument. `V` is the argument's type
  // where it is narrower than the field's (a record for an optional field refuses None).
  template <auto P, class V = typename detail::MemberOf<decltype(P)>::type>
  Class& with_field(const char* name, const char* value_name, const char* doc) {
    const Param params[] = {value_name};
    return method(name, params, detail::WithField<P, V>{}, doc);
  }

  // A property read by fn(const T&) (or T&, PyObject*). A trailing `release_gil` computes the
  // value with the interpreter lock released (a covariance or a residual list that takes a
  // while); the value is converted once the lock is back.
  template <class F, class Policy = HoldGil>
  Class& getter(const char* name, F fn, const char* doc, Policy policy = {}) {
    static_assert(std::is_class_v<F>, "pass a lambda, or the member pointer as a template argument");
    static_assert(std::is_same_v<Policy, HoldGil> || std::is_same_v<Policy, detail::ReleaseGil>,
                  "a getter takes release_gil as its last argument, or nothing");
    auto get = detail::with_policy(std::move(fn), policy);
    bind(Signature(std::string(def_->name) + "." + name, {}), std::move(get));
    auto& p = def_->property(name);
    p.get = &get_entry<decltype(get)>;
    if (doc != nullptr) p.doc = std::string(doc);
    return *this;
  }
  // A property read from a field or a const member function: `.getter<&T::days>("days", doc)`,
  // `.getter<&T::covariance>("covariance", doc, release_gil)`.
  template <auto P, class Policy = HoldGil>
  Class& getter(const char* name, const char* doc, Policy policy = {}) {
    return getter(name, detail::As<detail::Bind<P>, detail::GetterRole>{}, doc, policy);
  }
  // The lambda takes (T&, value) and returns void or std::expected<void, E>. A value that does
  // not convert is a TypeError "argument 'value': …" like any named argument; `value_name`
  // replaces "value" where a setter names its argument after itself.
  template <class F>
  Class& setter(const char* name, F fn, Param value_name = "value") {
    static_assert(std::is_class_v<F>, "pass a lambda, or the member pointer as a template argument");
    bind(Signature(std::string(def_->name) + "." + name, {value_name}), std::move(fn));
    def_->property(name).set = &set_entry<F>;
    return *this;
  }
  // A field assigned, or a member function called with the value: `.setter<&T::days>("days")`.
  template <auto P>
  Class& setter(const char* name, Param value_name = "value") {
    return setter(name, detail::As<detail::SetterOf<P>, detail::SetterRole>{}, value_name);
  }

  template <class F>
  Class& repr(F fn) {
    bind(Signature(std::string(def_->name) + ".__repr__", {}), std::move(fn));
    return slot(Py_tp_repr, reinterpret_cast<void*>(&unary_entry<F>));
  }
  template <class F>
  Class& str(F fn) {
    bind(Signature(std::string(def_->name) + ".__str__", {}), std::move(fn));
    return slot(Py_tp_str, reinterpret_cast<void*>(&unary_entry<F>));
  }
  // The same from a const member function (or a free function of `const T&`):
  // `.str<&ModifiedJulianDate::to_iso>()`, `.hash<&ModifiedJulianDate::hash>()`; the pointer
  // may also back a method.
  template <auto P>
  Class& repr() {
    return repr(detail::As<detail::Bind<P>, Py_tp_repr>{});
  }
  template <auto P>
  Class& str() {
    return str(detail::As<detail::Bind<P>, Py_tp_str>{});
  }
  template <auto P>
  Class& hash() {
    return hash(detail::As<detail::Bind<P>, Py_tp_hash>{});
  }
  template <auto P>
  Class& iter() {
    return iter(detail::As<detail::Bind<P>, Py_tp_iter>{});
  }
  template <auto P>
  Class& len() {
    return len(detail::As<detail::Bind<P>, Py_mp_length>{});
  }
  template <auto P>
  Class& neg() {
    return neg(detail::As<detail::Bind<P>, Py_nb_negative>{});
  }
  template <auto P>
  Class& as_float() {
    return as_float(detail::As<detail::Bind<P>, Py_nb_float>{});
  }
  // The equality family: == and != field by field through operator==; orderings unsupported.
  Class& equality() { return slot(Py_tp_richcompare, reinterpret_cast<void*>(&equality_entry)); }
  // The records' equality family: == field by field through operator==; != the negated truth of
  // Python's full == (so the other operand's equality and the identity fallback take part);
  // orderings unsupported. Another type, or an operand a method holds exclusively, answers
  // NotImplemented instead of raising, so comparing a record never fails by itself.
  Class& record_equality() { return slot(Py_tp_richcompare, reinterpret_cast<void*>(&record_equality_entry)); }
  // The ordered family: all six comparisons through T's operators; another operand type
  // answers NotImplemented.
  Class& ordered() { return slot(Py_tp_richcompare, reinterpret_cast<void*>(&ordered_entry)); }
  // Any other family: fn(const T&, const T&, int op) -> std::optional<bool> (nullopt: NotImplemented).
  template <class F>
  Class& richcompare(F fn) {
    bind(Signature(std::string(def_->name) + ".__richcmp__", {}), std::move(fn));
    return slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<F>));
  }
  // fn(const T&) -> an integer; -1 is given as -2.
  template <class F>
  Class& hash(F fn) {
    bind(Signature(std::string(def_->name) + ".__hash__", {}), std::move(fn));
    return slot(Py_tp_hash, reinterpret_cast<void*>(&hash_entry<F>));
  }
  template <class F>
  Class& len(F fn) {
    bind(Signature(std::string(def_->name) + ".__len__", {}), std::move(fn));
    return slot(Py_mp_length, reinterpret_cast<void*>(&len_entry<F>));
  }

  // The number protocol. Each form is fn(left, right) whose operands are `const X&` or `X`
  // (an instance of bound class X, else the form does not apply), a plain value such as
  // `double` (applies when the object converts) or `PyObject*` (anything);
  // the first form whose operands apply is called, and when none does the operator answers
  // NotImplemented, so Python tries the other operand and then raises its own TypeError.
  // Both `a + b` and `b + a` reach T's slot when only T defines it: give a form per order.
  template <class... F>
  Class& add(F... forms) {
    return binary(Py_nb_add, "__add__", std::move(forms)...);
  }
  template <class... F>
  Class& sub(F... forms) {
    return binary(Py_nb_subtract, "__sub__", std::move(forms)...);
  }
  // Unary minus: fn(const T&) -> the negated value.
  template <class F>
  Class& neg(F fn) {
    bind(Signature(std::string(def_->name) + ".__neg__", {}), std::move(fn));
    return slot(Py_nb_negative, reinterpret_cast<void*>(&unary_entry<F>));
  }
  // float(obj): fn(const T&) -> double.
  template <class F>
  Class& as_float(F fn) {
    bind(Signature(std::string(def_->name) + ".__float__", {}), std::move(fn));
    return slot(Py_nb_float, reinterpret_cast<void*>(&unary_entry<F>));
  }
  // obj[key]: fn(const T&, Key) -> a value; an integer key is taken as Py_ssize_t (the
  // interpreter's index conversion; negative indices reach fn unchanged). A TypeError of the
  // key is named after `key_name`. Also gives the sequence item slot, so iter() and list() work
  // without .iter. Out of range: return std::expected<V, PythonError> with IndexError.
  template <class F>
  Class& getitem(F fn, const char* key_name = "index") {
    bind(Signature(std::string(def_->name) + ".__getitem__", {key_name}), std::move(fn));
    return slot(Py_mp_subscript, reinterpret_cast<void*>(&item_entry<F>));
  }
  // obj[key] = value: fn(T&, Key, Value) -> void or std::expected<void, E>; a key or value that
  // does not convert raises, named after `key_name` or `value_name`. Without .delitem,
  // `del obj[key]` raises the interpreter's TypeError for a type without item deletion.
  template <class F>
  Class& setitem(F fn, const char* key_name = "key", const char* value_name = "value") {
    bind(Signature(std::string(def_->name) + ".__setitem__", {key_name, value_name}), std::move(fn));
    store_item_ = &store_item<F>;
    return slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_item_entry));
  }
  // del obj[key]: fn(T&, Key) -> void or std::expected<void, E> (KeyError through PythonError);
  // the same slot as .setitem, so either may come first.
  template <class F>
  Class& delitem(F fn, const char* key_name = "key") {
    bind(Signature(std::string(def_->name) + ".__delitem__", {key_name}), std::move(fn));
    delete_item_ = &delete_item<F>;
    return slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_item_entry));
  }
  // `key in obj`: fn(const T&, Key) -> bool; a key that does not convert raises (named key_name).
  template <class F>
  Class& contains(F fn, const char* key_name = "key") {
    bind(Signature(std::string(def_->name) + ".__contains__", {key_name}), std::move(fn));
    return slot(Py_sq_contains, reinterpret_cast<void*>(&contains_entry<F>));
  }
  // iter(obj): fn(const T&) -> any value whose Python form is iterable (a tuple, a vector...);
  // the iterator runs over that converted value.
  template <class F>
  Class& iter(F fn) {
    bind(Signature(std::string(def_->name) + ".__iter__", {}), std::move(fn));
    return slot(Py_tp_iter, reinterpret_cast<void*>(&iter_entry<F>));
  }

  // fn() -> a value; set on the type after it is created (enum members, class constants).
  template <class F>
  Class& class_attribute(const char* name, F fn) {
    bind(Signature(std::string(def_->name) + "." + name, {}), std::move(fn));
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
  // The description itself, so a class block can end with the last builder call.
  operator ClassDef*() { return def_; }  // NOLINT: implicit on purpose

 private:
  template <class F>
  void bind(Signature sig, F fn) {
    std::string fault = detail::Registered<F>::set(std::move(sig), std::move(fn));
    if (def_->failure.empty()) def_->failure = std::move(fault);
  }
  // A callable taking Python arguments: a parameter list that does not fit it is the class's
  // fault (reported when the type is made, that is, at import) and the callable is not stored.
  template <class F, bool Bound>
  void bind_checked(Signature sig, F fn) {
    std::string fault = detail::signature_fault<F, Bound>(sig);
    if (!fault.empty()) {
      if (def_->failure.empty()) def_->failure = std::move(fault);
      return;
    }
    bind(std::move(sig), std::move(fn));
  }

  template <class... F>
  Class& binary(int id, const char* name, F... forms) {
    (bind(Signature(std::string(def_->name) + "." + name, {"other"}), std::move(forms)), ...);
    return slot(id, reinterpret_cast<void*>(&binary_entry<F...>));
  }

  // One operand of a binary form: an instance of its class (`const X&`, or `X` copied), a plain
  // value that converts (`double`...; a failed conversion means the form does not apply), or,
  // for PyObject*, anything.
  template <class A>
  struct Operand {
    using D = std::remove_cvref_t<A>;
    D value{};
    bool match(PyObject* object) {
      if (FromPy<D>::load(object, value)) return true;
      PyErr_Clear();
      return false;
    }
    bool refused(PyObject*) { return false; }
    D get() { return std::move(value); }
  };
  template <class A>
  requires BoundClass<std::remove_cvref_t<A>>
  struct Operand<A> {
    using D = std::remove_cvref_t<A>;
    D* value = nullptr;
    bool match(PyObject* object) { return (value = value_if<D>(object)) != nullptr; }
    bool refused(PyObject* object) { return refuse_if_mutably_borrowed<D>(object); }
    A get() { return *value; }
  };
  template <class A>
  requires std::is_same_v<A, PyObject*>
  struct Operand<A> {
    PyObject* value = nullptr;
    bool match(PyObject* object) { return (value = object) != nullptr; }
    bool refused(PyObject*) { return false; }
    PyObject* get() { return value; }
  };

  // Converts the key of item access and membership tests.
  template <class K>
  struct KeyLoader : detail::ArgLoader<K> {};
  template <class K>
  requires std::is_integral_v<std::remove_cvref_t<K>>
  struct KeyLoader<K> {
    static_assert(sizeof(std::remove_cvref_t<K>) == sizeof(Py_ssize_t), "take an integer key as Py_ssize_t");
    Py_ssize_t value = 0;
    bool load(PyObject* key) {
      value = PyNumber_AsSsize_t(key, PyExc_OverflowError);
      return !(value == -1 && PyErr_Occurred());
    }
    Py_ssize_t get() { return value; }
  };

  // The constructor's registration: the signature is checked against the callable.
  template <class F>
  Class& add_init(std::span<const Param> params, F fn) {
    Signature sig(std::string(def_->name) + ".__new__()", params);
    def_->doc = sig.text_signature(def_->name, nullptr) + "\n--\n\n" + def_->doc;
    bind_checked<F, false>(std::move(sig), std::move(fn));
    def_->has_new = true;
    return slot(Py_tp_new, reinterpret_cast<void*>(&new_entry<F>));
  }

  // Bound: the lambda's first parameter is `self`; otherwise every parameter is an argument
  // (only the matching trampolines are instantiated, so argument-less static and class methods
  // compile).
  template <bool Bound, class F>
  Class& add_method(const char* name, std::span<const Param> params, F fn, const char* doc, int flags,
                    const char* self_marker) {
    static_assert(std::is_class_v<F>, "pass a lambda, or the function pointer as a template argument");
    Signature sig(std::string(def_->name) + "." + name + "()", params);
    std::string head = sig.text_signature(name, self_marker);
    bind_checked<F, Bound>(std::move(sig), std::move(fn));
    PyMethodDef m{};
    m.ml_name = name;
    m.ml_doc = make_doc(head, doc);
    bool noargs = params.empty();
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
    return guarded(
        [&]() -> PyObject* {
          using traits = detail::fn_traits<F>;
          constexpr std::size_t n = traits::arity;
          const Signature& sig = *detail::Registered<F>::signature;
          PyObject* objects[n == 0 ? 1 : n];
          if (!bind_arguments(sig, args, kwargs, std::span<PyObject*>(objects, n))) return nullptr;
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
        },
        &detail::Registered<F>::signature->full_name);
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
      const Param& param = detail::Registered<F>::signature->params[0];
      if (!value_loader.load(value, param)) return wrap_argument_error(param.name), -1;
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

  // repr, str, unary minus, float: fn(self) converted.
  template <class F>
  static PyObject* unary_entry(PyObject* self) {
    return guarded([&]() -> PyObject* {
      using Self = std::tuple_element_t<0, typename detail::fn_traits<F>::args>;
      detail::ArgLoader<Self> loader;
      if (!loader.load(self)) return nullptr;
      return to_python((*detail::Registered<F>::function)(loader.get()));
    });
  }

  template <class F>
  static bool try_binary(PyObject* a, PyObject* b, PyObject*& result) {
    using Args = typename detail::fn_traits<F>::args;
    static_assert(std::tuple_size_v<Args> == 2, "a binary form takes two operands");
    Operand<std::tuple_element_t<0, Args>> left;
    Operand<std::tuple_element_t<1, Args>> right;
    if (!left.match(a) || !right.match(b)) return false;
    if (left.refused(a) || right.refused(b)) return true;
    result = detail::invoke_and_convert<typename detail::fn_traits<F>::result>(
        [&]() -> decltype(auto) { return (*detail::Registered<F>::function)(left.get(), right.get()); });
    return true;
  }

  template <class... F>
  static PyObject* binary_entry(PyObject* a, PyObject* b) {
    return guarded([&]() -> PyObject* {
      PyObject* result = nullptr;
      if ((try_binary<F>(a, b, result) || ...)) return result;
      if (PyErr_Occurred()) return nullptr;  // a type object that could not be made
      Py_RETURN_NOTIMPLEMENTED;
    });
  }

  template <class F>
  static PyObject* item_entry(PyObject* self, PyObject* key) {
    return guarded([&]() -> PyObject* {
      using Args = typename detail::fn_traits<F>::args;
      KeyLoader<std::tuple_element_t<1, Args>> key_loader;
      if (!key_loader.load(key)) return wrap_argument_error(detail::Registered<F>::signature->params[0].name), nullptr;
      detail::ArgLoader<std::tuple_element_t<0, Args>> self_loader;
      if (!self_loader.load(self)) return nullptr;
      return detail::invoke_and_convert<typename detail::fn_traits<F>::result>(
          [&]() -> decltype(auto) { return (*detail::Registered<F>::function)(self_loader.get(), key_loader.get()); });
    });
  }

  // Item assignment and deletion share one slot; each half is filled by its own helper.
  static inline int (*store_item_)(PyObject*, PyObject*, PyObject*) = nullptr;
  static inline int (*delete_item_)(PyObject*, PyObject*) = nullptr;

  static int assign_item_entry(PyObject* self, PyObject* key, PyObject* value) {
    return guarded([&]() -> int {
      if (value != nullptr ? store_item_ != nullptr : delete_item_ != nullptr)
        return value != nullptr ? store_item_(self, key, value) : delete_item_(self, key);
      Ref name(PyType_GetName(Py_TYPE(self)));
      if (!name) return -1;
      PyErr_Format(PyExc_TypeError,
                   value != nullptr ? "'%U' object does not support item assignment"
                                    : "'%U' object doesn't support item deletion",
                   name.get());
      return -1;
    });
  }

  template <class F>
  static int store_item(PyObject* self, PyObject* key, PyObject* value) {
    using Args = typename detail::fn_traits<F>::args;
    const Signature& sig = *detail::Registered<F>::signature;
    KeyLoader<std::tuple_element_t<1, Args>> key_loader;
    if (!key_loader.load(key)) return wrap_argument_error(sig.params[0].name), -1;
    detail::ArgLoader<std::tuple_element_t<2, Args>> value_loader;
    if (!value_loader.load(value)) return wrap_argument_error(sig.params[1].name), -1;
    detail::ArgLoader<std::tuple_element_t<0, Args>> self_loader;
    if (!self_loader.load(self)) return -1;
    Ref done(detail::invoke_and_convert<typename detail::fn_traits<F>::result>([&]() -> decltype(auto) {
      return (*detail::Registered<F>::function)(self_loader.get(), key_loader.get(), value_loader.get());
    }));
    return done ? 0 : -1;
  }

  template <class F>
  static int delete_item(PyObject* self, PyObject* key) {
    using Args = typename detail::fn_traits<F>::args;
    KeyLoader<std::tuple_element_t<1, Args>> key_loader;
    if (!key_loader.load(key)) return wrap_argument_error(detail::Registered<F>::signature->params[0].name), -1;
    detail::ArgLoader<std::tuple_element_t<0, Args>> self_loader;
    if (!self_loader.load(self)) return -1;
    Ref done(detail::invoke_and_convert<typename detail::fn_traits<F>::result>(
        [&]() -> decltype(auto) { return (*detail::Registered<F>::function)(self_loader.get(), key_loader.get()); }));
    return done ? 0 : -1;
  }

  template <class F>
  static int contains_entry(PyObject* self, PyObject* key) {
    return guarded([&]() -> int {
      using Args = typename detail::fn_traits<F>::args;
      KeyLoader<std::tuple_element_t<1, Args>> key_loader;
      if (!key_loader.load(key)) return wrap_argument_error(detail::Registered<F>::signature->params[0].name), -1;
      detail::ArgLoader<std::tuple_element_t<0, Args>> self_loader;
      if (!self_loader.load(self)) return -1;
      return (*detail::Registered<F>::function)(self_loader.get(), key_loader.get()) ? 1 : 0;
    });
  }

  template <class F>
  static PyObject* iter_entry(PyObject* self) {
    return guarded([&]() -> PyObject* {
      using Self = std::tuple_element_t<0, typename detail::fn_traits<F>::args>;
      detail::ArgLoader<Self> loader;
      if (!loader.load(self)) return nullptr;
      Ref items(to_python((*detail::Registered<F>::function)(loader.get())));
      return items ? PyObject_GetIter(items.get()) : nullptr;
    });
  }

  static PyObject* ordered_entry(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
      T* left = value_if<T>(a);
      T* right = value_if<T>(b);
      if (left == nullptr || right == nullptr) Py_RETURN_NOTIMPLEMENTED;
      if (refuse_if_mutably_borrowed<T>(a) || refuse_if_mutably_borrowed<T>(b)) return nullptr;
      bool answer = false;
      switch (op) {
        case Py_LT:
          answer = *left < *right;
          break;
        case Py_LE:
          answer = *left <= *right;
          break;
        case Py_EQ:
          answer = *left == *right;
          break;
        case Py_NE:
          answer = *left != *right;
          break;
        case Py_GT:
          answer = *left > *right;
          break;
        case Py_GE:
          answer = *left >= *right;
          break;
        default:
          Py_RETURN_NOTIMPLEMENTED;
      }
      return PyBool_FromLong(answer ? 1 : 0);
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

  static PyObject* record_equality_entry(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
      if (op == Py_NE) {
        PyObject* equal = PyObject_RichCompare(a, b, Py_EQ);
        if (equal == nullptr) return nullptr;
        const int truth = PyObject_IsTrue(equal);
        Py_DECREF(equal);
        if (truth < 0) return nullptr;
        return PyBool_FromLong(truth == 0 ? 1 : 0);
      }
      if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
      T* left = value_if<T>(a);
      T* right = value_if<T>(b);
      if (left == nullptr || right == nullptr || held_exclusively(a) || held_exclusively(b)) Py_RETURN_NOTIMPLEMENTED;
      return PyBool_FromLong(*left == *right ? 1 : 0);
    });
  }

  static bool held_exclusively(PyObject* instance) {
    return reinterpret_cast<Instance<T>*>(instance)->borrow.load(std::memory_order_acquire) == -1;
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
