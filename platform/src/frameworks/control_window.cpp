/*
 * Runs a single-window control panel whose controls are drawn by a web page. The control objects
 * keep no display state of their own: their setters edit one shared Controls value through
 * change(), which then sends the whole of it to the page. In the other direction the page calls
 * commands, either to fetch that state or to report a click, which is passed on to the
 * ControlWindowEvents given to run(). build() must succeed before the queue, the setters, run() or
 * quit() are used, since they dereference optionals that it fills.
 */
#include "taviscor/platform/frameworks/control_window.hpp"

#include <mutex>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::platform {
namespace {

namespace wv = webview;

constexpr const char* kLabel = "main";
constexpr const char* kControlsEvent = "window:controls";

// What the page draws. Changed and read on the main thread only.
struct Controls {
  // These defaults are what the page gets before any setter has run: spinner hidden and still,
  // both buttons visible, no text.
  std::string image;
  bool spinner_animating = false;
  bool spinner_hidden = true;
  bool start_hidden = false;
  bool stop_hidden = false;
  std::string text;

  // The full state rather than a difference, so a page that missed one update is put right by the
  // next.
  nlohmann::ordered_json to_json() const {
    return {{"image", image},
            {"spinner", {{"animating", spinner_animating}, {"hidden", spinner_hidden}}},
            {"start_button", {{"hidden", start_hidden}}},
            {"stop_button", {{"hidden", stop_hidden}}},
            {"log_text", text}};
  }
};

// Declared ahead because the control classes hold references to it; their setters are defined
// after the class, where change() is known.
class PageControlWindowApp;

class PageImageView final : public ImageView {
 public:
  explicit PageImageView(PageControlWindowApp& app) : app_(app) {}
  void set_image(std::string name) override;

 private:
  PageControlWindowApp& app_;
};

class PageSpinner final : public ProgressIndicator {
 public:
  explicit PageSpinner(PageControlWindowApp& app) : app_(app) {}
  void start_animation() override;
  void stop_animation() override;
  void set_hidden(bool hidden) override;

 private:
  PageControlWindowApp& app_;
};

class PageButton final : public Button {
 public:
  PageButton(PageControlWindowApp& app, WindowButton which) : app_(app), which_(which) {}
  void set_hidden(bool hidden) override;

 private:
  PageControlWindowApp& app_;
  WindowButton which_;
};

class PageTextView final : public TextView {
 public:
  explicit PageTextView(PageControlWindowApp& app) : app_(app) {}
  void set_text(std::string text) override;

 private:
  PageControlWindowApp& app_;
};

// Wraps a copy of the application's handle; the result of post() is passed through, so the caller
// must check whether the work was accepted.
class HandleQueue final : public MainQueue {
 public:
  explicit HandleQueue(wv::AppHandle handle) : handle_(std::move(handle)) {}
  bool post(std::function<void()> work) override { return handle_.post(std::move(work)); }

 private:
  wv::AppHandle handle_;
};

class PageControlWindowApp final : public ControlWindowApp {
 public:
  PageControlWindowApp() = default;

  // Describes the window and the page host, then creates the application. Failure is returned as
  // the message alone, and app_ and queue_ stay empty.
  std::expected<void, std::string> build(ControlWindowOptions options) {
    wv::AppContext context;
    context.product_name = options.title;
    context.version = "1.0";
    context.identifier = options.identifier;
    context.permissions = wv::main_capability();
    context.pages.dist_dir = options.page_dir;
    context.host.port = options.port;
    context.host.env = options.env;
    if (options.data_root) context.paths.root = *options.data_root;
    wv::WindowSpec window;
    window.label = kLabel;
    window.url = "index.html";
    window.title = options.title;
    window.inner_size = {420, 300};
    window.resizable = false;
    window.visible = true;
    context.windows.push_back(std::move(window));

    wv::Builder builder;
    // Both hooks capture this, so the object must keep its address for as long as the application
    // lives.
    builder.invoke_handler([this](const wv::AppHandle&, wv::CommandCall& call) { return command(call); });
    builder.setup([this](const wv::AppHandle&) -> wv::Result<void> {
      // The window is shown at launch: its view appears first of all.
      events_->view_will_appear();
      return {};
    });
    auto built = builder.build(std::move(context));
    if (!built) return std::unexpected(built.error().message);
    app_.emplace(std::move(*built));
    // Needs app_ to be filled first, as the handle comes from it.
    queue_.emplace(app_->handle());
    return {};
  }

