// signin_service: a stand-in for an organisation's sign-in service, for
// development runs and tests of enterprise enrollment.
//
//   signin_service --session-secret S [--port N] [--email E] [--password P]
//
// Listens on 127.0.0.1 (0, the default, picks a port), prints "listening
// PORT" on its first line, and serves one test account (E, by default
// "tester@taviscor.test", with the password P, by default
// "taviscor-test") that belongs to two organisations. Its session tokens
// carry the chosen organisation and are signed with S; the stand-in
// register endpoint (telemetry_service --session-secret S) accepts them.
//
// JSON requests and replies; the client token of a sign-in is the bearer
// credential of every call after it:
//
//   POST /v1/client/sign_in {"identifier", "password"}
//        -> {"client_token", "user": {"id", "email", "name"}}; 422 {"error":
//        "invalid_credentials"}
//   GET  /v1/client -> {"signed_in", "user", "active_organization_id"}
//   GET  /v1/client/organizations -> {"organizations": [{"id", "name"}]}
//   POST /v1/client/active_organization {"organization_id"} (null: none)
//        -> {"active_organization_id"}; 404 {"error": "unknown_organization"}
//   POST /v1/client/session_token -> {"session_token", "organization_id"}:
//        a fresh session token for the active organisation
//   POST /v1/client/sign_out -> {}: the client token is spent
//
// A call without a live client token gets 401 {"error": "signed_out"}.
// Pages on loopback origins may call it across origins (CORS). One
// connection at a time. Stops on SIGTERM or SIGINT.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_request.hpp"
#include "session_token.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace {

using nlohmann::json;
using taviscor::tools::header_value;

struct Organization {
  std::string id;
  std::string name;
};
const Organization kOrganizations[] = {{"org_acme_test", "Acme Test Org"},
                                       {"org_globex_test", "Globex Test Org"}};
constexpr const char* kUserId = "user_test_1";

struct Client {
  std::optional<std::string> active_org;
};

// Only pages served from this machine may call across origins.
bool loopback_origin(const std::string& origin) {
  return origin.rfind("http://127.0.0.1:", 0) == 0 || origin.rfind("http://localhost:", 0) == 0;
}

void reply(int fd, int status, const json& body, const std::string& origin) {
  const std::string text = status == 204 ? std::string() : body.dump();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
  if (loopback_origin(origin)) {
    head += "Access-Control-Allow-Origin: " + origin +
            "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type\r\nAccess-Control-Max-Age: 600\r\n"
            "Vary: Origin\r\n";
  }
  head += "Cache-Control: no-store\r\nContent-Length: " + std::to_string(text.size()) +
          "\r\nConnection: close\r\n\r\n";
  taviscor::testing::write_socket(fd, head + text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret;
  std::string email = "tester@taviscor.test";
  std::string password = "taviscor-test";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--session-secret")
      secret = argv[i + 1];
    else if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--email")
      email = argv[i + 1];
    else if (flag == "--password")
      password = argv[i + 1];
  }
  if (secret.empty()) {
    std::fprintf(stderr, "usage: signin_service --session-secret S [--port N] [--email E] [--password P]\n");
    return 2;
  }
  taviscor::testing::ignore_broken_pipes();
  const auto listening = taviscor::testing::listen_loopback(port, 16, true);
  if (!listening) {
    std::fprintf(stderr, "signin_service: bind: %s\n", std::strerror(listening.error()));
    return 1;
  }
  std::printf("listening %d\n", listening->port);
  std::fflush(stdout);

  std::map<std::string, Client> clients;  // by client token
  for (;;) {
    const int fd = taviscor::testing::accept_connection(listening->fd);
    if (fd < 0) continue;
    std::string head;
    std::string body;
    if (!taviscor::tools::read_request(fd, head, body)) {
      taviscor::testing::close_socket(fd);
      continue;
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    const std::string method = request_line.substr(0, first_space);
    const std::string path = request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string origin = header_value(head, "Origin");
    const json parsed = json::parse(body.empty() ? "{}" : body, nullptr, false);
    const std::string auth = header_value(head, "Authorization");
    const std::string bearer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    const auto client = clients.find(bearer);
    const bool signed_in = !bearer.empty() && client != clients.end();
    const json user{{"id", kUserId}, {"email", email}, {"name", "Test User"}};

    if (method == "OPTIONS") {
      reply(fd, 204, nullptr, origin);
    } else if (method == "POST" && path == "/v1/client/sign_in") {
      if (parsed.is_object() && parsed.value("identifier", std::string()) == email &&
          parsed.value("password", std::string()) == password) {
        const std::string token = "client_" + taviscor::tools::random_hex(24);
        clients[token] = Client{};
        reply(fd, 200, {{"client_token", token}, {"user", user}}, origin);
      } else {
        reply(fd, 422, {{"error", "invalid_credentials"}}, origin);
      }
    } else if (!signed_in) {
      reply(fd, 401, {{"error", "signed_out"}}, origin);
    } else if (method == "GET" && path == "/v1/client") {
      const auto& active = client->second.active_org;
      reply(
          fd, 200,
          {{"signed_in", true}, {"user", user}, {"active_organization_id", active ? json(*active) : json()}},
          origin);
    } else if (method == "GET" && path == "/v1/client/organizations") {
      json list = json::array();
      for (const auto& org : kOrganizations) list.push_back({{"id", org.id}, {"name", org.name}});
      reply(fd, 200, {{"organizations", list}}, origin);
    } else if (method == "POST" && path == "/v1/client/active_organization" && parsed.is_object()) {
      const json wanted = parsed.value("organization_id", json());
      if (wanted.is_null()) {
        client->second.active_org.reset();
        reply(fd, 200, {{"active_organization_id", nullptr}}, origin);
      } else if (wanted.is_string() && std::any_of(std::begin(kOrganizations), std::end(kOrganizations),
                                                   [&](const Organization& o) { return o.id == wanted; })) {
        client->second.active_org = wanted.get<std::string>();
        reply(fd, 200, {{"active_organization_id", wanted}}, origin);
      } else {
        reply(fd, 404, {{"error", "unknown_organization"}}, origin);
      }
    } else if (method == "POST" && path == "/v1/client/session_token") {
      const auto& active = client->second.active_org;
      const std::string token =
          taviscor::tools::make_session_token(secret, {.user_id = kUserId, .org_id = active.value_or("")});
      reply(fd, 200, {{"session_token", token}, {"organization_id", active ? json(*active) : json()}},
            origin);
    } else if (method == "POST" && path == "/v1/client/sign_out") {
      clients.erase(client);
      reply(fd, 200, json::object(), origin);
    } else {
      reply(fd, 404, {{"error", "not_found"}}, origin);
    }
    taviscor::testing::close_socket(fd);
  }
}
