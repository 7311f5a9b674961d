/*
 * Runs the wrappers against the real library and checks the handle and error conventions: a
 * variable goes absent after a free, a failed open or a failed filter creation, and a failure
 * arrives as an AVError code. Handles own nothing, so the tests free what they allocate, packets
 * through their variable and filters through their graph. Strings made with ToCStr are freed by
 * hand once the call returns.
 */
#include "ffmpeg/functions.h"

#include <gtest/gtest.h>

#include <vector>

#include "ffmpeg/enums.gen.h"
#include "testutil/testutil.h"

namespace ffmpeg {
namespace {

TEST(FunctionsTest, FreesThroughTheVariableLeaveItAbsent) {
  AVFrame frame = AVFrameAlloc();
  ASSERT_TRUE(frame);
  // A handle is just an address, so this copy dangles after the free; it is tested for presence
  // and never dereferenced.
  const AVFrame copy = frame;
  AVFrameFree(&frame);
  EXPECT_FALSE(frame);
  EXPECT_TRUE(copy);    // other copies keep the old address
  AVFrameFree(&frame);  // a second free passes NULL
  AVFrameFree(nullptr);

  AVPacket pkt = AVPacketAlloc();
  AVPacketFree(&pkt);
  EXPECT_FALSE(pkt);
  AVPacketFree(&pkt);

  AVFilterGraph graph = AVFilterGraphAlloc();
  AVFilterGraphFree(&graph);
  EXPECT_FALSE(graph);
  AVFilterGraphFree(&graph);

  AVFilterInOut io = AVFilterInoutAlloc();
  AVFilterInoutFree(&io);
  EXPECT_FALSE(io);
}

TEST(FunctionsTest, OpeningAMissingFileLeavesTheContextAbsent) {
  murmel::testutil::TempDir dir;
  CStr url = ToCStr(dir.File("missing.wav").string());
  AVFormatContext ctx;
  const IntErr r = AVFormatOpenInput(&ctx, url, AVInputFormat(), nullptr);
  url.Free();
  EXPECT_FALSE(ctx);
  ASSERT_FALSE(r);
  AVError code;
  ASSERT_TRUE(AsAVError(r.error(), &code));
  EXPECT_EQ(code.Code, -2);
  EXPECT_TRUE(Is(r.error(), AVError{-2}));
}

TEST(FunctionsTest, ReadingPastTheEndReturnsEndOfFileTwice) {
  murmel::testutil::TempDir dir;
  const auto path = dir.File("short.wav");
  ASSERT_TRUE(murmel::testutil::MakeAudio(path, "anullsrc=r=8000:cl=mono,atrim=end_sample=800"));
  CStr url = ToCStr(path.string());
  AVFormatContext ctx;
  ASSERT_TRUE(AVFormatOpenInput(&ctx, url, AVInputFormat(), nullptr));
  url.Free();
  AVPacket pkt = AVPacketAlloc();
  IntErr r;
  int packets = 0;
  // A successful av_read_frame returns 0, so IntErr must test true for a zero value. Each packet
  // is unreferenced before pkt is reused, or its data would leak.
  while ((r = AVReadFrame(ctx, pkt))) {
    ++packets;
    AVPacketUnref(pkt);
  }
  EXPECT_GT(packets, 0);
  ASSERT_FALSE(r);
  AVError code;
  ASSERT_TRUE(AsAVError(r.error(), &code));
  EXPECT_EQ(code.Code, AVErrorEOF.Code);
  EXPECT_TRUE(Is(r.error(), AVErrorEOF));
  AVPacketFree(&pkt);
  AVFormatCloseInput(&ctx);
  EXPECT_FALSE(ctx);
  AVFormatCloseInput(&ctx);
}

TEST(FunctionsTest, CreateFilterFailureLeavesTheInstanceAbsent) {
  AVFilterGraph graph = AVFilterGraphAlloc();
  AVFilterContext filt;
  CStr args = ToCStr("no_such_option=1");
  // The library frees the instance when its options are rejected, so filt must not keep that
  // address.
  const IntErr r =
      AVFilterGraphCreateFilter(&filt, AVFilterGetByName(GlobalCStr("volume")), GlobalCStr("v"), args, nullptr, graph);
  args.Free();
  EXPECT_FALSE(r);
  EXPECT_FALSE(filt);
  AVFilterGraphFree(&graph);
}

TEST(FunctionsTest, LookupsOfMissingThingsGiveAbsentHandles) {
  // Holds only while the linked FFmpeg is built without an H.264 encoder.
  EXPECT_FALSE(AVCodecFindEncoder(AVCodecID::AV_CODEC_ID_H264));
  EXPECT_TRUE(AVCodecFindEncoder(AVCodecID::AV_CODEC_ID_FLAC));
  EXPECT_TRUE(AVCodecFindDecoder(AVCodecID::AV_CODEC_ID_MP3));
  EXPECT_FALSE(AVFilterGetByName(GlobalCStr("no-such-filter")));
  EXPECT_FALSE(AVGetSampleFmtName(static_cast<AVSampleFormat>(1000)));
  EXPECT_EQ(AVGetSampleFmtName(AVSampleFormat::AV_SAMPLE_FMT_S16).String(), "s16");
  EXPECT_FALSE(AVDictGet(AVDictionary(), GlobalCStr("lavfi.r128.M"), AVDictionaryEntry(), 0));
}

TEST(FunctionsTest, ListOptionTakesAnEmptyOrAFullList) {
  AVFilterGraph graph = AVFilterGraphAlloc();
  // Allocated but not initialised, so that options can be set before AVFilterInitStr.
  AVFilterContext sink = AVFilterGraphAllocFilter(graph, AVFilterGetByName(GlobalCStr("buffersink")), GlobalCStr("s"));
  ASSERT_TRUE(sink);
  const std::vector<AVPixelFormat> none;
  EXPECT_TRUE(AVOptSetSlice<AVPixelFormat>(sink.RawPtr(), GlobalCStr("pix_fmts"), none, 1 /* children */));
  const std::vector<AVPixelFormat> rgb = {AVPixelFormat::AV_PIX_FMT_RGB24};
  // Replaces the empty list with one 4-byte element, so the size passed is 4.
  EXPECT_TRUE(AVOptSetSlice<AVPixelFormat>(sink.RawPtr(), GlobalCStr("pix_fmts"), rgb, 1));
  EXPECT_TRUE(AVFilterInitStr(sink, CStr()));
  AVFilterGraphFree(&graph);
}

TEST(FunctionsTest, RationalHelpers) {
  const AVRational q = AVMakeQ(1, 44100);
  EXPECT_EQ(q.Num(), 1);
  EXPECT_EQ(q.Den(), 44100);
  // 44100 ticks of 1/44100 s make one second, which is 1000 ticks of 1/1000 s.
  EXPECT_EQ(AVRescaleQ(44100, q, AVMakeQ(1, 1000)), 1000);
}

}  // namespace
}  // namespace ffmpeg
