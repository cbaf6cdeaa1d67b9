// The SQL texts of every schema version, byte for byte as they were first
// released. A database records the SHA-384 of each text it applied and
// refuses to open when a text differs, so these strings must never change,
// not even in white space: a new schema change is a new version. The tests
// pin each checksum.

#include "migration_sql.hpp"

namespace taviscor::store::sql {

// Older schema: settings and the first form of the monitoring log.
const std::string_view kV1 = R"sql(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS monitoring_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    flow_id TEXT NOT NULL,
    timestamp REAL NOT NULL,
    signal_type TEXT,
    latency REAL,
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_timestamp ON monitoring_logs (timestamp DESC);
INSERT OR IGNORE INTO settings (key, value) VALUES ('detection_mode', '"protect"');
INSERT OR IGNORE INTO settings (key, value) VALUES ('pi_detection_active', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('pii_detection_active', 'true');
)sql";

// Needs the monitoring_logs table of kV1. The column has to be added first, since the index after
// it names app_name. SQLite has no IF NOT EXISTS form for ADD COLUMN, so unlike the index
// statements the ALTER fails on a second run with a duplicate column error: this text can be
// applied to a database only once. The column carries no NOT NULL and no default, so log rows
// stored earlier read app_name as NULL, and a filter such as app_name = 'x' passes over them. Each
// index covers one column, which lets a filter on that column alone avoid a full scan.
const std::string_view kV2 = R"sql(ALTER TABLE monitoring_logs ADD COLUMN app_name TEXT;
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_app_name ON monitoring_logs (app_name);
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_signal_type ON monitoring_logs (signal_type);
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_latency ON monitoring_logs (latency);
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_flow_id ON monitoring_logs (flow_id);
)sql";

// Since key is the primary key of settings, OR IGNORE turns this insert into a no-op when the row
// is already there, so a value stored earlier survives and 'false' is only the starting value. The
// value column is text in the style of JSON: a boolean is the bare word, as here, while the string
// that kV1 stores for detection_mode keeps its own double quotes inside the SQL quotes. A reader
// that expects a number or an SQL boolean would get the five letters false instead. updated_at is
// left out and takes its CURRENT_TIMESTAMP default.
const std::string_view kV3 =
    R"sql(INSERT OR IGNORE INTO settings (key, value) VALUES ('ollama_integration_enabled', 'false');
)sql";

// The request's own id is the key, so a second plain insert for the same request fails instead of
// adding a row. processing_time, timestamp and confidence are TEXT, and SQLite compares text byte
// by byte: the descending index on timestamp gives newest first only while the stored format sorts
// in time order. Bare numbers of different lengths would not, as '9' sorts above '10'. created_at
// is separate from timestamp and, when an insert omits it, is filled with the UTC time of the
// insert. The two content columns may be NULL, so a row can be kept without any text.
const std::string_view kV4 = R"sql(CREATE TABLE IF NOT EXISTS activity_logs (
    request_id TEXT PRIMARY KEY,
    request_type TEXT NOT NULL,
    action TEXT NOT NULL,
    source_application TEXT NOT NULL,
    destination_host TEXT NOT NULL,
    processing_time TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    threat_level TEXT NOT NULL,
    confidence TEXT NOT NULL,
    original_content TEXT,
    translated_content TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_activity_logs_timestamp ON activity_logs (timestamp DESC);
)sql";

// Extends the table of kV4 and the settings of kV1, so both must have been applied. SQLite appends
// the new column after created_at, which moves nothing that reads columns by name but gives SELECT
// * one more value at the end, and an INSERT without a column list would then need one more too.
// Rows logged earlier read user_decision as NULL, which is the same as a row for which no decision
// was stored. The setting follows the rule of the other seeds: an agent_mode_enabled row that
// already exists keeps its value.
const std::string_view kV5 = R"sql(ALTER TABLE activity_logs ADD COLUMN user_decision TEXT;
INSERT OR IGNORE INTO settings (key, value) VALUES ('agent_mode_enabled', 'false');
)sql";

// The key is identifier alone, not identifier with item_type, so one identifier holds one decision
// whatever its type. kV1004 later turns these rows into policy rules: identifier becomes
// registry_key in the match JSON, decision becomes the effect, and item_type is not carried over.
// DATETIME gives updated_at numeric affinity, so it can hold both the text of CURRENT_TIMESTAMP
// and an integer, which is why kV1004 tests typeof first. An integer is copied as it is, while the
// text '1970-01-01 00:01:00' becomes 60 seconds and then 60000. The default applies on insert
// only; an UPDATE must set the time itself.
const std::string_view kV6 = R"sql(CREATE TABLE IF NOT EXISTS policy_decisions (
    identifier TEXT PRIMARY KEY NOT NULL,
    item_type TEXT NOT NULL,
    decision TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Holds all five columns a latency query by app, flow and signal would touch, so a query that
// reads no other column can be answered from the index without visiting the table. The column
// order matters: SQLite can seek on app_name, then on flow_id within it, then on signal_type, and
// timestamp is sorted only inside one such triple. A search by flow_id alone therefore cannot seek
// directly to its rows here. app_name comes from kV2, so that version has to come first, and rows
// without an app are indexed together under NULL.
const std::string_view kV7 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_monitoring_logs_composite ON monitoring_logs (app_name, flow_id, signal_type, timestamp, latency);
)sql";

// Serves the rows of one flow in time order: with flow_id fixed by equality, the entries already
// lie newest first, so no sort is needed and a LIMIT can stop after the first few. SQLite can also
// walk the index backwards for oldest first. Neither earlier index does this alone: the one on
// flow_id from kV2 leaves the rows of a flow unsorted by time, and the one in kV7 starts with
// app_name. For a flow with rows at times 10, 30 and 20, the walk gives 30, 20, 10.
const std::string_view kV8 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_monitoring_logs_flow_timestamp ON monitoring_logs (flow_id, timestamp DESC);
)sql";

// The ALTER must run before the CREATE INDEX that names the new column, and it has no guard
// against a second run. Log rows written earlier have a NULL chat_id. They are still entries in
// the index, but an equality test never matches NULL, so a lookup by chat leaves them out and
// finding them takes chat_id IS NULL. Within one chat the entries are sorted newest first, so the
// latest rows of a conversation can be read without a sort, and the same index also serves a
// lookup by chat_id alone.
const std::string_view kV9 = R"sql(ALTER TABLE monitoring_logs ADD COLUMN chat_id TEXT;
CREATE INDEX IF NOT EXISTS idx_monitoring_logs_chat_id ON monitoring_logs (chat_id, timestamp DESC);
)sql";

// The second column added to the table of kV4, after user_decision from kV5, so the physical order
// ends with created_at, user_decision, audit_data. Because the column is nullable and has no
// default, SQLite changes only the stored table definition and rewrites no row, which keeps this
// step quick however long the log is. Rows from before read as NULL, so a reader has to accept a
// row without audit data. The type is plain TEXT with no check, so the database does not verify
// the format of what is stored.
const std::string_view kV10 = R"sql(ALTER TABLE activity_logs ADD COLUMN audit_data TEXT;
)sql";

