#pragma once

// The one error type of the delivery engine. Its display text is a fixed
// label per kind and never the carried detail, so a caller that shows or
// embeds an error for a user cannot leak a URL, a path or a reader message;
// `diagnostic()` adds the detail for logs.

#include <expected>
#include <string>
#include <string_view>

namespace taviscor::delivery {

// Declaration order is fixed; the values are not stored anywhere.
enum class DeliveryErrorKind {
  Io,                 // the operating system's input/output error
  Json,               // the JSON reader's or writer's error
  TomlDe,             // the TOML reader's error
  TomlSer,            // the TOML writer's error
  Http,               // the HTTP client's error
  InvalidManifest,    // a manifest refused by a check
  InvalidPlan,        // a release plan refused by a check
  ComponentNotFound,  // a component id
  PathNotFound,       // a registry key or a path
  Secret,             // the secret store's failure
  Platform,           // a host operation's failure
};

struct DeliveryError {
  DeliveryErrorKind kind = DeliveryErrorKind::Io;
  std::string detail;

  static DeliveryError io(std::string detail) { return {DeliveryErrorKind::Io, std::move(detail)}; }
  static DeliveryError json(std::string detail) { return {DeliveryErrorKind::Json, std::move(detail)}; }
  static DeliveryError toml_de(std::string detail) { return {DeliveryErrorKind::TomlDe, std::move(detail)}; }
  static DeliveryError toml_ser(std::string detail) {
    return {DeliveryErrorKind::TomlSer, std::move(detail)};
  }
  static DeliveryError http(std::string detail) { return {DeliveryErrorKind::Http, std::move(detail)}; }
  static DeliveryError invalid_manifest(std::string detail) {
    return {DeliveryErrorKind::InvalidManifest, std::move(detail)};
  }
  static DeliveryError invalid_plan(std::string detail) {
    return {DeliveryErrorKind::InvalidPlan, std::move(detail)};
  }
  static DeliveryError component_not_found(std::string id) {
    return {DeliveryErrorKind::ComponentNotFound, std::move(id)};
  }
  static DeliveryError path_not_found(std::string key) {
    return {DeliveryErrorKind::PathNotFound, std::move(key)};
  }
  static DeliveryError secret(std::string detail) { return {DeliveryErrorKind::Secret, std::move(detail)}; }
  static DeliveryError platform(std::string detail) {
    return {DeliveryErrorKind::Platform, std::move(detail)};
  }

  // The fixed label of the kind ("manifest invalid", "path not found", ...).
  [[nodiscard]] std::string_view display() const;
  // The kind's name and the detail, for logs: "PathNotFound: model_root".
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const DeliveryError&, const DeliveryError&) = default;
};

[[nodiscard]] std::string_view kind_name(DeliveryErrorKind kind);
[[nodiscard]] std::string_view kind_label(DeliveryErrorKind kind);

template <class T>
using Result = std::expected<T, DeliveryError>;

}  // namespace taviscor::delivery
