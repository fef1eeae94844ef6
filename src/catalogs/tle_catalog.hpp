// A named store of two-line element sets keyed by satellite identifier texts, loaded from
// whole two- and three-line element files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "elements/tle/tle.hpp"

namespace nv {

// Log target of the catalogue's records.
inline constexpr std::string_view TLE_CATALOG_LOG_TARGET = "norvane::catalogs::tle_catalog";

// SipHash-1-3 under keys drawn when the map is made, so no caller can rely on (or attack) the
// iteration order.
struct SeededKeyHash {
  SeededKeyHash();
  std::size_t operator()(const std::string& key) const;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The keys of a table keyed by text, sorted byte-wise (a proper prefix first): std::string
// compares as unsigned bytes, so this is the byte order of the UTF-8 texts.
template <class Table>
std::vector<std::string> sorted_text_keys(const Table& table) {
  std::vector<std::string> keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct TLECatalog {
  std::optional<std::string> name;
  std::unordered_map<std::string, TLE, SeededKeyHash> entries;

  // The number in decimal, or its Alpha-5 form from 100 000 to 339 999 (letter, then four
  // zero-padded digits); above that decimal again, since five columns cannot hold it anyway.
  static std::string key_for_norad_id(std::uint32_t norad_id);

  // Every key, sorted byte-wise (a prefix first): «10» < «9» < «A0001» < «a».
  std::vector<std::string> collect_keys() const;

  // Stores the record under the key of its satellite number, replacing any entry there.
  std::string add_tle(TLE tle);

  // The entry under the number's own key when it carries that number, else the first entry in
  // map order that does; a pointer into the map, valid until the next change.
  const TLE* find_by_norad_id(std::uint32_t norad_id) const;

  // A catalogue named `name` from the text of a two- or three-line element file (blocks
  // parsed on the pool). The error is the first failure in file order: a block's parser
  // message, else the structural fault that stopped the grouping.
  static std::expected<TLECatalog, std::string> from_tle_text(std::string_view text, std::string name);
  // The same from a file read whole as UTF-8; the catalogue is named by the path as given. A
  // file that cannot be read, is not a regular file, is above MAX_MESSAGE_FILE_BYTES or is not
  // UTF-8 fails with "{path}: {reason}".
  static std::expected<TLECatalog, std::string> from_tle_file(const std::string& path);
};

}  // namespace nv
