// The loopback page host: Beast input and output, and the HTTP routes. What a
// page's socket says is the page protocol's (page_protocol.cpp); Boost.Beast
// lives in this translation unit only.
#include <utility>  // before Boost.Asio: its headers use std::exchange without it

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "webview/page_host.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "taviscor/common/result.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/platform/descriptors.hpp"
#include "taviscor/platform/env.hpp"
#include "webview/http_helpers.hpp"
#include "webview/page_protocol.hpp"

namespace taviscor::platform::webview {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using json = nlohmann::json;

constexpr std::string_view kCookieName = "taviscor_session";
// Both limits are set on the parser, so an oversized request ends as a read error before any route
// sees it.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// 64 MiB. A file is read whole into memory before it is sent, and a larger one is answered as not
// found.
constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;
// What may wait for a page that does not read; past it the page is dropped
// rather than the application's memory.
constexpr std::size_t kMaxOutboxBytes = 32u << 20;
// How long an upgrade waits for the socket holding its ticket to go, and how
// often it looks.
constexpr auto kTicketHandOver = std::chrono::seconds(2);
// With the two seconds above this allows about a hundred tries before the refusal is sent.
constexpr auto kTicketRetry = std::chrono::milliseconds(20);

// The result points into the request's own storage and must not outlive it.
std::string_view sv(beast::string_view v) { return std::string_view(v.data(), v.size()); }

using ojson = nlohmann::ordered_json;

// The ticket in a window's own address ("...open?ticket=K"), none without one.
std::optional<std::string> ticket_of(const WindowRecord& record) {
  // Takes everything behind the 7 characters of "ticket=", so the ticket must stay the last
  // parameter, as open_address() writes it.
  const std::size_t at = record.address.find("ticket=");
  if (at == std::string::npos) return std::nullopt;
  return record.address.substr(at + 7);
}

class Host;

// One page's socket: carries the page protocol's frames.
class WsSession final : public PageChannel, public std::enable_shared_from_this<WsSession> {
 public:
  // The ticket is already bound to this page by check_upgrade(). From here on the session owns
  // that binding and its destructor gives it back.
  WsSession(Host& host, beast::tcp_stream stream, std::string label, std::string ticket)
      : host_(host), ws_(std::move(stream)), label_(std::move(label)), ticket_(std::move(ticket)) {}
  ~WsSession() override;

  void accept(http::request<http::string_body> req);
  const std::string& label() const { return label_; }
  // Null until the handshake is done.
  PageProtocol* protocol() { return protocol_ ? &*protocol_ : nullptr; }

  // PageChannel
  void send(PageFrame frame) override;
  void close(std::string reason) override;
  bool closed() const override { return closing_; }
  // Cannot go below zero: send() refuses a frame larger than this before it adds the size to
  // outbox_bytes_.
  std::size_t room() const override { return kMaxOutboxBytes - outbox_bytes_; }

 private:
  void read();
  void on_read(beast::error_code ec, std::size_t);
  void write_next();

  // Not owned. Pending handlers in the host's own io_context keep the session alive, and that
  // context is destroyed before the host members the session's destructor uses.
  Host& host_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string label_;
  std::string ticket_;
  std::optional<PageProtocol> protocol_;
  // While writing_ is set, the front frame is the one on the wire. New frames go to the back,
  // which leaves references to the front valid in a deque.
  std::deque<PageFrame> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;
  // Set once by close() and not reset; from then on send() drops frames.
  bool closing_ = false;
};

class HttpSession;

class Host final : public PageSink, public std::enable_shared_from_this<Host> {
 public:
  // The core is held weakly because it owns its sink through a shared_ptr; a strong pointer back
  // would keep both alive for good. Each use must therefore lock it and cope with null.
  Host(std::weak_ptr<AppCore> core, const AppContext& context) : core_(std::move(core)), context_(context) {}
  ~Host() override { stop(); }

  Result<void> start(const PathResolver& paths);

  // PageSink
  void deliver(const std::optional<std::string>& target, const Event& event) override;
  void window_created(const WindowRecord& record) override;
  void window_destroyed(const std::string& label) override;
  std::string open_address(const std::string& ticket) const override {
    return origin_ + "/__taviscor/open?ticket=" + ticket;
  }
  std::string origin() const override { return origin_; }
  void stop() override;

