#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/desktop/telemetry/client.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/eventually.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TelemetryServiceStandIn;

// Lower case matters: the registration test sends the same id back in upper case and expects a
// mismatch.
constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Nothing listens on port 1: every request there fails to connect.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

platform::Env& env() { return platform::default_env(); }

// The time and payload are fixed but the event_id is new on each call, so a test that compares
// events must keep the one it sent.
TelemetryEvent sample_event(const std::string& type = "usage_stats") {
  return make_event(env(), "2026-03-01T08:15:30.042Z", type, to_json(UsageStatsPayload{300, 1, 300}));
}

// Gives each test a temporary directory of its own, with services that share its state path and
// its lock. The services and contexts hold callbacks that capture this fixture, so they must not
// outlive it.
struct Fixture : ::testing::Test {
  std::string dir = ::taviscor::testing::make_temp_dir("telemetry");
  fs::path state = fs::path(dir) / "telemetry";
  // The queue's clock; the bootstrap reads the real one, so start there.
  std::int64_t clock_ms = now_ms(env());
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::vector<std::string> info_lines;
  std::vector<std::string> error_lines;
  // Contexts read this through a callback, so a change also reaches a context that has already
  // been built.
  bool disabled = false;

  // The clock callback reads clock_ms at the time of use. A test moves time by changing the field,
  // without sleeping.
  TelemetryQueueService queue(const std::string& base, bool off = false) {
    return TelemetryQueueService(
        DesktopTelemetryClient(std::make_shared<HttpTelemetryTransport>(base + "/telemetry"), off),
        std::make_shared<FileTelemetryQueueStore>(env(), state), [this] { return clock_ms; }, lock);
  }
  TelemetryRegistrationService registration(const std::string& base) {
    return TelemetryRegistrationService(std::make_shared<HttpTelemetryRegisterTransport>(base + "/register"),
                                        std::make_shared<FileTelemetryRegistrationStore>(env(), state));
  }
  TelemetryContext context(const std::string& base) {
    TelemetryContext out;
    out.env = &env();
    out.base_url = base;
    out.disabled = [this] { return disabled; };
    out.state_dir = [this]() -> std::expected<fs::path, std::string> { return state; };
    out.edition_code = "personal";
    out.file_lock = lock;
    out.log_info = [this](std::string_view line) { info_lines.emplace_back(line); };
    out.log_error = [this](std::string_view line) { error_lines.emplace_back(line); };
    return out;
  }
  // Reads the file afresh. A load failure is recorded and then becomes an empty list, so the
  // caller's own checks still run.
  std::vector<QueuedTelemetryBatch> queued() {
    auto batches = FileTelemetryQueueStore(env(), state).load_batches();
    EXPECT_TRUE(batches.has_value()) << batches.error();
    return batches.value_or(std::vector<QueuedTelemetryBatch>{});
  }
  // Replaces the stored record, which lets a test plant a particular token or scope without the
  // register endpoint.
  void save_registration(const TelemetryRegistrationRecord& record) {
    ASSERT_TRUE(FileTelemetryRegistrationStore(env(), state).save_registration(record).has_value());
  }
};

// Keeps the order in the request, so comparing two results also compares the order of the events.
std::vector<std::string> event_ids(const json& body) {
  std::vector<std::string> out;
  for (const auto& event : body["events"]) out.push_back(event["event_id"]);
  return out;
}

// ---- Events ----

