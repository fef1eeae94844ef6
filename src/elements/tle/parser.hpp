// The fixed-column reader of the two-line element format (TLE::parse_entry is declared with the
// record) and the field readers it shares with other element-set formats.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "enums/model_options.hpp"

namespace nv {

// One classification character, either case, blanks around it ignored.
std::expected<Classification, Error> parse_classification_code(std::string_view field);

// Log target of the reader's warnings.
inline constexpr std::string_view TLE_LOG_TARGET = "norvane::elements::tle";

}  // namespace nv
