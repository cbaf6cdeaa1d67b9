#pragma once

// A stand-in for the content-delivery endpoint: an HTTP/1.1 server on
// 127.0.0.1 (an ephemeral port) that serves registered bodies and the files
// of a folder, and can redirect, answer with a status, or stall mid-body.
// Optionally speaks TLS with a certificate and key given as PEM files.
// One thread per connection; every response closes its connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace taviscor::tools {

struct StandInOptions {
  std::string tls_certificate_file;  // both set: https
  std::string tls_key_file;
  std::filesystem::path root;  // files served below "/" when no route matches; empty: none
  std::uint16_t port = 0;      // 0: an ephemeral port
};

class StandInServer {
 public:
  explicit StandInServer(StandInOptions options = {});
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Binds and starts accepting; returns false (with `error()`) on failure.
  bool start();
  void stop();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  [[nodiscard]] std::string base_url() const;

  void serve(const std::string& path, std::string body, int status = 200);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Sends the head with a Content-Length of `claimed_length`, then `partial`,
  // then nothing more until the server stops.
  void stall(const std::string& path, std::string partial, std::uint64_t claimed_length);

  // Request paths received so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Route {
    enum class Kind { body, redirect, stall } kind = Kind::body;
    int status = 200;
    std::string body;
    std::string location;
    std::uint64_t claimed_length = 0;
  };
  class Connection;

  void accept_loop();
  void handle(int fd);
  std::optional<Route> route_for(const std::string& path) const;

  StandInOptions options_;
  void* tls_context_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace taviscor::tools
