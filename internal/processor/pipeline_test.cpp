#include "processor/pipeline.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "ffmpeg/frames.h"
#include "processor/limiter.h"
#include "processor/measurements.h"
#include "processor/normalise.h"
#include "processor/pipeline_internal.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Inputs

struct inputShape {
  int rate;
  int bits;  // 16 or 24
  int channels;
  double seconds;
  bool clicks = false;

  std::string name() const {
    return fmt::format("{}k{}b{}ch{}s{}", rate / 1000, bits, channels, static_cast<int>(seconds * 10),
                       clicks ? "c" : "");
  }
};

void PrintTo(const inputShape& s, std::ostream* os) { *os << s.name(); }

// Syllable-rate bursts of a harmonic voice over pink noise, with pauses, and
// optionally sparse clicks: enough for every denoiser, gate and detector of
// the chains to have work.
std::string voiceGraph(const inputShape& s) {
  const std::string click = s.clicks ? "+0.7*lt(mod(t,0.731),0.0002)-0.5*lt(mod(t+0.2,1.13),0.0001)" : "";
  auto voice = [&](double f0) {
    return fmt::format(
        "0.3*gt(sin(2*PI*0.35*t),-0.6)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
        "(sin(2*PI*{0}*t)+0.5*sin(2*PI*{1}*t)+0.25*sin(2*PI*{2}*t)+0.1*sin(2*PI*3100*t)){3}",
        f0, 2 * f0, 3 * f0, click);
  };
  const std::string exprs = s.channels == 2 ? voice(170) + "|" + voice(173) : voice(170);
  const std::string layout = s.channels == 2 ? "stereo" : "mono";
  return fmt::format(
      "aevalsrc='{0}':s={1}:d={2}[v];anoisesrc=a=0.004:c=pink:r={1}:d={2}:s=7,aformat=channel_layouts={3}[n];"
      "[v][n]amix=inputs=2:normalize=0",
      exprs, s.rate, s.seconds, layout);
}

std::vector<std::string> pcmArgs(const inputShape& s) { return {"-c:a", s.bits == 24 ? "pcm_s24le" : "pcm_s16le"}; }

// ---------------------------------------------------------------------------
// What the handlers see

// One handler call: an input frame, or a filtered frame with everything the
// passes read from it (and more).
struct handlerCall {
  bool input = false;
  bool decoded = false;  // filtered: the handler was given a decoded frame
  int64_t samples = 0;
  int64_t format = 0;
  int64_t pts = 0;
  int64_t rate = 0;
  int64_t channels = 0;
  std::vector<uint8_t> data;
  std::vector<std::pair<std::string, std::string>> metadata;

  friend bool operator==(const handlerCall&, const handlerCall&) = default;
};

std::string show(const handlerCall& c) {
  return fmt::format("{} decoded={} samples={} fmt={} pts={} rate={} ch={} bytes={} meta={}",
                     c.input ? "input" : "filtered", c.decoded, c.samples, c.format, c.pts, c.rate, c.channels,
                     c.data.size(), c.metadata.size());
}

handlerCall snapshot(ffmpeg::AVFrame f, bool input, bool decoded, bool withData = true) {
  handlerCall c;
  c.input = input;
  c.decoded = decoded;
  c.samples = f.NbSamples();
  c.format = f.Format();
  c.pts = f.Pts();
  c.rate = f.SampleRate();
  c.channels = f.ChLayout().NbChannels();
  const auto format = static_cast<ffmpeg::AVSampleFormat>(f.Format());
  if (withData && c.samples > 0 && f.ExtendedData()) {
    const bool planar = ffmpeg::AVSampleFmtIsPlanar(format);
    const auto bytes = static_cast<size_t>(c.samples * ffmpeg::AVGetBytesPerSample(format) * (planar ? 1 : c.channels));
    for (int64_t p = 0; p < (planar ? c.channels : 1); ++p) {
      const uint8_t* plane = f.ExtendedData().Get(static_cast<size_t>(p));
      c.data.insert(c.data.end(), plane, plane + bytes);
    }
  }
  ffmpeg::AVDictionaryEntry e;
  while ((e = ffmpeg::AVDictGet(f.Metadata(), ffmpeg::GlobalCStr(""), e, ffmpeg::AVDictIgnoreSuffix))) {
    c.metadata.emplace_back(e.Key().String(), e.Value().String());
  }
  return c;
}

struct recorded {
  std::vector<handlerCall> calls;
  Error err;
  // What the passes read off the built graphs.
  double astatsScale = 1;
  int64_t sinkFormat = 0;
  int64_t sinkRate = 0;
  int64_t sinkChannels = 0;
  std::string sinkTimeBase;
  bool single = true;
  std::vector<stageReport> stages;
  std::vector<std::string> log;  // the pipeline's debug-log lines
};

// The pass-2 policies.
ErrorPolicy readPolicy() {
  return [](const Error& e) { return Errorf("failed to read frame: {}", e); };
}
ErrorPolicy pushPolicy() {
  return [](const Error& e) { return Errorf("failed to push frame to filter: {}", e); };
}
ErrorPolicy pullPolicy() {
  return [](const Error& e) { return Errorf("failed to pull frame from filter: {}", e); };
}