TEST(TelemetryEventTest, WritesRecordOrderWithoutAbsentOsVersionAndPayloadKeysAscending) {
  // os_version is passed as nullopt: the key must be left out altogether, not written as null.
  const TelemetryEvent event =
      initial_setup(env(), "2026-03-01T08:15:30.042Z", "0.1.2", "macos", std::nullopt,
                    InitialSetupPayload{.registration_mode = "anonymous"});
  const std::string text = event_to_json(event).dump();
  EXPECT_EQ(text.find("os_version"), std::string::npos);
  std::vector<std::string> keys;
  // The named copy keeps the object alive while items() walks it. The view refers to the object
  // and does not own it.
  const auto written = event_to_json(event);
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("event_id", "occurred_at", "event_type", "event_version",
                                           "app_version", "platform", "payload"));
  const std::string payload = event_to_json(event)["payload"].dump();
  // Position 1 is just after the opening brace, so this key comes first. The payload is sorted by
  // name, while the record around it keeps its declared order.
  EXPECT_EQ(payload.find("\"active_policy_count\""), 1u);
  EXPECT_GT(payload.find("\"setup_source\":\"desktop_app\""), payload.find("\"registration_mode\""));

  const TelemetryEvent other = initial_setup(env(), event.occurred_at, "0.1.2", "macos", std::nullopt, {});
  EXPECT_NE(event.event_id, other.event_id);
  EXPECT_EQ(event.event_id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group (8 + 1 +
  // 4 + 1). It holds the version, and 4 means random.
  EXPECT_EQ(event.event_id[14], '4');

  const TelemetryEvent perf = make_event(env(), event.occurred_at, "performance_sample",
                                         to_json(PerformanceSamplePayload{.sample_window_seconds = 300}));
  // An unset latency is written as 0.0, with the decimal point, so the field stays a
  // floating-point number in the text.
  EXPECT_NE(event_to_json(perf).dump().find("\"avg_model_latency_ms\":0.0"), std::string::npos);
}

TEST(TelemetryEventTest, ReadsEventListsDroppingExtraKeysAndRefusingMissingFields) {
  json item = event_to_json(sample_event());
  item["extra"] = "dropped";
  // A null os_version reads the same as an absent one, although the writer never produces it.
  item["os_version"] = nullptr;
  auto read = events_from_json(json::array({item}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE((*read)[0].os_version.has_value());
  EXPECT_EQ((*read)[0].payload["window_seconds"], 300);

  item.erase("payload");
  auto missing = events_from_json(json::array({item}));
  ASSERT_FALSE(missing.has_value());
  // The message names the type and the field, and does not quote the event's contents.
  EXPECT_EQ(missing.error(), "TelemetryEvent: missing field `payload`");

  json too_new = event_to_json(sample_event());
  // The number is out of the accepted range, and the read must fail rather than wrap it to a
  // smaller version.
  too_new["event_version"] = 70000;
  EXPECT_FALSE(events_from_json(json::array({too_new})).has_value());
}

TEST(TelemetryEventTest, TimeTextHasMillisecondsAndParsesBack) {
  // The millisecond part, 042, has to keep its leading zero in the text; as .42 it would read back
  // as 420 ms.
  const platform::TimePoint t{std::chrono::milliseconds(1'772'352'930'042)};
  EXPECT_EQ(rfc3339_millis(t), "2026-03-01T08:15:30.042Z");
  EXPECT_EQ(parse_rfc3339_millis("2026-03-01T08:15:30.042Z"), 1'772'352'930'042);
  // The fraction may be left out and then counts as .000, hence the value ending in 000.
  EXPECT_EQ(parse_rfc3339_millis("2026-03-01T08:15:30Z"), 1'772'352'930'000);
  // In turn: empty text, a space in place of the T, a day that February does not have, and no zone
  // letter.
  for (const char* bad :
       {"", "2026-03-01 08:15:30Z", "2026-02-30T08:15:30.000Z", "2026-03-01T08:15:30.042"}) {
    EXPECT_FALSE(parse_rfc3339_millis(bad).has_value()) << bad;
  }
}

// ---- Transport and client against the stand-in service ----

TEST_F(Fixture, TransportClassifiesEveryKindOfAnswer) {
  TelemetryServiceStandIn service(dir);
  struct Case {
    const char* name;
    // The scripted reply, without its path, which the loop adds.
    json answer;
    // When set, the send must succeed with this count. When empty, the error's diagnostic must
    // equal the text below.
    std::optional<TelemetryBatchAck> ack;
    std::string diagnostic;
  };
  // The 2xx cases show that a good status is not enough: an empty body, cut-off JSON and a
  // negative count are all InvalidResponse. The expected diagnostic for the cut-off body is the
  // bare kind, so the token-like text in the reply stays out of it. For a rejection, a body that
  // is not JSON just leaves code and reason as None.
  const std::vector<Case> cases = {
      {"ack with an extra key",
       {{"status", 200}, {"body", R"({"accepted":3,"rejected":0,"more":1})"}},
       TelemetryBatchAck{3, 0},
       ""},
      {"no content", {{"status", 204}, {"body", ""}}, std::nullopt, "InvalidResponse"},
      {"malformed body",
       {{"status", 200}, {"body", R"({"accepted":"device-token-secret")"}},
       std::nullopt,
       "InvalidResponse"},
      {"negative count",
       {{"status", 200}, {"body", R"({"accepted":-1,"rejected":0})"}},
       std::nullopt,
       "InvalidResponse"},
      {"code only",
       {{"status", 503}, {"body", R"({"code":"busy"})"}},
       std::nullopt,
       "WorkerRejected { status: 503, code: Some(\"busy\"), reason: None }"},
      {"html error",
       {{"status", 400}, {"body", "<html>bad</html>"}},
       std::nullopt,
       "WorkerRejected { status: 400, code: None, reason: None }"},
      {"stalled past the time-out",
       {{"status", 200}, {"body", "{}"}, {"delay_ms", 1500}},
       std::nullopt,
       "NetworkUnavailable"},
  };
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["path"] = "/telemetry";
    service.script(json::array({answer}));
    // The 500 ms limit lies well below the 1500 ms delay of the stalled case, so that request ends
    // by time-out and not with its 200 reply.
    HttpTelemetryTransport transport(service.base_url() + "/telemetry", HttpLimits{.total_timeout_ms = 500});
    auto result = transport.send_batch("token-1", {sample_event()});
    if (c.ack) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().diagnostic();
      EXPECT_EQ(result->accepted, c.ack->accepted) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().diagnostic(), c.diagnostic) << c.name;
    }
  }
  // A refused connection, unlike the stalled case above, yet it must give the same error kind.
  HttpTelemetryTransport down(std::string(kUnreachable) + "/telemetry");
  auto refused = down.send_batch("token-1", {sample_event()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TelemetryTransportError::Kind::NetworkUnavailable);
}

TEST_F(Fixture, ClientSkipsWithoutTheNetworkAndSendsTheTrimmedToken) {
  TelemetryServiceStandIn service(dir);
  auto transport = std::make_shared<HttpTelemetryTransport>(service.base_url() + "/telemetry");
  DesktopTelemetryClient off(transport, true);
  DesktopTelemetryClient on(transport, false);
  // std::get throws if the outcome holds an acknowledgement, so a send that was not skipped fails
  // the test here too.
  EXPECT_EQ(std::get<TelemetrySkipReason>(*off.send_batch({sample_event()}, "t")),
            TelemetrySkipReason::Disabled);
  EXPECT_EQ(std::get<TelemetrySkipReason>(*on.send_batch({}, "t")), TelemetrySkipReason::EmptyBatch);
  EXPECT_EQ(std::get<TelemetrySkipReason>(*on.send_batch({sample_event()}, "  \t")),
            TelemetrySkipReason::MissingDeviceToken);
  // The three skips above must not have reached the service.
  EXPECT_TRUE(service.records().empty());

  const TelemetryEvent event = sample_event();
  auto sent = on.send_batch({event}, "  token-7 ");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<TelemetryBatchAck>(*sent).accepted, 1u);
  const auto records = service.records("/telemetry");
  ASSERT_EQ(records.size(), 1u);
  // The spaces around the token are gone. Sent as given, they would have become part of the
  // header.
  EXPECT_EQ(records[0]["auth"], "Bearer token-7");
  EXPECT_EQ(records[0]["content_type"], "application/json");
  nlohmann::ordered_json body;
  body["events"] = nlohmann::ordered_json::array({event_to_json(event)});
  // Compares the body as text, which also fixes the key order and the compact form. A comparison
  // of parsed JSON would miss both.
  EXPECT_EQ(records[0]["body"], body.dump());
}