  // For the sessions (io thread).
  http::response<http::string_body> handle(const http::request<http::string_body>& req);
  // Checks an upgrade; the bound window label and ticket, or the refusal.
  struct UpgradeRefusal {
    http::response<http::string_body> response;
    // Tells HttpSession that trying again can help; the other refusals are final.
    bool ticket_held = false;  // the ticket is right but another socket still holds it
  };
  std::expected<std::pair<std::string, std::string>, UpgradeRefusal> check_upgrade(
      const http::request<http::string_body>& req);
  // The list holds weak pointers, so being in it does not keep a closed page's ticket bound.
  void add_session(const std::shared_ptr<WsSession>& s) { sessions_.push_back(s); }
  void remove_session(const WsSession* s) {
    // Removes the given session and, on the same pass, entries whose session is gone already.
    std::erase_if(sessions_, [&](const std::weak_ptr<WsSession>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
  }
  std::shared_ptr<AppCore> core() const { return core_.lock(); }
  std::weak_ptr<AppCore> core_weak() const { return core_; }
  const AppContext& context() const { return context_; }
  net::io_context& ioc() { return ioc_; }

 private:
  void do_accept();
  http::response<http::string_body> respond(const http::request<http::string_body>& req, http::status status,
                                            std::string body,
                                            std::string type = "text/plain; charset=utf-8") const;
  bool authorized(const http::request<http::string_body>& req) const;
  std::optional<std::string> refuse_host_or_origin(const http::request<http::string_body>& req,
                                                   bool need_origin) const;
  std::string page_address(const WindowRecord& record, const std::string& ticket) const;
  http::response<http::string_body> open(const http::request<http::string_body>& req,
                                         const std::map<std::string, std::string>& params);
  http::response<http::string_body> listing(const http::request<http::string_body>& req) const;
  http::response<http::string_body> index_page(const http::request<http::string_body>& req) const;
  http::response<http::string_body> drive(const http::request<http::string_body>& req);
  http::response<http::string_body> serve_file(const http::request<http::string_body>& req,
                                               std::string_view path);
  void write_addresses_file();
  // Whether `token` is the current launch token; if so it is spent and a new
  // one takes its place (the caller rewrites the addresses file).
  bool spend_token(std::string_view token);
  std::string launch_token() const;
  void remove_addresses_file();

  std::weak_ptr<AppCore> core_;
  const AppContext& context_;
  mutable common::Mutex token_mutex_;
  std::string token_
      TAVISCOR_GUARDED_BY(token_mutex_);  // traded once for the cookie, never printed or logged
  // Drawn once in start() and kept for the host's life, so browsers that traded different launch
  // tokens hold the same cookie value.
  std::string cookie_value_;              // the session cookie's value
  std::string origin_;                    // "http://127.0.0.1:PORT"
  std::string host_header_;               // "127.0.0.1:PORT"
  std::optional<std::string> dev_origin_;
  std::string csp_;
  // The policy of the pages that sign a person in (the tray and the
  // dashboard): csp_ with the sign-in service's origin among the
  // connections. Equal to csp_ without a sign-in service.
  std::string sign_in_csp_;
  fs::path dist_dir_;
  fs::path addresses_file_;
  Env* env_ = nullptr;
  bool file_removed_ TAVISCOR_GUARDED_BY(file_mutex_) = false;
  common::Mutex file_mutex_;
  // The access rule replaces a lock: calls from other threads must post to ioc_ before they touch
  // the list.
  std::vector<std::weak_ptr<WsSession>> sessions_;  // io thread only
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  // Declared last: destroyed first, while the members above are still alive.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
};

// --- HTTP ----------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The timer is built from the stream's executor, so retries run on the connection's strand with
  // its reads and writes. This needs stream_ to be declared before retry_timer_.
  HttpSession(Host& host, tcp::socket socket)
      : host_(host), stream_(std::move(socket)), retry_timer_(stream_.get_executor()) {}
  void run() { read(); }

 private:
  void read() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    // Covers the whole read, including the idle time of a kept connection before its next request.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A timeout, a closed connection and a request over the limits all end here without an
      // answer. No new operation is started, so the session goes away with this handler.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    if (websocket::is_upgrade(req)) {
      // Set once before the first try; upgrade() calls itself again and must not move its own
      // deadline.
      upgrade_deadline_ = std::chrono::steady_clock::now() + kTicketHandOver;
      upgrade(std::move(req));
      return;
    }
    auto res = host_.handle(req);
    write(std::move(res), !req.keep_alive());
  }

  // A page that reloads opens its new socket while the host may not yet have
  // read that the old one is gone; the ticket is still held then. The upgrade
  // waits a little for the holder to let go instead of failing by chance; a
  // second page beside a live one is still refused, only later.
  void upgrade(http::request<http::string_body> req) {
    auto bound = host_.check_upgrade(req);
    if (!bound) {
      if (bound.error().ticket_held && std::chrono::steady_clock::now() < upgrade_deadline_) {
        // The timer's handler carries the request along, since nothing else stores it, and the
        // shared pointer keeps the session alive while no read is pending.
        retry_timer_.expires_after(kTicketRetry);
        retry_timer_.async_wait(
            [self = shared_from_this(), req = std::move(req)](beast::error_code ec) mutable {
              if (!ec) self->upgrade(std::move(req));
            });
        return;
      }
      write(std::move(bound.error().response), /*close=*/true);
      return;
    }
    // The WebSocket stream brings its own timeouts. The 30 second limit set for the HTTP read must
    // be off before the stream is handed over, or it could cut a live page.
    stream_.expires_never();
    // After the move this HttpSession has no stream and starts nothing more; the page's connection
    // belongs to the WsSession.
    auto ws = std::make_shared<WsSession>(host_, std::move(stream_), bound->first, bound->second);
    ws->accept(std::move(req));
  }

