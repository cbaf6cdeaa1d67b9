#pragma once

// Child processes with an explicit environment, line output and kill: what
// the shell plugin gives the application (the proxy sidecar and its kin). The
// program is run directly (no shell), with exactly the given environment.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/platform/webview/types.hpp"

namespace taviscor::platform {

struct ChildCommand {
  std::filesystem::path program;  // run as given; no PATH search
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // "NAME=value": the child's whole environment
  std::optional<std::filesystem::path> cwd;
};

struct ChildEvent {
  enum class Kind { stdout_line, stderr_line, terminated };
  Kind kind = Kind::stdout_line;
  std::string line;              // without its line end
  std::optional<int> exit_code;  // terminated normally
  std::optional<int> signal;     // terminated by a signal
};

// A running (or ended) child. Copies share it. Events are delivered on a
// reader thread of the child, in order, the terminated event last.
class Child {
 public:
  struct State;
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] int pid() const;
  // SIGKILL while the child runs; fails once it has ended.
  [[nodiscard]] webview::Result<void> kill() const;
  // Blocks until the terminated event has been delivered; its exit code
  // (or 128 + signal).
  int wait() const;

 private:
  std::shared_ptr<State> state_;
};

using ChildEventHandler = std::function<void(const ChildEvent&)>;

// Starts `command`; fails when the program cannot be started.
[[nodiscard]] webview::Result<Child> spawn_child(const ChildCommand& command, ChildEventHandler on_event);

// The argv or envp form of `items` for an exec call: a pointer to each item,
// then a null. Valid while `items` lives unchanged.
[[nodiscard]] std::vector<char*> c_strings(std::vector<std::string>& items);

}  // namespace taviscor::platform
