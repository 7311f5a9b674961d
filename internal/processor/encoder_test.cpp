/*
 * Checks the FLAC writer end to end and the meter level on its own. A generated WAV is decoded,
 * pushed through a filter graph whose sink both configures the encoder and supplies its frames,
 * and the finished file is decoded again for comparison. The order matters: the graph is
 * configured before the encoder is made from its sink, the writer is flushed once the sink has run
 * dry, and it is closed before the file is read back. Other tests feed hand-made frames over local
 * arrays, to reach refusals and levels that the graph would not produce.
 */
#include "processor/encoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/reader.h"
#include "ffmpeg/enums.gen.h"
#include "processor/file_write.h"
#include "processor/samples.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;
using ffmpeg::AVSampleFormat;

constexpr int64_t kKeepRef = 8;  // AV_BUFFERSRC_FLAG_KEEP_REF: the reader reuses its frame
// The sink has to deliver at most 4096 samples a frame, since the encoder refuses larger ones.
// asetnsamples must stay the last filter: one test appends ":p=0" to this text, and that option
// has to land on it.
constexpr const char* kOutputChain =
    "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s16,asetnsamples=n=4096";

// A graph "in" -> chain -> "out" for the frames of one decoder, freed with the
// object.
class TestGraph {
 public:
  // Builds (and, when asked, configures) the graph; a failure fails the test.
  void Build(ffmpeg::AVCodecContext dec, const std::string& chain, bool configure = true) {
    graph_.reset(ffmpeg::AVFilterGraphAlloc());
    // An ASSERT only returns from this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise a test would run on with a half-built graph.
    ASSERT_TRUE(graph_);
    const ffmpeg::AVFilterGraph graph = graph_.get();
    ffmpeg::CStr layout = ffmpeg::AllocCStr(64);
    ffmpeg::AVChannelLayoutDescribe(dec.ChLayout(), layout, 64);
    // The source has to know the unit of the timestamps it will be given, and decoded frames count
    // theirs in the packet time base.
    const ffmpeg::AVRational tb = dec.PktTimebase();
    ffmpeg::CStr args = ffmpeg::ToCStr(
        fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", tb.Num(), tb.Den(),
                    dec.SampleRate(), ffmpeg::AVGetSampleFmtName(dec.SampleFmt()).String(), layout.String()));
    // The formatted arguments hold their own copy of the layout's name, so this buffer can go
    // before the filter is created.
    layout.Free();
    const auto src =
        ffmpeg::AVFilterGraphCreateFilter(&source_, ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffer")),
                                          ffmpeg::GlobalCStr("in"), args, nullptr, graph);
    // Freed ahead of the ASSERT, which would return and leak it on failure; the chain text and the
    // pad lists below follow the same order.
    args.Free();
    ASSERT_TRUE(src) << src.error().Message();
    const auto snk =
        ffmpeg::AVFilterGraphCreateFilter(&sink_, ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffersink")),
                                          ffmpeg::GlobalCStr("out"), ffmpeg::CStr(), nullptr, graph);
    ASSERT_TRUE(snk) << snk.error().Message();

