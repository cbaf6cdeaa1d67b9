/*
 * Exercises the webview application core: window, tray, event, command, state and path records,
 * the run loop, and the build step with its plugins. LoopFixture runs the loop on a second thread,
 * whose handler appends to a mutex-guarded list while the test thread makes calls and waits on a
 * condition variable. The Builder tests build, and where needed run, an application on the test's
 * own thread. Applications are built on a temporary root, so their files stay apart from the
 * user's.
 */
#include "taviscor/platform/webview/app.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "taviscor/platform/webview/args.hpp"
#include "taviscor/platform/webview/plugins.hpp"
#include "taviscor/testing/temp_dir.hpp"
#include "webview/app_core.hpp"

namespace taviscor::platform::webview {
namespace {

namespace fs = std::filesystem;

// Holds the parts of a run event that the tests compare, copied because the handler only gets the
// event by reference. The code stays empty when an exit was requested without one.
struct Seen {
  RunEventKind kind;
  std::string label;
  std::optional<int> code;
};

// A fresh application root of the test's own, removed when the test ends.
testing::TempDir scratch_dir() { return testing::TempDir("taviscor-webview"); }

AppContext test_context(const fs::path& root) {
  AppContext c;
  c.product_name = "Test";
  c.version = "1.0.0";
  c.identifier = "com.taviscor.test";
  c.permissions = main_capability();
  c.host.enabled = false;  // records only; the browser test covers the page host
  // Moves the application's folders below the test's root; the data folder, for example, becomes
  // root/data/com.taviscor.test.
  c.paths.root = root;
  WindowSpec main;
  main.label = "main";
  main.visible = false;
  c.windows.push_back(main);
  return c;
}

// Runs an application's loop on a thread of its own (the application's main
// thread) and records every run event. The handler behaves like the desktop
// shell: close of "main" is refused (hidden), exit requests are refused but a
// restart.
class LoopFixture : public ::testing::Test {
 protected:
  // Builds on the calling thread, starts the loop on loop_, and returns once ready is recorded or
  // the loop has ended. Tests can therefore use handle_ straight after it.
  void start(AppContext context, Builder builder = Builder()) {
    // Returns true for a command it takes on, even if the answer comes later. Returning false
    // leads to the "not found" rejection that the command test expects.
    builder.invoke_handler([](const AppHandle& app, CommandCall& call) {
      if (call.name == "greet") {
        auto who = required_string_arg(call, "name");
        if (!who) {
          // The helper's message becomes the answer unchanged, so the tests can compare the exact
          // texts for a missing or mistyped argument.
          call.resolver.reject(who.error().message);
        } else {
          call.resolver.resolve("hi " + *who + " from " + call.window.label());
        }
        return true;
      }
      if (call.name == "late") {  // answered from another thread
        // Copies the resolver into the thread, since the detached thread may outlive this handler
        // call and its call reference.
        std::thread([r = call.resolver] { r.resolve(42); }).detach();
        return true;
      }
      (void)app;
      return false;
    });
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app_.emplace(std::move(*built));
    // Both optionals are filled before the thread starts, because the loop uses app_ while the
    // test thread uses handle_.
    handle_.emplace(app_->handle());
    loop_ = std::thread([this] {
      // result_ is written here without the mutex, so a test may read it only after joining loop_.
      result_ = app_->run([this](const AppHandle& app, RunEvent& event) {
        if (event.kind == RunEventKind::close_requested && event.label == "main") {
          (void)app.get_window("main")->hide();
          event.prevent_close();
        }
        if (event.kind == RunEventKind::exit_requested && event.exit_code != kRestartExitCode)
          event.prevent_exit();
        std::lock_guard lock(mutex_);
        // Records the event after acting on it. A test that sees a close of "main" in the list
        // therefore knows that the hide and the refusal have already happened.
        seen_.push_back({event.kind, event.label, event.exit_code});
        cv_.notify_all();
      });
      std::lock_guard lock(mutex_);
      // Lets wait_for return when the loop ends without the awaited event; otherwise the test
      // would wait forever.
      ended_ = true;
      cv_.notify_all();
    });
    wait_for(RunEventKind::ready);
  }

