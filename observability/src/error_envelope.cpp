/*
 * Builds failure records, scrubs their JSON details by key name, and reports them as a log line
 * plus a crash event. The build functions go through `ErrorEnvelope::make` and then attach a
 * single detail text. Both report functions log first and capture second; scrubbing works on a
 * copy inside the capture, so the caller's envelope stays unchanged. A startup failure uses the
 * handle the caller passes, while a runtime failure starts and shuts down a client of its own.
 */
#include "taviscor/observability/error_envelope.hpp"

#include <array>

#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"

namespace taviscor::observability {
namespace {

constexpr std::chrono::milliseconds kStartupFlush{2000};

// Keys are compared after keeping only ASCII letters and digits, lower
// cased. A key is sensitive when it contains one of these fragments: the
// fixed names of credentials and content (jwt, token, cookie, apikey,
// secret, prompt, password, setcookie, accesstoken, requestbody,
// refreshtoken, responsebody, authorization) are all covered, and so are
// close relatives such as "x-api-key", "session_id", "bearer",
// "private_key", "client_credentials" and "passwd".
constexpr std::array<std::string_view, 15> kSensitiveFragments = {
    "jwt",     "token",  "cookie",     "apikey",     "secret",      "prompt",       "password",      "passwd",
    "session", "bearer", "privatekey", "credential", "requestbody", "responsebody", "authorization",
};

// Makes spellings comparable: "X-Api-Key" and "x_api_key" both become "xapikey". Bytes outside
// ASCII letters and digits are dropped.
std::string normalize_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c + 32));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

// Replaces any details the envelope already had.
ErrorEnvelope with_detail(ErrorEnvelope envelope, std::string detail) {
  envelope.details = nlohmann::json{{"detail", std::move(detail)}};
  return envelope;
}

}  // namespace

std::string_view error_class_text(ErrorClass value) {
  switch (value) {
    case ErrorClass::user_facing:
      return "user_facing";
    case ErrorClass::operational:
      return "operational";
    case ErrorClass::programmer:
      return "programmer";
    case ErrorClass::security_relevant:
      return "security_relevant";
  }
  return "operational";
}

// Matches anywhere in the normalized key, so harmless names can match too: "max_tokens" becomes
// "maxtokens", which contains "token". A new fragment must be lower case without separators, or it
// can never match.
bool is_sensitive_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  for (std::string_view fragment : kSensitiveFragments) {
    if (normalized.find(fragment) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json scrub_details(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) {
      // A sensitive key loses its whole value, nested or not: {"a":[{"token":{"b":1}}]} becomes
      // {"a":[{"token":"[redacted]"}]}. Other values are searched further down.
      out[key] = is_sensitive_key(key) ? nlohmann::json("[redacted]") : scrub_details(item);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(scrub_details(item));
    return out;
  }
  // Scalars come back unchanged; the decision rests on the keys above them.
  return value;
}

ErrorEnvelope ErrorEnvelope::make(std::string code, std::string message, bool retryable, bool is_user_visible,
                                  std::string context) {
  return ErrorEnvelope{
      .code = std::move(code),
      .message = std::move(message),
      .component = "desktop-shell",
      .context = std::move(context),
      .details = std::nullopt,
      .error_class = ErrorClass::operational,
      .retryable = retryable,
      .is_user_visible = is_user_visible,
  };
}

ErrorEnvelope ErrorEnvelope::scrubbed() const {
  ErrorEnvelope copy = *this;
  if (copy.details) copy.details = scrub_details(*copy.details);
  return copy;
}

// The two flags passed to `make` are retryable false and user visible true.
ErrorEnvelope build_startup_error(std::string context, std::string code, std::string message,
                                  std::string detail) {
  return with_detail(
      ErrorEnvelope::make(std::move(code), std::move(message), false, true, std::move(context)),
      std::move(detail));
}

ErrorEnvelope build_startup_error(std::string code, std::string message, std::string detail) {
  return build_startup_error("startup", std::move(code), std::move(message), std::move(detail));
}

ErrorEnvelope build_runtime_error(std::string code, std::string message, std::string detail, bool retryable) {
  return with_detail(ErrorEnvelope::make(std::move(code), std::move(message), retryable, true, "proxy"),
                     std::move(detail));
}

// The log line is written with or without a handle. The flush acts on the process-wide client, and
// a null handle skips that wait.
void report_startup_failure(const Observability* handle, const ErrorEnvelope& envelope) {
  log_message(LogLevel::error, false, "[Startup][" + envelope.code + "] " + envelope.message);
  Observability::capture_envelope(handle, envelope);
  if (handle != nullptr) (void)Observability::flush(kStartupFlush);
}

void report_runtime_failure(std::string_view context_name, const ErrorEnvelope& envelope) {
  log_message(LogLevel::error, false, "[Runtime][" + envelope.code + "] " + envelope.message);
  // The new client is process-wide until the handle goes out of scope; a client registered earlier
  // then takes that place again.
  auto handle = init_desktop_component_observability(context_name);
  if (!handle) return;
  // The envelope's context overrides the "component" tag taken from `context_name`: with
  // `context_name` "enrollment" and an envelope from `build_runtime_error`, the event is tagged
  // "proxy".
  Observability::capture_envelope(&*handle, envelope);
  // Releasing the handle shuts its client down, waiting for the event.
}

}  // namespace taviscor::observability
