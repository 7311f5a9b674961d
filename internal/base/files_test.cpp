#include "base/files.h"

#include <gtest/gtest.h>

namespace murmel {
namespace {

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

TEST(OSErrorTest, NamesTheOperationThePathAndTheCause) {
  EXPECT_EQ(OSError("open", "/x/y", ENOENT).Message(), "open /x/y: No such file or directory");
}

}  // namespace
}  // namespace murmel
