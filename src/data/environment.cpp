#include "data/environment.hpp"

#include <algorithm>

#include "eop/detail/text_lines.hpp"
#include "parallel/cancel.hpp"

namespace nv::data {

namespace {

// Bytes checked between two looks for a stop request: some milliseconds of work.
constexpr std::size_t UTF8_CHECK_BYTES = std::size_t{1} << 24;

}  // namespace

bool is_valid_utf8(std::string_view text) { return eop::detail::is_valid_utf8(text); }

std::optional<bool> is_valid_utf8_unless_stopped(std::string_view text) {
  while (!text.empty()) {
    if (parallel::stop_requested()) return std::nullopt;
    // Each stretch ends before a byte that starts a character.
    std::size_t cut = std::min(UTF8_CHECK_BYTES, text.size());
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && cut > 0) --cut;
    if (cut == 0) cut = text.size();
    if (!is_valid_utf8(text.substr(0, cut))) return false;
    text.remove_prefix(cut);
  }
  return true;
}

std::string_view trim_ascii_whitespace(std::string_view text) { return eop::detail::trim(text); }

}  // namespace nv::data
