#include "taviscor/desktop/policy_control/policy_control_server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "policy_store_fixture.hpp"
#include "taviscor/desktop/policy_control/snapshot_frame.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/testing/eventually.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::desktop::policy_control {
namespace {

using namespace std::chrono_literals;

// One subscriber's end of the socket, reading whole frames.
struct Client {
  std::unique_ptr<platform::UnixStream> stream;
  protocol::FrameDecoder frames{64u * 1024 * 1024};

  // The next frame's payload; none when the stream ends (or stays silent
  // for 20 s).
  std::optional<std::string> next() {
    std::vector<char> chunk(64 * 1024);
    while (true) {
      auto frame = frames.next();
      if (frame && *frame) return **frame;
      auto got = stream->read_some(chunk);
      if (!got || *got == 0) return std::nullopt;
      frames.feed(std::string_view(chunk.data(), *got));
    }
  }
  bool send(std::string_view bytes) { return stream->write_all(bytes).has_value(); }
};

class PolicyControlServerTest : public testing::PolicyStoreFixture {
 protected:
  void SetUp() override {
    PolicyStoreFixture::SetUp();
    runtime_ = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  }
  void TearDown() override {
    if (control_) control_->stop();
    runtime_->shutdown();
    control_.reset();
    PolicyStoreFixture::TearDown();
  }

  void start(std::optional<std::uint32_t> expected_uid = std::nullopt, bool with_store = true,
             const std::function<void(PolicyControlOptions&)>& adjust = {}) {
    PolicyControlOptions options{
        .runtime = runtime_.get(),
        .env = &platform::default_env(),
        .log =
            [this](observability::LogLevel level, std::string_view line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(std::string(level == observability::LogLevel::error ? "ERROR " : "INFO ") +
                               std::string(line));
              changed_.notify_all();
            },
        .expected_uid = expected_uid};
    if (adjust) adjust(options);
    control_ = std::make_unique<PolicyControl>(std::move(options));
    if (with_store) control_->set_store(*store_);
    ASSERT_TRUE(control_->start(socket()).has_value());
  }

  std::filesystem::path socket() const { return dir_.path() / "policy_control.sock"; }

  Client connect() {
    auto stream = platform::default_env().connect_unix(socket());
    EXPECT_TRUE(stream.has_value());
    (void)(*stream)->set_timeout(20s);
    return Client{std::move(*stream)};
  }

