/*
 * Drives the desktop shell through its command dispatcher and its free functions, on a real SQLite
 * store and without a page host. The fixture builds an application for each test under a new
 * temporary root: it creates the schema, opens the store and hands it to the services, after which
 * a test sends commands by name and blocks until the reply arrives. Several tests look twice, at
 * what a command answers and at what the store then holds. The tests outside the fixture cover
 * importing old tables, the command table, URL building and an environment switch.
 */
#include "taviscor/desktop/shell/shell.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "session_token.hpp"
#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/webview/context.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/settings.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using testing::make_temp_dir;
using testing::read_file;

// An application without page host whose folders lie under a temporary
// root, with an open store.
class ShellTest : public ::testing::Test {
 protected:
  // The order matters: the services must exist before they are registered with the builder, the
  // application must be built before its data folder can be asked for, and the schema must be in
  // place before the store is opened. The ASSERT macros end SetUp at the first failure, and
  // GoogleTest then skips the test body, so no test runs on a half-built fixture.
  void SetUp() override {
    root_ = make_temp_dir("shell");
    webview::AppContext context = webview::desktop_app_context({.dist_dir = root_});
    context.host.enabled = false;
    context.paths.root = root_;
    // default_env() hands out an object that the fixture does not own, so the shared_ptr gets a
    // deleter that does nothing. With the default deleter the end of the first test would delete
    // it.
    services_ = make_app_services(
        test_runtime(), std::shared_ptr<platform::Env>(&platform::default_env(), [](platform::Env*) {}));
    webview::Builder builder;
    manage_app_services(builder, *services_);
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    // The application exists only once build has succeeded, which is why the member is an optional
    // filled here and not a plain member made in the constructor.
    app_.emplace(std::move(*app));
    auto data = handle().path().app_data_dir();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(store::run_framework_migrations(*data / "taviscor.db").has_value());
    // The returned optional carries an error envelope, so an empty one means success; hence
    // ASSERT_FALSE here beside the ASSERT_TRUE of the line before.
    ASSERT_FALSE(store_state::initialize_store_state(handle(), *data / "taviscor.db").has_value());
    // The services get the very state the opening registered with the application, so
    // stored_config and the commands work on the same database.
    services_->store.set(handle().state<store_state::StoreState>());
  }
  webview::AppHandle handle() const { return app_->handle(); }
  // Reads the rows anew at each call and so shows what is stored, not what the application holds
  // in memory.
  config::AppConfig stored_config() const { return config::load_app_config(services_->store.get().get()); }
  // A command through the dispatcher: its JSON result, or its error text as
  // a JSON string with `ok` false.
  struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
  };
  // Turns the callback answer of a command into a plain return value. The wait at the end has no
  // time limit, so a command that never calls its resolver hangs the test instead of failing it.
  Reply call(const std::string& name, nlohmann::json args) {
    // std::promise can't be copied, while a callback may have to be. The shared_ptr makes the
    // lambda copyable and keeps the promise alive until the last copy of it is gone, even if a
    // worker thread answers. A second answer would make set_value throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto reply = promise->get_future();
    webview::CommandCall call{name, std::move(args), webview::Window(handle().core(), "main"),
                              webview::Resolver([promise](bool ok, nlohmann::ordered_json value) {
                                promise->set_value({ok, std::move(value)});
                              })};
    EXPECT_TRUE(dispatch_command(services_, handle(), call)) << name;
    return reply.get();
  }
  // Writes the row straight through the repository, past the checks of save_setting, so that a
  // test can store values the command would refuse, such as a mode in the wrong case.
  void set_setting(const std::string& key, const nlohmann::json& value) {
    auto store = handle().state<store_state::StoreState>();
    ASSERT_TRUE(
        store::SettingsRepo(store->store).upsert({.key = key, .value = value, .updated_at = 1}).has_value());
  }

  // One runtime for every test of the program, as the application has.
  static runtime::Runtime& test_runtime() {
    // Allocated once and never deleted, so its threads are not torn down by static destruction at
    // program exit, when other statics may already be gone.
    static auto* runtime = new runtime::Runtime({.worker_threads = 2, .blocking_threads = 4});
    return *runtime;
  }

  // Members are destroyed in reverse order, so the application goes first, while the services
  // registered with it still exist. Keep app_ last.
  std::string root_;
  std::shared_ptr<AppServices> services_;
  std::optional<webview::App> app_;
};

