// Coordinate basis of a state covariance matrix. One byte: codes 0 to 5 are Inertial with that
// ReferenceFrame code as its frame (only TEME, J2000 and GCRS are ever built), 6 is Relative
// (RIC axes of the reference state), 7 is Equinoctial ([a, h, k, p, q, L]).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/reference_frame.hpp"
#include "enums/option_error.hpp"

namespace nv {

class CovarianceType {
 public:
  // Relative: the axes a covariance description takes when none is named.
  constexpr CovarianceType() : code_(RELATIVE_CODE) {}
  // Fails unless the frame is inertial (TEME, J2000, GCRS):
  // "CovarianceType::Inertial requires an inertial ReferenceFrame; got {}".
  static std::expected<CovarianceType, OptionError> inertial(ReferenceFrame frame);
  static constexpr CovarianceType relative() { return CovarianceType(RELATIVE_CODE); }
  static constexpr CovarianceType equinoctial() { return CovarianceType(EQUINOCTIAL_CODE); }

  constexpr std::uint8_t code() const { return code_; }
  constexpr bool is_inertial() const { return code_ < RELATIVE_CODE; }
  std::optional<ReferenceFrame> inertial_frame() const;
  // Lossy published integer: every Inertial gives 0, Relative 1, Equinoctial 2.
  constexpr int value() const { return code_ < RELATIVE_CODE ? 0 : code_ - 5; }
  // "Inertial(GCRS)", "Relative", "Equinoctial".
  std::string text() const;

  friend bool operator==(const CovarianceType&, const CovarianceType&) = default;

 private:
  static constexpr std::uint8_t RELATIVE_CODE = 6;
  static constexpr std::uint8_t EQUINOCTIAL_CODE = 7;

  constexpr explicit CovarianceType(std::uint8_t code) : code_(code) {}

  std::uint8_t code_;
};

}  // namespace nv