    // The pad lists own their names, so they get copies of their own.
    ffmpeg::AVFilterInOut outputs = ffmpeg::AVFilterInoutAlloc();
    ffmpeg::AVFilterInOut inputs = ffmpeg::AVFilterInoutAlloc();
    // The names look crossed because they are seen from outside the chain: "outputs" lists the
    // source's open output, which feeds the chain's unlabelled first input, and "inputs" lists the
    // sink's open input, which takes the chain's result.
    outputs.SetName(ffmpeg::AVStrdup(ffmpeg::GlobalCStr("in")));
    outputs.SetFilterCtx(source_);
    inputs.SetName(ffmpeg::AVStrdup(ffmpeg::GlobalCStr("out")));
    inputs.SetFilterCtx(sink_);
    ffmpeg::CStr text = ffmpeg::ToCStr(chain);
    // Parsing takes both lists by address and may change them, so whatever is left in them is
    // freed afterwards, whether it succeeded or not.
    const auto parsed = ffmpeg::AVFilterGraphParsePtr(graph, text, &inputs, &outputs, nullptr);
    text.Free();
    ffmpeg::AVFilterInoutFree(&inputs);
    ffmpeg::AVFilterInoutFree(&outputs);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Without this step the links have no negotiated format, which is the state the "unconfigured
    // sink" case needs.
    if (configure) {
      const auto configured = ffmpeg::AVFilterGraphConfig(graph, nullptr);
      ASSERT_TRUE(configured) << configured.error().Message();
    }
  }

  ffmpeg::AVFilterContext Source() const { return source_; }
  ffmpeg::AVFilterContext Sink() const { return sink_; }

 private:
  // Owns both filters below; their handles are valid only as long as this graph is.
  ffmpeg::OwnedFilterGraph graph_;
  ffmpeg::AVFilterContext source_;
  ffmpeg::AVFilterContext sink_;
};

// What went into the writer.
struct Written {
  // Per channel and as the sink delivered them, padding included. Counted before the write, so a
  // frame the writer refuses is counted too.
  int64_t samples = 0;
  int64_t frames = 0;
  Error err;  // the first failure of the graph or the writer
};

// Hands every frame the sink has ready to the writer; at the end of the
// stream also the last ones.
Error drainSink(const TestGraph& g, flacFrameWriter& writer, ffmpeg::AVFrame out, bool atEnd, Written* w) {
  for (;;) {
    const auto r = ffmpeg::AVBuffersinkGetFrame(g.Sink(), out);
    if (!r) {
      // EAGAIN means the graph wants more input and is the normal way out. EOF is normal only once
      // the end has been pushed into the source; any earlier it is returned as an error.
      if (ffmpeg::Is(r.error(), ffmpeg::AVErrorEAgain) || (atEnd && ffmpeg::Is(r.error(), ffmpeg::AVErrorEOF))) {
        return Error();
      }
      return r.error();
    }
    w->samples += out.NbSamples();
    ++w->frames;
    // The writer rescales the pts from the frame's own time base, so the frame has to carry the
    // sink's.
    out.SetTimeBase(ffmpeg::AVBuffersinkGetTimeBase(g.Sink()));
    Error err = writer.WriteFrame(out);
    // Released before the error is looked at, so the frame is empty again on both paths and can be
    // reused.
    ffmpeg::AVFrameUnref(out);
    if (err) {
      return err;
    }
  }
}

// Decodes input, filters it through the graph and writes the result with
// writer, flushing at the end (but not closing).
Written filterAndWrite(const std::string& input, const TestGraph& g, flacFrameWriter& writer) {
  Written w;
  auto opened = audio::OpenAudioFile(input);
  if (!opened) {
    w.err = opened.error();
    return w;
  }
  // Allocated after the early return above; from here on every exit is a break, so the one free at
  // the end covers them all.
  ffmpeg::AVFrame out = ffmpeg::AVFrameAlloc();
  for (;;) {
    const auto fr = opened->reader->ReadFrame();
    if (!fr) {
      w.err = fr.error();
      break;
    }
    const ffmpeg::AVFrame frame = *fr;
    // A null frame is the reader's end of stream. Passed on, it tells the source that no more
    // input follows, which makes asetnsamples give up the samples it still holds.
    const auto pushed = ffmpeg::AVBuffersrcAddFrameFlags(g.Source(), frame, frame ? kKeepRef : 0);
    if (!pushed) {
      w.err = pushed.error();
      break;
    }
    if (Error err = drainSink(g, writer, out, !frame, &w)) {
      w.err = err;
      break;
    }
    if (!frame) {
      // Reached only after the last drain, because the encoder takes no more frames once it is
      // flushed. Closing is left to the caller, which checks its result separately.
      w.err = writer.Flush();
      break;
    }
  }
  ffmpeg::AVFrameFree(&out);
  return w;
}