TEST(TelemetryTransportErrorTest, RetryableRule) {
  using Kind = TelemetryTransportError::Kind;
  // An error left at its defaults counts as retryable.
  EXPECT_TRUE(TelemetryTransportError{}.retryable());
  EXPECT_FALSE(TelemetryTransportError{.kind = Kind::InvalidResponse}.retryable());
  // The values lie on both sides of the limits: 429 against 428, and 500 against 499.
  for (std::uint16_t status : {429, 500, 503, 599}) {
    EXPECT_TRUE((TelemetryTransportError{.kind = Kind::WorkerRejected, .status = status}.retryable()))
        << status;
  }
  for (std::uint16_t status : {400, 401, 404, 428, 499}) {
    EXPECT_FALSE((TelemetryTransportError{.kind = Kind::WorkerRejected, .status = status}.retryable()))
        << status;
  }
  // The wait starts at 60 s and doubles per attempt: the third gives 60 x 4 = 240 s, the sixth 60
  // x 32 = 1920 s, which is also the ceiling. The huge count checks that the doubling is bounded
  // and does not overflow.
  EXPECT_EQ(retry_delay_ms(0), 60'000);
  EXPECT_EQ(retry_delay_ms(1), 60'000);
  EXPECT_EQ(retry_delay_ms(3), 240'000);
  EXPECT_EQ(retry_delay_ms(6), 1'920'000);
  EXPECT_EQ(retry_delay_ms(4'000'000'000u), 1'920'000);
}

// ---- Retry queue ----

TEST_F(Fixture, NetworkDownQueuesTheBatchAndALaterFlushSendsIt) {
  const TelemetryEvent event = sample_event();
  // The call succeeds although nothing was sent, because a batch kept for later is an outcome and
  // not an error.
  auto queued_outcome = queue(kUnreachable).send_or_queue({event}, "token-1");
  ASSERT_TRUE(queued_outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Queued>(*queued_outcome));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].events, std::vector<TelemetryEvent>{event});
  std::error_code status_error;
  // The mask removes whatever fs::perms holds beyond the permission bits. The queue file must be
  // readable and writable by its owner alone.
  const fs::perms mode = fs::status(state / "queue.json", status_error).permissions() & fs::perms::all;
  ASSERT_FALSE(status_error);
  EXPECT_EQ(static_cast<unsigned>(mode), 0600u);

  // Still down: the batch waits a minute.
  auto kept = queue(kUnreachable).flush("token-1");
  ASSERT_TRUE(kept.has_value());
  // A freshly queued batch is due at once, so this flush tries it straight away. The failure
  // raises attempt_count to 1 and sets the first one-minute wait.
  EXPECT_EQ(std::get<KeptForRetry>(*kept).events, 1u);
  EXPECT_EQ(queued()[0].attempt_count, 1u);
  EXPECT_EQ(queued()[0].next_attempt_at_ms, clock_ms + 60'000);

  TelemetryServiceStandIn service(dir);
  // The service is up by now, but the wait has not run out, so the batch stays where it is.
  EXPECT_TRUE(std::holds_alternative<NothingDue>(*queue(service.base_url()).flush("token-1")));
  // Lands exactly on next_attempt_at_ms: a batch is due at that moment, not a millisecond later.
  clock_ms += 60'000;
  auto flushed = queue(service.base_url()).flush("token-1");
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(std::get<Flushed>(*flushed).accepted, 1u);
  EXPECT_TRUE(queued().empty());
  const auto records = service.records("/telemetry");
  // One request in all, which shows that the earlier NothingDue flush did not contact the service.
  ASSERT_EQ(records.size(), 1u);
  // The id is the one from the first attempt, so queueing stores the event itself and does not
  // build a new one.
  EXPECT_THAT(event_ids(records[0]["json"]), ::testing::ElementsAre(event.event_id));
}

TEST_F(Fixture, OnlyRetryableAnswersAreQueued) {
  TelemetryServiceStandIn service(dir);
  for (const auto& [status, expect_queued] :
       std::vector<std::pair<int, bool>>{{429, true}, {503, true}, {400, false}, {401, false}}) {
    // Each round starts without a queue, so the sizes below belong to its own status. On the first
    // round there is no file yet, and remove simply returns false.
    fs::remove(state / "queue.json");
    service.script(json::array({{{"path", "/telemetry"}, {"status", status}, {"body", "{}"}}}));
    auto outcome = queue(service.base_url()).send_or_queue({sample_event()}, "token-1");
    if (expect_queued) {
      ASSERT_TRUE(outcome.has_value()) << status;
      EXPECT_TRUE(std::holds_alternative<Queued>(*outcome)) << status;
      EXPECT_EQ(queued().size(), 1u) << status;
    } else {
      ASSERT_FALSE(outcome.has_value()) << status;
      // A refusal that cannot be retried goes back to the caller, and the batch is not stored.
      EXPECT_EQ(outcome.error().kind, InitialSetupTelemetryError::Kind::SendFailed) << status;
      EXPECT_TRUE(queued().empty()) << status;
    }
  }
}

TEST_F(Fixture, QueueKeepsTheNewestHundredAndDropsBatchesOlderThanFourHours) {
  std::vector<QueuedTelemetryBatch> batches;
  // queued_at_ms falls as i grows, so the first entry has the latest time. All times lie within
  // 100 ms, far from the age limit.
  for (int i = 0; i < 100; ++i) {
    batches.push_back({.events = {sample_event()},
                       .queued_at_ms = clock_ms - i,
                       .next_attempt_at_ms = clock_ms + 1'000'000});
  }
  ASSERT_TRUE(FileTelemetryQueueStore(env(), state).save_batches(batches).has_value());
  // Batch 101 goes over the limit, so one has to leave.
  ASSERT_TRUE(queue(kUnreachable).send_or_queue({sample_event("ai_request_summary")}, "t").has_value());
  auto now = queued();
  ASSERT_EQ(now.size(), 100u);
  // The first entry went, although its queued_at_ms was the latest. The limit goes by position in
  // the file, with new batches added at the end.
  EXPECT_EQ(now.front(), batches[1]);
  EXPECT_EQ(now.back().events[0].event_type, "ai_request_summary");

  TelemetryServiceStandIn service(dir);
  // Ages at the limit, one millisecond past it, and zero. The limit itself still counts as young
  // enough, so 1 + 2 = 3 events remain and the two in the middle batch are dropped.
  ASSERT_TRUE(FileTelemetryQueueStore(env(), state)
                  .save_batches({{.events = {sample_event()},
                                  .queued_at_ms = clock_ms - kMaxQueuedAgeMs,
                                  .next_attempt_at_ms = 0},
                                 {.events = {sample_event(), sample_event()},
                                  .queued_at_ms = clock_ms - kMaxQueuedAgeMs - 1,
                                  .next_attempt_at_ms = 0},
                                 {.events = {sample_event(), sample_event()},
                                  .queued_at_ms = clock_ms,
                                  .next_attempt_at_ms = 0}})
                  .has_value());
  auto off = queue(service.base_url(), true).flush("t");
  EXPECT_EQ(std::get<TelemetrySkipReason>(*off), TelemetrySkipReason::Disabled);
  // A disabled flush returns before it touches the file, so even the batch that is too old is
  // still there.
  EXPECT_EQ(queued().size(), 3u);
  auto flushed = queue(service.base_url()).flush("t");
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(std::get<Flushed>(*flushed).accepted, 3u);
  const auto records = service.records("/telemetry");
  // The two batches that remain travel in one request, so a flush does not make a request per
  // batch.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["json"]["events"].size(), 3u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Fixture, ACorruptQueueFailsWithoutBeingOverwritten) {
  // No store has written yet, so the directory has to be made by hand.
  fs::create_directories(state);
  {
    // The stream is a temporary and closes at the end of the statement, so the cut-off JSON is on
    // disk before the queue reads it.
    std::ofstream(state / "queue.json") << "[{\"events\": [";
  }
  // The unreachable service forces the queueing path, which has to load the old batches before it
  // can add to them.
  auto outcome = queue(kUnreachable).send_or_queue({sample_event()}, "t");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().diagnostic(), "StoreUnavailable");
  // The unreadable file must stay byte for byte. Saving a new list over it would destroy the
  // batches it may still hold.
  EXPECT_EQ(::taviscor::testing::read_file((state / "queue.json").string()), "[{\"events\": [");
  auto load = FileTelemetryQueueStore(env(), state).load_batches();
  ASSERT_FALSE(load.has_value());
  EXPECT_THAT(load.error(), ::testing::StartsWith("failed to parse telemetry queue: "));
}

// A writer killed at any moment leaves the previous queue or the next one.
TEST_F(Fixture, AWriterKilledMidWriteLeavesTheOldOrTheNewQueue) {
  // The two lists differ in content and in length, so a file that mixed them or stopped halfway
  // could not equal either.
  std::vector<QueuedTelemetryBatch> small{{.events = {sample_event()}, .queued_at_ms = 1}};
  std::vector<QueuedTelemetryBatch> large;
  for (int i = 0; i < 100; ++i)
    large.push_back({.events = {sample_event(), sample_event(), sample_event()}, .queued_at_ms = 2});
  ASSERT_TRUE(FileTelemetryQueueStore(env(), state).save_batches(small).has_value());
  // The waits run from 20 to 69 ms, so the kills fall at different points of the write cycle.
  for (int round = 0; round < 8; ++round) {
    const int child = ::taviscor::testing::fork_running([&] {
      FileTelemetryQueueStore store(env(), state);
      // The loop has no end: the child stops when it is killed. Save results are ignored because
      // the parent judges by the file alone.
      for (int i = 0;; ++i) (void)store.save_batches(i % 2 == 0 ? large : small);
    });
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::taviscor::testing::kill_and_reap(child);
    auto loaded = FileTelemetryQueueStore(env(), state).load_batches();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The file has to parse and equal one of the lists in full. A later round may start from what
    // a killed writer left behind.
    EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round;
  }
}

// ---- Registration ----

TEST_F(Fixture, RegistrationReusesRegistersAndTakesOrganisationTokens) {
  TelemetryServiceStandIn service(dir);
  const TelemetryRegistrationRequest anonymous{
      .device_id = kDeviceId, .edition_code = "personal", .identity_scope = "anonymous"};

  // Disabled is checked ahead of the other fields, so a request without an edition or a scope is
  // enough here.
  auto off = registration(service.base_url()).ensure_registered({.device_id = kDeviceId, .disabled = true});
  EXPECT_EQ(std::get<TelemetryRegistrationSkipped>(*off).diagnostic(), "Skipped(Disabled)");

  auto first = registration(service.base_url()).ensure_registered(anonymous);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*first).device_token, "token-1");
  const std::string stored = ::taviscor::testing::read_file((state / "registration.json").string());
  // Without an organisation the key is left out of the file. The permission check below matters
  // because the file holds a token.
  EXPECT_EQ(stored.find("clerk_org_id"), std::string::npos);
  std::error_code status_error;
  const fs::perms mode = fs::status(state / "registration.json", status_error).permissions() & fs::perms::all;
  ASSERT_FALSE(status_error);
  EXPECT_EQ(static_cast<unsigned>(mode), 0600u);
  // A new service object finds the stored record and returns it, so the register count stays at 1.
  auto again = registration(service.base_url()).ensure_registered(anonymous);
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*again).device_token, "token-1");
  EXPECT_EQ(service.records("/register").size(), 1u);
  // The body carries two fields. The identity scope is decided on this side and is not sent.
  EXPECT_EQ(service.records("/register")[0]["json"],
            (json{{"device_id", kDeviceId}, {"edition_code", "personal"}}));

  // A record whose token is all spaces does not count as a registration. The service is asked
  // again and hands out its second token.
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "   "});
  auto blank = registration(service.base_url()).ensure_registered(anonymous);
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*blank).device_token, "token-2");

  // An organisation's token arrives with the request, so it is trimmed and stored without a call
  // to the register endpoint.
  const TelemetryRegistrationRequest org{.device_id = kDeviceId,
                                         .edition_code = "personal",
                                         .identity_scope = "org",
                                         .clerk_org_id = "org_1",
                                         .org_device_token = " org-token "};
  auto enrolled = registration(service.base_url()).ensure_registered(org);
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*enrolled),
            (TelemetryRegistrationRecord{kDeviceId, "personal", "org", "org_1", "org-token"}));

  // The same organisation with a new token takes the new token; the same
  // token again keeps the record.
  auto renewed = registration(service.base_url())
                     .ensure_registered({.device_id = kDeviceId,
                                         .edition_code = "personal",
                                         .identity_scope = "org",
                                         .clerk_org_id = "org_1",
                                         .org_device_token = "org-token-2"});
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*renewed).device_token, "org-token-2");
  auto same = registration(service.base_url())
                  .ensure_registered({.device_id = kDeviceId,
                                      .edition_code = "personal",
                                      .identity_scope = "org",
                                      .clerk_org_id = "org_1",
                                      .org_device_token = "org-token-2"});
  EXPECT_EQ(std::get<TelemetryRegistrationRecord>(*same).device_token, "org-token-2");

  // Removes the stored token, so that neither the file nor the request below can supply one.
  fs::remove(state / "registration.json");
  auto no_token = registration(service.base_url())
                      .ensure_registered({.device_id = kDeviceId,
                                          .edition_code = "personal",
                                          .identity_scope = "org",
                                          .clerk_org_id = "org_1"});
  EXPECT_EQ(std::get<TelemetryRegistrationSkipped>(*no_token).diagnostic(), "Skipped(MissingOrgDeviceToken)");
  // Two calls in total: the first anonymous registration and the one after the blank token. None
  // of the organisation steps added one.
  EXPECT_EQ(service.records("/register").size(), 2u);
}

