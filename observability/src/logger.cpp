#include "taviscor/observability/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/local_time.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::observability {
namespace {

using platform::Directory;
using platform::errno_text;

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
    if (c >= 0xF0)
      width = 4;
    else if (c >= 0xE0)
      width = 3;
    else if (c >= 0xC0)
      width = 2;
    const bool keep =
        c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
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

bool exists_at(Directory& dir, const std::string& name) { return dir.stat(name).has_value(); }

std::expected<void, std::string> rotate_if_exists(Directory& dir, const std::string& path,
                                                  const std::string& day, platform::TimePoint now) {
  const std::string name = file_name_of(path);
  if (!exists_at(dir, name)) return {};
  std::string target = name + "." + day;
  if (exists_at(dir, target)) target += "." + platform::format_local_time(now, "%H%M%S");
  if (auto renamed = dir.rename(name, target); !renamed) {
    return std::unexpected("Failed to rotate " + path + " -> " + parent_of(path) + "/" + target + ": " +
                           errno_text(renamed.error().code));
  }
  return {};
}

std::expected<void, std::string> prune_rotated(Directory& dir, const std::string& path,
                                               platform::TimePoint now) {
  const std::string directory = parent_of(path);
  const std::string prefix = file_name_of(path) + ".";
  const platform::TimePoint cutoff = now - kRetention;
  auto names = dir.list();
  if (!names) return std::unexpected("Failed to read " + directory + ": " + errno_text(names.error().code));
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string full = directory + "/" + name;
    auto info = dir.stat(name);
    if (!info)
      return std::unexpected("Failed to read metadata for " + full + ": " + errno_text(info.error().code));
    if (info->modified > cutoff) continue;
    if (auto removed = dir.remove(name); !removed) {
      return std::unexpected("Failed to remove old log file " + full + ": " +
                             errno_text(removed.error().code));
    }
  }
  return {};
}

// Appends to a plain file with one link, created with mode 0666 before the
// umask when missing. Never follows a link and never blocks on a FIFO.
std::expected<void, std::string> append_to(Directory& dir, const std::string& path, std::string_view line) {
  auto appended = dir.append(file_name_of(path), line);
  if (appended) return {};
  const platform::EnvError& error = appended.error();
  const std::string what = error.op == platform::Op::open ? "open" : "write";
  return std::unexpected("Failed to " + what + " " + path + ": " +
                         (error.detail.empty() ? errno_text(error.code) : error.detail));
}

}  // namespace

std::string_view log_level_text(LogLevel level) { return level == LogLevel::error ? "ERROR" : "INFO"; }

namespace {

std::optional<std::string> usable_log_dir(std::string_view value) {
  std::string dir = common::trim(value);
  if (dir.empty()) return std::nullopt;
  return dir;
}

}  // namespace

std::optional<std::string> helper_app_log_dir_from_env() {
  auto value = platform::get_env("TAVISCOR_APP_LOG_DIR");
  if (!value) return std::nullopt;
  return usable_log_dir(*value);
}

LoggerConfig build_config(std::string_view component) {
  return build_config(component, platform::default_env());
}

LoggerConfig build_config(std::string_view component, const platform::Env& env) {
  return build_config(component, env, std::nullopt);
}

LoggerConfig build_config(std::string_view component, const platform::Env& env,
                          const std::optional<std::string>& app_log_dir) {
  const std::optional<std::string> chosen_dir =
      app_log_dir ? usable_log_dir(*app_log_dir) : helper_app_log_dir_from_env();
  LoggerConfig config;
  config.production = !development_mode();
  config.dir_mode = 0755;
  const std::string name = sanitize_component(component);
  if (name == kHelperComponent) {
    if (const auto& dir = chosen_dir) {
      config.log_path = *dir + "/taviscor_helper.log";
      config.err_path = *dir + "/taviscor_helper.err";
      config.ensure_dir = true;
    } else {
      // The machine's log folder, which exists on a real system; the
      // simulated one keeps it below its root and makes it on first use.
      const std::filesystem::path system_dir = env.system_path("/var/log");
      config.log_path = (system_dir / "taviscor_helper.log").string();
      config.err_path = (system_dir / "taviscor_helper.err").string();
      config.ensure_dir = system_dir != std::filesystem::path("/var/log");
    }
    return config;
  }
  std::string dir;
  if (chosen_dir) {
    dir = *chosen_dir;
  } else if (auto home = platform::home_dir()) {
    dir = *home + "/Library/Logs/com.taviscor.desktop";
  } else {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    dir = ec ? "./logs" : (cwd / "logs").string();
  }
  config.log_path = dir + "/" + name + ".log";
  config.err_path = dir + "/" + name + ".err";
  config.ensure_dir = true;
  return config;
}