// The first two inputs are the onboarding flag and the active delivery paths; enrollment is left
// at not required throughout. Onboarding is decided before delivery: with the flag false the stage
// stays onboarding although paths are present, and only with the flag true do missing paths give
// delivery.
TEST_F(ShellTest, BootstrapStageFollowsItsThreeInputsInOrder) {
  struct Row {
    // Only the JSON boolean true counts as completed. The number 1 and the string "true" are in
    // the table because a looser reading would accept them.
    std::optional<nlohmann::json> flag;  // nothing: no settings row
    bool paths;
    bootstrap::BootstrapStage stage;
    bool completed;
  } rows[] = {
      {std::nullopt, false, bootstrap::BootstrapStage::onboarding, false},
      {true, true, bootstrap::BootstrapStage::ready, true},
      {true, false, bootstrap::BootstrapStage::delivery, true},
      {false, true, bootstrap::BootstrapStage::onboarding, false},
      {1, true, bootstrap::BootstrapStage::onboarding, false},
      {"true", true, bootstrap::BootstrapStage::onboarding, false},
  };
  // The rows share one store and nothing removes a settings row, so the row without a flag has to
  // come first; the later ones overwrite the value left by the one before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag ? row.flag->dump() : "no row");
    if (row.flag) set_setting(bootstrap::kOnboardingSettingKey, *row.flag);
    // Set for each row, also to nothing, because the paths of the previous row would otherwise
    // remain.
    handle().state<delivery_bridge::DeliveryRuntimeState>()->set(
        row.paths
            ? std::optional<delivery_bridge::ActivePaths>(delivery_bridge::ActivePaths{.release_id = "r"})
            : std::nullopt);
    auto state = resolve_bootstrap_state(handle(), *services_);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->view.stage, row.stage);
    EXPECT_EQ(state->view.onboarding_completed, row.completed);
    EXPECT_EQ(state->view.delivery_ready, row.paths);
    EXPECT_FALSE(state->enrollment.required);
    EXPECT_EQ(state->enrollment.status, "not_required");
    // The enrollment report is delivered twice, inside the view and beside it, and the two must
    // agree.
    EXPECT_EQ(state->view.to_json()["enrollment"], state->enrollment.to_json());
  }
  // A stored text that does not parse counts as not completed and raises no error.
  EXPECT_FALSE(bootstrap::onboarding_value_completed("not json"));
}

TEST_F(ShellTest, SettingsRowsLayOverTheDefaults) {
  // Taken before anything is written, so this compares the rows that came with the new database
  // against the defaults in code. A default changed in one place alone fails here.
  auto defaults = stored_config();
  EXPECT_EQ(defaults, config::AppConfig::defaults()) << "the seeded rows agree with the defaults";
  // The values are raw JSON text as the table stores it: "\"false\"" is a JSON string and not a
  // boolean, and "bare word" is not JSON at all.
  const std::vector<store::SettingRow> rows = {
      {"proxy_mode", "\"REGULAR\"", ""},      {"detection_mode", "\"\"", ""},
      {"telemetry_enabled", "\"false\"", ""}, {"pi_detection_active", "bare word", ""},
      {"pii_detection_active", "false", ""},  {"desktop_onboarding_completed", "true", ""},
      {"agent_mode_enabled", "true", ""},
  };
  config::AppConfig config = config::AppConfig::defaults();
  // Changes config in place and returns the refusals; a bad row does not stop the rows after it.
  // Only the two modes show up in the list: booleans of the wrong type and the onboarding key are
  // passed over without an error.
  const std::vector<config::DesktopError> refused = config::apply_settings_rows(config, rows);
  // A mode the row's string does not name is refused with its text, and the
  // field keeps its value.
  EXPECT_EQ(refused,
            (std::vector<config::DesktopError>{
                config::DesktopError::invalid_input(
                    "setting proxy_mode: unknown variant `REGULAR`, expected `extension` or `regular`"),
                config::DesktopError::invalid_input(
                    "setting detection_mode: unknown variant ``, expected `protect` or `monitor`")}));
  EXPECT_EQ(config.proxy_mode, config::ProxyMode::extension);
  EXPECT_EQ(config.detection_mode, config::DetectionMode::protect);
  // True by default, and still true because the string "false" is not taken for a boolean. The
  // same goes for pi_detection_active with its unparsable text.
  EXPECT_TRUE(config.telemetry_enabled);
  EXPECT_TRUE(config.pi_detection_active);
  // These two rows hold real booleans that differ from the defaults, which proves that the rows
  // following the refused ones were applied.
  EXPECT_FALSE(config.pii_detection_active);
  EXPECT_TRUE(config.agent_mode_enabled);
  // The same rule by way of the database: the lower-case mode is taken, while "Monitor" leaves
  // detection_mode at protect.
  set_setting("proxy_mode", "regular");
  set_setting("detection_mode", "Monitor");
  const config::AppConfig stored = stored_config();
  EXPECT_EQ(stored.proxy_mode, config::ProxyMode::regular);
  EXPECT_EQ(stored.detection_mode, config::DetectionMode::protect)
      << "a stored mode in other case is refused";
}

