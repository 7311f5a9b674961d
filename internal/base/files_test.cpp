/*
 * Checks the path functions against tables of inputs and results, and the file functions against
 * real files in a fresh directory under /tmp. The identity test changes one file step by step, by
 * time, by replacement and by removal, comparing with the first identity. The mask test alters the
 * process-wide umask and puts the saved value back at the end.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace murmel {
namespace {

// The last row shows that percent signs and braces in a name are plain characters.
TEST(BaseNameTest, LastElementWithTrailingSlashesIgnored) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/rec/ep12/host.wav", "host.wav"},
      {"host.wav", "host.wav"},
      {"/rec/dir/", "dir"},
      {"/rec/dir//", "dir"},
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"100% {raw}.wav", "100% {raw}.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.want) << c.path;
  }
}

TEST(DirNameTest, EverythingBeforeTheLastSlash) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/out/show-LUFS-16-processed.flac", "/out"},
      {"/out.d/show", "/out.d"},
      {"/out/", "/out"},
      {"show.wav", "."},
      {"", "."},
      {"/show.wav", "/"},
      {"/", "/"},
      {"rec/a/../show.mp3", "rec/a/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.want) << c.path;
  }
}

// "../rec/../.." gives "../.." because the middle ".." takes only "rec" with it; "..." is an
// ordinary name.
TEST(CleanPathTest, TheShortestLexicalForm) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/rec//ep12/./host.wav", "/rec/ep12/host.wav"},
      {"/rec/ep12/", "/rec/ep12"},
      {"/rec/ep12/..", "/rec"},
      {"/rec/a/../../..", "/"},
      {"/../host.wav", "/host.wav"},
      {"rec/..", "."},
      {"../rec/../..", "../.."},
      {"./host.wav", "host.wav"},
      {"rec/.../host.wav", "rec/.../host.wav"},
      {"a/link/../b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
  }
}

TEST(IdentifyFileTest, TellsAnotherFileOrAnotherStateOfTheSameOneApart) {
  char dir[] = "/tmp/murmel-identity-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/take.wav";
  const std::string other = std::string(dir) + "/other.wav";
  // Both files exist at once, so their inode numbers differ; a file created after deleting the
  // first might get its number again.
  ASSERT_FALSE(WriteWholeFile(path, "0123456789"));
  ASSERT_FALSE(WriteWholeFile(other, "0123456789"));
  const std::expected<FileIdentity, Error> first = IdentifyFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  // A failed lookup counts as an all-zero identity here, so it fails the comparison.
  EXPECT_EQ(IdentifyFile(path).value_or(FileIdentity()), *first) << "the same file, unchanged";
  EXPECT_EQ(first->Size, 10);

  // Written to without a change of size: only the modification time tells.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {first->ModifiedNs / 1'000'000'000 + 5, 0}};
  // The access time is left alone; the modification time moves to a whole second, 5 later: 100.3 s
  // becomes 105.0 s.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  const std::expected<FileIdentity, Error> written = IdentifyFile(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Inode, first->Inode);
  EXPECT_NE(written->ModifiedNs, first->ModifiedNs);

  // Another file renamed over it.
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  const std::expected<FileIdentity, Error> replaced = IdentifyFile(path);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->Inode, first->Inode);

  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(IdentifyFile(path).error().Message(), "stat " + path + ": No such file or directory");
  ::rmdir(dir);
}

TEST(OSErrorTest, NamesTheOperationThePathAndTheCause) {
  EXPECT_EQ(OSError("open", "/x/y", ENOENT).Message(), "open /x/y: No such file or directory");
}

TEST(NewFileModeTest, TheBitsLessTheCurrentMaskWhichStaysAsItWas) {
  const struct {
    mode_t mask;
    mode_t bits;
    mode_t want;
  } cases[] = {
      {022, 0666, 0644}, {027, 0666, 0640}, {0, 0666, 0666}, {0, 0644, 0644}, {077, 0644, 0600}, {002, 0666, 0664},
  };
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    ::umask(c.mask);
    // For mask 027 and bits 0666, the group loses write and the others lose everything: 0640.
    EXPECT_EQ(NewFileMode(c.bits), c.want) << std::oct << c.mask << " " << c.bits;
    // umask returns the mask it replaces, so setting the same value again reads it.
    EXPECT_EQ(::umask(c.mask), c.mask) << "reading the mask does not change it";
  }
  ::umask(027);
  // Asked from many threads at once, as parallel workers do.
  std::vector<mode_t> seen(8);
  {
    // jthread joins when destroyed, so seen is complete when this block ends.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
      threads.emplace_back([&seen, i] { seen[i] = NewFileMode(); });
    }
  }
  for (mode_t m : seen) {
    EXPECT_EQ(m, 0640U);
  }
  ::umask(saved);
}

}  // namespace
}  // namespace murmel
