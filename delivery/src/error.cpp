#include "taviscor/delivery/error.hpp"

namespace taviscor::delivery {

std::string_view kind_label(DeliveryErrorKind kind) {
  switch (kind) {
    case DeliveryErrorKind::Io:
      return "io error";
    case DeliveryErrorKind::Json:
      return "json error";
    case DeliveryErrorKind::TomlDe:
      return "toml deserialize error";
    case DeliveryErrorKind::TomlSer:
      return "toml serialize error";
    case DeliveryErrorKind::Http:
      return "http error";
    case DeliveryErrorKind::InvalidManifest:
      return "manifest invalid";
    case DeliveryErrorKind::InvalidPlan:
      return "release plan invalid";
    case DeliveryErrorKind::ComponentNotFound:
      return "component not found";
    case DeliveryErrorKind::PathNotFound:
      return "path not found";
    case DeliveryErrorKind::Secret:
      return "secret error";
    case DeliveryErrorKind::Platform:
      return "platform error";
  }
  return "io error";
}

std::string_view kind_name(DeliveryErrorKind kind) {
  switch (kind) {
    case DeliveryErrorKind::Io:
      return "Io";
    case DeliveryErrorKind::Json:
      return "Json";
    case DeliveryErrorKind::TomlDe:
      return "TomlDe";
    case DeliveryErrorKind::TomlSer:
      return "TomlSer";
    case DeliveryErrorKind::Http:
      return "Http";
    case DeliveryErrorKind::InvalidManifest:
      return "InvalidManifest";
    case DeliveryErrorKind::InvalidPlan:
      return "InvalidPlan";
    case DeliveryErrorKind::ComponentNotFound:
      return "ComponentNotFound";
    case DeliveryErrorKind::PathNotFound:
      return "PathNotFound";
    case DeliveryErrorKind::Secret:
      return "Secret";
    case DeliveryErrorKind::Platform:
      return "Platform";
  }
  return "Io";
}

std::string_view DeliveryError::display() const { return kind_label(kind); }

std::string DeliveryError::diagnostic() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += detail;
  return out;
}

}  // namespace taviscor::delivery