  // Waits until `count` lines contain `needle`.
  bool logged(std::string_view needle, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_locked(needle) >= count; });
  }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return count_locked(needle);
  }
  std::size_t count_locked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

  std::string current_frame() { return **build_policy_engine_snapshot_frame(store_); }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<PolicyControl> control_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST_F(PolicyControlServerTest, SubscribersGetTheCurrentFrameAtOnceAndEveryBroadcast) {
  start();
  EXPECT_TRUE(logged("INFO [PolicyControl] Listening on " + socket().string()));
  EXPECT_EQ(std::filesystem::status(socket()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Client first = connect();
  EXPECT_EQ(first.next(), current_frame());
  Client second = connect();
  EXPECT_EQ(second.next(), current_frame());
  EXPECT_TRUE(logged("INFO [PolicyControl] Client subscribed subscribers=2"));

  registry("R1", "host", "example.com");
  rule("01RULE", "01default000000000000000000", 0, "block", R"({"registry_key":"example.com"})");
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  const std::string changed = current_frame();
  EXPECT_EQ(first.next(), changed);
  EXPECT_EQ(second.next(), changed);
  EXPECT_EQ(count("INFO [PolicyControl] Broadcast policy_engine_snapshot bytes=" +
                  std::to_string(changed.size()) + " subscribers_before=2 delivered=2 subscribers_after=2"),
            1u);
}

TEST_F(PolicyControlServerTest, APeerOfAnotherUserIsClosedAndTheServerGoesOn) {
  const std::uint32_t own = platform::real_user_id();
  start(own + 1);
  for (int i = 0; i < 2; ++i) {
    Client stranger = connect();
    EXPECT_EQ(stranger.next(), std::nullopt);
  }
  EXPECT_TRUE(logged("ERROR [PolicyControl] Rejected connection from uid=" + std::to_string(own) +
                         " (expected " + std::to_string(own + 1) + ")",
                     2));
  EXPECT_EQ(control_->subscriber_count(), 0u);
}

TEST_F(PolicyControlServerTest, BeforeTheStoreIsSetASubscriberWaitsForTheFirstBroadcast) {
  start(std::nullopt, /*with_store=*/false);
  Client early = connect();
  ASSERT_TRUE(logged("Client subscribed subscribers=1"));
  ASSERT_TRUE(
      control_->broadcast_policy_engine_snapshot().has_value());  // nothing to build from: no frame, no line
  EXPECT_EQ(count("Broadcast"), 0u);
  control_->set_store(*store_);
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_EQ(early.next(), current_frame());
}

TEST_F(PolicyControlServerTest, WhatASidecarSendsIsDroppedAndAnOversizedFrameEndsTheConnection) {
  start();
  Client client = connect();
  ASSERT_TRUE(client.next().has_value());
  // Exactly the limit, not MessagePack: read and dropped without a word.
  ASSERT_TRUE(client.send(protocol::encode_frame(std::string(1048576, '\xc1'))));
  ASSERT_TRUE(client.send(protocol::frame_header(2000000)));
  EXPECT_TRUE(logged("ERROR [PolicyControl] Client error: Payload too large: 2000000 bytes"));
  EXPECT_EQ(count("Client error"), 1u);
  // The connection is closed at once; the next broadcast drops the subscriber.
  EXPECT_EQ(client.next(), std::nullopt);
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_TRUE(logged("subscribers_before=1 delivered=0 subscribers_after=0"));
}

// Peers whose reads fail, by an oversized frame or by leaving inside a
// frame, give their descriptors back at once, with no policy change to
// wait for.
// The sockets this process holds open (the store may open more files meanwhile).
std::vector<std::string> open_sockets() {
  std::vector<std::string> sockets;
  for (const auto& open : ::taviscor::testing::open_descriptors(::taviscor::testing::current_process_id())) {
    if (open.target.starts_with("socket:")) sockets.push_back(std::to_string(open.fd) + "=" + open.target);
  }
  return sockets;
}

TEST_F(PolicyControlServerTest, PeersWhoseReadsFailReleaseTheirDescriptors) {
  start();
  // One subscriber first, so the store's connections are open before counting.
  Client stays = connect();
  ASSERT_EQ(stays.next(), current_frame());
  const std::size_t baseline = open_sockets().size();
  constexpr int kPeers = 200;
  for (int i = 0; i < kPeers; ++i) {
    Client peer = connect();
    if (i % 2 == 0) {
      ASSERT_TRUE(peer.next().has_value());
      ASSERT_TRUE(peer.send(protocol::frame_header(2000000)));
    } else {
      ASSERT_TRUE(peer.send(protocol::frame_header(10) + "abc"));  // then gone
    }
  }
  ASSERT_TRUE(logged("Client error", kPeers));
  EXPECT_TRUE(::taviscor::testing::eventually([&] { return open_sockets().size() <= baseline; }))
      << open_sockets().size() << " sockets open, " << baseline << " before";
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_EQ(stays.next(), current_frame());
}

// Peers that announce a frame of the largest size, send all of it but its
// last byte and stall held it and their connection for ever, however many
// they were. Now together they hold no more than the socket's budget,
// another subscriber is served meanwhile, and each stalled frame's
// connection is closed at its time limit.
TEST_F(PolicyControlServerTest, StalledPartialFramesAreBoundedInMemoryAndTime) {
  start(std::nullopt, true, [](PolicyControlOptions& options) {
    options.frame_time_limit = 2s;
    options.frame_budget_bytes = 256u * 1024;
  });
  Client steady = connect();
  ASSERT_EQ(steady.next(), current_frame());
  const std::size_t budget = control_->frame_budget().limit();

  constexpr int kHolders = 8;
  // The budget stops the server reading long before the end, so each write
  // stalls until its connection is closed, and only then fails.
  const std::string stalled = protocol::frame_header(protocol::kPolicyControlFrameLimit) +
                              std::string(protocol::kPolicyControlFrameLimit - 1, '\xc1');
  std::atomic<int> closed{0};
  std::vector<std::jthread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      auto stream = platform::default_env().connect_unix(socket());
      if (!stream) return;
      (void)(*stream)->set_timeout(30s);
      if (!(*stream)->write_all(stalled)) ++closed;
    });
  }
  EXPECT_TRUE(::taviscor::testing::eventually([&] { return control_->frame_budget().held() >= budget / 2; }))
      << control_->frame_budget().held() << " bytes held of " << budget;
  EXPECT_LE(control_->frame_budget().held(), budget);

  // Meanwhile a peer's small frame is read (the oversized one after it is
  // noticed), and a broadcast reaches the steady subscriber.
  Client probe = connect();
  ASSERT_TRUE(probe.send(protocol::encode_frame("\x90") + protocol::frame_header(2000000)));
  EXPECT_TRUE(logged("ERROR [PolicyControl] Client error: Payload too large: 2000000 bytes"));
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_EQ(steady.next(), current_frame());
  EXPECT_LE(control_->frame_budget().held(), budget);

  for (auto& holder : holders) holder.join();
  EXPECT_EQ(closed.load(), kHolders);
  EXPECT_TRUE(logged("ERROR [PolicyControl] Client error: frame not completed within 2000 ms", kHolders));
  EXPECT_TRUE(::taviscor::testing::eventually([&] { return control_->frame_budget().held() == 0; }));
  // The stalled subscribers are gone; the steady one stayed through it all.
  EXPECT_TRUE(::taviscor::testing::eventually(
      [&] { return control_->broadcast_policy_engine_snapshot() && count("subscribers_after=1") > 0; }));
  EXPECT_EQ(steady.next(), current_frame());
}

