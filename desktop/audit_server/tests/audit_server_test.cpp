#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/protocol/payload_envelope.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "taviscor/testing/eventually.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::desktop::audit_server {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The text is taken by value, so it lives in the coroutine's own frame: the caller's string may be
// gone by the time the result is awaited.
asio::awaitable<std::string> answer_with(std::string answer) { co_return answer; }

asio::awaitable<std::expected<ContentAnalysis, std::string>> analysed(ContentAnalysis analysis) {
  co_return analysis;
}

// The content analysis the audit server is handed, in place of the
// detection engine's: every space-separated word holding an "@" is a
// sensitive address that blocks the text; any other text is allowed.
ContentAnalysis flag_addresses(const std::string& text) {
  std::vector<core::Entity> addresses;
  for (std::size_t start = 0; start < text.size();) {
    // The last word has no space after it: find gives npos, which min brings down to the text's
    // size. Then start = end + 1 passes the size and ends the loop.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    // Two spaces in a row give an empty word, which holds no "@" and is skipped.
    if (const std::string word = text.substr(start, end - start); word.find('@') != std::string::npos) {
      addresses.push_back({.entity_group = "EMAIL", .score = 0.9F, .word = word, .start = start, .end = end});
    }
    start = end + 1;
  }
  if (addresses.empty()) return {.blocks = false};
  return {.blocks = true, .score = 0.9F, .sensitive_entities = std::move(addresses)};
}

