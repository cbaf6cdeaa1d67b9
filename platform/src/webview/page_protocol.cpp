#include "webview/page_protocol.hpp"

#include <fmt/format.h>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/platform/webview/permissions.hpp"
#include "taviscor/platform/webview/plugins.hpp"

namespace taviscor::platform::webview {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;  // outgoing frames keep the members' written order

template <typename Json>
std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The head of an event frame without its listener id and event name.
constexpr std::string_view kEventHeadFixed = R"({"op":"event","listener":,"event":,"payload":)";

}  // namespace

std::string PageFrame::text() const {
  std::string out;
  out.reserve(size());
  out += head;
  if (payload) out += *payload;
  out += tail;
  return out;
}

PreparedEvent prepare_event(const Event& event) {
  return PreparedEvent{event.name, std::make_shared<const std::string>(dump(event.payload)),
                       event.source_window ? dump(json(*event.source_window)) : std::string("null")};
}

PageProtocol::PageProtocol(const AppContext& context, std::weak_ptr<AppCore> core, std::string label,
                           PageChannel& channel, PagePost post)
    : context_(context),
      core_(std::move(core)),
      label_(std::move(label)),
      channel_(channel),
      post_(std::move(post)) {}

void PageProtocol::deliver(const PreparedEvent& event) {
  if (channel_.closed()) return;
  const std::string name = dump(json(event.name));
  const std::string tail = ",\"source\":" + event.source + "}";
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& [id, listened] : listeners_) {
    if (listened != event.name) continue;
    ++count;
    bytes += kEventHeadFixed.size() + fmt::formatted_size("{}", id) + name.size() + event.payload->size() +
             tail.size();
  }
  if (count == 0) return;
  // Decided before a single frame is made: a page whose listeners would hold
  // more than it may have queued is dropped, whatever the event's size.
  if (bytes > channel_.room()) {
    channel_.close("the page does not keep up");
    return;
  }
  for (const auto& [id, listened] : listeners_) {
    if (listened != event.name) continue;
    if (channel_.closed()) return;
    channel_.send(
        PageFrame{fmt::format("{{\"op\":\"event\",\"listener\":{},\"event\":{},\"payload\":", id, name),
                  event.payload, tail});
  }
}

void PageProtocol::reply(const json& id, bool ok, ojson value) {
  if (channel_.closed()) return;
  ojson frame = {{"id", id}, {"ok", ok}};
  frame[ok ? "value" : "error"] = std::move(value);
  channel_.send(PageFrame{dump(frame), nullptr, {}});
}

void PageProtocol::reply_json_text(const json& id, const std::string& value) {
  if (channel_.closed()) return;
  // The frame reply() writes, with the value's bytes in place.
  channel_.send(PageFrame{"{\"id\":" + dump(id) + ",\"ok\":true,\"value\":" + value + "}", nullptr, {}});
}

void PageProtocol::handle_binary() { reply(nullptr, false, "only text messages are accepted"); }

void PageProtocol::handle_text(std::string_view text) {
  if (channel_.closed()) return;
  auto parsed = common::parse_strict_json(text);
  if (!parsed) {
    reply(nullptr, false, "malformed message: " + parsed.error().message);
    return;
  }
  const json& msg = *parsed;
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("op") ||
      !msg["op"].is_string()) {
    reply(nullptr, false, "malformed message: expected an object with \"id\" and \"op\"");
    return;
  }
  const json id = msg["id"];
  const std::string op = msg["op"].get<std::string>();
  const PermissionSet& perms = context_.permissions;
  auto event_name = [&]() -> std::optional<std::string> {
    if (!msg.contains("event") || !msg["event"].is_string()) return std::nullopt;
    std::string e = msg["event"].get<std::string>();
    if (!valid_name(e)) return std::nullopt;
    return e;
  };
  if (op == "invoke") {
    invoke(id, msg);
  } else if (op == "listen") {
    if (auto ok = check_operation(perms, "event:listen", label_); !ok)
      return reply(id, false, ok.error().message);
    auto e = event_name();
    if (!e) return reply(id, false, "invalid event name");
    if (listeners_.size() >= kMaxListeners) return reply(id, false, "too many listeners");
    const std::uint64_t lid = next_listener_++;
    listeners_.emplace(lid, *e);
    reply(id, true, lid);
  } else if (op == "unlisten") {
    if (auto ok = check_operation(perms, "event:unlisten", label_); !ok)
      return reply(id, false, ok.error().message);
    if (!msg.contains("listener") || !msg["listener"].is_number_unsigned())
      return reply(id, false, "invalid listener");
    listeners_.erase(msg["listener"].get<std::uint64_t>());
    reply(id, true, nullptr);
  } else if (op == "emit") {
    const bool targeted = msg.contains("target") && !msg["target"].is_null();
    if (auto ok = check_operation(perms, targeted ? "event:emit_to" : "event:emit", label_); !ok) {
      return reply(id, false, ok.error().message);
    }
    auto e = event_name();
    if (!e) return reply(id, false, "invalid event name");
    if (auto ok = check_emit(perms, *e, label_); !ok) return reply(id, false, ok.error().message);
    std::optional<std::string> target;
    if (targeted) {
      if (!msg["target"].is_string()) return reply(id, false, "invalid target");
      target = msg["target"].get<std::string>();
    }
    auto core = core_.lock();
    if (!core) return reply(id, false, "the application is closing");
    auto done = core->emit(target, *e, msg.contains("payload") ? msg["payload"] : json(nullptr), label_);
    if (!done) return reply(id, false, done.error().message);
    reply(id, true, nullptr);
  } else if (op == "operation") {
    if (!msg.contains("name") || !msg["name"].is_string()) return reply(id, false, "invalid operation");
    const json args = msg.contains("args") ? msg["args"] : json::object();
    if (!args.is_object()) return reply(id, false, "operation arguments must be an object");
    operation(id, msg["name"].get<std::string>(), args);
  } else {
    reply(id, false, "unknown op");
  }
}