TEST_F(Fixture, RegistrationRefusesAnotherDeviceAndAnIncompleteReply) {
  TelemetryServiceStandIn service(dir);
  // The same id with other letter case. The comparison is exact, so this counts as another device.
  std::string upper = kDeviceId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The answers are used in order, one per registration below: first the upper-case device_id,
  // then a reply without tenant_id.
  service.script(json::array(
      {{{"path", "/register"},
        {"body", json{{"tenant_id", "t"}, {"device_id", upper}, {"device_token", "x"}}.dump()}},
       {{"path", "/register"}, {"body", json{{"device_id", kDeviceId}, {"device_token", "x"}}.dump()}}}));
  const TelemetryRegistrationRequest anonymous{
      .device_id = kDeviceId, .edition_code = "personal", .identity_scope = "anonymous"};
  auto mismatch = registration(service.base_url()).ensure_registered(anonymous);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().diagnostic(), "DeviceMismatch");
  auto incomplete = registration(service.base_url()).ensure_registered(anonymous);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().diagnostic(), "RegisterFailed(InvalidResponse)");
  // Neither reply may leave a record behind, or the next start would reuse its token.
  EXPECT_FALSE(fs::exists(state / "registration.json"));

  fs::create_directories(state);
  {
    // Valid up to the missing closing brace, so the parser has already seen the token when it
    // fails.
    std::ofstream(state / "registration.json") << R"({"device_id": "x", "device_token": "secret-token")";
  }
  auto corrupt = FileTelemetryRegistrationStore(env(), state).load_registration();
  ASSERT_FALSE(corrupt.has_value());
  // A parser's message can quote the text it failed on. The load error may end up in a log, so the
  // token must not be in it.
  EXPECT_EQ(corrupt.error().find("secret-token"), std::string::npos);
}

