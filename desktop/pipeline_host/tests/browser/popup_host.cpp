// A small application on the webview layer for the decision pop-up's
// browser test: the pop-ups on a manual wait timer, and commands to start
// them, move the timer and forge events.
//
//   taviscor_popup_test_host PAGES_DIR ROOT_DIR
//
// Prints "TEST-HOST-READY <addresses file>" once set up; ends on "quit".

#include <cstdio>
#include <memory>
#include <string>

#include "taviscor/desktop/pipeline_host/decision_popup.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/testing/test_host.hpp"

namespace wv = taviscor::platform::webview;
namespace ph = taviscor::desktop::pipeline_host;
using nlohmann::json;

namespace {

// The pop-ups hold pointers to the runtime and timer beside them. The pointer is null until the
// setup callback has run, so commands that use it must come later.
struct Host {
  taviscor::runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 4}};
  taviscor::runtime::ManualWaitTimer timer;
  std::unique_ptr<ph::DecisionPopups> popups;
};

Host& host() {
  // Created on first use and never deleted, so runtime threads cannot meet a destroyed host while
  // the process shuts down.
  static Host* instance = new Host();
  return *instance;
}

// Flow and outcome are taken by value because the coroutine goes on after the command handler has
// returned.
asio::awaitable<void> answer_prompt(std::string flow, ph::AnalysisOutcome outcome, wv::Resolver resolver) {
  resolver.resolve(co_await host().popups->prompt_user_action(std::move(flow), std::move(outcome)));
}

asio::awaitable<void> answer_preview(json args, wv::Resolver resolver) {
  auto answer = co_await host().popups->open_preview_window(std::move(args));
  if (answer) {
    resolver.resolve(*answer);
  } else {
    resolver.reject(answer.error());
  }
}

// Returns true for each known command, even a rejected one, and false for an unknown name. For
// spawned commands true means started; the copied resolver answers later.
bool dispatch(const wv::AppHandle& app, wv::CommandCall& call) {
  const std::string& name = call.name;
  if (name == "open_preview_window") {
    host().runtime.spawn(name, answer_preview(call.args, call.resolver));
  } else if (name == "prompt") {
    auto flow = wv::required_string_arg(call, "flow");
    if (!flow) {
      call.resolver.reject(flow.error().message);
      return true;
    }
    // A missing outcome is passed on as null, so the parser's own refusal becomes the command's
    // error.
    auto outcome = ph::outcome_from_json(call.args.value("outcome", json()));
    if (!outcome) {
      call.resolver.reject(outcome.error());
      return true;
    }
    // Spawned, not waited for: with the manual timer, an unanswered prompt ends when a later
    // "advance" command moves the time on.
    host().runtime.spawn(name, answer_prompt(*flow, std::move(*outcome), call.resolver));
  } else if (name == "get_decision_popup_outcome") {
    auto held = host().popups->held_outcome(call.window.label());
    if (held) {
      call.resolver.resolve(*held);
    } else {
      call.resolver.reject(held.error());
    }
  } else if (name == "waiting") {
    call.resolver.resolve(host().timer.waiting());
  } else if (name == "advance") {
    host().timer.advance(std::chrono::milliseconds(call.args.value("ms", 0)));
    call.resolver.resolve(nullptr);
  } else if (name == "forge") {
    // An event from the application side, not from any window's page.
    auto sent = app.emit(call.args.value("event", ""), call.args.value("payload", json()));
    // The page learns whether the event was sent, not whether a pop-up accepted it.
    call.resolver.resolve(sent.has_value());
  } else if (name == "quit") {
    app.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAGES_DIR ROOT_DIR\n", argv[0]);
    return 2;
  }
  wv::AppContext context =
      taviscor::testing::test_host_context("Pop-up Test", "com.taviscor.popup-test", argv[1], argv[2]);

  wv::Builder builder;
  builder.invoke_handler(dispatch).setup([](const wv::AppHandle& app) -> wv::Result<void> {
    ph::DecisionPopupOptions options;
    options.app = app;
    options.runtime = &host().runtime;
    options.timer = &host().timer;
    options.log = [](ph::LogLevel, bool, std::string_view line) {
      // The view need not end in a null byte, so its length is passed along. The flush lets a
      // reader on a pipe see the line at once.
      std::printf("LOG %.*s\n", static_cast<int>(line.size()), line.data());
      std::fflush(stdout);
    };
    // Built during setup because the options need the application handle. The ready line is
    // printed afterwards, so a driver that waits for it finds the pop-ups in place.
    host().popups = std::make_unique<ph::DecisionPopups>(std::move(options));
    taviscor::testing::announce_test_host_ready(app);
    return {};
  });
  return taviscor::testing::run_test_host(builder, std::move(context), /*close_hides=*/false);
}
