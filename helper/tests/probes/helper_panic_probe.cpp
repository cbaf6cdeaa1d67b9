// Starts the helper's logging and crash reporting as the helper does, then
// panics on a worker thread, for the helper's crash-reporting test. With
// the argument "connection" it serves one connection whose peer check
// throws instead, and ends once that connection is closed.
#include <cerrno>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "taviscor/helper/crash_reporting.hpp"
#include "taviscor/helper/service.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/env.hpp"

namespace {

namespace platform = taviscor::platform;

class FaultyStream final : public platform::UnixStream {
 public:
  explicit FaultyStream(std::shared_ptr<std::promise<void>> closed) : closed_(std::move(closed)) {}
  platform::EnvResult<std::size_t> read_some(std::span<char>) override { return 0; }
  platform::EnvResult<void> write_all(std::string_view) override { return {}; }
  platform::EnvResult<platform::PeerCredentials> peer() const override {
    throw std::runtime_error("peer check failed");
  }
  platform::EnvResult<void> set_timeout(std::chrono::milliseconds) override { return {}; }
  void close() override {
    if (!closed_once_) closed_->set_value();
    closed_once_ = true;
  }

 private:
  std::shared_ptr<std::promise<void>> closed_;
  bool closed_once_ = false;
};

// Gives one faulty connection, then fails as a closed listener does.
class OneConnection final : public platform::UnixListener {
 public:
  explicit OneConnection(std::shared_ptr<std::promise<void>> closed) : closed_(std::move(closed)) {}
  platform::EnvResult<std::unique_ptr<platform::UnixStream>> accept() override {
    if (given_) return std::unexpected(platform::EnvError{platform::Op::listen, EBADF, "probe", {}});
    given_ = true;
    return std::unique_ptr<platform::UnixStream>(new FaultyStream(closed_));
  }
  const std::filesystem::path& path() const override { return path_; }
  void close() override {}

 private:
  std::shared_ptr<std::promise<void>> closed_;
  bool given_ = false;
  std::filesystem::path path_ = "probe";
};

}  // namespace

int main(int argc, char** argv) {
  namespace obs = taviscor::observability;
  obs::configure_logger("taviscor_helper");
  const auto crash_reporting =
      taviscor::helper::start_helper_crash_reporting(obs::process_logger_config().production);
  obs::log_info(std::string("Helper panic hook ") +
                (crash_reporting.panic_hook_installed ? "installed" : "not installed"));
  if (argc > 1 && std::string_view(argv[1]) == "connection") {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    OneConnection listener(closed);
    const taviscor::helper::HelperServices services{.env = platform::default_env()};
    taviscor::helper::serve_helper(listener, services, {});
    done.wait();
    return 0;
  }
  std::thread([] { obs::panic("helper probe panic"); }).join();
  return 0;
}
