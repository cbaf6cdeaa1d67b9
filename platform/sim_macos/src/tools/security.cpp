// security: generic passwords and certificates with trust settings.
//
// The keychains are part of the simulated state. A password reaches the
// state only; the call log never holds it (see call_log.cpp).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include "sim.hpp"
#include "taviscor/common/encoding.hpp"

namespace taviscor::sim_macos {

namespace {

constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";
// This and the next two are exit statuses of the command, which callers can use to tell a missing
// item from a duplicate or a wrong call.
constexpr int kItemNotFound = 44;
constexpr int kDuplicateItem = 45;
constexpr int kUsage = 2;

const std::string kNotFound = "The specified item could not be found in the keychain.";

Outcome usage(std::string_view command) {
  return fail(kUsage, "security: " + std::string(command) + ": invalid option or missing argument\n");
}

// Upper case is part of the stored format: certificate hashes are later compared as plain strings.
std::string hex(const unsigned char* data, unsigned size) {
  return common::hex_encode(std::span<const unsigned char>(data, size), common::HexCase::upper);
}

// The parts of a certificate that the state keeps. The hashes identify it; pem holds it in full
// whatever format it was read from.
struct Certificate {
  std::string common_name, sha1, sha256, pem;
};

// Accepts PEM or DER and returns nullopt when the bytes are neither.
std::optional<Certificate> read_certificate(const std::string& bytes) {
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!cert) {
    // d2i_X509 moves the pointer it is given, so it gets a separate one. The PEM attempt read
    // through the BIO and left bytes as it was, so DER parsing starts at the beginning.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  }
  BIO_free(bio);
  if (!cert) return std::nullopt;
  Certificate out;
  // A common name longer than 255 bytes is cut to fit. A certificate without one is still accepted
  // and gets an empty common_name.
  char name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name) > 0) {
    out.common_name = name;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &size) == 1) out.sha1 = hex(digest, size);
  if (X509_digest(cert, EVP_sha256(), digest, &size) == 1) out.sha256 = hex(digest, size);
  // Writing the certificate out again gives PEM for DER input too, and leaves out any text that
  // surrounded a PEM block.
  BIO* mem = BIO_new(BIO_s_mem());
  if (mem && PEM_write_bio_X509(mem, cert) == 1) {
    // The data belongs to the BIO, so it has to be copied into out.pem before the BIO is freed.
    char* data = nullptr;
    const long length = BIO_get_mem_data(mem, &data);
    out.pem.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(mem);
  X509_free(cert);
  return out;
}

// Options of one subcommand: flags, options with a value, and positionals.
struct Parsed {
  // The keys include the dash, as in "-a"; value_of and the flag lookups rely on that.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool password_prompt = false;  // "-w" as the last argument
};

// Each letter in with_value is an option that takes the next argument, each letter in flags one
// that stands alone. The same letter can differ between subcommands: "-w" takes a password when
// adding and is a flag when finding.
std::optional<Parsed> parse(const Args& a, std::string_view with_value, std::string_view flags) {
  Parsed p;
  // Index 0 holds the name of the subcommand.
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg.size() == 2 && arg[0] == '-') {
      const char letter = arg[1];
      if (with_value.find(letter) != std::string_view::npos) {
        if (i + 1 >= a.size()) {
          // A missing value is an error except for "-w", where it asks for the password to be read
          // from standard input.
          if (letter == 'w') {
            p.password_prompt = true;
            continue;
          }
          return std::nullopt;
        }
        // Giving a value option twice is refused, so neither value silently wins; repeating a flag
        // changes nothing.
        if (p.values.contains(arg)) return std::nullopt;
        // The value is taken as it stands, even if it starts with "-", so a password like "-x" can
        // be passed.
        p.values[arg] = a[++i];
        continue;
      }
      if (flags.find(letter) != std::string_view::npos) {
        p.flags.insert(arg);
        continue;
      }
      return std::nullopt;
    }
    // Options are not grouped: "-ag" ends here, and so does a lone "-".
    if (arg.starts_with("-")) return std::nullopt;
    p.positional.push_back(arg);
  }
  return p;
}