// Shared by older version 11 and store version 1010.
const std::string_view kTelemetrySetting =
    R"sql(INSERT OR IGNORE INTO settings (key, value) VALUES ('telemetry_enabled', 'true');
)sql";

// Tables come in parent-first order. A trail ties one app to one host, audits belong to a trail,
// and audit_content and metrics hold at most one row per audit, through the primary key and the
// UNIQUE constraint. result_id may be NULL, so an audit can be stored before or without a result.
// No foreign key has an ON DELETE action: while keys are enforced, rows go in child-first order,
// content and metrics, then audits, then results and trails. Times are integers, start_ts in
// milliseconds, which kV1011 divides by 900000 to get quarter hours. kV1005 later points app_id
// and host_id at registries.
const std::string_view kV1001 = R"sql(CREATE TABLE IF NOT EXISTS apps (
    id TEXT PRIMARY KEY NOT NULL,
    process_id INTEGER,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS hosts (
    id TEXT PRIMARY KEY NOT NULL,
    url TEXT NOT NULL UNIQUE,
    name TEXT
);
CREATE TABLE IF NOT EXISTS audit_trails (
    id TEXT PRIMARY KEY NOT NULL,
    chat_id TEXT,
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    ended_at INTEGER,
    final_decision TEXT,
    risk_score REAL,
    FOREIGN KEY (app_id) REFERENCES apps (id),
    FOREIGN KEY (host_id) REFERENCES hosts (id)
);
CREATE INDEX IF NOT EXISTS idx_audit_trails_created_at ON audit_trails (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_trails_chat_id ON audit_trails (chat_id);
CREATE TABLE IF NOT EXISTS audit_results (
    id TEXT PRIMARY KEY NOT NULL,
    action TEXT NOT NULL,
    threat_level TEXT NOT NULL,
    meta_json TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_results_created_at ON audit_results (created_at DESC);
CREATE TABLE IF NOT EXISTS audits (
    id TEXT PRIMARY KEY NOT NULL,
    trail_id TEXT NOT NULL,
    audit_type TEXT NOT NULL,
    result_id TEXT,
    start_ts INTEGER NOT NULL,
    end_ts INTEGER,
    FOREIGN KEY (trail_id) REFERENCES audit_trails (id),
    FOREIGN KEY (result_id) REFERENCES audit_results (id)
);
CREATE INDEX IF NOT EXISTS idx_audits_trail_id ON audits (trail_id, start_ts ASC);
CREATE INDEX IF NOT EXISTS idx_audits_result_id ON audits (result_id);
CREATE TABLE IF NOT EXISTS audit_content (
    audit_id TEXT PRIMARY KEY NOT NULL,
    input_text TEXT,
    output_text TEXT,
    input_meta_json TEXT,
    output_meta_json TEXT,
    FOREIGN KEY (audit_id) REFERENCES audits (id)
);
CREATE TABLE IF NOT EXISTS metrics (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT NOT NULL UNIQUE,
    detection_latency_ms INTEGER,
    model_latency_ms INTEGER,
    total_latency_ms INTEGER,
    FOREIGN KEY (audit_id) REFERENCES audits (id)
);
CREATE INDEX IF NOT EXISTS idx_metrics_audit_id ON metrics (audit_id);
)sql";

// UNIQUE on audit_id allows one feedback row per audit, so a user who changes their mind needs an
// UPDATE or an upsert; a second plain insert fails. The constraint also creates its own index,
// which is why only created_at gets an explicit one here. With foreign keys enforced, the audit
// must be stored before its feedback, and it cannot be deleted while the feedback row remains, so
// a cleanup has to remove feedback first. correct_label may be NULL, as a user action can come
// without a corrected label. kV1005 rebuilds this table and copies these same five columns.
const std::string_view kV1002 = R"sql(CREATE TABLE IF NOT EXISTS feedback (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT NOT NULL UNIQUE,
    user_action TEXT NOT NULL,
    correct_label TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (audit_id) REFERENCES audits (id)
);
CREATE INDEX IF NOT EXISTS idx_feedback_created_at ON feedback (created_at DESC);
)sql";

