// The records that carry what pass 1 found in a recording, why the tuning
// chose its values, and how far each pass has come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processor/filters.h"
#include "processor/measurements.h"

namespace murmel::processor {

struct NoiseMetrics {
  double Floor = 0;  // on the momentary-loudness axis
  std::string FloorSource;
  double FloorPrescan = 0;
  double FloorAstats = 0;
  double RoomToneDetectLevel = 0;
  bool VoiceActivated = false;
  double FlooredFraction = 0;
  double ReductionHeadroom = 0;
  // Quiet intervals deep inside pauses (both neighbours quiet too, not
  // digital silence), and those among them whose peak stands a click's
  // height above their RMS.
  int64_t PauseIntervalsJudged = 0;
  int64_t ClickyPauseIntervals = 0;

  // Described through the noise-metric table below.
  template <typename V>
  void jsonFields(V& v) const;
};

inline constexpr std::array<recordField<NoiseMetrics>, 8> kNoiseMetricsFields{{
    {"Floor", "floor_dbfs", &NoiseMetrics::Floor},
    {"FloorSource", "floor_source", &NoiseMetrics::FloorSource},
    {"FloorPrescan", "floor_prescan_dbfs", &NoiseMetrics::FloorPrescan},
    {"FloorAstats", "floor_astats_dbfs", &NoiseMetrics::FloorAstats},
    {"RoomToneDetectLevel", "room_tone_detect_level_dbfs", &NoiseMetrics::RoomToneDetectLevel},
    {"VoiceActivated", "voice_activated", &NoiseMetrics::VoiceActivated},
    {"FlooredFraction", "floored_fraction", &NoiseMetrics::FlooredFraction},
    {"ReductionHeadroom", "reduction_headroom_db", &NoiseMetrics::ReductionHeadroom},
}};

template <typename V>
void NoiseMetrics::jsonFields(V& v) const {
  describeFields(v, *this, kNoiseMetricsFields);
  v.Field("PauseIntervalsJudged", "-", PauseIntervalsJudged);
  v.Field("ClickyPauseIntervals", "-", ClickyPauseIntervals);
}

// A speech run; times from the start of the input.
struct SpeechRegion {
  Nanoseconds Start{0};
  Nanoseconds End{0};
  Nanoseconds Duration{0};  // End - Start

  // Described through the speech-region table below.
  template <typename V>
  void jsonFields(V& v) const;
};

inline constexpr std::array<recordField<SpeechRegion>, 3> kSpeechRegionFields{{
    {"Start", "start", &SpeechRegion::Start},
    {"End", "end", &SpeechRegion::End},
    {"Duration", "duration", &SpeechRegion::Duration},
}};

template <typename V>
void SpeechRegion::jsonFields(V& v) const {
  describeFields(v, *this, kSpeechRegionFields);
}

struct RoomToneRegion {
  Nanoseconds Start{0};
  Nanoseconds End{0};
  Nanoseconds Duration{0};

  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Start", "start", Start);
    v.Field("End", "end", End);
    v.Field("Duration", "duration", Duration);
  }
};

// The elected room tone.
struct NoiseProfile {
  Nanoseconds Start{0};
  Nanoseconds Duration{0};
  double MeasuredNoiseFloor = 0;
  double PeakLevel = 0;
  double CrestFactor = 0;
  double Entropy = 0;
  std::string ExtractionWarning;
  SpectralMetrics Spectral;
  std::vector<double> BandNoise;  // each band's RMS (dBFS), NaN where none was measured
  bool BandsMeasured = false;

  // MeasuredNoiseFloor, or 0 for an absent profile.
  static double floorOrZero(const NoiseProfile* profile) { return profile ? profile->MeasuredNoiseFloor : 0; }

  // Described through the noise-profile table below.
  template <typename V>
  void jsonFields(V& v) const;
};

