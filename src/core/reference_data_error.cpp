/*
 * Gives every reference data error two texts and builds one of its cases from a std::error_code.
 * Both texts come from std::visit: one visitor writes a sentence for the user, the other a record
 * of the case's name and fields. A case added to the variant needs an overload in each visitor
 * before this compiles. Debug fields travel as pairs of name and pointer, and the type of each
 * value selects the dbg overload that renders it.
 */
#include "core/reference_data_error.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

using E = ReferenceDataError;

// Debug rendering of one field value.
std::string dbg(double value) { return format_debug(value); }
// Integers need their own overload: through the double one, 60000 would print as 60000.0.
std::string dbg(std::int64_t value) { return fmt::format("{}", value); }
// Without this overload a std::size_t would convert equally well to double and to std::int64_t,
// and the call would be ambiguous.
std::string dbg(std::size_t value) { return fmt::format("{}", value); }
// Quoting and escaping keep a value on one line even when it contains a line break, and make
// blanks at its ends visible.
std::string dbg(const std::string& value) { return format_debug_string(value); }
std::string dbg(TimeSystem value) { return std::string(time_system_name(value)); }

// The user-facing sentences. Strings go in as they are, without the quotes and escapes of the
// debug form.
struct Display {
  std::string operator()(const E::FinalsIndexOutOfBounds& e) const {
    // The requested MJD goes through format_display, so 60000.0 reads 60000 while 60000.5 keeps
    // its fraction. The bounds go to fmt directly in their own type.
    return fmt::format("Stale or limited finals data cannot support {}. MJD must be between {} and {}.",
                       format_display(e.mjd), e.first_mjd, e.last_mjd);
  }
  std::string operator()(const E::FinalsLineContainsMJDFloat& e) const {
    return fmt::format("Finals line {} contains an unsupported fractional MJD value", e.line);
  }
  std::string operator()(const E::UnableToParseFinalsFloat& e) const {
    return fmt::format("Unable to parse finals float {} {} in line {}", e.float_name, e.float_value, e.line);
  }
  std::string operator()(const E::UnableToParseFinalsInt& e) const {
    return fmt::format("Unable to parse finals int {} {} in line {}", e.int_name, e.int_value, e.line);
  }
  std::string operator()(const E::UnableToParseLeapSecondFloat& e) const {
    return fmt::format("Unable to parse leap second float {} {} in line {}", e.float_name, e.float_value, e.line);
  }
  std::string operator()(const E::LeapSecondsEntryNotFound& e) const {
    // Names only a lower limit, unlike the finals and space weather messages, which give a range.
    // Both numbers use format_display, so a whole day shows no ".0".
    return fmt::format("Stale or limited leap seconds data cannot support {}. Minimum MJD is {}.",
                       format_display(e.utc_mjd), format_display(e.min_mjd));
  }
  std::string operator()(const E::LeapSecondsNotLoaded&) const { return "Leap seconds data not loaded"; }
  std::string operator()(const E::DataFileUnavailable& e) const {
    // When the error was built by data_file_unavailable, the third placeholder already holds the
    // system's reason and its error number. The two adjacent literals join into one format string.
    return fmt::format(
        "Data file {} is not available at {}: {}. Run norvane.data.load_data_files() first or configure "
        "NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR.",
        e.filename, e.path, e.message);
  }
  std::string operator()(const E::SpaceWeatherIndexOutOfBounds& e) const {
    return fmt::format("Stale or limited space weather data cannot support {}. MJD must be between {} and {}.",
                       format_display(e.mjd), e.first_mjd, e.last_mjd);
  }
  std::string operator()(const E::UnableToParseSpaceWeatherLine& e) const {
    return fmt::format("Unable to parse space weather CSV line {}", e.line);
  }
  std::string operator()(const E::UnableToParseSpaceWeatherRow& e) const {
    // Arguments follow the sentence, not the field names: the number comes from line_number, and
    // line is printed after the colon.
    return fmt::format("Unable to parse {} line {}: {}", e.path, e.line_number, e.line);
  }
  std::string operator()(const E::UnableToParseSpaceWeatherDate& e) const {
    return fmt::format("Unable to parse space weather date {} in line {}", e.date, e.line);
  }
  std::string operator()(const E::UnableToParseSpaceWeatherFloat& e) const {
    return fmt::format("Unable to parse space weather float {} {} in line {}", e.float_name, e.float_value, e.line);
  }
  std::string operator()(const E::UnsupportedTimeSystemConversion& e) const {
    return fmt::format("Unsupported time system conversion from {} to {}", time_system_name(e.from),
                       time_system_name(e.to));
  }
  std::string operator()(const E::InvalidISOFormat& e) const {
    return fmt::format("Invalid ISO 8601 format: {}", e.input);
  }
};

