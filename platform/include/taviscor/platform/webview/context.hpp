#pragma once

// The application context: what the build compiles in (identity, declared
// windows, permissions, plugin settings, where the pages come from) plus the
// settings of the Linux page host.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/webview/paths.hpp"
#include "taviscor/platform/webview/permissions.hpp"
#include "taviscor/platform/webview/types.hpp"

namespace taviscor::platform {
class Env;
}

namespace taviscor::platform::webview {

// One page asset compiled into the program: its path with a leading "/",
// its bytes as one brotli stream and their size once decompressed.
struct EmbeddedAsset {
  std::string_view path;
  std::size_t size = 0;
  std::span<const unsigned char> brotli;
};

// The page table: every asset of the built pages, and the content-security
// hash ("'sha256-" + base64 + "'") of each script asset.
struct EmbeddedPages {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
};

// Where the pages come from: a folder of built pages, else the page table
// compiled in, or (development builds) a development server.
struct PageSource {
  std::filesystem::path dist_dir;
  std::optional<std::string> dev_server_url;  // "http://127.0.0.1:5173"
  const EmbeddedPages* embedded = nullptr;    // used when dist_dir is empty; static storage
};

// The asset at `path` ("/index.html"; "/" is the index) decompressed; none
// when the table has no such asset or its stream is damaged.
[[nodiscard]] std::optional<std::string> embedded_asset(const EmbeddedPages& pages, std::string_view path);

struct PageHostOptions {
  bool enabled = true;     // false: windows stay records, nothing listens
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Where the window addresses (with the launch token) are written, mode 0600.
  // Default: "page-host-addresses.txt" in the application's local data folder.
  // Removed again when the host stops.
  std::optional<std::filesystem::path> addresses_file;
  Env* env = nullptr;                       // files of the host; nullptr: the real system
  bool print_addresses = true;              // the host's and each window's opening on standard output
  std::string launch_window = "main";       // the window whose page the launch address leads to
  std::size_t max_message_bytes = 1 << 20;  // one WebSocket message
  std::size_t max_pending_commands = 256;   // unanswered commands per page
  std::size_t max_connections = 64;         // open page sockets
  std::string content_security_policy;      // empty: the host's default (own scripts and socket only)
  // The organisation's sign-in service, which the tray page ("index.html")
  // and the dashboard page ("desktop.html") may connect to (and no other
  // page). An https origin, or http on a loopback host; the host refuses
  // to start on anything else. Nothing: no page reaches another origin.
  std::optional<std::string> sign_in_origin;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;           // names the per-application directories
  std::vector<WindowSpec> windows;  // created when the loop starts
  PermissionSet permissions;
  nlohmann::json plugins = nlohmann::json::object();  // settings keyed by plugin name
  PageSource pages;
  PageHostOptions host;
  PathOverrides paths;
  std::optional<Icon> default_window_icon;
};

// The context the desktop application ships with: "Taviscor Desktop" 0.1.2,
// "com.taviscor.desktop", the hidden undecorated "main" window on
// "index.html", "main-capability", and the plugin settings (shell "open",
// SQL "preload" ["sqlite:taviscor.db"], updater endpoints and key). The page
// host port comes from TAVISCOR_PAGE_HOST_PORT when that names one, the
// sign-in service's origin from TAVISCOR_SIGNIN_ORIGIN when that is set.
[[nodiscard]] AppContext desktop_app_context(PageSource pages, std::string updater_pubkey = {});

}  // namespace taviscor::platform::webview
