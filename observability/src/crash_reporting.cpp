/*
 * Links failures to crash clients: it starts a client for a context, turns error envelopes into
 * events, and installs a terminate handler that logs and sends a fatal event. `init` registers the
 * client process-wide; the destructor and move assignment take it out of that list before shutting
 * it down. Envelopes go to the handle's own client, while panics and the static `flush` use
 * whichever client is process-wide at that moment. `install_panic_hook` must have succeeded before
 * a panic or `report_as_panic` is reported, and its data then stays for the rest of the process.
 */
#include "taviscor/observability/crash_reporting.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

#ifndef TAVISCOR_CRASH_DSN
#define TAVISCOR_CRASH_DSN ""
#endif
#ifndef TAVISCOR_APP_VERSION
#define TAVISCOR_APP_VERSION "0.1.2"
#endif

namespace taviscor::observability {
namespace {

constexpr std::chrono::milliseconds kShutdownTimeout{2000};
constexpr std::chrono::milliseconds kPanicFlush{2000};

common::Mutex g_dsn_mutex;
std::string g_builtin_dsn TAVISCOR_GUARDED_BY(g_dsn_mutex) = TAVISCOR_CRASH_DSN;

// `programmer` alone becomes fatal. `security_relevant` shares the level of `operational`, so the
// "error_class" tag is what tells them apart.
CrashLevel level_of(ErrorClass value) {
  switch (value) {
    case ErrorClass::user_facing:
      return CrashLevel::warning;
    case ErrorClass::operational:
      return CrashLevel::error;
    case ErrorClass::programmer:
      return CrashLevel::fatal;
    case ErrorClass::security_relevant:
      return CrashLevel::error;
  }
  return CrashLevel::error;
}

// What the panic hook needs; written once, before the hook is installed.
struct PanicHook {
  std::string component;
  std::string area;
  std::string code;
  std::terminate_handler previous = nullptr;
};
std::atomic<bool> g_hook_installed{false};
// Never freed, because std::terminate can still run while static objects are being destroyed.
PanicHook* g_hook = nullptr;

// Set by `panic` on the panicking thread just before std::terminate.
thread_local std::string t_panic_message;
thread_local std::string t_panic_location;
// Thread-local like the two texts, so panics on two threads cannot mix. The flag, not an empty
// text, tells whether `panic` was called.
thread_local bool t_panic_pending = false;

// A text given to `panic` wins over a current exception, as when `panic` is called inside a catch
// block. Otherwise the exception is rethrown to learn its type: a std::runtime_error yields its
// `what()`, while `throw 42` ends in the fixed text.
std::string current_panic_text() {
  if (t_panic_pending) return t_panic_message;
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& error) {
      return error.what();
    } catch (const std::string& text) {
      return text;
    } catch (const char* text) {
      // Building a std::string from a null pointer is undefined behaviour.
      return text != nullptr ? text : "panic without string payload";
    } catch (...) {
    }
  }
  return "panic without string payload";
}

// The "[Panic]" line and the fatal event, flushed. The hook is installed.
void report_panic_text(const PanicHook& hook, const std::string& text, const std::string& location) {
  // Logged before any network work, so the line does not depend on the delivery.
  log_message(LogLevel::error, false,
              "[Panic] runtime=" + hook.component + " component=" + hook.area + " code=" + hook.code +
                  " message=" + text + " location=" + location);
  if (auto client = process_crash_client()) {
    CrashEvent event{.message = text, .level = CrashLevel::fatal};
    // These replace the client's scope tags of the same names, so the report carries the area
    // given at installation, not that of the client that happens to send it.
    event.tags = {{"runtime", hook.component},
                  {"component", hook.area},
                  {"error_class", "programmer"},
                  {"is_fatal", "true"}};
    event.extras["code"] = hook.code;
    if (location != "<unknown>") event.extras["panic_location"] = location;
    // Sending happens on another thread, so without the flush that follows the process could end
    // before the event leaves.
    client->capture(std::move(event));
    (void)client->flush(kPanicFlush);
  }
}

[[noreturn]] void on_terminate() {
  // A second panic inside the hook goes straight to the previous handler.
  static std::atomic<bool> running{false};
  PanicHook* hook = g_hook;
  if (hook != nullptr && !running.exchange(true)) {
    const std::string text = current_panic_text();
    // Only `panic` records a location; an uncaught exception gets "<unknown>", which is logged but
    // not sent as an extra.
    const std::string location =
        t_panic_pending && !t_panic_location.empty() ? t_panic_location : "<unknown>";
    report_panic_text(*hook, text, location);
  }
  // The earlier handler normally ends the process; the abort covers one that returns, which a
  // terminate handler must not do.
  if (hook != nullptr && hook->previous != nullptr) hook->previous();
  std::abort();
}

}  // namespace

RuntimeContext startup_runtime_context(std::string_view area) {
  // Reads the mode only; the process-wide logger is not configured by this.
  const bool production = build_config("taviscor_desktop").production;
  return RuntimeContext{
      .component = "desktop-shell",
      .context = std::string(area),
      .environment = production ? "prod" : "dev",
      .release = std::string("taviscor-desktop@") + TAVISCOR_APP_VERSION,
  };
}

