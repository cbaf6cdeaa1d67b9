/*
 * Makes each request with a libcurl handle of its own, on the calling thread. `perform` turns the
 * request into options, runs the transfer and then names its ending. The two callbacks share a
 * `Transfer` on the stack of `perform` and note there why they aborted, because libcurl's result
 * code alone can't tell these reasons apart. The overload without a sink collects the body through
 * the same path.
 */
#include "taviscor/http/client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace taviscor::http {
namespace {

// libcurl's global state is set up once for the process and never torn down:
// a transfer may still run on a pool thread while the process exits.
void global_init_once() {
  // Callers that arrive during the first set-up wait for it to finish, so no handle is created
  // before the global state is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows the request, the sink and the handle, which outlive it because the transfer ends before
// `perform` returns. The callbacks run on the thread inside `curl_easy_perform`, so the flags need
// no lock.
struct Transfer {
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  CURL* handle = nullptr;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool sink_stopped = false;
  bool was_cancelled = false;
};

// libcurl calls this often while data flows and about once a second while
// it connects or waits; a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancelled = transfer->request->cancelled;
  if (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) {
    transfer->was_cancelled = true;
    return 1;
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Counted before the sink is called, so the piece that crosses the limit is never delivered.
  // With a cap of 4, a single piece of 10 bytes ends the transfer with nothing passed on, while
  // exactly 4 bytes go through.
  transfer->received += length;
  if (transfer->received > transfer->request->max_body_bytes) {
    transfer->over_cap = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  if (!(*transfer->sink)(std::string_view(data, length))) {
    transfer->sink_stopped = true;
    return 0;
  }
  if (transfer->request->on_body_progress) {
    // libcurl reports -1 when the reply announced no length; the progress callback then gets
    // `nullopt`.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    transfer->request->on_body_progress(
        length,
        announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt);
  }
  return length;
}

}  // namespace

Reply perform(const Request& request, const BodySink& sink) {
  Reply reply;
  // Answers before any connection is made, with status 0 and no effective URL.
  if (request.cancelled != nullptr && request.cancelled->load(std::memory_order_acquire)) {
    reply.ending = Ending::cancelled;
    return reply;
  }
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    reply.error = "could not create an HTTP client";
    return reply;
  }
  CURL* handle = curl.get();
  curl_slist* list = nullptr;
  for (const std::string& line : request.headers) list = curl_slist_append(list, line.c_str());
  // libcurl keeps only a pointer to the list, so this owner has to live past `curl_easy_perform`.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Transfer transfer{.request = &request, .sink = &sink, .handle = handle};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = request.https_only ? "https" : "http,https";

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  // Keeps libcurl from using signals for its time-outs, which would not be thread-safe when
  // several requests run at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects_https_only ? "https" : protocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (!request.use_environment_proxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.low_speed_window.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
  }
  if (!request.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == Method::post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // The body is not copied; it stays valid because the caller's request outlives this blocking
    // call. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The option takes a signed 64-bit value, in which the default of `UINT64_MAX` does not fit. It
  // refuses an announced length early; `on_body` enforces the cap on what actually arrives.
  if (request.max_body_bytes < static_cast<std::uint64_t>(INT64_MAX)) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  if (request.fail_on_error_status) curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.cancelled != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves the progress callback uncalled by default, so without this line `cancelled`
    // would not be noticed during the transfer.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  reply.effective_url = effective != nullptr ? effective : request.url;
  // The callbacks' flags are tested before the general error case. An abort by a callback also
  // comes back as an error code, and would otherwise be reported as `failed`.
  if (transfer.was_cancelled) {
    reply.ending = Ending::cancelled;
  } else if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    reply.ending = Ending::body_too_large;
  } else if (transfer.sink_stopped) {
    reply.ending = Ending::sink_stopped;
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    reply.ending = Ending::error_status;
  } else if (code != CURLE_OK) {
    reply.ending = Ending::failed;
    // libcurl doesn't fill the buffer for every error, hence the fallback to the code's general
    // text.
    reply.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  } else {
    reply.ending = Ending::complete;
  }
  return reply;
}

Reply perform(const Request& request) {
  std::string body;
  Reply reply = perform(request, [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  // Moved in whatever the ending, so a transfer that broke off keeps the part received so far.
  reply.body = std::move(body);
  return reply;
}

}  // namespace taviscor::http
