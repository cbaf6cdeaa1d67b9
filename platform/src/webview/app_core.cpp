/*
 * Keeps the application's windows, trays, listeners and managed state, and runs its main loop.
 * Other threads hand work over through post, and run executes it one task at a time on its own
 * thread, which is where commands, listeners and tray handlers are called. One mutex guards the
 * records and another guards the queue and exit code; application handlers are called with neither
 * held, so they may call back in. Tasks queued here hold a weak pointer to the core and do nothing
 * if it is gone. Shutdown refuses further tasks and drops the waiting ones.
 */
#include "webview/app_core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "taviscor/common/result.hpp"
#include "taviscor/platform/random.hpp"
#include "taviscor/platform/webview/args.hpp"

namespace taviscor::platform::webview {

Result<std::string> random_hex(std::size_t bytes) {
  // The random source failing stops the process (platform::fill_random).
  return platform::random_hex(bytes);
}

// Looks at every byte even after a mismatch, so the time taken does not show where two equally
// long strings differ. Differences collect in diff: "ab" and "ac" leave 0x62 ^ 0x63 = 1, which
// means unequal. A length mismatch returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into one that stops early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// Accepts 1 to 256 ASCII characters for labels, tray ids and event names: "file:open-1" passes, "a
// b" and "a.b" do not. The explicit ranges do not depend on the locale, as isalnum would.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

namespace {
AppError window_missing(std::string_view label) {
  return AppError{fmt::format("window {} not found", label)};
}
AppError tray_missing(std::string_view id) { return AppError{fmt::format("tray {} not found", id)}; }
}  // namespace

// paths_ reads context_, not the parameter, which has been moved from by then. This needs context_
// to be declared before paths_ in the class.
AppCore::AppCore(AppContext context, CommandHandler handler, SetupHandler setup)
    : context_(std::move(context)),
      paths_(context_.identifier, context_.paths),
      handler_(std::move(handler)),
      setup_(std::move(setup)) {}

AppCore::~AppCore() {
  if (sink_) sink_->stop();
}

// Callable from any thread, and also before run, in which case the work waits for the loop. False
// means the loop has ended and the work was discarded.
bool AppCore::post(std::function<void()> work) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(work));
  }
  loop_cv_.notify_one();
  return true;
}

// The event is passed by reference so that the handler can mark it prevented, which request_exit
// and request_close read afterwards. An exception is logged and does not end the loop.
void AppCore::deliver_run_event(RunEvent& event) {
  if (!run_handler_) return;
  try {
    run_handler_(handle(), event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[PageHost] run-event handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[PageHost] run-event handler failed\n");
  }
}

// Creates the configured windows, calls setup, announces ready, then loops until an exit code is
// set. Tasks posted during the first steps wait for the loop. A failing window or setup shuts the
// core down and returns the error.
Result<int> AppCore::run(RunEventHandler on_event) {
  run_handler_ = std::move(on_event);
  // Windows come before setup, so the setup handler can look them up by label.
  for (const WindowSpec& spec : context_.windows) {
    if (auto made = create_window(spec); !made) {
      shutdown();
      return std::unexpected(made.error());
    }
  }
  if (setup_) {
    Result<void> done = std::unexpected(AppError{"setup failed"});
    try {
      done = setup_(handle());
    } catch (const std::exception& e) {
      done = std::unexpected(AppError{e.what()});
    }
    if (!done) {
      shutdown();
      return std::unexpected(AppError{"Failed to setup app: " + done.error().message});
    }
  }
  RunEvent ready;
  ready.kind = RunEventKind::ready;
  deliver_run_event(ready);

  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex_);
      loop_cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_.has_value(); });
      // The exit code is tested before the queue, so tasks still waiting when exit is called are
      // not run; shutdown discards them.
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
      // Taken out under the lock but run after its release, so a task can post more work without
      // deadlock.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[PageHost] main-loop task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[PageHost] main-loop task failed\n");
    }
  }
  RunEvent last;
  last.kind = RunEventKind::exit;
  last.exit_code = code;
  // Must precede shutdown, which clears the run-event handler.
  deliver_run_event(last);
  shutdown();
  return code;
}

void AppCore::exit(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    // The first code wins: exit(3) followed by exit(0) makes run return 3.
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_all();
}

// The question is put on the loop, so this returns before the handler has decided. Unless
// prevented, a request without a code ends the loop with 0, though the handler still sees the code
// as absent.
void AppCore::request_exit(std::optional<int> code) {
  auto self = weak_from_this();
  post([self, code] {
    auto core = self.lock();
    if (!core) return;
    RunEvent event;
    event.kind = RunEventKind::exit_requested;
    event.exit_code = code;
    core->deliver_run_event(event);
    if (!event.prevented()) core->exit(code.value_or(0));
  });
}

