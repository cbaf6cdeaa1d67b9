#pragma once

// Crash reporting of the desktop application: which program, area,
// environment and release a report comes from, the handle that starts the
// client and tags it, envelope capture, and the panic hook.
//
// In C++ a panic is an uncaught exception or a call of std::terminate, on
// any thread. The hook logs a "[Panic]" line, sends a fatal event, flushes
// briefly and then calls the terminate handler that was installed before.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "taviscor/observability/crash_client.hpp"
#include "taviscor/observability/error_envelope.hpp"

namespace taviscor::observability {

struct RuntimeContext {
  std::string component;    // "desktop-shell"
  std::string context;      // the area: "startup", "proxy", ...
  std::string environment;  // "prod" unless the logger runs in development mode, then "dev"
  std::string release;      // "taviscor-desktop@0.1.2"
};

RuntimeContext startup_runtime_context(std::string_view area);

// The crash-reporting DSN: TAVISCOR_CRASH_DSN when set and not blank, else
// the one built into the program (empty: no reporting).
std::string builtin_crash_dsn();
// Test hook: replaces the built-in DSN for the rest of the process.
void TEST_set_builtin_crash_dsn(std::string dsn);

// A started (or disabled) crash-reporting client with its context.
// Releasing the handle shuts its client down, waiting at most 2 s for
// pending events. Movable, not copyable.
class Observability {
 public:
  // A blank or missing DSN gives a handle without client, through which
  // nothing is ever sent. Otherwise the client becomes the process-wide one
  // and carries the tags "runtime" and "component".
  [[nodiscard]] static std::expected<Observability, std::string> init(RuntimeContext context,
                                                                      std::optional<std::string_view> dsn);

  // Sends one scrubbed envelope as an event; nothing without a handle.
  static void capture_envelope(const Observability* handle, const ErrorEnvelope& envelope);

  // Installs the panic hook once per process, only when the handle has a
  // client. Returns whether this call installed it.
  static bool install_panic_hook(const Observability& handle, std::string area, std::string code);

  Observability(Observability&&) noexcept = default;
  // Releases the client held before, as the destructor does.
  Observability& operator=(Observability&& other) noexcept;
  ~Observability();

  const RuntimeContext& context() const { return context_; }
  bool has_client() const { return client_ != nullptr; }
  // Waits at most `timeout` for pending events of the process-wide client.
  static bool flush(std::chrono::milliseconds timeout);

 private:
  Observability(RuntimeContext context, std::shared_ptr<CrashClient> client)
      : context_(std::move(context)), client_(std::move(client)) {}
  RuntimeContext context_;
  std::shared_ptr<CrashClient> client_;
};

// `Observability::init` of `startup_runtime_context(area)` with the
// built-in DSN, or nothing when that start fails.
std::optional<Observability> init_desktop_component_observability(std::string_view area);

// Reports `message` as the panic hook reports a panic (the "[Panic]" line and
// a fatal event, flushed for at most 2 s) without ending the process: for a
// failure the caller ends the process on itself, such as a failed setup
// step. Nothing is sent while no hook is installed.
void report_as_panic(std::string_view message, std::source_location where = std::source_location::current());

// Whether the panic hook is installed in this process (a client was
// started); without it `report_as_panic` sends and logs nothing.
[[nodiscard]] bool panic_hook_installed();

// Ends the process as a panic with a text and its source location: the
// panic hook (when installed) reports both.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace taviscor::observability
