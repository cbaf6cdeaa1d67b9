#pragma once

// Env: every operating-system service the rest of the system uses, behind one
// interface, so that nothing above platform/ reaches the system directly and
// tests can run on the simulated layer above it, which injects faults and
// simulates crashes (sim_env.hpp).
//
//   platform::Env& env = platform::default_env();       // the real system
//   auto text = env.read_file(path);
//   if (!text) return fail(text.error().message());     // "read /x: No such file ..."
//   TAVISCOR_RETURN_IF_ERROR(env.write_file_atomic(path, updated));
//
// Every fallible call returns an `EnvError`: the operation, the errno value
// and the object (path, program, socket) it failed on. A call that fails
// changes nothing it did not say it changes: in particular
// `write_file_atomic` leaves the old file intact.
//
// Implementations are safe for concurrent use by any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/clock.hpp"

namespace taviscor::platform {

// The kinds of operation, as errors name them and as the simulated layer's
// fault switches select them. Stored in no file.
enum class Op : std::uint8_t {
  read,       // read_file, Directory::read
  write,      // the bytes of write_file_atomic, Directory::append
  sync,       // flushing a written file to disk
  rename,     // rename, the last step of write_file_atomic, Directory::rename
  make_dir,   // make_private_dir, make_dirs, open_directory with create
  set_mode,   // set_mode, Directory::set_mode
  list,       // list_dir, Directory::list
  remove,     // remove, Directory::remove
  stat,       // stat, Directory::stat
  open,       // open_directory, create_private_file
  random,     // random_bytes
  spawn,      // spawn, run_tool
  signal,     // signal_process
  connect,    // connect_unix
  listen,     // listen_unix
  set_owner,  // set_owner, Directory::set_owner, the owner given by Directory::write_file
  resolve,    // canonical, weakly_canonical
  make_link,  // make_symlink
  set_times,  // set_modified
};

std::string_view op_text(Op op);

struct EnvError {
  Op op = Op::read;
  int code = 0;        // errno value
  std::string object;  // the path, program or socket the operation failed on
  std::string detail;  // replaces the errno text when the failure has no errno value

  // "<op> <object>: <system text> (os error <code>)", or "<op> <object>: <detail>".
  std::string message() const;
  bool not_found() const;  // ENOENT
};

template <class T>
using EnvResult = std::expected<T, EnvError>;

// The text of an errno value with its number: "No space left on device (os error 28)".
std::string errno_text(int code);

enum class FileType : std::uint8_t { regular, directory, symlink, socket, other };

struct FileInfo {
  FileType type = FileType::other;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::uint32_t links = 0;
  std::uint32_t owner = 0;  // user id
  TimePoint modified{};
};

// Who a file is given to; without a group the file keeps its own.
struct FileOwner {
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> gid;
};

// How Directory::write_file writes.
struct WriteOptions {
  // Fail when anything exists at the name (a new file or nothing); else an
  // existing plain file with a single link is truncated and rewritten.
  bool exclusive = false;
  std::uint32_t create_mode = 0644;         // before the umask, for a file this call creates
  std::optional<std::uint32_t> exact_mode;  // set on the descriptor after the bytes are written
  std::optional<FileOwner> owner;           // set on the descriptor after the bytes are written
};

// A directory reached through a descriptor: the names below are single
// components, and no operation follows a symbolic link, so a folder another
// user controls cannot redirect them. Not copyable; one thread at a time.
class Directory {
 public:
  virtual ~Directory() = default;
  // The path it was opened as (for messages).
  virtual const std::string& path() const = 0;
  // Metadata of the entry `name`, not following a link.
  [[nodiscard]] virtual EnvResult<FileInfo> stat(const std::string& name) = 0;
  // Appends `bytes` to the plain file `name`, created with mode 0666 before
  // the umask when missing. Refuses a link, a FIFO and a file with more than
  // one link; never blocks.
  [[nodiscard]] virtual EnvResult<void> append(const std::string& name, std::string_view bytes) = 0;
  [[nodiscard]] virtual EnvResult<void> rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual EnvResult<void> remove(const std::string& name) = 0;
  // The entries' names, without "." and "..", in no particular order.
  [[nodiscard]] virtual EnvResult<std::vector<std::string>> list() = 0;
  // Sets the directory's own permission bits.
  [[nodiscard]] virtual EnvResult<void> set_mode(std::uint32_t mode) = 0;
  // The plain file `name` with a single link, at most `max_bytes` (a longer
  // one fails with EFBIG). A link, a FIFO or a hard-linked file is refused,
  // so the bytes are those of a file that belongs to this folder.
  [[nodiscard]] virtual EnvResult<std::string> read(const std::string& name, std::size_t max_bytes) = 0;
  // Writes `bytes` to the plain file `name` (see WriteOptions), never
  // following a link. The mode and owner are set on the written file's own
  // descriptor, so a name swapped meanwhile cannot redirect them; a failure
  // to set the owner comes back as Op::set_owner after the bytes are written.
  [[nodiscard]] virtual EnvResult<void> write_file(const std::string& name, std::string_view bytes,
                                                   const WriteOptions& options) = 0;
  // Gives the folder or plain file `name` to `owner`, through a descriptor
  // of the entry itself: a link is refused, and so is a file with more than
  // one link.
  [[nodiscard]] virtual EnvResult<void> set_owner(const std::string& name, FileOwner owner) = 0;
  // Gives the directory itself to `owner`.
  [[nodiscard]] virtual EnvResult<void> set_own_owner(FileOwner owner) = 0;
};

// A file opened for reading in pieces, for files too large to hold whole.
// One thread at a time; closed when destroyed.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `out.size()` bytes; 0 at the end of the file.
  [[nodiscard]] virtual EnvResult<std::size_t> read_some(std::span<char> out) = 0;
};

