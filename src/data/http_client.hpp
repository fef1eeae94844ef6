// The blocking HTTP(S) client of the data layer, over libcurl.
//
// One client serves the concurrent downloads of a call (each request uses its own transfer
// handle). Redirects are followed here rather than inside libcurl so that a redirect from
// https to plain http is refused and every destination is checked. Proxies come from
// HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY, each also in lower case (lower case
// first). Credentials embedded in a URL are used for the request but never appear in any
// text this module produces.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::data {

inline constexpr std::uint64_t MAX_BODY_BYTES = 33'554'432;
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 512;
inline constexpr std::size_t MAX_HEADER_VALUE_BYTES = 4'096;

inline constexpr const char* USER_AGENT = "Norvane/8.0.1 (https://pypi.org)";

struct HttpResponse {
  long status = 0;
  // First value of each header, keyed by lower-case name, with surrounding blanks removed.
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> declared_length;
  std::string body;
  enum class Body { Complete, DeclaredOverLimit, OverLimit, ReadError } body_state = Body::Complete;
  std::string read_error;  // for ReadError

  // The header's value when it is usable (only tabs and bytes 0x20-0x7E, at most 4096
  // bytes); nothing when absent or unusable.
  std::optional<std::string> header_text(const std::string& lower_name) const;
};

struct TransportError {
  std::string diagnostic;  // credential-free
  bool retryable = true;
};

namespace detail {
// Defined only in the test hooks: makes a client trust only a given certificate file.
struct HttpClientAccess;
}  // namespace detail

class HttpClient {
 public:
  // Fails when the transfer library cannot be initialised.
  static std::expected<std::shared_ptr<HttpClient>, std::string> build();

  // GET with the extra request headers ("Name: value"). A 200 body is read up to
  // kMaxBodyBytes (one byte more marks it oversize); any other status reads at most
  // kMaxErrorBodyBytes, ignoring read errors.
  std::expected<HttpResponse, TransportError> get(const std::string& url,
                                                  const std::vector<std::string>& headers) const;

 private:
  friend struct detail::HttpClientAccess;
  std::string ca_file_;  // empty: the system's trust store
};

// Lazily builds one client; later requests get the same one. A build failure stores nothing.
class ClientHolder {
 public:
  std::expected<std::shared_ptr<HttpClient>, std::string> get_client();
  // True once a client was built (used to show that a call built none).
  bool built() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<HttpClient> client_;
};

// Where a URL's credentials can sit. The authority starts after "scheme:" and its slashes
// (at the start for a text without a scheme). A password may hold '/', '?' or '#' unencoded,
// so the credentials are taken to end at the last '@' of the URL: that covers every reading
// of the text. The transfer library ends the authority at the first '/', '?' or '#' instead,
// so the two readings differ exactly when an '@' follows one of those; such a URL is
// `ambiguous`, and the client refuses it rather than send something other than what the
// redacted form shows.
struct UrlCredentials {
  std::size_t begin = 0;  // first byte of the authority
  std::size_t end = 0;    // one past the last '@' (== begin when there are none)
  bool ambiguous = false;
};
UrlCredentials url_credentials(std::string_view url);

// The URL without its credentials ("user:password@" and whatever else precedes the last '@').
std::string redact_url(const std::string& url);

// `text` with every form of the URL's credentials replaced by "***": the raw and the
// percent-decoded user and password, "user:password", and the Basic authorization token a
// server may echo back. Parts shorter than 4 bytes are left alone (they would only mangle
// ordinary words); the whole "user:password@" is always replaced.
std::string scrub_credentials(std::string text, const std::string& url);

}  // namespace nv::data
