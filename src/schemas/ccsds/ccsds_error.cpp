/*
 * Renders a CCSDS error as its display text: `to_string` visits the stored variant, and the
 * `Display` overload for the case it holds builds the message from that case's fields.
 */
#include "schemas/ccsds/ccsds_error.hpp"

#include <fmt/format.h>

namespace nv {
namespace {

using E = CcsdsError;

struct Display {
  std::string operator()(const E::KvnSyntax& e) const {
    return fmt::format("KVN syntax error on line {}: {} (line: {})", e.line_number, e.message, e.line);
  }
  std::string operator()(const E::XmlSyntax& e) const {
    return fmt::format("XML syntax error at offset {}: {}", e.offset, e.message);
  }
  std::string operator()(const E::UnsupportedVersion& e) const {
    return fmt::format("unsupported {} version {}", e.message_kind, e.version);
  }
  std::string operator()(const E::MissingField& e) const {
    return fmt::format("missing required field {} in {} block", e.field, e.block);
  }
  std::string operator()(const E::InvalidValue& e) const {
    return fmt::format("invalid value {} for {}: {}", e.value, e.keyword, e.reason);
  }
  std::string operator()(const E::UnitMismatch& e) const {
    return fmt::format("unit mismatch for {}: expected {}, found {}", e.keyword, e.expected, e.found);
  }
  std::string operator()(const E::UnsupportedFrame& e) const { return "unsupported reference frame " + e.frame; }
  std::string operator()(const E::UnsupportedTimeSystem& e) const { return "unsupported time system " + e.time_system; }
  std::string operator()(const E::UnsupportedCenter& e) const {
    return fmt::format("unsupported center of motion {} (only EARTH is supported)", e.center);
  }
  std::string operator()(const E::UnsupportedTheory& e) const {
    return fmt::format("unsupported mean-element theory {} (expected SGP4 or SGP4-XP)", e.theory);
  }
  std::string operator()(const E::InconsistentCovariance& e) const { return "inconsistent covariance: " + e.message; }
  std::string operator()(const E::FrameTransform& e) const { return "frame transform failed: " + e.message; }
  std::string operator()(const E::FileRead& e) const {
    return fmt::format("cannot read message file {}: {}", e.path, e.reason);
  }
  // The nested error supplies the whole text, so a caller sees the same words as if the epoch code
  // had reported it directly.
  std::string operator()(const E::Time& e) const { return e.error.to_string(); }
  std::string operator()(const E::Interrupted&) const { return "interrupted"; }
};

}  // namespace

std::string CcsdsError::to_string() const { return std::visit(Display{}, value); }

}  // namespace nv
