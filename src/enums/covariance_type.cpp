/*
 * Packs an inertial frame into the one-byte basis code and recovers it as a frame or as text.
 */
#include "enums/covariance_type.hpp"

#include <fmt/format.h>

namespace nv {

std::expected<CovarianceType, OptionError> CovarianceType::inertial(ReferenceFrame frame) {
  switch (frame) {
    case ReferenceFrame::TEME:
    case ReferenceFrame::J2000:
    case ReferenceFrame::GCRS:
      // Stored unshifted, so these frames' codes must stay below 6 or they would read as Relative
      // or Equinoctial.
      return CovarianceType(static_cast<std::uint8_t>(frame));
    default:
      return std::unexpected(OptionError{fmt::format(
          "CovarianceType::Inertial requires an inertial ReferenceFrame; got {}", reference_frame_name(frame))});
  }
}

std::optional<ReferenceFrame> CovarianceType::inertial_frame() const {
  if (!is_inertial()) return std::nullopt;
  return static_cast<ReferenceFrame>(code_);
}

std::string CovarianceType::text() const {
  if (code_ == RELATIVE_CODE) return "Relative";
  if (code_ == EQUINOCTIAL_CODE) return "Equinoctial";
  // The two frameless codes must return first, since this cast treats the code as a frame.
  return fmt::format("Inertial({})", reference_frame_name(static_cast<ReferenceFrame>(code_)));
}

}  // namespace nv
