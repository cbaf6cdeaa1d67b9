// Generates the store on which bench/compare-views compares two builds of
// the read side: the benchmarks' store (views_store.hpp) with live data as of
// now, plus the rows a real file may hold and the fast paths must still
// answer for: audits without result, audits whose trail is gone, a trail
// whose app item is of another kind, a result changed after its audit, and
// expired live data; with "plain", none of these, so that the read side's
// fast paths answer. Prints the generation time in Unix ms.
//
//   views_sample_store <store file> [audits] [plain]

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "views_store.hpp"

int main(int argc, char** argv) {
  using namespace taviscor::bench;
  if (argc < 2 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "plain")) {
    std::fprintf(stderr, "usage: views_sample_store <store file> [audits] [plain]\n");
    return 2;
  }
  if (argc >= 3) setenv("TAVISCOR_VIEWS_BENCH_AUDITS", argv[2], 1);
  const bool plain = argc == 4;
  const std::filesystem::path file = argv[1];
  std::filesystem::create_directories(file.parent_path());
  const std::int64_t now = wall_ms();
  generate_audits(file, now);
  generate_live(file, now);
  if (plain) {
    std::printf("%lld\n", static_cast<long long>(now));
    return 0;
  }
  auto db = must(Connection::open(file), "open");
  must(db.execute_script(R"sql(
PRAGMA foreign_keys = OFF;
BEGIN;
UPDATE audits SET result_id = NULL WHERE rowid IN (SELECT rowid FROM audits ORDER BY rowid LIMIT 200);
UPDATE audits SET trail_id = 'gone-trail' WHERE rowid IN (SELECT rowid FROM audits ORDER BY rowid DESC LIMIT 30);
UPDATE registries SET kind = 'host' WHERE id = 'app-7';
UPDATE audit_trails SET host_id = 'app-9' WHERE id IN (SELECT id FROM audit_trails ORDER BY id LIMIT 3);
UPDATE audit_results SET action = 'block' WHERE id IN (SELECT result_id FROM audits WHERE result_id IS NOT NULL ORDER BY start_ts DESC LIMIT 40);
INSERT INTO live_monitoring (id, trail_id, external_flow_id, chat_id, app_id, host_id, phase, status, current_signal, highest_risk_score, updated_at)
  SELECT 'old-' || id, NULL, 'old-' || external_flow_id, chat_id, app_id, host_id, phase, status, current_signal, highest_risk_score, updated_at - 400000
  FROM live_monitoring ORDER BY rowid LIMIT 500;
INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms)
  SELECT 'old-' || id, 'old-' || live_id, event_type, signal_type, timestamp - 400000, data_json, latency_ms
  FROM live_events WHERE live_id IN (SELECT substr(id, 5) FROM live_monitoring WHERE id LIKE 'old-%');
INSERT INTO signals (id, live_id, detector, gate, score, triggered, created_at, meta_json)
  SELECT 'old-' || id, 'old-' || live_id, detector, gate, score, triggered, created_at - 400000, meta_json
  FROM signals WHERE live_id IN (SELECT substr(id, 5) FROM live_monitoring WHERE id LIKE 'old-%');
INSERT INTO signals (id, live_id, detector, gate, score, triggered, created_at, meta_json)
  VALUES ('no-flow-new', NULL, 'host', 'pre', 0.5, 1, )sql" +
                         std::to_string(now - 1000) + R"sql(, '{}'),
         ('no-flow-old', NULL, 'host', 'pre', 0.5, 1, )sql" +
                         std::to_string(now - 900000) + R"sql(, '{}');
INSERT INTO settings (key, value, updated_at) VALUES ('detection_mode', '"monitor"', 1)
  ON CONFLICT (key) DO UPDATE SET value = excluded.value;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
)sql"),
       "anomalies");
  std::printf("%lld\n", static_cast<long long>(now));
  return 0;
}
