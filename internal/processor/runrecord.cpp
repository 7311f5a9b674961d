/*
 * Turns the engine's results into the run record. Both kinds of run begin with the same pass-1
 * record, which holds provenance and the input stage; a full run then adds the filtered and final
 * stages, normalisation and filters, and replaces the gap and duration figures with those of pass
 * 2. The public builders only supply the current time to variants that take it as an argument. The
 * tool version is process-wide state behind a mutex and appears only in records built after it was
 * set.
 */
#include "processor/runrecord.h"

#include "base/files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace murmel::processor {

namespace {

// A function-local static is created on first use and exactly once even across threads, so the
// order in which other translation units are initialised does not matter.
std::mutex& toolVersionMutex() {
  static std::mutex mu;
  return mu;
}

// The reference itself is unguarded: read or assign through it only while holding
// toolVersionMutex.
std::string& toolVersionText() {
  static std::string text;
  return text;
}

// A linear speech-gate value in dB; 0 and below mean "not set" and stay.
double gateValueToDb(double linear) { return linear > 0 ? LinearToDb(linear) : linear; }

// Copies the filtered or final region samples into the regions block.
void fillStageSamples(std::optional<RegionsBlock>& regions, const OutputMeasurements& m,
                      std::optional<RegionSample> RegionSamples::*stage) {
  // There is no regions block when the run had no pass-1 measurements, and the samples are then
  // dropped.
  if (!regions) {
    return;
  }
  // The member pointer picks the stage, so one helper serves Filtered and Final. An absent sample
  // is copied as absent.
  regions->RoomTone.Samples.*stage = m.RoomToneSample;
  regions->Speech.Samples.*stage = m.SpeechSample;
}

// The loudness the outputs were brought towards: the target the
// normalisation used, else the configured one.
double outputTargetLUFS(const ProcessingResult& result, double fallback) {
  // A skipped normalisation aimed at nothing, so its target is passed over in favour of the
  // configured one, and without a configuration the fallback is used.
  if (result.NormResult && !result.NormResult->Skipped) {
    return result.NormResult->EffectiveTargetI;
  }
  return result.Config ? result.Config->Loudnorm.TargetI : fallback;
}

// The engine leaves an output's target offset at 0; the record gives the gap
// that output actually has, as it does for the input.
void setTargetOffset(std::optional<OutputLoudnessMetrics>& stage, double target) {
  if (stage) {
    // Positive means the output is quieter than the target: a target of -16 and an output of -18.5
    // give 2.5.
    stage->TargetOffset = target - stage->OutputI;
  }
}

}  // namespace

void SetToolVersion(std::string_view version) {
  const std::lock_guard lock(toolVersionMutex());
  toolVersionText() = std::string(version);
}

std::string ToolVersion() {
  const std::lock_guard lock(toolVersionMutex());
  // Returned by value, so the copy is made before the lock is released.
  return toolVersionText();
}

std::string resolveExecutablePath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The link exists on Linux; where it cannot be read the result is an empty string and not an
  // error.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return "";
  }
  const fs::path resolved = fs::canonical(exe, ec);
  // The link can be read while its target no longer resolves, for instance after the binary was
  // deleted; the raw link text is then returned.
  return ec ? exe.string() : resolved.string();
}

