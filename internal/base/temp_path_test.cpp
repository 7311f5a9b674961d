/*
 * Follows real files through moves, assignment, release and removal of their owner, checking on
 * disk whether they still exist. Every test gets its own directory, made in SetUp and deleted with
 * its contents in TearDown, so a file left by release needs no cleanup of its own.
 */
#include "base/temp_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace murmel {
namespace {

namespace fs = std::filesystem;

class TempPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps the tests of one run out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("temp-path-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string makeFile(const std::string& name) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(path) << "x";
    return path;
  }

  fs::path dir_;
};

TEST_F(TempPathTest, TheFileGoesWithItsLastOwner) {
  const std::string a = makeFile("a");
  const std::string b = makeFile("b");
  {
    TempPath first(a);
    TempPath moved(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): an owner moved from owns nothing
    EXPECT_TRUE(fs::exists(a)) << "a move must not remove the file";
    TempPath other(b);
    other = std::move(moved);  // b's owner is replaced: b goes now, a stays
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(other.path(), a);
  }
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(TempPathTest, AReleasedFileStays) {
  const std::string a = makeFile("a");
  {
    TempPath owner(a);
    EXPECT_EQ(owner.release(), a);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(TempPathTest, RemovingAFileAlreadyGoneIsQuiet) {
  const std::string a = makeFile("a");
  TempPath owner(a);
  fs::remove(a);
  owner.remove();
  EXPECT_FALSE(owner);
  // With the path already cleared, this returns at once.
  owner.remove();
}

}  // namespace
}  // namespace murmel
