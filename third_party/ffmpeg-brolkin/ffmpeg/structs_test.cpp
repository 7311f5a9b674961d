/*
 * Checks the generated structure accessors against the C fields they stand for, mostly by writing
 * on one side and reading on the other through RawPtr. The concepts and static_asserts settle at
 * compile time which setters exist, so an unwanted setter breaks the build rather than a test. The
 * runtime tests cover integer widths, copies against views, array and pointer fields, and
 * enumeration values.
 */
#include "ffmpeg/structs.gen.h"

#include <gtest/gtest.h>

#include <limits>

#include "ffmpeg/functions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ffmpeg {
namespace {

// Views of structures and arrays held by value have no setters.
template <typename H>
concept HasSetChLayout = requires(H h, AVChannelLayout v) {
  h.SetChLayout(v);
};
template <typename H>
concept HasSetData = requires(H h, Array<uint8_t*> v) {
  h.SetData(v);
};
template <typename H>
concept HasSetLinesize = requires(H h, Array<int64_t> v) {
  h.SetLinesize(v);
};
template <typename H>
concept HasSetBuf = requires(H h, Array<AVBufferRef> v) {
  h.SetBuf(v);
};
template <typename H>
concept HasSetError = requires(H h, Array<uint64_t> v) {
  h.SetError(v);
};
template <typename H>
concept HasSetInterruptCallback = requires(H h, AVIOInterruptCB v) {
  h.SetInterruptCallback(v);
};
template <typename H>
concept HasSetAttachedPic = requires(H h, AVPacket v) {
  h.SetAttachedPic(v);
};
template <typename H>
concept HasSetSampleRate = requires(H h) {
  h.SetSampleRate(int64_t{0});
};

static_assert(!HasSetChLayout<AVCodecContext> && !HasSetChLayout<AVCodecParameters> && !HasSetChLayout<AVFrame>);
static_assert(!HasSetData<AVFrame> && !HasSetLinesize<AVFrame> && !HasSetBuf<AVFrame>);
static_assert(!HasSetError<AVCodecContext> && !HasSetInterruptCallback<AVFormatContext>);
static_assert(!HasSetAttachedPic<AVStream>);
// Shows that the same kind of concept does hold for a plain field, so the negative checks above
// are not true merely because no setter is ever found.
static_assert(HasSetSampleRate<AVCodecContext> && HasSetSampleRate<AVFrame>);

TEST(AccessorsTest, IntegerWidthsFollowTheDeclaredType) {
  // An absent codec passes NULL, which gives a context with generic defaults, enough for field
  // access.
  AVCodecContext ctx = AVCodecAllocContext3(AVCodec());
  ASSERT_TRUE(ctx);
  ctx.RawPtr()->sample_rate = -1;
  EXPECT_EQ(ctx.SampleRate(), -1);  // int: sign-extended
  ctx.SetSampleRate((int64_t{1} << 32) + 44100);
  EXPECT_EQ(ctx.RawPtr()->sample_rate, 44100);  // low 32 bits stored
  // The largest value tells the two widenings apart: sign extension would turn it into -1.
  ctx.RawPtr()->codec_tag = std::numeric_limits<unsigned int>::max();
  EXPECT_EQ(ctx.CodecTag(), uint64_t{4294967295});  // unsigned int: zero-extended
  ctx.SetFlags(0x400000);
  EXPECT_EQ(ctx.Flags(), 0x400000);
  AVCodecFreeContext(&ctx);

  AVFormatContext fmt(avformat_alloc_context());
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt.NbStreams(), 0U);
  EXPECT_FALSE(fmt.Streams());  // NULL stream list: absent view
  EXPECT_FALSE(fmt.Pb());       // no byte I/O yet
  fmt.SetPb(AVIOContext());
  EXPECT_EQ(fmt.RawPtr()->pb, nullptr);
  // Freed by raw pointer, so fmt keeps the old address and must not be used afterwards.
  avformat_free_context(fmt.RawPtr());
}

