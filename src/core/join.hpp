// Display texts of a list of values joined by a separator ("a; b; c"), for messages that
// list several errors or rejections.
#pragma once

#include <string>
#include <string_view>

namespace nv {

template <class Range>
std::string join_texts(const Range& items, std::string_view separator) {
  std::string text;
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += separator;
    first = false;
    text += item.to_string();
  }
  return text;
}

}  // namespace nv
