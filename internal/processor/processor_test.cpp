#include "processor/processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/reader.h"
#include "base/cancel.h"
#include "base/files.h"
#include "processor/analysis.h"
#include "processor/file_write.h"
#include "processor/limiter.h"
#include "processor/pipeline.h"
#include "processor/region_measure.h"
#include "processor/samples.h"
#include "testutil/loudness_meter.h"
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
  passPipelineSettings settings;
  settings.workers = 4;  // pass 2 with cores to spare measures for pass 3
  const passPipelineSettingsOverride use(settings);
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
  // 4096 samples (pass 4): reports on the 100th, 200th and 300th MP3 frame,
  // and pass 1's on the 101st, 201st and 301st as well. Pass 3 was measured
  // while pass 2 wrote its file (its plan has no limiter): it reads nothing,
  // and only opens and closes.
  constexpr double kSamples = 441000;
  const std::vector<double> mp3Shares = {115200 / kSamples, 230400 / kSamples, 345600 / kSamples};
  const struct {
    PassNumber pass;
    std::vector<double> want;
  } passes[] = {
      {1, {0.95 * mp3Shares[0], 0.95 * mp3Shares[1], 0.95 * mp3Shares[2]}},
      {2, mp3Shares},
      {3, {}},
      {4, {409600 / kSamples}},
  };
  for (const double edge : {0.0, 1.0}) {
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [edge](const ProgressUpdate& u) { return u.Pass == 3 && u.Progress == edge; }))
        << "pass 3 at " << edge;
  }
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

