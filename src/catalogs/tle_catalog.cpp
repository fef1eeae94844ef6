#include "catalogs/tle_catalog.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>

#include "core/hash.hpp"
#include "core/whole_file.hpp"
#include "data/environment.hpp"
#include "elements/tle/format.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

// The failure of a reading ended by a stop request; the caller sees the interrupt instead.
constexpr std::string_view INTERRUPTED = "interrupted";
// Sets parsed in one parallel run: milliseconds of work between two looks for a stop request.
constexpr std::size_t SETS_PER_RUN = 16384;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The kept lines of a file: split at line feeds, one carriage return before each dropped,
// blank lines left out and trailing white space cut (leading white space is significant in a
// name line). Messages number these lines, not the file's. A stop request (Ctrl-C) ends the
// scan early; the caller looks for it.
std::vector<std::string_view> kept_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t scanned = 0; !text.empty(); ++scanned) {
    if (parallel::stop_requested_at(scanned)) break;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_end(line);
    if (!line.empty() && !data::trim_ascii_whitespace(line).empty()) lines.push_back(line);
  }
  return lines;
}

struct Block {
  std::optional<std::string> name;
  std::string_view line1;
  std::string_view line2;
};

struct Grouping {
  std::vector<Block> blocks;
  std::optional<std::string> failure;  // the structural fault that stopped the scan
};

std::string name_of(std::string_view line) {
  if (line.size() >= 2 && line.substr(0, 2) == "0 ") line.remove_prefix(2);
  return std::string(data::trim_ascii_whitespace(line));
}

// The blocks in file order; a stop request (Ctrl-C) ends the scan early, as for kept_lines.
Grouping group_blocks(const std::vector<std::string_view>& lines) {
  Grouping grouping;
  const std::size_t n = lines.size();
  std::size_t i = 0;
  while (i < n) {
    if (parallel::stop_requested_at(grouping.blocks.size())) break;
    const std::size_t number = i + 1;
    if (lines[i].front() == '1') {
      if (i + 1 >= n) {
        grouping.failure = fmt::format("Incomplete TLE at line {}", number);
        break;
      }
      if (lines[i + 1].front() != '2') {
        grouping.failure = fmt::format("Expected line2 at line {}", number + 1);
        break;
      }
      grouping.blocks.push_back({std::nullopt, lines[i], lines[i + 1]});
      i += 2;
      continue;
    }
    if (i + 2 >= n) {
      grouping.failure = fmt::format("Incomplete 3LE at line {}", number);
      break;
    }
    if (lines[i + 1].front() != '1' || lines[i + 2].front() != '2') {
      grouping.failure = fmt::format("Invalid 3LE block starting at line {}", number);
      break;
    }
    grouping.blocks.push_back({name_of(lines[i]), lines[i + 1], lines[i + 2]});
    i += 3;
  }
  return grouping;
}

// The file's text, or the failure after the path as given: "{path}: {reason}"; INTERRUPTED when
// a stop request ended the read or the check.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto text = read_whole_file(path, MAX_MESSAGE_FILE_BYTES, &parallel::stop_requested);
  if (!text && text.error().kind == WholeFileError::Kind::Stopped) return std::unexpected(std::string(INTERRUPTED));
  if (!text) return std::unexpected(text.error().to_string(path));
  const std::optional<bool> valid = data::is_valid_utf8_unless_stopped(*text);
  if (!valid) return std::unexpected(std::string(INTERRUPTED));
  if (!*valid) return std::unexpected(path + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

SeededKeyHash::SeededKeyHash() {
  std::random_device source;
  k0 = (std::uint64_t{source()} << 32) | source();
  k1 = (std::uint64_t{source()} << 32) | source();
}

std::size_t SeededKeyHash::operator()(const std::string& key) const {
  return static_cast<std::size_t>(siphash13(key.data(), key.size(), k0, k1));
}

std::string TLECatalog::key_for_norad_id(std::uint32_t norad_id) {
  if (norad_id < 100'000 || norad_id >= 340'000) return std::to_string(norad_id);
  return fmt::format("{}{:04}", ALPHA5_LETTERS[norad_id / 10'000 - 10], norad_id % 10'000);
}

std::vector<std::string> TLECatalog::collect_keys() const { return sorted_text_keys(entries); }

std::string TLECatalog::add_tle(TLE tle) {
  std::string key = key_for_norad_id(tle.satellite_number);
  entries.insert_or_assign(key, std::move(tle));
  return key;
}

const TLE* TLECatalog::find_by_norad_id(std::uint32_t norad_id) const {
  if (auto it = entries.find(key_for_norad_id(norad_id));
      it != entries.end() && it->second.satellite_number == norad_id)
    return &it->second;
  for (const auto& entry : entries)
    if (entry.second.satellite_number == norad_id) return &entry.second;
  return nullptr;
}

std::expected<TLECatalog, std::string> TLECatalog::from_tle_text(std::string_view text, std::string name) {
  const std::vector<std::string_view> lines = kept_lines(text);
  const Grouping grouping = group_blocks(lines);
  if (parallel::stop_requested()) return std::unexpected(std::string(INTERRUPTED));
  // The sets are parsed on the pool a run at a time and filed in order, so that a later set
  // still replaces an earlier one and the first failure in file order is the one reported. A
  // file of millions of sets takes seconds: a stop request (Ctrl-C) is looked for between runs,
  // and the parsed sets of the whole file are never held at once.
  TLECatalog catalog;
  catalog.name = std::move(name);
  const std::size_t count = grouping.blocks.size();
  for (std::size_t begin = 0; begin < count; begin += SETS_PER_RUN) {
    if (parallel::stop_requested()) return std::unexpected(std::string(INTERRUPTED));
    auto parsed =
        parallel::try_map(std::min(SETS_PER_RUN, count - begin), [&](std::size_t k) -> std::expected<TLE, std::string> {
          const Block& block = grouping.blocks[begin + k];
          auto tle = TLE::parse_entry(block.name ? std::optional<std::string_view>(*block.name) : std::nullopt,
                                      block.line1, block.line2);
          if (!tle) return std::unexpected(tle.error().message());
          return std::move(*tle);
        });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (TLE& tle : *parsed) catalog.add_tle(std::move(tle));
  }
  if (grouping.failure) return std::unexpected(*grouping.failure);
  return catalog;
}

std::expected<TLECatalog, std::string> TLECatalog::from_tle_file(const std::string& path) {
  log::write(log::Level::Info, TLE_CATALOG_LOG_TARGET, "Loading TLE catalog from {}", path);
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (parallel::stop_requested()) return std::unexpected(std::string(INTERRUPTED));
  auto catalog = from_tle_text(*text, path);
  if (catalog)
    log::write(log::Level::Info, TLE_CATALOG_LOG_TARGET, "Loaded {} TLEs from {}", catalog->entries.size(), path);
  return catalog;
}

}  // namespace nv