  void TearDown() override {
    // Not joinable when the test has joined the loop itself, or when start failed before creating
    // the thread.
    if (loop_.joinable()) {
      // This exit has to end the loop although the handler refuses exit requests, or the join
      // below would block.
      handle_->exit(0);
      loop_.join();
    }
  }

  // Looks at the whole recorded history, so an event that came before the call also satisfies it,
  // and a second wait for the same kind returns at once. An empty label matches every window. A
  // return may also mean that the loop ended, so callers check the state afterwards.
  void wait_for(RunEventKind kind, const std::string& label = "") {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] {
      return ended_ || std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
               return s.kind == kind && (label.empty() || s.label == label);
             });
    });
  }

  int count(RunEventKind kind) {
    // The loop thread may still be appending, so even a plain count needs the lock.
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.kind == kind; }));
  }

  // Runs `work` on the loop and waits for it: everything posted before it has run.
  void on_loop(std::function<void()> work = [] {}) {
    // These locals are captured by reference, which holds because the function does not return
    // before the posted work has set done. Calling it from the loop thread would block, as the
    // loop would be waiting for itself.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ASSERT_TRUE(handle_->post([&] {
      work();
      // Notifies while holding the lock, so the waiter cannot wake, return and destroy cv while
      // notify_all is still using it.
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    }));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  // Dispatches a command as a page of `label` would; waits for the answer.
  std::pair<bool, nlohmann::json> call(const std::string& name, nlohmann::json args,
                                       const std::string& label = "main") {
    // The resolver's callback refers to these locals, so the function stays here until an answer
    // has been stored.
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, nlohmann::json>> answer;
    Resolver resolver([&](bool ok, nlohmann::json value) {
      std::lock_guard lock(m);
      answer.emplace(ok, std::move(value));
      cv.notify_all();
    });
    // The answer may arrive from another thread, as for "late", and even before the wait below
    // starts. The wait checks the stored value first, so an early notification is not lost.
    handle_->core()->dispatch(CommandCall{name, std::move(args), Window(handle_->core(), label), resolver});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }

  // Declared first and so destroyed last: the folder outlives the application that uses it. root_
  // reads its path and must follow it.
  testing::TempDir scratch_ = scratch_dir();
  fs::path root_ = scratch_.path();
  std::optional<App> app_;
  std::optional<AppHandle> handle_;
  // TearDown has to join this before the fixture is destroyed, since destroying a joinable
  // std::thread terminates the process.
  std::thread loop_;
  Result<int> result_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_, as is ended_. The list is never cleared, so its indexes count from the
  // start of the run.
  std::vector<Seen> seen_;
  bool ended_ = false;
};