// "Name { a: 1, b: \"x\" }" or "Name" for a variant without fields.
template <class... Fields>
std::string debug_record(std::string_view name, const Fields&... fields) {
  std::string out(name);
  // Without this test an empty pack would still get braces, giving "Name {  }".
  if constexpr (sizeof...(Fields) > 0) {
    out += " { ";
    bool first = true;
    // Captures out and first by reference, so every call extends the same text. The comma fold
    // below runs left to right, which makes the argument order the printed order and leaves the
    // separator out before the first field only.
    auto add = [&](const auto& field) {
      if (!first) out += ", ";
      first = false;
      out += field.first;
      out += ": ";
      // The pointer is followed only here, while the caller's error is still alive.
      out += dbg(*field.second);
    };
    (add(fields), ...);
    out += " }";
  }
  return out;
}

// Pairs a field's name with the address of its value, so long strings are not copied. The pair
// must not outlive the value; the calls below pass members of the visited error and use the pairs
// up within the same debug_record call.
template <class T>
std::pair<std::string_view, const T*> f(std::string_view name, const T& value) {
  return {name, &value};
}

// Case and field names are plain literals, not tied to the declarations, so a rename has to be
// repeated here by hand. A missing file would render as DataFileUnavailable { filename: "a.txt",
// path: "/d/a.txt", message: "..." }.
struct Debug {
  std::string operator()(const E::FinalsIndexOutOfBounds& e) const {
    return debug_record("FinalsIndexOutOfBounds", f("mjd", e.mjd), f("first_mjd", e.first_mjd),
                        f("last_mjd", e.last_mjd));
  }
  std::string operator()(const E::FinalsLineContainsMJDFloat& e) const {
    return debug_record("FinalsLineContainsMJDFloat", f("line", e.line));
  }
  std::string operator()(const E::UnableToParseFinalsFloat& e) const {
    return debug_record("UnableToParseFinalsFloat", f("float_name", e.float_name), f("float_value", e.float_value),
                        f("line", e.line));
  }
  std::string operator()(const E::UnableToParseFinalsInt& e) const {
    return debug_record("UnableToParseFinalsInt", f("int_name", e.int_name), f("int_value", e.int_value),
                        f("line", e.line));
  }
  std::string operator()(const E::UnableToParseLeapSecondFloat& e) const {
    return debug_record("UnableToParseLeapSecondFloat", f("float_name", e.float_name), f("float_value", e.float_value),
                        f("line", e.line));
  }
  std::string operator()(const E::LeapSecondsEntryNotFound& e) const {
    return debug_record("LeapSecondsEntryNotFound", f("utc_mjd", e.utc_mjd), f("min_mjd", e.min_mjd));
  }
  std::string operator()(const E::LeapSecondsNotLoaded&) const { return "LeapSecondsNotLoaded"; }
  std::string operator()(const E::DataFileUnavailable& e) const {
    return debug_record("DataFileUnavailable", f("filename", e.filename), f("path", e.path), f("message", e.message));
  }
  std::string operator()(const E::SpaceWeatherIndexOutOfBounds& e) const {
    return debug_record("SpaceWeatherIndexOutOfBounds", f("mjd", e.mjd), f("first_mjd", e.first_mjd),
                        f("last_mjd", e.last_mjd));
  }
  std::string operator()(const E::UnableToParseSpaceWeatherLine& e) const {
    return debug_record("UnableToParseSpaceWeatherLine", f("line", e.line));
  }
  std::string operator()(const E::UnableToParseSpaceWeatherRow& e) const {
    return debug_record("UnableToParseSpaceWeatherRow", f("path", e.path), f("line_number", e.line_number),
                        f("line", e.line));
  }
  std::string operator()(const E::UnableToParseSpaceWeatherDate& e) const {
    return debug_record("UnableToParseSpaceWeatherDate", f("date", e.date), f("line", e.line));
  }
  std::string operator()(const E::UnableToParseSpaceWeatherFloat& e) const {
    return debug_record("UnableToParseSpaceWeatherFloat", f("float_name", e.float_name),
                        f("float_value", e.float_value), f("line", e.line));
  }
  std::string operator()(const E::UnsupportedTimeSystemConversion& e) const {
    // Time systems print as bare names, without the quotes that string fields get.
    return debug_record("UnsupportedTimeSystemConversion", f("from", e.from), f("to", e.to));
  }
  std::string operator()(const E::InvalidISOFormat& e) const {
    return debug_record("InvalidISOFormat", f("input", e.input));
  }
};

}  // namespace

// The text is built anew on each call; nothing is cached in the error.
std::string ReferenceDataError::to_string() const { return std::visit(Display{}, value); }

std::string ReferenceDataError::debug_string() const { return std::visit(Debug{}, value); }

// Turns the error code into text at once, so the result keeps the message and number but not the
// code's category. On Linux a missing file gives "No such file or directory (os error 2)".
ReferenceDataError ReferenceDataError::data_file_unavailable(std::string_view filename,
                                                             const std::filesystem::path& path, std::error_code error) {
  // Designated initializers must follow the order in which the members are declared, so reordering
  // the struct means reordering these.
  return DataFileUnavailable{
      .filename = std::string(filename),
      .path = path.string(),
      .message = fmt::format("{} (os error {})", error.message(), error.value()),
  };
}

}  // namespace nv