// A flow has one live_monitoring row, held to that by UNIQUE on external_flow_id, with its events
// and signals hanging below it. trail_id may be NULL, so a flow can be shown before it has a
// trail. An event must name a live row, but a signal can name an audit, a live row, both or
// neither. legacy_row_id lets one older row be linked once per table, while SQLite accepts many
// NULLs under UNIQUE, so rows without an older counterpart do not clash. Pruning must delete
// events and signals before their live row. kV1015 drops the signal_type and detector indexes.
const std::string_view kV1003 = R"sql(CREATE TABLE IF NOT EXISTS live_monitoring (
    id TEXT PRIMARY KEY NOT NULL,
    trail_id TEXT,
    external_flow_id TEXT NOT NULL UNIQUE,
    chat_id TEXT,
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    path TEXT,
    phase TEXT NOT NULL,
    status TEXT NOT NULL,
    current_signal TEXT NOT NULL,
    highest_risk_score REAL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (trail_id) REFERENCES audit_trails (id),
    FOREIGN KEY (app_id) REFERENCES apps (id),
    FOREIGN KEY (host_id) REFERENCES hosts (id)
);
CREATE INDEX IF NOT EXISTS idx_live_monitoring_updated_at ON live_monitoring (updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_monitoring_chat_id ON live_monitoring (chat_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS live_events (
    id TEXT PRIMARY KEY NOT NULL,
    live_id TEXT NOT NULL,
    legacy_row_id INTEGER UNIQUE,
    event_type TEXT NOT NULL,
    signal_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    data_json TEXT NOT NULL,
    latency_ms REAL,
    FOREIGN KEY (live_id) REFERENCES live_monitoring (id)
);
CREATE INDEX IF NOT EXISTS idx_live_events_live_id_timestamp ON live_events (live_id, timestamp ASC);
CREATE INDEX IF NOT EXISTS idx_live_events_signal_type_timestamp ON live_events (signal_type, timestamp DESC);
CREATE TABLE IF NOT EXISTS signals (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT,
    live_id TEXT,
    legacy_row_id INTEGER UNIQUE,
    detector TEXT NOT NULL,
    gate TEXT NOT NULL,
    score REAL,
    triggered INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    meta_json TEXT,
    FOREIGN KEY (audit_id) REFERENCES audits (id),
    FOREIGN KEY (live_id) REFERENCES live_monitoring (id)
);
CREATE INDEX IF NOT EXISTS idx_signals_live_id_created_at ON signals (live_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_signals_detector_gate ON signals (detector, gate, created_at DESC);
)sql";

// The registry and policy model. Apps and hosts keep their ids as registry
// items; each legacy per-item decision becomes a rule of the default set
// unless the set already has an unconditioned, unscoped rule for it.
const std::string_view kV1004 = R"sql(CREATE TABLE IF NOT EXISTS registries (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL UNIQUE,
    display_name TEXT,
    vendor TEXT,
    category TEXT,
    metadata_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_registries_kind ON registries (kind);
CREATE TABLE IF NOT EXISTS registry_relations (
    id TEXT PRIMARY KEY NOT NULL,
    parent_id TEXT NOT NULL REFERENCES registries (id),
    child_id TEXT NOT NULL REFERENCES registries (id),
    UNIQUE (parent_id, child_id)
);
CREATE TABLE IF NOT EXISTS capabilities_registry (
    id TEXT PRIMARY KEY NOT NULL,
    registry_id TEXT NOT NULL REFERENCES registries (id),
    capability TEXT NOT NULL,
    risk_level INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS policy_sets (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    scope TEXT NOT NULL DEFAULT 'global',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS policy_rules (
    id TEXT PRIMARY KEY NOT NULL,
    policy_set_id TEXT NOT NULL REFERENCES policy_sets (id),
    priority INTEGER NOT NULL DEFAULT 0,
    effect TEXT NOT NULL,
    match_json TEXT NOT NULL,
    condition_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_policy_rules_set ON policy_rules (policy_set_id, priority);
INSERT OR IGNORE INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at)
VALUES ('01default000000000000000000', 'Default', 0, 1, 'global',
        CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000);
INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT id, 'app', name, name, NULL, NULL,
       CASE WHEN process_id IS NOT NULL THEN json_object('process_id', process_id) END,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM apps;
INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT id, 'host', url, name, NULL, NULL, NULL,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM hosts;
INSERT OR IGNORE INTO policy_rules (id, policy_set_id, priority, effect, match_json, condition_json, created_at, updated_at)
SELECT lower(hex(randomblob(16))), '01default000000000000000000', 0, d.decision,
       json_object('registry_key', d.identifier), NULL,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000,
       CASE
           WHEN typeof(d.updated_at) = 'integer' THEN d.updated_at
           WHEN strftime('%s', d.updated_at) IS NOT NULL THEN CAST(strftime('%s', d.updated_at) AS INTEGER) * 1000
           ELSE CAST(strftime('%s', 'now') AS INTEGER) * 1000
       END
FROM policy_decisions AS d
WHERE NOT EXISTS (
    SELECT 1
    FROM (
        SELECT CASE WHEN json_valid(match_json) THEN match_json ELSE '{}' END AS m
        FROM policy_rules
        WHERE policy_set_id = '01default000000000000000000' AND condition_json IS NULL
    ) AS r
    WHERE json_extract(r.m, '$.registry_key') = d.identifier
      AND json_type(r.m, '$.scope_key') IS NULL
      AND json_type(r.m, '$.scope_kind') IS NULL
);
)sql";

// Apps and hosts are referenced through registries from here on. Every id a
// context row names gets a registry item (orphans a placeholder), then the
// eight context tables are rebuilt with the new references; foreign keys stay
// enforced, so a row whose parent is missing fails the version.
const std::string_view kV1005 =
    R"sql(INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT id, 'app', name, name, NULL, NULL,
       CASE WHEN process_id IS NOT NULL THEN json_object('process_id', process_id) END,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM apps;
INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT id, 'host', url, name, NULL, NULL, NULL,
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM hosts;
INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT o.app_id, 'app', 'legacy-app:' || o.app_id, 'legacy-app:' || o.app_id, NULL, NULL, '{"legacy_orphan":1}',
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM (
    SELECT app_id FROM audit_trails WHERE app_id IS NOT NULL
    UNION
    SELECT app_id FROM live_monitoring WHERE app_id IS NOT NULL
) AS o
WHERE NOT EXISTS (SELECT 1 FROM registries AS r WHERE r.id = o.app_id);
INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, created_at, updated_at)
SELECT o.host_id, 'host', 'legacy-host:' || o.host_id, 'legacy-host:' || o.host_id, NULL, NULL, '{"legacy_orphan":1}',
       CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM (
    SELECT host_id FROM audit_trails WHERE host_id IS NOT NULL
    UNION
    SELECT host_id FROM live_monitoring WHERE host_id IS NOT NULL
) AS o
WHERE NOT EXISTS (SELECT 1 FROM registries AS r WHERE r.id = o.host_id);
CREATE TABLE audit_trails_new (
    id TEXT PRIMARY KEY NOT NULL,
    chat_id TEXT,
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    ended_at INTEGER,
    final_decision TEXT,
    risk_score REAL,
    FOREIGN KEY (app_id) REFERENCES registries (id),
    FOREIGN KEY (host_id) REFERENCES registries (id)
);
INSERT INTO audit_trails_new (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, risk_score)
SELECT id, chat_id, app_id, host_id, created_at, ended_at, final_decision, risk_score FROM audit_trails;
CREATE TABLE audits_new (
    id TEXT PRIMARY KEY NOT NULL,
    trail_id TEXT NOT NULL,
    audit_type TEXT NOT NULL,
    result_id TEXT,
    start_ts INTEGER NOT NULL,
    end_ts INTEGER,
    FOREIGN KEY (trail_id) REFERENCES audit_trails_new (id),
    FOREIGN KEY (result_id) REFERENCES audit_results (id)
);
INSERT INTO audits_new (id, trail_id, audit_type, result_id, start_ts, end_ts)
SELECT id, trail_id, audit_type, result_id, start_ts, end_ts FROM audits;
CREATE TABLE audit_content_new (
    audit_id TEXT PRIMARY KEY NOT NULL,
    input_text TEXT,
    output_text TEXT,
    input_meta_json TEXT,
    output_meta_json TEXT,
    FOREIGN KEY (audit_id) REFERENCES audits_new (id)
);
INSERT INTO audit_content_new (audit_id, input_text, output_text, input_meta_json, output_meta_json)
SELECT audit_id, input_text, output_text, input_meta_json, output_meta_json FROM audit_content;
CREATE TABLE metrics_new (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT NOT NULL UNIQUE,
    detection_latency_ms INTEGER,
    model_latency_ms INTEGER,
    total_latency_ms INTEGER,
    FOREIGN KEY (audit_id) REFERENCES audits_new (id)
);
INSERT INTO metrics_new (id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms)
SELECT id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms FROM metrics;
CREATE TABLE feedback_new (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT NOT NULL UNIQUE,
    user_action TEXT NOT NULL,
    correct_label TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (audit_id) REFERENCES audits_new (id)
);
INSERT INTO feedback_new (id, audit_id, user_action, correct_label, created_at)
SELECT id, audit_id, user_action, correct_label, created_at FROM feedback;
CREATE TABLE live_monitoring_new (
    id TEXT PRIMARY KEY NOT NULL,
    trail_id TEXT,
    external_flow_id TEXT NOT NULL UNIQUE,
    chat_id TEXT,
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    path TEXT,
    phase TEXT NOT NULL,
    status TEXT NOT NULL,
    current_signal TEXT NOT NULL,
    highest_risk_score REAL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (trail_id) REFERENCES audit_trails_new (id),
    FOREIGN KEY (app_id) REFERENCES registries (id),
    FOREIGN KEY (host_id) REFERENCES registries (id)
);
INSERT INTO live_monitoring_new (id, trail_id, external_flow_id, chat_id, app_id, host_id, path, phase, status,
                                 current_signal, highest_risk_score, updated_at)
SELECT lm.id,
       CASE WHEN EXISTS (SELECT 1 FROM audit_trails_new AS t WHERE t.id = lm.trail_id) THEN lm.trail_id END,
       lm.external_flow_id, lm.chat_id, lm.app_id, lm.host_id, lm.path, lm.phase, lm.status,
       lm.current_signal, lm.highest_risk_score, lm.updated_at
FROM live_monitoring AS lm;
CREATE TABLE live_events_new (
    id TEXT PRIMARY KEY NOT NULL,
    live_id TEXT NOT NULL,
    legacy_row_id INTEGER UNIQUE,
    event_type TEXT NOT NULL,
    signal_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    data_json TEXT NOT NULL,
    latency_ms REAL,
    FOREIGN KEY (live_id) REFERENCES live_monitoring_new (id)
);
INSERT INTO live_events_new (id, live_id, legacy_row_id, event_type, signal_type, timestamp, data_json, latency_ms)
SELECT id, live_id, legacy_row_id, event_type, signal_type, timestamp, data_json, latency_ms FROM live_events;
CREATE TABLE signals_new (
    id TEXT PRIMARY KEY NOT NULL,
    audit_id TEXT,
    live_id TEXT,
    legacy_row_id INTEGER UNIQUE,
    detector TEXT NOT NULL,
    gate TEXT NOT NULL,
    score REAL,
    triggered INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    meta_json TEXT,
    FOREIGN KEY (audit_id) REFERENCES audits_new (id),
    FOREIGN KEY (live_id) REFERENCES live_monitoring_new (id)
);
INSERT INTO signals_new (id, audit_id, live_id, legacy_row_id, detector, gate, score, triggered, created_at, meta_json)
SELECT id, audit_id, live_id, legacy_row_id, detector, gate, score, triggered, created_at, meta_json FROM signals;
DROP TABLE feedback;
DROP TABLE metrics;
DROP TABLE audit_content;
DROP TABLE signals;
DROP TABLE live_events;
DROP TABLE live_monitoring;
DROP TABLE audits;
DROP TABLE audit_trails;
ALTER TABLE audit_trails_new RENAME TO audit_trails;
ALTER TABLE audits_new RENAME TO audits;
ALTER TABLE audit_content_new RENAME TO audit_content;
ALTER TABLE metrics_new RENAME TO metrics;
ALTER TABLE feedback_new RENAME TO feedback;
ALTER TABLE live_monitoring_new RENAME TO live_monitoring;
ALTER TABLE live_events_new RENAME TO live_events;
ALTER TABLE signals_new RENAME TO signals;
CREATE INDEX IF NOT EXISTS idx_audit_trails_created_at ON audit_trails (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_trails_chat_id ON audit_trails (chat_id);
CREATE INDEX IF NOT EXISTS idx_audits_trail_id ON audits (trail_id, start_ts ASC);
CREATE INDEX IF NOT EXISTS idx_audits_result_id ON audits (result_id);
CREATE INDEX IF NOT EXISTS idx_metrics_audit_id ON metrics (audit_id);
CREATE INDEX IF NOT EXISTS idx_feedback_created_at ON feedback (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_monitoring_updated_at ON live_monitoring (updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_monitoring_chat_id ON live_monitoring (chat_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_events_live_id_timestamp ON live_events (live_id, timestamp ASC);
CREATE INDEX IF NOT EXISTS idx_live_events_signal_type_timestamp ON live_events (signal_type, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_signals_live_id_created_at ON signals (live_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_signals_detector_gate ON signals (detector, gate, created_at DESC);
)sql";

// The registries table dates from kV1004, and its CREATE TABLE IF NOT EXISTS does nothing to a
// table that is already there, so a new column needs its own ALTER in its own version. Items
// stored earlier, among them those copied from apps and hosts and the placeholders of kV1005, read
// description as NULL. Those copies name their target columns, so they do not depend on how many
// columns the table has. The statement has no guard, so running it on a table that already has the
// column is an error.
const std::string_view kV1006 = R"sql(ALTER TABLE registries ADD COLUMN description TEXT;
)sql";

// Must follow kV1005, because dropping a table drops its indexes and that version recreates only
// the ones it lists. Two of these five go again later: the app_id index in kV1014, once kV1011 has
// a wider one that starts with app_id, and the live_events one in kV1015. The index on result_id
// and start_ts has to stay, as it lets kV1014 drop the plain result_id index, and the result
// triggers look up audits by result_id. The host_id index stays useful because the wider trail
// index starts with app_id and cannot seek by host alone.
const std::string_view kV1007 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_audit_trails_app_id ON audit_trails (app_id);
CREATE INDEX IF NOT EXISTS idx_audit_trails_host_id ON audit_trails (host_id);
CREATE INDEX IF NOT EXISTS idx_audits_start_ts ON audits (start_ts DESC);
CREATE INDEX IF NOT EXISTS idx_audits_result_start_ts ON audits (result_id, start_ts DESC);
CREATE INDEX IF NOT EXISTS idx_live_events_timestamp ON live_events (timestamp DESC);
)sql";

// One default effect per request kind. The seeds use OR IGNORE, so an effect already stored for a
// kind is kept. A kind other than these five has no row, and a lookup for it returns nothing.
// strftime('%s', 'now') yields whole seconds as text; the cast and the factor 1000 make it
// milliseconds, so 1700000000 becomes 1700000000000 and the last three digits of a seeded time are
// zero. updated_at has no default, so a new insert has to supply it: without it a plain INSERT
// fails, and INSERT OR IGNORE skips the row without an error.
const std::string_view kV1008 = R"sql(CREATE TABLE IF NOT EXISTS policy_defaults (
    request_kind TEXT PRIMARY KEY NOT NULL,
    effect TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO policy_defaults (request_kind, effect, updated_at)
VALUES ('plain_network_request', 'default_allow', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
INSERT OR IGNORE INTO policy_defaults (request_kind, effect, updated_at)
VALUES ('mcp_initialize', 'default_allow', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
INSERT OR IGNORE INTO policy_defaults (request_kind, effect, updated_at)
VALUES ('mcp_tools_list', 'default_allow', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
INSERT OR IGNORE INTO policy_defaults (request_kind, effect, updated_at)
VALUES ('mcp_tools_call', 'default_allow', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
INSERT OR IGNORE INTO policy_defaults (request_kind, effect, updated_at)
VALUES ('native_tool_call', 'default_allow', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
)sql";

// Has no foreign keys, so a history row keeps standing when the flow, rule or registry item it
// speaks of is deleted, and it does not block that deletion. It carries its own copies of the
// keys, the effect and the match JSON for the same reason. Seven of these columns may be NULL, so
// a reader cannot count on a rule being attached. The decision index does not replace the one on
// created_at, since its times are sorted only within one decision: allow at 30 and 10 and block at
// 20 are read as 30, 10, 20.
const std::string_view kV1009 = R"sql(CREATE TABLE IF NOT EXISTS policy_action_history (
    id TEXT PRIMARY KEY NOT NULL,
    flow_id TEXT NOT NULL,
    decision TEXT NOT NULL,
    item_type TEXT NOT NULL,
    identifier TEXT NOT NULL,
    request_kind TEXT,
    app_key TEXT,
    host_key TEXT,
    effect TEXT,
    match_json TEXT,
    policy_created_at INTEGER,
    context_json TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_policy_action_history_created_at ON policy_action_history (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_policy_action_history_decision_created_at ON policy_action_history (decision, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_policy_action_history_flow_id ON policy_action_history (flow_id, created_at DESC);
)sql";

// Read-side indexes, and per (app, host) totals of audits kept by triggers so
// that the all-time figures (audits per app and host, blocked per app and
// host, the unfiltered audit count) never read every audit. An audit counts
// for the pair of its trail's app and host, and as blocked while its result's
// action is "block". Each trigger moves exactly what its row change moves, in
// whatever order audits, results and trails arrive.
const std::string_view kV1011 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_audit_trails_live_match ON audit_trails (app_id, host_id, chat_id, ended_at);
CREATE INDEX IF NOT EXISTS idx_audits_start_result ON audits (start_ts, result_id);
CREATE INDEX IF NOT EXISTS idx_audits_audit_type ON audits (audit_type);
CREATE INDEX IF NOT EXISTS idx_audit_results_action ON audit_results (action);
CREATE INDEX IF NOT EXISTS idx_live_events_timestamp_latency ON live_events (timestamp, latency_ms);
CREATE INDEX IF NOT EXISTS idx_live_events_signal_live ON live_events (signal_type, timestamp, live_id);
CREATE INDEX IF NOT EXISTS idx_signals_created_at ON signals (created_at);
CREATE TABLE IF NOT EXISTS audit_pair_totals (
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    total INTEGER NOT NULL,
    blocked INTEGER NOT NULL,
    PRIMARY KEY (app_id, host_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_audit_pair_totals_host ON audit_pair_totals (host_id);
INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
SELECT t.app_id, t.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0)
FROM audits AS a
JOIN audit_trails AS t ON t.id = a.trail_id
LEFT JOIN audit_results AS r ON r.id = a.result_id
GROUP BY t.app_id, t.host_id;
CREATE TABLE IF NOT EXISTS audit_time_totals (
    bucket INTEGER PRIMARY KEY,
    total INTEGER NOT NULL,
    blocked INTEGER NOT NULL
);
INSERT INTO audit_time_totals (bucket, total, blocked)
SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END), COUNT(*), COALESCE(SUM(r.action = 'block'), 0)
FROM audits AS a
LEFT JOIN audit_results AS r ON r.id = a.result_id
GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_audit_insert AFTER INSERT ON audits
BEGIN
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT t.app_id, t.host_id, 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0)
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
    INSERT INTO audit_time_totals (bucket, total, blocked)
    VALUES ((CASE WHEN NEW.start_ts >= 0 THEN NEW.start_ts / 900000 ELSE (NEW.start_ts + 1) / 900000 - 1 END), 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0))
    ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_audit_delete AFTER DELETE ON audits
BEGIN
    UPDATE audit_pair_totals
    SET total = total - 1,
        blocked = blocked - COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = OLD.result_id), 0)
    WHERE (app_id, host_id) = (SELECT t.app_id, t.host_id FROM audit_trails AS t WHERE t.id = OLD.trail_id);
    UPDATE audit_time_totals
    SET total = total - 1, blocked = blocked - COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = OLD.result_id), 0)
    WHERE bucket = (CASE WHEN OLD.start_ts >= 0 THEN OLD.start_ts / 900000 ELSE (OLD.start_ts + 1) / 900000 - 1 END);
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_audit_update AFTER UPDATE OF trail_id, result_id, start_ts ON audits
WHEN OLD.trail_id IS NOT NEW.trail_id OR OLD.result_id IS NOT NEW.result_id OR OLD.start_ts IS NOT NEW.start_ts
BEGIN
    UPDATE audit_pair_totals
    SET total = total - 1,
        blocked = blocked - COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = OLD.result_id), 0)
    WHERE (app_id, host_id) = (SELECT t.app_id, t.host_id FROM audit_trails AS t WHERE t.id = OLD.trail_id);
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT t.app_id, t.host_id, 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0)
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
    UPDATE audit_time_totals
    SET total = total - 1, blocked = blocked - COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = OLD.result_id), 0)
    WHERE bucket = (CASE WHEN OLD.start_ts >= 0 THEN OLD.start_ts / 900000 ELSE (OLD.start_ts + 1) / 900000 - 1 END);
    INSERT INTO audit_time_totals (bucket, total, blocked)
    VALUES ((CASE WHEN NEW.start_ts >= 0 THEN NEW.start_ts / 900000 ELSE (NEW.start_ts + 1) / 900000 - 1 END), 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0))
    ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_result_insert AFTER INSERT ON audit_results
