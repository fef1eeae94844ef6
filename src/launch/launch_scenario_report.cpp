/*
 * Turns a launch scenario report into a compact JSON object and back, both directions using one
 * key table whose positions number the fields. Reading goes through read_report: an object finds
 * each field number by key, an array takes the numbers in turn, and both fill a Slots that becomes
 * a report only once the required fields are present. FieldReader works on the caller's reader, so
 * each read moves the shared position and must follow the order of the text. Its buffered flag,
 * true only for read_buffered, changes some errors and admits one more enumeration form.
 */
#include "launch/launch_scenario_report.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "elements/scenario_record_keys.hpp"
#include "json/writer.hpp"
#include "time/epoch_json.hpp"

namespace nv {

namespace {

using json::Reader;
using Kind = json::Reader::Kind;
constexpr std::string_view STRUCT_NAME = "struct LaunchScenarioReport";
constexpr std::string_view WITH_13 = "struct LaunchScenarioReport with 13 elements";
// The position of a key here is the field number used by FieldReader::field, is_filled, the
// required list in read_report and write_json, so adding or moving a field means changing all of
// them together.
constexpr auto& KEYS = scenario_keys::LAUNCH_SCENARIO_REPORT;

void append_optional_epoch(std::string& out, const std::optional<ModifiedJulianDate>& epoch) {
  if (epoch) {
    append_modified_julian_date(out, *epoch);
  } else {
    out += "null";
  }
}

// append_number writes a non-finite value as a string, so null in the output means an absent value
// and not NaN.
void append_optional_number(std::string& out, const std::optional<double>& value) {
  if (value) {
    json::append_number(out, *value);
  } else {
    out += "null";
  }
}

// Has no general body: an enumeration read through FieldReader::variant needs its own
// specialization, whose text lists the accepted names by hand.
template <class E>
std::string unknown_name(std::string_view name);
template <>
std::string unknown_name<LaunchScenarioKind>(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `CoOrbital`, `HighVelocity`, `NewLaunch`", name);
}
template <>
std::string unknown_name<InterceptEndgame>(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected `KineticHit` or `Rendezvous`", name);
}

// The fields as read, before the required ones are checked.
struct Slots {
  std::optional<LaunchScenarioKind> kind;
  std::optional<ModifiedJulianDate> launch_epoch;
  // The outer optional records that the field was read, the inner one whether it held a value. An
  // explicit null therefore counts as filled, and a second occurrence of the key is still refused.
  std::optional<std::optional<ModifiedJulianDate>> injection_epoch;
  std::optional<ModifiedJulianDate> tail_end_epoch;
  std::optional<std::optional<ModifiedJulianDate>> intercept_epoch;
  std::optional<std::optional<double>> departure_delta_v;
  std::optional<std::optional<double>> closing_speed;
  std::optional<std::vector<ModifiedJulianDate>> transfer_burn_epochs;
  std::optional<std::optional<ModifiedJulianDate>> settle_epoch;
  std::optional<std::optional<bool>> staged;
  std::optional<double> departure_burn_duration;
  std::optional<double> propellant_consumed;
  std::optional<InterceptEndgame> endgame;
};

// Field readers over text; `buffered` selects the rules of a value buffered before its kind.
class FieldReader {
 public:
  FieldReader(Reader& reader, bool buffered) : r_(reader), buffered_(buffered) {}

  // Accepts a name as a string, "CoOrbital", or as the single key of an object holding null,
  // {"CoOrbital":null}. The name is looked up before the value is read, so an unknown name is
  // reported ahead of a bad value.
  template <class E>
  json::Result<E> variant() {
    const Kind kind = r_.peek();
    if (kind == Kind::String) {
      auto name = r_.read_string();
      if (!name) return std::unexpected(name.error());
      return lookup<E>(*name);
    }
    if (kind == Kind::Object) {
      if (auto opened = r_.begin_object(); !opened) return std::unexpected(opened.error());
      auto key = r_.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return std::unexpected(r_.error("invalid value: map, expected map with a single key"));
      auto value = lookup<E>(**key);
      if (!value) return value;
      if (!r_.try_null()) {
        bool empty_object = false;
        // Buffered input may hold {} in place of null. Asking for a first inner key settles it: no
        // key means the inner object was empty and is already read to its end.
        if (buffered_ && r_.peek() == Kind::Object) {
          if (auto opened = r_.begin_object(); !opened) return std::unexpected(opened.error());
          auto inner = r_.next_key();
          if (!inner) return std::unexpected(inner.error());
          empty_object = !*inner;
          if (!empty_object) return std::unexpected(r_.error("invalid type: map, expected unit"));
        }
        if (!empty_object) return std::unexpected(r_.invalid_type_here("unit"));
      }
      // The name must be the only key, so this call has to find the end of the outer object, which
      // also moves the reader past it.
      auto close = r_.next_key();
      if (!close) {
        if (buffered_) return std::unexpected(close.error());
        return std::unexpected(close.error());
      }
      if (*close) {
        if (buffered_) return std::unexpected(r_.error("invalid value: map, expected map with a single key"));
        return std::unexpected(r_.error("expected value"));
      }
      return value;
    }
    if (buffered_) return std::unexpected(r_.invalid_type_here("string or map"));
    if (kind == Kind::End) return std::unexpected(r_.error("EOF while parsing a value"));
    return std::unexpected(r_.error("expected value"));
  }