std::string formatRFC3339(const std::tm& local) {
  // tm counts years from 1900 and months from 0, hence the two additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The sign is taken off before dividing and written separately: an offset of -12600 s becomes
  // 210 minutes and then -03:30.
  const long minutes = std::labs(offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string formatLocalRFC3339(std::chrono::system_clock::time_point t) {
  // Rounding down first fixes which second is meant, since to_time_t may round or truncate a
  // fraction.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) {
    // Falls back to UTC, whose offset of 0 makes the text end in Z.
    gmtime_r(&secs, &local);
  }
  return formatRFC3339(local);
}

RunRecord newPass1Record(const AudioMeasurements* measurements, std::chrono::system_clock::time_point now) {
  RunRecord rec;
  rec.SchemaVersion = 1;
  rec.Run.Version = ToolVersion();
  rec.Run.Executable = resolveExecutablePath();
  rec.Run.ProcessedAt = formatLocalRFC3339(now);
  // Also the last resort for the target offsets of a full run, when neither normalisation nor
  // configuration gives a target.
  rec.Loudness.TargetILUFS = -16;
  // Without measurements the record still carries provenance and target; everything measured stays
  // at its defaults.
  if (measurements == nullptr) {
    return rec;
  }
  rec.Loudness.Stages.Input = measurements->Loudness;
  rec.Dynamics.Stages.Input = measurements->Dynamics;
  rec.Spectral.Stages.Input = measurements->Spectral;
  rec.Noise = measurements->Noise;
  rec.Regions = newRegionsBlock(measurements->Regions);
  rec.IntervalSummary = newIntervalSummary(measurements->Regions.IntervalSamples);
  setRunDuration(rec.Run, measurements->Audio.Seconds, measurements->Duration);
  rec.Run.SkippedPackets = measurements->SkippedPackets;
  rec.Run.MissingAudioS = measurements->Audio.MissingSeconds;
  // The position of the first gap means something only if audio is missing, so it is held at 0
  // otherwise.
  rec.Run.FirstGapS = measurements->Audio.MissingSeconds > 0 ? measurements->Audio.FirstGapSeconds : 0;
  return rec;
}

void setRunDuration(RunProvenance& run, double heardSeconds, double statedSeconds) {
  // Half a second: more than a codec's padding or the last frame's fill,
  // less than anything a listener would call a different length.
  constexpr double kDiffers = 0.5;
  // The length actually heard wins; the stated one stands in only when nothing was heard.
  run.DurationS = heardSeconds > 0 ? heardSeconds : statedSeconds;
  // Kept only when both lengths are known and clearly differ: 3500 heard against 3600 stated
  // records 3600, while 3599.8 against 3600 records 0.
  run.StatedDurationS =
      heardSeconds > 0 && statedSeconds > 0 && std::fabs(heardSeconds - statedSeconds) >= kDiffers ? statedSeconds : 0;
}

std::string SecondsText(double seconds) {
  // One decimal would show a gap of 0.023 s as 0.0 s, so values below a second get three.
  return seconds < 1 ? fmt::format("{:.3f} s", seconds) : fmt::format("{:.1f} s", seconds);
}

std::string MissingAudioText(double missingSeconds, double firstGapSeconds) {
  return fmt::format("{} of audio is missing, the first gap at {}", SecondsText(missingSeconds),
                     SecondsText(firstGapSeconds));
}

RegionsBlock newRegionsBlock(const RegionMetrics& regionMetrics) {
  RegionsBlock block;
  const SpeechCandidateMetrics* speech = regionMetrics.SpeechProfile();
  // The summary is present whenever candidates were evaluated, even if none was elected; the score
  // is then left unset.
  if (!regionMetrics.SpeechCandidates.empty()) {
    CandidatesSummary summary;
    summary.EvaluatedCount = static_cast<int64_t>(regionMetrics.SpeechCandidates.size());
    if (speech != nullptr) {
      summary.ElectedScore = speech->Score;
    }
    block.Speech.CandidatesSummary = summary;
  }
  // Without elected speech there is no voiced level, and pass 1's 0 dBFS and
  // the separation made from it are placeholders: the record holds none
  // (null in the document, "-" in the report).
  const double none = std::numeric_limits<double>::quiet_NaN();
  block.GateStatistics =
      GateStatistics{speech != nullptr ? regionMetrics.VoicedLowPercentile : none, regionMetrics.NoiseHighPercentile,
                     speech != nullptr ? regionMetrics.GateSeparationDB : none};
  if (regionMetrics.Noise) {
    block.RoomTone.Elected = noiseProfileRecord(*regionMetrics.Noise);
  } else {
    block.RoomTone.NotElectedReason = regionMetrics.NoRoomToneReason;
  }
  if (speech != nullptr) {
    block.Speech.Elected = speechProfileRecord(*speech);
    // The cast copies just the RegionSample part of the candidate, without its election data.
    block.Speech.Samples.Input = static_cast<const RegionSample&>(*speech);
  }
  block.RoomTone.Samples.Input = regionMetrics.ElectedRoomToneSample;
  return block;
}

std::optional<NormalisationResult> cloneNormalisationResult(const NormalisationResult* result) {
  if (result == nullptr) {
    return std::nullopt;
  }
  NormalisationResult copy = *result;
  // Fills the parsed values only if they are not there yet, and only in the copy, so the caller's
  // result stays as it was. Absent statistics are passed on as null.
  if (!copy.LoudnormParsed) {
    copy.LoudnormParsed =
        parseLoudnormMeasured(copy.LoudnormStats ? &*copy.LoudnormStats : nullptr, copy.EffectiveTargetI);
  }
  return copy;
}

FiltersBlock newFiltersBlock(const EffectiveFilterConfig& config, const AdaptiveDiagnostics* diagnostics) {
  FiltersBlock block;
  // Assigns the base part of the block alone. The gate conversions below then change this copy,
  // while the configuration keeps its linear values.
  static_cast<EffectiveFilterConfig&>(block) = config;
  block.SpeechGate.Threshold = gateValueToDb(block.SpeechGate.Threshold);
  block.SpeechGate.Range = gateValueToDb(block.SpeechGate.Range);
  if (diagnostics != nullptr) {
    block.Diagnostics = *diagnostics;
  }
  return block;
}

std::optional<IntervalSummary> newIntervalSummary(const std::vector<IntervalSample>& intervalSamples) {
  if (intervalSamples.empty()) {
    return std::nullopt;
  }
  IntervalSummary summary;
  // Counts every interval, including those left out of the level list below.
  summary.Count = static_cast<int64_t>(intervalSamples.size());
  std::vector<double> levels;
  levels.reserve(intervalSamples.size());
  for (const IntervalSample& s : intervalSamples) {
    if (s.RMSLevel > -120) {  // NaN compares false and stays out
      levels.push_back(s.RMSLevel);
    }
  }
  const size_t n = levels.size();
  // Too few usable levels for a distribution: the summary then holds the count but no percentiles
  // or gap.
  if (n < 10) {
    return summary;
  }
  std::sort(levels.begin(), levels.end());
  // Percentiles are plain picks from the sorted list by integer division. With n = 10 the indexes
  // are 0, 1, 2, 5, 7, 9 and 9, so the 90th percentile equals the maximum.
  summary.RMS = RMSDistribution{levels[0],         levels[n / 10],     levels[n / 4], levels[n / 2],
                                levels[3 * n / 4], levels[9 * n / 10], levels[n - 1]};
  double gap = 0;
  for (size_t i = 1; i < n; ++i) {
    // Relies on the sorted order: levels of -60, -58 and -40 give a largest gap of 18 dB.
    gap = std::max(gap, levels[i] - levels[i - 1]);
  }
  summary.LargestGapDB = gap;
  return summary;
}

RunRecord newRunRecordAt(const ProcessingResult& result, std::chrono::system_clock::time_point now) {
  RunRecord rec = newPass1Record(result.Measurements.get(), now);
  if (result.FilteredMeasurements) {
    const OutputMeasurements& m = *result.FilteredMeasurements;
    rec.Loudness.Stages.Filtered = m.Loudness;
    rec.Dynamics.Stages.Filtered = m.Dynamics;
    rec.Spectral.Stages.Filtered = m.Spectral;
    fillStageSamples(rec.Regions, m, &RegionSamples::Filtered);
  }
  if (result.NormResult) {
    if (result.NormResult->FinalMeasurements) {
      const OutputMeasurements& m = *result.NormResult->FinalMeasurements;
      rec.Loudness.Stages.Final = m.Loudness;
      rec.Dynamics.Stages.Final = m.Dynamics;
      rec.Spectral.Stages.Final = m.Spectral;
      fillStageSamples(rec.Regions, m, &RegionSamples::Final);
    }
    // The dereference is sound because the clone is empty only for a null pointer, and the address
    // of a present result is never null.
    rec.Normalisation = normalisationRecord(*cloneNormalisationResult(&*result.NormResult));
  }
  if (result.Config) {
    rec.Filters = newFiltersBlock(*result.Config, result.Diagnostics.get());
  }
  // Must follow the copying of both stages, because the offsets are computed from the loudness
  // held in the record.
  const double target = outputTargetLUFS(result, rec.Loudness.TargetILUFS);
  setTargetOffset(rec.Loudness.Stages.Filtered, target);
  setTargetOffset(rec.Loudness.Stages.Final, target);
  rec.Run.InputFile = result.InputPath.empty() ? std::string() : BaseName(result.InputPath);
  rec.Run.OutputFile = result.OutputPath.empty() ? std::string() : BaseName(result.OutputPath);
  rec.Run.SampleRateHz = result.InputMetadata.SampleRate;
  rec.Run.Channels = result.InputMetadata.Channels;
  // The published audio is pass 2's, so its gaps are the ones pass 2 met.
  const InputMetadata& input = result.InputMetadata;
  rec.Run.SkippedPackets = input.SkippedPackets;
  rec.Run.MissingAudioS = input.Audio.MissingSeconds;
  rec.Run.FirstGapS = input.Audio.MissingSeconds > 0 ? input.Audio.FirstGapSeconds : 0;
  // Reads the duration pass 1 left in the record, so it has to come before the call that
  // overwrites it.
  const double stated = input.DurationSecs > 0 ? input.DurationSecs : rec.Run.DurationS;
  setRunDuration(rec.Run, result.PublishedDurationSecs, stated);
  return rec;
}

RunRecord newAnalysisRunRecordAt(const std::string& inputPath, const AudioMeasurements* measurements,
                                 std::chrono::system_clock::time_point now) {
  // An analysis has no output, so only the input name is added and the pass-1 gaps and duration
  // stand.
  RunRecord rec = newPass1Record(measurements, now);
  rec.Run.InputFile = BaseName(inputPath);
  return rec;
}

RunRecord NewRunRecord(const ProcessingResult& result) {
  return newRunRecordAt(result, std::chrono::system_clock::now());
}

RunRecord NewAnalysisRunRecord(const std::string& inputPath, const AudioMeasurements* measurements) {
  return newAnalysisRunRecordAt(inputPath, measurements, std::chrono::system_clock::now());
}

}  // namespace murmel::processor