  void write(http::response<http::string_body> res, bool close) {
    // Must come before prepare_payload(), which completes the message's length headers for the
    // body as it is now.
    res.keep_alive(!close);
    res.prepare_payload();
    // The write refers to the message until it completes, so the handler shares its ownership; a
    // local response would be gone when this function returns.
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared, close](beast::error_code ec, std::size_t) {
                        if (ec || close) {
                          beast::error_code ignored;
                          // Only the sending side is shut, so the client can still read the answer
                          // to its end.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        // The next request is read only after this answer is written, which keeps
                        // answers in request order.
                        self->read();
                      });
  }

  Host& host_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer retry_timer_;
  std::chrono::steady_clock::time_point upgrade_deadline_;
};

// The order matters: the listening port gives the origin, the origin and port go into the policy
// and the addresses file, and requests are accepted last. A failure returns before the thread
// exists, so stop() then has nothing to join.
Result<void> Host::start(const PathResolver& paths) {
  {
    TAVISCOR_ASSIGN_OR_RETURN(std::string token, random_hex(32));
    common::MutexLock lock(token_mutex_);
    token_ = std::move(token);
  }
  TAVISCOR_ASSIGN_OR_RETURN(cookie_value_, random_hex(32));
  const PageHostOptions& opts = context_.host;
  beast::error_code ec;
  // Binds to the loopback address only. Port 0 lets the system choose, which is why the real port
  // is read back after listen.
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), opts.port);
  // Each later step runs only while ec is clear, so the message below reports the first failure.
  acceptor_.open(endpoint.protocol(), ec);
  // Asio opens sockets without close-on-exec; no child may hold the page host's.
  if (!ec) (void)set_close_on_exec(acceptor_.native_handle());
  // Lets a restarted application take the same fixed port while connections of the previous run
  // are still winding down.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(
        AppError{fmt::format("page host cannot listen on 127.0.0.1:{}: {}", opts.port, ec.message())});
  const unsigned port = acceptor_.local_endpoint().port();
  host_header_ = fmt::format("127.0.0.1:{}", port);
  origin_ = "http://" + host_header_;
  if (context_.pages.dev_server_url) {
    dev_origin_ = origin_of(*context_.pages.dev_server_url);
    if (!dev_origin_) return std::unexpected(AppError{"the development server address is not a URL"});
  }
  dist_dir_ = context_.pages.dist_dir;
  // Scripts and connections of the application's own; the sign-in pages
  // may also reach the sign-in service.
  const auto own_policy = [this](std::string_view more_connections) {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ws://{}{}; "
        "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
        host_header_, more_connections);
  };
  // The origin becomes part of a header in which spaces and semicolons separate entries, so its
  // form is checked before use. The check also runs when a custom policy is set.
  if (opts.sign_in_origin && !is_page_reachable_origin(*opts.sign_in_origin)) {
    return std::unexpected(
        AppError{"the sign-in service's origin is not an https origin or a loopback http one"});
  }
  // A custom policy is used unchanged for all pages, and the sign-in origin is then not added.
  // Such a policy has to list that origin itself.
  csp_ = opts.content_security_policy.empty() ? own_policy("") : opts.content_security_policy;
  sign_in_csp_ = csp_;
  if (opts.sign_in_origin && opts.content_security_policy.empty())
    sign_in_csp_ = own_policy(" " + *opts.sign_in_origin);
  env_ = &env_or_default(opts.env);
  if (opts.addresses_file) {
    addresses_file_ = *opts.addresses_file;
  } else {
    TAVISCOR_ASSIGN_OR_RETURN(fs::path dir, paths.app_local_data_dir());
    addresses_file_ = dir / "page-host-addresses.json";
  }
  if (auto made = env_->make_dirs(addresses_file_.parent_path()); !made) {
    return std::unexpected(AppError{fmt::format(
        "cannot create {}: {}", addresses_file_.parent_path().string(), errno_text(made.error().code))});
  }
  // Needs the origin with the real port and the first token, both of which are set by now.
  write_addresses_file();
  if (opts.print_addresses) {
    // Prints where the launch address can be found, not the address, because that one carries the
    // token.
    std::fprintf(stdout, "[PageHost] serving the pages on %s; the launch address is in %s\n",
                 host_header_.c_str(), addresses_file_.c_str());
    std::fflush(stdout);
  }
  // The pending accept must exist before the thread starts: run() returns at once when the
  // io_context has no work.
  do_accept();
  thread_ = std::thread([this] {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // An exception in one handler leaves run() but does not stop the io_context, so the loop
        // enters it again and the other pages stay served. A normal return ends the thread.
        std::fprintf(stderr, "[PageHost] handler failed: %s\n", e.what());
      }
    }
  });
  return {};
}

