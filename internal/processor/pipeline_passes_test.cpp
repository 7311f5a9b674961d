// The passes on the pass pipeline, end to end: a file processed with every
// pass cut into stages and segments publishes the same audio and measures
// the same values as when every pass runs as one graph.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/reader.h"
#include "base/cancel.h"
#include "ffmpeg/frames.h"
#include "processor/pipeline.h"
#include "processor/processor.h"
#include "processor/runrecord.h"
#include "processor/samples.h"
#include "processor/spectrogram.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;

// The decoded samples of a file, every plane's bytes in order.
struct decodedAudio {
  int64_t format = -1;
  int64_t rate = 0;
  int64_t channels = 0;
  std::vector<uint8_t> bytes;
};

decodedAudio decode(const std::string& path) {
  decodedAudio a;
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << opened.error().Message();
  if (!opened) {
    return a;
  }
  auto& [reader, meta] = *opened;
  for (;;) {
    auto read = reader->ReadFrame();
    EXPECT_TRUE(read) << read.error().Message();
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      return a;
    }
    a.format = frame.Format();
    a.rate = frame.SampleRate();
    a.channels = frame.ChLayout().NbChannels();
    const auto format = static_cast<ffmpeg::AVSampleFormat>(frame.Format());
    const bool planar = ffmpeg::AVSampleFmtIsPlanar(format);
    const auto bytes =
        static_cast<size_t>(frame.NbSamples() * ffmpeg::AVGetBytesPerSample(format) * (planar ? 1 : a.channels));
    for (int64_t p = 0; p < (planar ? a.channels : 1); ++p) {
      const uint8_t* plane = frame.ExtendedData().Get(static_cast<size_t>(p));
      a.bytes.insert(a.bytes.end(), plane, plane + bytes);
    }
  }
}

// The run record without what differs between any two runs (when and by
// which program it was made, how long a step took).
nlohmann::json measuredRecord(const ProcessingResult& result) {
  const RunRecord record = NewRunRecord(result);
  const std::expected<std::string, Error> text = MarshalRunRecord(&record);
  EXPECT_TRUE(text) << testutil::ErrorOf(text).Message();
  nlohmann::json j = nlohmann::json::parse(text.value_or("null"));
  j["run"].erase("processed_at");
  j["run"].erase("executable");
  j["normalisation"].erase("region_measurement_s");
  return j;
}

struct processed {
  fs::path published;
  decodedAudio audio;
  nlohmann::json record;
  std::vector<std::string> pipelineLog;
  std::string declickReason;
  bool declicked = false;
};

// Processes a copy of input in a folder of its own under the given settings.
processed process(const testutil::TempDir& dir, const std::string& folder, const fs::path& input,
                  const passPipelineSettings& settings) {
  processed p;
  const fs::path own = dir.File(folder);
  fs::create_directories(own);
  const fs::path copy = own / input.filename();
  fs::copy_file(input, copy);
  auto log = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  BaseFilterConfig base = DefaultFilterConfig();
  base.SetLogger(debugLogger([log, mu](std::string_view line) {
    if (line.starts_with("pipeline: ")) {
      const std::lock_guard lock(*mu);
      log->emplace_back(line);
    }
  }));
  const passPipelineSettingsOverride use(settings);
  const std::expected<ProcessingResult, Error> out = ProcessAudio(std::stop_token(), copy.string(), base, nullptr);
  EXPECT_TRUE(out) << testutil::ErrorOf(out).Message();
  if (!out) {
    return p;
  }
  p.published = out->OutputPath;
  p.audio = decode(out->OutputPath);
  p.record = measuredRecord(*out);
  p.pipelineLog = *log;
  p.declickReason = out->Diagnostics ? out->Diagnostics->DeclickerReason : "";
  p.declicked = out->Diagnostics && out->Diagnostics->DeclickerEnabled;
  return p;
}

struct fileCase {
  int rate;
  int channels;
  std::string codec;
};

