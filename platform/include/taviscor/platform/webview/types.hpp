#pragma once

// Plain records of the webview application layer: errors, icons, window and
// tray descriptions, run events and page events. The operations on them are in
// app.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace taviscor::platform::webview {

// A failed operation of the layer; `message` is the display text (what the
// shell answers a page with, unchanged).
struct AppError {
  std::string message;
};

template <typename T>
using Result = std::expected<T, AppError>;

// An image handed to a window or the tray. The layer only keeps it; `name`
// identifies it in records and listings.
struct Icon {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class ActivationPolicy { regular, accessory, prohibited };

// How a window is created. `url` is a page of the application relative to the
// pages' root with an optional query ("desktop.html?page=audits").
struct WindowSpec {
  std::string label;  // unique; letters, digits and "-", "/", ":", "_"
  std::string url = "index.html";
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;  // takes focus when shown
  bool shadow = true;
  bool always_on_top = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::optional<Icon> icon;
};

// A snapshot of one window as the layer keeps it.
struct WindowRecord {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool decorations = true;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool shadow = true;
  bool closable = true;
  std::optional<std::string> icon;  // the icon's name
  bool page_connected = false;      // a page of this window holds its socket
  std::string address;              // where a person or a test opens it ("" without a page host)
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

// An event of the tray icon.
struct TrayEvent {
  enum class Kind { click, double_click, enter, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  MouseButtonState button_state = MouseButtonState::up;
  std::string tray_id;
};

struct TrayRecord {
  std::string id;
  std::optional<std::string> icon;  // the icon's name
  bool icon_as_template = false;
  std::string tooltip;
  std::string title;
  std::vector<MenuItem> menu;
  bool visible = true;
  bool show_menu_on_left_click = false;
};

enum class RunEventKind {
  ready,             // the loop runs; setup has run
  close_requested,   // `label` asks to close; prevent_close() keeps it
  window_destroyed,  // `label` is gone
  reopen,            // the person activated the application again
  exit_requested,    // prevent_exit() keeps the loop running
  exit,              // the loop ends with `exit_code`
};

// The exit code the layer reserves for a restart request.
inline constexpr int kRestartExitCode = std::numeric_limits<std::int32_t>::max();

// One event of the run loop, handed to the run-event handler on the main thread.
class RunEvent {
 public:
  RunEventKind kind = RunEventKind::ready;
  std::string label;                 // close_requested, window_destroyed
  std::optional<int> exit_code;      // exit_requested (none: the last window closed), exit
  bool has_visible_windows = false;  // reopen

  void prevent_close() { prevented_ = true; }
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// An event between the application and its pages.
struct Event {
  std::string name;
  nlohmann::ordered_json payload;            // members in the order they were written
  std::optional<std::string> source_window;  // the label of the page that emitted it
};

using ListenerId = std::uint64_t;

}  // namespace taviscor::platform::webview
