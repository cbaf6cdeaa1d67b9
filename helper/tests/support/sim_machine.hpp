#pragma once

// A simulated Mac for the helper's command tests: a laid-out root, the
// simulated environment over it with a manual clock (the IPv6 pause
// returns at once), and readers of its state, call log and faults. The
// test process acts as root on it.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/sim_env.hpp"
#include "taviscor/protocol/helper.hpp"

namespace taviscor::protocol {
// How tests print a reply.
void PrintTo(const HelperResponse& response, std::ostream* out);
}  // namespace taviscor::protocol

namespace taviscor::helper::testing {

using Json = nlohmann::json;

// The replies the commands give: a success or an error, with its text.
inline protocol::HelperResponse ok(const std::string& text) {
  return protocol::HelperResponse::success(text);
}
inline protocol::HelperResponse failed(const std::string& text) {
  return protocol::HelperResponse::error(text);
}

// One logged tool call: its name and arguments.
struct Call {
  std::string tool;
  std::vector<std::string> args;
  friend bool operator==(const Call&, const Call&) = default;
};
std::ostream& operator<<(std::ostream& out, const Call& call);

class SimMachine {
 public:
  SimMachine();
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  platform::SimEnv& env() { return env_; }
  // A macOS path below the root.
  std::filesystem::path at(std::string_view mac_path) const;

  protocol::HelperResponse run(const protocol::HelperCommand& command);

  Json state() const;
  // Every call so far, oldest first; `tool` keeps only that tool's.
  std::vector<Call> calls(std::string_view tool = {}) const;
  // Forgets the calls so far.
  void clear_calls();
  void faults(const Json& list);

  // Writes a file below the root (folders made as needed) with `mode`.
  void write(std::string_view mac_path, std::string_view text, unsigned mode = 0644) const;
  std::string read(std::string_view mac_path) const;
  unsigned mode_of(std::string_view mac_path) const;
  // The owner the simulated Mac recorded for `mac_path`: {uid, gid} or null.
  Json recorded_owner(std::string_view mac_path) const;

 private:
  std::filesystem::path root_;
  platform::SimEnv env_;
};

// A self-signed CA certificate and a leaf certificate, in PEM.
std::string ca_certificate_pem();
std::string leaf_certificate_pem();

}  // namespace taviscor::helper::testing
