/*
 * Checks the measuring code along its whole path: generated tones run through FFmpeg filter
 * chains, accumulators gather what the filters attach to the frames, and the results are compared
 * with levels that follow from the tones' formulas. The tests on the fixture share one set of
 * audio files and one helper that runs a chain. The others build frames, dictionaries or
 * accumulator states in memory, which lets them reach edge cases directly. Where astats levels are
 * checked in dB, the full scale has to be in the accumulator before the first frame arrives,
 * because the accumulator holds values that are already converted.
 */
#include "processor/measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "processor/frame_processor.h"
#include "testutil/testutil.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace murmel::processor {
namespace {

using testutil::MakeAudio;

// The audio files are made once for the whole suite and only read by the tests, so the tests do
// not depend on their order.
class MeasurementsTest : public ::testing::Test {
 protected:
  // Amplitudes are chosen to give round levels: 0.99997 * 32768 is just over 32767, the largest
  // 16-bit sample, and 0.0707946 is 10^(-23/20). The commas inside the if() expression are escaped
  // because a bare comma would end the filter in the graph syntax.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    // A full-scale 1 kHz sine in 16-bit samples.
    MakeAudio(dir_->File("sine-full.wav"), "aevalsrc=0.99997*sin(2*PI*1000*t):s=44100:d=3", {"-c:a", "pcm_s16le"});
    // -23 dBFS on both channels of a stereo pair reads -23 LUFS.
    MakeAudio(dir_->File("sine-23-stereo.wav"),
              "aevalsrc=0.0707946*sin(2*PI*1000*t)|0.0707946*sin(2*PI*1000*t):s=48000:d=10", {"-c:a", "pcm_f32le"});
    MakeAudio(dir_->File("silence.wav"), "anullsrc=r=44100:cl=mono,atrim=duration=2", {"-c:a", "pcm_s16le"});
    // +2 dB over full scale, kept in a float file.
    MakeAudio(dir_->File("over.wav"), "aevalsrc=1.2589*sin(2*PI*440*t):s=44100:d=1", {"-c:a", "pcm_f32le"});
    // One loud second, then three quiet ones.
    MakeAudio(dir_->File("loud-then-quiet.wav"), "aevalsrc=if(lt(t\\,1)\\,0.9\\,0.01)*sin(2*PI*440*t):s=44100:d=4",
              {"-c:a", "pcm_f32le"});
  }
  // Drops the directory while the suite ends instead of leaving it to the destruction of static
  // objects.
  static void TearDownTestSuite() { dir_.reset(); }

  // Runs a chain over a fixture and hands every filtered frame to fn; fn also
  // gets the graph once it is set up.
  static void measure(const std::string& name, const std::string& chain, const std::function<void(ffmpeg::AVFrame)>& fn,
                      const std::function<void(ffmpeg::AVFilterGraph)>& onGraph = nullptr) {
    // A failed ASSERT in this helper returns from the helper alone. The calling test goes on with
    // accumulators that received no frames, so its own checks fail as well.
    auto opened = audio::OpenAudioFile(dir_->File(name).string());
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    const std::expected<FilterGraphSetup, Error> g = setupFilterGraph(reader->DecoderContext(), chain);
    ASSERT_TRUE(g) << g.error().Message();
    // Runs before the first frame is pumped: callers set astatsScale here, and a level read
    // earlier would be converted with the default scale of 1.
    if (onGraph) {
      onGraph(g->graph.get());
    }
    // Of the two frames the callback is given, the second is the filtered one that carries the
    // metadata. Returning an empty Error lets the run go on; an Error tests true when it holds a
    // failure.
    const Error run = runFilterGraph(std::stop_token(), *reader, g->source, g->sink,
                                     {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame f) {
                                       fn(f);
                                       return Error();
                                     }});
    EXPECT_FALSE(run) << run.Message();
  }

  static std::unique_ptr<testutil::TempDir> dir_;
};

// Empty until SetUpTestSuite fills it, so measure() works only inside tests of this fixture.
std::unique_ptr<testutil::TempDir> MeasurementsTest::dir_;