struct runOptions {
  ErrorPolicy read = readPolicy();
  bool inputData = true;  // record the input frames' samples
  std::function<Error(int64_t filteredCount)> afterFiltered;
  stagePushHook hook;
  std::stop_token token;
  streamPadding padding;
};

void readSink(ffmpeg::AVFilterContext sink, recorded& r) {
  r.sinkFormat = ffmpeg::AVBuffersinkGetFormat(sink).value_or(-1);
  r.sinkRate = ffmpeg::AVBuffersinkGetSampleRate(sink).value_or(-1);
  r.sinkChannels = ffmpeg::AVBuffersinkGetChannels(sink).value_or(-1);
  r.sinkTimeBase = ffmpeg::AVBuffersinkGetTimeBase(sink).String();
}

// Handlers recording every call into r.
std::pair<FilteredFrameHandler, InputFrameHandler> recorders(recorded& r, const runOptions& o) {
  auto count = std::make_shared<int64_t>(0);
  FilteredFrameHandler filtered = [&r, &o, count](ffmpeg::AVFrame decoded, ffmpeg::AVFrame frame) {
    r.calls.push_back(snapshot(frame, false, static_cast<bool>(decoded)));
    ++*count;
    return o.afterFiltered ? o.afterFiltered(*count) : Error();
  };
  InputFrameHandler input = [&r, &o](ffmpeg::AVFrame decoded) {
    r.calls.push_back(snapshot(decoded, true, true, o.inputData));
  };
  return {filtered, input};
}

// The one-graph run, whose calls every pipelined run must reproduce.
recorded runOneGraph(const std::string& path, const std::string& chain, const runOptions& o = runOptions()) {
  recorded r;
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
  r.astatsScale = astatsFullScale(g->graph.get());
  readSink(g->sink, r);
  auto [filtered, input] = recorders(r, o);
  r.err = runFilterGraph(o.token, *reader, g->source, g->sink,
                         {.read = o.read,
                          .push = pushPolicy(),
                          .pull = pullPolicy(),
                          .onFiltered = filtered,
                          .onInput = input,
                          .padding = o.padding});
  return r;
}

recorded runPipeline(const std::string& path, const passDescription& d, const runOptions& o = runOptions()) {
  recorded r;
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    r.err = opened.error();
    return r;
  }
  auto& [reader, meta] = *opened;
  auto log = std::make_shared<std::vector<std::string>>();
  auto logMu = std::make_shared<std::mutex>();
  std::expected<std::unique_ptr<passPipeline>, Error> built =
      passPipeline::build(d, reader->DecoderContext(), debugLogger([log, logMu](std::string_view line) {
                            const std::lock_guard lock(*logMu);
                            log->emplace_back(line);
                          }));
  if (!built) {
    r.err = built.error();
    return r;
  }
  passPipeline& p = **built;
  p.setPushHook(o.hook);
  r.single = p.singleGraph();
  r.astatsScale = astatsFullScale(p.graphWith("astats"));
  readSink(p.sink(), r);
  auto [filtered, input] = recorders(r, o);
  r.err = p.run(o.token, *reader,
                {.read = o.read,
                 .push = pushPolicy(),
                 .pull = pullPolicy(),
                 .onFiltered = filtered,
                 .onInput = input,
                 .padding = o.padding});
  r.stages = p.stages();
  r.log = *log;
  return r;
}

// Compares two runs call by call, naming the first difference.
void expectSameCalls(const recorded& want, const recorded& got) {
  ASSERT_FALSE(want.err) << want.err.Message();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(want.astatsScale, got.astatsScale);
  EXPECT_EQ(want.sinkFormat, got.sinkFormat);
  EXPECT_EQ(want.sinkRate, got.sinkRate);
  EXPECT_EQ(want.sinkChannels, got.sinkChannels);
  EXPECT_EQ(want.sinkTimeBase, got.sinkTimeBase);
  const size_t n = std::min(want.calls.size(), got.calls.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(want.calls[i] == got.calls[i])) {
      ADD_FAILURE() << "handler call " << i << " of " << want.calls.size()
                    << " differs:\n  one graph: " << show(want.calls[i]) << "\n  pipeline:  " << show(got.calls[i]);
      return;
    }
  }
  EXPECT_EQ(want.calls.size(), got.calls.size());
}

const stageReport* stageWith(const recorded& r, std::string_view filter) {
  for (const stageReport& s : r.stages) {
    if (s.chain.starts_with(filter)) {
      return &s;
    }
  }
  return nullptr;
}

int64_t filteredCalls(const recorded& r) {
  return std::count_if(r.calls.begin(), r.calls.end(), [](const handlerCall& c) { return !c.input; });
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
  }
  return n;
}

