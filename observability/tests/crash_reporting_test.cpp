#include "taviscor/observability/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::observability {
namespace {

using nlohmann::json;
using testing::CrashSink;
using testing::make_temp_dir;
using testing::read_file;

class CrashReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide logger is configured once per process; every test of
    // this suite shares its folder.
    static const std::string log_dir = [] {
      std::string dir = make_temp_dir("crash-logs");
      platform::set_env("TAVISCOR_APP_LOG_DIR", dir);
      return dir;
    }();
    log_dir_ = log_dir;
    platform::unset_env("TAVISCOR_MODE");
    configure_logger("taviscor_desktop");
    work_ = make_temp_dir("crash");
  }
  void TearDown() override { TEST_set_builtin_crash_dsn(""); }

  std::string log_dir_;
  std::string work_;
};

TEST_F(CrashReportingTest, RuntimeFailureReachesTheServiceScrubbedAndTagged) {
  CrashSink sink(work_);
  TEST_set_builtin_crash_dsn(sink.dsn("42"));
  ErrorEnvelope envelope = build_runtime_error("proxy.helper_unavailable",
                                               "Privileged helper failed to start", "no answer", false);
  envelope.details = json{{"detail", "no answer"}, {"headers", {{"Cookie", "sid=1"}, {"Accept", "*/*"}}}};
  report_runtime_failure("proxy", envelope);

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const json& record = records[0];
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(record["path"], "/api/42/envelope/");
  EXPECT_EQ(record["content_type"], "application/x-sentry-envelope");
  EXPECT_NE(record["auth"].get<std::string>().find("sentry_key=publickey"), std::string::npos);
  EXPECT_EQ(record["item"]["type"], "event");
  const json& event = record["event"];
  EXPECT_EQ(event["message"]["formatted"], "Privileged helper failed to start");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "taviscor-desktop@0.1.2");
  EXPECT_EQ(event["environment"], "prod");
  EXPECT_EQ(event["tags"], json({{"runtime", "desktop-shell"},
                                 {"component", "proxy"},
                                 {"error_class", "operational"},
                                 {"retryable", "false"},
                                 {"is_user_visible", "true"}}));
  EXPECT_EQ(event["extra"]["code"], "proxy.helper_unavailable");
  EXPECT_EQ(json::parse(event["extra"]["context"].get<std::string>()),
            json({{"detail", "no answer"}, {"headers", {{"Cookie", "[redacted]"}, {"Accept", "*/*"}}}}));

  const RE2 line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[ERROR\] \[Runtime\]\[proxy\.helper_unavailable\] )"
                 R"(Privileged helper failed to start\n)");
  EXPECT_TRUE(RE2::PartialMatch(read_file(log_dir_ + "/taviscor_desktop.err"), line));
}

TEST_F(CrashReportingTest, StartupFailureWithoutDetailsAndInDevelopmentMode) {
  CrashSink sink(work_);
  platform::set_env("TAVISCOR_MODE", "dev");
  auto handle = Observability::init(startup_runtime_context("startup"), sink.dsn());
  ASSERT_TRUE(handle.has_value());
  ErrorEnvelope envelope = ErrorEnvelope::make("desktop.startup.store_open_failed", "Failed to open store",
                                               false, true, "startup");
  envelope.error_class = ErrorClass::user_facing;
  report_startup_failure(&*handle, envelope);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u) << "flushed before returning";
  const json& event = records[0]["event"];
  EXPECT_EQ(event["environment"], "dev");
  EXPECT_EQ(event["level"], "warning");
  EXPECT_FALSE(event["extra"].contains("context"));
  EXPECT_EQ(event["tags"]["component"], "startup");
  EXPECT_NE(read_file(log_dir_ + "/taviscor_desktop.err")
                .find("[ERROR] [Startup][desktop.startup.store_open_failed] Failed to open store\n"),
            std::string::npos);
}

TEST_F(CrashReportingTest, ABlankDsnSendsNothing) {
  for (const char* dsn : {"", "   "}) {
    SCOPED_TRACE(dsn);
    auto handle = Observability::init(startup_runtime_context("startup"), std::string(dsn));
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(handle->has_client());
    EXPECT_FALSE(Observability::install_panic_hook(*handle, "startup", "desktop.panic"));
  }
  // A handle without client stays silent even while another client is the
  // process-wide one.
  CrashSink sink(work_);
  auto live = Observability::init(startup_runtime_context("startup"), sink.dsn());
  auto silent = Observability::init(startup_runtime_context("startup"), std::nullopt);
  Observability::capture_envelope(&*silent, ErrorEnvelope::make("a", "b", false, false, "c"));
  Observability::capture_envelope(nullptr, ErrorEnvelope::make("a", "b", false, false, "c"));
  ASSERT_TRUE(Observability::flush(std::chrono::seconds(2)));
  EXPECT_TRUE(sink.records().empty());
  // With no built-in DSN a runtime failure only logs.
  report_runtime_failure("proxy", ErrorEnvelope::make("x.y", "Only logged", false, false, "proxy"));
  EXPECT_TRUE(sink.records().empty());
}

