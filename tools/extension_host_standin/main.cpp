// Stand-in for the extension host app `Taviscor` on the simulated Mac: the
// same command line, outputs and exit statuses as the app, with the outcome
// a test chose in the behaviour file (see install.hpp). Each run is recorded
// before it acts, so a run that hangs or crashes is recorded too.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "taviscor/common/text.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/testing/system.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::string_view kExtensionId = "com.taviscor.desktop.extension";

std::string state_dir() {
  const char* dir = std::getenv("TAVISCOR_STANDIN_STATE_DIR");
  return dir != nullptr ? dir : "";
}

Json read_json(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// One whole line per write, so that concurrent runs never interleave.
void append_line(const std::string& file, const std::string& line) {
  (void)taviscor::testing::append_in_one_write(file, line + "\n", 0600);
}

void write_json(const std::string& file, const Json& value) {
  const std::string temp = file + ".tmp." + std::to_string(taviscor::platform::current_process_id());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << value.dump();
  }
  std::rename(temp.c_str(), file.c_str());
}

[[noreturn]] void finish(const std::string& line, int status) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::exit(status);
}

void approval_line() {
  std::fputs(("Extension " + std::string(kExtensionId) + " requires user approval\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void wait_for_ever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void run_command(bool start, const Json& behaviour, const std::string& dir) {
  const std::string mode = behaviour.value(start ? "start" : "stop", "succeed");
  const auto succeed = [&]() {
    Json proxy = {{"running", start}};
    if (start) {
      const char* path = std::getenv("TAVISCOR_EXTENSION_MONITORING_SOCKET_PATH");
      const std::string given = path != nullptr ? taviscor::common::trim(path) : std::string();
      if (!given.empty()) proxy["monitoringSocketPath"] = given;
    }
    if (!dir.empty()) write_json(dir + "/proxy.json", proxy);
    finish(start ? "Proxy started" : "Proxy stopped", 0);
  };
  if (mode == "succeed") succeed();
  if (mode == "approve") {
    approval_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.value("approval_ms", 200)));
    succeed();
  }
  if (mode == "deny") {
    approval_line();
    finish("System extension request failed: The user denied the system extension", 1);
  }
  if (mode == "hang") {
    approval_line();
    wait_for_ever();
  }
  if (mode == "crash") {
    taviscor::testing::disable_core_dumps();
    std::abort();
  }
  if (mode == "fail") {
    finish(
        behaviour.value("line", start ? std::string("Error saving preferences: permission denied")
                                      : std::string("Error saving preferences (disable): permission denied")),
        1);
  }
  if (mode == "silent") std::exit(1);
  if (mode == "no_extension") {
    std::fputs("Failed to find any system extensions\n", stderr);
    std::exit(1);
  }
  std::fprintf(stderr, "extension_host_standin: unknown behaviour '%s'\n", mode.c_str());
  std::exit(2);
}

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 0; i < argc; ++i) {
    if (wanted == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = state_dir();
  const Json behaviour = dir.empty() ? Json::object() : read_json(dir + "/behaviour.json");
  if (!dir.empty()) {
    Json run = {{"args", Json::array()}, {"pid", taviscor::platform::current_process_id()}};
    for (int i = 1; i < argc; ++i) run["args"].push_back(argv[i]);
    const char* path = std::getenv("TAVISCOR_EXTENSION_MONITORING_SOCKET_PATH");
    run["monitoring_socket_path"] = path != nullptr ? Json(path) : Json(nullptr);
    const char* session = std::getenv("TAVISCOR_SIM_SESSION");
    run["session"] = session != nullptr ? Json(session) : Json(nullptr);
    // Who it runs as on the simulated Mac.
    const char* uid = std::getenv("TAVISCOR_SIM_UID");
    run["uid"] = uid != nullptr ? Json(uid) : Json(nullptr);
    append_line(dir + "/runs.jsonl", run.dump());
  }
  // Arguments match as whole texts, the start first.
  if (has_argument(argc, argv, "--start-proxy")) run_command(true, behaviour, dir);
  if (has_argument(argc, argv, "--stop-proxy")) run_command(false, behaviour, dir);
  if (has_argument(argc, argv, "--deactivate-extension")) finish("Extension deactivated", 0);
  // No command: the app would keep running with its window.
  wait_for_ever();
}