TEST_F(PolicyControlServerTest, AClosedSubscriberIsDroppedByTheNextBroadcast) {
  start();
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_TRUE(logged("bytes=1199 subscribers_before=0 delivered=0 subscribers_after=0"));
  {
    Client gone = connect();
    ASSERT_TRUE(gone.next().has_value());
  }
  Client stays = connect();
  ASSERT_TRUE(stays.next().has_value());
  // The closed one is noticed by its reader; the broadcast then removes it.
  ASSERT_TRUE(logged("Client subscribed subscribers=2"));
  for (int i = 0;
       i < 200 && control_->broadcast_policy_engine_snapshot() && count("subscribers_after=1") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count("subscribers_before=2 delivered=1 subscribers_after=1"), 1u);
  EXPECT_EQ(count("Client error"), 0u);
}

TEST_F(PolicyControlServerTest, AnUnbuildablePolicyIsNotSentAndANewSubscriberIsClosed) {
  start();
  Client client = connect();
  const auto before = client.next();
  ASSERT_TRUE(before.has_value());
  registry("R1", "host", "example.com");
  policy_set("OTHER", 1, true);
  rule("01A", "01default000000000000000000", 0, "block", R"({"registry_key":"example.com"})");
  rule("01B", "OTHER", 0, "allow", R"({"registry_key":"example.com"})");
  auto sent = control_->broadcast_policy_engine_snapshot();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "policy engine snapshot build failed");

  Client late = connect();
  EXPECT_EQ(late.next(), std::nullopt);
  EXPECT_TRUE(logged("ERROR [PolicyControl] Client error: policy engine snapshot build failed"));
  // The first subscriber kept its policy and gets the repaired one next.
  sql("DELETE FROM policy_rules WHERE id = '01B'");
  ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  EXPECT_EQ(client.next(), current_frame());
}

TEST_F(PolicyControlServerTest, ASubscriberThatDoesNotReadKeepsOnlyTheNewestFrameWaiting) {
  // About 100 KB per frame, so the socket's buffer holds only a few.
  registry("R1", "host", "example.com");
  for (int i = 0; i < 800; ++i) {
    rule("01R" + std::to_string(10000 + i), "01default000000000000000000", 0, "block",
         R"({"request_kind":"plain_network_request","host":"h)" + std::to_string(i) + R"(.example.com"})");
  }
  start();
  Client stuck = connect();
  ASSERT_TRUE(logged("Client subscribed subscribers=1"));
  constexpr int kBroadcasts = 40;
  for (int i = 0; i < kBroadcasts; ++i) {
    sql("UPDATE policy_defaults SET effect = '" + std::string(i % 2 ? "default_block" : "default_allow") +
        "', updated_at = " + std::to_string(i) + " WHERE request_kind = 'mcp_initialize'");
    ASSERT_TRUE(control_->broadcast_policy_engine_snapshot().has_value());
  }
  const std::string newest = current_frame();
  int received = 0;
  std::optional<std::string> frame;
  do {
    frame = stuck.next();
    ++received;
  } while (frame && *frame != newest);
  EXPECT_EQ(frame, newest);
  EXPECT_LT(received, kBroadcasts / 2) << "frames queued up behind a subscriber that did not read";
}

TEST_F(PolicyControlServerTest, ALeftoverFileAtThePathIsReplacedByTheSocket) {
  {
    std::ofstream(socket()) << "stale";
  }
  start();
  Client client = connect();
  EXPECT_TRUE(client.next().has_value());
}

}  // namespace
}  // namespace taviscor::desktop::policy_control
