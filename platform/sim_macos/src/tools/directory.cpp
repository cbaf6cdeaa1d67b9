// dscl, id, chown, stat and plutil: users, owners and property lists.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim.hpp"

namespace taviscor::sim_macos {

namespace {

// A number is tried as a user id first; if nobody has that id, the same text is tried as a name,
// so a user whose name is all digits can still be found. The upper bound is the largest 32-bit
// int, which keeps the cast exact.
const Json* find_user(const Json& state, std::string_view name_or_uid) {
  if (auto uid = parse_number(name_or_uid, 0, 0x7fffffff)) {
    if (const Json* user = find_user_by_uid(state, static_cast<int>(*uid))) return user;
  }
  return find_user_by_name(state, name_or_uid);
}

}  // namespace

// Answers from one snapshot of the state. The checks run from the outside in, each with its own
// status: 64 for the command, 65 for the data source, 56 for the record, 181 for an attribute.
Outcome run_dscl(Context& ctx) {
  const Args& a = ctx.args();
  if (a.size() < 3 || a[1] != "-read") return fail(64, "Usage: dscl [options] [<datasource> [<command>]]\n");
  if (a[0] != "." && a[0] != "/Local/Default") {
    return fail(65, "Data source (" + a[0] + ") is not valid.\n");
  }
  const std::string& record = a[2];
  constexpr std::string_view kUsers = "/Users/";
  Json state = ctx.snapshot();
  // A record outside /Users/ ends as the same "not found" as an unknown user. The rest of the path
  // is taken as a name only: "/Users/501" looks for a user named "501", unlike id and chown, which
  // accept user ids.
  const Json* user =
      record.starts_with(kUsers) ? find_user_by_name(state, record.substr(kUsers.size())) : nullptr;
  if (!user) {
    return fail(
        56, "<main> attribute status: eDSRecordNotFound\n<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n");
  }
  // Numbers are turned into text here because both loops below read every attribute as a string,
  // which would throw on a JSON number.
  const Json attributes = {{"RecordName", user->value("name", "")},
                           {"UniqueID", std::to_string(user->value("uid", 0))},
                           {"PrimaryGroupID", std::to_string(user->value("gid", 20))},
                           {"NFSHomeDirectory", user->value("home", "")},
                           {"UserShell", user->value("shell", "/bin/zsh")}};
  std::string out;
  if (a.size() == 3) {
    // The object is sorted by key, so the full listing starts with NFSHomeDirectory and ends with
    // UserShell, whatever the order above.
    for (const auto& [key, value] : attributes.items()) out += key + ": " + value.get<std::string>() + "\n";
    return ok(out);
  }
  // Attributes come in the order asked for, repeated ones repeatedly. One unknown name fails the
  // call and drops the lines gathered so far. The test must precede the lookup, since indexing a
  // const object by a missing key is undefined.
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (!attributes.contains(a[i])) return fail(181, "No such key: " + a[i] + "\n");
    out += a[i] + ": " + attributes[a[i]].get<std::string>() + "\n";
  }
  return ok(out);
}

// Letters may be joined or apart: "-un" and "-u -n" set the same two flags.
Outcome run_id(Context& ctx) {
  const Args& a = ctx.args();
  bool name = false, user = false, group = false;
  std::optional<std::string> who;
  for (const std::string& arg : a) {
    // Options are read only until a user is named; after that any further argument is a usage
    // error. A lone "-" is taken as a user name.
    if (arg.starts_with("-") && arg.size() > 1 && !who) {
      for (char c : std::string_view(arg).substr(1)) {
        if (c == 'n')
          name = true;
        else if (c == 'u')
          user = true;
        else if (c == 'g')
          group = true;
        else
          return fail(1, "usage: id [user]\n       id -g [-nr] [user]\n       id -u [-nr] [user]\n");
      }
    } else if (!who) {
      who = arg;
    } else {
      return fail(1, "usage: id [user]\n");
    }
  }
  // Exactly one of -u and -g is required, so a plain "id" is refused as well.
  if (user == group) return fail(1, "usage: id -u [-nr] [user]\n       id -g [-nr] [user]\n");
  Json state = ctx.snapshot();
  const Json* entry = who ? find_user(state, *who) : find_user_by_uid(state, ctx.caller_uid());
  // Without a named user this is reached when the caller's own user id is not in the state; the
  // name in the message is then empty.
  if (!entry) return fail(1, "id: " + who.value_or("") + ": no such user\n");
  if (user) return ok((name ? entry->value("name", "") : std::to_string(entry->value("uid", 0))) + "\n");
  const int gid = entry->value("gid", 20);
  return ok((name ? group_name(gid) : std::to_string(gid)) + "\n");
}

