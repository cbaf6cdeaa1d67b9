#pragma once

// Test support: child processes and the stand-in crash-report sink and
// telemetry service. It lives beside the platform layer because it spawns
// processes and opens sockets directly.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace taviscor::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string stderr_text;
};

// Runs `argv` with the extra environment entries ("NAME=value") added to the
// current environment and waits for it.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// A running crash_sink; stopped when destroyed.
class CrashSink {
 public:
  explicit CrashSink(const std::string& work_dir);
  ~CrashSink();
  int port() const { return port_; }
  std::string dsn(const std::string& project = "42") const;
  // Every request received so far, with "event" (the envelope's event
  // item) parsed from the body.
  std::vector<nlohmann::json> records() const;

 private:
  int pid_ = -1;  // process id of the stand-in
  int port_ = 0;
  std::string out_path_;
};

// A running telemetry_service on an ephemeral port; stopped when destroyed.
// With `session_secret` its register endpoint accepts the session tokens of
// a sign-in service signed with it.
class TelemetryServiceStandIn {
 public:
  explicit TelemetryServiceStandIn(const std::string& work_dir, const std::string& session_secret = {});
  ~TelemetryServiceStandIn();
  TelemetryServiceStandIn(const TelemetryServiceStandIn&) = delete;
  TelemetryServiceStandIn& operator=(const TelemetryServiceStandIn&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every recorded request, with "json" parsed from the body when it is JSON.
  std::vector<nlohmann::json> records() const;
  // The recorded requests to `path`.
  std::vector<nlohmann::json> records(const std::string& path) const;
  // Answers used once each by the next requests to their path:
  // {"path", "status", "body", "delay_ms", "drop"}.
  void script(const nlohmann::json& answers) const;
  // Later ingest requests with `token` get the expired-token answer.
  void expire(const std::string& token) const;

 private:
  void control(const std::string& path, const std::string& body) const;
  int pid_ = -1;  // process id of the stand-in
  int port_ = 0;
  std::string out_path_;
};

// A fresh temporary directory under the build tree.
std::string make_temp_dir(const std::string& tag);

std::string read_file(const std::string& path);

}  // namespace taviscor::testing
