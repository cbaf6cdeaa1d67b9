#pragma once

// The bare HTTP/1.1 request reading the stand-in services share: one request
// with a Content-Length body, read from a connected socket.

#include <cstddef>
#include <string>

namespace taviscor::tools {

inline constexpr std::size_t kMaxRequest = 8 << 20;

std::string lower(std::string text);

// Reads one request into its head (without the blank line) and body; false
// when the peer ends early or the request passes kMaxRequest.
bool read_request(int fd, std::string& head, std::string& body);

// The value of header `name` (any case) in `head`, without leading spaces;
// empty when absent.
std::string header_value(const std::string& head, const std::string& name);

}  // namespace taviscor::tools
