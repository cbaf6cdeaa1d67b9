// `sidecar monitor`: the stand-in sidecar (or extension, or helper watchdog)
// as a client of the monitoring socket. Nothing comes back on that socket.
//
//   sidecar monitor [--socket PATH] DESCRIPTION.json|-
//
// The socket defaults to TAVISCOR_MONITORING_SOCKET_PATH. The description is
// an array of entries (or {"messages": [...]}), sent in order on one
// connection:
//   {"msgpack": {...}}        the object as MessagePack, keys in the given order
//   {"json": {...}}           the object as compact JSON text (any JSON value)
//   {"payload_hex": "c1"}     one frame around these bytes
//   {"raw_hex": "0000"}       bytes as they are (a partial or oversized frame)
// An entry may add "then": "reconnect" to close the connection after it and
// open a new one for the next entry (the server ends a connection after some
// faults, such as an entry without "message_id"). Prints one line at the end:
//   {"sent":5,"connections":2}
// and one {"index":i,"error":"..."} line per entry that could not be sent
// (the next entry then opens a new connection). Exit status 0 when every
// entry was sent, 1 otherwise, 2 for bad arguments or a bad description.

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/sidecar/commands.hpp"
#include "taviscor/sidecar/frame_client.hpp"

namespace taviscor::sidecar {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kUsage = "usage: sidecar monitor [--socket PATH] DESCRIPTION.json|-\n";

struct MonitorEntry {
  std::string bytes;  // what is written: a whole frame, or raw bytes
  bool reconnect = false;
};

std::expected<std::string, std::string> hex_bytes(const ordered_json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(std::string(key) + " must be a hex text");
  auto bytes = common::hex_decode(value.get<std::string>());
  if (!bytes) return std::unexpected(std::string(key) + " is not hex");
  return std::move(*bytes);
}

std::expected<std::vector<MonitorEntry>, std::string> read_description(std::string_view text) {
  auto parsed = common::parse_strict_json(text);
  if (!parsed) return std::unexpected("description: " + parsed.error().message);
  // The order of keys matters for MessagePack: read again keeping it.
  ordered_json root = ordered_json::parse(text);
  if (root.is_object() && root.contains("messages")) root = root["messages"];
  if (!root.is_array()) return std::unexpected(std::string("description: an array of entries"));
  std::vector<MonitorEntry> entries;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const ordered_json& entry = root[i];
    const auto fail = [i](const std::string& what) {
      return std::unexpected("entry " + std::to_string(i) + ": " + what);
    };
    if (!entry.is_object()) return fail("an object");
    MonitorEntry out;
    if (auto then = entry.find("then"); then != entry.end()) {
      if (*then != "reconnect") return fail("\"then\" can only be \"reconnect\"");
      out.reconnect = true;
    }
    if (auto packed = entry.find("msgpack"); packed != entry.end()) {
      out.bytes = protocol::encode_frame(protocol::encode_message_value(*packed));
    } else if (auto json = entry.find("json"); json != entry.end()) {
      out.bytes = protocol::encode_frame(json->dump());
    } else if (auto payload = entry.find("payload_hex"); payload != entry.end()) {
      auto bytes = hex_bytes(*payload, "payload_hex");
      if (!bytes) return fail(bytes.error());
      out.bytes = protocol::encode_frame(*bytes);
    } else if (auto raw = entry.find("raw_hex"); raw != entry.end()) {
      auto bytes = hex_bytes(*raw, "raw_hex");
      if (!bytes) return fail(bytes.error());
      out.bytes = std::move(*bytes);
    } else {
      return fail("one of \"msgpack\", \"json\", \"payload_hex\" or \"raw_hex\"");
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

std::expected<std::string, std::string> read_input(const std::string& name, std::istream& in) {
  if (name == "-") return std::string(std::istreambuf_iterator<char>(in), {});
  std::ifstream file(name, std::ios::binary);
  if (!file) return std::unexpected("cannot read " + name);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

int run_monitor(std::span<const std::string> args, CommandIo io) {
  std::string socket;
  std::string description;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (args[i].starts_with("--") || !description.empty()) {
      io.err << kUsage;
      return 2;
    } else {
      description = args[i];
    }
  }
  if (socket.empty()) socket = io.get_env("TAVISCOR_MONITORING_SOCKET_PATH").value_or("");
  if (description.empty() || socket.empty()) {
    io.err << kUsage << "(the socket: --socket or TAVISCOR_MONITORING_SOCKET_PATH)\n";
    return 2;
  }
  auto text = read_input(description, io.in);
  if (!text) {
    io.err << "sidecar monitor: " << text.error() << '\n';
    return 2;
  }
  auto entries = read_description(*text);
  if (!entries) {
    io.err << "sidecar monitor: " << entries.error() << '\n';
    return 2;
  }

  std::optional<FrameClient> client;
  std::size_t sent = 0;
  std::size_t connections = 0;
  bool failed = false;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const MonitorEntry& entry = (*entries)[i];
    if (!client) {
      auto connected = FrameClient::connect(io.env, socket, std::chrono::seconds(30));
      if (!connected) {
        io.out << ordered_json{{"index", i}, {"error", connected.error()}}.dump() << '\n';
        failed = true;
        continue;
      }
      client.emplace(std::move(*connected));
      ++connections;
    }
    if (auto written = client->send_raw(entry.bytes); !written) {
      io.out << ordered_json{{"index", i}, {"error", written.error()}}.dump() << '\n';
      failed = true;
      client.reset();
      continue;
    }
    ++sent;
    if (entry.reconnect) {
      client->close();
      client.reset();
    }
  }
  if (client) client->close();
  io.out << ordered_json{{"sent", sent}, {"connections", connections}}.dump() << '\n';
  return failed ? 1 : 0;
}

}  // namespace taviscor::sidecar