TEST_F(LoopFixture, WindowRecordsFollowShowHideFocusAndClose) {
  start(test_context(root_));
  const AppHandle& app = *handle_;
  auto main = app.get_window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->record()->visible);

  // The call reports success although it changes nothing, so the record has to be checked as well
  // as the result.
  ASSERT_TRUE(main->set_focus().has_value());
  EXPECT_FALSE(main->record()->focused) << "focus does nothing for a hidden window";
  ASSERT_TRUE(main->show().has_value());
  ASSERT_TRUE(main->set_focus().has_value());
  EXPECT_TRUE(main->record()->visible);
  EXPECT_TRUE(main->record()->focused);

  WindowSpec spec;
  spec.label = "desktop";
  spec.url = "desktop.html?page=audits";
  spec.title = "Taviscor Dashboard";
  spec.inner_size = {1320, 860};
  spec.min_inner_size = Size{1120, 760};
  spec.visible = false;
  auto desktop = app.create_window(spec);
  ASSERT_TRUE(desktop.has_value());
  // Reuses the same spec, so the taken label is what makes the second creation fail.
  EXPECT_FALSE(app.create_window(spec).has_value()) << "labels are unique";
  auto rec = desktop->record();
  // The query stays part of the recorded URL.
  EXPECT_EQ(rec->url, "desktop.html?page=audits");
  EXPECT_EQ(rec->inner_size, (Size{1320, 860}));
  EXPECT_EQ(rec->min_inner_size, (Size{1120, 760}));

  ASSERT_TRUE(desktop->show().has_value());
  ASSERT_TRUE(desktop->set_focus().has_value());
  EXPECT_TRUE(desktop->record()->focused);
  EXPECT_FALSE(main->record()->focused) << "one window has the focus";
  ASSERT_TRUE(desktop->set_always_on_top(true).has_value());
  ASSERT_TRUE(desktop->set_icon(Icon{"app-icon", {}}).has_value());
  EXPECT_TRUE(desktop->record()->always_on_top);
  EXPECT_EQ(desktop->record()->icon, "app-icon");
  // Hiding also takes the focus away; the window had both before this call.
  ASSERT_TRUE(desktop->hide().has_value());
  EXPECT_FALSE(desktop->record()->visible);
  EXPECT_FALSE(desktop->record()->focused);

  // Close of "main" is refused by the handler (hidden); "desktop" closes.
  ASSERT_TRUE(main->show().has_value());
  // The window was shown just before, so finding it hidden at the end proves that the handler ran
  // and hid it.
  ASSERT_TRUE(main->close().has_value());
  ASSERT_TRUE(desktop->close().has_value());
  // Waits for the later of the two closes. The checks on "main" below rely on its close, requested
  // first, having been handled by then.
  wait_for(RunEventKind::window_destroyed, "desktop");
  EXPECT_FALSE(app.get_window("desktop").has_value());
  EXPECT_FALSE(desktop->show().has_value()) << "operations on a closed window fail";
  ASSERT_TRUE(app.get_window("main").has_value());
  EXPECT_FALSE(main->record()->visible);
  // The space makes the label invalid; it is not a duplicate.
  EXPECT_FALSE(app.create_window(WindowSpec{.label = "bad label"}).has_value());
}

TEST_F(LoopFixture, InjectedCloseReopenAndExitReachTheHandler) {
  start(test_context(root_));
  const AppHandle& app = *handle_;
  app.request_close("main");
  app.request_reopen();
  app.request_exit(0);
  app.request_exit(std::nullopt);
  // Waits behind the four requests, so their events are in the list before it is examined.
  on_loop();
  {
    std::lock_guard lock(mutex_);
    // The exact size also shows that no further event slipped in, which makes the fixed indexes
    // below valid.
    ASSERT_EQ(seen_.size(), 5u);  // ready, close, reopen, exit, exit
    EXPECT_EQ(seen_[1].kind, RunEventKind::close_requested);
    EXPECT_EQ(seen_[1].label, "main");
    EXPECT_EQ(seen_[2].kind, RunEventKind::reopen);
    EXPECT_EQ(seen_[3].kind, RunEventKind::exit_requested);
    EXPECT_EQ(seen_[3].code, 0);
    // A request without a code stays distinct from one with code 0.
    EXPECT_EQ(seen_[4].code, std::nullopt);
  }
  EXPECT_TRUE(app.get_window("main").has_value()) << "the prevented close keeps the window";
  // A restart request is let through and ends the loop with its code.
  app.restart();
  // Joining here makes result_ readable without a lock and leaves TearDown nothing to stop.
  loop_.join();
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(*result_, kRestartExitCode);
  EXPECT_EQ(count(RunEventKind::exit), 1);
}