TEST_F(ShellTest, SettingsCommandsCheckValuesBeforeStoring) {
  // An ordered_json compared as dumped text, so that the order of the keys counts as well as their
  // values.
  const nlohmann::ordered_json defaults = {{"detection_mode", "protect"}, {"proxy_mode", "extension"},
                                           {"pi_detection_active", true}, {"pii_detection_active", true},
                                           {"agent_mode_enabled", false}, {"post_hoc_analysis_active", false},
                                           {"telemetry_enabled", true}};
  Reply got = call("get_settings", nlohmann::json::object());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value.dump(), defaults.dump()) << "keys in field order";

  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // The cases follow the order of the checks: the key is present, the key is a string, the value
  // is present, the key is known, the value fits the key. Keys match by exact case. The onboarding
  // flag is a stored setting too, yet this command refuses to write it.
  const std::vector<Case> refused = {
      {{{"value", true}}, "command save_setting is missing its argument key"},
      {{{"key", 3}, {"value", true}}, "command save_setting: argument key must be a string"},
      {{{"key", "telemetry_enabled"}}, "command save_setting is missing its argument value"},
      {{{"key", "Telemetry_enabled"}, {"value", false}}, "Unknown setting key: Telemetry_enabled"},
      {{{"key", "desktop_onboarding_completed"}, {"value", true}},
       "Unknown setting key: desktop_onboarding_completed"},
      {{{"key", "proxy_mode"}, {"value", "REGULAR"}}, "proxy_mode must be either 'extension' or 'regular'"},
      {{{"key", "proxy_mode"}, {"value", 1}}, "proxy_mode must be either 'extension' or 'regular'"},
      {{{"key", "detection_mode"}, {"value", ""}}, "detection_mode must be either 'protect' or 'monitor'"},
      {{{"key", "telemetry_enabled"}, {"value", "false"}}, "telemetry_enabled must be a boolean"},
  };
  auto store = handle().state<store_state::StoreState>();
  for (const Case& c : refused) {
    Reply reply = call("save_setting", c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value, c.error) << c.args;
  }
  EXPECT_EQ(call("get_settings", nlohmann::json::object()).value.dump(), defaults.dump())
      << "nothing changed";
  // The reply of get_settings alone would not show a row that was written before the refusal, so
  // the rows are loaded again.
  EXPECT_EQ(stored_config(), config::AppConfig::defaults()) << "nothing stored";

  // Accepted values change the record and the stored row; no proxy runs, so
  // the detection keys leave the engine unloaded.
  const std::vector<std::pair<std::string, nlohmann::json>> accepted = {{"proxy_mode", "regular"},
                                                                        {"detection_mode", "monitor"},
                                                                        {"telemetry_enabled", false},
                                                                        {"agent_mode_enabled", true},
                                                                        {"pi_detection_active", false}};
  // After the reply, each pass reads the row back through the repository, to show that the command
  // had stored the value by the time it answered.
  for (const auto& [key, value] : accepted) {
    Reply reply = call("save_setting", {{"key", key}, {"value", value}});
    EXPECT_TRUE(reply.ok) << key << ": " << reply.value;
    EXPECT_TRUE(reply.value.is_null());
    auto row = store::SettingsRepo(store->store).get(key);
    ASSERT_TRUE(row.has_value() && row->has_value()) << key;
    // The column holds JSON text, so the mode regular is stored with its quotes, as "regular", and
    // a boolean as the bare word false.
    EXPECT_EQ((*row)->value, value.dump()) << key;
  }
  // The fields not named, pii_detection_active and post_hoc_analysis_active, are those the loop
  // does not save; they keep their member defaults, true and false.
  const config::AppConfig expected{.detection_mode = config::DetectionMode::monitor,
                                   .proxy_mode = config::ProxyMode::regular,
                                   .pi_detection_active = false,
                                   .agent_mode_enabled = true,
                                   .telemetry_enabled = false};
  // The record in memory and the rows are compared separately, since a save has to update both.
  EXPECT_EQ(handle().state<config::ConfigState>()->get(), expected);
  EXPECT_EQ(stored_config(), expected) << "the stored rows give the same record";
  EXPECT_EQ(call("get_settings", nlohmann::json::object()).value["proxy_mode"], "regular");
}