// The result has to equal the key under which the state holds the keychain: a home of "/Users/dev"
// gives "/Users/dev/Library/Keychains/login.keychain-db".
std::string login_keychain_of(const Json& user) {
  return user.value("home", "") + "/Library/Keychains/login.keychain-db";
}

// The keychain named by `path`, or the session user's login keychain.
// Fails when it does not exist or belongs to another user's session.
Json* open_keychain(Context& ctx, Json& state, const std::optional<std::string>& path, Outcome& failure) {
  std::string name;
  if (path) {
    // The state is keyed by full path, so a path from the command line is normalized before the
    // lookup.
    name = ctx.normalize(*path);
  } else {
    const Json* user = find_user_by_uid(state, ctx.session_uid());
    if (!user) {
      failure =
          fail(kItemNotFound, "security: SecKeychainCopyDefault: A default keychain could not be found.\n");
      return nullptr;
    }
    name = login_keychain_of(*user);
  }
  auto it = state["keychains"].find(name);
  if (it == state["keychains"].end()) {
    failure = fail(kItemNotFound,
                   "security: SecKeychainOpen " + name + ": The specified keychain could not be found.\n");
    return nullptr;
  }
  // A keychain without an owner counts as owned by uid 0 and opens for every session. Opening
  // grants reading; the certificate commands check for root themselves before they change such a
  // keychain.
  const int owner = it->value("owner_uid", 0);
  if (owner != 0 && owner != ctx.session_uid()) {
    failure = fail(36, "security: SecKeychainSearchCopyNext: User interaction is not allowed.\n");
    return nullptr;
  }
  (*it)["path"] = name;
  // Points into state, so it is valid as long as state lives and its keychains are not rearranged.
  // The path stored just before is what the output functions print.
  return &*it;
}

// Leaves the password out. An item stored without a label shows its service name in that place.
std::string generic_attributes(const Json& keychain, const Json& item) {
  return "keychain: \"" + keychain.value("path", "") + "\"\nversion: 512\nclass: \"genp\"\nattributes:\n" +
         "    \"acct\"<blob>=\"" + item.value("account", "") + "\"\n" + "    \"labl\"<blob>=\"" +
         item.value("label", item.value("service", "")) + "\"\n" + "    \"svce\"<blob>=\"" +
         item.value("service", "") + "\"\n";
}

// A null account or service matches anything, so with both null the first item is returned. No
// match gives end() of the list, which callers have to test before using the iterator.
Json::iterator find_generic(Json& keychain, const std::string* account, const std::string* service) {
  Json& items = keychain["generic_passwords"];
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (account && it->value("account", "") != *account) continue;
    if (service && it->value("service", "") != *service) continue;
    return it;
  }
  return items.end();
}

// Null means the option was absent, which differs from an empty value. The pointer leads into p
// and must not outlive it.
const std::string* value_of(const Parsed& p, const char* option) {
  auto it = p.values.find(option);
  return it == p.values.end() ? nullptr : &it->second;
}

// The options of a password command and at most one keychain argument;
// nothing (a usage error) for anything else.
std::optional<Parsed> parse_password_command(const Args& a, std::string_view with_value,
                                             std::string_view flags) {
  auto p = parse(a, with_value, flags);
  if (!p || p->positional.size() > 1) return std::nullopt;
  return p;
}

// An empty result makes open_keychain use the login keychain of the session user.
std::optional<std::string> keychain_argument(const Parsed& p) {
  if (p.positional.empty()) return std::nullopt;
  return p.positional.front();
}

Outcome find_generic_password(Context& ctx, const Args& a) {
  auto p = parse_password_command(a, "asl", "wg");
  if (!p) return usage(a[0]);
  const auto path = keychain_argument(*p);
  // Works on its own copy, so the path that open_keychain writes into the keychain does not reach
  // the stored state.
  Json state = ctx.snapshot();
  Outcome failure;
  Json* keychain = open_keychain(ctx, state, path, failure);
  if (!keychain) return failure;
  auto item = find_generic(*keychain, value_of(*p, "-a"), value_of(*p, "-s"));
  if (item == (*keychain)["generic_passwords"].end()) {
    return fail(kItemNotFound, "security: SecKeychainSearchCopyNext: " + kNotFound + "\n");
  }
  // With -w the output is the bare password and a newline, ready to be captured by a script.
  if (p->flags.contains("-w")) return ok(item->value("password", "") + "\n");
  return ok(generic_attributes(*keychain, *item));
}

