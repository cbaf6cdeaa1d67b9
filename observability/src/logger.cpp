#include "taviscor/observability/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "safe_dir.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/platform/local_time.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::observability {
namespace {

using internal::DirFd;
using internal::errno_text;

constexpr std::chrono::seconds kRetention{604800};
constexpr std::string_view kDefaultComponent = "taviscor_desktop";
constexpr std::string_view kHelperComponent = "taviscor_helper";

bool development_mode() {
  auto mode = platform::get_env("TAVISCOR_MODE");
  if (!mode || mode->size() != 3) return false;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return lower((*mode)[0]) == 'd' && lower((*mode)[1]) == 'e' && lower((*mode)[2]) == 'v';
}

// Letters, digits and "-" stay; every other character (each UTF-8 sequence
// counts as one) becomes "_".
std::string sanitize_component(std::string_view raw) {
  const std::string name = common::trim(raw);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t width = 1;
    if (c >= 0xF0) width = 4;
    else if (c >= 0xE0) width = 3;
    else if (c >= 0xC0) width = 2;
    const bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += width;
  }
  return out.empty() ? std::string(kDefaultComponent) : out;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::TimePoint to_time_point(const struct timespec& ts) {
  return platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool exists_at(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, std::string> rotate_if_exists(const DirFd& dir, const std::string& path, const std::string& day,
                                                  platform::TimePoint now) {
  const std::string name = file_name_of(path);
  if (!exists_at(dir.get(), name)) return {};
  std::string target = name + "." + day;
  if (exists_at(dir.get(), target)) target += "." + platform::format_local_time(now, "%H%M%S");
  if (::renameat(dir.get(), name.c_str(), dir.get(), target.c_str()) != 0) {
    const int error = errno;
    return std::unexpected("Failed to rotate " + path + " -> " + parent_of(path) + "/" + target + ": " +
                           errno_text(error));
  }
  return {};
}

std::expected<void, std::string> prune_rotated(const DirFd& dir, const std::string& path, platform::TimePoint now) {
  const std::string directory = parent_of(path);
  const std::string prefix = file_name_of(path) + ".";
  const platform::TimePoint cutoff = now - kRetention;
  const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected("Failed to read " + directory + ": " + errno_text(error));
  }
  std::expected<void, std::string> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected("Failed to read log dir entry: " + errno_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    const std::string full = directory + "/" + name;
    struct stat info {};
    if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected("Failed to read metadata for " + full + ": " + errno_text(errno));
      break;
    }
    if (to_time_point(info.st_mtim) <= cutoff && ::unlinkat(::dirfd(listing), name.c_str(), 0) != 0) {
      result = std::unexpected("Failed to remove old log file " + full + ": " + errno_text(errno));
      break;
    }
  }
  ::closedir(listing);
  return result;
}

// Appends to a plain file with one link, created with mode 0666 before the
// umask when missing. Never follows a link and never blocks on a FIFO.
std::expected<void, std::string> append_to(const DirFd& dir, const std::string& path, std::string_view line) {
  const std::string name = file_name_of(path);
  const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0666);
  if (fd < 0) return std::unexpected("Failed to open " + path + ": " + errno_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    ::close(fd);
    return std::unexpected("Failed to open " + path + ": not a plain file with a single link");
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected("Failed to write " + path + ": " + errno_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string_view log_level_text(LogLevel level) { return level == LogLevel::error ? "ERROR" : "INFO"; }

std::optional<std::string> helper_app_log_dir_from_env() {
  auto value = platform::get_env("TAVISCOR_APP_LOG_DIR");
  if (!value) return std::nullopt;
  std::string dir = common::trim(*value);
  if (dir.empty()) return std::nullopt;
  return dir;
}

LoggerConfig build_config(std::string_view component) {
  LoggerConfig config;
  config.production = !development_mode();
  config.dir_mode = 0755;
  const std::string name = sanitize_component(component);
  if (name == kHelperComponent) {
    if (auto dir = helper_app_log_dir_from_env()) {
      config.log_path = *dir + "/taviscor_helper.log";
      config.err_path = *dir + "/taviscor_helper.err";
      config.ensure_dir = true;
    } else {
      config.log_path = "/var/log/taviscor_helper.log";
      config.err_path = "/var/log/taviscor_helper.err";
      config.ensure_dir = false;
    }
    return config;
  }
  std::string dir;
  if (auto from_env = helper_app_log_dir_from_env()) {
    dir = *from_env;
  } else if (auto home = platform::home_dir()) {
    dir = *home + "/Library/Logs/com.taviscor.desktop";
  } else {
    char cwd[4096];
    dir = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/logs" : "./logs";
  }
  config.log_path = dir + "/" + name + ".log";
  config.err_path = dir + "/" + name + ".err";
  config.ensure_dir = true;
  return config;
}

ConsoleSinks process_console() {
  return ConsoleSinks{
      .out = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      .err = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      },
  };
}

std::optional<std::string> log_file_day(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return platform::local_day(to_time_point(info.st_mtim));
}

std::string initial_rotation_day(const LoggerConfig& config, const std::string& today) {
  if (auto day = log_file_day(config.log_path)) return *day;
  if (auto day = log_file_day(config.err_path)) return *day;
  return today;
}

struct Logger::State {
  LoggerConfig config;
  const platform::Clock& clock;
  ConsoleSinks console;
  std::mutex mutex;
  bool started = false;         // GUARDED_BY(mutex)
  std::string current_day;      // GUARDED_BY(mutex)
  std::string last_prune_day;   // GUARDED_BY(mutex)
  std::atomic<bool> write_error_reported{false};

  // Steps under the lock: prune once a day, rotate on a day change, append.
  std::expected<void, std::string> write_locked(const DirFd& dir, LogLevel level, std::string_view line,
                                                platform::TimePoint now) {
    const std::string today = platform::local_day(now);
    std::lock_guard lock(mutex);
    if (!started) {
      current_day = initial_rotation_day(config, today);
      started = true;
    }
    if (today != last_prune_day) {
      TAVISCOR_RETURN_IF_ERROR(prune_rotated(dir, config.log_path, now));
      TAVISCOR_RETURN_IF_ERROR(prune_rotated(dir, config.err_path, now));
      last_prune_day = today;
    }
    if (today != current_day) {
      TAVISCOR_RETURN_IF_ERROR(rotate_if_exists(dir, config.log_path, current_day, now));
      TAVISCOR_RETURN_IF_ERROR(rotate_if_exists(dir, config.err_path, current_day, now));
      current_day = today;
    }
    return append_to(dir, level == LogLevel::error ? config.err_path : config.log_path, line);
  }

  std::expected<void, std::string> write(LogLevel level, std::string_view line, platform::TimePoint now) {
    // Both files share one directory.
    const std::string directory = parent_of(config.log_path);
    auto dir = internal::open_directory(directory, config.ensure_dir);
    if (!dir) {
      if (config.ensure_dir) return std::unexpected("Failed to create " + directory + ": " + errno_text(dir.error()));
      return std::unexpected("Failed to open " + config.log_path + ": " + errno_text(dir.error()));
    }
    if (config.ensure_dir && ::fchmod(dir->get(), config.dir_mode) != 0 && errno != EPERM && errno != EACCES) {
      return std::unexpected("Failed to chmod " + directory + ": " + errno_text(errno));
    }
    return write_locked(*dir, level, line, now);
  }
};

Logger::Logger(LoggerConfig config, const platform::Clock& clock, ConsoleSinks console)
    : state_(new State{.config = std::move(config), .clock = clock, .console = std::move(console)}) {}

Logger::~Logger() = default;

const LoggerConfig& Logger::config() const { return state_->config; }

bool Logger::write_error_reported() const { return state_->write_error_reported.load(); }

void Logger::log(LogLevel level, bool dev_only, std::string_view message) {
  State& s = *state_;
  if (dev_only && s.config.production) return;
  const platform::TimePoint now = s.clock.now();
  std::string line = "[" + platform::format_local_time(now, "%Y-%m-%d %H:%M:%S") + "] [" +
                     std::string(log_level_text(level)) + "] ";
  line.append(message);
  line.push_back('\n');
  if (auto written = s.write(level, line, now); !written) {
    if (!s.write_error_reported.exchange(true) && s.console.err) {
      s.console.err("[LOGGER] " + written.error() + "\n");
    }
  }
  if (!s.config.production) {
    const auto& sink = level == LogLevel::error ? s.console.err : s.console.out;
    if (sink) sink(line);
  }
}

namespace {

std::once_flag g_logger_once;
Logger* g_logger = nullptr;  // Set once, never freed: logging runs until the process ends.

void install_process_logger(std::string_view component, bool* installed) {
  std::call_once(g_logger_once, [&] {
    g_logger = new Logger(build_config(component), platform::system_clock(), process_console());
    if (installed != nullptr) *installed = true;
  });
}

}  // namespace

bool configure_logger(std::string_view component) {
  bool installed = false;
  install_process_logger(component, &installed);
  return installed;
}

void log_message(LogLevel level, bool dev_only, std::string_view message) {
  install_process_logger(kDefaultComponent, nullptr);
  g_logger->log(level, dev_only, message);
}

}  // namespace taviscor::observability
