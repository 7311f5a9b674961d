// The field tables of the run record's filter blocks and of the limiter and
// loudnorm values of its normalisation block: for each field its key in the
// document, its row in the report and how the report shows it. The record's
// writer and reader and the report's chain sections walk these tables, so a
// field is named once; a table's order is the document's key order and the
// report's row order. A field that is written or shown in a way of its own
// stays beside the code that handles it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "processor/filters.h"
#include "processor/limiter.h"
#include "processor/normalise.h"
#include "processor/runrecord.h"

namespace murmel::processor {

// How the report shows a number, with the field's decimals.
enum class numberStyle {
  plain,     // fixed point; tiny values in exponent form
  level,     // fixed point; "< -120" at and below -120 dB
  loudness,  // fixed point; "< -70" below -70 LUFS
};

// One field of a block. A boolean, whole number or text is shown as such;
// a number with its decimals in its style.
template <typename Block>
struct blockFieldDef {
  using member = std::variant<bool Block::*, int64_t Block::*, double Block::*, std::string Block::*>;

  std::string_view jsonKey;
  std::string_view label;  // the report's row
  member field;
  int decimals = 0;
  numberStyle style = numberStyle::plain;
};

inline constexpr std::array<blockFieldDef<BiquadFilterConfig>, 6> kBiquadFields{{
    {"enabled", "Enabled", &BiquadFilterConfig::Enabled},
    {"frequency_hz", "Frequency (Hz)", &BiquadFilterConfig::Frequency, 0},
    {"poles_count", "Poles", &BiquadFilterConfig::Poles},
    {"width", "Width (Q)", &BiquadFilterConfig::Width, 3},
    {"mix", "Mix", &BiquadFilterConfig::Mix, 2},
    {"transform", "Transform", &BiquadFilterConfig::Transform},
}};

// The afftdn type, tracking, floor and band noise follow these in the
// document and in the report, in an order of each's own; the floor shows
// "-" when it is not set and the band noise is left out of the document
// when empty.
inline constexpr std::array<blockFieldDef<NoiseReductionConfig>, 7> kNoiseReductionFields{{
    {"enabled", "Enabled", &NoiseReductionConfig::Enabled},
    {"strength", "Strength (s)", &NoiseReductionConfig::Strength, 5},
    {"patch_s", "Patch (s)", &NoiseReductionConfig::PatchSec, 4},
    {"research_s", "Research (s)", &NoiseReductionConfig::ResearchSec, 4},
    {"smooth", "Smooth (m)", &NoiseReductionConfig::Smooth, 0},
    {"afftdn_enabled", "afftdn enabled", &NoiseReductionConfig::AfftdnEnabled},
    {"afftdn_noise_reduction_db", "afftdn noise reduction (dB)", &NoiseReductionConfig::AfftdnNoiseReduction, 0},
}};

// Threshold and range are in dB in the record.
inline constexpr std::array<blockFieldDef<SpeechGateConfig>, 9> kSpeechGateFields{{
    {"enabled", "Enabled", &SpeechGateConfig::Enabled},
    {"threshold_db", "Threshold (dB)", &SpeechGateConfig::Threshold, 2},
    {"ratio", "Ratio", &SpeechGateConfig::Ratio, 1},
    {"attack_ms", "Attack (ms)", &SpeechGateConfig::Attack, 0},
    {"release_ms", "Release (ms)", &SpeechGateConfig::Release, 0},
    {"range_db", "Range (dB)", &SpeechGateConfig::Range, 2},
    {"knee", "Knee", &SpeechGateConfig::Knee, 1},
    {"makeup", "Makeup", &SpeechGateConfig::Makeup, 1},
    {"detection", "Detection", &SpeechGateConfig::Detection},
}};

inline constexpr std::array<blockFieldDef<LevellingCompressorConfig>, 8> kLevellingCompressorFields{{
    {"enabled", "Enabled", &LevellingCompressorConfig::Enabled},
    {"threshold_db", "Threshold (dB)", &LevellingCompressorConfig::Threshold, 2},
    {"ratio", "Ratio", &LevellingCompressorConfig::Ratio, 1},
    {"attack_ms", "Attack (ms)", &LevellingCompressorConfig::Attack, 0},
    {"release_ms", "Release (ms)", &LevellingCompressorConfig::Release, 0},
    {"makeup_db", "Makeup (dB)", &LevellingCompressorConfig::Makeup, 1},
    {"knee", "Knee", &LevellingCompressorConfig::Knee, 1},
    {"mix", "Mix", &LevellingCompressorConfig::Mix, 2},
}};

inline constexpr std::array<blockFieldDef<DeesserConfig>, 4> kDeesserFields{{
    {"enabled", "Enabled", &DeesserConfig::Enabled},
    {"intensity", "Intensity (i)", &DeesserConfig::Intensity, 2},
    {"amount", "Amount (m)", &DeesserConfig::Amount, 2},
    {"frequency", "Frequency (f)", &DeesserConfig::Frequency, 2},
}};

// The pass-4 click remover's settings. The record's document keeps the
// block out (the report shows it from the record in memory), so the keys
// name the filter's own options.
inline constexpr std::array<blockFieldDef<AdeclickConfig>, 5> kAdeclickFields{{
    {"enabled", "Enabled", &AdeclickConfig::Enabled},
    {"t", "Threshold (t)", &AdeclickConfig::Threshold, 1},
    {"w", "Window (ms)", &AdeclickConfig::Window, 0},
    {"o", "Overlap (%)", &AdeclickConfig::Overlap, 0},
    {"m", "Method (m)", &AdeclickConfig::Method},
}};

// The peak limiter's values inside the normalisation block.
inline constexpr std::array<blockFieldDef<LimiterDiagnostics>, 6> kLimiterFields{{
    {"limiter_enabled", "Enabled", &LimiterDiagnostics::LimiterEnabled},
    {"ceiling_dbtp", "Ceiling (dBTP)", &LimiterDiagnostics::LimiterCeiling, 2, numberStyle::level},
    {"gain_db", "Gain required (dB)", &LimiterDiagnostics::LimiterGain, 2},
    {"filtered_dbtp", "Filtered true peak (dBTP)", &LimiterDiagnostics::LimiterFilteredTP, 2, numberStyle::level},
    {"pre_gain_db", "Pre-gain (dB)", &LimiterDiagnostics::PreGainDB, 2},
    {"limiter_clamped", "Ceiling clamped", &LimiterDiagnostics::LimiterClamped},
}};

// One measured loudnorm value: its parsed form and its row (two decimals;
// "-" when it did not parse). The statistics text it is read back into is
// the one loudnorm's statistics table pairs with the value.
struct loudnormFieldDef {
  std::string_view jsonKey;
  std::string_view label;
  LoudnormValue LoudnormMeasured::*value;
  numberStyle style;
};

// The target offset and the normalisation type follow these in the
// document; the offset is not shown in the report. The output values are
// loudnorm's own, of its output: the final limiter comes after it.
inline constexpr std::array<loudnormFieldDef, 8> kLoudnormMeasuredFields{{
    {"input_integrated_lufs", "Measured input integrated (LUFS)", &LoudnormMeasured::InputI, numberStyle::loudness},
    {"input_true_peak_dbtp", "Measured input true peak (dBTP)", &LoudnormMeasured::InputTP, numberStyle::level},
    {"input_lra_lu", "Measured input LRA (LU)", &LoudnormMeasured::InputLRA, numberStyle::plain},
    {"input_thresh_lufs", "Measured input threshold (LUFS)", &LoudnormMeasured::InputThresh, numberStyle::loudness},
    {"output_integrated_lufs", "Measured output integrated (LUFS)", &LoudnormMeasured::OutputI, numberStyle::loudness},
    {"output_true_peak_dbtp", "Measured output peak before the final limiter (dBTP)", &LoudnormMeasured::OutputTP,
     numberStyle::level},
    {"output_lra_lu", "Measured output LRA (LU)", &LoudnormMeasured::OutputLRA, numberStyle::plain},
    {"output_thresh_lufs", "Measured output threshold (LUFS)", &LoudnormMeasured::OutputThresh, numberStyle::loudness},
}};

// The run's provenance in the document's order; the missing audio follows,
// both of its keys only when audio is missing.
inline constexpr std::array<recordField<RunProvenance>, 10> kRunProvenanceFields{{
    {"InputFile", "input_file", &RunProvenance::InputFile},
    {"OutputFile", "output_file", &RunProvenance::OutputFile, true},
    {"Version", "version", &RunProvenance::Version},
    {"Executable", "executable", &RunProvenance::Executable},
    {"ProcessedAt", "processed_at", &RunProvenance::ProcessedAt},
    {"DurationS", "duration_s", &RunProvenance::DurationS},
    {"StatedDurationS", "stated_duration_s", &RunProvenance::StatedDurationS, true},
    {"SampleRateHz", "sample_rate_hz", &RunProvenance::SampleRateHz},
    {"Channels", "channels", &RunProvenance::Channels},
    {"SkippedPackets", "skipped_packets_count", &RunProvenance::SkippedPackets, true},
}};
inline constexpr std::array<recordField<RunProvenance>, 2> kRunMissingAudioFields{{
    {"MissingAudioS", "missing_audio_s", &RunProvenance::MissingAudioS},
    {"FirstGapS", "first_gap_s", &RunProvenance::FirstGapS},
}};

// The regions block's gate statistics, under the keys of the measurements'.
inline constexpr std::array<recordField<GateStatistics>, 3> kRegionGateStatisticsFields{{
    {"VoicedLowPercentile", fieldKey(kGateStatisticsFields, "VoicedLowPercentile"),
     &GateStatistics::VoicedLowPercentile},
    {"NoiseHighPercentile", fieldKey(kGateStatisticsFields, "NoiseHighPercentile"),
     &GateStatistics::NoiseHighPercentile},
    {"SeparationDB", fieldKey(kGateStatisticsFields, "GateSeparationDB"), &GateStatistics::SeparationDB},
}};

// The normalisation block: these, the measured loudnorm values
// ("loudnorm_measured"), the targets, the limiter's values and then the
// pass's own.
inline constexpr std::array<recordField<NormalisationResult>, 7> kNormalisationLevelFields{{
    {"InputLUFS", "input_lufs", &NormalisationResult::InputLUFS},
    {"InputTP", "input_dbtp", &NormalisationResult::InputTP},
    {"OutputLUFS", "output_lufs", &NormalisationResult::OutputLUFS},
    {"OutputTP", "output_dbtp", &NormalisationResult::OutputTP},
    {"GainApplied", "gain_applied_db", &NormalisationResult::GainApplied},
    {"WithinTarget", "within_target", &NormalisationResult::WithinTarget},
    {"Skipped", "skipped", &NormalisationResult::Skipped},
}};
inline constexpr std::array<recordField<NormalisationResult>, 4> kNormalisationTargetFields{{
    {"RequestedTargetI", "requested_target_lufs", &NormalisationResult::RequestedTargetI},
    {"EffectiveTargetI", "effective_target_lufs", &NormalisationResult::EffectiveTargetI},
    {"LinearModeForced", "linear_mode_forced", &NormalisationResult::LinearModeForced},
    {"ActualNormDynamic", "actual_norm_dynamic", &NormalisationResult::ActualNormDynamic},
}};
inline constexpr std::array<recordField<NormalisationResult>, 2> kNormalisationPassFields{{
    {"Pass3FilterPrefix", "pass3_filter_prefix", &NormalisationResult::Pass3FilterPrefix},
    {"RegionMeasurementTime", "region_measurement", &NormalisationResult::RegionMeasurementTime},
}};

}  // namespace murmel::processor
