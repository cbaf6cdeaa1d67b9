// crash_sink: a stand-in for the crash-reporting service's ingest endpoint.
//
//   crash_sink --out FILE [--port N] [--status CODE]
//
// Listens on 127.0.0.1 (port 0 picks one), prints "listening PORT" on its
// first line, and appends one JSON line per received request to FILE:
// {"method", "path", "auth", "content_type", "body"}. It answers every
// request with CODE (200 by default). Stops on SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../stand_in_http/http_request.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace {

using taviscor::tools::header_value;
using taviscor::tools::kMaxRequest;
using taviscor::tools::lower;
using taviscor::tools::read_request;

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  int port = 0;
  int status = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--out")
      out_path = argv[i + 1];
    else if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--status")
      status = std::atoi(argv[i + 1]);
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "usage: crash_sink --out FILE [--port N] [--status CODE]\n");
    return 2;
  }
  taviscor::testing::ignore_broken_pipes();
  const auto listening = taviscor::testing::listen_loopback(port, 16, true);
  if (!listening) {
    std::fprintf(stderr, "crash_sink: bind: %s\n", std::strerror(listening.error()));
    return 1;
  }
  const int listener = listening->fd;
  std::printf("listening %d\n", listening->port);
  std::fflush(stdout);

  for (;;) {
    const int client = taviscor::testing::accept_connection(listener);
    if (client < 0) continue;
    std::string head;
    std::string body;
    if (read_request(client, head, body)) {
      const auto line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto first_space = request_line.find(' ');
      const auto second_space = request_line.find(' ', first_space + 1);
      nlohmann::json record{
          {"method", request_line.substr(0, first_space)},
          {"path", request_line.substr(first_space + 1, second_space - first_space - 1)},
          {"auth", header_value(head, "X-Sentry-Auth")},
          {"content_type", header_value(head, "Content-Type")},
          {"body", body},
      };
      {
        std::ofstream out(out_path, std::ios::app);
        out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      }
      const std::string reply_body = R"({"id":"00000000000000000000000000000000"})";
      const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                " OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" +
                                reply_body;
      taviscor::testing::write_socket(client, reply);
    }
    taviscor::testing::close_socket(client);
  }
}
