/*
 * Performs blocking GET requests through libcurl and keeps URL credentials out of the text it
 * reports. HttpClient::get checks the URL, then runs one transfer per hop on a fresh handle, while
 * libcurl feeds header lines and body chunks to that hop's Transfer. Transfer records the response
 * and decides when to stop early: at a redirect or at a body limit. After each hop, get turns the
 * outcome into a response, a TransportError or the next URL; messages quoting a URL pass through
 * redact_url, scrub_credentials or both. ClientHolder shares one client between threads under a
 * mutex.
 */
#include "data/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "data/environment.hpp"

namespace nv::data {

namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr const char* AMBIGUOUS_URL =
    "an '@' follows a '/', '?' or '#' after the host, so the credentials and the host cannot be told apart; write "
    "'/', '?', '#' and '@' inside credentials, and '@' anywhere after the host, percent-encoded (%2F, %3F, %23, %40)";

// The function-local static makes the global initialisation run once even when threads race here.
// Its result is kept, so a failed initialisation is reported again on later calls rather than
// retried.
bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7F give where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string full;
};

// Owns a libcurl URL handle for one parse. get copies each part out and frees libcurl's own
// string, and gives nothing when the part is absent.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// With a base, the base is set first and then url on the same handle, which makes libcurl resolve
// a relative reference: base path /x/y with location z gives /x/z. The scheme comes back in lower
// case so that callers can compare it directly.
std::expected<UrlParts, std::string> parse_url(const std::string& url, const std::string* base = nullptr) {
  CurlUrl u;
  if (base && curl_url_set(u.handle, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid base URL");
  // The flag lets a scheme libcurl does not support still parse, so that get can reject it with
  // its own message.
  auto rc = curl_url_set(u.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts parts;
  parts.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  parts.host = u.get(CURLUPART_HOST).value_or("");
  parts.full = u.get(CURLUPART_URL).value_or(url);
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%'; anything else is copied unchanged. For example
    // "%2F" gives 2 * 16 + 15 = 47, which is '/', while a trailing "%2" stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    // Each group is packed into 24 bits, with missing bytes as zero. A group of n bytes gives n +
    // 1 digits and is then padded: the single byte 77 ('M') yields the indexes 19 and 16, so
    // "TQ==".
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// An empty variable counts as unset, so an empty lower-case name still lets the upper-case one
// apply.
std::optional<std::string> proxy_env(const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name})
    if (auto v = env_get(name); v && !v->empty()) return v;
  return std::nullopt;
}

// Everything one hop gathers. The callbacks write it while curl_easy_perform runs, and get reads
// it afterwards. aborted_by_us tells a deliberate stop from a real transfer error, since libcurl
// reports both as a failure code.
struct Transfer {
  HttpResponse response;
  bool headers_done = false;
  bool redirect_hop = false;
  bool aborted_by_us = false;
  std::size_t limit = 0;

  void on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response (1xx interim or the final one) starts.
      response.headers.clear();
      response.status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto rest = line.substr(space + 1);
        long code = 0;
        // Reads at most three digits, so "HTTP/1.1 200 OK" gives 200. If no digits follow the
        // space, code keeps its 0.
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
        response.status = code;
      }
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Names are stored in lower case because header_text looks them up by exact key.
    auto name = lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.emplace(std::move(name), std::string(value));  // keeps the first value
  }

  // Called at the blank line that ends a header block; false aborts the transfer.
  bool on_headers_end() {
    // An interim response is not the answer: the transfer goes on and headers_done stays false
    // until the final header block ends.
    if (response.status >= 100 && response.status < 200) return true;
    headers_done = true;
    if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
      // The length counts only if the whole value is a number that fits in 64 bits; otherwise the
      // body is treated as having no declared length.
      if (ec == std::errc() && ptr == it->second.data() + it->second.size()) response.declared_length = n;
    }
    // Stopping here means the body of a redirect is never stored; get only needs its Location
    // header.
    if (redirect_hop_for_status()) {
      redirect_hop = true;
      aborted_by_us = true;
      return false;
    }
    if (response.status == 200) {
      // The extra byte separates a full body from an oversize one: 33,554,432 bytes stay below the
      // limit and remain Complete, while byte 33,554,433 reaches it and marks the body OverLimit.
      limit = MAX_BODY_BYTES + 1;
      if (response.declared_length && *response.declared_length > MAX_BODY_BYTES) {
        response.body_state = HttpResponse::Body::DeclaredOverLimit;
        aborted_by_us = true;
        return false;
      }
    } else {
      // Reaching this limit also ends the transfer, but body_state stays Complete because a cut
      // error body is acceptable.
      limit = MAX_ERROR_BODY_BYTES;
    }
    return true;
  }

  // A redirect status without a usable Location header is not followed; it goes back to the caller
  // as an ordinary response.
  bool redirect_hop_for_status() const {
    switch (response.status) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        return response.header_text("location").has_value();
      default:
        return false;
    }
  }

  // False aborts the transfer: the body reached its limit.
  bool on_body(const char* data, std::size_t size) {
    std::size_t room = limit > response.body.size() ? limit - response.body.size() : 0;
    // Only the part of the chunk that still fits is kept, so the stored body never grows beyond
    // limit, whatever chunk sizes libcurl delivers.
    std::size_t take = std::min(room, size);
    response.body.append(data, take);
    if (response.body.size() < limit) return true;
    if (response.status == 200) response.body_state = HttpResponse::Body::OverLimit;
    aborted_by_us = true;
    return false;
  }
};

