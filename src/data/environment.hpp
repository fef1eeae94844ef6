// Process environment access for the data layer.
//
// Setting a variable while another thread reads the environment is undefined behaviour in
// the C library (the environment block may be reallocated under the reader). Every read and
// write of the data layer's variables goes through these functions, which share one
// reader-writer lock, so `set_data_dir` can change the data directory while downloads and
// loads on other threads resolve it.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv::data {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char* name);

// Sets a variable; false when the operating system refuses.
bool env_set(const char* name, const std::string& value);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Whitespace trimming as the data layer uses it for variable values (Unicode white space of
// the ASCII range: blank, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace nv::data
