// The process tools and launchd jobs against real processes: only those
// whose executable lies under the simulated root are seen or signalled.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {
namespace {

using ::testing::HasSubstr;

struct Result {
  int status = -1;
  std::string out, err;
};

class ProcessToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sim_macos_proc_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    ASSERT_TRUE(lay_out_root(root_));
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Result run(const Args& argv, const std::string& uid = "0") const {
    std::vector<std::string> env = environment_with({std::string(kUidVariable) + "=" + uid});
    ChildSpec spec{root_ / fs::path(argv[0]).relative_path(), argv, env, std::nullopt};
    auto captured = run_capturing(spec, {});
    if (!captured) return {};
    return {WIFEXITED(captured->wait_status) ? WEXITSTATUS(captured->wait_status) : -1, captured->out,
            captured->err};
  }

  fs::path install(const std::string& mac_path, const std::string& text) const {
    const fs::path file = root_ / fs::path(mac_path).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // Starts `program` with `argv`; its first output line is returned once written.
  std::pair<pid_t, std::string> start(const fs::path& program, const Args& argv) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> c_argv;
      for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
      c_argv.push_back(nullptr);
      ::execv(program.c_str(), c_argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    started_.push_back(pid);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return {pid, line};
  }

  bool ended(pid_t pid) {
    int status = 0;
    const bool gone = ::waitpid(pid, &status, 0) == pid;
    std::erase(started_, pid);
    return gone && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  fs::path root_;
  std::vector<pid_t> started_;
};

// A program of the simulated machine that holds one established loopback
// connection to itself and prints its two ports.
constexpr const char* kPeerProgram = R"(#!/usr/bin/python3
import socket, sys, time
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
client = socket.create_connection(server.getsockname())
accepted, _ = server.accept()
print(client.getsockname()[1], server.getsockname()[1], flush=True)
time.sleep(120)
)";

TEST_F(ProcessToolsTest, ListAndKillOnlyTheSimulatedMachinesProcesses) {
  const fs::path peer = install("/Applications/Peer.app/Contents/MacOS/proxy-sidecar", kPeerProgram);
  auto [pid, ports] = start(peer, {peer.string()});
  ASSERT_FALSE(ports.empty());
  const std::string client_port = ports.substr(0, ports.find(' '));
  const std::string server_port = ports.substr(ports.find(' ') + 1);
  // A process of this machine with the same words on its command line.
  auto [outsider, ready] = start("/bin/sh", {"/bin/sh", "-c", "echo up; exec sleep 120", "proxy-sidecar"});
  ASSERT_EQ(ready, "up");

  const Result listed = run({"/usr/sbin/lsof", "-nP", "-iTCP:" + client_port, "-sTCP:ESTABLISHED", "-Fpcn"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("p" + std::to_string(pid) + "\ncproxy-sidecar\n"));
  EXPECT_THAT(listed.out, HasSubstr("n127.0.0.1:" + client_port + "->127.0.0.1:" + server_port + "\n"));
  EXPECT_THAT(listed.out, HasSubstr("n127.0.0.1:" + server_port + "->127.0.0.1:" + client_port + "\n"));
  EXPECT_EQ(run({"/usr/sbin/lsof", "-i", ":" + server_port, "-t"}).out, std::to_string(pid) + "\n");
  EXPECT_EQ(run({"/usr/sbin/lsof", "-nP", "-iTCP:1", "-sTCP:ESTABLISHED", "-Fpcn"}).status, 1);
  EXPECT_EQ(run({"/usr/sbin/lsof", "-nP", "-iTCP:99999", "-Fpcn"}).status, 1);

  EXPECT_EQ(run({"/bin/ps", "-p", std::to_string(pid), "-o", "comm="}).out,
            "/Applications/Peer.app/Contents/MacOS/proxy-sidecar\n");
  const Result outside = run({"/bin/ps", "-p", std::to_string(outsider), "-o", "comm="});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");

  EXPECT_EQ(run({"/usr/bin/pkill", "-9", "-f", "mitmdump"}, "").status, 1);
  EXPECT_EQ(run({"/usr/bin/pkill", "-9", "-f", "proxy-sidecar"}, "").status, 0);
  EXPECT_TRUE(ended(pid));
  EXPECT_EQ(::kill(outsider, 0), 0);  // the machine's own process lives on
  EXPECT_EQ(run({"/usr/bin/pkill", "-9", "-f", "("}, "").status, 2);
}

TEST_F(ProcessToolsTest, LoadStartsTheDaemonAndUnloadStopsIt) {
  install("/Library/PrivilegedHelperTools/com.taviscor.helper",
          "#!/bin/sh\necho \"mode=$TAVISCOR_MODE uid=$TAVISCOR_SIM_UID\"\n"
          "stat -f %u /dev/console\ntrap 'kill $!; exit 0' TERM\nsleep 120 &\nwait\n");
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "    <key>Label</key>\n    <string>com.taviscor.helper</string>\n"
      "    <key>ProgramArguments</key>\n    <array>\n        "
      "<string>/Library/PrivilegedHelperTools/com.taviscor.helper</string>\n    </array>\n"
      "    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"
      "    <key>EnvironmentVariables</key>\n    <dict>\n        <key>TAVISCOR_MODE</key>\n        "
      "<string>dev</string>\n"
      "        <key>TAVISCOR_APP_LOG_DIR</key>\n        <string></string>\n    </dict>\n"
      "    <key>StandardOutPath</key>\n    <string>/var/log/taviscor_helper.log</string>\n"
      "    <key>StandardErrorPath</key>\n    "
      "<string>/var/log/taviscor_helper.err</string>\n</dict>\n</plist>\n";
  install("/Library/LaunchDaemons/com.taviscor.helper.plist", plist);
  const std::string job = "/Library/LaunchDaemons/com.taviscor.helper.plist";
  EXPECT_EQ(run({"/bin/launchctl", "load", "-w", job}, "").status, 1);  // a user may not load daemons
  ASSERT_EQ(run({"/bin/launchctl", "load", "-w", job}).status, 0);
  auto s = read_state(root_);
  ASSERT_TRUE(s);
  const int pid = (*s)["launchd"]["jobs"]["com.taviscor.helper"].value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_THAT(run({"/bin/launchctl", "load", "-w", job}).err, HasSubstr("service already loaded"));
  EXPECT_THAT(run({"/bin/launchctl", "list"}).out,
              HasSubstr(std::to_string(pid) + "\t0\tcom.taviscor.helper\n"));

  ASSERT_EQ(run({"/bin/launchctl", "unload", job}).status, 0);
  s = read_state(root_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)["launchd"]["jobs"].contains("com.taviscor.helper"));
  EXPECT_EQ(run({"/bin/launchctl", "unload", job}).status, 113);
  // The daemon ran as root with its job's environment, its output in its log.
  std::ifstream log(root_ / "var/log/taviscor_helper.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "mode=dev uid=0\n501\n");
}

// The descriptors this process holds, by number (asked without opening one).
std::set<int> open_descriptors() {
  std::set<int> open;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  }
  return open;
}

// Regression: a pipe that could not be made left the pipes made before it
// open. With room for only some of the child's pipes (the input pipe, then
// the output pipe too, then all three but not the start report's), the run
// fails and every descriptor it made is closed again.
TEST(RunCapturing, APipeThatCannotBeMadeLeavesNoDescriptorBehind) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const ChildSpec spec{"/bin/true", {"/bin/true"}, environment_with({}), std::nullopt};
  for (const int free_slots : {0, 1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(free_slots);
    const std::set<int> before = open_descriptors();
    // The lowest limit below which exactly `free_slots` numbers are free.
    int limit = 0;
    for (int free = 0;; ++limit) {
      if (before.contains(limit)) continue;
      if (free == free_slots) break;
      ++free;
    }
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    errno = 0;
    const auto captured = run_capturing(spec, {});
    const int error = errno;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_FALSE(captured.has_value());
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace taviscor::sim_macos
