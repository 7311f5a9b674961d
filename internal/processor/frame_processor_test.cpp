/*
 * Checks the graph builders and the frame pump with real FFmpeg filters on generated audio files,
 * and the mirrored padding on frames built by hand. The pump tests open a reader, build a Graph
 * from its decoder, run the pump with handlers that count or collect samples, and compare the
 * result with values worked out from the input. A run uses up its reader, so a test that pumps
 * twice opens the file again. For padding, walkAway predicts the samples by a different method
 * from the one the pump uses, so that the two check each other.
 */
#include "processor/frame_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "ffmpeg/frames.h"
#include "processor/samples.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using testutil::MakeAudio;

// The suite's audio files live in one temporary directory, and some tests add files of their own
// to it.
class FrameProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    // Exactly 4 s at 44100 Hz, or 176400 samples, which the expected counts in several tests rest
    // on.
    MakeAudio(dir_->File("tone.wav"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=4", {"-c:a", "pcm_s16le"});
    MakeAudio(dir_->File("tone.flac"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=4", {"-c:a", "flac"});
    // A duration of 0 leaves a file that opens normally but yields no frame.
    MakeAudio(dir_->File("empty.wav"), "anullsrc=r=44100:cl=mono", {"-t", "0"});
    // A FLAC file whose middle is overwritten: its decoder fails there.
    std::ifstream in(dir_->File("tone.flac"), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Starting at the middle leaves the stream header intact, so the file still opens. The values
    // depend only on the index, which keeps the damage repeatable.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) {
      bytes[i] = static_cast<char>((i * 37) & 0xff);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test opens it.
    std::ofstream(dir_->File("corrupt.flac"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  // Destroys the directory object as the suite ends instead of at program exit.
  static void TearDownTestSuite() { dir_.reset(); }

  // A failed open is reported to the running test and gives null. Of what opening returns, only
  // the reader is kept.
  static std::unique_ptr<audio::Reader> open(const std::string& name) {
    auto opened = audio::OpenAudioFile(dir_->File(name).string());
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(opened->reader) : nullptr;
  }

  // Static because gtest makes a new fixture object for each test, and the files have to last
  // through all of them.
  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> FrameProcessorTest::dir_;

// A graph over one reader; its ends are absent when it could not be built.
struct Graph {
  // Holds the setup error or owns the graph, so the views from source() and sink() are valid only
  // while this object lives.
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
  // asetnsamples holds samples back until it has a block of 4096, so a push may yield nothing and
  // the last, short block can leave only at the flush.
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
  // 176400 samples make 43 blocks of 4096 with 272 left over. The filter adds 3824 zeros to those,
  // so 44 blocks or 180224 samples come out.
  EXPECT_EQ(c.filteredSamples, 4 * 44100 + 4096 - (4 * 44100) % 4096);  // padded to whole frames
  EXPECT_GE(c.drainFrames, 1);  // the last frame only leaves at the end of stream
}

TEST_F(FrameProcessorTest, InputWithoutFramesSucceeds) {
  auto reader = open("empty.wav");
  Graph graph(*reader, "anull");
  ASSERT_TRUE(graph.g);
  Counts c;
  // The read loop ends at once, so the end of stream is pushed into a graph that never saw a
  // frame, and that has to count as success.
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
    // anull changes nothing, so the filtered samples are exactly those the reader handed out,
    // silence included.
    EXPECT_EQ(samples, audio.Decoded + audio.Silence);
  }
  {
    auto reader = open("corrupt.flac");
    Graph graph(*reader, "anull");
    // A policy may return a different error from the one it was given. Here it adds context, and
    // as the result is not empty the run ends with it.
    const ErrorPolicy wrapRead = [](const Error& e) { return Errorf("failed to read frame: {}", e); };
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {.read = wrapRead});
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test and leaves the cause after it open.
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
    // Both policies return no error, so the pump passes over the refused frame and reads on to the
    // end.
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
    // onInput runs before the push, so n includes the refused frame, while anull returns one frame
    // for each one accepted.
    EXPECT_EQ(filtered, n - 1);  // every frame but the refused one
  }
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    int n = 0;
    const Error err =
        runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {.onInput = changeThirdFrame(&n)});
    EXPECT_TRUE(ffmpeg::Is(err, ffmpeg::AVError{-22})) << err.Message();  // the default aborts
    // The run stops at the refused frame, before a fourth is read.
    EXPECT_EQ(n, 3);
  }
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    int n = 0;
    std::vector<std::string> lines;
    // The logger appends each line to the vector, so the number of lines is the number of errors
    // skipped.
    const ErrorPolicies skip = logAndSkipOptionalMeasurementFrameError(
        debugLogger([&](std::string_view l) { lines.emplace_back(l); }), "output region");
    const Error err = runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(),
                                     {.push = skip.push, .pull = skip.pull, .onInput = changeThirdFrame(&n)});
    EXPECT_FALSE(err);
    // An assertion, because the next line reads the first element.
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
  // drainSink returns a handler's error directly. It does not pass through the pull policy, so a
  // policy that skips errors could not swallow it.
  EXPECT_TRUE(err.Is(disk));
  // After its error the handler is not called again, neither for frames still in the sink nor by a
  // final flush.
  EXPECT_EQ(calls, 1);
}

TEST_F(FrameProcessorTest, CancellationIsCheckedBeforeEveryFrame) {
  {
    auto reader = open("tone.wav");
    Graph graph(*reader, "anull");
    std::stop_source stop;
    // Stopped before the run starts. The token is tested ahead of the first read, so neither
    // handler may be called.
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
                         // The fifth frame is still pushed. The request is seen at the top of the
                         // next turn, before a sixth is read.
                         if (++inputs == 5) {
                           stop.request_stop();
                         }
                       }});
    // A cancellation has to stay recognisable after a caller has wrapped it in a message of its
    // own.
    EXPECT_TRUE(IsCancelled(Errorf("pass 2 failed: {}", err)));
    EXPECT_EQ(inputs, 5);
  }
}