// Segments of 2 s, so that the short fixtures still make several (and a
// count that does not divide their length).
passDescription described(const std::string& chain, int workers = 4) {
  passDescription d = describePass(chain, workers);
  d.segments.segmentSeconds = 2;
  d.segments.prerollSeconds = 1;
  return d;
}

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
    dir_ = std::make_unique<testutil::TempDir>();
  }
  static void TearDownTestSuite() {
    files_.clear();
    dir_.reset();
  }

  // The input of a shape, made once per test binary.
  static std::string input(const inputShape& s) {
    const std::string name = s.name() + ".wav";
    if (!files_.contains(name)) {
      const fs::path path = dir_->File(name);
      EXPECT_TRUE(testutil::MakeAudio(path, voiceGraph(s), pcmArgs(s)));
      files_[name] = path.string();
    }
    return files_[name];
  }

  static std::unique_ptr<testutil::TempDir> dir_;
  static std::map<std::string, std::string> files_;
};

std::unique_ptr<testutil::TempDir> PipelineTest::dir_;
std::map<std::string, std::string> PipelineTest::files_;

// ---------------------------------------------------------------------------
// Chains of the passes

std::string pass2Chain() { return EffectiveFilterConfig(DefaultFilterConfig()).BuildFilterSpec(); }

// The pass-2 chain as pass 2 runs it on an input of the given rate, and the
// padding its pump feeds.
alignedChain alignedPass2Chain(int rate) {
  return EffectiveFilterConfig(DefaultFilterConfig()).buildAlignedChain(rate);
}

// The pass-2 chain as the tuning makes it when it found a noise floor: the
// spectral denoiser on a fixed profile, and de-essing.
alignedChain tunedPass2Chain(int rate) {
  EffectiveFilterConfig c(DefaultFilterConfig());
  c.NoiseReduction.AfftdnTrackNoise = false;
  c.NoiseReduction.AfftdnNoiseFloor = -62;
  c.NoiseReduction.AfftdnNoiseType = "custom";
  c.NoiseReduction.AfftdnBandNoise = "2 1 0 -1 -2 -2 -3 -3 -2 -1 0 1 1 0 0";
  c.Deesser.Intensity = 0.35;
  return c.buildAlignedChain(rate);
}

// The pass-4 chain: pre-gain and limiter, linear loudnorm with plausible
// pass-3 values, resampling back, de-clicking, the brick-wall limiter, the
// measurements and the output format.
std::string pass4Chain(int64_t rate, const std::string& statsPath) {
  const EffectiveFilterConfig c(DefaultFilterConfig());
  const LoudnormMeasurement m{-20.5, -10.2, 6.3, -31.0};
  limiterPlan plan;
  plan.enabled = true;
  plan.preGain = 1.5;
  plan.ceiling = -9;
  return buildLoudnormFilterSpec(c, m, plan, rate, statsPath);
}

// ---------------------------------------------------------------------------
// Identity with the one-graph run

// The spectral denoiser is local only with a fixed noise profile; the planner
// leaves it sequential (it is cheap), so this runs it on segments on purpose.
passDescription withSegmentedAfftdn(const std::string& chain) {
  passDescription d = described(chain);
  for (pipelineStage& st : d.stages) {
    st.segmentParallel = st.segmentParallel || st.chain.starts_with("afftdn");
  }
  return d;
}

std::string shapeName(const ::testing::TestParamInfo<inputShape>& p) { return p.param.name(); }

class Pass2Identity : public PipelineTest, public ::testing::WithParamInterface<inputShape> {};

TEST_P(Pass2Identity, EveryHandlerCallMatchesTheOneGraphRun) {
  const inputShape s = GetParam();
  const std::string path = input(s);
  // With the padding pass 2 feeds around the input, the lead-in and the tail
  // running through the segments like any input.
  const alignedChain chain = alignedPass2Chain(s.rate);
  ASSERT_GT(chain.padding.leadIn, 0);
  ASSERT_GT(chain.padding.tail, 0);
  runOptions o;
  o.padding = chain.padding;
  const recorded want = runOneGraph(path, chain.text, o);
  const recorded got = runPipeline(path, withSegmentedAfftdn(chain.text), o);
  ASSERT_FALSE(got.single) << "the split was given up";
  expectSameCalls(want, got);

  // The patch denoiser ran on segments on its block grid (H = 2K + 1, K the
  // patch radius in samples) and every overlap matched.
  const stageReport* nlm = stageWith(got, "anlmdn");
  ASSERT_NE(nlm, nullptr);
  EXPECT_EQ(nlm->mode, stageMode::segmentParallel);
  EXPECT_EQ(nlm->grid, s.rate == 48000 ? 577 : 531);
  EXPECT_EQ(nlm->fallbacks, 0);
  EXPECT_GE(nlm->segments, 4);
  // With noise tracking on, the spectral denoiser keeps state: asked to run
  // on segments, it runs sequentially.
  const stageReport* fft = stageWith(got, "afftdn");
  ASSERT_NE(fft, nullptr);
  EXPECT_EQ(fft->mode, stageMode::sequential);
  EXPECT_NE(fft->why.find("track_noise"), std::string::npos) << fft->why;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Pass2Identity,
                         ::testing::Values(inputShape{48000, 16, 1, 9.3}, inputShape{48000, 24, 2, 9.3},
                                           inputShape{44100, 16, 2, 9.3}, inputShape{44100, 24, 1, 9.3}),
                         shapeName);