// A file written in order from its start. One thread at a time; destroying
// it without `close` closes it and drops any failure.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  [[nodiscard]] virtual EnvResult<void> append(std::string_view bytes) = 0;
  // Closes it, reporting a write the system had deferred. Once only.
  [[nodiscard]] virtual EnvResult<void> close() = 0;
};

// Who is at the other end of a Unix socket, as the kernel tells it.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// One connected Unix stream socket. One reader and one writer at a time.
class UnixStream {
 public:
  virtual ~UnixStream() = default;
  // Up to `out.size()` bytes; 0 at the end of the stream.
  [[nodiscard]] virtual EnvResult<std::size_t> read_some(std::span<char> out) = 0;
  [[nodiscard]] virtual EnvResult<void> write_all(std::string_view bytes) = 0;
  [[nodiscard]] virtual EnvResult<PeerCredentials> peer() const = 0;
  // Bounds each later read and write: one that waits longer fails with
  // EAGAIN. Zero waits for ever.
  [[nodiscard]] virtual EnvResult<void> set_timeout(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

// A listening Unix socket; removes its socket file when destroyed.
class UnixListener {
 public:
  virtual ~UnixListener() = default;
  // Blocks until a peer connects.
  [[nodiscard]] virtual EnvResult<std::unique_ptr<UnixStream>> accept() = 0;
  virtual const std::filesystem::path& path() const = 0;
  // Wakes a blocked accept, which then fails; later accepts fail at once.
  virtual void close() = 0;
};

// What a system tool printed, byte for byte, and how it ended.
struct ToolResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
  int signal = 0;            // the signal that ended it, 0 for a normal exit
  bool core_dumped = false;  // with that signal
  bool timed_out = false;    // ended by the time limit (then `signal` is SIGKILL's)
};

// The name of a signal number as the system spells it ("SIGKILL"), or
// "unknown signal" for a number it does not know.
[[nodiscard]] std::string signal_name(int signal);

// What a tool run gets besides its arguments.
struct ToolOptions {
  std::string_view input;              // its standard input (then closed); empty by default
  std::vector<std::string> extra_env;  // "NAME=value" entries added to the current environment
  // Zero: wait for the tool however long it runs. Otherwise the tool runs in
  // a process group of its own, and when it has not ended within the limit
  // the whole group is killed and the result says `timed_out`, with what it
  // printed until then.
  std::chrono::milliseconds time_limit{0};
};

enum class Signal : std::uint8_t { terminate, kill };

using MonotonicTime = std::chrono::steady_clock::time_point;

class Env {
 public:
  virtual ~Env() = default;

  // --- files ----------------------------------------------------------------

