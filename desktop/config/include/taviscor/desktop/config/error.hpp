#pragma once

// The one error type above the libraries: what the shell, the desktop
// subsystems and the pieces they share return when an operation fails. It
// lives with the configuration because that is the one piece below the
// subsystems every one of them may link, and the first to refuse a value
// from outside (the modes' parsers).
//
// `text` is the display text, exactly as the page, the log or the peer gets
// it (command errors reach the page as this text alone). The kind says what
// the caller can do next; it never changes the text.
//
//   [[nodiscard]] config::DesktopResult<config::ProxyMode> read_mode(std::string_view text) {
//     auto mode = config::parse_proxy_mode(text);
//     if (!mode) return std::unexpected(std::move(mode).error());
//     ...
//   }
//
// Propagate with TAVISCOR_RETURN_IF_ERROR / TAVISCOR_ASSIGN_OR_RETURN of
// taviscor/common/result.hpp, as every library does.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "taviscor/common/result.hpp"

namespace taviscor::desktop::config {

// Not stored or sent: the values only fix the order.
enum class DesktopErrorKind : std::uint8_t {
  invalid_input = 0,  // a value from outside refused: a command argument, a wire field, a stored row
  unavailable = 1,    // what the operation needs is not there (a state, the engine, a peer); retry later
  failed = 2,         // the operation ran and failed (the store, a file, the helper, a child process)
};

struct DesktopError {
  DesktopErrorKind kind = DesktopErrorKind::failed;
  std::string text;

  [[nodiscard]] static DesktopError invalid_input(std::string text) {
    return {DesktopErrorKind::invalid_input, std::move(text)};
  }
  [[nodiscard]] static DesktopError unavailable(std::string text) {
    return {DesktopErrorKind::unavailable, std::move(text)};
  }
  [[nodiscard]] static DesktopError failed(std::string text) {
    return {DesktopErrorKind::failed, std::move(text)};
  }

  // The display text.
  [[nodiscard]] const std::string& message() const { return text; }
  friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

template <typename T>
using DesktopResult = std::expected<T, DesktopError>;

}  // namespace taviscor::desktop::config
