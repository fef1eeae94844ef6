// Converting plain arguments from Python and results back. Every class and function converts
// through these, so the texts of type and range errors are the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/core/args.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/instance.hpp"
#include "bindings/core/python.hpp"

namespace nv::py {

// ---- from Python -----------------------------------------------------------------------------

// The qualified name of the object's type, as the cast messages print it.
std::string type_qualname(PyObject* object);

bool load_double(PyObject* object, double& out);
bool load_bool(PyObject* object, bool& out);
bool load_string(PyObject* object, std::string& out);
bool load_i64(PyObject* object, std::int64_t& out);
bool load_u64(PyObject* object, std::uint64_t& out);
// A text borrowed from a str argument: valid while the argument is (for the call).
bool load_string_view(PyObject* object, std::string_view& out);
// The items of a tuple (or tuple subclass) of exactly `length` items, borrowed, or TypeError:
// "'{}' object cannot be cast as 'tuple'" / "expected tuple of length {}, but got tuple of length {}".
bool load_tuple_items(PyObject* object, Py_ssize_t length, PyObject** items);
// The sequence test of list arguments: refuses str and non-sequences; gives the length hint.
bool check_sequence(PyObject* object, Py_ssize_t& length_hint);

template <class V, class Enable = void>
struct FromPy;  // load(PyObject*, V&) -> bool, with the Python error set on failure

template <>
struct FromPy<double> {
  static bool load(PyObject* o, double& out) { return load_double(o, out); }
};
template <>
struct FromPy<float> {
  static bool load(PyObject* o, float& out) {
    double d;
    if (!load_double(o, d)) return false;
    out = static_cast<float>(d);
    return true;
  }
};
template <>
struct FromPy<bool> {
  static bool load(PyObject* o, bool& out) { return load_bool(o, out); }
};
template <>
struct FromPy<std::string> {
  static bool load(PyObject* o, std::string& out) { return load_string(o, out); }
};

template <>
struct FromPy<std::string_view> {
  static bool load(PyObject* o, std::string_view& out) { return load_string_view(o, out); }
};

// A file-system path argument: a str that holds no NUL character. The system calls stop at the
// first NUL and would open or replace another file ("x.oem\0.bak" is "x.oem" to them), so such a
// text is refused with ValueError "embedded null character in path" before anything runs.
struct PathArg {
  std::string text;
  const std::string& str() const { return text; }
};
bool load_path(PyObject* object, PathArg& out);

template <>
struct FromPy<PathArg> {
  static bool load(PyObject* o, PathArg& out) { return load_path(o, out); }
};

template <class I>
struct FromPy<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool load(PyObject* o, I& out) {
    // Narrower types read a signed 64-bit value first: beyond it the interpreter's own
    // OverflowError, inside it but out of the type's range (-1 for an unsigned byte) ours.
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::uint64_t)) {
      std::int64_t v;
      if (!load_i64(o, v)) return false;
      bool outside = std::is_signed_v<I> ? (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                                            v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                                         : (v < 0 || static_cast<std::uint64_t>(v) >
                                                         static_cast<std::uint64_t>(std::numeric_limits<I>::max()));
      if (outside) {
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v;
      if (!load_u64(o, v)) return false;
      if (v > std::numeric_limits<I>::max()) {
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
      }
      out = static_cast<I>(v);
    }
    return true;
  }
};

template <class V>
struct FromPy<std::optional<V>> {
  static bool load(PyObject* o, std::optional<V>& out) {
    if (o == nullptr || o == Py_None) {
      out.reset();
      return true;
    }
    V value{};
    if (!FromPy<V>::load(o, value)) return false;
    out = std::move(value);
    return true;
  }
};

// For the i-th item of a list being read or built under the interpreter lock: runs the pending
// signal handlers every few thousand items and gives true when one raised (its exception set). A
// list of millions of records takes seconds to convert on a busy machine, and Ctrl-C must be able
// to end that too.
inline bool signal_raised_at(std::size_t i) {
  constexpr std::size_t items_per_check = 4096;
  return i % items_per_check == items_per_check - 1 && interrupt_raised();
}

// Sets MemoryError "Out of memory reading a sequence after {items} items" and gives false.
bool out_of_memory_reading_sequence(std::size_t items) noexcept;

// Items a list argument may hold when its binding states no bound of its own (`bounded`,
// args.hpp). Ten million is more than any list a caller builds on purpose (a sample a second for
// four months) and few enough that a list of small records still fits in memory; a list whose
// items are records that cost kilobytes or a computation each states a bound of its own.
inline constexpr std::size_t DEFAULT_MAX_LIST_ITEMS = 10'000'000;