void AppCore::request_close(const std::string& label) {
  auto self = weak_from_this();
  post([self, label] {
    auto core = self.lock();
    // Checked again when the task runs, since the window may have gone while it waited. Of two
    // queued requests, the second raises no event if the first destroyed the window.
    if (!core || !core->has_window(label)) return;
    RunEvent event;
    event.kind = RunEventKind::close_requested;
    event.label = label;
    core->deliver_run_event(event);
    if (!event.prevented()) (void)core->destroy_window(label);
  });
}

void AppCore::request_reopen() {
  auto self = weak_from_this();
  post([self] {
    auto core = self.lock();
    if (!core) return;
    RunEvent event;
    event.kind = RunEventKind::reopen;
    {
      // Held only for the scan; the handler called below may itself need this lock.
      std::lock_guard lock(core->mutex_);
      event.has_visible_windows = std::any_of(core->windows_.begin(), core->windows_.end(),
                                              [](const auto& w) { return w.second.record.visible; });
    }
    core->deliver_run_event(event);
  });
}

// Closes the queue and releases the application's callbacks. A handler may have captured an
// AppHandle, which owns the core, so clearing them breaks a cycle that would keep the core alive.
void AppCore::shutdown() {
  if (sink_) sink_->stop();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    loop_ended_ = true;
    // Destroying a task runs the destructors of whatever it captured, and those may call into the
    // core, so the queue is swapped out and destroyed later.
    dropped.swap(tasks_);
  }
  std::map<ListenerId, Listener> listeners;
  std::map<std::string, TrayEntry, std::less<>> trays;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
    trays.swap(trays_);
  }
  handler_ = nullptr;
  setup_ = nullptr;
  run_handler_ = nullptr;
  // `dropped`, `listeners` and `trays` die here, outside the locks.
}

// The caller must hold mutex_. The connection state and address are filled into the copy here, not
// kept in the stored record; without a sink the address is empty. The sink is asked for the
// address while the lock is held.
WindowRecord AppCore::snapshot(const WindowEntry& entry) const {
  WindowRecord r = entry.record;
  r.page_connected = entry.bound;
  r.address = sink_ ? sink_->open_address(entry.ticket) : std::string();
  return r;
}

// Registers a window under a unique label with a fresh random ticket, by which a page later claims
// it in bind_ticket.
Result<Window> AppCore::create_window(WindowSpec spec) {
  if (!valid_name(spec.label)) {
    return std::unexpected(AppError{fmt::format("invalid window label {:?}", spec.label)});
  }
  TAVISCOR_ASSIGN_OR_RETURN(std::string ticket, random_hex(32));
  WindowEntry entry;
  WindowRecord& r = entry.record;
  r.label = spec.label;
  r.url = spec.url;
  r.title = spec.title;
  r.inner_size = spec.inner_size;
  r.min_inner_size = spec.min_inner_size;
  r.resizable = spec.resizable;
  r.decorations = spec.decorations;
  r.visible = spec.visible;
  r.always_on_top = spec.always_on_top;
  r.shadow = spec.shadow;
  r.closable = spec.closable;
  if (spec.icon) r.icon = spec.icon->name;
  entry.ticket = ticket;
  WindowRecord created;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) {
      return std::unexpected(AppError{fmt::format("a window labelled {} already exists", spec.label)});
    }
    // Focus needs a visible window. Taking it from the others first leaves a single focused
    // window.
    if (spec.visible && spec.focus) {
      for (auto& [_, other] : windows_) other.record.focused = false;
      entry.record.focused = true;
    }
    // The ticket and the window are added under one lock, as they are removed in destroy_window,
    // so the two maps agree whenever the lock is free.
    tickets_[ticket] = spec.label;
    auto [it, _] = windows_.emplace(spec.label, std::move(entry));
    created = snapshot(it->second);
  }
  // The sink is told after the lock is released, using the copy made under it.
  if (sink_) sink_->window_created(created);
  return Window(shared_from_this(), spec.label);
}

// Runs the change with mutex_ held, so the callback must not call back into the core. The sink is
// not notified from here.
Result<void> AppCore::update_window(const std::string& label,
                                    const std::function<void(WindowRecord&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_missing(label));
  change(it->second.record);
  return {};
}

Result<WindowRecord> AppCore::window_record(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_missing(label));
  return snapshot(it->second);
}

