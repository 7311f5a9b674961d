/*
 * Runs Encoder and Output against the real library. makePicture and configureFor supply a frame
 * and matching settings; one test takes them through the whole sequence from opening the encoder
 * to the finished PNG and checks its signature. The others provoke failures and check the error
 * text, the code inside it, and that closing still works afterwards.
 */
#include "av/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "av/output.h"
#include "ffmpeg/enums.gen.h"
#include "testutil/testutil.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace av {
namespace {

using ffmpeg::AVCodecID;
using murmel::Error;

// A small RGB picture with a gradient in it.
ffmpeg::AVFrame makePicture(int width, int height) {
  // The frame has no owning wrapper here, so a test that calls this must end with AVFrameFree.
  ffmpeg::AVFrame frame = ffmpeg::AVFrameAlloc();
  frame.SetWidth(width);
  frame.SetHeight(height);
  frame.SetFormat(static_cast<int64_t>(ffmpeg::AVPixelFormat::AV_PIX_FMT_RGB24));
  // The library works out the buffer from width, height and format, so these have to be set first.
  // The 0 lets it choose the alignment.
  EXPECT_GE(av_frame_get_buffer(frame.RawPtr(), 0), 0);
  for (int y = 0; y < height; ++y) {
    // Rows are found by line size, not by width * 3, because alignment may pad them: 16 pixels
    // fill 48 bytes, but the next row can start later.
    uint8_t* row = frame.Data().Get(0) + (y * frame.Linesize().Get(0));
    for (int x = 0; x < width * 3; ++x) {
      // For the 16 by 8 picture the largest value is 47 + 7 = 54, so the cast to a byte loses
      // nothing.
      row[x] = static_cast<uint8_t>(x + y);
    }
  }
  frame.SetPts(0);
  return frame;
}

ConfigureFunc configureFor(ffmpeg::AVFrame frame) {
  // The picture is read when NewEncoder calls this, not when configureFor returns, so it must
  // still be alive then.
  return [frame](ffmpeg::AVCodecContext ctx) {
    ctx.SetWidth(frame.Width());
    ctx.SetHeight(frame.Height());
    ctx.SetPixFmt(static_cast<ffmpeg::AVPixelFormat>(frame.Format()));
    // AddStream later copies this 1/25 to the stream, which is what the check for a denominator of
    // 25 relies on.
    ctx.SetTimeBase(ffmpeg::AVMakeQ(1, 25));
  };
}

TEST(EncoderTest, MissingEncoderCarriesTheLibrarysCode) {
  // Needs a library built without an H.264 encoder; with one, the lookup would succeed and the
  // message would be a different one.
  const auto enc = NewEncoderByID(AVCodecID::AV_CODEC_ID_H264, nullptr);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "find encoder (codec 27): averror -1129203192: Encoder not found");
  // The code can still be found after the message has been wrapped, so callers need not parse
  // text.
  EXPECT_TRUE(ffmpeg::Is(enc.error(), ffmpeg::AVError{-1129203192}));
  EXPECT_EQ(NewEncoder(ffmpeg::AVCodec(), nullptr).error().Message(), "nil encoder codec");
}

TEST(EncoderTest, OpenFailureReleasesTheContext) {
  // A PNG encoder without a size or pixel format cannot open.
  const auto enc = NewEncoderByID(AVCodecID::AV_CODEC_ID_PNG, nullptr);
  ASSERT_FALSE(enc);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the library's code open.
  EXPECT_EQ(enc.error().Message().rfind("open encoder: averror ", 0), 0U) << enc.error().Message();
}

