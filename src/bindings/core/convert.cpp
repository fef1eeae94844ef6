/*
 * Turns Python objects into C++ numbers, bools, texts and dictionary fields, and words the errors
 * for values that do not fit. A loader returns false with a Python exception pending, so its
 * caller can simply return false too; on success the result is in the out parameter. The error
 * indicator is shared interpreter state, so the interpreter lock must be held throughout.
 * Dictionary readers look up the key first, then hand the borrowed value to the same number and
 * text loaders. The sequence helpers settle only type and length, and the header's templates do
 * the iterating.
 */
#include "bindings/core/convert.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace nv::py {

// Gives a placeholder instead of failing, and clears the lookup's own error, because the name is
// wanted while another error message is being built.
std::string type_qualname(PyObject* object) {
  PyObject* name = PyType_GetQualName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  // Copied before the release below: the UTF-8 buffer belongs to `name` and dies with it.
  std::string out = text != nullptr ? text : "<failed to extract type name>";
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

namespace {

// Recognises the type by module and name, so NumPy need not be imported or linked. Both spellings
// are accepted because the scalar is called `bool_` in NumPy 1 and `bool` in NumPy 2.
bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  const char* module_text = PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, nullptr) : nullptr;
  bool from_numpy = module_text != nullptr && std::string_view(module_text) == "numpy";
  Py_DECREF(module);
  PyErr_Clear();
  if (!from_numpy) return false;
  std::string name = type_qualname(object);
  return name == "bool_" || name == "bool";
}

}  // namespace

PyObject* raise_cast_error(PyObject* object, const char* class_name) {
  return raise(PyExc_TypeError, fmt::format("'{}' object cannot be cast as '{}'", type_qualname(object), class_name));
}

bool load_double(PyObject* object, double& out) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is also an ordinary value, so only a pending exception makes it a failure.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// Does not fall back on Python truthiness: the int 1 is refused with "'int' object cannot be cast
// as 'bool'", and None is refused likewise.
bool load_bool(PyObject* object, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) {
    auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(object), Py_nb_bool));
    if (nb_bool == nullptr) {
      raise(PyExc_TypeError,
            fmt::format("object of type '{}' does not define a '__bool__' conversion", type_qualname(object)));
      return false;
    }
    int truth = nb_bool(object);
    // A negative result means the conversion raised; its exception is left set for the caller.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_cast_error(object, "bool");
  return false;
}

bool load_string_view(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise_cast_error(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // Taking the size as well keeps embedded NULs: "a\0b" gives a view of 3 bytes, not 1. The bytes
  // are cached inside the str object, which is why the view needs no owner of its own.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    // The interpreter's MemoryError from encoding a huge text says nothing; say what was read.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      char message[96];
      std::snprintf(message, sizeof message, "Out of memory reading a text of %zd characters",
                    PyUnicode_GetLength(object));
      PyErr_SetString(PyExc_MemoryError, message);
    }
    return false;
  }
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool load_string(PyObject* object, std::string& out) {
  std::string_view text;
  if (!load_string_view(object, text)) return false;
  out.assign(text);
  return true;
}