std::vector<WindowRecord> AppCore::window_records() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRecord> out;
  for (const auto& [_, entry] : windows_) out.push_back(snapshot(entry));
  return out;
}

bool AppCore::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> AppCore::show_window(const std::string& label) {
  return update_window(label, [](WindowRecord& r) { r.visible = true; });
}

// A hidden window gives up focus, and showing it again does not restore it.
Result<void> AppCore::hide_window(const std::string& label) {
  return update_window(label, [](WindowRecord& r) {
    r.visible = false;
    r.focused = false;
  });
}

Result<void> AppCore::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_missing(label));
  if (!it->second.record.visible) return {};  // focus does nothing for a hidden window
  // Focus is exclusive, so it is cleared everywhere before being given to this window.
  for (auto& [_, other] : windows_) other.record.focused = false;
  it->second.record.focused = true;
  return {};
}

Result<void> AppCore::destroy_window(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(window_missing(label));
    // The ticket goes with the window, so no page can bind to it any more. It must be read before
    // the entry is erased.
    tickets_.erase(it->second.ticket);
    windows_.erase(it);
    // Decided under the lock: when the last two windows are destroyed at the same time, only the
    // call that empties the map sees true.
    last = windows_.empty();
  }
  if (sink_) sink_->window_destroyed(label);
  auto self = weak_from_this();
  // The event is queued, so the handler hears of the window after it has left the records.
  post([self, label, last] {
    auto core = self.lock();
    if (!core) return;
    RunEvent event;
    event.kind = RunEventKind::window_destroyed;
    event.label = label;
    core->deliver_run_event(event);
    // The loop asks to end once its last window is gone.
    if (last) core->request_exit(std::nullopt);
  });
  return {};
}

// Lets a page claim the window its ticket belongs to and returns the label. A window takes one
// page at a time: a second claim gets nullopt until unbind_ticket frees it.
std::optional<std::string> AppCore::bind_ticket(const std::string& ticket) {
  std::lock_guard lock(mutex_);
  // Compares with each ticket in turn instead of using the map's find, whose ordering comparisons
  // take a time that depends on the matching prefix.
  for (const auto& [known, label] : tickets_) {
    if (!constant_time_equal(known, ticket)) continue;
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.bound) return std::nullopt;
    it->second.bound = true;
    return label;
  }
  return std::nullopt;
}

// Does nothing when the window was destroyed first, since its ticket went with it.
void AppCore::unbind_ticket(const std::string& ticket) {
  std::lock_guard lock(mutex_);
  auto t = tickets_.find(ticket);
  if (t == tickets_.end()) return;
  if (auto it = windows_.find(t->second); it != windows_.end()) it->second.bound = false;
}

// Unlike bind_ticket, this changes nothing and also answers for a window that is already bound.
std::optional<std::string> AppCore::label_of_ticket(const std::string& ticket) const {
  std::lock_guard lock(mutex_);
  for (const auto& [known, label] : tickets_) {
    if (constant_time_equal(known, ticket)) return label;
  }
  return std::nullopt;
}

Result<Tray> AppCore::create_tray(TraySpec spec) {
  if (!valid_name(spec.id)) return std::unexpected(AppError{fmt::format("invalid tray id {:?}", spec.id)});
  TrayEntry entry;
  entry.record.id = spec.id;
  if (spec.icon) entry.record.icon = spec.icon->name;
  entry.record.icon_as_template = spec.icon_as_template;
  entry.record.tooltip = spec.tooltip;
  entry.record.title = spec.title;
  entry.record.menu = spec.menu;
  entry.record.show_menu_on_left_click = spec.show_menu_on_left_click;
  // Copied because spec is moved into the entry on the next line.
  const std::string id = spec.id;
  // The spec is kept for its event handlers; later updates alter only the record.
  entry.spec = std::move(spec);
  std::lock_guard lock(mutex_);
  if (trays_.contains(id))
    return std::unexpected(AppError{fmt::format("a tray with id {} already exists", id)});
  trays_.emplace(id, std::move(entry));
  return Tray(shared_from_this(), id);
}