WHEN NEW.action = 'block'
BEGIN
    UPDATE audit_pair_totals SET blocked = blocked + d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id GROUP BY t.app_id, t.host_id) AS d
    WHERE audit_pair_totals.app_id = d.app_id AND audit_pair_totals.host_id = d.host_id;
    UPDATE audit_time_totals SET blocked = blocked + d.n
    FROM (SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END) AS bucket, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id GROUP BY 1) AS d
    WHERE audit_time_totals.bucket = d.bucket;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_result_delete AFTER DELETE ON audit_results
WHEN OLD.action = 'block'
BEGIN
    UPDATE audit_pair_totals SET blocked = blocked - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = OLD.id GROUP BY t.app_id, t.host_id) AS d
    WHERE audit_pair_totals.app_id = d.app_id AND audit_pair_totals.host_id = d.host_id;
    UPDATE audit_time_totals SET blocked = blocked - d.n
    FROM (SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END) AS bucket, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = OLD.id GROUP BY 1) AS d
    WHERE audit_time_totals.bucket = d.bucket;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_result_update AFTER UPDATE OF id, action ON audit_results
WHEN OLD.id IS NOT NEW.id OR (OLD.action = 'block') IS NOT (NEW.action = 'block')
BEGIN
    UPDATE audit_pair_totals SET blocked = blocked - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = OLD.id AND OLD.action = 'block' GROUP BY t.app_id, t.host_id) AS d
    WHERE audit_pair_totals.app_id = d.app_id AND audit_pair_totals.host_id = d.host_id;
    UPDATE audit_pair_totals SET blocked = blocked + d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id AND NEW.action = 'block' GROUP BY t.app_id, t.host_id) AS d
    WHERE audit_pair_totals.app_id = d.app_id AND audit_pair_totals.host_id = d.host_id;
    UPDATE audit_time_totals SET blocked = blocked - d.n
    FROM (SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END) AS bucket, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = OLD.id AND OLD.action = 'block' GROUP BY 1) AS d
    WHERE audit_time_totals.bucket = d.bucket;
    UPDATE audit_time_totals SET blocked = blocked + d.n
    FROM (SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END) AS bucket, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id AND NEW.action = 'block' GROUP BY 1) AS d
    WHERE audit_time_totals.bucket = d.bucket;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_trail_insert AFTER INSERT ON audit_trails
