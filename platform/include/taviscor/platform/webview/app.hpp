#pragma once

// The webview application layer the desktop shell is written against:
//
//   webview::Builder builder;
//   builder.plugin(webview::updater_plugin())
//          .plugin(webview::shell_plugin())
//          .plugin(webview::fs_plugin())
//          .plugin(webview::sql_plugin({{"sqlite:taviscor.db", run_migrations}}))
//          .manage(ProxyState{})
//          .invoke_handler(dispatch)          // one command handler
//          .setup(setup_step);                // once, on the main thread
//   auto app = builder.build(webview::desktop_app_context(pages));
//   if (!app) { /* log app.error().message */ return 0; }
//   auto code = app->run(on_run_event);       // the main thread's loop
//
// On Linux the windows are records served by a loopback page host: each
// window's page talks to the application over one WebSocket. An AppHandle may
// be copied and used from any thread; handlers (commands, run events, tray,
// app-side event listeners, posted work) run on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/webview/context.hpp"
#include "taviscor/platform/webview/paths.hpp"
#include "taviscor/platform/webview/types.hpp"

namespace taviscor::platform::webview {

class AppCore;  // the implementation, in src/
class AppHandle;

// A command's result written as JSON text already (one valid JSON value, as
// the store writes its views): the page gets these bytes as they are, not
// parsed and written again.
struct JsonText {
  std::string text;
};

// A command's answer as its handler gives it: the JSON result, or the text
// the page's call fails with (`Resolver::resolve`, `Resolver::reject`).
using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Takes exactly one answer for one command call; later answers are dropped.
// Copyable, thread-safe. A call never answered leaves the page waiting (as
// `exit_app` does).
class Resolver {
 public:
  using Deliver = std::function<void(bool ok, nlohmann::ordered_json value)>;
  // Takes a result given as JSON text; without it such a result is parsed
  // and handed to `deliver`.
  using DeliverText = std::function<void(JsonText value)>;
  Resolver() = default;
  explicit Resolver(Deliver deliver, DeliverText deliver_text = nullptr);