// The room tone's two times and its numbers after them, in the documents'
// key order.
inline constexpr std::array<recordField<NoiseProfile>, 2> kNoiseProfileSpanFields{{
    {"Start", "start", &NoiseProfile::Start},
    {"Duration", "duration", &NoiseProfile::Duration},
}};
inline constexpr std::array<recordField<NoiseProfile>, 4> kNoiseProfileLevelFields{{
    {"MeasuredNoiseFloor", "measured_floor_dbfs", &NoiseProfile::MeasuredNoiseFloor},
    {"PeakLevel", "peak_level_dbfs", &NoiseProfile::PeakLevel},
    {"CrestFactor", "crest_factor_db", &NoiseProfile::CrestFactor},
    {"Entropy", "entropy", &NoiseProfile::Entropy},
}};

template <typename V>
void NoiseProfile::jsonFields(V& v) const {
  describeFields(v, *this, kNoiseProfileSpanFields);
  describeFields(v, *this, kNoiseProfileLevelFields);
  v.FieldUnlessEmpty("ExtractionWarning", "extraction_warning", ExtractionWarning);
  v.Field("Spectral", "-", Spectral);
  v.FieldUnlessEmpty("BandNoise", "band_noise_dbfs", BandNoise);
  v.FieldUnlessEmpty("BandsMeasured", "band_noise_measured", BandsMeasured);
}

// One measured speech run.
struct SpeechCandidateMetrics : RegionSample {
  SpeechRegion Region;
  double VoicingDensity = 0;
  double BodyBandRMS = 0;
  double SibBandRMS = 0;
  bool BandsMeasured = false;
  double Score = 0;
  Nanoseconds OriginalStart{0};
  Nanoseconds OriginalDuration{0};
  bool WasRefined = false;

  // Described through the speech-candidate table below.
  template <typename V>
  void jsonFields(V& v) const;
};

// A speech run's band numbers after its region sample, each left out of the
// documents when 0.
inline constexpr std::array<recordField<SpeechCandidateMetrics>, 3> kSpeechCandidateBandFields{{
    {"VoicingDensity", "voicing_density", &SpeechCandidateMetrics::VoicingDensity, true},
    {"BodyBandRMS", "speech_band_body_rms_dbfs", &SpeechCandidateMetrics::BodyBandRMS, true},
    {"SibBandRMS", "speech_band_sib_rms_dbfs", &SpeechCandidateMetrics::SibBandRMS, true},
}};

// Its score and refinement after them.
inline constexpr std::array<recordField<SpeechCandidateMetrics>, 5> kSpeechCandidateScoreFields{{
    {"BandsMeasured", "speech_bands_measured", &SpeechCandidateMetrics::BandsMeasured, true},
    {"Score", "score", &SpeechCandidateMetrics::Score},
    {"OriginalStart", "original_start", &SpeechCandidateMetrics::OriginalStart, true},
    {"OriginalDuration", "original_duration", &SpeechCandidateMetrics::OriginalDuration, true},
    {"WasRefined", "was_refined", &SpeechCandidateMetrics::WasRefined, true},
}};

template <typename V>
void SpeechCandidateMetrics::jsonFields(V& v) const {
  v.Field("Region", "region", Region);
  v.Embed(static_cast<const RegionSample&>(*this));
  describeFields(v, *this, kSpeechCandidateBandFields);
  describeFields(v, *this, kSpeechCandidateScoreFields);
}

struct RegionMetrics {
  std::vector<IntervalSample> IntervalSamples;
  std::vector<SpeechRegion> SpeechRegions;
  std::vector<SpeechCandidateMetrics> SpeechCandidates;
  // The elected candidate, as its index in SpeechCandidates, so that values
  // written into it are seen in the list and a copied record stays whole.
  std::optional<size_t> SpeechProfileIndex;
  std::optional<NoiseProfile> Noise;  // the elected room tone ("noise_profile")
  // Why no room tone was elected; empty when one was.
  std::string NoRoomToneReason;
  double VoicedLowPercentile = 0;
  double NoiseHighPercentile = 0;
  double GateSeparationDB = 0;
  std::optional<RegionSample> ElectedRoomToneSample;

  // The elected candidate, or null when none was elected.
  SpeechCandidateMetrics* SpeechProfile() {
    return SpeechProfileIndex && *SpeechProfileIndex < SpeechCandidates.size() ? &SpeechCandidates[*SpeechProfileIndex]
                                                                               : nullptr;
  }
  const SpeechCandidateMetrics* SpeechProfile() const { return const_cast<RegionMetrics*>(this)->SpeechProfile(); }
  const NoiseProfile* NoiseProfilePtr() const { return Noise ? &*Noise : nullptr; }