// The readers depend on these options: metadata=1 makes the filters attach their values to the
// frames, measure_perchannel=all yields the "lavfi.astats.1." keys, and without peak=sample+true
// ebur128 would report no peaks.
const std::string kOutputAnalysis =
    "astats=metadata=1:measure_perchannel=all,aspectralstats=win_size=2048:win_func=hann:measure=all,"
    "ebur128=metadata=1:peak=sample+true";

// A sine with its peak at -23 dBFS has a mean square of -26.01 dB. Two such channels add up to
// 3.01 dB more, which gives -23 LUFS; the same tone on one channel would read about -26.
TEST_F(MeasurementsTest, StereoSineAtMinus23ReadsMinus23Lufs) {
  outputMetadataAccumulators acc;
  measure(
      "sine-23-stereo.wav", kOutputAnalysis, [&](ffmpeg::AVFrame f) { extractOutputFrameMetadata(f.Metadata(), acc); },
      [&](ffmpeg::AVFilterGraph g) { acc.astatsScale = astatsFullScale(g); });
  const auto m = finalizeOutputMeasurements(&acc);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->Loudness.OutputI, -23.0, 0.1);
  EXPECT_NEAR(m->Loudness.OutputThresh, m->Loudness.OutputI - 10, 1e-9);  // no threshold key: I - 10
  EXPECT_NEAR(m->Loudness.OutputTP, -23.0, 0.2);
  EXPECT_NEAR(m->Dynamics.PeakLevel, -23.0, 0.05);
  EXPECT_NEAR(m->Dynamics.MaxLevel, -23.0, 0.05);          // float samples: full scale 1
  EXPECT_NEAR(m->Dynamics.CrestFactor, 3.01, 0.05);        // a sine's crest factor, in dB
  EXPECT_NEAR(m->Dynamics.NumberOfSamples, 480000, 1024);  // the whole-stream count, up to the last frame
  EXPECT_TRUE(m->Spectral.Found);
  // One bin of a 2048-point window at 48 kHz is 23.4 Hz wide, so the tolerance allows about two
  // bins.
  EXPECT_NEAR(m->Spectral.Centroid, 1000, 50);
}

// Covers the conversion for 16-bit input: the peak sample 32767 over 32768 is -0.0003 dBFS. Taken
// on a scale of 1 it would read about +90 dB.
TEST_F(MeasurementsTest, IntegerSamplesConvertByTheirOwnFullScale) {
  outputMetadataAccumulators acc;
  // astats takes the 16-bit samples as they come; its levels are then in that scale.
  measure(
      "sine-full.wav", "astats=metadata=1:measure_perchannel=all",
      [&](ffmpeg::AVFrame f) { extractOutputFrameMetadata(f.Metadata(), acc); },
      [&](ffmpeg::AVFilterGraph g) { acc.astatsScale = astatsFullScale(g); });
  EXPECT_EQ(acc.astatsScale, 32768);
  const auto m = finalizeOutputMeasurements(&acc);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->Dynamics.MaxLevel, 0, 0.01);
  // The lowest sample is negative, but its level is taken from the magnitude, so it reads 0 dBFS
  // like the highest one.
  EXPECT_NEAR(m->Dynamics.MinLevel, 0, 0.01);
  EXPECT_NEAR(m->Dynamics.PeakLevel, 0, 0.01);
  EXPECT_NEAR(m->Dynamics.RMSLevel, -3.01, 0.02);
  EXPECT_EQ(m->Loudness.OutputI, 0);  // astats only: no loudness, still measurements
  EXPECT_EQ(m->Loudness.OutputThresh, 0);
}

