/*
 * Tests how a run record is assembled from an analysis or from a processing result, and how its
 * parts are derived: file names, timestamps, durations, target offsets, regions, filters and the
 * interval summary. The fixtures build on one another: sampleWithRMS feeds candidate, both feed
 * measurementsWithRegions, and fullResult adds configuration, diagnostics and output stages. Their
 * numbers are linked by fixed sums, so expected values can be traced back to a stage. Many tests
 * take a full result, remove or replace parts of it and check what the record then holds. Passing
 * kNow to the builders ending in At keeps the timestamps fixed.
 */
#include "processor/runrecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murmel::processor {
namespace {

using std::chrono::system_clock;

// A fixed moment: 2024-03-05 06:07:08 UTC and 0.9 s.
const system_clock::time_point kNow = system_clock::from_time_t(1709618828) + std::chrono::milliseconds(900);

// Sets the tool version for one test and puts the old one back.
class ScopedToolVersion {
 public:
  // The old version is copied in the initialiser list, before the body sets the new one; the other
  // order would save the new value.
  explicit ScopedToolVersion(std::string_view version) : old_(ToolVersion()) { SetToolVersion(version); }
  // Runs on each normal way out of the scope, also when an ASSERT returns early, so later tests
  // see the earlier version again.
  ~ScopedToolVersion() { SetToolVersion(old_); }
  // A copy would put the old version back as soon as the first of the two objects ended, while the
  // other was still meant to hold the new one.
  ScopedToolVersion(const ScopedToolVersion&) = delete;
  ScopedToolVersion& operator=(const ScopedToolVersion&) = delete;

