/*
 * Reads one request by collecting bytes up to the blank line and then as many more as
 * Content-Length asks for. Header names are searched in a lower-cased copy of the head, whose
 * offsets also hold in the original.
 */
#include "http_request.hpp"

#include <cctype>
#include <cstdlib>

#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::tools {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buffer[16384];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = testing::read_socket(fd, buffer, sizeof buffer);
    if (n <= 0 || data.size() > kMaxRequest) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  head = data.substr(0, header_end);
  std::size_t length = 0;
  const std::string lowered = lower(head);
  if (auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break included; strtoul skips the spaces after
    // it.
    length = std::strtoul(lowered.c_str() + at + 17, nullptr, 10);
  }
  if (length > kMaxRequest) return false;
  body = data.substr(header_end + 4);
  while (body.size() < length) {
    const long n = testing::read_socket(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops bytes past the declared length; without the header the body is empty.
  body.resize(length);
  return true;
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::string lowered = lower(head);
  const auto at = lowered.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  // The 3 covers the line break and the colon, so the value of "Origin" starts 9 characters after
  // the match.
  const auto start = at + name.size() + 3;
  const auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

}  // namespace taviscor::tools