TEST_F(MeasurementsTest, FullScaleSineThroughTheAnalysisFilters) {
  metadataAccumulators acc;
  measure(
      "sine-full.wav", "aformat=channel_layouts=mono," + kOutputAnalysis,
      [&](ffmpeg::AVFrame f) {
        // The spectral and loudness values are extracted once and handed in, as
        // extractFrameMetadata takes them ready-made beside the dictionary from which it reads the
        // astats values.
        const ffmpeg::AVDictionary dict = f.Metadata();
        extractFrameMetadata(dict, acc, extractSpectralMetrics(dict), extractFrameLoudnessMetrics(dict));
      },
      [&](ffmpeg::AVFilterGraph g) { acc.astatsScale = astatsFullScale(g); });
  EXPECT_EQ(acc.astatsScale, 32768);  // astats runs on the 16-bit input here
  ASSERT_TRUE(acc.ebur128Found);
  ASSERT_TRUE(acc.astatsFound);
  // On a single channel the loudness equals the mean square of the sine: half of full-scale power,
  // or -3.01 dB.
  EXPECT_NEAR(acc.ebur128InputI, -3.01, 0.1);  // a full-scale sine on one channel
  EXPECT_NEAR(acc.ebur128InputSP, 0, 0.05);
  EXPECT_NEAR(acc.ebur128InputTP, 0, 0.1);
  EXPECT_NEAR(acc.astatsPeakLevel, 0, 0.01);
  // Peak over RMS is the square root of 2, or 3.01 dB. The crest factor is divided by the full
  // scale too; without that it would come out 20*log10(32768) = 90.3 dB higher.
  EXPECT_NEAR(acc.astatsCrestFactor, 3.01, 0.02);
  const SpectralMetrics spectral = acc.finalizeSpectral();
  EXPECT_TRUE(spectral.Found);
  EXPECT_NEAR(spectral.Centroid, 1000, 50);
}

// 1.2589 is 10^(2/20), so the peak has to read +2 dBFS. The aformat step keeps float samples in
// front of astats, as integer samples would clip the over to 0 dBFS.
TEST_F(MeasurementsTest, OversOnFloatStreamsReadAboveFullScale) {
  outputMetadataAccumulators acc;
  measure(
      "over.wav", "aformat=sample_fmts=flt,astats=metadata=1:measure_perchannel=all",
      [&](ffmpeg::AVFrame f) { extractOutputFrameMetadata(f.Metadata(), acc); },
      [&](ffmpeg::AVFilterGraph g) { acc.astatsScale = astatsFullScale(g); });
  EXPECT_EQ(acc.astatsScale, 1);
  EXPECT_NEAR(acc.astatsMaxLevel, 2.0, 0.05);
}

// Silence has to give the floor of -120 and not minus infinity or 0, which would read as full
// scale. The filtered frame also stands in for the decoded one, so one callback feeds both halves
// of the interval.
TEST_F(MeasurementsTest, SilenceReadsTheNoValueLevels) {
  metadataAccumulators acc;
  intervalAccumulator interval;
  TruePeakMeter meter;
  measure("silence.wav", "aformat=channel_layouts=mono," + kOutputAnalysis, [&](ffmpeg::AVFrame f) {
    const ffmpeg::AVDictionary dict = f.Metadata();
    const SpectralMetrics spectral = extractSpectralMetrics(dict);
    const FrameLoudnessMetrics loudness = extractFrameLoudnessMetrics(dict);
    extractFrameMetadata(dict, acc, spectral, loudness);
    interval.addFrameRMSAndPeak(f);
    interval.add(extractIntervalFrameMetrics(spectral, loudness, meter.Process(f)));
  });
  EXPECT_TRUE(acc.ebur128Found);
  // ebur128 reports about -70 LUFS for silence, a value of its own, so the -120 floor does not
  // show up here.
  EXPECT_LT(acc.ebur128InputI, -69);
  EXPECT_EQ(acc.ebur128InputTP, -120);  // linear 0 is no value
  const IntervalSample s = interval.finalize(Nanoseconds(0));
  EXPECT_EQ(s.RMSLevel, -120);
  EXPECT_EQ(s.PeakLevel, -120);
  EXPECT_EQ(s.TruePeak, -120);
  EXPECT_EQ(s.SamplePeak, -120);
}