// Sets ValueError "argument '{argument}': a list of {items} items exceeds the limit of {max}
// items" ("a list of more than {max} items" when `items` is 0, for a sequence whose iterator
// yields more than its reported length; without "argument '…': " when `argument` is null) and
// gives false.
bool refuse_list_length(std::size_t items, std::size_t max, const char* argument);

// The items a list or tuple holds (a subclass's too, whatever its `__len__` claims), or 0 for
// any other sequence, whose reported length is only a hint.
std::size_t stored_length(PyObject* object);

// A list read item by item: a list or tuple is refused by the items it holds before the first
// one is converted, any sequence once its iterator yields more than `max` items.
template <class V>
bool load_list(PyObject* o, std::vector<V>& out, std::size_t max, const char* argument) {
  Py_ssize_t hint = 0;
  if (!check_sequence(o, hint)) return false;
  if (const std::size_t stored = stored_length(o); stored > max) return refuse_list_length(stored, max, argument);
  Ref iterator(PyObject_GetIter(o));
  if (!iterator) return false;
  // The reported length only sizes the first allocation: `__len__` may claim far more items
  // than the iterator yields, so the vector grows as items arrive, and running out of memory
  // on a real flood of items is MemoryError.
  constexpr Py_ssize_t max_reserved = 4096;
  try {
    out.clear();
    out.reserve(static_cast<std::size_t>(hint < max_reserved ? hint : max_reserved));
    while (Ref item{PyIter_Next(iterator.get())}) {
      if (out.size() == max) return refuse_list_length(0, max, argument);
      if (signal_raised_at(out.size())) return false;
      if constexpr (std::is_default_constructible_v<V>) {
        V value{};
        if (!FromPy<V>::load(item.get(), value)) return false;
        out.push_back(std::move(value));
      } else {
        // Records without a default state (bound classes such as Observation) are copied in.
        std::optional<V> value;
        if (!FromPy<V>::load_new(item.get(), value)) return false;
        out.push_back(std::move(*value));
      }
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory_reading_sequence(out.size());
  } catch (const std::length_error&) {
    return out_of_memory_reading_sequence(out.size());
  }
  return !PyErr_Occurred();
}

template <class V>
struct FromPy<std::vector<V>> {
  static bool load(PyObject* o, std::vector<V>& out) { return load_list(o, out, DEFAULT_MAX_LIST_ITEMS, nullptr); }
};

// Sets ValueError "argument '{argument}': a text of {characters} characters exceeds the limit of
// {max} characters" and gives false.
bool refuse_text_length(std::size_t characters, std::size_t max, const char* argument);

// A text argument's length is checked before the text is encoded or copied; any other object
// goes on to the conversion's own type error.
inline bool text_within(PyObject* o, std::size_t max, const char* argument) {
  if (max == 0 || !PyUnicode_Check(o)) return true;
  const Py_ssize_t characters = PyUnicode_GetLength(o);
  if (characters < 0) return false;
  return static_cast<std::size_t>(characters) <= max ||
         refuse_text_length(static_cast<std::size_t>(characters), max, argument);
}

// What a parameter's length bound applies to: lists (items) and texts (characters).
template <class D>
struct LengthBound : std::false_type {};
template <class V>
struct LengthBound<std::vector<V>> : std::true_type {};
template <class V>
struct LengthBound<std::optional<std::vector<V>>> : std::true_type {};
template <>
struct LengthBound<std::string> : std::true_type {};
template <>
struct LengthBound<std::string_view> : std::true_type {};
template <>
struct LengthBound<std::optional<std::string>> : std::true_type {};

// An argument converted for the parameter `param`: a list under the parameter's bound (or
// DEFAULT_MAX_LIST_ITEMS), a text under the parameter's bound, anything else as FromPy does.
template <class D>
bool load_argument(PyObject* o, D& out, const Param& param) {
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                std::is_same_v<D, std::optional<std::string>>) {
    if (!text_within(o, param.max_length, param.name)) return false;
  }
  return FromPy<D>::load(o, out);
}
template <class V>
bool load_argument(PyObject* o, std::vector<V>& out, const Param& param) {
  return load_list(o, out, param.max_length != 0 ? param.max_length : DEFAULT_MAX_LIST_ITEMS, param.name);
}
template <class V>
bool load_argument(PyObject* o, std::optional<std::vector<V>>& out, const Param& param) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  std::vector<V> value;
  if (!load_argument(o, value, param)) return false;
  out = std::move(value);
  return true;
}

