#pragma once

// A page's side of the page host, as the bridge script speaks it, for
// benchmarks: trades the launch token for the session cookie, opens a
// window's socket with its ticket and sends invokes. Beast stays in its own
// translation unit (Boost's Asio and the standalone Asio of the rest cannot
// share one).

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace taviscor::bench {

// GETs the launch address of `origin` ("http://127.0.0.1:PORT"); the session
// cookie ("name=value"). Aborts the program on a refusal.
[[nodiscard]] std::string trade_launch_token(const std::string& origin, const std::string& launch_address);

class PageSocket {
 public:
  PageSocket(const std::string& origin, const std::string& cookie, const std::string& ticket);
  ~PageSocket();
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;

  // Sends one invoke of `command` with the JSON text `args` and waits for
  // its answer (events are skipped). Aborts the program when it fails.
  void invoke(const std::string& command, const std::string& args_json);

  // Sends every invoke of `calls` (command, JSON arguments) at once, as a
  // page that reads several views together does, and waits for all their
  // answers. Aborts the program when one fails.
  void invoke_all(const std::vector<std::pair<std::string, std::string>>& calls);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taviscor::bench
