/*
 * Gives application code light handles over one shared AppCore. A window or tray handle holds only
 * a label or id, so its operations look the record up afresh and report an error once it is gone.
 * The builder gathers state, plugins and handlers, and build creates the core from them, attaches
 * the page host if enabled and then initialises the plugins. A Resolver carries the answer to one
 * command and lets only the first answer through.
 */
#include "taviscor/platform/webview/app.hpp"

#include <atomic>

#include <fmt/format.h>

#include "webview/app_core.hpp"
#include "webview/page_host.hpp"

namespace taviscor::platform::webview {

// --- Resolver ------------------------------------------------------------

struct Resolver::State {
  // The first of resolve, resolve_json_text and reject to exchange this flag wins, even when they
  // race on different threads; later answers are dropped silently.
  std::atomic<bool> answered{false};
  // Called with true and the result, or with false and the error text.
  Deliver deliver;
  // Optional: takes a successful result as JSON text, which spares parsing it here.
  DeliverText deliver_text;
};

// The state sits behind a shared pointer, so copies that share it also share the one answer.
Resolver::Resolver(Deliver deliver, DeliverText deliver_text) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->deliver_text = std::move(deliver_text);
}

void Resolver::resolve(nlohmann::ordered_json value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(true, std::move(value));
}

// Answers with a result that is already JSON text. Without a text callback, the text is parsed and
// goes through the ordinary one.
void Resolver::resolve_json_text(JsonText value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver_text) {
    state_->deliver_text(std::move(value));
    return;
  }
  if (!state_->deliver) return;
  // With exceptions turned off, bad text yields a discarded value instead of a throw.
  auto parsed = nlohmann::ordered_json::parse(value.text, nullptr, false);
  if (parsed.is_discarded()) {
    // The answer was already claimed above, so calling reject here would return at once and
    // deliver nothing; the failure goes straight to the callback.
    state_->deliver(false, nlohmann::ordered_json("the command's result is not valid JSON"));
    return;
  }
  state_->deliver(true, std::move(parsed));
}

void Resolver::reject(std::string error_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(false, nlohmann::ordered_json(std::move(error_text)));
}

bool Resolver::answered() const { return state_ && state_->answered.load(); }

// --- Window --------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

Result<void> Window::show() const { return core_->show_window(label_); }
Result<void> Window::hide() const { return core_->hide_window(label_); }
Result<void> Window::set_focus() const { return core_->focus_window(label_); }
// Asks for a close, which the run-event handler may prevent; destroy removes the window without
// asking. The label is checked here because request_close returns nothing. Success means the
// window existed at the check, not that it has closed.
Result<void> Window::close() const {
  if (!core_->has_window(label_))
    return std::unexpected(AppError{fmt::format("window {} not found", label_)});
  core_->request_close(label_);
  return {};
}
Result<void> Window::destroy() const { return core_->destroy_window(label_); }
// The core runs the lambda before update_window returns, so capturing by reference and moving from
// the argument are both sound. It runs while the core's lock is held, so it should stay a plain
// field edit.
Result<void> Window::set_title(std::string title) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.title = std::move(title); });
}
Result<void> Window::set_size(Size size) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.inner_size = size; });
}
// Passing nullopt removes the minimum.
Result<void> Window::set_min_size(std::optional<Size> size) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.min_inner_size = size; });
}
Result<void> Window::set_resizable(bool resizable) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.resizable = resizable; });
}
Result<void> Window::set_always_on_top(bool on) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.always_on_top = on; });
}
Result<void> Window::set_shadow(bool on) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.shadow = on; });
}
// The record keeps just the icon's name.
Result<void> Window::set_icon(Icon icon) const {
  return core_->update_window(label_, [&](WindowRecord& r) { r.icon = icon.name; });
}
Result<bool> Window::is_visible() const {
  auto r = core_->window_record(label_);
  if (!r) return std::unexpected(r.error());
  return r->visible;
}
Result<WindowRecord> Window::record() const { return core_->window_record(label_); }
// Addressed to this window alone: handlers registered through AppHandle::listen do not hear it.
Result<void> Window::emit(std::string_view event, nlohmann::ordered_json payload) const {
  return core_->emit(label_, std::string(event), std::move(payload), std::nullopt);
}

