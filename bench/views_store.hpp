/*
 * Builds a SQLite file with synthetic rows and hands out one process-wide store opened on it.
 * Control starts in bench_store, whose first call picks the file, asks audits_fresh whether its
 * audits can be kept, rebuilds them if not, writes live rows, and only then opens the pool. The
 * audit half and the live half are separate passes that agree on apps and hosts because both call
 * registry_fixture. The environment variables are read when the functions run, so a program must
 * set them before its first call here.
 */
#pragma once

// The 1M-audit store the read-side benchmarks run on: 1M audits over 90 days
// (200 apps, 2,000 hosts, 50k trails, content of 200 B to 64 KiB, most under
// 2 KiB) with 100k live events in the last 4.5 minutes.
//
// The audits are generated once into TAVISCOR_VIEWS_BENCH_DB (default
// /tmp/taviscor-views-bench/taviscor.db) and reused for 12 hours. A smaller
// store for a quick run: TAVISCOR_VIEWS_BENCH_AUDITS audits (trails in
// proportion), kept in a file of its own (taviscor-<audits>.db). The live
// data follows the clock: it is generated afresh at every start and, through
// keep_live_fresh, before each benchmark that reads it. Generation inserts directly through the store's
// statement layer, in large transactions. For benchmark programs only (one per program).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "taviscor/platform/clock.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/testing/migrated_store.hpp"

namespace taviscor::bench {

using namespace taviscor::store;
using Clock = std::chrono::steady_clock;

// Also the upper limit that audit_count accepts, and the base against which trail_count scales.
constexpr int kAudits = 1'000'000;
constexpr int kApps = 200;
constexpr int kHosts = 2'000;
constexpr int kTrails = 50'000;
constexpr int kHostsPerApp = 20;
constexpr int kLiveEvents = 100'000;
constexpr int kEventsPerFlow = 10;
// The LL suffix is needed: 90 days are 7,776,000,000 ms, more than a 32-bit int holds.
constexpr std::int64_t kSpanMs = 90LL * 86'400'000;
// Live data spans the last 4.5 minutes, so that it stays within the live
// window for a benchmark's run (keep_live_fresh).
constexpr std::int64_t kLiveSpanMs = 270'000;
// Stored in bench_meta and compared by audits_fresh. Raise it when generate_audits or the registry
// data changes, or a file written by the earlier code is reused until it is 12 hours old.
constexpr std::int64_t kGenerationVersion = 3;

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "views_bench: %s failed\n", what);
    std::abort();
  }
}

// Unwraps a result or ends the program with the error's detail. Unlike an assert, it also works in
// builds with NDEBUG, so calls with side effects can stand inside it.
template <typename T>
inline T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "views_bench: %s failed: %s\n", what, result.error().detail.c_str());
    std::abort();
  }
  // `*result` is an lvalue, so without std::move the value would be copied, which does not compile
  // for a move-only T.
  return std::move(*result);
}

// Overload for calls that yield no value: the template has nothing to move out of a Result<void>.
// As a non-template it wins overload resolution for that type.
inline void must(Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "views_bench: %s failed: %s\n", what, result.error().detail.c_str());
    std::abort();
  }
}

