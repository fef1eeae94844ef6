/*
 * Writes epochs and time systems as JSON and reads them back by two routes. One route pulls tokens
 * from a json::Reader and stamps errors through it; the other inspects a parsed nlohmann tree.
 * Both resolve names through system_from_name and finish epochs with
 * ModifiedJulianDate::normalized, so a change to the accepted forms has to be made in both. The
 * nlohmann adapters at the end wrap the tree route and turn its errors into exceptions, or into a
 * plain string in mjd_from_json.
 */
#include "time/epoch_json.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace nv {
namespace {

constexpr std::string_view STRUCT_NAME = "struct RawModifiedJulianDate";
constexpr std::string_view ARRAY_EXPECTATION = "struct RawModifiedJulianDate with 3 elements";
constexpr std::array<std::string_view, 3> FIELDS = {"days", "nanoseconds", "time_system"};

// Built at compile time from ALL_TIME_SYSTEMS, so the choices listed in an unknown-name error
// follow the enum's own table.
constexpr auto SYSTEM_NAMES = [] {
  std::array<std::string_view, ALL_TIME_SYSTEMS.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = time_system_name(ALL_TIME_SYSTEMS[i]);
  return names;
}();

json::Result<TimeSystem> system_from_name(std::string_view name) {
  if (auto system = time_system_from_name(name)) return *system;
  return std::unexpected(json::Error{json::unknown_variant(name, SYSTEM_NAMES)});
}

json::Result<std::int64_t> integer_from_tree(const nlohmann::json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading a large one as signed would change it. 9223372036854775807 passes and
  // 9223372036854775808 is refused. A float such as 1.0 matches neither test and is reported as a
  // wrong type.
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    if (wide <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(wide);
    }
    return std::unexpected(json::Error{fmt::format("invalid value: integer `{}`, expected i64", wide)});
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(json::Error{json::invalid_type(json::describe(value), "i64")});
}

}  // namespace

void append_time_system(std::string& out, TimeSystem system) { json::append_string(out, time_system_name(system)); }

void append_modified_julian_date(std::string& out, const ModifiedJulianDate& epoch) {
  // The call order is the written order: days, nanoseconds, time_system.
  json::ObjectWriter object(out);
  json::append_integer(object.key("days"), epoch.days());
  json::append_integer(object.key("nanoseconds"), epoch.nanoseconds());
  append_time_system(object.key("time_system"), epoch.time_system());
  object.finish();
}

// Both accepted forms only fill in name; the lookup after the branches is shared, so an unknown
// name gives the same error either way.
json::Result<TimeSystem> read_time_system(json::Reader& reader) {
  std::string name;
  const auto kind = reader.peek();
  if (kind == json::Reader::Kind::String) {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    name = std::move(*text);
  } else if (kind == json::Reader::Kind::Object) {
    // The externally tagged unit form {"UTC": null}.
    if (auto begun = reader.begin_object(); !begun) return std::unexpected(begun.error());
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty object has no name to offer.
    if (!*key) return std::unexpected(reader.error("invalid type: map, expected enum TimeSystem"));
    name = std::move(**key);
    if (!reader.try_null()) return std::unexpected(reader.invalid_type_here("unit variant"));
    // Asking for another key does two jobs: it moves past the end of the object and refuses a
    // second member.
    auto more = reader.next_key();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(reader.error("invalid type: map, expected enum TimeSystem"));
  } else {
    return std::unexpected(reader.invalid_type_here("enum TimeSystem"));
  }
  auto system = system_from_name(name);
  // The lookup error has no position, so its message is passed through the reader to gain one.
  if (!system) return std::unexpected(reader.error(system.error().message));
  return system;
}

json::Result<TimeSystem> read_time_system(const nlohmann::json& value) {
  if (value.is_string()) return system_from_name(value.get_ref<const std::string&>());
  // The size test comes before begin() is dereferenced, so an empty object falls through to the
  // type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return system_from_name(value.begin().key());
  }
  return std::unexpected(json::Error{json::invalid_type(json::describe(value), "enum TimeSystem")});
}

