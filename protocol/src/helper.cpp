#include "taviscor/protocol/helper.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "taviscor/common/strict_json.hpp"

namespace taviscor::protocol {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, helper_command_count> command_names = {"BlockQuic",
                                                                              "UnblockQuic",
                                                                              "SetProxy",
                                                                              "ReloadNetwork",
                                                                              "KillOrphaned",
                                                                              "InstallCert",
                                                                              "StartExtensionProxy",
                                                                              "StopExtensionProxy",
                                                                              "Ping",
                                                                              "ResolveApp",
                                                                              "KillStates",
                                                                              "StoreRendezvousSecret",
                                                                              "GetRendezvousSecret",
                                                                              "DeleteRendezvousSecret",
                                                                              "ConfigureNodeCa",
                                                                              "RemoveNodeCa",
                                                                              "ConfigurePythonCa",
                                                                              "RemovePythonCa",
                                                                              "RemoveCert",
                                                                              "GetVersion"};

template <class T>
constexpr bool is_unit = std::is_empty_v<T>;

// A JSON string with the standard escapes; non-ASCII text stays as it is.
std::string json_text(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& text) { return text ? json_text(*text) : "null"; }

std::unexpected<DecodeError> fail(std::string message) {
  return std::unexpected(DecodeError{std::move(message)});
}

template <std::size_t I = 0>
std::optional<HelperCommand> unit_by_index(std::size_t index) {
  if constexpr (I < helper_command_count) {
    using T = std::variant_alternative_t<I, HelperCommand>;
    if (index == I) {
      if constexpr (is_unit<T>) return HelperCommand{std::in_place_index<I>};
      return std::nullopt;
    }
    return unit_by_index<I + 1>(index);
  } else {
    return std::nullopt;
  }
}

std::optional<std::size_t> index_of(std::string_view name) {
  for (std::size_t i = 0; i < command_names.size(); ++i) {
    if (command_names[i] == name) return i;
  }
  return std::nullopt;
}

std::expected<std::string, DecodeError> text_of(const json& value, std::string_view what) {
  if (!value.is_string()) return fail(fmt::format("{} must be a string", what));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, DecodeError> optional_text_of(const json* value,
                                                                        std::string_view what) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = text_of(*value, what);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

// Finds the record's fields, given as an object (any order, unknown members
// skipped) or as an array in declaration order. Missing fields stay null.
template <std::size_t N>
std::expected<std::array<const json*, N>, DecodeError> record_fields(
    const json& value, const std::array<std::string_view, N>& names, std::size_t required,
    std::string_view variant) {
  std::array<const json*, N> fields{};
  if (value.is_object()) {
    // Repeated keys were refused by the reader already.
    for (std::size_t i = 0; i < N; ++i) {
      auto found = value.find(std::string(names[i]));
      if (found != value.end()) fields[i] = &*found;
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (fields[i] == nullptr) return fail(fmt::format("{} lacks the field {}", variant, names[i]));
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() != N) return fail(fmt::format("{} as an array must hold {} values", variant, N));
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  return fail(fmt::format("{} must be an object or an array", variant));
}

// The fields of the two record variants, in declaration order.
constexpr std::array<std::string_view, 5> set_proxy_fields = {"service", "host", "port", "enable",
                                                              "app_log_dir"};
constexpr std::array<std::string_view, 1> start_extension_proxy_fields = {"monitoring_socket_path"};

// A member of a record variant's object that is none of its fields: read for
// its syntax only, so that it may be nested to any depth.
bool is_unknown_record_member(std::span<const std::string> path) {
  if (path.size() != 2) return false;
  const auto unknown = [&](const auto& fields) {
    return std::find(fields.begin(), fields.end(), path[1]) == fields.end();
  };
  if (path[0] == command_names[2]) return unknown(set_proxy_fields);
  if (path[0] == command_names[6]) return unknown(start_extension_proxy_fields);
  return false;
}

std::expected<HelperCommand, DecodeError> decode_payload(std::size_t index, const json& value) {
  const std::string_view name = command_names[index];
  switch (index) {
    case 2: {  // SetProxy
      auto fields = record_fields(value, set_proxy_fields, 4, name);
      if (!fields) return std::unexpected(fields.error());
      SetProxy proxy;
      auto service = text_of(*(*fields)[0], "service");
      if (!service) return std::unexpected(service.error());
      auto host = text_of(*(*fields)[1], "host");
      if (!host) return std::unexpected(host.error());
      auto port = text_of(*(*fields)[2], "port");
      if (!port) return std::unexpected(port.error());
      if (!(*fields)[3]->is_boolean()) return fail("enable must be true or false");
      auto log_dir = optional_text_of((*fields)[4], "app_log_dir");
      if (!log_dir) return std::unexpected(log_dir.error());
      proxy.service = std::move(*service);
      proxy.host = std::move(*host);
      proxy.port = std::move(*port);
      proxy.enable = (*fields)[3]->get<bool>();
      proxy.app_log_dir = std::move(*log_dir);
      return HelperCommand{std::move(proxy)};
    }
    case 5: {  // InstallCert
      if (!value.is_array()) return fail("InstallCert must be an array of bytes");
      InstallCert cert;
      cert.certificate.reserve(value.size());
      for (const json& element : value) {
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
          return fail("InstallCert holds a value that is not a byte");
        }
        cert.certificate.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
      }
      return HelperCommand{std::move(cert)};
    }
    case 6: {  // StartExtensionProxy
      auto fields = record_fields(value, start_extension_proxy_fields, 0, name);
      if (!fields) return std::unexpected(fields.error());
      auto path = optional_text_of((*fields)[0], "monitoring_socket_path");
      if (!path) return std::unexpected(path.error());
      return HelperCommand{StartExtensionProxy{std::move(*path)}};
    }
    case 9: {  // ResolveApp
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
        return fail("ResolveApp must be a port from 0 to 65535");
      }
      return HelperCommand{ResolveApp{static_cast<std::uint16_t>(value.get<std::uint64_t>())}};
    }
    default:
      break;
  }
  if (auto unit = unit_by_index(index)) {
    if (!value.is_null()) return fail(fmt::format("{} carries no value", name));
    return *unit;
  }
  // The single-text variants.
  auto text = text_of(value, name);
  if (!text) return std::unexpected(text.error());
  switch (index) {
    case 11:
      return HelperCommand{StoreRendezvousSecret{std::move(*text)}};
    case 14:
      return HelperCommand{ConfigureNodeCa{std::move(*text)}};
    case 15:
      return HelperCommand{RemoveNodeCa{std::move(*text)}};
    case 16:
      return HelperCommand{ConfigurePythonCa{std::move(*text)}};
    case 17:
      return HelperCommand{RemovePythonCa{std::move(*text)}};
    case 18:
      return HelperCommand{RemoveCert{std::move(*text)}};
    default:
      return fail("unknown command");
  }
}

std::expected<json, DecodeError> parse(std::string_view bytes) {
  if (bytes.size() > max_helper_message_bytes) return fail("message larger than 1 MiB");
  auto document = common::parse_strict_json(bytes, {.skip_member = is_unknown_record_member});
  if (!document) return fail(document.error().message);
  return std::move(*document);
}

}  // namespace

