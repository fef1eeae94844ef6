/*
 * Finds the TOML configuration, reads it into a ConfigFile and keeps the outcome for the rest of
 * the process. config_file() runs load_config_file() once; that resolves the path, reads a bounded
 * number of bytes, checks the encoding and hands the text to parse_config_text(), which passes the
 * known root keys to typed readers. Errors travel up as text and the first one rejects the whole
 * document, so no partly filled record gets out; the loader turns it into a warning and an empty
 * optional. Nothing here changes the stored record after loading, so other code may hold
 * references and pointers into it.
 */
#include "config/config_file.hpp"

#include <mutex>

#include <fmt/format.h>
// The packaged shared library is built with exceptions, so its non-throwing entry points do
// not exist; compile the reader header-only here (the only translation unit that uses it).
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_SHARED_LIB
#include <toml++/toml.h>

#include "core/finite_fields.hpp"
#include "core/whole_file.hpp"
#include "data/data_dir.hpp"
#include "data/environment.hpp"
#include "log/log.hpp"

namespace nv::config {

namespace {

// The threshold code in gpu_thresholds.cpp logs under the same target text, so one log filter
// covers both.
constexpr const char* LOG_TARGET = "norvane::config";
// A configuration holds a few dozen keys; a file of megabytes is not one.
constexpr std::uint64_t MAX_CONFIG_FILE_BYTES = 16ull << 20;

using Error = std::string;

// Describes a node for the "invalid type" messages. Scalars show their value, so `max_thread_count
// = "8"` is reported as string "8"; dates and containers show only their kind. Each as_...()
// result can be dereferenced unchecked because the case has already fixed the node's type.
std::string kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "value";
  }
}

// TOML integers are signed 64-bit, so the accepted range is 0 to 2^63 - 1. A float is refused even
// when it is whole, such as 8.0.
std::expected<std::uint64_t, Error> read_u64(const toml::node& node, std::string_view key) {
  auto* integer = node.as_integer();
  if (!integer)
    return std::unexpected(fmt::format("invalid type: {}, expected u64 for key `{}`", kind_name(node), key));
  // Must come before the cast below, which would turn -1 into 18446744073709551615.
  if (integer->get() < 0)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64 for key `{}`", integer->get(), key));
  return static_cast<std::uint64_t>(integer->get());
}