// "A list of {items} {noun} exceeds the limit of {max} {noun}{scope}" as ValueError.
PythonError list_length_refusal(std::uint64_t items, std::uint64_t max, std::string_view noun, std::string_view scope);

// A list argument whose length sets what the call allocates, refused by its length before any
// item is copied (a list of one object repeated ten million times is cheap in Python, its
// copies here are not) with a text that names what the items are, and at its bound should
// `__len__` have lied. A type error names `argument`, as for any other argument.
template <class V>
std::expected<std::vector<V>, PythonError> load_bounded_list(PyObject* o, const char* argument, std::size_t max,
                                                             std::string_view noun, std::string_view scope) {
  Py_ssize_t hint = 0;
  std::vector<V> out;
  if (!check_sequence(o, hint)) return wrap_argument_error(argument), std::unexpected(PythonErrorSet{});
  if (const std::size_t stored = stored_length(o); stored > max)
    return std::unexpected(list_length_refusal(stored, max, noun, scope));
  if (!load_list(o, out, max, argument)) return wrap_argument_error(argument), std::unexpected(PythonErrorSet{});
  return out;
}

// A fixed-size array is a tuple of exactly N items.
template <class V, std::size_t N>
struct FromPy<std::array<V, N>> {
  static bool load(PyObject* o, std::array<V, N>& out) {
    PyObject* items[N == 0 ? 1 : N];
    if (!load_tuple_items(o, static_cast<Py_ssize_t>(N), items)) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (!FromPy<V>::load(items[i], out[i])) return false;
    return true;
  }
};

// A bound class taken by value: checked, then copied out without a borrow.
template <BoundClass T>
struct FromPy<T> {
  static bool load(PyObject* o, T& out) {
    T* value = value_if<T>(o);
    if (value == nullptr) {
      if (!PyErr_Occurred()) raise_cast_error(o, Bound<T>::cell().name);
      return false;
    }
    if (refuse_if_mutably_borrowed<T>(o)) return false;
    out = *value;
    return true;
  }
  static bool load_new(PyObject* o, std::optional<T>& out) {
    T* value = value_if<T>(o);
    if (value == nullptr) {
      if (!PyErr_Occurred()) raise_cast_error(o, Bound<T>::cell().name);
      return false;
    }
    if (refuse_if_mutably_borrowed<T>(o)) return false;
    out.emplace(*value);
    return true;
  }
};

// Dictionary records: a missing key is KeyError with the key.
PyObject* dict_required_item(PyObject* dict, const char* key);  // borrowed, nullptr on error
bool dict_required_f64(PyObject* dict, const char* key, double& out);
bool dict_required_string(PyObject* dict, const char* key, std::string& out);
bool dict_optional_f64(PyObject* dict, const char* key, std::optional<double>& out);
bool dict_optional_string(PyObject* dict, const char* key, std::optional<std::string>& out);
// The one of the four above that the field's type selects (a plain field is required, an
// optional one may be missing or None), so that a record's readers name each key once.
inline bool dict_field(PyObject* dict, const char* key, double& out) { return dict_required_f64(dict, key, out); }
inline bool dict_field(PyObject* dict, const char* key, std::string& out) {
  return dict_required_string(dict, key, out);
}
inline bool dict_field(PyObject* dict, const char* key, std::optional<double>& out) {
  return dict_optional_f64(dict, key, out);
}
inline bool dict_field(PyObject* dict, const char* key, std::optional<std::string>& out) {
  return dict_optional_string(dict, key, out);
}

// ---- to Python -------------------------------------------------------------------------------

template <class V, class Enable = void>
struct ToPy;  // convert(V&&) -> new reference or nullptr with the error set

template <class V>
PyObject* to_python(V&& value) {
  return ToPy<std::remove_cvref_t<V>>::convert(std::forward<V>(value));
}

