/*
 * Starts child processes for tests with posix_spawn and gathers what they leave behind: standard
 * error from run_child, JSON lines from the two services. Each service's constructor starts a tool
 * from the build tree and blocks until it prints "listening PORT" on a pipe, so the port is known
 * once the object exists. The destructor sends SIGTERM and reaps the process. Calls to records()
 * read the output file afresh, so they show what has been written by then. The telemetry service
 * also takes commands as HTTP requests over loopback.
 */
#include "taviscor/testing/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::testing {

using platform::c_strings;

// The result of mkdir is ignored because the parent folder usually exists already; if it is really
// missing, mkdtemp fails and throws. Nothing here removes the new folder.
std::string make_temp_dir(const std::string& tag) {
  std::string pattern = std::string(TAVISCOR_BINARY_DIR) + "/test-tmp";
  ::mkdir(pattern.c_str(), 0700);
  pattern += "/" + tag + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `argv` must not be empty, and its first entry must be a path, since posix_spawn does not search
// PATH. Standard error goes to a file rather than a pipe, so a child that writes a lot cannot
// block while this process waits for it.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (std::string& entry : platform::env_snapshot()) {
    // The name keeps its "=", so an extra "PATH=/x" replaces "PATH=..." but leaves "PATHS=..."
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool overridden = std::any_of(extra_env.begin(), extra_env.end(),
                                        [&](const std::string& extra) { return extra.starts_with(name); });
    // The inherited entry is left out rather than followed by the new one, because with two
    // entries of one name a child could see the old value.
    if (!overridden) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string err_path = make_temp_dir("child") + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  auto arg_ptrs = c_strings(args);
  auto env_ptrs = c_strings(env);
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
    throw std::runtime_error("posix_spawn failed for " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  // One of the two applies and the other field keeps its default: exit(3) gives exit_code 3 and
  // signal 0, while a child killed by SIGKILL gives -1 and 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.stderr_text = read_file(err_path);
  return result;
}

namespace {

// Starts `args` with its standard output on a pipe and reads its first line,
// "listening PORT".
void spawn_listening(std::vector<std::string> args, pid_t& pid, int& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the write end becomes standard output, and the read end, which only the parent
  // uses, is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  auto arg_ptrs = c_strings(args);
  std::vector<std::string> env = platform::env_snapshot();
  auto env_ptrs = c_strings(env);
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's own write end is closed by now. Otherwise a child that ended without printing a
  // line would leave the read below waiting forever.
  std::string first_line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') first_line.push_back(c);
  ::close(pipe_fds[0]);
  // The line "listening 40123" sets `port` to 40123; an early exit or any other first line throws.
  if (std::sscanf(first_line.c_str(), "listening %d", &port) != 1)
    throw std::runtime_error(args[0] + " gave no port");
}

}  // namespace

TelemetryServiceStandIn::TelemetryServiceStandIn(const std::string& work_dir,
                                                 const std::string& session_secret)
    : out_path_(work_dir + "/telemetry_service.jsonl") {
  // Port 0 asks for any free port, so services running side by side do not collide; the one chosen
  // comes back through the pipe.
  std::vector<std::string> args = {std::string(TAVISCOR_BINARY_DIR) + "/tools/telemetry_service", "--out",
                                   out_path_, "--port", "0"};
  if (!session_secret.empty()) args.insert(args.end(), {"--session-secret", session_secret});
  spawn_listening(args, pid_, port_);
}

TelemetryServiceStandIn::~TelemetryServiceStandIn() {
  // The guard matters because kill with -1 would signal every process this one may signal. The
  // wait keeps the ended child from staying a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<nlohmann::json> TelemetryServiceStandIn::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(out_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Each recorded line must be valid JSON or this throws. The request body parsed next may be
    // anything: if it is not JSON, "json" holds a discarded value.
    nlohmann::json record = nlohmann::json::parse(line);
    record["json"] = nlohmann::json::parse(record["body"].get<std::string>(), nullptr, false);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<nlohmann::json> TelemetryServiceStandIn::records(const std::string& path) const {
  std::vector<nlohmann::json> out;
  // Moving out of the records is fine because they belong to a temporary list that lives until the
  // loop ends; their order is kept.
  for (auto& record : records()) {
    if (record["path"] == path) out.push_back(std::move(record));
  }
  return out;
}

void TelemetryServiceStandIn::script(const nlohmann::json& answers) const {
  control("/_script", answers.dump());
}

void TelemetryServiceStandIn::expire(const std::string& token) const {
  control("/_expire", nlohmann::json{{"token", token}}.dump());
}

// One POST over a plain socket: the control requests of the stand-in.
void TelemetryServiceStandIn::control(const std::string& path, const std::string& body) const {
  const int fd = open_tcp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach telemetry_service");
  }
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, request.data(), request.size());
  // Reads until the connection ends, as "Connection: close" asks, so the call does not return
  // while the service is still answering. The answer itself, its status included, is discarded.
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// Goes through the same start-up as spawn_listening, filling `pid_` and `port_` directly.
CrashSink::CrashSink(const std::string& work_dir) : out_path_(work_dir + "/sink.jsonl") {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = {std::string(TAVISCOR_BINARY_DIR) + "/tools/crash_sink", "--out",
                                   out_path_};
  auto arg_ptrs = c_strings(args);
  std::vector<std::string> env = platform::env_snapshot();
  auto env_ptrs = c_strings(env);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
    throw std::runtime_error("cannot start crash_sink");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string first_line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') first_line.push_back(c);
  ::close(pipe_fds[0]);
  if (std::sscanf(first_line.c_str(), "listening %d", &port_) != 1)
    throw std::runtime_error("crash_sink gave no port");
}

CrashSink::~CrashSink() {
  // As in the other destructor, a pid of -1 must never reach kill.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string CrashSink::dsn(const std::string& project) const {
  return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

std::vector<nlohmann::json> CrashSink::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(out_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json record = nlohmann::json::parse(line);
    // The envelope: a header line, an item header line, the event.
    std::istringstream body(record["body"].get<std::string>());
    // Only the first three lines are read, so the event must be the first item and stand on a
    // single line; later items are ignored.
    std::string header, item, event;
    std::getline(body, header);
    std::getline(body, item);
    std::getline(body, event);
    // Parsed with exceptions on, unlike the telemetry bodies: a request that is not such an
    // envelope makes records() throw.
    record["item"] = nlohmann::json::parse(item);
    record["event"] = nlohmann::json::parse(event);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace taviscor::testing