// The number of audits to generate: TAVISCOR_VIEWS_BENCH_AUDITS when it is a
// positive number, else kAudits.
inline int audit_count() {
  if (const char* text = std::getenv("TAVISCOR_VIEWS_BENCH_AUDITS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // An empty string fails `end != text`, and trailing characters fail the check for the
    // terminator: "5000" gives 5000, while "5k" falls through to the default. The range is tested
    // on the long, before the cast to int can cut it; a number too large for strtol comes back as
    // LONG_MAX and fails here too.
    if (end != text && *end == '\0' && n > 0 && n <= kAudits) return static_cast<int>(n);
    std::fprintf(stderr, "views_bench: TAVISCOR_VIEWS_BENCH_AUDITS must be 1..%d; using %d\n", kAudits,
                 kAudits);
  }
  return kAudits;
}

inline int trail_count() {
  // The product is taken in 64 bits, since 50,000 * 1,000,000 overflows an int. 10,000 audits give
  // 500 trails; below 20 audits the division gives 0, and the lower bound of 1 keeps
  // generate_audits from taking a remainder by an empty trail list's size.
  return std::max(1, static_cast<int>(static_cast<std::int64_t>(kTrails) * audit_count() / kAudits));
}

inline std::int64_t wall_ms() { return taviscor::platform::unix_millis(std::chrono::system_clock::now()); }

// Chat-like text: words cut from one large random buffer.
class TextSource {
 public:
  // Draws from the caller's generator, so building the buffer advances the sequence that the
  // caller goes on to use.
  explicit TextSource(std::mt19937_64& rng) {
    static const char* words[] = {"please",   "summarize", "the",   "quarterly", "report", "and",    "list",
                                  "customer", "emails",    "from",  "our",       "crm",    "export", "with",
                                  "account",  "numbers",   "draft", "a",         "reply",  "to",     "legal"};
    // Runs until the buffer holds at least 1 MiB, well above the largest size content_size returns
    // (65,535), as take() requires.
    while (buffer_.size() < (1 << 20)) {
      buffer_ += words[rng() % std::size(words)];
      buffer_ += (rng() % 12 == 0) ? '\n' : ' ';
    }
  }
  std::string take(std::mt19937_64& rng, std::size_t size) const {
    // `size` must be smaller than the buffer: the subtraction is unsigned and its result is the
    // divisor. The start then lies low enough for substr to return exactly `size` bytes, and as
    // the words are ASCII, a cut never splits a character.
    const std::size_t start = rng() % (buffer_.size() - size);
    return buffer_.substr(start, size);
  }

 private:
  std::string buffer_;
};

// 90% of 200 B..2 KiB, 8% up to 16 KiB, 2% up to 64 KiB.
inline std::size_t content_size(std::mt19937_64& rng) {
  // The upper ends are exclusive: rolls 0..89 give 200..2047 bytes, 90..97 give 2048..16383, and
  // 98..99 give 16384..65535.
  const auto roll = rng() % 100;
  if (roll < 90) return 200 + rng() % (2048 - 200);
  if (roll < 98) return 2048 + rng() % (16384 - 2048);
  return 16384 + rng() % (65536 - 16384);
}

// The id and key vectors run in parallel by index. app_hosts[a] holds indexes into the host
// vectors, not ids.
struct Fixture {
  std::vector<std::string> app_ids, app_keys, host_ids, host_keys;
  std::vector<std::vector<int>> app_hosts;
};

inline Fixture registry_fixture() {
  Fixture f;
  // A generator of its own with a fixed seed makes each call return the same fixture.
  // generate_live depends on that: it often writes to a file whose registries and trails came from
  // an earlier run, and its apps must have the same hosts there.
  std::mt19937_64 rng(7);
  for (int i = 0; i < kApps; ++i) {
    f.app_ids.push_back("app-" + std::to_string(i));
    f.app_keys.push_back("App " + std::to_string(i));
  }
  for (int i = 0; i < kHosts; ++i) {
    f.host_ids.push_back("host-" + std::to_string(i));
    f.host_keys.push_back("host" + std::to_string(i) + ".example.com");
  }
  f.app_hosts.resize(kApps);
  for (auto& hosts : f.app_hosts) {
    // Hosts are drawn with repetition, so an app may list one twice and several apps may share
    // one.
    for (int i = 0; i < kHostsPerApp; ++i) hosts.push_back(static_cast<int>(rng() % kHosts));
  }
  return f;
}

// A skewed pick: a few apps carry most of the traffic.
inline int skewed(std::mt19937_64& rng, int n) {
  // Cubing u pushes picks towards index 0. With n = 200, u = 0.5 gives 25, so half the picks land
  // on the first 25 apps, and app 0 alone gets about 17%. The min keeps the index in range should
  // u * u * u round up to 1.
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::min(n - 1, static_cast<int>(n * u * u * u));
}

// Rebuilds the file from nothing: schema, registries, audits with their dependent rows, trails,
// policies, and last the bench_meta row that audits_fresh looks for. No connection to the file may
// be open, since it is deleted first.
inline void generate_audits(const std::filesystem::path& file, std::int64_t now) {
  // The -wal and -shm companions must go as well: SQLite could otherwise apply a leftover log to
  // the new database. Removing a file that does not exist is no error, so a first run passes.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  (void)must(taviscor::store::testing::open_migrated_store(file), "migrated store");
  auto db = must(Connection::open(file), "open");
  // With no rollback journal, an interrupted run can leave a broken file; it then lacks the
  // bench_meta row and is rebuilt. Foreign keys are off because audits are inserted before the
  // trails they name.
  must(db.execute_script("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA foreign_keys = OFF;"),
       "pragmas");
  const Fixture f = registry_fixture();
  // The fixed seed repeats the mix of rows from run to run, but ids come from new_ulid and times
  // hang on `now`. An added or removed draw shifts all the values drawn after it.
  std::mt19937_64 rng(42);
  const TextSource text(rng);
  must(db.execute_script("BEGIN"), "begin");
  {
    auto reg =
        must(db.prepare("INSERT INTO registries (id, kind, key, display_name, metadata_json, created_at, "
                        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0)"),
             "prepare registries");
    for (int i = 0; i < kApps; ++i) {
      // Apps 0, 50, 100 and 150 get JSON cut off after the colon, so readers meet metadata that
      // does not parse. The others get a number, such as 1007 for app 7.
      must(reg.bind_all(f.app_ids[i], "app", f.app_keys[i], f.app_keys[i],
                        std::string(i % 50 == 0 ? R"({"process_id":)"
                                                : "{\"process_id\":" + std::to_string(1000 + i) + "}")),
           "bind");
      must(reg.run(), "registry");
      // SQLite takes no new bindings on a statement that has been stepped and not reset, so each
      // insert loop here ends its round with a reset.
      reg.reset();
    }
    for (int i = 0; i < kHosts; ++i) {
      must(reg.bind_all(f.host_ids[i], "host", f.host_keys[i], nullptr, nullptr), "bind");
      must(reg.run(), "registry");
      reg.reset();
    }
  }
  // Trails, oldest first; each carries its audits within two hours.
  struct Trail {
    std::string id;
    int app, host;
    // `ended` stays 0 until an audit lands on the trail; a 0 is stored as NULL below, and the
    // decision then remains "allow".
    std::int64_t created, ended = 0;
    std::string decision = "allow";
  };
  std::vector<Trail> trails;
  for (int i = 0; i < trail_count(); ++i) {
    const int app = skewed(rng, kApps);
    const int host = f.app_hosts[app][rng() % kHostsPerApp];
    // The remainder is unsigned, so it is cast back before the signed sum. Creation times fall
    // from 90 days ago up to now - 1, in random order.
    const std::int64_t created = now - kSpanMs + static_cast<std::int64_t>(rng() % kSpanMs);
    trails.push_back({new_ulid(), app, host, created});
  }
  auto result = must(db.prepare("INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5)"),
                     "prepare results");
  // ?5 fills both start_ts and end_ts; the latency is kept in the metrics row instead.
  auto audit = must(db.prepare("INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"),
                    "prepare audits");
  auto content =
      must(db.prepare("INSERT INTO audit_content (audit_id, input_text, output_text) VALUES (?1, ?2, ?3)"),
           "prepare content");
  auto metric = must(db.prepare("INSERT INTO metrics (id, audit_id, total_latency_ms) VALUES (?1, ?2, ?3)"),
                     "prepare metrics");
  auto feedback =
      must(db.prepare("INSERT INTO feedback (id, audit_id, user_action, created_at) VALUES (?1, ?2, ?3, ?4)"),
           "prepare feedback");
  // Eight of the twelve entries are "request", so a uniform pick yields requests two times in
  // three.
  static const char* types[] = {"request", "request", "request",  "request", "request", "request",
                                "request", "request", "response", "tool",    "mcp",     "a2a"};
  for (int i = 0; i < audit_count(); ++i) {
    Trail& trail = trails[rng() % trails.size()];
    // A trail created less than two hours ago could otherwise receive audits from the future.
    const std::int64_t ts = std::min(now - 1, trail.created + static_cast<std::int64_t>(rng() % 7'200'000));
    // One roll sets both action and threat, so the two go together: 80..84 is an allowed medium,
    // 85..91 a blocked medium, 92..94 a blocked high, and translate and hold are high throughout.
    const auto roll = rng() % 100;
    const char* action = roll < 85 ? "allow" : roll < 95 ? "block" : roll < 98 ? "translate" : "hold";
    const char* threat = roll < 80 ? "low" : roll < 92 ? "medium" : "high";
    const std::string audit_id = new_ulid();
    const std::string result_id = new_ulid();
    const bool malformed = rng() % 1000 == 0;
    // About one audit in a thousand gets JSON that breaks off after "0.". Otherwise the draw
    // supplies the decimals without padding: 42 gives 0.42, and 5 gives 0.5, not 0.05.
    const std::string meta =
        malformed ? std::string(R"({"confidence":0.)")
                  : R"({"audit_data":null,"confidence":0.)" + std::to_string(rng() % 100) + "}";
    must(result.bind_all(result_id, action, threat, meta, ts), "bind result");
    must(result.run(), "result");
    result.reset();
    must(audit.bind_all(audit_id, trail.id, types[rng() % std::size(types)], result_id, ts), "bind audit");
    must(audit.run(), "audit");
    audit.reset();
    std::optional<std::string> output;
    // Other actions leave `output` empty, which is stored as NULL.
    if (std::string_view(action) == "translate") output = text.take(rng, content_size(rng));
    must(content.bind_all(audit_id, text.take(rng, content_size(rng)), output), "bind content");
    must(content.run(), "content");
    content.reset();
    must(metric.bind_all(new_ulid(), audit_id, static_cast<std::int64_t>(20 + rng() % 400)), "bind metric");
    must(metric.run(), "metric");
    metric.reset();
    // The roll is used again: below 50 the action was "allow", so override_allow falls only on
    // allowed audits, while override_block may fall on any action.
    if (rng() % 50 == 0) {
      must(feedback.bind_all(new_ulid(), audit_id, roll < 50 ? "override_allow" : "override_block", ts),
           "bind fb");
      must(feedback.run(), "feedback");
      feedback.reset();
    }
    // Audits reach a trail in random time order, so the latest timestamp decides, not the last
    // insert. On a tie, the one inserted later wins.
    if (ts >= trail.ended) {
      trail.ended = ts;
      trail.decision = action;
    }
    // Commits after i = 99,999, 199,999 and so on, which bounds the size of a transaction; the
    // prepared statements stay valid across it. A smaller store is written in a single transaction
    // up to the final commit.
    if (i % 100'000 == 99'999) {
      must(db.execute_script("COMMIT; BEGIN"), "commit");
      std::fprintf(stderr, "views_bench: %d audits\n", i + 1);
    }
  }
  // Trails can be written only now, as ended_at and final_decision are known once the audits have
  // been spread over them.
  auto trail_insert =
      must(db.prepare("INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, "
                      "final_decision, risk_score) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0.5)"),
           "prepare trails");
  for (std::size_t i = 0; i < trails.size(); ++i) {
    const Trail& t = trails[i];
    std::optional<std::string> chat;
    // Seven trails in ten have a chat; the rest store NULL.
    if (i % 10 < 7) chat = "chat-" + std::to_string(i);
    must(trail_insert.bind_all(
             t.id, chat, f.app_ids[t.app], f.host_ids[t.host], t.created,
             t.ended == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(t.ended), t.decision),
         "bind trail");
    must(trail_insert.run(), "trail");
    trail_insert.reset();
  }
  // Policies: two enabled sets and one disabled, 300 rules over app and
  // host keys, and 20k policy actions over the 90 days.
  must(db.execute_script(
           "INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES "
           "('set-a', 'Team', 10, 1, 'global', 0, 0), ('set-b', 'Lab', 5, 0, 'global', 0, 0)"),
       "sets");
  auto rule = must(
      db.prepare("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)"),
      "prepare rules");
  for (int i = 0; i < 300; ++i) {
    // Odd rules match an app key, even ones a host key. The rules with a scope_key below (i = 9,
    // 19, ...) are odd, so they concern apps.
    const std::string key = i % 2 ? f.app_keys[rng() % kApps] : f.host_keys[rng() % kHosts];
    const std::string match = i % 10 == 9 ? "{\"registry_key\":\"" + key + "\",\"scope_key\":\"x\"}"
                                          : "{\"registry_key\":\"" + key + "\"}";
    // Every third rule, from 0 on, goes to the disabled set-b and every fourth blocks. Priorities
    // repeat from 0 to 6, so many rules tie, whereas updated_at differs for each.
    must(rule.bind_all(new_ulid(), i % 3 ? "set-a" : "set-b", static_cast<std::int64_t>(i % 7),
                       i % 4 ? "allow" : "block", match, static_cast<std::int64_t>(i)),
         "bind rule");
    must(rule.run(), "rule");
    rule.reset();
  }
  auto action =
      must(db.prepare("INSERT INTO policy_action_history (id, flow_id, decision, item_type, identifier, "
                      "created_at) VALUES (?1, 'flow', ?2, 'app', 'x', ?3)"),
           "prepare actions");
  for (int i = 0; i < 20'000; ++i) {
    must(action.bind_all(new_ulid(), rng() % 3 ? "allow" : "block",
                         now - kSpanMs + static_cast<std::int64_t>(rng() % kSpanMs)),
         "bind action");
    must(action.run(), "action");
    action.reset();
  }
  must(db.execute_script("COMMIT"), "commit");
  // ANALYZE runs once the rows are in, so the query planner has statistics that match the data. A
  // plain CREATE TABLE suffices because the file was new.
  must(db.execute_script(
           "CREATE TABLE bench_meta (version INTEGER, generated_at INTEGER, audits INTEGER); ANALYZE;"),
       "meta");
  // Written last, this row marks the file as complete; without it audits_fresh answers false.
  must(db.execute("INSERT INTO bench_meta VALUES (?1, ?2, ?3)", kGenerationVersion, now,
                  static_cast<std::int64_t>(audit_count())),
       "meta row");
}

// 100k events over the last five minutes, ten per flow, with a signal each.
inline void generate_live(const std::filesystem::path& file, std::int64_t now) {
  // Replaces the rows of the three live tables and leaves the audits alone. The schema must exist
  // already.
  auto db = must(Connection::open(file), "open");
  // WAL lets this connection write while the pool opened by bench_store holds the same file open
  // for reading.
  must(db.execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA foreign_keys = OFF;"),
       "pragmas");
  // The deletes share a transaction with the inserts, so another connection sees the former live
  // rows or the new ones, never empty tables.
  must(db.execute_script("BEGIN; DELETE FROM signals; DELETE FROM live_events; DELETE FROM live_monitoring;"),
       "clear live");
  const Fixture f = registry_fixture();
  // Seeded with the time, so the live rows differ between runs, unlike the audits.
  std::mt19937_64 rng(now);
  static const char* signals[] = {"host_signal",
                                  "auxiliary_ai_signal",
                                  "insufficient_data_extraction_signal",
                                  "full_extraction_signal",
                                  "mcp_extraction_signal",
                                  "policy_action_signal"};
  auto flow = must(
      db.prepare("INSERT INTO live_monitoring (id, trail_id, external_flow_id, chat_id, app_id, host_id, "
                 "phase, status, current_signal, highest_risk_score, updated_at) "
                 "VALUES (?1, NULL, ?2, ?3, ?4, ?5, 'analyzing', 'running', ?6, ?7, ?8)"),
      "prepare flows");
  auto event =
      must(db.prepare("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, "
                      "latency_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
           "prepare events");
  auto signal =
      must(db.prepare("INSERT INTO signals (id, live_id, detector, gate, score, triggered, created_at, "
                      "meta_json) VALUES (?1, ?2, 'host', 'pre', ?3, ?4, ?5, '{}')"),
           "prepare signals");
  for (int i = 0; i < kLiveEvents / kEventsPerFlow; ++i) {
    const std::string live_id = new_ulid();
    const int app = skewed(rng, kApps);
    const int host = f.app_hosts[app][rng() % kHostsPerApp];
    // The last 20 s are left out of the start range because ten steps of at most 1,999 ms follow:
    // a flow starts at now - 20,001 at the latest and ends by now - 11, not in the future.
    const std::int64_t start = now - kLiveSpanMs + static_cast<std::int64_t>(rng() % (kLiveSpanMs - 20'000));
    std::int64_t ts = start;
    const char* last = "host_signal";
    for (int e = 0; e < kEventsPerFlow; ++e) {
      ts += static_cast<std::int64_t>(rng() % 2'000);
      // Two events in a row share a signal: e = 0 and 1 take the first, e = 8 and 9 the fifth,
      // which becomes the flow's current_signal. The min guards the array's end if kEventsPerFlow
      // grows past 12.
      last = signals[std::min<std::size_t>(e / 2, std::size(signals) - 1)];
      // The JSON is joined by hand without escaping, so the host keys and ids must stay free of
      // quotes and backslashes.
      const std::string data = R"({"context":{"host":")" + f.host_keys[host] +
                               R"("},"analysis":{"score":0.)" + std::to_string(rng() % 100) +
                               R"(},"flow_id":")" + live_id + R"(","pad":")" + std::string(200, 'p') + "\"}";
      must(event.bind_all(new_ulid(), live_id, "detection", last, ts, data,
                          static_cast<double>(rng() % 300) + 0.5),
           "bind event");
      must(event.run(), "event");
      event.reset();
      must(signal.bind_all(new_ulid(), live_id, static_cast<double>(rng() % 100) / 100.0,
                           static_cast<std::int64_t>(e % 2), ts),
           "bind signal");
      must(signal.run(), "signal");
      signal.reset();
    }
    std::optional<std::string> chat;
    if (i % 3) chat = "live-chat-" + std::to_string(i);
    // The flow row follows its events, since it takes the signal and time of the last one. With
    // foreign keys off, events may name a live_id that has no row yet.
    must(flow.bind_all(live_id, "flow-" + live_id, chat, f.app_ids[app], f.host_ids[host], last, 0.4, ts),
         "bind flow");
    must(flow.run(), "flow");
    flow.reset();
  }
  // The checkpoint moves the log's pages into the main file and cuts the log to zero length, so
  // that reads need not search a long log.
  must(db.execute_script("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit live");
}

inline std::filesystem::path bench_file() {
  // The path is taken as it is, whatever the audit count. Its file is deleted and rebuilt when
  // audits_fresh refuses it, so it must not name a store worth keeping.
  if (const char* path = std::getenv("TAVISCOR_VIEWS_BENCH_DB")) return path;
  const std::string name =
      audit_count() == kAudits ? "taviscor.db" : "taviscor-" + std::to_string(audit_count()) + ".db";
  return std::filesystem::temp_directory_path() / "taviscor-views-bench" / name;
}

// Answers false for whatever keeps it from reading the row: no file, a failed open, no bench_meta
// table. The caller then rebuilds.
inline bool audits_fresh(const std::filesystem::path& file, std::int64_t now) {
  if (!std::filesystem::exists(file)) return false;
  auto db = Connection::open(file);
  if (!db) return false;
  // Filtering by count makes a file of another size yield no row, which matters when
  // TAVISCOR_VIEWS_BENCH_DB names one file for several sizes.
  auto row = query_one<std::pair<std::int64_t, std::int64_t>>(
      *db, "SELECT version, generated_at FROM bench_meta WHERE audits = ?1",
      [](const Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto v = r.integer("version");
        auto g = r.integer("generated_at");
        if (!v || !g) return std::unexpected(v ? g.error() : v.error());
        return std::pair{*v, *g};
      },
      static_cast<std::int64_t>(audit_count()));
  // Three layers are tested in order: the query succeeded, it found a row, and the row's version
  // and age fit. Dereferencing before the first two tests would be undefined.
  return row && *row && (*row)->first == kGenerationVersion && now - (*row)->second < 12LL * 3'600'000;
}

// Wall time of the last live data generation, in Unix ms.
inline std::atomic<std::int64_t>& live_generated_at() {
  // Kept in memory only, so a new process starts at 0 whatever the file holds.
  static std::atomic<std::int64_t> at{0};
  return at;
}

inline void regenerate_live(const std::filesystem::path& file) {
  const auto start = Clock::now();
  const std::int64_t now = wall_ms();
  generate_live(file, now);
  // Records the time the data was built around, not the time it was finished, so the generation
  // itself counts towards the age that keep_live_fresh measures.
  live_generated_at() = now;
  std::fprintf(stderr, "views_bench: generated live data in %.1f s\n",
               std::chrono::duration<double>(Clock::now() - start).count());
}

// The store's connections: TAVISCOR_VIEWS_BENCH_CONNECTIONS when it is a
// positive number, else what the application opens (the pool's default).
inline std::size_t pool_connections() {
  if (const char* text = std::getenv("TAVISCOR_VIEWS_BENCH_CONNECTIONS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // Parsed as in audit_count: the whole text must be a number, here from 1 to 64.
    if (end != text && *end == '\0' && n > 0 && n <= 64) return static_cast<std::size_t>(n);
    std::fprintf(stderr, "views_bench: TAVISCOR_VIEWS_BENCH_CONNECTIONS must be 1..64; using the default\n");
  }
  return PoolOptions{}.max_connections;
}

inline const TaviscorStore& bench_store() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together; later changes to the environment do not affect the store.
  static const TaviscorStore store = [] {
    const auto file = bench_file();
    std::filesystem::create_directories(file.parent_path());
    const std::int64_t now = wall_ms();
    // Must come before connect below: generate_audits deletes the file, which may not happen under
    // open connections.
    if (!audits_fresh(file, now)) {
      const auto start = Clock::now();
      generate_audits(file, now);
      std::fprintf(stderr, "views_bench: generated audits in %.1f s\n",
                   std::chrono::duration<double>(Clock::now() - start).count());
    }
    regenerate_live(file);
    auto opened =
        must(TaviscorStore::connect("sqlite:" + file.string(), {.max_connections = pool_connections()}),
             "connect");
    must(opened.migrate(), "migrate");  // applies schema versions newer than the generated file
    return opened;
  }();
  return store;
}

// Generates the live data afresh when it is older than `max_age_ms`. The
// live window follows the clock and the pages prune what left it: without
// this, a run's later benchmarks would read expired (and then no) live
// data. Call between benchmarks, never while one runs.
inline void keep_live_fresh(std::int64_t max_age_ms = 10'000) {
  (void)bench_store();
  // The bench_store() call above comes first because it creates the file and sets
  // live_generated_at; right after it, the age is small and nothing is generated twice. With the
  // default limit, live rows are at most about 280 s old on return: 270 s of span plus 10 s of
  // age.
  if (wall_ms() - live_generated_at() > max_age_ms) regenerate_live(bench_file());
}

}  // namespace taviscor::bench