template <>
struct ToPy<bool> {
  static PyObject* convert(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};
template <class F>
struct ToPy<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static PyObject* convert(F v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};
template <class I>
struct ToPy<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static PyObject* convert(I v) {
    if constexpr (std::is_signed_v<I>)
      return PyLong_FromLongLong(static_cast<long long>(v));
    else
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
};
template <>
struct ToPy<std::string> {
  static PyObject* convert(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};
template <>
struct ToPy<std::string_view> {
  static PyObject* convert(std::string_view v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
  }
};
template <>
struct ToPy<const char*> {
  static PyObject* convert(const char* v) { return PyUnicode_FromString(v); }
};
template <>
struct ToPy<PyObject*> {
  static PyObject* convert(PyObject* v) { return v; }  // already a new reference (or nullptr)
};
template <>
struct ToPy<Ref> {
  static PyObject* convert(Ref v) { return v.release(); }
};
template <>
struct ToPy<std::nullopt_t> {
  static PyObject* convert(std::nullopt_t) { Py_RETURN_NONE; }
};
template <class V>
struct ToPy<std::optional<V>> {
  static PyObject* convert(std::optional<V> v) {
    if (!v) Py_RETURN_NONE;
    return to_python(std::move(*v));
  }
};

// A new tuple or list of `size` items made by item(i) (each a new reference or nullptr), or
// nullptr with the error set; nothing is left behind on failure. The pending signal handlers run
// every few thousand items (see `signal_raised_at`).
template <class Item>
PyObject* fill_new_sequence(PyObject* made, int (*set_item)(PyObject*, Py_ssize_t, PyObject*), Py_ssize_t size,
                            Item&& item) {
  Ref sequence(made);
  if (!sequence) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (signal_raised_at(static_cast<std::size_t>(i))) return nullptr;
    PyObject* converted = item(i);
    if (converted == nullptr) return nullptr;
    set_item(sequence.get(), i, converted);  // steals `converted`
  }
  return sequence.release();
}
template <class Item>
PyObject* new_tuple(Py_ssize_t size, Item&& item) {
  return fill_new_sequence(PyTuple_New(size), &PyTuple_SetItem, size, std::forward<Item>(item));
}
template <class Item>
PyObject* new_list(Py_ssize_t size, Item&& item) {
  return fill_new_sequence(PyList_New(size), &PyList_SetItem, size, std::forward<Item>(item));
}

template <class V>
struct ToPy<std::vector<V>> {
  static PyObject* convert(std::vector<V> values) {
    return new_list(static_cast<Py_ssize_t>(values.size()),
                    [&](Py_ssize_t i) { return to_python(std::move(values[static_cast<std::size_t>(i)])); });
  }
};
// A fixed-size array becomes a tuple.
template <class V, std::size_t N>
struct ToPy<std::array<V, N>> {
  static PyObject* convert(std::array<V, N> values) {
    return new_tuple(static_cast<Py_ssize_t>(N),
                     [&](Py_ssize_t i) { return to_python(std::move(values[static_cast<std::size_t>(i)])); });
  }
};
template <class... V>
struct ToPy<std::tuple<V...>> {
  static PyObject* convert(std::tuple<V...> values) {
    Ref tuple(PyTuple_New(sizeof...(V)));
    if (!tuple) return nullptr;
    bool ok = true;
    Py_ssize_t index = 0;
    std::apply(
        [&](auto&... item) {
          ((ok = ok &&
                 [&] {
                   PyObject* converted = to_python(std::move(item));
                   if (converted == nullptr) return false;
                   PyTuple_SetItem(tuple.get(), index++, converted);
                   return true;
                 }()),
           ...);
        },
        values);
    return ok ? tuple.release() : nullptr;
  }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  static PyObject* convert(std::pair<A, B> v) {
    return ToPy<std::tuple<A, B>>::convert(std::tuple<A, B>(std::move(v.first), std::move(v.second)));
  }
};
// Keys come out in ascending byte order.
template <class V>
struct ToPy<std::map<std::string, V>> {
  static PyObject* convert(std::map<std::string, V> map) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (auto& [key, value] : map) {
      PyObject* k = to_python(key);
      PyObject* v = k != nullptr ? to_python(std::move(value)) : nullptr;
      int status = (k && v) ? PyDict_SetItem(dict, k, v) : -1;
      Py_XDECREF(k);
      Py_XDECREF(v);
      if (status < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }
};
template <class V, class E>
struct ToPy<std::expected<V, E>> {
  static PyObject* convert(std::expected<V, E> result) {
    if (!result) return raise_error(result.error());
    if constexpr (std::is_void_v<V>) {
      Py_RETURN_NONE;
    } else {
      return to_python(std::move(*result));
    }
  }
};
// An interruptible call of a callable that returns std::expected itself: converted as that
// result would be alone, unless a signal handler raised meanwhile.
template <class V, class E>
struct ToPy<std::expected<std::expected<V, E>, PythonErrorSet>> {
  static PyObject* convert(std::expected<std::expected<V, E>, PythonErrorSet> result) {
    if (!result) return raise_error(result.error());
    std::expected<V, E>& inner = *result;
    if (!inner) return raise_error(inner.error());
    if constexpr (std::is_void_v<V>) {
      Py_RETURN_NONE;
    } else {
      return to_python(std::move(*inner));
    }
  }
};
template <BoundClass T>
struct ToPy<T> {
  static PyObject* convert(T value) { return into_python<T>(std::move(value)); }
};

}  // namespace nv::py