// The audit server on a real socket and a real store file, under one
// temporary folder, with the analysis above.
class AuditServerTest : public ::testing::Test {
 protected:
  // The callbacks are set before the server starts, because the start itself already logs through
  // them.
  void SetUp() override {
    // The tests that stop the writer from running post one blocking task for each of these four
    // blocking threads. Raising the number here without raising theirs would leave a thread free
    // for the writer.
    runtime_ = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    const fs::path db = dir_ / "taviscor.db";
    auto connected = store::testing::open_migrated_store(db);
    ASSERT_TRUE(connected.has_value()) << connected.error().detail;
    auto services = std::make_shared<AuditServices>();
    services->runtime = runtime_.get();
    services->env = &platform::default_env();
    // Each blocking analysis asks the person, who answers `answer_`.
    services->analyze_content = [this](std::string text) {
      ContentAnalysis analysis = flag_addresses(text);
      // The answer is copied into the coroutine while the lock is held, so a test that changes
      // answer_ later does not affect a question already asked.
      analysis.ask_user = [this](std::string) {
        std::lock_guard lock(mutex_);
        ++asked_;
        return answer_with(answer_);
      };
      return analysed(std::move(analysis));
    };
    // A set modes_error_ wins over modes_, which lets a test make the modes unreadable without
    // touching them.
    services->detection_modes = [this]() -> config::DesktopResult<DetectionModes> {
      std::lock_guard lock(mutex_);
      if (modes_error_) return std::unexpected(config::DesktopError::unavailable(*modes_error_));
      return modes_;
    };
    services->rendezvous_secret = [this] {
      std::lock_guard lock(mutex_);
      return secret_;
    };
    services->store = std::move(*connected);
    services->production = false;
    // Every level other than error is written as "INFO ", so a search for "ERROR " finds exactly
    // the error lines.
    services->log = [this](observability::LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level == observability::LogLevel::error ? "ERROR " : "INFO ") +
                       std::string(line));
      changed_.notify_all();
    };
    // The success flag is ignored: persisted_ counts finished attempts, failed ones too. A test
    // that needs the row itself must also read the store or check that no error was logged.
    services->on_persisted = [this](bool) {
      std::lock_guard lock(mutex_);
      ++persisted_;
      changed_.notify_all();
    };
    // The fixture keeps the same object the server was given, and not as const, so a test can
    // change a field such as production or write_queue and later requests see it.
    services_ = services;
    server_ = start_audit_server(services, socket());
    ASSERT_TRUE(server_);
    // The listener is open once the start returns.
    EXPECT_TRUE(fs::exists(socket()));
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().front(), "INFO [AuditSocket] Listening on " + socket().string());
  }
  // The runtime is shut down while the whole fixture still exists. The callbacks use mutex_,
  // changed_ and lines_, which are declared after runtime_ and would otherwise be destroyed before
  // it.
  void TearDown() override { runtime_->shutdown(); }

  fs::path socket() const { return dir_ / "audit_ingest.sock"; }

  // The predicate runs with mutex_ held, so it must read lines_ and persisted_ directly. Calling
  // lines() inside it would lock the same mutex twice. The 20 seconds are only an upper bound: a
  // notification that makes the predicate true ends the wait at once.
  template <class P>
  bool wait_for(P ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), ready) || ready();
  }

  std::string envelope(const json& document) { return sealed(document.dump()); }
  // Takes raw text, so a test can also send content that is not JSON. It seals under the current
  // secret_, so a test that changes the secret must do so before it builds its request.
  std::string sealed(const std::string& text) {
    protocol::EnvelopeNonce nonce{};
    (void)platform::default_env().random_bytes(nonce);
    return *protocol::seal_envelope(text, protocol::derive_payload_key(secret_), nonce);
  }

  // Gives the frame's bytes without sending them, so that a test can join several requests into
  // one write.
  static std::string request_frame(const json& request) {
    return protocol::encode_frame(
        std::string(protocol::encode_message_value(nlohmann::ordered_json(request))));
  }

  // A blocking peer. The decoder belongs to the connection, because one read may bring more than
  // one reply and the rest must be kept for the next call.
  struct Client {
    std::unique_ptr<platform::UnixStream> stream;
    protocol::FrameDecoder frames{protocol::kAuditFrameLimit};
    std::optional<std::string> reply() {
      std::vector<char> chunk(4096);
      while (true) {
        // Frames already buffered are given out before the socket is read again. Otherwise a reply
        // that arrived together with the one before it would leave this call blocked on a quiet
        // socket.
        auto next = frames.next();
        if (next && *next) return **next;
        auto got = stream->read_some(chunk);
        // The end of the stream and a failed read both give no reply, which is how the tests
        // recognise a connection closed without an answer.
        if (!got || *got == 0) return std::nullopt;
        frames.feed(std::string_view(chunk.data(), *got));
      }
    }
  };
  Client connect() {
    auto stream = platform::default_env().connect_unix(socket());
    EXPECT_TRUE(stream.has_value());
    return Client{std::move(*stream)};
  }

  // Returns a copy, so a test can go through the lines without holding the lock that the log
  // callback needs.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Declared first and so destroyed last: the folder outlives the store, the server and the
  // runtime that use files in it. dir_ is initialised from it and has to follow it.
  taviscor::testing::TempDir temp_{"tv-audit"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AuditServices> services_;
  std::shared_ptr<AuditServer> server_;
  // Taken by the service callbacks around the fields below, since they can run on the runtime's
  // threads while a test changes or reads the same fields.
  std::mutex mutex_;
  // Notified when a line is logged or a write attempt ends, but not when asked_ changes, so
  // wait_for suits conditions on lines_ and persisted_.
  std::condition_variable changed_;
  DetectionModes modes_;
  std::optional<std::string> modes_error_;
  std::string secret_ = "s3cret";
  std::string answer_ = "block";
  int asked_ = 0;
  int persisted_ = 0;
  std::vector<std::string> lines_;
};

// A missing reply becomes null and an unreadable one a plain string, so neither can pass for a
// real answer in the comparisons that follow.
json decode_reply(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return protocol::decode_message_value(*bytes).value_or(json("undecodable"));
}

