/*
 * Asks the user to decide on an analysis outcome in a pop-up webview window and turns the reply
 * into "allow", "encode" or "block". A prompt gets its own id, from which its window label, answer
 * event and page address are built. The page's event sets a one-shot that the coroutine awaits
 * against a timer, and whatever is not a clear answer ends as "block". An outcome too large for
 * the address waits in a mutex-guarded map until the prompt ends. The listener must be in place
 * before the window is made, and the returns after that share one clean-up.
 */
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop::pipeline_host {
namespace {

namespace webview = platform::webview;
constexpr std::string_view kCommand = "open_preview_window";
constexpr std::size_t kMaxFlowIdBytes = 128;

std::int64_t unix_nanos(const platform::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A time before the clock's epoch counts as 0, so the number in a prompt id has no minus sign.
  return nanos < 0 ? 0 : nanos;
}

// Only the first reason is summed up. A sensitive reason gives just the number of its entities,
// which keeps the found values out of the log line.
std::string reason_summary(const AnalysisOutcome& outcome) {
  if (outcome.reasons.empty()) return "No reason provided";
  const ReasonDetail& first = outcome.reasons.front();
  if (first.kind == ReasonDetail::Kind::sensitive) {
    return fmt::format("Found {} sensitive entities", first.entities.size());
  }
  return first.message;
}

// The page's answer: exactly one of the three texts; anything else blocks.
std::string answer_of(const nlohmann::ordered_json& payload) {
  // Letting the text through is spelled "ignore" by the page and "allow" by the callers; a number,
  // null or even the text "allow" gives "block".
  if (payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    if (text == "ignore") return "allow";
    if (text == "encode") return "encode";
  }
  return "block";
}

// The listener of one pop-up: hears only its own window's page. The first
// answer wins; the one-shot ignores later ones.
webview::EventHandler answer_listener(std::string label, runtime::OneShot<std::string> answer) {
  return [label = std::move(label), answer = std::move(answer)](const webview::AppHandle&,
                                                                const webview::Event& event) mutable {
    // An event of the right name from another window is dropped, and the prompt goes on waiting.
    if (event.source_window != label) return;
    answer.set(answer_of(event.payload));
  };
}

std::function<webview::Result<webview::Window>()> window_creation(webview::AppHandle app,
                                                                  webview::WindowSpec spec) {
  // The closure owns its handle and spec, so it needs no local of the coroutine while it runs on
  // the blocking pool.
  return [app = std::move(app), spec = std::move(spec)] { return app.create_window(spec); };
}

}  // namespace

// --- windows and addresses -------------------------------------------------------

webview::WindowSpec popup_window(std::string label, std::string url) {
  webview::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Taviscor Alert";
  spec.inner_size = {800, 600};
  spec.resizable = false;
  spec.visible = false;  // the page shows its window once loaded
  spec.decorations = false;
  spec.always_on_top = true;
  spec.maximizable = false;
  spec.minimizable = false;
  return spec;
}

// Base64 turns 3 bytes into 4 characters, and the percent-encoding after it covers signs such as +
// and =, which mean something in a query. The address is therefore clearly longer than the JSON.
std::string popup_address(std::string_view prompt_id, std::string_view outcome_json) {
  return "popup.html?req_id=" + common::percent_encode(prompt_id) +
         "&outcome=" + common::percent_encode(common::base64_encode(outcome_json));
}

// Works on bytes: the cut at 128 comes first, then each byte outside the allowed set becomes an
// underscore. "a b.c" gives "a_b_c", the same as "a_b_c" itself, so the result alone does not tell
// flows apart.
std::string sanitize_flow_id(std::string_view flow_id) {
  std::string out(flow_id.substr(0, kMaxFlowIdBytes));
  for (char& c : out) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == ':' || c == '/';
    if (!allowed) c = '_';
  }
  return out;
}

// --- pop-ups --------------------------------------------------------------------

DecisionPopups::DecisionPopups(DecisionPopupOptions options) : options_(std::move(options)) {
  // The default timer is a member, so options_ may point into this very object.
  if (options_.timer == nullptr) options_.timer = &steady_;
  if (options_.clock == nullptr) options_.clock = &platform::system_clock();
}

std::string DecisionPopups::next_prompt_id(std::string_view flow_id) {
  // Strictly increasing, so that two pop-ups of one flow in the same
  // nanosecond still get apart.
  std::int64_t nanos = unix_nanos(*options_.clock);
  {
    common::MutexLock lock(mutex_);
    // The clock was read before the lock, so a caller can arrive here with an older time than the
    // last one used. With 1000 used last, a reading of 1000 or 990 becomes 1001.
    if (nanos <= last_nanos_ && last_nanos_ != 0) nanos = last_nanos_ + 1;
    last_nanos_ = nanos;
  }
  return sanitize_flow_id(flow_id) + "-" + std::to_string(nanos);
}