TEST_F(LoopFixture, TrayRecordsAndEventsReachTheirHandlers) {
  start(test_context(root_));
  const AppHandle& app = *handle_;
  std::vector<std::string> got;  // loop thread only
  // Leaves the tray id unset; the calls below reach this tray as "main".
  TraySpec spec;
  spec.icon = Icon{"idle", {}};
  spec.tooltip = "Taviscor";
  spec.menu = {{"quit", "Quit", true}, {"off", "Disabled", false}};
  spec.on_tray_event = [&](const AppHandle&, const TrayEvent& e) { got.push_back("click:" + e.tray_id); };
  spec.on_menu_event = [&](const AppHandle&, const std::string& id) { got.push_back("menu:" + id); };
  auto tray = app.create_tray(spec);
  ASSERT_TRUE(tray.has_value());
  // The same spec means the same id, which is already taken.
  EXPECT_FALSE(app.create_tray(spec).has_value());
  ASSERT_TRUE(tray->set_icon(Icon{"running", {}}).has_value());
  EXPECT_EQ(tray->record()->icon, "running");

  // The event passed in is empty, yet the handler is expected to see "click:main", so the tray id
  // is filled in on the way.
  ASSERT_TRUE(app.click_tray("main", TrayEvent{}).has_value());
  ASSERT_TRUE(app.select_menu_item("main", "quit").has_value());
  // A disabled item and an unknown one both fail at the call, and neither may leave an entry in
  // got.
  EXPECT_FALSE(app.select_menu_item("main", "off").has_value());
  EXPECT_FALSE(app.select_menu_item("main", "nope").has_value());
  EXPECT_FALSE(app.click_tray("other", TrayEvent{}).has_value());
  // Compares on the loop thread, after the earlier handlers have run there, so got needs no lock.
  on_loop([&] { EXPECT_EQ(got, (std::vector<std::string>{"click:main", "menu:quit"})); });
}

TEST_F(LoopFixture, CommandsAnswerOnceWithResultsOrTexts) {
  start(test_context(root_));
  struct Row {
    std::string name;
    nlohmann::json args;
    bool ok;
    nlohmann::json answer;
  };
  // Null counts as a missing argument while the number 7 is one of the wrong type, and the texts
  // differ. "Greet" shows that command names are case-sensitive. The "late" row checks an answer
  // given after the handler has returned.
  const std::vector<Row> rows = {
      {"greet", {{"name", "ana"}}, true, "hi ana from main"},
      {"greet", nlohmann::json::object(), false, "command greet is missing its argument name"},
      {"greet", {{"name", nullptr}}, false, "command greet is missing its argument name"},
      {"greet", {{"name", 7}}, false, "command greet: argument name must be a string"},
      {"Greet", {{"name", "ana"}}, false, "command Greet not found"},
      {"no_such_command", nlohmann::json::object(), false, "command no_such_command not found"},
      {"late", nlohmann::json::object(), true, 42},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    auto [ok, answer] = call(row.name, row.args);
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(answer, row.answer);
  }
  // A second answer is dropped.
  int answers = 0;
  // Stands alone without an application: the counter shows how often the callback is reached, here
  // once for two answers.
  Resolver once([&](bool, nlohmann::json) { ++answers; });
  once.resolve(1);
  once.reject("again");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(once.answered());
}

TEST_F(LoopFixture, EventsReachAppListenersOnTheLoop) {
  start(test_context(root_));
  const AppHandle& app = *handle_;
  std::vector<std::string> got;  // loop thread only
  app.listen("bootstrap:state", [&](const AppHandle&, const Event& e) { got.push_back(e.payload.dump()); });
  // Registered for a single delivery: of the two decisions emitted below, "block" arrives and
  // "ignore" does not.
  app.once("block-decision://r1", [&](const AppHandle&, const Event& e) {
    got.push_back("decision " + e.payload.get<std::string>() + " from " + e.source_window.value_or("app"));
  });
  ASSERT_TRUE(app.emit("bootstrap:state", {{"stage", "ready"}}).has_value());
  // Goes through the core because this form also takes the source window, which the listener
  // reports; an event without one would read "from app".
  ASSERT_TRUE(app.core()->emit(std::nullopt, "block-decision://r1", "block", "block-alert-r1").has_value());
  ASSERT_TRUE(app.core()->emit(std::nullopt, "block-decision://r1", "ignore", "block-alert-r1").has_value());
  // The space makes this event name invalid, while the next call fails because no window is called
  // "nowhere".
  EXPECT_FALSE(app.emit("bad name", nullptr).has_value());
  EXPECT_FALSE(app.emit_to("nowhere", "x:y", nullptr).has_value());
  on_loop([&] {
    // Comparing the whole list also proves that the second decision and the two failed emits were
    // not delivered.
    EXPECT_EQ(got, (std::vector<std::string>{R"({"stage":"ready"})", "decision block from block-alert-r1"}));
  });
}

