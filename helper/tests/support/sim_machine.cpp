#include "support/sim_machine.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "taviscor/helper/service.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::protocol {
void PrintTo(const HelperResponse& response, std::ostream* out) {
  *out << (response.ok() ? "Success(" : "Error(") << '"' << response.text << "\")";
}
}  // namespace taviscor::protocol

namespace taviscor::helper::testing {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.tool;
  for (const std::string& arg : call.args) out << " [" << arg << "]";
  return out;
}

namespace {

fs::path fresh_root() {
  const fs::path root = fs::canonical(::taviscor::testing::make_unique_dir("/tmp/helper_cmds_XXXXXX"));
  // The console user reads below the root as on a Mac: the folder itself
  // must let it pass (a fresh unique folder is the creator's alone).
  std::error_code ec;
  fs::permissions(root, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (auto laid = sim_macos::lay_out_root(root); !laid) throw std::runtime_error(laid.error());
  // The helper runs as root on the simulated Mac.
  platform::set_env("TAVISCOR_SIM_UID", "0");
  return root;
}

}  // namespace

SimMachine::SimMachine() : root_(fresh_root()), env_({.root = root_, .manual_clock = true}) {}

SimMachine::~SimMachine() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path SimMachine::at(std::string_view mac_path) const {
  return root_ / fs::path(mac_path).relative_path();
}

protocol::HelperResponse SimMachine::run(const protocol::HelperCommand& command) {
  return execute_command(HelperServices{.env = env_, .extension_proxy = nullptr}, command, std::nullopt);
}

Json SimMachine::state() const {
  auto state = sim_macos::read_state(root_);
  if (!state) throw std::runtime_error(state.error());
  return *state;
}

std::vector<Call> SimMachine::calls(std::string_view tool) const {
  auto log = sim_macos::read_call_log(root_);
  if (!log) throw std::runtime_error(log.error());
  std::vector<Call> calls;
  for (const Json& entry : *log) {
    Call call{entry.value("tool", ""), entry.value("args", std::vector<std::string>{})};
    if (tool.empty() || call.tool == tool) calls.push_back(std::move(call));
  }
  return calls;
}

void SimMachine::clear_calls() {
  std::error_code ec;
  fs::remove(sim_macos::call_log_file(root_), ec);
}

void SimMachine::faults(const Json& list) {
  if (auto written = sim_macos::write_faults(root_, list); !written)
    throw std::runtime_error(written.error());
}

void SimMachine::write(std::string_view mac_path, std::string_view text, unsigned mode) const {
  const fs::path path = at(mac_path);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
}

std::string SimMachine::read(std::string_view mac_path) const {
  std::ifstream in(at(mac_path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned SimMachine::mode_of(std::string_view mac_path) const {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(at(mac_path), ec);
  if (ec || !fs::exists(status)) return 0;
  return static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

Json SimMachine::recorded_owner(std::string_view mac_path) const {
  const Json owners = state()["file_owners"];
  const std::string key(mac_path);
  return owners.contains(key) ? owners[key] : Json();
}

namespace {

std::string make_certificate(bool ca) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(ca ? "mitmproxy" : "leaf.example"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

std::string ca_certificate_pem() {
  static const std::string pem = make_certificate(true);
  return pem;
}

std::string leaf_certificate_pem() {
  static const std::string pem = make_certificate(false);
  return pem;
}

}  // namespace taviscor::helper::testing