// Integers are accepted too, because TOML reads `high_range = 5` as an integer, not a float. NaN
// and infinities pass through here; read_association() rejects them afterwards.
std::expected<double, Error> read_f64(const toml::node& node, std::string_view key) {
  if (auto* f = node.as_floating_point()) return f->get();
  if (auto* i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(fmt::format("invalid type: {}, expected f64 for key `{}`", kind_name(node), key));
}

std::expected<std::string, Error> read_string(const toml::node& node, std::string_view key) {
  if (auto* s = node.as_string()) return s->get();
  return std::unexpected(fmt::format("invalid type: {}, expected a string for key `{}`", kind_name(node), key));
}

// The position in this list ties a key to its field: it must match association_field() entry for
// entry, and it is also the order of the array form. The FDOA keys carry no `_hz`, unlike their
// fields.
constexpr const char* ASSOCIATION_KEYS[] = {
    "high_range",      "medium_range",      "low_range",      "high_range_rate", "medium_range_rate", "low_range_rate",
    "high_angle_rate", "medium_angle_rate", "low_angle_rate", "high_fdoa",       "medium_fdoa",       "low_fdoa"};

// Maps a position to the field inside `a`, so both input forms share one loop body. There is no
// bounds check: i must be below 12. For example, 9 is `high_fdoa` in the key list and high_fdoa_hz
// here.
double* association_field(AssociationConfig& a, std::size_t i) {
  double* fields[] = {&a.high_range,        &a.medium_range,   &a.low_range,       &a.high_range_rate,
                      &a.medium_range_rate, &a.low_range_rate, &a.high_angle_rate, &a.medium_angle_rate,
                      &a.low_angle_rate,    &a.high_fdoa_hz,   &a.medium_fdoa_hz,  &a.low_fdoa_hz};
  return fields[i];
}

// Takes either an array of 12 numbers or a table with all 12 keys. Nothing is optional once the
// key is present: the built-in cutoffs never fill a gap, and a missing one is an error.
std::expected<AssociationConfig, Error> read_association_values(const toml::node& node) {
  AssociationConfig a;
  if (auto* array = node.as_array()) {
    // The exact length check is what allows the loop to dereference array->get(i) without testing
    // for null.
    if (array->size() != 12)
      return std::unexpected(fmt::format("invalid length {}, expected 12 values for key `association`", array->size()));
    for (std::size_t i = 0; i < 12; ++i) {
      auto v = read_f64(*array->get(i), fmt::format("association[{}]", i));
      if (!v) return std::unexpected(v.error());
      *association_field(a, i) = *v;
    }
    return a;
  }
  auto* table = node.as_table();
  if (!table)
    return std::unexpected(fmt::format("invalid type: {}, expected a table for key `association`", kind_name(node)));
  // Walks the expected keys rather than the table's own, so an unknown key in the table is
  // ignored.
  for (std::size_t i = 0; i < 12; ++i) {
    auto* value = table->get(ASSOCIATION_KEYS[i]);
    if (!value) return std::unexpected(fmt::format("missing field `{}` in `association`", ASSOCIATION_KEYS[i]));
    auto v = read_f64(*value, fmt::format("association.{}", ASSOCIATION_KEYS[i]));
    if (!v) return std::unexpected(v.error());
    *association_field(a, i) = *v;
  }
  return a;
}

// A NaN or infinite cutoff (TOML has both) would gate every residual the same way.
std::expected<AssociationConfig, Error> read_association(const toml::node& node) {
  auto a = read_association_values(node);
  if (!a) return a;
  if (auto finite = a->check_finite(); !finite)
    return std::unexpected(fmt::format("invalid value for key `association`: {}", finite.error().message()));
  return a;
}

// Takes an array or a table. The array order is the three texts, the benchmarked thread count,
// then the SGP4, xp and integrator work items; only the last may be left out, since an array
// cannot skip an earlier position.
std::expected<GPUThresholds, Error> read_gpu(const toml::node& node) {
  GPUThresholds g;
  std::optional<std::string>* texts[] = {&g.generated, &g.gpu_name, &g.gpu_backend};
  constexpr const char* kTextKeys[] = {"generated", "gpu_name", "gpu_backend"};
  if (auto* array = node.as_array()) {
    // With six values g.integrator_work_items keeps its initial 4000; a seventh replaces it.
    if (array->size() < 6 || array->size() > 7)
      return std::unexpected(fmt::format("invalid length {}, expected 6 or 7 values for key `gpu`", array->size()));
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = read_string(*array->get(i), fmt::format("gpu[{}]", i));
      if (!s) return std::unexpected(s.error());
      *texts[i] = *s;
    }
    // Slot 0 stands for the thread count, which is read separately because its field is an
    // optional. The loop starts at i = 4, so the null is never dereferenced: 4 - 3 = 1 is the SGP4
    // count and 6 - 3 = 3 the integrator count.
    std::uint64_t* counts[] = {nullptr, &g.sgp4_work_items, &g.xp_work_items, &g.integrator_work_items};
    auto bench = read_u64(*array->get(3), "gpu[3]");
    if (!bench) return std::unexpected(bench.error());
    g.benchmarked_thread_count = *bench;
    for (std::size_t i = 4; i < array->size(); ++i) {
      auto v = read_u64(*array->get(i), fmt::format("gpu[{}]", i));
      if (!v) return std::unexpected(v.error());
      *counts[i - 3] = *v;
    }
    return g;
  }
  auto* table = node.as_table();
  if (!table) return std::unexpected(fmt::format("invalid type: {}, expected a table for key `gpu`", kind_name(node)));
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto* value = table->get(kTextKeys[i])) {
      auto s = read_string(*value, fmt::format("gpu.{}", kTextKeys[i]));
      if (!s) return std::unexpected(s.error());
      *texts[i] = *s;
    }
  }
  if (auto* value = table->get("benchmarked_thread_count")) {
    auto v = read_u64(*value, "gpu.benchmarked_thread_count");
    if (!v) return std::unexpected(v.error());
    g.benchmarked_thread_count = *v;
  }
  // These two are required in a table: their initial value is 0, which would otherwise pass for a
  // configured threshold.
  for (auto [key, out] :
       {std::pair{"sgp4_work_items", &g.sgp4_work_items}, std::pair{"xp_work_items", &g.xp_work_items}}) {
    auto* value = table->get(key);
    if (!value) return std::unexpected(fmt::format("missing field `{}` in `gpu`", key));
    auto v = read_u64(*value, fmt::format("gpu.{}", key));
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  if (auto* value = table->get("integrator_work_items")) {
    auto v = read_u64(*value, "gpu.integrator_work_items");
    if (!v) return std::unexpected(v.error());
    g.integrator_work_items = *v;
  }
  return g;
}