TEST_F(ProcessorTest, PassThreeTakenBesidePassTwoIsWhatPassThreeMeasuresAndPublishesTheSameFile) {
  // A voice-like file, whose plan needs no limiter; and one with sharp
  // spikes far above its speech, whose plan puts a limiter in front of
  // loudnorm (so the measurement taken beside pass 2 is not used).
  struct fileCase {
    const char* name;
    std::string graph;
    const char* codec;
    bool prefix;
  } cases[] = {
      {"plain", kVoiceLike, "pcm_s16le", false},
      {"spiky",
       kVoiceLike + ",volume=-24dB[v];aevalsrc=0.9*lt(mod(t\\,0.5)\\,0.0005):s=44100:d=10[k];[v][k]amix=inputs=2:"
                    "normalize=0",
       "pcm_s24le", true},
  };
  // Pass 2 with cores to spare: the measurement is taken beside it.
  passPipelineSettings settings;
  settings.workers = 4;
  const passPipelineSettingsOverride use(settings);
  for (const fileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir_->File(std::string(c.name) + ".wav").string();
    ASSERT_TRUE(testutil::MakeAudio(input, c.graph, {"-c:a", c.codec}));
    std::expected<AudioMeasurements, Error> analysed =
        AnalyseAudio(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(analysed) << analysed.error().Message();
    const auto measurements = std::make_shared<const AudioMeasurements>(std::move(*analysed));
    const BaseFilterConfig base = DefaultFilterConfig();
    const AdaptResult tuned = AdaptConfig(&base, *measurements);
    ASSERT_TRUE(tuned.Config);
    const std::string pass2 = dir_->File(std::string(c.name) + ".pass2.flac").string();
    std::optional<OutputMeasurements> measured;
    std::optional<pass3Measurement> beside;
    const std::expected<InputMetadata, Error> out = processWithFilters(
        std::stop_token(), input, pass2, *tuned.Config, nullptr, measurements, &measured, debugLogger(), &beside);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(measured);
    ASSERT_TRUE(beside);
    EXPECT_EQ(planLimiterForLoudnorm(*measured, *tuned.Config).prefix.empty(), !c.prefix);

    // Pass 3 over the written file, without a prefix: the same statistics.
    const std::expected<pass3Measurement, Error> sequential =
        measureWithLoudnorm(std::stop_token(), pass2, *tuned.Config, "", nullptr);
    ASSERT_TRUE(sequential) << sequential.error().Message();
    EXPECT_EQ(beside->measurement.InputI, sequential->measurement.InputI);
    EXPECT_EQ(beside->measurement.InputTP, sequential->measurement.InputTP);
    EXPECT_EQ(beside->measurement.InputLRA, sequential->measurement.InputLRA);
    EXPECT_EQ(beside->measurement.InputThresh, sequential->measurement.InputThresh);
    EXPECT_EQ(beside->duration, sequential->duration);

    // Passes 3 and 4 with and without it: the same result and the same file.
    std::vector<std::string> files;
    std::vector<NormalisationResult> results;
    for (const pass3Measurement* given :
         {static_cast<const pass3Measurement*>(nullptr), static_cast<const pass3Measurement*>(&*beside)}) {
      const std::string copy = dir_->File(fmt::format("{}.{}.flac", c.name, files.size())).string();
      fs::copy_file(pass2, copy);
      std::expected<NormalisationResult, Error> norm =
          ApplyNormalisation(std::stop_token(), copy, tuned.Config.get(), &*measured, measurements.get(), nullptr,
                             debugLogger(), {}, given);
      ASSERT_TRUE(norm) << norm.error().Message();
      results.push_back(std::move(*norm));
      files.push_back(testutil::ReadFile(copy));
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(results[0].InputLUFS, results[1].InputLUFS);
    EXPECT_EQ(results[0].InputTP, results[1].InputTP);
    EXPECT_EQ(results[0].OutputLUFS, results[1].OutputLUFS);
    EXPECT_EQ(results[0].Pass3FilterPrefix, results[1].Pass3FilterPrefix);
    EXPECT_EQ(results[0].Pass3FilterPrefix.empty(), !c.prefix);
  }

  // A pass 2 that shares the cores with other files (one graph) leaves the
  // measurement to pass 3.
  passPipelineSettings oneGraph;
  oneGraph.workers = 1;
  const passPipelineSettingsOverride alone(oneGraph);
  std::optional<OutputMeasurements> measured;
  std::optional<pass3Measurement> beside;
  const std::expected<InputMetadata, Error> out = processWithFilters(
      std::stop_token(), input_, dir_->File("one.flac").string(), EffectiveFilterConfig(DefaultFilterConfig()), nullptr,
      nullptr, &measured, debugLogger(), &beside);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(beside);
}

// Phrases of a voice-like tone with pauses between them, over a quiet room,
// ending in a pause as a spoken clip does; amplitude sets the level, and
// spikes, when set, put a limiter in front of loudnorm.
std::string spokenClip(double seconds, double amplitude, double spikes) {
  std::string graph = fmt::format(
      "aevalsrc={0}*gt(sin(2*PI*0.45*t+0.5)+0.4*sin(2*PI*1.3*t)\\,-0.5)*lt(t\\,{1}-0.6)*"
      "(0.15+0.85*pow(sin(2*PI*3.3*t)\\,2))*(0.7+0.3*sin(2*PI*0.23*t))*"
      "(sin(2*PI*140*t)+0.6*sin(2*PI*280*t+1)+0.4*sin(2*PI*420*t+2)+0.25*sin(2*PI*1100*t)+0.1*sin(2*PI*3300*t)):"
      "s=44100:d={1}[a];anoisesrc=a=0.002:c=pink:r=44100:d={1}:seed=5[n];[a][n]amix=inputs=2:normalize=0",
      amplitude, seconds);
  if (spikes > 0) {
    graph += fmt::format("[v];aevalsrc={}*lt(mod(t\\,0.7)\\,0.0005):s=44100:d={}[k];[v][k]amix=inputs=2:normalize=0",
                         spikes, seconds);
  }
  return graph;
}

// A clip of a few seconds reaches the target as closely as a long file: the
// gain comes from a measurement of exactly the samples pass 4 normalises,
// whether it is taken beside pass 2 (no limiter) or by pass 3 behind the
// limiter.
TEST(ProcessorLoudnessTest, ShortClipsReachTheTargetLikeLongFiles) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  passPipelineSettings settings;
  settings.workers = 4;  // cores to spare: the measurement is taken beside pass 2
  const passPipelineSettingsOverride use(settings);
  const struct {
    const char* name;
    double amplitude;
    double spikes;
    bool limiter;
  } levels[] = {{"loud", 0.3, 0, false}, {"quiet with spikes", 0.05, 0.3, true}};
  for (const double seconds : {3.0, 5.0, 10.0, 49.0}) {
    for (const auto& level : levels) {
      SCOPED_TRACE(fmt::format("{} s, {}", seconds, level.name));
      const std::string input = dir.File(fmt::format("clip{}{}.wav", seconds, &level - levels)).string();
      ASSERT_TRUE(
          testutil::MakeAudio(input, spokenClip(seconds, level.amplitude, level.spikes), {"-c:a", "pcm_s16le"}));
      const BaseFilterConfig base = DefaultFilterConfig();
      const std::expected<ProcessingResult, Error> out =
          ProcessAudio(std::stop_token(), input, base, ProgressCallback());
      ASSERT_TRUE(out) << out.error().Message();
      ASSERT_TRUE(out->NormResult);
      EXPECT_EQ(out->NormResult->LimiterEnabled, level.limiter);
      EXPECT_FALSE(out->NormResult->ActualNormDynamic);
      const testutil::MeteredLoudness metered = testutil::MeterFileLoudness(out->OutputPath);
      ASSERT_TRUE(metered.ok) << metered.err;
      EXPECT_NEAR(metered.integratedLufs, base.Loudnorm.TargetI, 0.1);
      EXPECT_NEAR(out->NormResult->OutputLUFS, base.Loudnorm.TargetI, 0.1);
      fs::remove(out->OutputPath);
    }
  }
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
  const outputFileDeps noTemporary{
      .createTempOutput = [](const std::string&, const std::string&) -> std::expected<TempPath, Error> {
        return std::unexpected(Error::New("disk full"));
      }};
  EXPECT_EQ(testutil::ErrorOf(ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr, {}, noTemporary))
                .Message(),
            "failed to create pass 2 temp output: disk full");

  const outputFileDeps noRename{
      .rename = [](const std::string&, const std::string&) { return Error::New("read-only"); }};
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), nullptr, {}, noRename);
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

