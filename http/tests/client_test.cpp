/*
 * Tests `perform` over real loopback connections. Each `OneShotServer` answers one connection from
 * its own thread with a prepared reply and records the request, so a test can check both what was
 * sent and how the reply was classified. Requests that must be refused before connecting use no
 * server at all.
 */
#include "taviscor/http/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::http {
namespace {

// A one-shot HTTP server on a free loopback port: it reads one request
// (head and announced body), keeps it, writes `reply` and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    // The client may hang up while the reply is being written, as it does when a cap or a sink
    // ends the transfer; the signal from that write must not end the test process.
    testing::ignore_broken_pipes();
    auto listener = testing::listen_loopback(0, 4, false);
    EXPECT_TRUE(listener.has_value());
    listener_ = *listener;
    // Started last, since `serve` uses the listener and the reply at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // Shutting down first releases a thread still waiting in accept, so the join can return when
    // no client came. The descriptor is closed only after the join, when the thread no longer uses
    // it.
    testing::shutdown_socket(listener_.fd);
    thread_.join();
    testing::close_socket(listener_.fd);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + std::string(path);
  }
  // The request received; read after the transfer ended.
  const std::string& received() const { return received_; }

 private:
  void serve() {
    const int fd = testing::accept_connection(listener_.fd);
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
      // The request may arrive in several pieces, so the whole buffer is examined again after each
      // read. It is complete at head, plus 4 bytes of blank line, plus announced body: `{"n":1}`
      // adds 7, and a GET without a length adds 0. The 16 below skips the text "Content-Length: ".
      const std::size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body_length = 0;
        if (const auto at = received_.find("Content-Length: "); at != std::string::npos) {
          body_length = std::stoul(received_.substr(at + 16));
        }
        if (received_.size() >= head_end + 4 + body_length) break;
      }
      const long n = testing::read_socket(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    testing::write_socket(fd, reply_);
    testing::close_socket(fd);
  }

  std::string reply_;
  testing::LoopbackListener listener_;
  std::string received_;
  std::thread thread_;
};

std::string reply_with(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(HttpClient, PostSendsHeadersAndBodyAndKeepsTheReply) {
  OneShotServer server(reply_with("HTTP/1.1 201 Created", "{\"ok\":true}"));
  Request request{.method = Method::post,
                  .url = server.url("/ingest"),
                  .headers = {"Content-Type: application/json", "Authorization: Bearer t0k", "Expect:"},
                  .body = "{\"n\":1}",
                  .user_agent = "taviscor-test"};
  const Reply reply = perform(request);
  EXPECT_EQ(reply.ending, Ending::complete);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  EXPECT_NE(server.received().find("POST /ingest HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.received().find("Authorization: Bearer t0k\r\n"), std::string::npos);
  EXPECT_NE(server.received().find("User-Agent: taviscor-test\r\n"), std::string::npos);
  // The bare "Expect:" among the headers above tells libcurl to leave that header out, so the name
  // must not appear at all.
  EXPECT_EQ(server.received().find("Expect:"), std::string::npos);
  EXPECT_TRUE(server.received().ends_with("\r\n\r\n{\"n\":1}"));
}

TEST(HttpClient, EndingsOfRefusedReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::uint64_t max_body_bytes;
    bool fail_on_error_status;
    Ending ending;
    long status;
    std::string body;
  };
  // With a cap of 4, ten announced bytes are refused by their length, and ten unannounced ones
  // only when they arrive. Neither leaves any body, while four bytes still complete. The 503 and
  // 404 rows show that an error status is an ending of its own only when asked for.
  const Case cases[] = {
      {"error status delivered", reply_with("HTTP/1.1 503 Unavailable", "later"), UINT64_MAX, false,
       Ending::complete, 503, "later"},
      {"error status refused", reply_with("HTTP/1.1 404 Not Found", "gone"), UINT64_MAX, true,
       Ending::error_status, 404, ""},
      {"announced body too large", reply_with("HTTP/1.1 200 OK", "0123456789"), 4, false,
       Ending::body_too_large, 200, ""},
      {"body at the cap", reply_with("HTTP/1.1 200 OK", "0123"), 4, false, Ending::complete, 200, "0123"},
      {"unannounced body too large", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", 4, false,
       Ending::body_too_large, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as one serves a single connection.
    OneShotServer server(c.reply);
    const Reply reply = perform(Request{.url = server.url(),
                                        .max_body_bytes = c.max_body_bytes,
                                        .fail_on_error_status = c.fail_on_error_status});
    EXPECT_EQ(reply.ending, c.ending);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
  const std::atomic<bool> cancelled{true};
  // Nothing listens here: a cancelled request never connects.
  EXPECT_EQ(perform(Request{.url = "http://127.0.0.1:9/", .cancelled = &cancelled}).ending,
            Ending::cancelled);
  // The scheme is refused before anything is sent, which is why the status stays 0 and libcurl's
  // text is the only explanation.
  const Reply plain = perform(Request{.url = "http://127.0.0.1:9/", .https_only = true});
  EXPECT_EQ(plain.ending, Ending::failed);
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(plain.error.empty());
  EXPECT_EQ(perform(Request{.url = "file:///etc/passwd"}).ending, Ending::failed);
}

TEST(HttpClient, SinkThatStopsEndsTheTransfer) {
  OneShotServer server(reply_with("HTTP/1.1 200 OK", "abcdef"));
  std::string seen;
  const Reply reply = perform(Request{.url = server.url()}, [&seen](std::string_view chunk) {
    seen.append(chunk);
    return false;
  });
  EXPECT_EQ(reply.ending, Ending::sink_stopped);
  // Checks only that something arrived: libcurl decides how large the first piece is, so it need
  // not be all of "abcdef".
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace taviscor::http