TEST_F(FrameProcessorTest, EndedGraphStopsTheDecoding) {
  auto reader = open("tone.wav");
  // Keeps the input from 0.5 s to 1.0 s, which is 22050 samples. Once the filter is past that, a
  // push reports the end of the stream and the pump stops reading.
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
  // Allows at most 86 input frames, since 86 * 1024 = 88064 is the last multiple below 88200.
  EXPECT_LT(inputs * 1024, 2 * 44100);  // far less than the 4 s of input
}

TEST_F(FrameProcessorTest, SetupFailuresNameTheStep) {
  auto reader = open("tone.wav");
  // Each text fails for a different reason: an unknown filter, an unknown option, a value out of
  // range and an open input. The first three stop the parser, and the last gets past it.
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
    // Compares the whole message, so both the step's prefix and the cause behind it are fixed.
    EXPECT_EQ(testutil::ErrorOf(g).Message(), c.message) << c.chain;
  }
}

TEST_F(FrameProcessorTest, CompiledInChainConfigures) {
  auto reader = open("tone.wav");
  // Takes the default configuration through the same function that builds the pass-2 graph,
  // without pumping a frame: configuring alone settles the output format.
  const std::expected<FilterGraphSetup, Error> g =
      CreateProcessingFilterGraph(reader->DecoderContext(), EffectiveFilterConfig(DefaultFilterConfig()));
  ASSERT_TRUE(g) << g.error().Message();
  const ffmpeg::IntErr rate = ffmpeg::AVBuffersinkGetSampleRate(g->sink);
  // The fallback of -1 matches none of the expected values, so a failed query shows up as a plain
  // mismatch.
  EXPECT_EQ(rate.value_or(-1), 44100);
  // A pass-2 file that the loudness passes read: 32-bit samples (24-bit FLAC).
  EXPECT_EQ(ffmpeg::AVBuffersinkGetFormat(g->sink).value_or(-1), 2);  // s32
  EXPECT_EQ(ffmpeg::AVBuffersinkGetChannels(g->sink).value_or(-1), 1);
}

}  // namespace
}  // namespace murmel::processor