// The RMS level in dB of [from, to) seconds of a file's first channel.
double windowLevel(const std::string& path, double from, double to) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().Message();
    return 0;
  }
  auto& [reader, meta] = *opened;
  const auto first = static_cast<int64_t>(from * static_cast<double>(meta.SampleRate));
  const auto last = static_cast<int64_t>(to * static_cast<double>(meta.SampleRate));
  int64_t at = 0;
  double sum = 0;
  int64_t n = 0;
  for (;;) {
    auto read = reader->ReadFrame();
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      break;
    }
    const int64_t channels = frame.ChLayout().NbChannels();
    int64_t i = 0;
    forEachSample(frame, [&](int64_t channel, double v) {
      const int64_t t = at + i / channels;
      if (channel == 0 && t >= first && t < last) {
        sum += v * v;
        ++n;
      }
      ++i;
    });
    at += frame.NbSamples();
  }
  return n > 0 ? 10 * std::log10(sum / static_cast<double>(n) + 1e-20) : -200;
}

TEST_F(ProcessorTest, AGapInTheInputStaysSilenceOfItsLengthSoTheRestOfTheOutputStaysInTime) {
  // 20 s of the voice-like signal as FLAC in frames of a tenth of a
  // second; damage in the middle spoils one frame, whose tenth of a second
  // is then missing.
  const std::string intact = dir_->File("intact.flac").string();
  const std::string damaged = dir_->File("guest.flac").string();
  ASSERT_TRUE(testutil::MakeAudio(intact, longVoiceLike(), {"-c:a", "flac", "-frame_size", "4410"}));
  ASSERT_TRUE(testutil::DamageCopy(intact, damaged, {0.5}, 64));
  fs::remove(intact);
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), damaged, DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  const ProcessingResult& r = *out;
  EXPECT_EQ(r.InputMetadata.SkippedPackets, 1);
  EXPECT_NEAR(r.InputMetadata.Audio.MissingSeconds, 0.1, 1e-9);
  const double gap = r.InputMetadata.Audio.FirstGapSeconds;
  EXPECT_GT(gap, 9);
  EXPECT_LT(gap, 11);
  EXPECT_EQ(r.Measurements->Audio.Samples, r.InputMetadata.Audio.Samples) << "both passes decode the same audio";
  // The published audio is as long as the recording: the gap is a tenth of
  // a second of silence where the damaged frame was, with the voice on
  // either side, so everything after it stays in time.
  const int64_t published = decodedSamples(r.OutputPath);
  EXPECT_GE(published, 20 * 44100);
  EXPECT_LT(published, 20 * 44100 + 4096);  // the last frame's fill
  EXPECT_NEAR(r.PublishedDurationSecs, static_cast<double>(published) / 44100, 1e-4);
  // (The chain's denoisers delay their output by a few hundredths of a
  // second.)
  const double before = windowLevel(r.OutputPath, gap - 0.4, gap - 0.1);
  const double after = windowLevel(r.OutputPath, gap + 0.2, gap + 0.5);
  EXPECT_LT(windowLevel(r.OutputPath, gap + 0.06, gap + 0.1), std::min(before, after) - 40);
  EXPECT_GT(after, -30);
}