std::string builtin_crash_dsn() {
  // A development or test run may point reports at another ingest server.
  if (auto from_env = platform::get_env("TAVISCOR_CRASH_DSN"); from_env && !common::trim(*from_env).empty()) {
    // Returned as set, blanks included; `init` trims it.
    return *from_env;
  }
  common::MutexLock lock(g_dsn_mutex);
  return g_builtin_dsn;
}

void TEST_set_builtin_crash_dsn(std::string dsn) {
  common::MutexLock lock(g_dsn_mutex);
  g_builtin_dsn = std::move(dsn);
}

// Each path returns a handle, so a DSN that is blank or does not parse shows up as `has_client()`
// being false, not as an error.
std::expected<Observability, std::string> Observability::init(RuntimeContext context,
                                                              std::optional<std::string_view> dsn) {
  const std::string trimmed = dsn ? common::trim(*dsn) : std::string();
  if (trimmed.empty()) return Observability(std::move(context), nullptr);
  auto client = CrashClient::start(trimmed, CrashClientOptions{
                                                .release = context.release,
                                                .environment = context.environment,
                                                .shutdown_timeout = kShutdownTimeout,
                                            });
  // The built-in DSN is a build setting that parses; a DSN that does not
  // parse gets a handle without client, so reporting stays silent.
  if (!client) return Observability(std::move(context), nullptr);
  (*client)->set_scope_tag("runtime", context.component);
  (*client)->set_scope_tag("component", context.context);
  // Registered after its tags are set, so code that finds it through the process-wide list cannot
  // send an event without them.
  set_process_crash_client(*client);
  return Observability(std::move(context), std::move(*client));
}

// A defaulted assignment would only drop this handle's reference; the process-wide list would
// still own the old client and its thread would keep running.
Observability& Observability::operator=(Observability&& other) noexcept {
  if (this == &other) return *this;
  if (client_) {
    release_process_crash_client(client_.get());
    client_->shutdown(kShutdownTimeout);
  }
  context_ = std::move(other.context_);
  // Leaves `other` without a client, so its destructor shuts nothing down.
  client_ = std::move(other.client_);
  return *this;
}

Observability::~Observability() {
  if (!client_) return;
  // Out of the process-wide list first: no capture may reach a client that
  // is shutting down while another handle's client is still running.
  release_process_crash_client(client_.get());
  // Explicit, because another shared owner may still keep the client object alive.
  client_->shutdown(kShutdownTimeout);
}

bool Observability::flush(std::chrono::milliseconds timeout) {
  auto client = process_crash_client();
  return client ? client->flush(timeout) : true;
}

void Observability::capture_envelope(const Observability* handle, const ErrorEnvelope& envelope) {
  // A handle without client sends nothing, even when another handle's
  // client is the process-wide one.
  if (handle == nullptr || !handle->has_client()) return;
  const std::shared_ptr<CrashClient>& client = handle->client_;
  // Everything below reads the scrubbed copy, so the raw details do not reach the event.
  const ErrorEnvelope clean = envelope.scrubbed();
  CrashEvent event{.message = clean.message, .level = level_of(clean.error_class)};
  // The envelope's component is sent as "runtime" and its context as "component", the same naming
  // as the scope tags set in `init`.
  event.tags = {{"runtime", clean.component},
                {"component", clean.context},
                {"error_class", std::string(error_class_text(clean.error_class))},
                {"retryable", clean.retryable ? "true" : "false"},
                {"is_user_visible", clean.is_user_visible ? "true" : "false"}};
  event.extras["code"] = clean.code;
  if (clean.details) {
    event.extras["context"] = clean.details->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  client->capture(std::move(event));
}

bool Observability::install_panic_hook(const Observability& handle, std::string area, std::string code) {
  // Tested before the flag, so a handle without client does not use up the single installation.
  if (!handle.has_client()) return false;
  if (g_hook_installed.exchange(true)) return false;
  // Filled before `on_terminate` can run. The previous handler must be read before it is replaced,
  // or the hook would call itself.
  g_hook = new PanicHook{.component = handle.context().component,
                         .area = std::move(area),
                         .code = std::move(code),
                         .previous = std::get_terminate()};
  std::set_terminate(&on_terminate);
  return true;
}

std::optional<Observability> init_desktop_component_observability(std::string_view area) {
  const std::string dsn = builtin_crash_dsn();
  auto handle = Observability::init(startup_runtime_context(area), dsn);
  if (!handle) return std::nullopt;
  return std::move(*handle);
}

// The flag is set before `g_hook` is assigned, so the flag alone could be true too early.
bool panic_hook_installed() { return g_hook_installed.load() && g_hook != nullptr; }

// Leaves the thread's panic state and the hook's run-once flag untouched, so a later real panic is
// still reported. The location reads like "main.cpp:42:7".
void report_as_panic(std::string_view message, std::source_location where) {
  if (!g_hook_installed.load() || g_hook == nullptr) return;
  report_panic_text(*g_hook, std::string(message),
                    std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                        std::to_string(where.column()));
}

// Stores text and location for `on_terminate`, which runs on this same thread.
void panic(std::string_view message, std::source_location where) {
  t_panic_message = std::string(message);
  t_panic_location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                     std::to_string(where.column());
  t_panic_pending = true;
  std::terminate();
}

}  // namespace taviscor::observability
