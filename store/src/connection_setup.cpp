#include "connection_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

namespace taviscor::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Switching a new file to WAL needs a moment of exclusive access, and SQLite
// answers "database is locked" at once instead of waiting in its busy
// handler when another connection (say a second process opening the same new
// file) holds a lock. Retry for as long as the busy time-out would wait.
Result<void> enable_wal(Connection& connection) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int pause_ms = 1;
  while (true) {
    auto done = connection.execute_script("PRAGMA journal_mode = WAL");
    if (done || (sqlite3_errcode(connection.handle()) & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    sqlite3_sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

}  // namespace

// The store writes on every path, so a file it can only read is refused at
// once rather than at the first write. SQLite opens a file it cannot write
// (a read-only mount, an immutable file, no write permission) read-only
// without a word; a file whose owner has taken the write permission away is
// refused as well, even where this process could write it anyway (root),
// since no mode is ever widened to make a file writable.
Result<void> check_writable(Connection& connection, const std::filesystem::path& path) {
  if (sqlite3_db_readonly(connection.handle(), "main") == 1) {
    return std::unexpected(StoreError::database(
        fmt::format("{} cannot be written (read-only file, file system or permissions)", path.string())));
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status) &&
      (status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
    return std::unexpected(StoreError::database(
        fmt::format("{} cannot be written (mode {:04o} has no write permission for its owner)", path.string(),
                    static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask))));
  }
  return {};
}

Result<Connection> open_configured_connection(const std::filesystem::path& path, OpenMode mode) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, Connection::open(path, mode));
  TAVISCOR_RETURN_IF_ERROR(check_writable(connection, path));
  // Foreign keys first: SQLite leaves them off, and the schema relies on them.
  for (const char* pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"}) {
    if (auto done = connection.execute_script(pragma); !done) {
      return std::unexpected(StoreError::database(fmt::format("{}: {}", pragma, done.error().detail)));
    }
  }
  if (auto done = enable_wal(connection); !done) {
    return std::unexpected(
        StoreError::database(fmt::format("PRAGMA journal_mode = WAL: {}", done.error().detail)));
  }
  return connection;
}

Result<void> create_private_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto parent = path.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(
          StoreError::database(fmt::format("create {}: {}", parent.string(), ec.message())));
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  }
  // O_EXCL: only a file this call creates gets its mode here; O_NOFOLLOW:
  // a planted link is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(
        StoreError::database(fmt::format("create {}: {}", path.string(), std::strerror(errno))));
  }
  // The umask can only have narrowed 0600; make it exactly 0600.
  (void)::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

void restrict_database_file_modes(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
#ifdef O_PATH
    // A path-only descriptor, opened without following links, names the
    // file itself. Closing it leaves the process's POSIX locks alone:
    // closing an ordinary descriptor of the database or its "-shm" file
    // would drop every lock SQLite holds on it, and another process would
    // then take the database for unused and reset its write-ahead log.
    const int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
      // Only ever narrows: group and other lose every permission, the
      // owner keeps what it has (a 0400 file stays 0400 and is refused).
      (void)::chmod(proc_path.c_str(), info.st_mode & 0600);
    }
    ::close(fd);
#else
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::chmod(file.c_str(), info.st_mode & 0600);
#endif
  }
}

}  // namespace taviscor::store