namespace murmel::processor {
namespace {

// A frame of the given sample format holding values, one list per channel.
ffmpeg::OwnedFrame frameOf(ffmpeg::AVSampleFormat format, const std::vector<std::vector<double>>& values, int64_t pts) {
  ffmpeg::OwnedFrame owned(ffmpeg::AVFrameAlloc());
  const ffmpeg::AVFrame f = owned.get();
  const auto channels = static_cast<int64_t>(values.size());
  // The first list alone gives the sample count, so values must not be empty and the other lists
  // must be at least as long.
  const auto n = static_cast<int64_t>(values[0].size());
  f.SetFormat(static_cast<int64_t>(format));
  // At 1000 Hz one sample lasts 8 ticks of the 1/8000 s time base that the padding test uses.
  f.SetSampleRate(1000);
  f.SetNbSamples(n);
  f.SetPts(pts);
  // Like the format and the sample count, the layout has to be set before the buffer is allocated
  // from them.
  ffmpeg::AVChannelLayoutDefault(f.ChLayout(), channels);
  EXPECT_TRUE(ffmpeg::AVFrameGetBuffer(f, 0));
  const bool planar = ffmpeg::AVSampleFmtIsPlanar(format);
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < n; ++i) {
      const double v = values[static_cast<size_t>(c)][static_cast<size_t>(i)];
      // Planar formats have one plane for each channel. Packed ones interleave the channels in
      // plane 0: with 2 channels, sample 3 of channel 1 is element 3 * 2 + 1 = 7.
      uint8_t* plane = f.ExtendedData().Get(static_cast<size_t>(planar ? c : 0));
      const int64_t at = planar ? i : i * channels + c;
      // S16 values are scaled by 32768, so 1/16 becomes 2048, and they must stay below 1.0 to fit.
      // Any other format is written as float.
      if (format == ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16) {
        reinterpret_cast<int16_t*>(plane)[at] = static_cast<int16_t>(v * 32768);
      } else {
        reinterpret_cast<float*>(plane)[at] = static_cast<float>(v);
      }
    }
  }
  return owned;
}

// forEachSample names the channel with each value, so planar and packed frames both end up as one
// list per channel.
std::vector<std::vector<double>> valuesOf(ffmpeg::AVFrame f) {
  std::vector<std::vector<double>> values(static_cast<size_t>(f.ChLayout().NbChannels()));
  EXPECT_TRUE(forEachSample(f, [&](int64_t c, double v) { values[static_cast<size_t>(c)].push_back(v); }));
  return values;
}