// On the fresh store: empty pages and zero counts; the argument errors come
// before the store is read.
TEST_F(ShellTest, LogCommandsReadArgumentsStrictly) {
  struct Case {
    std::string command;
    nlohmann::json args;
    bool ok;
    nlohmann::ordered_json value;
  };
  // A page size of 0 is a valid request for nothing. With page INT64_MAX and size 10 the row
  // offset would be ten times the largest 64-bit integer, so it can't be computed by a plain
  // multiplication; the expected answer is an empty page and not an error. The string "10" is
  // refused, not converted.
  const std::vector<Case> cases = {
      {"get_total_activity_count", nlohmann::json::object(), true, 0},
      {"get_blocked_activity_count", nlohmann::json::object(), true, 0},
      {"get_activity_logs", nlohmann::json::object(), true, nlohmann::ordered_json::array()},
      {"get_activity_logs", {{"page", 2}, {"pageSize", 0}}, true, nlohmann::ordered_json::array()},
      {"get_activity_logs", {{"page", INT64_MAX}, {"pageSize", 10}}, true, nlohmann::ordered_json::array()},
      {"get_activity_logs",
       {{"page", -1}},
       false,
       "command get_activity_logs: argument page must be a non-negative integer"},
      {"get_activity_logs",
       {{"pageSize", "10"}},
       false,
       "command get_activity_logs: argument pageSize must be an integer"},
      {"get_log_detail_by_id", nlohmann::json::object(), false,
       "command get_log_detail_by_id is missing its argument requestId"},
      {"get_log_detail_by_id", {{"requestId", "no-such-audit"}}, false, "Log not found"},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.value, c.value) << c.command << " " << c.args;
  }
}

// A clear that fails part-way deletes nothing; one that succeeds empties the
// audit log, and compacting leaves the other rows in place.
TEST_F(ShellTest, ClearingTheAuditLogIsAllOrNothing) {
  auto store = handle().state<store_state::StoreState>();
  for (const char* id : {"r1", "r2", "r3"}) {
    store::LegacyActivityLogRow row{.request_id = id,
                                    .request_type = "chat",
                                    .action = "block",
                                    .source_application = "app",
                                    .destination_host = "host.example",
                                    .processing_time = "5ms",
                                    .timestamp_ms = 1'700'000'000'000,
                                    .threat_level = "high",
                                    .confidence = "0.90"};
    // value_or(false) folds a store error and an import that reports false into one failure, so
    // all three rows are known to be new.
    ASSERT_TRUE(store::AuditRepo(store->store).import_legacy_activity_log(row, 5).value_or(false)) << id;
  }
  EXPECT_EQ(call("get_total_activity_count", nlohmann::json::object()).value, 3);
  // Pages count from 0 and the first is the default: three rows at size 2 give two rows without a
  // page argument and the one remaining row for page 1.
  EXPECT_EQ(call("get_activity_logs", {{"pageSize", 2}}).value.size(), 2u);
  EXPECT_EQ(call("get_activity_logs", {{"page", 1}, {"pageSize", 2}}).value.size(), 1u);
  Reply detail = call("get_log_detail_by_id", {{"requestId", "r2"}});
  ASSERT_TRUE(detail.ok) << detail.value;
  EXPECT_EQ(detail.value["request_id"], "r2");

  // Takes a connection for one statement and gives it up on return, so none is held while a
  // command runs. An ASSERT in here leaves the lambda and not the test.
  auto run = [&](std::string_view sql) {
    auto connection = store->store.acquire();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->connection().execute(sql).has_value()) << sql;
  };
  // The last table refuses its delete: the earlier deletes are undone too.
  run("CREATE TRIGGER keep_trails BEFORE DELETE ON audit_trails BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The trigger aborts the delete on audit_trails. The reply carries a general text; the trigger's
  // own word, kept, does not reach the page.
  Reply refused = call("clear_activity_logs", nlohmann::json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "database operation failed");
  // The count and the detail are both read again, because a clear without a transaction around all
  // its deletes would have removed some rows before the trigger fired.
  EXPECT_EQ(call("get_total_activity_count", nlohmann::json::object()).value, 3);
  EXPECT_TRUE(call("get_log_detail_by_id", {{"requestId", "r2"}}).ok) << "the audit keeps its rows";

  // Without this the trigger would go on refusing and the clear below could not succeed.
  run("DROP TRIGGER keep_trails");
  EXPECT_TRUE(call("clear_activity_logs", nlohmann::json::object()).ok);
  EXPECT_EQ(call("get_total_activity_count", nlohmann::json::object()).value, 0);
  EXPECT_TRUE(call("clear_monitoring_logs", nlohmann::json::object()).ok);
  Reply optimized = call("optimize_database", nlohmann::json::object());
  EXPECT_TRUE(optimized.ok && optimized.value.is_null()) << optimized.value;
  EXPECT_EQ(stored_config(), config::AppConfig::defaults()) << "settings stay";
}

