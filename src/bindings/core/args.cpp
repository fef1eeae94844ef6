/*
 * Matches the positional and keyword arguments of a Python call to a declared parameter list and
 * builds the signature text shown in docstrings. A `Signature` counts its leading required and its
 * positional parameters once, at construction, and `bind_arguments` relies on those counts for its
 * limits and its error texts. Binding only places object pointers in `out`; conversion comes
 * later, and `wrap_argument_error` then adds the parameter name to a TypeError that conversion
 * left pending. The remaining helpers spell default values as Python source and assemble
 * docstrings.
 */
#include "bindings/core/args.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "bindings/core/errors.hpp"

namespace nv::py {

namespace {

// Stops at the first keyword-only parameter, so `(a, b=0, *, c)` gives 2 and any parameter after
// `c` is out of reach by position.
std::size_t count_positional(const std::vector<Param>& params) {
  std::size_t positional = 0;
  for (const auto& p : params) {
    if (p.keyword_only) break;
    ++positional;
  }
  return positional;
}

// Counts only the leading run without defaults: `(a, b=0, *, c)` gives 1. The required
// keyword-only `c` is left to the last check of `bind_arguments`.
std::size_t count_required(const std::vector<Param>& params) {
  std::size_t required = 0;
  for (const auto& p : params) {
    if (p.optional() || p.keyword_only) break;
    ++required;
  }
  return required;
}

// One name gives `'a'`, two give `'a' and 'b'`, three give `'a', 'b', and 'c'`.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// Both counts read the member `params`, which works because the struct declares it before them and
// members are initialized in declaration order.
Signature::Signature(std::string full, std::initializer_list<Param> list)
    : full_name(std::move(full)),
      params(list),
      required(count_required(params)),
      positional(count_positional(params)) {}

Signature::Signature(std::string full, std::span<const Param> list)
    : full_name(std::move(full)),
      params(list.begin(), list.end()),
      required(count_required(params)),
      positional(count_positional(params)) {}

std::string Signature::text_signature(const char* name, const char* self_marker) const {
  std::string out = name;
  out += "(";
  bool first = true;
  if (self_marker != nullptr && *self_marker != '\0') {
    out += self_marker;
    first = false;
  }
  bool marked = false;
  for (const auto& p : params) {
    if (!first) out += ", ";
    first = false;
    // The bare `*` is written once, before the first keyword-only parameter: `(a, *, b, c=0)`.
    if (p.keyword_only && !marked) {
      out += "*, ";
      marked = true;
    }
    out += p.name;
    if (p.optional()) {
      out += "=";
      out += p.default_text;
    }
  }
  out += ")";
  return out;
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const std::size_t n = sig.params.size();
  if (out.size() < n) {
    raise_panic(
        fmt::format("`{}` has {} parameter names for a callable of {} arguments", sig.full_name, n, out.size()));
    return false;
  }
  // From here on nullptr means "not given"; the duplicate and missing checks below both depend on
  // it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(given) > sig.positional) {
    const char* verb = given == 1 ? "was" : "were";
    const std::size_t limit = sig.positional;
    // With no optional positional parameter the limit is a single number; otherwise a range is
    // reported, so `(a, b=0)` called with three values "takes from 1 to 2 positional arguments but
    // 3 were given".
    if (sig.required == limit) {
      raise(PyExc_TypeError,
            fmt::format("{} takes {} positional arguments but {} {} given", sig.full_name, limit, given, verb));
    } else {
      raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.full_name,
                                         sig.required, limit, given, verb));
    }
    return false;
  }
  // `given` is at most `positional`, hence within `out`. The pointers are borrowed from the tuple,
  // so `args` must outlive their use.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &key_size) : nullptr;
      if (key_text == nullptr) {
        // A string key that has no UTF-8 form leaves its own exception pending; it is dropped in
        // favour of the TypeError.
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("{} keywords must be strings", sig.full_name));
        return false;
      }
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        // Comparing lengths first keeps `memcmp` within both texts and stops a key with an
        // embedded NUL from matching on its prefix.
        if (std::strlen(sig.params[i].name) == static_cast<std::size_t>(key_size) &&
            std::memcmp(sig.params[i].name, key_text, key_size) == 0) {
          index = i;
          break;
        }
      }
      if (index == n) {
        raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name,
                                           std::string_view(key_text, key_size)));
        return false;
      }
      // The place is already filled when the same parameter came by position, as in `f(1, a=2)`
      // for `(a)`.
      if (out[index] != nullptr) {
        raise(PyExc_TypeError,
              fmt::format("{} got multiple values for argument '{}'", sig.full_name, sig.params[index].name));
        return false;
      }
      out[index] = value;
    }
  }
  // Gathers every missing name before raising, so one error lists them all. Omitted optional
  // parameters stay nullptr for the loader to fill with their defaults.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (out[i] == nullptr) missing.emplace_back(sig.params[i].name);
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", sig.full_name, missing.size(),
                                       missing.size() == 1 ? "argument" : "arguments", join_names(missing)));
    return false;
  }
  // `missing` is still empty here, so it can be reused. Required and optional keyword-only
  // parameters may be mixed, hence the test of each one.
  for (std::size_t i = sig.positional; i < n; ++i)
    if (out[i] == nullptr && !sig.params[i].optional()) missing.emplace_back(sig.params[i].name);
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required keyword-only {}: {}", sig.full_name, missing.size(),
                                       missing.size() == 1 ? "argument" : "arguments", join_names(missing)));
    return false;
  }
  return true;
}

void wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes `value` a real exception instance, so its `str()` is the message a user
  // would see.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, nullptr)) text = utf8;
      Py_DECREF(s);
    }
    // Failing to get the text is not fatal: the error is cleared and the message ends after the
    // colon.
    PyErr_Clear();
  }
  // `PyErr_Restore` takes back the three references from the fetch and makes the original error
  // pending again before the new one is raised from it.
  PyErr_Restore(type, value, tb);
  raise_from(PyExc_TypeError, fmt::format("argument '{}': {}", name, text));
}

const char* make_doc(const std::string& head, const char* body) {
  // Docstrings live as long as their type objects, that is, for the process.
  auto* text = new std::string(head);
  *text += "\n--\n\n";
  // A null body leaves just the head and the `--` separator, by which CPython recognizes a text
  // signature at the start of a docstring.
  if (body != nullptr) *text += body;
  return text->c_str();
}

namespace detail {

std::string default_text_of(bool value) { return value ? "True" : "False"; }
std::string default_text_of(std::int64_t value) { return fmt::format("{}", value); }
std::string default_text_of(std::uint64_t value) { return fmt::format("{}", value); }

std::string default_text_of(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Python's repr: the shortest text that reads back, with ".0" on a whole number.
  std::string text = fmt::format("{}", value);
  // 3.0 formats as "3" and becomes "3.0", while "0.5" and "1e+20" already read as floats and stay
  // as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string default_text_of(const std::string& value) {
  std::string text = "'";
  for (char c : value) {
    // Escapes the two characters that would break the single-quoted literal: `it's` becomes
    // `'it\'s'`.
    if (c == '\\' || c == '\'') text += '\\';
    text += c;
  }
  return text + "'";
}

// The message names the refused binding first, so the arguments are formatted in reverse order.
std::string duplicate_binding_text(const std::string& first, const std::string& second) {
  return fmt::format(
      "`{}` binds the callable already bound as `{}`: a callable type takes one signature, so give "
      "the second binding its own lambda",
      second, first);
}

}  // namespace detail

}  // namespace nv::py