TEST(MirroredPaddingTest, ReflectsTheEdgeFrameToAndFro) {
  using ffmpeg::AVSampleFormat;
  // Values 1..4 (in 16ths): the lead-in reads backwards from the second one,
  // bouncing off the far end, so that it runs into the first without a step;
  // the tail does the same from the last one.
  const std::vector<double> ramp = {1. / 16, 2. / 16, 3. / 16, 4. / 16};
  const auto x = [](std::initializer_list<int> idx) {
    std::vector<double> v;
    for (int i : idx) {
      v.push_back(i / 16.);
    }
    return v;
  };
  // In the 7-sample lead-in the distances from the edge run from 7 down to 1 and reflect to
  // indices 1, 0, 1, 2, 3, 2, 1, where index i holds (i + 1)/16. It starts 7 * 8 = 56 ticks before
  // the edge. A tail starts where the edge ends: 32 ticks later for four samples, 8 for one.
  const struct {
    const char* name;
    AVSampleFormat format;
    std::vector<double> edge;
    int64_t samples;
    bool before;
    std::vector<double> want;
    int64_t pts;  // edge at 1000 in 1/8000 s; 1 kHz samples are 8 ticks
  } cases[] = {
      {"lead-in shorter than the frame", AVSampleFormat::AV_SAMPLE_FMT_S16, ramp, 2, true, x({3, 2}), 1000 - 16},
      {"lead-in to and fro", AVSampleFormat::AV_SAMPLE_FMT_FLTP, ramp, 7, true, x({2, 1, 2, 3, 4, 3, 2}), 1000 - 56},
      {"tail to and fro", AVSampleFormat::AV_SAMPLE_FMT_S16, ramp, 7, false, x({3, 2, 1, 2, 3, 4, 3}), 1000 + 32},
      {"one-sample frame", AVSampleFormat::AV_SAMPLE_FMT_FLTP, x({5}), 3, false, x({5, 5, 5}), 1000 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second channel is the first one negated, so a copy that mixed up the channels would
    // show.
    std::vector<double> second = c.edge;
    for (double& v : second) {
      v = -v;
    }
    const ffmpeg::OwnedFrame edge = frameOf(c.format, {c.edge, second}, 1000);
    const ffmpeg::OwnedFrame pad = mirroredPadding(edge.get(), c.samples, c.before, ffmpeg::AVMakeQ(1, 8000));
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad.get().NbSamples(), c.samples);
    EXPECT_EQ(pad.get().Format(), static_cast<int64_t>(c.format));
    EXPECT_EQ(pad.get().SampleRate(), 1000);
    EXPECT_EQ(pad.get().Pts(), c.pts);
    EXPECT_EQ(pad.get().Duration(), c.samples * 8);
    std::vector<double> negated = c.want;
    for (double& v : negated) {
      v = -v;
    }
    // Compared without a tolerance, because sixteenths are exact in both 16-bit and float samples.
    EXPECT_EQ(valuesOf(pad.get()), (std::vector<std::vector<double>>{c.want, negated}));
  }
  // An absent edge gives an absent pad, which runFilterGraph reports as its padding error.
  EXPECT_FALSE(mirroredPadding(ffmpeg::AVFrame(), 4, true, ffmpeg::AVMakeQ(1, 8000)));
}

// Every value of a run's frames, the first channel's.
struct pumped {
  std::vector<std::vector<double>> inputs;  // what onInput saw, frame by frame
  std::vector<double> filtered;             // what onFiltered saw
  Error err;
};

// Copies the values out inside the handlers, as the frames are only valid during the call.
pumped pumpWith(audio::Reader& reader, std::string_view chain, streamPadding padding) {
  pumped p;
  Graph graph(reader, chain);
  if (!graph.g) {
    // A chain that cannot be built reports through the same field as a failed run, so callers have
    // one error to check.
    p.err = graph.g.error();
    return p;
  }
  auto firstChannel = [](ffmpeg::AVFrame f, std::vector<double>& into) {
    forEachSample(f, [&](int64_t c, double v) {
      if (c == 0) {
        into.push_back(v);
      }
    });
  };
  p.err = runFilterGraph(std::stop_token(), reader, graph.source(), graph.sink(),
                         {.onFiltered =
                              [&](ffmpeg::AVFrame, ffmpeg::AVFrame f) {
                                firstChannel(f, p.filtered);
                                return Error();
                              },
                          .onInput = [&](ffmpeg::AVFrame f) { firstChannel(f, p.inputs.emplace_back()); },
                          .padding = padding});
  return p;
}

