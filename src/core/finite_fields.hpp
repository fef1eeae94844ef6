// Records whose numbers must all be finite: a NaN cutoff or bound makes every comparison false,
// so it would silently reject (or keep) everything it gates. Their constructors check the whole
// record and their setters the one field, with one text: "{name} must be finite; got {value}";
// an absent optional value passes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace nv {

// A field's name as a template argument: `set_finite<&Limits::maximum_range_noise,
// "maximum_range_noise">`.
template <std::size_t N>
struct FieldName {
  char text[N]{};
  constexpr FieldName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// "{name} must be finite; got {value}" for a value that is not finite; nothing otherwise.
std::expected<void, Error> require_finite(std::string_view name, double value);
std::expected<void, Error> require_finite(std::string_view name, const std::optional<double>& value);

// The first of the named values (numbers, or optional numbers) that is not finite, in the order
// given.
template <class Value>
std::expected<void, Error> require_all_finite(std::initializer_list<std::pair<std::string_view, Value>> values) {
  for (const auto& [name, value] : values)
    if (auto finite = require_finite(name, value); !finite) return finite;
  return {};
}

namespace detail {
template <class C, class D>
C finite_field_owner(D C::*);
template <class C, class D>
D finite_field_value(D C::*);
}  // namespace detail

// The setter of one number field (a double, or an optional one that None clears): refuses a
// value that is not finite and leaves the field as it was.
template <auto Field, FieldName Name>
std::expected<void, Error> set_finite(decltype(detail::finite_field_owner(Field))& self,
                                      decltype(detail::finite_field_value(Field)) value) {
  if (auto finite = require_finite(Name.view(), value); !finite) return finite;
  self.*Field = std::move(value);
  return {};
}

// The record itself when its `check_finite()` passes, else that error.
template <class Record>
std::expected<Record, Error> finite_record(Record record) {
  if (auto finite = record.check_finite(); !finite) return std::unexpected(std::move(finite.error()));
  return record;
}

}  // namespace nv
