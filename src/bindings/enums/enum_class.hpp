// The machinery every enum class of `norvane.enums` is built by.
//
// A class is described once: its native type (whose member table gives the members, codes,
// names and texts), its docstring and a Style naming the comparison family, the hash family,
// the representation form and which of `__str__`, `get_name` and `get_value` it has:
//
//   NV_PY_OPTION_ENUM(DragModel, R"(The atmospheric density model ... Members: ...)",
//                     .get_value = true)
//
// Classes with extra methods start from `plain_enum<E>(doc, style)` and add them with the class
// builder; options whose members carry data start from `option_class<T>(doc, style)` and add
// their own factories (their members without data as class attributes). Everything else (class
// attributes in code order, texts, representations, comparisons, hashes, refusing constructor)
// is shared.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "core/hash.hpp"
#include "enums/enum_traits.hpp"

namespace nv::py::enums {

inline constexpr const char* MODULE = "norvane.enums";

enum class Comparison {
  // == and != by value; orderings answer False (also for a member and itself).
  Value,
  // As Value, but the orderings compare the codes (declaration order).
  Ordered,
  // == by value; != is the negated truth of Python's full == (reflection and identity
  // fallback included); orderings are not implemented, so Python raises TypeError.
  EqualityDerived,
  // == and != by value; orderings are not implemented.
  EqualityDirect,
  // == and != by value; ordering two members raises TypeError "{class} supports only equality
  // comparison" (another operand type: not implemented).
  EqualityRefusingOrder,
};

enum class Hashing {
  Unhashable,  // __hash__ is None
  Code,        // the member's code
  Text,        // 64-bit FNV-1a of the text's UTF-8 bytes, as a signed value (-1 given as -2)
};

enum class Representation {
  Quoted,  // Class('text')
  Dotted,  // Class.MemberName
};

// Fields in this order (designated initialisers must follow it).
struct Style {
  Comparison comparison = Comparison::Value;
  Hashing hash = Hashing::Unhashable;
  Representation repr = Representation::Quoted;
  bool str = true;         // __str__ gives the text (without it str falls back to repr)
  bool get_name = true;    // get_name() gives the text
  bool get_value = false;  // get_value() gives the code
};

// The text of a value: the member table's text, or the option record's own text or name.
template <class T>
std::string text_of(const T& value) {
  if constexpr (DescribedEnum<T>) {
    return std::string(enum_text(value));
  } else if constexpr (requires { { value.text() } -> std::convertible_to<std::string>; }) {
    return value.text();
  } else {
    return std::string(value.name());
  }
}

namespace detail {

inline PyObject* py_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

template <class T, Comparison C>
PyObject* compare(PyObject* a, PyObject* b, int op) {
  return guarded([&]() -> PyObject* {
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    if constexpr (C == Comparison::EqualityDerived) {
      if (op == Py_NE) {
        PyObject* equal = PyObject_RichCompare(a, b, Py_EQ);
        if (equal == nullptr) return nullptr;
        int truth = PyObject_IsTrue(equal);
        Py_DECREF(equal);
        if (truth < 0) return nullptr;
        return py_bool(truth == 0);
      }
    }
    const T* left = value_if<T>(a);
    const T* right = left != nullptr ? value_if<T>(b) : nullptr;
    if (right == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NOTIMPLEMENTED;
    }
    if (op == Py_EQ) return py_bool(*left == *right);
    if (op == Py_NE) return py_bool(!(*left == *right));
    if constexpr (C == Comparison::Value) {
      return py_bool(false);
    } else if constexpr (C == Comparison::Ordered) {
      static_assert(DescribedEnum<T>, "ordered comparison needs member codes");
      auto l = enum_code(*left), r = enum_code(*right);
      switch (op) {
        case Py_LT: return py_bool(l < r);
        case Py_LE: return py_bool(l <= r);
        case Py_GT: return py_bool(l > r);
        default: return py_bool(l >= r);
      }
    } else if constexpr (C == Comparison::EqualityRefusingOrder) {
      return raise(PyExc_TypeError, fmt::format("{} supports only equality comparison", Bound<T>::name));
    } else {
      Py_RETURN_NOTIMPLEMENTED;
    }
  });
}

template <class T>
void* compare_slot(Comparison comparison) {
  switch (comparison) {
    case Comparison::Value: return reinterpret_cast<void*>(&compare<T, Comparison::Value>);
    case Comparison::Ordered:
      if constexpr (DescribedEnum<T>) return reinterpret_cast<void*>(&compare<T, Comparison::Ordered>);
      break;
    case Comparison::EqualityDerived: return reinterpret_cast<void*>(&compare<T, Comparison::EqualityDerived>);
    case Comparison::EqualityDirect: return reinterpret_cast<void*>(&compare<T, Comparison::EqualityDirect>);
    case Comparison::EqualityRefusingOrder:
      return reinterpret_cast<void*>(&compare<T, Comparison::EqualityRefusingOrder>);
  }
  return reinterpret_cast<void*>(&compare<T, Comparison::Value>);
}

// One distinct callable per member, so each class attribute has its own trampoline.
template <class E, std::size_t Code>
auto member_factory() {
  return [] { return static_cast<E>(Code); };
}

}  // namespace detail

// The common part of every enum class: no constructor, texts, representation, comparison and
// hash. The class name is the one given to NV_PY_DEFINE_CLASS.
template <class T>
Class<T> option_class(const char* doc, Style style) {
  Class<T> c(Bound<T>::name, MODULE, doc);
  c.slot(Py_tp_richcompare, detail::compare_slot<T>(style.comparison));
  if (style.str) c.str([](const T& value) { return text_of(value); });
  if (style.get_name) {
    c.method("get_name", {}, [](const T& value) { return text_of(value); }, "The member's text.");
  }
  if constexpr (DescribedEnum<T>) {
    if (style.get_value) {
      c.method("get_value", {}, [](const T& value) { return static_cast<int>(enum_code(value)); },
               "The member's integer code.");
    }
    if (style.repr == Representation::Dotted) {
      c.repr([](const T& value) { return fmt::format("{}.{}", Bound<T>::name, enum_name(value)); });
    }
    if (style.hash == Hashing::Code) c.hash([](const T& value) -> std::uint64_t { return enum_code(value); });
  }
  if (style.repr == Representation::Quoted) {
    c.repr([](const T& value) { return fmt::format("{}('{}')", Bound<T>::name, text_of(value)); });
  }
  if (style.hash == Hashing::Text) c.hash([](const T& value) -> std::uint64_t { return fnv1a64(text_of(value)); });
  return c;
}

// An enum class whose members carry no data: one class attribute per member, named as declared,
// created in code order.
template <DescribedEnum E>
Class<E> plain_enum(const char* doc, Style style) {
  Class<E> c = option_class<E>(doc, style);
  [&]<std::size_t... Code>(std::index_sequence<Code...>) {
    (c.class_attribute(EnumTraits<E>::members[Code].name.data(), detail::member_factory<E, Code>()), ...);
  }(std::make_index_sequence<enum_size<E>>{});
  return c;
}

}  // namespace nv::py::enums

// A plain enum class described in one line: the native enumeration nv::Name, its docstring and
// the Style fields that depart from the defaults.
#define NV_PY_OPTION_ENUM(Name, DOC, ...)                                     \
  namespace nv::py::enums {                                                   \
  static ClassDef* describe_##Name() {                                        \
    return plain_enum<::nv::Name>(DOC, Style{__VA_ARGS__}).build();           \
  }                                                                           \
  }                                                                           \
  NV_PY_DEFINE_CLASS(::nv::Name, #Name, ::nv::py::enums::describe_##Name)