// The three requests go out in a single write before any reply is read, so the server has to split
// the frames itself and keep the replies in request order.
TEST_F(AuditServerTest, AllowBlockAndEncodeAreAnsweredInOrderAndStored) {
  answer_ = "encode";
  Client client = connect();
  const json metadata = {{"source_application", "Chat"}, {"destination_host", "api.example.com"}};
  std::string frames;
  frames += request_frame({{"req_id", "r-allow"},
                           {"metadata", metadata},
                           {"content", envelope({{"request_message", "what is the weather"}})}});
  frames += request_frame({{"req_id", "r-encode"},
                           {"metadata", metadata},
                           {"content", envelope({{"request_message", "mail jane@example.com please"}})}});
  frames += request_frame({{"req_id", "r-tool"},
                           {"stage", "request"},
                           {"content", envelope({{"audit_type", "tool"}, {"tool_call", "rm -rf"}})}});
  ASSERT_TRUE(client.stream->write_all(frames));

  // The decoded object sorts its keys, which makes the dump comparable as one string. user_allowed
  // is false although the verdict is allow: it tells that a person let the text through, and
  // nobody was asked here.
  const json allow = decode_reply(client.reply());
  EXPECT_EQ(
      allow.dump(),
      R"({"req_id":"r-allow","translated_content":null,"type":"audit_result","user_allowed":false,"verdict":"allow"})");
  // Kept as raw bytes because decoding would sort the keys and hide their order on the wire. The
  // eight bytes compared are one for the map header, one for the string header of length 6, and
  // the six letters of "req_id".
  const auto encoded_bytes = client.reply();
  ASSERT_TRUE(encoded_bytes);
  // The keys in their order, as bytes: map of 5, then "req_id".
  EXPECT_EQ(encoded_bytes->substr(0, 8), std::string("\x85\xa6req_id"));
  const json encoded = decode_reply(encoded_bytes);
  EXPECT_EQ(encoded["verdict"], "translate");
  EXPECT_EQ(encoded["user_allowed"], true);
  auto translated = protocol::open_envelope(encoded["translated_content"].get<std::string>(),
                                            protocol::derive_payload_key(secret_));
  ASSERT_TRUE(translated.has_value()) << translated.error();
  // The stored and returned text must have lost the address itself and hold a placeholder in its
  // place.
  EXPECT_EQ(translated->find("jane@example.com"), std::string::npos);
  EXPECT_NE(translated->find("<<PII:"), std::string::npos);
  EXPECT_EQ(decode_reply(client.reply())["verdict"], "allow");  // tool calls are not analysed

  // The replies may come before the writer has stored anything, so the store is read only after
  // three attempts have ended.
  ASSERT_TRUE(wait_for([&] { return persisted_ == 3; }));
  store::AuditRepo repo(*services_->store);
  auto detail = repo.get_audit_detail("r-encode");
  ASSERT_TRUE(detail.has_value() && detail->has_value());
  const auto& d = **detail;
  // The exchange names no trail, so its trail takes the audit's own id.
  EXPECT_EQ(d.audit.trail_id, "r-encode");
  EXPECT_EQ(d.result->action, "translate");
  EXPECT_EQ(d.result->threat_level, "high");
  EXPECT_EQ(d.content->input_text, "mail jane@example.com please");
  EXPECT_EQ(d.content->output_text, *translated);
  EXPECT_EQ(d.feedback->user_action, "user_encoded");
  EXPECT_TRUE(d.metrics->total_latency_ms.has_value());
  auto tool = repo.get_audit_detail("r-tool");
  ASSERT_TRUE(tool.has_value() && tool->has_value());
  EXPECT_EQ((*tool)->audit.audit_type, "tool");
  // The tool call is kept as JSON text, so the quotes around the string are part of what is
  // stored.
  EXPECT_EQ((*tool)->content->input_text, "\"rm -rf\"");
}

// Where a mode must decide without the person, the prepared answer is the opposite of the expected
// verdict: agent mode blocks although the answer is "allow", and monitor mode allows although it
// is "block". Had the person been asked, the verdict would be wrong.
TEST_F(AuditServerTest, DecisionPathsGiveTheirVerdicts) {
  struct Case {
    std::string name;
    DetectionModes modes;
    std::string answer;
    json request;
    std::string verdict;
    bool user_allowed;
  };
  const std::string sensitive = "mail jane@example.com please";
  std::vector<Case> cases = {
      {"user blocks",
       {},
       "block",
       {{"req_id", "a"}, {"content", envelope({{"request_message", sensitive}})}},
       "block",
       false},
      {"user allows",
       {},
       "allow",
       {{"req_id", "b"}, {"content", envelope({{"request_message", sensitive}})}},
       "allow",
       true},
      {"an answer outside the three blocks",
       {},
       "ignore",
       {{"req_id", "b2"}, {"content", envelope({{"request_message", sensitive}})}},
       "block",
       false},
      {"agent mode blocks silently",
       {.agent = true},
       "allow",
       {{"req_id", "c"}, {"content", envelope({{"request_message", sensitive}})}},
       "block",
       false},
      {"monitor mode allows",
       {.monitor = true},
       "block",
       {{"req_id", "d"}, {"content", envelope({{"request_message", sensitive}})}},
       "allow",
       false},
      {"sse batches are not analysed",
       {},
       "block",
       {{"req_id", "e"}, {"stage", "sse_batch"}, {"content", envelope({{"request_message", sensitive}})}},
       "allow",
       false},
      {"no content", {}, "block", {{"req_id", "f"}}, "allow", false},
      {"wrong tag",
       {},
       "block",
       {{"req_id", "g"},
        {"content", protocol::seal_envelope("x", protocol::derive_payload_key("other"), {}).value()}},
       "block",
       false},
      {"bad base64", {}, "block", {{"req_id", "h"}, {"content", "%%%"}}, "block", false},
  };
  Client client = connect();
  // All cases share one connection, so this also shows that a blocked or undecodable request
  // leaves it usable. The reply is read before the next case changes the modes and the answer, so
  // a change never meets a request in progress.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      modes_ = c.modes;
      answer_ = c.answer;
    }
    ASSERT_TRUE(client.stream->write_all(request_frame(c.request)));
    const json reply = decode_reply(client.reply());
    EXPECT_EQ(reply["verdict"], c.verdict) << c.name;
    EXPECT_EQ(reply["user_allowed"], c.user_allowed) << c.name;
    EXPECT_TRUE(reply["translated_content"].is_null()) << c.name;
  }
  const auto logged = lines();
  // The two are the case sealed under another secret and the one whose content is not base64.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.starts_with("ERROR Failed to decode/decrypt content: ");
                          }),
            2);
  EXPECT_EQ(asked_, 3);  // only the three plain requests asked the user
  EXPECT_THAT(logged, ::testing::Contains("ERROR Unknown user answer `ignore`: blocked"));
}

