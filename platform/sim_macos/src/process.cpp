// Child processes of the tools and the process table of the simulated
// machine. Only processes whose executable lies under the simulated root
// belong to it: the process tools never see or signal anything else.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim.hpp"
#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/descriptors.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace taviscor::sim_macos {

namespace {

// Runs in the forked child: never returns.
// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void exec_child(const char* program, const char* cwd, char** argv, char** env, int report_fd) {
  // The program gets the standard descriptors (and what `prepare` set up
  // there) and nothing else of the parent's.
  platform::mark_close_on_exec_from(3);
  // Changing directory in the child leaves the parent's own directory alone. A failure travels
  // through report_fd as an errno value, just like a failed execve.
  if (cwd && ::chdir(cwd) != 0) {
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(program, argv, env);
  // Reached only when execve failed. On success the report pipe closes by itself, and the parent
  // takes that as the sign that the program runs.
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Forks and execs; the child runs `prepare` first. Gives the pid, or nullopt
// with errno set when the program could not be started.
template <typename Prepare>
std::optional<pid_t> fork_exec(const ChildSpec& spec, Prepare prepare) {
  // The argument and environment arrays are built before the fork, because allocating memory in
  // the child could hang on a lock that another thread held.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = spec.env;
  auto c_argv = platform::c_strings(argv);
  auto c_env = platform::c_strings(env);
  const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  int report[2];
  if (!platform::open_pipe(report)) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = error;
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report[0]);
    prepare();
    exec_child(spec.program.c_str(), cwd, c_argv.data(), c_env.data(), report[1]);
  }
  ::close(report[1]);
  // Blocks until the child has either started the program or failed. End of file, n = 0, means the
  // program runs; a full int is the child's errno. The parent's write end had to be closed first,
  // or end of file would never arrive.
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof error) {
    int status;
    // The failed child is reaped here because no caller learns its pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return std::nullopt;
  }
  return pid;
}

// Gives the raw wait status, not the exit code: an exit with 3 arrives as 768 on Linux and has to
// be decoded with WIFEXITED and WEXITSTATUS.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Reads to the end instead of asking for the size, since files in /proc report a size of 0. A file
// that cannot be opened, such as that of a process just gone, gives an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Matching by prefix lets names with a version suffix, such as python3, pass.
bool is_interpreter(const fs::path& exe) {
  const std::string name = exe.filename().string();
  for (std::string_view prefix : {"python", "sh", "bash", "dash", "perl", "node", "ruby"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    // Requires the same name followed by "=", so an override PATH_X=1 does not remove an inherited
    // PATH. The overrides are appended after this filter, which leaves a single entry for a
    // replaced name unless the overrides repeat it.
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return o.size() > name.size() && o.compare(0, name.size(), name) == 0 && o[name.size()] == '=';
    });
    if (!replaced) env.emplace_back(item);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Links are resolved on both sides, so a link inside the root that leads to the host's /bin/sh
// does not count as under it. The root itself does not count either, and a path that does not
// exist gives false.
bool resolves_under(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (p == real.end() || *r != *p) return false;
  }
  return p != real.end();
}

// The child shares this process's standard streams. The result is the raw wait status, or nullopt
// when the program could not be started.
std::optional<int> run_inheriting(const ChildSpec& spec) {
  auto pid = fork_exec(spec, [] {});
  if (!pid) return std::nullopt;
  return wait_for(*pid);
}

// Feeds the input and collects both outputs in one poll loop. Writing all the input first could
// deadlock, with the child stuck on a full output pipe and no longer reading.
std::optional<Captured> run_capturing(const ChildSpec& spec, std::string_view input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // A pipe that cannot be made closes the ones made before it.
  const auto close_pair = [](const int(&pipe)[2]) {
    const int error = errno;
    ::close(pipe[0]);
    ::close(pipe[1]);
    errno = error;
  };
  if (!platform::open_pipe(in_pipe)) return std::nullopt;
  if (!platform::open_pipe(out_pipe)) {
    close_pair(in_pipe);
    return std::nullopt;
  }
  if (!platform::open_pipe(err_pipe)) {
    close_pair(in_pipe);
    close_pair(out_pipe);
    return std::nullopt;
  }
  auto pid = fork_exec(spec, [&] {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
  });
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    const int error = errno;
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    errno = error;
    return std::nullopt;
  }
  Captured captured;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Without input the pipe is closed at once, so the child sees end of file. Otherwise it is made
  // nonblocking, so a write takes what fits and cannot hold up the reading of the outputs.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // poll skips entries with a negative descriptor, so setting fd to -1 retires a finished stream
  // without rearranging the array.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  char chunk[4096];
  // Runs until both outputs reach end of file. That needs every holder of the write ends to close
  // them, so a background process the child leaves behind can prolong the loop.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // An error such as EPIPE, returned when the child has stopped reading and SIGPIPE is
      // ignored, drops the rest of the input. The outputs and the status are still collected.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup may arrive while data is still in the pipe, so it leads to a read as well, and
      // only a read of 0 or an error closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? captured.out : captured.err).append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The child may close its outputs before taking all its input. The pipe has to be closed before
  // waiting, or a child reading to end of file would never exit.
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  captured.wait_status = wait_for(*pid);
  return captured;
}

