/*
 * Tests the temporary-file helpers end to end: creating a uniquely named 0600 file beside an
 * anchor path, renaming a finished one over its final path, and WriteArtefact, which joins the two
 * around a fill callback. Each test works in its own TempDir and compares the full directory
 * listing, so a leftover temporary fails it as surely as a missing result. Failures are provoked
 * with real file system obstacles or by replacing the rename operation in outputFileDeps. The
 * umask and the current directory belong to the whole process, so tests that change them put them
 * back.
 */
#include "processor/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;

// rfind with position 0 can match only at the start, so the rest of the string is not searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "." + marker + "-" + decimal digits + suffix.
bool isTempName(const std::string& name, const std::string& marker, const std::string& suffix) {
  const std::string prefix = "." + marker + "-";
  // The <= demands at least one digit, so ".processing-.tmp.flac" is refused. It also keeps prefix
  // and suffix from overlapping and the size subtractions from wrapping below zero.
  if (name.size() <= prefix.size() + suffix.size() || !startsWith(name, prefix) ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // For ".processing-42.tmp.flac" the prefix takes 12 characters and the suffix 9 of the 23, which
  // leaves the two digits "42".
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with any real
// mode. The mask drops the file type but keeps the setuid, setgid and sticky bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

// A permissive umask (or the one given) for the life of the object, so that
// a file created with more than 0600 shows it.
class PermissiveUmask {
 public:
  // umask() installs the new mask and returns the old one, so a single call both sets and saves.
  explicit PermissiveUmask(mode_t mask = 022) : saved_(::umask(mask)) {}
  // A copy would restore the saved mask when it died, while the first object still relied on its
  // own.
  PermissiveUmask(const PermissiveUmask&) = delete;
  PermissiveUmask& operator=(const PermissiveUmask&) = delete;
  ~PermissiveUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(TempPathTest, NamesCreatesExclusivelyAndHidesBesideTheAnchor) {
  // Under 022 a file created with 0666 would show 0644; under a strict umask such as 077 it would
  // pass for 0600 by accident.
  const PermissiveUmask umask;
  testutil::TempDir dir;
  const std::string anchor = dir.File("episode 12.wav").string();
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::expected<TempPath, Error> (*create)(const std::string& anchor);
    const char* marker;
    const char* suffix;
  } cases[] = {
      {"processing", [](const std::string& a) { return createSiblingTempPath(a, "processing"); }, "processing",
       ".tmp.flac"},
      {"loudnorm output", [](const std::string& a) { return createSiblingTempPath(a, "loudnorm"); }, "loudnorm",
       ".tmp.flac"},
      {"loudnorm stats", [](const std::string& a) { return createSiblingStatsPath(a); }, "loudnorm", ".tmp.json"},
      {"own suffix", [](const std::string& a) { return createSiblingTempPathSuffix(a, "processing", ".part"); },
       "processing", ".part"},
  };
  std::vector<TempPath> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.create(anchor);
    // The first file still exists and is still owned here, so the second call has to find another
    // name for the same anchor and marker.
    auto second = c.create(anchor);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_NE(first->path(), second->path());
    for (const auto& p : {first->path(), second->path()}) {
      EXPECT_EQ(fs::path(p).parent_path(), dir.Path());
      EXPECT_TRUE(isTempName(fs::path(p).filename().string(), c.marker, c.suffix)) << p;
      EXPECT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_EQ(fs::file_size(p), 0u) << p;
      EXPECT_EQ(modeOf(p), 0600u) << p;
    }
    // Ownership must travel with the move: if the moved-from objects still removed their files at
    // the end of this iteration, the count after the loop would fall short.
    kept.push_back(std::move(*first));
    kept.push_back(std::move(*second));
  }
  // Four cases with two files each.
  EXPECT_EQ(dir.Entries().size(), 8u);
  // The caller owns each file: dropping the owners removes them.
  kept.clear();
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(TempPathTest, AnAnchorWithoutDirectoryMeansTheCurrentOne) {
  testutil::TempDir dir;
  const fs::path saved = fs::current_path();
  fs::current_path(dir.Path());
  auto r = createSiblingTempPath("input.wav", "processing");
  // Goes back before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests in the temporary directory.
  fs::current_path(saved);
  ASSERT_TRUE(r) << r.error().Message();
  // Relative to the directory left: the directory's own clean-up removes it.
  const std::string path = r->release();
  // The whole returned path is tested, not just its file name, so a "./" or an absolute directory
  // in front would fail.
  EXPECT_TRUE(isTempName(path, "processing", ".tmp.flac")) << path;
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{path});
}

TEST(TempPathTest, ParallelWorkersInOneDirectoryNeverShareAName) {
  testutil::TempDir dir;
  const std::string anchor = dir.File("input.flac").string();
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Sized before any thread starts, so the references to its elements stay valid. Each worker
  // appends only to its own inner list, which needs no lock.
  std::vector<std::vector<std::expected<TempPath, Error>>> results(kThreads);
  {
    // jthread joins in its destructor, so the end of this block waits for all workers before the
    // results are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&anchor, &out = results[static_cast<size_t>(t)]] {
        for (int i = 0; i < kEach; ++i) {
          out.push_back(createSiblingTempPath(anchor, "processing"));
        }
      });
    }
  }
  std::set<std::string> names;
  for (const auto& list : results) {
    for (const auto& r : list) {
      ASSERT_TRUE(r) << r.error().Message();
      // The results still own their files, so no name could be freed and used again during the
      // run.
      names.insert(r->path());
    }
  }
  // The set folds duplicates together: 8 threads with 50 files each give 400 names only if all
  // differ.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(dir.Entries().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(TempPathTest, RefusesMarkersThatAreNotPlainNames) {
  testutil::TempDir dir;
  // With "sub" present, "sub/processing" would name a reachable place, so the refusal must come
  // from the marker check and not from a failed open.
  fs::create_directory(dir.File("sub"));
  const std::string anchor = dir.File("input.wav").string();
  const struct {
    std::string marker;
    std::string want;
  } cases[] = {
      {"sub/processing", R"(invalid temp marker: "sub/processing")"},
      {"", R"(invalid temp marker: "")"},
      {"processing/", R"(invalid temp marker: "processing/")"},
      {"/processing", R"(invalid temp marker: "/processing")"},
  };
  for (const auto& c : cases) {
    const auto r = createSiblingTempPathSuffix(anchor, c.marker, ".tmp.flac");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Both levels are checked, as a marker with a slash could have put a file in either.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir.File("sub")));
}