class TunedPass2Identity : public PipelineTest, public ::testing::WithParamInterface<inputShape> {};

TEST_P(TunedPass2Identity, BothDenoisersRunOnSegmentsWithIdenticalOutput) {
  const inputShape s = GetParam();
  const std::string path = input(s);
  const alignedChain chain = tunedPass2Chain(s.rate);
  runOptions o;
  o.padding = chain.padding;
  const recorded want = runOneGraph(path, chain.text, o);
  const recorded got = runPipeline(path, withSegmentedAfftdn(chain.text), o);
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  const stageReport* fft = stageWith(got, "afftdn");
  ASSERT_NE(fft, nullptr);
  EXPECT_EQ(fft->mode, stageMode::segmentParallel) << fft->why;
  EXPECT_EQ(fft->grid, s.rate / 80);  // 600 at 48 kHz, 551 at 44.1 kHz
  EXPECT_EQ(fft->fallbacks, 0);
  EXPECT_TRUE(std::any_of(got.stages.begin(), got.stages.end(),
                          [](const stageReport& st) { return st.chain.find("deesser=") != std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(Inputs, TunedPass2Identity,
                         ::testing::Values(inputShape{48000, 24, 1, 9.3}, inputShape{44100, 16, 2, 9.3},
                                           inputShape{48000, 16, 2, 9.3}, inputShape{44100, 24, 1, 9.3}),
                         shapeName);

// A gain raised around the patch denoiser (volume on float samples, so
// nothing clips) and the pass-2 file's 32-bit samples: the denoiser keeps its
// stage of segments between the two volume filters.
TEST_F(PipelineTest, AGainAroundThePatchDenoiserLeavesItOnSegments) {
  const std::string path = input({48000, 24, 1, 9.3});
  EffectiveFilterConfig c(DefaultFilterConfig());
  c.NoiseReduction.AnlmdnGain = 9.5;
  const std::string chain = c.BuildFilterSpec();
  ASSERT_NE(chain.find("volume=9.50dB,anlmdn="), std::string::npos) << chain;
  ASSERT_NE(chain.find(",volume=-9.50dB"), std::string::npos) << chain;
  ASSERT_NE(chain.find("sample_fmts=s32"), std::string::npos) << chain;
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, described(chain));
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  EXPECT_EQ(got.sinkFormat, static_cast<int64_t>(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32));
  const stageReport* nlm = stageWith(got, "anlmdn");
  ASSERT_NE(nlm, nullptr);
  EXPECT_EQ(nlm->mode, stageMode::segmentParallel) << nlm->why;
  EXPECT_EQ(nlm->fallbacks, 0);
  EXPECT_GE(nlm->segments, 4);
}

class Pass4Identity : public PipelineTest, public ::testing::WithParamInterface<inputShape> {};

TEST_P(Pass4Identity, EveryHandlerCallAndTheStatisticsMatchTheOneGraphRun) {
  const inputShape s = GetParam();
  const std::string path = input(s);
  const std::string statsOne = dir_->File(s.name() + "-one.json").string();
  const std::string statsPipe = dir_->File(s.name() + "-pipe.json").string();
  const recorded want = runOneGraph(path, pass4Chain(s.rate, statsOne));
  passDescription d = described(pass4Chain(s.rate, statsPipe));
  d.segments.segmentSeconds = 1.5;
  const recorded got = runPipeline(path, d);
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  const stageReport* declick = stageWith(got, "adeclick");
  ASSERT_NE(declick, nullptr);
  EXPECT_EQ(declick->mode, stageMode::segmentParallel) << declick->why;
  // The de-clicker's hop: a window of rate x 55 ms, overlapped by half.
  EXPECT_EQ(declick->grid, s.rate == 48000 ? 1320 : 1212);
  EXPECT_EQ(declick->fallbacks, 0);
  EXPECT_GE(declick->segments, 4);
  // loudnorm wrote the same statistics from its own stage.
  std::ifstream a(statsOne);
  std::ifstream b(statsPipe);
  std::stringstream ta;
  std::stringstream tb;
  ta << a.rdbuf();
  tb << b.rdbuf();
  EXPECT_FALSE(ta.str().empty());
  EXPECT_EQ(ta.str(), tb.str());
  EXPECT_NE(ta.str().find("\"linear\""), std::string::npos) << ta.str();
}

INSTANTIATE_TEST_SUITE_P(Inputs, Pass4Identity,
                         ::testing::Values(inputShape{44100, 16, 1, 7.3, true}, inputShape{48000, 24, 2, 7.3, true},
                                           inputShape{48000, 16, 1, 7.3, true}, inputShape{44100, 24, 2, 7.3, true}),
                         shapeName);

// Containers that count time in other units than samples (MP3 in 1/14112000
// s, Matroska in ms), with decoders that deliver the denoiser's format, so
// that no converter recounts time before it: a frame cut at a segment start
// gets the time stamp the one-graph run's frame queue gives that point.
TEST_F(PipelineTest, SegmentsCutFramesWhoseTimeIsNotCountedInSamples) {
  struct container {
    std::string file;
    std::vector<std::string> args;
    std::string timeBase;
  };
  const inputShape s{44100, 16, 1, 9.3};
  for (const container& c : {container{"voice.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "1/14112000"},
                             container{"voice.mkv", {"-c:a", "aac", "-b:a", "96k"}, "1/1000"}}) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir_->File(c.file);
    ASSERT_TRUE(testutil::MakeAudio(path, voiceGraph(s), c.args));
    {
      auto opened = audio::OpenAudioFile(path.string());
      ASSERT_TRUE(opened);
      auto& [reader, meta] = *opened;
      EXPECT_EQ(reader->DecoderContext().PktTimebase().String().substr(0, c.timeBase.size()), c.timeBase);
    }
    // The lead-in's time stamps too count back from the first frame's in
    // the container's units.
    const alignedChain chain = tunedPass2Chain(s.rate);
    runOptions o;
    o.padding = chain.padding;
    const recorded want = runOneGraph(path.string(), chain.text, o);
    const recorded got = runPipeline(path.string(), withSegmentedAfftdn(chain.text), o);
    ASSERT_FALSE(got.single);
    expectSameCalls(want, got);
    for (const char* filter : {"anlmdn", "afftdn"}) {
      const stageReport* st = stageWith(got, filter);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->mode, stageMode::segmentParallel) << filter << ": " << st->why;
      EXPECT_EQ(st->fallbacks, 0) << filter;
    }
  }
}

// One segment stage of both denoisers: starts on the least common multiple
// of their grids (7.2125 s at 48 kHz), however long the segments.
TEST_F(PipelineTest, AStageOfSeveralLocalFiltersStartsOnTheirCommonGrid) {
  const std::string path = input({48000, 16, 1, 19.7});
  EffectiveFilterConfig c(DefaultFilterConfig());
  c.NoiseReduction.AfftdnTrackNoise = false;
  c.NoiseReduction.AfftdnNoiseFloor = -60;
  const std::string chain = c.BuildFilterSpec();
  passDescription d;
  d.workers = 4;
  d.segments.segmentSeconds = 3;
  for (const pipelineStage& st : describePass(chain, 4).stages) {
    if (st.chain.starts_with("afftdn")) {
      d.stages.back().chain += "," + st.chain;  // joins the anlmdn stage before it
      continue;
    }
    d.stages.push_back(st);
  }
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, d);
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  const stageReport* both = stageWith(got, "anlmdn");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->mode, stageMode::segmentParallel) << both->why;
  EXPECT_EQ(both->grid, 346200);
  EXPECT_EQ(both->frameHop, 600);
  EXPECT_EQ(both->fallbacks, 0);
}

