/*
 * Drives one page's protocol with JSON frames and compares the replies it sends, covering
 * listeners, operations, commands and events. Frames go in through handle_text and replies land in
 * the recording channel at once, except for commands: these run on the core's loop thread, and
 * their answers wait in a queue until the test calls run_posted. The test thread thus stands in
 * for the page's thread and is the one that touches the page and its channel. The queue is the
 * state shared between threads and is guarded by the mutex.
 */
#include "webview/page_protocol.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/platform/webview/permissions.hpp"

namespace taviscor::platform::webview {
namespace {

using json = nlohmann::json;

// A result as the store writes it: member order and number forms that a
// parse and a second write would change.
constexpr const char* kViewText = R"({"z":1,"a":1E2,"s":"\u00e9"})";

// The socket side of one page: what the protocol sent, whether it closed.
class RecordingChannel final : public PageChannel {
 public:
  void send(PageFrame frame) override {
    // Grows with what is sent and never shrinks: clearing `frames` in a test does not give the
    // room back.
    queued += frame.size();
    frames.push_back(std::move(frame));
  }
  void close(std::string reason) override { closed_with = std::move(reason); }
  bool closed() const override { return closed_with.has_value(); }
  std::size_t room() const override { return limit - queued; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.text());
    return out;
  }

  // 32 MiB, the budget against which an event's total size is measured in the overfill test.
  std::size_t limit = 32u << 20;
  std::size_t queued = 0;
  std::vector<PageFrame> frames;
  std::optional<std::string> closed_with;
};

// An application core with its main loop on a thread of its own, one page of
// window "main", and the page's thread played by the test: posted work waits
// in `posted` until the test runs it.
class PageProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppContext context;
    context.product_name = "Protocol Test";
    context.identifier = "com.taviscor.protocol-test";
    context.permissions = main_capability();
    context.host.enabled = false;
    context.paths.root = ::testing::TempDir();
    core_ = std::make_shared<AppCore>(
        std::move(context),
        [](const AppHandle&, CommandCall& call) {
          if (call.name == "view") {
            call.resolver.resolve_json_text({kViewText});
            return true;
          }
          // Returning false means the command is unknown, which the page sees as "command nope not
          // found".
          if (call.name != "echo") return false;
          call.resolver.resolve(call.args);
          return true;
        },
        nullptr);
    WindowSpec main;
    main.label = "main";
    // The is_visible case and the closed-page test both rely on the window starting hidden.
    main.visible = false;
    ASSERT_TRUE(core_->create_window(main).has_value());
    // The thread holds its own shared pointer, so the core outlives the loop whatever the fixture
    // does.
    loop_ = std::thread([core = core_] { (void)core->run(nullptr); });
    // Work is stored rather than run here, because the caller may be on the loop thread while the
    // page belongs to the test's thread.
    page_.emplace(core_->context(), core_, "main", channel_, [this](std::function<void(PageProtocol&)> work) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
      cv_.notify_all();
    });
  }

  void TearDown() override {
    // The order matters: exit makes run return, join waits for that, and only then is the core
    // shut down, with no loop left using it.
    core_->exit(0);
    loop_.join();
    core_->shutdown();
  }

  // Runs the next work posted to the page's thread.
  void run_posted() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !posted_.empty(); });
    auto work = std::move(posted_.front());
    posted_.pop_front();
    // Released before the work runs, so that the work may post more without deadlocking on the
    // mutex.
    lock.unlock();
    work(*page_);
  }

  std::string last() const { return channel_.frames.empty() ? std::string() : channel_.frames.back().text(); }

  std::shared_ptr<AppCore> core_;
  std::thread loop_;
  RecordingChannel channel_;
  std::optional<PageProtocol> page_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(PageProtocol&)>> posted_;
};

