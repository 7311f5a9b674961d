#include "processor/frame_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using testutil::MakeAudio;

class FrameProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    MakeAudio(dir_->File("tone.wav"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=4", {"-c:a", "pcm_s16le"});
    MakeAudio(dir_->File("tone.flac"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=4", {"-c:a", "flac"});
    MakeAudio(dir_->File("empty.wav"), "anullsrc=r=44100:cl=mono", {"-t", "0"});
    // A FLAC file whose middle is overwritten: its decoder fails there.
    std::ifstream in(dir_->File("tone.flac"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) {
      bytes[i] = static_cast<char>((i * 37) & 0xff);
    }
    std::ofstream(dir_->File("corrupt.flac"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::unique_ptr<audio::Reader> open(const std::string& name) {
    auto opened = audio::OpenAudioFile(dir_->File(name).string());
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(opened->reader) : nullptr;
  }

  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> FrameProcessorTest::dir_;

// A graph over one reader; its ends are absent when it could not be built.
struct Graph {
  std::expected<FilterGraphSetup, Error> g;
  Graph(audio::Reader& reader, std::string_view chain) : g(setupFilterGraph(reader.DecoderContext(), chain)) {}
  ffmpeg::AVFilterContext source() const { return g ? g->source : ffmpeg::AVFilterContext(); }
  ffmpeg::AVFilterContext sink() const { return g ? g->sink : ffmpeg::AVFilterContext(); }
};

struct Counts {
  int64_t inputFrames = 0;
  int64_t filteredFrames = 0;
  int64_t filteredSamples = 0;
  int64_t drainFrames = 0;  // handed over with no decoded frame
};

TEST_F(FrameProcessorTest, PumpsEveryFrameAndDrainsAtTheEnd) {
  auto reader = open("tone.wav");
  Graph graph(*reader, "aformat=sample_fmts=s16:channel_layouts=mono,asetnsamples=n=4096");
  ASSERT_TRUE(graph.g) << graph.g.error().Message();
  Counts c;
  const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                   {.onFiltered =
                                        [&](ffmpeg::AVFrame decoded, ffmpeg::AVFrame filtered) {
                                          ++c.filteredFrames;
                                          c.filteredSamples += filtered.NbSamples();
                                          c.drainFrames += decoded ? 0 : 1;
                                          return Error();
                                        },
                                    .onInput = [&](ffmpeg::AVFrame) { ++c.inputFrames; }});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(c.inputFrames, 0);
  EXPECT_EQ(c.filteredSamples, 4 * 44100 + 4096 - (4 * 44100) % 4096);  // padded to whole frames
  EXPECT_GE(c.drainFrames, 1);  // the last frame only leaves at the end of stream
}

TEST_F(FrameProcessorTest, InputWithoutFramesSucceeds) {
  auto reader = open("empty.wav");
  Graph graph(*reader, "anull");
  ASSERT_TRUE(graph.g);
  Counts c;
  const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                   {.onFiltered =
                                        [&](ffmpeg::AVFrame, ffmpeg::AVFrame) {
                                          ++c.filteredFrames;
                                          return Error();
                                        },
                                    .onInput = [&](ffmpeg::AVFrame) { ++c.inputFrames; }});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(c.inputFrames, 0);
}

TEST_F(FrameProcessorTest, ReadErrorsFollowTheReadPolicy) {
  {
    auto reader = open("corrupt.flac");
    Graph graph(*reader, "anull");
    int64_t samples = 0;
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                     {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame f) {
                                       samples += f.NbSamples();
                                       return Error();
                                     }});
    // The reader skips the damaged packets, hands out silence for the gap
    // they leave and fails at the end, since they are more than 1% of this
    // short file; the default policy takes that as the end of the input.
    EXPECT_FALSE(err) << err.Message();
    const audio::AudioCounts audio = reader->Audio();
    EXPECT_GT(audio.Silence, 0);
    EXPECT_GT(audio.Decoded, 0);
    EXPECT_EQ(samples, audio.Decoded + audio.Silence);
  }
  {
    auto reader = open("corrupt.flac");
    Graph graph(*reader, "anull");
    const ErrorPolicy wrapRead = [](const Error& e) { return Errorf("failed to read frame: {}", e); };
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {.read = wrapRead});
    EXPECT_EQ(err.Message().rfind("failed to read frame: too many damaged packets in file: ", 0), 0U) << err.Message();
    EXPECT_TRUE(ffmpeg::Is(err, ffmpeg::AVError{-1094995529}));  // invalid data, under two wrappings
  }
}

TEST_F(FrameProcessorTest, PushErrorsFollowThePushPolicy) {
  // A frame whose rate differs from the one the source was described with is refused.
  auto changeThirdFrame = [](int* n) {
    return [n](ffmpeg::AVFrame f) {
      if (++*n == 3) {
        f.SetSampleRate(22050);
      }
    };
  };
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    int n = 0;
    int64_t filtered = 0;
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                     {.push = deferLoudnormFrameErrorToStatsFile,
                                      .pull = deferLoudnormFrameErrorToStatsFile,
                                      .onFiltered =
                                          [&](ffmpeg::AVFrame, ffmpeg::AVFrame) {
                                            ++filtered;
                                            return Error();
                                          },
                                      .onInput = changeThirdFrame(&n)});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(filtered, n - 1);  // every frame but the refused one
  }
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    int n = 0;
    const Error err =
        runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {.onInput = changeThirdFrame(&n)});
    EXPECT_TRUE(ffmpeg::Is(err, ffmpeg::AVError{-22})) << err.Message();  // the default aborts
    EXPECT_EQ(n, 3);
  }
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    int n = 0;
    std::vector<std::string> lines;
    const ErrorPolicies skip = logAndSkipOptionalMeasurementFrameError(
        debugLogger([&](std::string_view l) { lines.emplace_back(l); }), "output region");
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                     {.push = skip.push, .pull = skip.pull, .onInput = changeThirdFrame(&n)});
    EXPECT_FALSE(err);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "Warning: output region push frame error skipped: averror -22: Invalid argument");
  }
}