TEST_F(MeasurementsTest, QuietIntervalAfterALoudOneHasItsOwnPeak) {
  // Intervals cut by filtered frames' arrival; each gets the peak of the samples it analysed.
  std::vector<IntervalSample> intervals;
  // Only the interval is reset at each cut. The meter lives on, as its interpolation history has
  // to span the boundary between two frames.
  intervalAccumulator open;
  TruePeakMeter meter;
  double runningTruePeak = 0;
  int64_t samples = 0;
  measure("loud-then-quiet.wav", "aformat=channel_layouts=mono," + kOutputAnalysis, [&](ffmpeg::AVFrame f) {
    const ffmpeg::AVDictionary dict = f.Metadata();
    const FrameLoudnessMetrics loudness = extractFrameLoudnessMetrics(dict);
    // The reading is kept as it comes, without taking a maximum, so that the last check shows
    // ebur128's own value holding the peak of the loud second.
    if (loudness.truePeak) {
      runningTruePeak = *loudness.truePeak;
    }
    open.add(extractIntervalFrameMetrics(extractSpectralMetrics(dict), loudness, meter.Process(f)));
    samples += f.NbSamples();
    // Cuts after at least 22050 samples, about half a second. Samples left after the last cut are
    // not pushed, so intervals.back() is a full interval from the quiet part.
    if (samples >= 44100 / 2) {
      intervals.push_back(open.finalize(Nanoseconds(0)));
      open.reset();
      samples = 0;
    }
  });
  ASSERT_GE(intervals.size(), 6U);
  // 0.9 is -0.92 dBFS and the quiet 0.01 is -40 dBFS. A peak carried over from the loud second
  // would miss the later checks by 39 dB.
  EXPECT_NEAR(intervals[0].TruePeak, 20 * std::log10(0.9), 0.3);
  EXPECT_NEAR(intervals[0].SamplePeak, 20 * std::log10(0.9), 0.3);
  EXPECT_NEAR(intervals.back().TruePeak, -40, 0.3);  // not the loud start's peak
  EXPECT_NEAR(intervals.back().SamplePeak, -40, 0.3);
  EXPECT_NEAR(20 * std::log10(runningTruePeak), 20 * std::log10(0.9), 0.3);  // ebur128's never falls
}

TEST(TruePeakMeterTest, FindsPeaksBetweenSamples) {
  // A quarter-rate sine at 45 degrees: every sample is at 0.707 of the real peak.
  ffmpeg::AVFrame frame = ffmpeg::AVFrameAlloc();
  // Format, sample count and channel layout have to be set before av_frame_get_buffer, which sizes
  // the planes from them.
  frame.SetFormat(static_cast<int64_t>(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_DBL));
  frame.SetNbSamples(4096);
  ffmpeg::AVChannelLayoutDefault(frame.ChLayout(), 1);
  ASSERT_GE(av_frame_get_buffer(frame.RawPtr(), 0), 0);
  auto* x = reinterpret_cast<double*>(frame.Data().Get(0));
  for (int i = 0; i < 4096; ++i) {
    // Four samples per period, at 45, 135, 225 and 315 degrees, miss the crest each time: the
    // largest is 0.354 (-9.03 dBFS), while the wave reaches 0.5 (-6.02 dBFS).
    x[i] = 0.5 * std::sin((M_PI / 2) * i + M_PI / 4);
  }
  TruePeakMeter meter;
  const TruePeakMeter::Peaks p = meter.Process(frame);
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.sample, 0.5 * std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(20 * std::log10(p.truePeak), 20 * std::log10(0.5), 0.2);
  ffmpeg::AVFrameFree(&frame);
}

// Each mean has its own count. The one frame with a value gives -30 / 1; dividing by the three
// frames added would give -10. The frames with empty Peaks have ok false and leave the maxima
// alone.
TEST(IntervalAccumulatorTest, FramesWithoutLoudnessAddNothingToItsMeans) {
  intervalAccumulator acc;
  SpectralMetrics none;
  acc.add(intervalFrameValues{none, std::nullopt, std::nullopt, {}});
  acc.add(intervalFrameValues{none, -30.0, -32.0, {true, 0.25, 0.3}});
  acc.add(intervalFrameValues{none, std::nullopt, std::nullopt, {}});
  IntervalSample s = acc.finalize(Nanoseconds(250'000'000));
  EXPECT_EQ(s.MomentaryLUFS, -30);
  EXPECT_EQ(s.ShortTermLUFS, -32);
  EXPECT_NEAR(s.SamplePeak, 20 * std::log10(0.25), 1e-12);
  EXPECT_NEAR(s.TruePeak, 20 * std::log10(0.3), 1e-12);
  EXPECT_EQ(s.Timestamp.count(), 250'000'000);

  // The reset has to clear the peaks as well as the sums, or 0.3 would still be the true peak
  // here.
  acc.reset();
  acc.add(intervalFrameValues{none, std::nullopt, std::nullopt, {}});
  s = acc.finalize(Nanoseconds(0));
  EXPECT_EQ(s.MomentaryLUFS, -120);  // no value, not 0 LUFS
  EXPECT_EQ(s.TruePeak, -120);       // no peak, not 0 dB
}