TEST_F(LoopFixture, ApplicationRecordsAndPathsAndState) {
  start(test_context(root_));
  const AppHandle& app = *handle_;
  app.set_activation_policy(ActivationPolicy::accessory);
  app.set_dock_visibility(false);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::accessory);
  EXPECT_FALSE(app.dock_visible());
  EXPECT_EQ(app.path().app_data_dir().value(), root_ / "data" / "com.taviscor.test");
  EXPECT_EQ(app.path().app_log_dir().value(), root_ / "logs" / "com.taviscor.test");
  EXPECT_EQ(app.path().home_dir().value(), root_ / "home");
  // State is looked up by its type, so a struct local to the test cannot collide with state from
  // elsewhere.
  struct StoreState {
    int pool = 0;
  };
  // A type without a registered value gives a null pointer, not a default value.
  EXPECT_EQ(app.state<StoreState>(), nullptr);
  EXPECT_TRUE(app.manage(StoreState{3}));
  EXPECT_FALSE(app.manage(StoreState{4})) << "one value per type";
  // The refused second value must leave the first in place: 3, not 4.
  EXPECT_EQ(app.state<StoreState>()->pool, 3);
}

TEST_F(LoopFixture, LastWindowGoneAsksToExit) {
  start(test_context(root_));
  // destroy removes the window although the handler refuses closes of "main", which is why close
  // would not do here.
  ASSERT_TRUE(handle_->get_window("main")->destroy().has_value());
  wait_for(RunEventKind::exit_requested);
  std::lock_guard lock(mutex_);
  // The handler refuses this request, so the loop keeps running and no exit event follows; the
  // request stays last in the list. Its empty code tells it apart from an exit asked for with a
  // number.
  EXPECT_EQ(seen_.back().kind, RunEventKind::exit_requested);
  EXPECT_EQ(seen_.back().code, std::nullopt);
}

