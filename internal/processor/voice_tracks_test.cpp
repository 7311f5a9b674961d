// Pass 1 on generated voice tracks as podcasters record them: phrases with
// natural pauses over room noise, in loud noise, cut to digital silence
// between phrases by a voice-activated recorder, and on a DC offset.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/reader.h"
#include "processor/adaptive.h"
#include "processor/analysis.h"
#include "processor/processor.h"
#include "processor/samples.h"
#include "processor/scores.h"
#include "processor/speech_candidates.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using std::chrono::duration;

// Four phrases of about 3.3 s. Each ends a little into a 278.6 ms interval,
// so the next interval's momentary loudness still carries the phrase while
// its spectrum is already the room's.
const std::vector<std::pair<double, double>> kPhrases = {{0.5, 3.772}, {4.9, 8.231}, {9.9, 13.246}, {14.3, 17.704}};
constexpr double kLength = 18.5;

std::string phraseGate() {
  std::string g = "(";
  for (size_t i = 0; i < kPhrases.size(); ++i) {
    g += (i > 0 ? "+" : "") + std::string("between(t\\,") + std::to_string(kPhrases[i].first) + "\\," +
         std::to_string(kPhrases[i].second) + ")";
  }
  return g + ")";
}

// A voice-like tone: harmonics of 150 Hz and a breath of noise, at a
// syllable rate of 7 Hz.
std::string voice(double breath) {
  return "0.3*(0.2+0.8*pow(sin(2*PI*3.5*t)\\,2))*(sin(2*PI*150*t)+0.6*sin(2*PI*300*t)+0.4*sin(2*PI*450*t)+"
         "0.3*sin(2*PI*900*t)+0.2*sin(2*PI*2500*t)+" +
         std::to_string(breath) + "*(2*random(0)-1))";
}

std::string overPinkNoise(const std::string& signal, double noise) {
  const std::string d = std::to_string(kLength);
  return "aevalsrc=" + signal + ":s=44100:d=" + d + "[a];anoisesrc=a=" + std::to_string(noise) +
         ":c=pink:r=44100:d=" + d + ":seed=3[n];[a][n]amix=inputs=2:normalize=0";
}

bool insideAPause(double start, double end) {
  for (const auto& [a, b] : kPhrases) {
    if (start < b && end > a) {
      return false;
    }
  }
  return true;
}

double seconds(Nanoseconds d) { return duration<double>(d).count(); }

class VoiceTracksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<testutil::TempDir>(); }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<testutil::TempDir> dir_;
};

std::unique_ptr<testutil::TempDir> VoiceTracksTest::dir_;