  json::Result<ModifiedJulianDate> epoch() { return read_modified_julian_date(r_); }

  json::Result<std::optional<ModifiedJulianDate>> optional_epoch() {
    if (r_.try_null()) return std::optional<ModifiedJulianDate>{};
    auto e = epoch();
    if (!e) return std::unexpected(e.error());
    return std::optional<ModifiedJulianDate>{*e};
  }

  json::Result<double> number() { return r_.read_f64("f64"); }

  json::Result<std::optional<double>> optional_number() {
    if (r_.try_null()) return std::optional<double>{};
    auto n = number();
    if (!n) return std::unexpected(n.error());
    return std::optional<double>{*n};
  }

  json::Result<std::optional<bool>> optional_boolean() {
    if (r_.try_null()) return std::optional<bool>{};
    if (r_.peek() != Kind::Bool) return std::unexpected(r_.invalid_type_here("a boolean"));
    // The kind is already known to be boolean, so the raw text of a successful skip is either true
    // or false and one comparison decides it.
    auto raw = r_.skip_value();
    if (!raw) return std::unexpected(raw.error());
    return std::optional<bool>{*raw == "true"};
  }

  // An empty array gives an empty list, which still fills the required slot; one bad epoch fails
  // the whole list.
  json::Result<std::vector<ModifiedJulianDate>> epoch_list() {
    if (r_.peek() != Kind::Array) return std::unexpected(r_.invalid_type_here("a sequence"));
    if (auto opened = r_.begin_array(); !opened) return std::unexpected(opened.error());
    std::vector<ModifiedJulianDate> out;
    while (true) {
      auto more = r_.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto e = epoch();
      if (!e) return std::unexpected(e.error());
      out.push_back(*e);
    }
  }

  // Reads field `index` into its slot.
  json::Result<void> field(Slots& s, std::size_t index) {
    // Assigning an empty inner optional to a nested slot engages the outer one, so null is stored
    // as read and empty, not as unread. On an error the slot is left untouched.
    auto into = [](auto& slot, auto value) -> json::Result<void> {
      if (!value) return std::unexpected(value.error());
      slot = std::move(*value);
      return {};
    };
    switch (index) {
      case 0:
        return into(s.kind, variant<LaunchScenarioKind>());
      case 1:
        return into(s.launch_epoch, epoch());
      case 2:
        return into(s.injection_epoch, optional_epoch());
      case 3:
        return into(s.tail_end_epoch, epoch());
      case 4:
        return into(s.intercept_epoch, optional_epoch());
      case 5:
        return into(s.departure_delta_v, optional_number());
      case 6:
        return into(s.closing_speed, optional_number());
      case 7:
        return into(s.transfer_burn_epochs, epoch_list());
      case 8:
        return into(s.settle_epoch, optional_epoch());
      case 9:
        return into(s.staged, optional_boolean());
      case 10:
        return into(s.departure_burn_duration, number());
      case 11:
        return into(s.propellant_consumed, number());
      // The default stands for field 12, the endgame. A larger index would land here too, so
      // callers must pass only real field numbers.
      default:
        return into(s.endgame, variant<InterceptEndgame>());
    }
  }

 private:
  template <class E>
  json::Result<E> lookup(std::string_view name) {
    if (auto value = enum_from_text<E>(name)) return *value;
    return std::unexpected(r_.error(unknown_name<E>(name)));
  }