// libcurl passes one header line per call, and the blank line closes the block. Returning a count
// other than n makes libcurl fail the transfer, which is how Transfer's false becomes an abort.
extern "C" std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") return t->on_headers_end() ? n : 0;
  t->on_header_line(line);
  return n;
}

extern "C" std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  return t->on_body(data, n) ? n : 0;
}

// Used by get to treat certificate failures as permanent, since repeating the request would not
// change them. It matches the message text, so it also depends on the wording libcurl and its TLS
// backend produce.
bool contains_certificate(std::string_view text) { return lower(text).find("certificate") != std::string::npos; }

}  // namespace

// An overlong value, or one with a control or non-ASCII byte, is rejected whole rather than cut or
// cleaned, so callers treat it like a missing header.
std::optional<std::string> HttpResponse::header_text(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  const auto& v = it->second;
  if (v.size() > MAX_HEADER_VALUE_BYTES) return std::nullopt;
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return v;
}

UrlCredentials url_credentials(std::string_view url) {
  auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::size_t begin = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    // A scheme is recognised only when its colon is followed by a slash. In "host:8080" the colon
    // is followed by a digit, so begin stays 0 and the text is read as starting with the
    // authority.
    std::size_t colon = 1;
    while (colon < url.size() && is_scheme_char(url[colon])) ++colon;
    // The transfer library accepts one to three slashes after the scheme.
    if (colon + 1 < url.size() && url[colon] == ':' && url[colon + 1] == '/') begin = colon + 1;
  } else if (url.starts_with('/') && !url.starts_with("//")) {
    return {};  // a path: no authority
  }
  while (begin < url.size() && url[begin] == '/') ++begin;
  UrlCredentials found{begin, begin, false};
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return found;
  found.end = at + 1;
  // When no delimiter exists, library_end is npos, which is larger than any position, so the URL
  // is not ambiguous. For "u:p/w@h" the '/' is at 3 and the last '@' at 5: end is 6 and the result
  // is ambiguous.
  const std::size_t library_end = url.find_first_of("/?#", begin);
  found.ambiguous = library_end < at;
  return found;
}

// Cuts out the span between begin and end, so "u:p@h/x" becomes "h/x". Without credentials the
// span is empty and the URL comes back unchanged.
std::string redact_url(const std::string& url) {
  const auto found = url_credentials(url);
  return url.substr(0, found.begin) + url.substr(found.end);
}

std::string scrub_credentials(std::string text, const std::string& url) {
  const auto found = url_credentials(url);
  if (found.end == found.begin) return text;
  // Every '@' of the span may be the one that ends the credentials (an ambiguous URL has
  // several readings); each reading's parts are secrets.
  std::vector<std::string> secrets;
  for (std::size_t at = url.find('@', found.begin); at < found.end; at = url.find('@', at + 1)) {
    const std::string userinfo = url.substr(found.begin, at - found.begin);
    const std::size_t colon = userinfo.find(':');
    const std::string user = userinfo.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
    // The colon is added even without a password, because Basic authorization encodes "user:" in
    // that case.
    const std::string decoded = percent_decoded(user) + ":" + percent_decoded(password);
    for (auto secret : {userinfo + "@", userinfo, user, password, percent_decoded(user), percent_decoded(password),
                        decoded, base64(decoded)})
      secrets.push_back(std::move(secret));
  }
  // Longest first, so that a part never leaves pieces of a longer form behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // Skipping short parts also skips the empty string, which find would match forever. The
    // exception keeps short forms such as "a@" replaceable, while a lone "@" from empty
    // credentials is left alone so that unrelated at signs survive.
    if (secret.size() < 4 && !(secret.size() > 1 && secret.ends_with('@'))) continue;
    for (std::size_t pos; (pos = text.find(secret)) != std::string::npos;) text.replace(pos, secret.size(), "***");
  }
  return text;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build() {
  if (!global_init_ok()) return std::unexpected(std::string("failed to initialise the HTTP transfer library"));
  return std::make_shared<HttpClient>();
}