 private:
  std::string old_;
};

RegionSample sampleWithRMS(double rms) {
  RegionSample s;
  s.RMSLevel = rms;
  // Follows from the level, so a sample with an RMS of -20 has a centroid of 980 and both numbers
  // point to the same sample.
  s.Spectral.Centroid = rms + 1000;
  return s;
}

SpeechCandidateMetrics candidate(double score, double rms) {
  SpeechCandidateMetrics c;
  // Assigns the RegionSample base part alone; the score and the region are set separately.
  static_cast<RegionSample&>(c) = sampleWithRMS(rms);
  c.Score = score;
  c.Region.Start = std::chrono::seconds(3);
  c.Region.End = std::chrono::seconds(8);
  // Stored beside the two ends and not computed here, so the three must be kept in step: 8 s - 3 s
  // = 5 s.
  c.Region.Duration = std::chrono::seconds(5);
  return c;
}

std::shared_ptr<AudioMeasurements> measurementsWithRegions() {
  auto m = std::make_shared<AudioMeasurements>();
  m->Loudness.InputI = -23;
  m->Dynamics.RMSLevel = -25;
  m->Spectral.Centroid = 1500;
  m->Noise.Floor = -60;
  m->Noise.FloorSource = "room tone";
  // Differs from the 12.75 s that fullResult puts into the metadata, so a test can tell which of
  // the two durations the record took.
  m->Duration = 12.5;
  m->Regions.SpeechCandidates = {candidate(0.4, -30), candidate(0.9, -20), candidate(0.1, -35)};
  // Elects the middle candidate, with score 0.9 and RMS -20. Taking the first or the last one by
  // mistake would show.
  m->Regions.SpeechProfileIndex = 1;
  NoiseProfile noise;
  noise.Start = std::chrono::milliseconds(250);
  noise.Duration = std::chrono::seconds(2);
  noise.MeasuredNoiseFloor = -65;
  noise.BandNoise = {-70, -68};
  m->Regions.Noise = noise;
  m->Regions.ElectedRoomToneSample = sampleWithRMS(-66);
  m->Regions.VoicedLowPercentile = -32;
  m->Regions.NoiseHighPercentile = -58;
  // Agrees with the two percentiles above: -32 - (-58) = 26.
  m->Regions.GateSeparationDB = 26;
  return m;
}

// Derives a stage's figures from its integrated loudness. For -18 the peak is -8, the rolloff
// 1800, the room-tone level -58 and the speech level -22; for -16 they are -6, 1600, -56 and -20.
// With samples false, both region samples stay empty.
OutputMeasurements outputWith(double integrated, bool samples) {
  OutputMeasurements out;
  out.Loudness.OutputI = integrated;
  out.Dynamics.PeakLevel = integrated + 10;
  out.Spectral.Rolloff = -integrated * 100;
  if (samples) {
    out.RoomToneSample = sampleWithRMS(integrated - 40);
    out.SpeechSample = sampleWithRMS(integrated - 4);
  }
  return out;
}

// Builds new shared objects on each call, so a test can change its result without touching
// another's. Tests that drop one part rely on the others being present.
ProcessingResult fullResult() {
  ProcessingResult r;
  r.InputPath = "/recordings/show/episode 1.wav";
  r.OutputPath = "/recordings/show/episode 1-LUFS-16-processed.flac";
  r.Measurements = measurementsWithRegions();
  auto config = std::make_shared<EffectiveFilterConfig>(defaultFilterConfigDefaults());
  config->FilterOrder = defaultFilterOrder();
  r.Config = config;
  auto diagnostics = std::make_shared<AdaptiveDiagnostics>();
  diagnostics->SpeechGateClampReason = "floor";
  r.Diagnostics = diagnostics;
  r.InputMetadata = InputMetadata{48000, 2, 12.75, 0, {}};
  r.FilteredMeasurements = outputWith(-18, true);
  NormalisationResult norm;
  norm.OutputLUFS = -16;
  norm.EffectiveTargetI = -16;
  // Carries the Final stage of the record. Replacing NormResult with a bare object removes that
  // stage as well.
  norm.FinalMeasurements = outputWith(-16, true);
  r.NormResult = norm;
  return r;
}

TEST(RunRecordBuilderTest, AnalysisRecordWithoutMeasurementsHasOnlyProvenanceAndTarget) {
  const ScopedToolVersion version("v1.2.3");
  // A null measurements pointer is allowed. Name, version, time and the default target of -16 LUFS
  // do not depend on it, while the optional parts stay empty.
  const RunRecord rec = newAnalysisRunRecordAt("/in/dir/My Show.wav", nullptr, kNow);

  EXPECT_EQ(rec.SchemaVersion, 1);
  EXPECT_EQ(rec.Run.InputFile, "My Show.wav");
  EXPECT_EQ(rec.Run.Version, "v1.2.3");
  EXPECT_EQ(rec.Run.ProcessedAt, formatLocalRFC3339(kNow));
  EXPECT_EQ(rec.Run.DurationS, 0);
  EXPECT_EQ(rec.Run.SampleRateHz, 0);
  EXPECT_EQ(rec.Run.Channels, 0);
  EXPECT_EQ(rec.Loudness.TargetILUFS, -16);
  EXPECT_FALSE(rec.Loudness.Stages.Input || rec.Loudness.Stages.Filtered || rec.Loudness.Stages.Final);
  EXPECT_FALSE(rec.Dynamics.Stages.Input || rec.Dynamics.Stages.Filtered || rec.Dynamics.Stages.Final);
  EXPECT_FALSE(rec.Spectral.Stages.Input || rec.Spectral.Stages.Filtered || rec.Spectral.Stages.Final);
  EXPECT_FALSE(rec.Noise);
  EXPECT_FALSE(rec.Regions);
  EXPECT_FALSE(rec.Filters);
  EXPECT_FALSE(rec.Normalisation);
  EXPECT_FALSE(rec.IntervalSummary);
  EXPECT_TRUE(rec.Spectrograms.empty());
}

TEST(RunRecordBuilderTest, ExecutableIsTheRunningProgramResolved) {
  const std::string exe = resolveExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
  // /proc/self/exe is the Linux link to the running program, so this check is tied to that
  // platform. It compares the files themselves; the canonical check after it shows that the path
  // has no symbolic link left to resolve.
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
  EXPECT_EQ(std::filesystem::canonical(exe).string(), exe);
  EXPECT_EQ(NewAnalysisRunRecord("a.wav", nullptr).Run.Executable, exe);
}

TEST(RunRecordBuilderTest, InputFileIsTheBaseName) {
  // A trailing slash is ignored, an empty path gives "." and a path of slashes gives "/".
  // std::filesystem::path::filename would give an empty name for "/a/b/", so it cannot simply take
  // the place of the builder's rule.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/a/b/c.wav", "c.wav"}, {"c.wav", "c.wav"}, {"/a/b/", "b"}, {"-", "-"}, {"", "."}, {"//", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newAnalysisRunRecordAt(c.path, nullptr, kNow).Run.InputFile, c.want) << c.path;
  }
}