TEST_F(ProcessorTest, FramesOfAnotherShapeAndEveryDecoderErrorAreDamagedPacketsNotAFailedFile) {
  const std::string tone = "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=44100:d=20";
  // Damage at these places makes the AAC decoder answer "Operation not
  // permitted" besides invalid data.
  const std::string m4a = dir_->File("intact.m4a").string();
  const std::string damagedM4A = dir_->File("guest.m4a").string();
  ASSERT_TRUE(testutil::MakeAudio(m4a, tone, {"-c:a", "aac", "-b:a", "128k"}));
  ASSERT_TRUE(testutil::DamageCopy(m4a, damagedM4A, {0.38, 0.41, 0.8}, 400));
  // A tenth of a second of stereo AAC spliced into mono: frames the graphs
  // built for mono cannot take.
  const std::string mono = dir_->File("mono.aac").string();
  const std::string stereo = dir_->File("stereo.aac").string();
  const std::string mixed = dir_->File("mixed.aac").string();
  ASSERT_TRUE(testutil::MakeAudio(mono, kVoiceLike, {"-c:a", "aac", "-f", "adts"}));
  ASSERT_TRUE(testutil::MakeAudio(stereo, "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=44100:d=0.1",
                                  {"-c:a", "aac", "-f", "adts"}));
  testutil::WriteFile(mixed, testutil::ReadFile(mono) + testutil::ReadFile(stereo) + testutil::ReadFile(mono));
  for (const std::string& input : {damagedM4A, mixed}) {
    SCOPED_TRACE(input);
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_GE(out->InputMetadata.SkippedPackets, 1);
    EXPECT_TRUE(fs::exists(out->OutputPath));
  }
}

TEST_F(ProcessorTest, AnInputThatSaysWhatIsWrongWithItSaysItInPlainWords) {
  const std::string empty = dir_->File("empty.wav").string();
  const std::string text = dir_->File("notes.wav").string();
  const std::string headerOnly = dir_->File("header.wav").string();
  testutil::WriteFile(empty, "");
  testutil::WriteFile(text, "Episode 12: notes for the edit.\n");
  ASSERT_TRUE(testutil::MakeAudio(headerOnly, "aevalsrc=0:s=44100:d=1", {"-t", "0", "-c:a", "pcm_s16le"}));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {empty, "pass 1 failed: failed to open audio file: failed to open input file: the file is empty"},
      {text, "pass 1 failed: failed to open audio file: failed to open input file: no audio stream in the file"},
      {headerOnly, "pass 1 failed: failed to read frame: no audio samples in file: " + headerOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testutil::ErrorOf(ProcessAudio(std::stop_token(), c.path, DefaultFilterConfig(), nullptr)).Message(),
              c.message);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.wav", "header.wav", "host.wav", "notes.wav"}));
}

