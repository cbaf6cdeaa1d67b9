/*
 * Acts as a browser page towards a server on the loopback address, with blocking calls on the
 * caller's thread. A launch address is first traded for a cookie over plain HTTP; the WebSocket
 * handshake then presents that cookie with a ticket from the caller, and commands travel over the
 * socket as JSON messages matched to their replies by id. A refused launch or a failed command
 * aborts the process.
 */
#include "support/page_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

namespace taviscor::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page socket: %s\n", what.c_str());
  std::abort();
}

// "127.0.0.1:PORT" of "http://127.0.0.1:PORT".
std::string host_of(const std::string& origin) { return origin.substr(origin.find("://") + 3); }
// Searches from the end because the scheme has a colon too; the origin must name its port.
std::string port_of(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

}  // namespace

std::string trade_launch_token(const std::string& origin, const std::string& launch_address) {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::asio::connect(socket, tcp::resolver(ioc).resolve("127.0.0.1", port_of(origin)));
  http::request<http::empty_body> req(http::verb::get, launch_address.substr(origin.size()), 11);
  req.set(http::field::host, host_of(origin));
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  const std::string set_cookie(res[http::field::set_cookie]);
  if (res.result() != http::status::see_other || set_cookie.empty()) fail("the launch address was refused");
  // Keeps the name and value only: "sid=abc; Path=/" becomes "sid=abc".
  return set_cookie.substr(0, set_cookie.find(';'));
}

// `ws` is built on `ioc`, so `ioc` must stay declared first.
struct PageSocket::Impl {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::uint64_t next_id = 0;
};

PageSocket::PageSocket(const std::string& origin, const std::string& cookie, const std::string& ticket)
    : impl_(std::make_unique<Impl>()) {
  boost::asio::connect(impl_->ws.next_layer(),
                       tcp::resolver(impl_->ioc).resolve("127.0.0.1", port_of(origin)));
  // A browser's socket sends each small frame at once; so does this one.
  impl_->ws.next_layer().set_option(tcp::no_delay(true));
  // The decorator edits the upgrade request, so it has to be set before the handshake.
  impl_->ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
    req.set(http::field::cookie, cookie);
    req.set(http::field::origin, origin);
  }));
  impl_->ws.read_message_max(64 << 20);
  impl_->ws.text(true);
  impl_->ws.handshake(host_of(origin), "/__taviscor/ws?ticket=" + ticket);
}

// Defined here, where `Impl` is a complete type.
PageSocket::~PageSocket() = default;

void PageSocket::invoke(const std::string& command, const std::string& args_json) {
  invoke_all({{command, args_json}});
}

// Sends every call before reading any reply, so replies may arrive in any order. Returns once each
// call has succeeded, at once for an empty list.
void PageSocket::invoke_all(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::map<std::uint64_t, const std::string*> pending;
  for (const auto& [command, args_json] : calls) {
    const std::uint64_t id = ++impl_->next_id;
    nlohmann::json message = {
        {"id", id}, {"op", "invoke"}, {"cmd", command}, {"args", nlohmann::json::parse(args_json)}};
    impl_->ws.write(boost::asio::buffer(message.dump()));
    pending.emplace(id, &command);
  }
  while (!pending.empty()) {
    beast::flat_buffer buffer;
    impl_->ws.read(buffer);
    // With exceptions off, malformed text gives a discarded value, which the next check skips
    // along with messages that carry no id.
    const auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number_unsigned()) continue;
    const auto found = pending.find(reply["id"].get<std::uint64_t>());
    if (found == pending.end()) continue;
    if (reply["ok"] != true) fail(*found->second + " failed: " + reply["error"].dump());
    pending.erase(found);
  }
}

}  // namespace taviscor::bench