  MainQueue& main_queue() override { return *queue_; }
  ImageView& status_indicator() override { return image_; }
  ProgressIndicator& status_spinner() override { return spinner_; }
  Button& start_button() override { return start_; }
  Button& stop_button() override { return stop_; }
  TextView& log_text_view() override { return text_; }

  int run(ControlWindowEvents& events) override {
    // Set before the loop starts, because the setup hook and clicks use it, and cleared afterwards
    // so that no pointer to the caller's object is kept.
    events_ = &events;
    auto code = app_->run([this](const wv::AppHandle& handle, wv::RunEvent& event) {
      if (event.kind == wv::RunEventKind::close_requested && event.label == kLabel) {
        // The one window is all the application does: closing it ends it.
        events_->view_will_disappear();
        handle.exit(0);
      }
    });
    events_ = nullptr;
    // A loop that fails, rather than ending with a code, is reported as 1.
    return code ? *code : 1;
  }

  void quit(int code) override { app_->handle().exit(code); }

  // Every change of a control redraws the page.
  void change(const std::function<void(Controls&)>& edit) {
    // The edit is finished before this returns, which lets the setters capture their arguments by
    // reference. The state is stored before it is sent, so even if the send fails, a later
    // "window_controls" call gets the new values.
    edit(controls_);
    (void)app_->handle().emit_to(kLabel, kControlsEvent, controls_.to_json());
  }

 private:
  // Returns true when the call was answered, by resolve or reject, and false for a name it does
  // not know.
  bool command(wv::CommandCall& call) {
    // Lets the page ask for the current state, for example when it loads after changes were
    // already sent.
    if (call.name == "window_controls") {
      call.resolver.resolve(controls_.to_json());
      return true;
    }
    if (call.name == "click") {
      // A missing argument becomes an empty string, which the next check rejects.
      const auto button = call.args.value("button", std::string());
      if (button != "start" && button != "stop") {
        call.resolver.reject("button must be \"start\" or \"stop\"");
        return true;
      }
      const WindowButton which = button == "start" ? WindowButton::start : WindowButton::stop;
      // A hidden button cannot be clicked.
      if ((which == WindowButton::start ? controls_.start_hidden : controls_.stop_hidden)) {
        call.resolver.reject("the " + button + " button is hidden");
        return true;
      }
      // Answered before the listener runs, so the page's call does not wait for whatever the click
      // sets off. Outside run() the click is answered but has no further effect.
      call.resolver.resolve(nullptr);
      if (events_ != nullptr) events_->button_clicked(which);
      return true;
    }
    return false;
  }

  Controls controls_;
  // The controls only store this reference while being constructed, so it does not matter that
  // app_ is not built yet.
  PageImageView image_{*this};
  PageSpinner spinner_{*this};
  PageButton start_{*this, WindowButton::start};
  PageButton stop_{*this, WindowButton::stop};
  PageTextView text_{*this};
  ControlWindowEvents* events_ = nullptr;
  // Declared after the controls and so destroyed before them; queue_, declared last, goes first of
  // all.
  std::optional<wv::App> app_;
  std::optional<HandleQueue> queue_;
};

void PageImageView::set_image(std::string name) {
  app_.change([&](Controls& c) { c.image = std::move(name); });
}
void PageSpinner::start_animation() {
  app_.change([](Controls& c) { c.spinner_animating = true; });
}
void PageSpinner::stop_animation() {
  app_.change([](Controls& c) { c.spinner_animating = false; });
}
void PageSpinner::set_hidden(bool hidden) {
  app_.change([hidden](Controls& c) { c.spinner_hidden = hidden; });
}
void PageButton::set_hidden(bool hidden) {
  // The conditional yields a reference to one of the two flags: for the start button,
  // set_hidden(true) sets start_hidden and leaves stop_hidden alone.
  app_.change(
      [&](Controls& c) { (which_ == WindowButton::start ? c.start_hidden : c.stop_hidden) = hidden; });
}
void PageTextView::set_text(std::string text) {
  app_.change([&](Controls& c) { c.text = std::move(text); });
}

}  // namespace

std::expected<std::unique_ptr<ControlWindowApp>, std::string> make_control_window_app(
    ControlWindowOptions options) {
  // Kept on the heap so that returning it moves only the pointer: the controls and the hooks refer
  // to the object by address.
  auto app = std::make_unique<PageControlWindowApp>();
  if (auto built = app->build(std::move(options)); !built) return std::unexpected(std::move(built).error());
  return app;
}

}  // namespace taviscor::platform