TEST(TempPathTest, CreationFailureNamesTheAnchorAndLeavesNothing) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("plain-file"), "x");
  const struct {
    const char* name;
    std::string anchor;
    std::string reason;
  } cases[] = {
      {"missing directory", dir.File("missing/input.wav").string(), "No such file or directory"},
      {"a file where the directory should be", dir.File("plain-file/input.wav").string(), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = createSiblingTempPath(c.anchor, "processing");
    ASSERT_FALSE(r);
    const std::string msg = r.error().Message();
    EXPECT_TRUE(startsWith(msg, "failed to create temporary output next to " + c.anchor + ": open ")) << msg;
    // The message shows the name pattern, with "*" where a real name has its digits.
    EXPECT_NE(msg.find(".processing-*.tmp.flac"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_TRUE(r.error().Unwrap()) << "the cause is kept";
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"plain-file"});
}

TEST(PublishOutputTest, ReplacesAnExistingFileAndGivesTheModeOfANewFile) {
  // The temporary is 0600 while written; the published file has the mode a
  // file created with the given bits gets under the umask.
  const struct {
    mode_t umask;
    mode_t bits;
    unsigned want;
  } cases[] = {
      {022, 0666, 0644}, {027, 0666, 0640}, {0, 0666, 0666}, {0, 0644, 0644}, {077, 0666, 0600},
  };
  for (const auto& c : cases) {
    const PermissiveUmask umask(c.umask);
    testutil::TempDir dir;
    const fs::path finalPath = dir.File("episode-LUFS-18-processed.flac");
    testutil::WriteFile(finalPath, "an older output");
    // The older file gets 0600, so a wider mode after publishing cannot have been inherited from
    // it.
    fs::permissions(finalPath, fs::perms(0600));
    auto tmp = createSiblingTempPath(dir.File("episode.wav").string(), "processing");
    ASSERT_TRUE(tmp) << tmp.error().Message();
    testutil::WriteFile(tmp->path(), "the new output");
    EXPECT_EQ(modeOf(tmp->path()), 0600u);

    // An Error is true when something failed, so ASSERT_FALSE means success here.
    ASSERT_FALSE(publishOutput(tmp->path(), finalPath.string(), c.bits));
    // The rename has taken the file away from its temporary name, so the owner gives up a path it
    // no longer has to remove.
    tmp->release();
    EXPECT_EQ(testutil::ReadFile(finalPath), "the new output");
    EXPECT_EQ(modeOf(finalPath.string()), c.want) << std::oct << c.umask << " " << c.bits;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{finalPath.filename().string()});
  }
}