// What the audio reader finds in a finished file. When err is set, the counts cover only the
// frames decoded before the failure.
struct OutputFile {
  ffmpeg::AVCodecID codec = ffmpeg::AVCodecID::AV_CODEC_ID_NONE;
  int64_t channels = 0;
  int64_t sampleRate = 0;
  AVSampleFormat sampleFmt = AVSampleFormat::AV_SAMPLE_FMT_NONE;
  int64_t bitsPerRawSample = 0;
  // Samples per channel of each decoded frame, in file order; this shows how the encoder cut the
  // stream.
  std::vector<int64_t> frameSizes;
  int64_t samples = 0;
  Error err;
};

OutputFile decodeOutput(const std::string& path) {
  OutputFile f;
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    f.err = opened.error();
    return f;
  }
  const ffmpeg::AVCodecContext dec = opened->reader->DecoderContext();
  f.codec = dec.CodecId();
  f.channels = dec.ChLayout().NbChannels();
  f.sampleRate = dec.SampleRate();
  f.sampleFmt = dec.SampleFmt();
  f.bitsPerRawSample = dec.BitsPerRawSample();
  for (;;) {
    const auto fr = opened->reader->ReadFrame();
    if (!fr) {
      f.err = fr.error();
      break;
    }
    // The end of the file is a successful result holding a null frame, distinct from the error
    // handled above.
    if (!*fr) {
      break;
    }
    f.frameSizes.push_back(fr->NbSamples());
    f.samples += fr->NbSamples();
  }
  return f;
}

// A file that cannot be opened reads as an empty string.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame over the test's own samples: the frame does not own them, so
// freeing it leaves them alone.
class BorrowedFrame {
 public:
  // Sets only the first data plane, which is enough for interleaved formats and for mono. The
  // samples must outlive the frame; data may be null and nbSamples zero, as the level tests use.
  BorrowedFrame(AVSampleFormat fmt, int64_t channels, int64_t nbSamples, void* data) : frame_(ffmpeg::AVFrameAlloc()) {
    frame_.SetFormat(static_cast<int64_t>(fmt));
    frame_.SetNbSamples(nbSamples);
    frame_.SetSampleRate(44100);
    ffmpeg::AVChannelLayoutDefault(frame_.ChLayout(), channels);
    frame_.Data().Set(0, static_cast<uint8_t*>(data));
  }
  BorrowedFrame(const BorrowedFrame&) = delete;
  BorrowedFrame& operator=(const BorrowedFrame&) = delete;
  ~BorrowedFrame() { ffmpeg::AVFrameFree(&frame_); }

  // Returns a handle and not a copy: what a test sets through it changes the frame held here.
  ffmpeg::AVFrame Get() const { return frame_; }

 private:
  ffmpeg::AVFrame frame_;
};

// The input file is costly to make and only read, so the whole suite shares one in dir_. Each test
// gets a fresh out_, so that a listing of it shows just what that test left behind.
class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    // Stereo float at 48 kHz, so that the chain has to convert everything;
    // 2.5 s do not fill a whole number of 4096-sample frames at 44.1 kHz.
    testutil::MakeAudio(dir_->File("input.wav"),
                        "sine=frequency=440:sample_rate=48000:duration=2.5,aformat=channel_layouts=stereo",
                        {"-c:a", "pcm_f32le"});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string Input() { return dir_->File("input.wav").string(); }

  // A configured graph for the input with the given chain.
  static void BuildGraph(TestGraph& g, const std::string& chain, bool configure = true) {
    // The decoder is needed only while Build copies its parameters into the source's arguments, so
    // it may close here; filterAndWrite opens the input again for the samples.
    auto opened = audio::OpenAudioFile(Input());
    ASSERT_TRUE(opened) << opened.error().Message();
    g.Build(opened->reader->DecoderContext(), chain, configure);
  }

  testutil::TempDir out_;

  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> EncoderTest::dir_;