void Host::stop() {
  // The destructor calls this too; after an explicit stop the second call does nothing.
  if (stopped_.exchange(true)) return;
  // The address file names a port that is about to close.
  remove_addresses_file();
  // The acceptor and the session list belong to the io thread, so closing is posted there even
  // when another thread stops the host.
  net::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (auto& w : sessions_) {
      if (auto s = w.lock()) s->close("the application is closing");
    }
  });
  // Closing handshakes get a moment through the queue; then the loop stops.
  net::post(ioc_, [this] { ioc_.stop(); });
  if (thread_.joinable()) {
    // A thread cannot join itself, so a stop that runs on the io thread lets the thread go.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Host::do_accept() {
  // Each connection gets a strand of its own, and its later reads, writes and timers run through
  // it.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Closing the acceptor aborts the pending accept and ends the chain here. After other errors
      // the next accept is still started, so one failed connection does not end the service.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    } else {
      // Replies are small frames written while the page waits for them:
      // without this, Nagle's algorithm holds a frame's last segment until
      // the page's delayed acknowledgement (about 40 ms per call).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      (void)set_close_on_exec(socket.native_handle());
      // Nothing stores the session: the handlers it starts hold it through shared_from_this(),
      // which needs it to be in a shared_ptr before run().
      std::make_shared<HttpSession>(*this, std::move(socket))->run();
    }
    do_accept();
  });
}

http::response<http::string_body> Host::respond(const http::request<http::string_body>& req,
                                                http::status status, std::string body,
                                                std::string type) const {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "taviscor-page-host");
  res.set(http::field::content_type, type);
  // A default that the page routes may replace; set() overwrites an existing field instead of
  // adding a second one.
  res.set("Content-Security-Policy", csp_);
  // Makes browsers follow the declared type, so a file with an unknown extension is not run as a
  // script.
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

std::optional<std::string> Host::refuse_host_or_origin(const http::request<http::string_body>& req,
                                                       bool need_origin) const {
  if (sv(req[http::field::host]) != host_header_) return "wrong host";
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) {
    // Ordinary navigation can come without an Origin, so its absence is an error only where the
    // caller asks for one. An Origin that is present is checked in both cases.
    if (need_origin) return "missing origin";
    return std::nullopt;
  }
  const std::string_view o = sv(origin->value());
  if (o == origin_ || (dev_origin_ && o == *dev_origin_)) return std::nullopt;
  return "foreign origin";
}

// The session cookie is the only credential: the launch token is spent on
// the trade and is never accepted in its place.
bool Host::authorized(const http::request<http::string_body>& req) const {
  // A request may carry several Cookie fields. Beast keeps fields of the same name next to each
  // other, so the walk stops at the first other name.
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    if (cookie_matches(sv(it->value()), kCookieName, cookie_value_)) return true;
  }
  return false;
}

std::string Host::page_address(const WindowRecord& record, const std::string& ticket) const {
  std::string_view url = record.url;
  while (url.starts_with('/')) url.remove_prefix(1);
  std::string base = context_.pages.dev_server_url ? *context_.pages.dev_server_url : origin_;
  while (base.ends_with('/')) base.pop_back();
  std::string address = base + "/" + std::string(url) + "#taviscor-ticket=" + ticket;
  // A page from the development server has that server as its own host, so the bridge script must
  // be told where the socket is. Otherwise it uses the page's host.
  if (context_.pages.dev_server_url) address += "&taviscor-host=" + host_header_;
  return address;
}

http::response<http::string_body> Host::handle(const http::request<http::string_body>& req) {
  // A browser sends Origin on every POST; a request that changes something
  // rides on the cookie, so it must show it comes from the host's own pages.
  const bool mutating = req.method() != http::verb::get && req.method() != http::verb::head;
  // Comes before all routes, including the two that run ahead of the cookie check below.
  if (auto refusal = refuse_host_or_origin(req, mutating))
    return respond(req, http::status::forbidden, *refusal + "\n");
  const auto [path, query] = split_target(sv(req.target()));
  const auto params = query_params(query);

  // Must stay above the cookie check, because this route is where a browser gets the cookie. The
  // drive route below makes the check itself.
  if (path == "/__taviscor/open" && req.method() == http::verb::get) return open(req, params);
  if (path == "/__taviscor/drive" && req.method() == http::verb::post) return drive(req);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return respond(req, http::status::method_not_allowed, "method not allowed\n");
  }
  if (!authorized(req)) {
    return respond(req, http::status::unauthorized,
                   fmt::format("Open the address from {} first.\n", addresses_file_.filename().string()));
  }
  if (path == "/__taviscor/windows") return listing(req);
  if (path == "/__taviscor/" || path == "/__taviscor") return index_page(req);
  if (path == "/__taviscor/bridge.js") {
    return respond(req, http::status::ok, kBridgeScript, "text/javascript; charset=utf-8");
  }
  // The prefix is reserved: an unknown name below it does not fall through to the page files.
  if (path.starts_with("/__taviscor/")) return respond(req, http::status::not_found, "not found\n");
  return serve_file(req, path);
}

