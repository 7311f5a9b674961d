#include "processor/processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/reader.h"
#include "base/cancel.h"
#include "base/files.h"
#include "processor/file_write.h"
#include "processor/region_measure.h"
#include "processor/samples.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;

// Syllable-rate bursts of a harmonic tone over a quiet noise floor, with a
// pause of room tone in the middle: something like a voice track.
const std::string kVoiceLike =
    "aevalsrc=if(between(t\\,3\\,5)\\,0\\,1)*0.25*sin(2*PI*4*t)*sin(2*PI*4*t)*"
    "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.3*sin(2*PI*2500*t)):s=44100:d=10[a];"
    "anoisesrc=a=0.002:c=pink:r=44100:d=10:seed=7[n];[a][n]amix=inputs=2:normalize=0";

// The sample width a FLAC file was written with.
int64_t bitsOf(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << opened.error().Message();
  return opened ? opened->reader->DecoderContext().BitsPerRawSample() : 0;
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>();
    input_ = dir_->File("host.wav").string();
    ASSERT_TRUE(testutil::MakeAudio(input_, kVoiceLike, {"-c:a", "pcm_s16le"}));
  }
  void TearDown() override {
    createTempOutput = createSiblingTempPath;
    renameFile = systemRename;
  }

  std::vector<std::string> entries() const { return dir_->Entries(); }

  std::unique_ptr<testutil::TempDir> dir_;
  std::string input_;
};

TEST_F(ProcessorTest, ProcessesAndPublishesUnderTheLoudnessName) {
  std::vector<ProgressUpdate> reports;
  const std::expected<ProcessingResult, Error> out = ProcessAudio(
      std::stop_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); });
  ASSERT_TRUE(out) << out.error().Message();
  const ProcessingResult& r = *out;
  EXPECT_EQ(r.OutputPath, dir_->File("host-LUFS-16-processed.flac").string());
  EXPECT_EQ(r.InputPath, input_);
  EXPECT_EQ(entries(), (std::vector<std::string>{"host-LUFS-16-processed.flac", "host.wav"}));  // nothing else left
  EXPECT_EQ(fs::status(r.OutputPath).permissions() & fs::perms::all, fs::perms(NewFileMode(0666)));
  ASSERT_TRUE(r.NormResult);
  EXPECT_NEAR(r.OutputLUFS, -16, 0.5);
  EXPECT_EQ(r.InputMetadata.SampleRate, 44100);
  EXPECT_EQ(r.InputMetadata.Channels, 1);
  EXPECT_NEAR(r.InputMetadata.DurationSecs, 10, 0.01);
  EXPECT_TRUE(r.FilteredMeasurements);

  auto opened = audio::OpenAudioFile(r.OutputPath);
  ASSERT_TRUE(opened);
  auto& [reader, meta] = *opened;
  EXPECT_EQ(meta.SampleRate, 44100);
  EXPECT_EQ(meta.Channels, 1);
  EXPECT_EQ(bitsOf(r.OutputPath), 16);  // the published format, whatever pass 2 wrote

  // The protocol: each pass opens at 0 and closes at 1, in order.
  std::vector<std::pair<PassNumber, double>> edges;
  for (const ProgressUpdate& u : reports) {
    if (u.Progress == 0 || u.Progress == 1) {
      edges.emplace_back(u.Pass, u.Progress);
    }
  }
  const std::vector<std::pair<PassNumber, double>> want = {{1, 0}, {1, 1}, {2, 0}, {2, 1},
                                                           {3, 0}, {3, 1}, {4, 0}, {4, 1}};
  std::vector<std::pair<PassNumber, double>> firstOfEach;
  for (const auto& e : edges) {
    if (firstOfEach.empty() || firstOfEach.back() != e) {
      firstOfEach.push_back(e);
    }
  }
  EXPECT_EQ(firstOfEach, want);
  int withConfig = 0;
  for (const ProgressUpdate& u : reports) {
    withConfig += u.Config ? 1 : 0;
    if (u.Pass == 4 && u.Progress == 0) {
      EXPECT_TRUE(u.Limiter);
    }
  }
  EXPECT_EQ(withConfig, 1);  // only the report that opens pass 2
}