// Pass 1 reads the decoded samples in its input-frame handler and closes
// intervals between filtered frames: the interleaving must hold exactly.
TEST_F(PipelineTest, TheAnalysisChainKeepsTheInterleavingOfInputAndFilteredFrames) {
  const std::string path = input({48000, 24, 2, 9.3});
  EffectiveFilterConfig analysis(DefaultFilterConfig());
  analysis.FilterOrder = analysisFilterOrder();
  const std::string chain = analysis.BuildFilterSpec();
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, described(chain));
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  EXPECT_GT(filteredCalls(got), 10);
}

// Pass 3: no filtered-frame handler; loudnorm's statistics are the result.
TEST_F(PipelineTest, TheMeasuringPassWritesTheSameStatistics) {
  const std::string path = input({44100, 16, 1, 7.3, true});
  const EffectiveFilterConfig c(DefaultFilterConfig());
  const std::string prefix = buildPreLimiterPrefix(true, 1.5, -9);
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    const std::string stats = dir_->File(fmt::format("measure-{}.json", i)).string();
    const std::string chain = buildLoudnormMeasureFilterSpec(c, prefix, stats);
    auto opened = audio::OpenAudioFile(path);
    ASSERT_TRUE(opened);
    auto& [reader, meta] = *opened;
    {
      std::expected<std::unique_ptr<passPipeline>, Error> built =
          passPipeline::build(described(chain, i == 0 ? 1 : 4), reader->DecoderContext());
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ((*built)->singleGraph(), i == 0);
      int64_t samples = 0;
      const Error run = (*built)->run(std::stop_token(), *reader,
                                      {.push = deferLoudnormFrameErrorToStatsFile,
                                       .pull = deferLoudnormFrameErrorToStatsFile,
                                       .onInput = [&](ffmpeg::AVFrame f) { samples += f.NbSamples(); }});
      ASSERT_FALSE(run) << run.Message();
      EXPECT_EQ(samples, static_cast<int64_t>(7.3 * 44100));
    }  // loudnorm writes its statistics when its graph is freed
    std::ifstream in(stats);
    std::stringstream text;
    text << in.rdbuf();
    texts[i] = text.str();
  }
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
}

// ---------------------------------------------------------------------------
// Segments that do not match