http::response<http::string_body> Host::open(const http::request<http::string_body>& req,
                                             const std::map<std::string, std::string>& params) {
  bool set_cookie = false;
  if (auto t = params.find("token"); t != params.end()) {
    // A token in the query is judged even when the browser already holds the cookie; a used one is
    // refused and not ignored.
    if (!spend_token(t->second)) {
      return respond(
          req, http::status::forbidden,
          fmt::format("This launch address was used already or is wrong: each works once. {} holds a "
                      "fresh one.\n",
                      addresses_file_.filename().string()));
    }
    // Spending the token put a new one in its place, so the addresses on disk are out of date
    // until this write.
    write_addresses_file();
    set_cookie = true;
  } else if (!authorized(req)) {
    return respond(req, http::status::unauthorized, "a token is needed\n");
  }
  std::string location = "/__taviscor/";
  if (auto t = params.find("ticket"); t != params.end()) {
    auto core = core_.lock();
    // Only looks the ticket up. It is bound when the page opens its socket, so opening the address
    // twice is no conflict here.
    auto label = core ? core->label_of_ticket(t->second) : std::nullopt;
    auto record = label ? core->window_record(*label) : Result<WindowRecord>(std::unexpected(AppError{}));
    if (!record) return respond(req, http::status::not_found, "no such window\n");
    location = page_address(*record, t->second);
  } else if (auto core = core_.lock()) {
    // The launch address leads to the launch window's page while it exists.
    if (auto record = core->window_record(context_.host.launch_window); record) {
      // If the launch window or its ticket is missing, the browser lands on the index page set
      // above.
      if (auto ticket = ticket_of(*record)) location = page_address(*record, *ticket);
    }
  }
  // The redirect is followed with a GET and takes the launch token out of the visible address.
  auto res = respond(req, http::status::see_other, "");
  res.set(http::field::location, location);
  if (set_cookie) {
    // HttpOnly hides the value from page scripts and SameSite=Strict keeps it off requests that
    // other sites start. Without an expiry it lasts for the browser session.
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, cookie_value_));
  }
  return res;
}

json window_json(const WindowRecord& w) {
  json j = {{"label", w.label},
            {"url", w.url},
            {"title", w.title},
            {"width", w.inner_size.width},
            {"height", w.inner_size.height},
            {"resizable", w.resizable},
            {"decorations", w.decorations},
            {"visible", w.visible},
            {"focused", w.focused},
            {"always_on_top", w.always_on_top},
            {"shadow", w.shadow},
            {"icon", w.icon ? json(*w.icon) : json(nullptr)},
            {"connected", w.page_connected}};
  // Present only when a minimum size is set, unlike the icon, which is listed as null when there
  // is none.
  if (w.min_inner_size) {
    j["min_width"] = w.min_inner_size->width;
    j["min_height"] = w.min_inner_size->height;
  }
  return j;
}