TEST(EncoderTest, WritesOnePictureThroughTheImageMuxer) {
  murmel::testutil::TempDir dir;
  const std::string path = dir.File("picture.png").string();
  ffmpeg::AVFrame picture = makePicture(16, 8);

  auto encoder = NewEncoderByID(AVCodecID::AV_CODEC_ID_PNG, configureFor(picture));
  ASSERT_TRUE(encoder) << encoder.error().Message();
  Encoder& enc = *encoder;
  auto output = CreateOutput(path);
  ASSERT_TRUE(output) << output.error().Message();
  Output& out = *output;
  // With this option the image muxer writes to the plain file name instead of expecting a number
  // pattern in it. It is set before the header, when the muxer reads its options.
  ASSERT_TRUE(ffmpeg::AVOptSet(out.Raw().PrivData(), ffmpeg::GlobalCStr("update"), ffmpeg::GlobalCStr("1"), 0));
  const auto added = out.AddStream(&enc);
  ASSERT_TRUE(added) << added.error().Message();
  const ffmpeg::AVStream stream = *added;
  // Checked before WriteHeader, because the muxer may change a stream's time base there.
  EXPECT_EQ(stream.TimeBase().Den(), 25);
  // An Error is true when it holds a failure, so success is ASSERT_FALSE here but ASSERT_TRUE for
  // the std::expected results above.
  ASSERT_FALSE(out.WriteHeader());
  EXPECT_FALSE(out.Raw().Pb());  // the image muxer opens its files itself

  int packets = 0;
  const PacketFunc write = [&](ffmpeg::AVPacket pkt) {
    ++packets;
    // The encoder knows nothing of the muxer's streams, so the packet has to be given its index
    // before it is written.
    pkt.SetStreamIndex(stream.Index());
    return out.WritePacket(pkt);
  };
  ASSERT_FALSE(enc.Encode(picture, write));
  ASSERT_FALSE(enc.Flush(write));
  // The count covers Encode and Flush together, so it does not matter which of them hands the
  // packet out.
  EXPECT_EQ(packets, 1);
  ASSERT_FALSE(out.WriteTrailer());
  EXPECT_FALSE(out.Close());
  EXPECT_FALSE(out.Close());
  EXPECT_FALSE(enc.Close());
  EXPECT_FALSE(enc.Close());
  ffmpeg::AVFrameFree(&picture);

  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8U);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(EncoderTest, FailingPacketCallbackStopsTheDrainWithItsOwnError) {
  ffmpeg::AVFrame picture = makePicture(8, 8);
  auto encoder = NewEncoderByID(AVCodecID::AV_CODEC_ID_PNG, configureFor(picture));
  ASSERT_TRUE(encoder);
  Encoder& enc = *encoder;
  const Error disk = Error::New("disk full");
  int calls = 0;
  const Error got = enc.Encode(picture, [&](ffmpeg::AVPacket pkt) {
    ++calls;
    EXPECT_GT(pkt.Size(), 0);
    return disk;
  });
  // The drain returns on the first error without asking the encoder for another packet.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.Is(disk));
  EXPECT_EQ(got.Message(), "disk full");  // not wrapped
  // Everything was handed out: a flush ends on the encoder's end of file.
  EXPECT_FALSE(enc.Flush([](ffmpeg::AVPacket) { return Error(); }));
  ffmpeg::AVFrameFree(&picture);
}

TEST(OutputTest, FailuresNameThePathAndCloseStaysSafe) {
  murmel::testutil::TempDir dir;
  const std::string unknown = dir.File("picture.no-such-format").string();
  EXPECT_EQ(CreateOutput(unknown).error().Message(),
            "alloc output context " + murmel::Quote(unknown) + ": averror -22: Invalid argument");

  // A FLAC file needs a file of its own; in a missing directory it cannot be opened.
  const std::string nowhere = dir.File("missing/dir/x.flac").string();
  auto enc = NewEncoderByID(AVCodecID::AV_CODEC_ID_FLAC, [](ffmpeg::AVCodecContext ctx) {
    ctx.SetSampleFmt(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16);
    ctx.SetSampleRate(44100);
    ffmpeg::AVChannelLayoutDefault(ctx.ChLayout(), 1);
    ctx.SetTimeBase(ffmpeg::AVMakeQ(1, 44100));
  });
  ASSERT_TRUE(enc) << enc.error().Message();
  auto output = CreateOutput(nowhere);
  ASSERT_TRUE(output);
  Output& out = *output;
  ASSERT_TRUE(out.AddStream(&*enc));
  EXPECT_EQ(out.AddStream(nullptr).error().Message(), "nil encoder");
  // This muxer leaves the file to its caller, so WriteHeader tries to open it and returns before
  // any header is written.
  EXPECT_EQ(out.WriteHeader().Message(),
            "open output IO " + murmel::Quote(nowhere) + ": averror -2: No such file or directory");
  // The failed open never set an I/O context, and Close still succeeds and frees the muxer.
  EXPECT_FALSE(out.Close());
  EXPECT_FALSE(out.Close());
  EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
}  // namespace av