ConsoleSinks process_console() {
  return ConsoleSinks{
      .out =
          [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
          },
      .err =
          [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
          },
  };
}

std::optional<std::string> log_file_day(const std::string& path, platform::Env& env) {
  auto info = env.stat(path);
  if (!info) return std::nullopt;
  return platform::local_day(info->modified);
}

std::string initial_rotation_day(const LoggerConfig& config, const std::string& today, platform::Env& env) {
  if (auto day = log_file_day(config.log_path, env)) return *day;
  if (auto day = log_file_day(config.err_path, env)) return *day;
  return today;
}

struct Logger::State {
  LoggerConfig config;
  const platform::Clock& clock;
  ConsoleSinks console;
  platform::Env& env;
  std::shared_ptr<platform::Env> owned_env;  // keeps a handed-over environment alive
  common::Mutex mutex;
  bool started TAVISCOR_GUARDED_BY(mutex) = false;
  std::string current_day TAVISCOR_GUARDED_BY(mutex);
  std::string last_prune_day TAVISCOR_GUARDED_BY(mutex);
  std::atomic<bool> write_error_reported{false};

  // Steps under the lock: prune once a day, rotate on a day change, append.
  std::expected<void, std::string> write_locked(Directory& dir, LogLevel level, std::string_view line,
                                                platform::TimePoint now) {
    const std::string today = platform::local_day(now);
    common::MutexLock lock(mutex);
    if (!started) {
      current_day = initial_rotation_day(config, today, env);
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
    auto dir = env.open_directory(directory, config.ensure_dir);
    if (!dir) {
      const int code = dir.error().code;
      if (config.ensure_dir)
        return std::unexpected("Failed to create " + directory + ": " + errno_text(code));
      return std::unexpected("Failed to open " + config.log_path + ": " + errno_text(code));
    }
    if (config.ensure_dir) {
      // A folder another user owns keeps its mode: that is not a failure.
      if (auto moded = (*dir)->set_mode(config.dir_mode);
          !moded && moded.error().code != EPERM && moded.error().code != EACCES) {
        return std::unexpected("Failed to chmod " + directory + ": " + errno_text(moded.error().code));
      }
    }
    return write_locked(**dir, level, line, now);
  }
};

Logger::Logger(LoggerConfig config, const platform::Clock& clock, ConsoleSinks console, platform::Env* env)
    : state_(new State{.config = std::move(config),
                       .clock = clock,
                       .console = std::move(console),
                       .env = platform::env_or_default(env),
                       .owned_env = nullptr}) {}

Logger::Logger(LoggerConfig config, ConsoleSinks console, std::shared_ptr<platform::Env> env)
    : state_(new State{.config = std::move(config),
                       .clock = env->wall_clock(),
                       .console = std::move(console),
                       .env = *env,
                       .owned_env = env}) {}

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

void install_process_logger(std::string_view component, std::shared_ptr<platform::Env> env,
                            const std::optional<std::string>& app_log_dir, bool* installed) {
  std::call_once(g_logger_once, [&] {
    if (!env) env = std::shared_ptr<platform::Env>(&platform::default_env(), [](platform::Env*) {});
    g_logger = new Logger(build_config(component, *env, app_log_dir), process_console(), env);
    if (installed != nullptr) *installed = true;
  });
}

}  // namespace

bool configure_logger(std::string_view component) { return configure_logger(component, nullptr); }

bool configure_logger(std::string_view component, std::shared_ptr<platform::Env> env) {
  return configure_logger(component, std::move(env), std::nullopt);
}

bool configure_logger(std::string_view component, std::shared_ptr<platform::Env> env,
                      const std::optional<std::string>& app_log_dir) {
  bool installed = false;
  install_process_logger(component, std::move(env), app_log_dir, &installed);
  return installed;
}

const LoggerConfig& process_logger_config() {
  install_process_logger(kDefaultComponent, nullptr, std::nullopt, nullptr);
  return g_logger->config();
}

void log_message(LogLevel level, bool dev_only, std::string_view message) {
  install_process_logger(kDefaultComponent, nullptr, std::nullopt, nullptr);
  g_logger->log(level, dev_only, message);
}

}  // namespace taviscor::observability
