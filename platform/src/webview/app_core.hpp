#pragma once

// The shared core behind App, AppHandle, Window and Tray: the main-thread
// work queue, the window and tray records, listeners, managed state, and the
// page host it feeds.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::platform::webview {

// The page host as the core sees it. Every call may come from any thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Hands `event` to the listening pages: every page, or only `target`'s.
  virtual void deliver(const std::optional<std::string>& target, const Event& event) = 0;
  // A window appeared, changed or went away.
  virtual void window_created(const WindowRecord& record) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  // The address that opens the window with `ticket` (no token in it).
  virtual std::string open_address(const std::string& ticket) const = 0;
  virtual std::string origin() const = 0;
  virtual void stop() = 0;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, CommandHandler handler, SetupHandler setup);
  ~AppCore();

  AppHandle handle() { return AppHandle(shared_from_this()); }
  const AppContext& context() const { return context_; }
  const PathResolver& paths() const { return paths_; }
  void set_sink(std::shared_ptr<PageSink> sink) { sink_ = std::move(sink); }

  // Main loop.
  bool post(std::function<void()> work);
  Result<int> run(RunEventHandler on_event);
  void exit(int code);
  void request_exit(std::optional<int> code);
  void request_close(const std::string& label);
  void request_reopen();
  // Stops the page host and drops queued work and handlers (breaks the
  // reference cycles handlers may hold).
  void shutdown();

  // Windows.
  Result<Window> create_window(WindowSpec spec);
  Result<void> update_window(const std::string& label, const std::function<void(WindowRecord&)>& change);
  Result<WindowRecord> window_record(const std::string& label) const;
  std::vector<WindowRecord> window_records() const;
  bool has_window(const std::string& label) const;
  Result<void> show_window(const std::string& label);
  Result<void> hide_window(const std::string& label);
  Result<void> focus_window(const std::string& label);
  Result<void> destroy_window(const std::string& label);

  // Tickets: one per window; at most one page socket holds a ticket at a time.
  std::optional<std::string> bind_ticket(const std::string& ticket);
  void unbind_ticket(const std::string& ticket);
  std::optional<std::string> label_of_ticket(const std::string& ticket) const;

  // Tray.
  Result<Tray> create_tray(TraySpec spec);
  Result<void> update_tray(const std::string& id, const std::function<void(TrayRecord&)>& change);
  Result<TrayRecord> tray_record(const std::string& id) const;
  std::vector<TrayRecord> tray_records() const;
  Result<void> click_tray(const std::string& id, TrayEvent event);
  Result<void> select_menu_item(const std::string& id, const std::string& item);

  // Events.
  Result<void> emit(std::optional<std::string> target, std::string name, nlohmann::ordered_json payload,
                    std::optional<std::string> source);
  ListenerId listen(std::string event, EventHandler handler, bool once);
  void unlisten(ListenerId id);

  // Commands from the pages: handed to the command handler on the main thread.
  void dispatch(CommandCall call);

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  // Application records.
  struct AppFlags {
    ActivationPolicy policy = ActivationPolicy::regular;
    bool dock_visible = true;
    bool hidden = false;
  };
  void update_flags(const std::function<void(AppFlags&)>& change) {
    std::lock_guard lock(mutex_);
    change(flags_);
  }
  AppFlags flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  std::string page_origin() const { return sink_ ? sink_->origin() : std::string(); }

 private:
  struct WindowEntry {
    WindowRecord record;
    std::string ticket;
    bool bound = false;
  };
  struct TrayEntry {
    TrayRecord record;
    TraySpec spec;  // the handlers
  };
  struct Listener {
    std::string event;
    EventHandler handler;
    bool once = false;
  };

  void deliver_run_event(RunEvent& event);
  WindowRecord snapshot(const WindowEntry& entry) const;

  AppContext context_;
  PathResolver paths_;
  std::shared_ptr<PageSink> sink_;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by loop_mutex_
  std::optional<int> exit_code_;             // guarded by loop_mutex_
  bool loop_ended_ = false;                  // guarded by loop_mutex_
  CommandHandler handler_;
  SetupHandler setup_;
  RunEventHandler run_handler_;  // main thread only

  mutable std::mutex mutex_;
  std::map<std::string, WindowEntry, std::less<>> windows_;  // guarded by mutex_
  std::map<std::string, std::string> tickets_;               // ticket -> label, guarded by mutex_
  std::map<std::string, TrayEntry, std::less<>> trays_;      // guarded by mutex_
  std::map<ListenerId, Listener> listeners_;                 // guarded by mutex_
  ListenerId next_listener_ = 1;                             // guarded by mutex_
  std::map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
  AppFlags flags_;                                           // guarded by mutex_
};

// Random bytes of the system source as lower-case hex.
[[nodiscard]] Result<std::string> random_hex(std::size_t bytes);

// Equal contents in time that depends on the length only.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// Letters, digits and "-", "/", ":", "_", 1 to 256 characters.
[[nodiscard]] bool valid_name(std::string_view name);

}  // namespace taviscor::platform::webview
