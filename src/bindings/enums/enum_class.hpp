// The machinery every enum class of `norvane.enums` is built by.
//
// A class is one block: its native type (whose member table gives the members, codes, names and
// texts), its docstring and a Style naming the
// comparison family, the hash family, the representation form and which of `__str__`,
// `get_name` and `get_value` it has:
//
//   NV_PY_OPTION_ENUM(DragModel, R"(The atmospheric density model ... Members: ...)",
//                     .get_value = true)
//
// Classes with extra methods are NV_PY_CLASS blocks starting from `plain_enum<E>(doc, style)`;
// options whose members carry data start from `option_class<T>(doc, style)` and add their own
// factories (their members without data as class attributes). Everything else (class attributes
// in code order, texts, representations, comparisons, hashes, refusing constructor) is shared.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "core/hash.hpp"
#include "enums/enum_traits.hpp"

namespace nv::py::enums {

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
  } else if constexpr (requires {
                         { value.text() } -> std::convertible_to<std::string>;
                       }) {
    return value.text();
  } else {
    return std::string(value.name());
  }
}

namespace detail {

inline bool compare_codes(std::uint8_t l, std::uint8_t r, int op) {
  switch (op) {
    case Py_LT:
      return l < r;
    case Py_LE:
      return l <= r;
    case Py_GT:
      return l > r;
    default:
      return l >= r;
  }
}

// The comparison slot of one family. The helpers of the class builder see only two members and
// answer a truth value; these families also need the foreign operand (derived !=) or their own
// TypeError (refused orderings), so the one generic slot stays here.
template <class T, Comparison C>
PyObject* compare(PyObject* a, PyObject* b, int op) {
  return guarded([&]() -> PyObject* {
    if constexpr (C == Comparison::EqualityDerived) {
      if (op == Py_NE) {
        int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        return equal < 0 ? nullptr : PyBool_FromLong(equal == 0);
      }
    }
    const T* left = value_if<T>(a);
    const T* right = left != nullptr ? value_if<T>(b) : nullptr;
    if (right == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NOTIMPLEMENTED;
    }
    if (op == Py_EQ || op == Py_NE) return PyBool_FromLong((*left == *right) == (op == Py_EQ));
    if constexpr (C == Comparison::Value) {
      Py_RETURN_FALSE;
    } else if constexpr (C == Comparison::Ordered) {
      static_assert(DescribedEnum<T>, "ordered comparison needs member codes");
      return PyBool_FromLong(compare_codes(enum_code(*left), enum_code(*right), op));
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
    case Comparison::Ordered:
      if constexpr (DescribedEnum<T>) return reinterpret_cast<void*>(&compare<T, Comparison::Ordered>);
      break;
    case Comparison::EqualityDerived:
      return reinterpret_cast<void*>(&compare<T, Comparison::EqualityDerived>);
    case Comparison::EqualityDirect:
      return reinterpret_cast<void*>(&compare<T, Comparison::EqualityDirect>);
    case Comparison::EqualityRefusingOrder:
      return reinterpret_cast<void*>(&compare<T, Comparison::EqualityRefusingOrder>);
    case Comparison::Value:
      break;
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
// hash. Name and module come from the class's block.
template <class T>
Class<T> option_class(const char* doc, Style style) {
  Class<T> c(doc);
  c.slot(Py_tp_richcompare, detail::compare_slot<T>(style.comparison));
  if (style.str) c.str([](const T& value) { return text_of(value); });
  if (style.get_name) {
    c.method(
        "get_name", {}, [](const T& value) { return text_of(value); }, R"(The member's text.

Returns:
    str: The text every message and document prints for the member.)");
  }
  if constexpr (DescribedEnum<T>) {
    if (style.get_value) {
      c.method(
          "get_value", {}, [](const T& value) { return static_cast<int>(enum_code(value)); },
          R"(The member's integer code.

Returns:
    int: The member's position in declaration order, from 0.)");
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
  }
  (std::make_index_sequence<enum_size<E>>{});
  return c;
}

}  // namespace nv::py::enums

// A plain enum class in one block: the native enumeration nv::Name, its docstring and the Style
// fields that depart from the defaults; its place comes from the class list of `norvane.enums`.
#define NV_PY_OPTION_ENUM(Name, DOC, ...)                   \
  NV_PY_CLASS(::nv::Name, #Name, "enums") {                 \
    using namespace ::nv::py::enums;                        \
    return plain_enum<::nv::Name>(DOC, Style{__VA_ARGS__}); \
  }