// A frame of the given format filled by fill(channel, index).
ffmpeg::AVFrame makeFrame(ffmpeg::AVSampleFormat fmt, int channels, int samples,
                          const std::function<double(int, int)>& fill) {
  // The caller frees the returned frame. The fill values are in the format's own units: -32768 to
  // 32767 for 16-bit, 1 as full scale for float. Only the formats in the switch below are handled.
  ffmpeg::AVFrame frame = ffmpeg::AVFrameAlloc();
  frame.SetFormat(static_cast<int64_t>(fmt));
  frame.SetNbSamples(samples);
  ffmpeg::AVChannelLayoutDefault(frame.ChLayout(), channels);
  // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
  // do.
  EXPECT_GE(av_frame_get_buffer(frame.RawPtr(), 0), 0);
  // extended_data reaches past the eight pointers of data, which ten planar channels need. Packed
  // formats keep their channels interleaved in plane 0, hence i * channels + ch; planar ones have
  // a plane for each channel.
  uint8_t** planes = frame.RawPtr()->extended_data;
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < samples; ++i) {
      const double v = fill(ch, i);
      switch (fmt) {
        case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(planes[0])[i * channels + ch] = static_cast<int16_t>(v);
          break;
        case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_FLTP:
          reinterpret_cast<float*>(planes[ch])[i] = static_cast<float>(v);
          break;
        case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_U8:
          planes[0][i * channels + ch] = static_cast<uint8_t>(v);
          break;
        default:
          ADD_FAILURE() << "format not handled by the test";
      }
    }
  }
  return frame;
}

TEST(IntervalAccumulatorTest, RawLevelsOfDecodedFrames) {
  using F = ffmpeg::AVSampleFormat;
  // The RMS covers the samples of all channels: with 0.5 on one channel of ten it is sqrt(0.25 /
  // 10), or -16.02 dBFS, while the peak stays at -6.02. An RMS of -106 dBFS is expected as -120,
  // yet the peak keeps its -106. In the last case one mean for both channels would be 1600 and
  // leave a swing of 4800 as signal; with a mean for each channel only the 320 remains.
  const struct {
    const char* name;
    F fmt;
    int channels;
    std::function<double(int, int)> fill;
    double rms;
    double peak;
  } cases[] = {
      {"silence", F::AV_SAMPLE_FMT_S16, 1, [](int, int) { return 0.0; }, -120, -120},
      {"most negative 16-bit sample", F::AV_SAMPLE_FMT_S16, 2,
       [](int ch, int i) { return ch == 0 && i == 7 ? -32768.0 : (ch == 0 && i == 8 ? 32767.0 : 0.0); },
       20 * std::log10(std::sqrt((1 + (32767.0 / 32768) * (32767.0 / 32768)) / 2048)), 0},
      {"below -100 dBFS", F::AV_SAMPLE_FMT_FLTP, 1, [](int, int i) { return i % 2 == 0 ? 0.000005 : -0.000005; }, -120,
       20 * std::log10(0.000005)},
      // Planes past the eighth live only in the extended data.
      {"ten planar channels", F::AV_SAMPLE_FMT_FLTP, 10,
       [](int ch, int i) { return ch == 9 ? (i % 2 == 0 ? 0.5 : -0.5) : 0.0; }, 20 * std::log10(std::sqrt(0.25 / 10)),
       20 * std::log10(0.5)},
      {"unsigned 8-bit", F::AV_SAMPLE_FMT_U8, 1, [](int, int) { return 255.0; }, -120, -120},
      // Levels are measured about each channel's mean: a DC offset is no signal.
      {"DC offset alone", F::AV_SAMPLE_FMT_FLTP, 1, [](int, int) { return 0.2; }, -120, -120},
      {"signal on a DC offset", F::AV_SAMPLE_FMT_FLTP, 1,
       [](int, int i) { return 0.25 + (i % 2 == 0 ? 0.015625 : -0.015625); }, 20 * std::log10(0.015625),
       20 * std::log10(0.015625)},
      {"a different offset on each channel", F::AV_SAMPLE_FMT_S16, 2,
       [](int ch, int i) { return (ch == 0 ? 6400.0 : -3200.0) + (i % 2 == 0 ? 320.0 : -320.0); },
       20 * std::log10(320.0 / 32768), 20 * std::log10(320.0 / 32768)},
  };
  for (const auto& c : cases) {
    ffmpeg::AVFrame frame = makeFrame(c.fmt, c.channels, 1024, c.fill);
    // A fresh accumulator for each case, since the sums and extremes would otherwise carry over.
    intervalAccumulator acc;
    acc.addFrameRMSAndPeak(frame);
    const IntervalSample s = acc.finalize(Nanoseconds(0));
    EXPECT_NEAR(s.RMSLevel, c.rms, 1e-6) << c.name;
    EXPECT_NEAR(s.PeakLevel, c.peak, 1e-6) << c.name;
    ffmpeg::AVFrameFree(&frame);
  }
}