TEST_F(PageProtocolTest, EachFrameGetsItsReply) {
  // The rows run in order on one page: the second removes listener 1, which the first created. A
  // frame whose id cannot be used, such as -1, or that does not parse is answered with a null id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": 1, "op": "listen", "event": "a:b"})", R"({"id":1,"ok":true,"value":1})"},
      {R"({"id": 2, "op": "unlisten", "listener": 1})", R"({"id":2,"ok":true,"value":null})"},
      {R"({"id": 3, "op": "listen", "event": "no spaces"})",
       R"({"id":3,"ok":false,"error":"invalid event name"})"},
      {R"({"id": 4, "op": "operation", "name": "app:name"})",
       R"({"id":4,"ok":true,"value":"Protocol Test"})"},
      {R"({"id": 5, "op": "operation", "name": "window:is_visible", "args": {}})",
       R"({"id":5,"ok":true,"value":false})"},
      {R"({"id": 6, "op": "operation", "name": "app:name", "args": []})",
       R"({"id":6,"ok":false,"error":"operation arguments must be an object"})"},
      {R"({"id": 7, "op": "dance"})", R"({"id":7,"ok":false,"error":"unknown op"})"},
      {R"({"id": 8, "op": "invoke", "cmd": ""})", R"({"id":8,"ok":false,"error":"invalid command name"})"},
      {R"({"id": 9, "op": "invoke", "cmd": "echo", "args": 3})",
       R"({"id":9,"ok":false,"error":"command echo: arguments must be a JSON object"})"},
      {R"({"id": 10, "op": "emit", "event": "block-decision://x", "payload": 1})",
       R"({"id":10,"ok":false,"error":"window main may not emit block-decision://x"})"},
      {R"({"id": -1, "op": "listen"})",
       R"({"id":null,"ok":false,"error":"malformed message: expected an object with \"id\" and \"op\""})"},
      {R"({"id": 1, "id": 2})",
       R"({"id":null,"ok":false,"error":"malformed message: duplicate object key"})"},
      {"[", R"({"id":null,"ok":false,"error":"malformed message: malformed document at byte 2"})"},
  };
  for (const auto& [frame, reply] : cases) {
    page_->handle_text(frame);
    EXPECT_EQ(last(), reply) << frame;
  }
  page_->handle_binary();
  EXPECT_EQ(last(), R"({"id":null,"ok":false,"error":"only text messages are accepted"})");
  // One reply per frame, the binary one included, and no bad frame closes the page.
  EXPECT_EQ(channel_.frames.size(), std::size(cases) + 1);
  EXPECT_FALSE(channel_.closed());
}

TEST_F(PageProtocolTest, CommandAnswersArriveOnThePagesThread) {
  page_->handle_text(R"({"id": 41, "op": "invoke", "cmd": "echo", "args": {"z": 1, "a": [true]}})");
  page_->handle_text(R"({"id": 42, "op": "invoke", "cmd": "nope"})");
  // This holds even if the loop has already finished both commands, since the answers wait in
  // `posted_` until run_posted.
  EXPECT_TRUE(channel_.frames.empty()) << "nothing is answered before the loop has run the command";
  run_posted();
  run_posted();
  // The echoed members come back sorted, "a" before "z", because the arguments went through a
  // parse and a second write.
  EXPECT_EQ(channel_.texts(),
            (std::vector<std::string>{R"({"id":41,"ok":true,"value":{"a":[true],"z":1}})",
                                      R"({"id":42,"ok":false,"error":"command nope not found"})"}));
}