// ---- Send path ----

TEST_F(Fixture, AnExpiredAnonymousTokenReRegistersOnceAndResendsTheSameEvents) {
  TelemetryServiceStandIn service(dir);
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "old-token"});
  // From here on the service answers this token with a 401 whose reason is device_token.expired,
  // which is what triggers the renewal.
  service.expire("old-token");
  const TelemetryEvent event = sample_event();
  send_events(context(service.base_url()), "proxy_stats", {event});
  // A renewal that works is silent: the first 401 leaves no error line.
  EXPECT_THAT(error_lines, ::testing::IsEmpty());
  const auto sends = service.records("/telemetry");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["auth"], "Bearer old-token");
  EXPECT_EQ(sends[1]["auth"], "Bearer token-1");
  // The second request carries the same ids, so the events are sent again as they were and not
  // rebuilt.
  EXPECT_EQ(event_ids(sends[1]["json"]), event_ids(sends[0]["json"]));
  EXPECT_EQ(service.records("/register").size(), 1u);
  // The renewed token has to be on disk as well, or the next send would start with the old one
  // again.
  auto renewed = FileTelemetryRegistrationStore(env(), state).load_registration();
  EXPECT_EQ((*renewed)->device_token, "token-1");

  // A second expiry right after the refresh is logged; there is no third try.
  service.expire("token-1");
  // token-2 is expired before it has been issued, so the send that follows the renewal is certain
  // to fail too.
  service.expire("token-2");
  send_events(context(service.base_url()), "proxy_stop", {sample_event()});
  EXPECT_THAT(error_lines,
              ::testing::ElementsAre(
                  "[Telemetry] proxy_stop retry after token refresh failed: SendFailed(WorkerRejected { "
                  "status: 401, code: Some(\"unauthorized\"), reason: Some(\"device_token.expired\") })"));
  // One renewal for each of the two send_events calls. A loop would have gone on registering.
  EXPECT_EQ(service.records("/register").size(), 2u);
}