// An MP3 decodes in frames of 1152 samples: every pass's bar follows the
// samples it decoded, rises steadily, and starts again from 0 at the next
// pass; only each pass's closing report reaches 1.
TEST_F(ProcessorTest, ProgressFollowsTheDecodedSamplesOfAnMP3) {
  const std::string mp3 = dir_->File("guest.mp3").string();
  ASSERT_TRUE(testutil::MakeAudio(mp3, kVoiceLike, {"-c:a", "libmp3lame", "-b:a", "64k"}));
  std::vector<ProgressUpdate> reports;
  const std::expected<ProcessingResult, Error> out = ProcessAudio(
      std::stop_token(), mp3, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); });
  ASSERT_TRUE(out) << out.error().Message();

  // The periodic reports of each decoding pass (those that carry a level).
  std::map<PassNumber, std::vector<double>> periodic;
  for (const ProgressUpdate& u : reports) {
    if (u.PassName != "Analysing frequency bands" && u.Progress > 0 && u.Progress < 1 && u.Pass != 0) {
      periodic[u.Pass].push_back(u.Progress);
    }
  }
  // 10 s at 44.1 kHz is 383 MP3 frames (pass 1 and 2) and 108 FLAC frames of
  // 4096 samples (passes 3 and 4): reports on the 100th, 200th and 300th
  // MP3 frame, and pass 1's on the 101st, 201st and 301st as well.
  constexpr double kSamples = 441000;
  const std::vector<double> mp3Shares = {115200 / kSamples, 230400 / kSamples, 345600 / kSamples};
  const struct {
    PassNumber pass;
    std::vector<double> want;
  } passes[] = {
      {1, {0.95 * mp3Shares[0], 0.95 * mp3Shares[1], 0.95 * mp3Shares[2]}},
      {2, mp3Shares},
      {3, {409600 / kSamples}},
      {4, {409600 / kSamples}},
  };
  for (const auto& p : passes) {
    const std::vector<double>& got = periodic[p.pass];
    ASSERT_EQ(got.size(), p.want.size()) << "pass " << p.pass;
    for (size_t i = 0; i < got.size(); ++i) {
      // The decoder drops the encoder's delay from the first frames.
      EXPECT_NEAR(got[i], p.want[i], 0.01) << "pass " << p.pass << " report " << i;
    }
  }
}

TEST_F(ProcessorTest, WithoutPass2MeasurementsThePass2FileIsPublishedAsIs) {
  BaseFilterConfig base = DefaultFilterConfig();
  // The processing chain without its measuring stage (pass 1 builds its own).
  std::erase(base.FilterOrder, "analysis");
  const std::expected<ProcessingResult, Error> out = ProcessAudio(std::stop_token(), input_, base, nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->FilteredMeasurements);
  EXPECT_FALSE(out->NormResult);
  EXPECT_EQ(out->OutputLUFS, 0);
  EXPECT_EQ(out->RegionTimings.FilteredOutput.count(), 0);
  EXPECT_EQ(fs::path(out->OutputPath).filename(), "host-LUFS-0-processed.flac");
  EXPECT_EQ(bitsOf(out->OutputPath), 16);  // the pass-2 file is the published one
}

TEST_F(ProcessorTest, DisabledNormalisationKeepsThePass2Loudness) {
  BaseFilterConfig base = DefaultFilterConfig();
  base.Loudnorm.Enabled = false;
  std::vector<PassNumber> passes;
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input_, base, [&](const ProgressUpdate& u) { passes.push_back(u.Pass); });
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->NormResult);
  EXPECT_TRUE(out->NormResult->Skipped);
  EXPECT_EQ(out->OutputLUFS, out->FilteredMeasurements->Loudness.OutputI);
  EXPECT_EQ(std::count(passes.begin(), passes.end(), 3) + std::count(passes.begin(), passes.end(), 4), 0);
  EXPECT_EQ(bitsOf(out->OutputPath), 16);
}