// Changes the input once, from the progress report that satisfies when.
struct inputChange {
  std::string name;
  std::function<bool(const ProgressUpdate&)> when;
  std::function<void(const std::string& input)> change;
  std::string wantPrefix;  // after the path
};

TEST_F(ProcessorTest, AnInputThatChangesWhileItIsProcessedFailsNamingIt) {
  // Another take of the same length, for the changes that put one in place.
  const std::string other = dir_->File("other.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(other, "sine=frequency=300:sample_rate=44100:duration=10", {"-c:a", "pcm_s16le"}));
  ASSERT_EQ(fs::file_size(other), fs::file_size(input_));
  const auto periodic = [](PassNumber pass) {
    return [pass](const ProgressUpdate& u) { return u.Pass == pass && u.Progress > 0 && u.Progress < 1; };
  };
  const auto replaceByRename = [other](const std::string& input) {
    const std::string copy = input + ".new";
    fs::copy_file(other, copy);
    fs::rename(copy, input);
  };
  const std::vector<inputChange> cases = {
      {"truncated during pass 2", periodic(2),
       [](const std::string& input) { fs::resize_file(input, fs::file_size(input) * 3 / 10); },
       "pass 2 failed: input file changed while it was processed: " + input_ + " (its size went from "},
      {"overwritten in place during pass 2", periodic(2),
       [other](const std::string& input) {
         std::fstream f(input, std::ios::in | std::ios::out | std::ios::binary);
         const std::string bytes = testutil::ReadFile(other);
         f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       },
       "pass 2 failed: input file changed while it was processed: " + input_ + " (it was written to)"},
      {"replaced by a rename during pass 1", periodic(1), replaceByRename,
       "pass 1 failed: input file changed while it was processed: " + input_ + " (another file took its name)"},
      {"replaced by a rename between the passes",
       [](const ProgressUpdate& u) { return u.Pass == 2 && u.Progress == 0; }, replaceByRename,
       "pass 2 failed: input file changed while it was processed: " + input_ + " (another file took its name)"},
  };
  const std::string kept = testutil::ReadFile(input_);
  for (const inputChange& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(input_, kept);
    bool changed = false;
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), input_, DefaultFilterConfig(), [&](const ProgressUpdate& u) {
          if (!changed && c.when(u)) {
            changed = true;
            c.change(input_);
          }
        });
    ASSERT_TRUE(changed);
    ASSERT_FALSE(out) << "published " << out->OutputPath;
    EXPECT_TRUE(out.error().Message().starts_with(c.wantPrefix)) << out.error().Message();
    EXPECT_EQ(entries(), (std::vector<std::string>{"host.wav", "other.wav"}));
  }
}

TEST(InputWatchTest, APassThatDecodesAnotherLengthIsAChangedInput) {
  const inputWatch watch("/nowhere/take.wav");
  // A file that could not be examined at the start is not watched.
  EXPECT_FALSE(watch.changed());
  EXPECT_FALSE(watch.decodedOtherThan(441000, 2, 441000));
  EXPECT_EQ(watch.decodedOtherThan(441000, 2, 132300).Message(),
            "input file changed while it was processed: /nowhere/take.wav (pass 2 decoded 132300 samples where pass "
            "1 decoded 441000)");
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
    const outputFileDeps counted{.createTempOutput = [&](const std::string& anchor,
                                                         const std::string& marker) -> std::expected<TempPath, Error> {
      ++created;
      if (c.failingCreator) {
        return std::unexpected(Error::New("Read-only file system"));
      }
      return createSiblingTempPath(anchor, marker);
    }};
    std::vector<ProgressUpdate> reports;
    const std::expected<ProcessingResult, Error> out = ProcessAudio(
        std::stop_token(), c.input, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); }, {},
        counted);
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