asio::awaitable<std::string> DecisionPopups::prompt_user_action(std::string flow_id,
                                                                AnalysisOutcome outcome) {
  using namespace asio::experimental::awaitable_operators;
  const webview::AppHandle& app = options_.app;
  const std::string prompt_id = next_prompt_id(flow_id);
  const std::string label = std::string(kPopupWindowPrefix) + prompt_id;
  const std::string shown_flow = sanitize_flow_id(flow_id);
  if (options_.log) {
    options_.log(
        LogLevel::info, false,
        "Prompting user action for flow " + shown_flow + " (Reason: " + reason_summary(outcome) + ")");
  }

  runtime::OneShot<std::string> answer(co_await asio::this_coro::executor);
  // Registered before the window exists, so that an answer sent as soon as the page loads is not
  // missed.
  const webview::ListenerId listener =
      app.listen(std::string(kAnswerEventPrefix) + prompt_id, answer_listener(label, answer));

  std::string outcome_json = outcome_to_json_text(outcome);
  std::string url = popup_address(prompt_id, outcome_json);
  // The finished, encoded address is measured, not the JSON. Past the limit the address carries
  // only the id and a flag, and held_outcome gives out the JSON by window label. The lock ends
  // with this block, before the coroutine suspends.
  if (url.size() > kMaxPopupAddressBytes) {
    common::MutexLock lock(mutex_);
    held_.insert_or_assign(label, std::move(outcome_json));
    url = "popup.html?req_id=" + common::percent_encode(prompt_id) + "&outcome_held=1";
  }
  bool window_is_ours = false;
  // Captures by reference, so it sees window_is_ours as it stands at the time of the call. Erasing
  // a label that was never held does nothing.
  const auto clean_up = [&] {
    app.unlisten(listener);
    {
      common::MutexLock lock(mutex_);
      held_.erase(label);
    }
    // Only the window this call made: a failed creation may have met another
    // window under the label.
    if (!window_is_ours) return;
    if (auto window = app.get_window(label)) (void)window->destroy();
  };

  // Stays empty when the task itself throws; an error inside the Result means that the window
  // could not be made.
  std::optional<webview::Result<webview::Window>> created;
  std::string task_failure;
  try {
    created = co_await options_.runtime->run_blocking(window_creation(app, popup_window(label, url)));
  } catch (const std::exception& failure) {
    task_failure = failure.what();
  }
  if (!created) {
    if (options_.log) options_.log(LogLevel::error, false, "Failed to spawn window task: " + task_failure);
    clean_up();
    co_return "block";
  }
  if (!*created) {
    if (options_.log) {
      options_.log(LogLevel::error, false,
                   "Failed to build popup window for " + shown_flow + ": " + created->error().message);
    }
    clean_up();
    co_return "block";
  }

  window_is_ours = true;
  // The wait counts from the moment the window exists.
  auto waited = co_await (answer.get() || options_.timer->wait(options_.answer_wait));
  std::string result = "block";
  if (waited.index() == 0) {
    if (auto& given = std::get<0>(waited)) result = std::move(*given);
  }
  clean_up();
  co_return result;
}

asio::awaitable<std::expected<std::string, std::string>> DecisionPopups::open_preview_window(
    nlohmann::json args) {
  if (!args.is_object() || !args.contains("outcome") || args["outcome"].is_null()) {
    co_return std::unexpected(webview::missing_arg_text(kCommand, "outcome"));
  }
  auto outcome = outcome_from_json(args["outcome"]);
  if (!outcome) {
    co_return std::unexpected(
        fmt::format("command {}: argument outcome is invalid: {}", kCommand, outcome.error()));
  }
  // A preview takes the same path as a real prompt and returns the user's answer. Two previews in
  // one millisecond share this flow id but still get different prompt ids.
  const std::string flow = "preview-" + std::to_string(platform::unix_millis(options_.clock->now()));
  co_return co_await prompt_user_action(flow, std::move(*outcome));
}

// Gives a copy and leaves the entry in place, so a page can ask more than once while its prompt is
// open.
std::expected<std::string, std::string> DecisionPopups::held_outcome(std::string_view window_label) const {
  common::MutexLock lock(mutex_);
  const auto found = held_.find(window_label);
  if (found == held_.end()) return std::unexpected(std::string("no outcome is held for this window"));
  return found->second;
}

}  // namespace taviscor::desktop::pipeline_host
