/*
 * Sets up and runs a small host application for tests. test_host_context describes one hidden
 * window, announce_test_host_ready prints the line a parent process can wait for, and
 * run_test_host builds the application and turns its outcome into an exit code. The context needs
 * its root set before the announcement, which dereferences it.
 */
#include "taviscor/testing/test_host.hpp"

#include <cstdio>
#include <utility>

namespace taviscor::testing {

namespace wv = platform::webview;

wv::AppContext test_host_context(std::string product_name, std::string identifier, std::string pages_dir,
                                 std::string root_dir) {
  wv::AppContext context;
  context.product_name = std::move(product_name);
  context.version = "0.0.1";
  context.identifier = std::move(identifier);
  context.permissions = wv::main_capability();
  context.pages.dist_dir = std::move(pages_dir);
  context.paths.root = std::move(root_dir);
  wv::WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Test Main";
  main.visible = false;
  context.windows.push_back(std::move(main));
  return context;
}

void announce_test_host_ready(const wv::AppHandle& app) {
  std::printf("TEST-HOST-READY %s/local-data/%s/page-host-addresses.json\n",
              app.context().paths.root->c_str(), app.context().identifier.c_str());
  // Flushes because stdout is fully buffered when it is a pipe, so a waiting reader would not see
  // the line yet.
  std::fflush(stdout);
}

int run_test_host(wv::Builder& builder, wv::AppContext context, bool close_hides) {
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().message.c_str());
    return 1;
  }
  auto code = app->run([close_hides](const wv::AppHandle& handle, wv::RunEvent& event) {
    if (close_hides && event.kind == wv::RunEventKind::close_requested) {
      // The window may already be gone, so the lookup is checked; the close is refused in either
      // case.
      if (auto window = handle.get_window(event.label)) (void)window->hide();
      event.prevent_close();
    } else if (event.kind == wv::RunEventKind::exit_requested && event.exit_code != wv::kRestartExitCode) {
      event.prevent_exit();
    }
  });
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    return 1;
  }
  return *code;
}

}  // namespace taviscor::testing
