#pragma once

// An error value of the system's frameworks: its domain, code and the
// user-facing message.

#include <cstdint>
#include <string>

namespace taviscor::platform {

struct FrameworkError {
  std::string domain;
  std::int64_t code = 0;
  std::string localized_description;  // the user-facing message

  // The whole value as printing it gives it:
  // Error Domain=D Code=N "text" UserInfo={NSLocalizedDescription=text}
  [[nodiscard]] std::string description() const;

  friend bool operator==(const FrameworkError&, const FrameworkError&) = default;
};

}  // namespace taviscor::platform
