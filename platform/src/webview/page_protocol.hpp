#pragma once

// The page protocol: what one page's socket says and what the host answers.
// Frames in, frames out; the socket itself is the page host's (Beast) side,
// reached through `PageChannel`, so this unit runs without any network.
//
// A page sends one JSON object per text frame (`invoke`, `listen`,
// `unlisten`, `emit`, `operation`, each with an unsigned `id`) and gets
// `{"id", "ok": true, "value"}` or `{"id", "ok": false, "error"}` back, and
// `{"op": "event", "listener", "event", "payload", "source"}` for each of its
// listeners an event reaches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webview/app_core.hpp"

namespace taviscor::platform::webview {

// One text frame for a page: `head`, then the shared `payload` (if any), then
// `tail`. Every listener an event reaches gets a frame of its own, but all of
// them share one payload text, so one event costs its payload once.
struct PageFrame {
  std::string head;
  std::shared_ptr<const std::string> payload;
  std::string tail;

  [[nodiscard]] std::size_t size() const {
    return head.size() + (payload ? payload->size() : 0) + tail.size();
  }
  [[nodiscard]] std::string text() const;
};

// An event written once for every page it reaches.
struct PreparedEvent {
  std::string name;
  std::shared_ptr<const std::string> payload;  // the payload's JSON text
  std::string source;                          // the source label as JSON text, or null
};
[[nodiscard]] PreparedEvent prepare_event(const Event& event);

// What the protocol needs of the socket it runs on. Called on the page's
// thread only.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Queues one frame for the page; the channel may drop the page instead.
  virtual void send(PageFrame frame) = 0;
  // Ends the page's socket with `reason`; later frames are dropped.
  virtual void close(std::string reason) = 0;
  [[nodiscard]] virtual bool closed() const = 0;
  // Bytes that may still be queued before the page counts as not reading.
  [[nodiscard]] virtual std::size_t room() const = 0;
};

class PageProtocol;

// Runs `work` on the page's thread with the page's protocol, if the page is
// still there by then. Callable from any thread, also after the host is gone
// (command answers may come that late).
using PagePost = std::function<void(std::function<void(PageProtocol&)> work)>;

class PageProtocol {
 public:
  // Listeners per page.
  static constexpr std::size_t kMaxListeners = 1024;
  static constexpr std::size_t kMaxCommandName = 128;

  // `context` outlives the protocol; `label` is the window whose ticket the
  // socket was opened with (never what the page says).
  PageProtocol(const AppContext& context, std::weak_ptr<AppCore> core, std::string label,
               PageChannel& channel, PagePost post);

  const std::string& label() const { return label_; }

  // One text frame from the page.
  void handle_text(std::string_view text);
  // A binary frame: refused, the socket stays open.
  void handle_binary();
  // Hands `event` to this page's listeners of it, or drops the page at once,
  // before writing anything, when they would not fit what it may have queued.
  void deliver(const PreparedEvent& event);

 private:
  void reply(const nlohmann::json& id, bool ok, nlohmann::ordered_json value);
  // A successful reply whose value is JSON text already, sent as it is.
  void reply_json_text(const nlohmann::json& id, const std::string& value);
  void invoke(const nlohmann::json& id, const nlohmann::json& msg);
  void operation(const nlohmann::json& id, const std::string& name, const nlohmann::json& args);

  const AppContext& context_;
  std::weak_ptr<AppCore> core_;
  std::string label_;
  PageChannel& channel_;
  PagePost post_;
  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_listener_ = 1;
  std::size_t pending_ = 0;
};

}  // namespace taviscor::platform::webview