// While the core is gone the answer still has its origin and two empty lists, but not the three
// application fields added below.
http::response<http::string_body> Host::listing(const http::request<http::string_body>& req) const {
  auto core = core_.lock();
  json windows = json::array();
  json trays = json::array();
  if (core) {
    for (const auto& w : core->window_records()) windows.push_back(window_json(w));
    for (const auto& t : core->tray_records()) {
      json menu = json::array();
      for (const auto& m : t.menu) menu.push_back({{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
      trays.push_back({{"id", t.id},
                       {"icon", t.icon ? json(*t.icon) : json(nullptr)},
                       {"tooltip", t.tooltip},
                       {"title", t.title},
                       {"visible", t.visible},
                       {"menu", std::move(menu)}});
    }
  }
  json body = {{"origin", origin_}, {"windows", std::move(windows)}, {"trays", std::move(trays)}};
  if (core) {
    const auto flags = core->flags();
    body["activation_policy"] = flags.policy == ActivationPolicy::regular     ? "regular"
                                : flags.policy == ActivationPolicy::accessory ? "accessory"
                                                                              : "prohibited";
    body["dock_visible"] = flags.dock_visible;
    body["hidden"] = flags.hidden;
  }
  // dump() throws on text that is not valid UTF-8 by default; with replace, a damaged title costs
  // some characters and not the whole listing.
  return respond(req, http::status::ok, body.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                 "application/json");
}

http::response<http::string_body> Host::index_page(const http::request<http::string_body>& req) const {
  auto core = core_.lock();
  std::string html = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>" +
                     html_escape(context_.product_name) + " windows</title><h1>" +
                     html_escape(context_.product_name) + "</h1><ul>";
  if (core) {
    for (const auto& w : core->window_records()) {
      // Labels and titles are set by the application and may hold markup characters, so they are
      // escaped before they enter the page.
      html += fmt::format("<li>{} {} ({})</li>", html_escape(w.label), html_escape(w.title),
                          w.visible ? "visible" : "hidden");
    }
  }
  html += "</ul><p>Each window opens from its own address, in " +
          html_escape(addresses_file_.filename().string()) + " or the application's output.</p></html>\n";
  return respond(req, http::status::ok, std::move(html), "text/html; charset=utf-8");
}

// Lets a client with the cookie act as the user would on the tray or a window:
// {"action":"menu","item":"quit"} selects the item "quit" in the tray "main". The calls go through
// AppHandle or the core, and their error text becomes the answer.
http::response<http::string_body> Host::drive(const http::request<http::string_body>& req) {
  if (!authorized(req)) return respond(req, http::status::unauthorized, "a token is needed\n");
  auto core = core_.lock();
  if (!core) return respond(req, http::status::service_unavailable, "closing\n");
  auto body = common::parse_strict_json(req.body());
  if (!body || !body->is_object() || !body->contains("action") || !(*body)["action"].is_string()) {
    return respond(req, http::status::bad_request, "expected {\"action\": ...}\n");
  }
  const json& b = *body;
  auto text = [&](const char* key) {
    // A missing key and a value of another type both read as empty text, so the actions below have
    // one case to handle.
    return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : std::string();
  };
  const std::string action = b["action"].get<std::string>();
  AppHandle app = core->handle();
  // Starts out as success; the actions that return nothing leave it so.
  Result<void> done;
  if (action == "tray_click") {
    TrayEvent event;
    const std::string button = text("button");
    // A missing or unknown button counts as a left click.
    event.button = button == "right"    ? MouseButton::right
                   : button == "middle" ? MouseButton::middle
                                        : MouseButton::left;
    done = app.click_tray(text("tray").empty() ? "main" : text("tray"), event);
  } else if (action == "menu") {
    done = app.select_menu_item(text("tray").empty() ? "main" : text("tray"), text("item"));
  } else if (action == "reopen") {
    app.request_reopen();
  } else if (action == "close") {
    // request_close() reports nothing back, so the window is looked up first to answer a wrong
    // label with an error.
    if (!core->has_window(text("label")))
      done = std::unexpected(AppError{"no such window"});
    else
      app.request_close(text("label"));
  } else if (action == "exit") {
    app.request_exit(std::nullopt);
  } else {
    done = std::unexpected(AppError{"unknown action"});
  }
  if (!done) return respond(req, http::status::bad_request, done.error().message + "\n");
  return respond(req, http::status::ok, "{\"ok\":true}\n", "application/json");
}

http::response<http::string_body> Host::serve_file(const http::request<http::string_body>& req,
                                                   std::string_view path) {
  if (context_.pages.dev_server_url) {
    return respond(req, http::status::not_found, "pages come from the development server\n");
  }
  const auto relative_path = page_relative_path(path);
  if (!relative_path) return respond(req, http::status::bad_request, "bad path\n");
  const fs::path& relative = *relative_path;
  std::string bytes;
  fs::path typed = relative;  // the name whose extension gives the content type
  // A pages folder wins over embedded pages; these are used only when no folder is set.
  if (dist_dir_.empty() && context_.pages.embedded) {
    auto asset = embedded_asset(*context_.pages.embedded, "/" + relative.generic_string());
    if (!asset) return respond(req, http::status::not_found, "not found\n");
    bytes = std::move(*asset);
  } else {
    std::error_code ec;
    // Resolves links in the folder's own path, so the comparison below is made between two
    // resolved paths.
    const fs::path root = fs::canonical(dist_dir_, ec);
    if (ec) return respond(req, http::status::not_found, "no pages\n");
    // Also resolves links below the folder, so a link that leads elsewhere shows its real target.
    // An absolute right-hand side would replace root here, and the next check refuses that as
    // well.
    const fs::path file = fs::weakly_canonical(root / relative, ec);
    // Compares whole path components: with root "/srv/pages", the file "/srv/pages-old/a" differs
    // at the last root component, where a plain text prefix would match. The file is inside only
    // if root is used up.
    const auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (ec || root_end != root.end() || !fs::is_regular_file(file, ec)) {
      return respond(req, http::status::not_found, "not found\n");
    }
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxFileBytes) return respond(req, http::status::not_found, "not found\n");
    std::ifstream in(file, std::ios::binary);
    bytes.assign(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
      return respond(req, http::status::internal_server_error, "read failed\n");
    }
    typed = file;
  }
  auto res = respond(req, http::status::ok, std::move(bytes), content_type(typed));
  // Compares the requested name, and "/" has become "index.html" by now. The wider policy replaces
  // the one from respond(); other files keep the narrow one.
  if (relative == "index.html" || relative == "desktop.html")
    res.set("Content-Security-Policy", sign_in_csp_);
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

std::expected<std::pair<std::string, std::string>, Host::UpgradeRefusal> Host::check_upgrade(
    const http::request<http::string_body>& req) {
  auto refuse = [&](http::status status, std::string text, bool held = false) {
    return std::unexpected(UpgradeRefusal{respond(req, status, std::move(text)), held});
  };
  // An upgrade is a GET, but browsers let any site open a WebSocket and name that site in Origin.
  // So the header is required here, unlike for other GET requests.
  if (auto refusal = refuse_host_or_origin(req, /*need_origin=*/true))
    return refuse(http::status::forbidden, *refusal + "\n");
  if (!authorized(req)) return refuse(http::status::unauthorized, "a token is needed\n");
  const auto [path, query] = split_target(sv(req.target()));
  if (path != "/__taviscor/ws") return refuse(http::status::not_found, "not found\n");
  const auto params = query_params(query);
  auto ticket = params.find("ticket");
  auto core = core_.lock();
  if (ticket == params.end() || !core) return refuse(http::status::forbidden, "no ticket\n");
  // Ended sessions are cleared out first so that they do not count against the limit.
  std::erase_if(sessions_, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
  if (sessions_.size() >= context_.host.max_connections) {
    return refuse(http::status::service_unavailable, "too many pages\n");
  }
  // Binding comes last, after every other check, so that no refusal above leaves a ticket held.
  auto label = core->bind_ticket(ticket->second);
  if (!label) {
    // A refused ticket that still names a window must be held by another socket, and the caller
    // may wait for it. An unknown ticket gives false and fails at once.
    return refuse(http::status::forbidden, "ticket refused\n",
                  core->label_of_ticket(ticket->second).has_value());
  }
  return std::pair{*label, ticket->second};
}

void Host::deliver(const std::optional<std::string>& target, const Event& event) {
  auto self = weak_from_this();
  // May be called from any thread, so the target and event are copied into the task. The weak
  // pointer lets a task that runs late find the host gone.
  net::post(ioc_, [self, target, event] {
    auto host = self.lock();
    if (!host) return;
    // Done once for all pages, so the work does not grow with the number of sessions.
    const PreparedEvent prepared = prepare_event(event);
    for (auto& w : host->sessions_) {
      auto s = w.lock();
      // Without a target no label is compared and every live session is offered the event.
      if (!s || (target && s->label() != *target)) continue;
      if (PageProtocol* page = s->protocol()) page->deliver(prepared);
    }
  });
}

void Host::window_created(const WindowRecord& record) {
  // A window's own address opens only in a browser that holds the session
  // cookie, so the console names the file that holds the openable one.
  if (context_.host.print_addresses) {
    std::fprintf(stdout, "[PageHost] window %s (%s) opened; its address is in %s\n", record.label.c_str(),
                 record.title.c_str(), addresses_file_.c_str());
    std::fflush(stdout);
  }
  write_addresses_file();
}

void Host::window_destroyed(const std::string& label) {
  auto self = weak_from_this();
  net::post(ioc_, [self, label] {
    auto host = self.lock();
    if (!host) return;
    for (auto& w : host->sessions_) {
      // The label is compared on the io thread, after events that were posted earlier have been
      // handled.
      if (auto s = w.lock(); s && s->label() == label) s->close("window closed");
    }
  });
  write_addresses_file();
}

bool Host::spend_token(std::string_view token) {
  // The next token is drawn first; if that fails there is no launch token
  // any more (an empty one matches nothing) and the old one is spent all the same.
  auto next = random_hex(32);
  common::MutexLock lock(token_mutex_);
  // The comparison and the exchange happen under one lock, so of two requests with the same token
  // only one can succeed.
  if (token_.empty() || !constant_time_equal(token, token_)) return false;
  token_ = next ? std::move(*next) : std::string();
  return true;
}

std::string Host::launch_token() const {
  common::MutexLock lock(token_mutex_);
  return token_;
}

void Host::write_addresses_file() {
  // The token is copied and its lock released before the file lock is taken, so the two locks are
  // not held together.
  const std::string token = launch_token();
  json windows = json::object();
  if (auto core = core_.lock()) {
    for (const auto& w : core->window_records()) {
      // A window without a ticket in its address is left out of the list.
      if (auto ticket = ticket_of(w))
        windows[w.label] = origin_ + "/__taviscor/open?token=" + token + "&ticket=" + *ticket;
    }
  }
  const json doc = {{"origin", origin_},
                    {"launch", origin_ + "/__taviscor/open?token=" + token},
                    {"windows", std::move(windows)}};
  const std::string text = doc.dump(2) + "\n";
  // Windows change on other threads than the one that serves the launch address, so writers take
  // turns here.
  common::MutexLock lock(file_mutex_);
  // Once stopped the file is gone for good: no late window brings back an
  // address that no longer answers.
  if (file_removed_) return;
  // Replaced whole or not at all; a failure keeps the previous addresses.
  (void)env_->write_file_atomic(addresses_file_, text, 0600);
}

void Host::remove_addresses_file() {
  common::MutexLock lock(file_mutex_);
  // The path is still empty when start() failed before choosing it; then there is nothing to
  // remove.
  if (file_removed_ || addresses_file_.empty()) return;
  file_removed_ = true;
  (void)env_->remove(addresses_file_);
}

// --- WebSocket -----------------------------------------------------------

WsSession::~WsSession() {
  // Runs when the last handler holding the session is gone. Only then can the retry in
  // HttpSession::upgrade() bind the same ticket for a reloaded page.
  if (auto core = host_.core()) core->unbind_ticket(ticket_);
}

void WsSession::accept(http::request<http::string_body> req) {
  // Answers may come from any thread, also after the host is gone.
  std::weak_ptr<WsSession> weak = weak_from_this();
  std::weak_ptr<Host> host = host_.weak_from_this();
  // Work from other threads is posted to the io thread and runs only if the session still exists.
  // The weak host is locked first because ioc() belongs to it.
  PagePost post = [weak, host](std::function<void(PageProtocol&)> work) {
    auto h = host.lock();
    if (!h) return;
    net::post(h->ioc(), [weak, work = std::move(work)] {
      if (auto self = weak.lock(); self && self->protocol_) work(*self->protocol_);
    });
  };
  // Exists before the handshake ends, but the host finds pages through its session list, which
  // this one joins only after a successful handshake.
  protocol_.emplace(host_.context(), host_.core_weak(), label_, *this, std::move(post));
  // Sets limits for the handshake and for idle connections, with pings, so a vanished page does
  // not hold its ticket forever.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(host_.context().host.max_message_bytes);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    // Nothing else holds the session yet, so a failed handshake destroys it here and frees the
    // ticket.
    if (ec) return;
    self->host_.add_session(self);
    self->read();
  });
}

void WsSession::read() {
  ws_.async_read(buffer_,
                 [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void WsSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big) close("message too large");
    // No further read is started, so the session ends once its remaining writes or close have
    // finished.
    host_.remove_session(this);
    return;
  }
  if (!ws_.got_text()) {
    buffer_.consume(buffer_.size());
    protocol_->handle_binary();
  } else {
    const std::string text = beast::buffers_to_string(buffer_.data());
    // Must happen before the next read, which appends to the buffer and would join two messages.
    // The text was copied out first.
    buffer_.consume(buffer_.size());
    protocol_->handle_text(text);
  }
  read();
}

void WsSession::send(PageFrame frame) {
  if (closing_) return;
  // With 33,000,000 bytes waiting, 554,432 of the 33,554,432 are free, so a frame of 600,000
  // closes the page.
  if (frame.size() > room()) {
    close("the page does not keep up");
    return;
  }
  outbox_bytes_ += frame.size();
  outbox_.push_back(std::move(frame));
  // A WebSocket stream allows one write at a time. While one is running its completion handler
  // picks up the new frame.
  if (!writing_) write_next();
}

void WsSession::write_next() {
  if (outbox_.empty() || closing_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.text(true);
  const PageFrame& frame = outbox_.front();
  // The three parts go out as one message without being joined in memory. The buffers point into
  // the front frame, which therefore stays in the queue until the write is done.
  const std::array<net::const_buffer, 3> pieces = {
      net::buffer(frame.head), frame.payload ? net::buffer(*frame.payload) : net::const_buffer(),
      net::buffer(frame.tail)};
  ws_.async_write(pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    // Subtracted only now, so room() counts the frame in flight as well.
    self->outbox_bytes_ -= self->outbox_.front().size();
    self->outbox_.pop_front();
    if (ec) {
      self->writing_ = false;
      return;
    }
    self->write_next();
  });
}

void WsSession::close(std::string reason) {
  if (closing_) return;
  // Set before anything is sent, so frames that arrive from here on are dropped and a second close
  // does nothing.
  closing_ = true;
  // The bridge script receives this reason in its close event and rejects the waiting calls with
  // it.
  websocket::close_reason cr(websocket::close_code::policy_error, reason);
  if (!writing_) {
    // The handler is empty but holds the session until the closing handshake is over.
    ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {});
  } else {
    // A write is in flight: drop the connection instead of racing it.
    beast::get_lowest_layer(ws_).cancel();
  }
}

}  // namespace

Result<std::shared_ptr<PageSink>> start_page_host(const std::shared_ptr<AppCore>& core) {
  // The host must live in a shared_ptr: its calls from other threads use weak_from_this() to see
  // whether it still exists.
  auto host = std::make_shared<Host>(core, core->context());
  // On failure the host is destroyed on return, and its destructor closes what start() had opened.
  if (auto started = host->start(core->paths()); !started) return std::unexpected(started.error());
  return std::shared_ptr<PageSink>(host);
}

}  // namespace taviscor::platform::webview
