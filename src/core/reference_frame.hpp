// The Cartesian frame a state or vector is expressed in. One byte, held by value in every
// record; the codes are stored and exchanged (JSON, Python `get_value`) and never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nv {

enum class ReferenceFrame : std::uint8_t {
  TEME = 0,   // true equator, mean equinox (SGP4 output)
  ITRF = 1,   // Earth-fixed with polar motion
  PEF = 2,    // pseudo Earth-fixed: Earth-fixed without polar motion
  J2000 = 3,  // mean equator and equinox of J2000.0
  GCRS = 4,   // geocentric celestial reference system (IAU 2006/2000 chain)
  RIC = 5,    // radial, in-track, cross-track axes of a reference orbit (relative states only)
};

inline constexpr int REFERENCE_FRAME_COUNT = 6;

// The frame's text ("TEME", "ITRF", "PEF", "J2000", "GCRS", "RIC"); a code above 4 reads "RIC".
constexpr std::string_view reference_frame_name(ReferenceFrame frame) {
  switch (frame) {
    case ReferenceFrame::TEME:
      return "TEME";
    case ReferenceFrame::ITRF:
      return "ITRF";
    case ReferenceFrame::PEF:
      return "PEF";
    case ReferenceFrame::J2000:
      return "J2000";
    case ReferenceFrame::GCRS:
      return "GCRS";
    default:
      return "RIC";
  }
}

// Exact, case-sensitive inverse of `reference_frame_name`.
constexpr std::optional<ReferenceFrame> reference_frame_from_name(std::string_view name) {
  for (int code = 0; code < REFERENCE_FRAME_COUNT; ++code) {
    auto frame = static_cast<ReferenceFrame>(code);
    if (reference_frame_name(frame) == name) return frame;
  }
  return std::nullopt;
}

constexpr std::optional<ReferenceFrame> reference_frame_from_code(std::int64_t code) {
  if (code < 0 || code >= REFERENCE_FRAME_COUNT) return std::nullopt;
  return static_cast<ReferenceFrame>(code);
}

}  // namespace nv