BEGIN
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT NEW.app_id, NEW.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id
    HAVING COUNT(*) > 0
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_trail_delete AFTER DELETE ON audit_trails
BEGIN
    UPDATE audit_pair_totals SET total = total - d.n, blocked = blocked - d.b
    FROM (SELECT COUNT(*) AS n, COALESCE(SUM(r.action = 'block'), 0) AS b
          FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
          WHERE a.trail_id = OLD.id) AS d
    WHERE audit_pair_totals.app_id = OLD.app_id AND audit_pair_totals.host_id = OLD.host_id;
END;
CREATE TRIGGER IF NOT EXISTS audit_pair_totals_trail_update AFTER UPDATE OF id, app_id, host_id ON audit_trails
WHEN OLD.id IS NOT NEW.id OR OLD.app_id IS NOT NEW.app_id OR OLD.host_id IS NOT NEW.host_id
BEGIN
    UPDATE audit_pair_totals SET total = total - d.n, blocked = blocked - d.b
    FROM (SELECT COUNT(*) AS n, COALESCE(SUM(r.action = 'block'), 0) AS b
          FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
          WHERE a.trail_id = OLD.id) AS d
    WHERE audit_pair_totals.app_id = OLD.app_id AND audit_pair_totals.host_id = OLD.host_id;
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT NEW.app_id, NEW.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id
    HAVING COUNT(*) > 0
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
)sql";

