// telemetry_service: a stand-in for the telemetry and registration service.
//
//   telemetry_service --out FILE [--port N] [--session-secret S]
//
// Listens on 127.0.0.1 (port 8787 is the development base; 0 picks one),
// prints "listening PORT" on its first line, and appends one JSON line per
// received request to FILE: {"path", "auth", "content_type", "body"}.
//
//   POST /register   {"device_id", "edition_code"} -> {"tenant_id",
//                    "device_id", "device_token": "token-N"}; with
//                    "Authorization: Bearer T" (enterprise enrollment) T
//                    must be a session token of the stand-in sign-in
//                    service started with the same secret S, with an
//                    organisation chosen: -> {"tenant_id": "tenant_" + org,
//                    "device_id", "device_token": "org-token-N"}, else 401
//                    {"code": "registration_auth_error", "reason"}
//   POST /telemetry  {"events": [...]} with "Authorization: Bearer T" ->
//                    {"accepted": n, "rejected": 0}; a token expired through
//                    /_expire gets 401 {"code": "unauthorized",
//                    "reason": "device_token.expired"}
//   POST /_script    [{"path", "status", "body", "delay_ms", "drop"}, ...]:
//                    answers used once each, in order, by the next requests
//                    to that path (a malformed body, a status, a stall, or
//                    with "drop" true the connection closed without a reply)
//   POST /_expire    {"token": T}
//
// Control requests are not recorded. One connection at a time. Stops on
// SIGTERM or SIGINT.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../stand_in_http/http_request.hpp"
#include "../stand_in_http/session_token.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace {

using taviscor::tools::header_value;
using taviscor::tools::kMaxRequest;
using taviscor::tools::lower;
using taviscor::tools::read_request;

struct Answer {
  int status = 200;
  std::string body;
  int delay_ms = 0;
  bool drop = false;
};

void reply(int fd, const Answer& answer) {
  if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
  if (answer.drop) return;
  const std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) +
      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
      "\r\nConnection: close\r\n\r\n" + answer.body;
  taviscor::testing::write_socket(fd, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  std::string session_secret;
  int port = 8787;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--out")
      out_path = argv[i + 1];
    else if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--session-secret")
      session_secret = argv[i + 1];
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "usage: telemetry_service --out FILE [--port N] [--session-secret S]\n");
    return 2;
  }
  taviscor::testing::ignore_broken_pipes();
  const auto listening = taviscor::testing::listen_loopback(port, 16, true);
  if (!listening) {
    std::fprintf(stderr, "telemetry_service: bind: %s\n", std::strerror(listening.error()));
    return 1;
  }
  const int listener = listening->fd;
  std::printf("listening %d\n", listening->port);
  std::fflush(stdout);

  std::map<std::string, std::deque<Answer>> scripted;
  std::set<std::string> expired;
  int issued = 0;
  for (;;) {
    const int client = taviscor::testing::accept_connection(listener);
    if (client < 0) continue;
    std::string head;
    std::string body;
    if (!read_request(client, head, body)) {
      taviscor::testing::close_socket(client);
      continue;
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    const std::string path = request_line.substr(first_space + 1, second_space - first_space - 1);
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);

    if (path == "/_script" && parsed.is_array()) {
      for (const auto& item : parsed) {
        scripted[item.value("path", std::string("/telemetry"))].push_back(
            {item.value("status", 200), item.value("body", std::string()), item.value("delay_ms", 0),
             item.value("drop", false)});
      }
      reply(client, {200, "{}", 0});
      taviscor::testing::close_socket(client);
      continue;
    }
    if (path == "/_expire" && parsed.is_object()) {
      expired.insert(parsed.value("token", std::string()));
      reply(client, {200, "{}", 0});
      taviscor::testing::close_socket(client);
      continue;
    }

    const std::string auth = header_value(head, "Authorization");
    {
      nlohmann::json record{{"path", path},
                            {"auth", auth},
                            {"content_type", header_value(head, "Content-Type")},
                            {"body", body}};
      std::ofstream out(out_path, std::ios::app);
      out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    if (auto found = scripted.find(path); found != scripted.end() && !found->second.empty()) {
      const Answer answer = found->second.front();
      found->second.pop_front();
      reply(client, answer);
    } else if (path == "/register" && parsed.is_object() && !auth.empty()) {
      // Enterprise enrollment: the session must be one the sign-in service
      // issued, for an organisation.
      const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
      const auto claims = taviscor::tools::verify_session_token(session_secret, token);
      if (!claims || claims->org_id.empty()) {
        reply(client, {401, R"({"code":"registration_auth_error","reason":"session not accepted"})", 0});
      } else {
        nlohmann::json answer{{"tenant_id", "tenant_" + claims->org_id},
                              {"device_id", parsed.value("device_id", std::string())},
                              {"device_token", "org-token-" + std::to_string(++issued)}};
        reply(client, {200, answer.dump(), 0});
      }
    } else if (path == "/register" && parsed.is_object()) {
      nlohmann::json answer{{"tenant_id", "tenant-1"},
                            {"device_id", parsed.value("device_id", std::string())},
                            {"device_token", "token-" + std::to_string(++issued)}};
      reply(client, {200, answer.dump(), 0});
    } else if (path == "/telemetry" && parsed.is_object() && parsed.contains("events")) {
      const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
      if (expired.count(token) != 0) {
        reply(client, {401, R"({"code":"unauthorized","reason":"device_token.expired"})", 0});
      } else {
        reply(client,
              {200, nlohmann::json{{"accepted", parsed["events"].size()}, {"rejected", 0}}.dump(), 0});
      }
    } else {
      reply(client, {400, R"({"code":"bad_request","reason":"malformed request"})", 0});
    }
    taviscor::testing::close_socket(client);
  }
}
