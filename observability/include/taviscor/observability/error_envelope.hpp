#pragma once

// ErrorEnvelope: the structured record of a failure worth more than a log
// line. It is logged as one "[Startup]" or "[Runtime]" line and sent to crash
// reporting after its details are scrubbed of credentials and content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taviscor::observability {

class Observability;

// Stored and sent as these values and texts.
enum class ErrorClass : std::uint8_t {
  user_facing = 0,
  operational = 1,
  programmer = 2,
  security_relevant = 3,
};

std::string_view error_class_text(ErrorClass value);

struct ErrorEnvelope {
  std::string code;       // dotted lower case, e.g. "desktop.startup.store_migrate_failed"
  std::string message;    // one short English sentence, no final full stop
  std::string component;  // "desktop-shell"
  std::string context;    // the area: "startup", "proxy", "enrollment", ...
  std::optional<nlohmann::json> details;
  ErrorClass error_class = ErrorClass::operational;
  bool retryable = false;
  bool is_user_visible = false;

  // Component "desktop-shell", class operational, no details.
  static ErrorEnvelope make(std::string code, std::string message, bool retryable, bool is_user_visible,
                            std::string context);

  // A copy whose details have the values of sensitive keys replaced by
  // "[redacted]", at any depth of objects and arrays.
  ErrorEnvelope scrubbed() const;
};

// True when an object key names a value that must never leave the machine:
// credentials, cookies, sessions, tokens, keys, prompts and bodies.
bool is_sensitive_key(std::string_view key);

// Scrubs one JSON value by the rules of `ErrorEnvelope::scrubbed`.
nlohmann::json scrub_details(const nlohmann::json& value);

// Start-up failure: retryable false, user visible, details {"detail": detail}.
ErrorEnvelope build_startup_error(std::string context, std::string code, std::string message,
                                  std::string detail);
// The same with the context "startup".
ErrorEnvelope build_startup_error(std::string code, std::string message, std::string detail);

// Runtime failure of the proxy area: context "proxy", user visible,
// details {"detail": detail}.
ErrorEnvelope build_runtime_error(std::string code, std::string message, std::string detail, bool retryable);

// Logs "[Startup][code] message" at ERROR, captures the envelope on `handle`
// (nothing is sent without one) and then flushes for at most 2 s.
void report_startup_failure(const Observability* handle, const ErrorEnvelope& envelope);

// Logs "[Runtime][code] message" at ERROR, starts crash reporting for
// `context_name`, captures the envelope and shuts that client down again
// (at most 2 s).
void report_runtime_failure(std::string_view context_name, const ErrorEnvelope& envelope);

}  // namespace taviscor::observability
