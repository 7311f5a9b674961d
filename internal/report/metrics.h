// The catalogue of the metrics the Markdown report shows: each key's label,
// unit, one-sentence gloss and number rule, the lists the sections walk, and
// the key map built from them once at start-up.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "processor/records.h"

namespace murmel::report {

// A metric's key, snake case with the unit as a suffix ("integrated_lufs").
using metricKey = std::string_view;

// What the Metric and Definition columns show for a key.
struct Definition {
  // These are views and own nothing. The descriptors below are constexpr, which forces their text
  // into static storage, so copies of a Definition may be passed and kept freely. A Definition
  // made from a temporary string would not have that property.
  std::string_view Label;
  // An empty unit also drops the brackets in definitionText.
  std::string_view Unit;  // may be empty
  std::string_view Gloss;

  // Compares label, unit and gloss by content. definitionsByKey relies on this, so changing one
  // word of a gloss in only one of two descriptors that share a key is a conflict.
  friend bool operator==(const Definition&, const Definition&) = default;
};

// The number rule of a metric; formatByRule maps it to a formatter.
enum metricFormat : int {
  // This is the zero value, so a value-initialised metricFormat means dBFS, while a
  // metricDescriptor left without a rule gets the scalar one.
  metricFormatDBFS = 0,
  metricFormatLUFS = 1,
  metricFormatDBTP = 2,
  metricFormatLU = 3,
  metricFormatScalar = 4,
  // Used for the target offset, which can lie on either side of zero.
  metricFormatSigned = 5,
  // Used for the start, the duration and the interval count, which are plain quantities and not
  // levels.
  metricFormatFixed = 6,
};

// Joins what a metric means, the key and definition, to how one table prints it, the rule and
// decimals. Descriptors may share a key only if their definitions are equal; the printing part may
// differ.
struct metricDescriptor {
  metricKey key;
  Definition definition;
  metricFormat format = metricFormatScalar;
  // Left out, this means no decimals, so descriptors that need a fraction have to state it.
  int decimals = 0;