TEST(AccessorsTest, RationalsAreCopiesAndEmbeddedStructuresAreViews) {
  AVCodecContext ctx = AVCodecAllocContext3(AVCodec());
  ctx.SetTimeBase(AVMakeQ(1, 25));
  AVRational tb = ctx.TimeBase();
  tb.SetDen(50);
  EXPECT_EQ(ctx.TimeBase().Den(), 25);  // changing the copy leaves the field
  ctx.SetTimeBase(tb);
  EXPECT_EQ(ctx.TimeBase().Den(), 50);

  // The view points into ctx, so it is valid only until the context is freed below.
  AVChannelLayout layout = ctx.ChLayout();
  EXPECT_EQ(layout.RawPtr(), &ctx.RawPtr()->ch_layout);
  AVChannelLayoutDefault(layout, 2);
  EXPECT_EQ(ctx.ChLayout().NbChannels(), 2);
  layout.SetNbChannels(1);  // writes through to the owner
  EXPECT_EQ(ctx.RawPtr()->ch_layout.nb_channels, 1);
  AVCodecFreeContext(&ctx);
}

TEST(AccessorsTest, FrameViewsAndPointerFields) {
  AVFrame frame = AVFrameAlloc();
  EXPECT_TRUE(frame.Data());  // embedded array: always a view
  EXPECT_TRUE(frame.Linesize());
  EXPECT_FALSE(frame.Metadata());  // no filter attached any
  // Format, sample count and channel layout must all be set before av_frame_get_buffer, which
  // sizes the buffer from them. Format 1 is interleaved 16-bit, so 1024 samples of 10 channels
  // need at least 1024 * 10 * 2 = 20480 bytes in one plane.
  frame.SetFormat(1);
  frame.SetNbSamples(1024);
  AVChannelLayoutDefault(frame.ChLayout(), 10);
  ASSERT_GE(av_frame_get_buffer(frame.RawPtr(), 0), 0);
  EXPECT_TRUE(frame.ExtendedData());
  EXPECT_EQ(frame.Data().Get(0), frame.RawPtr()->data[0]);
  // Ten interleaved channels keep one plane; ExtendedData reaches it too.
  EXPECT_EQ(frame.ExtendedData().Get(0), frame.Data().Get(0));
  EXPECT_EQ(frame.Linesize().Get(0), frame.RawPtr()->linesize[0]);
  AVFrameFree(&frame);
}

TEST(AccessorsTest, EnumerationsKeepTheLibrarysValues) {
  // The numbers are spelled out so that a generated value that drifts from them fails here.
  EXPECT_EQ(static_cast<int32_t>(AVMediaType::AVMEDIA_TYPE_AUDIO), 1);
  EXPECT_EQ(static_cast<int32_t>(AVMediaType::AVMEDIA_TYPE_UNKNOWN), -1);
  EXPECT_EQ(static_cast<uint32_t>(AVCodecID::AV_CODEC_ID_FLAC), 86028U);
  EXPECT_EQ(static_cast<uint32_t>(AVCodecID::AV_CODEC_ID_PNG), 61U);
  EXPECT_EQ(static_cast<int32_t>(AVSampleFormat::AV_SAMPLE_FMT_S16), 1);
  const AVCodec flac = AVCodecFindEncoder(AVCodecID::AV_CODEC_ID_FLAC);
  ASSERT_TRUE(flac);
  EXPECT_EQ(flac.Id(), AVCodecID::AV_CODEC_ID_FLAC);
  EXPECT_EQ(flac.Name().String(), "flac");
  EXPECT_EQ(flac.Type(), AVMediaType::AVMEDIA_TYPE_AUDIO);
  // The list belongs to the library's static codec description, so nothing is freed.
  const Array<AVSampleFormat> fmts = flac.SampleFmts();
  ASSERT_TRUE(fmts);
  EXPECT_EQ(fmts.Get(0), AVSampleFormat::AV_SAMPLE_FMT_S16);
}

}  // namespace
}  // namespace ffmpeg