// An audit type outside the known ones used to be stored as a request. Now
// it is refused with its text: blocked, never analysed or stored. The
// document's type replaces the stage, and the batch stage is a request.
TEST_F(AuditServerTest, AnUnknownAuditTypeIsBlockedWithItsTextAndNotStored) {
  // "Tool" with a capital is refused, so the type is matched by its exact spelling. In
  // "t-override" the stage alone would be refused, but the type inside the document replaces it.
  const struct {
    json request;
    std::string verdict;
    std::optional<std::string> stored_type;  // none: refused
  } cases[] = {
      {{{"req_id", "t-doc"}, {"content", envelope({{"audit_type", "Tool"}, {"tool_call", "rm -rf"}})}},
       "block",
       std::nullopt},
      {{{"req_id", "t-stage"}, {"stage", "upload"}, {"content", sealed("plain words, not JSON")}},
       "block",
       std::nullopt},
      {{{"req_id", "t-override"},
        {"stage", "upload"},
        {"content", envelope({{"audit_type", "response"}, {"response_message", "the answer"}})}},
       "allow",
       "response"},
      {{{"req_id", "t-batch"}, {"stage", "sse_batch"}, {"content", envelope({{"request_message", "chunk"}})}},
       "allow",
       "request"},
  };
  Client client = connect();
  for (const auto& c : cases) {
    ASSERT_TRUE(client.stream->write_all(request_frame(c.request)));
    EXPECT_EQ(decode_reply(client.reply())["verdict"], c.verdict) << c.request["req_id"];
  }
  // Only two writes are expected: a refused request has no audit type, so no record is built for
  // it and it never reaches the queue.
  ASSERT_TRUE(wait_for([&] { return persisted_ == 2; }));
  store::AuditRepo repo(*services_->store);
  for (const auto& c : cases) {
    const std::string id = c.request["req_id"];
    auto detail = repo.get_audit_detail(id);
    ASSERT_TRUE(detail.has_value()) << id;
    // Checked in both directions: the accepted requests must have a row and the refused ones must
    // have none.
    ASSERT_EQ(detail->has_value(), c.stored_type.has_value()) << id;
    if (c.stored_type) EXPECT_EQ((*detail)->audit.audit_type, *c.stored_type);
  }
  const std::string expected = "`, expected one of `request`, `response`, `tool`, `mcp`, `a2a`, `sse_batch`";
  EXPECT_THAT(lines(),
              ::testing::IsSupersetOf(
                  {"ERROR Audit request refused, blocked: audit type: unknown variant `Tool" + expected,
                   "ERROR Audit request refused, blocked: audit type: unknown variant `upload" + expected}));
  EXPECT_EQ(asked_, 0);
}