// A file of the older schema with rows in both old tables: the opening
// imports them, drops the tables, logs the counts, and imports nothing the
// second time. The process has one logger, configured by whichever test
// logged first: the lines are read from where it writes, after what was
// there before.
// Enrollment against the stand-in register endpoint: each refusal's text
// and report flags with nothing saved, then the record and token of a
// session the sign-in service would have issued.
TEST_F(ShellTest, EnterpriseEnrollmentOverTheStandInEndpoint) {
  using nlohmann::json;
  // The service and make_session_token get the same secret, which is what lets the service accept
  // this session and refuse the forged one.
  const std::string secret = tools::random_hex(16);
  testing::TelemetryServiceStandIn service(root_, secret);
  // The fixture leaves enrollment not required, so the test has to switch it on before the first
  // attempt.
  services_->enrollment.required = true;
  const fs::path dir = handle().path().app_data_dir().value() / "enrollment";
  // Creates the device id ahead of the first attempt. Enrollment finds the same id in this folder
  // later, so the expected bodies and the final record can name it.
  const std::string device = enrollment::load_or_create_device_id(*services_->env, dir).value();
  const fs::path record = enrollment::enrollment_record_path(dir);
  const std::string url = service.base_url() + "/register";
  const std::string session = tools::make_session_token(secret, {.user_id = "user_1", .org_id = "org_1"});
  // Builds the report expected from a refusal. The last three arguments are json so that nullptr
  // can stand for a field the refusal has no value for.
  const auto details = [](const char* reason, bool restart, json action, json code, json status) {
    return json{{"reason", reason},
                {"restart_enrollment", restart},
                {"worker_action", action},
                {"worker_code", code},
                {"worker_status", status}};
  };
  // A scripted reply for the register endpoint, used in place of the one it would work out itself.
  const auto answer = [](int status, std::string body) {
    return json{{"path", "/register"}, {"status", status}, {"body", std::move(body)}};
  };
  // A refusal by the service asks to restart enrollment, while a network failure does not, since
  // the same session may work later. The status in brackets appears in the text only together with
  // a code: the 500 without JSON has its status in the details alone. A 200 whose content is
  // unusable is reported as 502.
  struct Row {
    const char* name;
    json script;  // null: the endpoint's own answer
    std::string url;
    bool https_only;
    std::string token;
    std::string text;
    json details;
    // How many requests must reach the endpoint. It is 0 where the attempt ends earlier: nobody
    // listening, http where https is required, or a token with a line break, which must never
    // become part of a header.
    std::size_t requests;
  } rows[] = {
      {"a session the sign-in service never issued", nullptr, url, false, "sess_forged.00",
       "Enterprise enrollment failed: clerk_session_invalid (registration_auth_error, status 401)",
       details("clerk_session_invalid", true, nullptr, "registration_auth_error", 401), 1},
      {"500 with a body that is not JSON", answer(500, "<html>down</html>"), url, false, session,
       "Enterprise enrollment failed: worker_rejected",
       details("worker_rejected", true, nullptr, nullptr, 500), 1},
      {"200 naming another device",
       answer(200, json{{"tenant_id", "t"},
                        {"device_id", "00000000-0000-4000-8000-000000000000"},
                        {"device_token", "stolen"}}
                       .dump()),
       url, false, session,
       "Enterprise enrollment failed: worker_rejected (registration_device_mismatch, status 502)",
       details("worker_rejected", true, "restart_enrollment", "registration_device_mismatch", 502), 1},
      {"200 without a device token", answer(200, json{{"tenant_id", "t"}, {"device_id", device}}.dump()), url,
       false, session, "Enterprise enrollment failed: worker_rejected",
       details("worker_rejected", true, nullptr, nullptr, 502), 1},
      {"an error asking to restart",
       answer(409, R"({"code":"device_limit_reached","action":"restart_enrollment"})"), url, false, session,
       "Enterprise enrollment failed: worker_rejected (device_limit_reached, status 409)",
       details("worker_rejected", true, "restart_enrollment", "device_limit_reached", 409), 1},
      {"the connection dropped", json{{"path", "/register"}, {"drop", true}}, url, false, session,
       "Enterprise enrollment failed: network_unavailable",
       details("network_unavailable", false, nullptr, nullptr, nullptr), 1},
      {"nothing listening", nullptr, "http://127.0.0.1:1/register", false, session,
       "Enterprise enrollment failed: network_unavailable",
       details("network_unavailable", false, nullptr, nullptr, nullptr), 0},
      {"plain http where https is required", nullptr, url, true, session,
       "Enterprise enrollment failed: network_unavailable",
       details("network_unavailable", false, nullptr, nullptr, nullptr), 0},
      {"a session token that would add a header", nullptr, url, false, session + "\r\nX-Injected: 1",
       "Enterprise enrollment failed: clerk_session_invalid",
       details("clerk_session_invalid", true, nullptr, nullptr, nullptr), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Queues one reply for the attempt that follows; the rows without a script get the endpoint's
    // own answer.
    if (!row.script.is_null()) service.script(json::array({row.script}));
    // The service keeps its records across rows, so a row is judged by the increase and not by the
    // total.
    const std::size_t before = service.records("/register").size();
    auto enrolled = complete_enterprise_enrollment_with_store(handle(), *services_, row.url, row.https_only,
                                                              row.token, "org_1");
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_EQ(enrolled.error().text(), row.text);
    EXPECT_EQ(enrolled.error().details(), row.details);
    EXPECT_EQ(service.records("/register").size() - before, row.requests);
    // Checked after each refusal, so every row, and the successful attempt after them, starts
    // without a record.
    EXPECT_FALSE(fs::exists(record));
  }

  // The blanks and the line feed around the token and the organization are trimmed: the header and
  // the record below hold the bare values. The refused token above differs in having its line
  // break in the middle.
  auto enrolled = complete_enterprise_enrollment_with_store(handle(), *services_, url, false,
                                                            " " + session + "\n", " org_1 ");
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().text();
  EXPECT_EQ(enrolled->view.to_json(), (nlohmann::ordered_json{{"required", true},
                                                              {"enrolled", true},
                                                              {"status", "enrolled"},
                                                              {"device_id", device},
                                                              {"clerk_org_id", "org_1"},
                                                              {"edition_code", "personal"},
                                                              {"message", nullptr}}));
  // The device token comes back beside the view and does not appear in the view's JSON.
  EXPECT_EQ(enrolled->device_token, "org-token-1");
  const json sent = service.records("/register").back();
  EXPECT_EQ(sent["auth"], "Bearer " + session);
  // The request names the edition enterprise while the record and the view say personal, so the
  // two values must not be taken for one.
  EXPECT_EQ(sent["json"], (json{{"device_id", device}, {"edition_code", "enterprise"}}));
  EXPECT_EQ(enrollment::FileEnrollmentStore(record).load_enrollment().value(),
            (enrollment::EnrollmentRecord{
                .device_id = device, .clerk_org_id = "org_1", .edition_code = "personal"}));
  // Enrollment does not complete onboarding, so the stage stays at onboarding although the device
  // is enrolled.
  const Reply status = call("get_bootstrap_status", json::object());
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["stage"], "onboarding");
  EXPECT_EQ(status.value["enrollment"]["status"], "enrolled");
}