TEST_F(ProcessorTest, ThePass2FileKeeps24BitsForTheLoudnessPasses) {
  // A recording 60 dB down: the loudness passes will raise it by some 60 dB,
  // and what pass 2 keeps of its quiet parts is what they can raise.
  const std::string quiet = dir_->File("quiet.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(quiet, kVoiceLike + ",volume=-60dB", {"-c:a", "pcm_s24le"}));
  const EffectiveFilterConfig config(DefaultFilterConfig());
  const std::string pass2 = dir_->File("pass2.flac").string();
  std::optional<OutputMeasurements> measured;
  const std::expected<InputMetadata, Error> out =
      processWithFilters(std::stop_token(), quiet, pass2, config, nullptr, nullptr, &measured);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(measured);
  EXPECT_EQ(bitsOf(pass2), 24);
  // Its room tone (pink noise near -110 dBFS before the chain's gate and
  // denoisers) is still there, not rounded away to 16-bit silence.
  auto opened = audio::OpenAudioFile(pass2);
  ASSERT_TRUE(opened);
  auto& [reader, meta] = *opened;
  double pauseSum = 0;
  int64_t pauseCount = 0;
  int64_t at = 0;
  for (;;) {
    const auto fr = reader->ReadFrame();
    ASSERT_TRUE(fr);
    if (!*fr) {
      break;
    }
    forEachSample(*fr, [&](int64_t, double v) {
      if (at >= 3 * 44100 + 22050 && at < 5 * 44100 - 22050) {  // inside the pause
        pauseSum += v * v;
        ++pauseCount;
      }
      ++at;
    });
  }
  ASSERT_GT(pauseCount, 0);
  EXPECT_GT(pauseSum, 0);
}

// astats' bit depth (the magnitude bits any sample sets) and dynamic range
// (peak over the smallest non-zero magnitude) counted on a file's own
// integer samples; NaN for a file of float samples.
struct integerCounts {
  double bits = std::numeric_limits<double>::quiet_NaN();
  double rangeDB = std::numeric_limits<double>::quiet_NaN();
};

integerCounts countIntegerSamples(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << opened.error().Message();
  if (!opened) {
    return {};
  }
  auto& [reader, meta] = *opened;
  double scale = 0;
  switch (reader->DecoderContext().SampleFmt()) {
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16P:
      scale = 32768;
      break;
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32P:
      scale = 2147483648.0;
      break;
    default:
      return {};
  }
  uint64_t mask = 0;
  double peak = 0;
  double smallest = std::numeric_limits<double>::infinity();
  for (;;) {
    const auto fr = reader->ReadFrame();
    EXPECT_TRUE(fr);
    if (!fr || !*fr) {
      break;
    }
    forEachSample(*fr, [&](int64_t, double v) {
      mask |= static_cast<uint64_t>(std::llabs(std::llround(v * scale)));
      peak = std::max(peak, std::fabs(v));
      if (v != 0) {
        smallest = std::min(smallest, std::fabs(v));
      }
    });
  }
  return {static_cast<double>(std::popcount(mask)), 20 * std::log10(2 * peak / smallest)};
}

TEST_F(ProcessorTest, BitDepthAndDynamicRangeAreThoseOfIntegerSamples) {
  const struct {
    const char* name;
    const char* codec;
  } cases[] = {{"take24.wav", "pcm_s24le"}, {"take16.wav", "pcm_s16le"}, {"takef.wav", "pcm_f32le"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir_->File(c.name).string();
    ASSERT_TRUE(testutil::MakeAudio(input, kVoiceLike, {"-c:a", c.codec}));
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->Measurements && out->FilteredMeasurements && out->NormResult &&
                out->NormResult->FinalMeasurements);

    // The input as decoded: the count of its samples, none for floats.
    const integerCounts in = countIntegerSamples(input);
    const DynamicsMetrics& d = out->Measurements->Dynamics;
    if (std::isnan(in.bits)) {
      EXPECT_TRUE(std::isnan(d.BitDepth)) << d.BitDepth;
      EXPECT_TRUE(std::isnan(d.DynamicRange)) << d.DynamicRange;
    } else {
      EXPECT_EQ(d.BitDepth, in.bits);
      EXPECT_NEAR(d.DynamicRange, in.rangeDB, 1e-5);
    }
    // Pass 2 measures the chain's float output, which has neither.
    EXPECT_TRUE(std::isnan(out->FilteredMeasurements->Dynamics.BitDepth));
    EXPECT_TRUE(std::isnan(out->FilteredMeasurements->Dynamics.DynamicRange));
    // The final values are those of the published 16-bit samples.
    const integerCounts published = countIntegerSamples(out->OutputPath);
    const DynamicsMetrics& f = out->NormResult->FinalMeasurements->Dynamics;
    EXPECT_EQ(f.BitDepth, published.bits);
    EXPECT_LE(f.BitDepth, 16);
    EXPECT_NEAR(f.DynamicRange, published.rangeDB, 1e-5);
  }
}

TEST_F(ProcessorTest, CancellationLeavesNoFile) {
  {
    // Cancelled once the tuning is done: the token's own error, no temporary file.
    std::stop_source stop;
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(stop.get_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate& u) {
          if (u.Pass == 2 && u.Config) {
            stop.request_stop();
          }
        });
    EXPECT_EQ(testutil::ErrorOf(out).Message(), "cancelled");
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(entries(), std::vector<std::string>{"host.wav"});
  }
  {
    // Cancelled during pass 2: pass 2's error with the cancellation as its
    // cause, and the temporary file is gone.
    std::stop_source stop;
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(stop.get_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate& u) {
          if (u.Pass == 2 && u.Progress > 0 && u.Progress < 1) {
            stop.request_stop();
          }
        });
    EXPECT_EQ(testutil::ErrorOf(out).Message(), "pass 2 failed: cancelled");
    EXPECT_TRUE(IsCancelled(testutil::ErrorOf(out)));
    EXPECT_EQ(entries(), std::vector<std::string>{"host.wav"});
  }
}

