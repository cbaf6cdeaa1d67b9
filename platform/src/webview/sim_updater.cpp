// The self-updater of the simulated Mac: the update endpoint and the package
// over HTTP(S) through the shared HTTP client, the package's minisign signature checked with
// OpenSSL's Ed25519 (and BLAKE2b-512 for prehashed signatures), and the
// bundle replaced by the package's contents (a gzip-compressed tar read with
// libarchive) in one rename.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <tuple>

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/semver.hpp"
#include "taviscor/http/client.hpp"
#include "taviscor/platform/webview/plugins.hpp"

namespace taviscor::platform::webview {
namespace {

namespace fs = std::filesystem;

AppError error(std::string message) { return AppError{std::move(message)}; }

// Packages and answers larger than this are refused.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
// 1 MiB (1,048,576 bytes) for the endpoint's JSON, against 1 GiB for a package. Each is passed to
// http_get as its limit, and the whole body is held in memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// One GET; the status and the body (capped at `limit`).
Result<std::pair<long, std::string>> http_get(
    const std::string& url, const std::string& ca_file, std::size_t limit,
    const std::function<void(std::size_t, std::optional<std::size_t>)>* progress = nullptr) {
  // The time limits set here cover connecting (15 s) and stalling (less than 1 byte over a 30 s
  // window). No total duration is set, so a large package may arrive slowly as long as data keeps
  // coming.
  http::Request request{.url = url,
                        .redirects_https_only = true,
                        .max_redirects = 5,
                        .connect_timeout = std::chrono::milliseconds(15000),
                        .low_speed_bytes = 1,
                        .low_speed_window = std::chrono::seconds(30),
                        .ca_file = ca_file,
                        .user_agent = "taviscor-desktop-updater",
                        .max_body_bytes = limit};
  // Two cases to rule out: check passes no pointer at all, and download_and_install passes a
  // pointer to a function that may be empty, which would throw when called.
  if (progress != nullptr && *progress) {
    // The lambda keeps the caller's pointer, not a copy of the function. That holds because the
    // request is performed before http_get returns.
    request.on_body_progress = [progress](std::size_t received, std::optional<std::uint64_t> announced) {
      (*progress)(received, announced ? std::optional<std::size_t>(static_cast<std::size_t>(*announced))
                                      : std::nullopt);
    };
  }
  http::Reply reply = http::perform(request);
  // Tested ahead of the general failure so that the message names the limit.
  if (reply.ending == http::Ending::body_too_large) {
    return std::unexpected(error("response exceeds " + std::to_string(limit) + " bytes"));
  }
  if (reply.ending != http::Ending::complete)
    return std::unexpected(error(reply.error + " for url (" + url + ")"));
  // Any HTTP status counts as success here, a 404 included; the callers decide which statuses they
  // accept.
  return std::pair<long, std::string>(reply.status, std::move(reply.body));
}

// Semantic-version precedence, enough for release versions: the numbers,
// then a release above its pre-releases, then the pre-release texts.
bool newer_than(const common::SemVer& a, const common::SemVer& b) {
  // The parts compare as numbers from left to right, so 1.10.0 is above 1.9.3.
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch)) {
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  }
  // With equal numbers and only one side a pre-release, `a` is newer exactly when it is the
  // release: 1.2.0 beats 1.2.0-beta, and not the reverse.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty();
  // Two plain releases compare "" with "" and give false, so the same version is never newer than
  // itself.
  return a.pre_release > b.pre_release;
}

// The lines of a text, without their line feeds (a final empty one dropped).
std::vector<std::string> lines_of(const std::string& text) {
  // Empty lines in the middle are kept, because verify picks lines by their position.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Steps over the line feed, or past the end after an unterminated last line. For "a\nb" `at`
    // goes 0, 2, 4 and the loop stops with two lines; "a\nb\n" gives the same two.
    at = end + 1;
  }
  return lines;
}

// Takes raw bytes, not base64: a 32-byte key and a 64-byte signature. False means either a
// mismatch or that OpenSSL could not set up the check, so a caller must treat both as a refusal.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL gives 1 for a match, 0 for a mismatch and possibly a negative value for other errors,
  // so the result is compared with 1 rather than used as a truth value.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives the 64 raw digest bytes, not hexadecimal text, since these are the bytes the signature