// Starts the program and returns without waiting for it. An empty log path means /dev/null, and
// existing logs are appended to.
std::optional<pid_t> start_daemon(const ChildSpec& spec, const fs::path& out_file, const fs::path& err_file) {
  const auto open_log = [](const fs::path& file) {
    return ::open(file.empty() ? "/dev/null" : file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  };
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = open_log(out_file);
  const int err_fd = open_log(err_file);
  std::optional<pid_t> pid;
  if (null_fd >= 0 && out_fd >= 0 && err_fd >= 0) {
    // setsid takes the child out of the caller's session and its terminal. SIGPIPE is reset
    // because an ignored signal stays ignored across execve.
    pid = fork_exec(spec, [&] {
      ::setsid();
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
    });
  }
  // Closing may change errno, which tells the caller why the start failed.
  const int error = errno;
  for (int fd : {null_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  errno = error;
  return pid;
}

// The start time (field 22 of stat, after the parenthesised name) tells a
// reused process id apart. It is set at fork, so it can be read at once,
// while the process's command line may not be in place yet.
unsigned long long process_start_ticks(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The name may itself contain a parenthesis, so the last one is searched: in "12 (a) b) S 1" it
  // is the one before S. Skipping two characters lands on the state letter, field 3, where the
  // count below starts. A process that is gone gives 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

std::optional<SimProcess> sim_process(const fs::path& root, pid_t pid) {
  // Leaves out the calling process, so a tool neither lists nor signals itself.
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  // The link cannot be read for kernel threads or for a process that has just ended, and those are
  // left out.
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (ec) return std::nullopt;
  SimProcess process;
  process.pid = pid;
  const std::string cmdline = read_file(dir / "cmdline");
  // Arguments are separated by NUL bytes: "ls", NUL, "-l", NUL gives two entries. Empty arguments
  // are kept.
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    process.argv.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string environment = read_file(dir / "environ");
  const std::string uid_entry = std::string(kUidVariable) + "=";
  for (std::size_t start = 0; start < environment.size();) {
    // Taking the smaller value turns "not found" into the end of the text, so a last entry without
    // its NUL is still read.
    const std::size_t end = std::min(environment.find('\0', start), environment.size());
    const std::string_view entry(environment.data() + start, end - start);
    if (entry.starts_with(uid_entry)) {
      if (auto uid = parse_number(entry.substr(uid_entry.size()), 0, 0x7fffffff))
        process.sim_uid = static_cast<int>(*uid);
    }
    start = end + 1;
  }
  fs::path program = exe;
  if (!resolves_under(root, program)) {
    // A script run by its interpreter belongs to the machine when the script does.
    if (!is_interpreter(exe) || process.argv.size() < 2) return std::nullopt;
    program = process.argv[1];
    // A relative script path would be resolved against this process's directory rather than the
    // other's, so it is refused. An option in this place, as in "sh -c", fails the same test.
    if (!program.is_absolute() || !resolves_under(root, program)) return std::nullopt;
  }
  const fs::path real = fs::canonical(program, ec);
  const fs::path real_root = fs::canonical(root, ec);
  // With root /tmp/r, /tmp/r/usr/bin/x is reported as /usr/bin/x, the path as the simulated
  // machine sees it.
  process.exe = "/" + real.lexically_relative(real_root).string();
  process.name = fs::path(process.exe).filename().string();
  process.start_ticks = process_start_ticks(pid);
  return process;
}

std::vector<SimProcess> sim_processes(const fs::path& root) {
  std::vector<SimProcess> processes;
  DIR* dir = ::opendir("/proc");
  if (!dir) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    // Only the entries of /proc that are plain numbers are processes; parse_number drops names
    // such as "self" and "meminfo". One that ends during the scan is normally left out by
    // sim_process.
    if (auto pid = parse_number(entry->d_name, 1, 0x7fffffff)) {
      if (auto process = sim_process(root, static_cast<pid_t>(*pid)))
        processes.push_back(std::move(*process));
    }
  }
  ::closedir(dir);
  // readdir promises no order, so sorting by pid keeps the result steady.
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return processes;
}

// Accepts "TERM", "SIGTERM" and "15" alike, in upper case only. Numbers run from 0 to 31, and 0 is
// the value kill uses to test whether a process exists.
std::optional<int> parse_signal(std::string_view name) {
  struct Named {
    std::string_view name;
    int number;
  };
  static constexpr Named kSignals[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"ALRM", SIGALRM}};
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (const Named& s : kSignals) {
    if (s.name == name) return s.number;
  }
  if (auto number = parse_number(name, 0, 31)) return static_cast<int>(*number);
  return std::nullopt;
}

}  // namespace taviscor::sim_macos