// A result given as JSON text reaches the page byte for byte; a resolver
// of the application's own side, which takes only values, gets it parsed.
TEST_F(PageProtocolTest, JsonTextResultsAreHandedThroughAsTheyAre) {
  page_->handle_text(R"({"id": 43, "op": "invoke", "cmd": "view"})");
  run_posted();
  EXPECT_EQ(last(), std::string(R"({"id":43,"ok":true,"value":)") + kViewText + "}");

  std::optional<std::pair<bool, nlohmann::ordered_json>> got;
  Resolver values([&](bool ok, nlohmann::ordered_json value) { got.emplace(ok, std::move(value)); });
  values.resolve_json_text({kViewText});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first);
  EXPECT_EQ(got->second.dump(), R"({"z":1,"a":100.0,"s":"é"})");
  got.reset();
  Resolver broken([&](bool ok, nlohmann::ordered_json value) { got.emplace(ok, std::move(value)); });
  // Text that does not parse still gets an answer, as a failure, so the receiver is not left
  // waiting.
  broken.resolve_json_text({"{"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
}

TEST_F(PageProtocolTest, AnEventReachesEachListenerWithOnePayloadText) {
  for (int i = 0; i < 3; ++i) page_->handle_text(R"({"id": 1, "op": "listen", "event": "news"})");
  // Takes listener number 4 on another event, so it must not add a fourth frame below.
  page_->handle_text(R"({"id": 1, "op": "listen", "event": "other"})");
  channel_.frames.clear();
  nlohmann::ordered_json payload = {{"z", "é"}, {"a", 1}};
  page_->deliver(prepare_event(Event{"news", payload, "block-alert-1"}));
  ASSERT_EQ(channel_.frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        channel_.frames[i].text(),
        fmt::format(
            R"({{"op":"event","listener":{},"event":"news","payload":{{"z":"é","a":1}},"source":"block-alert-1"}})",
            i + 1));
    // Compares addresses, not contents: the frames share a single payload instead of copying it
    // per listener.
    EXPECT_EQ(channel_.frames[i].payload.get(), channel_.frames[0].payload.get())
        << "one payload text for all";
    EXPECT_TRUE(common::parse_strict_json(channel_.frames[i].text()).has_value());
  }
  // A missing source is written as null rather than left out, and so is a null payload.
  page_->deliver(prepare_event(Event{"news", nullptr, std::nullopt}));
  EXPECT_TRUE(last().ends_with(R"("payload":null,"source":null})")) << last();
}

TEST_F(PageProtocolTest, AnEventThatWouldOverfillThePageDropsItBeforeAnyFrameIsMade) {
  for (std::size_t i = 0; i < PageProtocol::kMaxListeners; ++i) {
    page_->handle_text(R"({"id": 1, "op": "listen", "event": "big"})");
  }
  EXPECT_EQ(last(), R"({"id":1,"ok":true,"value":1024})");
  // The limit is 1024 listeners, so the 1025th is refused with an error while the page stays open.
  page_->handle_text(R"({"id": 1, "op": "listen", "event": "big"})");
  EXPECT_EQ(last(), R"({"id":1,"ok":false,"error":"too many listeners"})");
  channel_.frames.clear();
  // 1024 listeners of a 900 KB payload: 900 MB of frames that would never fit.
  page_->deliver(prepare_event(Event{"big", std::string(900 * 1024, 'x'), std::nullopt}));
  // A payload of 921600 bytes fits about 36 times into 32 MiB, so the total for 1024 listeners has
  // to be worked out first. No listener gets the event, not even the first 36.
  EXPECT_EQ(channel_.closed_with, "the page does not keep up");
  EXPECT_TRUE(channel_.frames.empty());
}

TEST_F(PageProtocolTest, AClosedPageGetsNoFramesAndCausesNothing) {
  page_->handle_text(R"({"id": 1, "op": "listen", "event": "news"})");
  channel_.frames.clear();
  channel_.close("window closed");
  // The listener is still registered, so it is the closed channel that holds the event back.
  page_->deliver(prepare_event(Event{"news", 1, std::nullopt}));
  page_->handle_text(R"({"id": 2, "op": "operation", "name": "window:show"})");
  EXPECT_TRUE(channel_.frames.empty());
  EXPECT_FALSE(core_->window_record("main")->visible) << "a closed page's frames are not acted on";
}

}  // namespace
}  // namespace taviscor::platform::webview