std::string_view command_name(const HelperCommand& command) { return command_names[command.index()]; }

std::string describe_command(const HelperCommand& command) {
  const std::string name(command_name(command));
  return std::visit(
      [&](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, SetProxy>) {
          return fmt::format("SetProxy {{ service: {}, host: {}, port: {}, enable: {}, app_log_dir: {} }}",
                             json_text(payload.service), json_text(payload.host), json_text(payload.port),
                             payload.enable, optional_text(payload.app_log_dir));
        } else if constexpr (std::is_same_v<T, InstallCert>) {
          return fmt::format("InstallCert({} bytes)", payload.certificate.size());
        } else if constexpr (std::is_same_v<T, StartExtensionProxy>) {
          return fmt::format("StartExtensionProxy {{ monitoring_socket_path: {} }}",
                             optional_text(payload.monitoring_socket_path));
        } else if constexpr (std::is_same_v<T, ResolveApp>) {
          return fmt::format("ResolveApp({})", payload.port);
        } else if constexpr (std::is_same_v<T, StoreRendezvousSecret>) {
          return "StoreRendezvousSecret(<hidden>)";
        } else if constexpr (std::is_same_v<T, ConfigureNodeCa> || std::is_same_v<T, RemoveNodeCa> ||
                             std::is_same_v<T, ConfigurePythonCa> || std::is_same_v<T, RemovePythonCa>) {
          return fmt::format("{}({})", name, json_text(payload.cert_path));
        } else if constexpr (std::is_same_v<T, RemoveCert>) {
          return fmt::format("RemoveCert({})", json_text(payload.text));
        } else {
          return name;
        }
      },
      command);
}

