#include "client_support.hpp"

#include "taviscor/common/strict_json.hpp"

namespace taviscor::desktop::telemetry {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kFileMode = 0600;

// The parser's position only: a reply or file may hold a device token.
std::string parse_error_text(const common::JsonError& error) { return error.message; }

}  // namespace

std::string io_text(const platform::EnvError& error) {
  return error.detail.empty() ? platform::errno_text(error.code) : error.detail;
}

std::string dump_compact(const ordered_json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

TelemetryTransportError network_unavailable() { return {}; }
TelemetryTransportError invalid_response() {
  return {.kind = TelemetryTransportError::Kind::InvalidResponse};
}

TelemetryTransportError worker_rejected(const HttpReply& reply) {
  TelemetryTransportError error{.kind = TelemetryTransportError::Kind::WorkerRejected,
                                .status = static_cast<std::uint16_t>(reply.status)};
  if (!reply.body_complete) return error;
  auto parsed = common::parse_strict_json(reply.body, {.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return error;
  const FieldReader read{*parsed, "TelemetryWorkerErrorBody"};
  auto code = read.optional_text("code");
  auto reason = read.optional_text("reason");
  if (!code || !reason) return error;
  error.code = std::move(*code);
  error.reason = std::move(*reason);
  return error;
}

std::optional<json> parse_reply_object(const HttpReply& reply) {
  if (!reply.body_complete) return std::nullopt;
  auto parsed = common::parse_strict_json(reply.body, {.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::optional<json>, std::string> load_json_file(platform::Env& env, const fs::path& path,
                                                               const std::string& read_prefix,
                                                               const std::string& parse_prefix) {
  if (!env.exists(path)) return std::optional<json>();
  auto text = env.read_file(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<json>();
    return std::unexpected(read_prefix + io_text(text.error()));
  }
  auto parsed = common::parse_strict_json(*text);
  if (!parsed) return std::unexpected(parse_prefix + parse_error_text(parsed.error()));
  return std::optional<json>(std::move(*parsed));
}

std::expected<void, std::string> save_private_file(platform::Env& env, const fs::path& path,
                                                   const std::string& text, const std::string& dir_prefix,
                                                   const std::string& write_prefix) {
  if (path.has_parent_path()) {
    if (auto made = env.make_dirs(path.parent_path()); !made)
      return std::unexpected(dir_prefix + io_text(made.error()));
  }
  if (auto written = env.write_file_atomic(path, text, kFileMode); !written) {
    return std::unexpected(write_prefix + io_text(written.error()));
  }
  return {};
}

}  // namespace taviscor::desktop::telemetry