// Without a pre-roll a segment starts from the filters' initial state, so
// its first samples differ from the one-graph run's: the check must see it,
// and the stage go on sequentially with output still identical.
TEST_F(PipelineTest, ASegmentThatDiffersFromItsOverlapIsRedoneSequentially) {
  const std::string path = input({48000, 16, 1, 9.3});
  const std::string chain = tunedPass2Chain(48000).text;
  passDescription d = withSegmentedAfftdn(chain);
  d.segments.prerollSeconds = 0;
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, d);
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
  const stageReport* nlm = stageWith(got, "anlmdn");
  ASSERT_NE(nlm, nullptr);
  EXPECT_EQ(nlm->fallbacks, 1);
  const stageReport* fft = stageWith(got, "afftdn");
  ASSERT_NE(fft, nullptr);
  EXPECT_EQ(fft->fallbacks, 1);
  std::vector<std::string> differ;
  std::copy_if(got.log.begin(), got.log.end(), std::back_inserter(differ),
               [](const std::string& line) { return line.find(" differs ") != std::string::npos; });
  ASSERT_EQ(differ.size(), 2U);
  EXPECT_NE(differ[0].find("segment 1 differs from its overlap with segment 0; going on sequentially"),
            std::string::npos)
      << differ[0];
}

TEST_F(PipelineTest, AnInputShorterThanOneSegmentRunsAsOneSegmentFromItsStart) {
  const std::string path = input({44100, 16, 1, 1.4});
  const std::string chain = pass2Chain();
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, described(chain));
  expectSameCalls(want, got);
  const stageReport* nlm = stageWith(got, "anlmdn");
  ASSERT_NE(nlm, nullptr);
  EXPECT_EQ(nlm->segments, 1);
  EXPECT_EQ(nlm->fallbacks, 0);
}

TEST_F(PipelineTest, AnEmptyInputGivesWhatTheOneGraphRunGives) {
  const fs::path path = dir_->File("empty.wav");
  ASSERT_TRUE(testutil::MakeAudio(path, "anullsrc=r=48000:cl=mono", {"-t", "0"}));
  const std::string chain = pass2Chain();
  // The reader answers the end of a file without samples with an error: the
  // pass-2 policy fails both runs with it...
  const recorded failedOne = runOneGraph(path.string(), chain);
  const recorded failedPipeline = runPipeline(path.string(), described(chain));
  EXPECT_TRUE(failedOne.err.Message().starts_with("failed to read frame: no audio samples in file: "))
      << failedOne.err.Message();
  EXPECT_EQ(failedPipeline.err.Message(), failedOne.err.Message());
  // ...and taken as the end of the input, both make the same calls.
  runOptions breaking;
  breaking.read = breakOnError;
  const recorded want = runOneGraph(path.string(), chain, breaking);
  const recorded got = runPipeline(path.string(), described(chain), breaking);
  expectSameCalls(want, got);
}

// ---------------------------------------------------------------------------
// One graph

TEST_F(PipelineTest, OneWorkerRunsThePassAsOneGraph) {
  const std::string path = input({44100, 16, 1, 1.4});
  const std::string chain = pass2Chain();
  const passDescription d = describePass(chain, 1);
  ASSERT_EQ(d.stages.size(), 1U);
  EXPECT_EQ(d.chain(), chain);
  const recorded got = runPipeline(path, d);
  EXPECT_TRUE(got.single);
  expectSameCalls(runOneGraph(path, chain), got);
}

// A stage that ends inside an auto-inserted conversion of the one graph:
// pinning its sink to the one graph's link keeps the negotiation equal.
TEST_F(PipelineTest, StageBoundariesKeepTheOneGraphsNegotiatedFormats) {
  const std::string path = input({48000, 24, 2, 3.1});
  // aformat=s16 at the end pulls earlier links of the one graph to s16: the
  // pass-1 chain measures 16-bit input on s16 samples that way.
  const std::string chain = "astats=metadata=1:measure_perchannel=all,volume=0.5,aformat=sample_fmts=s16";
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, described(chain));
  ASSERT_FALSE(got.single);
  expectSameCalls(want, got);
}

// ---------------------------------------------------------------------------
// Ends, errors and cancellation

TEST_F(PipelineTest, AGraphThatEndsEarlyStopsTheRunAsTheOneGraphPumpDoes) {
  const std::string path = input({48000, 16, 1, 9.3});
  // A trim in a middle stage: the one-graph pump reads one frame past the
  // trim's end and stops decoding there.
  const std::string chain = "anull,atrim=end=2.5,astats=metadata=1:measure_perchannel=all,asetnsamples=n=1000";
  const recorded want = runOneGraph(path, chain);
  const recorded got = runPipeline(path, described(chain));
  ASSERT_FALSE(got.single);
  // The filtered frames and their places are the one graph's; how many more
  // decoded frames the one-graph pump reads after the trim's end depends on
  // how its graph propagates the end back (here two, the pipeline one).
  recorded wantFiltered = want;
  recorded gotFiltered = got;
  auto dropTrailingInputs = [](recorded& r) {
    while (!r.calls.empty() && r.calls.back().input) {
      r.calls.pop_back();
    }
    return std::count_if(r.calls.begin(), r.calls.end(), [](const handlerCall& c) { return c.input; });
  };
  EXPECT_EQ(dropTrailingInputs(wantFiltered), dropTrailingInputs(gotFiltered));
  expectSameCalls(wantFiltered, gotFiltered);
  EXPECT_GE(want.calls.size(), got.calls.size());
  EXPECT_LE(want.calls.size(), got.calls.size() + 2);
  EXPECT_LT(want.calls.size(), 200U);  // far fewer input frames than the file holds
}