// Whether text has the shape, where "d" stands for any digit.
bool matchesShape(std::string_view text, std::string_view shape) {
  // Unequal lengths are refused first, which keeps shape[i] in range in the loop.
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // A "d" takes 0 to 9, and any other shape character has to match itself, so a shape cannot ask
    // for a literal "d".
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

TEST(RunRecordBuilderTest, ProcessedAtIsRFC3339ToWholeSeconds) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months in tm count from 0, so 2 is March.
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 6;
  t.tm_min = 7;
  t.tm_sec = 8;
  const struct {
    // Seconds east of UTC, as tm_gmtoff holds them. The third row is -12600 and must read -03:30:
    // the sign belongs to the whole offset, and the minutes must not carry one of their own. A
    // zero offset is written as Z, not as +00:00.
    long offset;
    std::string want;
  } cases[] = {
      {0, "2024-03-05T06:07:08Z"},
      {5 * 3600 + 30 * 60, "2024-03-05T06:07:08+05:30"},
      {-(3 * 3600 + 30 * 60), "2024-03-05T06:07:08-03:30"},
      {-10 * 3600, "2024-03-05T06:07:08-10:00"},
      {14 * 3600, "2024-03-05T06:07:08+14:00"},
  };
  for (const auto& c : cases) {
    t.tm_gmtoff = c.offset;
    EXPECT_EQ(formatRFC3339(t), c.want) << c.offset;
  }

  const std::string local = formatLocalRFC3339(kNow);
  // The machine's time zone decides date, hour, minute and offset, so those digits are left open
  // and the three forms of offset are tried. The seconds are fixed at 08, which 8.9 s would miss
  // if it were rounded.
  EXPECT_TRUE(matchesShape(local, "dddd-dd-ddTdd:dd:08Z") || matchesShape(local, "dddd-dd-ddTdd:dd:08+dd:dd") ||
              matchesShape(local, "dddd-dd-ddTdd:dd:08-dd:dd"))
      << local;
  // The fraction of the second is dropped, not rounded.
  EXPECT_EQ(local, formatLocalRFC3339(system_clock::from_time_t(1709618828)));
}

TEST(RunRecordBuilderTest, ProcessingRecordCopiesEveryStage) {
  const ProcessingResult result = fullResult();
  const RunRecord rec = newRunRecordAt(result, kNow);

  EXPECT_EQ(rec.Run.InputFile, "episode 1.wav");
  EXPECT_EQ(rec.Run.OutputFile, "episode 1-LUFS-16-processed.flac");
  EXPECT_EQ(rec.Run.SampleRateHz, 48000);
  EXPECT_EQ(rec.Run.Channels, 2);
  // The metadata's duration is taken before pass one's 12.5 s.
  EXPECT_EQ(rec.Run.DurationS, 12.75);

  // Each stage has its own source: Input is the pass-one measurements, Filtered is
  // FilteredMeasurements, built from -18, and Final is the normalisation's FinalMeasurements,
  // built from -16.
  ASSERT_TRUE(rec.Loudness.Stages.Input && rec.Loudness.Stages.Filtered && rec.Loudness.Stages.Final);
  EXPECT_EQ(rec.Loudness.Stages.Input->InputI, -23);
  EXPECT_EQ(rec.Loudness.Stages.Filtered->OutputI, -18);
  EXPECT_EQ(rec.Loudness.Stages.Final->OutputI, -16);
  ASSERT_TRUE(rec.Dynamics.Stages.Input && rec.Dynamics.Stages.Filtered && rec.Dynamics.Stages.Final);
  EXPECT_EQ(rec.Dynamics.Stages.Input->RMSLevel, -25);
  EXPECT_EQ(rec.Dynamics.Stages.Filtered->PeakLevel, -8);
  EXPECT_EQ(rec.Dynamics.Stages.Final->PeakLevel, -6);
  ASSERT_TRUE(rec.Spectral.Stages.Input && rec.Spectral.Stages.Filtered && rec.Spectral.Stages.Final);
  EXPECT_EQ(rec.Spectral.Stages.Input->Centroid, 1500);
  EXPECT_EQ(rec.Spectral.Stages.Filtered->Rolloff, 1800);
  EXPECT_EQ(rec.Spectral.Stages.Final->Rolloff, 1600);
  ASSERT_TRUE(rec.Noise);
  EXPECT_EQ(rec.Noise->FloorSource, "room tone");

  ASSERT_TRUE(rec.Regions);
  const RegionSamples& room = rec.Regions->RoomTone.Samples;
  const RegionSamples& speech = rec.Regions->Speech.Samples;
  // The Input samples come from the regions, room tone from ElectedRoomToneSample and speech from
  // the elected candidate. The later ones follow outputWith: room tone is -18 - 40 = -58 and then
  // -16 - 40 = -56.
  ASSERT_TRUE(room.Input && room.Filtered && room.Final);
  EXPECT_EQ(room.Input->RMSLevel, -66);
  EXPECT_EQ(room.Filtered->RMSLevel, -58);
  EXPECT_EQ(room.Final->RMSLevel, -56);
  ASSERT_TRUE(speech.Input && speech.Filtered && speech.Final);
  EXPECT_EQ(speech.Input->RMSLevel, -20);
  EXPECT_EQ(speech.Filtered->RMSLevel, -22);
  EXPECT_EQ(speech.Final->RMSLevel, -20);

  ASSERT_TRUE(rec.Normalisation && rec.Normalisation->Result());
  EXPECT_EQ(rec.Normalisation->Result()->OutputLUFS, -16);
  ASSERT_TRUE(rec.Filters);
  EXPECT_EQ(rec.Filters->FilterOrder, defaultFilterOrder());
  ASSERT_TRUE(rec.Filters->Diagnostics);
  EXPECT_EQ(rec.Filters->Diagnostics->SpeechGateClampReason, "floor");
}

