#include "taviscor/testing/system.hpp"

#include "taviscor/platform/user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace taviscor::testing {

int current_process_id() { return platform::current_process_id(); }

std::string make_unique_dir(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::uint32_t set_umask(std::uint32_t mask) { return static_cast<std::uint32_t>(::umask(static_cast<mode_t>(mask))); }

bool set_times_no_follow(const std::string& path, platform::TimePoint time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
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
  result.status = ::pclose(pipe);
  return result;
}

void write_stderr_and_exit(std::string_view text, int code) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(code);
}

}  // namespace taviscor::testing
