#pragma once

// A one-window application of controls: a status image, a spinner, a start
// and a stop button and a text view, as a view controller's outlets see
// them. The controls change only on the main queue; the window tells its
// controller when its view appears and goes, and when a button is clicked.
//
// On Linux the window is a page of the loopback page host (the pages of the
// `page_dir` folder: its "index.html" reads the controls with the command
// "window_controls", follows the event "window:controls" and clicks through
// the command "click" {button: "start" | "stop"}), so a person can open it
// in a browser.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/frameworks/run_loop.hpp"

namespace taviscor::platform {

class ImageView {
 public:
  virtual ~ImageView() = default;
  // One of the application's named images.
  virtual void set_image(std::string name) = 0;
};

class ProgressIndicator {
 public:
  virtual ~ProgressIndicator() = default;
  virtual void start_animation() = 0;
  virtual void stop_animation() = 0;
  virtual void set_hidden(bool hidden) = 0;
};

class Button {
 public:
  virtual ~Button() = default;
  virtual void set_hidden(bool hidden) = 0;
};

class TextView {
 public:
  virtual ~TextView() = default;
  virtual void set_text(std::string text) = 0;
};

enum class WindowButton : std::uint8_t { start, stop };

// What the window tells its controller, always on the main queue.
class ControlWindowEvents {
 public:
  virtual ~ControlWindowEvents() = default;
  virtual void view_will_appear() = 0;
  virtual void view_will_disappear() = 0;
  virtual void button_clicked(WindowButton button) = 0;
};

struct ControlWindowOptions {
  std::string title;       // the window's title
  std::string identifier;  // the application's identifier (names its data folders)
  std::filesystem::path page_dir;
  // Where the application's folders go (the page host's addresses file among
  // them); none: the user's own folders.
  std::optional<std::filesystem::path> data_root;
  std::uint16_t port = 0;  // 0: an ephemeral port
  Env* env = nullptr;      // nullptr: the real system
};

class ControlWindowApp {
 public:
  virtual ~ControlWindowApp() = default;

  virtual MainQueue& main_queue() = 0;
  virtual ImageView& status_indicator() = 0;
  virtual ProgressIndicator& status_spinner() = 0;
  virtual Button& start_button() = 0;
  virtual Button& stop_button() = 0;
  virtual TextView& log_text_view() = 0;

  // Shows the window (its view appears) and runs the main loop until `quit`
  // or until the window is closed (its view goes first); gives the exit code.
  [[nodiscard]] virtual int run(ControlWindowEvents& events) = 0;
  virtual void quit(int code) = 0;
};

// Fails with a text when the window cannot be shown (the page host cannot listen).
[[nodiscard]] std::expected<std::unique_ptr<ControlWindowApp>, std::string> make_control_window_app(
    ControlWindowOptions options);

}  // namespace taviscor::platform