bool load_path(PyObject* object, PathArg& out) {
  std::string_view text;
  if (!load_string_view(object, text)) return false;
  if (text.find('\0') != std::string_view::npos) {
    raise(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  // Assigned only after the NUL check, so a refused path leaves `out` as it was.
  out.text.assign(text);
  return true;
}

// `items` must have room for `length` pointers; nothing is written to it unless the tuple's size
// matches.
bool load_tuple_items(PyObject* object, Py_ssize_t length, PyObject** items) {
  if (!PyTuple_Check(object)) {
    raise_cast_error(object, "tuple");
    return false;
  }
  const Py_ssize_t size = PyTuple_Size(object);
  if (size != length) {
    raise(PyExc_TypeError, fmt::format("expected tuple of length {}, but got tuple of length {}", length, size));
    return false;
  }
  for (Py_ssize_t i = 0; i < length; ++i) items[i] = PyTuple_GetItem(object, i);
  return true;
}

bool load_i64(PyObject* object, std::int64_t& out) {
  // Accepts ints and objects with `__index__`, so 3.0 is a TypeError rather than being truncated
  // to 3. The result is a new reference, released as soon as the value is read.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool load_u64(PyObject* object, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker equals the largest valid value, 18446744073709551615, so that number loads
  // correctly only because the pending error is tested too. A negative int ends here as
  // OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool out_of_memory_reading_sequence(std::size_t items) noexcept {
  // The text is formatted into a fixed buffer: there may be no memory left for a string.
  char text[96];
  std::snprintf(text, sizeof text, "Out of memory reading a sequence after %zu items", items);
  PyErr_SetString(PyExc_MemoryError, text);
  return false;
}

std::size_t stored_length(PyObject* object) {
  const Py_ssize_t length = PyList_Check(object)    ? PyList_Size(object)
                            : PyTuple_Check(object) ? PyTuple_Size(object)
                                                    : 0;
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool refuse_list_length(std::size_t items, std::size_t max, const char* argument) {
  const std::string whose = argument != nullptr ? fmt::format("argument '{}': ", argument) : std::string();
  // Zero stands for an unknown count: with `max` 5 the text reads "a list of more than 5 items
  // exceeds the limit of 5 items".
  const std::string count = items != 0 ? std::to_string(items) : fmt::format("more than {}", max);
  raise(PyExc_ValueError, fmt::format("{}a list of {} items exceeds the limit of {} items", whose, count, max));
  return false;
}

// `argument` is always printed, so unlike in `refuse_list_length` it must not be null.
bool refuse_text_length(std::size_t characters, std::size_t max, const char* argument) {
  raise(PyExc_ValueError, fmt::format("argument '{}': a text of {} characters exceeds the limit of {} characters",
                                      argument, characters, max));
  return false;
}

// Returns the error as a value instead of setting it. `scope` follows the noun directly, so a
// non-empty one must bring its own leading space: 12, 10, "rows" and " per call" give "A list of
// 12 rows exceeds the limit of 10 rows per call".
PythonError list_length_refusal(std::uint64_t items, std::uint64_t max, std::string_view noun, std::string_view scope) {
  return PythonError{PyExc_ValueError,
                     fmt::format("A list of {} {} exceeds the limit of {} {}{}", items, noun, max, noun, scope)};
}

bool check_sequence(PyObject* object, Py_ssize_t& length_hint) {
  // A str passes the sequence test below, and "abc" would be read as three one-character items.
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "a 'str' cannot be taken as a list; pass a list or tuple of items");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_cast_error(object, "Sequence");
    return false;
  }
  length_hint = PyObject_Size(object);
  if (length_hint < 0) {
    // A failing `__len__` only loses the hint; Ctrl-C raised inside it belongs to the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    // With a hint of 0, `load_list` reserves nothing up front and grows as items arrive.
    length_hint = 0;
  }
  return true;
}

PyObject* dict_required_item(PyObject* dict, const char* key) {
  PyObject* key_object = PyUnicode_FromString(key);
  if (key_object == nullptr) return nullptr;
  PyObject* value = PyDict_GetItemWithError(dict, key_object);
  // A null result without an exception means the key is absent; a lookup that raised, for instance
  // in a key comparison, keeps its own error. The exception takes its own reference to the key, so
  // the release below is fine.
  if (value == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key_object);
  Py_DECREF(key_object);
  return value;
}

// Only a missing key is a KeyError. A key holding None is found, and then fails as a TypeError in
// `load_double`.
bool dict_required_f64(PyObject* dict, const char* key, double& out) {
  PyObject* value = dict_required_item(dict, key);
  return value != nullptr && load_double(value, out);
}

bool dict_required_string(PyObject* dict, const char* key, std::string& out) {
  PyObject* value = dict_required_item(dict, key);
  return value != nullptr && load_string(value, out);
}

namespace {

// The value under `key`, or nullptr when the key is missing or holds None; false on a lookup error.
bool optional_item(PyObject* dict, const char* key, PyObject*& value) {
  PyObject* key_object = PyUnicode_FromString(key);
  if (key_object == nullptr) return false;
  value = PyDict_GetItemWithError(dict, key_object);
  Py_DECREF(key_object);
  if (value == nullptr && PyErr_Occurred()) return false;
  if (value == Py_None) value = nullptr;
  return true;
}

}  // namespace

bool dict_optional_f64(PyObject* dict, const char* key, std::optional<double>& out) {
  PyObject* value = nullptr;
  if (!optional_item(dict, key, value)) return false;
  // Reset after the lookup but before the conversion: a failed lookup leaves `out` alone, a failed
  // conversion leaves it empty. So {"a": None} read at "a" succeeds with no value, while {"a":
  // "x"} fails.
  out.reset();
  if (value == nullptr) return true;
  double number;
  if (!load_double(value, number)) return false;
  out = number;
  return true;
}

bool dict_optional_string(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* value = nullptr;
  if (!optional_item(dict, key, value)) return false;
  out.reset();
  if (value == nullptr) return true;
  // Loaded into a local first, so `out` holds a value only once the whole text has been converted.
  std::string text;
  if (!load_string(value, text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace nv::py
