/*
 * Gives tests direct access to process and file facilities of the system: descriptors, signals,
 * child processes, shell commands, file metadata and the time zone. The functions keep no state of
 * their own, but several change the whole process, such as the umask, TZ and the core limit.
 * Failures come back as false, an empty optional or a raw system result, except that
 * make_unique_dir throws. A child from fork_running is meant to end in kill_and_reap, which also
 * collects it.
 */
#include "taviscor/testing/system.hpp"

#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/user.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace taviscor::testing {

int current_process_id() { return platform::current_process_id(); }

bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::vector<OpenDescriptor> open_descriptors(int pid) {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  const std::filesystem::path table = "/proc/" + std::to_string(pid) + "/fd";
  // Uses the error_code forms, so a process that has gone yields an empty or partial list, not an
  // exception.
  for (std::filesystem::directory_iterator it(table, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    OpenDescriptor entry;
    try {
      entry.fd = std::stoi(name);
    } catch (const std::exception&) {
      continue;
    }
    // A descriptor may close between the listing and this read; its entry then stays with an empty
    // target.
    std::error_code link_error;
    entry.target = std::filesystem::read_symlink(it->path(), link_error).string();
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
  return out;
}

// The pattern must end in XXXXXX. mkdtemp replaces those characters in place, hence the parameter
// by value.
std::string make_unique_dir(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::uint32_t set_umask(std::uint32_t mask) {
  return static_cast<std::uint32_t>(::umask(static_cast<mode_t>(mask)));
}

bool set_times_no_follow(const std::string& path, platform::TimePoint time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Splits into seconds and remainder, for access and modification time alike: 1500000000 ns
  // becomes {1, 500000000}.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_owner_no_follow(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

std::optional<ShellResult> run_shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  ShellResult result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // This is the raw wait status, not the exit code: on Linux, a command that exits with 3 gives
  // 768.
  result.status = ::pclose(pipe);
  return result;
}

bool running_as_root() { return ::geteuid() == 0; }

void disable_core_dumps() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

bool send_signal(int pid, ProcessSignal signal) {
  int number = SIGKILL;
  switch (signal) {
    case ProcessSignal::stop:
      number = SIGSTOP;
      break;
    case ProcessSignal::resume:
      number = SIGCONT;
      break;
    case ProcessSignal::terminate:
      number = SIGTERM;
      break;
    case ProcessSignal::kill:
      number = SIGKILL;
      break;
  }
  // The pid check comes first because kill treats zero and negative values as process groups or
  // every reachable process.
  return pid > 0 && ::kill(pid, number) == 0;
}

int fork_running(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so it neither returns into the test runner nor flushes stdio
    // buffers copied from the parent.
    body();
    ::_exit(0);
  }
  return pid;
}

void kill_and_reap(int pid) {
  // Also covers the -1 of a failed fork, which kill would take as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // Repeats only when a signal interrupted the wait; another error, such as no such child, ends
  // the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool append_in_one_write(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // A short write counts as failure, and the remainder is not retried.
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole;
}

void use_time_zone(const std::optional<std::string>& zone) {
  if (zone) {
    platform::set_env("TZ", *zone);
  } else {
    platform::unset_env("TZ");
  }
  ::tzset();
}

void write_stderr_and_exit(std::string_view text, int code) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(code);
}

}  // namespace taviscor::testing
