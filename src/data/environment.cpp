#include "data/environment.hpp"

#include "eop/detail/text_lines.hpp"

namespace nv::data {

bool is_valid_utf8(std::string_view text) { return eop::detail::is_valid_utf8(text); }

std::string_view trim_ascii_whitespace(std::string_view text) { return eop::detail::trim(text); }

}  // namespace nv::data