TEST_F(ProcessorTest, FailuresNameTheStepAndLeaveNoFile) {
  createTempOutput = [](const std::string&, const std::string&) -> std::expected<TempPath, Error> {
    return std::unexpected(Error::New("disk full"));
  };
  EXPECT_EQ(testutil::ErrorOf(ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr)).Message(),
            "failed to create pass 2 temp output: disk full");
  createTempOutput = createSiblingTempPath;

  renameFile = [](const std::string&, const std::string&) { return Error::New("read-only"); };
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr);
  EXPECT_EQ(testutil::ErrorOf(out).Message(), "failed to publish output: failed to publish output to " +
                                                  dir_->File("host-LUFS-16-processed.flac").string() + ": read-only");
  EXPECT_EQ(entries(), std::vector<std::string>{"host.wav"});

  const std::string missing = dir_->File("missing.wav").string();
  EXPECT_EQ(testutil::ErrorOf(ProcessAudio(std::stop_token(), missing, DefaultFilterConfig(), nullptr))
                .Message()
                .rfind("pass 1 failed: failed to open audio file: ", 0),
            0U);
}

int64_t decodedSamples(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().Message();
    return -1;
  }
  auto& [reader, meta] = *opened;
  int64_t samples = 0;
  for (;;) {
    auto read = reader->ReadFrame();
    if (!read) {
      ADD_FAILURE() << read.error().Message();
      return -1;
    }
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      return samples;
    }
    samples += frame.NbSamples();
  }
}

// 20 s of the voice-like signal: long enough that one damaged spot stays
// under 1% of the packets, as it does in any real take.
std::string longVoiceLike() {
  std::string graph = kVoiceLike;
  for (size_t at = graph.find("d=10"); at != std::string::npos; at = graph.find("d=10", at)) {
    graph.replace(at, 4, "d=20");
  }
  return graph;
}

TEST_F(ProcessorTest, DamagedPacketsAreSkippedCountedAndTheWholeFileIsPublished) {
  const std::string mp3 = dir_->File("intact.mp3").string();
  const std::string flac = dir_->File("intact.flac").string();
  ASSERT_TRUE(testutil::MakeAudio(mp3, longVoiceLike(), {"-c:a", "libmp3lame", "-b:a", "128k"}));
  ASSERT_TRUE(testutil::MakeAudio(flac, longVoiceLike(), {"-c:a", "flac"}));
  const std::string damaged = dir_->File("guest.mp3").string();
  const std::string cut = dir_->File("take.flac").string();
  ASSERT_TRUE(testutil::DamageCopy(mp3, damaged, {0.5}, 400));  // 400 bytes in the middle
  ASSERT_TRUE(testutil::TruncateCopy(flac, cut, 0.7));          // the recorder died
  for (const std::string& input : {damaged, cut}) {
    SCOPED_TRACE(input);
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    const ProcessingResult& r = *out;
    EXPECT_TRUE(fs::exists(r.OutputPath));
    EXPECT_GE(r.InputMetadata.SkippedPackets, 1);
    EXPECT_EQ(r.Measurements->SkippedPackets, r.InputMetadata.SkippedPackets) << "pass 1 skips the same packets";
    // Everything the input still holds is in the output: the 44.1 kHz mono
    // output is as long as the decodable input, give or take its last
    // 4096-sample frame.
    EXPECT_NEAR(decodedSamples(r.OutputPath), decodedSamples(input), 4096);
  }
  // The intact MP3 is about as long: only the skipped packets' audio is gone.
  EXPECT_NEAR(decodedSamples(damaged), decodedSamples(mp3), 1152 * 8);
}