  // The whole file.
  [[nodiscard]] virtual EnvResult<std::string> read_file(const std::filesystem::path& path) = 0;
  // The file `path` (links followed) for reading in pieces: Op::open when it
  // cannot be opened or is a folder, Op::read for each failed read.
  [[nodiscard]] virtual EnvResult<std::unique_ptr<ReadableFile>> open_readable(
      const std::filesystem::path& path) = 0;
  // A new file at `path`, created with `mode` before the umask: fails with
  // EEXIST when anything stands at the name, a link included (never
  // followed). Its bytes reach the disk when the system writes them back:
  // no flush.
  [[nodiscard]] virtual EnvResult<std::unique_ptr<WritableFile>> create_new_file(
      const std::filesystem::path& path, std::uint32_t mode = 0666) = 0;
  // Replaces `path` with `contents`: writes a temporary file beside it with
  // `mode`, flushes it to disk, renames it over `path` and flushes the
  // folder. On failure the old file is intact and the temporary is gone.
  [[nodiscard]] virtual EnvResult<void> write_file_atomic(const std::filesystem::path& path,
                                                          std::string_view contents,
                                                          std::uint32_t mode = 0600) = 0;
  // Creates the empty file `path` with exactly `mode` when it is missing
  // (never following a link); an existing file is left as it is. Returns
  // whether this call created it.
  [[nodiscard]] virtual EnvResult<bool> create_private_file(const std::filesystem::path& path,
                                                            std::uint32_t mode = 0600) = 0;
  // Creates `path` and missing parents; the last component gets exactly
  // `mode` (default 0700). Fails when `path` exists as something other than
  // a folder, or is a link.
  [[nodiscard]] virtual EnvResult<void> make_private_dir(const std::filesystem::path& path,
                                                         std::uint32_t mode = 0700) = 0;
  // Creates `path` and missing parents with the default mode.
  [[nodiscard]] virtual EnvResult<void> make_dirs(const std::filesystem::path& path) = 0;
  // Sets the permission bits of `path` itself: a link is never followed
  // (fails with ELOOP or EOPNOTSUPP).
  [[nodiscard]] virtual EnvResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) = 0;
  // Metadata of `path`, not following a final link.
  [[nodiscard]] virtual EnvResult<FileInfo> stat(const std::filesystem::path& path) = 0;
  // Metadata of what `path` names, following links (a dangling link fails
  // with ENOENT).
  [[nodiscard]] virtual EnvResult<FileInfo> stat_target(const std::filesystem::path& path) = 0;
  // The target stored in the link `path`, as it is written (Op::read).
  [[nodiscard]] virtual EnvResult<std::string> read_link(const std::filesystem::path& path) = 0;
  // The absolute form of `path` with every link, "." and ".." resolved; it
  // must exist (Op::resolve).
  [[nodiscard]] virtual EnvResult<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;
  // `path` resolved through `canonical` as far as it exists, the missing
  // rest appended and normalised by its text alone (a dangling final link is
  // kept as it is). Fails only for a failure other than a missing entry.
  [[nodiscard]] EnvResult<std::filesystem::path> weakly_canonical(const std::filesystem::path& path);
  // A new symbolic link at `link` holding `target` as written; fails with
  // EEXIST when anything stands at `link`.
  [[nodiscard]] virtual EnvResult<void> make_symlink(const std::string& target,
                                                     const std::filesystem::path& link) = 0;
  // Sets the modification time of what `path` names (links followed); the
  // access time is left alone.
  [[nodiscard]] virtual EnvResult<void> set_modified(const std::filesystem::path& path, TimePoint when) = 0;
  // True when `path` exists (a dangling link counts).
  [[nodiscard]] bool exists(const std::filesystem::path& path) { return stat(path).has_value(); }
  // Names in the folder, without "." and "..", sorted.
  [[nodiscard]] virtual EnvResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) = 0;
  // Removes a file, a link or an empty folder. A missing path fails with ENOENT.
  [[nodiscard]] virtual EnvResult<void> remove(const std::filesystem::path& path) = 0;
  // Removes whatever stands at `path` without following a link: a folder
  // with everything below it (links inside removed as links), or a single
  // entry. A missing path is success; on failure what was removed stays so.
  [[nodiscard]] EnvResult<void> remove_tree(const std::filesystem::path& path);
  [[nodiscard]] virtual EnvResult<void> rename(const std::filesystem::path& from,
                                               const std::filesystem::path& to) = 0;
  // Flushes the folder's entries (the names created, renamed or removed in
  // it) to disk, so that a removal is not undone by a power cut.
  [[nodiscard]] virtual EnvResult<void> sync_folder(const std::filesystem::path& path) = 0;
  // Gives `path` itself to `owner`: a final link is changed, never its target.
  [[nodiscard]] virtual EnvResult<void> set_owner(const std::filesystem::path& path, FileOwner owner) = 0;
  // Reads the plain file `path` with the identity of `reader` (its user and
  // group, the user's id standing for a missing group; no other groups), never following a final link, at
  // most `max_bytes` (a longer file fails with EFBIG): what that user could read and nothing more, however
  // privileged this process is.
  [[nodiscard]] virtual EnvResult<std::string> read_file_as_user(const std::filesystem::path& path,
                                                                 FileOwner reader, std::size_t max_bytes) = 0;
  // Opens the folder `path` one component at a time, following a link only
  // when root or the current user owns it. With `create`, missing components
  // are made with mode 0777 before the umask.
  [[nodiscard]] virtual EnvResult<std::unique_ptr<Directory>> open_directory(const std::string& path,
                                                                             bool create) = 0;

  // --- time -----------------------------------------------------------------

  // The wall clock (as a Clock, for code that takes one).
  virtual const Clock& wall_clock() = 0;
  TimePoint wall_now() { return wall_clock().now(); }
  virtual MonotonicTime monotonic_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // --- randomness -------------------------------------------------------------

  // Fills `out` from the kernel's random source. A failure is an error,
  // never fewer or predictable bytes.
  [[nodiscard]] virtual EnvResult<void> random_bytes(std::span<unsigned char> out) = 0;
  // `bytes` random bytes as lower-case hexadecimal.
  [[nodiscard]] EnvResult<std::string> random_hex(std::size_t bytes);

  // --- processes --------------------------------------------------------------

  [[nodiscard]] virtual EnvResult<Child> spawn(const ChildCommand& command, ChildEventHandler on_event) = 0;
  // Runs the system tool at the absolute `program` (resolved with
  // `system_path`) with `args` and the current environment (plus
  // `options.extra_env`), feeds it `options.input` and waits for it. Fails
  // only when it cannot be started; its exit status is in the result.
  [[nodiscard]] virtual EnvResult<ToolResult> run_tool(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const ToolOptions& options = {}) = 0;
  [[nodiscard]] virtual EnvResult<void> signal_process(int pid, Signal signal) = 0;
  // Whether process `pid` exists: signal 0 reaches it, or is refused only
  // for want of permission (a process of another user). False for pid < 1.
  [[nodiscard]] virtual bool process_exists(int pid) = 0;
  // The executable path of process `pid` as the system reports it (invalid
  // UTF-8 kept as bytes); nothing when it cannot be told or pid < 1.
  [[nodiscard]] virtual std::optional<std::string> process_path(int pid) = 0;
  // Replaces this process with `program` (absolute, run directly) and
  // `args`, running as user `uid`: that user's primary group and groups, and
  // HOME, USER and LOGNAME set to that user's in the current environment.
  // Root only. The new identity is checked before the program runs (root
  // cannot be regained), and no descriptor but the standard streams reaches
  // it. Returns only when it failed (Op::spawn; EPERM when not root, ENOENT
  // for an unknown user); the process should then end.
  [[nodiscard]] virtual EnvError exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                                              const std::vector<std::string>& args) = 0;

  // --- sockets ----------------------------------------------------------------

  // Listens on a fresh socket file at `path` (a stale socket file there is
  // removed; any other file is refused), mode 0600.
  [[nodiscard]] virtual EnvResult<std::unique_ptr<UnixListener>> listen_unix(
      const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual EnvResult<std::unique_ptr<UnixStream>> connect_unix(
      const std::filesystem::path& path) = 0;
  // Whether a TCP connection to the IPv4 address `ipv4` and `port` completes
  // within `limit`; the connection is closed at once, nothing is sent.
  [[nodiscard]] virtual EnvResult<void> probe_tcp(const std::string& ipv4, std::uint16_t port,
                                                  std::chrono::milliseconds limit) = 0;
  // The peer of a connected Unix socket given by its descriptor (for
  // sockets owned by an event loop).
  [[nodiscard]] virtual EnvResult<PeerCredentials> peer_credentials(int socket_fd) = 0;

  // --- the console ------------------------------------------------------------

  // The user id of whoever owns the console (the owner of /dev/console; 0
  // when nobody is logged in). On the simulated system, the simulated Mac's
  // console user.
  [[nodiscard]] virtual EnvResult<std::uint32_t> console_user() = 0;
  // The login name of user `uid`; the empty text when no such user exists.
  // Fails only when the user database cannot be asked.
  [[nodiscard]] virtual EnvResult<std::string> user_name(std::uint32_t uid) = 0;

  // --- system paths -----------------------------------------------------------

  // Where an absolute system path (/var/log/..., /Library/...) is on this
  // system: itself on the real system, below the root on the simulated one.
  [[nodiscard]] virtual std::filesystem::path system_path(const std::filesystem::path& absolute) const = 0;

  // --- processes by name -----------------------------------------------------

  // Kills (SIGKILL) every process of this system whose command line contains
  // `pattern`, as "pkill -9 -f" does, where the system's processes are this
  // program's to end: on macOS, and on the simulated Mac (whose own pkill
  // reaches only its processes). Elsewhere (a Linux host, where the pattern
  // could match anything of the machine's) nothing is ended and the call
  // fails with ENOTSUP. Matching nothing is no failure.
  [[nodiscard]] virtual EnvResult<void> kill_processes_matching(const std::string& pattern) = 0;
};

// The real system. Lives as long as the process.
Env& default_env();

// `env` when not null, else the real system: what an `Options::env` of
// nullptr means.
inline Env& env_or_default(Env* env) { return env != nullptr ? *env : default_env(); }

}  // namespace taviscor::platform
