#include "connection_setup.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace taviscor::store {

Result<Connection> open_configured_connection(const std::filesystem::path& path, OpenMode mode) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, Connection::open(path, mode));
  // Foreign keys first: SQLite leaves them off, and the schema relies on them.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000",
                             "PRAGMA synchronous = NORMAL", "PRAGMA journal_mode = WAL"}) {
    auto done = connection.execute_script(pragma);
    if (!done) {
      return std::unexpected(StoreError::database(fmt::format("{}: {}", pragma, done.error().detail)));
    }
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
    (void)::chmod(file.c_str(), 0600);
  }
}

}  // namespace taviscor::store