Outcome add_generic_password(Context& ctx, const Args& a) {
  auto p = parse_password_command(a, "aslw", "U");
  if (!p) return usage(a[0]);
  const auto path = keychain_argument(*p);
  const std::string* account = value_of(*p, "-a");
  const std::string* service = value_of(*p, "-s");
  // Both are required because together they identify an item; the duplicate test below compares
  // exactly these two.
  if (!account || !service) return usage(a[0]);
  std::string password;
  if (const std::string* given = value_of(*p, "-w")) {
    password = *given;
  } else if (p->password_prompt) {
    // The prompted password: the first line of standard input.
    password = ctx.input().substr(0, ctx.input().find('\n'));
  }
  // Searching and writing happen within one update, so the duplicate test and the insertion work
  // on the same state.
  return ctx.update([&](Json& state) {
    Outcome failure;
    Json* keychain = open_keychain(ctx, state, path, failure);
    if (!keychain) return failure;
    auto item = find_generic(*keychain, account, service);
    if (item != (*keychain)["generic_passwords"].end()) {
      // An existing item is an error unless -U is given; then its password is replaced and its
      // other fields stay.
      if (!p->flags.contains("-U")) {
        return fail(kDuplicateItem, "security: SecKeychainItemCreateFromContent (" +
                                        keychain->value("path", "") +
                                        "): The specified item already exists in the keychain.\n");
      }
      (*item)["password"] = password;
      return ok();
    }
    Json added = {{"account", *account}, {"service", *service}, {"password", password}};
    // The label is stored only when given; its absence is what makes generic_attributes fall back
    // to the service.
    if (const std::string* label = value_of(*p, "-l")) added["label"] = *label;
    (*keychain)["generic_passwords"].push_back(std::move(added));
    return ok();
  });
}

Outcome delete_generic_password(Context& ctx, const Args& a) {
  auto p = parse_password_command(a, "asl", "");
  if (!p) return usage(a[0]);
  const auto path = keychain_argument(*p);
  return ctx.update([&](Json& state) {
    Outcome failure;
    Json* keychain = open_keychain(ctx, state, path, failure);
    if (!keychain) return failure;
    // With neither -a nor -s this picks the first item of the keychain.
    auto item = find_generic(*keychain, value_of(*p, "-a"), value_of(*p, "-s"));
    if (item == (*keychain)["generic_passwords"].end()) {
      return fail(kItemNotFound, "security: SecKeychainSearchCopyNext: " + kNotFound + "\n");
    }
    // The text is built before the erase, which invalidates the iterator it reads from.
    std::string out = generic_attributes(*keychain, *item) + "password has been deleted.\n";
    (*keychain)["generic_passwords"].erase(item);
    return ok(out);
  });
}