TEST_F(AuditServerTest, RequestsWithoutAnIdAreStoredUnderIdsOfTheirOwn) {
  Client client = connect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.stream->write_all(
        request_frame({{"content", envelope({{"request_message", "hello there"}})}})));
    EXPECT_EQ(decode_reply(client.reply())["req_id"], "");
  }
  // Two ended attempts do not show that both succeeded, since failures are counted too. Had both
  // been stored under the same empty id, the second would show up as an insert error in the lines
  // checked next.
  ASSERT_TRUE(wait_for([&] { return persisted_ == 2; }));
  for (const auto& line : lines())
    EXPECT_FALSE(line.starts_with("ERROR Failed to insert activity log")) << line;
}

// The store writer fell behind the replies and its queue had no bound: memory
// grew, and a killed process lost every replied audit not yet written. Now a
// full queue holds the replies back until their audits are queued.
TEST_F(AuditServerTest, AFullWriteQueueHoldsRepliesBackUntilTheirAuditsAreQueued) {
  // Replaced before any client connects, because each request takes the queue from the services
  // when it is stored. Swapping it later would split the audits between two queues.
  services_->write_queue =
      std::make_shared<AuditWriteQueue>(AuditWriteLimits{.max_records = 3, .batch_records = 2});
  {
    std::lock_guard lock(mutex_);
    modes_.monitor = true;  // no analysis: replies need no blocking thread
  }
  // The writer runs on the blocking pool: hold every thread of it.
  std::promise<void> release;
  // A shared future, because four tasks wait for the same signal and a plain future can be waited
  // on through one owner only.
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) asio::post(runtime_->blocking_pool(), [released] { released.wait(); });

  // Each request needs a connection of its own: a sender held by the full queue does not read its
  // connection's next frame, so on one connection no more than one could ever wait.
  std::vector<Client> clients;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().stream->write_all(
        request_frame({{"req_id", "q" + std::to_string(i)},
                       {"content", envelope({{"request_message", "hello " + std::to_string(i)}})}})));
  }
  // Three queued (their replies out), four senders held with theirs.
  const auto& queue = *services_->write_queue;
  // The first three records fit (0, 1 and 2 are below the limit of 3). The fourth finds 3 and
  // waits, and so do the rest, since newcomers also wait while anyone is ahead of them.
  ASSERT_TRUE(
      taviscor::testing::eventually([&] { return queue.TEST_size() == 3 && queue.TEST_waiting() == 4; }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(persisted_, 0);
  }

  // The writer now takes two records, leaving one, and the release admits two waiting senders,
  // back to three. The seven audits are thus written in batches of 2, 2, 2 and 1, and the last
  // sender is admitted after the second batch.
  release.set_value();
  // Each client reads its own connection, so the list follows the order of the clients and says
  // nothing about which reply came first.
  std::vector<std::string> replied;
  for (Client& client : clients) replied.push_back(decode_reply(client.reply())["req_id"]);
  EXPECT_EQ(replied, (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6"}));
  ASSERT_TRUE(wait_for([&] { return persisted_ == 7; }));
  store::AuditRepo repo(*services_->store);
  for (const std::string& id : replied) {
    auto stored = repo.get_audit(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->has_value()) << id;
  }
  // No wait is needed: the writer releases a batch from the queue before it reports that batch's
  // records as persisted.
  EXPECT_EQ(queue.TEST_size(), 0U);
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// A normal shutdown ended the process with answered audits still in the
// write queue, and lost them. Now the shutdown stops answering, then waits
// (within a deadline) until every answered audit is stored.
TEST_F(AuditServerTest, FinishingWritesStoresEveryAnsweredAuditAndAnswersNoMore) {
  {
    std::lock_guard lock(mutex_);
    modes_.monitor = true;  // no analysis: replies need no blocking thread
  }
  // The writer runs on the blocking pool: hold every thread of it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) asio::post(runtime_->blocking_pool(), [released] { released.wait(); });

  std::vector<std::string> answered;
  // Each client is closed at the end of its turn. Its audit is in the queue already and does not
  // depend on the connection staying open.
  for (int i = 0; i < 3; ++i) {
    Client client = connect();
    const std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(client.stream->write_all(
        request_frame({{"req_id", id}, {"content", envelope({{"request_message", id}})}})));
    answered.push_back(decode_reply(client.reply())["req_id"]);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"f0", "f1", "f2"}));
  // Connected before the shutdown begins, so that what is tested is an open connection whose
  // request comes too late, and not a refused connect.
  Client later = connect();

  // The writer cannot run: the deadline passes with all three unwritten.
  EXPECT_EQ(server_->finish_writes(std::chrono::milliseconds(50)), 3U);
  EXPECT_TRUE(wait_for([&] {
    return std::count(lines_.begin(), lines_.end(),
                      "ERROR [AuditSocket] 3 audits were still unwritten after 50 ms") == 1;
  }));
  // A request after the shutdown began is not answered.
  ASSERT_TRUE(later.stream->write_all(
      request_frame({{"req_id", "late"}, {"content", envelope({{"request_message", "late"}})}})));
  // The server sees that replies are closed right after reading the frame. It ends the connection
  // before decoding the request, so nothing is queued for it, which the last check confirms in the
  // store.
  EXPECT_EQ(later.reply(), std::nullopt);

  // The call blocks until the queue is empty, which needs the pool this thread still holds, so it
  // runs on a thread of its own. A second call is allowed: it closes the replies again and waits
  // anew.
  auto finishing =
      std::async(std::launch::async, [&] { return server_->finish_writes(std::chrono::seconds(60)); });
  release.set_value();
  EXPECT_EQ(finishing.get(), 0U);
  store::AuditRepo repo(*services_->store);
  for (const std::string& id : answered) {
    auto stored = repo.get_audit(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->has_value()) << id;
  }
  auto late = repo.get_audit("late");
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
}

// The stand-in sidecar numbered requests from 1 in each run, so a proxy
// restart repeated ids and each repeated one lost its audit.
TEST_F(AuditServerTest, ARequestIdStoredBeforeKeepsItsAuditUnderAFreshId) {
  // Both runs send the same id over a new connection, and both replies carry it back: the fresh id
  // is only used in the store.
  for (int run = 0; run < 2; ++run) {
    Client client = connect();
    ASSERT_TRUE(client.stream->write_all(request_frame(
        {{"req_id", "1"}, {"content", envelope({{"request_message", "run " + std::to_string(run)}})}})));
    EXPECT_EQ(decode_reply(client.reply())["req_id"], "1");
  }
  ASSERT_TRUE(wait_for([&] { return persisted_ == 2; }));
  auto conn = services_->store->acquire();
  ASSERT_TRUE(conn.has_value());
  // The condition t.id = a.id keeps only audits that lead a trail of their own, so the second
  // audit must have got a new trail as well as a new id and not have joined the first one's. Both
  // may start in the same millisecond, and then rowid keeps them in the order they were written.
  const auto texts = (*conn)->query_all<std::string>(
      "SELECT c.input_text AS t FROM audits a JOIN audit_content c ON c.audit_id = a.id "
      "JOIN audit_trails t ON t.id = a.trail_id WHERE t.id = a.id ORDER BY a.start_ts, a.rowid",
      [](const store::Row& row) { return row.text("t"); });
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"run 0", "run 1"}));
  const auto logged = lines();
  // Exactly one, because the first audit keeps the id "1" and only the second has to be renamed.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "INFO [AuditSocket] A request id was stored already; the audit is kept as ");
                          }),
            1);
  for (const auto& line : logged) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// Without a secret no key is derived, and the envelope is plain base64. The same kind of content
