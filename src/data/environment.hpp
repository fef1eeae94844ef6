// Process environment access for the data layer: the locked accessor of the core, and the text
// checks the data layer applies to variable values.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/environment.hpp"

namespace nv::data {

using nv::env_get;
using nv::env_set;

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The same check over a large text, a stretch at a time with a look for a stop request (Ctrl-C)
// between stretches; nothing when a stop ended it. No character is split between two stretches.
std::optional<bool> is_valid_utf8_unless_stopped(std::string_view text);

// Whitespace trimming as the data layer uses it for variable values (Unicode white space of
// the ASCII range: blank, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace nv::data
