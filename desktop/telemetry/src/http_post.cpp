#include "http_post.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace taviscor::desktop::telemetry {
namespace {

struct ReplySink {
  std::string* body;
  std::size_t cap;
  bool over_cap = false;
};

std::size_t on_reply_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const std::size_t length = size * count;
  if (sink->body->size() + length > sink->cap) {
    sink->over_cap = true;
    return 0;
  }
  sink->body->append(data, length);
  return length;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_header_safe_token(std::string_view token) {
  for (char c : token) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

std::optional<HttpReply> post_json(const std::string& url, const std::optional<std::string>& bearer,
                                   const std::string& body, const HttpLimits& limits, bool https_only) {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  CURL* handle = curl.get();
  if (url.rfind("https://", 0) != 0 && (https_only || url.rfind("http://", 0) != 0)) return std::nullopt;
  if (bearer && !is_header_safe_token(*bearer)) return std::nullopt;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string authorization;
  if (bearer) {
    authorization = "Authorization: Bearer " + *bearer;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  HttpReply reply;
  ReplySink sink{&reply.body, limits.max_reply_bytes};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_reply_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (code != CURLE_OK) {
    // A reply whose head arrived but whose body failed (too large, cut off)
    // is a reply with an unreadable body.
    if (reply.status == 0) return std::nullopt;
    reply.body_complete = false;
  }
  if (sink.over_cap) reply.body_complete = false;
  return reply;
}

}  // namespace taviscor::desktop::telemetry
