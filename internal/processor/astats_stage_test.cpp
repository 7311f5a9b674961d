// The measuring chains' astats stage writes only the values the passes read.
// These tests run each measuring chain twice, with that stage and with astats
// writing everything, and hand every filtered frame to the passes' own
// metadata readers: what they take from each frame must be the same.
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "audio/reader.h"
#include "ffmpeg/frames.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"
#include "processor/limiter.h"
#include "processor/measurements.h"
#include "processor/normalise.h"
#include "testutil/record_dump.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

// Takes the place of the chains' own astats stage in the second run. measure_overall is left at
// its default, all, so the overall values are complete too.
constexpr std::string_view kFullAstats = "astats=metadata=1:measure_perchannel=all";

// Values are compared as text: fmt writes a double in the shortest form that reads back as the
// same number, so equal text means equal values, and two NaNs match where == would not. A metric
// added to the definitions table is compared without a change here.
std::string dumpSpectral(const SpectralMetrics& m) {
  std::string t = fmt::format("found={};", m.Found);
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    t += fmt::format("{}={};", def.name, m.*def.field);
  }
  return t;
}

// The state accumulated up to and including a frame. The fields are listed by hand: one added to
// baseMetadataAccumulators is compared only once it is added here too.
std::string dumpAstats(const baseMetadataAccumulators& a) {
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} | {}", a.astatsDynamicRange,
                     a.astatsRMSLevel, a.astatsPeakLevel, a.astatsRMSTrough, a.astatsRMSPeak, a.astatsDCOffset,
                     a.astatsFlatFactor, a.astatsCrestFactor, a.astatsZeroCrossingsRate, a.astatsZeroCrossings,
                     a.astatsMaxDifference, a.astatsMinDifference, a.astatsMeanDifference, a.astatsRMSDifference,
                     a.astatsEntropy, a.astatsMinLevel, a.astatsMaxLevel, a.astatsNoiseFloor, a.astatsNoiseFloorCount,
                     a.astatsBitDepth, a.astatsNumberOfSamples, a.astatsFound, a.astatsScale,
                     dumpSpectral(a.finalizeSpectral()));
}

// Keeps an absent value apart from a measured 0.
std::string dumpOptional(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "none"; }

// What the passes read, frame by frame, and the astats keys each frame had.
struct readings {
  std::vector<std::string> perFrame;
  std::vector<size_t> astatsKeys;
  // Set when opening, building the graph or running it failed; perFrame may then be empty or stop
  // early.
  Error err;
};

// Pass 1's readers (whole-stream and interval values) or the output
// readers of passes 2 and 4, after every filtered frame.
readings readChain(const std::string& path, const std::string& chain, bool analysis) {
  readings r;
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    r.err = opened.error();
    return r;
  }
  auto& [reader, meta] = *opened;
  const std::expected<FilterGraphSetup, Error> g = setupFilterGraph(reader->DecoderContext(), chain);
  if (!g) {
    r.err = g.error();
    return r;
  }
  metadataAccumulators input;
  outputMetadataAccumulators output;
  // Needs the configured graph and has to be set before the first frame is read. dumpAstats prints
  // it, so stages that led to different scales would already differ at frame 0.
  input.astatsScale = output.astatsScale = astatsFullScale(g->graph.get());
  TruePeakMeter peaks;
  r.err = runFilterGraph(
      std::stop_token(), *reader, g->source, g->sink, {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
        const ffmpeg::AVDictionary dict = filtered.Metadata();
        // These come from the frame itself, not its metadata, so a stage that changed the samples
        // or their framing would show too.
        std::string t =
            fmt::format("n={} pts={} level={} ", filtered.NbSamples(), filtered.Pts(), calculateFrameLevel(filtered));
        if (analysis) {
          const SpectralMetrics spectral = extractSpectralMetrics(dict);
          const FrameLoudnessMetrics loudness = extractFrameLoudnessMetrics(dict);
          extractFrameMetadata(dict, input, spectral, loudness);
          const intervalFrameValues v = extractIntervalFrameMetrics(spectral, loudness, peaks.Process(filtered));
          t += fmt::format("{} | {} {} {} {} {} | {} {} {} | {} {} {} {} {} {} {}", dumpAstats(input),
                           dumpOptional(loudness.momentary), dumpOptional(loudness.shortTerm),
                           dumpOptional(loudness.truePeak), dumpOptional(loudness.samplePeak),
                           dumpOptional(loudness.channelPeak), dumpSpectral(v.spectral), dumpOptional(v.momentary),
                           dumpOptional(v.shortTerm), input.ebur128InputI, input.ebur128InputM, input.ebur128InputS,
                           input.ebur128InputTP, input.ebur128InputSP, input.ebur128InputLRA, input.ebur128Found);
        } else {
          extractOutputFrameMetadata(dict, output);
          murmel::testutil::RecordDump d;
          // Finalising after each frame, rather than once at the end, ties a difference to the
          // frame where it first appears.
          d.put(finalizeOutputMeasurements(&output));
          t += dumpAstats(output) + " | " + d.text;
        }
        r.perFrame.push_back(std::move(t));
        size_t keys = 0;
        ffmpeg::AVDictionaryEntry e;
        // AVDictIgnoreSuffix makes the name match as a prefix. Passing the last entry back
        // continues the search after it; the empty e starts at the beginning.
        while ((e = ffmpeg::AVDictGet(dict, ffmpeg::GlobalCStr("lavfi.astats."), e, ffmpeg::AVDictIgnoreSuffix))) {
          ++keys;
        }
        r.astatsKeys.push_back(keys);
        return Error();
      }});
  return r;
}

