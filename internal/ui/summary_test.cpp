#include <gtest/gtest.h>

#include "processor/filters.h"
#include "processor/normalise.h"
#include "processor/records.h"
#include "ui/messages.h"

namespace murmel::ui {
namespace {

processor::EffectiveFilterConfig tunedConfig() {
  processor::EffectiveFilterConfig c;
  c.Downmix.Enabled = true;
  c.Resample.SampleRate = 48000;
  c.RumbleHighPass.Frequency = 90;
  c.BandlimitLowPass.Frequency = 11000;
  c.NoiseReduction.Enabled = true;
  c.NoiseReduction.AfftdnEnabled = false;
  c.SpeechGate.Threshold = 0.01;
  c.SpeechGate.Ratio = 2.5;
  c.LevellingCompressor.Threshold = -20;
  c.Deesser.Intensity = 0.35;
  return c;
}

// Speech elected at -20 dBFS RMS (-23 LUFS momentary) with measured bands,
// and an elected room tone of -65 dBFS RMS.
processor::AudioMeasurements measured() {
  processor::AudioMeasurements m;
  m.Loudness.InputI = -24.5;
  m.Loudness.InputTP = -2.5;
  m.Loudness.InputLRA = 8.5;
  processor::SpeechCandidateMetrics speech;
  speech.RMSLevel = -20;
  speech.MomentaryLUFS = -23;
  speech.BodyBandRMS = -26;
  speech.SibBandRMS = -31.5;
  speech.BandsMeasured = true;
  m.Regions.SpeechCandidates = {processor::SpeechCandidateMetrics{}, speech};
  m.Regions.SpeechProfileIndex = 1;
  processor::RegionSample room;
  room.RMSLevel = -65;
  m.Regions.ElectedRoomToneSample = room;
  return m;
}

TEST(NewAdaptedSummaryTest, CopiesTheChainAndTheMeasurements) {
  const processor::EffectiveFilterConfig c = tunedConfig();
  const processor::AudioMeasurements m = measured();
  processor::AdaptiveDiagnostics d;
  d.SpeechGateDepthDB = 14;
  const AdaptedSummary s = NewAdaptedSummary(&c, &d, &m);

  EXPECT_TRUE(s.ChainReady);
  EXPECT_TRUE(s.DownmixMono);
  EXPECT_EQ(s.SampleRate, 48000);
  EXPECT_EQ(s.HighPassHz, 90);
  EXPECT_EQ(s.LowPassHz, 11000);
  EXPECT_TRUE(s.DenoiseNLM);
  EXPECT_FALSE(s.DenoiseFFT);
  EXPECT_DOUBLE_EQ(s.GateThreshDB, -40);
  EXPECT_EQ(s.CompThreshDB, -20);
  EXPECT_TRUE(s.DeesserOn);
  EXPECT_EQ(s.DeesserI, 0.35);
  EXPECT_TRUE(s.HasSpeech);
  EXPECT_EQ(s.VoiceAvgDB, -20);
  EXPECT_TRUE(s.HasNoiseFloor);
  EXPECT_EQ(s.NoiseFloorDB, -65);
  EXPECT_EQ(s.SeparationDB, 45);
  EXPECT_EQ(s.InputLRA, 8.5);
  EXPECT_EQ(s.GateRatio, 2.5);
  EXPECT_EQ(s.TruePeakDBTP, -2.5);
  EXPECT_TRUE(s.HasSibilance);
  EXPECT_EQ(s.SibilanceDB, -5.5);
  EXPECT_EQ(s.GateDepthDB, 14);
  EXPECT_EQ(s.InputLUFS, -24.5);
  EXPECT_FALSE(s.LimiterReady);
  EXPECT_FALSE(s.LimiterEnabled);
  EXPECT_EQ(s.LimiterCeiling, 0);
}

TEST(NewAdaptedSummaryTest, WithVoiceActivitySpeechIsComparedOnTheLoudnessAxis) {
  const processor::EffectiveFilterConfig c = tunedConfig();
  processor::AudioMeasurements m = measured();
  m.Noise.VoiceActivated = true;
  processor::NoiseProfile room;
  room.MeasuredNoiseFloor = -61;
  m.Regions.Noise = room;
  const AdaptedSummary s = NewAdaptedSummary(&c, nullptr, &m);
  EXPECT_EQ(s.NoiseFloorDB, -61);
  EXPECT_EQ(s.SeparationDB, -23 - -61);
  EXPECT_EQ(s.GateDepthDB, 0);

  // Without voice activity the RMS axis is kept.
  m.Noise.VoiceActivated = false;
  EXPECT_EQ(NewAdaptedSummary(&c, nullptr, &m).SeparationDB, -20 - -65);
}

TEST(NewAdaptedSummaryTest, MissingPartsLeaveTheirFieldsUnset) {
  const processor::EffectiveFilterConfig c = tunedConfig();
  const processor::AudioMeasurements m = measured();
  EXPECT_EQ(NewAdaptedSummary(nullptr, nullptr, &m), AdaptedSummary{});
  EXPECT_EQ(NewAdaptedSummary(&c, nullptr, nullptr), AdaptedSummary{});

  processor::AudioMeasurements bare;
  const AdaptedSummary s = NewAdaptedSummary(&c, nullptr, &bare);
  EXPECT_TRUE(s.ChainReady);
  EXPECT_FALSE(s.HasSpeech);
  EXPECT_FALSE(s.HasNoiseFloor);
  EXPECT_FALSE(s.HasSibilance);
  EXPECT_EQ(s.SeparationDB, 0);

  // Speech without a displayable floor has no separation.
  processor::AudioMeasurements noFloor = measured();
  noFloor.Regions.ElectedRoomToneSample.reset();
  const AdaptedSummary t = NewAdaptedSummary(&c, nullptr, &noFloor);
  EXPECT_TRUE(t.HasSpeech);
  EXPECT_FALSE(t.HasNoiseFloor);
  EXPECT_EQ(t.SeparationDB, 0);
}

TEST(AdaptedSummaryTest, LimiterCopiesLeaveTheOriginalAlone) {
  AdaptedSummary s;
  s.ChainReady = true;
  processor::LimiterProgress planned{true, -2.0};
  const AdaptedSummary fromProgress = s.WithLimiterProgress(&planned);
  EXPECT_TRUE(fromProgress.LimiterReady);
  EXPECT_TRUE(fromProgress.LimiterEnabled);
  EXPECT_EQ(fromProgress.LimiterCeiling, -2.0);
  EXPECT_FALSE(s.LimiterReady);

  processor::NormalisationResult result;
  result.LimiterEnabled = false;
  result.LimiterCeiling = -1.0;
  const AdaptedSummary fromResult = fromProgress.WithLimiter(&result);
  EXPECT_TRUE(fromResult.LimiterReady);
  EXPECT_FALSE(fromResult.LimiterEnabled);
  EXPECT_EQ(fromResult.LimiterCeiling, -1.0);

  // Without a result the limiter is known and keeps what the digest held.
  const AdaptedSummary kept = fromProgress.WithLimiter(nullptr);
  EXPECT_TRUE(kept.LimiterReady);
  EXPECT_TRUE(kept.LimiterEnabled);
  EXPECT_EQ(kept.LimiterCeiling, -2.0);
  EXPECT_EQ(s.WithLimiterProgress(nullptr).LimiterCeiling, 0);
  EXPECT_TRUE(s.WithLimiterProgress(nullptr).LimiterReady);
}

TEST(FileStatusTest, ActiveAndSettledStatuses) {
  const struct {
    FileStatus status;
    bool active;
    bool settled;
  } cases[] = {
      {FileStatus::Queued, false, true},          {FileStatus::Analysing, true, false},
      {FileStatus::Processing, true, false},      {FileStatus::Normalising, true, false},
      {FileStatus::Complete, false, true},        {FileStatus::Failed, false, true},
      {static_cast<FileStatus>(6), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileActive(c.status), c.active) << static_cast<int>(c.status);
    EXPECT_EQ(stableFileEntryStatus(c.status), c.settled) << static_cast<int>(c.status);
  }
}

}  // namespace
}  // namespace murmel::ui