TEST_F(Fixture, SendPathOutcomes) {
  TelemetryServiceStandIn service(dir);
  // No registration yet: dropped without a word.
  send_events(context(service.base_url()), "proxy_start", {sample_event()});
  EXPECT_TRUE(service.records().empty());

  // An organisation's record cannot be renewed through the anonymous register call, so expiry must
  // leave it in place, log a line and not contact that endpoint.
  save_registration({kDeviceId, "personal", "org", "org_1", "org-token"});
  service.expire("org-token");
  send_events(context(service.base_url()), "policy_inventory", {sample_event()});
  EXPECT_THAT(error_lines,
              ::testing::ElementsAre("[Telemetry] policy_inventory token expired; signed-in registration "
                                     "must refresh explicitly"));
  EXPECT_TRUE(fs::exists(state / "registration.json"));
  EXPECT_TRUE(service.records("/register").empty());

  // Expired as the code, not the reason: a final failure.
  error_lines.clear();
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "anon-token"});
  // The first answer has the text in code and no reason, so it is neither an expired token nor
  // retryable: it is logged and not queued. The second, a 503, is retryable, so its batch is
  // queued without an error line.
  service.script(
      json::array({{{"path", "/telemetry"}, {"status", 401}, {"body", R"({"code":"device_token.expired"})"}},
                   {{"path", "/telemetry"}, {"status", 503}, {"body", "{}"}}}));
  send_events(context(service.base_url()), "proxy_stats", {sample_event()});
  EXPECT_THAT(error_lines, ::testing::ElementsAre(
                               ::testing::StartsWith("[Telemetry] proxy_stats send failed: SendFailed(")));
  EXPECT_TRUE(queued().empty());
  error_lines.clear();
  send_events(context(service.base_url()), "proxy_stats", {sample_event()});
  EXPECT_THAT(error_lines, ::testing::IsEmpty());
  EXPECT_EQ(queued().size(), 1u);

  // Earlier steps have already left records, so the disabled send is checked against a count and
  // not against an empty list.
  const std::size_t before = service.records().size();
  disabled = true;
  send_events(context(service.base_url()), "proxy_stats", {sample_event()});
  EXPECT_EQ(service.records().size(), before);
}

// ---- Bootstrap ----

DeviceIdentity anonymous_device() { return {.device_id = kDeviceId}; }

TEST_F(Fixture, BootstrapRegistersFlushesAndSendsInitialSetupOnce) {
  // A batch queued while the network was down.
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "token-0"});
  // Uses the fixture's clock, which starts at the real time, so the bootstrap finds the batch due
  // and not too old.
  ASSERT_TRUE(queue(kUnreachable).send_or_queue({sample_event(), sample_event()}, "token-0").has_value());
  // Without the record the bootstrap has to register first, which is where token-1 below comes
  // from.
  fs::remove(state / "registration.json");

  TelemetryServiceStandIn service(dir);
  run_bootstrap(context(service.base_url()), anonymous_device(), std::nullopt);
  EXPECT_THAT(error_lines, ::testing::IsEmpty());
  // The order is fixed: the queue is flushed before initial_setup is sent, and both use the token
  // from the new registration.
  EXPECT_THAT(info_lines, ::testing::ElementsAre("[Telemetry] flushed 2 queued event(s)",
                                                 "[Telemetry] initial_setup sent"));
  const auto sends = service.records("/telemetry");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["json"]["events"].size(), 2u);
  const json setup = sends[1]["json"]["events"][0];
  EXPECT_EQ(setup["event_type"], "initial_setup");
  EXPECT_EQ(setup["payload"]["registration_mode"], "anonymous");
  EXPECT_EQ(setup["payload"]["setup_source"], "desktop_app");
  // No policy counts were handed in, and the payload shows zeros for them.
  EXPECT_EQ(setup["payload"]["blocked_hosts_count"], 0);
  EXPECT_EQ(sends[1]["auth"], "Bearer token-1");

  info_lines.clear();
  // The first run left a marker file, so this one finds the event already sent. The queue is empty
  // as well, so nothing is logged.
  run_bootstrap(context(service.base_url()), anonymous_device(), std::nullopt);
  EXPECT_THAT(info_lines, ::testing::IsEmpty());
  EXPECT_EQ(service.records("/telemetry").size(), 2u);

  // An organisation's token is a new token: the event goes once more.
  const DeviceIdentity enrolled{.device_id = kDeviceId, .clerk_org_id = "org_1"};
  run_bootstrap(context(service.base_url()), enrolled, "org-token");
  EXPECT_THAT(info_lines, ::testing::ElementsAre("[Telemetry] initial_setup sent"));
  EXPECT_EQ(service.records("/telemetry").back()["auth"], "Bearer org-token");
  EXPECT_EQ(service.records("/telemetry").back()["json"]["events"][0]["payload"]["registration_mode"], "org");
}