// covers.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Unpacks a gzip-compressed tar of plain files and folders below `into`
// (created); any other entry, an absolute name or one with ".." fails.
Result<void> unpack(const std::string& package, const fs::path& into) {
  // The reader is freed on each return path. It reads straight from `package` without copying it,
  // so `package` must outlive it.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                       &archive_read_free);
  // Only gzip and tar are enabled, so libarchive recognises no other archive format.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(error(std::string("not a package: ") + archive_error_string(reader.get())));
  }
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(error(into.string() + ": " + ec.message()));
  archive_entry* entry = nullptr;
  int read = ARCHIVE_OK;
  while ((read = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    // Normalising first means a name that climbs out can only show it at the front: "a/../b"
    // becomes "b", while "a/../../b" becomes "../b". Testing the first component is then enough. A
    // missing name turns into an empty path and is refused as well.
    const fs::path name = fs::path(raw != nullptr ? raw : "").lexically_normal();
    if (name.empty() || name.is_absolute() || *name.begin() == "..") {
      return std::unexpected(error("package entry outside the bundle: " + name.string()));
    }
    // The entry for the archive's own root ("./") normalises to "."; that folder was created
    // above.
    if (name == ".") continue;
    const fs::path target = into / name;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(error(target.string() + ": " + ec.message()));
      continue;
    }
    // Symbolic links and device nodes are refused here. As the loop creates only folders and
    // regular files, no later entry can be written through a link placed by an earlier one.
    if (type != AE_IFREG)
      return std::unexpected(error("package entry is not a file or folder: " + name.string()));
    // A tar may list a file without listing its folder first, so the parents are made on demand.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(error(target.string() + ": " + ec.message()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    char buffer[65536];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) out.write(buffer, got);
    // A negative count is libarchive's read failure. The stream's error state persists, so this
    // one test also covers a failed open and failed writes in the loop.
    if (got < 0 || !out) return std::unexpected(error("cannot unpack " + name.string()));
    out.close();
    // Of the stored mode only "executable by anyone" survives: 0750 becomes 0755 and 0600 becomes
    // 0644, and bits such as setuid are dropped.
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    fs::permissions(target, executable ? fs::perms(0755) : fs::perms(0644), ec);
  }
  // The loop stops at the first result other than ARCHIVE_OK; only the regular end of the archive
  // is a success, so a mere warning on a header also fails the package.
  if (read != ARCHIVE_EOF)
    return std::unexpected(error(std::string("damaged package: ") + archive_error_string(reader.get())));
  return {};
}

// Keeps nothing between calls but its options. check turns the endpoint's answer into an
// UpdateInfo, and the caller hands that to download_and_install, which downloads, verifies and
// then replaces the bundle.
class SimulatedUpdater final : public Updater {
 public:
  explicit SimulatedUpdater(SimulatedUpdaterOptions options) : options_(std::move(options)) {}