// Gives nothing for an absent, unreadable or invalid file; only the absent one goes unlogged.
std::optional<ConfigFile> load_config_file() {
  const auto path = config_file_path();
  const auto shown = data::path_text(path);
  std::error_code ec;
  // status() fills ec instead of throwing. An empty path, or one whose status cannot be
  // determined, counts as absent and is not logged.
  if (path.empty() || !std::filesystem::exists(std::filesystem::status(path, ec)) || ec) return std::nullopt;
  // The checked reader: a FIFO, a device such as /dev/zero or a socket in the file's place is
  // refused before any byte is read (opening never waits for a writer), and the size is bounded
  // before and while reading, so a stray path can neither hang the process nor exhaust memory.
  auto read = read_whole_file(path, MAX_CONFIG_FILE_BYTES);
  if (!read) {
    NV_WARN(LOG_TARGET, "Failed to read config at {}: {}", shown, read.error().reason());
    return std::nullopt;
  }
  const std::string text = std::move(*read);
  // Checked on the raw bytes before parsing, so bad encoding is reported as a read failure, not a
  // syntax error with a position.
  if (!data::is_valid_utf8(text)) {
    NV_WARN(LOG_TARGET, "Failed to read config at {}: {}", shown, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  auto parsed = parse_config_text(text);
  if (!parsed) {
    NV_WARN(LOG_TARGET, "Failed to parse config at {}: {}", shown, parsed.error());
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

// An empty NORVANE_CONFIGS gives an empty path, which load_config_file() treats as no
// configuration; the data directory is not tried then.
std::filesystem::path config_file_path() {
  if (auto configured = data::env_get("NORVANE_CONFIGS")) return std::filesystem::path(*configured);
  return data::data_dir() / "configs.toml";
}

// Looks up four root keys in a fixed order and ignores others. Absent keys leave their optionals
// empty; with several bad values, the first in lookup order is reported, not the first in the
// text.
std::expected<ConfigFile, std::string> parse_config_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto result = toml::parse(text);
  if (!result) {
    const auto& err = result.error();
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", err.source().begin.line,
                                       err.source().begin.column, err.description()));
  }
  const toml::table& root = result.table();
  ConfigFile config;
  if (auto* node = root.get("max_thread_count")) {
    auto v = read_u64(*node, "max_thread_count");
    if (!v) return std::unexpected(v.error());
    config.max_thread_count = *v;
  }
  if (auto* node = root.get("gpu")) {
    auto v = read_gpu(*node);
    if (!v) return std::unexpected(v.error());
    config.gpu = *v;
  }
  if (auto* node = root.get("association")) {
    auto v = read_association(*node);
    if (!v) return std::unexpected(v.error());
    config.association = *v;
  }
  if (auto* node = root.get("xp_cache_budget_bytes")) {
    auto v = read_u64(*node, "xp_cache_budget_bytes");
    if (!v) return std::unexpected(v.error());
    config.xp_cache_budget_bytes = *v;
  }
  return config;
}

// call_once makes concurrent first callers wait until the load has finished. Later edits to the
// file or the environment variable have no effect on the running process.
const std::optional<ConfigFile>& config_file() {
  static std::once_flag once;
  static std::optional<ConfigFile> config;
  std::call_once(once, [] { config = load_config_file(); });
  return config;
}

// Tests the cutoffs in the listed order and uses the file's key spelling, so the message names
// what the user typed.
std::expected<void, nv::Error> AssociationConfig::check_finite() const {
  return require_all_finite<double>({{"high_range", high_range},
                                     {"medium_range", medium_range},
                                     {"low_range", low_range},
                                     {"high_range_rate", high_range_rate},
                                     {"medium_range_rate", medium_range_rate},
                                     {"low_range_rate", low_range_rate},
                                     {"high_angle_rate", high_angle_rate},
                                     {"medium_angle_rate", medium_angle_rate},
                                     {"low_angle_rate", low_angle_rate},
                                     {"high_fdoa", high_fdoa_hz},
                                     {"medium_fdoa", medium_fdoa_hz},
                                     {"low_fdoa", low_fdoa_hz}});
}

// Both results have static storage, so the reference outlives the call.
const AssociationConfig& association_config() {
  static const AssociationConfig built_in{};
  const auto& config = config_file();
  if (config && config->association) return *config->association;
  return built_in;
}

}  // namespace nv::config