  // The gate statistics through their table below.
  template <typename V>
  void jsonFields(V& v) const;
};

// The gate statistics, here and in the run record's regions block.
inline constexpr std::array<recordField<RegionMetrics>, 3> kGateStatisticsFields{{
    {"VoicedLowPercentile", "voiced_low_percentile_dbfs", &RegionMetrics::VoicedLowPercentile},
    {"NoiseHighPercentile", "noise_high_percentile_dbfs", &RegionMetrics::NoiseHighPercentile},
    {"GateSeparationDB", "gate_separation_db", &RegionMetrics::GateSeparationDB},
}};

template <typename V>
void RegionMetrics::jsonFields(V& v) const {
  v.FieldUnlessEmpty("IntervalSamples", "interval_samples", IntervalSamples);
  v.FieldUnlessEmpty("SpeechRegions", "speech_regions", SpeechRegions);
  v.FieldUnlessEmpty("SpeechCandidates", "speech_candidates", SpeechCandidates);
  v.FieldUnlessEmpty("SpeechProfile", "speech_profile", SpeechProfile());
  v.FieldUnlessEmpty("NoiseProfile", "noise_profile", Noise);
  v.FieldUnlessEmpty("NoRoomToneReason", "no_room_tone_reason", NoRoomToneReason);
  describeFields(v, *this, kGateStatisticsFields);
  v.Field("ElectedRoomToneSample", "-", ElectedRoomToneSample);
}

// How much audio a pass read from its input: what the decoder gave, and
// what was missing from it (gaps handed on as silence, and an end short of
// the duration the container states).
struct DecodedAudio {
  int64_t Samples = 0;         // decoded, per channel
  double Seconds = 0;          // handed on: the decoded audio and the silence of its gaps
  double MissingSeconds = 0;   // the gaps and the shortfall at the end
  double FirstGapSeconds = 0;  // where the first missing audio starts, when any is

  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Samples", "-", Samples);
    v.Field("Seconds", "-", Seconds);
    v.Field("MissingSeconds", "-", MissingSeconds);
    v.Field("FirstGapSeconds", "-", FirstGapSeconds);
  }
};

// Everything pass 1 measured.
struct AudioMeasurements {
  SpectralMetrics Spectral;  // whole-file averages
  // The input's own loudness, in its own channel layout (a mono input as
  // dual mono): what is shown and recorded as the input's loudness.
  InputLoudnessMetrics Loudness;
  // The same values of the mono downmix that passes 2 to 4 process, for the
  // rules that set levels in that signal; equal to Loudness for mono input.
  InputLoudnessMetrics DownmixLoudness;
  DynamicsMetrics Dynamics;
  NoiseMetrics Noise;
  RegionMetrics Regions;
  double Duration = 0;  // seconds, 0 when the container gives none
  // The decoded input's rate, at which pass 2's denoisers run; 0 when not
  // known.
  int64_t SampleRate = 0;
  // Damaged packets the decoder rejected and the pass skipped: the audio
  // they held is missing from what was measured.
  int64_t SkippedPackets = 0;
  DecodedAudio Audio;  // what pass 1 decoded

  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Spectral", "-", Spectral);
    v.Field("Loudness", "loudness", Loudness);
    v.Field("DownmixLoudness", "-", DownmixLoudness);
    v.Field("Dynamics", "dynamics", Dynamics);
    v.Field("Noise", "noise", Noise);
    v.Field("Regions", "regions", Regions);
    v.Field("Duration", "-", Duration);
    v.Field("SampleRate", "-", SampleRate);
    v.Field("SkippedPackets", "-", SkippedPackets);
    v.Field("Audio", "-", Audio);
  }
};