TEST(RunRecordBuilderTest, ProcessingRecordNamesItsInputAndItsOutput) {
  const RunRecord processed = newRunRecordAt(fullResult(), kNow);
  EXPECT_EQ(processed.Run.InputFile, "episode 1.wav");
  EXPECT_EQ(processed.Run.OutputFile, "episode 1-LUFS-16-processed.flac");
  // An analysis has no output of its own.
  EXPECT_EQ(newAnalysisRunRecordAt("/in/talk.wav", nullptr, kNow).Run.OutputFile, "");
}

TEST(RunRecordBuilderTest, OutputStagesCarryTheirOwnTargetOffset) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The offset is the target minus the output: -16 - (-18) = 2, and -16 minus minus infinity is
  // plus infinity. With normalisation skipped, the filtered stage still uses the configured
  // target: -24 - (-20) = -4. With no configuration the target is -16, so -19 gives 3. These sums
  // are exact in binary, so plain equality is enough.
  const struct {
    const char* name;
    std::optional<double> configTarget;  // absent: no configuration
    std::optional<double> normTarget;    // absent: normalisation skipped
    double filtered;
    // Not used in rows without normTarget, which have no final stage.
    double final;
    double wantFiltered;
    double wantFinal;
  } cases[] = {
      {"on target", -16, -16, -18, -16, 2, 0},
      {"a -24 LUFS target", -24, -24, -30, -24.25, 6, 0.25},
      {"missed the target", -16, -16, -22, -19.5, 6, 3.5},
      {"normalisation skipped", -24, std::nullopt, -20, 0, -4, 0},
      {"no configuration", std::nullopt, std::nullopt, -19, 0, 3, 0},
      {"silent output", -16, -16, -kInf, -kInf, kInf, kInf},
  };
  for (const auto& c : cases) {
    ProcessingResult result = fullResult();
    // fullResult brings a configuration, so it is removed first and put back for the rows that
    // name a target.
    result.Config = nullptr;
    if (c.configTarget) {
      auto config = std::make_shared<EffectiveFilterConfig>(defaultFilterConfigDefaults());
      config->Loudnorm.TargetI = *c.configTarget;
      result.Config = config;
    }
    result.FilteredMeasurements->Loudness.OutputI = c.filtered;
    if (c.normTarget) {
      result.NormResult->EffectiveTargetI = *c.normTarget;
      result.NormResult->FinalMeasurements->Loudness.OutputI = c.final;
    } else {
      // A new object replaces the full one, so its FinalMeasurements go too. Setting Skipped on
      // the old one would leave them in place.
      NormalisationResult skipped;
      skipped.Skipped = true;
      result.NormResult = skipped;
    }
    const RunRecord rec = newRunRecordAt(result, kNow);
    ASSERT_TRUE(rec.Loudness.Stages.Filtered) << c.name;
    EXPECT_EQ(rec.Loudness.Stages.Filtered->TargetOffset, c.wantFiltered) << c.name;
    if (c.normTarget) {
      ASSERT_TRUE(rec.Loudness.Stages.Final) << c.name;
      EXPECT_EQ(rec.Loudness.Stages.Final->TargetOffset, c.wantFinal) << c.name;
    } else {
      EXPECT_FALSE(rec.Loudness.Stages.Final) << c.name;
    }
    // The record's own stages are set; the engine's result stays as it was.
    EXPECT_EQ(result.FilteredMeasurements->Loudness.TargetOffset, 0) << c.name;
  }
}