// Does not use the fixture, whose SetUp already opens the store: the old rows have to be in the
// file before the first opening.
TEST(StoreOpening, ImportsTheOlderTablesOnce) {
  const std::string root = make_temp_dir("opening");
  platform::set_env("TAVISCOR_APP_LOG_DIR", root + "/logs");  // used when this test logs first
  const std::string log_path = observability::process_logger_config().log_path;
  // The log may hold lines of earlier tests. Its size is noted here so that only the text added
  // from now on is searched.
  const std::size_t log_before = read_file(log_path).size();
  const fs::path db = fs::path(root) / "taviscor.db";
  // Creates the old tables that the inserts below fill; the store's own opening comes after them.
  ASSERT_TRUE(store::run_framework_migrations(db).has_value());
  const std::string insert =
      "INSERT INTO activity_logs (request_id, request_type, action, source_application, destination_host, "
      "processing_time, timestamp, threat_level, confidence) VALUES "
      "('r1', 'request', 'block', 'App', 'host.example', '12ms', '2024-01-02 03:04:05', 'high', '0.9'), "
      "('r2', 'tool', 'allow', 'App', 'host.example', '3', '2024-01-02 03:04:06', 'low', '0.1');"
      "INSERT INTO monitoring_logs (id, flow_id, timestamp, signal_type, latency, data, app_name, chat_id) "
      "VALUES "
      "(1, 'flow-1', 1700000000.25, 'host_signal', 12.5, '{\"host\":\"h.example\",\"app_name\":\"A\"}', 'A', "
      "'c');";
  // The rows go in through the sqlite3 program, with the statements on its standard input. A
  // started program may still fail on the SQL, hence the separate check of the exit code.
  auto inserted = platform::default_env().run_tool("/usr/bin/sqlite3", {db.string()}, {.input = insert});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  ASSERT_EQ(inserted->exit_code, 0) << inserted->err;

  // Each round builds a new application on the same file, as a restart would. The first imports
  // the rows; the second must open the store without finding anything to import.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    webview::AppContext context = webview::desktop_app_context({.dist_dir = root});
    context.host.enabled = false;
    context.paths.root = root;
    auto app = webview::Builder().build(std::move(context));
    ASSERT_TRUE(app.has_value());
    ASSERT_FALSE(store_state::initialize_store_state(app->handle(), db).has_value());
  }
  const std::string log = read_file(log_path).substr(log_before);
  EXPECT_NE(log.find("[Startup] Migrated 2 legacy activity logs into the store"), std::string::npos) << log;
  EXPECT_NE(log.find("[Startup] Migrated 1 legacy monitoring logs into the store"), std::string::npos) << log;
  // The monitoring line is the last one the first round logs about the import, so another
  // "Migrated" after it could only come from the second round.
  EXPECT_EQ(log.find("Migrated", log.find("monitoring logs") + 1), std::string::npos)
      << "nothing the second time";
  auto counted = platform::default_env().run_tool(
      "/usr/bin/sqlite3",
      {db.string(),
       "SELECT (SELECT COUNT(*) FROM audits) || ',' || (SELECT COUNT(*) FROM live_events) || ',' || "
       "(SELECT COUNT(*) FROM sqlite_master WHERE name IN ('activity_logs', 'monitoring_logs'))"});
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  // Two audits, one live event and none of the old tables left. Counts doubled to 4 and 2 would
  // mean that the second opening had imported again.
  EXPECT_EQ(counted->out, "2,1,0\n");
}