// The reasons and intermediate values of the tuning.
struct AdaptiveDiagnostics {
  double DynamicRangeDB = 0;
  std::string BandlimitLPReason;
  double SpeechGateQuietSpeechEstimate = 0;
  double SpeechGateSpeechSeparation = 0;
  double SpeechGateSpeechHeadroom = 0;
  double SpeechGateThresholdUnclamped = 0;
  // "narrow_gap" (the shallow gate of a narrow gap), else "max_threshold" or
  // "min_threshold" when the threshold was held at its top or bottom, else
  // "none"; empty without an elected speech region.
  std::string SpeechGateClampReason;
  double SpeechGateDepthDB = 0;
  bool SpeechGateNarrowGap = false;
  bool AfftdnEnabled = false;
  double AfftdnNoiseFloorDB = 0;
  std::string AfftdnDisableReason;
  std::string AfftdnNoiseType;
  // Whether pass 4 runs the click remover, and why.
  bool DeclickerEnabled = false;
  std::string DeclickerReason;

  // Described through the diagnostics table below.
  template <typename V>
  void jsonFields(V& v) const;
};

inline constexpr std::array<recordField<AdaptiveDiagnostics>, 13> kAdaptiveDiagnosticsFields{{
    {"DynamicRangeDB", "dynamic_range_db", &AdaptiveDiagnostics::DynamicRangeDB},
    {"BandlimitLPReason", "bandlimit_lowpass_reason", &AdaptiveDiagnostics::BandlimitLPReason},
    {"SpeechGateQuietSpeechEstimate", "quiet_speech_estimate_dbfs",
     &AdaptiveDiagnostics::SpeechGateQuietSpeechEstimate},
    {"SpeechGateSpeechSeparation", "separation_db", &AdaptiveDiagnostics::SpeechGateSpeechSeparation},
    {"SpeechGateSpeechHeadroom", "speech_headroom_db", &AdaptiveDiagnostics::SpeechGateSpeechHeadroom},
    {"SpeechGateThresholdUnclamped", "threshold_unclamped_db", &AdaptiveDiagnostics::SpeechGateThresholdUnclamped},
    {"SpeechGateClampReason", "clamp_reason", &AdaptiveDiagnostics::SpeechGateClampReason},
    {"SpeechGateDepthDB", "speech_gate_depth_db", &AdaptiveDiagnostics::SpeechGateDepthDB},
    {"SpeechGateNarrowGap", "narrow_gap", &AdaptiveDiagnostics::SpeechGateNarrowGap},
    {"AfftdnEnabled", "afftdn_enabled", &AdaptiveDiagnostics::AfftdnEnabled},
    {"AfftdnNoiseFloorDB", "afftdn_noise_floor_db", &AdaptiveDiagnostics::AfftdnNoiseFloorDB},
    {"AfftdnDisableReason", "afftdn_disable_reason", &AdaptiveDiagnostics::AfftdnDisableReason},
    {"AfftdnNoiseType", "afftdn_noise_type", &AdaptiveDiagnostics::AfftdnNoiseType},
}};

template <typename V>
void AdaptiveDiagnostics::jsonFields(V& v) const {
  describeFields(v, *this, kAdaptiveDiagnosticsFields);
  v.Field("DeclickerEnabled", "-", DeclickerEnabled);
  v.Field("DeclickerReason", "-", DeclickerReason);
}

struct LimiterProgress {
  bool Enabled = false;
  double Ceiling = 0;  // dBTP
};

// The pass a report belongs to, 1 to 4.
using PassNumber = int64_t;

// One progress report. The records it refers to are shared with the
// pipeline, which goes on using them; the receiver only reads them, and each
// may be absent.
struct ProgressUpdate {
  PassNumber Pass = 0;
  std::string PassName;
  double Progress = 0;  // 0 to 1
  double Level = 0;     // dBFS of the latest frame, meaningful with HasLevel
  bool HasLevel = false;
  double Duration = 0;  // seconds of input, 0 when there is none
  std::shared_ptr<const AudioMeasurements> Measurements;
  std::shared_ptr<const EffectiveFilterConfig> Config;
  std::shared_ptr<const AdaptiveDiagnostics> Diagnostics;
  std::shared_ptr<const LimiterProgress> Limiter;
};

// Receives each progress report; an empty one means no reports are made.
using ProgressCallback = std::function<void(const ProgressUpdate& update)>;

}  // namespace murmel::processor
