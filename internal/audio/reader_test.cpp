#include "audio/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/enums.gen.h"
#include "testutil/testutil.h"

namespace murmel::audio {
namespace {

namespace fs = std::filesystem;
using testutil::MakeAudio;

constexpr int64_t kRate = 44100;
constexpr int64_t kSeconds = 8;
constexpr int64_t kSamples = kRate * kSeconds;

// A voice-like test signal: a tone with a slow level change, so that a span cut
// from the wrong place has different content.
const std::string kTone = "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=44100:d=8";

// Reads the file to its end, handing each frame to onFrame. A read error, or
// a fatal failure in onFrame, fails the test and stops the reading.
void readToEnd(Reader& reader, const std::function<void(ffmpeg::AVFrame)>& onFrame) {
  for (;;) {
    auto read = reader.ReadFrame();
    ASSERT_TRUE(read) << read.error().Message();
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      return;
    }
    onFrame(frame);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    const struct {
      const char* name;
      std::string graph;
      std::vector<std::string> args;
    } fixtures[] = {
        {"tone.wav", kTone, {"-c:a", "pcm_s16le"}},
        {"tone.flac", kTone, {"-c:a", "flac"}},
        {"tone.mp3", kTone, {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"tone.m4a", kTone, {"-c:a", "aac", "-b:a", "128k"}},
        {"tone.ogg", kTone, {"-c:a", "vorbis", "-strict", "-2", "-ac", "2"}},
        {"tone.opus", kTone + ",aresample=48000", {"-c:a", "opus", "-strict", "-2"}},
        {"stereo.wav", "aevalsrc=0.1*sin(2*PI*1000*t)|0.2*sin(2*PI*500*t):s=48000:d=1", {"-c:a", "pcm_f32le"}},
        // A picture track before an MP3 audio track.
        {"video-first.mkv",
         "color=c=red:s=32x32:d=1,format=rgb24[v];" + kTone + "[a]",
         {"-map", "[v]", "-map", "[a]", "-c:v", "png", "-c:a", "libmp3lame"}},
        // Matroska written to a pipe carries no duration.
        {"nodur.mkv", kTone, {"-c:a", "flac", "-f", "matroska", "-live", "1"}},
        {"video.mkv", "color=c=blue:s=32x32:d=1,format=rgb24", {"-c:v", "png"}},
        {"picture.png", "color=c=blue:s=32x32:d=1,format=rgb24", {"-frames:v", "1", "-c:v", "png"}},
        // An MP3 with cover art, one PNG picture, in its ID3 tag.
        {"cover.mp3",
         "color=c=red:s=32x32:d=1,format=rgb24,trim=end_frame=1[v];" + kTone + "[a]",
         {"-map", "[v]", "-map", "[a]", "-c:v", "png", "-disposition:v", "attached_pic", "-c:a", "libmp3lame",
          "-id3v2_version", "3"}},
    };
    for (const auto& f : fixtures) {
      MakeAudio(dir_->File(f.name), f.graph, f.args);
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string Fixture(const std::string& name) { return dir_->File(name).string(); }

  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> ReaderTest::dir_;

struct Decoded {
  int64_t frames = 0;
  int64_t samples = 0;
  Error err;
};

// Writes a small WAV file whose data is GSM 6.10 (format tag 0x0031), a codec
// the build has no decoder for: a 20-byte format chunk with the codec's
// block layout, a fact chunk, and ten silent 65-byte blocks.
void writeGsmWav(const std::string& path) {
  std::string bytes;
  auto u16 = [&bytes](uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xffff));
    u16(static_cast<uint16_t>(v >> 16));
  };
  constexpr uint32_t kBlocks = 10;
  constexpr uint32_t kBlockAlign = 65;
  constexpr uint32_t kData = kBlocks * kBlockAlign;
  bytes += "RIFF";
  u32(4 + (8 + 20) + (8 + 4) + (8 + kData));
  bytes += "WAVEfmt ";
  u32(20);
  u16(0x0031);  // GSM 6.10
  u16(1);       // channels
  u32(8000);    // sample rate
  u32(1625);    // bytes per second
  u16(kBlockAlign);
  u16(0);    // bits per sample
  u16(2);    // extra format bytes
  u16(320);  // samples per block
  bytes += "fact";
  u32(4);
  u32(kBlocks * 320);
  bytes += "data";
  u32(kData);
  bytes.append(kData, '\0');
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

Decoded decodeAll(Reader& reader) {
  Decoded d;
  for (;;) {
    auto read = reader.ReadFrame();
    if (!read) {
      d.err = read.error();
      return d;
    }
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      return d;
    }
    ++d.frames;
    d.samples += frame.NbSamples();
  }
}

TEST_F(ReaderTest, DecodesEveryFormatToTheEndAndReportsTheEndAgain) {
  const struct {
    const char* name;
    int64_t rate;
    int64_t channels;
    int64_t samples;  // expected decoded samples per channel
    int64_t slack;    // codec priming/padding the container cannot describe
  } cases[] = {
      {"tone.wav", kRate, 1, kSamples, 0},    {"tone.flac", kRate, 1, kSamples, 0},
      {"tone.mp3", kRate, 1, kSamples, 0},    {"cover.mp3", kRate, 1, kSamples, 0},
      {"tone.m4a", kRate, 1, kSamples, 1024},  // the last AAC frame's padding stays
      {"tone.ogg", kRate, 2, kSamples, 64},   {"tone.opus", 48000, 1, 48000 * kSeconds, 0},
      {"stereo.wav", 48000, 2, 48000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenAudioFile(Fixture(c.name));
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    ASSERT_TRUE(reader);
    EXPECT_EQ(meta.SampleRate, c.rate);
    EXPECT_EQ(meta.Channels, c.channels);
    EXPECT_NEAR(meta.Duration, static_cast<double>(c.samples) / static_cast<double>(c.rate), 0.1);

    const Decoded d = decodeAll(*reader);
    ASSERT_FALSE(d.err) << d.err.Message();
    EXPECT_NEAR(d.samples, c.samples, c.slack);

    // A drained reader keeps answering the end.
    for (int i = 0; i < 2; ++i) {
      const auto again = reader->ReadFrame();
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_FALSE(*again);
    }
    reader->Close();
    reader->Close();  // a second close does nothing
  }
}

TEST_F(ReaderTest, ChoosesTheAudioStreamBehindAPictureStream) {
  const std::string path = Fixture("video-first.mkv");
  {
    // The picture really is stream 0.
    ffmpeg::CStr url = ffmpeg::ToCStr(path);
    ffmpeg::AVFormatContext fmt;
    ASSERT_TRUE(ffmpeg::AVFormatOpenInput(&fmt, url, ffmpeg::AVInputFormat(), nullptr));
    url.Free();
    EXPECT_EQ(fmt.Streams().Get(0).Codecpar().CodecType(), ffmpeg::AVMediaType::AVMEDIA_TYPE_VIDEO);
    ffmpeg::AVFormatCloseInput(&fmt);
  }
  auto opened = OpenAudioFile(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [reader, meta] = *opened;
  EXPECT_EQ(reader->DecoderContext().CodecId(), ffmpeg::AVCodecID::AV_CODEC_ID_MP3);
  EXPECT_EQ(meta.SampleRate, kRate);
  const Decoded d = decodeAll(*reader);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_NEAR(d.samples, kSamples, 2 * 1152);  // no gapless information in Matroska
}

TEST_F(ReaderTest, ContainerWithoutDurationGivesZero) {
  auto opened = OpenAudioFile(Fixture("nodur.mkv"));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [reader, meta] = *opened;
  EXPECT_EQ(meta.Duration, 0.0);
  EXPECT_EQ(decodeAll(*reader).samples, kSamples);
}

TEST_F(ReaderTest, OpenErrorsNameTheProblem) {
  const std::string missing = Fixture("missing.wav");
  const std::string video = Fixture("video.mkv");
  const std::string notMedia = Fixture("not-media.wav");
  const std::string empty = Fixture("empty.wav");
  // Named like a recording, the container is opened by its name alone.
  const std::string emptyFLAC = Fixture("empty.flac");
  const std::string emptyMP3 = Fixture("empty.mp3");
  const std::string picture = Fixture("picture.png");
  const std::string textAsMP3 = Fixture("notes.mp3");
  const std::string cutM4A = Fixture("cut.m4a");
  const std::string gsm = Fixture("gsm.wav");
  writeGsmWav(gsm);
  testutil::WriteFile(notMedia, "this is not a recording\n");
  testutil::WriteFile(empty, "");
  testutil::WriteFile(emptyFLAC, "");
  testutil::WriteFile(emptyMP3, "");
  testutil::WriteFile(textAsMP3, "Show notes: intro, interview, outro.\n");
  // An MP4 keeps its index at the end: cut off, the container is known but
  // cannot be read.
  ASSERT_TRUE(testutil::TruncateCopy(Fixture("tone.m4a"), cutM4A, 0.5));
  const struct {
    std::string path;
    std::string message;
    bool isAVError;
  } cases[] = {
      {missing, "failed to open input file: averror -2: No such file or directory", true},
      {video, "no audio stream found in file: " + video, false},
      {notMedia, "failed to open input file: no audio stream in the file", true},
      {textAsMP3, "failed to open input file: no audio stream in the file", true},
      {empty, "failed to open input file: the file is empty", true},
      {emptyFLAC, "failed to open input file: the file is empty", true},
      {emptyMP3, "failed to open input file: the file is empty", true},
      {picture, "no audio stream found in file: " + picture, false},
      {cutM4A, "failed to open input file: averror -1094995529: Invalid data found when processing input", true},
      // The identifier is the stream's own, read before the input is closed.
      {gsm,
       fmt::format("decoder not found for codec ID {} in file: {}",
                   static_cast<int>(ffmpeg::AVCodecID::AV_CODEC_ID_GSM_MS), gsm),
       false},
  };
  for (const auto& c : cases) {
    const auto opened = OpenAudioFile(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().Message(), c.message) << c.path;
    EXPECT_EQ(ffmpeg::AsAVError(opened.error(), nullptr), c.isAVError);
  }
}

TEST_F(ReaderTest, SeekLandsAtOrBeforeTheTarget) {
  for (const char* name : {"tone.wav", "tone.flac", "tone.mp3"}) {
    SCOPED_TRACE(name);
    auto opened = OpenAudioFile(Fixture(name));
    ASSERT_TRUE(opened);
    auto& [reader, meta] = *opened;
    ASSERT_TRUE(reader->ReadFrame().value_or(ffmpeg::AVFrame()));
    ASSERT_FALSE(reader->SeekTo(3'000'000));
    auto read = reader->ReadFrame();
    ASSERT_TRUE(read);
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    ASSERT_TRUE(frame);
    const ffmpeg::AVRational tb = reader->DecoderContext().PktTimebase();
    const double t = static_cast<double>(frame.Pts()) * static_cast<double>(tb.Num()) / static_cast<double>(tb.Den());
    EXPECT_GT(t, 2.5);
    EXPECT_LT(t, 3.1);

    // A seek also ends a completed drain.
    ASSERT_FALSE(decodeAll(*reader).err);
    ASSERT_FALSE(reader->SeekTo(7'000'000));
    const Decoded rest = decodeAll(*reader);
    EXPECT_GT(rest.samples, kRate / 2);
    EXPECT_LT(rest.samples, kRate * 2);
  }
}

// Counts the samples a time-based trim selects from the decoded frames, with
// the buffer source described as the callers describe it: by the decoder's
// packet time base.
int64_t trimmedSamples(Reader& reader, double start, double duration) {
  ffmpeg::AVCodecContext dec = reader.DecoderContext();
  ffmpeg::AVFilterGraph graph = ffmpeg::AVFilterGraphAlloc();
  const ffmpeg::AVRational tb = dec.PktTimebase();
  ffmpeg::CStr layout = ffmpeg::AllocCStr(64);
  ffmpeg::AVChannelLayoutDescribe(dec.ChLayout(), layout, 64);
  const std::string srcArgs =
      fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", tb.Num(), tb.Den(),
                  dec.SampleRate(), ffmpeg::AVGetSampleFmtName(dec.SampleFmt()).String(), layout.String());
  layout.Free();
  ffmpeg::CStr args = ffmpeg::ToCStr(srcArgs);
  ffmpeg::AVFilterContext src;
  ffmpeg::AVFilterContext sink;
  ffmpeg::AVFilterGraphCreateFilter(&src, ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffer")),
                                    ffmpeg::GlobalCStr("in"), args, nullptr, graph);
  args.Free();
  ffmpeg::AVFilterGraphCreateFilter(&sink, ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffersink")),
                                    ffmpeg::GlobalCStr("out"), ffmpeg::CStr(), nullptr, graph);
  ffmpeg::AVFilterInOut outputs = ffmpeg::AVFilterInoutAlloc();
  ffmpeg::AVFilterInOut inputs = ffmpeg::AVFilterInoutAlloc();
  // The pad lists own their names: they are freed with the lists.
  outputs.SetName(ffmpeg::AVStrdup(ffmpeg::GlobalCStr("in")));
  outputs.SetFilterCtx(src);
  outputs.SetPadIdx(0);
  inputs.SetName(ffmpeg::AVStrdup(ffmpeg::GlobalCStr("out")));
  inputs.SetFilterCtx(sink);
  inputs.SetPadIdx(0);
  ffmpeg::CStr text = ffmpeg::ToCStr(fmt::format("atrim=start={}:duration={}", start, duration));
  auto parsed = ffmpeg::AVFilterGraphParsePtr(graph, text, &inputs, &outputs, nullptr);
  text.Free();
  ffmpeg::AVFilterInoutFree(&inputs);
  ffmpeg::AVFilterInoutFree(&outputs);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  auto configured = ffmpeg::AVFilterGraphConfig(graph, nullptr);
  EXPECT_TRUE(configured) << configured.error().Message();

  int64_t samples = 0;
  ffmpeg::AVFrame out = ffmpeg::AVFrameAlloc();
  auto drainSink = [&] {
    while (ffmpeg::AVBuffersinkGetFrame(sink, out)) {
      samples += out.NbSamples();
      ffmpeg::AVFrameUnref(out);
    }
  };
  for (;;) {
    auto read = reader.ReadFrame();
    EXPECT_TRUE(read);
    const ffmpeg::AVFrame frame = read.value_or(ffmpeg::AVFrame());
    if (!frame) {
      break;
    }
    if (!ffmpeg::AVBuffersrcAddFrameFlags(src, frame, 0)) {
      break;  // the trim has ended
    }
    drainSink();
  }
  ffmpeg::AVBuffersrcAddFrameFlags(src, ffmpeg::AVFrame(), 0);
  drainSink();
  ffmpeg::AVFrameFree(&out);
  ffmpeg::AVFilterGraphFree(&graph);
  return samples;
}

TEST_F(ReaderTest, TimeTrimSelectsTheSameSpanFromEveryContainer) {
  const struct {
    const char* name;
    int64_t slack;  // samples
  } cases[] = {
      {"tone.wav", 0},
      {"tone.flac", 0},
      {"tone.mp3", 0},
      {"tone.m4a", 0},
      {"nodur.mkv", kRate / 1000},  // Matroska time stamps are whole milliseconds
  };
  for (const auto& c : cases) {
    auto opened = OpenAudioFile(Fixture(c.name));
    ASSERT_TRUE(opened) << c.name;
    auto& [reader, meta] = *opened;
    EXPECT_NEAR(trimmedSamples(*reader, 1.5, 5.0), 5 * kRate, c.slack) << c.name;
  }
}

// Samples per channel that the ffmpeg program decodes from path, which goes
// on past damaged packets: it writes them to a WAV file, read back here.
int64_t ffmpegDecodedSamples(const std::string& path, const fs::path& wav) {
  std::string errors;
  if (testutil::RunFFmpeg({"-i", path, "-c:a", "pcm_s16le", wav.string()}, &errors) != 0) {
    ADD_FAILURE() << "ffmpeg could not decode " << path << ": " << errors;
    return -1;
  }
  auto opened = OpenAudioFile(wav.string());
  if (!opened) {
    ADD_FAILURE() << opened.error().Message();
    return -1;
  }
  auto& [reader, meta] = *opened;
  return decodeAll(*reader).samples;
}

TEST_F(ReaderTest, DamagedPacketsAreSkippedAndTheRestDecodes) {
  // 20 s, so that one damaged spot stays under 1% of the packets.
  const std::string longTone = "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=44100:d=20";
  const std::string mp3 = Fixture("long.mp3");
  const std::string flac = Fixture("long.flac");
  MakeAudio(mp3, longTone, {"-c:a", "libmp3lame", "-b:a", "128k"});
  MakeAudio(flac, longTone, {"-c:a", "flac"});
  const std::string damagedMP3 = Fixture("damaged.mp3");
  const std::string cutFLAC = Fixture("cut.flac");
  ASSERT_TRUE(testutil::DamageCopy(mp3, damagedMP3, {0.5}, 400));
  ASSERT_TRUE(testutil::TruncateCopy(flac, cutFLAC, 0.6));

  const struct {
    std::string path;
    int64_t intactSamples;  // 0: not comparable (the file was cut short)
  } cases[] = {{damagedMP3, 20 * kRate}, {cutFLAC, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OpenAudioFile(c.path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const Decoded d = decodeAll(*reader);
    ASSERT_FALSE(d.err) << d.err.Message();
    const PacketCounts packets = reader->Packets();
    EXPECT_GE(packets.Skipped, 1);
    EXPECT_LE(packets.Skipped * 100, packets.Sent);
    // As much audio as FFmpeg's own program gets out of the file, and
    // silence where a skipped packet left a gap.
    const AudioCounts audio = reader->Audio();
    EXPECT_EQ(audio.Decoded, ffmpegDecodedSamples(c.path, c.path + ".wav"));
    EXPECT_EQ(d.samples, audio.Decoded + audio.Silence);
    if (c.intactSamples > 0) {
      // What is lost is about the skipped packets' share (1152 samples
      // each), and a frame of resynchronisation.
      EXPECT_GE(d.samples, c.intactSamples - 1152 * (packets.Skipped + 1));
    }
    // The end is reported again, as for an intact file.
    const auto again = reader->ReadFrame();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(*again);
  }
}

TEST_F(ReaderTest, MoreThanOnePercentDamagedEndsInAnError) {
  // One damaged spot in 8 s of MP3 already spoils more than 1% of its ~300
  // packets; five spoil several percent.
  const std::string damaged = Fixture("ruined.mp3");
  ASSERT_TRUE(testutil::DamageCopy(Fixture("tone.mp3"), damaged, {0.2, 0.35, 0.5, 0.65, 0.8}, 400));
  auto opened = OpenAudioFile(damaged);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [reader, meta] = *opened;
  const Decoded d = decodeAll(*reader);
  const PacketCounts packets = reader->Packets();
  EXPECT_GT(packets.Skipped * 100, packets.Sent);
  EXPECT_GT(d.samples, kSamples / 2);  // the audio up to the end was still handed out
  EXPECT_EQ(d.err.Message(), fmt::format("too many damaged packets in file: {} ({} of {} packets could not be decoded)",
                                         damaged, packets.Skipped, packets.Sent));
  EXPECT_TRUE(ffmpeg::Is(d.err, ffmpeg::AVErrorInvalidData));
}

// Concatenates files byte by byte, as a careless join of recordings does.
void concatenate(const std::vector<std::string>& parts, const std::string& to) {
  std::string bytes;
  for (const std::string& part : parts) {
    bytes += testutil::ReadFile(part);
  }
  testutil::WriteFile(to, bytes);
}

TEST_F(ReaderTest, PacketsTheDecoderFailsOnOrThatDecodeIntoAnotherShapeAreSkipped) {
  const std::string tone20 = "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=44100:d=20";
  // Damage at these places makes the AAC decoder answer "Operation not
  // permitted" as well as invalid data.
  const std::string m4a = Fixture("aac20.m4a");
  const std::string damagedM4A = Fixture("aac20-damaged.m4a");
  MakeAudio(m4a, tone20, {"-c:a", "aac", "-b:a", "128k"});
  ASSERT_TRUE(testutil::DamageCopy(m4a, damagedM4A, {0.38, 0.41, 0.8}, 400));
  // A tenth of a second of stereo AAC, or of 48 kHz MP3, in the middle of a
  // mono 44.1 kHz stream: frames no graph built for the stream can take.
  const std::string mono = Fixture("mono.aac");
  const std::string stereo = Fixture("stereo.aac");
  const std::string mixedAAC = Fixture("mixed.aac");
  MakeAudio(mono, "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=10", {"-c:a", "aac", "-f", "adts"});
  MakeAudio(stereo, "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=0.1", {"-c:a", "aac", "-f", "adts"});
  concatenate({mono, stereo, mono}, mixedAAC);
  const std::string mp3 = Fixture("plain.mp3");
  const std::string mp3At48 = Fixture("plain48.mp3");
  const std::string mixedMP3 = Fixture("mixed.mp3");
  const std::vector<std::string> bare = {"-c:a",        "libmp3lame", "-b:a",           "128k",
                                         "-write_xing", "0",          "-id3v2_version", "0"};
  MakeAudio(mp3, "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=10", bare);
  MakeAudio(mp3At48, "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=0.1", bare);
  concatenate({mp3, mp3At48, mp3}, mixedMP3);

  for (const std::string& path : {damagedM4A, mixedAAC, mixedMP3}) {
    SCOPED_TRACE(path);
    auto opened = OpenAudioFile(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const ffmpeg::AVCodecContext dec = reader->DecoderContext();
    const int64_t format = static_cast<int64_t>(dec.SampleFmt());
    int64_t samples = 0;
    ASSERT_NO_FATAL_FAILURE(readToEnd(*reader, [&](const ffmpeg::AVFrame frame) {
      // Every frame fits the graphs built for the decoder as it was opened.
      ASSERT_EQ(frame.SampleRate(), meta.SampleRate);
      ASSERT_EQ(frame.ChLayout().NbChannels(), meta.Channels);
      ASSERT_EQ(frame.Format(), format);
      samples += frame.NbSamples();
    }));
    const PacketCounts packets = reader->Packets();
    EXPECT_GE(packets.Skipped, 1);
    EXPECT_LE(packets.Skipped * 100, packets.Sent);
    EXPECT_GT(samples, 9 * meta.SampleRate);
  }
}

// The samples of channel 0 a frame holds, as floats (the decoders of these
// tests give float samples).
std::vector<float> floatSamples(ffmpeg::AVFrame frame) {
  const auto* p = reinterpret_cast<const float*>(frame.ExtendedData().Get(0));
  return std::vector<float>(p, p + frame.NbSamples());
}

TEST_F(ReaderTest, GapsInTheTimeStampsAreHandedOutAsSilenceSoTheRestStaysInTime) {
  // Ogg pages hold a second of Opus here; a damaged page fails its checksum
  // and the demuxer drops it with all its packets, leaving only a jump in
  // the time stamps.
  const std::string intact = Fixture("long.opus");
  MakeAudio(intact, "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=48000:d=20",
            {"-c:a", "opus", "-strict", "-2"});
  const std::string onePage = Fixture("one-page.opus");
  const std::string threeSpots = Fixture("three-spots.opus");
  ASSERT_TRUE(testutil::DamageCopy(intact, onePage, {0.5}, 64));
  ASSERT_TRUE(testutil::DamageCopy(intact, threeSpots, {0.3, 0.5, 0.7}, 64));
  const struct {
    std::string path;
    int64_t silence;       // samples
    int64_t firstMissing;  // samples handed out before the first gap
  } cases[] = {
      {onePage, 48000, 480840}, {threeSpots, 4 * 48000, 240840},  // the first spot lies across two pages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OpenAudioFile(c.path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    int64_t handedOut = 0;
    int64_t silentSince = -1;
    int64_t resumedAt = -1;
    int64_t resumedPts = 0;
    ASSERT_NO_FATAL_FAILURE(readToEnd(*reader, [&](const ffmpeg::AVFrame frame) {
      const std::vector<float> samples = floatSamples(frame);
      const bool silent = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0; });
      if (silent && silentSince < 0 && handedOut > 0) {
        silentSince = handedOut;
      } else if (!silent && silentSince >= 0 && resumedAt < 0) {
        resumedAt = handedOut;
        resumedPts = frame.Pts();
      }
      handedOut += frame.NbSamples();
    }));
    const AudioCounts audio = reader->Audio();
    EXPECT_EQ(audio.Silence, c.silence);
    EXPECT_EQ(audio.FirstMissing, c.firstMissing);
    EXPECT_EQ(audio.Short, 0);
    EXPECT_EQ(audio.Missing(), c.silence);
    // Everything the intact file holds is handed out, the silence included.
    EXPECT_EQ(handedOut, 20 * 48000);
    EXPECT_EQ(audio.Decoded + audio.Silence, handedOut);
    // The silence starts where the first gap does, and the audio after it
    // comes at the time its stamp gives.
    EXPECT_EQ(silentSince, c.firstMissing);
    ASSERT_GT(resumedAt, silentSince);
    EXPECT_EQ(resumedPts, resumedAt);  // the stream counts time in 1/48000 s
  }
}

TEST_F(ReaderTest, AForwardJumpTheNextStampTakesBackIsNoGap) {
  // Ogg Vorbis from libvorbis stamps the frame that spans a block-size
  // change ahead of its samples, and the next frame back where they end.
  // Made here in Matroska, which keeps the stamps it is given (in whole
  // milliseconds: frames of 20 ms, jumps of 10 ms and more): 5 s at
  // 48 kHz, the frame at 1 s the first one stamped off.
  constexpr int64_t kRate48 = 48000;
  constexpr int64_t kTotal = 5 * kRate48;
  const struct {
    std::string name;
    std::string shift;  // asetpts' shift of the stamps, in samples; N: samples before the frame
    int64_t silence;
    int64_t firstMissing;
    bool stampsInTime;  // whether every frame, silence too, comes at the time its stamp gives
  } cases[] = {
      {"jump and return", "480*eq(N,48000)", 0, -1, true},
      {"several jumps and returns", "480*eq(N,48000)+960*eq(N,96000)+480*eq(N,144000)", 0, -1, true},
      {"jump and stay", "4800*gte(N,48000)", 4800, 48000, true},
      {"jump partly taken back", "4800*eq(N,48000)+3840*gt(N,48000)", 3840, 48000, true},
      {"jump on the last frame", "4800*eq(N,239040)", 4800, 239040, true},
      // Stamps that fall behind leave no gap; the audio goes on where it was.
      {"backward jump alone", "-480*gte(N,48000)", 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fixture("stamps-" + std::to_string(&c - cases) + ".mka");
    MakeAudio(path, "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=5:n=960,asetpts='PTS+" + c.shift + "'",
              {"-c:a", "pcm_s16le", "-f", "matroska"});
    auto opened = OpenAudioFile(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const ffmpeg::AVRational tb = reader->DecoderContext().PktTimebase();
    ASSERT_EQ(tb.Num(), 1);
    ASSERT_EQ(tb.Den(), 1000);
    int64_t handedOut = 0;
    int64_t offStamps = 0;
    ASSERT_NO_FATAL_FAILURE(readToEnd(*reader, [&](const ffmpeg::AVFrame frame) {
      // Within the millisecond the container rounds to.
      if (std::abs(frame.Pts() * kRate48 - handedOut * 1000) >= kRate48) {
        ++offStamps;
      }
      handedOut += frame.NbSamples();
    }));
    const AudioCounts audio = reader->Audio();
    EXPECT_EQ(audio.Decoded, kTotal);
    EXPECT_EQ(audio.Silence, c.silence);
    EXPECT_EQ(audio.FirstMissing, c.firstMissing);
    EXPECT_EQ(audio.Short, 0);
    EXPECT_EQ(handedOut, kTotal + c.silence);
    if (c.stampsInTime) {
      EXPECT_EQ(offStamps, 0);
    }
  }
}

TEST_F(ReaderTest, AnEndBeforeTheStatedDurationIsMissingAudioAndLessThanHalfAnError) {
  const std::string tone20 = "aevalsrc=0.5*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=44100:d=20";
  const std::string flac = Fixture("stated.flac");
  const std::string mp3 = Fixture("stated.mp3");
  // Without a Xing header a VBR MP3's duration is a guess from its first
  // frame's bit rate, which says nothing about what is missing.
  const std::string guessed = Fixture("guessed.mp3");
  MakeAudio(flac, tone20, {"-c:a", "flac"});
  MakeAudio(mp3, tone20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  MakeAudio(guessed, tone20, {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0"});
  const struct {
    std::string from;
    double kept;  // share of the bytes
    std::string name;
    bool missing;  // whether audio short of the stated duration is counted
    bool fails;
  } cases[] = {
      {flac, 0.6, "cut60.flac", true, false},    {mp3, 0.7, "cut70.mp3", true, false},
      {mp3, 0.4, "cut40.mp3", true, true},       {mp3, 1, "whole.mp3", false, false},
      {guessed, 1, "guessed.mp3", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Fixture(c.name);
    if (c.kept < 1) {
      ASSERT_TRUE(testutil::TruncateCopy(c.from, path, c.kept));
    } else if (path != c.from) {
      fs::copy_file(c.from, path, fs::copy_options::overwrite_existing);
    }
    auto opened = OpenAudioFile(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const Decoded d = decodeAll(*reader);
    const AudioCounts audio = reader->Audio();
    EXPECT_EQ(audio.Decoded + audio.Silence, d.samples);
    if (!c.missing) {
      EXPECT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(audio.Missing(), 0);
      EXPECT_EQ(audio.FirstMissing, -1);
      continue;
    }
    // What the container states past the last frame is missing, from where
    // the audio ends.
    EXPECT_NEAR(audio.Short, 20 * kRate - d.samples, 1);
    EXPECT_GT(audio.Short, static_cast<int64_t>(0.2 * 20 * kRate));
    EXPECT_EQ(audio.FirstMissing, d.samples);
    if (!c.fails) {
      EXPECT_FALSE(d.err) << d.err.Message();
      continue;
    }
    EXPECT_EQ(d.err.Message(),
              fmt::format("too much audio missing in file: {} ({:.1f} s of the stated 20.0 s could not be decoded)",
                          path, static_cast<double>(audio.Short) / kRate));
    EXPECT_TRUE(ffmpeg::Is(d.err, ffmpeg::AVErrorInvalidData));
    // Read again from a seek, the end is no longer held against the stated
    // duration.
    ASSERT_FALSE(reader->SeekTo(1'000'000));
    const Decoded rest = decodeAll(*reader);
    EXPECT_FALSE(rest.err) << rest.err.Message();
    EXPECT_GT(rest.samples, 5 * kRate);
  }
}

TEST_F(ReaderTest, AHeaderWithoutSamplesEndsInAnError) {
  const std::string path = Fixture("header-only.wav");
  MakeAudio(path, "aevalsrc=0:s=44100:d=1", {"-t", "0", "-c:a", "pcm_s16le"});
  auto opened = OpenAudioFile(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [reader, meta] = *opened;
  const Decoded d = decodeAll(*reader);
  EXPECT_EQ(d.samples, 0);
  EXPECT_EQ(d.err.Message(), "no audio samples in file: " + path);
}

TEST(DurationSecondsTest, MapsTheNoValueStampToZero) {
  EXPECT_EQ(durationSeconds(std::numeric_limits<int64_t>::min()), 0.0);
  EXPECT_EQ(durationSeconds(2'500'000), 2.5);
  EXPECT_EQ(durationSeconds(0), 0.0);
}

}  // namespace
}  // namespace murmel::audio
