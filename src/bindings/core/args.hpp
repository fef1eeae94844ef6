// Binding Python arguments to parameters by position and keyword, with the interpreter's own
// error texts, before any conversion.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "bindings/core/python.hpp"

namespace nv::py {

// One parameter: its name and, for an optional one, the default as shown in the text signature
// ("None", "0", "1e-3"; "..." for anything that is not a literal).
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: implicit from a name
  Param(const char* n, const char* default_text) : name(n), default_text(default_text) {}
  const char* name;
  const char* default_text = nullptr;
  bool optional() const { return default_text != nullptr; }
};

inline Param arg(const char* name, const char* default_text) { return Param(name, default_text); }

struct Signature {
  std::string full_name;  // "ModifiedJulianDate.add_days()" or "get_era()"
  std::vector<Param> params;
  std::size_t required = 0;  // required parameters come first

  Signature(std::string full, std::initializer_list<Param> list);
  Signature(std::string full, std::vector<Param> list);

  // "name(a, b=0)" for docstring heads; `self_marker` is "$self", "$cls" or empty.
  std::string text_signature(const char* name, const char* self_marker) const;
};

// Fills out[i] with a borrowed object or nullptr for an omitted optional parameter. Returns
// false with TypeError set on a binding violation.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// Replaces a pending TypeError with "argument '{name}': {text}" caused by it; other kinds pass.
void wrap_argument_error(const char* name);

// Docstring with its head: head + "\n--\n\n" + body.
const char* make_doc(const std::string& head, const char* body);

}  // namespace nv::py