TEST_F(EncoderTest, WritesMonoS16FlacIn4096SampleFramesWithEverySample) {
  const struct {
    const char* name;
    std::string chain;
  } cases[] = {
      // asetnsamples pads the last frame to a whole 4096.
      {"padded", kOutputChain},
      // A short last frame must come out as a short last FLAC frame.
      {"short-last-frame", std::string(kOutputChain) + ":p=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A graph that has seen the end of its stream takes no more input, so each case builds its
    // own.
    TestGraph g;
    ASSERT_NO_FATAL_FAILURE(BuildGraph(g, c.chain));
    const std::string path = out_.File(std::string(c.name) + ".flac").string();
    auto created = createOutputEncoder(path, g.Sink());
    ASSERT_TRUE(created) << created.error().Message();
    // Seen through the interface pass 4 uses, after a move.
    std::unique_ptr<flacFrameWriter> writer = std::make_unique<Encoder>(std::move(*created));

    const Written w = filterAndWrite(Input(), g, *writer);
    ASSERT_FALSE(w.err) << w.err.Message();
    ASSERT_FALSE(writer->Close()) << "close";
    // 2.5 s at 44.1 kHz is about 110250 samples: 26 full frames hold 106496 and the rest needs a
    // 27th.
    EXPECT_GE(w.frames, 27);

    const OutputFile f = decodeOutput(path);
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.codec, ffmpeg::AVCodecID::AV_CODEC_ID_FLAC);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.sampleRate, 44100);
    EXPECT_EQ(f.sampleFmt, AVSampleFormat::AV_SAMPLE_FMT_S16);
    EXPECT_EQ(f.bitsPerRawSample, 16);
    // Equal totals mean that the writer neither dropped the tail nor padded it; any padding was
    // done in the graph and is already counted.
    EXPECT_EQ(f.samples, w.samples);
    // Guards the back() call after the loop. The last frame is checked apart from the others
    // because it alone may be short.
    ASSERT_FALSE(f.frameSizes.empty());
    for (size_t i = 0; i + 1 < f.frameSizes.size(); ++i) {
      EXPECT_EQ(f.frameSizes[i], 4096) << "frame " << i;
    }
    EXPECT_LE(f.frameSizes.back(), 4096);
  }
}

TEST_F(EncoderTest, ASinkOf32BitSamplesIsWrittenAt24Bits) {
  // The input's mono downmix reads -24.1 dBFS RMS; 100 dB down, 16-bit
  // samples would keep nothing of it, 24-bit ones keep it (later passes may
  // raise it by tens of dB).
  TestGraph g;
  // The expected -124.1 dBFS is an RMS of about 6.2e-7 of full scale: roughly five steps of 24-bit
  // audio (1/2^23 each), but only a fiftieth of a 16-bit step (1/2^15).
  ASSERT_NO_FATAL_FAILURE(BuildGraph(
      g, "volume=-100dB,aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s32,asetnsamples=n=4096"));
  const std::string path = out_.File("pass2.flac").string();
  auto created = createOutputEncoder(path, g.Sink());
  ASSERT_TRUE(created) << created.error().Message();
  const Written w = filterAndWrite(Input(), g, *created);
  ASSERT_FALSE(w.err) << w.err.Message();
  ASSERT_FALSE(created->Close());

  const OutputFile f = decodeOutput(path);
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.codec, ffmpeg::AVCodecID::AV_CODEC_ID_FLAC);
  EXPECT_EQ(f.sampleFmt, AVSampleFormat::AV_SAMPLE_FMT_S32);
  EXPECT_EQ(f.bitsPerRawSample, 24);
  EXPECT_EQ(f.samples, w.samples);

  auto opened = audio::OpenAudioFile(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  // Squares and counts are added over the whole file and divided once, so frames weigh by their
  // length.
  double sum = 0;
  int64_t count = 0;
  for (;;) {
    const auto fr = opened->reader->ReadFrame();
    ASSERT_TRUE(fr) << fr.error().Message();
    if (!*fr) {
      break;
    }
    const FrameSums sums = frameSumSquaresAndPeak(*fr);
    sum += sums.sumSquares;
    count += sums.count;
  }
  ASSERT_GT(count, 0);
  // The padded end adds a little silence.
  EXPECT_NEAR(10 * std::log10(sum / static_cast<double>(count)), -124.1, 0.3);
}

