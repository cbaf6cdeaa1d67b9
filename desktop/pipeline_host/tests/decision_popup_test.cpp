/*
 * Runs the pop-ups in an application without pages, on a manual clock and timer, so window labels
 * and the 25-second wait come out exact. A test starts a prompt on the runtime, waits until the
 * timer has a waiter, moves the time by hand and takes the answer from a future. Window records
 * and captured log lines show what happened on the side. The helpers that build the pop-up's
 * address are checked separately, without the application.
 */
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/webview/permissions.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::desktop::pipeline_host {
namespace {
namespace fs = std::filesystem;
namespace webview = platform::webview;
using ::testing::HasSubstr;

TEST(PopupAddressTest, CarriesTheOutcomeAsPercentEncodedBase64) {
  // "\xfb\xef\xff" is "++//" in base64, one byte more needs padding.
  EXPECT_EQ(common::base64_encode("\xfb\xef\xbe\xff"), "++++/w==");
  EXPECT_EQ(common::base64_encode(""), "");
  EXPECT_EQ(common::base64_encode("ab"), "YWI=");
  // The base64 signs +, / and = each have a meaning in an address, and a bare + may be read as a
  // blank, so they become %2B, %2F and %3D.
  EXPECT_EQ(popup_address("req-1_a.b~c", "\xfb\xef\xbe\xff"),
            "popup.html?req_id=req-1_a.b~c&outcome=%2B%2B%2B%2B%2Fw%3D%3D");
  EXPECT_EQ(common::percent_encode("a b/é"), "a%20b%2F%C3%A9");
  // Replacement works on bytes: the two UTF-8 bytes of ü give two underscores, while slash and
  // colon stay.
  EXPECT_EQ(sanitize_flow_id("req 1/ü:x"), "req_1/__:x");
  // Long ids are cut at 128 bytes.
  EXPECT_EQ(sanitize_flow_id(std::string(300, 'a')).size(), 128U);
}

// An application without a page host (window records only), its loop on a
// thread of its own, and the pop-ups on a manual timer and clock.
class PopupTest : public ::testing::Test {
 protected:
  // The fixed clock reading, 1,700,000,000 seconds, appears in nanoseconds at the end of the
  // labels and ids expected below.
  PopupTest() : clock_(platform::TimePoint(std::chrono::seconds(1'700'000'000))) {
    std::string pattern = (fs::temp_directory_path() / "decision-popup-XXXXXX").string();
    root_ = taviscor::testing::make_unique_dir(pattern);
    webview::AppContext context;
    context.product_name = "Test";
    context.version = "1.0.0";
    context.identifier = "com.taviscor.popup-unit";
    context.permissions = webview::main_capability();
    context.host.enabled = false;
    context.paths.root = root_;
    auto built = webview::Builder().build(std::move(context));
    EXPECT_TRUE(built) << built.error().message;
    app_.emplace(std::move(*built));
    // The constructor waits for the loop's ready event before it makes the pop-ups, so no test
    // starts against an application that is still coming up. The wait also keeps the local promise
    // alive until the loop has set it.
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, &ready] {
      (void)app_->run([&ready](const webview::AppHandle&, webview::RunEvent& event) {
        if (event.kind == webview::RunEventKind::ready) ready.set_value();
        if (event.kind == webview::RunEventKind::exit_requested) event.prevent_exit();
      });
    });
    started.wait();
    DecisionPopupOptions options;
    options.app = app_->handle();
    options.runtime = &runtime_;
    options.timer = &timer_;
    options.clock = &clock_;
    options.log = [this](LogLevel level, bool, std::string_view line) {
      // Lines arrive from runtime threads while the test thread reads them, so both sides take the
      // lock.
      common::MutexLock lock(mutex_);
      lines_.push_back((level == LogLevel::error ? "ERROR " : "INFO ") + std::string(line));
    };
    popups_.emplace(std::move(options));
  }
  // The loop thread uses the application and must be joined before the members go; destroying a
  // thread that is still joinable ends the process.
  ~PopupTest() override {
    app_->handle().exit(0);
    loop_.join();
    fs::remove_all(root_);
  }

  std::future<std::string> prompt(std::string flow) {
    AnalysisOutcome outcome{
        Verdict::block, "text", {ReasonDetail::injection("Blocked by Classifier: pi")}, 0.99F};
    // The prompt runs on the runtime's workers, leaving the test thread free to move the timer
    // while the answer is pending.
    return asio::co_spawn(runtime_.executor(),
                          popups_->prompt_user_action(std::move(flow), std::move(outcome)), asio::use_future);
  }
  std::vector<std::string> popup_labels() {
    std::vector<std::string> out;
    for (const auto& w : app_->handle().windows()) {
      if (w.label.starts_with(kPopupWindowPrefix)) out.push_back(w.label);
    }
    return out;
  }
  std::vector<std::string> lines() {
    common::MutexLock lock(mutex_);
    return lines_;
  }

  fs::path root_;
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  runtime::ManualWaitTimer timer_;
  platform::ManualClock clock_;
  std::optional<webview::App> app_;
  std::thread loop_;
  // Declared after the runtime, timer, clock and application it uses: members are destroyed in
  // reverse order, so the pop-ups go first.
  std::optional<DecisionPopups> popups_;
  common::Mutex mutex_;
  std::vector<std::string> lines_ TAVISCOR_GUARDED_BY(mutex_);
};

TEST_F(PopupTest, NoAnswerBlocksAfterTheWaitAndTheWindowGoes) {
  auto answer = prompt("req-7");
  while (timer_.waiting() == 0) std::this_thread::yield();
  // The label is the prefix, the flow and the clock reading. The address carries the same id
  // without the prefix.
  ASSERT_EQ(popup_labels(), std::vector<std::string>{"block-alert-req-7-1700000000000000000"});
  const auto record = app_->handle().get_window(popup_labels()[0])->record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "Taviscor Alert");
  EXPECT_FALSE(record->visible);
  EXPECT_FALSE(record->decorations);
  EXPECT_TRUE(record->always_on_top);
  EXPECT_THAT(record->url, ::testing::StartsWith("popup.html?req_id=req-7-1700000000000000000&outcome="));

  // An event without a window behind it is not the pop-up's answer.
  ASSERT_TRUE(app_->handle().emit("block-decision://req-7-1700000000000000000", "ignore"));
  // Tests both sides of the limit: at 24,999 ms the prompt is still open, and one more millisecond
  // makes 25,000 and blocks.
  timer_.advance(std::chrono::milliseconds(24'999));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  timer_.advance(std::chrono::milliseconds(1));
  // Taking the answer waits for the coroutine to finish, so the window list read next is already
  // settled.
  EXPECT_EQ(answer.get(), "block");
  EXPECT_TRUE(popup_labels().empty());
  EXPECT_THAT(lines(), ::testing::Contains(
                           "INFO Prompting user action for flow req-7 (Reason: Blocked by Classifier: pi)"));
}

TEST_F(PopupTest, AWindowThatCannotBeCreatedBlocksAtOnce) {
  // Same clock reading, same flow: the first pop-up's label is taken by a
  // window made beforehand.
  webview::WindowSpec taken;
  taken.label = "block-alert-req-8-1700000000000000000";
  ASSERT_TRUE(app_->handle().create_window(taken));
  // The answer arrives without any move of the timer, so a failed window must not lead into the
  // wait. The window made beforehand stays, and no waiter is left behind.
  EXPECT_EQ(prompt("req-8").get(), "block");
  EXPECT_EQ(popup_labels(), std::vector<std::string>{taken.label});
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("ERROR Failed to build popup window for req-8: ")));
  EXPECT_EQ(timer_.waiting(), 0U);
}

// The preview command's outcome comes from a page: a verdict outside the two
// is refused with its text, and no window opens for it.
TEST_F(PopupTest, ThePreviewRefusesAnUnknownVerdict) {
  const nlohmann::json args = {
      {"outcome", {{"verdict", "alow"}, {"reasons", nlohmann::json::array()}, {"score", 1}}}};
  auto answer =
      asio::co_spawn(runtime_.executor(), popups_->open_preview_window(args), asio::use_future).get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      "command open_preview_window: argument outcome is invalid: unknown variant `alow`, expected `allow` or "
      "`block`");
  EXPECT_TRUE(popup_labels().empty());
}

TEST_F(PopupTest, PromptIdsStayApartForOneFlowAtOneInstant) {
  auto first = prompt("same");
  auto second = prompt("same");
  while (timer_.waiting() < 2) std::this_thread::yield();
  auto labels = popup_labels();
  // The two prompts may run on different workers, so either can take the plain clock reading; the
  // other gets the next number, ending in 1. Sorting removes that chance from the comparison.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"block-alert-same-1700000000000000000",
                                              "block-alert-same-1700000000000000001"}));
  // Both waits must be registered before this single move of 25 seconds, which then ends them
  // together.
  timer_.advance(std::chrono::seconds(25));
  EXPECT_EQ(first.get(), "block");
  EXPECT_EQ(second.get(), "block");
}

}  // namespace
}  // namespace taviscor::desktop::pipeline_host