// Stores a certificate with its trust settings. The file is read and parsed before the update
// starts, so an unreadable or unknown file leaves the state untouched.
Outcome add_trusted_cert(Context& ctx, const Args& a) {
  auto p = parse(a, "rpkis", "de");
  if (!p || p->positional.size() != 1) return usage(a[0]);
  const std::string result = value_of(*p, "-r") ? *value_of(*p, "-r") : "trustRoot";
  if (result != "trustRoot" && result != "trustAsRoot" && result != "deny" && result != "unspecified") {
    return usage(a[0]);
  }
  const bool admin = p->flags.contains("-d");
  // The admin trust domain needs root whichever keychain is used, so this comes ahead of reading
  // the file.
  if (admin && ctx.caller_uid() != 0) {
    return fail(1,
                "SecTrustSettingsSetTrustSettings: The authorization was denied since no user interaction "
                "was possible.\n");
  }
  std::ifstream in(ctx.host_path(p->positional[0]), std::ios::binary);
  if (!in) return fail(1, "Error reading file " + p->positional[0] + "\n");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto cert = read_certificate(bytes);
  if (!cert) return fail(1, "SecCertificateCreateFromData: Unknown format in import.\n");
  std::optional<std::string> path;
  if (const std::string* k = value_of(*p, "-k")) path = *k;
  return ctx.update([&](Json& state) {
    Outcome failure;
    Json* keychain = open_keychain(ctx, state, path, failure);
    if (!keychain) return failure;
    // The second check concerns the keychain itself: one owned by uid 0 needs root even without
    // -d.
    if (keychain->value("owner_uid", 0) == 0 && ctx.caller_uid() != 0) {
      return fail(1, "SecCertificateAddToKeychain: Write permissions error.\n");
    }
    // The domain follows from -d alone, not from the keychain the certificate is stored in.
    Json entry = {{"common_name", cert->common_name},
                  {"sha1", cert->sha1},
                  {"sha256", cert->sha256},
                  {"pem", cert->pem},
                  {"trust", {{"result", result}, {"domain", admin ? "admin" : "user"}}}};
    Json& certs = (*keychain)["certificates"];
    for (Json& existing : certs) {
      // The SHA-1 hash decides whether two certificates are the same, so adding one again replaces
      // its entry and the keychain holds no second copy.
      if (existing.value("sha1", "") == cert->sha1) {
        existing = std::move(entry);  // the same certificate: its trust settings change
        return ok();
      }
    }
    certs.push_back(std::move(entry));
    return ok();
  });
}

// Both hash lines come before the attributes and the PEM block after them, each on request.
std::string certificate_text(const Json& keychain, const Json& cert, bool hashes, bool pem) {
  std::string out;
  if (hashes) {
    out += "SHA-256 hash: " + cert.value("sha256", "") + "\nSHA-1 hash: " + cert.value("sha1", "") + "\n";
  }
  out += "keychain: \"" + keychain.value("path", "") + "\"\nversion: 512\nclass: 0x80001000\nattributes:\n";
  out += "    \"alis\"<blob>=\"" + cert.value("common_name", "") + "\"\n";
  out += "    \"labl\"<blob>=\"" + cert.value("common_name", "") + "\"\n";
  if (pem) out += cert.value("pem", "");
  return out;
}

Outcome find_certificate(Context& ctx, const Args& a) {
  // Here "-p" is a flag that asks for PEM output, while add-trusted-cert takes a value after the
  // same letter.
  auto p = parse(a, "ce", "aZp");
  if (!p) return usage(a[0]);
  Json state = ctx.snapshot();
  std::vector<std::optional<std::string>> paths;
  for (const std::string& k : p->positional) paths.emplace_back(k);
  if (paths.empty()) {
    // An entry without a path stands for the login keychain; open_keychain resolves it.
    paths.emplace_back(std::nullopt);  // the search list: the login keychain, then the System keychain
    paths.emplace_back(kSystemKeychain);
  }
  const std::string* name = value_of(*p, "-c");
  std::string out;
  for (const auto& path : paths) {
    Outcome failure;
    Json* keychain = open_keychain(ctx, state, path, failure);
    if (!keychain) {
      // In the default search a keychain that cannot be opened is passed over. One named by the
      // caller ends the command with its error, and what was collected so far is dropped.
      if (p->positional.empty()) continue;
      return failure;
    }
    for (const Json& cert : (*keychain)["certificates"]) {
      // A part of the common name is enough, with case respected: "-c Root" finds "Dev Root CA".
      if (name && cert.value("common_name", "").find(*name) == std::string::npos) continue;
      out += certificate_text(*keychain, cert, p->flags.contains("-Z"), p->flags.contains("-p"));
      // Without -a the first match ends the search, so in the default search the login keychain
      // takes precedence over the System keychain.
      if (!p->flags.contains("-a")) return ok(out);
    }
  }
  if (out.empty()) return fail(kItemNotFound, "security: SecKeychainSearchCopyNext: " + kNotFound + "\n");
  return ok(out);
}