// is blocked with production on and allowed with it off, so the setting alone makes the
// difference.
TEST_F(AuditServerTest, PlainContentIsRefusedInProduction) {
  {
    std::lock_guard lock(mutex_);
    secret_.clear();
  }
  services_->production = true;
  Client client = connect();
  ASSERT_TRUE(client.stream->write_all(
      request_frame({{"req_id", "p"}, {"content", envelope({{"request_message", "hi"}})}})));
  EXPECT_EQ(decode_reply(client.reply())["verdict"], "block");
  // Changed once the first reply is in, so no request is being handled meanwhile. The connection
  // goes on after the refusal.
  services_->production = false;
  ASSERT_TRUE(client.stream->write_all(
      request_frame({{"req_id", "q"}, {"content", envelope({{"request_message", "hi"}})}})));
  EXPECT_EQ(decode_reply(client.reply())["verdict"], "allow");
}

TEST_F(AuditServerTest, HostileFramesCloseOnlyTheirConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string logged;
  };
  // The limit is 16777216 bytes, so one more gives the logged 16777217. The nesting case is 2000
  // arrays of one element around a nil, past the limit of 1024. The byte array case is a map of
  // one whose "content" holds a single byte: 1 + 1 + 7 + 2 + 1 = 12 bytes. Its literal is split
  // before "content" because the letter c would be read as one more digit of the hex escape.
  const std::vector<Case> cases = {
      {"oversized length", protocol::frame_header(protocol::kAuditFrameLimit + 1),
       "Payload too large: 16777217 bytes"},
      {"truncated payload", protocol::frame_header(100) + "abc", "early eof"},
      {"empty payload", protocol::encode_frame(""), "MessagePack decode error"},
      {"deep nesting", protocol::encode_frame(std::string(2000, '\x91') + "\xc0"),
       "nesting deeper than 1024"},
      {"byte array",
       protocol::encode_frame(std::string("\x81\xa7"
                                          "content\xc4\x01x",
                                          12)),
       "binary and extension"},
  };
  // Opened before the bad frames and used after each of them, to show that an error ends only the
  // connection it came from.
  Client steady = connect();
  for (const auto& c : cases) {
    Client hostile = connect();
    ASSERT_TRUE(hostile.stream->write_all(c.bytes));
    // The server still waits for 97 of the 100 announced bytes, so this client has to close to
    // cause the early end. After that it cannot read, which is why the check for a closed
    // connection leaves it out.
    if (c.name == "truncated payload") hostile.stream->close();
    if (c.name != "truncated payload") {
      EXPECT_EQ(hostile.reply(), std::nullopt) << c.name;
    }
    ASSERT_TRUE(wait_for([&] {
      for (const auto& l : lines_) {
        if (l.starts_with("ERROR [AuditSocket] Client error: ") && l.find(c.logged) != std::string::npos)
          return true;
      }
      return false;
    })) << c.name;
    // The server and the other connection go on.
    ASSERT_TRUE(steady.stream->write_all(request_frame({{"req_id", c.name}})));
    EXPECT_EQ(decode_reply(steady.reply())["req_id"], c.name);
  }
  // Wrong types are read as absent: a request id that is not text is "".
  ASSERT_TRUE(steady.stream->write_all(request_frame({{"req_id", 7}, {"stage", false}, {"content", 1}})));
  const json reply = decode_reply(steady.reply());
  // The wrong types are no error here: the stage falls back to "request", the number is not taken
  // as content, and the exchange is allowed.
  EXPECT_EQ(reply["req_id"], "");
  EXPECT_EQ(reply["verdict"], "allow");
}

