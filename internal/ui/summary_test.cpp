/*
 * Checks the digest built from hand-made settings and measurements, then the closing text of whole
 * runs. The digest tests start from tunedConfig and measured and change one part at a time, so a
 * differing field points at that part. The run tests drive a real Model with messages, as the
 * program would, and compare RunSummary with renderCompletionSummary or with the stripped text at
 * its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "processor/filters.h"
#include "processor/normalise.h"
#include "processor/records.h"
#include "term/text.h"
#include "ui/messages.h"
#include "ui/model.h"
#include "ui/statusboxes.h"
#include "ui/test_helpers.h"

namespace murmel::ui {
namespace {

// The numbers differ from one another, so a field copied from the wrong filter shows up. The gate
// threshold is linear here and is expected back in decibels.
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

// Voice activity is left off in these measurements, so the separation is the plain RMS difference,
// -20 - -65 = 45.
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
  // This value passes through a logarithm and is compared with a tolerance; the copied fields must
  // match exactly.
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
  // The sibilance band less the body band: -31.5 - -26.
  EXPECT_EQ(s.SibilanceDB, -5.5);
  EXPECT_EQ(s.GateDepthDB, 14);
  EXPECT_EQ(s.InputLUFS, -24.5);
  // The limiter is not known when the digest is first built; its fields wait for
  // WithLimiterProgress or WithLimiter.
  EXPECT_FALSE(s.LimiterReady);
  EXPECT_FALSE(s.LimiterEnabled);
  EXPECT_EQ(s.LimiterCeiling, 0);
}

// The measured room floor of -61 takes the place of the elected sample's -65. Speech must then be
// read at its momentary -23 and not at its RMS of -20: 38 is right, 41 would mix the two axes.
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
  // No diagnostics were given, so the gate depth keeps its default.
  EXPECT_EQ(s.GateDepthDB, 0);

  // Without voice activity the RMS axis is kept.
  m.Noise.VoiceActivated = false;
  // The room profile is still set, yet the flag alone brings back the elected sample's -65 and a
  // separation of 45.
  EXPECT_EQ(NewAdaptedSummary(&c, nullptr, &m).SeparationDB, -20 - -65);
}

TEST(NewAdaptedSummaryTest, WithoutARoomToneTheInputsNoiseFloorIsShown) {
  // No pause qualified as room tone; voice activity still measured a floor,
  // the one the report gives as the noise floor, on the loudness axis.
  const processor::EffectiveFilterConfig c = tunedConfig();
  processor::AudioMeasurements m = measured();
  m.Regions.ElectedRoomToneSample.reset();
  // With the elected sample gone, this floor is what gets displayed. The separation is 24.34 on
  // the loudness axis; taken from the RMS level it would be 27.34.
  m.Noise.Floor = -47.34;
  const AdaptedSummary s = NewAdaptedSummary(&c, nullptr, &m);
  EXPECT_TRUE(s.HasNoiseFloor);
  EXPECT_EQ(s.NoiseFloorDB, -47.34);
  EXPECT_DOUBLE_EQ(s.SeparationDB, -23 - -47.34) << "speech is compared on the same axis";
  const std::vector<std::string> box = plainLines(renderAnalysisBox(10, s));
  EXPECT_EQ(box[3], "│ ● Noise floor  -47 ㏈          │");
  // The unit takes three bytes in UTF-8, so adding 3 to its position keeps it whole. What follows
  // the unit on this line is not compared.
  EXPECT_EQ(box[4].substr(0, box[4].find("㏈") + 3), "│ ● SNR Gap      24 ㏈");
}

// Either required pointer missing must give a digest equal to a default one, even when the other
// is present.
TEST(NewAdaptedSummaryTest, MissingPartsLeaveTheirFieldsUnset) {
  const processor::EffectiveFilterConfig c = tunedConfig();
  const processor::AudioMeasurements m = measured();
  EXPECT_EQ(NewAdaptedSummary(nullptr, nullptr, &m), AdaptedSummary{});
  EXPECT_EQ(NewAdaptedSummary(&c, nullptr, nullptr), AdaptedSummary{});

  // Measurements that hold nothing still make the chain ready, since those fields come from the
  // config alone.
  processor::AudioMeasurements bare;
  const AdaptedSummary s = NewAdaptedSummary(&c, nullptr, &bare);
  EXPECT_TRUE(s.ChainReady);
  EXPECT_FALSE(s.HasSpeech);
  EXPECT_FALSE(s.HasNoiseFloor);
  EXPECT_FALSE(s.HasSibilance);
  EXPECT_EQ(s.SeparationDB, 0);

  // Speech without a displayable floor has no separation.
  processor::AudioMeasurements noFloor = measured();
  // Removing the elected sample without setting Noise.Floor leaves no floor to show, while the
  // speech region is still found.
  noFloor.Regions.ElectedRoomToneSample.reset();
  const AdaptedSummary t = NewAdaptedSummary(&c, nullptr, &noFloor);
  EXPECT_TRUE(t.HasSpeech);
  EXPECT_FALSE(t.HasNoiseFloor);
  EXPECT_EQ(t.SeparationDB, 0);
}

// Runs the digest through both limiter steps, first the planned values and then the result, and
// checks that each step returns a copy.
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
  // The result differs from the plan in both fields, so this shows that a later result overrides
  // what the progress message had set, including turning the limiter off.
  const AdaptedSummary fromResult = fromProgress.WithLimiter(&result);
  EXPECT_TRUE(fromResult.LimiterReady);
  EXPECT_FALSE(fromResult.LimiterEnabled);
  EXPECT_EQ(fromResult.LimiterCeiling, -1.0);

  // Without a result the limiter is known and keeps what the digest held.
  const AdaptedSummary kept = fromProgress.WithLimiter(nullptr);
  EXPECT_TRUE(kept.LimiterReady);
  EXPECT_TRUE(kept.LimiterEnabled);
  EXPECT_EQ(kept.LimiterCeiling, -2.0);
  // Starting from a digest without limiter values, a null argument marks it ready and leaves the
  // ceiling at 0.
  EXPECT_EQ(s.WithLimiterProgress(nullptr).LimiterCeiling, 0);
  EXPECT_TRUE(s.WithLimiterProgress(nullptr).LimiterReady);
}

// The two functions never both hold for one status. The last row is a value outside the named
// statuses, for which neither may hold.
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
    // The status is streamed as a number so that a failing row can be told from the others.
    EXPECT_EQ(fileActive(c.status), c.active) << static_cast<int>(c.status);
    EXPECT_EQ(stableFileEntryStatus(c.status), c.settled) << static_cast<int>(c.status);
  }
}

// A model of the files, sized, with the given files complete or failed.
Model modelOf(const std::vector<std::string>& paths) {
  // The clock stands still at 100 seconds, so times shown in a summary do not depend on how fast
  // the test runs. The files start out unprocessed; each test sends the messages that finish them.
  Model m = NewModel(paths, [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(100)); });
  m.Update(tui::WindowSizeMsg{100, 40});
  return m;
}

// The target is filled in only for a miss, where the warning needs it; otherwise it stays 0. The
// output name carries the index, so an entry can be traced to its file.
FileCompleteMsg completedAt(int64_t index, double reached, bool missed) {
  FileCompleteMsg m;
  m.FileIndex = index;
  m.InputLUFS = -23;
  m.OutputLUFS = reached;
  m.OutputPath = "/rec/out" + std::to_string(index) + ".flac";
  m.TargetMissed = missed;
  m.TargetLUFS = missed ? -16 : 0;
  return m;
}

// With no file left over, no missed target and 40 rows of room, RunSummary adds nothing to the
// completion summary.
TEST(RunSummaryTest, EveryFileDoneIsTheCompletionSummary) {
  Model m = modelOf({"/rec/a.wav", "/rec/b.wav"});
  m.Update(completedAt(0, -16, false));
  FileCompleteMsg failed;
  failed.FileIndex = 1;
  failed.Error = Error::New("pass 1 failed: no audio stream");
  m.Update(failed);
  m.Update(AllCompleteMsg{});
  EXPECT_EQ(RunSummary(m), renderCompletionSummary(m));
  EXPECT_EQ(RunSummary(m), FinalSummary(m));
}

TEST(RunSummaryTest, AStoppedRunListsWhatWasNotProcessed) {
  // One file for each outcome: the first completes, the second stays queued, the third fails and
  // the fourth is started but never finished.
  Model m = modelOf({"/rec/a.wav", "/rec/b.wav", "/rec/c.wav", "/rec/d.wav"});
  m.Update(completedAt(0, -16, false));
  FileCompleteMsg failed;
  failed.FileIndex = 2;
  failed.Error = Error::New("pass 2 failed: disk full");
  m.Update(failed);
  m.Update(FileStartMsg{3, "/rec/d.wav"});  // running when the user quit
  m.Update(tui::KeyMsg{.Text = "q", .Name = "q"});
  // Quitting must not mark the run as done; otherwise the checks below would look at a finished
  // run.
  ASSERT_FALSE(m.Done);

  const std::string summary = RunSummary(m);
  const std::string plain = term::Strip(summary);
  // Finding the text at position 0, with the search limited to that position, means the summary
  // starts with it.
  EXPECT_EQ(summary.rfind(renderCompletionSummary(m), 0), 0U) << "the finished and failed files come first";
  EXPECT_NE(plain.find(" 🗸 out0.flac\n"), std::string::npos);
  EXPECT_NE(plain.find(" ✗ c.wav\n   Error: pass 2 failed: disk full\n"), std::string::npos);
  // The queued file and the running one are listed alike, in file order. A blank line parts them
  // from the counts.
  EXPECT_TRUE(
      plain.ends_with(" ⧗ b.wav\n   Not processed\n"
                      " ⧗ d.wav\n   Not processed\n"
                      "\n"
                      "Stopped before every file was done: 1 complete, 1 failed, 2 not processed\n"))
      << plain;
  // The mark's colour is checked on the unstripped text, because term::Strip has removed the
  // colours from the other.
  EXPECT_NE(summary.find(coloured(cli::ColourGrey, "⧗") + " b.wav"), std::string::npos);
}

// Covers none, one and two misses, since the wording changes between singular and plural.
TEST(RunSummaryTest, FilesThatMissedTheirLoudnessTargetAreCounted) {
  struct Case {
    std::vector<bool> missed;
    std::string last;  // the summary's last line, empty for none
  };
  const std::vector<Case> cases = {
      {{false, false}, ""},
      {{true, false}, "1 file missed its loudness target"},
      {{true, true}, "2 files missed their loudness target"},
  };
  for (const Case& c : cases) {
    Model m = modelOf({"/rec/a.wav", "/rec/b.wav"});
    for (size_t i = 0; i < c.missed.size(); ++i) {
      // A miss reaches -19.5 against a target of -16; a hit reaches the target itself.
      m.Update(completedAt(static_cast<int64_t>(i), c.missed[i] ? -19.5 : -16, c.missed[i]));
    }
    m.Update(AllCompleteMsg{});
    const std::string plain = term::Strip(RunSummary(m));
    if (c.last.empty()) {
      EXPECT_EQ(RunSummary(m), renderCompletionSummary(m));
      continue;
    }
    // The box's lower corner, then a blank line, then the count: the closing line must not stick
    // to the box.
    EXPECT_TRUE(plain.ends_with("╯\n\n" + c.last + "\n")) << plain;
    EXPECT_NE(plain.find("Warning: reached -19.5 LUFS, target -16.0"), std::string::npos)
        << "the done box in the summary carries the warning";
  }
}

// A batch whose summary is taller than the terminal ends with the counts and
// the failed files, so that neither has scrolled away; one that fits is the
// completion summary alone.
TEST(RunSummaryTest, ALongBatchEndsWithTheCountsAndTheFailures) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back("/rec/take" + std::to_string(i) + ".wav");
  }
  // The same batch is shown in two terminals: at 24 rows the six entries do not fit, at 200 they
  // do.
  for (const int height : {24, 200}) {
    Model m = NewModel(paths);
    m.Update(tui::WindowSizeMsg{80, height});
    for (int64_t i = 0; i < 6; ++i) {
      // Two failures that are not neighbours show that the repeated list keeps the file order and
      // leaves out the files between them.
      if (i == 1 || i == 4) {
        FileCompleteMsg failed;
        failed.FileIndex = i;
        failed.Error = Error::New("pass 1 failed: no audio stream");
        m.Update(failed);
      } else {
        m.Update(completedAt(i, -16, false));
      }
    }
    m.Update(AllCompleteMsg{});
    const std::string summary = RunSummary(m);
    if (height == 200) {
      EXPECT_EQ(summary, renderCompletionSummary(m));
      continue;
    }
    // The full summary still comes first; the counts and failures are added after it and replace
    // nothing.
    EXPECT_EQ(summary.rfind(renderCompletionSummary(m), 0), 0U);
    // Nothing was missed or left unprocessed, so no closing line stands between the counts box and
    // the failures.
    EXPECT_TRUE(
        term::Strip(summary).ends_with("\n\n"
                                       "╭──────────────────────────────────────────╮\n"
                                       "│ Processing 6 files, 4 complete, 2 failed │\n"
                                       "╰──────────────────────────────────────────╯\n"
                                       " ✗ take1.wav\n   Error: pass 1 failed: no audio stream\n"
                                       " ✗ take4.wav\n   Error: pass 1 failed: no audio stream\n"))
        << term::Strip(summary);
  }
}

}  // namespace
}  // namespace murmel::ui