std::string withFullAstats(std::string chain) {
  // Without the stage the chain comes back unchanged, and comparing it with itself would prove
  // nothing, hence the failure. ASSERT needs a function returning void, so it cannot be used here.
  const size_t at = chain.find(astatsMeasurementStage());
  EXPECT_NE(at, std::string::npos) << chain;
  if (at != std::string::npos) {
    chain.replace(at, astatsMeasurementStage().size(), kFullAstats);
  }
  return chain;
}

std::string analysisChain() {
  EffectiveFilterConfig c(DefaultFilterConfig());
  c.FilterOrder = analysisFilterOrder();
  return c.BuildFilterSpec();
}

std::string processingChain() { return EffectiveFilterConfig(DefaultFilterConfig()).BuildFilterSpec(); }

// The loudness figures and the limiter plan are fixed, not measured from the input; both runs get
// the same chain, so they need not suit the file.
std::string normalisingChain(int64_t rate) {
  const EffectiveFilterConfig c(DefaultFilterConfig());
  limiterPlan plan;
  plan.enabled = true;
  plan.preGain = 1.5;
  plan.ceiling = -9;
  return buildLoudnormFilterSpec(c, LoudnormMeasurement{-20.5, -10.2, 6.3, -31.0}, plan, rate, "");
}

TEST(AstatsStageTest, ThePassesReadTheSameValuesAsFromTheFullStage) {
  testutil::TempDir dir;
  ffmpeg::AVLogSetLevel(16);
  struct input {
    std::string name;
    std::string source;
    std::vector<std::string> args;
    int64_t rate;
  };
  // The inputs differ in channels, sample rate and sample format, and their levels change over
  // time: gt(sin(2*PI*0.7*t),0) passes the left tone for about 0.71 s, then mutes it for as long,
  // leaving the quiet pink noise.
  const std::vector<input> inputs = {
      {"stereo24.wav",
       "aevalsrc='0.3*sin(2*PI*220*t)*gt(sin(2*PI*0.7*t),0)|0.2*sin(2*PI*331*t)':s=48000:d=4[v];"
       "anoisesrc=a=0.003:c=pink:r=48000:d=4,aformat=channel_layouts=stereo[n];[v][n]amix=inputs=2:normalize=0",
       {"-c:a", "pcm_s24le"},
       48000},
      {"mono16.wav",
       "aevalsrc='0.4*sin(2*PI*180*t)*pow(sin(2*PI*3*t),2)':s=44100:d=4[v];"
       "anoisesrc=a=0.002:c=pink:r=44100:d=4[n];[v][n]amix=inputs=2:normalize=0",
       {"-c:a", "pcm_s16le"},
       44100},
  };
  for (const input& in : inputs) {
    const std::string path = dir.File(in.name).string();
    ASSERT_TRUE(testutil::MakeAudio(path, in.source, in.args));
    struct chain {
      std::string name;
      std::string text;
      bool analysis;
    };
    for (const chain& c : {chain{"pass 1", analysisChain(), true}, chain{"pass 2", processingChain(), false},
                           chain{"pass 4", normalisingChain(in.rate), false}}) {
      SCOPED_TRACE(in.name + ", " + c.name);
      const readings trimmed = readChain(path, c.text, c.analysis);
      const readings full = readChain(path, withFullAstats(c.text), c.analysis);
      // Errors come first: two runs that failed alike could have equal, empty lists.
      ASSERT_FALSE(trimmed.err) << trimmed.err.Message();
      ASSERT_FALSE(full.err) << full.err.Message();
      ASSERT_EQ(trimmed.perFrame.size(), full.perFrame.size());
      // Without a lower bound, chains that gave no frames would pass the loop below.
      ASSERT_GT(trimmed.perFrame.size(), 10U);
      for (size_t i = 0; i < full.perFrame.size(); ++i) {
        // Stops at the first difference, since accumulated values would carry it into the frames
        // after it.
        ASSERT_EQ(trimmed.perFrame[i], full.perFrame[i]) << "frame " << i;
      }
      // The frames do carry far fewer astats keys (24 a channel and the
      // sample count, against 46 or more).
      const size_t last = full.astatsKeys.size() - 1;
      // By these counts mono is the tight case: 46 - (24 + 1) = 21, just over the 20 asked for.
      EXPECT_GE(full.astatsKeys[last], trimmed.astatsKeys[last] + 20);
      EXPECT_GE(trimmed.astatsKeys[last], 24U);
    }
  }
}

}  // namespace
}  // namespace murmel::processor