TEST_F(Fixture, BootstrapLogsFlushFailuresAndSendsNothingWhenDisabled) {
  TelemetryServiceStandIn service(dir);
  disabled = true;
  run_bootstrap(context(service.base_url()), anonymous_device(), std::nullopt);
  // Being disabled is reported as information. The run stops at registration, before the queue or
  // the service is touched.
  EXPECT_THAT(info_lines, ::testing::ElementsAre("[Telemetry] registration skipped: Skipped(Disabled)"));
  EXPECT_TRUE(service.records().empty());

  disabled = false;
  info_lines.clear();
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "token-9"});
  ASSERT_TRUE(queue(kUnreachable).send_or_queue({sample_event()}, "token-9").has_value());
  // The flush takes the 503 and initial_setup takes the 200, since the bootstrap makes its
  // requests in that order. The 200 reports 0 accepted events.
  service.script(
      json::array({{{"path", "/telemetry"}, {"status", 503}, {"body", "{}"}},
                   {{"path", "/telemetry"}, {"status", 200}, {"body", R"({"accepted":0,"rejected":1})"}}}));
  run_bootstrap(context(service.base_url()), anonymous_device(), std::nullopt);
  // The flush failure does not hold back initial_setup. Its line says sent even though the service
  // accepted none of it.
  EXPECT_THAT(info_lines, ::testing::ElementsAre("[Telemetry] queued events kept for retry: 1",
                                                 "[Telemetry] initial_setup sent"));
  // Not accepted: no marker, so the next run sends it again.
  EXPECT_FALSE(fs::exists(state / "initial_setup_telemetry.json"));

  info_lines.clear();
  // The batch kept above waits a minute before its next try, so a flush now would skip it. A new
  // batch is due at once.
  fs::remove(state / "queue.json");
  ASSERT_TRUE(queue(kUnreachable).send_or_queue({sample_event()}, "token-9").has_value());
  // One scripted answer, used up by the flush. The initial_setup that follows gets the service's
  // normal reply.
  service.script(json::array({{{"path", "/telemetry"}, {"status", 400}, {"body", "{}"}}}));
  run_bootstrap(context(service.base_url()), anonymous_device(), std::nullopt);
  EXPECT_THAT(error_lines, ::testing::ElementsAre(::testing::StartsWith(
                               "[Telemetry] queue flush failed: SendFailed(WorkerRejected { status: 400")));
  // A refused flush is logged as an error, but the run goes on and this time leaves the marker.
  EXPECT_TRUE(fs::exists(state / "initial_setup_telemetry.json"));
}

// With no telemetry service, a development run says so once at INFO and
// keeps its events queued; a production run logs each failure as an error.
TEST_F(Fixture, AnUnreachableServiceIsOneInfoLineInDevelopment) {
  // Spelled out in full because the count below compares whole lines.
  const std::string unreachable_line =
      std::string("[Telemetry] service unreachable at ") + kUnreachable +
      " (expected in development mode without the telemetry service); queued events stay queued";
  // Each context made here has its own unreachable_noted until the test ties two of them together.
  auto dev = [&] {
    TelemetryContext c = context(kUnreachable);
    c.development = true;
    return c;
  };
  TelemetryContext first = dev();
  run_bootstrap(first, anonymous_device(), std::nullopt);  // registration fails
  // With a record in place the second run gets past registration and reaches the steps that come
  // after it.
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "token-3"});
  TelemetryContext second = dev();
  // Sharing this value is what keeps the line from being logged again. With separate ones, the
  // second context would log its own.
  second.unreachable_noted = first.unreachable_noted;       // one application
  run_bootstrap(second, anonymous_device(), std::nullopt);  // flush and initial_setup fail
  send_events(second, "usage", {sample_event()});
  EXPECT_THAT(error_lines, ::testing::IsEmpty());
  // One line for the whole sequence: a failed registration, a failed bootstrap and a failed send.
  EXPECT_EQ(std::count(info_lines.begin(), info_lines.end(), unreachable_line), 1)
      << ::testing::PrintToString(info_lines);
  // The queued batch is the usage event. The initial_setup that failed is not queued, as a later
  // bootstrap sends it again.
  EXPECT_EQ(queued().size(), 1u);

  info_lines.clear();
  fs::remove(state / "registration.json");
  // context() leaves development unset, so the same outage is now an error and the friendly line
  // must not appear.
  run_bootstrap(context(kUnreachable), anonymous_device(), std::nullopt);
  EXPECT_THAT(
      error_lines,
      ::testing::ElementsAre(::testing::StartsWith("[Telemetry] bootstrap skipped: registration failed: ")));
  EXPECT_THAT(info_lines, ::testing::Not(::testing::Contains(unreachable_line)));
}

// ---- Proxy-run statistics ----

TEST_F(Fixture, ASimulatedProxyRunArrivesAsWindowEvents) {
  TelemetryServiceStandIn service(dir);
  save_registration({kDeviceId, "personal", "anonymous", std::nullopt, "token-5"});
  // The test moves this clock by hand, so the window length is exact and does not depend on how
  // fast the test runs.
  platform::ManualClock clock(platform::TimePoint(std::chrono::milliseconds(1'772'352'930'042)));
  const auto now_text = [&] { return rfc3339_millis(clock.now()); };
  TelemetryStatsState stats;

  // No window is open yet, so this sample must not show up in the totals below.
  record_ai_request_sample(stats, "before-start", false, 5.0, 1.0, 1.0);
  auto opened = open_proxy_window(stats, env(), now_text());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->payload, to_json(UsageStatsPayload{300, 1, 300}));
  // A second open while the window runs yields no event, so one run is not counted as two.
  EXPECT_FALSE(open_proxy_window(stats, env(), now_text()).has_value());

  // The id is trimmed, so the next two calls repeat flow-1: their latencies of 1000 are ignored,
  // but they still mark the flow as blocked, once. Samples with an empty id cannot be matched and
  // count one by one. That gives 3 requests, of which 2 are blocked.
  record_ai_request_sample(stats, "flow-1", false, 10.0, 4.0, 2.0);
  record_ai_request_sample(stats, " flow-1 ", true, 1000.0, 1000.0, 1000.0);
  record_ai_request_sample(stats, "flow-1", true, 1000.0, 1000.0, 1000.0);
  record_ai_request_sample(stats, "", false, 20.0, -1.0, std::nullopt);
  record_ai_request_sample(stats, "", true, std::numeric_limits<double>::quiet_NaN(), 6.0, -0.0);

  // 2.5 seconds is reported as 3, since a started second counts as a whole one.
  clock.advance(std::chrono::milliseconds(2500));
  std::vector<TelemetryEvent> events{*opened};
  for (auto& event : close_proxy_window(stats, env(), now_text())) events.push_back(std::move(event));
  // The first close ended the window, so a repeated stop sends nothing twice.
  EXPECT_TRUE(close_proxy_window(stats, env(), now_text()).empty());
  record_ai_request_sample(stats, "after-stop", true, 1.0, 1.0, 1.0);
  send_events(context(service.base_url()), "proxy_stop", events);
  EXPECT_THAT(error_lines, ::testing::IsEmpty());

  const auto sends = service.records("/telemetry");
  ASSERT_EQ(sends.size(), 1u);
  const json& sent = sends[0]["json"]["events"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["event_type"], "usage_stats");
  // app_open_count is 0 here because the opening event has already reported the 1. The service can
  // add the two up.
  EXPECT_EQ(sent[1]["payload"],
            (json{{"app_open_count", 0}, {"monitoring_enabled_seconds", 3}, {"window_seconds", 3}}));
  EXPECT_EQ(sent[2]["event_type"], "ai_request_summary");
  EXPECT_EQ(sent[2]["payload"],
            (json{{"blocked_ai_request_count", 2}, {"total_ai_request_count", 3}, {"window_seconds", 3}}));
  EXPECT_EQ(sent[3]["event_type"], "performance_sample");
  // Negative, missing and NaN values are left out, each from its own average: total (10 + 20) / 2
  // = 15, detection (4 + 6) / 2 = 5, model (2 + 0) / 2 = 1. The -0.0 counts as an ordinary zero.
  EXPECT_EQ(sent[3]["payload"], (json{{"avg_detection_latency_ms", 5.0},
                                      {"avg_model_latency_ms", 1.0},
                                      {"avg_total_latency_ms", 15.0},
                                      {"sample_count", 2},
                                      {"sample_window_seconds", 3}}));
  // The start, 30.042 s, plus 2.5 s. The events of one close share this time but have ids of their
  // own.
  EXPECT_EQ(sent[1]["occurred_at"], "2026-03-01T08:15:32.542Z");
  EXPECT_EQ(sent[2]["occurred_at"], sent[1]["occurred_at"]);
  EXPECT_NE(sent[2]["event_id"], sent[1]["event_id"]);
}

