/*
 * Declares the Env that acts on the machine itself, from files and clocks to child processes,
 * tools, sockets and user lookups. Failures travel as values in EnvResult; the two exec calls hand
 * back a bare EnvError, since a successful exec never comes back to its caller. The class declares
 * no data members, so the object carries nothing from one call to the next. SimEnv takes an Env as
 * its base and puts its own checks in front of many of these operations.
 */
#pragma once

// The real POSIX environment. It carries no fault switches: the simulated
// layer (sim_env.cpp) wraps it and injects those.

#include <optional>
#include <string>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform::internal {

class PosixEnv : public Env {
 public:
  EnvResult<std::string> read_file(const std::filesystem::path& path) override;
  EnvResult<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override;
  EnvResult<std::unique_ptr<WritableFile>> create_new_file(const std::filesystem::path& path,
                                                           std::uint32_t mode) override;
  // SimEnv::write_file_atomic checks its faults in the order of this write: random name,
  // temporary, bytes, flush, rename. A change to that order here needs the same change there.
  EnvResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                    std::uint32_t mode) override;
  EnvResult<bool> create_private_file(const std::filesystem::path& path, std::uint32_t mode) override;
  EnvResult<void> make_private_dir(const std::filesystem::path& path, std::uint32_t mode) override;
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
  // SimEnv does not pass ownership changes down to its base: it records them through the simulated
  // chown instead.
  EnvResult<void> set_owner(const std::filesystem::path& path, FileOwner owner) override;
  // A process without root may name itself as `reader`: SimEnv does so with its own effective ids,
  // and that call has to work without a change of user.
  EnvResult<std::string> read_file_as_user(const std::filesystem::path& path, FileOwner reader,
                                           std::size_t max_bytes) override;

  const Clock& wall_clock() override;
  MonotonicTime monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  EnvResult<void> random_bytes(std::span<unsigned char> out) override;

  EnvResult<Child> spawn(const ChildCommand& command, ChildEventHandler on_event) override;
  EnvResult<ToolResult> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const ToolOptions& options) override;
  EnvResult<void> kill_processes_matching(const std::string& pattern) override;
  EnvResult<void> signal_process(int pid, Signal signal) override;
  bool process_exists(int pid) override;
  std::optional<std::string> process_path(int pid) override;
  // A returned value means failure. SimEnv does not forward this call to its base but goes
  // straight to exec_replacing, because its users have no ids on this machine.
  EnvError exec_as_user(std::uint32_t uid, const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;

  EnvResult<std::unique_ptr<UnixListener>> listen_unix(const std::filesystem::path& path) override;
  EnvResult<std::unique_ptr<UnixStream>> connect_unix(const std::filesystem::path& path) override;
  EnvResult<void> probe_tcp(const std::string& ipv4, std::uint16_t port,
                            std::chrono::milliseconds limit) override;
  EnvResult<PeerCredentials> peer_credentials(int socket_fd) override;
  EnvResult<std::uint32_t> console_user() override;
  EnvResult<std::string> user_name(std::uint32_t uid) override;

  // Paths of the real system need no mapping. SimEnv overrides this to move them below its root.
  std::filesystem::path system_path(const std::filesystem::path& absolute) const override { return absolute; }

  // Runs `program` in place of this process with exactly `env`, every
  // descriptor above the standard streams closed on the way; returns only
  // when it failed.
  [[nodiscard]] static EnvError exec_replacing(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::vector<std::string> env);
};

}  // namespace taviscor::platform::internal
