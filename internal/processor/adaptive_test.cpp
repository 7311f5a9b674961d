#include "processor/adaptive.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/reader.h"
#include "processor/bands.h"
#include "processor/frame_processor.h"
#include "processor/samples.h"
#include "processor/voice_activity.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

// The offsets of a band-noise text.
std::vector<double> parseBandNoise(const std::string& text) {
  std::vector<double> offsets;
  for (size_t at = 0; at < text.size();) {
    const size_t bar = std::min(text.find('|', at), text.size());
    offsets.push_back(std::stod(text.substr(at, bar - at)));
    at = bar + 1;
  }
  return offsets;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The band levels (dBFS) of white noise of this RMS at this rate: each
// band's share of the noise's power below the Nyquist frequency, NaN for a
// band wholly above it, as the band measurement leaves it.
std::vector<double> whiteNoiseBands(double rms, double rate) {
  const double nyquist = rate / 2;
  std::vector<double> levels;
  for (size_t i = 0; i < afftdnBandCentresHz.size(); ++i) {
    const bandRange edges = afftdnBandEdgesHz(i);
    const double below = std::min(edges.highHz, nyquist) - edges.lowHz;
    levels.push_back(below > 0 ? rms + 10 * std::log10(below / nyquist) : kNaN);
  }
  return levels;
}

// An ordinary recording with nothing elected.
AudioMeasurements typical() {
  AudioMeasurements m;
  m.Loudness.InputI = -24;
  m.Loudness.InputLRA = 8;
  m.DownmixLoudness = m.Loudness;  // a mono input
  m.Dynamics.RMSLevel = -25;
  m.Dynamics.PeakLevel = -3;
  m.Noise.Floor = -60;
  m.Regions.VoicedLowPercentile = -40;
  m.Regions.GateSeparationDB = 20;
  return m;
}

// Intervals whose momentary loudness takes the given levels, in turn.
std::vector<IntervalSample> intervalsAt(std::initializer_list<std::pair<double, int>> levels) {
  std::vector<IntervalSample> out;
  for (const auto& [level, count] : levels) {
    for (int i = 0; i < count; ++i) {
      IntervalSample s;
      s.Timestamp = Nanoseconds(static_cast<int64_t>(out.size()) * 250'000'000);
      s.MomentaryLUFS = level;
      out.push_back(s);
    }
  }
  return out;
}

SpeechCandidateMetrics& electSpeech(AudioMeasurements& m) {
  m.Regions.SpeechCandidates.resize(2);
  m.Regions.SpeechProfileIndex = 1;
  return m.Regions.SpeechCandidates[1];
}

NoiseProfile& electRoomTone(AudioMeasurements& m) {
  m.Regions.Noise.emplace();
  return *m.Regions.Noise;
}

EffectiveFilterConfig tune(const AudioMeasurements& m) {
  const BaseFilterConfig base = DefaultFilterConfig();
  auto [config, diagnostics] = AdaptConfig(&base, m);
  return *config;
}

AdaptiveDiagnostics diagnose(const AudioMeasurements& m) {
  const BaseFilterConfig base = DefaultFilterConfig();
  return *AdaptConfig(&base, m).Diagnostics;
}

// Every value a filter of the chain reads, as text, so that any change shows.
std::string snapshot(const filterConfigDefaults& blocks) {
  EffectiveFilterConfig all(blocks);
  all.FilterOrder = defaultFilterOrder();
  for (bool* enabled :
       {&all.Downmix.Enabled, &all.Analysis.Enabled, &all.Resample.Enabled, &all.RumbleHighPass.Enabled,
        &all.BandlimitLowPass.Enabled, &all.NoiseReduction.Enabled, &all.NoiseReduction.AfftdnEnabled,
        &all.SpeechGate.Enabled, &all.LevellingCompressor.Enabled, &all.Deesser.Enabled, &all.Adeclick.Enabled}) {
    *enabled = true;
  }
  std::string text =
      fmt::format("{} {} {} {} {} {} {} {} {} {} {} |", blocks.Downmix.Enabled, blocks.Analysis.Enabled,
                  blocks.Resample.Enabled, blocks.RumbleHighPass.Enabled, blocks.BandlimitLowPass.Enabled,
                  blocks.NoiseReduction.Enabled, blocks.NoiseReduction.AfftdnEnabled, blocks.SpeechGate.Enabled,
                  blocks.LevellingCompressor.Enabled, blocks.Deesser.Enabled, blocks.Adeclick.Enabled);
  text += all.BuildFilterSpec() + "|" + all.buildAdeclickFilter() + "|" + all.NoiseReduction.AfftdnBandNoise + "|" +
          all.NoiseReduction.AfftdnNoiseType + "|" +
          fmt::format("{} {} {} {} {} {}", all.Loudnorm.TargetI, all.Loudnorm.TargetTP, all.Loudnorm.TargetLRA,
                      all.Loudnorm.DualMono, all.Loudnorm.Linear, all.Deesser.Intensity);
  for (const FilterID& id : blocks.FilterOrder) {
    text += "|" + id;
  }
  return text;
}

TEST(AdaptiveTest, NoBaseGivesNoResults) {
  auto [config, diagnostics] = AdaptConfig(nullptr, typical());
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(diagnostics, nullptr);
}

TEST(AdaptiveTest, BaseIsNotChangedAndUntunedSettingsPassThrough) {
  BaseFilterConfig base = DefaultFilterConfig();
  base.RumbleHighPass.Frequency = 95;
  base.RumbleHighPass.Mix = 0.5;
  base.NoiseReduction.Strength = 0.0002;
  base.NoiseReduction.PatchSec = 0.01;
  base.NoiseReduction.AfftdnNoiseReduction = 9;
  base.SpeechGate.Makeup = 2;
  base.SpeechGate.Enabled = false;
  base.Deesser.Amount = 0.4;
  base.Deesser.Frequency = 0.7;
  base.Deesser.Intensity = 0.5;
  base.Adeclick.Threshold = 3;
  base.Loudnorm.TargetI = -19;
  base.Resample.SampleRate = 48000;
  base.FilterOrder = {"downmix", "speech_gate", "deesser", "noise_reduction", "resample"};
  const std::string before = snapshot(base);

  AudioMeasurements m = typical();
  SpeechCandidateMetrics& speech = electSpeech(m);
  speech.RMSLevel = -30;
  speech.BandsMeasured = true;
  speech.SibBandRMS = -30;
  speech.BodyBandRMS = -28;
  NoiseProfile& room = electRoomTone(m);
  room.BandsMeasured = true;
  room.BandNoise = {-60, -70, -80};
  room.Spectral.Flatness = 0.6;
  auto [config, diagnostics] = AdaptConfig(&base, m);
  ASSERT_NE(config, nullptr);
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_EQ(snapshot(base), before);

  // The order is the base's, in a list of its own.
  EXPECT_EQ(config->FilterOrder, base.FilterOrder);
  config->FilterOrder[0] = "analysis";
  EXPECT_EQ(base.FilterOrder[0], "downmix");

  EXPECT_EQ(config->RumbleHighPass.Frequency, 95);
  EXPECT_EQ(config->RumbleHighPass.Mix, 0.5);
  EXPECT_EQ(config->NoiseReduction.Strength, 0.0002);
  EXPECT_EQ(config->NoiseReduction.PatchSec, 0.01);
  EXPECT_EQ(config->NoiseReduction.AfftdnNoiseReduction, 9);
  EXPECT_EQ(config->SpeechGate.Makeup, 2);
  EXPECT_FALSE(config->SpeechGate.Enabled);
  EXPECT_EQ(config->Deesser.Amount, 0.4);
  EXPECT_EQ(config->Deesser.Frequency, 0.7);
  EXPECT_EQ(config->Adeclick.Threshold, 3);
  EXPECT_EQ(config->Resample.SampleRate, 48000);
  // The expected gain follows the configured target: -19 - -24 = 5 dB.
  EXPECT_EQ(config->Loudnorm.TargetI, -19);
  EXPECT_EQ(diagnostics->DynamicRangeDB, 0);

  // Two files get configurations of their own.
  auto second = AdaptConfig(&base, typical());
  EXPECT_NE(second.Config.get(), config.get());
  EXPECT_EQ(second.Config->FilterOrder[0], "downmix");
}

TEST(AdaptiveTest, BandLimitLowPassIsAlwaysOn) {
  BaseFilterConfig base = DefaultFilterConfig();
  base.BandlimitLowPass = {
      .Enabled = false, .Frequency = 9000, .Poles = 4, .Width = 0.5, .Mix = 0.3, .Transform = "di"};
  auto [config, diagnostics] = AdaptConfig(&base, AudioMeasurements());
  EXPECT_EQ(config->buildBandlimitLowPassFilter(), "lowpass=f=20500:poles=2:width_type=q:width=0.500:normalize=1:a=di");
  EXPECT_EQ(config->BandlimitLowPass.Mix, 1);
  EXPECT_EQ(diagnostics->BandlimitLPReason, "20.5 kHz band-limit (always on)");
}

TEST(AdaptiveTest, NoiseReduction) {
  enum Room { noRoom, measuredRoom };
  const struct {
    const char* name;
    bool voiceActivated;
    bool baseAfftdn;
    double floor;
    Room room;
    double separation;
    double flatness;
    std::vector<double> bands;
    // Expected configuration and diagnostics.
    bool afftdn;
    bool trackNoise;
    double nf;
    const char* type;
    const char* bandNoise;
    bool diagEnabled;
    double diagFloor;
    const char* diagReason;
    const char* diagType;
    int64_t rate = 44100;
  } cases[] = {
      {"voice-activated",
       true,
       true,
       -50,
       noRoom,
       20,
       0.6,
       {},
       false,
       true,
       0,
       "w",
       "",
       false,
       0,
       "voice_activated",
       ""},
      {"no floor", false, true, 0, noRoom, 20, 0.6, {}, true, true, 0, "w", "", true, 0, "", ""},
      // afftdn is given the room tone's own level on its per-bin scale (the
      // room's RMS, 4 dB under the voice-activity floor here, less 3.01 dB
      // for white noise), not the voice-activity floor.
      {"floor", false, true, -50, measuredRoom, 20, 0.6, {}, true, false, -54.01, "w", "", true, -54.01, "", "w"},
      // Noise under afftdn's lowest floor: nothing for it to take.
      {"floor below range",
       false,
       true,
       -95,
       measuredRoom,
       20,
       0.6,
       {},
       false,
       true,
       0,
       "w",
       "",
       false,
       0,
       "noise_below_floor_range",
       ""},
      {"floor above range", false, true, -10, measuredRoom, 20, 0.6, {}, true, false, -20, "w", "", true, -20, "", "w"},
      {"floor without a room tone", false, true, -50, noRoom, 20, 0.6, {}, true, true, 0, "w", "", true, 0, "", ""},
      {"afftdn off in base",
       false,
       false,
       -50,
       measuredRoom,
       20,
       0.6,
       {},
       false,
       false,
       -54.01,
       "w",
       "",
       false,
       -54.01,
       "",
       "w"},
      {"custom profile",
       false,
       true,
       -50,
       measuredRoom,
       12,
       0.45,
       {-60, -70, -80},
       true,
       false,
       -43.48,
       "custom",
       "11.8|0.0|-11.8",
       true,
       -43.48,
       "",
       "custom"},
      // The room tone is a pause: loud or coloured noise is still the room's.
      {"narrow gap",
       false,
       true,
       -50,
       measuredRoom,
       3,
       0.6,
       {-60, -70, -80},
       true,
       false,
       -43.48,
       "custom",
       "11.8|0.0|-11.8",
       true,
       -43.48,
       "",
       "custom"},
      {"coloured room tone",
       false,
       true,
       -50,
       measuredRoom,
       20,
       0.1,
       {-60, -70, -80},
       true,
       false,
       -43.48,
       "custom",
       "11.8|0.0|-11.8",
       true,
       -43.48,
       "",
       "custom"},
      {"no finite band",
       false,
       true,
       -50,
       measuredRoom,
       20,
       0.6,
       {kNaN, -kInf},
       true,
       false,
       -54.01,
       "w",
       "",
       true,
       -54.01,
       "",
       "w"},
      // Bands above the Nyquist frequency have no level: their offset is 0
      // and they are left out of the floor. A band the Nyquist frequency
      // cuts is read over its part below it, so white noise stays flat.
      {"white room tone at 8 kHz", false, true, -50, measuredRoom, 20, 0.6, whiteNoiseBands(-50, 8000), true, false,
       -50.01, "custom", "0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0", true, -50.01, "", "custom",
       8000},
      {"white room tone at 16 kHz", false, true, -50, measuredRoom, 20, 0.6, whiteNoiseBands(-50, 16000), true, false,
       -50.01, "custom", "0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0|0.0", true, -50.01, "", "custom",
       16000},
      // The bands of an 8 kHz voice track's pink room tone, as measured: band
      // 10 (3.87-5.81 kHz) holds only what its resampler left under 4 kHz.
      {"pink room tone at 8 kHz",
       false,
       true,
       -60,
       measuredRoom,
       20,
       0.6,
       {-72.269364, -72.268942, -72.173288, -71.912286, -71.760568, -71.86041, -72.039997, -72.250798, -72.515279,
        -72.535988, -93.02117, kNaN, kNaN, kNaN, kNaN},
       true,
       false,
       -61.01,
       "custom",
       "9.6|7.9|6.2|4.6|2.9|1.1|-0.8|-2.8|-4.8|-6.6|-17.2|0.0|0.0|0.0|0.0",
       true,
       -61.01,
       "",
       "custom",
       8000},
      {"voice-activated with a profile",
       true,
       true,
       -50,
       measuredRoom,
       20,
       0.6,
       {-60, -70, -80},
       false,
       true,
       0,
       "w",
       "",
       false,
       0,
       "voice_activated",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFilterConfig base = DefaultFilterConfig();
    base.NoiseReduction.AfftdnEnabled = c.baseAfftdn;
    AudioMeasurements m = typical();
    m.Noise.VoiceActivated = c.voiceActivated;
    m.Noise.Floor = c.floor;
    m.Regions.GateSeparationDB = c.separation;
    m.SampleRate = c.rate;
    if (c.room == measuredRoom) {
      // Speech well above the floor, so the floor is that of a pause.
      electSpeech(m);
      m.Regions.VoicedLowPercentile = c.floor + 20;
      m.Regions.ElectedRoomToneSample.emplace();
      m.Regions.ElectedRoomToneSample->RMSLevel = c.floor - 4;
      NoiseProfile& room = electRoomTone(m);
      room.BandsMeasured = true;
      room.BandNoise = c.bands;
      room.Spectral.Flatness = c.flatness;
    }
    auto [config, diagnostics] = AdaptConfig(&base, m);
    const NoiseReductionConfig& nr = config->NoiseReduction;
    EXPECT_EQ(nr.AfftdnEnabled, c.afftdn);
    EXPECT_EQ(nr.AfftdnTrackNoise, c.trackNoise);
    EXPECT_EQ(nr.AfftdnNoiseFloor, c.nf);
    EXPECT_EQ(nr.AfftdnNoiseType, c.type);
    EXPECT_EQ(nr.AfftdnBandNoise, c.bandNoise);
    EXPECT_EQ(diagnostics->AfftdnEnabled, c.diagEnabled);
    EXPECT_EQ(diagnostics->AfftdnNoiseFloorDB, c.diagFloor);
    EXPECT_EQ(diagnostics->AfftdnDisableReason, c.diagReason);
    EXPECT_EQ(diagnostics->AfftdnNoiseType, c.diagType);
  }
}

TEST(AdaptiveTest, AfftdnIsGivenOnlyTheFloorOfAPause) {
  const struct {
    const char* name;
    bool room;  // a room tone (a pause) was elected
    bool elected;
    double quiet;  // the elected region's quiet speech
    std::vector<IntervalSample> intervals;
    double floor;
    double nf;  // 0: afftdn keeps its own floor and tracks the noise
  } cases[] = {
      // With a room tone and the floor 6 dB or more under the quiet speech,
      // the floor is that of a pause, the noise: a loud fan 6.5 dB under the
      // quiet speech is removed at its own level.
      // afftdn is then given the room's own level (its RMS, 4 dB under the
      // floor here, as white noise per bin: 3.01 dB under that), 3 dB up.
      {"loud noise in a pause", true, true, -25.5, {}, -32, -36.01},
      {"quiet noise in a pause", true, true, -40, {}, -60, -64.01},
      {"deep under the speech", true, true, -40, {}, -70, -74.01},
      // Without an elected region the quiet speech is estimated: -28 here.
      {"estimated quiet speech", true, false, 0, intervalsAt({{-36, 10}, {-28, 10}, {-24, 80}}), -36, -40.01},
      // Nothing stands 3 dB above the floor: speech at one level throughout.
      {"no speech level known", true, false, 0, {}, -33, 0},
      // A floor closer to the quiet speech may be the quietest speech, even
      // with a room tone (a recording with almost no pauses: floor -25 dB
      // where the noise is at -56; the room tone a gap between two words).
      {"room tone on the quiet speech", true, true, -24.8, {}, -25.1, 0},
      {"room tone 5.9 dB under the quiet speech", true, true, -30, {}, -35.9, 0},
      {"estimated quiet speech too close", true, false, 0, intervalsAt({{-36, 10}, {-28, 10}, {-24, 80}}), -33, 0},
      // Without a room tone the floor is a percentile that may be speech.
      {"no room tone", false, true, -40, {}, -60, 0},
      {"no room tone nor speech", false, false, 0, {}, -60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = typical();
    m.Noise.Floor = c.floor;
    m.Regions.IntervalSamples = c.intervals;
    if (c.room) {
      electRoomTone(m);
      m.Regions.ElectedRoomToneSample.emplace();
      m.Regions.ElectedRoomToneSample->RMSLevel = c.floor - 4;
    }
    if (c.elected) {
      electSpeech(m);
      m.Regions.VoicedLowPercentile = c.quiet;
    }
    EXPECT_EQ(floorIsThePausesLevel(m), c.nf != 0);
    const BaseFilterConfig base = DefaultFilterConfig();
    auto [config, diagnostics] = AdaptConfig(&base, m);
    const NoiseReductionConfig& nr = config->NoiseReduction;
    EXPECT_EQ(nr.AfftdnNoiseFloor, c.nf);
    EXPECT_EQ(nr.AfftdnTrackNoise, c.nf == 0);
    EXPECT_EQ(diagnostics->AfftdnNoiseFloorDB, c.nf);
    EXPECT_EQ(diagnostics->AfftdnNoiseType, c.nf == 0 ? "" : "w");
    EXPECT_TRUE(diagnostics->AfftdnEnabled);
  }
  EXPECT_EQ(calculateAfftdnNoiseFloor(-30, 0), -30);
  EXPECT_EQ(calculateAfftdnNoiseFloor(-10, 0), -20);
  EXPECT_EQ(calculateAfftdnNoiseFloor(-95, 0), -80);
  EXPECT_EQ(calculateAfftdnNoiseFloor(-95, 30), -95);
}

TEST(AdaptiveTest, AfftdnFloorIsSetAtTheWorkingLevel) {
  const struct {
    const char* name;
    double loudness;  // of the mono downmix
    double floor;
    double nf;    // recorded: at the recording's level
    double text;  // what afftdn is given
  } cases[] = {
      // The floor 3 dB over the room's bins.
      {"normal level", -24, -60, -57, -57},
      // Speech 38 dB under the working level, pauses at -100 dBFS: afftdn
      // sees them at -62, where its range reaches.
      {"quiet", -62, -100, -97, -59},
      // Pauses at -125 dBFS lie under afftdn's range even at the working
      // level (-87): nothing for it to remove, and it is left out.
      {"quiet, noise past the range", -62, -125, 0, kNaN},
      {"hot", -8, -20, -17, -33},
      {"hot, floor past the range", -8, -2, -4, -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = typical();
    m.DownmixLoudness.InputI = c.loudness;
    m.Noise.Floor = c.floor;
    electSpeech(m);
    m.Regions.VoicedLowPercentile = c.floor + 30;
    electRoomTone(m);
    // A white room whose bins read the floor.
    m.Regions.ElectedRoomToneSample.emplace();
    m.Regions.ElectedRoomToneSample->RMSLevel = c.floor + 3.0103;
    const EffectiveFilterConfig config = tune(m);
    EXPECT_EQ(config.NoiseReduction.AfftdnNoiseFloor, c.nf);
    const std::string text = config.buildNoiseReductionFilter() + ",";
    if (std::isnan(c.text)) {
      EXPECT_EQ(text.find("afftdn"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(fmt::format(":nf={},", c.text)), std::string::npos) << text;
    }
  }
}

TEST(AdaptiveTest, AnlmdnWorksAtOneSpeechLevel) {
  const struct {
    double loudness;
    double gain;
  } cases[] = {
      {-24, 0},
      {-62, 38},
      {-16, -8},
      {-69, 45},
      // No integrated loudness measured: nothing to go by.
      {-70, 0},
      {-90, 0},
      {kNaN, 0},
      {-kInf, 0},
      {kInf, 0},
      // Limited both ways.
      {10, -24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculateAnlmdnGain(c.loudness), c.gain) << c.loudness;
  }
  AudioMeasurements m = typical();
  m.Noise.VoiceActivated = true;  // no afftdn, the gain still applies
  m.DownmixLoudness.InputI = -62;
  m.Loudness.InputI = -59;  // the file's own loudness is not what anlmdn sees
  EXPECT_EQ(tune(m).buildNoiseReductionFilter(),
            "volume=38.00dB,anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,volume=-38.00dB");
}

TEST(AdaptiveTest, CustomProfileReachesTheAfftdnStage) {
  AudioMeasurements m = typical();
  m.Noise.Floor = -62;
  m.SampleRate = 44100;
  electSpeech(m);  // quiet speech at -40
  NoiseProfile& room = electRoomTone(m);
  room.BandsMeasured = true;
  room.BandNoise = {-60, -70, -80};
  room.Spectral.Flatness = 0.5;
  m.Regions.ElectedRoomToneSample.emplace();
  m.Regions.ElectedRoomToneSample->RMSLevel = -60;
  // The floor is 3 dB over the bands' mean per-bin level at 44.1 kHz: -60,
  // -70 and -80 dBFS over 32.7, 49.0 and 73.5 Hz are -34.72, -46.48 and
  // -58.24.
  EXPECT_EQ(tune(m).buildNoiseReductionFilter(),
            "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=custom:bn=11.8|0.0|-11.8:tn=0:nf=-43.48");

  // A room tone less than 6 dB under the quiet speech may be a gap between
  // words: neither its spectrum nor its level is taken for the noise's.
  m.Regions.VoicedLowPercentile = -60;
  EXPECT_EQ(tune(m).buildNoiseReductionFilter(), "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=w:tn=1");
  m.Regions.VoicedLowPercentile = -56;
  EXPECT_EQ(tune(m).buildNoiseReductionFilter(),
            "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=custom:bn=11.8|0.0|-11.8:tn=0:nf=-43.48");

  // Without measured bands the room's RMS is taken as white noise.
  room.BandsMeasured = false;
  EXPECT_EQ(tune(m).buildNoiseReductionFilter(),
            "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=w:tn=0:nf=-60.01");
}

TEST(AdaptiveTest, VoiceActivatedInputIsOtherwiseTunedAsUsual) {
  AudioMeasurements m = typical();
  m.Noise.VoiceActivated = true;
  const EffectiveFilterConfig config = tune(m);
  EXPECT_EQ(config.buildNoiseReductionFilter(), "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3");
  EXPECT_DOUBLE_EQ(config.LevellingCompressor.Threshold, -23);      // peak -3 - 20
  EXPECT_NEAR(LinearToDb(config.SpeechGate.Threshold), -36, 1e-9);  // floor -60 + 24
  EXPECT_EQ(diagnose(m).BandlimitLPReason, "20.5 kHz band-limit (always on)");
}

TEST(AdaptiveTest, BandNoiseText) {
  const struct {
    std::vector<double> levels;
    const char* text;
  } cases[] = {
      // Bands 80, 120 and 180 Hz wide in proportion: 1.8 dB more per band
      // for each band's width.
      {{-60, -70, -80}, "11.8|0.0|-11.8"},
      {{-40, -100, -70}, "24.0|-24.0|-1.8"},                      // 30 dB off the mean is clamped
      {{kNaN, -60, -kInf, -80, kInf}, "0.0|11.8|0.0|-11.8|0.0"},  // non-finite: out of the mean, offset 0
      {{-70.3, -70.3}, "0.9|-0.9"},
      {{-55}, "0.0"},
      {{}, ""},
      {{kNaN, kInf}, ""},
      // Sums that overflow leave every offset clamped, never a NaN.
      {{1e308, 1e308, -1e308}, "-24.0|-24.0|-24.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildAfftdnBandNoise(c.levels), c.text) << c.text;
  }

  // afftdn reads a level per bin: white noise, whose band levels grow with
  // the bands' widths, is flat; pink noise, equal in every band, falls.
  std::vector<double> white(15);
  for (size_t i = 0; i < white.size(); ++i) {
    white[i] = -70 + 10 * std::log10(afftdnBandCentresHz[i] / afftdnBandCentresHz[0]);
  }
  const std::vector<double> whiteOffsets = parseBandNoise(buildAfftdnBandNoise(white));
  ASSERT_EQ(whiteOffsets.size(), 15u);
  for (const double offset : whiteOffsets) {
    EXPECT_NEAR(offset, 0, 0.15);  // afftdn's centres are rounded, so not quite 1.5 apart
  }
  const std::vector<double> pinkOffsets = parseBandNoise(buildAfftdnBandNoise(std::vector<double>(15, -70)));
  ASSERT_EQ(pinkOffsets.size(), 15u);
  for (size_t i = 1; i < pinkOffsets.size(); ++i) {
    EXPECT_NEAR(pinkOffsets[i - 1] - pinkOffsets[i], 10 * std::log10(1.5), 0.2) << i;
  }
}

TEST(AdaptiveTest, SpeechGateWithElectedSpeech) {
  const struct {
    double quiet;
    double separation;
    double thresholdDB;
    double depth;
    const char* reason;
    double unclamped;
    double headroom;
  } cases[] = {
      {-40, 20, -46, 14, "none", -46, 6},
      {-15, 20, -25, 14, "max_threshold", -21, 10},
      {-40, 11, -46, 8, "narrow_gap", -46, 6},
      {-40, 12, -46, 14, "none", -46, 6},
      {-90, 20, -80, 14, "min_threshold", -96, -10},
      {-19, 20, -25, 14, "none", -25, 6},
      {-74, 20, -80, 14, "none", -80, 6},
      {-15, 11, -25, 8, "narrow_gap", -21, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet);
    BaseFilterConfig base = DefaultFilterConfig();
    base.SpeechGate = {.Enabled = false,
                       .Threshold = 0.5,
                       .Ratio = 7,
                       .Attack = 50,
                       .Release = 900,
                       .Range = 0.9,
                       .Knee = 7,
                       .Makeup = 3,
                       .Detection = "peak"};
    AudioMeasurements m = typical();
    electSpeech(m);
    m.Regions.VoicedLowPercentile = c.quiet;
    m.Regions.GateSeparationDB = c.separation;
    auto [config, d] = AdaptConfig(&base, m);
    const SpeechGateConfig& gate = config->SpeechGate;
    EXPECT_NEAR(LinearToDb(gate.Threshold), c.thresholdDB, 1e-9);
    EXPECT_DOUBLE_EQ(gate.Range, DbToLinear(-c.depth));
    EXPECT_EQ(gate.Ratio, 2);
    EXPECT_EQ(gate.Attack, 5);
    EXPECT_EQ(gate.Release, 200);
    EXPECT_EQ(gate.Knee, 3);
    EXPECT_EQ(gate.Detection, "rms");
    EXPECT_FALSE(gate.Enabled);  // kept as configured
    EXPECT_EQ(gate.Makeup, 3);   // kept as configured
    EXPECT_EQ(d->SpeechGateDepthDB, c.depth);
    EXPECT_EQ(d->SpeechGateNarrowGap, c.separation < 12);
    EXPECT_EQ(d->SpeechGateClampReason, c.reason);
    EXPECT_EQ(d->SpeechGateQuietSpeechEstimate, c.quiet);
    EXPECT_EQ(d->SpeechGateSpeechSeparation, c.separation);
    EXPECT_EQ(d->SpeechGateThresholdUnclamped, c.unclamped);
    EXPECT_NEAR(d->SpeechGateSpeechHeadroom, c.headroom, 1e-9);
  }

  AudioMeasurements m = typical();
  electSpeech(m);
  EXPECT_EQ(tune(m).buildSpeechGateFilter(),
            "agate=threshold=0.005012:ratio=2.0:attack=5.00:release=200:range=0.1995:knee=3.0:detection=rms:"
            "makeup=1.0");
}

TEST(AdaptiveTest, SpeechGateWithoutElectedSpeech) {
  const struct {
    const char* name;
    double floor;
    bool room;
    double crest;
    double peak;
    double inputI;  // the target is -16
    double lra;
    double thresholdDB;
  } cases[] = {
      {"floor + 24", -55, true, 12, -50, -26, 8, -31},
      {"raised to -40", -70, true, 12, -50, -26, 8, -40},
      {"peaky room tone", -55, true, 22, -50, -26, 8, -47},
      {"peaky room tone, large gain", -55, true, 22, -50, -46, 8, -31},
      {"peaky room tone, gain 25", -55, true, 22, -50, -41, 8, -31},
      {"peaky room tone, negative gain counts as 0", -55, true, 22, -50, -5, 8, -47},
      {"peaky room tone at 0 dBFS", -55, true, 22, 0, -26, 8, -31},
      {"peak clamped", -55, true, 25, -90, -26, 8, -80},
      {"no room tone", -55, false, 0, 0, -26, 8, -31},
      {"floor clamped", -30, false, 0, 0, -26, 8, -25},
      {"range 16 LU: ratio 1.5", -70, false, 0, 0, -26, 16, -34},
      {"range 15 LU: ratio 2", -70, false, 0, 0, -26, 15, -40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = typical();
    m.Noise.Floor = c.floor;
    m.Loudness.InputI = c.inputI;
    m.Loudness.InputLRA = c.lra;
    m.DownmixLoudness = m.Loudness;
    if (c.room) {
      NoiseProfile& room = electRoomTone(m);
      room.CrestFactor = c.crest;
      room.PeakLevel = c.peak;
    }
    const EffectiveFilterConfig config = tune(m);
    EXPECT_NEAR(LinearToDb(config.SpeechGate.Threshold), c.thresholdDB, 1e-9);
    EXPECT_EQ(config.SpeechGate.Ratio, c.lra > 15 ? 1.5 : 2);
    const AdaptiveDiagnostics d = diagnose(m);
    EXPECT_EQ(d.SpeechGateDepthDB, 14);
    EXPECT_FALSE(d.SpeechGateNarrowGap);
    EXPECT_EQ(d.SpeechGateClampReason, "");
    EXPECT_EQ(d.SpeechGateQuietSpeechEstimate, 0);
    EXPECT_EQ(d.SpeechGateThresholdUnclamped, 0);
    EXPECT_EQ(d.SpeechGateSpeechHeadroom, 0);
  }
}

TEST(AdaptiveTest, QuietSpeechWithoutElectedSpeech) {
  const struct {
    const char* name;
    std::vector<IntervalSample> intervals;
    double floor;
    std::optional<double> want;
  } cases[] = {
      // The 10th percentile of the 10 intervals above -57: the quietest.
      {"above the floor", intervalsAt({{-60, 5}, {-40, 1}, {-30, 9}}), -60, -40},
      {"pauses and the floor's neighbours left out", intervalsAt({{-60, 5}, {-58, 5}, {-45, 2}, {-30, 18}}), -60, -45},
      {"digital silence is no level", intervalsAt({{-120, 5}, {-30, 5}}), -130, -30},
      {"nothing above the floor", intervalsAt({{-60, 5}, {-58, 5}}), -60, std::nullopt},
      {"no intervals", {}, -60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimateQuietSpeechLevel(c.intervals, c.floor), c.want);
  }
}

TEST(AdaptiveTest, GateWithoutElectedSpeechStaysUnderTheSpeech) {
  const struct {
    const char* name;
    double floor;
    std::vector<IntervalSample> intervals;
    double peak;
    double crest;
    double thresholdDB;
  } cases[] = {
      // Speech around -62 dBFS over a -92 dBFS room: the floor rule's -40 dB
      // would sit 20 dB over the speech.
      {"quiet recording", -92, intervalsAt({{-92, 10}, {-64, 10}, {-61, 80}}), 0, 15, -70},
      // A floor estimate near the speech: the floor rule's -25 dB would gate
      // it; 6 dB under the quiet speech is still above the floor.
      {"floor near the speech", -40, intervalsAt({{-55, 5}, {-30, 10}, {-24, 85}}), 0, 15, -36},
      // Speech within 7 dB of the floor: just above the floor, below the speech.
      {"narrow gap", -33, intervalsAt({{-36, 10}, {-28, 10}, {-24, 80}}), 0, 15, -32},
      // The floor rule already lies under the speech: unchanged.
      {"clean recording", -70, intervalsAt({{-70, 20}, {-30, 10}, {-22, 70}}), 0, 15, -40},
      {"peaky room tone over the speech", -70, intervalsAt({{-70, 20}, {-50, 10}, {-45, 70}}), -40, 22, -56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m = typical();
    m.Noise.Floor = c.floor;
    m.Regions.IntervalSamples = c.intervals;
    NoiseProfile& room = electRoomTone(m);
    room.PeakLevel = c.peak;
    room.CrestFactor = c.crest;
    const EffectiveFilterConfig config = tune(m);
    const double threshold = LinearToDb(config.SpeechGate.Threshold);
    EXPECT_NEAR(threshold, c.thresholdDB, 1e-9);
    const std::optional<double> quiet = estimateQuietSpeechLevel(c.intervals, c.floor);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_LT(threshold, *quiet);
    EXPECT_GT(threshold, c.floor);
    const AdaptiveDiagnostics d = diagnose(m);
    EXPECT_EQ(d.SpeechGateQuietSpeechEstimate, *quiet);
    EXPECT_NEAR(d.SpeechGateSpeechHeadroom, *quiet - c.thresholdDB, 1e-9);
  }
}

TEST(AdaptiveTest, GateExpectsTheGainOfTheMonoSignal) {
  // Correlated stereo: its mono downmix reads 3 LU over the file's own
  // loudness, and the loudness passes raise that downmix.
  AudioMeasurements m = typical();
  m.Noise.Floor = -55;
  m.Loudness.InputI = -43;         // gain 27: over the peaky-room-tone limit
  m.DownmixLoudness.InputI = -40;  // gain 24: under it
  NoiseProfile& room = electRoomTone(m);
  room.CrestFactor = 22;
  room.PeakLevel = -50;
  EXPECT_NEAR(LinearToDb(tune(m).SpeechGate.Threshold), -47, 1e-9);  // the peak rule
  m.Loudness.InputLRA = 16;
  EXPECT_EQ(tune(m).SpeechGate.Ratio, 2);  // the downmix's range, 8 LU
  m.DownmixLoudness.InputLRA = 16;
  EXPECT_EQ(tune(m).SpeechGate.Ratio, 1.5);
}

TEST(AdaptiveTest, Deesser) {
  const struct {
    const char* name;
    bool elected;
    bool measured;
    double sib;
    double body;
    double intensity;
  } cases[] = {
      {"-4.5 dB", true, true, -34.5, -30, 0.3},
      {"-1.5 dB", true, true, -31.5, -30, 0.725},
      {"+2 dB", true, true, -28, -30, 0.85},
      {"0 dB", true, true, -30, -30, 0.85},
      {"-3 dB", true, true, -33, -30, 0.6},
      {"-6 dB", true, true, -36, -30, 0},
      {"-6.5 dB", true, true, -36.5, -30, 0},
      {"bands not measured", true, false, -28, -30, 0},
      {"no speech elected", false, true, -28, -30, 0},
      {"silent sibilance band", true, true, -kInf, -30, 0},
      {"silent body band", true, true, -30, -kInf, 0.85},
      {"both bands silent", true, true, -kInf, -kInf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFilterConfig base = DefaultFilterConfig();
    base.Deesser = {.Enabled = true, .Intensity = 0.5, .Amount = 0.4, .Frequency = 0.7};
    AudioMeasurements m = typical();
    SpeechCandidateMetrics candidate;
    candidate.BandsMeasured = c.measured;
    candidate.SibBandRMS = c.sib;
    candidate.BodyBandRMS = c.body;
    if (c.elected) {
      electSpeech(m) = candidate;
    } else {
      m.Regions.SpeechCandidates = {candidate};  // measured, yet not elected
    }
    auto [config, d] = AdaptConfig(&base, m);
    EXPECT_NEAR(config->Deesser.Intensity, c.intensity, 1e-12);
    EXPECT_EQ(config->Deesser.Amount, 0.4);
    EXPECT_EQ(config->Deesser.Frequency, 0.7);
  }

  AudioMeasurements m = typical();
  SpeechCandidateMetrics& speech = electSpeech(m);
  speech.BandsMeasured = true;
  speech.SibBandRMS = -34.5;
  speech.BodyBandRMS = -30;
  EXPECT_EQ(tune(m).buildDeesserFilter(), "deesser=i=0.30:m=0.50:f=0.80");
}

// Pause intervals spelled one letter each, judged against a split at -50:
// q a quiet pause (crest 12 dB), c one holding a click (crest 20 dB), n one
// just short of it (19.9 dB), L speech, s a pause at the split itself, z one
// whose RMS is digital silence, f one whose loudness is floored, ? one
// without a loudness.
std::vector<IntervalSample> pauseIntervals(const std::string& pattern) {
  std::vector<IntervalSample> out;
  for (const char kind : pattern) {
    IntervalSample s;
    s.Timestamp = Nanoseconds(static_cast<int64_t>(out.size()) * 250'000'000);
    s.MomentaryLUFS = -60;
    s.RMSLevel = -62;
    s.PeakLevel = -42;
    switch (kind) {
      case 'q':
        s.PeakLevel = -50;
        break;
      case 'n':
        s.PeakLevel = -42.1;
        break;
      case 'L':
        s.MomentaryLUFS = -30;
        s.RMSLevel = -32;
        s.PeakLevel = -10;
        break;
      case 's':
        s.MomentaryLUFS = -50;
        break;
      case 'z':
        s.RMSLevel = -120;
        s.PeakLevel = -100;
        break;
      case 'f':
        s.MomentaryLUFS = -115;
        break;
      case '?':
        s.MomentaryLUFS = kNaN;
        break;
      default:
        break;
    }
    out.push_back(s);
  }
  return out;
}

TEST(AdaptiveTest, ClickRemoverRunsOnlyWhereClicksRecurInThePauses) {
  const std::string longPause(98, 'q');
  const struct {
    const char* name;
    std::string pattern;
    int64_t judged;
    int64_t clicky;
    bool enabled;
  } cases[] = {
      {"one click may be a breath", "qcq", 1, 1, false},
      {"two clicks recur", "qccq", 2, 2, true},
      {"crest just under 20 dB", "qnnq", 2, 0, false},
      {"the first and last intervals lack a neighbour", "cqqc", 2, 0, false},
      {"beside speech an interval may hold a phrase's edge", "qcLcq", 0, 0, false},
      {"an interval at the split is no pause", "qsssq", 0, 0, false},
      {"digital silence is no pause", "qzzzq", 0, 0, false},
      {"a floored loudness is no pause", "qfffq", 0, 0, false},
      {"nor is a missing one", "q???q", 0, 0, false},
      {"2 of 100 is the least share", "qcc" + longPause + "q", 100, 2, true},
      {"2 of 101 falls short of it", "qcc" + longPause + "qq", 101, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pauseClicks clicks = countClickyPauseIntervals(pauseIntervals(c.pattern), -50);
    EXPECT_EQ(clicks.judged, c.judged);
    EXPECT_EQ(clicks.clicky, c.clicky);
    AudioMeasurements m = typical();
    m.Noise.PauseIntervalsJudged = clicks.judged;
    m.Noise.ClickyPauseIntervals = clicks.clicky;
    const BaseFilterConfig base = DefaultFilterConfig();
    ASSERT_TRUE(base.Adeclick.Enabled);
    auto [config, d] = AdaptConfig(&base, m);
    EXPECT_EQ(config->Adeclick.Enabled, c.enabled);
    EXPECT_EQ(d->DeclickerEnabled, c.enabled);
    EXPECT_EQ(d->DeclickerReason, c.judged == 0
                                      ? "no pause to find clicks in"
                                      : fmt::format("clicks in {} of {} pause intervals", c.clicky, c.judged));
  }
}

TEST(AdaptiveTest, SibilanceExcessIgnoresWhetherBandsWereMeasured) {
  SpeechCandidateMetrics c;
  c.SibBandRMS = -31;
  c.BodyBandRMS = -25;
  EXPECT_EQ(SibilanceExcessDB(c), -6);
}

TEST(AdaptiveTest, LevellingCompressor) {
  const struct {
    const char* name;
    bool elected;
    double speechRMS;
    double fileRMS;
    double filePeak;
    double threshold;
  } cases[] = {
      {"file louder than speech", true, -28, -25, -3, -16},
      {"clamped at -6", true, -10, -25, -3, -6},
      {"speech louder than file", true, -28, -40, -3, -19},
      {"file RMS 0 is not used", true, -28, 0, -3, -19},
      {"file RMS -inf is not used", true, -28, -kInf, -3, -19},
      {"clamped at -45", true, -60, -70, -3, -45},
      {"speech RMS NaN falls back to -18", true, kNaN, -25, -3, -18},
      {"peak based", false, -28, -25, -3, -23},
      {"peak 0", false, -28, -25, 0, -20},
      {"peak clamped at -45", false, -28, -25, -40, -45},
      {"peak -inf", false, -28, -25, -kInf, -18},
      {"peak NaN", false, -28, -25, kNaN, -18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFilterConfig base = DefaultFilterConfig();
    base.LevellingCompressor = {
        .Enabled = false, .Threshold = -30, .Ratio = 8, .Attack = 1, .Release = 50, .Makeup = 6, .Knee = 1, .Mix = 0.5};
    AudioMeasurements m = typical();
    m.Dynamics.RMSLevel = c.fileRMS;
    m.Dynamics.PeakLevel = c.filePeak;
    if (c.elected) {
      electSpeech(m).RMSLevel = c.speechRMS;
    }
    auto [config, d] = AdaptConfig(&base, m);
    const LevellingCompressorConfig& comp = config->LevellingCompressor;
    EXPECT_DOUBLE_EQ(comp.Threshold, c.threshold);
    EXPECT_EQ(comp.Ratio, 3);
    EXPECT_EQ(comp.Attack, 10);
    EXPECT_EQ(comp.Release, 200);
    EXPECT_EQ(comp.Makeup, 0);
    EXPECT_EQ(comp.Knee, 4);
    EXPECT_EQ(comp.Mix, 1);
    EXPECT_FALSE(comp.Enabled);  // kept as configured
  }
}

TEST(AdaptiveTest, SanitiseReplacesNonFiniteTunedValues) {
  EffectiveFilterConfig c(DefaultFilterConfig());
  for (BiquadFilterConfig* b : {&c.RumbleHighPass, &c.BandlimitLowPass}) {
    b->Frequency = kNaN;
    b->Width = kInf;
    b->Mix = -kInf;
  }
  auto& nr = c.NoiseReduction;
  nr.Strength = nr.PatchSec = nr.ResearchSec = nr.Smooth = nr.AfftdnNoiseReduction = nr.AfftdnNoiseFloor = kNaN;
  nr.AfftdnNoiseType = "custom";
  auto& g = c.SpeechGate;
  g.Threshold = g.Ratio = g.Attack = g.Release = g.Range = g.Knee = g.Makeup = kInf;
  auto& comp = c.LevellingCompressor;
  comp.Threshold = comp.Ratio = comp.Attack = comp.Release = comp.Makeup = comp.Knee = comp.Mix = -kInf;
  c.Deesser.Intensity = c.Deesser.Amount = c.Deesser.Frequency = kNaN;
  c.Adeclick.Threshold = kNaN;  // not a tuned block
  c.Loudnorm.TargetTP = kInf;

  sanitiseConfig(c);
  const EffectiveFilterConfig defaults(DefaultFilterConfig());
  EXPECT_EQ(c.BuildFilterSpec(), defaults.BuildFilterSpec());
  EXPECT_EQ(c.RumbleHighPass.Mix, 1);
  EXPECT_EQ(c.BandlimitLowPass.Width, 0.707);
  EXPECT_EQ(c.BandlimitLowPass.Frequency, 20500);
  EXPECT_EQ(nr.AfftdnNoiseFloor, 0);
  EXPECT_EQ(nr.AfftdnNoiseType, "w");  // custom without a profile
  EXPECT_EQ(g.Range, DbToLinear(-14));
  EXPECT_EQ(comp.Threshold, -18);
  EXPECT_EQ(c.Deesser.Intensity, 0);
  EXPECT_EQ(c.Deesser.Amount, 0.5);
  EXPECT_EQ(c.Deesser.Frequency, 0.8);
  EXPECT_TRUE(std::isnan(c.Adeclick.Threshold));
  EXPECT_TRUE(std::isinf(c.Loudnorm.TargetTP));

  for (const double threshold : {0.0, -0.2}) {
    g.Threshold = threshold;
    sanitiseConfig(c);
    EXPECT_EQ(g.Threshold, 0.01);
  }
  // Finite values and a custom type with its profile stay.
  g.Threshold = 0.3;
  nr.AfftdnNoiseType = "custom";
  nr.AfftdnBandNoise = "1.0|-1.0";
  nr.AfftdnNoiseFloor = -33;
  sanitiseConfig(c);
  EXPECT_EQ(g.Threshold, 0.3);
  EXPECT_EQ(nr.AfftdnNoiseType, "custom");
  EXPECT_EQ(nr.AfftdnNoiseFloor, -33);
}

// Measurements whose every level that the tuning reads is v.
AudioMeasurements allAt(double v, bool elected) {
  AudioMeasurements m;
  m.Loudness.InputI = m.Loudness.InputLRA = v;
  m.DownmixLoudness = m.Loudness;
  m.Dynamics.RMSLevel = m.Dynamics.PeakLevel = v;
  m.Noise.Floor = v;
  m.Regions.VoicedLowPercentile = m.Regions.GateSeparationDB = v;
  if (elected) {
    SpeechCandidateMetrics& speech = electSpeech(m);
    speech.RMSLevel = speech.SibBandRMS = speech.BodyBandRMS = v;
    speech.BandsMeasured = true;
    NoiseProfile& room = electRoomTone(m);
    room.CrestFactor = room.PeakLevel = room.Spectral.Flatness = v;
    room.BandNoise.assign(15, v);
    room.BandNoise[3] = -70;  // one finite band keeps the profile text non-empty
    room.BandsMeasured = true;
  }
  return m;
}

const double kExtremes[] = {kNaN, kInf, -kInf, 0, 1e308, -1e308, -120, -1e-300};

// The ranges the chain's filters accept, whatever the measurements were.
void expectWithinFilterRanges(const EffectiveFilterConfig& c) {
  const auto& lp = c.BandlimitLowPass;
  EXPECT_TRUE(lp.Enabled);
  EXPECT_EQ(lp.Frequency, 20500);
  const auto& nr = c.NoiseReduction;
  // afftdn's range holds at the level it works at.
  const double workingFloor = nr.AfftdnNoiseFloor + nr.WorkingGainDB();
  EXPECT_TRUE(nr.AfftdnNoiseFloor == 0 || (workingFloor >= -80 && workingFloor <= -20))
      << nr.AfftdnNoiseFloor << " + " << nr.WorkingGainDB();
  EXPECT_TRUE(nr.AnlmdnGain >= -24 && nr.AnlmdnGain <= 48) << nr.AnlmdnGain;
  EXPECT_TRUE(nr.AfftdnNoiseType == "w" || (nr.AfftdnNoiseType == "custom" && !nr.AfftdnBandNoise.empty()));
  if (!nr.AfftdnBandNoise.empty()) {
    size_t pos = 0;
    int count = 0;
    while (pos <= nr.AfftdnBandNoise.size()) {
      const size_t bar = std::min(nr.AfftdnBandNoise.find('|', pos), nr.AfftdnBandNoise.size());
      const std::string entry = nr.AfftdnBandNoise.substr(pos, bar - pos);
      char* end = nullptr;
      const double offset = std::strtod(entry.c_str(), &end);
      EXPECT_EQ(*end, '\0') << entry;
      EXPECT_TRUE(offset >= -24 && offset <= 24) << entry;
      ++count;
      pos = bar + 1;
    }
    EXPECT_LE(count, 15);
  }
  const auto& g = c.SpeechGate;
  EXPECT_TRUE(g.Threshold >= DbToLinear(-80) - 1e-12 && g.Threshold <= DbToLinear(-25) + 1e-12) << g.Threshold;
  EXPECT_TRUE(g.Ratio == 1.5 || g.Ratio == 2) << g.Ratio;
  EXPECT_TRUE(g.Range == DbToLinear(-8) || g.Range == DbToLinear(-14)) << g.Range;
  EXPECT_TRUE(c.LevellingCompressor.Threshold >= -45 && c.LevellingCompressor.Threshold <= -6)
      << c.LevellingCompressor.Threshold;
  EXPECT_TRUE(c.Deesser.Intensity >= 0 && c.Deesser.Intensity <= 0.85) << c.Deesser.Intensity;
}

TEST(AdaptiveTest, ExtremeMeasurementsStayWithinFilterRanges) {
  for (const bool elected : {false, true}) {
    for (const double v : kExtremes) {
      SCOPED_TRACE(fmt::format("all at {} elected={}", v, elected));
      expectWithinFilterRanges(tune(allAt(v, elected)));
    }
  }
  // One value at a time among ordinary ones.
  using Setter = void (*)(AudioMeasurements&, double);
  const Setter setters[] = {
      [](AudioMeasurements& m, double v) { m.Loudness.InputI = v; },
      [](AudioMeasurements& m, double v) { m.Loudness.InputLRA = v; },
      [](AudioMeasurements& m, double v) { m.DownmixLoudness.InputI = v; },
      [](AudioMeasurements& m, double v) { m.DownmixLoudness.InputLRA = v; },
      [](AudioMeasurements& m, double v) {
        m.Regions.IntervalSamples = intervalsAt({{v, 10}, {-30, 10}});
      },
      [](AudioMeasurements& m, double v) { m.Dynamics.RMSLevel = v; },
      [](AudioMeasurements& m, double v) { m.Dynamics.PeakLevel = v; },
      [](AudioMeasurements& m, double v) { m.Noise.Floor = v; },
      [](AudioMeasurements& m, double v) { m.Regions.VoicedLowPercentile = v; },
      [](AudioMeasurements& m, double v) { m.Regions.GateSeparationDB = v; },
      [](AudioMeasurements& m, double v) { m.Regions.SpeechProfile()->RMSLevel = v; },
      [](AudioMeasurements& m, double v) { m.Regions.SpeechProfile()->SibBandRMS = v; },
      [](AudioMeasurements& m, double v) { m.Regions.SpeechProfile()->BodyBandRMS = v; },
      [](AudioMeasurements& m, double v) { m.Regions.Noise->CrestFactor = v; },
      [](AudioMeasurements& m, double v) { m.Regions.Noise->PeakLevel = v; },
      [](AudioMeasurements& m, double v) { m.Regions.Noise->Spectral.Flatness = v; },
      [](AudioMeasurements& m, double v) { m.Regions.Noise->BandNoise[0] = v; },
  };
  for (size_t i = 0; i < std::size(setters); ++i) {
    for (const double v : kExtremes) {
      SCOPED_TRACE(fmt::format("setter {} at {}", i, v));
      AudioMeasurements m = allAt(-30, true);
      m.Regions.Noise->BandNoise.assign(15, -70);
      setters[i](m, v);
      expectWithinFilterRanges(tune(m));
    }
  }
}

// Tuned chains are built into real graphs and run over a short recording.
class AdaptiveGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testutil::TempDir>();
    testutil::MakeAudio(dir_->File("speech.wav"), "aevalsrc=0.3*sin(2*PI*220*t)*sin(2*PI*3*t):s=44100:d=1",
                        {"-c:a", "pcm_s16le"});
    testutil::MakeAudio(dir_->File("narrow.wav"), "aevalsrc=0.3*sin(2*PI*220*t):s=16000:d=1", {"-c:a", "pcm_s16le"});
    // Voiced phrases with pauses over a little noise, and the same 40 dB
    // down, in float samples so that only the level differs.
    const std::string voice =
        "(sin(2*PI*150*t)+0.5*sin(2*PI*300*t+1)+0.3*sin(2*PI*450*t+2))*(0.6+0.4*sin(2*PI*4*t))*lt(mod(t,1.5),1)"
        "+0.01*sin(2*PI*2100*t+sin(2*PI*37*t))";
    testutil::MakeAudio(dir_->File("voice.wav"), "aevalsrc='0.2*(" + voice + ")':s=48000:d=3", {"-c:a", "pcm_f32le"});
    testutil::MakeAudio(dir_->File("voice-quiet.wav"), "aevalsrc='0.002*(" + voice + ")':s=48000:d=3",
                        {"-c:a", "pcm_f32le"});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Builds and runs the chain; returns the error text, empty on success.
  static std::string runChain(const std::string& file, const EffectiveFilterConfig& config) {
    auto opened = audio::OpenAudioFile(dir_->File(file).string());
    if (!opened) {
      return opened.error().Message();
    }
    auto& [reader, meta] = *opened;
    const std::expected<FilterGraphSetup, Error> g = CreateProcessingFilterGraph(reader->DecoderContext(), config);
    if (!g) {
      return g.error().Message();
    }
    int64_t samples = 0;
    const Error run = runFilterGraph(std::stop_token(), *reader, g->source, g->sink,
                                     {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                                       samples += filtered.NbSamples();
                                       return Error();
                                     }});
    if (run) {
      return run.Message();
    }
    return samples > 0 ? "" : "no samples came out";
  }

  // Runs the chain and returns its output samples (mono).
  static std::vector<double> outputOf(const std::string& file, const EffectiveFilterConfig& config) {
    std::vector<double> out;
    auto opened = audio::OpenAudioFile(dir_->File(file).string());
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) {
      return out;
    }
    auto& [reader, meta] = *opened;
    const std::expected<FilterGraphSetup, Error> g = CreateProcessingFilterGraph(reader->DecoderContext(), config);
    EXPECT_TRUE(g) << testutil::ErrorOf(g).Message();
    if (!g) {
      return out;
    }
    const Error run = runFilterGraph(std::stop_token(), *reader, g->source, g->sink,
                                     {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                                       forEachSample(filtered, [&](int64_t, double v) { out.push_back(v); });
                                       return Error();
                                     }});
    EXPECT_FALSE(run) << run.Message();
    return out;
  }

  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> AdaptiveGraphTest::dir_;

TEST_F(AdaptiveGraphTest, TheDenoiserActsAlikeAtEveryRecordingLevel) {
  // The noise-reduction stage alone, tuned for each file's speech level.
  auto denoiser = [](double loudness) {
    AudioMeasurements m = typical();
    m.DownmixLoudness.InputI = loudness;
    EffectiveFilterConfig config = tune(m);
    config.NoiseReduction.AfftdnEnabled = false;
    config.FilterOrder = {FilterID(FilterNoiseReduction)};
    return config;
  };
  const std::vector<double> normal = outputOf("voice.wav", denoiser(-20));
  const std::vector<double> quiet = outputOf("voice-quiet.wav", denoiser(-60));
  ASSERT_EQ(normal.size(), quiet.size());
  ASSERT_FALSE(normal.empty());
  double signal = 0;
  double difference = 0;
  for (size_t i = 0; i < normal.size(); ++i) {
    signal += normal[i] * normal[i];
    const double d = 100 * quiet[i] - normal[i];  // the quiet one raised by 40 dB
    difference += d * d;
  }
  // The same result, 40 dB apart; an absolute strength would smear the
  // quiet recording's speech into its noise.
  EXPECT_LT(10 * std::log10(difference / signal), -60);
}

TEST_F(AdaptiveGraphTest, TheSpectralDenoiserActsAlikeAtEveryRecordingLevel) {
  // Both denoisers, each file tuned from its own levels: the quiet file's
  // pauses lie 40 dB lower, below the -80 dB afftdn's floor can be set to.
  auto denoisers = [](double loudness, double floor) {
    AudioMeasurements m = typical();
    m.DownmixLoudness.InputI = loudness;
    m.Noise.Floor = floor;
    electSpeech(m);
    m.Regions.VoicedLowPercentile = floor + 20;
    electRoomTone(m);
    EffectiveFilterConfig config = tune(m);
    config.FilterOrder = {FilterID(FilterNoiseReduction)};
    return config;
  };
  const std::vector<double> normal = outputOf("voice.wav", denoisers(-20, -60));
  const std::vector<double> quiet = outputOf("voice-quiet.wav", denoisers(-60, -100));
  ASSERT_EQ(normal.size(), quiet.size());
  ASSERT_FALSE(normal.empty());
  double signal = 0;
  double difference = 0;
  for (size_t i = 0; i < normal.size(); ++i) {
    signal += normal[i] * normal[i];
    const double d = 100 * quiet[i] - normal[i];  // the quiet one raised by 40 dB
    difference += d * d;
  }
  EXPECT_LT(10 * std::log10(difference / signal), -60);
}

TEST_F(AdaptiveGraphTest, TunedChainsConfigureAndRunWhateverTheMeasurements) {
  for (const bool elected : {false, true}) {
    for (const double v : kExtremes) {
      SCOPED_TRACE(fmt::format("all at {} elected={}", v, elected));
      const EffectiveFilterConfig config = tune(allAt(v, elected));
      EXPECT_EQ(runChain("speech.wav", config), "") << config.BuildFilterSpec();
    }
  }
}

TEST_F(AdaptiveGraphTest, FullCustomProfileAndEveryStageRun) {
  AudioMeasurements m = typical();
  m.Noise.Floor = -65;
  SpeechCandidateMetrics& speech = electSpeech(m);
  speech.RMSLevel = -22;
  speech.BandsMeasured = true;
  speech.SibBandRMS = -24;
  speech.BodyBandRMS = -22;
  NoiseProfile& room = electRoomTone(m);
  room.BandsMeasured = true;
  room.Spectral.Flatness = 0.7;
  room.BandNoise = {-50, -55, -60, -62, -64, -66, -68, -70, -72, -74, -76, -78, -80, -90, kNaN};
  m.SampleRate = 44100;
  const EffectiveFilterConfig config = tune(m);
  const std::string chain = config.BuildFilterSpec();
  ASSERT_NE(chain.find(":nt=custom:bn="), std::string::npos) << chain;
  ASSERT_NE(chain.find("deesser=i="), std::string::npos) << chain;
  EXPECT_EQ(runChain("speech.wav", config), "") << chain;
  // Below the band-limit's Nyquist frequency the low-pass is passed over, and
  // the chain still runs.
  EXPECT_EQ(runChain("narrow.wav", config), "") << chain;
}

}  // namespace
}  // namespace murmel::processor