TEST(RunRecordBuilderTest, ProcessingRecordFallsBackToPassOneDurationAndKeepsAbsentParts) {
  ProcessingResult result = fullResult();
  // Zero counts as no stated duration, so the record takes pass one's 12.5 s.
  result.InputMetadata.DurationSecs = 0;
  result.FilteredMeasurements = std::nullopt;
  result.NormResult = std::nullopt;
  result.Config = nullptr;
  result.Diagnostics = nullptr;
  const RunRecord rec = newRunRecordAt(result, kNow);

  EXPECT_EQ(rec.Run.DurationS, 12.5);
  EXPECT_TRUE(rec.Loudness.Stages.Input);
  EXPECT_FALSE(rec.Loudness.Stages.Filtered || rec.Loudness.Stages.Final);
  EXPECT_FALSE(rec.Dynamics.Stages.Filtered || rec.Dynamics.Stages.Final);
  EXPECT_FALSE(rec.Spectral.Stages.Filtered || rec.Spectral.Stages.Final);
  // Regions rests on the pass-one measurements, which are still there; its output samples are what
  // is missing.
  ASSERT_TRUE(rec.Regions);
  EXPECT_FALSE(rec.Regions->RoomTone.Samples.Filtered || rec.Regions->Speech.Samples.Final);
  EXPECT_FALSE(rec.Normalisation);
  EXPECT_FALSE(rec.Filters);
}