std::string encode_command(const HelperCommand& command) {
  const std::string key = json_text(command_name(command));
  return std::visit(
      [&](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, SetProxy>) {
          return fmt::format(R"({{{}:{{"service":{},"host":{},"port":{},"enable":{},"app_log_dir":{}}}}})",
                             key, json_text(payload.service), json_text(payload.host),
                             json_text(payload.port), payload.enable ? "true" : "false",
                             optional_text(payload.app_log_dir));
        } else if constexpr (std::is_same_v<T, InstallCert>) {
          std::string out = "{" + key + ":[";
          for (std::size_t i = 0; i < payload.certificate.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(payload.certificate[i]);
          }
          return out + "]}";
        } else if constexpr (std::is_same_v<T, StartExtensionProxy>) {
          return fmt::format(R"({{{}:{{"monitoring_socket_path":{}}}}})", key,
                             optional_text(payload.monitoring_socket_path));
        } else if constexpr (std::is_same_v<T, ResolveApp>) {
          return fmt::format("{{{}:{}}}", key, payload.port);
        } else if constexpr (std::is_same_v<T, StoreRendezvousSecret>) {
          return fmt::format("{{{}:{}}}", key, json_text(payload.secret));
        } else if constexpr (std::is_same_v<T, ConfigureNodeCa> || std::is_same_v<T, RemoveNodeCa> ||
                             std::is_same_v<T, ConfigurePythonCa> || std::is_same_v<T, RemovePythonCa>) {
          return fmt::format("{{{}:{}}}", key, json_text(payload.cert_path));
        } else if constexpr (std::is_same_v<T, RemoveCert>) {
          return fmt::format("{{{}:{}}}", key, json_text(payload.text));
        } else {
          return key;
        }
      },
      command);
}

std::string encode_response(const HelperResponse& response) {
  return fmt::format("{{{}:{}}}", response.ok() ? R"("Success")" : R"("Error")", json_text(response.text));
}

std::expected<HelperCommand, DecodeError> decode_command(std::string_view bytes) {
  auto document = parse(bytes);
  if (!document) return std::unexpected(document.error());
  if (document->is_string()) {
    auto index = index_of(document->get_ref<const std::string&>());
    if (!index) return fail("unknown command");
    if (auto unit = unit_by_index(*index)) return *unit;
    return fail(fmt::format("{} needs a value", command_names[*index]));
  }
  if (!document->is_object() || document->size() != 1)
    return fail("a command is a name or an object of one member");
  const auto member = document->begin();
  auto index = index_of(member.key());
  if (!index) return fail("unknown command");
  return decode_payload(*index, member.value());
}

std::expected<HelperResponse, DecodeError> decode_response(std::string_view bytes) {
  auto document = parse(bytes);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object() || document->size() != 1) return fail("a reply is an object of one member");
  const auto member = document->begin();
  if (!member.value().is_string()) return fail("a reply's text must be a string");
  if (member.key() == "Success") return HelperResponse::success(member.value().get<std::string>());
  if (member.key() == "Error") return HelperResponse::error(member.value().get<std::string>());
  return fail("a reply is Success or Error");
}

FrameScan scan_frame(std::string_view buffered) {
  std::size_t i = 0;
  while (i < buffered.size() &&
         (buffered[i] == ' ' || buffered[i] == '\t' || buffered[i] == '\n' || buffered[i] == '\r')) {
    ++i;
  }
  if (i == buffered.size()) return {FrameScan::State::need_more, 0};
  if (buffered[i] != '"' && buffered[i] != '{') return {FrameScan::State::invalid, 0};
  // Depth counts open objects and arrays; strings are skipped with their
  // escapes, so braces inside them do not count.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (; i < buffered.size(); ++i) {
    const char c = buffered[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return {FrameScan::State::complete, i + 1};
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return {FrameScan::State::invalid, 0};
      if (--depth == 0) return {FrameScan::State::complete, i + 1};
    }
  }
  return {FrameScan::State::need_more, 0};
}

}  // namespace taviscor::protocol
