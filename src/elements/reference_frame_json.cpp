/*
 * Writes a reference frame as its name and reads it back from either a streaming reader or a
 * parsed tree. Both readers accept a name string or a single-key object with a null value, and
 * both resolve names through from_name. Only the tree reader also takes an integer code.
 */
#include "elements/reference_frame_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enums/core_enums.hpp"
#include "enums/enum_json.hpp"

namespace nv {

namespace {

constexpr std::string_view EXPECTED = "enum ReferenceFrame";

json::Result<ReferenceFrame> from_name(std::string_view name) {
  return detail::enum_from_json_text<ReferenceFrame>(name);
}

}  // namespace

void write_reference_frame_entry(json::ObjectWriter& object, std::string_view key, ReferenceFrame frame) {
  json::append_string(object.key(key), reference_frame_name(frame));
}

json::Result<ReferenceFrame> read_reference_frame(json::Reader& reader) {
  // from_name sees only the text, so its message is passed through the reader to become an error
  // of that reader.
  auto positioned = [&](json::Error error) { return reader.error(std::move(error.message)); };
  switch (reader.peek()) {
    case json::Reader::Kind::String: {
      auto name = reader.read_string();
      if (!name) return std::unexpected(name.error());
      auto frame = from_name(*name);
      if (!frame) return std::unexpected(positioned(frame.error()));
      return frame;
    }
    case json::Reader::Kind::Object: {
      if (auto opened = reader.begin_object(); !opened) return std::unexpected(opened.error());
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      // An empty object yields no first key, which is reported as length 0.
      if (!*key) return std::unexpected(reader.error(json::invalid_length(0, "map with a single key")));
      auto frame = from_name(**key);
      if (!frame) return std::unexpected(positioned(frame.error()));
      if (!reader.try_null()) return std::unexpected(reader.invalid_type_here("unit variant"));
      // Asking for another key also consumes the closing brace; a second member such as
      // {"TEME":null,"GCRS":null} is rejected here.
      auto end = reader.next_key();
      if (!end) return std::unexpected(end.error());
      if (*end) return std::unexpected(reader.error("expected `}`"));
      return frame;
    }
    default:
      return std::unexpected(reader.invalid_type_here(EXPECTED));
  }
}

json::Result<ReferenceFrame> read_reference_frame(const nlohmann::json& value) {
  if (value.is_string()) return from_name(value.get<std::string>());
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Negatives are turned away before the unsigned conversion below, which would make −1 a huge
    // code and misstate the value in the message.
    if (value.is_number_integer() && value.get<std::int64_t>() < 0) {
      return std::unexpected(json::Error{json::invalid_type(json::describe(value), "variant index 0 <= i < 6")});
    }
    const std::uint64_t code = value.get<std::uint64_t>();
    // The bound follows REFERENCE_FRAME_COUNT, but both messages spell out 6 and must be edited if
    // the count changes.
    if (code >= static_cast<std::uint64_t>(REFERENCE_FRAME_COUNT)) {
      return std::unexpected(
          json::Error{fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 6", code)});
    }
    // The code is taken directly as the enumerator's value, so reordering ReferenceFrame changes
    // what stored numbers mean.
    return static_cast<ReferenceFrame>(code);
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(json::Error{json::invalid_length(value.size(), "map with a single key")});
    }
    auto frame = from_name(value.begin().key());
    if (!frame) return frame;
    if (!value.begin().value().is_null()) {
      return std::unexpected(json::Error{json::invalid_type(json::describe(value.begin().value()), "unit variant")});
    }
    return frame;
  }
  return std::unexpected(json::Error{json::invalid_type(json::describe(value), EXPECTED)});
}

}  // namespace nv