// Unlike undecodable content, which is answered with a block, a failure to read the modes ends the
// handling with an error, so the peer gets no verdict at all.
TEST_F(AuditServerTest, UnreadableModesCloseTheConnectionWithoutAReply) {
  {
    std::lock_guard lock(mutex_);
    modes_error_ = "poisoned lock: another task failed inside";
  }
  Client client = connect();
  ASSERT_TRUE(client.stream->write_all(
      request_frame({{"req_id", "m"}, {"content", envelope({{"request_message", "hello"}})}})));
  EXPECT_EQ(client.reply(), std::nullopt);
  ASSERT_TRUE(wait_for([&] {
    for (const auto& l : lines_) {
      if (l == "ERROR [AuditSocket] Client error: poisoned lock: another task failed inside") return true;
    }
    return false;
  }));
}

// Stopping closes only the acceptor and removes the socket file. Connections already accepted run
// on strands of their own and still get answers, until finish_writes closes the replies.
TEST_F(AuditServerTest, StopClosesTheListenerAndRemovesTheSocketWhileOpenConnectionsGoOn) {
  Client open = connect();
  ASSERT_TRUE(open.stream->write_all(request_frame({{"req_id", "before"}})));
  EXPECT_EQ(decode_reply(open.reply())["req_id"], "before");
  server_->stop();
  server_->stop();  // a second stop does nothing
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(platform::default_env().connect_unix(socket()).has_value());
  ASSERT_TRUE(open.stream->write_all(request_frame({{"req_id", "after"}})));
  EXPECT_EQ(decode_reply(open.reply())["req_id"], "after");
  const auto logged = lines();
  // One line for two calls: the second finds the stopped flag set and returns before it does
  // anything.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "INFO [AuditSocket] Stopped listening on " + socket().string()),
            1);
  for (const auto& line : logged)
    EXPECT_FALSE(line.starts_with("ERROR [AuditSocket] Server stopped")) << line;
}

