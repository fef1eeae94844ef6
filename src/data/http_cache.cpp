/*
 * Reads and writes the JSON sidecar that keeps the HTTP state of a data file. Reading goes from a
 * size-limited file read through a strict parse, which refuses repeated, unknown, missing or
 * wrongly typed fields, to a State; the first problem found is returned as an IoError with its
 * text. Writing renders the State in a fixed key order and replaces the sidecar. The two
 * directions must agree: a field added to the rendering has to be known to the parser too, or the
 * next read refuses the file.
 */
#include "data/http_cache.hpp"

#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/atomic_file.hpp"
#include "data/data_dir.hpp"

namespace nv::data::http_cache {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Builds a document like the library's own DOM builder but refuses a key repeated within one
// object, which the library would otherwise silently overwrite.
class StrictDomBuilder : public nlohmann::json_sax<json> {
 public:
  std::string error;
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override {
    if (!put(json::object())) return false;
    // put has just set current_ to the new object inside the tree, and that address becomes the
    // parent of what follows. Its key was used up in put, so nested keys may now overwrite key_.
    stack_.push_back(current_);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Each open object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} fails.
    // Returning false stops the parser.
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(json::array())) return false;
    stack_.push_back(current_);
    // Arrays have no keys, but the empty set keeps keys_ level with stack_, so that keys_.back()
    // is again the enclosing object's set after the array ends.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  // Stores a value in the innermost open container, or as the root when none is open, and leaves
  // current_ pointing at it.
  bool put(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      current_ = &root;
      return true;
    }
    json* parent = stack_.back();
    if (parent->is_object()) {
      current_ = &((*parent)[key_] = std::move(value));
    } else {
      // push_back may move the earlier elements, but no pointer to them is left on stack_: it
      // holds only containers still open, and this array is the innermost of them.
      parent->push_back(std::move(value));
      current_ = &parent->back();
    }
    return true;
  }
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  json* current_ = nullptr;
  std::string key_;
};

IoError bad(std::string text) { return IoError::other(std::move(text)); }

std::expected<std::uint64_t, IoError> read_u64(const json& value, std::string_view key, std::uint64_t max) {
  // The parser delivers non-negative integers as unsigned; the second test also admits a signed
  // value that is not negative. So 5 passes, while -5, 5.0 and "5" are refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    return std::unexpected(
        bad(fmt::format("invalid type for `{}`: expected a non-negative integer, got {}", key, value.dump())));
  auto v = value.get<std::uint64_t>();
  if (v > max) return std::unexpected(bad(fmt::format("invalid value for `{}`: {} exceeds {}", key, v, max)));
  return v;
}

std::expected<std::optional<std::string>, IoError> read_opt_string(const json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string())
    return std::unexpected(
        bad(fmt::format("invalid type for `{}`: expected a string or null, got {}", key, value.dump())));
  return value.get<std::string>();
}

std::expected<SystemTime, IoError> read_system_time(const json& value) {
  if (!value.is_object()) return std::unexpected(bad("invalid type for `modified`: expected an object"));
  // Unknown names are looked for before missing ones, so a misspelt field is reported by the name
  // it has in the file.
  for (const auto& [k, v] : value.items())
    if (k != "secs_since_epoch" && k != "nanos_since_epoch")
      return std::unexpected(
          bad(fmt::format("unknown field `{}`, expected `secs_since_epoch` or `nanos_since_epoch`", k)));
  if (!value.contains("secs_since_epoch")) return std::unexpected(bad("missing field `secs_since_epoch`"));
  if (!value.contains("nanos_since_epoch")) return std::unexpected(bad("missing field `nanos_since_epoch`"));
  auto secs = read_u64(value["secs_since_epoch"], "secs_since_epoch", std::numeric_limits<std::uint64_t>::max());
  if (!secs) return std::unexpected(secs.error());
  auto nanos = read_u64(value["nanos_since_epoch"], "nanos_since_epoch", std::numeric_limits<std::uint32_t>::max());
  if (!nanos) return std::unexpected(nanos.error());
  std::uint64_t s = *secs, n = *nanos;
  // Nanoseconds may run up to the 32-bit limit, so whole seconds are carried over: 10 s with
  // 2500000000 ns becomes 12 s and 500000000 ns. The carry is at most 4, and it is tested before
  // the addition because s may be near the 64-bit limit.
  if (n >= 1'000'000'000) {
    std::uint64_t carry = n / 1'000'000'000;
    if (s > std::numeric_limits<std::uint64_t>::max() - carry)
      return std::unexpected(bad("overflow deserializing SystemTime epoch offset"));
    s += carry;
    n %= 1'000'000'000;
  }
  // A nanosecond time point holds about 292 years around 1970; later times cannot be kept.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) - 1;
  // The limit is 9223372035, one second below the largest whole second that fits, so adding up to
  // 999999999 ns cannot overflow.
  if (s > kMaxSeconds) return std::unexpected(bad("overflow deserializing SystemTime"));
  return SystemTime(std::chrono::seconds(static_cast<std::int64_t>(s)) + std::chrono::nanoseconds(n));
}