// Audits per app, host, audit type and decision (the result's action, "allow"
// without one), and per audit type and decision alone: the counts of the
// audit list's filters. Kept like the totals above, by triggers that move
// exactly what each row change moves, in any order of arrival.
const std::string_view kV1012 = R"sql(CREATE TABLE IF NOT EXISTS audit_facet_totals (
    app_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    audit_type TEXT NOT NULL,
    decision TEXT NOT NULL,
    total INTEGER NOT NULL,
    PRIMARY KEY (app_id, host_id, audit_type, decision)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_audit_facet_totals_host ON audit_facet_totals (host_id);
INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
SELECT t.app_id, t.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*)
FROM audits AS a
JOIN audit_trails AS t ON t.id = a.trail_id
LEFT JOIN audit_results AS r ON r.id = a.result_id
GROUP BY 1, 2, 3, 4;
CREATE TABLE IF NOT EXISTS audit_kind_totals (
    audit_type TEXT NOT NULL,
    decision TEXT NOT NULL,
    total INTEGER NOT NULL,
    PRIMARY KEY (audit_type, decision)
) WITHOUT ROWID;
INSERT INTO audit_kind_totals (audit_type, decision, total)
SELECT a.audit_type, COALESCE(r.action, 'allow'), COUNT(*)
FROM audits AS a
LEFT JOIN audit_results AS r ON r.id = a.result_id
GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_audit_insert AFTER INSERT ON audits
BEGIN
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    VALUES (NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1)
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_audit_delete AFTER DELETE ON audits
BEGIN
    UPDATE audit_facet_totals SET total = total - 1
    WHERE app_id = (SELECT t.app_id FROM audit_trails AS t WHERE t.id = OLD.trail_id)
    AND host_id = (SELECT t.host_id FROM audit_trails AS t WHERE t.id = OLD.trail_id)
    AND audit_type = OLD.audit_type AND decision = COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = OLD.result_id), 'allow');
    UPDATE audit_kind_totals SET total = total - 1
    WHERE audit_type = OLD.audit_type AND decision = COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = OLD.result_id), 'allow');
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_audit_update AFTER UPDATE OF trail_id, result_id, audit_type ON audits
WHEN OLD.trail_id IS NOT NEW.trail_id OR OLD.result_id IS NOT NEW.result_id OR OLD.audit_type IS NOT NEW.audit_type
BEGIN
    UPDATE audit_facet_totals SET total = total - 1
    WHERE app_id = (SELECT t.app_id FROM audit_trails AS t WHERE t.id = OLD.trail_id)
    AND host_id = (SELECT t.host_id FROM audit_trails AS t WHERE t.id = OLD.trail_id)
    AND audit_type = OLD.audit_type AND decision = COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = OLD.result_id), 'allow');
    UPDATE audit_kind_totals SET total = total - 1
    WHERE audit_type = OLD.audit_type AND decision = COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = OLD.result_id), 'allow');
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    VALUES (NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1)
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_result_insert AFTER INSERT ON audit_results
WHEN NEW.action IS NOT 'allow'
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, a.audit_type AS audit_type, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id GROUP BY 1, 2, 3) AS d
    WHERE audit_facet_totals.app_id = d.app_id AND audit_facet_totals.host_id = d.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = 'allow';
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, a.audit_type, NEW.action, COUNT(*)
    FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
    WHERE a.result_id = NEW.id GROUP BY 1, 2, 3
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_kind_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id GROUP BY 1) AS d
    WHERE audit_kind_totals.audit_type = d.audit_type AND audit_kind_totals.decision = 'allow';
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    SELECT a.audit_type, NEW.action, COUNT(*) FROM audits AS a
    WHERE a.result_id = NEW.id GROUP BY 1
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_result_delete AFTER DELETE ON audit_results
WHEN OLD.action IS NOT 'allow'
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, a.audit_type AS audit_type, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = OLD.id GROUP BY 1, 2, 3) AS d
    WHERE audit_facet_totals.app_id = d.app_id AND audit_facet_totals.host_id = d.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = OLD.action;
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, a.audit_type, 'allow', COUNT(*)
    FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
    WHERE a.result_id = OLD.id GROUP BY 1, 2, 3
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_kind_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = OLD.id GROUP BY 1) AS d
    WHERE audit_kind_totals.audit_type = d.audit_type AND audit_kind_totals.decision = OLD.action;
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    SELECT a.audit_type, 'allow', COUNT(*) FROM audits AS a
    WHERE a.result_id = OLD.id GROUP BY 1
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_result_update AFTER UPDATE OF id, action ON audit_results
WHEN OLD.id IS NOT NEW.id OR OLD.action IS NOT NEW.action
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, a.audit_type AS audit_type, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = OLD.id GROUP BY 1, 2, 3) AS d
    WHERE audit_facet_totals.app_id = d.app_id AND audit_facet_totals.host_id = d.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = OLD.action;
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, a.audit_type, 'allow', COUNT(*)
    FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
    WHERE a.result_id = OLD.id GROUP BY 1, 2, 3
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_kind_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = OLD.id GROUP BY 1) AS d
    WHERE audit_kind_totals.audit_type = d.audit_type AND audit_kind_totals.decision = OLD.action;
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    SELECT a.audit_type, 'allow', COUNT(*) FROM audits AS a
    WHERE a.result_id = OLD.id GROUP BY 1
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, a.audit_type AS audit_type, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id GROUP BY 1, 2, 3) AS d
    WHERE audit_facet_totals.app_id = d.app_id AND audit_facet_totals.host_id = d.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = 'allow';
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, a.audit_type, NEW.action, COUNT(*)
    FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
    WHERE a.result_id = NEW.id GROUP BY 1, 2, 3
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_kind_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id GROUP BY 1) AS d
    WHERE audit_kind_totals.audit_type = d.audit_type AND audit_kind_totals.decision = 'allow';
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    SELECT a.audit_type, NEW.action, COUNT(*) FROM audits AS a
    WHERE a.result_id = NEW.id GROUP BY 1
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_trail_insert AFTER INSERT ON audit_trails
BEGIN
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT NEW.app_id, NEW.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id GROUP BY 3, 4
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_trail_delete AFTER DELETE ON audit_trails
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COALESCE(r.action, 'allow') AS decision, COUNT(*) AS n
          FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
          WHERE a.trail_id = OLD.id GROUP BY 1, 2) AS d
    WHERE audit_facet_totals.app_id = OLD.app_id AND audit_facet_totals.host_id = OLD.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = d.decision;