// --- Tray ----------------------------------------------------------------

Tray::Tray(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

// Passing nullopt clears the icon.
Result<void> Tray::set_icon(std::optional<Icon> icon) const {
  return core_->update_tray(
      id_, [&](TrayRecord& r) { r.icon = icon ? std::optional<std::string>(icon->name) : std::nullopt; });
}
Result<void> Tray::set_icon_as_template(bool on) const {
  return core_->update_tray(id_, [&](TrayRecord& r) { r.icon_as_template = on; });
}
// Later menu selections are checked against this new list, while the handler given at creation
// stays in place.
Result<void> Tray::set_menu(std::vector<MenuItem> menu) const {
  return core_->update_tray(id_, [&](TrayRecord& r) { r.menu = std::move(menu); });
}
Result<void> Tray::set_tooltip(std::string tooltip) const {
  return core_->update_tray(id_, [&](TrayRecord& r) { r.tooltip = std::move(tooltip); });
}
Result<void> Tray::set_title(std::string title) const {
  return core_->update_tray(id_, [&](TrayRecord& r) { r.title = std::move(title); });
}
Result<void> Tray::set_visible(bool visible) const {
  return core_->update_tray(id_, [&](TrayRecord& r) { r.visible = visible; });
}
Result<TrayRecord> Tray::record() const { return core_->tray_record(id_); }

// --- AppHandle -----------------------------------------------------------

Result<void> AppHandle::emit(std::string_view event, nlohmann::ordered_json payload) const {
  return core_->emit(std::nullopt, std::string(event), std::move(payload), std::nullopt);
}
// Fails when no window has this label, and bypasses the app's own listeners.
Result<void> AppHandle::emit_to(std::string_view label, std::string_view event,
                                nlohmann::ordered_json payload) const {
  return core_->emit(std::string(label), std::string(event), std::move(payload), std::nullopt);
}
ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), false);
}
// The listener is removed by the first matching broadcast, before its handler runs, so a second
// broadcast does not find it.
ListenerId AppHandle::once(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), true);
}
void AppHandle::unlisten(ListenerId id) const { core_->unlisten(id); }

// The window can be destroyed right after this check; the returned handle then reports "not found"
// from its operations.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::string l(label);
  if (!core_->has_window(l)) return std::nullopt;
  return Window(core_, std::move(l));
}
std::vector<WindowRecord> AppHandle::windows() const { return core_->window_records(); }
Result<Window> AppHandle::create_window(WindowSpec spec) const {
  return core_->create_window(std::move(spec));
}
std::optional<Icon> AppHandle::default_window_icon() const { return core_->context().default_window_icon; }

Result<Tray> AppHandle::create_tray(TraySpec spec) const { return core_->create_tray(std::move(spec)); }
std::optional<Tray> AppHandle::tray(std::string_view id) const {
  std::string i(id);
  // Fetches a copy of the record merely to learn whether the tray exists.
  if (!core_->tray_record(i)) return std::nullopt;
  return Tray(core_, std::move(i));
}
std::vector<TrayRecord> AppHandle::trays() const { return core_->tray_records(); }

const PathResolver& AppHandle::path() const { return core_->paths(); }
const AppContext& AppHandle::context() const { return core_->context(); }

void AppHandle::set_activation_policy(ActivationPolicy policy) const {
  core_->update_flags([&](AppCore::AppFlags& f) { f.policy = policy; });
}
ActivationPolicy AppHandle::activation_policy() const { return core_->flags().policy; }
void AppHandle::set_dock_visibility(bool visible) const {
  core_->update_flags([&](AppCore::AppFlags& f) { f.dock_visible = visible; });
}
bool AppHandle::dock_visible() const { return core_->flags().dock_visible; }
// Changes the application-wide hidden flag; the windows' own visible flags are untouched.
void AppHandle::show() const {
  core_->update_flags([](AppCore::AppFlags& f) { f.hidden = false; });
}
void AppHandle::hide() const {
  core_->update_flags([](AppCore::AppFlags& f) { f.hidden = true; });
}
bool AppHandle::hidden() const { return core_->flags().hidden; }

