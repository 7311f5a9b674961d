/*
 * Checks region measurement against a generated sine file whose quiet and loud parts have levels
 * that can be worked out by hand. The suite makes that file once in a shared temporary directory,
 * and tests that need a reader open their own, so no read position carries over between them. Some
 * tests go through the entry that logs failures and drops samples, others call the functions
 * beneath it to see the errors themselves. The test of the task works on copies, because it
 * replaces the file being measured.
 */
#include "processor/region_measure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "processor/analysis.h"
#include "processor/speech_candidates.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using namespace std::chrono_literals;
using testutil::MakeAudio;

// The order is start, end, duration: 250 ms and 3500 ms give an end of 3750 ms, just before the
// level changes at 4 s. Negative and zero values pass through unchecked, which the failure cases
// depend on.
RoomToneRegion roomTone(Nanoseconds start, Nanoseconds duration) { return {start, start + duration, duration}; }
SpeechRegion speech(Nanoseconds start, Nanoseconds duration) { return {start, start + duration, duration}; }

class RegionMeasureTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the audio is encoded a single time and must
  // not be altered by a test.
  static void SetUpTestSuite() {
    ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
    dir_ = std::make_unique<testutil::TempDir>();
    // 16-bit FLAC like a processed output: a 1 kHz sine at -40 dBFS peak for
    // 4 s, then at -6.02 dBFS peak until 12 s.
    MakeAudio(dir_->File("levels.flac"), "aevalsrc=if(lt(t\\,4)\\,0.01\\,0.5)*sin(2*PI*1000*t):s=44100:d=12",
              {"-c:a", "flac", "-sample_fmt", "s16"});
  }
  // Releases the directory after the last test instead of leaving it to static destruction.
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string path(const std::string& name) { return dir_->File(name).string(); }
  // EXPECT is used because ASSERT contains a bare return, which does not compile in a function
  // that returns a value. A failed open is therefore recorded as a test failure and yields null.
  static std::unique_ptr<audio::Reader> open(const std::string& name) {
    auto opened = audio::OpenAudioFile(path(name));
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(opened->reader) : nullptr;
  }

  // Static because the suite's set-up and tear-down are static and the path helpers read it.
  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> RegionMeasureTest::dir_;

// The regions lie on either side of the step at 4 s, about 34 dB apart, so a wrong seek or trim
// that let in audio from the other part would shift the levels far beyond the tolerances.
TEST_F(RegionMeasureTest, MeasuresEachRegionAtItsOwnLevel) {
  testutil::LogLines log;
  // The quiet region lies within the first 5 s (seek to 0); the loud one
  // needs a seek to 3 s and a trim of the 5 s decoded before it.
  const OutputRegionSamples got = MeasureOutputRegions(std::stop_token(), path("levels.flac"), roomTone(250ms, 3500ms),
                                                       speech(8s, 3500ms), debugLogger(log.Sink()));
  // These stop the test on an absent sample, since the table below dereferences both.
  ASSERT_TRUE(got.RoomTone.has_value());
  ASSERT_TRUE(got.Speech.has_value());

  struct Want {
    const char* name;
    const RegionSample& s;
    double peak;  // dBFS; RMS, crest and loudness follow for a mono 1 kHz sine
  };
  // The peaks follow from the amplitudes in the source expression: 20*log10(0.01) is -40 and
  // 20*log10(0.5) is -6.0206.
  const Want cases[] = {{"room tone", *got.RoomTone, -40.0}, {"speech", *got.Speech, -6.0206}};
  for (const Want& c : cases) {
    SCOPED_TRACE(c.name);
    // A sine's RMS is its peak divided by the square root of two, 3.0103 dB lower: about -43.01
    // for the quiet part and -9.03 for the loud one.
    const double rms = c.peak - 3.0103;
    EXPECT_NEAR(c.s.RMSLevel, rms, 0.1);
    EXPECT_NEAR(c.s.PeakLevel, c.peak, 0.1);
    // astats gives no whole-stream crest factor: peak over RMS stands in.
    EXPECT_NEAR(c.s.CrestFactor, 3.0103, 0.1);
    // Ties the crest factor to the two levels of the same sample; the tiny tolerance leaves room
    // for rounding only.
    EXPECT_NEAR(c.s.CrestFactor, c.s.PeakLevel - c.s.RMSLevel, 1e-9);
    // Loudness of the mono output as dual mono, as the input's is measured.
    EXPECT_NEAR(c.s.MomentaryLUFS, rms + 3.0103, 0.15);
    // Counting the one channel twice adds 3.0103 dB, so the expected loudness comes back to the
    // peak figure: -43.01 + 3.01 is -40 for the quiet region.
    EXPECT_NEAR(c.s.ShortTermLUFS, rms + 3.0103, 0.15);
    EXPECT_NEAR(c.s.SamplePeak, c.peak, 0.1);
    // True peak is estimated between the samples as well, so it may exceed the sample peak
    // slightly but should not fall below it beyond rounding.
    EXPECT_GE(c.s.TruePeak, c.s.SamplePeak - 0.01);
    EXPECT_LT(c.s.TruePeak, c.peak + 0.3);
    EXPECT_TRUE(c.s.Spectral.Found);
    EXPECT_NEAR(c.s.Spectral.Centroid, 1000, 200);  // an average, not a sum
  }
  EXPECT_EQ(log.Find("Warning"), -1) << "unexpected warning";
}

