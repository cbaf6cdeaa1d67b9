#pragma once

// SimEnv: the simulated Mac, a layer over another environment (the real
// system unless told otherwise) that does its file, socket and process work.
// Its state is real files under one root folder it is given: absolute system
// paths (/var/log/..., /Library/...) resolve below that root, and system
// tools are run from there. Any operation can be made to fail on demand, so a
// test can show what a full disk or a failed rename does:
//
//   platform::SimEnv env({.root = dir});
//   env.fail_next(platform::Op::write, ENOSPC);
//   EXPECT_FALSE(env.write_file_atomic(file, "new"));   // the old file stays
//
// With `track_unsynced` it can simulate a power cut that loses what was
// written since each file's last flush (`crash`, then `restart`); layers that
// do their own file I/O join in through `file_faults()`.
//
// With `manual_clock` the wall and monotonic clocks move only when told to
// (`advance`) or when something sleeps, which returns at once.
//
// Safe for concurrent use.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/file_faults.hpp"

namespace taviscor::platform {

struct SimEnvOptions {
  std::filesystem::path root;  // required: every system path resolves below it
  bool manual_clock = false;   // false: the real clocks
  TimePoint start{};           // the manual wall clock's first reading
  Env* base = nullptr;         // what does the work; nullptr: the real system. Must outlive the layer.
  // Record what each file written without a flush held at its last one, for
  // `crash`: a copy of the file at its first change after each flush.
  bool track_unsynced = false;
};

class SimEnv final : public Env {
 public:
  explicit SimEnv(SimEnvOptions options);
  ~SimEnv() override;
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  const std::filesystem::path& root() const;

  // --- fault switches ---------------------------------------------------------
  // The next operation `op` whose object (path, program, socket) contains
  // `object_contains` fails with the errno value `error`; an empty text
  // matches every object. Switches are used in the order they were set.
  void fail_next(Op op, int error, std::string object_contains = "");
  // Every such operation fails until `clear_faults`.
  void fail_always(Op op, int error, std::string object_contains = "");
  void clear_faults();
  // How many operations `op` were attempted, failed ones included.
  std::size_t count(Op op) const;
  // A power cut for crash tests: the process ends by SIGKILL just before its
  // `nth` operation (counted from this call, from 1) of one of the kinds
  // `ops` whose object contains `object_contains` (empty: any object), which
  // does not happen.
  void kill_at(std::vector<Op> ops, std::size_t nth, std::string object_contains = "");

  // --- crashes ----------------------------------------------------------------
  // A power cut, in two steps (needs `track_unsynced`). `crash`: from now on
  // every operation that would change a file or folder fails with EIO, so
  // what the program still holds open (a database's connections) can be
  // closed without reaching the disk. `restart`: every file changed since its
  // last flush (Directory::append and write_file, SQLite's writes through
  // `file_faults()`) gets back what it held then (a file new since then is
  // left empty); names (creations, renames, removals) count as flushed at
  // once; then operations go through again.
  void crash();
  void restart();

  // What SQLite's file layer (or another layer doing its own file I/O)
  // asks before each step: this layer's fault switches, and the crash
  // bookkeeping above. Lives as long as the layer.
  FileFaults& file_faults();

  // Moves the manual clocks forward (no effect on real clocks).
  void advance(std::chrono::nanoseconds by);

  EnvResult<std::string> read_file(const std::filesystem::path& path) override;
  EnvResult<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override;
  // Its appends count as changes for `crash`.
  EnvResult<std::unique_ptr<WritableFile>> create_new_file(const std::filesystem::path& path,
                                                           std::uint32_t mode = 0666) override;
  EnvResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                    std::uint32_t mode = 0600) override;
  EnvResult<bool> create_private_file(const std::filesystem::path& path, std::uint32_t mode = 0600) override;
  EnvResult<void> make_private_dir(const std::filesystem::path& path, std::uint32_t mode = 0700) override;
  EnvResult<void> make_dirs(const std::filesystem::path& path) override;
  EnvResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  EnvResult<FileInfo> stat(const std::filesystem::path& path) override;
  EnvResult<FileInfo> stat_target(const std::filesystem::path& path) override;
  EnvResult<std::string> read_link(const std::filesystem::path& path) override;
  EnvResult<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  EnvResult<void> make_symlink(const std::string& target, const std::filesystem::path& link) override;
  EnvResult<void> set_modified(const std::filesystem::path& path, TimePoint when) override;
  EnvResult<std::vector<std::string>> list_dir(const std::filesystem::path& path) override;
  EnvResult<void> remove(const std::filesystem::path& path) override;
  EnvResult<void> sync_folder(const std::filesystem::path& path) override;
  EnvResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  EnvResult<std::unique_ptr<Directory>> open_directory(const std::string& path, bool create) override;
  const Clock& wall_clock() override;
  MonotonicTime monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  EnvResult<void> random_bytes(std::span<unsigned char> out) override;
  EnvResult<Child> spawn(const ChildCommand& command, ChildEventHandler on_event) override;
  EnvResult<ToolResult> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const ToolOptions& options = {}) override;
  // The simulated Mac's pkill, which reaches only its own processes.
  EnvResult<void> kill_processes_matching(const std::string& pattern) override;
  EnvResult<void> signal_process(int pid, Signal signal) override;
  bool process_exists(int pid) override;
  std::optional<std::string> process_path(int pid) override;
  // As the simulated Mac's user: TAVISCOR_SIM_UID becomes `uid` (this
  // machine's user stays as it is); the caller must be its root.
  EnvError exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  EnvResult<void> probe_tcp(const std::string& ipv4, std::uint16_t port,
                            std::chrono::milliseconds limit) override;
  EnvResult<std::unique_ptr<UnixListener>> listen_unix(const std::filesystem::path& path) override;
  EnvResult<std::unique_ptr<UnixStream>> connect_unix(const std::filesystem::path& path) override;
  EnvResult<PeerCredentials> peer_credentials(int socket_fd) override;
  // The console user of the simulated Mac laid out under the root, as its
  // stat tool reports it.
  EnvResult<std::uint32_t> console_user() override;
  // The simulated Mac's user names, as its id tool gives them.
  EnvResult<std::string> user_name(std::uint32_t uid) override;
  // Recorded by the simulated Mac's chown (-h: the entry itself), not applied.
  EnvResult<void> set_owner(const std::filesystem::path& path, FileOwner owner) override;
  EnvResult<std::string> read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                           std::size_t max_bytes) override;
  std::filesystem::path system_path(const std::filesystem::path& absolute) const override;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<FileFaults> file_faults_;
};

// The simulated Mac's root when a program runs on it: TAVISCOR_SIM_ROOT when
// that is set and not blank. What an entry asks once to choose the platform
// services it hands on (the simulated frameworks, the simulated folders).
std::optional<std::filesystem::path> simulated_root_from_environment();

// The environment a program runs in: the simulated one (real clocks) under
// the simulated root when there is one, else the real system. Built once by
// a program's entry and handed to what needs it.
//
// On the simulated Mac, TAVISCOR_SIM_KILL_AT="OP:N:TEXT" (OP one of write,
// rename, remove) ends the program by SIGKILL just before its N-th such
// operation whose path contains TEXT, as a crash at a named step of its work
// would (`kill_at`). The variable is taken out of the environment, so no
// child inherits it; a malformed value is reported on standard error and
// leaves the program running without a kill.
std::shared_ptr<Env> process_env_from_environment();

}  // namespace taviscor::platform