TEST(Shell, DashboardQueryAndCommandNames) {
  // Without a page or an audit there is no question mark either. Values are form-encoded: a space
  // becomes + and & becomes %26, so "a b&c" stays one parameter.
  EXPECT_EQ(dashboard_url({}), "desktop.html");
  EXPECT_EQ(dashboard_url({.page = "audits", .selected_audit_id = "a b&c"}),
            "desktop.html?page=audits&selectedAuditId=a+b%26c");
  // A fixed count, so that adding or removing a command has to be a deliberate change here too.
  EXPECT_EQ(command_names().size(), 47u);
  for (std::string_view name : command_names()) EXPECT_TRUE(command_kind(name).has_value()) << name;
  // The kind tells where a command runs, on the main thread or as a task. Names match by exact
  // case, and an unknown name gives nothing.
  EXPECT_EQ(command_kind("get_status"), CommandRun::inline_on_main);
  EXPECT_EQ(command_kind("get_bootstrap_status"), CommandRun::task);
  EXPECT_FALSE(command_kind("Get_status").has_value());
  EXPECT_FALSE(command_kind("exit").has_value());
}

// Every command a page calls through the bridge is in the one list of the
// application's commands (plugin commands, "plugin:...", are the plugins').
// Pages added later are checked here as they land.
TEST(Shell, EveryCommandThePagesCallIsInTheList) {
  const fs::path root = TAVISCOR_SOURCE_DIR;
  // Matches a call with a literal name in any of the three quote styles and with an optional type
  // argument: invoke<Status>('get_status') captures get_status. A name held in a variable is not
  // seen.
  const RE2 call(R"re(invoke(?:<[^>()]*>)?\(\s*['"`]([^'"`]+)['"`])re");
  std::size_t calls = 0;
  for (const fs::path& dir : {root / "desktop" / "shell" / "tests" / "e2e" / "pages", root / "ui" / "src"}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".js" && ext != ".ts" && ext != ".tsx" && ext != ".jsx" &&
                                       ext != ".html" && ext != ".vue" && ext != ".svelte")) {
        continue;
      }
      const std::string text = read_file(entry.path().string());
      re2::StringPiece rest(text);
      std::string name;
      // FindAndConsume moves rest past each match, which ends the loop. rest is a view into text,
      // so text must outlive it.
      while (RE2::FindAndConsume(&rest, call, &name)) {
        if (name.starts_with("plugin:")) continue;
        ++calls;
        EXPECT_TRUE(command_kind(name).has_value()) << entry.path() << " calls " << name;
      }
    }
  }
  // With a wrong folder or a pattern that matches nothing the loops would check no call and still
  // pass.
  EXPECT_GT(calls, 0u);
}

