/*
 * Reads and changes the process environment under one mutex, because the C library's environment
 * calls are not thread-safe against a writer. Values leave as copies, so a caller holds no pointer
 * into storage that a later setenv may replace. The lock covers only code that goes through these
 * functions.
 */
#include "taviscor/platform/process_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace taviscor::platform {
namespace {

std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), text.c_str(), 1);
}

void unset_env(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::vector<std::string> env_snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::optional<std::string> home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (auto home = get_env("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no fixed limit"; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so it is copied out.
  return std::string(found->pw_dir);
}

}  // namespace taviscor::platform
