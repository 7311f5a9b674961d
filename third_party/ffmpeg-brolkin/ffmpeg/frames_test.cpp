#include "ffmpeg/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "ffmpeg/enums.gen.h"
#include "ffmpeg/owned.h"

namespace ffmpeg {
namespace {

// A planar float frame of n samples on two channels, sample i of channel c
// holding c * 1000 + i.
OwnedFrame rampFrame(int64_t n) {
  OwnedFrame f(AVFrameAlloc());
  f.get().SetFormat(static_cast<int64_t>(AVSampleFormat::AV_SAMPLE_FMT_FLTP));
  f.get().SetNbSamples(n);
  f.get().SetSampleRate(48000);
  AVChannelLayoutDefault(f.get().ChLayout(), 2);
  EXPECT_TRUE(AVFrameGetBuffer(f.get(), 0));
  for (size_t c = 0; c < 2; ++c) {
    auto* p = reinterpret_cast<float*>(f.get().ExtendedData().Get(c));
    for (int64_t i = 0; i < n; ++i) {
      p[i] = static_cast<float>((c * 1000) + i);
    }
  }
  return f;
}

TEST(OwnedTest, MovesReleasesAndFreesItsOneHandle) {
  OwnedFrame a(AVFrameAlloc());
  ASSERT_TRUE(a);
  const AVFrame raw = a.get();
  OwnedFrame b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from owner is empty
  EXPECT_EQ(b.get(), raw);

  OwnedFrame c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);

  AVFrame handedOn = c.release();
  EXPECT_FALSE(c);
  AVFrameFree(&handedOn);  // the caller owns it now

  OwnedFilterGraph graph(AVFilterGraphAlloc());
  graph.reset(AVFilterGraphAlloc());  // the first graph is freed here
  graph.reset();
  EXPECT_FALSE(graph);

  OwnedFilterInOut io;
  *io.slot() = AVFilterInoutAlloc();  // filled through its address, as the library does
  EXPECT_TRUE(io);
  // Everything left is freed by the owners; the leak checker watches.
}

TEST(FramesTest, ReferenceMoveAndCutCopyKeepSamplesAndProperties) {
  OwnedFrame src = rampFrame(100);
  src.get().SetPts(5000);

  OwnedFrame ref(AVFrameAlloc());
  ASSERT_TRUE(AVFrameRef(ref.get(), src.get()));
  EXPECT_EQ(ref.get().ExtendedData().Get(1), src.get().ExtendedData().Get(1));  // shared data
  EXPECT_EQ(ref.get().Pts(), 5000);

  OwnedFrame moved(AVFrameAlloc());
  AVFrameMoveRef(moved.get(), ref.get());
  EXPECT_EQ(ref.get().NbSamples(), 0);  // emptied
  EXPECT_EQ(moved.get().NbSamples(), 100);

  // A copy of samples 30..99, as a frame of its own.
  OwnedFrame cut(AVFrameAlloc());
  cut.get().SetFormat(src.get().Format());
  cut.get().SetNbSamples(70);
  ASSERT_TRUE(AVChannelLayoutCopy(cut.get().ChLayout(), src.get().ChLayout()));
  ASSERT_TRUE(AVFrameCopyProps(cut.get(), src.get()));
  ASSERT_TRUE(AVFrameGetBuffer(cut.get(), 0));
  AVSamplesCopy(cut.get().ExtendedData(), src.get().ExtendedData(), 0, 30, 70, 2, AVSampleFormat::AV_SAMPLE_FMT_FLTP);
  const auto* p = reinterpret_cast<const float*>(cut.get().ExtendedData().Get(1));
  EXPECT_EQ(p[0], 1030.0F);
  EXPECT_EQ(p[69], 1099.0F);
  EXPECT_EQ(cut.get().SampleRate(), 48000);
  EXPECT_EQ(AVChannelLayoutCompare(cut.get().ChLayout(), src.get().ChLayout()), 0);

  // A writable copy of a shared frame gets data of its own.
  OwnedFrame clone(AVFrameClone(src.get()));
  ASSERT_TRUE(AVFrameMakeWritable(clone.get()));
  EXPECT_NE(clone.get().ExtendedData().Get(0), src.get().ExtendedData().Get(0));
  EXPECT_EQ(std::memcmp(clone.get().ExtendedData().Get(0), src.get().ExtendedData().Get(0), 100 * sizeof(float)), 0);

  EXPECT_EQ(AVGetBytesPerSample(AVSampleFormat::AV_SAMPLE_FMT_S16), 2);
  EXPECT_TRUE(AVSampleFmtIsPlanar(AVSampleFormat::AV_SAMPLE_FMT_FLTP));
  EXPECT_FALSE(AVSampleFmtIsPlanar(AVSampleFormat::AV_SAMPLE_FMT_S16));
  EXPECT_EQ(AVDictCount(AVDictionary()), 0);
}

TEST(FramesTest, SilenceIsEachFormatsZeroWithinTheGivenSpan) {
  OwnedFrame f = rampFrame(100);
  AVSamplesSetSilence(f.get().ExtendedData(), 10, 20, 2, AVSampleFormat::AV_SAMPLE_FMT_FLTP);
  const auto* p = reinterpret_cast<const float*>(f.get().ExtendedData().Get(1));
  EXPECT_EQ(p[9], 1009.0F);
  EXPECT_EQ(p[10], 0.0F);
  EXPECT_EQ(p[29], 0.0F);
  EXPECT_EQ(p[30], 1030.0F);

  // Unsigned 8-bit samples are silent at their midpoint.
  OwnedFrame u8(AVFrameAlloc());
  u8.get().SetFormat(static_cast<int64_t>(AVSampleFormat::AV_SAMPLE_FMT_U8));
  u8.get().SetNbSamples(4);
  AVChannelLayoutDefault(u8.get().ChLayout(), 1);
  ASSERT_TRUE(AVFrameGetBuffer(u8.get(), 0));
  AVSamplesSetSilence(u8.get().ExtendedData(), 0, 4, 1, AVSampleFormat::AV_SAMPLE_FMT_U8);
  EXPECT_EQ(u8.get().ExtendedData().Get(0)[3], 0x80);
}

TEST(FramesTest, ReadsAFiltersOptionsAsConfigured) {
  OwnedFilterGraph graph(AVFilterGraphAlloc());
  AVFilterContext ctx;
  ASSERT_TRUE(AVFilterGraphCreateFilter(&ctx, AVFilterGetByName(GlobalCStr("anlmdn")), GlobalCStr("n"),
                                        GlobalCStr("p=0.0060:r=0.0020"), nullptr, graph.get()));
  const auto patch = AVOptGetInt(ctx.Priv(), GlobalCStr("patch"), 0);
  ASSERT_TRUE(patch);
  EXPECT_EQ(*patch, 6000);  // microseconds
  const auto viaChildren = AVOptGetInt(ctx.RawPtr(), GlobalCStr("research"), AVOptSearchChildren);
  EXPECT_EQ(viaChildren.value_or(0), 2000);
  const auto smooth = AVOptGetDouble(ctx.Priv(), GlobalCStr("smooth"), 0);
  EXPECT_EQ(smooth.value_or(0), 11.0);  // the default
  EXPECT_FALSE(AVOptGetInt(ctx.Priv(), GlobalCStr("no_such_option"), 0));
}

}  // namespace
}  // namespace ffmpeg
