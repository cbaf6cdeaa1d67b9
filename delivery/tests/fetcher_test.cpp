/*
 * Checks how artefacts reach a staging path, over HTTP from a local server, from the file system,
 * and by unpacking an archive directly. A successful fetch returns a digest, which the tests
 * compare with one computed separately or stored with the fixtures. Failed fetches are checked for
 * their error kind or exact message, and in several cases for what they left on disk. The last
 * test injects faults into the environment to show that file system errors are passed on.
 */
#include "taviscor/delivery/fetcher.hpp"

#include <gtest/gtest.h>

#include "stand_in_server.hpp"
#include "support/delivery_test_support.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

ComponentSource file_source(std::string url, std::uint64_t size) {
  ComponentSource source;
  source.url = std::move(url);
  source.size = size;
  return source;
}

ComponentSource directory_source(std::string url, std::uint64_t size, std::vector<std::string> entries) {
  ComponentSource source = file_source(std::move(url), size);
  source.layout = ComponentSourceLayout::directory;
  source.entries = std::move(entries);
  return source;
}

// Both fields are needed to allow plain HTTP: the flag on its own, with the caller's mode left at
// its default, is refused, as a row of the failure table below shows.
HttpFetcherOptions development() {
  return {.development_mode = true, .caller_run_mode = RunMode::development};
}

// Everything below `root` except `allowed` (relative names at the top).
std::vector<std::string> stray_entries(const fs::path& root, const std::set<std::string>& allowed) {
  // Looks at the top level only. The caller below passes an empty allowed set and judges the names
  // itself.
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(root)) {
    if (!allowed.contains(item.path().filename().string())) out.push_back(item.path().filename().string());
  }
  return out;
}

// Gives each test a fresh folder and its own server without TLS, which is why fetch() defaults to
// development mode. fetch() builds a new fetcher per call, so the options can differ from one call
// to the next.
class HttpFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.error();
    base_ = server_.base_url();
  }
  Result<std::string> fetch(const ComponentSource& source, const fs::path& staging,
                            HttpFetcherOptions options = development()) {
    return HttpArtifactFetcher(std::move(options)).fetch_to_path_blocking(source, staging);
  }
  testing::TempDir dir_;
  tools::StandInServer server_;
  std::string base_;
};

