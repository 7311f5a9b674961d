// The run record: the persistent summary of one run on one file (where and
// when it ran, the measurements at the input, filtered and final stages, the
// elected regions, the tuned filters, the normalisation and the spectrogram
// list), built from the engine's results and written as one JSON document.
// Every record is a private copy: it shares no memory with the results.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/normalise.h"
#include "processor/processor.h"
#include "processor/records.h"

namespace murmel::processor {

// The program's version for the records. The program entry sets it once,
// right after the command line is parsed; the builders only read it.
void SetToolVersion(std::string_view version);
std::string ToolVersion();

// One spectrogram image of the run.
// Whether a spectrogram's file is there for the report to link. The run
// record's document does not hold it: it lists every image.
enum class SpectrogramFile {
  Written,  // rendered, or taken to be
  Pending,  // its render has not finished
  NotMade,  // its render failed or was called off, and left no file
};

struct SpectrogramImage {
  std::string Kind;   // "whole", "roomtone" or "speech"
  std::string Stage;  // "input", "before" or "after"
  std::string Path;   // bare file name, without a directory
  SpectrogramFile File = SpectrogramFile::Written;

  friend bool operator==(const SpectrogramImage&, const SpectrogramImage&) = default;
};

struct RunProvenance {
  std::string InputFile;  // a base name
  std::string Version;
  std::string Executable;
  std::string ProcessedAt;  // RFC 3339, local time, whole seconds
  // Of the audio published (in analysis-only mode, of the audio pass 1
  // read); the container's stated duration when that is not known.
  double DurationS = 0;
  // The container's stated duration when it differs from DurationS by half
  // a second or more; 0 otherwise.
  double StatedDurationS = 0;
  int64_t SampleRateHz = 0;
  int64_t Channels = 0;
  std::string OutputFile;  // the published output's base name; empty in analysis-only mode
  // Damaged input packets that were skipped.
  int64_t SkippedPackets = 0;
  // Seconds of audio the input lacked (kept as silence where it was inside
  // the file), and where the first of it starts; both 0 when none was.
  double MissingAudioS = 0;
  double FirstGapS = 0;
};

// Sets the run's duration from the seconds of audio heard (published, or
// read) and the duration the container states, either 0 when unknown.
void setRunDuration(RunProvenance& run, double heardSeconds, double statedSeconds);

// Seconds in messages about missing audio: three decimals under a second (a
// lost packet is a few hundredths), one from there on: "0.023 s", "80.0 s".
std::string SecondsText(double seconds);

// "<seconds> of audio is missing, the first gap at <seconds>".
std::string MissingAudioText(double missingSeconds, double firstGapSeconds);

struct LoudnessStages {
  std::optional<InputLoudnessMetrics> Input;
  std::optional<OutputLoudnessMetrics> Filtered;
  std::optional<OutputLoudnessMetrics> Final;
};

struct LoudnessDomain {
  double TargetILUFS = -16;
  LoudnessStages Stages;
};

struct DynamicsStages {
  std::optional<DynamicsMetrics> Input;
  std::optional<DynamicsMetrics> Filtered;
  std::optional<DynamicsMetrics> Final;
};

struct DynamicsDomain {
  DynamicsStages Stages;
};

struct SpectralStages {
  std::optional<SpectralMetrics> Input;
  std::optional<SpectralMetrics> Filtered;
  std::optional<SpectralMetrics> Final;
};

struct SpectralDomain {
  SpectralStages Stages;
};

// One region at each stage.
struct RegionSamples {
  std::optional<RegionSample> Input;
  std::optional<RegionSample> Filtered;
  std::optional<RegionSample> Final;
};

struct CandidatesSummary {
  int64_t EvaluatedCount = 0;          // speech candidates scored in pass 1
  std::optional<double> ElectedScore;  // absent when none was elected
};

struct GateStatistics {
  double VoicedLowPercentile = 0;  // dBFS
  double NoiseHighPercentile = 0;  // dBFS
  double SeparationDB = 0;
};

// The elected room tone, held so that the JSON form can give its times in
// seconds under its own keys.
class noiseProfileRecord {
 public:
  noiseProfileRecord() = default;
  explicit noiseProfileRecord(NoiseProfile profile) : src(std::move(profile)) {}
  // Null for an empty wrapper.
  const NoiseProfile* Profile() const { return src ? &*src : nullptr; }

  std::optional<NoiseProfile> src;
};

// The elected speech candidate, likewise.
class speechProfileRecord {
 public:
  speechProfileRecord() = default;
  explicit speechProfileRecord(SpeechCandidateMetrics profile) : src(std::move(profile)) {}
  const SpeechCandidateMetrics* Profile() const { return src ? &*src : nullptr; }

  std::optional<SpeechCandidateMetrics> src;
};

// The normalisation outcome, likewise.
class normalisationRecord {
 public:
  normalisationRecord() = default;
  explicit normalisationRecord(NormalisationResult result) : src(std::move(result)) {}
  const NormalisationResult* Result() const { return src ? &*src : nullptr; }

  std::optional<NormalisationResult> src;
};

struct RoomToneRegionRecord {
  std::optional<noiseProfileRecord> Elected;                      // absent when no room tone was elected
  std::string NotElectedReason;                                   // why none was; empty when one was
  std::optional<processor::CandidatesSummary> CandidatesSummary;  // never filled for room tone
  RegionSamples Samples;

  // The elected room tone, or null.
  const NoiseProfile* ElectedProfile() const { return Elected ? Elected->Profile() : nullptr; }
};

struct SpeechRegionRecord {
  std::optional<speechProfileRecord> Elected;                     // absent when no speech region was elected
  std::optional<processor::CandidatesSummary> CandidatesSummary;  // absent when there were no candidates
  RegionSamples Samples;

