/*
 * Checks the audit command from end to end: a JSON list of entries goes in, the command sends them
 * over a socket file in a temporary directory, and the JSON lines it prints are compared with the
 * expected replies. SetUp starts the server, and run calls run_audit in this process with string
 * streams and a made-up environment. Both ends take the secret from secret_, so a test can switch
 * it between runs without restarting the server. The last test starts the built program instead,
 * to cover its arguments and exit status.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/shell/pipeline_adapters.hpp"
#include "taviscor/sidecar/commands.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::sidecar {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Stands in for the person asked about a finding: whatever the outcome, the answer is "encode", so
// a test can expect the verdict translate without anyone replying.
asio::awaitable<std::string> answer_encode() { co_return std::string("encode"); }

// The real audit server (engine with its built-in rules, no store) on a real
// socket; the sidecar's audit command talks to it.
class SidecarAuditCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    dir_ = fs::temp_directory_path() / ("tv-sidecar-" + std::to_string(device()));
    fs::create_directories(dir_);
    // Created before the first assertion, because TearDown calls shutdown on it and GoogleTest
    // runs TearDown even when SetUp fails.
    runtime_ = std::make_unique<runtime::Runtime>(
        runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto pipelines = std::make_shared<desktop::pipeline_host::NativePipelineManager>(*runtime_);
    {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before init is given its path.
      std::ofstream(dir_ / "pipeline.toml") << "models = {}\n";
    }
    auto loaded = runtime_->block_on(pipelines->init(dir_ / "pipeline.toml", true, true));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    auto services = std::make_shared<desktop::audit_server::AuditServices>();
    services->runtime = runtime_.get();
    services->env = &platform::default_env();
    services->analyze_content = desktop::content_analysis_of(
        pipelines, [](std::string, desktop::pipeline_host::AnalysisOutcome) { return answer_encode(); });
    services->detection_modes = [] {
      return desktop::config::DesktopResult<desktop::audit_server::DetectionModes>{};
    };
    services->rendezvous_secret = [this] { return secret_; };
    services->production = false;
    services->log = [this](observability::LogLevel, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
    server_ = desktop::audit_server::start_audit_server(services, socket());
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    runtime_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path socket() const { return dir_ / "audit_ingest.sock"; }

  struct Run {
    int status = -1;
    std::vector<json> lines;
    std::string err;
  };
  // Adds "-" as the last argument so that the command reads the description from io.in, then
  // parses the output line by line. A printed line that is not JSON makes json::parse throw, which
  // fails the test.
  Run run(const std::string& description, std::vector<std::string> args = {}) {
    std::istringstream in(description);
    std::ostringstream out;
    std::ostringstream err;
    CommandIo io{.in = in,
                 .out = out,
                 .err = err,
                 .env = platform::default_env(),
                 .get_env = [this](std::string_view name) -> std::optional<std::string> {
                   if (name == "TAVISCOR_AUDIT_SOCKET_PATH") return socket().string();
                   // An empty secret_ is shown to the command as an unset variable, while the
                   // server's callback returns the empty string.
                   if (name == "RENDEZVOUS_SECRET" && !secret_.empty()) return secret_;
                   return std::nullopt;
                 }};
    args.push_back("-");
    Run result;
    result.status = run_audit(args, io);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) result.lines.push_back(json::parse(line));
    result.err = err.str();
    return result;
  }

  fs::path dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  // Declared after runtime_, so it is destroyed first, while the runtime it was started on still
  // exists.
  std::shared_ptr<desktop::audit_server::AuditServer> server_;
  std::string secret_ = "s3cret";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST_F(SidecarAuditCommandTest, SendsRequestsAndPrintsRepliesWithTheirTranslatedText) {
  for (const std::string secret : {"s3cret", ""}) {
    secret_ = secret;
    const Run result = run(R"([
      {"req_id": "r-allow", "document": {"request_message": "what is the weather"}},
      {"req_id": "r-encode", "metadata": {"source_application": "Chat"},
       "document": {"request_message": "mail jane@example.com please"}},
      {"req_id": "r-text", "text": "not json, plain text"}
    ])");
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.lines.size(), 3u);
    // json sorts object keys, so dump gives this text whatever key order the command printed.
    EXPECT_EQ(
        result.lines[0].dump(),
        R"({"connection":0,"index":0,"reply":{"req_id":"r-allow","translated_content":null,"type":"audit_result","user_allowed":false,"verdict":"allow"},"translated_text":null})");
    EXPECT_EQ(result.lines[1]["reply"]["verdict"], "translate");
    // Converting null to a string throws, so this line also requires that a text came back. The
    // two checks below want the address gone but the words around it kept.
    const std::string translated = result.lines[1]["translated_text"];
    EXPECT_EQ(translated.find("jane@example.com"), std::string::npos) << translated;
    EXPECT_NE(translated.find("mail "), std::string::npos) << translated;
    EXPECT_EQ(result.lines[2]["reply"]["verdict"], "allow");
  }
}

// A connection closed by the server is a result and not a failure, so the status stays 0 and the
// entry still gets its line. The last entry can be answered only over a connection opened after
// the earlier ones were lost.
TEST_F(SidecarAuditCommandTest, HostileEntriesAreReportedAndTheNextEntryReconnects) {
  const Run result = run(R"([
    {"raw_hex": "01000001"},
    {"payload_hex": "c1"},
    {"raw_hex": "00000064616263", "then": "close"},
    {"req_id": "bad-tag", "content": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {"req_id": "after"}
  ])");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.lines.size(), 5u);
  EXPECT_EQ(result.lines[0]["closed"], true);
  EXPECT_EQ(result.lines[1]["closed"], true);
  EXPECT_EQ(result.lines[2]["ended"], true);
  EXPECT_EQ(result.lines[3]["reply"]["verdict"], "block");
  EXPECT_EQ(result.lines[4]["reply"]["req_id"], "after");
}

TEST_F(SidecarAuditCommandTest, ConnectionsAndPipelining) {
  std::string description = "[";
  for (int i = 0; i < 12; ++i) {
    description += (i ? "," : "") + json({{"req_id", "p" + std::to_string(i)},
                                          {"document", {{"request_message", "hello " + std::to_string(i)}}}})
                                        .dump();
  }
  description += "]";
  const Run result = run(description, {"--connections", "4", "--pipeline"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.lines.size(), 12u);
  std::map<int, std::vector<int>> by_connection;
  for (const auto& line : result.lines) {
    const int index = line["index"];
    EXPECT_EQ(line["reply"]["req_id"], "p" + std::to_string(index));
    // Entries are dealt out in turn: with 4 connections, indexes 1, 5 and 9 go to connection 1.
    EXPECT_EQ(line["connection"], index % 4);
    // Collected in the order printed; lines of different connections may interleave.
    by_connection[line["connection"]].push_back(index);
  }
  // Each connection's replies come in the order of its requests.
  for (const auto& [connection, indexes] : by_connection) {
    EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end())) << connection;
  }
}

TEST_F(SidecarAuditCommandTest, TheProgramDispatchesOnItsFirstWord) {
  const std::string out = (dir_ / "out.txt").string();
  const std::string description = (dir_ / "requests.json").string();
  {
    std::ofstream(description) << R"([{"req_id": "via-program"}])";
  }
  // Goes through /bin/sh so that a command line can redirect standard output to a file, which the
  // test then reads.
  auto shell = [&](const std::string& line) {
    return testing::run_child({"/bin/sh", "-c", line}, {"RENDEZVOUS_SECRET=" + secret_});
  };
  auto ran = shell(std::string(TAVISCOR_SIDECAR_PROGRAM) + " audit --socket " + socket().string() + " " +
                   description + " > " + out);
  ASSERT_EQ(ran.exit_code, 0) << ran.stderr_text;
  EXPECT_NE(testing::read_file(out).find(R"("req_id":"via-program")"), std::string::npos);
  EXPECT_EQ(shell(std::string(TAVISCOR_SIDECAR_PROGRAM) + " nonsense").exit_code, 2);
  EXPECT_EQ(shell(std::string(TAVISCOR_SIDECAR_PROGRAM) + " audit --connections 0 x").exit_code, 2);
  // The arguments are valid here, so the failed connect gives status 1 instead of 2, and the error
  // is a JSON line on standard output. The redirection empties the file first, so the earlier
  // reply cannot be what is found.
  auto missing = shell(std::string(TAVISCOR_SIDECAR_PROGRAM) + " audit --socket " +
                       (dir_ / "none.sock").string() + " " + description + " > " + out);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(testing::read_file(out).find("\"error\":\"connect "), std::string::npos);
}

}  // namespace
}  // namespace taviscor::sidecar