// Each run's statistics loop used to sleep its 300 s on a blocking thread,
// and a stop did not wake it: after as many starts as the pool has threads,
// the pool ran nothing else (commands, audit writes, analyses).
TEST(TelemetryStatsTest, AStopEndsItsRunsLoopAtOnceAndNoLoopHoldsABlockingThread) {
  // Two blocking threads against 40 runs: if a loop held one for its whole interval, the pool
  // would be used up by the second run.
  runtime::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto services = std::make_shared<TelemetryServices>();
  services->env = &env();
  services->runtime = &runtime;
  std::atomic<int> sends{0};
  // Counts the jobs and drops them, so the number of sends can be checked without a service.
  services->spawn_blocking = [&sends](std::function<void()>) { ++sends; };  // nothing is sent here
  TelemetryWiring wiring{.services = services,
                         .runtime_config = std::make_shared<const TelemetryRuntimeConfig>(),
                         .stats = std::make_shared<TelemetryStatsState>()};
  const platform::webview::AppHandle app(nullptr);
  for (int run = 0; run < 40; ++run) {
    proxy_started(app, wiring);
    EXPECT_TRUE(wiring.stats->running.load());
    proxy_started(app, wiring);  // already running: no second loop
    // An upper bound and not an exact number, because loops that were told to stop may still be
    // winding down. A second loop in the first round would already break it.
    EXPECT_LE(services->stats_loops_running.load(), 1 + run);
    proxy_stopped(app, wiring);
  }
  // 40 starts and 40 stops. The repeated start in each round must add nothing.
  EXPECT_EQ(sends.load(), 80);  // each start's usage_stats and each stop's window
  // A stopped loop ends on a runtime thread a little after proxy_stopped returns, so the test
  // polls for zero.
  EXPECT_TRUE(taviscor::testing::eventually([&] { return services->stats_loops_running.load() == 0; }));

  // The blocking pool still runs work at once.
  auto answered =
      asio::co_spawn(runtime.executor(), runtime.run_blocking([] { return 7; }), asio::use_future);
  // The wait has a limit, so an occupied pool shows up as a failed check instead of blocking at
  // get().
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answered.get(), 7);

  // A loop left running (no stop) ends with the runtime.
  proxy_started(app, wiring);
  // Holds without polling: the earlier loops have all ended, and a start counts its loop before it
  // returns.
  EXPECT_EQ(services->stats_loops_running.load(), 1);
  // The spawn_blocking callback refers to sends, which is declared after the runtime and so
  // destroyed before it. Shutting down here ends the loop while sends still exists.
  runtime.shutdown();
}

TEST(TelemetryStatsTest, WindowLengthRoundsUpFromTheStoredStart) {
  // Builds the state by hand, without opening a window, so that start and end can be any values. A
  // negative start leaves window_start_ms unset.
  const auto window_at = [](std::int64_t start_ms, const std::string& end_text) {
    TelemetryStatsState stats;
    stats.running = true;
    if (start_ms >= 0) {
      common::MutexLock lock(stats.window_mutex);
      stats.window_start_ms = start_ms;
    }
    // The first event of a window is usage_stats, whose payload holds the length under this key.
    return proxy_window_events(stats, env(), end_text)[0].payload["window_seconds"].get<std::uint32_t>();
  };
  const std::int64_t start = 1'772'352'930'042;
  // Exactly 1000 ms is 1 second and one millisecond more is already 2, so the length is rounded up
  // and not to the nearest.
  EXPECT_EQ(window_at(start, rfc3339_millis(platform::TimePoint(std::chrono::milliseconds(start + 1000)))),
            1u);
  EXPECT_EQ(window_at(start, rfc3339_millis(platform::TimePoint(std::chrono::milliseconds(start + 1001)))),
            2u);
  EXPECT_EQ(window_at(start, rfc3339_millis(platform::TimePoint(std::chrono::milliseconds(start + 300'000)))),
            300u);
  // Without a stored start the length is 1 second, not 0.
  EXPECT_EQ(window_at(-1, "2026-03-01T08:15:30.042Z"), 1u);
  // An end time that cannot be parsed gives the regular window of 300 seconds, even though a start
  // is stored.
  EXPECT_EQ(window_at(start, "not a time"), 300u);
}

}  // namespace
}  // namespace taviscor::desktop::telemetry
