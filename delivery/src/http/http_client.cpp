#include "http/http_client.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace taviscor::delivery::http {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const BodySink* sink = nullptr;
  std::uint64_t max_body_bytes = UINT64_MAX;
  const std::atomic<bool>* cancelled = nullptr;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool was_cancelled = false;
  std::optional<DeliveryError> sink_error;
};

// libcurl calls this often while data flows and about once a second while
// it connects or waits; a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancelled != nullptr && transfer->cancelled->load(std::memory_order_acquire)) {
    transfer->was_cancelled = true;
    return 1;
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->received += length;
  if (transfer->received > transfer->max_body_bytes) {
    transfer->over_cap = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  if (auto stored = (*transfer->sink)(std::string_view(data, length)); !stored) {
    transfer->sink_error = std::move(stored).error();
    return 0;
  }
  return length;
}

}  // namespace

Result<long> get(const Request& request, const HttpOptions& options, const BodySink& sink) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(DeliveryError::http("could not create an HTTP client"));
  CURL* handle = curl.get();
  Transfer transfer{&sink, request.max_body_bytes, request.cancelled};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = request.https_only ? "https" : "http,https";

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never the system proxy
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_window.count()));
  if (request.max_body_bytes < static_cast<std::uint64_t>(INT64_MAX)) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  // An error status ends the transfer before any of its body reaches the sink.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  if (request.cancelled != nullptr) {
    if (request.cancelled->load(std::memory_order_acquire)) return std::unexpected(request.cancelled_error);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.was_cancelled) return std::unexpected(request.cancelled_error);
  if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(DeliveryError::http("response body exceeds " +
                                               std::to_string(request.max_body_bytes) + " bytes for url (" +
                                               request.url + ")"));
  }
  if (transfer.sink_error) return std::unexpected(std::move(*transfer.sink_error));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && status >= 400 && status <= 599)) {
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string where = effective != nullptr ? effective : request.url;
    const char* range = status < 500 ? "client error" : "server error";
    return std::unexpected(DeliveryError::http("HTTP status " + std::string(range) + " (" +
                                               std::to_string(status) + ") for url (" + where + ")"));
  }
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(DeliveryError::http(detail + " for url (" + request.url + ")"));
  }
  return status;
}

Result<std::string> get_text(const Request& request, const HttpOptions& options) {
  std::string body;
  auto status = get(request, options, [&body](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!status) return std::unexpected(std::move(status).error());
  return body;
}

}  // namespace taviscor::delivery::http