// Syllable-rate bursts of a harmonic voice over pink noise, with sparse
// clicks and a pause of 2 s (from 2.74 s) in which pass 1 finds them (they
// leave its loudness a pause's), so that every denoiser, detector and the
// de-clicker works.
std::string voice(const fileCase& c, double seconds) {
  const std::string tone =
      "0.3*gt(sin(2*PI*0.2*t),-0.3)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
      "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.25*sin(2*PI*510*t)+0.1*sin(2*PI*3100*t))"
      "+0.05*lt(mod(t,0.731),0.0002)";
  const std::string exprs = c.channels == 2 ? tone + "|0.8*" + tone : tone;
  return fmt::format(
      "aevalsrc='{0}':s={1}:d={2}[v];anoisesrc=a=0.004:c=pink:r={1}:d={2}:s=5,aformat=channel_layouts={3}[n];"
      "[v][n]amix=inputs=2:normalize=0",
      exprs, c.rate, seconds, c.channels == 2 ? "stereo" : "mono");
}

// Segments of 1.5 s on a 6.4 s file: four and a fraction in every segment
// stage, whose rates (the input's in pass 2, the output's in pass 4) differ.
TEST(PipelinedPassesTest, PublishTheSameAudioAndMeasurementsAsOneGraphPerPass) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  const fileCase cases[] = {{48000, 1, "pcm_s24le"}, {44100, 2, "pcm_s16le"}};
  for (const fileCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", c.rate, c.channels));
    const fs::path input = dir.File(fmt::format("voice{}.wav", c.rate));
    ASSERT_TRUE(testutil::MakeAudio(input, voice(c, 6.4), {"-c:a", c.codec}));
    passPipelineSettings oneGraph;
    oneGraph.workers = 1;
    passPipelineSettings split;
    split.workers = 4;
    split.segments.segmentSeconds = 1.5;
    const processed want = process(dir, fmt::format("one{}", c.rate), input, oneGraph);
    const processed got = process(dir, fmt::format("split{}", c.rate), input, split);
    ASSERT_FALSE(want.audio.bytes.empty());
    EXPECT_EQ(want.audio.format, got.audio.format);
    EXPECT_EQ(want.audio.rate, got.audio.rate);
    EXPECT_TRUE(want.audio.bytes == got.audio.bytes) << "the published samples differ";
    EXPECT_EQ(nlohmann::json::diff(want.record, got.record), nlohmann::json::array());
    EXPECT_TRUE(want.pipelineLog.empty()) << want.pipelineLog.front();

    // Both segment stages ran on several segments, and nothing fell back to
    // one graph or to a sequential stage.
    int segmented = 0;
    for (const std::string& line : got.pipelineLog) {
      EXPECT_NE(line.find(" ran on "), std::string::npos) << line;
      EXPECT_EQ(line.find("sequentially"), std::string::npos) << line;
      if (line.starts_with("pipeline: anlmdn=") || line.starts_with("pipeline: adeclick=")) {
        EXPECT_EQ(line.find(" ran on 1 "), std::string::npos) << line;
        ++segmented;
      }
    }
    EXPECT_TRUE(got.declicked) << got.declickReason;
    EXPECT_EQ(segmented, 2) << ::testing::PrintToString(got.pipelineLog);
  }
}

// A voice whose bursts start and stop sharply: 30 ms after the start, in the
// middle, and 40 ms before the end. Glottal pulses of a wandering pitch ring
// three formants, so that, as with speech, the correlation follows the
// pulses and not the phase the high-pass gives a strong fundamental.
std::string sharpVoice(double seconds) {
  return fmt::format(
      "0.5*(between(t,0.03,0.8)+between(t,1.3,{:.2f}))*(0.6+0.4*sin(2*PI*3*t))*"
      "(pow(0.5+0.5*cos(2*PI*(150*t+8*sin(2*PI*0.9*t))),60)-0.07)*"
      "(sin(2*PI*700*t)+0.7*sin(2*PI*1900*t)+0.4*sin(2*PI*2900*t))",
      seconds - 0.04);
}