// Checks everything that needs no state first, then records the new owners in one update, where
// run_stat finds them again.
Outcome run_chown(Context& ctx) {
  const Args& a = ctx.args();
  bool no_follow = false;
  std::size_t i = 0;
  // Leaves i at the owner, with the files from i + 1 on. For "-h root:wheel f" i is 1, and the two
  // arguments left are the fewest allowed.
  for (; i < a.size() && a[i].starts_with("-"); ++i) {
    if (a[i] == "-h")
      no_follow = true;
    else
      return fail(1, "usage: chown [-fhv] [-R [-H | -L | -P]] owner[:group] file ...\n");
  }
  if (a.size() - i < 2) return fail(1, "usage: chown [-fhv] [-R [-H | -L | -P]] owner[:group] file ...\n");
  const std::string& spec = a[i];
  const auto colon = spec.find(':');
  // "root:wheel" gives owner "root" and group "wheel". Without a colon substr takes the whole text
  // and the group stays absent, which leaves a recorded group alone.
  const std::string owner = spec.substr(0, colon);
  const std::optional<std::string> group =
      colon == std::string::npos ? std::nullopt : std::optional(spec.substr(colon + 1));
  // Must be asked outside the update: finding the caller may read the state, whose lock the update
  // holds.
  if (ctx.caller_uid() != 0) return fail(1, "chown: " + a[i + 1] + ": Operation not permitted\n");
  // All or nothing: if the third file is missing, the failure keeps the owners already set for the
  // first two from being written.
  return ctx.update([&](Json& state) {
    const Json* user = find_user(state, owner);
    if (!user) return fail(1, "chown: " + owner + ": illegal user name\n");
    std::optional<int> gid;
    if (group) {
      gid = group_id(*group);
      if (!gid) return fail(1, "chown: " + *group + ": illegal group name\n");
    }
    for (std::size_t f = i + 1; f < a.size(); ++f) {
      struct stat info;
      const fs::path host = ctx.host_path(a[f]);
      // Only tests that the file exists. With -h a dangling link passes, as the link itself is
      // meant; without it the missing target is an error.
      const int rc = no_follow ? ::lstat(host.c_str(), &info) : ::stat(host.c_str(), &info);
      if (rc != 0) return fail(1, "chown: " + a[f] + ": " + std::strerror(errno) + "\n");
      // The owner is recorded, not applied: the simulated machine's users
      // are not users of this one. Without -h a link's target is changed.
      std::string target = ctx.normalize(a[f]);
      std::error_code ec;
      // Follows the whole chain of links, so the owner is recorded under the final file and the
      // link keeps its own entry.
      if (!no_follow && fs::is_symlink(host, ec)) target = ctx.mac_path(fs::canonical(host, ec));
      // Creates the section and the entry when they are new. An entry made without a group has no
      // "gid", which run_stat reads as 0.
      Json& entry = state["file_owners"][target];
      entry["uid"] = user->value("uid", 0);
      if (gid) entry["gid"] = *gid;
    }
    return ok();
  });
}

// Mixes two sources: owner and group come from the simulated state, size and mode from the real
// file under the root.
Outcome run_stat(Context& ctx) {
  const Args& a = ctx.args();
  if (a.size() < 3 || a[0] != "-f")
    return fail(1, "usage: stat [-FLnq] [-f format | -l | -r | -s | -x] [-t timefmt] [file ...]\n");
  const std::string& format = a[1];
  Json state = ctx.snapshot();
  std::string out, err;
  int status = 0;
  for (std::size_t f = 2; f < a.size(); ++f) {
    const std::string mac = ctx.normalize(a[f]);
    struct stat info;
    const fs::path host = ctx.host_path(a[f]);
    // Links are described themselves and not followed, which matches the entries that "chown -h"
    // makes. A file that fails is reported and the others are still printed, with status 1 at the
    // end.
    if (::lstat(host.c_str(), &info) != 0) {
      err += "stat: " + a[f] + ": stat: " + std::strerror(errno) + "\n";
      status = 1;
      continue;
    }
    // Owners are the simulated machine's: the console device belongs to
    // the console user; other files to whoever chown made their owner,
    // else to root.
    int uid = 0, gid = 0;
    // The console goes first, so an owner recorded for it by chown has no effect; its group stays
    // 0. If the state has no "file_owners", the lookup adds a null to this snapshot only, and
    // contains() is false on null.
    if (mac == "/dev/console") {
      uid = console_uid(state);
    } else if (state["file_owners"].contains(mac)) {
      uid = state["file_owners"][mac].value("uid", 0);
      gid = state["file_owners"][mac].value("gid", 0);
    }
    std::string line;
    for (std::size_t i = 0; i < format.size(); ++i) {
      // A "%" at the very end has no letter after it and is copied as it is.
      if (format[i] != '%' || i + 1 >= format.size()) {
        line += format[i];
        continue;
      }
      std::string spec(1, format[++i]);
      // S and L are prefixes and take one more letter. "%Su:%z" is read as "Su", a literal colon,
      // then "z"; a format ending in "%S" is left with "S" and refused as unsupported.
      if ((spec == "S" || spec == "L") && i + 1 < format.size()) spec += format[++i];
      if (spec == "u")
        line += std::to_string(uid);
      else if (spec == "g")
        line += std::to_string(gid);
      else if (spec == "Su") {
        // An owner without a user entry is printed as a number.
        const Json* user = find_user_by_uid(state, uid);
        line += user ? user->value("name", "") : std::to_string(uid);
      } else if (spec == "Sg")
        line += group_name(gid);
      else if (spec == "z")
        line += std::to_string(info.st_size);
      else if (spec == "N")
        line += a[f];
      else if (spec == "Lp") {
        // The mask leaves at most four octal digits, so eight bytes suffice. It also drops the
        // file type: mode 0100644 prints as "644".
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", info.st_mode & 07777);
        line += octal;
      } else if (spec == "%")
        line += '%';
      else
        return fail(1, "stat: " + format + ": unsupported format\n");
    }
    out += line + "\n";
  }
  return Outcome{status, out, err};
}

