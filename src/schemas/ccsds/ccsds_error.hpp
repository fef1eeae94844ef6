// The error value of every CCSDS message reader and writer (OEM, OMM, CDM). Each variant has
// one display text, its message; at the Python boundary it becomes ValueError with that text.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"

namespace nv {

namespace detail {
struct CcsdsErrorCases {
  // "KVN syntax error on line {line_number}: {message} (line: {line})"
  struct KvnSyntax {
    std::size_t line_number;
    std::string message;
    std::string line;
  };
  // "XML syntax error at offset {offset}: {message}"
  struct XmlSyntax {
    std::size_t offset;
    std::string message;
  };
  // "unsupported {message_kind} version {version}"
  struct UnsupportedVersion {
    std::string message_kind;
    std::string version;
  };
  // "missing required field {field} in {block} block"; block names are lower case ("oem header").
  struct MissingField {
    std::string field;
    std::string block;
  };
  // "invalid value {value} for {keyword}: {reason}"
  struct InvalidValue {
    std::string value;
    std::string keyword;
    std::string reason;
  };
  // "unit mismatch for {keyword}: expected {expected}, found {found}"
  struct UnitMismatch {
    std::string keyword;
    std::string expected;
    std::string found;
  };
  struct UnsupportedFrame {
    std::string frame;
  };
  struct UnsupportedTimeSystem {
    std::string time_system;
  };
  struct UnsupportedCenter {
    std::string center;
  };
  struct UnsupportedTheory {
    std::string theory;
  };
  struct InconsistentCovariance {
    std::string message;
  };
  struct FrameTransform {
    std::string message;
  };
  // "cannot read message file {path}: {reason}": the file is missing, unreadable, not a regular
  // file or not UTF-8; the reason keeps the operating system's description.
  struct FileRead {
    std::string path;
    std::string reason;
  };
  // An epoch that cannot be read or converted; shows the inner text without a prefix.
  struct Time {
    ReferenceDataError error;
  };
  // "interrupted": a reader or writer ended by a stop request (Ctrl-C), with no message made.
  struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };

  // Alternatives in declaration order.
  using Variant = std::variant<KvnSyntax, XmlSyntax, UnsupportedVersion, MissingField, InvalidValue, UnitMismatch,
                               UnsupportedFrame, UnsupportedTimeSystem, UnsupportedCenter, UnsupportedTheory,
                               InconsistentCovariance, FrameTransform, FileRead, Time, Interrupted>;
};
}  // namespace detail

struct CcsdsError : ErrorVariant<detail::CcsdsErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

// A message that does not parse, or content the reader or writer does not support; a stopped
// reader or writer is a failure of the work.
inline Error::Kind error_kind(const CcsdsError& error) {
  return std::holds_alternative<CcsdsError::Interrupted>(error.value) ? Error::Kind::Failure
                                                                      : Error::Kind::InvalidArgument;
}

}  // namespace nv
