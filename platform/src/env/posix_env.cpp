/*
 * Carries out file, process, identity, socket and randomness requests with POSIX calls and reports
 * a failure as an EnvError made of the operation, an errno value and the object concerned.
 * PosixEnv's methods, the directory handle and the file and socket objects share a small set of
 * helpers: an owning descriptor, loops that finish partial reads and writes, and one place for
 * owner changes. open_directory walks a path component by component and returns a handle whose
 * later operations start from the open folder, not from the path. The few Env methods defined here
 * are built on other Env calls, such as stat, list_dir and canonical. Where cleanup follows a
 * failed call, errno is saved first, because the cleanup may overwrite it.
 */
#include "posix_env.hpp"

#include "taviscor/platform/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/random.h>
#include <sys/ucred.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "taviscor/common/encoding.hpp"
#include "taviscor/platform/process_env.hpp"
#include "tool_run.hpp"

namespace taviscor::platform {

namespace {

// The detail stays empty, so EnvError::message() falls back to the system's text for the code.
EnvError error_of(Op op, int code, std::string object) { return EnvError{op, code, std::move(object), {}}; }

// The code comes in by value, so an errno given by the caller is read before the path is turned
// into a string, which may allocate and change errno.
std::unexpected<EnvError> fail(Op op, int code, const std::filesystem::path& object) {
  return std::unexpected(error_of(op, code, object.string()));
}

// Pipes and devices come out as other. A symlink can be seen only when the mode comes from a call
// that does not follow links, such as lstat.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  if (S_ISSOCK(mode)) return FileType::socket;
  return FileType::other;
}

// The mode keeps the permission bits with setuid, setgid and sticky and drops the type bits:
// 0100644 becomes 0644. The modification time is cut to the tick of TimePoint.
FileInfo info_of(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& modified = st.st_mtimespec;
#else
  const timespec& modified = st.st_mtim;
#endif
  return FileInfo{
      .type = type_of(st.st_mode),
      .mode = static_cast<std::uint32_t>(st.st_mode & 07777),
      .size = static_cast<std::uint64_t>(st.st_size),
      .links = static_cast<std::uint32_t>(st.st_nlink),
      .owner = static_cast<std::uint32_t>(st.st_uid),
      .modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec))),
  };
}

// Sole owner of a descriptor, with -1 for none. The destructor closes what is still held and drops
// close's result, so code that must know whether the close worked calls release() and closes the
// number itself, as write_file_atomic does.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, a move onto itself would close the descriptor and lose it.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop goes on from what was taken: of 10 bytes, a
// first write of 4 leaves 6 for the next round. On an error the earlier bytes stay written, and
// the caller gets the errno value alone, not their count.
std::expected<void, int> write_fully(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Gives the names without "." and "..", in the order the system returns them. The descriptor
// passed in stays open and belongs to the caller.
std::expected<std::vector<std::string>, int> names_in(int dir_fd) {
  // closedir also closes the descriptor under the listing, so it gets a duplicate. The duplicate
  // shares its read position with dir_fd, and the rewind below lets a second listing of the same
  // folder start from the beginning again.
  const int fd = ::dup(dir_fd);
  if (fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error. Only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (error != 0) return std::unexpected(error);
  return names;
}

// A descriptor of a plain file with exactly one link: a FIFO would block
// and a hard link would let a folder's owner point a privileged write or
// read at a file of someone else.
EnvResult<void> check_single_plain_file(int fd, const std::string& object) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected(error_of(Op::stat, errno, object));
  // The question goes to the open descriptor, not to the name, so what passes here is the very
  // file that is read or written afterwards, even if the name has been given to something else
  // meanwhile.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return std::unexpected(EnvError{Op::open, EINVAL, object, "not a plain file with a single link"});
  }
  // Reads and writes of a plain file block as usual.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

// At most `max_bytes`; one byte more fails with EFBIG.
std::expected<std::string, int> read_capped(int fd, std::size_t max_bytes) {
  // The limit is checked after each chunk, not against a size asked for beforehand, so a file that
  // grows during the read is caught too. With a limit of 10, a file of 10 bytes passes and one of
  // 11 fails; at most one chunk beyond the limit is held in memory.
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return std::unexpected(EFBIG);
  }
  return text;
}

// --- directories reached through descriptors --------------------------------

constexpr int kMaxLinkDepth = 40;
// O_NOFOLLOW makes the open fail on an entry that became a link after it was looked at, and
// O_DIRECTORY on one that is no folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeated, leading and trailing slashes vanish: "/a//b/" gives "a" and "b". The parts "." and
// ".." are kept; walk skips the first and lets the system resolve the second.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string holds unspecified text, so it is emptied before it collects the next
      // part.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Links made by root or by the effective user are followed; walk refuses those of other owners
// with ELOOP.
bool trusted_link_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Opens a folder one component at a time, each relative to the descriptor of the one before, so a
// change to an earlier part of the path cannot redirect a later step. Links are resolved here
// rather than by the kernel, which allows a look at their owner first. If "/a/b" is asked for and
// "a" links to "c/d", a nested walk from "/" returns the folder "/c/d", and "b" is opened below
// it. The depth counts links nested in links, not links side by side.
std::expected<Fd, int> walk(int base, const std::string& path, bool create, int depth) {
  if (depth > kMaxLinkDepth) return std::unexpected(ELOOP);
  // A relative path starts from a fresh descriptor of base, so the result can be closed without
  // touching the caller's. An empty path yields base itself, which is why open_directory refuses
  // one beforehand.
  Fd current(path.starts_with('/') ? ::open("/", kDirFlags) : ::openat(base, ".", kDirFlags));
  if (current.get() < 0) return std::unexpected(errno);
  for (const std::string& part : split_components(path)) {
    if (part == ".") continue;
    struct stat info{};
    if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return std::unexpected(errno);
      // EEXIST is accepted because another process may have made the entry in between. The second
      // look then decides what it is, as it could also be a file or a link.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!trusted_link_owner(info.st_uid)) return std::unexpected(ELOOP);
      // A link's size is the length of its target, but some file systems report 0, hence the 4096.
      // The extra byte makes a cut-off visible: a target of 11 characters gets a buffer of 12, so
      // a result of 12 means that the link has become longer since.
      std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errno);
      if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      // A relative target counts from the folder that holds the link, which is what current still
      // refers to here.
      auto next = walk(current.get(), target, create, depth + 1);
      if (!next) return next;
      current = std::move(*next);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    Fd next(::openat(current.get(), part.c_str(), kDirFlags));
    if (next.get() < 0) return std::unexpected(errno);
    // The assignment closes the folder above, so a long path does not hold one descriptor per
    // level.
    current = std::move(next);
  }
  return current;
}