// The declared argument objects: each names a command, and a handler sees
// only the keys its command declares.
TEST(Shell, DeclaredArgumentsAreTheOnlyKeysAHandlerSees) {
  std::size_t declared = 0;
  for (std::string_view name : command_names()) {
    // A null pointer means that the command declares no argument object, which differs from
    // declaring an empty one.
    if (command_arguments(name)) ++declared;
  }
  EXPECT_EQ(declared, 32u);
  const nlohmann::json table = command_table_json();
  // The JSON table must tell the same story as the functions: arguments is null exactly for the
  // commands without a declaration.
  for (const auto& [name, entry] : table.at("commands").items()) {
    EXPECT_TRUE(command_kind(name).has_value()) << name;
    EXPECT_EQ(entry.at("arguments").is_null(), command_arguments(name) == nullptr) << name;
  }
  EXPECT_EQ(table.at("commands").at("get_audits_page_view").at("arguments").at("pagination"),
            nlohmann::json::parse(R"(["page", "page_size"])"));

  // get_status declares an empty object and loses its extra key, while get_monitoring_logs keeps
  // an unknown one. Filtering stops at the top level, so the key other inside filters stays.
  // Arguments that are not an object, like the array, pass unchanged.
  const struct {
    const char* name;
    const char* args;
    const char* kept;
  } cases[] = {
      {"open_desktop_window", R"({"page": "audits", "selectedAuditId": "a", "window": "main"})",
       R"({"page": "audits", "selectedAuditId": "a"})"},
      {"get_status", R"({"extra": 1})", R"({})"},
      {"get_audits_page_view", R"({"filters": {"host": "h", "other": 1}, "selectedauditid": "x"})",
       R"({"filters": {"host": "h", "other": 1}})"},
      {"get_monitoring_logs", R"({"page": 1, "anything": true})", R"({"page": 1, "anything": true})"},
      {"save_setting", R"([1, 2])", R"([1, 2])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_declared_arguments(c.name, nlohmann::json::parse(c.args)), nlohmann::json::parse(c.kept))
        << c.name << " " << c.args;
  }
}

TEST(Shell, TelemetrySwitch) {
  // Blanks around the value and its case are ignored, so " YES " disables telemetry. An empty
  // value counts as not disabled, the same as an unset variable.
  const std::pair<const char*, bool> rows[] = {
      {" YES ", true}, {"on", true}, {"1", true}, {"0", false}, {"", false}};
  for (const auto& [value, disabled] : rows) {
    platform::set_env("TAVISCOR_TELEMETRY_DISABLED", value);
    EXPECT_EQ(telemetry::TelemetryRuntimeConfig::from_env().disabled, disabled) << value;
  }
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests read it.
  platform::unset_env("TAVISCOR_TELEMETRY_DISABLED");
  EXPECT_FALSE(telemetry::TelemetryRuntimeConfig::from_env().disabled);
}

}  // namespace
}  // namespace taviscor::desktop