TEST(RunRecordBuilderTest, TheDurationIsTheAudioHeardWithTheStatedOneBesideItWhenTheyDiffer) {
  // A zero wantStated means that no second duration is reported. A shortfall of 0.45 s (12.3
  // against 12.75) is still let pass, while one of 3.65 s (9.1 against 12.75) is reported, so the
  // limit must stay between the two.
  const struct {
    const char* name;
    double published;
    double stated;
    double wantDuration;
    double wantStated;
  } cases[] = {
      // A frame's fill past the stated end is no difference.
      {"intact", 12.8, 12.75, 12.8, 0},
      {"cut short", 9.1, 12.75, 9.1, 12.75},
      {"a little short", 12.3, 12.75, 12.3, 0},
      // The published file could not be read: the stated duration stands.
      {"unread", 0, 12.75, 12.75, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingResult result = fullResult();
    result.PublishedDurationSecs = c.published;
    result.InputMetadata.DurationSecs = c.stated;
    const RunRecord rec = newRunRecordAt(result, kNow);
    EXPECT_EQ(rec.Run.DurationS, c.wantDuration);
    EXPECT_EQ(rec.Run.StatedDurationS, c.wantStated);
  }
}

TEST(RunRecordBuilderTest, MissingAudioIsThePublishedPassOnesInProcessingAndPassOnesInAnalysis) {
  ProcessingResult result = fullResult();
  // A copy of the fixture, so that Audio can be set on it; it also serves as the input of the
  // analysis record below.
  auto measurements = std::make_shared<AudioMeasurements>(*result.Measurements);
  // The last three values are the seconds heard, the seconds missing and the time of the first
  // gap. Pass one has 3.4 and 2.5 where the metadata has 3.45 and 2.4, so each record shows which
  // source it used.
  measurements->Audio = DecodedAudio{400000, 9.3, 3.4, 2.5};
  result.Measurements = measurements;
  result.InputMetadata.Audio = DecodedAudio{401000, 9.3, 3.45, 2.4};
  const RunRecord processed = newRunRecordAt(result, kNow);
  EXPECT_EQ(processed.Run.MissingAudioS, 3.45);
  EXPECT_EQ(processed.Run.FirstGapS, 2.4);

  // The shared pointer still owns the object, so the raw pointer is valid for the call.
  const RunRecord analysed = newAnalysisRunRecordAt("/in/episode.wav", measurements.get(), kNow);
  EXPECT_EQ(analysed.Run.MissingAudioS, 3.4);
  EXPECT_EQ(analysed.Run.FirstGapS, 2.5);
  // The audio pass 1 read, the stated duration beside it.
  EXPECT_EQ(analysed.Run.DurationS, 9.3);
  // Pass one states 12.5 s, which is 3.2 s more than was heard, so the stated duration is reported
  // too.
  EXPECT_EQ(analysed.Run.StatedDurationS, measurements->Duration);

  // Nothing missing, nothing said.
  result.InputMetadata.Audio = DecodedAudio{401000, 12.75, 0, 0};
  const RunRecord clean = newRunRecordAt(result, kNow);
  EXPECT_EQ(clean.Run.MissingAudioS, 0);
  EXPECT_EQ(clean.Run.FirstGapS, 0);
}

TEST(MissingAudioTextTest, HundredthsUnderASecondTenthsFromThere) {
  // Three decimals are printed below one second and one decimal from there on. The choice comes
  // before the rounding: 0.9996 is below 1, so it becomes "1.000 s" and not "1.0 s". In the
  // sentence, 0.085 and 2.645 follow the same rule.
  EXPECT_EQ(SecondsText(0.0213), "0.021 s");
  EXPECT_EQ(SecondsText(0.9996), "1.000 s");
  EXPECT_EQ(SecondsText(80), "80.0 s");
  EXPECT_EQ(MissingAudioText(0.085, 2.645), "0.085 s of audio is missing, the first gap at 2.6 s");
}

TEST(RunRecordBuilderTest, ProcessingRecordWithoutPassOneMeasurementsHasNoRegions) {
  ProcessingResult result = fullResult();
  result.Measurements = nullptr;
  const RunRecord rec = newRunRecordAt(result, kNow);

  // The output stages hold region samples too, but without pass one there is no Regions part to
  // carry them.
  EXPECT_FALSE(rec.Regions);
  EXPECT_FALSE(rec.Loudness.Stages.Input);
  EXPECT_TRUE(rec.Loudness.Stages.Filtered && rec.Loudness.Stages.Final);
  EXPECT_EQ(rec.Run.DurationS, 12.75);
}

TEST(RunRecordBuilderTest, SkippedNormalisationIsKeptWithoutFinalStages) {
  ProcessingResult result = fullResult();
  NormalisationResult skipped;
  skipped.Skipped = true;
  result.NormResult = skipped;
  const RunRecord rec = newRunRecordAt(result, kNow);

  ASSERT_TRUE(rec.Normalisation && rec.Normalisation->Result());
  EXPECT_TRUE(rec.Normalisation->Result()->Skipped);
  // No statistics were given, so there was nothing to parse.
  EXPECT_FALSE(rec.Normalisation->Result()->LoudnormParsed);
  EXPECT_FALSE(rec.Loudness.Stages.Final || rec.Dynamics.Stages.Final || rec.Spectral.Stages.Final);
  // Regions can be dereferenced here because fullResult keeps its pass-one measurements.
  EXPECT_FALSE(rec.Regions->RoomTone.Samples.Final || rec.Regions->Speech.Samples.Final);
  EXPECT_TRUE(rec.Loudness.Stages.Filtered);
}

TEST(RunRecordBuilderTest, RegionsBlockElections) {
  const RegionSample roomSample = sampleWithRMS(-66);
  const struct {
    const char* name;
    std::vector<SpeechCandidateMetrics> candidates;
    // May lie past the list. Index 5 with a single candidate has to act like no election, and the
    // summary still counts that candidate.
    std::optional<size_t> elected;
    bool roomTone;
    bool wantSummary;
    // Also marks whether speech is elected: when it is empty, the block must hold neither a speech
    // profile nor a speech input sample.
    std::optional<double> wantScore;
  } cases[] = {
      {"speech and room tone elected", {candidate(0.4, -30), candidate(0.9, -20)}, 1, true, true, 0.9},
      {"candidates, none elected", {candidate(0.4, -30), candidate(0.9, -20)}, std::nullopt, true, true, std::nullopt},
      {"no candidates", {}, std::nullopt, false, false, std::nullopt},
      {"index past the list", {candidate(0.4, -30)}, 5, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegionMetrics rm;
    rm.SpeechCandidates = c.candidates;
    rm.SpeechProfileIndex = c.elected;
    if (c.roomTone) {
      NoiseProfile noise;
      noise.MeasuredNoiseFloor = -65;
      noise.BandNoise = {-70, -68};
      rm.Noise = noise;
      rm.ElectedRoomToneSample = roomSample;
    }
    if (!c.roomTone) {
      rm.NoRoomToneReason = "no pause";
    }
    // Set in each row, also where no speech is elected. The NaN expected below therefore shows
    // that the block drops these values and does not merely pass on empty ones.
    rm.VoicedLowPercentile = -32;
    rm.NoiseHighPercentile = -58;
    rm.GateSeparationDB = 26;

    const RegionsBlock block = newRegionsBlock(rm);

    ASSERT_TRUE(block.GateStatistics);
    // The noise level does not depend on speech, so it is there in each row, even with no
    // candidates.
    EXPECT_EQ(block.GateStatistics->NoiseHighPercentile, -58);
    if (c.wantScore) {
      EXPECT_EQ(block.GateStatistics->VoicedLowPercentile, -32);
      EXPECT_EQ(block.GateStatistics->SeparationDB, 26);
    } else {
      // No elected speech: no voiced level, and no placeholder for it.
      EXPECT_TRUE(std::isnan(block.GateStatistics->VoicedLowPercentile));
      EXPECT_TRUE(std::isnan(block.GateStatistics->SeparationDB));
    }
    EXPECT_FALSE(block.RoomTone.CandidatesSummary);

    ASSERT_EQ(block.Speech.CandidatesSummary.has_value(), c.wantSummary);
    if (c.wantSummary) {
      EXPECT_EQ(block.Speech.CandidatesSummary->EvaluatedCount, static_cast<int64_t>(c.candidates.size()));
      // Compares two optionals, so it also fails if a score is given where none was elected.
      EXPECT_EQ(block.Speech.CandidatesSummary->ElectedScore, c.wantScore);
    }
    const SpeechCandidateMetrics* speech = block.Speech.ElectedProfile();
    ASSERT_EQ(speech != nullptr, c.wantScore.has_value());
    ASSERT_EQ(block.Speech.Samples.Input.has_value(), c.wantScore.has_value());
    if (speech != nullptr) {
      EXPECT_EQ(speech->Score, *c.wantScore);
      EXPECT_EQ(speech->Region.Duration, std::chrono::seconds(5));
      EXPECT_EQ(block.Speech.Samples.Input->RMSLevel, -20);
      // Comes from the second candidate: -20 + 1000.
      EXPECT_EQ(block.Speech.Samples.Input->Spectral.Centroid, 980);
    }

    const NoiseProfile* room = block.RoomTone.ElectedProfile();
    ASSERT_EQ(room != nullptr, c.roomTone);
    // A reason is expected just where no room tone was elected.
    EXPECT_EQ(block.RoomTone.NotElectedReason, c.roomTone ? "" : "no pause");
    ASSERT_EQ(block.RoomTone.Samples.Input.has_value(), c.roomTone);
    if (room != nullptr) {
      EXPECT_EQ(room->MeasuredNoiseFloor, -65);
      EXPECT_EQ(room->BandNoise, (std::vector<double>{-70, -68}));
      EXPECT_EQ(block.RoomTone.Samples.Input->RMSLevel, -66);
    }
  }
}

TEST(RunRecordBuilderTest, CloneNormalisationResultParsesStatisticsWhenUnparsed) {
  // A null source is allowed and gives an empty optional.
  EXPECT_FALSE(cloneNormalisationResult(nullptr));

  NormalisationResult unparsed;
  unparsed.EffectiveTargetI = -16;
  // The members follow the order of their declaration, as designated initialisers require. The
  // empty InputLRA must come out as not OK, and not as a valid zero.
  unparsed.LoudnormStats = LoudnormStats{.InputI = "-20.5",
                                         .InputTP = "-3.1",
                                         .InputLRA = "",
                                         .InputThresh = "-31",
                                         .OutputI = "-16.2",
                                         .OutputTP = "-1.4",
                                         .OutputLRA = "5",
                                         .OutputThresh = "-26",
                                         .NormalizationType = "linear",
                                         .TargetOffset = "0.2"};
  unparsed.FinalMeasurements = outputWith(-16, true);
  const std::optional<NormalisationResult> clone = cloneNormalisationResult(&unparsed);
  ASSERT_TRUE(clone && clone->LoudnormParsed && clone->LoudnormStats);
  const LoudnormMeasured& m = *clone->LoudnormParsed;
  EXPECT_TRUE(m.InputI.OK);
  EXPECT_EQ(m.InputI.Value, -20.5);
  EXPECT_FALSE(m.InputLRA.OK);
  EXPECT_EQ(m.NormalizationType, "linear");
  ASSERT_TRUE(m.TargetDeviation.OK);
  // Output minus target, -16.2 + 16, is not exactly -0.2 in floating point, hence the tolerance.
  EXPECT_NEAR(m.TargetDeviation.Value, -0.2, 1e-12);
  ASSERT_TRUE(clone->FinalMeasurements && clone->FinalMeasurements->SpeechSample);
  EXPECT_EQ(clone->FinalMeasurements->SpeechSample->RMSLevel, -20);

  // Values parsed by the pass itself are kept as they are.
  NormalisationResult parsed = unparsed;
  LoudnormMeasured own;
  // Clashes with the "-20.5" in the statistics, so parsing them again would be noticed.
  own.InputI = LoudnormValue{-99, true};
  parsed.LoudnormParsed = own;
  EXPECT_EQ(cloneNormalisationResult(&parsed)->LoudnormParsed->InputI.Value, -99);

  NormalisationResult none;
  // With neither parsed values nor statistics, the clone exists but holds nothing parsed.
  EXPECT_FALSE(cloneNormalisationResult(&none)->LoudnormParsed);
}

TEST(RunRecordBuilderTest, FiltersBlockHoldsSpeechGateInDb) {
  // Linear factors become decibels by 20 * log10: 0.01 gives -40, 0.1 gives -20, 1 gives 0 and
  // 1e-7 gives -140. Zero and negative values have no logarithm and are passed through, so 0 stays
  // 0 and -3 stays -3.
  const struct {
    double threshold;
    double range;
    double wantThreshold;
    double wantRange;
  } cases[] = {
      {0.01, 0.1, -40, -20},
      {0, 0, 0, 0},
      {-3, 1, -3, 0},
      {1e-7, 0.5, -140, 20 * std::log10(0.5)},
  };
  for (const auto& c : cases) {
    EffectiveFilterConfig config(defaultFilterConfigDefaults());
    config.SpeechGate.Threshold = c.threshold;
    config.SpeechGate.Range = c.range;
    config.FilterOrder = {std::string(FilterSpeechGate), std::string(FilterDeesser)};
    // The null pointer says that there are no diagnostics, which leaves the block's Diagnostics
    // empty.
    const FiltersBlock block = newFiltersBlock(config, nullptr);
    EXPECT_NEAR(block.SpeechGate.Threshold, c.wantThreshold, 1e-9) << c.threshold;
    EXPECT_NEAR(block.SpeechGate.Range, c.wantRange, 1e-9) << c.range;
    // The source stays linear; everything else is copied.
    EXPECT_EQ(config.SpeechGate.Threshold, c.threshold);
    EXPECT_EQ(block.SpeechGate.Ratio, config.SpeechGate.Ratio);
    EXPECT_EQ(block.FilterOrder, config.FilterOrder);
    EXPECT_EQ(block.Loudnorm.TargetI, config.Loudnorm.TargetI);
    EXPECT_FALSE(block.Diagnostics);
  }
}

// Turns plain levels into samples whose other fields keep their defaults, since these tests look
// at the RMS level alone.
std::vector<IntervalSample> intervals(const std::vector<double>& rms) {
  std::vector<IntervalSample> out;
  for (double v : rms) {
    IntervalSample s;
    s.RMSLevel = v;
    out.push_back(s);
  }
  return out;
}

TEST(RunRecordBuilderTest, IntervalSummary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty list gives no summary, while a list that is merely too short still gives a Count.
  EXPECT_FALSE(newIntervalSummary({}));

  // Nine usable values (and silence, which does not count): Count only.
  std::optional<IntervalSummary> nine =
      newIntervalSummary(intervals({-50, -49, -48, -47, -46, -45, -44, -43, -42, -120, -120, nan}));
  ASSERT_TRUE(nine);
  // Counts the intervals handed in, with the two silent ones and the NaN included. The level
  // figures go by usable values, and nine are too few.
  EXPECT_EQ(nine->Count, 12);
  EXPECT_FALSE(nine->RMS);
  EXPECT_FALSE(nine->LargestGapDB);

  // Ten values 1 dB apart, given out of order, with silence and NaN around.
  std::optional<IntervalSummary> ten =
      newIntervalSummary(intervals({-120, -41, -43, nan, -50, -42, -44, -45, -46, -47, -48, -49, -120}));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->Count, 13);
  ASSERT_TRUE(ten->RMS && ten->LargestGapDB);
  // Sorted, the usable values run from -50 at index 0 to -41 at index 9. The figures fit an index
  // of count times fraction, rounded down, with no interpolation: P25 takes 2.5, so index 2 (-48),
  // P50 index 5 (-45), P75 index 7 (-43) and P90 index 9, the same as Max.
  EXPECT_EQ(ten->RMS->Min, -50);
  EXPECT_EQ(ten->RMS->P10, -49);
  EXPECT_EQ(ten->RMS->P25, -48);
  EXPECT_EQ(ten->RMS->P50, -45);
  EXPECT_EQ(ten->RMS->P75, -43);
  EXPECT_EQ(ten->RMS->P90, -41);
  EXPECT_EQ(ten->RMS->Max, -41);
  EXPECT_EQ(*ten->LargestGapDB, 1);

  std::optional<IntervalSummary> gap =
      newIntervalSummary(intervals({-60, -60, -60, -60, -60, -60, -60, -60, -60, -20, -119.5}));
  ASSERT_TRUE(gap && gap->LargestGapDB);
  // A level of -119.5 still counts, while -120 above was taken as silence.
  EXPECT_EQ(gap->RMS->Min, -119.5);
  // In sorted order the steps are 59.5 (from -119.5 to -60), then zeros, then 40 (from -60 to
  // -20), and the largest one is reported.
  EXPECT_EQ(*gap->LargestGapDB, 59.5);

  // Equal values: no gap, and never negative.
  std::optional<IntervalSummary> flat = newIntervalSummary(intervals(std::vector<double>(10, -30)));
  ASSERT_TRUE(flat && flat->LargestGapDB);
  // Ten values are just enough for the level figures, so the gap is present and zero, not absent.
  EXPECT_EQ(*flat->LargestGapDB, 0);
}

}  // namespace
}  // namespace murmel::processor