// Each pass of the loop is one hop: set up a handle, run it, then return a response, return an
// error or move on to the redirect target. An HTTP error status is a normal response here;
// TransportError covers bad URLs, failures before the final headers and refused redirects.
std::expected<HttpResponse, TransportError> HttpClient::get(const std::string& original_url,
                                                            const std::vector<std::string>& headers) const {
  if (url_credentials(original_url).ambiguous)
    return std::unexpected(
        TransportError{fmt::format("builder error for url ({}): {}", redact_url(original_url), AMBIGUOUS_URL), false});
  auto first = parse_url(original_url);
  if (!first || (first->scheme != "http" && first->scheme != "https") || first->host.empty()) {
    std::string why = !first                ? first.error()
                      : first->host.empty() ? "URL has no host"
                                            : "URL scheme is not http or https";
    return std::unexpected(
        TransportError{fmt::format("builder error for url ({}): {}", redact_url(original_url), why), false});
  }
  UrlParts current = *first;
  std::string url = original_url;

  for (int hop = 0;; ++hop) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(TransportError{"builder error: cannot create a transfer", false});
    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    // The list must stay alive until the transfer ends, because libcurl keeps only a pointer to
    // it; the same holds for errbuf and transfer.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // The time limits belong to one handle, so each hop gets its own 180 seconds rather than
    // sharing them across a redirect chain.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    // Without this, a proxy's reply to CONNECT would reach header_callback, and its blank line
    // would be taken for the end of the real response's headers.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Proxies are resolved here (not by the library, which ignores upper-case HTTP_PROXY).
    auto proxy =
        current.scheme == "https" ? proxy_env("https_proxy", "HTTPS_PROXY") : proxy_env("http_proxy", "HTTP_PROXY");
    if (!proxy) proxy = proxy_env("all_proxy", "ALL_PROXY");
    // An empty string turns proxying off and stops libcurl from reading the environment itself;
    // leaving the option unset would not. The empty CURLOPT_NOPROXY below likewise overrides the
    // library's own lookup.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    auto no_proxy = proxy_env("no_proxy", "NO_PROXY");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");

    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK && !transfer.aborted_by_us) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string diagnostic = scrub_credentials(
          fmt::format("error sending request for url ({}): {}: {}", redact_url(url), curl_easy_strerror(rc), detail),
          url);
      // Before the final headers there is no response to hand back, so the failure is a
      // TransportError. Later, a 200 response is still returned, with body_state telling the
      // caller that the body is incomplete.
      if (!transfer.headers_done) {
        bool retryable =
            !contains_certificate(diagnostic) && rc != CURLE_URL_MALFORMAT && rc != CURLE_UNSUPPORTED_PROTOCOL;
        return std::unexpected(TransportError{std::move(diagnostic), retryable});
      }
      if (transfer.response.status == 200) {
        transfer.response.body_state = HttpResponse::Body::ReadError;
        transfer.response.read_error = std::move(diagnostic);
      }
      // Other statuses ignore read errors of their short error body.
    }
    if (!transfer.redirect_hop) return std::move(transfer.response);

    // Follow the redirect, refusing a downgrade to plain http.
    auto location = *transfer.response.header_text("location");
    // hop counts from 0, so hops 0 to 9 may each follow a redirect and the eleventh response must
    // not be one.
    if (hop + 1 > MAX_REDIRECTS)
      return std::unexpected(TransportError{
          fmt::format("error following redirect for url ({}): too many redirects", redact_url(original_url)), true});
    // The location is resolved against the URL just requested, not the original one, so relative
    // redirects work at any depth of a chain.
    auto next = url_credentials(location).ambiguous ? std::expected<UrlParts, std::string>(std::unexpect, AMBIGUOUS_URL)
                                                    : parse_url(location, &url);
    // The message quotes both URLs, so it is scrubbed once for the credentials of each.
    if (!next || (next->scheme != "http" && next->scheme != "https"))
      return std::unexpected(TransportError{
          scrub_credentials(
              scrub_credentials(fmt::format("error following redirect for url ({}): unusable destination {}",
                                            redact_url(url), redact_url(location)),
                                url),
              location),
          false});
    if (current.scheme == "https" && next->scheme == "http")
      return std::unexpected(TransportError{
          scrub_credentials(scrub_credentials(fmt::format("redirect from https to http refused: {} -> {}",
                                                          redact_url(url), redact_url(next->full)),
                                              url),
                            next->full),
          false});
    // url and current must change together: the next hop requests the first, and takes its proxy
    // choice and its downgrade check from the scheme in the second.
    url = next->full;
    current = *next;
  }
}

// The lock is held during the build, so threads that arrive together wait and then share one
// client.
std::expected<std::shared_ptr<HttpClient>, std::string> ClientHolder::get_client() {
  std::lock_guard guard(mutex_);
  if (client_) return client_;
  auto built = HttpClient::build();
  if (!built) return std::unexpected(built.error());
  client_ = *built;
  return client_;
}

bool ClientHolder::built() const {
  std::lock_guard guard(mutex_);
  return client_ != nullptr;
}

}  // namespace nv::data