// The first channel's samples on the full-scale-1 scale.
std::vector<double> samplesOf(const fs::path& path) {
  std::vector<double> out;
  auto opened = audio::OpenAudioFile(path.string());
  EXPECT_TRUE(opened) << opened.error().Message();
  if (!opened) {
    return out;
  }
  for (;;) {
    auto read = opened->reader->ReadFrame();
    if (!read || !*read) {
      return out;
    }
    forEachSample(*read, [&out](int64_t channel, double v) {
      if (channel == 0) {
        out.push_back(v);
      }
    });
  }
}

// The lag (out[i + lag] lines up with ref[i]) that correlates best over
// ref[from, to), within +-range.
int64_t lagOver(const std::vector<double>& ref, const std::vector<double>& out, int64_t from, int64_t to,
                int64_t range) {
  int64_t best = 0;
  double bestSum = -1;
  for (int64_t lag = -range; lag <= range; ++lag) {
    double sum = 0;
    for (int64_t i = std::max(from, -lag); i < to && i + lag < static_cast<int64_t>(out.size()); ++i) {
      sum += ref[static_cast<size_t>(i)] * out[static_cast<size_t>(i + lag)];
    }
    if (sum > bestSum) {
      bestSum = sum;
      best = lag;
    }
  }
  return best;
}

// Against the same voice sampled at 44.1 kHz: the published audio lines up
// with the input at its start and at its end, sample for sample, and has its
// length, whatever the rate and channels and however the passes are cut.
TEST(PipelinedPassesTest, PublishedAudioStartsWithTheInputsFirstSampleAndHasItsLength) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  constexpr double kSeconds = 2.5;
  const fs::path reference = dir.File("reference.wav");
  ASSERT_TRUE(testutil::MakeAudio(reference, fmt::format("aevalsrc='{}':s=44100:d={}", sharpVoice(kSeconds), kSeconds),
                                  {"-c:a", "pcm_f32le"}));
  const std::vector<double> ref = samplesOf(reference);
  ASSERT_EQ(ref.size(), 110250u);
  const fileCase cases[] = {{16000, 1, "pcm_s16le"}, {16000, 2, "pcm_s16le"}, {44100, 1, "pcm_s16le"},
                            {44100, 2, "pcm_s24le"}, {48000, 1, "pcm_s24le"}, {48000, 2, "pcm_s16le"},
                            {96000, 1, "pcm_s24le"}, {96000, 2, "pcm_s24le"}};
  passPipelineSettings oneGraph;
  oneGraph.workers = 1;
  passPipelineSettings split;
  split.workers = 4;
  split.segments.segmentSeconds = 0.7;
  for (const fileCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", c.rate, c.channels));
    const std::string voiced = sharpVoice(kSeconds);
    const std::string exprs = c.channels == 2 ? voiced + "|0.8*" + voiced : voiced;
    const fs::path input = dir.File(fmt::format("sharp{}x{}.wav", c.rate, c.channels));
    ASSERT_TRUE(testutil::MakeAudio(
        input,
        fmt::format("aevalsrc='{0}':s={1}:d={2}[v];anoisesrc=a=0.002:c=pink:r={1}:d={2}:s=5,aformat=channel_layouts={3}"
                    "[n];[v][n]amix=inputs=2:normalize=0",
                    exprs, c.rate, kSeconds, c.channels == 2 ? "stereo" : "mono"),
        {"-c:a", c.codec}));
    const processed one = process(dir, fmt::format("one{}x{}", c.rate, c.channels), input, oneGraph);
    const processed cut = process(dir, fmt::format("split{}x{}", c.rate, c.channels), input, split);
    EXPECT_TRUE(one.audio.bytes == cut.audio.bytes) << "the published samples differ";
    const std::vector<double> out = samplesOf(one.published);
    // The input's samples at 44.1 kHz, within one.
    EXPECT_LE(std::abs(static_cast<int64_t>(out.size()) - static_cast<int64_t>(ref.size())), 1) << out.size();
    const auto window = static_cast<int64_t>(0.3 * 44100);
    const auto n = static_cast<int64_t>(ref.size());
    EXPECT_LE(std::abs(lagOver(ref, out, 0, window, 1600)), 1);
    EXPECT_LE(std::abs(lagOver(ref, out, n - window, n, 1600)), 1);
  }
}