TEST_F(HttpFetcherTest, SingleFilesAreStreamedHashedAndSizeChecked) {
  server_.serve("/pipeline.toml", "abc");
  server_.serve("/empty", "");
  server_.serve("/model.tar.gz?x=1", "abc");
  server_.serve("/gone", "nope", 404);

  const fs::path staging = dir_.path() / "dest" / "pipeline.toml.delivery.tmp";
  auto digest = fetch(file_source(base_ + "/pipeline.toml", 3), staging);
  ASSERT_TRUE(digest) << digest.error().diagnostic();
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(read_file(staging), "abc");

  // A declared size of 0 is checked like any other: the empty body matches it and an empty file is
  // created. That file, e, serves again below as a staging path that is already taken.
  EXPECT_EQ(*fetch(file_source(base_ + "/empty", 0), dir_.path() / "e"), sha256_hex(""));
  EXPECT_TRUE(fs::exists(dir_.path() / "e"));
  // A query after the name makes it a single file.
  EXPECT_TRUE(fetch(file_source(base_ + "/model.tar.gz?x=1", 3), dir_.path() / "q"));

  struct Failure {
    ComponentSource source;
    HttpFetcherOptions options;
    DeliveryErrorKind kind;
    std::string text;  // exact; empty: not checked
  };
  HttpFetcherOptions strict;
  HttpFetcherOptions development_flag_production_caller{.development_mode = true};
  // The first two rows bracket the true length of 3 bytes: with 2 declared the download is too
  // long, with 4 it ends short. The strict row with HTTPS in capitals shows that the scheme is
  // compared as written, without folding case.
  const Failure failures[] = {
      {file_source(base_ + "/pipeline.toml", 2), development(), DeliveryErrorKind::InvalidPlan,
       "artifact download exceeded declared size of 2 bytes: " + base_ + "/pipeline.toml"},
      {file_source(base_ + "/pipeline.toml", 4), development(), DeliveryErrorKind::InvalidPlan,
       "artifact size mismatch for " + base_ + "/pipeline.toml: expected 4 bytes, got 3"},
      {file_source(base_ + "/empty", 0), development(), DeliveryErrorKind::Io,
       ""},  // staging file already there
      {file_source(base_ + "/gone", 4), development(), DeliveryErrorKind::Http, ""},
      {file_source(base_ + "/pipeline.toml", 3), strict, DeliveryErrorKind::InvalidPlan,
       "artifact URL must use HTTPS in strict mode: " + base_ + "/pipeline.toml"},
      {file_source("HTTPS://127.0.0.1/x", 3), strict, DeliveryErrorKind::InvalidPlan,
       "artifact URL must use HTTPS in strict mode: HTTPS://127.0.0.1/x"},
      {file_source(base_ + "/pipeline.toml", 3), development_flag_production_caller,
       DeliveryErrorKind::InvalidPlan, ""},
      {file_source("ftp://127.0.0.1/x", 3), development(), DeliveryErrorKind::Http, ""},
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(i);
    const auto& row = failures[i];
    // The Io row goes to e, which exists; the others get a path named after their index. The
    // checks after the loop rely on that numbering: f1 is the row declaring 4 bytes and f3 the
    // 404, so a row added before them shifts both names.
    const fs::path target =
        row.kind == DeliveryErrorKind::Io ? dir_.path() / "e" : dir_.path() / ("f" + std::to_string(i));
    auto failed = fetch(row.source, target, row.options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, row.kind) << failed.error().diagnostic();
    if (!row.text.empty()) {
      EXPECT_EQ(failed.error().detail, row.text);
    }
  }
  // An error status leaves no staging file.
  EXPECT_FALSE(fs::exists(dir_.path() / "f3"));
  // The short body was written whole before the mismatch was reported.
  EXPECT_EQ(read_file(dir_.path() / "f1"), "abc");
}

