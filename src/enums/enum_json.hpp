// JSON form of an option value: its text in a JSON string ("TEME", "SGP4-XP"). Reading accepts
// exactly one of the member texts (case matters); any other string is the reader's
// unknown-variant error listing the accepted texts in code order, any other value an invalid
// type.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enums/enum_traits.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nv {

namespace detail {

template <DescribedEnum E>
constexpr auto enum_texts() {
  std::array<std::string_view, enum_size<E>> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = EnumTraits<E>::members[i].text;
  return texts;
}

template <DescribedEnum E>
json::Result<E> enum_from_json_text(std::string_view text) {
  if (auto value = enum_from_text<E>(text)) return *value;
  static constexpr auto texts = enum_texts<E>();
  return std::unexpected(json::Error{json::unknown_variant(text, texts)});
}

}  // namespace detail

template <DescribedEnum E>
void append_enum(std::string& out, E value) {
  json::append_string(out, enum_text(value));
}

// From JSON text; a failure carries the reader's position.
template <DescribedEnum E>
json::Result<E> read_enum(json::Reader& reader) {
  if (reader.peek() != json::Reader::Kind::String) {
    return std::unexpected(reader.invalid_type_here(fmt::format("enum {}", EnumTraits<E>::type_name)));
  }
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  auto value = detail::enum_from_json_text<E>(*text);
  if (!value) return std::unexpected(reader.error(value.error().message));
  return value;
}

// From a parsed tree (no position).
template <DescribedEnum E>
json::Result<E> read_enum(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(
        json::Error{json::invalid_type(json::describe(value), fmt::format("enum {}", EnumTraits<E>::type_name))});
  }
  return detail::enum_from_json_text<E>(value.get_ref<const std::string&>());
}

}  // namespace nv