  // A copy with another rule and number of decimals.
  constexpr metricDescriptor withFormat(metricFormat f, int d) const {
    // Works on a copy, so the shared constant keeps its own rule. The region-sample list uses this
    // to print the crest factor with four decimals while the elected tables keep two.
    metricDescriptor copy = *this;
    copy.format = f;
    copy.decimals = d;
    return copy;
  }
};

// ---------------------------------------------------------------------------
// The 64 descriptors

// Loudness
inline constexpr metricDescriptor metricIntegratedLUFS{
    processor::fieldKey(processor::kIntegratedLoudnessFields, "InputI"),
    {"Integrated loudness", "LUFS",
     "Gated programme loudness over the whole input, BS.1770 K-weighted mean-square with two-stage gating. Mono is "
     "measured as dual-mono (as if played on two channels), the podcast convention: a plain BS.1770 meter reads a "
     "mono file 3 LU lower."},
    metricFormatLUFS,
    2};
// The key is derived from the input field, yet the descriptor also labels the filtered and final
// columns, the speech profile and the region samples. The gloss must therefore hold for all of
// them and not mention a stage. Values above 0 are possible, since the peak between samples can
// exceed full scale.
inline constexpr metricDescriptor metricTruePeakDBTP{
    processor::fieldKey(processor::kIntegratedLoudnessFields, "InputTP"),
    {"True peak", "dBTP", "Inter-sample peak of the libswresample-oversampled signal."},
    metricFormatDBTP,
    2};
// With lra_high at -14 and lra_low at -20 the range is 6 LU.
inline constexpr metricDescriptor metricLRALU{
    processor::fieldKey(processor::kIntegratedLoudnessFields, "InputLRA"),
    {"Loudness range", "LU",
     "Statistical spread of the 3 s short-term loudness distribution (lra_high minus lra_low)."},
    metricFormatLU,
    2};
// An absolute-gated mean of -18 LUFS puts this threshold at -28 LUFS.
inline constexpr metricDescriptor metricThreshLUFS{
    processor::fieldKey(processor::kIntegratedLoudnessFields, "InputThresh"),
    {"Gating threshold", "LUFS", "Relative gating threshold, -10 LU below the absolute-gated loudness mean."},
    metricFormatLUFS,
    2};
// Shared by the loudness table, the speech profile and the region samples, so its gloss names the
// window and not a particular region.
inline constexpr metricDescriptor metricMomentaryLUFS{
    processor::fieldKey(processor::kLoudnessFields, "MomentaryLoudness"),
    {"Momentary loudness", "LUFS", "BS.1770 loudness over a 400 ms sliding window."},
    metricFormatLUFS,
    2};
inline constexpr metricDescriptor metricShortTermLUFS{
    processor::fieldKey(processor::kLoudnessFields, "ShortTermLoudness"),
    {"Short-term loudness", "LUFS", "BS.1770 loudness over a 3 s sliding window."},
    metricFormatLUFS,
    2};
// A largest sample of 0.5 reads -6.02 dBFS. Oversampled peaks belong to metricTruePeakDBTP.
inline constexpr metricDescriptor metricSamplePeakDBFS{
    processor::fieldKey(processor::kLoudnessFields, "SamplePeak"),
    {"Sample peak", "dBFS", "Largest digital sample without oversampling, 20*log10(sample_peak)."},
    metricFormatDBFS,
    2};
// A target of -16 with an output of -16.4 gives +0.4, and an output of -15.8 gives -0.2, hence the
// signed rule. renderLoudness blanks the input value when the run has no output file.
inline constexpr metricDescriptor metricTargetOffsetDB{
    processor::fieldKey(processor::kIntegratedLoudnessFields, "TargetOffset"),
    {"Target offset", "LU", "Residual gap to the target integrated loudness, target_i minus output_i."},
    metricFormatSigned,
    2};

// Dynamics
inline constexpr metricDescriptor metricRMSLevelDBFS{
    processor::fieldKey(processor::kRegionSampleLevelFields, "RMSLevel"),
    {"RMS level", "dBFS", "RMS amplitude of the samples, 20*log10(sqrt(sum(x^2)/N))."},
    metricFormatDBFS,
    2};
// Takes the larger magnitude of the two extremes: with a minimum of -0.8 and a maximum of 0.5 the
// level is 20*log10(0.8), about -1.94 dBFS.
inline constexpr metricDescriptor metricPeakLevelDBFS{
    processor::fieldKey(processor::kRegionSampleLevelFields, "PeakLevel"),
    {"Peak level", "dBFS", "Largest absolute sample, 20*log10(max(|min|,|max|))."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricCrestFactorAstatsDB{
    "crest_factor_astats_db",
    {"Crest factor", "dB", "Time-domain peak-to-RMS ratio (peak/RMS), stored converted linear to dB."},
    metricFormatScalar,
    4};
// A largest magnitude of 0.5 and a smallest non-zero sample of 0.001 give 20*log10(1000), that is
// 60 dB. Zero samples are left out of the minimum, as the division would fail on them.
inline constexpr metricDescriptor metricDynamicRangeDB{
    "dynamic_range_db",
    {"Dynamic range", "dB",
     "Span between loudest and quietest non-zero sample, 20*log10(2*max(|min|,|max|)/min_nonzero); none for float "
     "samples."},
    metricFormatScalar,
    4};
// This and the maximum below concern signed extremes; the peak level is the one that takes the
// larger magnitude of both.
inline constexpr metricDescriptor metricMinLevelDBFS{
    "min_level_dbfs", {"Min level", "dBFS", "Smallest signed sample, converted to dBFS."}, metricFormatDBFS, 2};
inline constexpr metricDescriptor metricMaxLevelDBFS{
    "max_level_dbfs", {"Max level", "dBFS", "Largest signed sample, converted to dBFS."}, metricFormatDBFS, 2};
// Forms a pair with the trough below: both are extremes over short windows, whereas the RMS level
// is one figure over all the samples.
inline constexpr metricDescriptor metricRMSPeakDBFS{
    "rms_peak_dbfs",
    {"RMS peak", "dBFS", "Maximum per-window RMS over the short measurement window."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricRMSTroughDBFS{
    "rms_trough_dbfs",
    {"RMS trough", "dBFS", "Minimum per-window RMS over the short measurement window."},
    metricFormatDBFS,
    2};
// When the run and count sums are equal the ratio is 1 and the factor is 0.
inline constexpr metricDescriptor metricFlatFactor{
    "flat_factor",
    {"Flat factor", "",
     "Run-length flatness at the min/max levels, 20*log10((min_runs+max_runs)/(min_count+max_count))."},
    metricFormatScalar,
    4};
// A linear amplitude and not a level, so it can be negative, and 0 means that the samples balance
// out.
inline constexpr metricDescriptor metricDCOffset{
    "dc_offset", {"DC offset", "", "Mean sample amplitude, sum(x)/N."}, metricFormatScalar, 4};
// 4800 crossings in 48000 samples give 0.1.
inline constexpr metricDescriptor metricZeroCrossingsRate{
    "zero_crossings_rate",
    {"Zero-crossings rate", "", "Fraction of sample pairs that change sign, zero_crossings/N."},
    metricFormatScalar,
    4};
inline constexpr metricDescriptor metricBitDepth{
    "bit_depth",
    {"Bit depth", "bits",
     "Effective bit depth estimated from the sample data: the magnitude bits in use, without the sign bit (a 16-bit "
     "file near full scale reads 15); none for float samples."},
    metricFormatScalar,
    4};
// One key covers two different quantities, because the dynamics group and the spectral group both
// list it. The map holds a single definition per key, so this gloss has to describe both;
// splitting it into two texts would need a second key.
inline constexpr metricDescriptor metricEntropy{
    processor::fieldKey(processor::kNoiseProfileLevelFields, "Entropy"),
    {"Entropy", "",
     "Magnitude-weighted spectral entropy, -sum(mag*ln(mag+eps))/ln(N); for astats stages, the sample-value "
     "distribution entropy."},
    metricFormatScalar,
    4};

// Spectral (entropy is shared with the dynamics group)
inline constexpr metricDescriptor metricMean{
    "mean", {"Spectral mean", "", "Arithmetic mean of the magnitude bins, sum(mag[n])/size."}, metricFormatScalar, 4};
// Divides by the number of bins, not by one less: magnitudes 1 and 3 have mean 2 and variance
// (1+1)/2 = 1.
inline constexpr metricDescriptor metricVariance{
    "variance",
    {"Spectral variance", "", "Population variance of the magnitudes about the mean, sum((mag[n]-mean)^2)/size."},
    metricFormatScalar,
    4};
// A magnitude of 1 at 1000 Hz and of 3 at 2000 Hz gives 7000/4 = 1750 Hz.
inline constexpr metricDescriptor metricCentroidHz{
    "centroid_hz",
    {"Spectral centroid", "Hz", "Magnitude-weighted mean frequency of the spectrum, sum(mag[n]*f[n])/sum(mag[n])."},
    metricFormatScalar,
    4};
// For the same two bins the weighted squares are 750^2 + 3*250^2 = 750000; divided by 4 and
// rooted, the spread is about 433 Hz.
inline constexpr metricDescriptor metricSpreadHz{
    "spread_hz",
    {"Spectral spread", "Hz", "Magnitude-weighted standard deviation of frequency about the centroid."},
    metricFormatScalar,
    4};
// Standardising divides out the spread, so the figure has no unit. It is positive when the longer
// tail lies above the centroid.
inline constexpr metricDescriptor metricSkewness{
    "skewness",
    {"Spectral skewness", "", "Third standardised spectral moment about the centroid."},
    metricFormatScalar,
    4};
// On this scale a normal distribution reads 3; the excess form would read 0.
inline constexpr metricDescriptor metricKurtosis{
    "kurtosis",
    {"Spectral kurtosis", "", "Fourth standardised (Pearson) spectral moment about the centroid; not excess kurtosis."},
    metricFormatScalar,
    4};
// Magnitudes 1 and 4 have geometric mean 2 and arithmetic mean 2.5, which gives 0.8. Equal bins
// give 1.
inline constexpr metricDescriptor metricFlatness{
    "flatness",
    {"Spectral flatness", "", "Geometric mean over arithmetic mean of the magnitudes, a 0-1 linear ratio."},
    metricFormatScalar,
    4};
// The same magnitudes 1 and 4 give 4/2.5 = 1.6. Equal bins give the lowest possible value, 1.
inline constexpr metricDescriptor metricCrest{
    "crest",
    {"Spectral crest", "", "Peak magnitude bin over mean magnitude bin, max(mag[n])/mean(mag[n])."},
    metricFormatScalar,
    4};
// Identical neighbouring frames give 0.
inline constexpr metricDescriptor metricFlux{
    "flux",
    {"Spectral flux", "", "L2 distance between this frame's and the previous frame's magnitude spectrum."},
    metricFormatScalar,
    4};
inline constexpr metricDescriptor metricSlope{
    "slope",
    {"Spectral slope", "", "Linear-regression slope of magnitude against normalised bin index."},
    metricFormatScalar,
    4};
// The first bin is only the reference, since its own divisor n would be 0. Bins that lie below it
// add negative terms.
inline constexpr metricDescriptor metricDecrease{
    "decrease",
    {"Spectral decrease", "", "Relative spectral decrease from the first bin, sum((mag[n]-mag[0])/n)/sum(mag[n])."},
    metricFormatScalar,
    4};
// Adds up magnitude and not power, so the figure is not comparable with a roll-off computed from
// power.
inline constexpr metricDescriptor metricRolloffHz{
    "rolloff_hz",
    {"Spectral roll-off", "Hz", "Frequency below which 85% of the cumulative magnitude lies."},
    metricFormatScalar,
    4};

// Noise
inline constexpr metricDescriptor metricFloorDBFS{
    processor::fieldKey(processor::kNoiseMetricsFields, "Floor"),
    {"Noise floor", "dBFS",
     "Input VAD noise floor on the K-weighted momentary-LUFS axis (the afftdn seed); a low percentile of the "
     "per-interval level set. A different axis and quantity from the room-tone RMS floor (measured_floor_dbfs)."},
    metricFormatDBFS,
    2};
// The value is a word, so renderNoiseFloor prints it as text and the rule and decimals here go
// unused.
inline constexpr metricDescriptor metricFloorSource{
    processor::fieldKey(processor::kNoiseMetricsFields, "FloorSource"),
    {"Floor source", "", "Origin of the elected floor: astats, rms_estimate, ebur128_estimate, or vad_percentile."},
    metricFormatScalar,
    4};
// The pre-scan, astats and elected floors are separate fields of the record, and each has its own
// key because one key can carry only one gloss.
inline constexpr metricDescriptor metricFloorPrescanDBFS{
    processor::fieldKey(processor::kNoiseMetricsFields, "FloorPrescan"),
    {"Pre-scan floor", "dBFS", "Noise floor estimated from the per-interval data, feeding room-tone detection."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricFloorAstatsDBFS{
    processor::fieldKey(processor::kNoiseMetricsFields, "FloorAstats"),
    {"astats floor", "dBFS", "FFmpeg astats noise-floor estimate, the minimum local peak over the sliding window."},
    metricFormatDBFS,
    2};
// With a threshold of -50, an interval at -55 is a candidate and one at -45 is not.
inline constexpr metricDescriptor metricRoomToneDetectLevelDBFS{
    processor::fieldKey(processor::kNoiseMetricsFields, "RoomToneDetectLevel"),
    {"Room-tone detect level", "dBFS",
     "Adaptive threshold below which an interval is treated as a room-tone candidate."},
    metricFormatDBFS,
    2};
// Printed as a yes/no cell, so the number rule here goes unused as well.
inline constexpr metricDescriptor metricVoiceActivated{
    processor::fieldKey(processor::kNoiseMetricsFields, "VoiceActivated"),
    {"Voice activated", "",
     "True when the floored (digital-silence) interval fraction is high, the platform-gated capture signature."},
    metricFormatScalar,
    4};
// A linear fraction and not a percentage: 30 floored intervals out of 120 give 0.25.
inline constexpr metricDescriptor metricFlooredFraction{
    processor::fieldKey(processor::kNoiseMetricsFields, "FlooredFraction"),
    {"Floored fraction", "",
     "Fraction (0..1) of intervals sitting at the digital-silence floor; the detection margin behind "
     "voice_activated, which trips at or above the fixed threshold."},
    metricFormatScalar,
    4};
// A floor at -60 and quiet speech at -42 leave 18 dB.
inline constexpr metricDescriptor metricReductionHeadroomDB{
    processor::fieldKey(processor::kNoiseMetricsFields, "ReductionHeadroom"),
    {"Reduction headroom", "dB", "Gap in dB between the noise floor and quiet speech."},
    metricFormatScalar,
    2};

// Gate
inline constexpr metricDescriptor metricVoicedLowPercentileDBFS{
    processor::fieldKey(processor::kGateStatisticsFields, "VoicedLowPercentile"),
    {"Voiced low percentile", "dBFS",
     "10th percentile of voiced-speech momentary loudness over the elected region: the quiet edge of speech."},
    metricFormatDBFS,
    2};
// Faces the voiced low percentile: this is the upper edge of the noise, that is the lower edge of
// speech.
inline constexpr metricDescriptor metricNoiseHighPercentileDBFS{
    processor::fieldKey(processor::kGateStatisticsFields, "NoiseHighPercentile"),
    {"Noise high percentile", "dBFS", "95th percentile of below-split momentary loudness: the loud edge of the noise."},
    metricFormatDBFS,
    2};
// Voiced speech at -30 and noise at -45 give 15 dB. The value turns negative when the noise edge
// lies above the speech edge.
inline constexpr metricDescriptor metricGateSeparationDB{
    processor::fieldKey(processor::kGateStatisticsFields, "GateSeparationDB"),
    {"Gate separation", "dB", "Difference between the voiced low percentile and the noise high percentile."},
    metricFormatScalar,
    2};

// Room-tone elected
inline constexpr metricDescriptor metricStartS{
    "start_s", {"Start", "s", "Start time of the elected region from the input origin."}, metricFormatFixed, 2};
// Used for both the room-tone and the speech profile, so the gloss must not name either. The
// renderers convert with durationSeconds before the value reaches this rule.
inline constexpr metricDescriptor metricDurationS{
    "duration_s", {"Duration", "s", "Length of the elected region."}, metricFormatFixed, 2};
// The key is named after the profile's field, but renderRoomToneElected fills the row from the RMS
// level of the input region sample.
inline constexpr metricDescriptor metricMeasuredFloorDBFS{
    processor::fieldKey(processor::kNoiseProfileLevelFields, "MeasuredNoiseFloor"),
    {"Measured floor", "dBFS",
     "Input room-tone RMS (dBFS), the RMS level of the elected room-tone region on the astats RMS axis. A different "
     "axis and quantity from the VAD noise floor (floor_dbfs)."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricCrestFactorDB{
    processor::fieldKey(processor::kRegionSampleLevelFields, "CrestFactor"),
    {"Crest factor", "dB", "Region-scoped time-domain peak-to-RMS ratio (peak/RMS), stored converted linear to dB."},
    metricFormatScalar,
    2};
// Has its own key beside centroid_hz, which allows a gloss about the elected region; the flatness
// and kurtosis below are separated in the same way.
inline constexpr metricDescriptor metricSpectralCentroidHz{
    "spectral_centroid_hz",
    {"Spectral centroid", "Hz", "Magnitude-weighted mean frequency of the elected region's spectrum."},
    metricFormatScalar,
    2};
inline constexpr metricDescriptor metricSpectralFlatness{
    "spectral_flatness",
    {"Spectral flatness", "", "Geometric over arithmetic mean of the elected region's magnitudes, a 0-1 ratio."},
    metricFormatScalar,
    4};
inline constexpr metricDescriptor metricSpectralKurtosis{
    "spectral_kurtosis",
    {"Spectral kurtosis", "", "Fourth standardised spectral moment of the elected region."},
    metricFormatScalar,
    4};

// Speech elected
inline constexpr metricDescriptor metricSpeechBandBodyRMSDBFS{
    processor::fieldKey(processor::kSpeechCandidateBandFields, "BodyBandRMS"),
    {"Body-band RMS", "dBFS", "RMS over the 1-3 kHz vocal-presence band of the elected speech region."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricSpeechBandSibRMSDBFS{
    processor::fieldKey(processor::kSpeechCandidateBandFields, "SibBandRMS"),
    {"Sibilant-band RMS", "dBFS", "RMS over the 6-9 kHz sibilant band of the elected speech region."},
    metricFormatDBFS,
    2};
// 45 voiced intervals out of 60 give 0.75.
inline constexpr metricDescriptor metricVoicingDensity{
    processor::fieldKey(processor::kSpeechCandidateBandFields, "VoicingDensity"),
    {"Voicing density", "", "Proportion of voiced intervals over the elected speech region, 0-1."},
    metricFormatScalar,
    4};
// Labels the score in the speech profile and again in the candidates table, which formats the
// value itself instead of using this rule.
inline constexpr metricDescriptor metricScore{processor::fieldKey(processor::kSpeechCandidateScoreFields, "Score"),
                                              {"Score", "", "Composite candidate-ranking score of the elected region."},
                                              metricFormatScalar,
                                              4};

// Interval
inline constexpr metricDescriptor metricIntervalCount{
    "interval_count",
    {"Interval count", "count", "Number of 250 ms intervals sampled over the input."},
    metricFormatFixed,
    0};
// Sorted levels of -62, -60, -41 and -38 have their widest step between -60 and -41, so the gap is
// 19 dB. The neighbours are neighbours in level, not in time.
inline constexpr metricDescriptor metricLargestGapDB{
    "largest_gap_db",
    {"Largest gap", "dB",
     "Biggest jump between adjacent sorted interval RMS values, the room-tone/speech boundary signal."},
    metricFormatScalar,
    2};
// Digital silence is left out of the whole distribution, so the minimum is the quietest interval
// that still holds signal.
inline constexpr metricDescriptor metricRMSDistMinDBFS{
    "rms_dist_min_dbfs", {"RMS min", "dBFS", "Lowest interval RMS above digital silence."}, metricFormatDBFS, 2};
inline constexpr metricDescriptor metricRMSDistP10DBFS{
    "rms_dist_p10_dbfs",
    {"RMS p10", "dBFS", "10th-percentile interval RMS above digital silence."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricRMSDistP25DBFS{
    "rms_dist_p25_dbfs",
    {"RMS p25", "dBFS", "25th-percentile interval RMS above digital silence."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricRMSDistP50DBFS{
    "rms_dist_p50_dbfs", {"RMS p50", "dBFS", "Median interval RMS above digital silence."}, metricFormatDBFS, 2};
inline constexpr metricDescriptor metricRMSDistP75DBFS{
    "rms_dist_p75_dbfs",
    {"RMS p75", "dBFS", "75th-percentile interval RMS above digital silence."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricRMSDistP90DBFS{
    "rms_dist_p90_dbfs",
    {"RMS p90", "dBFS", "90th-percentile interval RMS above digital silence."},
    metricFormatDBFS,
    2};
inline constexpr metricDescriptor metricRMSDistMaxDBFS{
    "rms_dist_max_dbfs", {"RMS max", "dBFS", "Highest interval RMS above digital silence."}, metricFormatDBFS, 2};

// ---------------------------------------------------------------------------
// Lists and the key map, built once at start-up and read-only afterwards

using metricDescriptorList = std::vector<metricDescriptor>;

// Holds the eight metrics in the order of the loudness table, but renderLoudness names its rows
// itself.
const metricDescriptorList& loudnessMetricGroup();
// renderDynamics walks this list, so its order is the row order of that table.
const metricDescriptorList& dynamicsMetricGroup();
// The only group the sections read as a whole list.
const metricDescriptorList& spectralMetricGroup();
// This group and the four below are spelled out again in their sections. They still matter to the
// key map: a metric in none of the lists has no definition, and metricLabel would stop the program
// on its key.
const metricDescriptorList& noiseMetricGroup();
const metricDescriptorList& gateMetricGroup();
const metricDescriptorList& roomToneElectedMetricGroup();
const metricDescriptorList& speechElectedMetricGroup();
// Names the largest gap second, whereas renderIntervalSummary prints it last.
const metricDescriptorList& intervalMetricGroup();
// The seven level descriptors (crest factor at four decimals) and the
// spectral group.
const metricDescriptorList& regionSampleMetrics();
// Every list above in the order the key map is built from: 95 entries.
const metricDescriptorList& allMetricDescriptors();

using metricDefinitionMap = std::unordered_map<metricKey, Definition>;

// The key map, 64 keys.
const metricDefinitionMap& metricDefinitions();

// All entries of the lists in order.
metricDescriptorList appendMetricDescriptors(std::initializer_list<std::span<const metricDescriptor>> lists);

// Carries the conflict as text instead of stopping, so the caller decides: the catalogue aborts on
// it, while reportTableFaults adds it to its list.
struct definitionsByKeyResult {
  // Complete only when fault is empty.
  metricDefinitionMap definitions;
  std::string fault;  // "report: conflicting definition for key ..." or empty
};

// Folds descriptors into the key map; a key met again must bring an equal
// Definition (rule and decimals do not count).
definitionsByKeyResult definitionsByKey(const metricDescriptorList& descriptors);

// Stops the program on a fault of the report's own tables, which no input
// can cause.
[[noreturn]] void reportTableFault(std::string_view message);

// ---------------------------------------------------------------------------
// Lookups

// The key's Definition and whether it exists.
std::pair<Definition, bool> DefinitionFor(metricKey key);

// The label; a key without a definition stops the program.
std::string_view metricLabel(metricKey key);

// The definition, empty when the key has none.
Definition metricDefinition(metricKey key);

// The Definition column: the gloss, then " (unit)" when there is a unit.
std::string definitionText(metricKey key);

}  // namespace murmel::report