// The samples met walking away from a frame's edge sample, turning back at
// each end of the frame.
std::vector<double> walkAway(const std::vector<double>& frame, bool fromStart, int64_t samples) {
  // Moves one sample at a time instead of using mirroredPadding's modulo formula. For a frame of
  // 1, 2, 3, 4 walked from its start, 7 samples are 2, 3, 4, 3, 2, 1, 2.
  std::vector<double> out;
  auto at = static_cast<int64_t>(fromStart ? 0 : frame.size() - 1);
  int64_t step = fromStart ? 1 : -1;
  while (static_cast<int64_t>(out.size()) < samples) {
    // Turns round before a step would leave the frame, so the end sample is not taken twice. A
    // one-sample frame has no room to move and stays at index 0.
    if (frame.size() > 1 && (at + step < 0 || at + step >= static_cast<int64_t>(frame.size()))) {
      step = -step;
    }
    at = frame.size() > 1 ? at + step : 0;
    out.push_back(frame[static_cast<size_t>(at)]);
  }
  return out;
}

TEST_F(FrameProcessorTest, PaddingIsPushedAroundTheDecodedFramesButNeverShownAsInput) {
  auto reader = open("tone.wav");
  const streamPadding padding{.leadIn = 3000, .tail = 1455};
  const pumped p = pumpWith(*reader, "anull", padding);
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_FALSE(p.inputs.empty());
  std::vector<double> in;
  for (const std::vector<double>& f : p.inputs) {
    in.insert(in.end(), f.begin(), f.end());
  }
  // Exactly the 4 s of the file: one padding sample shown to onInput would already break this.
  ASSERT_EQ(in.size(), 4u * 44100);
  // Lead-in, the input itself, tail.
  std::vector<double> want = walkAway(p.inputs.front(), true, padding.leadIn);
  // walkAway lists samples going away from the frame, while the lead-in is played towards it, so
  // the order is reversed.
  std::reverse(want.begin(), want.end());
  want.insert(want.end(), in.begin(), in.end());
  const std::vector<double> tail = walkAway(p.inputs.back(), false, padding.tail);
  want.insert(want.end(), tail.begin(), tail.end());
  // anull passes the values through untouched, so they have to match exactly and in order.
  EXPECT_TRUE(p.filtered == want);
  EXPECT_EQ(p.filtered.size(), in.size() + 3000 + 1455);

  // Without padding the run is what it always was.
  auto again = open("tone.wav");
  // Uses a newly opened reader, because the first one has been read to its end.
  const pumped plain = pumpWith(*again, "anull", streamPadding{});
  EXPECT_TRUE(plain.filtered == in);
}