TEST_F(HttpFetcherTest, DirectoriesAreFetchedEntryByEntry) {
  server_.serve("/pi/config.json", "{}");
  server_.serve("/pi/onnx/model.onnx", "0123456789");
  const fs::path staging = dir_.path() / "pi.delivery.tmp";
  // Doubled slashes are folded, both after the base URL and inside an entry, as the recorded
  // requests show. The total of 12 is 2 bytes of config.json plus 10 of onnx/model.onnx.
  auto digest = fetch(directory_source(base_ + "/pi//", 12, {"config.json", "onnx//model.onnx"}), staging);
  ASSERT_TRUE(digest) << digest.error().diagnostic();
  EXPECT_EQ(*digest, *compute_path_sha256(platform::default_env(), staging));
  EXPECT_EQ(read_file(staging / "onnx" / "model.onnx"), "0123456789");
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/pi/config.json", "/pi/onnx/model.onnx"}));

  // The limit covers the folder as a whole: after config.json 9 of the 11 bytes are left, and the
  // model's 10 exceed them. The second file is nevertheless complete on disk when the error is
  // returned.
  auto over =
      fetch(directory_source(base_ + "/pi/", 11, {"config.json", "onnx/model.onnx"}), dir_.path() / "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail, "directory download exceeded declared size of 11 bytes: " + base_ + "/pi/");
  EXPECT_EQ(read_file(dir_.path() / "over" / "onnx" / "model.onnx"), "0123456789");

  auto short_total =
      fetch(directory_source(base_ + "/pi", 13, {"config.json", "onnx/model.onnx"}), dir_.path() / "s");
  ASSERT_FALSE(short_total);
  EXPECT_EQ(short_total.error().detail,
            "directory size mismatch for " + base_ + "/pi: expected 13 bytes, got 12");

  auto escape = fetch(directory_source(base_ + "/pi", 2, {"config.json", "../x"}), dir_.path() / "x");
  ASSERT_FALSE(escape);
  // The message ends in the short label of the inner error and leaves out its detail.
  EXPECT_EQ(escape.error().detail,
            "invalid directory entry for HTTP source " + base_ + "/pi: manifest invalid");
}

TEST_F(HttpFetcherTest, ArchivesUnpackSafelyOrNotAtAll) {
  const fs::path fixtures = dir_.path() / "fixtures";
  ASSERT_TRUE(testing::run_fixture_generator("archives '" + fixtures.string() + "'"));
  // The absolute entry names a file in this folder. With the folder present, a write there could
  // succeed, and it would show up when the names are compared at the end.
  fs::create_directories(fixtures / "outside");
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(fixtures)) names.insert(item.path().string());
    return names;
  }();
  // The declared size is the archive's true length, so a refusal further down comes from the
  // contents and not from the size check.
  const auto archive = [&](const std::string& name) {
    const std::string bytes = read_file(fixtures / (name + ".tar.gz"));
    server_.serve("/" + name + ".tar.gz", bytes);
    return file_source(base_ + "/" + name + ".tar.gz", bytes.size());
  };

  const fs::path good = dir_.path() / "good.delivery.tmp";
  auto digest = fetch(archive("good"), good);
  ASSERT_TRUE(digest) << digest.error().diagnostic();
  // The digest returned for an archive is that of the tree it unpacks to, not of the downloaded
  // bytes.
  EXPECT_EQ(*digest, read_file(fixtures / "good.digest"));
  EXPECT_EQ(read_file(good / "model" / "same.onnx"), read_file(good / "model" / "weights" / "model.onnx"));
  EXPECT_TRUE(fs::is_directory(good / "empty"));
  // Links inside the archive's own tree are links.
  EXPECT_EQ(fs::read_symlink(good / "model" / "current"), "weights");
  // A link target may contain .. as long as it stays inside: from bin, ../bin/tool leads back to
  // the tool next to the link.
  EXPECT_EQ(fs::read_symlink(good / "bin" / "self"), "../bin/tool");
  const auto tool = fs::status(good / "bin" / "tool").permissions();
  // The set-uid bit must be absent after unpacking, while the owner's execute bit has to be kept,
  // or the tool could not be started.
  EXPECT_EQ(tool & fs::perms::set_uid, fs::perms::none);
  EXPECT_NE(tool & fs::perms::owner_exec, fs::perms::none);

  HttpFetcherOptions small = development();
  small.archive.max_entries = 1000;
  const std::pair<std::string, std::string> hostile[] = {
      {"link_out", "archive symbolic link points outside its destination: lib"},
      {"link_rel_out", "archive symbolic link points outside its destination: lib"},
      {"link_chain_out", "archive symbolic link points outside its destination: t"},
      {"below_link", "archive entry lies below a symbolic link: lnk/x"},
      {"dotdot", "archive entry escapes destination via path traversal: a/../../outside/x"},
      {"absolute", "archive contains absolute path: " + (fixtures / "outside" / "abs").string()},
      {"device", "archive entry is a device or special file: null"},
      {"fifo", "archive entry is a device or special file: pipe"},
      {"hardlink_out", "archive entry escapes destination via path traversal: ../outside/secret"},
      {"many", "archive holds more than 1000 entries"},
      {"claimed_10g", "archive unpacks to more than 4294967296 bytes"},
      {"corrupt", ""},
  };
  for (const auto& [name, text] : hostile) {
    SCOPED_TRACE(name);
    HttpFetcherOptions options = small;
    if (name == "claimed_10g") options.archive = ArchiveLimits{};  // the default cap refuses it
    auto refused = fetch(archive(name), dir_.path() / (name + ".delivery.tmp"), options);
    ASSERT_FALSE(refused);
    // Damaged data counts as a read failure, Io, whereas an archive that can be read but breaks a
    // rule is an InvalidPlan.
    if (name == "corrupt") {
      EXPECT_EQ(refused.error().kind, DeliveryErrorKind::Io);
    } else {
      EXPECT_EQ(refused.error().kind, DeliveryErrorKind::InvalidPlan);
      EXPECT_EQ(refused.error().detail, text);
    }
  }
  // The dot-dot archive's first entry stays in its staging folder; nothing
  // was written anywhere else.
  EXPECT_TRUE(fs::exists(dir_.path() / "dotdot.delivery.tmp" / "ok.txt"));
  std::set<std::string> after;
  for (const auto& item : fs::recursive_directory_iterator(fixtures)) after.insert(item.path().string());
  EXPECT_EQ(after, before);
  // Covers another place an entry could land. From dotdot.delivery.tmp, a/../../outside/x resolves
  // to outside/x beside the staging folders, so a file written there would appear here as outside,
  // not under fixtures.
  for (const auto& stray : stray_entries(dir_.path(), {})) {
    EXPECT_TRUE(stray == "fixtures" || stray.ends_with(".delivery.tmp")) << stray;
  }
}