TEST_F(RegionMeasureTest, OutputLoudnessOfARegionMatchesItsInputMeasurement) {
  // The same audio measured as an input region (pass 1's intervals) and as
  // an output region reads the same loudness.
  const std::expected<analysisFrameCollection, Error> input =
      collectAnalysisFrames(std::stop_token(), path("levels.flac"), DefaultFilterConfig(), 1, nullptr);
  ASSERT_TRUE(input) << input.error().Message();
  // The end of 11500 ms is the 8 s start plus the 3500 ms duration passed to the output
  // measurement, so both sides cover the same stretch.
  const std::vector<IntervalSample> inRegion = getIntervalsInRange(input->intervals, 8s, 11500ms);
  ASSERT_FALSE(inRegion.empty());
  // The accumulator needs the number of intervals beside it to turn its totals into a sample; the
  // list was checked to be non-empty just above.
  const RegionSample inputSample =
      regionSampleFromAccumulator(static_cast<int64_t>(inRegion.size()), accumulateIntervalMetrics(inRegion));

  const OutputRegionSamples output =
      MeasureOutputRegions(std::stop_token(), path("levels.flac"), std::nullopt, speech(8s, 3500ms), {});
  ASSERT_TRUE(output.Speech.has_value());
  EXPECT_NEAR(output.Speech->MomentaryLUFS, inputSample.MomentaryLUFS, 0.2);
  EXPECT_NEAR(output.Speech->ShortTermLUFS, inputSample.ShortTermLUFS, 0.2);
}

TEST_F(RegionMeasureTest, LogsEachRegionBetweenItsStartAndSummaryLines) {
  testutil::LogLines log;
  auto reader = open("levels.flac");
  const std::expected<RegionSample, Error> r =
      measureOutputSpeechRegionFromReader(std::stop_token(), *reader, speech(8s, 1500ms), debugLogger(log.Sink()));
  ASSERT_TRUE(r) << r.error().Message();
  const int start = log.Find("=== measureOutputSpeechRegion: start=8.000s, duration=1.500s ===");
  const int frames = log.Find("  Frames processed: ");
  const int rms = log.Find("    rmsLevel: ");
  const int summary = log.Find("=== measureOutputSpeechRegion SUMMARY ===");
  // With the start line found, each comparison below also proves that its right-hand line exists:
  // a miss gives -1, which is smaller than any found index.
  ASSERT_GE(start, 0);
  EXPECT_LT(start, frames);
  EXPECT_LT(frames, rms);
  EXPECT_LT(rms, summary);
  EXPECT_NE(log.Lines()[static_cast<size_t>(rms)].find("(found: true)"), std::string::npos);

  testutil::LogLines roomLog;
  // The same reader has already been moved on by the speech region at 8 s, so measuring at 1 s
  // works only if the run seeks back.
  ASSERT_TRUE(
      measureOutputRoomToneRegionFromReader(std::stop_token(), *reader, roomTone(1s, 1s), debugLogger(roomLog.Sink())));
  // Index 0 requires the start line to be the very first one written to this fresh log.
  EXPECT_EQ(roomLog.Find("=== measureOutputRoomToneRegion: start=1.000s, duration=1.000s ==="), 0);
  EXPECT_GE(roomLog.Find("=== measureOutputRoomToneRegion SUMMARY ==="), 0);
}

