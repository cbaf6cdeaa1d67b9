// A small application on the webview layer for the browser tests: a few
// commands (echo, a long one held until released, argument checks), an
// emitted event, decision pop-ups and a tray.
//
//   taviscor_page_host_test_host PAGES_DIR ROOT_DIR [DEV_SERVER_URL]
//
// Prints "TEST-HOST-READY <addresses file>" once set up; ends with status 0
// on the command "quit".

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/platform/webview/plugins.hpp"
#include "taviscor/testing/test_host.hpp"

namespace wv = taviscor::platform::webview;
using nlohmann::json;

namespace {

// Shared by the command handler and the pop-up callbacks, which each fetch it through the app's
// state. Take the mutex before touching either field.
struct TestState {
  std::mutex mutex;
  std::vector<wv::Resolver> held;                // guarded by mutex
  std::map<std::string, std::string> decisions;  // guarded by mutex
};

// Returns true once the name is recognised, even when the call is rejected, left waiting or, for
// "quit", given no answer; false means an unknown name. A new branch must answer the resolver
// itself or keep it for later.
bool dispatch(const wv::AppHandle& app, wv::CommandCall& call) {
  auto state = app.state<TestState>();
  const std::string& name = call.name;
  if (name == "echo") {
    call.resolver.resolve(call.args);
  } else if (name == "whoami") {
    call.resolver.resolve(call.window.label());
  } else if (name == "needs_arg") {
    auto who = wv::required_string_arg(call, "name");
    if (!who) {
      call.resolver.reject(who.error().message);
    } else {
      call.resolver.resolve("hello " + *who);
    }
  } else if (name == "emit_hello") {
    (void)app.emit("test:hello", {{"n", call.args.value("n", 0)}, {"from", call.window.label()}});
    call.resolver.resolve(nullptr);
  } else if (name == "long") {
    std::lock_guard lock(state->mutex);
    state->held.push_back(call.resolver);  // answered by "release"
  } else if (name == "release") {
    // Swapping the list out under the lock lets the answers go out with the mutex free, and leaves
    // the list empty so a second "release" does not answer the same calls again. With two "long"
    // calls waiting, both get "released" and this call gets 2; with none it gets 0.
    std::vector<wv::Resolver> held;
    {
      std::lock_guard lock(state->mutex);
      held.swap(state->held);
    }
    for (auto& r : held) r.resolve("released");
    call.resolver.resolve(static_cast<int>(held.size()));
  } else if (name == "open_popup") {
    auto id = wv::required_string_arg(call, "id");
    if (!id) {
      call.resolver.reject(id.error().message);
      return true;
    }
    wv::WindowSpec spec;
    spec.label = "block-alert-" + *id;
    spec.url = "popup.html?req_id=" + *id;
    spec.title = "Taviscor Alert";
    spec.visible = false;
    auto made = app.create_window(spec);
    if (!made) {
      call.resolver.reject(made.error().message);
      return true;
    }
    // The callback outlives this call, so it owns a copy of the id and looks the state up again
    // from the handle it receives. The payload is kept as JSON text: a string payload keeps its
    // quotes when "decisions" returns it.
    app.once("block-decision://" + *id, [id = *id](const wv::AppHandle& a, const wv::Event& e) {
      auto s = a.state<TestState>();
      std::lock_guard lock(s->mutex);
      s->decisions[id] = e.payload.dump();
    });
    call.resolver.resolve(made->record()->address);
  } else if (name == "decisions") {
    std::lock_guard lock(state->mutex);
    call.resolver.resolve(state->decisions);
  } else if (name == "quit") {
    app.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PAGES_DIR ROOT_DIR [DEV_SERVER_URL]\n", argv[0]);
    return 2;
  }
  wv::AppContext context =
      taviscor::testing::test_host_context("Page Host Test", "com.taviscor.pagehost-test", argv[1], argv[2]);
  if (argc == 4) context.pages.dev_server_url = argv[3];
  if (auto origin = taviscor::platform::get_env("TAVISCOR_SIGNIN_ORIGIN"))
    context.host.sign_in_origin = *origin;
  context.plugins = {{"shell", {{"open", true}}}};
  // Must be a copy, since the push_back below may reallocate the vector that front() refers into.
  // The context needs at least one window already.
  wv::WindowSpec stranger = context.windows.front();
  stranger.label = "stranger";
  stranger.title = "Not admitted";
  context.windows.push_back(stranger);

  wv::Builder builder;
  // The shell plugin's opener ignores its argument and reports success, so this callback starts
  // nothing outside the test.
  builder.plugin(wv::shell_plugin([](const std::string&) -> wv::Result<void> { return {}; }))
      .manage_shared(std::make_shared<TestState>())
      .invoke_handler(dispatch)
      .setup([](const wv::AppHandle& app) -> wv::Result<void> {
        wv::TraySpec tray;
        tray.menu = {{"quit", "Quit", true}};
        tray.on_menu_event = [](const wv::AppHandle& a, const std::string& item) {
          if (item == "quit") a.exit(0);
        };
        auto made = app.create_tray(std::move(tray));
        // A failed tray ends setup with its error before the announcement, so the ready line also
        // tells the reader that the tray exists.
        if (!made) return std::unexpected(made.error());
        taviscor::testing::announce_test_host_ready(app);
        return {};
      });
  // Like the desktop shell: closing a window hides it.
  return taviscor::testing::run_test_host(builder, std::move(context), /*close_hides=*/true);
}