// Cancelled while a pipelined pass runs (pass 1 with the meter of the
// stereo input on its thread of its own, pass 2 with its segments, pass 3 at
// its start): the token's error as the cause of the pass's error, every
// thread stopped, and nothing left beside the input.
TEST(PipelinedPassesTest, CancellationStopsEveryPassAndLeavesNoFile) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  // MP3's frames of 1152 samples bring periodic reports within a short file.
  const fs::path input = dir.File("voice.mp3");
  ASSERT_TRUE(testutil::MakeAudio(input, voice({44100, 2, ""}, 6.4), {"-c:a", "libmp3lame", "-b:a", "128k"}));
  struct testCase {
    PassNumber pass;
    bool periodic;  // at a periodic report, else at the pass's first
    std::string message;
  };
  const testCase cases[] = {
      {1, true, "pass 1 failed: cancelled"},
      {2, true, "pass 2 failed: cancelled"},
      {3, false, "pass 3 failed: loudnorm measurement pass failed: loudnorm measurement loop failed: cancelled"},
  };
  passPipelineSettings split;
  split.workers = 4;
  split.segments.segmentSeconds = 1.5;
  const passPipelineSettingsOverride use(split);
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::stop_source stop;
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(stop.get_token(), input.string(), DefaultFilterConfig(), [&](const ProgressUpdate& u) {
          if (u.Pass == c.pass && (c.periodic ? u.Progress > 0 && u.Progress < 0.95 : u.Progress == 0)) {
            stop.request_stop();
          }
        });
    EXPECT_EQ(testutil::ErrorOf(out).Message(), c.message);
    EXPECT_TRUE(IsCancelled(testutil::ErrorOf(out)));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"voice.mp3"});
  }
}

// As a --diagnostics run of two files does: the first file's spectrograms
// rendered on threads of their own, all at once, while the second file's
// passes run on their stages and segments.
TEST(PipelinedPassesTest, SpectrogramsRenderOnThreadsBesideTheNextFilesPasses) {
  ffmpeg::AVLogSetLevel(16);
  const testutil::TempDir dir;
  const fileCase c{44100, 1, "pcm_s16le"};
  const fs::path input = dir.File("voice.wav");
  ASSERT_TRUE(testutil::MakeAudio(input, voice(c, 4), {"-c:a", c.codec}));
  const fs::path next = dir.File("next.wav");
  fs::copy_file(input, next);
  passPipelineSettings split;
  split.workers = 4;
  split.segments.segmentSeconds = 1.5;
  const passPipelineSettingsOverride use(split);
  const std::expected<ProcessingResult, Error> out =
      ProcessAudio(std::stop_token(), input.string(), DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(out) << testutil::ErrorOf(out).Message();
  const RunRecord record = NewRunRecord(*out);
  const std::vector<SpectrogramImage> images =
      DeriveSpectrogramImages(&record, (dir.Path() / "voice").string(), {"before", "after"});
  ASSERT_GE(images.size(), 2U);
  std::vector<Error> errors(images.size());
  {
    std::vector<std::jthread> renders;
    for (size_t i = 0; i < images.size(); ++i) {
      renders.emplace_back([&, i] {
        errors[i] = RenderSpectrogramImage(std::stop_token(), images[i], &record, input.string(), out->OutputPath,
                                           dir.Path().string());
      });
    }
    const std::expected<ProcessingResult, Error> second =
        ProcessAudio(std::stop_token(), next.string(), DefaultFilterConfig(), nullptr);
    EXPECT_TRUE(second) << testutil::ErrorOf(second).Message();
  }
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_FALSE(errors[i]) << images[i].Path << ": " << errors[i].Message();
    EXPECT_TRUE(fs::exists(dir.Path() / images[i].Path)) << images[i].Path;
  }
}

}  // namespace
}  // namespace murmel::processor
