#include "processor/scores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmel::processor {
namespace {

ProcessingResult processed(double outputLUFS, double finalTP, std::optional<double> finalRoomTone) {
  ProcessingResult r;
  r.OutputLUFS = outputLUFS;
  NormalisationResult n;
  n.RequestedTargetI = -16;
  n.OutputTP = finalTP;
  OutputMeasurements final;
  if (finalRoomTone) {
    final.RoomToneSample = RegionSample{};
    final.RoomToneSample->RMSLevel = *finalRoomTone;
  }
  n.FinalMeasurements = final;
  r.NormResult = n;
  return r;
}

TEST(QualityScoreTest, WeightsLoudnessPeakAndCleanliness) {
  const struct {
    const char* name;
    ProcessingResult r;
    double score;
    int64_t stars;
    const char* label;
  } cases[] = {
      {"on target, -1 dBTP, quiet room", processed(-16.5, -1, -75), 100, 5, "Excellent"},
      {"1.75 LU off", processed(-17.75, -1, -75), 75, 4, "Great"},
      {"no room tone at all", processed(-16, -1, std::nullopt), 80, 4, "Great"},
      {"peak at 0 dBTP", processed(-16, 0, -75), 70, 3, "Good"},
      {"room tone at -50 dBFS", processed(-16, -2, -50), 80, 4, "Great"},
      {"room tone of digital silence", processed(-16, -2, -std::numeric_limits<double>::infinity()), 100, 5,
       "Excellent"},
  };
  for (const auto& c : cases) {
    const QualityScore q = ComputeQualityScore(&c.r);
    EXPECT_NEAR(q.Score, c.score, 1e-9) << c.name;
    EXPECT_EQ(q.Stars, c.stars) << c.name;
    EXPECT_EQ(q.Label, c.label) << c.name;
  }
  const QualityScore none = ComputeQualityScore(nullptr);
  EXPECT_EQ(none.Stars, 0);
  EXPECT_EQ(none.Label, "Poor");
}

TEST(QualityScoreTest, PeakAndTargetFallbacks) {
  ProcessingResult skipped;
  skipped.OutputLUFS = -16;
  skipped.NormResult = NormalisationResult{};
  skipped.NormResult->Skipped = true;
  skipped.FilteredMeasurements = OutputMeasurements{};
  skipped.FilteredMeasurements->Loudness.OutputTP = -3;
  // Requested target 0 counts as -16; the peak comes from the filtered output.
  EXPECT_NEAR(ComputeQualityScore(&skipped).Score, 80, 1e-9);

  skipped.FilteredMeasurements.reset();
  EXPECT_NEAR(ComputeQualityScore(&skipped).Score, 50, 1e-9);  // no peak: 0 dBTP
}

TEST(QualityScoreTest, StarBandsAtTheirEdges) {
  const struct {
    double score;
    int64_t stars;
    const char* label;
  } cases[] = {{90, 5, "Excellent"}, {89.99, 4, "Great"},       {40, 2, "Fair"},
               {39.9, 1, "Poor"},    {std::nan(""), 1, "Poor"}, {-5, 1, "Poor"}};
  for (const auto& c : cases) {
    const QualityScore q = starsForScore(c.score);
    EXPECT_EQ(q.Stars, c.stars) << c.score;
    EXPECT_EQ(q.Label, c.label) << c.score;
  }
}

TEST(RecordingScoreTest, CleanlinessPeakAndLevel) {
  AudioMeasurements m;
  m.Loudness.InputTP = -6;
  m.Loudness.InputI = -23;
  m.Loudness.InputLRA = 10;
  // Neither room tone nor speech: cleanliness 0, at most 50 points.
  EXPECT_NEAR(ComputeRecordingScore(&m).Score, 50, 1e-9);

  NoiseProfile room;
  room.MeasuredNoiseFloor = -75;
  m.Regions.Noise = room;
  m.Regions.SpeechCandidates.resize(1);
  m.Regions.SpeechCandidates[0].MomentaryLUFS = -30;  // 45 dB above the floor
  m.Regions.SpeechProfileIndex = 0;
  EXPECT_NEAR(ComputeRecordingScore(&m).Score, 100, 1e-9);

  m.Loudness.InputI = -41;  // 18 LU short: no level marks, the range still counts
  EXPECT_NEAR(ComputeRecordingScore(&m).Score, 100 - 12, 1e-9);
  EXPECT_EQ(ComputeRecordingScore(nullptr).Stars, 0);
}

TEST(RecordingScoreTest, WithoutARoomToneThePercentileFloorStandsIn) {
  // No pause qualified as room tone: the floor voice activity measured is
  // the recording's floor, not 0 dBFS.
  AudioMeasurements m;
  m.Loudness.InputTP = -6;
  m.Loudness.InputI = -23;
  m.Loudness.InputLRA = 10;
  m.Noise.Floor = -75;
  m.Regions.SpeechCandidates.resize(1);
  m.Regions.SpeechCandidates[0].MomentaryLUFS = -30;
  m.Regions.SpeechProfileIndex = 0;
  EXPECT_NEAR(ComputeRecordingScore(&m).Score, 100, 1e-9);
}

TEST(GainAdviceTest, VerdictsChangesAndLines) {
  const struct {
    double peak;
    GainAdviceKind kind;
    double change;
    const char* line;
  } cases[] = {
      {-0.3, GainAdviceKind::GainHot, -6, "Hot. Peaks at -0.3 \u33c8TP. Lower input gain ~6 \u33c8."},
      {-20, GainAdviceKind::GainQuiet, 14, "Quiet. Peaks at -20.0 \u33c8TP. Raise input gain ~14 \u33c8."},
      {-1, GainAdviceKind::GainWellSet, 0, "Level well set. Peaks at -1.0 \u33c8TP. No action required."},
      {-12, GainAdviceKind::GainWellSet, 0, "Level well set. Peaks at -12.0 \u33c8TP. No action required."},
      {0, GainAdviceKind::GainClipping, -6, "Clipping. Peaks at +0.0 \u33c8TP. Lower input gain ~6 \u33c8."},
      {1.5, GainAdviceKind::GainClipping, -8, "Clipping. Peaks at +1.5 \u33c8TP. Lower input gain ~8 \u33c8."},
      {-18.5, GainAdviceKind::GainQuiet, 13, "Quiet. Peaks at -18.5 \u33c8TP. Raise input gain ~13 \u33c8."},
  };
  for (const auto& c : cases) {
    const GainAdviceResult a = GainAdvice(c.peak);
    EXPECT_EQ(a.Verdict, c.kind) << c.peak;
    EXPECT_EQ(a.ChangeDB, c.change) << c.peak;
    EXPECT_EQ(a.Message(), c.line) << c.peak;
  }
  EXPECT_EQ(GainAdvice(std::nan("")).Verdict, GainAdviceKind::GainWellSet);
}

TEST(NoiseFloorDisplayTest, VoiceActivatedFloorOrTheRoomToneSample) {
  AudioMeasurements m;
  EXPECT_FALSE(InputDisplayNoiseFloorDB(&m).ok);
  m.Noise.VoiceActivated = true;
  m.Regions.Noise = NoiseProfile{};  // floor 0: not usable
  m.Regions.ElectedRoomToneSample = RegionSample{};
  m.Regions.ElectedRoomToneSample->RMSLevel = -62;
  const levelOrNone fallback = InputDisplayNoiseFloorDB(&m);
  EXPECT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.level, -62);
  m.Regions.Noise->MeasuredNoiseFloor = -70;
  EXPECT_EQ(InputDisplayNoiseFloorDB(&m).level, -70);
  EXPECT_FALSE(InputDisplayNoiseFloorDB(nullptr).ok);
}

