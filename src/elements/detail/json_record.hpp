// Writing and reading the records of the JSON documents: each record is an object with named members or an
// array of its member values in declaration order, the forms a serialised struct takes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nv::detail {

// A record's own number, null when not finite: JSON has no form for NaN or infinity.
inline void append_number_or_null(std::string& out, double value) {
  if (std::isfinite(value))
    json::append_number(out, value);
  else
    out += "null";
}

// One member of a record: its name, whether the object form needs it, and the reader of its
// value into the record's slot.
struct MemberSpec {
  std::string_view name;
  bool required;
};

// Reads a record given as an object (members in any order, unknown ones skipped, a repeated one
// refused, the first missing required member in declaration order reported) or as an array of
// member values in declaration order, of which the first `array_minimum` are needed.
// `read_value(i)` reads member i's value.
template <std::size_t N, class ReadValue>
json::Result<void> read_record(json::Reader& reader, const std::array<MemberSpec, N>& members,
                               std::size_t array_minimum, std::string_view struct_name, ReadValue&& read_value) {
  std::array<bool, N> seen{};
  switch (reader.peek()) {
    case json::Reader::Kind::Object: {
      auto read = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        for (std::size_t i = 0; i < N; ++i) {
          if (members[i].name != name) continue;
          if (seen[i]) return std::unexpected(reader.error(json::duplicate_field(name)));
          seen[i] = true;
          if (auto value = read_value(i); !value) return std::unexpected(value.error());
          return true;
        }
        return false;
      });
      if (!read) return read;
      for (std::size_t i = 0; i < N; ++i)
        if (members[i].required && !seen[i]) return std::unexpected(reader.error(json::missing_field(members[i].name)));
      return {};
    }
    case json::Reader::Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return opened;
      const std::string expected =
          std::string("struct ") + std::string(struct_name) + " with " + std::to_string(N) + " elements";
      for (std::size_t i = 0; i < N; ++i) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          if (i < array_minimum) return std::unexpected(reader.error(json::invalid_length(i, expected)));
          return {};
        }
        if (auto value = read_value(i); !value) return std::unexpected(value.error());
      }
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(reader.error("trailing characters"));
      return {};
    }
    default:
      return std::unexpected(reader.invalid_type_here(std::string("struct ") + std::string(struct_name)));
  }
}

// A JSON array, each element read by `element()`.
template <class Element>
json::Result<void> read_array(json::Reader& reader, Element&& element) {
  if (auto opened = reader.begin_array(); !opened) return opened;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto value = element(); !value) return std::unexpected(value.error());
  }
}

// Stores a value read into its slot, or passes the failure on.
template <class T, class U>
json::Result<void> assign(T& slot, json::Result<U> value) {
  if (!value) return std::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

// Null (or a missing member) for an absent optional value; otherwise `read()`.
template <class T, class Read>
json::Result<void> read_nullable(json::Reader& reader, std::optional<T>& slot, Read&& read) {
  if (reader.try_null()) return {};
  return assign(slot, read());
}

}  // namespace nv::detail