TEST_F(PipelineTest, AChainThatDoesNotConfigureFailsToBuildWithTheOneGraphsError) {
  const std::string path = input({44100, 16, 1, 1.4});
  auto opened = audio::OpenAudioFile(path);
  ASSERT_TRUE(opened);
  auto& [reader, meta] = *opened;
  // A hop of no samples: aspectralstats fails when its output is configured.
  const std::string chain =
      "highpass=f=80,astats=metadata=1,aspectralstats=win_size=32:overlap=0.999,aformat=sample_fmts=s16";
  const std::expected<FilterGraphSetup, Error> one = setupFilterGraph(reader->DecoderContext(), chain);
  ASSERT_FALSE(one.has_value());
  const std::expected<std::unique_ptr<passPipeline>, Error> built =
      passPipeline::build(described(chain), reader->DecoderContext());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), one.error().Message());
  EXPECT_NE(built.error().Message().find("failed to configure filter graph"), std::string::npos);
}

TEST_F(PipelineTest, APushErrorInAMiddleStageEndsTheRunWithThePolicysError) {
  const std::string path = input({48000, 16, 1, 9.3});
  const int before = threadCount();
  runOptions o;
  const Error injected = Error::New("injected push failure");
  // Stage 3 is the one after the segment-parallel denoiser.
  o.hook = [&](size_t stage, int64_t frame) { return stage == 3 && frame == 40 ? injected : Error(); };
  const recorded got = runPipeline(path, described(pass2Chain()), o);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Is(injected));
  EXPECT_EQ(got.err.Message(), "failed to push frame to filter: injected push failure");
  EXPECT_EQ(threadCount(), before);
}

TEST_F(PipelineTest, AHandlerErrorEndsTheRunAtOnce) {
  const std::string path = input({48000, 16, 1, 9.3});
  runOptions o;
  const Error full = Error::New("disk full");
  o.afterFiltered = [&](int64_t n) { return n == 25 ? full : Error(); };
  const recorded got = runPipeline(path, described(pass2Chain()), o);
  EXPECT_TRUE(got.err.Is(full));
  EXPECT_EQ(filteredCalls(got), 25);
}