TEST_F(FrameProcessorTest, HandlerErrorEndsTheRunAtOnce) {
  auto reader = open("tone.wav");
  Graph graph(*reader, "anull");
  const Error disk = Error::New("disk full");
  int calls = 0;
  const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                   {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame) {
                                     ++calls;
                                     return disk;
                                   }});
  EXPECT_TRUE(err.Is(disk));
  EXPECT_EQ(calls, 1);
}

TEST_F(FrameProcessorTest, CancellationIsCheckedBeforeEveryFrame) {
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    std::stop_source stop;
    stop.request_stop();
    int calls = 0;
    const Error err = runFilterGraph(stop.get_token(), *reader, graph.source(), graph.sink(),
                                     {.onFiltered =
                                          [&](ffmpeg::AVFrame, ffmpeg::AVFrame) {
                                            ++calls;
                                            return Error();
                                          },
                                      .onInput = [&](ffmpeg::AVFrame) { ++calls; }});
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_EQ(err.Message(), "cancelled");
    EXPECT_EQ(calls, 0);
  }
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    std::stop_source stop;
    int inputs = 0;
    const Error err =
        runFilterGraph(stop.get_token(), *reader, graph.source(), graph.sink(), {.onInput = [&](ffmpeg::AVFrame) {
                         if (++inputs == 5) {
                           stop.request_stop();
                         }
                       }});
    EXPECT_TRUE(IsCancelled(Errorf("pass 2 failed: {}", err)));
    EXPECT_EQ(inputs, 5);
  }
}

TEST_F(FrameProcessorTest, EndedGraphStopsTheDecoding) {
  auto reader = open("tone.wav");
  Graph graph(*reader, "atrim=start=0.5:duration=0.5");
  int inputs = 0;
  int64_t samples = 0;
  const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                   {.onFiltered =
                                        [&](ffmpeg::AVFrame, ffmpeg::AVFrame f) {
                                          samples += f.NbSamples();
                                          return Error();
                                        },
                                    .onInput = [&](ffmpeg::AVFrame) { ++inputs; }});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(samples, 22050);
  EXPECT_LT(inputs * 1024, 2 * 44100);  // far less than the 4 s of input
}

TEST_F(FrameProcessorTest, SetupFailuresNameTheStep) {
  auto reader = open("tone.wav");
  const struct {
    const char* chain;
    const char* message;
  } cases[] = {
      {"no_such_filter", "failed to parse filter graph: averror -1279870712: Filter not found"},
      {"volume=nonsense_option=1", "failed to parse filter graph: averror -1414549496: Option not found"},
      {"alimiter=limit=2", "failed to parse filter graph: averror -34: Numerical result out of range"},
      // A second, unconnected input is only found when the graph is configured.
      {"aformat=sample_rates=44100,[x]amix", "failed to configure filter graph: averror -22: Invalid argument"},
  };
  for (const auto& c : cases) {
    const std::expected<FilterGraphSetup, Error> g = setupFilterGraph(reader->DecoderContext(), c.chain);
    EXPECT_FALSE(g.has_value()) << c.chain;  // nothing left allocated
    EXPECT_EQ(testutil::ErrorOf(g).Message(), c.message) << c.chain;
  }
}

TEST_F(FrameProcessorTest, CompiledInChainConfigures) {
  auto reader = open("tone.wav");
  const std::expected<FilterGraphSetup, Error> g =
      CreateProcessingFilterGraph(reader->DecoderContext(), EffectiveFilterConfig(DefaultFilterConfig()));
  ASSERT_TRUE(g) << g.error().Message();
  const ffmpeg::IntErr rate = ffmpeg::AVBuffersinkGetSampleRate(g->sink);
  EXPECT_EQ(rate.value_or(-1), 44100);
  // A pass-2 file that the loudness passes read: 32-bit samples (24-bit FLAC).
  EXPECT_EQ(ffmpeg::AVBuffersinkGetFormat(g->sink).value_or(-1), 2);  // s32
  EXPECT_EQ(ffmpeg::AVBuffersinkGetChannels(g->sink).value_or(-1), 1);
}

}  // namespace
}  // namespace murmel::processor

namespace murmel::processor {
namespace {

TEST_F(FrameProcessorTest, EscapedStatisticsPathReachesLoudnormUnchanged) {
  namespace fs = std::filesystem;
  const fs::path dir = dir_->Path() / "we:ird,na'me [x]\\ caf\xc3\xa9;";
  ASSERT_TRUE(fs::create_directory(dir));
  const fs::path stats = dir / "a:linear=false,volume=0.json";

  auto reader = open("tone.wav");
  const std::string chain = "loudnorm=I=-16.0:TP=-1.0:LRA=20.0:dual_mono=true:print_format=json:stats_file=" +
                            escapeFilterGraphOptionValue(stats.string());
  {
    Graph graph(*reader, chain);
    ASSERT_TRUE(graph.g) << graph.g.error().Message();
    ASSERT_FALSE(runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {}));
  }  // loudnorm writes its statistics when the graph is freed
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{stats.filename().string()});
  std::ifstream in(stats);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"input_i\""), std::string::npos) << text;
}

}  // namespace
}  // namespace murmel::processor
