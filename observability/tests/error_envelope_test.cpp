#include "taviscor/observability/error_envelope.hpp"

#include <gtest/gtest.h>

namespace taviscor::observability {
namespace {

using nlohmann::json;

TEST(ErrorEnvelope, ScrubRedactsSensitiveKeysAtAnyDepth) {
  ErrorEnvelope envelope = ErrorEnvelope::make("a.b", "Failed", false, true, "proxy");
  envelope.details = json::parse(R"({
    "headers": {"Authorization": "Bearer abc", "Accept": "text/plain"},
    "items": [{"prompt": "my secret plan", "n": 1}],
    "token": 12,
    "list": ["password", "kept"],
    "detail": "plain text"
  })");
  const ErrorEnvelope clean = envelope.scrubbed();
  EXPECT_EQ(*clean.details, json::parse(R"({
    "headers": {"Authorization": "[redacted]", "Accept": "text/plain"},
    "items": [{"prompt": "[redacted]", "n": 1}],
    "token": "[redacted]",
    "list": ["password", "kept"],
    "detail": "plain text"
  })"));
  EXPECT_EQ(clean.code, "a.b");
  EXPECT_EQ(*envelope.details->find("token"), 12) << "the original is untouched";
}

TEST(ErrorEnvelope, SensitiveKeyNames) {
  const std::pair<const char*, bool> rows[] = {
      {"Authorization", true},
      {"api_key", true},
      {"API-Key", true},
      {"access_token", true},
      {"Set-Cookie", true},
      {"request_body", true},
      {"response-body", true},
      {"jwt", true},
      {"refreshToken", true},
      {"client_secret", true},
      {"PASSWORD", true},
      // Beyond the fixed names: close relatives that carry credentials too.
      {"x-api-key", true},
      {"session", true},
      {"session_id", true},
      {"bearer", true},
      {"private_key", true},
      {"credentials", true},
      {"passwd", true},
      {"system_prompt", true},
      // Ordinary keys.
      {"auth", false},
      {"detail", false},
      {"code", false},
      {"Accept", false},
      {"host", false},
  };
  for (const auto& [key, sensitive] : rows) {
    SCOPED_TRACE(key);
    EXPECT_EQ(is_sensitive_key(key), sensitive);
  }
}

TEST(ErrorEnvelope, ScalarDetailsStayUnchanged) {
  EXPECT_EQ(scrub_details(json("token=abc")), json("token=abc"));
  EXPECT_EQ(scrub_details(json(7)), json(7));
}

TEST(ErrorEnvelope, Builders) {
  const ErrorEnvelope startup =
      build_startup_error("delivery_bootstrap", "desktop.startup.delivery_bootstrap_failed",
                          "Failed to start delivery bootstrap", "offline");
  EXPECT_EQ(startup.context, "delivery_bootstrap");
  EXPECT_EQ(startup.component, "desktop-shell");
  EXPECT_EQ(startup.error_class, ErrorClass::operational);
  EXPECT_FALSE(startup.retryable);
  EXPECT_TRUE(startup.is_user_visible);
  EXPECT_EQ(*startup.details, json({{"detail", "offline"}}));
  EXPECT_EQ(build_startup_error("c", "m", "d").context, "startup");

  const ErrorEnvelope runtime =
      build_runtime_error("proxy.sidecar_ready_timeout", "Sidecar not ready", "40 s", true);
  EXPECT_EQ(runtime.context, "proxy");
  EXPECT_TRUE(runtime.retryable);
  EXPECT_TRUE(runtime.is_user_visible);
  EXPECT_FALSE(ErrorEnvelope::make("c", "m", false, false, "x").details.has_value());
}

TEST(ErrorEnvelope, ClassTexts) {
  EXPECT_EQ(error_class_text(ErrorClass::user_facing), "user_facing");
  EXPECT_EQ(error_class_text(ErrorClass::operational), "operational");
  EXPECT_EQ(error_class_text(ErrorClass::programmer), "programmer");
  EXPECT_EQ(error_class_text(ErrorClass::security_relevant), "security_relevant");
  EXPECT_EQ(static_cast<int>(ErrorClass::security_relevant), 3);
}

}  // namespace
}  // namespace taviscor::observability