// Both fields are required, since a time or a length alone could not be compared with the file on
// disk. Other keys in this object are ignored, unlike in read_system_time.
std::expected<FileStamp, IoError> read_file_stamp(const json& value) {
  if (!value.is_object()) return std::unexpected(bad("invalid type for `verified_file`: expected an object or null"));
  if (!value.contains("modified")) return std::unexpected(bad("missing field `modified`"));
  if (!value.contains("length")) return std::unexpected(bad("missing field `length`"));
  auto modified = read_system_time(value["modified"]);
  if (!modified) return std::unexpected(modified.error());
  auto length = read_u64(value["length"], "length", std::numeric_limits<std::uint64_t>::max());
  if (!length) return std::unexpected(length.error());
  return FileStamp{*modified, *length};
}

// The complete set of accepted top-level names. It must cover each key that render_http_state
// writes.
constexpr const char* ENTRY_KEYS[] = {"url",           "etag",         "last_modified", "checksum", "verified_at",
                                      "verified_file", "next_attempt", "retry_after",   "failures", "paused"};

}  // namespace

std::filesystem::path http_state_path(const std::filesystem::path& data_path) {
  // For "dir/a.txt" this gives "dir/.a.txt.http.json", in the same directory as the data file.
  return data_path.parent_path() / ("." + file_name_text(data_path) + ".http.json");
}

