// A helper peer for the service's tests: connects to the socket given as
// the first argument, sends the second argument (nothing when absent) and
// reads until the service closes. Writes "reply:" and what came back,
// "closed unread" when the service closed the connection with the bytes
// sent still unread (the kernel then reports a reset, or the write fails),
// or "timeout" when nothing ended the connection within 20 s, to standard
// error, so that it can run under another user id.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "taviscor/platform/env.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto& env = taviscor::platform::default_env();
  auto stream = env.connect_unix(argv[1]);
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().message().c_str());
    return 1;
  }
  (void)(*stream)->set_timeout(std::chrono::seconds(20));
  if (argc > 2 && !(*stream)->write_all(argv[2])) {
    std::fprintf(stderr, "closed unread");
    return 0;
  }
  std::string reply;
  char chunk[256];
  for (;;) {
    auto n = (*stream)->read_some(chunk);
    if (!n) {
      const int code = n.error().code;
      std::fprintf(stderr, "%s",
                   code == EAGAIN       ? "timeout"
                   : code == ECONNRESET ? "closed unread"
                                        : "read failed");
      return 0;
    }
    if (*n == 0) break;
    reply.append(chunk, *n);
  }
  std::fprintf(stderr, "reply:%s", reply.c_str());
  return 0;
}
