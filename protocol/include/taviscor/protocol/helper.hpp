#pragma once

// The privileged helper's wire format, one definition for both programs:
// the desktop application writes `HelperCommand` and reads `HelperResponse`,
// the helper does the reverse. One connection carries one command and one
// reply, each a single JSON value with no length prefix and no line end.
//
//   std::string wire = protocol::encode_command(protocol::HelperCommand{protocol::Ping{}});  // "\"Ping\""
//   auto command = protocol::decode_command(wire);  // an error for anything else than a command

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace taviscor::protocol {

struct BlockQuic {};
struct UnblockQuic {};
struct SetProxy {
  std::string service;
  std::string host;
  std::string port;  // text, such as "8080"
  bool enable = false;
  std::optional<std::string> app_log_dir;
};
struct ReloadNetwork {};
struct KillOrphaned {};
struct InstallCert {
  std::vector<std::uint8_t> certificate;  // the certificate file's bytes
};
struct StartExtensionProxy {
  std::optional<std::string> monitoring_socket_path;
};
struct StopExtensionProxy {};
struct Ping {};
struct ResolveApp {
  std::uint16_t port = 0;
};
struct KillStates {};
struct StoreRendezvousSecret {
  std::string secret;
};

// The one form of a rendezvous secret: 64 lower-case hexadecimal characters
// (32 random bytes), as the desktop application generates it.
inline constexpr std::size_t rendezvous_secret_length = 64;
[[nodiscard]] constexpr bool is_rendezvous_secret(std::string_view text) {
  if (text.size() != rendezvous_secret_length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
struct GetRendezvousSecret {};
struct DeleteRendezvousSecret {};
struct ConfigureNodeCa {
  std::string cert_path;
};
struct RemoveNodeCa {
  std::string cert_path;
};
struct ConfigurePythonCa {
  std::string cert_path;
};
struct RemovePythonCa {
  std::string cert_path;
};
struct RemoveCert {
  std::string text;  // carried, not used by the helper
};
struct GetVersion {};

// The variant index is the wire order: never reorder.
using HelperCommand =
    std::variant<BlockQuic, UnblockQuic, SetProxy, ReloadNetwork, KillOrphaned, InstallCert,
                 StartExtensionProxy, StopExtensionProxy, Ping, ResolveApp, KillStates, StoreRendezvousSecret,
                 GetRendezvousSecret, DeleteRendezvousSecret, ConfigureNodeCa, RemoveNodeCa,
                 ConfigurePythonCa, RemovePythonCa, RemoveCert, GetVersion>;

inline constexpr std::size_t helper_command_count = std::variant_size_v<HelperCommand>;

// The variant's name, as it stands on the wire ("Ping", "SetProxy").
[[nodiscard]] std::string_view command_name(const HelperCommand& command);

// A readable rendering for log lines: the name and the payload values, but
// never the rendezvous secret and only the size of a certificate.
[[nodiscard]] std::string describe_command(const HelperCommand& command);

struct HelperResponse {
  enum class Kind : std::uint8_t { success, error };
  Kind kind = Kind::success;
  std::string text;

  static HelperResponse success(std::string text) { return {Kind::success, std::move(text)}; }
  static HelperResponse error(std::string text) { return {Kind::error, std::move(text)}; }
  bool ok() const { return kind == Kind::success; }
  friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

// Why bytes are not a command or a reply; the message never holds the bytes.
struct DecodeError {
  std::string message;
};

// Compact JSON: unit variants as bare strings, record fields in declaration
// order, absent optional fields as null.
[[nodiscard]] std::string encode_command(const HelperCommand& command);
[[nodiscard]] std::string encode_response(const HelperResponse& response);

// Reads exactly one command or reply; white space around it is allowed,
// anything else after it is an error (the framing below cuts the value out
// of a stream first).
[[nodiscard]] std::expected<HelperCommand, DecodeError> decode_command(std::string_view bytes);
[[nodiscard]] std::expected<HelperResponse, DecodeError> decode_response(std::string_view bytes);

// The largest command or reply either side reads; the largest real command is
// one certificate file, far below this.
inline constexpr std::size_t max_helper_message_bytes = 1024 * 1024;

// Where the first JSON value of a stream ends. Commands and replies are a
// string or an object, so the value ends at its closing quotation mark or
// brace and nothing after it needs to be read.
struct FrameScan {
  enum class State : std::uint8_t { complete, need_more, invalid };
  State state = State::need_more;
  std::size_t end = 0;  // one past the value's last byte when complete
};
[[nodiscard]] FrameScan scan_frame(std::string_view buffered);

}  // namespace taviscor::protocol