TEST_F(PipelineTest, ReadErrorsFollowTheReadPolicy) {
  // A FLAC file whose middle is overwritten: its decoder fails there.
  const fs::path flac = dir_->File("tone.flac");
  ASSERT_TRUE(testutil::MakeAudio(flac, "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=6", {"-c:a", "flac"}));
  std::vector<char> bytes;
  {
    std::ifstream in(flac, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) {
    bytes[i] = static_cast<char>((i * 37) & 0xff);
  }
  const fs::path corrupt = dir_->File("corrupt.flac");
  std::ofstream(corrupt, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string chain = pass2Chain();

  // Aborting: the policy's error comes back, the read error as its cause.
  const recorded aborted = runPipeline(corrupt.string(), described(chain));
  ASSERT_TRUE(aborted.err);
  EXPECT_TRUE(aborted.err.Message().starts_with("failed to read frame: ")) << aborted.err.Message();

  // Breaking: the input ends there, as in the one-graph run.
  runOptions breaking;
  breaking.read = breakOnError;
  const recorded want = runOneGraph(corrupt.string(), chain, breaking);
  const recorded got = runPipeline(corrupt.string(), described(chain), breaking);
  expectSameCalls(want, got);
}

TEST_F(PipelineTest, CancellationStopsEveryThreadAndReturnsTheCancellationError) {
  const std::string path = input({48000, 16, 1, 9.3});
  const int before = threadCount();
  std::stop_source cancel;
  runOptions o;
  o.token = cancel.get_token();
  o.afterFiltered = [&](int64_t n) {
    if (n == 30) {
      cancel.request_stop();
    }
    return Error();
  };
  const recorded got = runPipeline(path, described(pass2Chain()), o);
  EXPECT_TRUE(IsCancelled(got.err)) << got.err.Message();
  EXPECT_EQ(got.err.Message(), ErrCancelled().Message());
  EXPECT_LE(filteredCalls(got), 31);
  EXPECT_EQ(threadCount(), before);
}

TEST_F(PipelineTest, CancellationFromAnotherThreadWhileTheWorkersRun) {
  const std::string path = input({48000, 16, 1, 9.3});
  std::stop_source cancel;
  runOptions o;
  o.token = cancel.get_token();
  std::atomic<bool> started{false};
  o.afterFiltered = [&](int64_t) {
    started = true;
    return Error();
  };
  std::jthread canceller([&] {
    while (!started) {
      std::this_thread::yield();
    }
    cancel.request_stop();
  });
  const recorded got = runPipeline(path, described(tunedPass2Chain(48000).text), o);
  EXPECT_TRUE(IsCancelled(got.err)) << got.err.Message();
}

TEST_F(PipelineTest, ACancelledTokenBeforeTheStartCallsNoHandler) {
  const std::string path = input({48000, 16, 1, 9.3});
  std::stop_source cancel;
  cancel.request_stop();
  runOptions o;
  o.token = cancel.get_token();
  const recorded got = runPipeline(path, described(pass2Chain()), o);
  EXPECT_TRUE(IsCancelled(got.err));
  EXPECT_TRUE(got.calls.empty());
}

TEST_F(PipelineTest, ThePipelineRunsOnce) {
  const std::string path = input({44100, 16, 1, 1.4});
  auto opened = audio::OpenAudioFile(path);
  ASSERT_TRUE(opened);
  auto& [reader, meta] = *opened;
  std::expected<std::unique_ptr<passPipeline>, Error> built =
      passPipeline::build(described(pass2Chain()), reader->DecoderContext());
  ASSERT_TRUE(built);
  EXPECT_FALSE((*built)->run(std::stop_token(), *reader, {}));
  EXPECT_TRUE((*built)->run(std::stop_token(), *reader, {}));
}

// ---------------------------------------------------------------------------
// Description and budget

TEST(DescribePassTest, CutsChainsIntoStages) {
  struct testCase {
    std::string chain;
    int workers;
    std::vector<std::pair<std::string, bool>> stages;
  };
  const std::vector<testCase> cases = {
      {"aformat=channel_layouts=mono,highpass=f=80,anlmdn=s=1,afftdn=nr=12,agate,acompressor,astats=metadata=1,"
       "aspectralstats,ebur128=metadata=1,aformat=sample_fmts=s16,asetnsamples=n=4096",
       8,
       {{"aformat=channel_layouts=mono,highpass=f=80", false},
        {"anlmdn=s=1", true},
        {"afftdn=nr=12", false},
        {"agate,acompressor", false},
        {"astats=metadata=1", false},
        {"aspectralstats", false},
        {"ebur128=metadata=1", false},
        {"aformat=sample_fmts=s16,asetnsamples=n=4096", false}}},
      // An escaped comma or a quoted one stays inside its filter.
      {R"(volume=2,loudnorm=I=-16:stats_file=/tmp/a\\\,b.json,adeclick='w=55,',alimiter)",
       4,
       {{"volume=2", false},
        {R"(loudnorm=I=-16:stats_file=/tmp/a\\\,b.json)", false},
        {"adeclick='w=55,'", true},
        {"alimiter", false}}},
      // Labels or several chains: one stage.
      {"[in]anlmdn,astats[out]", 8, {{"[in]anlmdn,astats[out]", false}}},
      {"anlmdn;astats", 8, {{"anlmdn;astats", false}}},
      // One worker: one stage.
      {"anlmdn,astats", 1, {{"anlmdn,astats", false}}},
  };
  for (const testCase& c : cases) {
    const passDescription d = describePass(c.chain, c.workers);
    std::vector<std::pair<std::string, bool>> got;
    for (const pipelineStage& s : d.stages) {
      got.emplace_back(s.chain, s.segmentParallel);
    }
    EXPECT_EQ(got, c.stages) << c.chain;
    EXPECT_EQ(d.chain(), c.chain);
  }
}

TEST(WorkerBudgetTest, LendsOnlyIdleCores) {
  workerBudget budget(8);
  workerBudget::lease a = budget.take(6);
  EXPECT_EQ(a.workers(), 6);  // its own core and 5 borrowed
  workerBudget::lease b = budget.take(6);
  EXPECT_EQ(b.workers(), 2);  // 8 - 6 = 2 left: its own and 1
  workerBudget::lease c = budget.take(6);
  EXPECT_EQ(c.workers(), 1);  // every core taken: it runs alone
  {
    workerBudget::lease moved = std::move(a);
    EXPECT_EQ(moved.workers(), 6);
  }  // a's cores come back
  workerBudget::lease d = budget.take(8);
  EXPECT_EQ(d.workers(), 5);
}

// Files that claim the cores share them: the first pass of two files does
// not take what the second, starting beside it, needs; a file alone, or the
// last one left, takes every idle core.
TEST(WorkerBudgetTest, FilesThatClaimTheCoresShareThem) {
  const struct {
    int files;
    int workers;  // of each of the first passes
  } cases[] = {{1, 8}, {2, 4}, {3, 3}, {8, 1}, {12, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    workerBudget budget(8);
    std::vector<workerBudget::claim> claims;
    claims.reserve(static_cast<size_t>(c.files));
    for (int i = 0; i < c.files; ++i) {
      claims.push_back(budget.claimShare());
    }
    const workerBudget::lease first = budget.take(8);
    EXPECT_EQ(first.workers(), c.workers);
  }
  workerBudget budget(8);
  std::optional<workerBudget::claim> other(budget.claimShare());
  const workerBudget::claim mine = budget.claimShare();
  {
    const workerBudget::lease shared = budget.take(8);
    EXPECT_EQ(shared.workers(), 4);
  }
  other.reset();  // the other file is done
  const workerBudget::lease alone = budget.take(8);
  EXPECT_EQ(alone.workers(), 8);
}

}  // namespace
}  // namespace murmel::processor