END;
CREATE TRIGGER IF NOT EXISTS audit_facet_totals_trail_update AFTER UPDATE OF id, app_id, host_id ON audit_trails
WHEN OLD.id IS NOT NEW.id OR OLD.app_id IS NOT NEW.app_id OR OLD.host_id IS NOT NEW.host_id
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COALESCE(r.action, 'allow') AS decision, COUNT(*) AS n
          FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
          WHERE a.trail_id = OLD.id GROUP BY 1, 2) AS d
    WHERE audit_facet_totals.app_id = OLD.app_id AND audit_facet_totals.host_id = OLD.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = d.decision;
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT NEW.app_id, NEW.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id GROUP BY 3, 4
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
)sql";

// A new trail has no audits yet on the audit path (the audit follows it), so
// the two totals triggers on a trail's insert skip their grouped reads of
// the audits unless one already names the trail. What they count is
// unchanged: with no such audit both added nothing.
const std::string_view kV1013 = R"sql(DROP TRIGGER IF EXISTS audit_pair_totals_trail_insert;
CREATE TRIGGER audit_pair_totals_trail_insert AFTER INSERT ON audit_trails
WHEN EXISTS (SELECT 1 FROM audits WHERE trail_id = NEW.id)
BEGIN
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT NEW.app_id, NEW.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id
    HAVING COUNT(*) > 0
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
DROP TRIGGER IF EXISTS audit_facet_totals_trail_insert;
CREATE TRIGGER audit_facet_totals_trail_insert AFTER INSERT ON audit_trails
WHEN EXISTS (SELECT 1 FROM audits WHERE trail_id = NEW.id)
BEGIN
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT NEW.app_id, NEW.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*)
    FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id
    WHERE a.trail_id = NEW.id GROUP BY 3, 4
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
)sql";

// The audit writer's batches apply the totals of the audits they insert
// once per batch (one upsert per app and host, quarter hour, filter and
// kind) instead of four per audit. While its transaction holds a row in
// audit_totals_deferred, the audit insert triggers leave the totals to it;
// the row is removed before that transaction commits, so every other
// writer, and every other change to audits, results and trails, is counted
// by the triggers as before. Four indexes cost every audit a write and
// serve no query: metrics' audit id (its UNIQUE constraint's index is the
// same), audits' result id and trails' app id (each the first column of a
// wider index of its table), results' creation time (no query orders or
// filters results by it).
const std::string_view kV1014 = R"sql(CREATE TABLE IF NOT EXISTS audit_totals_deferred (
    id INTEGER PRIMARY KEY
);
DROP TRIGGER IF EXISTS audit_pair_totals_audit_insert;
CREATE TRIGGER audit_pair_totals_audit_insert AFTER INSERT ON audits
WHEN NOT EXISTS (SELECT 1 FROM audit_totals_deferred)
BEGIN
    INSERT INTO audit_pair_totals (app_id, host_id, total, blocked)
    SELECT t.app_id, t.host_id, 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0)
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
    INSERT INTO audit_time_totals (bucket, total, blocked)
    VALUES ((CASE WHEN NEW.start_ts >= 0 THEN NEW.start_ts / 900000 ELSE (NEW.start_ts + 1) / 900000 - 1 END), 1, COALESCE((SELECT r.action = 'block' FROM audit_results AS r WHERE r.id = NEW.result_id), 0))
    ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, blocked = blocked + excluded.blocked;
END;
DROP TRIGGER IF EXISTS audit_facet_totals_audit_insert;
CREATE TRIGGER audit_facet_totals_audit_insert AFTER INSERT ON audits
WHEN NOT EXISTS (SELECT 1 FROM audit_totals_deferred)
BEGIN
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1
    FROM audit_trails AS t WHERE t.id = NEW.trail_id
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    VALUES (NEW.audit_type, COALESCE((SELECT r.action FROM audit_results AS r WHERE r.id = NEW.result_id), 'allow'), 1)
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
DROP INDEX IF EXISTS idx_metrics_audit_id;
DROP INDEX IF EXISTS idx_audits_result_id;
DROP INDEX IF EXISTS idx_audit_trails_app_id;
DROP INDEX IF EXISTS idx_audit_results_created_at;
)sql";

// The live tables are written by the monitoring writer and emptied again by
// every prune, a write per index for each event and signal both ways. Two
// event indexes are the first columns of wider ones (the time, and the
// signal and time), which answer every query they did; no query reads
// signals by detector and gate.
const std::string_view kV1015 = R"sql(DROP INDEX IF EXISTS idx_live_events_timestamp;
DROP INDEX IF EXISTS idx_live_events_signal_type_timestamp;
DROP INDEX IF EXISTS idx_signals_detector_gate;
)sql";

// A new result has no audits yet on the audit path (the audit names it
// after it is inserted), so the two totals triggers on a result's insert
// skip their grouped reads and updates unless an audit already names the
// result: on a blocked exchange they were a third of its write. What they
// count is unchanged: with no such audit every statement in them changed
// nothing.
const std::string_view kV1016 = R"sql(DROP TRIGGER IF EXISTS audit_pair_totals_result_insert;
CREATE TRIGGER audit_pair_totals_result_insert AFTER INSERT ON audit_results
WHEN NEW.action = 'block' AND EXISTS (SELECT 1 FROM audits WHERE result_id = NEW.id)
BEGIN
    UPDATE audit_pair_totals SET blocked = blocked + d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id GROUP BY t.app_id, t.host_id) AS d
    WHERE audit_pair_totals.app_id = d.app_id AND audit_pair_totals.host_id = d.host_id;
    UPDATE audit_time_totals SET blocked = blocked + d.n
    FROM (SELECT (CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END) AS bucket, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id GROUP BY 1) AS d
    WHERE audit_time_totals.bucket = d.bucket;
