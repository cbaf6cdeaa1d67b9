#include "taviscor/delivery/integrity.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/delivery_test_support.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(Integrity, TreeDigestFollowsTheRecipe) {
  testing::TempDir dir;
  write_file(dir.path() / "t" / "a.txt", "abc");
  EXPECT_EQ(*compute_file_sha256(platform::default_env(), dir.path() / "t" / "a.txt"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), dir.path() / "t"),
            "0a15a7183e51f53aebd44146e21684968f7098e7cd354fcccec444b9867843f0");
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), dir.path() / "t"),
            sha256_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  a.txt\n"));

  // An empty directory and an empty tree digest no bytes.
  fs::create_directories(dir.path() / "e" / "sub");
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), dir.path() / "e"), sha256_hex(""));
}

TEST(Integrity, FixtureTreeMatchesAnIndependentDigest) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "tokenizer.json", "1");
  write_file(tree / "tokenizer_config.json", "2");
  write_file(tree / "B.txt", "3");
  write_file(tree / "a.txt", "4");
  write_file(tree / "a" / "b", "5");
  write_file(tree / "sub" / "bin.dat", std::string("\0\1\2", 3));
  write_file(tree / "run.sh", "#!/bin/sh\n");
  fs::permissions(tree / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(tree / "empty" / "deeper");
  fs::create_symlink("a.txt", tree / "link-to-file");
  fs::create_symlink("sub", tree / "link-to-dir");
  fs::create_symlink("missing", tree / "dangling");
  ASSERT_TRUE(testing::shell("mkfifo '" + (tree / "pipe").string() + "'"));

  auto ours = compute_path_sha256(platform::default_env(), tree);
  ASSERT_TRUE(ours) << ours.error().diagnostic();
  EXPECT_EQ(*ours, testing::fixture_generator_output("tree-digest '" + tree.string() + "'"));

  // Modes and empty directories leave no trace; a link at the path is followed.
  fs::create_directories(tree / "another-empty");
  fs::permissions(tree / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), tree), *ours);
  fs::create_symlink(tree, dir.path() / "tree-link");
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), dir.path() / "tree-link"), *ours);
  fs::create_symlink(tree / "a.txt", dir.path() / "file-link");
  EXPECT_EQ(*compute_path_sha256(platform::default_env(), dir.path() / "file-link"),
            *compute_file_sha256(platform::default_env(), tree / "a.txt"));

  for (const fs::path& bad : {tree / "pipe", tree / "dangling", dir.path() / "nothing"}) {
    auto digest = compute_path_sha256(platform::default_env(), bad);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind, DeliveryErrorKind::PathNotFound);
    EXPECT_EQ(digest.error().detail, bad.string());
  }
}

TEST(Integrity, UnreadableFileFailsTheWholeDigest) {
  testing::TempDir dir;
  write_file(dir.path() / "t" / "secret", "x");
  fs::permissions(dir.path() / "t" / "secret", fs::perms::none);
  if (std::ifstream(dir.path() / "t" / "secret")) GTEST_SKIP() << "running with rights that read any file";
  auto digest = compute_path_sha256(platform::default_env(), dir.path() / "t");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind, DeliveryErrorKind::Io);
}

// A step of the file system that fails fails the whole digest with what
// failed: never a digest of the part that could be read.
TEST(Integrity, AFailingFileStepFailsTheDigest) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "t";
  write_file(tree / "a.txt", "abc");
  write_file(tree / "sub" / "b.txt", "b");
  fs::create_symlink("a.txt", tree / "link");
  platform::SimEnv env({.root = dir.path() / "sim"});
  auto whole = compute_path_sha256(env, tree);
  ASSERT_TRUE(whole) << whole.error().diagnostic();
  EXPECT_EQ(*whole, *compute_path_sha256(platform::default_env(), tree));

  struct Case {
    platform::Op op;
    fs::path object;
    DeliveryErrorKind kind;
  };
  const Case cases[] = {
      {platform::Op::open, tree / "sub" / "b.txt", DeliveryErrorKind::Io},
      {platform::Op::read, tree / "sub" / "b.txt", DeliveryErrorKind::Io},
      {platform::Op::list, tree / "sub", DeliveryErrorKind::Io},
      {platform::Op::stat, tree / "a.txt", DeliveryErrorKind::Io},
      {platform::Op::read, tree / "link", DeliveryErrorKind::Platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::op_text(c.op)) + " " + c.object.string());
    env.fail_next(c.op, EIO, c.object.string());
    auto digest = compute_path_sha256(env, tree);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind, c.kind);
    EXPECT_NE(digest.error().detail.find(c.object.string()), std::string::npos) << digest.error().detail;
    env.clear_faults();
  }
  EXPECT_EQ(*compute_path_sha256(env, tree), *whole);
}

TEST(Integrity, RemovePathRemovesFilesTreesAndLinksButNeverLinkTargets) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "target" / "keep.txt", "k");
  write_file(root / "file.txt", "f");
  write_file(root / "tree" / "a" / "b.txt", "b");
  fs::create_symlink(root / "target", root / "tree" / "inner-link");
  fs::create_symlink(root / "target", root / "dir-link");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_TRUE(testing::shell("mkfifo '" + (root / "pipe").string() + "'"));

  EXPECT_TRUE(remove_path(platform::default_env(), root / "nothing"));
  EXPECT_TRUE(remove_path(platform::default_env(), root / "dangling"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling"));
  EXPECT_TRUE(remove_path(platform::default_env(), root / "file.txt"));
  EXPECT_FALSE(fs::exists(root / "file.txt"));
  EXPECT_TRUE(remove_path(platform::default_env(), root / "dir-link"));
  EXPECT_FALSE(fs::is_symlink(root / "dir-link"));
  EXPECT_TRUE(remove_path(platform::default_env(), root / "tree"));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root / "target" / "keep.txt"));

  auto pipe = remove_path(platform::default_env(), root / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, DeliveryErrorKind::Platform);
  EXPECT_EQ(pipe.error().detail, "unsupported filesystem entry: " + (root / "pipe").string());

  // A staging path is cleared with clear_path, which takes the dangling link too.
  EXPECT_TRUE(clear_path(platform::default_env(), root / "dangling"));
  EXPECT_FALSE(fs::is_symlink(root / "dangling"));
}

}  // namespace
}  // namespace taviscor::delivery
