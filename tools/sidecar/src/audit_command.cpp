// `sidecar audit`: the stand-in sidecar as a client of the audit socket.
//
//   sidecar audit [--socket PATH] [--connections N] [--pipeline] [--timeout-ms MS] DESCRIPTION.json|-
//
// The socket defaults to TAVISCOR_AUDIT_SOCKET_PATH and the rendezvous
// secret comes from RENDEZVOUS_SECRET, as for the real sidecar (no secret:
// plain base64 content). Entries are spread over the connections in turn,
// each connection in a thread of its own. Prints one line per entry:
//   {"index":0,"connection":0,"reply":{...keys in wire order...},"translated_text":null}
//   {"index":1,"connection":0,"closed":true}       the server closed without a reply
//   {"index":2,"connection":0,"ended":true}        "then": "close": we closed after sending
//   {"index":3,"connection":0,"error":"..."}
// After a closed connection the next entry of that lane opens a new one.
// Exit status 0 when every entry got a reply or a close, 1 otherwise, 2 for
// bad arguments.

#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "taviscor/sidecar/audit_exchange.hpp"
#include "taviscor/sidecar/commands.hpp"
#include "taviscor/sidecar/frame_client.hpp"

namespace taviscor::sidecar {
namespace {

constexpr std::string_view kUsage =
    "usage: sidecar audit [--socket PATH] [--connections N] [--pipeline] [--timeout-ms MS] "
    "DESCRIPTION.json|-\n";

struct AuditOptions {
  std::string socket;
  std::string description;
  int connections = 1;
  bool pipeline = false;
  std::chrono::milliseconds timeout{60'000};  // longer than the decision pop-up's 25 s
};

std::optional<int> positive_number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::expected<AuditOptions, std::string> parse_options(std::span<const std::string> args,
                                                       const CommandIo& io) {
  AuditOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--socket") {
      auto v = value();
      if (!v) return std::unexpected("--socket needs a path");
      options.socket = *v;
    } else if (arg == "--connections" || arg == "--timeout-ms") {
      auto v = value();
      auto n = v ? positive_number(*v) : std::nullopt;
      if (!n) return std::unexpected(arg + " needs a positive number");
      if (arg == "--connections")
        options.connections = *n;
      else
        options.timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--pipeline") {
      options.pipeline = true;
    } else if (arg.starts_with("--")) {
      return std::unexpected("unknown option " + arg);
    } else if (options.description.empty()) {
      options.description = arg;
    } else {
      return std::unexpected(std::string("one description only"));
    }
  }
  if (options.description.empty()) return std::unexpected(std::string("no description given"));
  if (options.socket.empty()) options.socket = io.get_env("TAVISCOR_AUDIT_SOCKET_PATH").value_or("");
  if (options.socket.empty())
    return std::unexpected(std::string("no socket: give --socket or TAVISCOR_AUDIT_SOCKET_PATH"));
  return options;
}

// One lane: its entries over one connection at a time, in order.
class Lane {
 public:
  Lane(int number, const AuditOptions& options, const CommandIo& io,
       const std::optional<protocol::PayloadKey>& key, std::mutex& print_mutex)
      : number_(number), options_(options), io_(io), key_(key), print_mutex_(print_mutex) {}

  bool run(const std::vector<std::pair<std::size_t, const AuditEntry*>>& entries) {
    bool ok = true;
    if (options_.pipeline) {
      if (!connected()) return fail_all(entries);
      for (const auto& [index, entry] : entries) {
        if (auto sent = send(*entry); !sent) return print_error(index, sent.error()), false;
      }
      for (const auto& [index, entry] : entries) ok = receive(index) && ok;
      return ok;
    }
    for (const auto& [index, entry] : entries) {
      if (!connected()) {
        print_error(index, connect_error_);
        ok = false;
        continue;
      }
      if (auto sent = send(*entry); !sent) {
        // A server that refuses the connection may close it before our
        // frame is written: that is its answer, not a failure here.
        const bool closed = client_->closed_by_peer();
        client_.reset();
        if (closed) {
          print(index, {{"closed", true}});
        } else {
          print_error(index, sent.error());
          ok = false;
        }
        continue;
      }
      if (entry->close_after) {
        client_->close();
        client_.reset();
        print(index, {{"ended", true}});
        continue;
      }
      ok = receive(index) && ok;
    }
    return ok;
  }

