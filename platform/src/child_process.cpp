/*
 * Starts a child process with its output on two pipes and turns what it prints into line events
 * for a handler. spawn_child makes the pipes, starts the program and hands the read ends to a
 * detached thread running watch. That thread delivers the lines, reaps the child and delivers the
 * terminated event, sharing one State with the Child handles. The State's mutex orders kill()
 * against the reaping and lets wait() sleep until the terminated event was delivered.
 */
#include "taviscor/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "taviscor/platform/descriptors.hpp"

namespace taviscor::platform {

struct Child::State {
  pid_t pid = -1;
  // Called on the watcher thread without the mutex held. A wait() from inside it would not return,
  // since the same thread has to set done afterwards.
  ChildEventHandler on_event;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool exited = false;  // guarded by mutex; set before the child is reaped
  bool done = false;    // guarded by mutex; the terminated event was delivered
  int status_code = 0;  // guarded by mutex
};

namespace {

// Hands on the complete lines and keeps the unfinished rest in the buffer for the next read:
// "ab\r\ncd" gives the event "ab" and leaves "cd". With flush, at the end of the pipe, that rest
// goes out as a last line.
void emit_lines(std::string& buffer, bool flush, ChildEvent::Kind kind, const ChildEventHandler& handler) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = buffer.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (handler) handler(ChildEvent{kind, std::move(line), std::nullopt, std::nullopt});
  }
  buffer.erase(0, start);
  if (flush && !buffer.empty()) {
    if (handler) handler(ChildEvent{kind, std::move(buffer), std::nullopt, std::nullopt});
    buffer.clear();
  }
}

// Reads both pipes to their end, then waits for the child. The child is
// marked exited before it is reaped so kill() never signals a reused pid.
void watch(std::shared_ptr<Child::State> state, int out_fd, int err_fd) {
  std::string out_buf, err_buf;
  // Both pipes are polled together: a child that filled one while only the other was being read
  // would block.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char chunk[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::string& buf = i == 0 ? out_buf : err_buf;
      const auto kind = i == 0 ? ChildEvent::Kind::stdout_line : ChildEvent::Kind::stderr_line;
      if (n <= 0) {
        emit_lines(buf, true, kind, state->on_event);
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      emit_lines(buf, false, kind, state->on_event);
    }
  }
  // WNOWAIT waits for the end but leaves the child unreaped, so its pid stays taken until the
  // waitpid below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(state->mutex);
    state->exited = true;
  }
  int status = 0;
  while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildEvent end{ChildEvent::Kind::terminated, {}, std::nullopt, std::nullopt};
  int code = 0;
  if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
    code = *end.exit_code;
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    // Signals are folded into the status as a shell does it: SIGKILL, number 9, makes wait()
    // return 137.
    code = 128 + *end.signal;
  }
  if (state->on_event) state->on_event(end);
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->status_code = code;
  }
  state->done_cv.notify_all();
}

}  // namespace

int Child::pid() const { return state_->pid; }

webview::Result<void> Child::kill() const {
  // Held across the signal as well: the watcher needs this mutex before it reaps, so the pid stays
  // the child's between the check and the kill.
  std::lock_guard lock(state_->mutex);
  if (state_->exited) return std::unexpected(webview::AppError{"the process has already ended"});
  if (::kill(state_->pid, SIGKILL) != 0) {
    return std::unexpected(webview::AppError{fmt::format("kill failed: {}", std::strerror(errno))});
  }
  return {};
}

int Child::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait(lock, [&] { return state_->done; });
  return state_->status_code;
}

webview::Result<Child> spawn_child(const ChildCommand& command, ChildEventHandler on_event) {
  int out[2], err[2];
  if (!open_pipe(out)) {
    return std::unexpected(webview::AppError{fmt::format("pipe failed: {}", std::strerror(errno))});
  }
  if (!open_pipe(err)) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(webview::AppError{fmt::format("pipe failed: {}", std::strerror(errno))});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // The child gets its three standard descriptors and nothing else, also
  // when a library of ours opened one without close-on-exec.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
#if defined(__APPLE__)
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  // The parent's write ends are closed next, whether or not the start worked: while one stayed
  // open here, the watcher would not see the end of that pipe.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(webview::AppError{fmt::format("cannot start {}: {}", program, std::strerror(rc))});
  }
  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  state->on_event = std::move(on_event);
  std::thread(watch, state, out[0], err[0]).detach();
  return Child(state);
}

// The pointers borrow from items and end with the null that exec calls expect; they hold until
// items or one of its strings changes.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace taviscor::platform