TEST_F(ProcessorTest, MoreThanOnePercentDamagedPacketsFailTheFile) {
  const std::string mp3 = dir_->File("intact.mp3").string();
  ASSERT_TRUE(testutil::MakeAudio(mp3, kVoiceLike, {"-c:a", "libmp3lame", "-b:a", "128k"}));
  const std::string damaged = dir_->File("guest.mp3").string();
  ASSERT_TRUE(testutil::DamageCopy(mp3, damaged, {0.2, 0.4, 0.6, 0.8}, 400));
  fs::remove(mp3);
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), damaged, DefaultFilterConfig(), nullptr);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(testutil::ErrorOf(out).Message().starts_with(
      "pass 1 failed: failed to read frame: too many damaged packets in file: " + damaged + " ("))
      << testutil::ErrorOf(out).Message();
  EXPECT_TRUE(testutil::ErrorOf(out).Message().ends_with(" packets could not be decoded)"))
      << testutil::ErrorOf(out).Message();
  EXPECT_EQ(entries(), (std::vector<std::string>{"guest.mp3", "host.wav"}));
}

TEST_F(ProcessorTest, AFolderThatTakesNoNewFileFailsBeforePass1Starts) {
  // A plain file where the folder should be fails the creation for root too.
  const fs::path notAFolder = dir_->File("plain");
  std::fclose(std::fopen(notAFolder.c_str(), "w"));
  const std::string blocked = (notAFolder / "host.wav").string();

  const struct {
    const char* name;
    std::string input;
    bool failingCreator;
    std::string wantPrefix;
  } cases[] = {
      {"creator fails", input_, true, "failed to create pass 2 temp output: Read-only file system"},
      {"folder is a file", blocked, false,
       "failed to create pass 2 temp output: failed to create temporary output next to " + blocked + ": open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int created = 0;
    createTempOutput = [&](const std::string& anchor, const std::string& marker) -> std::expected<TempPath, Error> {
      ++created;
      if (c.failingCreator) {
        return std::unexpected(Error::New("Read-only file system"));
      }
      return createSiblingTempPath(anchor, marker);
    };
    std::vector<ProgressUpdate> reports;
    const std::expected<ProcessingResult, Error> out = ProcessAudio(
        std::stop_token(), c.input, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); });
    EXPECT_TRUE(testutil::ErrorOf(out).Message().starts_with(c.wantPrefix)) << testutil::ErrorOf(out).Message();
    EXPECT_FALSE(out.has_value());
    EXPECT_TRUE(reports.empty()) << "pass 1 never started";
    EXPECT_EQ(created, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"host.wav", "plain"}));
  }
}

TEST_F(ProcessorTest, ThePublishedFileHasTheModeOfANewFileWhileItsTemporariesStayPrivate) {
  const mode_t saved = ::umask(027);
  std::set<std::string> seen;
  std::vector<std::string> notPrivate;
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate&) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir_->Path())) {
          const std::string name = e.path().filename().string();
          if (name.starts_with(".")) {
            seen.insert(name.substr(0, name.find('-')));
            std::error_code ec;
            const fs::perms perms = e.status(ec).permissions() & fs::perms::all;
            if (!ec && perms != (fs::perms::owner_read | fs::perms::owner_write)) {
              notPrivate.push_back(name);
            }
          }
        }
      });
  ::umask(saved);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(seen, (std::set<std::string>{".loudnorm", ".processing"}));
  EXPECT_TRUE(notPrivate.empty()) << ::testing::PrintToString(notPrivate);
  EXPECT_EQ(fs::status(out->OutputPath).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(ProcessorTest, TheCallerNamesTheStemAndCanRefuseThePublishedPath) {
  const std::expected<ProcessingResult, Error> named =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr, OutputNaming{"host-wav", nullptr});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->OutputPath, dir_->File("host-wav-LUFS-16-processed.flac").string());

  std::vector<std::string> asked;
  const std::expected<ProcessingResult, Error> refused =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr,
                   OutputNaming{"", [&](const std::string& path) {
                                  asked.push_back(path);
                                  return Error::New(path + " would replace the input file /elsewhere/x.flac");
                                }});
  const std::string usual = dir_->File("host-LUFS-16-processed.flac").string();
  EXPECT_EQ(testutil::ErrorOf(refused).Message(),
            "failed to publish output: " + usual + " would replace the input file /elsewhere/x.flac");
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(asked, std::vector<std::string>{usual});
  EXPECT_EQ(entries(), (std::vector<std::string>{"host-wav-LUFS-16-processed.flac", "host.wav"}))
      << "nothing published, no temporary left";
}