// Checks the clock's rules at several frame sizes: intervals follow each other without a gap,
// their length stays within bounds and they begin on frame starts.
TEST(IntervalClockTest, IntervalsCloseAtTheFirstFrameStartingAQuarterSecondLater) {
  for (const int64_t frameSize : {1024, 1152, 4096}) {
    SCOPED_TRACE(frameSize);
    intervalClock clock(44100);
    std::vector<Nanoseconds> starts;
    Nanoseconds previous{0};
    for (int i = 0; i < 200; ++i) {
      const intervalClock::Tick t = clock.Next(frameSize);
      if (t.closes) {
        // The closed interval has to begin where the one before it ended; the first begins at 0.
        EXPECT_EQ(t.closedStart, previous);
        // The interval spans at least 250 ms and less than one frame more.
        EXPECT_GE(t.frameStart - t.closedStart, intervalClock::kInterval);
        // With frames of 1024 samples at 44.1 kHz the limit is 250 ms plus 23.2 ms. The extra
        // nanosecond allows for the rounding of the division.
        EXPECT_LT(t.frameStart - t.closedStart,
                  intervalClock::kInterval + Nanoseconds(frameSize * 1'000'000'000LL / 44100 + 1));
        previous = t.frameStart;
        starts.push_back(t.frameStart);
      }
    }
    // Every interval starts where a frame starts.
    for (const Nanoseconds s : starts) {
      const double samplesBefore = static_cast<double>(s.count()) * 44100 / 1e9;
      // Start times are whole nanoseconds, so converting back can land just below a multiple of
      // the frame size: 255419501 ns is 11263.99999 samples, with a remainder near 1024 instead of
      // 0. Hence the distance to the nearer end.
      const double r = std::fmod(samplesBefore, static_cast<double>(frameSize));
      EXPECT_LT(std::min(r, static_cast<double>(frameSize) - r), 1e-3);
    }
  }
}

TEST(IntervalClockTest, SixHundredMillisecondsOf1024SampleFrames) {
  // The first interval closes at the frame starting after 11264 samples.
  intervalClock clock(44100);
  std::vector<Nanoseconds> closed;
  // 26460 / 1024 is 25.8, so 26 frames. Frame 10 starts at 232.2 ms, too early; frame 11, after
  // 11264 samples, starts at 255.4 ms and closes the first interval, and frame 22 closes the
  // second.
  const int frames = static_cast<int>(0.6 * 44100 / 1024) + 1;
  for (int i = 0; i < frames; ++i) {
    if (const intervalClock::Tick t = clock.Next(1024); t.closes) {
      closed.push_back(t.closedStart);
    }
  }
  closed.push_back(clock.IntervalStart());  // the last one closes after the pump
  EXPECT_EQ(closed, (std::vector<Nanoseconds>{Nanoseconds(0), Nanoseconds(255'419'501), Nanoseconds(510'839'002)}));
}

// A missing key and text that is no number both read as absent, but "-inf" is a number and comes
// through as minus infinity, so callers have to expect values that are not finite.
TEST(ValueReaderTest, DictionaryLookupsAndConversions) {
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "lavfi.r128.M", "-23.500", 0);
  av_dict_set(&raw, "lavfi.r128.S", "-inf", 0);
  av_dict_set(&raw, "lavfi.r128.I", "junk", 0);
  av_dict_set(&raw, "LAVFI.ASTATS.1.PEAK_LEVEL", "+1.5", 0);
  const ffmpeg::AVDictionary dict(raw);
  EXPECT_EQ(getFloatMetadata(dict, ffmpeg::GlobalCStr("lavfi.r128.M")), -23.5);
  EXPECT_EQ(getFloatMetadata(dict, ffmpeg::GlobalCStr("lavfi.r128.S")), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(getFloatMetadata(dict, ffmpeg::GlobalCStr("lavfi.r128.I")));
  EXPECT_FALSE(getFloatMetadata(dict, ffmpeg::GlobalCStr("lavfi.r128.LRA")));
  EXPECT_EQ(getFloatMetadata(dict, ffmpeg::GlobalCStr("lavfi.astats.1.Peak_level")), 1.5);  // case ignored
  EXPECT_FALSE(getFloatMetadata(ffmpeg::AVDictionary(), ffmpeg::GlobalCStr("lavfi.r128.M")));
  // Freed after the last lookup, as dict was built on this same pointer.
  av_dict_free(&raw);

  // The sign is dropped, so -0.5 reads -6.02 dBFS like 0.5. 16384 of 32768 and 2^30 of 2^31 are
  // the same half of full scale, and 1.2589 on a float scale reads +2 dBFS instead of being
  // clipped.
  const struct {
    double in;
    double scale;
    double want;
  } samples[] = {{16384, 32768, 20 * std::log10(0.5)},
                 {0, 32768, -120},
                 {-0.5, 1, 20 * std::log10(0.5)},
                 {1.2589, 1, 20 * std::log10(1.2589)},
                 {1073741824.0, 2147483648.0, 20 * std::log10(0.5)}};
  for (const auto& c : samples) {
    EXPECT_NEAR(linearSampleToDBFS(c.in, c.scale), c.want, 1e-9) << c.in;
  }
  EXPECT_NEAR(linearRatioToDB(2), 6.0206, 1e-4);
  EXPECT_EQ(linearRatioToDB(0), -120);
  // A negative ratio gives the floor, where the logarithm would give NaN.
  EXPECT_EQ(linearRatioToDB(-3), -120);
}

TEST(OutputMeasurementsTest, ThresholdFallbackAndAbsence) {
  EXPECT_FALSE(finalizeOutputMeasurements(nullptr));
  outputMetadataAccumulators nothing;
  EXPECT_FALSE(finalizeOutputMeasurements(&nothing));

  outputMetadataAccumulators acc;
  acc.ebur128Found = true;
  acc.ebur128OutputI = -23;
  EXPECT_EQ(finalizeOutputMeasurements(&acc)->Loudness.OutputThresh, -33);
  acc.ebur128OutputI = 0;
  EXPECT_EQ(finalizeOutputMeasurements(&acc)->Loudness.OutputThresh, 0);
  acc.ebur128OutputThresh = -40;
  acc.ebur128OutputI = -23;
  EXPECT_EQ(finalizeOutputMeasurements(&acc)->Loudness.OutputThresh, -40);
}

// Every astats value that a frame carries ends in a dynamics field of its
// own: no two rows of the dynamics table share a key, an accumulator or a
// field, and the noise floor, which has no field, reaches none.
TEST(OutputMeasurementsTest, EachAstatsValueFillsItsOwnDynamicsField) {
  AVDictionary* raw = nullptr;
  double value = 0;
  for (const dynamicsMetricDef& def : dynamicsMetricDefs()) {
    // The readings 1000 to 20000 stay distinct and positive after conversion: on the default scale
    // of 1 the dB fields land between 60 and 86, below the smallest unconverted value.
    value += 1000;
    av_dict_set(&raw, def.metadataKey->RawPtr(), std::to_string(value).c_str(), 0);
  }
  av_dict_set(&raw, "lavfi.astats.1.Noise_floor", "-1", 0);
  outputMetadataAccumulators acc;
  extractOutputFrameMetadata(ffmpeg::AVDictionary(raw), acc);
  // The accumulator holds plain numbers, so the dictionary can go before finalizing.
  av_dict_free(&raw);
  EXPECT_EQ(acc.astatsNoiseFloor, -1);

  const auto m = finalizeOutputMeasurements(&acc);
  ASSERT_TRUE(m);
  const DynamicsMetrics& d = m->Dynamics;
  std::set<double> seen;
  // The fields are listed by hand and not through the table, so a row that points to the wrong
  // member shows up: the member left out stays 0 and fails the check. Two rows with one key would
  // read the same value and shrink the set.
  for (const double f : {d.DynamicRange,  d.RMSLevel,      d.PeakLevel,       d.RMSTrough,         d.RMSPeak,
                         d.DCOffset,      d.FlatFactor,    d.CrestFactor,     d.ZeroCrossingsRate, d.ZeroCrossings,
                         d.MaxDifference, d.MinDifference, d.MeanDifference,  d.RMSDifference,     d.Entropy,
                         d.MinLevel,      d.MaxLevel,      d.NoiseFloorCount, d.BitDepth,          d.NumberOfSamples}) {
    EXPECT_GT(f, 0);
    seen.insert(f);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(OutputMeasurementsTest, FloatSamplesHaveNoBitDepthOrDynamicRange) {
  AVDictionary* raw = nullptr;
  av_dict_set(&raw, "lavfi.astats.1.Dynamic_range", "345.5", 0);
  av_dict_set(&raw, "lavfi.astats.1.Bit_depth", "63", 0);
  av_dict_set(&raw, "lavfi.astats.1.RMS_level", "-20.5", 0);
  // The same dictionary serves both rounds; only the flag differs. RMS_level is there to show that
  // the flag leaves other values alone.
  for (const bool floats : {false, true}) {
    outputMetadataAccumulators acc;
    acc.astatsFloatSamples = floats;
    extractOutputFrameMetadata(ffmpeg::AVDictionary(raw), acc);
    const auto m = finalizeOutputMeasurements(&acc);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::isnan(m->Dynamics.BitDepth), floats) << m->Dynamics.BitDepth;
    EXPECT_EQ(std::isnan(m->Dynamics.DynamicRange), floats) << m->Dynamics.DynamicRange;
    EXPECT_EQ(m->Dynamics.RMSLevel, -20.5);
  }
  av_dict_free(&raw);
}

// MarshalJSON has to sort the keys itself, since jsonFields visits the timestamp first. The
// expected text also fixes the timestamp in nanoseconds, the short number form (1e-7) and null for
// the infinite peak.
TEST(IntervalJsonTest, FlatLineHasSortedKeysAndNullForNonFinite) {
  IntervalSample s;
  s.Timestamp = Nanoseconds(750'000'000);
  s.RMSLevel = -20.5;
  s.PeakLevel = -3;
  s.Spectral.Centroid = 1234.5;
  s.Spectral.Flux = 1e-7;
  s.TruePeak = -std::numeric_limits<double>::infinity();
  s.MomentaryLUFS = -23;
  EXPECT_EQ(s.MarshalJSON(),
            R"({"momentary_lufs":-23,"peak_level":-3,"rms_level":-20.5,"sample_peak":0,"short_term_lufs":0,)"
            R"("spectral_centroid":1234.5,"spectral_crest":0,"spectral_decrease":0,"spectral_entropy":0,)"
            R"("spectral_flatness":0,"spectral_flux":1e-7,"spectral_kurtosis":0,"spectral_mean":0,)"
            R"("spectral_rolloff":0,"spectral_skewness":0,"spectral_slope":0,"spectral_spread":0,)"
            R"("spectral_variance":0,"timestamp":750000000,"true_peak":null})");

  IntervalSample back;
  ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(back.Timestamp, s.Timestamp);
  EXPECT_EQ(back.Spectral.Centroid, 1234.5);
  // Found is not among the written keys, and it is false in s. Reading sets it because the flat
  // form carries the spectral keys, zeros included.
  EXPECT_TRUE(back.Spectral.Found);

  IntervalSample none;
  ASSERT_FALSE(none.UnmarshalJSON(R"({"timestamp":1,"rms_level":-30})"));
  EXPECT_FALSE(none.Spectral.Found);
  IntervalSample flux;
  // A single spectral key is enough to set Found, while an interval without one leaves it false.
  ASSERT_FALSE(flux.UnmarshalJSON(R"({"spectral_flux":0.5})"));
  EXPECT_TRUE(flux.Spectral.Found);
  // Valid JSON that is not an object is still an error.
  EXPECT_TRUE(none.UnmarshalJSON("[1,2]"));
}

}  // namespace
}  // namespace murmel::processor