TEST(Builder, SetupFailureStopsTheApplication) {
  Builder builder;
  builder.setup(
      [](const AppHandle&) -> Result<void> { return std::unexpected(AppError{"store migrate failed"}); });
  const auto scratch = scratch_dir();
  auto app = builder.build(test_context(scratch.path()));
  // The build succeeds even though setup is going to fail: the setup step belongs to run, which
  // reports the error with a prefix.
  ASSERT_TRUE(app.has_value());
  auto result = app->run([](const AppHandle&, RunEvent&) {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to setup app: store migrate failed");
}

// The address file names the listening port while the application runs, and
// is gone once it ends, whether the loop ran or a setup step failed.
TEST(Builder, TheAddressFileLivesAsLongAsTheApplication) {
  for (const bool setup_fails : {false, true}) {
    SCOPED_TRACE(setup_fails ? "setup fails" : "clean exit");
    const auto scratch = scratch_dir();
    const fs::path root = scratch.path();
    AppContext context = test_context(root);
    // Turns on the page host that test_context leaves off, since the address file comes from it.
    context.host.enabled = true;
    context.host.print_addresses = false;
    context.host.addresses_file = root / "page-host-addresses.json";
    Builder builder;
    builder.setup([&](const AppHandle& app) -> Result<void> {
      // By the time setup runs, the file must already exist, in the failing case as well.
      EXPECT_TRUE(fs::exists(root / "page-host-addresses.json"));
      if (setup_fails) return std::unexpected(AppError{"no"});
      // Exits from within setup, so the clean case ends without anything else having to stop the
      // loop.
      app.exit(0);
      return {};
    });
    {
      auto app = builder.build(std::move(context));
      ASSERT_TRUE(app.has_value()) << app.error().message;
      // Only the owner may read and write the file, mode 0600; the mask keeps just the permission
      // bits for the comparison.
      EXPECT_EQ(fs::status(root / "page-host-addresses.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      auto ran = app->run([](const AppHandle&, RunEvent&) {});
      EXPECT_EQ(ran.has_value(), !setup_fails);
    }
    // Checked after the inner block, when the application object has been destroyed too.
    EXPECT_FALSE(fs::exists(root / "page-host-addresses.json"));
  }
}

TEST(Builder, StateRegisteredTwiceFailsTheBuild) {
  struct ConfigState {
    int v = 0;
  };
  Builder builder;
  // manage returns the builder for chaining and so cannot report the duplicate itself; the error
  // surfaces in build.
  builder.manage(ConfigState{}).manage(ConfigState{});
  const auto scratch = scratch_dir();
  auto app = builder.build(test_context(scratch.path()));
  ASSERT_FALSE(app.has_value());
  EXPECT_NE(app.error().message.find("registered twice"), std::string::npos);
}

TEST(Builder, PluginsRunInOrderAndSqlPreloadRunsTheMigrations) {
  const auto scratch = scratch_dir();
  const fs::path root = scratch.path();
  // Both lists are filled through references while build runs. The application's loop is never
  // started here, so their contents come from the build step alone.
  std::vector<std::string> order;
  std::vector<fs::path> migrated;
  Builder builder;
  builder
      .plugin(Plugin{"updater",
                     [&](const AppHandle&, const nlohmann::json&) -> Result<void> {
                       order.push_back("updater");
                       return {};
                     }})
      .plugin(shell_plugin())
      .plugin(fs_plugin())
      .plugin(sql_plugin({{"sqlite:taviscor.db", [&](const fs::path& file) -> Result<void> {
                             order.push_back("sql");
                             migrated.push_back(file);
                             return {};
                           }}}));
  AppContext context = test_context(root);
  // The preload list makes the sql plugin run the migration for that URL during the build.
  context.plugins = {{"sql", {{"preload", {"sqlite:taviscor.db"}}}}, {"shell", {{"open", true}}}};
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_EQ(order, (std::vector<std::string>{"updater", "sql"}));
  const fs::path data = root / "data" / "com.taviscor.test";
  // The part after "sqlite:" is taken relative to the application's data folder.
  ASSERT_EQ(migrated, std::vector<fs::path>{data / "taviscor.db"});
  EXPECT_TRUE(fs::is_directory(data)) << "the preload creates the data folder";
  const AppHandle handle = app->handle();
  ASSERT_NE(handle.state<SqlPluginState>(), nullptr);
  auto scope = handle.state<FsPluginState>();
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->allows(data / "taviscor.db"));
  // The scope covers whole subtrees, so the folders and file need not exist for the path to be
  // allowed.
  EXPECT_TRUE(scope->allows(root / "config" / "com.taviscor.test" / "a" / "b.json"));
  // Two steps up from root/data/com.taviscor.test lead to root/elsewhere. The path begins with the
  // allowed folder as text, so a plain prefix comparison would accept it.
  EXPECT_FALSE(scope->allows(data / ".." / ".." / "elsewhere"));
  EXPECT_FALSE(scope->allows(root / "home" / "x"));
  auto shell = handle.state<ShellPluginState>();
  ASSERT_NE(shell, nullptr);
  EXPECT_FALSE(shell->open(handle, "file:///etc/passwd").has_value());
  EXPECT_FALSE(shell->open(handle, "javascript:alert(1)").has_value());
  EXPECT_TRUE(shell->open(handle, "https://example.com/help").has_value());
  // Refused links must not be recorded, so the list holds just the https one.
  EXPECT_EQ(shell->opened(), std::vector<std::string>{"https://example.com/help"});
}

TEST(Builder, ShellOpenRefusesEveryControlCharacterBeforeOpening) {
  std::vector<std::string> handed;
  Builder builder;
  // Replaces the opener with one that records its argument, which shows exactly what would be
  // handed on to open a link.
  builder.plugin(shell_plugin([&](const std::string& url) -> Result<void> {
    handed.push_back(url);
    return {};
  }));
  const auto scratch = scratch_dir();
  AppContext context = test_context(scratch.path());
  context.plugins = {{"shell", {{"open", true}}}};
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const AppHandle handle = app->handle();
  auto shell = handle.state<ShellPluginState>();
  ASSERT_NE(shell, nullptr);
  // Covers controls below 0x20, DEL, and the range U+0080 to U+009F, which UTF-8 writes as two
  // bytes starting with 0xC2. The literal before "2J" is split because a hex escape takes in every
  // hex digit after it, and \x9b2 would be one oversized escape.
  for (const std::string control : {"\x01", "\x1b[2J", "\x1f", "\x7f", "\xc2\x80", "\xc2\x85",
                                    "\xc2\x9b"
                                    "2J",
                                    "\xc2\x9f"}) {
    // Places the control in the middle of an otherwise valid link, so trimming the ends would not
    // remove it.
    auto opened = shell->open(handle, "https://example.com/a" + control + "b");
    ASSERT_FALSE(opened.has_value()) << ::testing::PrintToString(control);
    EXPECT_EQ(opened.error().message, "this link may not be opened");
  }
  // Text beside the controls stays openable: U+00A0 and U+00FC.
  EXPECT_TRUE(shell
                  ->open(handle,
                         "https://example.com/a\xc2\xa0"
                         "b\xc3\xbc")
                  .has_value());
  // One entry proves that the refused links never reached the opener. U+00A0 comes directly after
  // the last refused character, U+009F, and so tests the edge of the range.
  EXPECT_EQ(handed, std::vector<std::string>{"https://example.com/a\xc2\xa0"
                                             "b\xc3\xbc"});
}

TEST(Builder, SqlPreloadFailuresFailTheBuild) {
  struct Row {
    std::string name;
    std::string preload;
    SqlMigrationRunner runner;
    std::string expected;
  };
  // The second row fails on the lookup: migrations are registered for taviscor.db, while the
  // preload asks for other.db. Its null runner is therefore not what the expected text is about.
  const std::vector<Row> rows = {
      {"runner fails", "sqlite:taviscor.db",
       [](const fs::path&) -> Result<void> { return std::unexpected(AppError{"checksum mismatch"}); },
       "plugin sql: migrating sqlite:taviscor.db failed: checksum mismatch"},
      {"no runner for the URL", "sqlite:other.db", nullptr,
       "plugin sql: no migrations registered for sqlite:other.db"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Builder builder;
    builder.plugin(sql_plugin({{"sqlite:taviscor.db", row.runner}}));
    const auto scratch = scratch_dir();
    AppContext context = test_context(scratch.path());
    context.plugins = {{"sql", {{"preload", {row.preload}}}}};
    auto app = builder.build(std::move(context));
    ASSERT_FALSE(app.has_value());
    // Compares the full text, so the plugin name, the URL and the runner's own message must all
    // survive into the build error.
    EXPECT_EQ(app.error().message, row.expected);
  }
  // A path that climbs out of the base folder is refused, as is a URL with a different scheme.
  EXPECT_FALSE(sqlite_url_path("sqlite:../outside.db", "/data/app").has_value());
  EXPECT_FALSE(sqlite_url_path("postgres:x", "/data/app").has_value());
  EXPECT_EQ(sqlite_url_path("sqlite:taviscor.db", "/data/app").value(), fs::path("/data/app/taviscor.db"));
}

TEST(DesktopContext, DeclaresTheTrayWindowAndPlugins) {
  // Only the context is examined and nothing is built, so "/pages" and "key" can be placeholders;
  // the key must reappear in the updater settings.
  const AppContext c = desktop_app_context(PageSource{"/pages", std::nullopt}, "key");
  EXPECT_EQ(c.identifier, "com.taviscor.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_EQ(c.windows[0].inner_size, (Size{600, 800}));
  EXPECT_FALSE(c.windows[0].visible);
  EXPECT_FALSE(c.windows[0].decorations);
  EXPECT_EQ(c.plugins["sql"]["preload"], nlohmann::json::array({"sqlite:taviscor.db"}));
  EXPECT_EQ(c.plugins["shell"]["open"], true);
  EXPECT_EQ(c.plugins["updater"]["pubkey"], "key");
}

}  // namespace
}  // namespace taviscor::platform::webview