TEST_F(EncoderTest, TruncatesThePreCreatedTemporaryFileAndKeepsItsPermissions) {
  // Only the anchor's directory is used, so no input.wav has to exist in out_. The file is created
  // empty with mode 0600, and temp removes it at the end of the test.
  const auto temp = createSiblingTempPath(out_.File("input.wav").string(), "processing");
  ASSERT_TRUE(temp) << temp.error().Message();
  const std::string& tmp = temp->path();
  {
    // Stale bytes far beyond what the new output needs.
    std::ofstream junk(tmp, std::ios::binary);
    // 4 MiB. The end of this block closes the stream, so all of it has reached the file before the
    // encoder opens it.
    junk << std::string(4 << 20, 'x');
  }
  TestGraph g;
  ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain));
  auto created = createOutputEncoder(tmp, g.Sink());
  ASSERT_TRUE(created) << created.error().Message();
  const Written w = filterAndWrite(Input(), g, *created);
  ASSERT_FALSE(w.err) << w.err.Message();
  ASSERT_FALSE(created->Close());

  const OutputFile f = decodeOutput(tmp);
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.samples, w.samples);
  // Even uncompressed, 27 frames of 4096 16-bit samples are 221184 bytes, so a size of 1 MiB or
  // more would mean that the stale bytes are still there.
  EXPECT_LT(fs::file_size(tmp), 1u << 20);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must still be those the
  // temporary was created with.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EncoderTest, CloseTwiceDoesNothingTheSecondTime) {
  TestGraph g;
  ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain));
  const fs::path path = out_.File("twice.flac");
  auto created = createOutputEncoder(path.string(), g.Sink());
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_FALSE(filterAndWrite(Input(), g, *created).err);
  EXPECT_FALSE(created->Close());
  // Comparing the contents catches a second trailer or any other late write, which the returned
  // error alone would not show.
  const std::string bytes = readBytes(path);
  EXPECT_FALSE(created->Close());
  EXPECT_EQ(readBytes(path), bytes);
  // The destructor closes once more, which must be just as harmless.
}

TEST_F(EncoderTest, AClosedWriterFailsInsteadOfTouchingFreedState) {
  TestGraph g;
  ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain));
  auto created = createOutputEncoder(out_.File("closed.flac").string(), g.Sink());
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_FALSE(created->Close());

  // The frame matches the encoder's format, rate and channel count, so the closed state is the
  // only reason left to refuse it.
  std::vector<int16_t> samples(4096, 0);
  const BorrowedFrame frame(AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 4096, samples.data());
  EXPECT_EQ(created->WriteFrame(frame.Get()).Message(), "failed to send frame to encoder: encoder is closed");
  EXPECT_EQ(created->Flush().Message(), "failed to flush encoder: encoder is closed");

  // An encoder that never had a file behaves like a closed one: Close succeeds and Flush reports
  // an error.
  Encoder never;
  EXPECT_FALSE(never.Close());
  EXPECT_EQ(never.Flush().Message(), "failed to flush encoder: encoder is closed");
}

TEST_F(EncoderTest, AFailedWriteStillClosesCleanly) {
  TestGraph g;
  ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain));
  const std::string path = out_.File("failed-run.flac").string();
  auto created = createOutputEncoder(path, g.Sink());
  ASSERT_TRUE(created) << created.error().Message();

  // More samples than the encoder's frame size: the encoder refuses it.
  std::vector<int16_t> samples(8192, 1000);
  const BorrowedFrame frame(AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 8192, samples.data());
  const Error err = created->WriteFrame(frame.Get());
  // rfind with position 0 tests for a prefix; the library's wording after the code is not
  // compared. -22 is the negated EINVAL.
  EXPECT_EQ(err.Message().rfind("failed to send frame to encoder: averror -22:", 0), 0u) << err.Message();

  // As the pipeline does after a failed run: close anyway.
  EXPECT_FALSE(created->Close());
  EXPECT_FALSE(created->Close());
}

