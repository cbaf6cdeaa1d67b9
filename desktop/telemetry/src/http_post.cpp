#include "http_post.hpp"

#include "taviscor/http/client.hpp"

namespace taviscor::desktop::telemetry {

bool is_header_safe_token(std::string_view token) {
  for (char c : token) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

std::optional<HttpReply> post_json(const std::string& url, const std::optional<std::string>& bearer,
                                   const std::string& body, const HttpLimits& limits, bool https_only) {
  if (url.rfind("https://", 0) != 0 && (https_only || url.rfind("http://", 0) != 0)) return std::nullopt;
  if (bearer && !is_header_safe_token(*bearer)) return std::nullopt;
  http::Request request{.method = http::Method::post,
                        .url = url,
                        .headers = {"Content-Type: application/json"},
                        .body = body,
                        .https_only = https_only,
                        .connect_timeout = std::chrono::milliseconds(limits.connect_timeout_ms),
                        .total_timeout = std::chrono::milliseconds(limits.total_timeout_ms),
                        .max_body_bytes = limits.max_reply_bytes};
  if (bearer) request.headers.push_back("Authorization: Bearer " + *bearer);
  request.headers.push_back("Expect:");
  http::Reply reply = http::perform(request);
  // A reply whose head arrived but whose body failed (too large, cut off)
  // is a reply with an unreadable body.
  if (reply.status == 0) return std::nullopt;
  return HttpReply{.status = reply.status,
                   .body = std::move(reply.body),
                   .body_complete = reply.ending == http::Ending::complete};
}

}  // namespace taviscor::desktop::telemetry