Outcome run_plutil(Context& ctx) {
  const Args& a = ctx.args();
  const auto usage = [] { return fail(1, "usage: plutil <command> [options] <files>\n"); };
  if (a.size() == 2 && a[0] == "-lint") {
    std::ifstream in(ctx.host_path(a[1]), std::ios::binary);
    if (!in) return fail(1, a[1] + ": file does not exist or is not readable or is not a regular file\n");
    // Stream iterators keep white space, which >> would skip. The parentheses around the first one
    // keep the line from being read as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!parse_plist(text, error)) return fail(1, a[1] + ": " + error + "\n");
    return ok(a[1] + ": OK\n");
  }
  // -extract keypath format -o - file
  if (a.size() != 6 || a[0] != "-extract" || a[3] != "-o" || a[4] != "-") return usage();
  const std::string& keypath = a[1];
  const std::string& format = a[2];
  const std::string& file = a[5];
  // xml1 is let through here and refused at the end, so a missing file or key is reported before
  // the unsupported format.
  if (format != "raw" && format != "json" && format != "xml1")
    return fail(1, "Unknown format specifier: " + format + "\n");
  std::ifstream in(ctx.host_path(file), std::ios::binary);
  if (!in) {
    return fail(1, file +
                       ": file does not exist or is not readable or is not a regular file (Error "
                       "Domain=NSCocoaErrorDomain Code=260)\n");
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  auto plist = parse_plist(text, error);
  if (!plist) return fail(1, file + ": Property List error: " + error + "\n");
  // Points into plist and moves down without copying, so plist has to outlive it.
  const Json* value = &*plist;
  std::size_t start = 0;
  // One round for each part of the key path: "Items.0.Name" takes "Items" from an object, element
  // 0 from an array, then "Name" from that element. A key that itself contains a dot cannot be
  // reached.
  while (true) {
    const std::size_t dot = keypath.find('.', start);
    const std::string key = keypath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const Json* next = nullptr;
    if (value->is_object() && value->contains(key))
      next = &(*value)[key];
    else if (value->is_array()) {
      // The size is made signed before 1 is taken off: for an empty array the upper bound is -1
      // and no index fits, where unsigned arithmetic would wrap to a huge bound.
      if (auto index = parse_number(key, 0, static_cast<long long>(value->size()) - 1))
        next = &(*value)[*index];
    }
    if (!next) {
      return fail(1, file +
                         ": Could not extract value, error: No value at that key path or invalid key path: " +
                         keypath + "\n");
    }
    value = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (format == "json") return ok(value->dump() + "\n");
  if (format == "raw") {
    // Raw text comes without quotes, while the json format above prints the same string with
    // quotes and escapes.
    if (value->is_string()) return ok(value->get<std::string>() + "\n");
    if (value->is_boolean()) return ok(std::string(value->get<bool>() ? "true" : "false") + "\n");
    if (value->is_number()) return ok(value->dump() + "\n");
    return fail(1, file + ": Value at [" + keypath + "] is a " +
                       (value->is_object() ? "Dictionary" : "Array") +
                       " type and cannot be extracted in raw format\n");
  }
  return fail(1, "xml1 output is not supported by the simulated plutil\n");
}

}  // namespace taviscor::sim_macos
