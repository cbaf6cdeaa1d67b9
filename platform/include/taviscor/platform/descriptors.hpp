#pragma once

// Descriptors and child processes: every descriptor this process opens is
// close-on-exec, so a child gets only what it is handed. Sockets that a
// library opens without asking for that (Asio's) are marked here.

#include <expected>
#include <string>

namespace taviscor::platform {

// Marks the open descriptor `fd` close-on-exec. Fails with the system's
// text when `fd` is not open.
[[nodiscard]] std::expected<void, std::string> set_close_on_exec(int fd);

}  // namespace taviscor::platform