  // An empty optional means there is nothing to install: status 204, or an offered version that is
  // not newer. An unusable answer is an error instead.
  Result<std::optional<UpdateInfo>> check(const std::string& endpoint,
                                          const std::string& current_version) override {
    // Parsed before the request, so a bad running version fails without any network traffic.
    auto current = common::parse_semver(current_version);
    if (!current) return std::unexpected(error("the running version is not a version: " + current_version));
    auto answer = http_get(endpoint, options_.ca_file, kMaxAnswerBytes);
    if (!answer) return std::unexpected(answer.error());
    const auto& [status, body] = *answer;
    if (status == 204) return std::optional<UpdateInfo>();
    if (status != 200)
      return std::unexpected(error("the endpoint answered status " + std::to_string(status)));
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object,
    // so the next test catches both cases.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return std::unexpected(error("the endpoint's answer is not a JSON object"));
    UpdateInfo info;
    // These three are required, and an empty string counts as missing. Each name is paired with
    // the member it fills.
    for (auto [field, out] : {std::pair{"version", &info.version}, std::pair{"url", &info.download_url},
                              std::pair{"signature", &info.signature}}) {
      const auto it = document.find(field);
      if (it == document.end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::unexpected(error(std::string("the endpoint's answer has no ") + field));
      }
      *out = it->get<std::string>();
    }
    // Notes and date are optional: when absent or not a string they are skipped and the update is
    // still offered.
    if (auto notes = document.find("notes"); notes != document.end() && notes->is_string())
      info.notes = *notes;
    if (auto date = document.find("pub_date"); date != document.end() && date->is_string()) info.date = *date;
    auto offered = common::parse_semver(info.version);
    if (!offered) return std::unexpected(error("the offered version is not a version: " + info.version));
    // An endpoint may keep offering its latest release: with 1.4.0 running and 1.4.0 offered, the
    // answer is no update.
    if (!newer_than(*offered, *current)) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(info));
  }

  // The order matters: the package stays in memory until its signature has been verified, so a
  // failed download or verification leaves the disk untouched.
  Result<void> download_and_install(
      const UpdateInfo& update,
      std::function<void(std::size_t, std::optional<std::size_t>)> progress) override {
    // Tested first, so that nothing is downloaded when there is no place to install it.
    if (options_.bundle_dir.empty())
      return std::unexpected(error("no application bundle to replace on this system"));
    auto downloaded = http_get(update.download_url, options_.ca_file, kMaxPackageBytes, &progress);
    if (!downloaded) return std::unexpected(downloaded.error());
    if (downloaded->first != 200) {
      return std::unexpected(
          error("the package download answered status " + std::to_string(downloaded->first)));
    }
    const std::string& package = downloaded->second;
    if (auto verified = verify(package, update.signature); !verified) return verified;
    return replace_bundle(package);
  }

 private:
  // A minisign signature: the signature line over the package (or its
  // BLAKE2b-512 digest for "ED"), by the configured key, and the global
  // signature over it and the trusted comment.
  Result<void> verify(const std::string& package, const std::string& signature_b64) const {
    // The key is encoded twice: the option is the base64 of a whole minisign key file, whose
    // second line is itself base64.
    const auto key_file = common::base64_decode(options_.pubkey);
    if (!key_file) return std::unexpected(error("the configured public key is not base64"));
    const auto key_lines = lines_of(*key_file);
    const auto key = key_lines.size() >= 2 ? common::base64_decode(key_lines[1]) : std::nullopt;
    // 42 bytes are the 2-byte algorithm, the 8-byte key id and the 32-byte key, cut out below at
    // offsets 0, 2 and 10.
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
      return std::unexpected(error("the configured public key is not a minisign Ed25519 key"));
    }
    const auto signature_file = common::base64_decode(signature_b64);
    if (!signature_file) return std::unexpected(error("the signature is not base64"));
    // Four lines are expected: an untrusted comment, which is ignored, the signature, the trusted
    // comment and the global signature.
    const auto lines = lines_of(*signature_file);
    if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
      return std::unexpected(error("the signature is not a minisign signature"));
    }
    const auto signature = common::base64_decode(lines[1]);
    const auto global = common::base64_decode(lines[3]);
    // 74 bytes are the 2-byte algorithm, the 8-byte key id and the 64-byte signature; the global
    // signature is 64 bytes with no header.
    if (!signature || signature->size() != 74 || !global || global->size() != 64) {
      return std::unexpected(error("the signature is not a minisign signature"));
    }
    const std::string algorithm = signature->substr(0, 2);
    // The key id is only a label, compared to give a clearer message; the Ed25519 checks below
    // decide.
    if (signature->substr(2, 8) != key->substr(2, 8)) {
      return std::unexpected(error("the package is signed with another key"));
    }
    const std::string public_key = key->substr(10, 32);
    const std::string package_signature = signature->substr(10, 64);
    std::string signed_bytes;
    // The two names differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (algorithm == "ED") {
      auto digest = blake2b512(package);
      if (!digest) return std::unexpected(error("cannot hash the package"));
      signed_bytes = std::move(*digest);
    } else if (algorithm == "Ed") {
      signed_bytes = package;
    } else {
      return std::unexpected(error("unknown signature algorithm"));
    }
    if (!ed25519_verify(public_key, package_signature, signed_bytes)) {
      return std::unexpected(error("the package signature does not verify"));
    }
    const std::string trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix, so a changed comment, or one taken from another signature, fails here.
    if (!ed25519_verify(public_key, *global, package_signature + trusted_comment)) {
      return std::unexpected(error("the signature's trusted comment does not verify"));
    }
    return {};
  }

  // The package unpacked beside the bundle, then swapped in: the bundle is
  // either the old one or the new one, never a mix.
  Result<void> replace_bundle(const std::string& package) const {
    const fs::path bundle = options_.bundle_dir;
    // Both working folders are siblings of the bundle, which lets the renames stay within one file
    // system; for "App.app" they are ".App.app.update" and ".App.app.previous".
    const fs::path staging = bundle.parent_path() / ("." + bundle.filename().string() + ".update");
    const fs::path previous = bundle.parent_path() / ("." + bundle.filename().string() + ".previous");
    std::error_code ec;
    // An interrupted run may have left either folder behind. Old staged files would mix with the
    // new ones, and a folder cannot be renamed onto one that is not empty.
    fs::remove_all(staging, ec);
    fs::remove_all(previous, ec);
    if (auto unpacked = unpack(package, staging); !unpacked) {
      fs::remove_all(staging, ec);
      return unpacked;
    }
    // Looks at the path itself, so a bundle that is a symbolic link counts as present even when
    // its target is gone. With no bundle there is nothing to move aside.
    const bool had_bundle = fs::symlink_status(bundle, ec).type() != fs::file_type::not_found;
    if (had_bundle) {
      fs::rename(bundle, previous, ec);
      if (ec) return std::unexpected(error("cannot move the bundle aside: " + ec.message()));
    }
    fs::rename(staging, bundle, ec);
    if (ec) {
      // The reason is saved first because moving the old bundle back overwrites `ec`.
      const std::string why = ec.message();
      if (had_bundle) fs::rename(previous, bundle, ec);
      return std::unexpected(error("cannot put the new bundle in place: " + why));
    }
    // The new bundle is already in place, so a failure to delete the old one is not reported; the
    // next update tries again.
    fs::remove_all(previous, ec);
    return {};
  }

  SimulatedUpdaterOptions options_;
};

}  // namespace

// Nothing is validated here: an empty bundle folder or a malformed key shows up as an error from
// download_and_install.
std::shared_ptr<Updater> simulated_updater(SimulatedUpdaterOptions options) {
  return std::make_shared<SimulatedUpdater>(std::move(options));
}

}  // namespace taviscor::platform::webview
