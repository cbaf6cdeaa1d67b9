#include "taviscor/platform/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "taviscor/platform/descriptors.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::platform {
namespace {

// Collects a child's events (delivered on its reader thread).
struct Collector {
  std::mutex mutex;
  std::vector<ChildEvent> events;
  ChildEventHandler handler() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<std::string> lines(ChildEvent::Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.line);
    }
    return out;
  }
};

TEST(ChildProcess, LineOutputAndExitCode) {
  Collector c;
  auto child = spawn_child(
      {"/bin/sh", {"-c", "echo one; printf 'two\\r\\nthree'; echo err >&2; exit 3"}, {}, {}}, c.handler());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(c.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(c.lines(ChildEvent::Kind::stderr_line), std::vector<std::string>{"err"});
  std::lock_guard lock(c.mutex);
  EXPECT_EQ(c.events.back().kind, ChildEvent::Kind::terminated);
  EXPECT_EQ(c.events.back().exit_code, 3);
}

TEST(ChildProcess, ExactlyTheGivenEnvironmentAndFolder) {
  Collector c;
  auto child = spawn_child({"/usr/bin/env", {}, {"ONLY=this", "B=two words"}, std::filesystem::path("/")},
                           c.handler());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(c.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"ONLY=this", "B=two words"}));
}

TEST(ChildProcess, KillEndsAChildAndFailsOnceEnded) {
  Collector c;
  auto child = spawn_child({"/bin/sleep", {"1000"}, {}, {}}, c.handler());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_FALSE(child->kill().has_value());
  std::lock_guard lock(c.mutex);
  EXPECT_EQ(c.events.back().signal, 9);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = spawn_child({"/nonexistent/program", {}, {}, {}}, nullptr);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().message.find("cannot start"), std::string::npos);
}

// The descriptors process `pid` holds, with what /proc names them by.
std::vector<std::pair<int, std::string>> open_descriptors(int pid) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    out.emplace_back(std::stoi(it->path().filename().string()),
                     std::filesystem::read_symlink(it->path(), link_error).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Descriptors this process opened without close-on-exec, as a library
// that does not ask for it would (Asio's sockets do).
struct InheritableDescriptors {
  InheritableDescriptors() {
    socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    (void)!::pipe(pipe_ends);
  }
  ~InheritableDescriptors() {
    ::close(socket);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
  // What /proc names them by.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& [fd, target] : open_descriptors(::getpid())) {
      if (fd == socket || fd == pipe_ends[0]) out.push_back(target);
    }
    return out;
  }
  int socket = -1;
  int pipe_ends[2] = {-1, -1};
};

// A started child holds its three standard descriptors and nothing else of
// ours: no socket, no pipe, whatever was open here without close-on-exec.
TEST(ChildProcess, AChildGetsOnlyItsStandardDescriptors) {
  InheritableDescriptors ours;
  ASSERT_EQ(ours.targets().size(), 2u);
  Collector c;
  auto child = spawn_child({"/bin/sleep", {"60"}, {}, {}}, c.handler());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The listing is read once the child runs the program and its exec has
  // closed what was marked close-on-exec: the new program's path shows a
  // moment before that, so the listing is read until it settles. A leaked
  // descriptor stays for the child's whole life.
  std::vector<int> numbers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    numbers.clear();
    if (default_env().process_path(child->pid()).value_or("").ends_with("sleep")) {
      for (const auto& open : open_descriptors(child->pid())) numbers.push_back(open.first);
      if (numbers == std::vector<int>{0, 1, 2}) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
  (void)child->kill();
  child->wait();

  // A system tool run to its end, listing what it holds.
  auto listed = default_env().run_tool("/bin/ls", {"-l", "/proc/self/fd/"});
  ASSERT_TRUE(listed.has_value());
  for (const std::string& target : ours.targets()) {
    EXPECT_EQ(listed->out.find(target), std::string::npos) << target << " reached the tool:\n" << listed->out;
  }
}

TEST(Descriptors, SetCloseOnExecMarksAnOpenDescriptorAndRefusesAClosedOne) {
  InheritableDescriptors ours;
  EXPECT_FALSE(is_close_on_exec(ours.socket));
  ASSERT_TRUE(set_close_on_exec(ours.socket).has_value());
  EXPECT_TRUE(is_close_on_exec(ours.socket));
  EXPECT_FALSE(set_close_on_exec(-1).has_value());
}

// The raw calls give close-on-exec descriptors, and a send to a peer that
// has gone fails instead of raising SIGPIPE (left at its default here, so a
// send that raised it would end the test program).
TEST(Descriptors, RawCallsAreCloseOnExecAndSendsRaiseNoSigpipe) {
  int pipe_ends[2];
  ASSERT_TRUE(open_pipe(pipe_ends));
  EXPECT_TRUE(is_close_on_exec(pipe_ends[0]) && is_close_on_exec(pipe_ends[1]));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  const int listener = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = accept_connection(listener);
  ASSERT_GE(served, 0);
  for (int fd : {listener, client, served}) EXPECT_TRUE(is_close_on_exec(fd)) << fd;

  ::close(served);
  void (*previous)(int) = ::signal(SIGPIPE, SIG_DFL);
  // The first send after the peer closed may still be taken; the peer's
  // reset makes a later one fail.
  long sent = 0;
  int error = 0;
  for (int i = 0; i < 1000 && sent >= 0; ++i) {
    sent = send_without_sigpipe(client, "x", 1);
    error = errno;
  }
  ::signal(SIGPIPE, previous);
  EXPECT_LT(sent, 0);
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace taviscor::platform
