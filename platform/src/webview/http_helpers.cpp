/*
 * Parses and checks the text parts of an HTTP request for the page host, and prepares text for its
 * answers. A request target is split first, then its query is decoded into a map and its path is
 * turned into a relative file name. Cookie and origin checks work on the raw header or address
 * text. The functions share no state and report bad input through their results, as false, an
 * empty optional or a left-out pair.
 */
#include "webview/http_helpers.hpp"

#include "taviscor/common/encoding.hpp"
#include "webview/app_core.hpp"

namespace taviscor::platform::webview {

RequestTarget split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Without an "&", substr takes all that is left and the loop ends below.
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    auto key = common::percent_decode(pair.substr(0, eq), common::PlusSign::space);
    auto value = common::percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), common::PlusSign::space);
    // For "a=1&a=2&b" the result is a with "1" and b with an empty value: a pair without "=" still
    // counts as present.
    if (key && value && !out.contains(*key)) out.emplace(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool cookie_matches(std::string_view header, std::string_view name, std::string_view expected) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The "=" must follow the name directly, so a longer cookie name that begins with this one
    // does not match. A wrong value does not end the search; a later pair of the same name may
    // still match.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=' &&
        constant_time_equal(pair.substr(name.size() + 1), expected)) {
      return true;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

std::optional<std::string> origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t end = url.find('/', scheme + 3);
  return std::string(url.substr(0, end));
}

bool is_page_reachable_origin(std::string_view text) {
  bool loopback_only = false;
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
    loopback_only = true;
  } else {
    return false;
  }
  std::string_view host = text;
  std::string_view port;
  // The IPv6 loopback address holds colons itself, so it is taken off before the search for the
  // port's colon. It is the only bracketed address accepted.
  if (text.starts_with("[::1]")) {
    host = text.substr(0, 5);
    text.remove_prefix(5);
    if (!text.empty() && text.front() != ':') return false;
    port = text;
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // ':'
    // A colon needs one to five digits behind it. Everything after the first colon must be a
    // digit, which also refuses a path there.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (host.empty() || host.size() > 253) return false;
  if (host != "[::1]") {
    for (char c : host) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!ok) return false;
    }
  }
  // Plain http is limited to this machine; https may name another host.
  if (loopback_only) return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  return true;
}

std::optional<std::filesystem::path> page_relative_path(std::string_view path) {
  auto decoded = common::percent_decode(path);
  // The checks run on the decoded text, so "%2e%2e" is treated like "..".
  if (!decoded || decoded->empty() || decoded->front() != '/' || decoded->find('\0') != std::string::npos ||
      decoded->find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string rel = decoded->substr(1);
  if (rel.empty()) rel = "index.html";
  std::filesystem::path relative(rel);
  // Whole components are compared: "a..b" is a valid name, "a/../b" is refused.
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  return relative;
}

std::string content_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {{".html", "text/html; charset=utf-8"},
                                                            {".js", "text/javascript; charset=utf-8"},
                                                            {".mjs", "text/javascript; charset=utf-8"},
                                                            {".css", "text/css; charset=utf-8"},
                                                            {".json", "application/json"},
                                                            {".png", "image/png"},
                                                            {".svg", "image/svg+xml"},
                                                            {".ico", "image/x-icon"},
                                                            {".jpg", "image/jpeg"},
                                                            {".jpeg", "image/jpeg"},
                                                            {".woff2", "font/woff2"},
                                                            {".woff", "font/woff"},
                                                            {".txt", "text/plain; charset=utf-8"},
                                                            {".map", "application/json"},
                                                            {".wasm", "application/wasm"}};
  // The extension is matched with its case, so ".HTML" gets the general binary type.
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Each character is replaced once in a single pass, so the "&" of an inserted escape is not
// escaped again. Both quote signs are covered, which lets the result stand in attributes as well.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace taviscor::platform::webview