Result<void> AppCore::update_tray(const std::string& id, const std::function<void(TrayRecord&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(tray_missing(id));
  change(it->second.record);
  return {};
}

Result<TrayRecord> AppCore::tray_record(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(tray_missing(id));
  return it->second.record;
}

std::vector<TrayRecord> AppCore::tray_records() const {
  std::lock_guard lock(mutex_);
  std::vector<TrayRecord> out;
  for (const auto& [_, entry] : trays_) out.push_back(entry.record);
  return out;
}

Result<void> AppCore::click_tray(const std::string& id, TrayEvent event) {
  std::function<void(const AppHandle&, const TrayEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(tray_missing(id));
    // Copied under the lock, so the queued call does not depend on the tray still existing. A tray
    // without a handler still reports success.
    handler = it->second.spec.on_tray_event;
  }
  // Overwrites whatever id the caller put into the event.
  event.tray_id = id;
  auto self = weak_from_this();
  if (handler) {
    post([self, handler, event] {
      if (auto core = self.lock()) handler(core->handle(), event);
    });
  }
  return {};
}

// Checks the item against the tray's current menu, so one dropped by set_menu is refused, as is a
// disabled one. The handler then runs on the loop.
Result<void> AppCore::select_menu_item(const std::string& id, const std::string& item) {
  std::function<void(const AppHandle&, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(tray_missing(id));
    const auto& menu = it->second.record.menu;
    auto found = std::find_if(menu.begin(), menu.end(), [&](const MenuItem& m) { return m.id == item; });
    if (found == menu.end()) return std::unexpected(AppError{fmt::format("menu item {} not found", item)});
    if (!found->enabled) return std::unexpected(AppError{fmt::format("menu item {} is disabled", item)});
    handler = it->second.spec.on_menu_event;
  }
  auto self = weak_from_this();
  if (handler) {
    post([self, handler, item] {
      if (auto core = self.lock()) handler(core->handle(), item);
    });
  }
  return {};
}

// Sends an event to the page sink and, for a broadcast, to the app's listeners. It returns before
// the listeners run, so success does not mean that they have handled the event.
Result<void> AppCore::emit(std::optional<std::string> target, std::string name,
                           nlohmann::ordered_json payload, std::optional<std::string> source) {
  if (!valid_name(name)) return std::unexpected(AppError{fmt::format("invalid event name {:?}", name)});
  Event event{std::move(name), std::move(payload), std::move(source)};
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (target && !windows_.contains(*target)) return std::unexpected(window_missing(*target));
    // App-side listeners hear every event that is not addressed to one window.
    if (!target) {
      // Listeners are visited by ascending id, which is the order they were registered in. A
      // one-time listener is erased under this lock, so two simultaneous broadcasts cannot both
      // pick it.
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->second.event == event.name) {
          handlers.push_back(it->second.handler);
          if (it->second.once) {
            // erase returns the next listener, so the increment below must be skipped.
            it = listeners_.erase(it);
            continue;
          }
        }
        ++it;
      }
    }
  }
  if (sink_) sink_->deliver(target, event);
  auto self = weak_from_this();
  for (auto& handler : handlers) {
    // Each handler gets its own task and its own copy of the event, so one that throws does not
    // stop the rest. A handler already queued still runs if unlisten is called meanwhile.
    post([self, handler = std::move(handler), event] {
      if (auto core = self.lock()) handler(core->handle(), event);
    });
  }
  return {};
}

ListenerId AppCore::listen(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), once});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  // Declared before the lock guard and so destroyed after it: the handler's captures are released
  // with the mutex free.
  EventHandler dropped;
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(id); it != listeners_.end()) {
    dropped = std::move(it->second.handler);
    listeners_.erase(it);
  }
}

// Queues a page command for the loop and sees that a refused, unknown or failing one is rejected.
// A handler returning true has taken the command and may answer later through the resolver.
void AppCore::dispatch(CommandCall call) {
  // Kept aside because call is moved into the task, and the resolver is still needed if post
  // refuses.
  Resolver resolver = call.resolver;
  auto self = weak_from_this();
  const bool queued = post([self, call = std::move(call)]() mutable {
    auto core = self.lock();
    if (!core) return;
    bool taken = false;
    try {
      if (core->handler_) taken = core->handler_(core->handle(), call);
    } catch (const std::exception& e) {
      // The exception text goes to stderr only; the page gets a general message. If the handler
      // had already answered, this reject has no effect.
      std::fprintf(stderr, "[PageHost] command %s failed: %s\n", call.name.c_str(), e.what());
      call.resolver.reject(fmt::format("command {} failed", call.name));
      return;
    }
    if (!taken) call.resolver.reject(command_not_found_text(call.name));
  });
  if (!queued) resolver.reject("the application is shutting down");
}

// Stores one value per type. emplace leaves an existing value alone, and false tells the caller
// that the new one was not stored.
bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return states_.emplace(type, std::move(value)).second;
}

// Returns null for a type that was not registered. The shared pointer keeps the value alive for
// the caller after the lock is released.
std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace taviscor::platform::webview
