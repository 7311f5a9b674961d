/*
 * Checks how made inputs are named, kept, shared and copied. The naming test uses a stand-alone
 * dummy file as the program, while the others run the real ffmpeg through makeAudioCached. Each
 * test passes a scratch cache of its own instead of InputCache(), so it can count, overwrite and
 * inspect entries without touching what other test processes share.
 */
#include "testutil/testutil.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace murmel::testutil {
namespace {

namespace fs = std::filesystem;

const std::string kTone = "sine=frequency=440:sample_rate=8000:duration=0.5";

// The made inputs a cache holds: its entries but the locks.
std::vector<std::string> made(const TempDir& cache) {
  std::vector<std::string> names = cache.Entries();
  // Lock files stay behind after a making, so they are left out. Half-made files are not, so a
  // leftover one upsets the counts below.
  std::erase_if(names, [](const std::string& n) { return n.ends_with(".lock"); });
  return names;
}

TEST(InputCacheNameTest, EverythingThatShapesTheFileNamesAnotherEntry) {
  TempDir dir;
  const fs::path program = dir.File("ffmpeg");
  // The file is never run: inputCacheName only looks at its path, size and time. The output paths
  // need not exist either, as only their extension is read.
  WriteFile(program, "a build");
  const std::vector<std::string> args = {"-filter_complex", kTone, "-c:a", "pcm_s16le"};
  const std::string name = inputCacheName(program.string(), args, "/a/tone.wav");
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(name.ends_with(".wav")) << name;
  EXPECT_EQ(inputCacheName(program.string(), args, "/another/place/tone.wav"), name) << "the folder shapes nothing";
  EXPECT_EQ(inputCacheName(program.string(), args, "/a/other-name.wav"), name) << "nor the file's name";

  // Each row changes one thing against args and "/a/tone.wav". The row with "pcm_" and "s16le"
  // joins to the very same text, so only the hashed lengths tell it apart.
  const struct {
    const char* what;
    std::vector<std::string> args;
    fs::path output;
  } others[] = {
      {"another graph", {"-filter_complex", kTone + ",volume=0.5", "-c:a", "pcm_s16le"}, "/a/tone.wav"},
      {"another argument", {"-filter_complex", kTone, "-c:a", "pcm_s24le"}, "/a/tone.wav"},
      {"one more argument", {"-filter_complex", kTone, "-c:a", "pcm_s16le", "-ac", "2"}, "/a/tone.wav"},
      {"arguments cut elsewhere", {"-filter_complex", kTone, "-c:a", "pcm_", "s16le"}, "/a/tone.wav"},
      {"another container", {"-filter_complex", kTone, "-c:a", "pcm_s16le"}, "/a/tone.mkv"},
  };
  for (const auto& o : others) {
    EXPECT_NE(inputCacheName(program.string(), o.args, o.output), name) << o.what;
  }

  // Another FFmpeg build: the program rewritten, or only touched.
  WriteFile(program, "another build");
  // The content grows from 7 to 13 bytes, so the name changes even if both writes get the same
  // timestamp.
  const std::string rebuilt = inputCacheName(program.string(), args, "/a/tone.wav");
  EXPECT_NE(rebuilt, name) << "rebuilt";
  // Moves the time alone, with the size unchanged, to show that the time counts by itself.
  fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(5));
  EXPECT_NE(inputCacheName(program.string(), args, "/a/tone.wav"), rebuilt) << "touched";
  EXPECT_EQ(inputCacheName(dir.File("missing").string(), args, "/a/tone.wav"), "");
}