void PageProtocol::invoke(const json& id, const json& msg) {
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) return reply(id, false, "invalid command name");
  std::string name = msg["cmd"].get<std::string>();
  if (name.empty() || name.size() > kMaxCommandName) return reply(id, false, "invalid command name");
  const json args = msg.contains("args") ? msg["args"] : json::object();
  if (!args.is_object())
    return reply(id, false, fmt::format("command {}: arguments must be a JSON object", name));
  if (pending_ >= context_.host.max_pending_commands) return reply(id, false, "too many commands pending");
  auto core = core_.lock();
  if (!core) return reply(id, false, "the application is closing");
  ++pending_;
  Resolver resolver(
      [post = post_, id](bool ok, ojson value) {
        post([id, ok, value = std::move(value)](PageProtocol& page) mutable {
          --page.pending_;
          page.reply(id, ok, std::move(value));
        });
      },
      [post = post_, id](JsonText value) {
        post([id, text = std::move(value.text)](PageProtocol& page) {
          --page.pending_;
          page.reply_json_text(id, text);
        });
      });
  core->dispatch(CommandCall{std::move(name), args, Window(core, label_), std::move(resolver)});
}

void PageProtocol::operation(const json& id, const std::string& name, const json& args) {
  const PermissionSet& perms = context_.permissions;
  if (auto ok = check_operation(perms, name, label_); !ok) return reply(id, false, ok.error().message);
  auto core = core_.lock();
  if (!core) return reply(id, false, "the application is closing");
  Window self(core, label_);
  auto answer = [&](Result<void> r) { r ? reply(id, true, nullptr) : reply(id, false, r.error().message); };
  if (name == "window:show") return answer(self.show());
  if (name == "window:hide") return answer(self.hide());
  if (name == "window:focus") return answer(self.set_focus());
  if (name == "window:close") return answer(self.close());
  if (name == "window:start_dragging") {
    return answer(self.record().has_value() ? Result<void>{}
                                            : Result<void>(std::unexpected(AppError{"window gone"})));
  }
  if (name == "window:is_visible" || name == "window:is_focused" || name == "window:title" ||
      name == "window:inner_size" || name == "window:is_always_on_top") {
    auto r = self.record();
    if (!r) return reply(id, false, r.error().message);
    if (name == "window:is_visible") return reply(id, true, r->visible);
    if (name == "window:is_focused") return reply(id, true, r->focused);
    if (name == "window:is_always_on_top") return reply(id, true, r->always_on_top);
    if (name == "window:title") return reply(id, true, r->title);
    return reply(id, true, json{{"width", r->inner_size.width}, {"height", r->inner_size.height}});
  }
  if (name == "app:name") return reply(id, true, context_.product_name);
  if (name == "app:version") return reply(id, true, context_.version);
  if (name == "app:identifier") return reply(id, true, context_.identifier);
  if (name == "shell:open") {
    auto shell = core->handle().state<ShellPluginState>();
    if (!shell) return reply(id, false, "operation shell:open is not available here");
    if (!args.contains("path") || !args["path"].is_string())
      return reply(id, false, "shell:open needs a path");
    return answer(shell->open(core->handle(), args["path"].get<std::string>()));
  }
  reply(id, false, fmt::format("operation {} is not available here", name));
}

}  // namespace taviscor::platform::webview