TEST_F(FrameProcessorTest, TheAlignedPass2ChainKeepsEveryInputSampleInItsPlace) {
  const struct {
    const char* name;
    int rate;
    std::function<void(EffectiveFilterConfig&)> change;
    // How many samples late an impulse's peak may be; 0 asks for its exact place.
    size_t slack = 0;
  } cases[] = {
      {"44.1 kHz", 44100, [](auto&) {}},
      {"48 kHz", 48000, [](auto&) {}},
      {"16 kHz", 16000, [](auto&) {}},
      {"96 kHz", 96000, [](auto&) {}},
      {"11.025 kHz", 11025, [](auto&) {}},
      {"spectral denoiser off", 48000, [](auto& c) { c.NoiseReduction.AfftdnEnabled = false; }},
      {"other patch and research radii", 22050,
       [](auto& c) {
         c.NoiseReduction.PatchSec = 0.004;
         c.NoiseReduction.ResearchSec = 0.003;
       }},
      {"denoisers at a working gain", 44100, [](auto& c) { c.NoiseReduction.AnlmdnGain = 9.5; }},
      {"noise reduction off", 48000, [](auto& c) { c.NoiseReduction.Enabled = false; }},
      // The low-pass's own group delay (about a sample at 96 kHz) is its
      // phase, not a latency: the impulse's peak may move by one.
      {"band-limit low-pass on", 96000, [](auto& c) { c.BandlimitLowPass.Enabled = true; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Impulses 200 samples after the start and 300 before the end of one
    // second, over a faint tone for the denoisers to work on.
    const std::string name = fmt::format("impulses{}.wav", c.rate);
    // eq(n,200) is 1 at sample 200 and 0 elsewhere, so each impulse is a single sample of 0.6 over
    // a tone of 0.002. At 44100 Hz the second one sits at sample 43800.
    ASSERT_TRUE(MakeAudio(
        dir_->File(name),
        fmt::format("aevalsrc='0.002*sin(2*PI*997*t)+0.6*eq(n\\,200)+0.6*eq(n\\,{})':s={}:d=1", c.rate - 300, c.rate),
        {"-c:a", "pcm_f32le"}));
    // The filtering stages alone, at the input's rate.
    EffectiveFilterConfig config(DefaultFilterConfig());
    config.SpeechGate.Enabled = config.LevellingCompressor.Enabled = false;
    config.Analysis.Enabled = config.Resample.Enabled = config.BandlimitLowPass.Enabled = false;
    // Applied after the switches above, so that a case can turn a stage back on, as the low-pass
    // case does.
    c.change(config);
    auto reader = open(name);
    const alignedChain aligned = config.buildAlignedChain(c.rate);
    const pumped p = pumpWith(*reader, aligned.text, aligned.padding);
    ASSERT_FALSE(p.err) << p.err.Message();
    const std::vector<double>& out = p.filtered;
    // One second in has to be one second out, with none of the padding left over and no input
    // sample lost.
    ASSERT_EQ(out.size(), static_cast<size_t>(c.rate));
    // Gives the index of the largest magnitude in [from, to), counted from the start of out and
    // not from the start of that range.
    auto loudest = [&out](size_t from, size_t to) {
      return static_cast<size_t>(std::max_element(out.begin() + static_cast<std::ptrdiff_t>(from),
                                                  out.begin() + static_cast<std::ptrdiff_t>(to),
                                                  [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
                                 out.begin());
    };
    // The subtraction is unsigned, so this bounds the peak on both sides: with a slack of 1,
    // positions 200 and 201 pass, while 199 wraps round to a huge number and fails. Each half of
    // the output holds one impulse, so the two searches cannot find the same one.
    EXPECT_LE(loudest(0, out.size() / 2) - 200, c.slack);
    EXPECT_LE(loudest(out.size() / 2, out.size()) - (out.size() - 300), c.slack);
  }
}

TEST_F(FrameProcessorTest, EscapedStatisticsPathReachesLoudnormUnchanged) {
  namespace fs = std::filesystem;
  // The name is full of characters that separate, quote or label parts of a graph text, and it
  // also holds a letter outside ASCII, given as its two UTF-8 bytes.
  const fs::path dir = dir_->Path() / "we:ird,na'me [x]\\ caf\xc3\xa9;";
  ASSERT_TRUE(fs::create_directory(dir));
  // If the escaping were lost, the end of this name would read as another loudnorm option followed
  // by a volume filter.
  const fs::path stats = dir / "a:linear=false,volume=0.json";

  auto reader = open("tone.wav");
  const std::string chain = "loudnorm=I=-16.0:TP=-1.0:LRA=20.0:dual_mono=true:print_format=json:stats_file=" +
                            escapeFilterGraphOptionValue(stats.string());
  {
    Graph graph(*reader, chain);
    ASSERT_TRUE(graph.g) << graph.g.error().Message();
    // Runs without handlers: the default policies apply, and the filtered frames are taken from
    // the sink and dropped.
    ASSERT_FALSE(runFilterGraph(std::stop_token(), *reader, graph.source(), graph.sink(), {}));
  }  // loudnorm writes its statistics when the graph is freed
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The directory must hold this one file and nothing else, so a name cut short or changed on its
  // way to loudnorm would show here.
  EXPECT_EQ(names, std::vector<std::string>{stats.filename().string()});
  std::ifstream in(stats);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Looks for one key of loudnorm's JSON, which shows that the file was really written and not
  // merely created.
  EXPECT_NE(text.find("\"input_i\""), std::string::npos) << text;
}

}  // namespace
}  // namespace murmel::processor
