// The page protocol on arbitrary frames: the input is split at NUL bytes into
// text frames of one page of window "main" (a NUL never occurs in a JSON
// text). The page's own events come back to its listeners. Every frame the
// protocol sends must be JSON the strict reader accepts, and what it queues
// must stay within what the page may hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/platform/webview/permissions.hpp"
#include "taviscor/platform/webview/plugins.hpp"
#include "webview/page_protocol.hpp"

namespace {

using namespace taviscor::platform::webview;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class CheckingChannel final : public PageChannel {
 public:
  void send(PageFrame frame) override {
    if (closed_) fault("a frame was sent after the page was closed");
    if (frame.size() > room()) fault("a frame was sent past the room the page has");
    queued_ += frame.size();
    if (!taviscor::common::parse_strict_json(frame.text())) fault("a frame is not strict JSON");
  }
  void close(std::string) override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::size_t room() const override { return kLimit - queued_; }

 private:
  static constexpr std::size_t kLimit = 4u << 20;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

// Hands what the page emits back to the page, as the host does.
class LoopbackSink final : public PageSink {
 public:
  void deliver(const std::optional<std::string>& target, const Event& event) override {
    if (page && (!target || *target == page->label())) page->deliver(prepare_event(event));
  }
  void window_created(const WindowRecord&) override {}
  void window_destroyed(const std::string&) override {}
  std::string open_address(const std::string&) const override { return {}; }
  std::string origin() const override { return "http://127.0.0.1:1"; }
  void stop() override {}

  PageProtocol* page = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AppContext context;
  context.product_name = "Fuzz";
  context.identifier = "com.taviscor.fuzz";
  context.permissions = main_capability();
  context.host.enabled = false;
  context.host.max_pending_commands = 8;
  auto core = std::make_shared<AppCore>(std::move(context), nullptr, nullptr);
  auto sink = std::make_shared<LoopbackSink>();
  core->set_sink(sink);
  core->manage(typeid(ShellPluginState), std::make_shared<ShellPluginState>(
                                             true, [](const std::string&) -> Result<void> { return {}; }));
  WindowSpec main;
  main.label = "main";
  (void)core->create_window(main);
  {
    CheckingChannel channel;
    PageProtocol page(core->context(), core, "main", channel, [](std::function<void(PageProtocol&)>) {});
    sink->page = &page;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
      const std::size_t nul = rest.find('\0');
      page.handle_text(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    sink->page = nullptr;
  }
  core->shutdown();
  core->set_sink(nullptr);
  return 0;
}
