#pragma once

// Text helpers of the page host's HTTP side: query strings, cookies, origins,
// page paths, content types, HTML escapes. No network code.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace taviscor::platform::webview {

// A request target split at its "?".
struct RequestTarget {
  std::string_view path;
  std::string_view query;  // without the "?"
};
[[nodiscard]] RequestTarget split_target(std::string_view target);

// The pairs of a query string ("+" as a space); the first of a repeated key
// counts, pairs that do not decode are left out.
[[nodiscard]] std::map<std::string, std::string> query_params(std::string_view query);

// Whether a Cookie header holds `name` with a value equal to `expected`
// (compared in constant time).
[[nodiscard]] bool cookie_matches(std::string_view header, std::string_view name, std::string_view expected);

// "scheme://host:port" of a URL, or nothing.
[[nodiscard]] std::optional<std::string> origin_of(std::string_view url);

// Whether `text` is an origin a page may be allowed to reach: "https://"
// and a host name with an optional port, or "http://" on a loopback host
// (127.0.0.1, localhost, [::1]). Nothing else (no path, no spaces, no ";"),
// so it can stand in a content security policy as it is.
[[nodiscard]] bool is_page_reachable_origin(std::string_view text);

// The file below the pages folder that a request path names ("/" is
// "index.html"), or nothing when the path does not decode or leaves the
// folder ("..", ".", NUL, "\").
[[nodiscard]] std::optional<std::filesystem::path> page_relative_path(std::string_view path);

// The Content-Type of a served file, by its extension.
[[nodiscard]] std::string content_type(const std::filesystem::path& file);

[[nodiscard]] std::string html_escape(std::string_view text);

}  // namespace taviscor::platform::webview