json::Result<ModifiedJulianDate> read_modified_julian_date(json::Reader& reader) {
  // These stay empty until their member is read, which tells a missing value from a real zero.
  std::optional<std::int64_t> days;
  std::optional<std::int64_t> nanoseconds;
  std::optional<TimeSystem> system;
  const auto kind = reader.peek();
  if (kind == json::Reader::Kind::Object) {
    auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
      if (name == "days" || name == "nanoseconds") {
        return json::read_member(reader, name, name == "days" ? days : nanoseconds,
                                 [&] { return reader.read_integer("i64"); });
      }
      if (name == "time_system") {
        return json::read_member(reader, name, system, [&] { return read_time_system(reader); });
      }
      // False tells read_object that the name is not one of ours.
      return false;
    });
    if (!members) return std::unexpected(members.error());
    // Missing members are reported in FIELDS order, so an empty object complains about days first.
    if (!days) return std::unexpected(reader.error(json::missing_field(FIELDS[0])));
    if (!nanoseconds) return std::unexpected(reader.error(json::missing_field(FIELDS[1])));
    if (!system) return std::unexpected(reader.error(json::missing_field(FIELDS[2])));
  } else if (kind == json::Reader::Kind::Array) {
    if (auto begun = reader.begin_array(); !begun) return std::unexpected(begun.error());
    for (std::size_t i = 0; i < 3; ++i) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      // Here i equals the number of elements already read, so [60000] is reported as length 1.
      if (!*more) return std::unexpected(reader.error(json::invalid_length(i, ARRAY_EXPECTATION)));
      if (i < 2) {
        auto value = reader.read_integer("i64");
        if (!value) return std::unexpected(value.error());
        (i == 0 ? days : nanoseconds) = *value;
      } else {
        auto value = read_time_system(reader);
        if (!value) return std::unexpected(value.error());
        system = *value;
      }
    }
    // This loop runs even for a correct array, because the reader has to step past its end.
    // Surplus elements are skipped and counted rather than refused at once, so the error can give
    // the full length: five elements are reported as 5, not 4.
    std::size_t count = 3;
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
      ++count;
    }
    if (count != 3) return std::unexpected(reader.error(json::invalid_length(count, ARRAY_EXPECTATION)));
  } else {
    return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }
  // All three optionals are set on either path by now, so dereferencing them is valid.
  return ModifiedJulianDate::normalized(*days, *nanoseconds, *system);
}

json::Result<ModifiedJulianDate> read_modified_julian_date(const nlohmann::json& value) {
  // Pointers into value, not copies, in FIELDS order. The object and array forms both fill them,
  // so the conversions below are written once.
  const nlohmann::json* fields[3] = {nullptr, nullptr, nullptr};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto found = value.find(std::string(FIELDS[i]));
      if (found == value.end()) return std::unexpected(json::Error{json::missing_field(FIELDS[i])});
      fields[i] = &*found;
    }
  } else if (value.is_array()) {
    // A tree knows its length up front, so a wrong size is refused before any element is looked
    // at.
    if (value.size() != 3) return std::unexpected(json::Error{json::invalid_length(value.size(), ARRAY_EXPECTATION)});
    for (std::size_t i = 0; i < 3; ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(json::Error{json::invalid_type(json::describe(value), STRUCT_NAME)});
  }
  auto days = integer_from_tree(*fields[0]);
  if (!days) return std::unexpected(days.error());
  auto nanoseconds = integer_from_tree(*fields[1]);
  if (!nanoseconds) return std::unexpected(nanoseconds.error());
  auto system = read_time_system(*fields[2]);
  if (!system) return std::unexpected(system.error());
  return ModifiedJulianDate::normalized(*days, *nanoseconds, *system);
}

// ---- nlohmann adapters ----------------------------------------------------------------------

void to_json(nlohmann::json& json, TimeSystem system) { json = std::string(time_system_name(system)); }

void from_json(const nlohmann::json& json, TimeSystem& system) {
  auto read = read_time_system(json);
  // nlohmann's hook returns nothing, so failure has to be an exception. It is thrown before the
  // assignment, leaving the caller's value unchanged.
  if (!read) throw nlohmann::json::other_error::create(501, read.error().message, &json);
  system = *read;
}

void to_json(nlohmann::json& json, const ModifiedJulianDate& epoch) {
  // nlohmann::json keeps keys sorted, which is also the written member order.
  json = nlohmann::json::object();
  json["days"] = epoch.days();
  json["nanoseconds"] = epoch.nanoseconds();
  json["time_system"] = std::string(time_system_name(epoch.time_system()));
}

// For callers that want the message as a value instead of the exception from_json throws.
std::expected<ModifiedJulianDate, std::string> mjd_from_json(const nlohmann::json& json) {
  auto read = read_modified_julian_date(json);
  if (!read) return std::unexpected(read.error().message);
  return *read;
}

void from_json(const nlohmann::json& json, ModifiedJulianDate& epoch) {
  auto read = read_modified_julian_date(json);
  // As with the time system, epoch is assigned only after a successful read.
  if (!read) throw nlohmann::json::other_error::create(501, read.error().message, &json);
  epoch = *read;
}

}  // namespace nv