// A message with the level after "the input measures " taken out and put
// in *level (NaN when there is none): "... measures {} LUFS ...".
std::string levelTakenOut(const std::string& message, double* level) {
  *level = std::numeric_limits<double>::quiet_NaN();
  const std::string lead = "the input measures ";
  const size_t at = message.find(lead);
  if (at == std::string::npos) {
    return message;
  }
  const size_t from = at + lead.size();
  const size_t to = message.find(' ', from);
  if (to == std::string::npos) {
    return message;
  }
  *level = std::stod(message.substr(from, to - from));
  return message.substr(0, from) + "{}" + message.substr(to);
}

// Passes 2 to 4 process the mono downmix. A stereo recording whose channels
// cancel there is not silent, and says so in pass 1; analysis gives the same
// reason. Silent input keeps pass 3's refusal, and a downmix that is quieter
// than the input, but not silent, goes through.
TEST(DownmixCancellationTest, StereoThatCancelsInMonoFailsInPass1NamingTheCause) {
  const std::string cancels =
      "cannot process audio that is silent in mono (the input measures {} LUFS): the channels cancel each other out "
      "in the mono downmix";
  const std::string silent = "cannot normalise silent audio (measured -Inf LUFS)";
  const struct {
    const char* name;
    std::string graph;
    std::string processingError;  // empty: processed
    std::string refusal;          // what analysis says processing would fail with; empty: nothing
  } cases[] = {
      {"one channel inverted", kVoiceLike + ",pan=stereo|c0=c0|c1=-1*c0", "pass 1 failed: " + cancels, cancels},
      {"silent stereo", "aevalsrc=0|0:s=44100:d=10", "pass 3 failed: " + silent, silent},
      {"silent mono", "aevalsrc=0:s=44100:d=10", "pass 3 failed: " + silent, silent},
      {"stereo", kVoiceLike + ",pan=stereo|c0=c0|c1=0.9*c0", "", ""},
      {"one channel silent", kVoiceLike + ",pan=stereo|c0=c0|c1=0*c0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string input = dir.File("take.wav").string();
    ASSERT_TRUE(testutil::MakeAudio(input, c.graph, {"-c:a", "pcm_s16le"}));
    // The level a message names is the input's own, as a meter reads it.
    const testutil::MeteredLoudness metered = testutil::MeterFileLoudness(input);
    ASSERT_TRUE(metered.ok) << metered.err;
    const auto checkLevel = [&](double level) {
      if (!std::isnan(level)) {
        EXPECT_NEAR(level, metered.integratedLufs, 0.15);
      }
    };

    std::vector<ProgressUpdate> reports;
    const std::expected<ProcessingResult, Error> out = ProcessAudio(
        std::stop_token(), input, DefaultFilterConfig(), [&](const ProgressUpdate& u) { reports.push_back(u); });
    double level = 0;
    EXPECT_EQ(levelTakenOut(testutil::ErrorOf(out).Message(), &level), c.processingError);
    checkLevel(level);
    if (c.processingError.starts_with("pass 1 failed: ")) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().Pass, 1) << "nothing after pass 1";
      EXPECT_FALSE(reports.back().Measurements) << "pass 1 did not end with its measurements";
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"take.wav"});
    }

    const std::expected<AnalysisResult, Error> analysed =
        AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(analysed) << analysed.error().Message();
    const Error refused = InputNormalisationRefusal(analysed->Measurements.get());
    EXPECT_EQ(levelTakenOut(refused ? refused.Message() : "", &level), c.refusal);
    checkLevel(level);
  }
}

// The RMS level (dBFS) of a file's first channel over [from, to) seconds.
double levelOver(const std::string& path, double from, double to) {
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << opened.error().Message();
  if (!opened) {
    return 0;
  }
  const auto rate = static_cast<double>(opened->metadata.SampleRate);
  const auto first = static_cast<int64_t>(from * rate);
  const auto last = static_cast<int64_t>(to * rate);
  int64_t at = 0;
  int64_t n = 0;
  double sum = 0;
  while (at < last) {
    auto read = opened->reader->ReadFrame();
    if (!read || !*read) {
      break;
    }
    forEachSample(*read, [&](int64_t channel, double v) {
      if (channel == 0) {
        if (at >= first && at < last) {
          sum += v * v;
          ++n;
        }
        ++at;
      }
    });
  }
  return 10 * std::log10(std::max(sum / static_cast<double>(std::max<int64_t>(n, 1)), 1e-24));
}