std::expected<State, IoError> parse_http_state(std::string_view text) {
  StrictDomBuilder builder;
  // The last argument makes the parse strict, so text after the closing brace is an error.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(bad(builder.error.empty() ? "invalid JSON" : builder.error));
  const json& doc = builder.root;
  if (!doc.is_object()) return std::unexpected(bad("invalid type: expected the HTTP state object"));
  for (const auto& [k, v] : doc.items()) {
    bool known = false;
    for (const char* key : ENTRY_KEYS) known = known || k == key;
    if (!known) return std::unexpected(bad(fmt::format("unknown field `{}`", k)));
  }
  // These must be present before the reads below, because operator[] on a const json requires an
  // existing key. The other known fields may be left out, which reads the same as null.
  for (const char* required : {"url", "verified_at", "next_attempt", "retry_after", "failures"})
    if (!doc.contains(required)) return std::unexpected(bad(fmt::format("missing field `{}`", required)));

  State state;
  if (!doc["url"].is_string()) return std::unexpected(bad("invalid type for `url`: expected a string"));
  state.url = doc["url"].get<std::string>();
  // Both helpers return an error to pass on, or nothing on success, so a true test in the calls
  // below means failure.
  auto opt_string = [&](const char* key, std::optional<std::string>& out) -> std::optional<IoError> {
    if (!doc.contains(key)) return std::nullopt;
    auto v = read_opt_string(doc[key], key);
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
  auto u64 = [&](const char* key, std::uint64_t max, auto& out) -> std::optional<IoError> {
    auto v = read_u64(doc[key], key, max);
    if (!v) return v.error();
    // The cast loses nothing as long as max fits the type of the target field, which is why
    // failures passes the 32-bit limit.
    out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
    return std::nullopt;
  };
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  if (auto e = opt_string("etag", state.etag)) return std::unexpected(*e);
  if (auto e = opt_string("last_modified", state.last_modified)) return std::unexpected(*e);
  if (auto e = opt_string("checksum", state.checksum)) return std::unexpected(*e);
  if (auto e = u64("verified_at", kU64, state.verified_at)) return std::unexpected(*e);
  if (doc.contains("verified_file") && !doc["verified_file"].is_null()) {
    auto stamp = read_file_stamp(doc["verified_file"]);
    if (!stamp) return std::unexpected(stamp.error());
    state.verified_file = *stamp;
  }
  if (auto e = u64("next_attempt", kU64, state.next_attempt)) return std::unexpected(*e);
  if (auto e = u64("retry_after", kU64, state.retry_after)) return std::unexpected(*e);
  if (auto e = u64("failures", std::numeric_limits<std::uint32_t>::max(), state.failures)) return std::unexpected(*e);
  if (auto e = opt_string("paused", state.paused)) return std::unexpected(*e);
  return state;
}

std::expected<State, IoError> read_http_state(const std::filesystem::path& data_path) {
  const auto path = http_state_path(data_path);
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file without a sidecar is the normal first state and gives a default State; other open
    // failures are reported. A caller can thus tell "nothing recorded" from "cannot be read".
    if (errno == ENOENT) return State{};
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // Refuses an oversized file before any buffer is allocated for it.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_SIDECAR_BYTES) {
    ::close(fd);
    return std::unexpected(bad("HTTP state exceeds size limit"));
  }
  std::string text;
  text.resize(MAX_SIDECAR_BYTES);
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on until end of file. The cap
  // still holds if the file grows after fstat: no more than the buffer is ever filled.
  while (got < MAX_SIDECAR_BYTES) {
    ssize_t n = ::read(fd, text.data() + got, MAX_SIDECAR_BYTES - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused zero bytes of the buffer, which the strict parse would refuse.
  text.resize(got);
  return parse_http_state(text);
}

std::expected<std::string, IoError> render_http_state(const State& state) {
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  // ordered_json keeps the order of insertion, so the assignments below fix the order of keys in
  // the file. A plain json object would sort them.
  ordered_json doc;
  doc["url"] = state.url;
  doc["etag"] = opt(state.etag);
  doc["last_modified"] = opt(state.last_modified);
  doc["checksum"] = opt(state.checksum);
  doc["verified_at"] = state.verified_at;
  if (state.verified_file) {
    auto since = state.verified_file->modified.time_since_epoch();
    // The stored seconds are unsigned, so a time before 1970 cannot be written and makes the whole
    // rendering fail.
    if (since.count() < 0) return std::unexpected(IoError::invalid_data("SystemTime must be later than UNIX_EPOCH"));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // As the time is not negative, the remainder lies between 0 and 999999999: 1500000000 ns
    // splits into 1 s and 500000000 ns.
    auto nanos = since - secs;
    ordered_json modified;
    modified["secs_since_epoch"] = static_cast<std::uint64_t>(secs.count());
    modified["nanos_since_epoch"] = static_cast<std::uint32_t>(nanos.count());
    ordered_json stamp;
    stamp["modified"] = std::move(modified);
    stamp["length"] = state.verified_file->length;
    doc["verified_file"] = std::move(stamp);
  } else {
    doc["verified_file"] = nullptr;
  }
  doc["next_attempt"] = state.next_attempt;
  doc["retry_after"] = state.retry_after;
  doc["failures"] = state.failures;
  doc["paused"] = opt(state.paused);
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
  // the default handler would throw. Such a string therefore reads back changed.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, IoError> write_http_state(const std::filesystem::path& data_path, const State& state) {
  // Rendering comes first, so a state that cannot be rendered leaves the sidecar on disk as it
  // was.
  auto text = render_http_state(state);
  if (!text) return std::unexpected(text.error());
  return replace_file_durably(http_state_path(data_path), *text);
}

}  // namespace nv::data::http_cache