END;
DROP TRIGGER IF EXISTS audit_facet_totals_result_insert;
CREATE TRIGGER audit_facet_totals_result_insert AFTER INSERT ON audit_results
WHEN NEW.action IS NOT 'allow' AND EXISTS (SELECT 1 FROM audits WHERE result_id = NEW.id)
BEGIN
    UPDATE audit_facet_totals SET total = total - d.n
    FROM (SELECT t.app_id AS app_id, t.host_id AS host_id, a.audit_type AS audit_type, COUNT(*) AS n
          FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
          WHERE a.result_id = NEW.id GROUP BY 1, 2, 3) AS d
    WHERE audit_facet_totals.app_id = d.app_id AND audit_facet_totals.host_id = d.host_id
    AND audit_facet_totals.audit_type = d.audit_type AND audit_facet_totals.decision = 'allow';
    INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total)
    SELECT t.app_id, t.host_id, a.audit_type, NEW.action, COUNT(*)
    FROM audits AS a JOIN audit_trails AS t ON t.id = a.trail_id
    WHERE a.result_id = NEW.id GROUP BY 1, 2, 3
    ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total;
    UPDATE audit_kind_totals SET total = total - d.n
    FROM (SELECT a.audit_type AS audit_type, COUNT(*) AS n FROM audits AS a
          WHERE a.result_id = NEW.id GROUP BY 1) AS d
    WHERE audit_kind_totals.audit_type = d.audit_type AND audit_kind_totals.decision = 'allow';
    INSERT INTO audit_kind_totals (audit_type, decision, total)
    SELECT a.audit_type, NEW.action, COUNT(*) FROM audits AS a
    WHERE a.result_id = NEW.id GROUP BY 1
    ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total;
END;
)sql";

// Live totals per minute of the event time, kept by triggers, so that the
// live pages' figures of the day read a few rows per minute instead of
// every event: the sum and the count of the latencies, and the flows with
// an extraction event (with their number of such events). A minute's row
// goes with its last event, so a running sum restarts from zero and never
// carries rounding longer than the minute's events live.
const std::string_view kV1017 = R"sql(CREATE TABLE IF NOT EXISTS live_latency_totals (
    bucket INTEGER PRIMARY KEY,
    total REAL NOT NULL,
    n INTEGER NOT NULL
);
INSERT INTO live_latency_totals (bucket, total, n)
SELECT (CASE WHEN timestamp >= 0 THEN timestamp / 60000 ELSE (timestamp + 1) / 60000 - 1 END), TOTAL(latency_ms), COUNT(latency_ms)
FROM live_events WHERE latency_ms IS NOT NULL GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS live_latency_totals_insert AFTER INSERT ON live_events
WHEN NEW.latency_ms IS NOT NULL
BEGIN
    INSERT INTO live_latency_totals (bucket, total, n)
    VALUES ((CASE WHEN NEW.timestamp >= 0 THEN NEW.timestamp / 60000 ELSE (NEW.timestamp + 1) / 60000 - 1 END), CAST(NEW.latency_ms AS REAL), 1)
    ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS live_latency_totals_delete AFTER DELETE ON live_events
WHEN OLD.latency_ms IS NOT NULL
BEGIN
    UPDATE live_latency_totals SET total = total - CAST(OLD.latency_ms AS REAL), n = n - 1
    WHERE bucket = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END);
    DELETE FROM live_latency_totals WHERE bucket = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND n <= 0;
END;
CREATE TRIGGER IF NOT EXISTS live_latency_totals_update AFTER UPDATE OF timestamp, latency_ms ON live_events
BEGIN
    UPDATE live_latency_totals SET total = total - CAST(OLD.latency_ms AS REAL), n = n - 1
    WHERE OLD.latency_ms IS NOT NULL AND bucket = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END);
    DELETE FROM live_latency_totals WHERE bucket = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND n <= 0;
    INSERT INTO live_latency_totals (bucket, total, n)
    SELECT (CASE WHEN NEW.timestamp >= 0 THEN NEW.timestamp / 60000 ELSE (NEW.timestamp + 1) / 60000 - 1 END), CAST(NEW.latency_ms AS REAL), 1 WHERE NEW.latency_ms IS NOT NULL
    ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, n = n + 1;
END;
CREATE TABLE IF NOT EXISTS live_extraction_minutes (
    minute INTEGER NOT NULL,
    live_id TEXT NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (minute, live_id)
) WITHOUT ROWID;
INSERT INTO live_extraction_minutes (minute, live_id, n)
SELECT (CASE WHEN timestamp >= 0 THEN timestamp / 60000 ELSE (timestamp + 1) / 60000 - 1 END), live_id, COUNT(*) FROM live_events
WHERE signal_type IN ('full_extraction_signal', 'mcp_extraction_signal') GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS live_extraction_minutes_insert AFTER INSERT ON live_events
WHEN NEW.signal_type IN ('full_extraction_signal', 'mcp_extraction_signal')
BEGIN
    INSERT INTO live_extraction_minutes (minute, live_id, n) VALUES ((CASE WHEN NEW.timestamp >= 0 THEN NEW.timestamp / 60000 ELSE (NEW.timestamp + 1) / 60000 - 1 END), NEW.live_id, 1)
    ON CONFLICT (minute, live_id) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS live_extraction_minutes_delete AFTER DELETE ON live_events
WHEN OLD.signal_type IN ('full_extraction_signal', 'mcp_extraction_signal')
BEGIN
    UPDATE live_extraction_minutes SET n = n - 1 WHERE minute = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND live_id = OLD.live_id;
    DELETE FROM live_extraction_minutes WHERE minute = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND live_id = OLD.live_id AND n <= 0;
END;
CREATE TRIGGER IF NOT EXISTS live_extraction_minutes_update AFTER UPDATE OF timestamp, signal_type, live_id ON live_events
BEGIN
    UPDATE live_extraction_minutes SET n = n - 1
    WHERE OLD.signal_type IN ('full_extraction_signal', 'mcp_extraction_signal') AND minute = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND live_id = OLD.live_id;
    DELETE FROM live_extraction_minutes WHERE minute = (CASE WHEN OLD.timestamp >= 0 THEN OLD.timestamp / 60000 ELSE (OLD.timestamp + 1) / 60000 - 1 END) AND live_id = OLD.live_id AND n <= 0;
    INSERT INTO live_extraction_minutes (minute, live_id, n)
    SELECT (CASE WHEN NEW.timestamp >= 0 THEN NEW.timestamp / 60000 ELSE (NEW.timestamp + 1) / 60000 - 1 END), NEW.live_id, 1 WHERE NEW.signal_type IN ('full_extraction_signal', 'mcp_extraction_signal')
    ON CONFLICT (minute, live_id) DO UPDATE SET n = n + 1;
END;
)sql";

// The trails that ended lately, found without walking every trail: the live
// rows look up the latest trail end of their flows among the trails that
// ended within the live window. Open trails have no end and no entry.
const std::string_view kV1018 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_audit_trails_ended_at ON audit_trails (ended_at) WHERE ended_at IS NOT NULL;
)sql";

// Indexes no read uses, each one more B-tree write for every trail stored:
// the trails by creation time and by chat (the live match reads chats by
// app and host, idx_audit_trails_live_match).
const std::string_view kV1019 = R"sql(DROP INDEX IF EXISTS idx_audit_trails_created_at;
DROP INDEX IF EXISTS idx_audit_trails_chat_id;
)sql";

// The live window's flows with every column the live rows read, so that
// their walk needs no table lookup per flow.
const std::string_view kV1020 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_live_monitoring_window ON live_monitoring (updated_at DESC, id, trail_id,
    chat_id, app_id, host_id, status, phase, current_signal, highest_risk_score);
)sql";

}  // namespace taviscor::store::sql