TEST(NoiseFloorDisplayTest, WithoutARoomToneThePercentileFloorStandsIn) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double percentile;   // Noise.Floor
    double roomToneRMS;  // the elected room tone's input sample; 0: none elected
    levelOrNone want;
    bool wantPercentile;
  } cases[] = {
      {"no room tone", -47.34, 0, {-47.34, true}, true},
      {"room tone first", -47.34, -62, {-62, true}, false},
      {"a room tone of no level", -47.34, kNaN, {-47.34, true}, true},
      {"no floor either", 0, 0, {}, false},
      {"a floor of no level", kNaN, 0, {}, false},
  };
  for (const auto& c : cases) {
    AudioMeasurements m;
    m.Noise.Floor = c.percentile;
    if (c.roomToneRMS != 0) {
      m.Regions.ElectedRoomToneSample = RegionSample{};
      m.Regions.ElectedRoomToneSample->RMSLevel = c.roomToneRMS;
    }
    const levelOrNone got = InputDisplayNoiseFloorDB(&m);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    if (c.want.ok) {
      EXPECT_EQ(got.level, c.want.level) << c.name;
    }
    EXPECT_EQ(InputDisplayNoiseFloorIsPercentile(&m), c.wantPercentile) << c.name;
  }
  EXPECT_FALSE(InputDisplayNoiseFloorIsPercentile(nullptr));
}

}  // namespace
}  // namespace murmel::processor