TEST_F(EncoderTest, RefusesFramesTheEncoderWouldMisread) {
  TestGraph g;
  ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain));
  const std::string path = out_.File("mismatch.flac").string();
  auto created = createOutputEncoder(path, g.Sink());
  ASSERT_TRUE(created) << created.error().Message();

  std::vector<float> floats(4096, 0.5F);
  // Room for 4096 samples in each of two interleaved channels; the mono frames use only the first
  // half.
  std::vector<int16_t> words(2 * 4096, 1000);
  const struct {
    const char* name;
    AVSampleFormat fmt;
    int64_t channels;
    int64_t rate;
    void* data;
    std::string want;
  } cases[] = {
      {"float samples", AVSampleFormat::AV_SAMPLE_FMT_FLT, 1, 44100, floats.data(),
       "frame of flt at 44100 Hz with 1 channels does not match the encoder's s16 at 44100 Hz with 1 channels"},
      {"two channels", AVSampleFormat::AV_SAMPLE_FMT_S16, 2, 44100, words.data(),
       "frame of s16 at 44100 Hz with 2 channels does not match the encoder's s16 at 44100 Hz with 1 channels"},
      {"another rate", AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 48000, words.data(),
       "frame of s16 at 48000 Hz with 1 channels does not match the encoder's s16 at 44100 Hz with 1 channels"},
  };
  for (const auto& c : cases) {
    const BorrowedFrame frame(c.fmt, c.channels, 4096, c.data);
    // The constructor sets 44100, so the rate is overwritten here for the case that differs.
    frame.Get().SetSampleRate(c.rate);
    EXPECT_EQ(created->WriteFrame(frame.Get()).Message(), "failed to send frame to encoder: " + c.want) << c.name;
  }

  // The refusals left the encoder as it was: a matching frame still goes in.
  const BorrowedFrame good(AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 4096, words.data());
  // No sink has filled in this frame, so its timestamp and the unit it counts in are set by hand
  // for the writer to rescale.
  good.Get().SetPts(0);
  good.Get().SetTimeBase(ffmpeg::AVBuffersinkGetTimeBase(g.Sink()));
  ASSERT_FALSE(created->WriteFrame(good.Get()));
  ASSERT_FALSE(created->Flush());
  ASSERT_FALSE(created->Close());
  const OutputFile f = decodeOutput(path);
  ASSERT_FALSE(f.err) << f.err.Message();
  // Exactly the one good frame: nothing of the three refused ones reached the file.
  EXPECT_EQ(f.samples, 4096);
}

TEST_F(EncoderTest, FailingToCreateReleasesEverythingAndLeavesNoFile) {
  ASSERT_NO_THROW(fs::create_directory(out_.File("a-directory")));
  // Causes from the operating system appear as negated errno values: -2 is ENOENT and -21 is
  // EISDIR.
  const struct {
    const char* name;
    std::string path;
    bool configure;
    std::string wantPrefix;
  } cases[] = {
      {"missing directory", out_.File("missing/out.flac").string(), true, "failed to open output file: averror -2:"},
      {"directory in the way", out_.File("a-directory").string(), true, "failed to open output file: averror -21:"},
      // An unconfigured sink has no format yet: the library says -1.
      {"unconfigured sink", out_.File("never.flac").string(), false, "failed to get sample format: averror -1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    ASSERT_NO_FATAL_FAILURE(BuildGraph(g, kOutputChain, c.configure));
    const auto created = createOutputEncoder(c.path, g.Sink());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message().rfind(c.wantPrefix, 0), 0u) << created.error().Message();
    // Checked after each case, so a leftover is blamed on the case that made it. The directory
    // made above is the only entry allowed.
    EXPECT_EQ(out_.Entries(), std::vector<std::string>{"a-directory"});
  }
}