  Reader& r_;
  bool buffered_;
};

// Must pick the same slot as FieldReader::field for every index; a mismatch would let a repeated
// key through or report a field as missing after it was read.
bool is_filled(const Slots& s, std::size_t index) {
  switch (index) {
    case 0:
      return s.kind.has_value();
    case 1:
      return s.launch_epoch.has_value();
    case 2:
      return s.injection_epoch.has_value();
    case 3:
      return s.tail_end_epoch.has_value();
    case 4:
      return s.intercept_epoch.has_value();
    case 5:
      return s.departure_delta_v.has_value();
    case 6:
      return s.closing_speed.has_value();
    case 7:
      return s.transfer_burn_epochs.has_value();
    case 8:
      return s.settle_epoch.has_value();
    case 9:
      return s.staged.has_value();
    case 10:
      return s.departure_burn_duration.has_value();
    case 11:
      return s.propellant_consumed.has_value();
    default:
      return s.endgame.has_value();
  }
}

json::Result<LaunchScenarioReport> read_report(Reader& reader, bool buffered) {
  FieldReader fields(reader, buffered);
  Slots s;
  switch (reader.peek()) {
    case Kind::Object: {
      auto members = json::read_object(reader, [&](const std::string& name) -> json::Result<bool> {
        const std::size_t index = scenario_keys::launch_scenario_report_field(name);
        // Filtered first because is_filled and field would send this index into their default case
        // and treat an unknown key as the endgame.
        if (index == scenario_keys::IGNORED_KEY) return false;
        // Tested before the value is read, so a repeated key is reported as such even when its
        // second value is malformed.
        if (is_filled(s, index)) return std::unexpected(reader.error(json::duplicate_field(name)));
        if (auto read = fields.field(s, index); !read) return std::unexpected(read.error());
        return true;
      });
      if (!members) return std::unexpected(members.error());
      // Optional fields left out are none; the first required one missing in field order fails.
      for (std::size_t index : {0u, 1u, 3u, 7u, 10u, 11u, 12u}) {
        // The indexes left out of the list, 2, 4, 5, 6, 8 and 9, are the nested slots. If fields 1
        // and 12 are both absent, the error names field 1.
        if (!is_filled(s, index)) return std::unexpected(reader.error(json::missing_field(KEYS[index])));
      }
      break;
    }
    case Kind::Array: {
      if (auto opened = reader.begin_array(); !opened) return std::unexpected(opened.error());
      // Position alone picks the field, so an optional one needs an explicit null here and cannot
      // be left out. An array that ends after 5 values fails with length 5.
      for (std::size_t index = 0; index < KEYS.size(); ++index) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(reader.error(json::invalid_length(index, WITH_13)));
        if (auto read = fields.field(s, index); !read) return std::unexpected(read.error());
      }
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (*more) {
        // Unbuffered text fails at the first extra value, while buffered input skips through the
        // rest to report the full length: with 15 values, count goes from 13 to 14 to 15 before
        // the array ends.
        if (!buffered) return std::unexpected(reader.error("trailing characters"));
        std::size_t count = KEYS.size();
        do {
          ++count;
          if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
          more = reader.next_element();
          if (!more) return std::unexpected(more.error());
        } while (*more);
        return std::unexpected(
            reader.error(json::invalid_length(count, fmt::format("{} elements in sequence", KEYS.size()))));
      }
      break;
    }
    case Kind::End:
      return std::unexpected(reader.error("EOF while parsing a value"));
    default:
      return std::unexpected(reader.invalid_type_here(STRUCT_NAME));
  }
  // Both paths above leave the required slots filled, so these are dereferenced without a check,
  // and an optional field that was never read becomes empty through value_or. The values are
  // positional and must follow the member order of LaunchScenarioReport.
  return LaunchScenarioReport{*s.kind,
                              *s.launch_epoch,
                              s.injection_epoch.value_or(std::nullopt),
                              *s.tail_end_epoch,
                              s.intercept_epoch.value_or(std::nullopt),
                              s.departure_delta_v.value_or(std::nullopt),
                              s.closing_speed.value_or(std::nullopt),
                              std::move(*s.transfer_burn_epochs),
                              s.settle_epoch.value_or(std::nullopt),
                              s.staged.value_or(std::nullopt),
                              *s.departure_burn_duration,
                              *s.propellant_consumed,
                              *s.endgame};
}

}  // namespace

// Appends to out without clearing it, so a report can be written inside a larger document. Each
// key call returns the string that must receive exactly one value before the next key.
void LaunchScenarioReport::write_json(std::string& out) const {
  json::ObjectWriter object(out);
  json::append_string(object.key(KEYS[0]), enum_name(kind));
  append_modified_julian_date(object.key(KEYS[1]), launch_epoch);
  append_optional_epoch(object.key(KEYS[2]), injection_epoch);
  append_modified_julian_date(object.key(KEYS[3]), tail_end_epoch);
  append_optional_epoch(object.key(KEYS[4]), intercept_epoch);
  append_optional_number(object.key(KEYS[5]), departure_delta_v);
  append_optional_number(object.key(KEYS[6]), closing_speed);
  // The list is written by hand into the string returned for its key, with a comma before each
  // epoch but the first; no burns gives [].
  std::string& burns = object.key(KEYS[7]);
  burns.push_back('[');
  for (std::size_t i = 0; i < transfer_burn_epochs.size(); ++i) {
    if (i > 0) burns.push_back(',');
    append_modified_julian_date(burns, transfer_burn_epochs[i]);
  }
  burns.push_back(']');
  append_optional_epoch(object.key(KEYS[8]), settle_epoch);
  // Three states are kept apart: an empty staged is written as null, not as false.
  object.key(KEYS[9]) += staged ? (*staged ? "true" : "false") : "null";
  json::append_number(object.key(KEYS[10]), departure_burn_duration);
  json::append_number(object.key(KEYS[11]), propellant_consumed);
  json::append_string(object.key(KEYS[12]), enum_name(endgame));
  object.finish();
}

std::string LaunchScenarioReport::to_json() const {
  std::string out;
  out.reserve(512);
  write_json(out);
  return out;
}

json::Result<LaunchScenarioReport> LaunchScenarioReport::read_json(json::Reader& reader) {
  return read_report(reader, false);
}

json::Result<LaunchScenarioReport> LaunchScenarioReport::read_buffered(std::string_view value) {
  Reader reader(value);
  return read_report(reader, true);
}

// Passing read_json here puts a whole document under the unbuffered rules.
json::Result<LaunchScenarioReport> LaunchScenarioReport::from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_json(reader); });
}

}  // namespace nv