// A short-lived client released after a runtime failure report leaves the
// longer-lived one receiving: three reports in a row, each followed by a
// capture on the start-up handle, all arrive.
TEST_F(CrashReportingTest, ReportsAfterAShortLivedClientStillArrive) {
  CrashSink sink(work_);
  TEST_set_builtin_crash_dsn(sink.dsn("42"));
  auto startup = Observability::init(startup_runtime_context("startup"), sink.dsn("42"));
  ASSERT_TRUE(startup.has_value());
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    report_runtime_failure("proxy",
                           build_runtime_error("proxy.report_" + n, "Runtime " + n, "detail", false));
    Observability::capture_envelope(&*startup,
                                    build_startup_error("desktop.startup.s" + n, "Startup " + n, "d"));
    ASSERT_TRUE(Observability::flush(std::chrono::seconds(2)));
  }
  std::vector<std::string> messages;
  for (const json& record : sink.records()) messages.push_back(record["event"]["message"]["formatted"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Runtime 1", "Startup 1", "Runtime 2", "Startup 2",
                                                "Runtime 3", "Startup 3"}));
  EXPECT_EQ(process_crash_client().get() != nullptr, true);
}

TEST(Dsn, ParsesAndRejects) {
  auto dsn = Dsn::parse("https://abc:def@example.invalid:9000/sub/path/17");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "abc");
  EXPECT_EQ(dsn->envelope_url(), "https://example.invalid:9000/sub/path/api/17/envelope/");
  for (const char* bad :
       {"example.invalid/1", "ftp://k@h/1", "http://h/1", "http://k@h", "http://k@h/", "http://k@h/1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Dsn::parse(bad).has_value());
  }
}

struct PanicRow {
  const char* mode;
  const char* message;
  bool has_location;
};

// The hook ends the process, so each case runs a probe program.
TEST_F(CrashReportingTest, PanicIsLoggedReportedAndReachesThePreviousHandler) {
  const PanicRow rows[] = {
      {"throw-in-thread", "boom in worker 7", false},
      {"panic", "formatted panic 7", true},
      {"int-payload", "panic without string payload", false},
  };
  for (const PanicRow& row : rows) {
    SCOPED_TRACE(row.mode);
    const std::string dir = make_temp_dir("panic");
    CrashSink sink(dir);
    const auto result =
        testing::run_child({std::string(TAVISCOR_BINARY_DIR) + "/tests/panic_probe", sink.dsn(), row.mode},
                           {"TAVISCOR_APP_LOG_DIR=" + dir, "TAVISCOR_MODE=prod"});
    EXPECT_EQ(result.exit_code, 42) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("installed 1 0\n"), std::string::npos)
        << "only the first install takes";
    EXPECT_NE(result.stderr_text.find("previous handler reached"), std::string::npos);

    const std::string log = read_file(dir + "/taviscor_desktop.err");
    const std::string expected =
        std::string("[Panic] runtime=desktop-shell component=startup code=desktop.panic message=") +
        row.message + " location=";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("location=<unknown>") != std::string::npos, !row.has_location) << log;

    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    const json& event = records[0]["event"];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["message"]["formatted"], row.message);
    EXPECT_EQ(event["tags"]["error_class"], "programmer");
    EXPECT_EQ(event["tags"]["is_fatal"], "true");
    EXPECT_EQ(event["tags"]["runtime"], "desktop-shell");
    EXPECT_EQ(event["tags"]["component"], "startup");
    EXPECT_EQ(event["extra"]["code"], "desktop.panic");
    if (row.has_location) {
      EXPECT_TRUE(RE2::FullMatch(event["extra"]["panic_location"].get<std::string>(),
                                 R"(.*panic_probe\.cpp:\d+:\d+)"));
    } else {
      EXPECT_FALSE(event["extra"].contains("panic_location"));
    }
  }
}

// After three runtime failure reports a panic still reaches the service;
// and a failure reported as a panic (a failed setup step) arrives before the
// process ends on its own.
TEST_F(CrashReportingTest, PanicsAfterReportsAndFailuresReportedAsPanicsArrive) {
  struct Row {
    const char* mode;
    int exit_code;
    std::vector<std::string> messages;
  } rows[] = {
      {"after-runtime-reports", 42, {"Report 1", "Report 2", "Report 3", "formatted panic 7"}},
      {"report-as-panic", 0, {"Setup failed: formatted panic 7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const std::string dir = make_temp_dir("panic-after");
    CrashSink sink(dir);
    const auto result =
        testing::run_child({std::string(TAVISCOR_BINARY_DIR) + "/tests/panic_probe", sink.dsn(), row.mode},
                           {"TAVISCOR_APP_LOG_DIR=" + dir, "TAVISCOR_MODE=prod"});
    EXPECT_EQ(result.exit_code, row.exit_code) << result.stderr_text;
    std::vector<std::string> messages;
    for (const json& record : sink.records()) messages.push_back(record["event"]["message"]["formatted"]);
    EXPECT_EQ(messages, row.messages);
    EXPECT_EQ(sink.records().back()["event"]["level"], "fatal");
    EXPECT_NE(
        read_file(dir + "/taviscor_desktop.err").find("[Panic] runtime=desktop-shell component=startup"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace taviscor::observability
