// The error value of time-system conversion, epoch text and the reference tables. Every
// variant has a user-facing display text (to_string; what Python sees as ValueError) and a
// debug form naming the variant and its fields (debug_string; shown where a caller aborts on
// an error it did not expect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/time_system.hpp"

namespace nv {

namespace detail {
struct ReferenceDataErrorCases {
  // A lookup outside an Earth-orientation table, or a gap between finals rows.
  struct FinalsIndexOutOfBounds {
    double mjd;
    std::int64_t first_mjd;
    std::int64_t last_mjd;
    friend bool operator==(const FinalsIndexOutOfBounds&, const FinalsIndexOutOfBounds&) = default;
  };
  struct FinalsLineContainsMJDFloat {
    std::string line;
    friend bool operator==(const FinalsLineContainsMJDFloat&, const FinalsLineContainsMJDFloat&) = default;
  };
  struct UnableToParseFinalsFloat {
    std::string float_name;
    std::string float_value;
    std::string line;
    friend bool operator==(const UnableToParseFinalsFloat&, const UnableToParseFinalsFloat&) = default;
  };
  struct UnableToParseFinalsInt {
    std::string int_name;
    std::string int_value;
    std::string line;
    friend bool operator==(const UnableToParseFinalsInt&, const UnableToParseFinalsInt&) = default;
  };
  struct UnableToParseLeapSecondFloat {
    std::string float_name;
    std::string float_value;
    std::string line;
    friend bool operator==(const UnableToParseLeapSecondFloat&, const UnableToParseLeapSecondFloat&) = default;
  };
  struct LeapSecondsEntryNotFound {
    double utc_mjd;
    double min_mjd;
    friend bool operator==(const LeapSecondsEntryNotFound&, const LeapSecondsEntryNotFound&) = default;
  };
  struct LeapSecondsNotLoaded {
    friend bool operator==(const LeapSecondsNotLoaded&, const LeapSecondsNotLoaded&) = default;
  };
  // A table file that cannot be opened or read.
  struct DataFileUnavailable {
    std::string filename;
    std::string path;
    std::string message;
    friend bool operator==(const DataFileUnavailable&, const DataFileUnavailable&) = default;
  };
  struct SpaceWeatherIndexOutOfBounds {
    double mjd;
    std::int64_t first_mjd;
    std::int64_t last_mjd;
    friend bool operator==(const SpaceWeatherIndexOutOfBounds&, const SpaceWeatherIndexOutOfBounds&) = default;
  };
  struct UnableToParseSpaceWeatherLine {
    std::string line;
    friend bool operator==(const UnableToParseSpaceWeatherLine&, const UnableToParseSpaceWeatherLine&) = default;
  };
  struct UnableToParseSpaceWeatherRow {
    std::string path;
    std::size_t line_number;
    std::string line;
    friend bool operator==(const UnableToParseSpaceWeatherRow&, const UnableToParseSpaceWeatherRow&) = default;
  };
  struct UnableToParseSpaceWeatherDate {
    std::string date;
    std::string line;
    friend bool operator==(const UnableToParseSpaceWeatherDate&, const UnableToParseSpaceWeatherDate&) = default;
  };
  struct UnableToParseSpaceWeatherFloat {
    std::string float_name;
    std::string float_value;
    std::string line;
    friend bool operator==(const UnableToParseSpaceWeatherFloat&, const UnableToParseSpaceWeatherFloat&) = default;
  };
  struct UnsupportedTimeSystemConversion {
    TimeSystem from;
    TimeSystem to;
    friend bool operator==(const UnsupportedTimeSystemConversion&, const UnsupportedTimeSystemConversion&) = default;
  };
  struct InvalidISOFormat {
    std::string input;
    friend bool operator==(const InvalidISOFormat&, const InvalidISOFormat&) = default;
  };

  // Alternatives in declaration order; Kind mirrors the index.
  using Variant =
      std::variant<FinalsIndexOutOfBounds, FinalsLineContainsMJDFloat, UnableToParseFinalsFloat, UnableToParseFinalsInt,
                   UnableToParseLeapSecondFloat, LeapSecondsEntryNotFound, LeapSecondsNotLoaded, DataFileUnavailable,
                   SpaceWeatherIndexOutOfBounds, UnableToParseSpaceWeatherLine, UnableToParseSpaceWeatherRow,
                   UnableToParseSpaceWeatherDate, UnableToParseSpaceWeatherFloat, UnsupportedTimeSystemConversion,
                   InvalidISOFormat>;

  enum class Kind : std::uint8_t {
    FinalsIndexOutOfBounds,
    FinalsLineContainsMJDFloat,
    UnableToParseFinalsFloat,
    UnableToParseFinalsInt,
    UnableToParseLeapSecondFloat,
    LeapSecondsEntryNotFound,
    LeapSecondsNotLoaded,
    DataFileUnavailable,
    SpaceWeatherIndexOutOfBounds,
    UnableToParseSpaceWeatherLine,
    UnableToParseSpaceWeatherRow,
    UnableToParseSpaceWeatherDate,
    UnableToParseSpaceWeatherFloat,
    UnsupportedTimeSystemConversion,
    InvalidISOFormat,
  };
};
}  // namespace detail

struct ReferenceDataError : ErrorVariant<detail::ReferenceDataErrorCases> {
  using ErrorVariant::ErrorVariant;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // The display text, for example "Leap seconds data not loaded".
  std::string to_string() const;
  // The variant name and its fields, for example
  // FinalsIndexOutOfBounds { mjd: 60000.5, first_mjd: 41684, last_mjd: 61000 }.
  std::string debug_string() const;

  // The error every table loader returns when its file cannot be opened or read: the file
  // name, the path rendered as text and the OS message followed by its error number.
  static ReferenceDataError data_file_unavailable(std::string_view filename, const std::filesystem::path& path,
                                                  std::error_code error);

  friend bool operator==(const ReferenceDataError&, const ReferenceDataError&) = default;
};

// An epoch outside the tables, a malformed row or a table that cannot be read: the request
// cannot be served with the reference data at hand.
inline Error::Kind error_kind(const ReferenceDataError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