TEST_F(ProcessorTest, ExistingPublishedFileIsReplaced) {
  const std::string published = dir_->File("host-LUFS-16-processed.flac").string();
  {
    std::FILE* f = std::fopen(published.c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
  }
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_GT(fs::file_size(published), 3U);
}

TEST_F(ProcessorTest, AnalysisOnlyWritesNothing) {
  std::vector<ProgressUpdate> reports;
  const std::expected<AnalysisResult, Error> out = AnalyseOnlyDetailed(
      std::stop_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Config);
  EXPECT_GT(out->AnalysisDuration.count(), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"host.wav"});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Progress, 0);
  EXPECT_EQ(reports.back().Progress, 1);
  EXPECT_TRUE(reports.back().Measurements);
  for (const ProgressUpdate& u : reports) {
    EXPECT_EQ(u.Pass, 1);
  }
  EXPECT_EQ(testutil::ErrorOf(
                AnalyseOnlyDetailed(std::stop_token(), dir_->File("none.wav").string(), DefaultFilterConfig(), nullptr))
                .Message()
                .rfind("analysis failed: ", 0),
            0U);
}

TEST(OutputNameTest, LoudnessNumberAndStem) {
  const struct {
    double lufs;
    int64_t n;
  } numbers[] = {{-16.5, 17}, {-15.5, 16}, {-16.49, 16}, {-14, 14}, {14, 14}, {0, 0}, {std::nan(""), 0}};
  for (const auto& c : numbers) {
    EXPECT_EQ(lufsFilenameValue(c.lufs), c.n) << c.lufs;
  }
  const struct {
    const char* input;
    const char* published;
  } names[] = {
      {"/rec/ep12/host.wav", "/rec/ep12/host-LUFS-16-processed.flac"},
      {"/rec/talk.final.wav", "/rec/talk.final-LUFS-16-processed.flac"},
      {"/rec/talk", "/rec/talk-LUFS-16-processed.flac"},
      {"/rec/.take", "/rec/-LUFS-16-processed.flac"},
      {"/rec/./a//b.flac", "/rec/a/b-LUFS-16-processed.flac"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(generateLUFSOutputPath(c.input, 16), c.published) << c.input;
  }
  EXPECT_EQ(generateLUFSOutputPath("/rec/voice.mp3", 16, "voice-mp3"), "/rec/voice-mp3-LUFS-16-processed.flac");
  EXPECT_EQ(generateLUFSOutputPath("/rec/voice.mp3", 16, ""), "/rec/voice-LUFS-16-processed.flac");
}

TEST(RegionPairTest, RoomToneEndsAtStartPlusDuration) {
  AudioMeasurements m;
  EXPECT_FALSE(extractRegionPair(m).roomTone);
  EXPECT_FALSE(extractRegionPair(m).speech);
  NoiseProfile room;
  room.Start = Nanoseconds(2'000'000'000);
  room.Duration = Nanoseconds(1'500'000'000);
  m.Regions.Noise = room;
  m.Regions.SpeechCandidates.resize(2);
  m.Regions.SpeechCandidates[1].Region = {Nanoseconds(5), Nanoseconds(9), Nanoseconds(4)};
  m.Regions.SpeechProfileIndex = 1;
  const regionPair p = extractRegionPair(m);
  EXPECT_EQ(p.roomTone->End, Nanoseconds(3'500'000'000));
  EXPECT_EQ(p.speech->End, Nanoseconds(9));
}

}  // namespace
}  // namespace murmel::processor