  // The elected speech candidate, or null.
  const SpeechCandidateMetrics* ElectedProfile() const { return Elected ? Elected->Profile() : nullptr; }
};

struct RegionsBlock {
  RoomToneRegionRecord RoomTone;
  SpeechRegionRecord Speech;
  std::optional<processor::GateStatistics> GateStatistics;  // present in every block the builders make
};

// The tuned configuration with its own filter order; the speech gate's
// Threshold and Range are in dB here (the engine keeps them linear).
struct FiltersBlock : EffectiveFilterConfig {
  std::optional<AdaptiveDiagnostics> Diagnostics;
};

// The interval RMS levels above -120 dBFS, sorted: value[n*k/100] for each
// percentile, with whole-number division.
struct RMSDistribution {
  double Min = 0;
  double P10 = 0;
  double P25 = 0;
  double P50 = 0;
  double P75 = 0;
  double P90 = 0;
  double Max = 0;
};

struct IntervalSummary {
  int64_t Count = 0;                   // every pass-1 interval sample
  std::optional<RMSDistribution> RMS;  // absent with fewer than 10 levels above -120 dBFS
  std::optional<double> LargestGapDB;  // absent likewise
};

struct RunRecord {
  int64_t SchemaVersion = 1;
  RunProvenance Run;
  LoudnessDomain Loudness;
  DynamicsDomain Dynamics;
  SpectralDomain Spectral;
  std::optional<NoiseMetrics> Noise;
  std::optional<RegionsBlock> Regions;
  std::optional<FiltersBlock> Filters;
  std::optional<normalisationRecord> Normalisation;
  std::optional<processor::IntervalSummary> IntervalSummary;
  std::vector<SpectrogramImage> Spectrograms;  // empty unless the orchestration stores one
};

// ---------------------------------------------------------------------------
// Builders. None fails or logs.

// The record of a processed file. Run.InputFile is the base name of the
// input, Run.OutputFile that of the published output.
RunRecord NewRunRecord(const ProcessingResult& result);

// The record of an analysis-only run; measurements may be null. The caller
// sets Run.SampleRateHz, Run.Channels and, when known, Run.DurationS.
RunRecord NewAnalysisRunRecord(const std::string& inputPath, const AudioMeasurements* measurements);

// The builders with the record's time given, for tests.
RunRecord newRunRecordAt(const ProcessingResult& result, std::chrono::system_clock::time_point now);
RunRecord newAnalysisRunRecordAt(const std::string& inputPath, const AudioMeasurements* measurements,
                                 std::chrono::system_clock::time_point now);

RunRecord newPass1Record(const AudioMeasurements* measurements, std::chrono::system_clock::time_point now);
RegionsBlock newRegionsBlock(const RegionMetrics& regionMetrics);
// Absent for null. Parses the loudnorm statistics when the result carries
// them unparsed.
std::optional<NormalisationResult> cloneNormalisationResult(const NormalisationResult* result);
FiltersBlock newFiltersBlock(const EffectiveFilterConfig& config, const AdaptiveDiagnostics* diagnostics);
std::optional<processor::IntervalSummary> newIntervalSummary(const std::vector<IntervalSample>& intervalSamples);
// The running program's path with symbolic links resolved; the unresolved
// path when that fails, empty when the system gives none.
std::string resolveExecutablePath();

// "2006-01-02T15:04:05" and "Z" for a zero offset, else "+hh:mm" or "-hh:mm"
// from tm_gmtoff.
std::string formatRFC3339(const std::tm& local);
// The time in the local zone, as formatRFC3339 writes it.
std::string formatLocalRFC3339(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------
// The JSON document

// The indented document, without a trailing newline; a null record gives
// "null". Error: "failed to marshal run record: <cause>" (does not occur).
std::expected<std::string, Error> MarshalRunRecord(const RunRecord* record);

// Writes the document to path, creating or truncating it with mode 0644 (before
// the umask). Errors: "failed to marshal run record: <cause>", "failed to write
// run record to <path>: <cause>". A partly written file is not removed.
Error WriteRunRecord(const RunRecord* record, const std::string& path);

// ---------------------------------------------------------------------------
// Reading the document's objects back. Nothing in the program calls these.
// A missing key reads as zero (false, empty), a null number as NaN; seconds
// become nanoseconds by multiplying by 10^9 and truncating.

// The elected room-tone object ("regions.room_tone.elected"); null gives an
// empty wrapper. The record is changed only on success. Error: "invalid
// room-tone profile: <cause>".
Error UnmarshalNoiseProfileRecord(std::string_view text, noiseProfileRecord& record);

// The elected speech object ("regions.speech.elected"), likewise. Error:
// "invalid speech profile: <cause>".
Error UnmarshalSpeechProfileRecord(std::string_view text, speechProfileRecord& record);

// The "normalisation" object, likewise. A loudnorm value is measured exactly
// when its key is present; the statistics texts are rebuilt from the numbers
// and the target deviation from "output_integrated_lufs" minus
// "effective_target_lufs". Error: "invalid normalisation: <cause>".
Error UnmarshalNormalisationRecord(std::string_view text, normalisationRecord& record);

// NoiseProfile's own compact form, used by no artefact: the room-tone
// object's keys with "start" and "duration" in integer nanoseconds.
std::string MarshalNoiseProfileJSON(const NoiseProfile& profile);
// Error: "invalid noise profile: <cause>"; profile is changed only on success.
Error UnmarshalNoiseProfileJSON(std::string_view text, NoiseProfile& profile);

}  // namespace murmel::processor