TEST_F(RegionMeasureTest, CountsTheFilteredFramesOfTheRegionOnly) {
  auto reader = open("levels.flac");
  const std::expected<regionMeasurements, Error> r =
      measureOutputRegionFromReader(std::stop_token(), *reader, 9s, 1s, debugLogger());
  ASSERT_TRUE(r) << r.error().Message();
  // ebur128 hands the region on in 100 ms frames: about ten, not the 6 s
  // decoded from the seek point on.
  EXPECT_GE(r->FramesProcessed, 10);
  // Without the trim the 6 s from the seek point at 4 s to the region's end at 10 s would give
  // about sixty frames.
  EXPECT_LE(r->FramesProcessed, 12);
  EXPECT_NEAR(r->RMSLevel, -9.03, 0.1);
}

TEST_F(RegionMeasureTest, ShortRegionKeepsZeroLoudnessAndWarns) {
  testutil::LogLines log;
  auto reader = open("levels.flac");
  // Shorter than ebur128's 100 ms frame: its only output frame carries no
  // loudness values.
  const std::expected<regionMeasurements, Error> r =
      measureOutputRegionFromReader(std::stop_token(), *reader, 6s, 20ms, debugLogger(log.Sink()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(log.Find("Warning: ebur128 measurements not captured (insufficient duration or warmup time)"), 0);
  // Loudness keeps its initial 0 here, so a 0 in these two fields can mean that nothing was read
  // and not a very loud signal.
  EXPECT_EQ(r->MomentaryLUFS, 0);
  EXPECT_EQ(r->ShortTermLUFS, 0);
  // The peaks, unlike the loudness, go to a floor of -120, since their initial 0 would read as
  // full scale.
  EXPECT_EQ(r->TruePeak, -120);
  EXPECT_EQ(r->SamplePeak, -120);
  EXPECT_NEAR(r->RMSLevel, -9.03, 0.2);  // astats still measured it
}

TEST_F(RegionMeasureTest, AFailedRegionLeavesOnlyItsOwnSampleOut) {
  struct Case {
    const char* name;
    std::optional<RoomToneRegion> room;
    std::optional<SpeechRegion> speech;
    const char* warning;
    bool roomKept;
    bool speechKept;
  };
  // The file is 12 s long, so starts of 20 s and 30 s are valid as arguments and fail only once no
  // frame arrives, while the last two cases fail in the argument checks.
  const Case cases[] = {
      {"room tone past the end", roomTone(20s, 2s), speech(8s, 1s),
       "Warning: Failed to measure room tone region: no frames processed in region", false, true},
      {"speech past the end", roomTone(1s, 1s), speech(30s, 1s),
       "Warning: Failed to measure speech region: no frames processed in region", true, false},
      {"negative room-tone start", roomTone(-1s, 2s), speech(8s, 1s),
       "Warning: Failed to measure room tone region: invalid region: negative start time", false, true},
      {"zero speech duration", std::nullopt, speech(8s, 0s),
       "Warning: Failed to measure speech region: invalid region: non-positive duration", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogLines log;
    const OutputRegionSamples got =
        MeasureOutputRegions(std::stop_token(), path("levels.flac"), c.room, c.speech, debugLogger(log.Sink()));
    EXPECT_EQ(got.RoomTone.has_value(), c.roomKept);
    EXPECT_EQ(got.Speech.has_value(), c.speechKept);
    EXPECT_GE(log.Find(c.warning), 0);
    // Every speech region that is kept lies in the loud part, so one level fits all. Where room
    // tone failed first, the right level also shows that the shared reader was still usable
    // afterwards.
    if (got.Speech) {
      EXPECT_NEAR(got.Speech->RMSLevel, -9.03, 0.1);
    }
  }
}

TEST_F(RegionMeasureTest, InvalidRegionFailsBeforeSeekingOrDecoding) {
  struct Case {
    Nanoseconds start;
    Nanoseconds duration;
    const char* message;
  };
  // The second case breaks both rules and expects the start message, which fixes the order of the
  // checks. The first and third sit right at the limits: -1 ns is already negative and 0 s is not
  // yet positive.
  const Case cases[] = {
      {-1ns, 1s, "invalid region: negative start time"},
      {-1s, 0s, "invalid region: negative start time"},
      {8s, 0s, "invalid region: non-positive duration"},
      {8s, -1s, "invalid region: non-positive duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh reader for each case keeps the position left by one from affecting the next.
    auto reader = open("levels.flac");
    // Move the reader on a little; a seek would take it back to the start.
    int64_t pts = 0;
    for (int i = 0; i < 3; ++i) {
      auto f = reader->ReadFrame();
      // The first half rules out a read error, the second an empty frame, which would mean the
      // stream had ended.
      ASSERT_TRUE(f && *f);
      pts = f->Pts();
    }
    const std::expected<regionMeasurements, Error> r =
        measureOutputRegionFromReader(std::stop_token(), *reader, c.start, c.duration, debugLogger());
    EXPECT_EQ(testutil::ErrorOf(r).Message(), c.message);
    auto next = reader->ReadFrame();
    ASSERT_TRUE(next && *next);
    EXPECT_GT(next->Pts(), pts);
  }
}

TEST_F(RegionMeasureTest, CancelledTokenFailsEachRegionWithoutFailingTheCaller) {
  std::stop_source stop;
  // Requested before any work starts, so the outcome does not depend on timing.
  stop.request_stop();
  testutil::LogLines log;
  const OutputRegionSamples got = MeasureOutputRegions(stop.get_token(), path("levels.flac"), roomTone(1s, 1s),
                                                       speech(8s, 1s), debugLogger(log.Sink()));
  EXPECT_FALSE(got.RoomTone.has_value());
  EXPECT_FALSE(got.Speech.has_value());
  // Both warnings are expected: a cancelled room tone run does not keep the speech region from
  // being tried and logged on its own.
  EXPECT_GE(log.Find("Warning: Failed to measure room tone region: cancelled"), 0);
  EXPECT_GE(log.Find("Warning: Failed to measure speech region: cancelled"), 0);

  auto reader = open("levels.flac");
  const std::expected<regionMeasurements, Error> r =
      measureOutputRegionFromReader(stop.get_token(), *reader, 1s, 1s, debugLogger());
  // The function beneath hands the token's error back unchanged, so callers can still tell
  // cancellation from a real failure.
  EXPECT_TRUE(IsCancelled(testutil::ErrorOf(r)));
}

TEST_F(RegionMeasureTest, OpensNothingWithoutRegionsAndLogsAMissingFile) {
  testutil::LogLines none;
  const OutputRegionSamples skipped = MeasureOutputRegions(std::stop_token(), path("missing.flac"), std::nullopt,
                                                           std::nullopt, debugLogger(none.Sink()));
  EXPECT_FALSE(skipped.RoomTone || skipped.Speech);
  EXPECT_TRUE(none.Lines().empty());  // not even the open failure

  testutil::LogLines log;
  const OutputRegionSamples got = MeasureOutputRegions(std::stop_token(), path("missing.flac"), roomTone(1s, 1s),
                                                       std::nullopt, debugLogger(log.Sink()));
  EXPECT_FALSE(got.RoomTone || got.Speech);
  // With one region asked for, a single line shows that the failed open is not followed by a
  // region warning as well.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with(
      "Warning: Failed to open output file for region measurements: failed to open input file: "));

  // An absent logger logs nothing and still fails softly.
  EXPECT_FALSE(
      MeasureOutputRegions(std::stop_token(), path("missing.flac"), roomTone(1s, 1s), speech(1s, 1s), debugLogger())
          .Speech);
}

TEST_F(RegionMeasureTest, SeeksFiveSecondsBeforeTheRegionButNotBeforeTheStart) {
  struct Case {
    Nanoseconds start;
    double wantSeconds;
  };
  // 2 s would give -3 s and is held at 0, 5 s gives exactly 0, and 11.5 s gives 6.5 s.
  const Case cases[] = {{2s, 0}, {5s, 0}, {8s, 3}, {11500ms, 6.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantSeconds);
    auto reader = open("levels.flac");
    for (int i = 0; i < 40; ++i) {  // well past the target of the early cases
      // An error is turned into an empty frame, so this one check catches both a failed read and
      // the end of the file.
      ASSERT_TRUE(reader->ReadFrame().value_or(ffmpeg::AVFrame()));
    }
    testutil::LogLines log;
    seekReaderBeforeRegion(*reader, c.start, debugLogger(log.Sink()));
    // A failed seek would be logged and leave the reader where it stood, so silence here means the
    // seek was carried out.
    EXPECT_TRUE(log.Lines().empty());
    auto f = reader->ReadFrame();
    ASSERT_TRUE(f && *f);
    const ffmpeg::AVRational tb = reader->DecoderContext().PktTimebase();
    // Timestamps count units of the time base: at 1/44100, a value of 132300 is 3 s.
    const double at = static_cast<double>(f->Pts()) * static_cast<double>(tb.Num()) / static_cast<double>(tb.Den());
    EXPECT_NEAR(at, c.wantSeconds, 0.1);
  }
}

// The pass-2 file's regions are measured while pass 4 writes the file that
// replaces it: measured beside or in place, the samples are the file's as
// it was when the task began, and the same as MeasureOutputRegions gives.
TEST_F(RegionMeasureTest, ATaskMeasuresTheFileAsItWasWhenItBegan) {
  const std::string original = path("task.flac");
  std::filesystem::copy_file(path("levels.flac"), original, std::filesystem::copy_options::overwrite_existing);
  // The reference samples come from a file that is never replaced; the loop below only swaps
  // copies of it.
  const OutputRegionSamples want =
      MeasureOutputRegions(std::stop_token(), original, roomTone(250ms, 3500ms), speech(8s, 3500ms), {});
  ASSERT_TRUE(want.RoomTone && want.Speech);
  // What replaces it: silence of the same length.
  const std::string other = path("silence.flac");
  ASSERT_TRUE(MakeAudio(other, "aevalsrc=0:s=44100:d=12", {"-c:a", "flac", "-sample_fmt", "s16"}));
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside" : "in place");
    const std::string copy = path(beside ? "beside.flac" : "inplace.flac");
    std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
    // When this returns the file is already open, or already measured if not beside, so replacing
    // it from here on must not change the samples.
    outputRegionsTask task(std::stop_token(), copy, roomTone(250ms, 3500ms), speech(8s, 3500ms), {}, beside);
    std::filesystem::copy_file(other, copy + ".new", std::filesystem::copy_options::overwrite_existing);
    // The rename gives the name to a new file while an open reader keeps the old one. Copying
    // straight onto the name would rewrite the very file that is being read.
    std::filesystem::rename(copy + ".new", copy);
    const OutputRegionSamples got = task.get();
    ASSERT_TRUE(got.RoomTone && got.Speech);
    // Exact equality is intended: the same audio through the same filters must give identical
    // numbers, whether or not the work ran on another thread.
    EXPECT_EQ(got.RoomTone->RMSLevel, want.RoomTone->RMSLevel);
    EXPECT_EQ(got.RoomTone->PeakLevel, want.RoomTone->PeakLevel);
    EXPECT_EQ(got.Speech->RMSLevel, want.Speech->RMSLevel);
    EXPECT_EQ(got.Speech->MomentaryLUFS, want.Speech->MomentaryLUFS);
    EXPECT_EQ(got.Speech->TruePeak, want.Speech->TruePeak);
    EXPECT_EQ(got.Speech->Spectral.Centroid, want.Speech->Spectral.Centroid);
    // Read only after get(), which is what makes the duration valid.
    EXPECT_GT(task.took().count(), 0);
  }
}

}  // namespace
}  // namespace murmel::processor
