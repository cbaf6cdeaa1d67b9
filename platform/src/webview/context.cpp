/*
 * Fills in the application's fixed description, with its one window, permissions and plugin
 * settings, then lets two environment variables set the page host's port and the sign-in origin.
 */
#include "taviscor/platform/webview/context.hpp"

#include <charconv>

#include "taviscor/platform/process_env.hpp"

namespace taviscor::platform::webview {

AppContext desktop_app_context(PageSource pages, std::string updater_pubkey) {
  AppContext c;
  c.product_name = "Taviscor Desktop";
  c.version = "0.1.2";
  c.identifier = "com.taviscor.desktop";
  WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Taviscor Overview";
  main.inner_size = {600, 800};
  main.visible = false;
  main.decorations = false;
  main.resizable = false;
  main.focus = true;
  main.shadow = true;
  c.windows.push_back(std::move(main));
  c.permissions = main_capability();
  c.plugins = {
      {"shell", {{"open", true}}},
      {"sql", {{"preload", {"sqlite:taviscor.db"}}}},
      {"updater", {{"endpoints", nlohmann::json::array()}, {"pubkey", std::move(updater_pubkey)}}},
  };
  c.pages = std::move(pages);
  if (auto port = get_env("TAVISCOR_PAGE_HOST_PORT")) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole text must be a number that fits 16 bits: "8080" is taken, while "8080x", "-1" and
    // "70000" leave the default port.
    if (ec == std::errc() && end == port->data() + port->size()) c.host.port = value;
  }
  // An empty variable counts as unset. The form of the origin is checked later, when the page host
  // starts.
  if (auto origin = get_env("TAVISCOR_SIGNIN_ORIGIN"); origin && !origin->empty())
    c.host.sign_in_origin = *origin;
  return c;
}

}  // namespace taviscor::platform::webview