  // A command's JSON result (null for none).
  // Members keep the order they were written in.
  void resolve(nlohmann::ordered_json value) const;
  // A result given as JSON text, which must hold one valid JSON value.
  void resolve_json_text(JsonText value) const;
  // A failure: the page's call fails with this text.
  void reject(std::string error_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One handle on a window, by label. Every operation may fail (the window is
// gone); the records follow each operation at once.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }

  [[nodiscard]] Result<void> show() const;
  [[nodiscard]] Result<void> hide() const;
  // Brings a visible window to the front with the keyboard; no effect on a hidden one.
  [[nodiscard]] Result<void> set_focus() const;
  // Asks to close: the run-event handler sees close_requested and may keep it.
  [[nodiscard]] Result<void> close() const;
  // Closes without asking.
  [[nodiscard]] Result<void> destroy() const;
  [[nodiscard]] Result<void> set_title(std::string title) const;
  [[nodiscard]] Result<void> set_size(Size size) const;
  [[nodiscard]] Result<void> set_min_size(std::optional<Size> size) const;
  [[nodiscard]] Result<void> set_resizable(bool resizable) const;
  [[nodiscard]] Result<void> set_always_on_top(bool on) const;
  [[nodiscard]] Result<void> set_shadow(bool on) const;
  [[nodiscard]] Result<void> set_icon(Icon icon) const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<WindowRecord> record() const;
  // Emits to this window's page only.
  [[nodiscard]] Result<void> emit(std::string_view event, nlohmann::ordered_json payload) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

struct TraySpec {
  std::string id = "main";
  std::optional<Icon> icon;
  bool icon_as_template = false;
  std::string tooltip;
  std::string title;
  std::vector<MenuItem> menu;
  bool show_menu_on_left_click = false;
  std::function<void(const AppHandle&, const TrayEvent&)> on_tray_event;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
};

class Tray {
 public:
  Tray(std::shared_ptr<AppCore> core, std::string id);
  const std::string& id() const { return id_; }
  [[nodiscard]] Result<void> set_icon(std::optional<Icon> icon) const;
  [[nodiscard]] Result<void> set_icon_as_template(bool on) const;
  [[nodiscard]] Result<void> set_menu(std::vector<MenuItem> menu) const;
  [[nodiscard]] Result<void> set_tooltip(std::string tooltip) const;
  [[nodiscard]] Result<void> set_title(std::string title) const;
  [[nodiscard]] Result<void> set_visible(bool visible) const;
  [[nodiscard]] Result<TrayRecord> record() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

// One command call from a page.
struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
  Window window;        // the calling page's window, from its ticket
  Resolver resolver;
};

// Takes the call (true) and answers it through its resolver, now or later from
// any thread; false gives it back and the layer answers "command NAME not found".
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;
// Runs once on the main thread when the loop is ready; a failure stops the
// application with "Failed to setup app: " and the text.
using SetupHandler = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using EventHandler = std::function<void(const AppHandle&, const Event&)>;

// The application, from any thread. Cheap to copy.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Events: to every page and every app-side listener, or to one window's page.
  [[nodiscard]] Result<void> emit(std::string_view event, nlohmann::ordered_json payload) const;
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view event,
                                     nlohmann::ordered_json payload) const;
  // App-side listeners (also reached by events the pages emit); handlers run
  // on the main thread.
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId once(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // Windows.
  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
  [[nodiscard]] std::vector<WindowRecord> windows() const;
  [[nodiscard]] Result<Window> create_window(WindowSpec spec) const;
  [[nodiscard]] std::optional<Icon> default_window_icon() const;

  // Tray.
  [[nodiscard]] Result<Tray> create_tray(TraySpec spec) const;
  [[nodiscard]] std::optional<Tray> tray(std::string_view id) const;
  [[nodiscard]] std::vector<TrayRecord> trays() const;

  const PathResolver& path() const;
  const AppContext& context() const;

  // The application itself.
  void set_activation_policy(ActivationPolicy policy) const;
  [[nodiscard]] ActivationPolicy activation_policy() const;
  void set_dock_visibility(bool visible) const;
  [[nodiscard]] bool dock_visible() const;
  void show() const;  // un-hides the application's windows
  void hide() const;
  [[nodiscard]] bool hidden() const;

  // Ends the loop with `code` (run() returns it); not preventable.
  void exit(int code) const;
  // Asks the loop to end: exit_requested with `code`, preventable.
  void request_exit(std::optional<int> code) const;
  // exit_requested with kRestartExitCode; when let through run() returns that code.
  void restart() const;
  // Runs `work` on the main thread; false when the loop has ended.
  bool post(std::function<void()> work) const;

  // What the platform would deliver, for the Linux stand-in's drivers and tests.
  void request_close(std::string_view label) const;
  void request_reopen() const;
  [[nodiscard]] Result<void> click_tray(std::string_view tray_id, TrayEvent event) const;
  [[nodiscard]] Result<void> select_menu_item(std::string_view tray_id, std::string_view item_id) const;

  // Managed state: one value per type. `manage` is false when the type is
  // registered already; `state` is null when it is not registered.
  template <typename T>
  bool manage(T value) const {
    return manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  // The same for a state that cannot be moved (one holding a mutex).
  template <typename T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // The page host's origin ("http://127.0.0.1:PORT"), empty without one.
  [[nodiscard]] std::string page_origin() const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// A plugin: set up in registration order while the application is built, with
// its settings from the context's `plugins[name]` (null when absent). A failure
// fails the build.
struct Plugin {
  std::string name;
  std::function<Result<void>(const AppHandle&, const nlohmann::json& settings)> init;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  ~App();

  AppHandle handle() const { return AppHandle(core_); }

  // Runs the loop on the calling thread (the main thread): creates the
  // declared windows, runs setup, hands every run event to `on_event`, and
  // returns the exit code. Fails when setup fails ("Failed to setup app: ...").
  [[nodiscard]] Result<int> run(RunEventHandler on_event);

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  template <typename T>
  Builder& manage(T value) {
    return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::make_shared<T>(std::move(value)));
  }
  template <typename T>
  Builder& manage_shared(std::shared_ptr<T> value) {
    return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);

  // Starts the page host and the plugins. Fails on a state registered twice,
  // a plugin failure (the SQL preload among them) or a page host that cannot
  // listen; nothing is left running then.
  [[nodiscard]] Result<App> build(AppContext context);

 private:
  Builder& manage_any(std::type_index type, const char* name, std::shared_ptr<void> value);
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<std::string> duplicate_states_;
  CommandHandler handler_;
  SetupHandler setup_;
};

}  // namespace taviscor::platform::webview