TEST(FilesystemFetcher, CopiesFilesTreesAndListedEntries) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "source";
  write_file(source / "config.json", "{}");
  write_file(source / "model.onnx", "weights");
  write_file(source / "extra.txt", "not listed");
  fs::create_symlink("config.json", source / "alias.json");
  const FilesystemArtifactFetcher fetcher;

  // The declared size is 0 though the two entries hold 9 bytes, and the copy still succeeds:
  // unlike the HTTP fetcher, this one does not hold a source to its declared size.
  auto listed = fetcher.fetch_to_path_blocking(
      directory_source("file://" + source.string(), 0, {"config.json", "model.onnx"}), dir.path() / "listed");
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  EXPECT_FALSE(fs::exists(dir.path() / "listed" / "extra.txt"));
  EXPECT_EQ(*listed, *compute_path_sha256(platform::default_env(), dir.path() / "listed"));

  // A whole tree: the digest is the source's, with its link line, though the
  // copy holds a regular file in the link's place.
  auto tree = fetcher.fetch_to_path_blocking(file_source(source.string(), 0), dir.path() / "tree");
  ASSERT_TRUE(tree) << tree.error().diagnostic();
  EXPECT_EQ(*tree, *compute_path_sha256(platform::default_env(), source));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "tree" / "alias.json"));
  EXPECT_EQ(read_file(dir.path() / "tree" / "alias.json"), "{}");

  auto one = fetcher.fetch_to_path_blocking(file_source("file://" + (source / "model.onnx").string(), 0),
                                            dir.path() / "out" / "model.onnx");
  ASSERT_TRUE(one);
  EXPECT_EQ(read_file(dir.path() / "out" / "model.onnx"), "weights");

  // In the last two rows the source is missing and the detail is the bare path: for a listed entry
  // that of the entry itself, not of the folder.
  const std::pair<ComponentSource, std::string> failures[] = {
      {file_source("relative/path", 0), "unsupported filesystem source url: relative/path"},
      {file_source("", 0), "unsupported filesystem source url: "},
      {directory_source(source.string() + "/config.json", 0, {"a"}),
       "directory layout source is not a directory: " + source.string() + "/config.json"},
      {directory_source(source.string(), 0, {"../x"}),
       "invalid directory entry for filesystem source " + source.string() + ": manifest invalid"},
      {directory_source(source.string(), 0, {"missing.json"}), (source / "missing.json").string()},
      {file_source(source.string() + "/nothing", 0), source.string() + "/nothing"},
  };
  int n = 0;
  for (const auto& [failing, text] : failures) {
    SCOPED_TRACE(text);
    auto failed = fetcher.fetch_to_path_blocking(failing, dir.path() / ("fail" + std::to_string(n++)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, text);
  }

  // A link back to an ancestor cannot make the copy run forever.
  fs::create_symlink(source, source / "loop");
  auto looped = fetcher.fetch_to_path_blocking(file_source(source.string(), 0), dir.path() / "looped");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().detail, "artifact source links back into itself: " + (source / "loop").string());
  // A dangling link where the staging file goes is never followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "planted");
  // If the link were followed, elsewhere would come into being, so its absence is checked as well
  // as the failure.
  EXPECT_FALSE(fetcher.fetch_to_path_blocking(file_source((source / "model.onnx").string(), 0),
                                              dir.path() / "planted"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Links, modification times and resolved paths go through the environment:
// where the file system fails them, unpacking and copying fail with its
// error, and nothing is reported as fetched.
TEST(ArtifactFiles, LinksTimesAndResolvedPathsFailWhereTheFileSystemDoes) {
  // Unpacks the good archive once without faults, then once per operation with that operation
  // failing, and finally does the same for a copied tree. The run without faults is the control:
  // it shows that the same input succeeds otherwise.
  testing::TempDir dir;
  const fs::path fixtures = dir.path() / "fixtures";
  ASSERT_TRUE(testing::run_fixture_generator("archives '" + fixtures.string() + "'"));
  const std::string good = read_file(fixtures / "good.tar.gz");
  platform::SimEnv env({.root = dir.path() / "sim"});

  auto unpacked = unpack_tar_gz(env, good, dir.path() / "unpacked", ArchiveLimits{});
  ASSERT_TRUE(unpacked) << unpacked.error().diagnostic();
  EXPECT_EQ(*unpacked, read_file(fixtures / "good.digest"));
  // The time has to come from the archive; a file stamped at the moment of unpacking would not
  // match.
  EXPECT_EQ(env.stat(dir.path() / "unpacked" / "model" / "config.json").value().modified,
            platform::TimePoint(std::chrono::seconds(1'700'000'000)));
  // Each operation must have been used by the successful run, or the fault set for it below would
  // never fire.
  for (const platform::Op op : {platform::Op::make_link, platform::Op::set_times, platform::Op::resolve}) {
    EXPECT_GT(env.count(op), 0u) << platform::op_text(op);
  }

  int n = 0;
  for (const platform::Op op : {platform::Op::make_link, platform::Op::set_times, platform::Op::resolve}) {
    SCOPED_TRACE(std::string(platform::op_text(op)));
    env.fail_next(op, ENOSPC);
    // A new target each time, so that what a failed attempt left behind cannot cause the next
    // failure.
    auto failed = unpack_tar_gz(env, good, dir.path() / ("failed" + std::to_string(n++)), ArchiveLimits{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DeliveryErrorKind::Io);
    EXPECT_TRUE(failed.error().detail.starts_with(std::string(platform::op_text(op)) + " "))
        << failed.error().detail;
    EXPECT_NE(failed.error().detail.find("No space left on device"), std::string::npos);
  }

  // A tree copied from the file system resolves each folder to find links
  // back into itself.
  const FilesystemArtifactFetcher fetcher({.env = &env});
  auto copied = fetcher.fetch_to_path_blocking(file_source((fixtures / "good-layout").string(), 0),
                                               dir.path() / "copied");
  ASSERT_TRUE(copied) << copied.error().diagnostic();
  // The same copy has just succeeded, so the fault is the one difference between the two calls.
  // EACCES gives the "Permission denied (os error 13)" expected below.
  env.fail_next(platform::Op::resolve, EACCES, "good-layout");
  auto refused = fetcher.fetch_to_path_blocking(file_source((fixtures / "good-layout").string(), 0),
                                                dir.path() / "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::Io);
  EXPECT_EQ(refused.error().detail,
            "resolve " + (fixtures / "good-layout").string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace taviscor::delivery
