// Adaptive tuning: turns the compiled-in filter chain and the pass-1
// measurements of one file into the chain that passes 2 to 4 run, and
// records why each tuned value came out as it did.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "processor/filters.h"
#include "processor/records.h"

namespace murmel::processor {

// SibBandRMS - BodyBandRMS of a speech candidate; BandsMeasured is not
// consulted, so callers that care test it themselves.
double SibilanceExcessDB(const SpeechCandidateMetrics& candidate);

struct AdaptResult {
  std::shared_ptr<EffectiveFilterConfig> Config;     // absent when there is no base
  std::shared_ptr<AdaptiveDiagnostics> Diagnostics;  // absent when there is no base
};

// The per-file configuration: a copy of base (never changed) with the
// band-limit low-pass, noise reduction, speech gate, de-esser and levelling
// compressor tuned from the measurements, and every non-finite tuned number
// put back to its compiled-in default. Never fails.
AdaptResult AdaptConfig(const BaseFilterConfig* base, const AudioMeasurements& measurements);

// The steps of AdaptConfig, in the order it runs them; each changes config
// in place.
void tuneBandlimitLowPass(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics);
void tuneNoiseReduction(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                        const AudioMeasurements& measurements);
void tuneSpeechGate(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                    const AudioMeasurements& measurements);
void tuneDeesser(EffectiveFilterConfig& config, const AudioMeasurements& measurements);
// The pass-4 click remover runs only where pass 1 found clicks in the pauses.
void tuneDeclicker(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                   const AudioMeasurements& measurements);
void tuneLevellingCompressor(EffectiveFilterConfig& config, const AudioMeasurements& measurements);
void tuneLevellingCompressorThreshold(EffectiveFilterConfig& config, const AudioMeasurements& measurements);
void sanitiseConfig(EffectiveFilterConfig& config);

// Whether the noise floor is that of a pause of the room: a room tone was
// elected and the floor lies at least 6 dB under the quiet speech.
// Otherwise (also when no quiet speech stands above the floor) it may be
// the quietest speech, and afftdn is not given it.
bool floorIsThePausesLevel(const AudioMeasurements& measurements);

// Whether afftdn gets the elected room tone's measured bands as its custom
// noise profile: whenever they were measured and the floor is that of a
// pause.
bool useCustomAfftdnProfile(const AudioMeasurements& measurements);

// A band level (dB) of afftdn's band i as a level per hertz of the band's
// width; a band past the 15 is taken as it is.
double bandLevelPerHertz(double bandLevel, size_t band);

// A band's level (dBFS RMS) as afftdn's per-bin noise level at this rate.
double afftdnBinLevel(double bandLevel, size_t band, int64_t sampleRate);

// What afftdn is told of the room's noise: its floor (dB on afftdn's
// per-bin scale, at the recording's own level) and the custom band text
// (empty for white noise).
struct afftdnNoise {
  double floorDB = 0;
  std::string bands;
};

// The elected room tone's noise for afftdn: from its band levels where they
// serve as a custom profile, else its RMS as white noise; absent without a
// room tone.
std::optional<afftdnNoise> afftdnNoiseOfRoomTone(const AudioMeasurements& measurements);

// afftdn's custom band-noise text from the measured levels of its bands, in
// band order: each band's level per hertz as an offset from the mean of the
// finite ones, clamped to +-24 dB, one decimal, joined by "|"; a non-finite
// level gives 0. Empty when no level is finite.
std::string buildAfftdnBandNoise(std::span<const double> levels);
// The band text of per-bin levels (dB): each as an offset from the mean of
// the finite ones, clamped to +-24 dB, one decimal, joined by "|"; a
// non-finite level gives 0. Empty when no level is finite.
std::string bandOffsetsText(std::span<const double> binLevels);

struct SpeechGateThreshold {
  bool narrow = false;   // speech and room tone are less than 12 dB apart
  double threshold = 0;  // linear
};

// The gate threshold from the quiet-speech level: 6 dB below it, within
// [-80, -25] dB.
SpeechGateThreshold calculateSpeechGateThreshold(double quietSpeech, double separation);

// The gate threshold without an elected speech candidate, from the noise
// floor, or from a peaky room tone's peak; linear. With a quiet-speech level
// it is at most that level - 6 dB, yet 1 dB above the floor when the two lie
// closer: always between the floor and the speech.
double calculateSpeechGateThresholdNoProfile(double noiseFloor, std::optional<double> quietSpeech, double roomTonePeak,
                                             double roomToneCrest, double ratio, double expectedGain);

// The quiet-speech level without an elected speech region: the 10th
// percentile of the interval levels (momentary loudness) more than 3 dB above
// the noise floor; absent when no interval stands there.
std::optional<double> estimateQuietSpeechLevel(std::span<const IntervalSample> intervals, double noiseFloor);

// The gain (dB) that brings speech of this integrated loudness to the level
// anlmdn's strength is meant for; 0 when no loudness was measured.
double calculateAnlmdnGain(double speechLoudness);

// afftdn's noise floor from a floor that is that of a pause: within
// afftdn's range [-80, -20] dB at the level it works at, the recording's
// raised by workingGain dB.
double calculateAfftdnNoiseFloor(double noiseFloor, double workingGain);

// 1.5 for a loudness range above 15 LU, else 2.
double calculateSpeechGateRatio(double loudnessRange);
// The gate depth in dB: 8 across a narrow gap, else 14.
double calculateSpeechGateRangeDB(bool narrow);

}  // namespace murmel::processor
