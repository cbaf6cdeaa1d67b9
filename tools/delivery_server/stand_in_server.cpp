#include "stand_in_server.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::tools {

// One accepted socket, plain or TLS.
class StandInServer::Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  long read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return testing::read_socket(fd_, buffer, size);
  }
  bool write(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                               : testing::send_socket(fd_, std::string_view(data).substr(sent));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string head(int status, std::uint64_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace

StandInServer::StandInServer(StandInOptions options) : options_(std::move(options)) {}

StandInServer::~StandInServer() {
  stop();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string StandInServer::base_url() const {
  return std::string(tls_context_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool StandInServer::start() {
  // A TLS write to a peer that has gone must fail, not raise SIGPIPE.
  testing::ignore_broken_pipes();
  if (!options_.tls_certificate_file.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, options_.tls_certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "could not load the TLS certificate or key";
      if (context != nullptr) SSL_CTX_free(context);
      return false;
    }
    tls_context_ = context;
  }
  const auto listening = testing::listen_loopback(options_.port, 64, options_.port != 0);
  if (!listening) {
    error_ = std::strerror(listening.error());
    return false;
  }
  listen_fd_ = listening->fd;
  port_ = listening->port;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void StandInServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) testing::shutdown_socket(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) testing::shutdown_socket(fd);
  }
  stopped_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  if (listen_fd_ >= 0) testing::close_socket(listen_fd_);
  listen_fd_ = -1;
}

void StandInServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::body, status, std::move(body), {}, 0};
}

void StandInServer::redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::redirect, status, {}, location, 0};
}

void StandInServer::stall(const std::string& path, std::string partial, std::uint64_t claimed_length) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{Route::Kind::stall, 200, std::move(partial), {}, claimed_length};
}

std::vector<std::string> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StandInServer::accept_loop() {
  while (!stopping_) {
    const int fd = testing::accept_connection(listen_fd_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      testing::close_socket(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

std::optional<StandInServer::Route> StandInServer::route_for(const std::string& path) const {
  {
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find(path); found != routes_.end()) return found->second;
  }
  if (options_.root.empty() || path.find("..") != std::string::npos) return std::nullopt;
  const std::filesystem::path file = options_.root / std::filesystem::path(path).relative_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  return Route{Route::Kind::body, 200, body.str(), {}, 0};
}

void StandInServer::handle(int fd) {
  {
    Connection connection(fd, static_cast<SSL_CTX*>(tls_context_));
    std::string request;
    char buffer[8192];
    while (connection.ok() && request.find("\r\n\r\n") == std::string::npos && request.size() < (1 << 16)) {
      const long n = connection.read(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string path;
    if (const auto space = request.find(' '); space != std::string::npos) {
      const auto end = request.find(' ', space + 1);
      path = request.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    }
    if (!path.empty()) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
      }
      const auto route = route_for(path);
      if (!route) {
        connection.write(head(404, 9) + "not found");
      } else if (route->kind == Route::Kind::redirect) {
        connection.write(head(route->status, 0, "Location: " + route->location + "\r\n"));
      } else if (route->kind == Route::Kind::stall) {
        connection.write(head(200, route->claimed_length) + route->body);
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [this] { return stopping_.load(); });
      } else {
        connection.write(head(route->status, route->body.size()) + route->body);
      }
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  testing::close_socket(fd);
}

}  // namespace taviscor::tools