Outcome delete_certificate(Context& ctx, const Args& a) {
  auto p = parse(a, "cZ", "t");
  if (!p || p->positional.size() > 1) return usage(a[0]);
  const std::string* name = value_of(*p, "-c");
  const std::string* hash = value_of(*p, "-Z");
  // Requires a criterion, so a bare call cannot delete whatever certificate comes first.
  if (!name && !hash) return usage(a[0]);
  std::optional<std::string> path;
  if (!p->positional.empty()) path = p->positional[0];
  return ctx.update([&](Json& state) {
    Outcome failure;
    Json* keychain = open_keychain(ctx, state, path, failure);
    if (!keychain) return failure;
    Json& certs = (*keychain)["certificates"];
    for (auto it = certs.begin(); it != certs.end(); ++it) {
      // When both a name and a hash are given, the certificate has to match both.
      if (name && it->value("common_name", "").find(*name) == std::string::npos) continue;
      // The hash may be either SHA-1 or SHA-256. It is compared as text with the stored upper-case
      // hex, so lower-case digits do not match.
      if (hash && it->value("sha1", "") != *hash && it->value("sha256", "") != *hash) continue;
      // Tested after a match was found, so a caller without root learns that nothing matched
      // before hearing about permissions.
      if (keychain->value("owner_uid", 0) == 0 && ctx.caller_uid() != 0) {
        return fail(1, "SecKeychainItemDelete: Write permissions error.\n");
      }
      // One certificate is deleted per call. The loop has to end here, since the erase invalidates
      // its iterator.
      certs.erase(it);
      return ok();
    }
    return fail(kItemNotFound, "Unable to delete certificate matching \"" + (name ? *name : *hash) +
                                   "\": " + kNotFound + "\n");
  });
}

// Declared ahead because interactive calls it for each line.
Outcome run_subcommand(Context& ctx, const Args& a);

// "security -i": one subcommand per line of standard input, so that no
// password needs to stand in any process's argument list.
Outcome interactive(Context& ctx) {
  Outcome last;
  std::string out, err;
  const std::string text = ctx.input();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    Args words;
    std::string word;
    // Tells an empty quoted word from no word at all: in `-w ""` the quotes add no character but
    // still produce an empty argument.
    bool in_word = false;
    char quote = 0;
    bool broken = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) {
          quote = 0;
        } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
          word += line[++i];
        } else {
          word += c;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
        in_word = true;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
        in_word = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        if (in_word) words.push_back(std::move(word));
        // The moved-from string has an unspecified value and has to be cleared before it is used
        // for the next word.
        word.clear();
        in_word = false;
      } else {
        word += c;
        in_word = true;
      }
    }
    // Quotes do not reach across lines; one still open at the end spoils this line but not those
    // after it.
    if (quote) broken = true;
    if (in_word) words.push_back(std::move(word));
    // A blank line is skipped and leaves the status of the previous command in place.
    if (words.empty()) continue;
    if (broken) {
      err += "security: unbalanced quotes\n";
      last = fail(kUsage, {});
      continue;
    }
    // Ends the session at once; the lines that follow are not run.
    if (words[0] == "quit" || words[0] == "exit") break;
    last = run_subcommand(ctx, words);
    out += last.out;
    err += last.err;
  }
  return Outcome{last.status, out, err};
}

// Expects at least the command name in a. Both callers check for an empty list first, since a[0]
// is read without a test.
Outcome run_subcommand(Context& ctx, const Args& a) {
  const std::string& command = a[0];
  if (command == "find-generic-password") return find_generic_password(ctx, a);
  if (command == "add-generic-password") return add_generic_password(ctx, a);
  if (command == "delete-generic-password") return delete_generic_password(ctx, a);
  if (command == "add-trusted-cert") return add_trusted_cert(ctx, a);
  if (command == "find-certificate") return find_certificate(ctx, a);
  if (command == "delete-certificate") return delete_certificate(ctx, a);
  return fail(1, "security: unknown command \"" + command + "\"\n");
}

}  // namespace

Outcome run_security(Context& ctx) {
  const Args& a = ctx.args();
  if (a.empty())
    return fail(kUsage, "Usage: security [-h] [-i] [-l] [-p prompt] [-q] [-v] [command] [opt ...]\n");
  if (a[0] == "-i") {
    // The commands come from standard input in this mode, so one on the command line is refused.
    if (a.size() != 1) return fail(kUsage, "security: -i takes no command\n");
    return interactive(ctx);
  }
  return run_subcommand(ctx, a);
}

}  // namespace taviscor::sim_macos
