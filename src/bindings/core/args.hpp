// Binding Python arguments to parameters by position and keyword, with the interpreter's own
// error texts, before any conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/core/python.hpp"

namespace nv::py {

// The default of a parameter that is None (`arg("reference_frame", none)`): the parameter is a
// std::optional (or PyObject*, given as nullptr) and an omitted argument leaves it empty.
struct NoneDefault {};
inline constexpr NoneDefault none{};

namespace detail {

// One address per type: identifies the type a default value was stored as.
template <class V>
inline constexpr char type_tag = 0;

// The text signature of a default value: Python's own spelling of None, booleans, integers,
// floats and texts; "..." for anything else (records, enumerations, lists).
std::string default_text_of(bool value);
std::string default_text_of(std::int64_t value);
std::string default_text_of(std::uint64_t value);
std::string default_text_of(double value);
std::string default_text_of(const std::string& value);

template <class V>
std::string default_text(const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    return default_text_of(value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return default_text_of(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return default_text_of(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return default_text_of(static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return default_text_of(value);
  } else {
    return "...";
  }
}

}  // namespace detail

// One parameter: its name and, for an optional one, its default. A default is written once, as
// a value: it is what an omitted argument gives and its Python spelling is the text signature.
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: implicit from a name
  const char* name;
  bool has_default = false;
  std::string default_text;                   // "None", "0", "False", "3.0", "..."
  std::shared_ptr<const void> default_value;  // nullptr for a None default
  const void* default_type = nullptr;         // &detail::type_tag<V> of the stored value
  bool none_gives_default = false;            // an explicit None gives the default as well
  bool keyword_only = false;                  // after `*` in the signature: by keyword alone
  std::size_t max_length = 0;                 // items of a list, characters of a text; 0: the default
  bool optional() const { return has_default; }
};

// `arg("n", 0)`: a parameter of type V (exactly the stored type; checked at registration)
// whose omitted argument gives `value`; an explicit None is refused like any value of the wrong
// type. `arg("frame", none)`: a std::optional parameter that is empty when omitted or None.
template <class V>
Param arg(const char* name, V value) {
  static_assert(!std::is_pointer_v<V> && !std::is_array_v<V>,
                "a text default is written as std::string; a None default as `none`");
  Param p(name);
  p.has_default = true;
  p.default_text = detail::default_text(value);
  p.default_value = std::make_shared<const V>(std::move(value));
  p.default_type = &detail::type_tag<V>;
  return p;
}
inline Param arg(const char* name, NoneDefault) {
  Param p(name);
  p.has_default = true;
  p.default_text = "None";
  return p;
}
// `arg_or_none("purge_on_fail", false)`: as `arg`, and an explicit None gives the default too.
template <class V>
Param arg_or_none(const char* name, V value) {
  Param p = arg(name, std::move(value));
  p.none_gives_default = true;
  return p;
}

// `kw_only("config")`, `kw_only(arg("n", 0))`: a parameter given by keyword alone; it and every
// parameter after it follow the `*` of the text signature.
inline Param kw_only(Param p) {
  p.keyword_only = true;
  return p;
}

// `bounded("tanks", MAX_TANKS)`, `bounded(arg("waypoints", ...), 1000)`: a list parameter
// refused above `max_length` items, or a text parameter above `max_length` characters (a list's
// or tuple's stored items and a text's length are checked before a single item or character is
// converted; any other sequence is refused once it yields one item too many), with ValueError
// naming the argument. A list parameter without a bound of its own takes DEFAULT_MAX_LIST_ITEMS
// (bindings/core/convert.hpp); a text without one is taken whole. State a bound where the
// argument sets the work of the call: what it allocates and what it computes per item.
inline Param bounded(Param p, std::size_t max_length) {
  p.max_length = max_length;
  return p;
}

// The parameter list of a callable that takes no argument: `{}`.
struct NoParams {};

// A parameter list made at run time (from a table, in a loop): its length is checked against the
// callable when the binding is registered. Braced lists are checked when they are compiled.
class RuntimeParams {
 public:
  explicit RuntimeParams(std::vector<Param> list) : list_(std::move(list)) {}
  std::span<const Param> list() const { return list_; }

 private:
  std::vector<Param> list_;
};

struct Signature {
  std::string full_name;  // "ModifiedJulianDate.add_days()" or "get_era()"
  std::vector<Param> params;
  std::size_t required = 0;    // required positional parameters come first
  std::size_t positional = 0;  // parameters before the first keyword-only one

  Signature(std::string full, std::initializer_list<Param> list);
  Signature(std::string full, std::span<const Param> list);

  // "name(a, b=0)" for docstring heads; `self_marker` is "$self", "$cls" or empty.
  std::string text_signature(const char* name, const char* self_marker) const;
};

// Fills out[i] with a borrowed object or nullptr for an omitted optional parameter. Returns
// false with TypeError set on a binding violation (PanicException when `out` does not hold one
// place per parameter, which registration refuses beforehand).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// Replaces a pending TypeError with "argument '{name}': {text}" caused by it; other kinds pass.
void wrap_argument_error(const char* name);

// Docstring with its head: head + "\n--\n\n" + body.
const char* make_doc(const std::string& head, const char* body);

}  // namespace nv::py