TEST_F(VoiceTracksTest, PhrasesWithPausesElectSpeechAndARoomToneInAPause) {
  const struct {
    const char* name;
    std::string graph;
    bool voiceActivated;
    double floorBelow;  // the noise floor shown lies below this
  } cases[] = {
      {"pauses over quiet pink noise", overPinkNoise(phraseGate() + "*" + voice(0), 0.003), false, -55},
      // 12 dB below the speech: the noise lifts the speech's centroid.
      {"in loud pink noise", overPinkNoise(phraseGate() + "*" + voice(0.13), 0.12), false, -25},
      // The recorder ran only while someone spoke.
      {"voice-activated",
       "aevalsrc=" + phraseGate() + "*(" + voice(0) + "+0.003*(2*random(0)-1)):s=44100:d=" + std::to_string(kLength),
       true, -96},
      {"on a DC offset of +0.2", overPinkNoise("0.2+" + phraseGate() + "*" + voice(0), 0.003), false, -55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir_->File(std::string(c.name) + ".wav").string();
    ASSERT_TRUE(testutil::MakeAudio(input, c.graph, {"-c:a", "pcm_s16le"}));
    const std::expected<AnalysisResult, Error> out =
        AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    const AudioMeasurements& m = *out->Measurements;

    const SpeechCandidateMetrics* speech = m.Regions.SpeechProfile();
    ASSERT_NE(speech, nullptr) << "no speech elected";
    EXPECT_LT(seconds(speech->Region.Start), kPhrases.front().second);
    EXPECT_GT(seconds(speech->Region.End), kPhrases.back().first);

    // Regions end where their last interval ends, on the intervals' own
    // grid (278.6 ms at 44.1 kHz), not on a nominal 250 ms one.
    const std::vector<IntervalSample>& ivs = m.Regions.IntervalSamples;
    const Nanoseconds step = measuredIntervalDuration(ivs);
    EXPECT_NEAR(seconds(step), 12288.0 / 44100, 1e-6);
    const auto inSpeech = getIntervalsInRange(ivs, speech->Region.Start, speech->Region.End);
    ASSERT_FALSE(inSpeech.empty());
    EXPECT_NEAR(seconds(speech->Region.End), seconds(inSpeech.back().Timestamp + step), 1e-6);

    EXPECT_EQ(m.Noise.VoiceActivated, c.voiceActivated);
    const NoiseProfile* room = m.Regions.NoiseProfilePtr();
    ASSERT_NE(room, nullptr) << m.Regions.NoRoomToneReason;
    EXPECT_TRUE(insideAPause(seconds(room->Start), seconds(room->Start + room->Duration)))
        << seconds(room->Start) << " + " << seconds(room->Duration);

    // The floor is the room's, not the speech's (nor a DC offset's).
    const levelOrNone floor = InputDisplayNoiseFloorDB(&m);
    ASSERT_TRUE(floor.ok);
    EXPECT_LT(floor.level, c.floorBelow);
    EXPECT_LT(m.Noise.Floor, speech->MomentaryLUFS - 10);
    if (c.voiceActivated) {
      EXPECT_EQ(m.Noise.Floor, -120);
    }
  }
}

// Speech with no pause in it: the percentile floor is the quietest speech,
// not the room, and afftdn must not be told that the speech is noise.
TEST_F(VoiceTracksTest, ContinuousSpeechIsNotTakenForTheNoise) {
  const std::string input = dir_->File("continuous.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(input, overPinkNoise(voice(0), 0.003), {"-c:a", "pcm_s16le"}));
  const std::expected<AnalysisResult, Error> out =
      AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  const AudioMeasurements& m = *out->Measurements;
  const BaseFilterConfig base = DefaultFilterConfig();
  const AdaptResult tuned = AdaptConfig(&base, m);
  const NoiseReductionConfig& nr = tuned.Config->NoiseReduction;
  // The floor, and the room tone if one was elected, are the speech's: afftdn
  // keeps its own floor and tracks the noise, with no profile.
  ASSERT_GT(m.Noise.Floor, -30);
  EXPECT_FALSE(floorIsThePausesLevel(m));
  EXPECT_EQ(nr.AfftdnNoiseFloor, 0);
  EXPECT_TRUE(nr.AfftdnTrackNoise);
  EXPECT_EQ(nr.AfftdnNoiseType, "w");
  EXPECT_EQ(tuned.Config->buildNoiseReductionFilter().find(":nf="), std::string::npos)
      << tuned.Config->buildNoiseReductionFilter();
}

// The RMS level (dBFS) of a whole decoded file.
double fileRMSDb(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << path;
  double squares = 0;
  int64_t count = 0;
  while (opened) {
    auto frame = opened->reader->ReadFrame();
    if (!frame || !*frame) {
      break;
    }
    const FrameSums sums = frameSumSquaresAndPeak(*frame);
    squares += sums.sumSquares;
    count += sums.count;
  }
  return count > 0 ? 10 * std::log10(squares / static_cast<double>(count)) : -120;
}

std::string overNoise(const std::string& signal, const std::string& noise) {
  const std::string d = std::to_string(kLength);
  return "aevalsrc=" + signal + ":s=44100:d=" + d + "[a];" + noise + ":r=44100:d=" + d +
         ":seed=3[n];[a][n]amix=inputs=2:normalize=0";
}

AdaptResult analyseAndTune(const std::string& input) {
  const std::expected<AnalysisResult, Error> out =
      AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
  EXPECT_TRUE(out) << out.error().Message();
  const BaseFilterConfig base = DefaultFilterConfig();
  return out ? AdaptConfig(&base, *out->Measurements) : AdaptResult{};
}

std::vector<double> bandNoiseOffsets(const std::string& text) {
  std::vector<double> out;
  for (size_t from = 0; from <= text.size();) {
    const size_t bar = std::min(text.find('|', from), text.size());
    out.push_back(std::strtod(text.substr(from, bar - from).c_str(), nullptr));
    from = bar + 1;
  }
  return out;
}

// afftdn is told the room's own level on its own per-bin scale, where white
// noise of RMS R dBFS reads R - 3.01 dB in each bin, and 3 dB over it. The
// voice-activity floor is a momentary loudness, which K-weighting lifts
// several dB over white noise.
TEST_F(VoiceTracksTest, AfftdnIsToldTheRoomsOwnLevelOnItsScale) {
  const std::string noise = "anoisesrc=a=0.004:c=white";
  const std::string noiseOnly = dir_->File("white.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(noiseOnly, noise + ":r=44100:d=" + std::to_string(kLength) + ":seed=3",
                                  {"-c:a", "pcm_s16le"}));
  const std::string input = dir_->File("voice-over-white.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(input, overNoise(phraseGate() + "*" + voice(0), noise), {"-c:a", "pcm_s16le"}));
  const AdaptResult tuned = analyseAndTune(input);
  ASSERT_TRUE(tuned.Config);
  const NoiseReductionConfig& nr = tuned.Config->NoiseReduction;
  EXPECT_FALSE(nr.AfftdnTrackNoise);
  const double room = fileRMSDb(noiseOnly);
  EXPECT_NEAR(nr.AfftdnNoiseFloor, room - 3.01 + 3, 1.5) << "white noise at " << room << " dBFS RMS";
  // Flat noise: a flat profile.
  for (const double offset : bandNoiseOffsets(nr.AfftdnBandNoise)) {
    EXPECT_NEAR(offset, 0, 2) << nr.AfftdnBandNoise;
  }
}

// Phrases that end as speech does, decaying by 42 dB over 0.6 s, the last
// of it under the noise (20 dB under the speech): the room tone is a
// stretch of the pause alone, clear of the decay and of the momentary
// loudness's window.
TEST_F(VoiceTracksTest, RoomToneKeepsClearOfThePhrasesDecay) {
  std::string decay = "(";
  for (size_t i = 0; i < kPhrases.size(); ++i) {
    decay += fmt::format("{}between(t\\,{}\\,{})*exp(-8*(t-{}))", i > 0 ? "+" : "", kPhrases[i].second,
                         kPhrases[i].second + 0.6, kPhrases[i].second);
  }
  decay += ")";
  const std::string input = dir_->File("decaying phrases.wav").string();
  ASSERT_TRUE(testutil::MakeAudio(
      input, overNoise("(" + phraseGate() + "+" + decay + ")*" + voice(0), "anoisesrc=a=0.02:c=pink"),
      {"-c:a", "pcm_s16le"}));
  const std::expected<AnalysisResult, Error> out =
      AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  const NoiseProfile* room = out->Measurements->Regions.NoiseProfilePtr();
  ASSERT_NE(room, nullptr);
  const double start = seconds(room->Start), end = seconds(room->Start + room->Duration);
  for (const auto& [a, b] : kPhrases) {
    EXPECT_FALSE(start < b + 0.6 && end > a) << start << "-" << end << " reaches into the phrase " << a << "-" << b;
  }
}

// The RMS level (dBFS) of the first channel of a decoded file from one time
// to another (seconds).
double levelBetween(const std::string& path, double from, double to) {
  auto opened = audio::OpenAudioFile(path);
  EXPECT_TRUE(opened) << path;
  double squares = 0;
  int64_t at = 0, count = 0;
  const double rate = opened ? static_cast<double>(opened->metadata.SampleRate) : 0;
  while (opened) {
    auto frame = opened->reader->ReadFrame();
    if (!frame || !*frame) {
      break;
    }
    forEachSample(*frame, [&](int64_t channel, double v) {
      if (channel != 0) {
        return;
      }
      const double t = static_cast<double>(at++) / rate;
      if (t >= from && t < to) {
        squares += v * v;
        ++count;
      }
    });
  }
  return count > 0 ? 10 * std::log10(squares / static_cast<double>(count) + 1e-30) : -120;
}

// The speech's level over the pauses' (dB): the phrases' middles against
// the pauses' middles, clear of the phrases' edges.
double speechOverPauses(const std::string& path) {
  double speech = 0, pauses = 0;
  for (size_t i = 0; i < kPhrases.size(); ++i) {
    speech += levelBetween(path, kPhrases[i].first + 0.5, kPhrases[i].second - 0.5);
    if (i + 1 < kPhrases.size()) {
      pauses += levelBetween(path, kPhrases[i].second + 0.35, kPhrases[i + 1].first - 0.1);
    }
  }
  return speech / static_cast<double>(kPhrases.size()) - pauses / static_cast<double>(kPhrases.size() - 1);
}

// The denoisers and the gate leave the pauses well under the speech, over
// broadband noise and over mains hum with its harmonics alike: afftdn is
// told a floor a little over the room's own level (at that level it takes
// off only half its reduction), and the hum's bands at their own level.
TEST_F(VoiceTracksTest, PausesComeOutQuietOverNoiseAndHum) {
  std::string hum = "0.02*(";
  const double harmonics[] = {1, 0.35, 0.55, 0.2, 0.3, 0.1, 0.15, 0.05, 0.08, 0.04};
  for (int k = 0; k < 10; ++k) {
    hum += fmt::format("{}{}*sin(2*PI*{}*t+{})", k > 0 ? "+" : "", harmonics[k], 50 * (k + 1), k);
  }
  hum += ")";
  const struct {
    const char* name;
    std::string graph;
    double least;  // dB the speech stands further over the pauses than in the input
  } cases[] = {
      // 30 dB under the speech: the pauses come out 26 dB quieter (22 with
      // afftdn told the noise's own level).
      {"pink noise", overNoise(phraseGate() + "*" + voice(0), "anoisesrc=a=0.03:c=pink"), 24},
      // 23 dB quieter (14.5 with the hum's bands held to the noise between
      // its tones).
      {"hum over pink noise", overNoise(phraseGate() + "*" + voice(0) + "+" + hum, "anoisesrc=a=0.002:c=pink"), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir_->File(std::string(c.name) + " quiet pauses.wav").string();
    ASSERT_TRUE(testutil::MakeAudio(input, c.graph, {"-c:a", "pcm_s16le"}));
    const std::expected<ProcessingResult, Error> out =
        ProcessAudio(std::stop_token(), input, DefaultFilterConfig(), ProgressCallback());
    ASSERT_TRUE(out) << out.error().Message();
    const double before = speechOverPauses(input);
    EXPECT_GE(speechOverPauses(out->OutputPath) - before, c.least) << "input " << before << " dB";
  }
}

// alsa-utils' recorded voice clips, three to a phrase, with pauses of about
// a second: the ffmpeg inputs and the graph text that joins them at 48 kHz
// and the given gain into [v].
struct clipVoice {
  std::vector<std::string> inputs;
  std::string graph;
};

const std::filesystem::path kAlsaClips = "/usr/share/sounds/alsa";

clipVoice alsaVoice(double gain) {
  const char* names[] = {"Front_Center.wav", "Front_Left.wav", "Front_Right.wav", "Rear_Center.wav",
                         "Rear_Left.wav",    "Rear_Right.wav", "Side_Left.wav",   "Side_Right.wav"};
  constexpr int kClipPhrases = 10, kClipsPerPhrase = 3;
  clipVoice v;
  std::string joined;
  for (int i = 0; i < kClipPhrases * kClipsPerPhrase; ++i) {
    v.inputs.insert(v.inputs.end(), {"-i", (kAlsaClips / names[(i * 5) % 8]).string()});
    const double pad = i % kClipsPerPhrase == kClipsPerPhrase - 1 ? 0.8 + 0.1 * (i % 7) : 0.12;
    v.graph += fmt::format("[{}]aresample=48000,apad=pad_dur={}[c{}];", i, pad, i);
    joined += fmt::format("[c{}]", i);
  }
  v.graph += joined + fmt::format("concat=n={}:v=0:a=1,volume={}[v];", kClipPhrases * kClipsPerPhrase, gain);
  return v;
}

// A recorded voice over pink noise at 48 kHz. Each clip's RMS swings 30 dB
// from its vowels to its stops, and its sibilants (centroids of 7 to 8 kHz)
// fail the veto standing well over the phrase's mean RMS: they are gaps,
// not sounds that end the run. Clipped (the clips 12 dB over their own
// level), the voice's flat tops lift its spectral entropy past the veto's
// limit; it is still speech. A loud sound of its own still ends the run,
// tonal or not.
TEST_F(VoiceTracksTest, RecordedSpeechOfSwingingLevelIsOneRunThatOnlyALoudSoundEnds) {
  if (!std::filesystem::exists(kAlsaClips / "Front_Center.wav")) {
    GTEST_SKIP() << "alsa-utils' voice clips are not installed (scripts/setup installs them)";
  }
  const std::string noise = "anoisesrc=c=pink:a=0.004:r=48000:d=80:seed=5[n];";
  // 1.5 s from 24 s: a 7 kHz tone and a burst of white noise, each some
  // 20 dB over the speech.
  constexpr double kSoundStart = 24, kSoundEnd = 25.5;
  const std::string during = fmt::format("between(t\\,{}\\,{})", kSoundStart, kSoundEnd);
  const struct {
    const char* name;
    double gain;
    std::string sound;  // a source filter's text, or empty
  } cases[] = {
      {"the voice alone", 0.5, ""},
      {"the voice clipped", 4, ""},
      {"a loud tone", 0.5, "aevalsrc=0.7*" + during + "*sin(2*PI*7000*t):s=48000:d=80"},
      {"a loud noise burst", 0.5, "aevalsrc=0.7*" + during + "*(2*random(0)-1):s=48000:d=80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const clipVoice voiced = alsaVoice(c.gain);
    std::vector<std::string> args = voiced.inputs;
    std::string graph = voiced.graph + noise;
    if (c.sound.empty()) {
      graph += "[v][n]amix=inputs=2:normalize=0:duration=first";
    } else {
      graph += c.sound + "[s];[v][n][s]amix=inputs=3:normalize=0:duration=first";
    }
    const std::string input = dir_->File(std::string(c.name) + ".wav").string();
    args.insert(args.end(), {"-filter_complex", graph, "-c:a", "pcm_s16le", input});
    ASSERT_EQ(testutil::RunFFmpeg(args), 0);

    const std::expected<AnalysisResult, Error> out =
        AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    const AudioMeasurements& m = *out->Measurements;
    ASSERT_NE(m.Regions.SpeechProfile(), nullptr) << m.Regions.SpeechRegions.size() << " runs";
    if (c.sound.empty()) {
      ASSERT_EQ(m.Regions.SpeechRegions.size(), 1u);
      EXPECT_GT(seconds(m.Regions.SpeechRegions.front().Duration), 40);
      continue;
    }
    ASSERT_EQ(m.Regions.SpeechRegions.size(), 2u);
    EXPECT_LE(seconds(m.Regions.SpeechRegions[0].End), kSoundStart + 0.3);
    EXPECT_GE(seconds(m.Regions.SpeechRegions[1].Start), kSoundEnd);
  }
}

// The same voice over a telephone line (300-3400 Hz, 8 kHz) reads nearly as
// voiced as at full band: its spectral kurtosis, which reads the bandwidth
// as much as the voicing, falls under the voicing limit on most intervals
// (0.22 of them voiced where the full band has 0.52); its flatness stays
// well under noise's.
TEST_F(VoiceTracksTest, TelephoneBandSpeechReadsVoiced) {
  if (!std::filesystem::exists(kAlsaClips / "Front_Center.wav")) {
    GTEST_SKIP() << "alsa-utils' voice clips are not installed (scripts/setup installs them)";
  }
  auto voicing = [&](const std::string& name, const std::string& line) {
    const clipVoice voiced = alsaVoice(0.5);
    std::vector<std::string> args = voiced.inputs;
    const std::string graph = voiced.graph +
                              "anoisesrc=c=pink:a=0.002:r=48000:d=80:seed=5[n];[v][n]amix=inputs=2:normalize=0:"
                              "duration=first" +
                              line;
    const std::string input = dir_->File(name + ".wav").string();
    args.insert(args.end(), {"-filter_complex", graph, "-c:a", "pcm_s16le", input});
    EXPECT_EQ(testutil::RunFFmpeg(args), 0);
    const std::expected<AnalysisResult, Error> out =
        AnalyseOnlyDetailed(std::stop_token(), input, DefaultFilterConfig(), nullptr);
    EXPECT_TRUE(out) << out.error().Message();
    const SpeechCandidateMetrics* speech = out ? out->Measurements->Regions.SpeechProfile() : nullptr;
    EXPECT_NE(speech, nullptr) << name;
    return speech != nullptr ? speech->VoicingDensity : 0.0;
  };
  const double full = voicing("full band", "");
  const double telephone =
      voicing("telephone", ",highpass=f=300,highpass=f=300,lowpass=f=3400,lowpass=f=3400,aresample=8000");
  EXPECT_GT(full, 0.4);
  EXPECT_GT(telephone, 0.75 * full) << "full band " << full;
}

}  // namespace
}  // namespace murmel::processor