// A recording with a DC offset that starts in room tone: no stage may turn
// the offset into a click at the start (the high-pass meeting it as a step
// from silence); the published start is as quiet as without the offset.
TEST(ProcessorStartTest, ADCOffsetAddsNoClickAtTheStart) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  auto recording = [&](const std::string& name, double offset) {
    const std::string path = dir.File(name + ".wav").string();
    EXPECT_TRUE(testutil::MakeAudio(
        path,
        fmt::format("aevalsrc={}+gte(t\\,1)*0.25*sin(2*PI*4*t)*sin(2*PI*4*t)*"
                    "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.3*sin(2*PI*2500*t)):s=48000:d=5[a];"
                    "anoisesrc=a=0.003:c=pink:r=48000:d=5:seed=11[n];[a][n]amix=inputs=2:normalize=0",
                    offset),
        {"-c:a", "pcm_s16le"}));
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), path, DefaultFilterConfig(), ProgressCallback());
    EXPECT_TRUE(out) << testutil::ErrorOf(out).Message();
    // The first 100 ms, and the room tone that follows them.
    return out ? std::pair{levelOver(out->OutputPath, 0, 0.1), levelOver(out->OutputPath, 0.3, 0.9)}
               : std::pair{0.0, 0.0};
  };
  const auto [clean, cleanRoom] = recording("clean", 0);
  EXPECT_LT(clean, -60);
  EXPECT_NEAR(clean, cleanRoom, 1.0);
  for (const double offset : {0.1, -0.1, 0.02}) {
    SCOPED_TRACE(offset);
    // The offset moves the tuning a little (the room tone may come out a
    // dB quieter), never the start above the clean file's.
    const auto [start, room] = recording(fmt::format("dc{}", offset), offset);
    EXPECT_LE(start, clean + 1.0);
    EXPECT_NEAR(start, room, 1.0);
  }
}

// Garbage that decodes loud, as damaged MP3 frames do: 26 ms bursts at
// +33 dBFS over a quiet voice. The limiters clip it, and clipped garbage
// peaks between its samples well above them; whatever mode loudnorm falls
// into, the published file stays under the run's true-peak target (within
// the meter's 0.1 dB).
TEST(ProcessorPeakTest, LoudGarbageStaysUnderTheTruePeakTarget) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  const struct {
    const char* name;
    std::string burst;
  } cases[] = {
      // A square wave at a quarter of the rate: samples +, +, -, -, whose
      // waveform peaks 3 dB above them.
      {"square at a quarter of the rate", "sgn(sin(2*PI*11025*t+1))"},
      {"random signs", "sgn(2*random(1)-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(fmt::format("garbage{}.wav", &c - cases)).string();
    ASSERT_TRUE(testutil::MakeAudio(
        path,
        fmt::format("aevalsrc='0.1*gt(sin(2*PI*0.35*t),-0.6)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
                    "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.25*sin(2*PI*510*t))+45*lt(mod(t,5.1),0.026)*{}':"
                    "s=44100:d=15[v];anoisesrc=a=0.001:c=pink:r=44100:d=15:s=3[n];[v][n]amix=inputs=2:normalize=0",
                    c.burst),
        {"-c:a", "pcm_f32le"}));
    const BaseFilterConfig base = DefaultFilterConfig();
    const std::expected<ProcessingResult, Error> out = ProcessAudio(std::stop_token(), path, base, ProgressCallback());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->NormResult);
    EXPECT_LE(out->NormResult->OutputTP, base.Loudnorm.TargetTP + 0.1);
    const testutil::MeteredLoudness metered = testutil::MeterFileLoudness(out->OutputPath);
    ASSERT_TRUE(metered.ok) << metered.err;
    EXPECT_LE(metered.truePeakDbtp, base.Loudnorm.TargetTP + 0.1);
  }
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