 private:
  bool connected() {
    if (client_) return true;
    auto client = FrameClient::connect(io_.env, options_.socket, options_.timeout);
    if (!client) {
      connect_error_ = client.error();
      return false;
    }
    client_.emplace(std::move(*client));
    return true;
  }

  std::expected<void, std::string> send(const AuditEntry& entry) {
    return entry.kind == AuditEntry::Kind::raw ? client_->send_raw(entry.bytes)
                                               : client_->send_frame(entry.bytes);
  }

  bool receive(std::size_t index) {
    if (!client_) return print_error(index, "not connected"), false;
    auto frame = client_->read_frame();
    if (!frame) {
      client_.reset();
      return print_error(index, frame.error()), false;
    }
    if (!*frame) {
      client_.reset();
      print(index, {{"closed", true}});
      return true;
    }
    auto reply = read_audit_reply(**frame, key_);
    if (!reply) return print_error(index, "bad reply: " + reply.error()), false;
    print(index,
          {{"reply", std::move(reply->fields)},
           {"translated_text", reply->translated_text ? ordered_json(*reply->translated_text) : nullptr}});
    return true;
  }

  bool fail_all(const std::vector<std::pair<std::size_t, const AuditEntry*>>& entries) {
    for (const auto& entry : entries) print_error(entry.first, connect_error_);
    return false;
  }

  void print_error(std::size_t index, const std::string& message) { print(index, {{"error", message}}); }

  void print(std::size_t index, ordered_json fields) {
    ordered_json line = {{"index", index}, {"connection", number_}};
    for (auto& [name, value] : fields.items()) line[name] = std::move(value);
    std::lock_guard lock(print_mutex_);
    io_.out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n'
            << std::flush;
  }

  int number_;
  const AuditOptions& options_;
  const CommandIo& io_;
  const std::optional<protocol::PayloadKey>& key_;
  std::mutex& print_mutex_;
  std::optional<FrameClient> client_;
  std::string connect_error_;
};

std::expected<std::string, std::string> read_description(const AuditOptions& options, const CommandIo& io) {
  if (options.description == "-") {
    return std::string(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
  }
  auto text = io.env.read_file(options.description);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

int run_audit(std::span<const std::string> args, CommandIo io) {
  auto options = parse_options(args, io);
  if (!options) {
    io.err << "sidecar audit: " << options.error() << '\n' << kUsage;
    return 2;
  }
  auto text = read_description(*options, io);
  if (!text) {
    io.err << "sidecar audit: " << text.error() << '\n';
    return 1;
  }
  const auto key = protocol::derive_payload_key(io.get_env("RENDEZVOUS_SECRET").value_or(""));
  NonceSource next_nonce = [&io]() -> std::expected<protocol::EnvelopeNonce, std::string> {
    protocol::EnvelopeNonce nonce{};
    if (auto random = io.env.random_bytes(nonce); !random) return std::unexpected(random.error().message());
    return nonce;
  };
  auto entries = read_audit_description(*text, key, next_nonce);
  if (!entries) {
    io.err << "sidecar audit: " << entries.error() << '\n';
    return 1;
  }

  const int lanes = options->connections;
  std::vector<std::vector<std::pair<std::size_t, const AuditEntry*>>> assigned(
      static_cast<std::size_t>(lanes));
  for (std::size_t i = 0; i < entries->size(); ++i) assigned[i % lanes].emplace_back(i, &(*entries)[i]);

  std::mutex print_mutex;
  std::vector<char> results(static_cast<std::size_t>(lanes), 0);
  {
    std::vector<std::jthread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
      threads.emplace_back([&, lane] {
        Lane runner(lane, *options, io, key, print_mutex);
        results[static_cast<std::size_t>(lane)] =
            runner.run(assigned[static_cast<std::size_t>(lane)]) ? 1 : 0;
      });
    }
  }
  for (char ok : results) {
    if (!ok) return 1;
  }
  return 0;
}

}  // namespace taviscor::sidecar