// Where every owner change ends: the entry `name` below the folder `dir_fd`
// (never following a link), or the open file `dir_fd` itself when `name`
// is null.
EnvResult<void> change_owner(int dir_fd, const char* name, FileOwner owner, const std::string& object) {
  // An id of -1 tells the system to leave the group as it is.
  const gid_t group = owner.gid ? static_cast<gid_t>(*owner.gid) : static_cast<gid_t>(-1);
  const int rc = name != nullptr ? ::fchownat(dir_fd, name, owner.uid, group, AT_SYMLINK_NOFOLLOW)
                                 : ::fchown(dir_fd, owner.uid, group);
  if (rc != 0) return std::unexpected(error_of(Op::set_owner, errno, object));
  return {};
}

// Works on the entries of one open folder. Names are looked up from the descriptor, so the handle
// stays with the same folder when its path is renamed or replaced; path_ serves path() and the
// error texts. A name is meant to be a single entry, because O_NOFOLLOW looks at the last
// component alone.
class PosixDirectory final : public Directory {
 public:
  PosixDirectory(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const override { return path_; }

  // Describes a link itself, not its target.
  EnvResult<FileInfo> stat(const std::string& name) override {
    struct stat info{};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(error_of(Op::stat, errno, full(name)));
    }
    return info_of(info);
  }

  EnvResult<void> append(const std::string& name, std::string_view bytes) override {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails instead.
    // O_APPEND puts each write at the current end of the file, also when another process appends
    // to it. A new file gets 0666 narrowed by the umask.
    Fd fd(::openat(fd_.get(), name.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(error_of(Op::open, errno, full(name)));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      return std::unexpected(EnvError{Op::open, EINVAL, full(name), "not a plain file with a single link"});
    }
    if (auto written = write_fully(fd.get(), bytes); !written) {
      return std::unexpected(error_of(Op::write, written.error(), full(name)));
    }
    return {};
  }

  // An existing file at the new name is replaced in one step. An error names the old entry.
  EnvResult<void> rename(const std::string& from, const std::string& to) override {
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) {
      return std::unexpected(error_of(Op::rename, errno, full(from)));
    }
    return {};
  }

  EnvResult<void> remove(const std::string& name) override {
    // With flags of 0 this removes files and links but no folders.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0)
      return std::unexpected(error_of(Op::remove, errno, full(name)));
    return {};
  }

  // Unsorted, unlike PosixEnv::list_dir.
  EnvResult<std::vector<std::string>> list() override {
    auto names = names_in(fd_.get());
    if (!names) return std::unexpected(error_of(Op::list, names.error(), path_));
    return std::move(*names);
  }

  EnvResult<void> set_mode(std::uint32_t mode) override {
    // Changes the folder itself, and the umask plays no part.
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0)
      return std::unexpected(error_of(Op::set_mode, errno, path_));
    return {};
  }

  EnvResult<std::string> read(const std::string& name, std::size_t max_bytes) override {
    // Opening a FIFO without O_NONBLOCK would wait for a writer. The check that follows refuses
    // such an entry and, for a plain file, switches back to blocking reads.
    Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(error_of(Op::read, errno, full(name)));
    if (auto single = check_single_plain_file(fd.get(), full(name)); !single)
      return std::unexpected(single.error());
    auto bytes = read_capped(fd.get(), max_bytes);
    if (!bytes) return std::unexpected(error_of(Op::read, bytes.error(), full(name)));
    return std::move(*bytes);
  }

  // Writes in place, so a reader can see the file half-written and a failure can leave it so;
  // write_file_atomic is the call that avoids this. The order is open, check, empty, write, mode,
  // owner.
  EnvResult<void> write_file(const std::string& name, std::string_view bytes,
                             const WriteOptions& options) override {
    // Never O_TRUNC at open: a hard link to another file must be refused
    // before anything of it is changed.
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (options.exclusive ? O_EXCL : 0);
    // create_mode applies only to a file made by this call, and the umask narrows it. An existing
    // file keeps its mode unless exact_mode is given.
    Fd fd(::openat(fd_.get(), name.c_str(), flags, static_cast<mode_t>(options.create_mode)));
    if (fd.get() < 0) return std::unexpected(error_of(Op::open, errno, full(name)));
    if (auto single = check_single_plain_file(fd.get(), full(name)); !single)
      return std::unexpected(single.error());
    // An exclusive open has just made the file, so there is nothing to cut off.
    if (!options.exclusive && ::ftruncate(fd.get(), 0) != 0)
      return std::unexpected(error_of(Op::write, errno, full(name)));
    if (auto written = write_fully(fd.get(), bytes); !written) {
      return std::unexpected(error_of(Op::write, written.error(), full(name)));
    }
    // fchmod ignores the umask and also applies to a file that was there before.
    if (options.exact_mode) {
      if (::fchmod(fd.get(), static_cast<mode_t>(*options.exact_mode)) != 0) {
        return std::unexpected(error_of(Op::set_mode, errno, full(name)));
      }
    }
    // The owner goes last: changing the mode takes the owner's rights or root's, and a handover
    // before it could take them away.
    if (options.owner) return change_owner(fd.get(), nullptr, *options.owner, full(name));
    return {};
  }

  EnvResult<void> set_owner(const std::string& name, FileOwner owner) override {
    // Through a descriptor of the entry itself: a link is not opened, and a
    // file with another link (one the folder's owner could have made to
    // someone else's file) is refused.
    Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(error_of(Op::set_owner, errno, full(name)));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(error_of(Op::set_owner, errno, full(name)));
    // Folders are exempt from the link count, because on many file systems a folder has more than
    // one link by nature, such as its own "." entry.
    if (!S_ISDIR(info.st_mode) && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) {
      return std::unexpected(
          EnvError{Op::set_owner, EINVAL, full(name), "not a plain file with a single link"});
    }
    return change_owner(fd.get(), nullptr, owner, full(name));
  }

  EnvResult<void> set_own_owner(FileOwner owner) override {
    return change_owner(fd_.get(), nullptr, owner, path_);
  }

 private:
  std::string full(const std::string& name) const { return path_ + "/" + name; }

  std::string path_;
  Fd fd_;
};

