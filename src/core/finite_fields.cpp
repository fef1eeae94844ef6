/*
 * Turns a NaN or an infinity into an InvalidArgument error carrying the field's name; the optional
 * overload passes when empty and otherwise defers to the plain one.
 */
#include "core/finite_fields.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

std::expected<void, Error> require_finite(std::string_view name, double value) {
  if (std::isfinite(value)) return {};
  return std::unexpected(
      Error::invalid_argument(fmt::format("{} must be finite; got {}", name, format_display(value))));
}

std::expected<void, Error> require_finite(std::string_view name, const std::optional<double>& value) {
  return value ? require_finite(name, *value) : std::expected<void, Error>{};
}

}  // namespace nv
