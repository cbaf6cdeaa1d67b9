#include "tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/descriptors.hpp"

namespace taviscor::platform::internal {

namespace {

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }

  // Both ends close-on-exec, so no other child inherits them.
  bool open() { return open_pipe(fds_); }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close(fds_[0]); }
  void close_write() { close(fds_[1]); }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Writes to the tool's input without letting SIGPIPE end this process when
// the tool has already closed it: the write fails with EPIPE instead.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
#if defined(__APPLE__)
  return ::write(fd, data, size);  // the descriptor carries F_SETNOSIGPIPE
#else
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
#endif
}

}  // namespace

EnvResult<ToolResult> run_tool_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, std::string_view input,
                                       std::chrono::milliseconds time_limit) {
  const bool limited = time_limit.count() > 0;
  const auto failed = [&](int code) {
    return std::unexpected(EnvError{Op::spawn, code, program.string(), {}});
  };
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return failed(errno);

  std::vector<std::string> argv_items;
  argv_items.reserve(args.size() + 1);
  argv_items.push_back(program.string());
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<std::string> env_items = env;
  auto argv = c_strings(argv_items);
  auto envp = c_strings(env_items);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The tool starts with default signal handling, whatever this process ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // A limited tool leads a process group of its own, so that what it starts
  // in turn is killed with it at the limit.
  if (limited) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // The tool gets its three standard descriptors and nothing else.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return failed(spawned);
  in.close_read();
  out.close_write();
  err.close_write();

  // Feed the input and drain both outputs together, so that a tool that
  // writes much before it reads cannot block on a full pipe.
  ToolResult result;
  std::size_t written = 0;
  if (input.empty()) {
    in.close_write();
  } else {
    ::fcntl(in.write_end(), F_SETFL, ::fcntl(in.write_end(), F_GETFL) | O_NONBLOCK);
#if defined(__APPLE__)
    ::fcntl(in.write_end(), F_SETNOSIGPIPE, 1);
#endif
  }
  pollfd fds[3] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}, {in.write_end(), POLLOUT, 0}};
  char chunk[8192];
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + time_limit;
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (killed) break;  // a descendant that left the group still holds an output: stop reading
        ::killpg(pid, SIGKILL);
        result.timed_out = true;
        killed = true;
        // What the killed group printed last is read for a short while.
        deadline = Clock::now() + std::chrono::milliseconds(500);
        continue;
      }
      wait_ms = static_cast<int>(left);
    }
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write_without_sigpipe(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A tool that stops reading (or ends) leaves the rest of the input unread.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        in.close_write();
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? out : err).close_read();
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  if (limited) {
    // The tool may have closed its outputs and still run: its end is
    // awaited against the same deadline.
    for (;;) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) break;
      if (ended < 0 && errno != EINTR) return failed(errno);
      if (!killed && Clock::now() >= deadline) {
        ::killpg(pid, SIGKILL);
        result.timed_out = true;
        killed = true;
      }
      ::usleep(5'000);
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return failed(errno);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
    result.exit_code = 128 + result.signal;
  }
  return result;
}

}  // namespace taviscor::platform::internal