TEST(MakeAudioTest, AnInputIsMadeOnceAndEachTestGetsItsOwnCopy) {
  TempDir cache;
  TempDir dir;
  ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("a.wav"), kTone, {"-c:a", "pcm_s16le"}));
  const std::vector<std::string> entries = made(cache);
  ASSERT_EQ(entries.size(), 1U) << ::testing::PrintToString(cache.Entries());
  const std::string bytes = ReadFile(dir.File("a.wav"));
  EXPECT_EQ(ReadFile(cache.File(entries[0])), bytes);

  // A test that damages its copy damages nobody else's.
  WriteFile(dir.File("a.wav"), "damaged");
  ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("b.wav"), kTone, {"-c:a", "pcm_s16le"}));
  EXPECT_EQ(ReadFile(dir.File("b.wav")), bytes);
  EXPECT_EQ(made(cache), entries);

  // The second copy came from the cache, not from ffmpeg.
  WriteFile(cache.File(entries[0]), "kept");
  ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("c.wav"), kTone, {"-c:a", "pcm_s16le"}));
  EXPECT_EQ(ReadFile(dir.File("c.wav")), "kept");

  // Another recipe is another input.
  ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("d.flac"), kTone, {"-c:a", "flac"}));
  // No -f is given, so the "fLaC" marker checked next also shows that the extension reached ffmpeg
  // through the temporary name.
  EXPECT_EQ(made(cache).size(), 2U);
  EXPECT_TRUE(ReadFile(dir.File("d.flac")).starts_with("fLaC"));
}

TEST(MakeAudioTest, OnlyReproducibleInputsAreKept) {
  const struct {
    std::string graph;
    bool kept;
  } cases[] = {
      {kTone, true},
      {"anoisesrc=r=8000:d=0.5:seed=3", true},
      {"anoisesrc=r=8000:d=0.5:s=3,volume=0.5", true},
      {"anoisesrc=r=8000:d=0.5", false},
      {"anoisesrc=r=8000:d=0.5,volume=0.5", false},
      {"anoisesrc,atrim=end_sample=4000", false},
      {"anoisesrc=r=8000:d=0.5:s=3[a];anoisesrc=r=8000:d=0.5[b];[a][b]amix", false},
  };
  // The last graph has one seeded and one unseeded source: a single seed must not vouch for the
  // whole graph. Each input is made twice, so a kept one must leave one entry and equal files, and
  // the others no entry and different files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    TempDir cache;
    TempDir dir;
    ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("first.wav"), c.graph, {"-c:a", "pcm_s16le"}));
    ASSERT_TRUE(makeAudioCached(cache.Path(), dir.File("second.wav"), c.graph, {"-c:a", "pcm_s16le"}));
    EXPECT_EQ(made(cache).size(), c.kept ? 1U : 0U) << ::testing::PrintToString(cache.Entries());
    // Noise without a seed differs from run to run, and so do its inputs.
    EXPECT_EQ(ReadFile(dir.File("first.wav")) == ReadFile(dir.File("second.wav")), c.kept);
  }
}

TEST(MakeAudioTest, MakersOfOneInputAtOnceGetTheSameWholeFile) {
  TempDir cache;
  TempDir dir;
  constexpr int kMakers = 6;
  const std::string graph = "aevalsrc=0.3*sin(2*PI*300*t):s=44100:d=3";
  std::vector<std::thread> makers;
  for (int i = 0; i < kMakers; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    makers.emplace_back([&, i] {
      // Spread out, so that later makers come while the first one writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
      EXPECT_TRUE(makeAudioCached(cache.Path(), dir.File(std::to_string(i) + ".wav"), graph, {"-c:a", "pcm_s24le"}));
    });
  }
  for (std::thread& t : makers) {
    t.join();
  }
  const std::vector<std::string> entries = made(cache);
  ASSERT_EQ(entries.size(), 1U) << "one entry and no half-made file: " << ::testing::PrintToString(cache.Entries());
  const std::string bytes = ReadFile(cache.File(entries[0]));
  // 44100 samples a second for 3 seconds at 3 bytes each are 396900 bytes; the WAV header puts a
  // whole file above that.
  EXPECT_GT(bytes.size(), 44100U * 3 * 3);
  for (int i = 0; i < kMakers; ++i) {
    EXPECT_EQ(ReadFile(dir.File(std::to_string(i) + ".wav")), bytes) << i;
  }
}

TEST(MakeAudioTest, AFailedMakingLeavesNothingBehind) {
  TempDir cache;
  TempDir dir;
  // The macro expects exactly one non-fatal failure containing this text, so makeAudioCached has
  // to return right after ffmpeg fails, without reporting a failed rename or copy as well.
  EXPECT_NONFATAL_FAILURE(makeAudioCached(cache.Path(), dir.File("x.wav"), "nosuchsource=d=1"), "ffmpeg failed making");
  EXPECT_EQ(made(cache), std::vector<std::string>{});
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace murmel::testutil