TEST(PublishOutputTest, FailuresNameTheFinalPathAndKeepTheCause) {
  testutil::TempDir dir;
  const auto created = createSiblingTempPath(dir.File("episode.wav").string(), "processing");
  ASSERT_TRUE(created) << created.error().Message();
  const TempPath& tmp = *created;
  const std::string finalPath = dir.File("episode-processed.flac").string();

  {
    const Error cause = Error::New("device full");
    std::string from, to;
    const outputFileDeps failing{.rename = [&](const std::string& a, const std::string& b) {
      from = a;
      to = b;
      return cause;
    }};
    const Error err = publishOutput(tmp.path(), finalPath, 0666, failing);
    EXPECT_EQ(err.Message(), "failed to publish output to " + finalPath + ": device full");
    EXPECT_TRUE(Is(err, cause));
    EXPECT_EQ(from, tmp.path());
    EXPECT_EQ(to, finalPath);
  }

  // The real rename cannot put a file over a directory that holds something.
  fs::create_directory(finalPath);
  testutil::WriteFile(fs::path(finalPath) / "keep", "x");
  const Error err = publishOutput(tmp.path(), finalPath);
  // Only the text up to the system's own reason is compared.
  EXPECT_TRUE(startsWith(
      err.Message(), "failed to publish output to " + finalPath + ": rename " + tmp.path() + " " + finalPath + ": "))
      << err.Message();
  // Removing the temporary file is the caller's duty; it is still there to remove.
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(WriteArtefactTest, FillsAPrivateTemporaryBesideThePathThenPublishesIt) {
  const PermissiveUmask umask;
  const struct {
    const char* name;
    const char* suffix;  // of the temporary: the artefact's extension is kept
    mode_t bits;
    unsigned want;
  } cases[] = {
      {"talk-wav-analysis.md", ".tmp.md", 0644, 0644},
      {"talk-wav-analysis.intervals.jsonl", ".tmp.jsonl", 0666, 0644},
      {"talk.spectrogram-whole-input.png", ".tmp.png", 0666, 0644},
      {"notes", ".tmp", 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path path = dir.File(c.name);
    testutil::WriteFile(path, "the earlier artefact");
    // The callback runs between creation and publication, the one moment when the temporary and
    // the earlier artefact can be seen side by side.
    const Error err = WriteArtefact(path.string(), c.bits, [&](const std::string& tmp) {
      EXPECT_EQ(fs::path(tmp).parent_path(), dir.Path());
      EXPECT_TRUE(isTempName(fs::path(tmp).filename().string(), "artefact", c.suffix)) << tmp;
      EXPECT_EQ(modeOf(tmp), 0600u) << "private while it is written";
      EXPECT_EQ(testutil::ReadFile(path), "the earlier artefact") << "untouched until it is published";
      testutil::WriteFile(tmp, "the new artefact");
      // An empty Error reports success and lets the publication go ahead.
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testutil::ReadFile(path), "the new artefact");
    EXPECT_EQ(modeOf(path.string()), c.want);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{c.name});
  }
}

TEST(WriteArtefactTest, AFailureLeavesTheEarlierFileAndNoTemporary) {
  const Error cause = Error::New("No space left on device");
  const struct {
    const char* name;
    bool earlier;
    bool renameFails;
    std::string want;
  } cases[] = {
      {"fill fails part-way", true, false, "No space left on device"},
      {"fill fails, nothing earlier", false, false, "No space left on device"},
      {"publication fails", true, true, "failed to publish output to {}: read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path path = dir.File("ep-LUFS-16-processed.json");
    if (c.earlier) {
      testutil::WriteFile(path, "{\"whole\": true}");
    }
    // Starts with the real operations; only the publication case swaps the rename.
    outputFileDeps deps;
    if (c.renameFails) {
      deps.rename = [](const std::string&, const std::string&) { return Error::New("read-only"); };
    }
    const Error err = WriteArtefact(
        path.string(), 0644,
        [&](const std::string& tmp) {
          // Cut-off JSON, so that any of it reaching the final path would show in the content
          // check.
          testutil::WriteFile(tmp, "{\"cut");
          // For the publication case the fill has to succeed, or the rename would never be
          // reached.
          return c.renameFails ? Error() : cause;
        },
        deps);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), fmt::format(fmt::runtime(c.want), path.string()));
    EXPECT_EQ(Is(err, cause), !c.renameFails) << "the fill's error comes back as it is";
    if (c.earlier) {
      EXPECT_EQ(testutil::ReadFile(path), "{\"whole\": true}");
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{path.filename().string()});
    } else {
      EXPECT_TRUE(dir.Entries().empty());
    }
  }
}

TEST(ReplaceableOperationsTest, DefaultsAreTheRealOnes) {
  testutil::TempDir dir;
  const outputFileDeps real;
  auto r = real.createTempOutput(dir.File("in.wav").string(), "processing");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(isTempName(fs::path(r->path()).filename().string(), "processing", ".tmp.flac"));
  const std::string moved = dir.File("moved.flac").string();
  // release() hands over the path and ends the ownership, so the file is left to the rename alone.
  ASSERT_FALSE(real.rename(r->release(), moved));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"moved.flac"});
}

}  // namespace
}  // namespace murmel::processor
