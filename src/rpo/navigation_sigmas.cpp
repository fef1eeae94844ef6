/*
 * Builds position sigma sets through factories that refuse a bad value with an error instead of
 * clamping it, prints them in display format, and hashes them in step with their equality.
 */
#include "rpo/navigation_sigmas.hpp"

#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"

namespace nv {

namespace {

// NaN and both infinities fail the finiteness test, while −0.0 passes because it compares equal to
// 0.0.
bool usable_sigma(double sigma) { return std::isfinite(sigma) && sigma >= 0.0; }

}  // namespace

std::expected<RPONavigationSigmas, Error> RPONavigationSigmas::create(double radial, double in_track,
                                                                      double cross_track) {
  if (!usable_sigma(radial) || !usable_sigma(in_track) || !usable_sigma(cross_track))
    return std::unexpected(Error::invalid_argument(
        fmt::format("navigation sigmas must be finite and non-negative, got {}, {}, {} km", format_display(radial),
                    format_display(in_track), format_display(cross_track))));
  return RPONavigationSigmas{radial, in_track, cross_track};
}

std::expected<RPONavigationSigmas, Error> RPONavigationSigmas::isotropic(double sigma) {
  if (!usable_sigma(sigma))
    return std::unexpected(Error::invalid_argument(
        fmt::format("a navigation sigma must be finite and non-negative, got {} km", format_display(sigma))));
  return RPONavigationSigmas{sigma, sigma, sigma};
}

std::string RPONavigationSigmas::repr() const {
  return fmt::format("RPONavigationSigmas(radial={}, in_track={}, cross_track={})", format_display(radial),
                     format_display(in_track), format_display(cross_track));
}

std::int64_t RPONavigationSigmas::hash() const {
  std::array<unsigned char, 24> bytes{};
  std::size_t at = 0;
  for (const double value : {radial, in_track, cross_track}) {
    // Without this folding, −0.0 and 0.0 would compare equal yet feed different bytes to the hash.
    const std::uint64_t bits = value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value);
    // Shifting the value, rather than copying its memory, fixes the byte order whatever the host's
    // own.
    for (int i = 0; i < 8; ++i) bytes[at++] = static_cast<unsigned char>(bits >> (8 * i));
  }
  const auto value = static_cast<std::int64_t>(siphash13(bytes.data(), bytes.size()));
  // The result is never −1: that value is moved to −2, so two raw hashes share one output.
  return value == -1 ? -2 : value;
}

}  // namespace nv