// Peers that announce large frames, send part of them and stall: together
// they hold no more than the socket's budget, a real request is answered
// meanwhile, and each stalled frame's connection is closed at its time limit.
TEST_F(AuditServerTest, StalledPartialFramesAreBoundedInMemoryAndTime) {
  // A copy, so the tighter limits apply to a second server on its own socket while the fixture's
  // server keeps its own. The copied callbacks still write to this fixture's lines.
  auto limited = std::make_shared<AuditServices>(*services_);
  limited->frame_time_limit = std::chrono::seconds(2);
  limited->frame_budget_bytes = 4u * 1024 * 1024;
  const fs::path path = dir_ / "limited.sock";
  auto server = start_audit_server(limited, path);
  ASSERT_TRUE(server);
  const std::size_t budget = server->frame_budget().limit();

  constexpr int kHolders = 8;
  // Eight holders send 2 MiB each of an announced 15 MiB. That is 16 MiB together, four times the
  // 4 MiB budget, so the budget has to hold some of them back.
  const std::string part = protocol::frame_header(15u * 1024 * 1024) + std::string(2u * 1024 * 1024, 'a');
  std::vector<std::thread> holders;
  std::atomic<int> closed{0};
  for (int i = 0; i < kHolders; ++i) {
    // Each holder needs its own thread, because its write can block when the server stops reading
    // for lack of budget. The threads use the test's locals by reference and are joined before
    // those end.
    holders.emplace_back([&] {
      auto stream = platform::default_env().connect_unix(path);
      if (!stream) return;
      (void)(*stream)->set_timeout(std::chrono::seconds(30));
      (void)(*stream)->write_all(part);  // cut short when the server closes the connection
      char byte;
      // No reply can come for a frame that is never completed, so this read returns only when the
      // connection ends. Zero bytes and an error both count, since closing with unread data may
      // show up as either.
      auto end = (*stream)->read_some(std::span<char>(&byte, 1));
      if (!end || *end == 0) ++closed;
    });
  }
  // The budget fills up and stays within its limit.
  ASSERT_TRUE(taviscor::testing::eventually([&] { return server->frame_budget().held() >= budget / 2; }));
  // The wait before it requires at least half of the budget to be in use, so this check is not
  // passed by a server that holds nothing yet.
  EXPECT_LE(server->frame_budget().held(), budget);

  auto stream = platform::default_env().connect_unix(path);
  ASSERT_TRUE(stream.has_value());
  Client steady{std::move(*stream)};
  ASSERT_TRUE(steady.stream->write_all(request_frame({{"req_id", "served"}})));
  EXPECT_EQ(decode_reply(steady.reply())["req_id"], "served");
  EXPECT_LE(server->frame_budget().held(), budget);

  // Joined before the count is read, so that every holder has seen its connection end.
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(closed.load(), kHolders);
  EXPECT_TRUE(wait_for([&] {
    return std::count(lines_.begin(), lines_.end(),
                      "ERROR [AuditSocket] Client error: frame not completed within 2000 ms") == kHolders;
  }));
  // The bytes held for the abandoned frames must all come back, or each stalled peer would lower
  // the budget for good.
  EXPECT_TRUE(taviscor::testing::eventually([&] { return server->frame_budget().held() == 0; }));
  // The steady connection stayed through it all.
  ASSERT_TRUE(steady.stream->write_all(request_frame({{"req_id", "after"}})));
  EXPECT_EQ(decode_reply(steady.reply())["req_id"], "after");
  server->stop();
}

// Built without the fixture, whose set-up requires a server that starts. Content analysis and a
// store are not supplied, because the failure comes before any connection could use them.
TEST(AuditServerStart, AFailedSetUpIsLoggedAndGivesNoServer) {
  runtime::Runtime runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  taviscor::testing::TempDir temp("tv-audit-dir");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "audit_ingest.sock");  // a directory where the socket goes
  std::vector<std::string> logged;
  auto services = std::make_shared<AuditServices>();
  services->runtime = &runtime;
  services->env = &platform::default_env();
  services->detection_modes = [] { return config::DesktopResult<DetectionModes>{}; };
  // No lock is needed here: the failed start logs on the calling thread and leaves no accept loop
  // behind that could log later.
  services->log = [&](observability::LogLevel, std::string_view line) { logged.emplace_back(line); };
  EXPECT_EQ(start_audit_server(services, dir / "audit_ingest.sock"), nullptr);
  // Exactly one line, so the failure is reported once and no "Listening on" line goes before it.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[AuditSocket] Server stopped: ")) << logged[0];
  runtime.shutdown();
}

}  // namespace
}  // namespace taviscor::desktop::audit_server