// --- Unix sockets -------------------------------------------------------------

EnvResult<sockaddr_un> unix_address(Op op, const std::filesystem::path& path) {
  // The path must fit into sun_path with its closing zero byte. On Linux that field has 108 bytes,
  // so 107 characters pass and 108 are refused. Cutting the path instead would name a different
  // file. An empty path is refused with the same code.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return fail(op, ENAMETOOLONG, path);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

#if defined(__APPLE__)
// macOS: the peer's effective ids (LOCAL_PEERCRED) and the process id it
// acts for (LOCAL_PEEREPID: the responsible process when a process connects
// on another's behalf), both at level SOL_LOCAL.
EnvResult<PeerCredentials> credentials_of(int fd) {
  xucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &size) != 0) {
    return std::unexpected(error_of(Op::stat, errno, "socket peer"));
  }
  // The layout of the structure belongs to its version, so another version is refused rather than
  // read wrongly.
  if (cred.cr_version != XUCRED_VERSION) return std::unexpected(error_of(Op::stat, EPROTO, "socket peer"));
  // The first group in the list is the effective one. The process id stays 0 when neither option
  // below gives one, and that is not treated as an error.
  PeerCredentials peer{.pid = 0, .uid = cred.cr_uid, .gid = cred.cr_ngroups > 0 ? cred.cr_groups[0] : 0};
  pid_t pid = 0;
  size = sizeof pid;
  // getsockopt overwrites size with the length it returned, so it is set again before the second
  // attempt.
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEEREPID, &pid, &size) == 0 ||
      (size = sizeof pid, ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0)) {
    peer.pid = pid;
  }
  return peer;
}
#else
// Linux: the ids and process id the kernel recorded when the peer connected.
EnvResult<PeerCredentials> credentials_of(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::unexpected(error_of(Op::stat, errno, "socket peer"));
  }
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}
#endif

// One connected socket, closed with the object. name_ is the path of the socket and appears in
// errors.
class PosixStream final : public UnixStream {
 public:
  PosixStream(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

  EnvResult<std::size_t> read_some(std::span<char> out) override {
    for (;;) {
      // A result of 0 means that the peer has ended its side, or that out was empty. Once a
      // timeout is set, a silent peer makes recv fail with EAGAIN, and that is returned as an
      // error.
      const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(error_of(Op::read, errno, name_));
    }
  }

  // On an error part of the bytes may already have gone out, and the caller does not learn how
  // many, so the message cannot simply be sent again on the same stream.
  EnvResult<void> write_all(std::string_view bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // A peer that has gone away must show up as EPIPE here, not as a SIGPIPE that would end the
      // process. Linux gets this from a flag on the call, macOS from an option set when the socket
      // was opened or accepted.
      const long n = send_without_sigpipe(fd_.get(), bytes.data() + sent, bytes.size() - sent);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(error_of(Op::write, errno, name_));
      }
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  EnvResult<PeerCredentials> peer() const override { return credentials_of(fd_.get()); }

  // Splits the limit into seconds and microseconds: 1500 ms become 1 s and 500000 us. It applies
  // to a single recv or send, not to a whole write_all, and 0 means no limit.
  EnvResult<void> set_timeout(std::chrono::milliseconds timeout) override {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      if (::setsockopt(fd_.get(), SOL_SOCKET, option, &limit, sizeof limit) != 0) {
        return std::unexpected(error_of(Op::connect, errno, name_));
      }
    }
    return {};
  }

  void close() override { fd_.reset(); }

 private:
  std::string name_;
  Fd fd_;
};