// Alternates high and low, starting with high. With low = -high the RMS equals the amplitude, so
// the level is simply 20*log10(high): 0.1 gives -20 dBFS.
template <typename T>
std::vector<T> squareWave(T high, T low, size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = (i % 2 == 0) ? high : low;
  }
  return v;
}

TEST(CalculateFrameLevelTest, KnownLevels) {
  auto silence = std::vector<int16_t>(1024, 0);
  auto fullScaleFloat = squareWave<float>(1.0F, -1.0F, 1024);
  auto overs = squareWave<float>(2.0F, -2.0F, 1024);
  auto tenthFloat = squareWave<float>(0.1F, -0.1F, 1024);
  auto halfS16 = squareWave<int16_t>(16384, -16384, 1024);
  // 2048 values make 1024 samples for each of two interleaved channels. The left one gets only the
  // high value and the right one only the low, yet the RMS over both is still 16384/32768 = 0.5,
  // about -6.02 dBFS.
  auto halfS16Stereo = squareWave<int16_t>(16384, -16384, 2048);
  auto whisper = squareWave<double>(0.000005, -0.000005, 1024);  // below 1e-5 rms
  auto quiet = squareWave<double>(0.0001, -0.0001, 1024);        // -80 dB, below the floor
  auto u8 = std::vector<uint8_t>(1024, 255);
  auto nan = std::vector<float>(1024, std::nanf(""));
  // Two fallbacks are kept apart here: -70 for samples that were read and are too quiet, -30 where
  // no usable level comes out. "no samples" has data but a zero count, "no data" the reverse.
  const struct {
    const char* name;
    AVSampleFormat fmt;
    int64_t channels;
    int64_t samples;
    void* data;
    double want;
  } cases[] = {
      {"digital silence", AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 1024, silence.data(), -70},
      {"full-scale square", AVSampleFormat::AV_SAMPLE_FMT_FLT, 1, 1024, fullScaleFloat.data(), 0},
      {"overs are limited to 0", AVSampleFormat::AV_SAMPLE_FMT_FLT, 1, 1024, overs.data(), 0},
      {"square at 0.1", AVSampleFormat::AV_SAMPLE_FMT_FLT, 1, 1024, tenthFloat.data(), -20},
      {"s16 square at half scale", AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 1024, halfS16.data(), 20 * std::log10(0.5)},
      {"stereo s16 square at half scale", AVSampleFormat::AV_SAMPLE_FMT_S16, 2, 1024, halfS16Stereo.data(),
       20 * std::log10(0.5)},
      {"rms below 1e-5", AVSampleFormat::AV_SAMPLE_FMT_DBL, 1, 1024, whisper.data(), -70},
      {"below the floor", AVSampleFormat::AV_SAMPLE_FMT_DBL, 1, 1024, quiet.data(), -70},
      {"unsigned 8-bit", AVSampleFormat::AV_SAMPLE_FMT_U8, 1, 1024, u8.data(), -30},
      {"no samples", AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 0, silence.data(), -30},
      {"no data", AVSampleFormat::AV_SAMPLE_FMT_S16, 1, 1024, nullptr, -30},
      {"not a number", AVSampleFormat::AV_SAMPLE_FMT_FLT, 1, 1024, nan.data(), -30},
  };
  for (const auto& c : cases) {
    const BorrowedFrame frame(c.fmt, c.channels, c.samples, c.data);
    EXPECT_NEAR(calculateFrameLevel(frame.Get()), c.want, 1e-6) << c.name;
  }
  // Outside the table because BorrowedFrame allocates a frame for every case, while this handle is
  // null.
  EXPECT_EQ(calculateFrameLevel(ffmpeg::AVFrame()), -30) << "absent frame";
}

}  // namespace
}  // namespace murmel::processor
