#pragma once

// The decision pop-up: a small always-on-top window that shows an analysis
// outcome and waits for the person's answer ("allow", "encode" or "block").
//
//   DecisionPopups popups({.app = app, .runtime = &runtime});
//   std::string answer = co_await popups.prompt_user_action(request_id, outcome);
//
// The page "popup.html" reads `req_id` and `outcome` (percent-encoded base64
// of the outcome's JSON) from its address and emits "block-decision://" +
// req_id with "ignore", "encode" or "block". An outcome too long for an
// address is held here instead: the address then carries `outcome_held=1`
// and the page asks for it with the command `get_decision_popup_outcome`,
// which answers only that pop-up's own window.
//
// Only an answer from the pop-up's own window counts, and only one of the
// three texts exactly; anything else from it is "block". No answer within
// the wait (25 s from the moment the window exists), a closed window or any
// failure gives "block". Any number of pop-ups may be open at once.
// Safe for concurrent use; the calls are tasks on the runtime's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/pipeline_host/analysis.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/runtime/wait_timer.hpp"

namespace taviscor::desktop::pipeline_host {

inline constexpr std::string_view kPopupWindowPrefix = "block-alert-";
inline constexpr std::string_view kAnswerEventPrefix = "block-decision://";

// The window of a pop-up page: "Taviscor Alert", 800 by 600, not
// resizable, hidden until its page shows it, without decorations, always on
// top. The other pop-ups of "popup.html" (the system error's) start from it
// and change the title and size.
[[nodiscard]] platform::webview::WindowSpec popup_window(std::string label, std::string url);

// Longest page address a window is given with the outcome inside it; longer
// outcomes are held and fetched by the page.
inline constexpr std::size_t kMaxPopupAddressBytes = 4096;

// "popup.html?req_id=" + P(prompt id) + "&outcome=" + P(base64(outcome JSON)).
[[nodiscard]] std::string popup_address(std::string_view prompt_id, std::string_view outcome_json);

// The flow identifier made fit for window labels and event names: characters
// other than letters, digits, "-", "_", ":" and "/" become "_", and it is cut
// at 128 bytes.
[[nodiscard]] std::string sanitize_flow_id(std::string_view flow_id);

struct DecisionPopupOptions {
  platform::webview::AppHandle app{nullptr};
  runtime::Runtime* runtime = nullptr;     // required: window creation runs on its blocking pool
  runtime::WaitTimer* timer = nullptr;     // null: the steady clock
  const platform::Clock* clock = nullptr;  // prompt ids and preview flows; null: the system clock
  LogSink log = application_log();
  std::chrono::milliseconds answer_wait{25000};
};

class DecisionPopups {
 public:
  explicit DecisionPopups(DecisionPopupOptions options);
  DecisionPopups(const DecisionPopups&) = delete;
  DecisionPopups& operator=(const DecisionPopups&) = delete;

  // Shows the pop-up for `outcome` and returns the answer; never fails. The
  // window, the listener and any held outcome are gone when it returns.
  [[nodiscard]] asio::awaitable<std::string> prompt_user_action(std::string flow_id, AnalysisOutcome outcome);

  // The command: reads {"outcome": ...} and returns the answer, or the
  // invalid-argument text without opening a window.
  [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> open_preview_window(
      nlohmann::json args);

  // The held outcome's JSON text for the pop-up window `window_label`, or an
  // error text when that window holds none.
  [[nodiscard]] std::expected<std::string, std::string> held_outcome(std::string_view window_label) const;

 private:
  [[nodiscard]] std::string next_prompt_id(std::string_view flow_id);

  DecisionPopupOptions options_;
  runtime::SteadyWaitTimer steady_;
  mutable common::Mutex mutex_;
  std::map<std::string, std::string, std::less<>> held_
      TAVISCOR_GUARDED_BY(mutex_);  // window label -> outcome JSON
  std::int64_t last_nanos_ TAVISCOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace taviscor::desktop::pipeline_host