// Ends the loop without an exit_requested event, so the run-event handler cannot prevent it,
// unlike request_exit.
void AppHandle::exit(int code) const { core_->exit(code); }
void AppHandle::request_exit(std::optional<int> code) const { core_->request_exit(code); }
// Takes the preventable path. If nothing stops it and no other exit code was set first, run
// returns kRestartExitCode, which its caller can act on.
void AppHandle::restart() const { core_->request_exit(kRestartExitCode); }
// Returns false once the core has shut down; the work is then not queued.
bool AppHandle::post(std::function<void()> work) const { return core_->post(std::move(work)); }

void AppHandle::request_close(std::string_view label) const { core_->request_close(std::string(label)); }
void AppHandle::request_reopen() const { core_->request_reopen(); }
Result<void> AppHandle::click_tray(std::string_view tray_id, TrayEvent event) const {
  return core_->click_tray(std::string(tray_id), std::move(event));
}
Result<void> AppHandle::select_menu_item(std::string_view tray_id, std::string_view item_id) const {
  return core_->select_menu_item(std::string(tray_id), std::string(item_id));
}

// Returns false and keeps the first value when the type is already managed.
bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const { return core_->state(type); }
std::string AppHandle::page_origin() const { return core_->page_origin(); }

// --- App and Builder -----------------------------------------------------

App::~App() {
  // The pointer is empty in a moved-from handle, hence the test. After a normal run the queue and
  // listeners have already been cleared, and clearing them again has no effect.
  if (core_) core_->shutdown();
}

Result<int> App::run(RunEventHandler on_event) { return core_->run(std::move(on_event)); }

Builder::Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Holds one value per type. Returning the builder for chaining leaves no room for an error, so a
// duplicate is only noted here; the first value stays and build fails with the noted name.
Builder& Builder::manage_any(std::type_index type, const char* name, std::shared_ptr<void> value) {
  for (const auto& [known, _] : states_) {
    if (known == type) {
      duplicate_states_.emplace_back(name);
      return *this;
    }
  }
  states_.emplace_back(type, std::move(value));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}

// Builds the core in a fixed order: managed state, page host, plugins. The command and setup
// handlers are moved out of the builder and the state list is emptied, so a builder serves one
// build.
Result<App> Builder::build(AppContext context) {
  if (!duplicate_states_.empty()) {
    return std::unexpected(
        AppError{fmt::format("managed state registered twice: {}", duplicate_states_.front())});
  }
  // Read now, because the next statement moves the context away.
  const bool host = context.host.enabled;
  auto core = std::make_shared<AppCore>(std::move(context), std::move(handler_), std::move(setup_));
  App app(core);  // shuts the core down on every failure path below
  // State goes in before any plugin starts, so a plugin's init can already fetch it.
  for (auto& [type, value] : states_) core->manage(type, std::move(value));
  states_.clear();
  if (host) {
    auto sink = start_page_host(core);
    if (!sink) return std::unexpected(sink.error());
    // Set before the plugins run, so an event emitted from a plugin's init reaches the sink.
    core->set_sink(std::move(*sink));
  }
  AppHandle handle = core->handle();
  for (const Plugin& plugin : plugins_) {
    const nlohmann::json& all = core->context().plugins;
    // A null value that outlives the loop, so the settings reference stays valid for a plugin
    // without an entry.
    static const nlohmann::json kNone;
    // Settings are looked up by plugin name: with plugins {"log": {"level": 1}}, the plugin "log"
    // receives {"level": 1} and one named "store" receives null.
    const nlohmann::json& settings =
        all.is_object() && all.contains(plugin.name) ? all.at(plugin.name) : kNone;
    Result<void> done = std::unexpected(AppError{"plugin failed"});
    try {
      // A plugin without an init function counts as started. The first failure ends the build, and
      // later plugins are not started.
      done = plugin.init ? plugin.init(handle, settings) : Result<void>{};
    } catch (const std::exception& e) {
      done = std::unexpected(AppError{e.what()});
    }
    if (!done) {
      return std::unexpected(AppError{fmt::format("plugin {}: {}", plugin.name, done.error().message)});
    }
  }
  return app;
}

}  // namespace taviscor::platform::webview