// Owns the listening socket and its file in the file system. accept may block in one thread while
// another calls close().
class PosixListener final : public UnixListener {
 public:
  PosixListener(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Wakes a blocked accept and removes the socket file; the descriptor is closed after that, with
  // the member. A thread still inside accept must have returned before the object goes.
  ~PosixListener() override {
    close();
    ::unlink(path_.c_str());
  }

  EnvResult<std::unique_ptr<UnixStream>> accept() override {
    for (;;) {
      // After close() the calls that follow end here with EBADF instead of going to a socket that
      // is shut down.
      if (closed_.load()) return fail(Op::listen, EBADF, path_);
      const int fd = accept_connection(fd_.get());
      if (fd >= 0) {
        return std::unique_ptr<UnixStream>(new PosixStream(path_.string(), Fd(fd)));
      }
      // ECONNABORTED means that a client gave up before it was accepted. That says nothing about
      // the listener, so the loop waits for the next one.
      if (errno != EINTR && errno != ECONNABORTED) return fail(Op::listen, errno, path_);
    }
  }

  const std::filesystem::path& path() const override { return path_; }

  // The exchange lets only the first call reach shutdown, so the destructor can call this again
  // after an explicit close.
  void close() override {
    // shutdown wakes a thread blocked in accept; the descriptor is closed
    // with the listener, so no other thread can be handed its number.
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  std::filesystem::path path_;
  Fd fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Gives the words that EnvError::message() puts before the object, so a text must read on into a
// name, as in "set mode of /x". Without a default case, compilers can warn about an enumerator
// that has no text.
std::string_view op_text(Op op) {
  switch (op) {
    case Op::read:
      return "read";
    case Op::write:
      return "write";
    case Op::sync:
      return "sync";
    case Op::rename:
      return "rename";
    case Op::make_dir:
      return "create folder";
    case Op::set_mode:
      return "set mode of";
    case Op::list:
      return "list";
    case Op::remove:
      return "remove";
    case Op::stat:
      return "read metadata of";
    case Op::open:
      return "open";
    case Op::random:
      return "read random bytes from";
    case Op::spawn:
      return "start";
    case Op::signal:
      return "signal";
    case Op::connect:
      return "connect to";
    case Op::listen:
      return "listen on";
    case Op::set_owner:
      return "set owner of";
    case Op::resolve:
      return "resolve";
    case Op::make_link:
      return "create link";
    case Op::set_times:
      return "set times of";
  }
  // Reached only with a value that is none of the enumerators.
  return "operate on";
}

// Code 2, for example, gives "No such file or directory (os error 2)".
std::string errno_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may not be `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Signal 9 gives "SIGKILL". Both system tables hold the name without its "SIG", and the macOS one
// in lower case.
std::string signal_name(int signal) {
#if defined(__APPLE__)
  if (signal > 0 && signal < NSIG) {
    std::string name = ::sys_signame[signal];
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "SIG" + name;
  }
#else
  if (const char* name = ::sigabbrev_np(signal)) return std::string("SIG") + name;
#endif
  return "unknown signal";
}

// A detail takes the place of the system's text, for failures where the code alone says too little
// or is 0. Op::open on "/x" with ENOENT and no detail reads "open /x: No such file or directory
// (os error 2)".
std::string EnvError::message() const {
  std::string out(op_text(op));
  out += " ";
  out += object;
  out += ": ";
  out += detail.empty() ? errno_text(code) : detail;
  return out;
}

bool EnvError::not_found() const { return code == ENOENT; }

EnvResult<std::filesystem::path> Env::weakly_canonical(const std::filesystem::path& path) {
  // The longest prefix that exists, resolved; the rest by its text.
  std::filesystem::path head = path;
  // Collects the names cut from the end. For "/a/b/c" where only "/a" exists and links to "/r",
  // the loop moves "c" and then "b" into the tail, resolves "/a" and returns "/r/b/c".
  std::filesystem::path tail;
  while (true) {
    auto resolved = canonical(head);
    if (resolved) return (tail.empty() ? *resolved : *resolved / tail).lexically_normal();
    const int code = resolved.error().code;
    // Only a missing part lets the search go on upwards. Another failure, such as a folder that
    // may not be entered, says nothing about whether the path exists and is returned.
    if (code != ENOENT && code != ENOTDIR) return std::unexpected(std::move(resolved).error());
    const std::filesystem::path parent = head.parent_path();
    // The root is its own parent, and so is an empty path; without this exit the loop would not
    // end.
    if (parent == head) return path.lexically_normal();
    if (head.filename().empty()) {  // a trailing separator
      // "/a/b/" has an empty last name and the parent "/a/b". The step drops the separator and
      // adds nothing to the tail.
      head = parent;
      continue;
    }
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    // A relative path such as "x/y" runs out of parents when nothing of it exists. It then comes
    // back tidied but still relative.
    if (parent.empty()) return path.lexically_normal();
    head = parent;
  }
}

// Removes what a folder holds before the folder, as a folder must be empty to go. A path that does
// not exist counts as removed. With PosixEnv's stat a link is seen as a link, so it is removed
// itself and its target is left alone. The first failure ends the work, and what was removed until
// then stays removed.
EnvResult<void> Env::remove_tree(const std::filesystem::path& path) {
  auto info = stat(path);
  if (!info) {
    if (info.error().code == ENOENT || info.error().code == ENOTDIR) return {};
    return std::unexpected(std::move(info).error());
  }
  if (info->type == FileType::directory) {
    auto names = list_dir(path);
    if (!names) return std::unexpected(std::move(names).error());
    for (const std::string& name : *names) {
      if (auto removed = remove_tree(path / name); !removed) return removed;
    }
  }
  return remove(path);
}

// The count is of random bytes, not of characters in the result.
EnvResult<std::string> Env::random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto filled = random_bytes(raw); !filled) return std::unexpected(std::move(filled).error());
  return common::hex_encode(raw);
}

namespace internal {

// Reads until the end instead of trusting a reported size, so files under /proc, which report 0,
// come out whole. Links are followed, and there is no limit on the size.
EnvResult<std::string> PosixEnv::read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Op::read, errno, path);
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Op::read, errno, path);
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

namespace {

// Reads from where the last call stopped. A result of 0 means the end of the file, or an empty
// out.
class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

  EnvResult<std::size_t> read_some(std::span<char> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(error_of(Op::read, errno, name_));
    }
  }

 private:
  std::string name_;
  Fd fd_;
};

// Once close() has run, both methods fail with EBADF. An object destroyed without close() still
// closes its descriptor, but an error of that close is lost.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string name, Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

  EnvResult<void> append(std::string_view bytes) override {
    if (fd_.get() < 0) return std::unexpected(error_of(Op::write, EBADF, name_));
    if (auto written = write_fully(fd_.get(), bytes); !written)
      return std::unexpected(error_of(Op::write, written.error(), name_));
    return {};
  }

  EnvResult<void> close() override {
    if (fd_.get() < 0) return std::unexpected(error_of(Op::write, EBADF, name_));
    // The descriptor is given up before the result is known. After a failed close its number may
    // already belong to another file, so the destructor must not close it again.
    if (::close(fd_.release()) != 0) return std::unexpected(error_of(Op::write, errno, name_));
    return {};
  }

 private:
  std::string name_;
  Fd fd_;
};

}  // namespace

EnvResult<std::unique_ptr<ReadableFile>> PosixEnv::open_readable(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Op::open, errno, path);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail(Op::open, errno, path);
  // A folder can be opened for reading, and the error would come only with the first read. The
  // check brings it forward to the open.
  if (S_ISDIR(info.st_mode)) return fail(Op::open, EISDIR, path);
  return std::unique_ptr<ReadableFile>(new PosixReadableFile(path.string(), std::move(fd)));
}

// Fails with EEXIST when the name is taken. The umask may narrow the mode, which is not corrected
// here as it is in create_private_file.
EnvResult<std::unique_ptr<WritableFile>> PosixEnv::create_new_file(const std::filesystem::path& path,
                                                                   std::uint32_t mode) {
  // O_EXCL refuses whatever stands at the name, a planted link included.
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(Op::open, errno, path);
  return std::unique_ptr<WritableFile>(new PosixWritableFile(path.string(), std::move(fd)));
}

EnvResult<void> PosixEnv::write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                            std::uint32_t mode) {
  // The temporary goes into the target's own folder, because rename works only within one file
  // system.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  unsigned char suffix_bytes[6];
  if (auto filled = random_bytes(suffix_bytes); !filled) return std::unexpected(std::move(filled).error());
  const std::string suffix = common::hex_encode(suffix_bytes);
  // The random suffix keeps two writers of the same file apart. For "a.json" the name begins with
  // ".a.json.tmp-".
  const std::filesystem::path temporary = folder / ("." + path.filename().string() + ".tmp-" + suffix);

  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(Op::open, errno, temporary);
  // Every failure below removes the temporary, so the folder holds either
  // the old file or the new one, never a half-written one.
  const auto abandon = [&](Op op, int code, const std::filesystem::path& object) {
    // The code was copied when the lambda was called, so neither the close nor the unlink can
    // change what is reported.
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(op, code, object);
  };
  // The umask can only have narrowed `mode`; make it exact.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return abandon(Op::set_mode, errno, temporary);
  if (auto written = write_fully(fd.get(), contents); !written)
    return abandon(Op::write, written.error(), path);
  // The contents must be on disk before the rename. Otherwise a crash could leave the final name
  // on a file whose data was not yet stored.
  if (::fsync(fd.get()) != 0) return abandon(Op::sync, errno, path);
  // Some file systems report a failed write only at close. The Fd is already empty here, so this
  // branch cleans up by itself instead of using abandon.
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(Op::write, error, path);
  }
  // Replaces the old file in one step. A link at the final name is replaced itself, and its target
  // stays as it was.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(Op::rename, error, path);
  }
  // The rename itself is durable once the folder is flushed; a failure here
  // leaves the new file in place, so it is not reported.
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
    (void)::fsync(dir.get());
  return {};
}

// Gives true when the file was created, empty and with exactly this mode, and false when something
// already stood at the name. In the second case nothing is changed, its mode included.
EnvResult<bool> PosixEnv::create_private_file(const std::filesystem::path& path, std::uint32_t mode) {
  // O_EXCL: only a file this call creates gets its mode here; O_NOFOLLOW:
  // a planted link is not followed.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return fail(Op::open, errno, path);
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(Op::set_mode, errno, path);
  return true;
}

// Folders that already exist are no error. New ones get the default mode narrowed by the umask.
EnvResult<void> PosixEnv::make_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Op::make_dir, ec.value(), path);
  return {};
}

// Only the last folder gets the mode; missing parents are made with the default one. Calling this
// again on an existing folder sets its mode anew.
EnvResult<void> PosixEnv::make_private_dir(const std::filesystem::path& path, std::uint32_t mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Op::make_dir, ec.value(), path.parent_path());
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return fail(Op::make_dir, errno, path);
  struct stat info{};
  // EEXIST says only that the name is taken. lstat shows whether a real folder stands there, and a
  // link is refused even if it leads to one.
  if (::lstat(path.c_str(), &info) != 0) return fail(Op::make_dir, errno, path);
  if (!S_ISDIR(info.st_mode)) return fail(Op::make_dir, S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR, path);
  // mkdir's mode was narrowed by the umask, and a folder that was already there kept its own, so
  // the mode is set in both cases.
  return set_mode(path, mode);
}

EnvResult<void> PosixEnv::set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  // A path-only descriptor opened without following links names the file
  // itself, and closing it leaves the process's POSIX locks alone (closing
  // an ordinary descriptor of a database file would drop SQLite's locks).
#if defined(__linux__)
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(Op::set_mode, errno, path);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail(Op::set_mode, errno, path);
  // With O_PATH and O_NOFOLLOW together, open succeeds on a link and refers to the link itself, so
  // the refusal has to be made here.
  if (S_ISLNK(info.st_mode)) return fail(Op::set_mode, ELOOP, path);
  // fchmod does not accept a path-only descriptor. The entry under /proc leads to the file that
  // the descriptor holds, whatever its name refers to by now, so this needs /proc to be mounted.
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(proc_path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(Op::set_mode, errno, path);
  return {};
#else
  // macOS changes a link itself with AT_SYMLINK_NOFOLLOW, never its target;
  // a link is refused first.
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return fail(Op::set_mode, errno, path);
  if (S_ISLNK(info.st_mode)) return fail(Op::set_mode, ELOOP, path);
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Op::set_mode, errno, path);
  }
  return {};
#endif
}

// Describes a link itself; stat_target is the one that follows it.
EnvResult<FileInfo> PosixEnv::stat(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return fail(Op::stat, errno, path);
  return info_of(info);
}

EnvResult<FileInfo> PosixEnv::stat_target(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return fail(Op::stat, errno, path);
  return info_of(info);
}

// Returns the text stored in the link, which may be relative and may name something that does not
// exist.
EnvResult<std::string> PosixEnv::read_link(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(Op::read, errno, path);
    // readlink does not say when it cuts the text off, so a full buffer proves nothing. A target
    // of 256 characters fills the first buffer exactly and is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // Possibly cut off: again with room to spare.
    target.resize(target.size() * 2);
  }
}

// All components must exist; weakly_canonical copes with a missing end.
EnvResult<std::filesystem::path> PosixEnv::canonical(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return fail(Op::resolve, errno, path);
  return std::filesystem::path(resolved.get());
}

// The target is stored as it is, without a look at whether it exists. A relative one counts from
// the folder of the link. An existing entry at the link's name makes the call fail.
EnvResult<void> PosixEnv::make_symlink(const std::string& target, const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(Op::make_link, errno, link);
  return {};
}

EnvResult<void> PosixEnv::set_modified(const std::filesystem::path& path, TimePoint when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // The nanoseconds must lie between 0 and 999999999, so the seconds are rounded down. Half a
  // second before 1970 becomes -1 s and 500000000 ns; rounding towards zero would give a negative
  // part.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  struct timespec times[2]{};
  // Leaves the time of the last access as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>((since_epoch - seconds).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(Op::set_times, errno, path);
  return {};
}

EnvResult<std::vector<std::string>> PosixEnv::list_dir(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Op::list, errno, path);
  auto names = names_in(fd.get());
  if (!names) return fail(Op::list, names.error(), path);
  // The system promises no order, so sorting by bytes makes the result the same from one call to
  // the next.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

EnvResult<void> PosixEnv::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // unlink refuses a folder with EISDIR on Linux and EPERM on macOS, so rmdir gets a try. It takes
  // only empty folders, and when it fails, its error is the one reported.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return fail(Op::remove, errno, path);
}

// Makes earlier creations, renames and removals in the folder last through a crash. The contents
// of the files are not covered.
EnvResult<void> PosixEnv::sync_folder(const std::filesystem::path& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(Op::open, errno, path);
  if (::fsync(dir.get()) != 0) return fail(Op::sync, errno, path);
  return {};
}

EnvResult<void> PosixEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Op::rename, errno, from);
  return {};
}

EnvResult<std::unique_ptr<Directory>> PosixEnv::open_directory(const std::string& path, bool create) {
  const Op op = create ? Op::make_dir : Op::open;
  // walk would take an empty path for the current folder.
  if (path.empty()) return std::unexpected(error_of(op, ENOENT, path));
  auto fd = walk(AT_FDCWD, path, create, 0);
  if (!fd) return std::unexpected(error_of(op, fd.error(), path));
  return std::unique_ptr<Directory>(new PosixDirectory(path, std::move(*fd)));
}

// If the last component is a link, the link itself changes owner.
EnvResult<void> PosixEnv::set_owner(const std::filesystem::path& path, FileOwner owner) {
  return change_owner(AT_FDCWD, path.c_str(), owner, path.string());
}

namespace {

// The forked reader: takes the reader's identity, reads the file and hands
// back an errno value (0) and the bytes. Only async-signal-safe calls: the
// parent may have other threads.
[[noreturn]] void read_as_child(const char* path, uid_t uid, gid_t gid, std::size_t max_bytes, int out_fd) {
  // The pipe carries an int first and then the file's bytes. A failure also exits with 0, because
  // the code already tells the parent what went wrong; another exit status means that the transfer
  // itself broke.
  const auto report = [&](int code) {
    (void)!::write(out_fd, &code, sizeof code);
    ::_exit(0);
  };
#if defined(__linux__)
  // Raw system calls: one thread's credentials, no library bookkeeping.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) report(errno);
  // All three ids, real, effective and saved, are set, so none is left to return to. The user
  // comes last, as without root's rights the groups could no longer be changed.
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) report(errno);
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) report(errno);
#else
  if (::setgroups(0, nullptr) != 0) report(errno);
  if (::setgid(gid) != 0) report(errno);
  if (::setuid(uid) != 0) report(errno);
#endif
  // Opened under the reader's identity, so the kernel applies that user's permissions to the file
  // and to the folders on the way.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) report(errno);
  struct stat info{};
  if (::fstat(fd, &info) != 0) report(errno);
  if (!S_ISREG(info.st_mode)) report(EINVAL);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) report(EFBIG);
  // Announces success before the first byte of the file.
  const int none = 0;
  (void)!::write(out_fd, &none, sizeof none);
  char chunk[4096];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total > max_bytes + 1) break;  // the parent sees one byte too many
    // A pipe may take only part of a chunk, so the rest is offered again.
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::write(out_fd, chunk + sent, static_cast<std::size_t>(n - sent));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(1);
      sent += w;
    }
  }
  ::_exit(0);
}

}  // namespace

// Lets a forked child read the file with the reader's rights and collects the result through a
// pipe, so this process keeps its own identity. A reader without a group gets the group with the
// same number as the user id.
EnvResult<std::string> PosixEnv::read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                                   std::size_t max_bytes) {
  const auto failed = [&](int code) { return fail(Op::read, code, path); };
  int pipe_fds[2];
  if (!open_pipe(pipe_fds)) return failed(errno);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  // Made before the fork: the child may not allocate, since another thread could have held the
  // allocator's lock at that moment.
  const std::string path_text = path.string();
  const pid_t pid = ::fork();
  if (pid < 0) return failed(errno);
  if (pid == 0) {
    // Does not return, so the code below runs only in the parent.
    read_as_child(path_text.c_str(), reader.uid, reader.gid.value_or(reader.uid), max_bytes, write_end.get());
  }
  // While the parent held a write end, its read would not report the end of the pipe after the
  // child has exited.
  write_end.reset();
  std::string received;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    if (received.size() > max_bytes + sizeof(int) + 1) break;
  }
  // Closed before the wait, so a child that is still writing gets an error or a signal instead of
  // blocking while the parent waits for it.
  read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  // Without a whole code and a normal exit the received bytes prove nothing, so this comes before
  // the code is looked at.
  if (received.size() < sizeof code || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(EIO);
  std::memcpy(&code, received.data(), sizeof code);
  if (code != 0) return failed(code);
  received.erase(0, sizeof code);
  if (received.size() > max_bytes) return failed(EFBIG);
  return received;
}

namespace {

// "NAME=value" entries of `env` with `overrides` put in place.
std::vector<std::string> with_overrides(std::vector<std::string> env,
                                        const std::vector<std::string>& overrides) {
  for (const std::string& entry : overrides) {
    // The prefix includes the "=", so "USER=x" replaces "USER=root" and leaves "USERNAME=y" alone.
    // Erasing all matches also clears duplicates.
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(entry);
  }
  return env;
}

}  // namespace

// Returns only when the program could not be started, which is why the result is an error and not
// an EnvResult. The descriptors stay marked in that case.
EnvError PosixEnv::exec_replacing(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::vector<std::string> env) {
  // Nothing of ours reaches the program: every descriptor above the
  // standard streams is closed when it starts.
  bool marked = false;
#if defined(__linux__) && defined(SYS_close_range)
  // Marks the descriptors instead of closing them at once, so they remain usable if the exec
  // fails. An older kernel refuses the call, and the loop below does the same one by one.
  marked = ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0;
#endif
  if (!marked) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // The limit can be unknown or huge, so the loop is held to 65536 steps.
    const int limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  std::vector<std::string> argv_items;
  argv_items.push_back(program.string());
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last string is in place, because a growing vector may move
  // its strings.
  for (auto& item : argv_items) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  return EnvError{Op::spawn, errno, program.string(), {}};
}

// Turns the whole process into the given user and then into the program. The identity is changed
// step by step, so after a failure in the middle the process keeps the groups or ids it has
// already taken on.
EnvError PosixEnv::exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                                const std::vector<std::string>& args) {
  const std::string object = program.string();
  if (::geteuid() != 0)
    return EnvError{Op::spawn, EPERM, object, "only root can run a program as another user"};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc = 0;
  // ERANGE means that the buffer is too small for the entry. It doubles from 16 KiB up to 1 MiB,
  // after which the error is returned.
  while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return EnvError{Op::spawn, rc, object, {}};
  // A return value of 0 with no entry means that the lookup worked and there is no such user.
  if (found == nullptr || found->pw_name == nullptr) {
    return EnvError{Op::spawn, ENOENT, object, "no user with id " + std::to_string(uid)};
  }
  const std::string name = found->pw_name;
  const std::string home = found->pw_dir != nullptr ? found->pw_dir : "/";
  const gid_t gid = found->pw_gid;
  // Groups first, then the group, then the user: each step needs root.
  if (::initgroups(name.c_str(), static_cast<int>(gid)) != 0) return EnvError{Op::spawn, errno, object, {}};
  if (::setgid(gid) != 0) return EnvError{Op::spawn, errno, object, {}};
  if (::setuid(static_cast<uid_t>(uid)) != 0) return EnvError{Op::spawn, errno, object, {}};
  // Reads the ids back instead of relying on the return values, and tries to become root again,
  // which must fail. For uid 0 that attempt would rightly succeed, so it is left out.
  const bool dropped = ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid &&
                       (uid == 0 || ::setuid(0) != 0);
  if (!dropped) return EnvError{Op::spawn, EPERM, object, "the user's identity did not hold"};
  // The snapshot still describes the previous user, so the three variables that name the user and
  // the home folder are replaced.
  return exec_replacing(program, args,
                        with_overrides(env_snapshot(), {"HOME=" + home, "USER=" + name, "LOGNAME=" + name}));
}

// An unknown id gives an empty name and not an error, so callers have to tell the two apart.
EnvResult<std::string> PosixEnv::user_name(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  for (;;) {
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // Doubles as exec_as_user does; beyond 1 MiB, ERANGE falls through and is reported.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return std::unexpected(error_of(Op::read, rc, "the user database"));
    break;
  }
  if (found == nullptr || found->pw_name == nullptr) return std::string();
  return std::string(found->pw_name);
}

// The one system clock, which is never destroyed: a runtime task may still
// log through an environment's clock while the process's statics go.
const Clock& PosixEnv::wall_clock() { return system_clock(); }

MonotonicTime PosixEnv::monotonic_now() { return std::chrono::steady_clock::now(); }

void PosixEnv::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

EnvResult<void> PosixEnv::random_bytes(std::span<unsigned char> out) {
#if defined(__linux__)
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A large request can come back in part or be interrupted, so the loop fills up what is
    // missing. With flags of 0 the call waits until the kernel's random source is ready, which
    // matters only early after boot.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(error_of(Op::random, errno, "the random source"));
    }
  }
#else
  // getentropy gives at most 256 bytes a call.
  for (std::size_t filled = 0; filled < out.size();) {
    // A request for 600 bytes is served as 256, 256 and 88.
    const std::size_t n = std::min<std::size_t>(256, out.size() - filled);
    if (::getentropy(out.data() + filled, n) != 0) {
      return std::unexpected(error_of(Op::random, errno, "the random source"));
    }
    filled += n;
  }
#endif
  return {};
}

EnvResult<Child> PosixEnv::spawn(const ChildCommand& command, ChildEventHandler on_event) {
  auto child = spawn_child(command, std::move(on_event));
  // spawn_child reports text alone, so the code is 0 and the text goes into the detail.
  // not_found() is therefore false here even when the program does not exist.
  if (!child) return std::unexpected(EnvError{Op::spawn, 0, command.program.string(), child.error().message});
  return std::move(*child);
}

EnvResult<ToolResult> PosixEnv::run_tool(const std::filesystem::path& program,
                                         const std::vector<std::string>& args, const ToolOptions& options) {
  // A relative path would make the program depend on the current folder.
  if (!program.is_absolute()) {
    return std::unexpected(
        EnvError{Op::spawn, EINVAL, program.string(), "a system tool is run by its absolute path"});
  }
  const std::filesystem::path resolved = system_path(program);
  std::vector<std::string> env = env_snapshot();
  for (const std::string& entry : options.extra_env) {
    // As in with_overrides, the name is compared with its "=". When extra_env holds a name twice,
    // the later entry wins.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return run_tool_process(resolved, args, env, options.input, options.time_limit);
}

EnvResult<void> PosixEnv::kill_processes_matching(const std::string& pattern) {
#if defined(__APPLE__)
  // -f compares the pattern with the whole command line, not just the program's name, and -9 sends
  // SIGKILL, so the processes cannot clean up.
  auto ran = run_tool("/usr/bin/pkill", {"-9", "-f", pattern});
  if (!ran) return std::unexpected(std::move(ran).error());
  // pkill ends with 1 when nothing matched.
  if (ran->exit_code > 1) return std::unexpected(EnvError{Op::signal, 0, "/usr/bin/pkill", ran->err});
  return {};
#else
  // The pattern could match any process of this host, not only ours.
  return std::unexpected(EnvError{Op::signal, ENOTSUP, "processes matching " + pattern,
                                  "processes are not ended by name on this system"});
#endif
}

EnvResult<void> PosixEnv::signal_process(int pid, Signal signal) {
  const std::string object = "process " + std::to_string(pid);
  // kill gives 0 and negative numbers a wider meaning: 0 reaches the caller's own process group
  // and -1 every process it may signal.
  if (pid <= 0) return std::unexpected(error_of(Op::signal, EINVAL, object));
  if (::kill(pid, signal == Signal::kill ? SIGKILL : SIGTERM) != 0) {
    return std::unexpected(error_of(Op::signal, errno, object));
  }
  return {};
}

bool PosixEnv::process_exists(int pid) {
  if (pid < 1) return false;
  // Signal 0 sends nothing and only checks the target. EPERM means that the process is there but
  // belongs to someone else. A process that has ended but is not yet reaped still counts.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> PosixEnv::process_path(int pid) {
  if (pid < 1) return std::nullopt;
#if defined(__APPLE__)
  char buffer[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(pid, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
#else
  std::error_code ec;
  // Needs the right to look at the process, so no value can mean either that it is gone or that
  // access was denied. When the program's file has been deleted, Linux adds " (deleted)" to the
  // path.
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
#endif
}

// Succeeds when a connection comes about, and closes it again without sending anything.
EnvResult<void> PosixEnv::probe_tcp(const std::string& ipv4, std::uint16_t port,
                                    std::chrono::milliseconds limit) {
  const std::string object = ipv4 + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Takes dotted numbers only, so no name lookup can add to the time limit.
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    return std::unexpected(EnvError{Op::connect, EINVAL, object, "not an IPv4 address"});
  }
  Fd fd(open_socket(AF_INET, SOCK_STREAM));
  if (fd.get() < 0) return std::unexpected(error_of(Op::connect, errno, object));
  // A blocking connect would wait as long as the system sees fit, whatever the limit says.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(error_of(Op::connect, errno, object));
  }
  // A connection on the same machine can be complete at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(error_of(Op::connect, errno, object));
  // One deadline for the whole wait: a poll cut short by a signal goes on
  // with what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than one counts as used up. With a limit of
    // 0, only an immediate connection succeeds.
    if (left.count() <= 0) return std::unexpected(error_of(Op::connect, ETIMEDOUT, object));
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(error_of(Op::connect, errno, object));
    if (ready == 0) return std::unexpected(error_of(Op::connect, ETIMEDOUT, object));
    int error = 0;
    socklen_t size = sizeof error;
    // A writable socket means that the attempt is over, not that it worked. SO_ERROR holds the
    // outcome, for example ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(error_of(Op::connect, error, object));
    return {};
  }
}

EnvResult<std::unique_ptr<UnixListener>> PosixEnv::listen_unix(const std::filesystem::path& path) {
  auto address = unix_address(Op::listen, path);
  if (!address) return std::unexpected(std::move(address).error());
  struct stat info{};
  // bind refuses a name that exists, so a socket file left there is removed first. Anything other
  // than a socket is kept and reported as EEXIST.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return fail(Op::listen, EEXIST, path);
    if (::unlink(path.c_str()) != 0) return fail(Op::listen, errno, path);
  }
  Fd fd(open_socket(AF_UNIX, SOCK_STREAM));
  if (fd.get() < 0) return fail(Op::listen, errno, path);
  // The socket file is created by bind with the process umask; narrow it
  // to the owner before anyone can connect.
  if (::fchmod(fd.get(), 0600) != 0 && errno != EINVAL) return fail(Op::listen, errno, path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(Op::listen, errno, path);
  }
  // Clients are refused until listen is called, so setting the mode between bind and listen leaves
  // no moment in which another user could get in.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // From bind on the file exists, but no PosixListener yet removes it, so this branch does.
    const int error = errno;
    ::unlink(path.c_str());
    return fail(Op::listen, error, path);
  }
  // From here on the listener removes the socket file when it is destroyed.
  return std::unique_ptr<UnixListener>(new PosixListener(path, std::move(fd)));
}

EnvResult<std::unique_ptr<UnixStream>> PosixEnv::connect_unix(const std::filesystem::path& path) {
  auto address = unix_address(Op::connect, path);
  if (!address) return std::unexpected(std::move(address).error());
  Fd fd(open_socket(AF_UNIX, SOCK_STREAM));
  if (fd.get() < 0) return fail(Op::connect, errno, path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(Op::connect, errno, path);
  }
  // The stream takes over the descriptor and uses the path as its name in errors.
  return std::unique_ptr<UnixStream>(new PosixStream(path.string(), std::move(fd)));
}

// Only asks about the socket; the descriptor stays the caller's.
EnvResult<PeerCredentials> PosixEnv::peer_credentials(int socket_fd) { return credentials_of(socket_fd); }

// The console device belongs to the user logged in at the console on macOS
// (root while nobody is); on Linux it belongs to root.
EnvResult<std::uint32_t> PosixEnv::console_user() {
  const std::filesystem::path console = system_path("/dev/console");
  struct stat info{};
  if (::stat(console.c_str(), &info) != 0) return fail(Op::stat, errno, console);
  return static_cast<std::uint32_t>(info.st_uid);
}

}  // namespace internal

Env& default_env() {
  // Built at the first call; the language lets one thread do this while others wait, so all
  // callers get the same object.
  static internal::PosixEnv* env = new internal::PosixEnv();  // never destroyed: used until exit
  return *env;
}

}  // namespace taviscor::platform
