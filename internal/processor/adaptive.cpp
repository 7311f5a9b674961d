#include "processor/adaptive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "processor/bands.h"
#include "processor/number_format.h"
#include "processor/voice_activity.h"

namespace murmel::processor {

namespace {

// Speech and room tone closer than this leave little room for a gate.
constexpr double narrowGapDB = 12;

// A shallow gate across a narrow gap, so quiet speech is not pumped.
constexpr double narrowGateDepthDB = 8;
constexpr double gateDepthDB = 14;

constexpr double minGateThresholdDB = -80;
constexpr double maxGateThresholdDB = -25;

// The gate threshold sits this far under the quiet speech.
constexpr double gateBelowQuietSpeechDB = 6;
// Without an elected speech region, the quiet speech is looked for among the
// intervals that stand at least this far above the noise floor.
constexpr double activeAboveFloorDB = 3;
constexpr double quietSpeechPercentile = 10;

// The level at which anlmdn's strength (an absolute amplitude) is meant to
// act: speech at about this integrated loudness.
constexpr double anlmdnReferenceLUFS = -24;
// The gain is limited so a near-silent file is not raised without bound.
constexpr double anlmdnMinGainDB = -24;
constexpr double anlmdnMaxGainDB = 48;
// Below this, no integrated loudness was measured (ebur128 reads -70).
constexpr double unmeasuredLoudnessLUFS = -70;

// afftdn removes what lies at its noise floor, so it is given a floor only
// when that is the level of a pause of the room: a room tone was elected and
// the floor lies at least as far under the quiet speech as the gate's
// threshold does, the distance at which noise and quiet speech are told
// apart. Otherwise the floor may be the quietest speech itself (in a
// recording with almost no pauses even an elected room tone can be a gap
// between two words: floor -25 dB where the noise is at -56), and afftdn
// keeps its own floor and tracks the noise, as when no floor was found.
constexpr double pauseFloorBelowSpeechDB = gateBelowQuietSpeechDB;
// afftdn's own range for its floor, at the level it runs at.
double minAfftdnFloorDB() { return findStageOption(FilterNoiseReduction, "nf").min; }
double maxAfftdnFloorDB() { return findStageOption(FilterNoiseReduction, "nf").max; }

// afftdn's noise levels are per FFT bin on a scale of its own: with its
// window and floor constants (FFmpeg 8.1's af_afftdn.c) a bin's level is
// 10 log10(PSD x rate / 2) - 3.01 dB, PSD the one-sided power per hertz at
// full scale 1, so white noise of RMS R dBFS reads R - 3.01 in every bin.
constexpr double afftdnWhiteBinBelowRMSDB = -3.0103;
// afftdn told the noise's own level takes only about half its reduction off
// it (6.5 of 12 dB on white noise); a floor this far above leaves the pauses
// some 3 dB quieter and the speech no further from the original.
constexpr double afftdnFloorOverNoiseDB = 3;

// The click remover runs where at least this many pause intervals, and this
// share of them, hold a click.
constexpr int64_t minClickyPauses = 2;
constexpr double minClickyPauseShare = 0.02;

// Blocks and order are copied, so the tuning never writes into the worker's
// base configuration or the shared default order.
EffectiveFilterConfig deriveEffectiveFilterConfig(const BaseFilterConfig& base) {
  return EffectiveFilterConfig(static_cast<const filterConfigDefaults&>(base));
}

// The de-esser intensity rises with the sibilance excess: none below -6 dB,
// up to 0.6 at -3 dB, up to 0.85 at 0 dB.
double calculateDeesserIntensity(double excess) {
  if (std::isnan(excess)) {
    return 0;  // no measured excess: no de-essing, as for unmeasured bands
  }
  if (excess < -6) {
    return 0;
  }
  if (excess < -3) {
    return 0.6 * (excess + 6) / 3;
  }
  if (excess < 0) {
    return 0.6 + 0.25 * (excess + 3) / 3;
  }
  return 0.85;
}

// A level as the filter text and the record carry it.
double roundToHundredth(double db) { return std::round(db * 100) / 100; }

}  // namespace

double SibilanceExcessDB(const SpeechCandidateMetrics& candidate) {
  return candidate.SibBandRMS - candidate.BodyBandRMS;
}

AdaptResult AdaptConfig(const BaseFilterConfig* base, const AudioMeasurements& measurements) {
  if (base == nullptr) {
    return {};
  }
  auto config = std::make_shared<EffectiveFilterConfig>(deriveEffectiveFilterConfig(*base));
  auto diagnostics = std::make_shared<AdaptiveDiagnostics>();
  tuneBandlimitLowPass(*config, *diagnostics);
  tuneNoiseReduction(*config, *diagnostics, measurements);
  tuneSpeechGate(*config, *diagnostics, measurements);
  tuneDeesser(*config, measurements);
  tuneDeclicker(*config, *diagnostics, measurements);
  tuneLevellingCompressor(*config, measurements);
  sanitiseConfig(*config);
  return {std::move(config), std::move(diagnostics)};
}

void tuneBandlimitLowPass(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics) {
  auto& lp = config.BandlimitLowPass;
  lp.Enabled = true;
  lp.Frequency = 20500;
  lp.Poles = 2;
  lp.Mix = 1;
  diagnostics.BandlimitLPReason = "20.5 kHz band-limit (always on)";
}

bool useCustomAfftdnProfile(const AudioMeasurements& measurements) {
  const NoiseProfile* profile = measurements.Regions.NoiseProfilePtr();
  // A pause of the room has the noise's spectrum, whatever its colour; a
  // room tone that may be speech would teach afftdn the speech's.
  return profile != nullptr && profile->BandsMeasured && floorIsThePausesLevel(measurements);
}

double calculateAnlmdnGain(double speechLoudness) {
  if (!std::isfinite(speechLoudness) || speechLoudness <= unmeasuredLoudnessLUFS) {
    return 0;
  }
  return std::clamp(anlmdnReferenceLUFS - speechLoudness, anlmdnMinGainDB, anlmdnMaxGainDB);
}

std::optional<double> estimateQuietSpeechLevel(std::span<const IntervalSample> intervals, double noiseFloor) {
  std::vector<double> active;
  for (const IntervalSample& s : intervals) {
    const double level = vadLevel(s);
    if (isValidLevel(level) && level > noiseFloor + activeAboveFloorDB) {
      active.push_back(level);
    }
  }
  if (active.empty()) {
    return std::nullopt;
  }
  std::sort(active.begin(), active.end());
  return percentileOfSorted(active, quietSpeechPercentile);
}

std::optional<double> quietSpeechLevel(const AudioMeasurements& measurements) {
  if (measurements.Regions.SpeechProfile() != nullptr) {
    return measurements.Regions.VoicedLowPercentile;
  }
  return estimateQuietSpeechLevel(measurements.Regions.IntervalSamples, measurements.Noise.Floor);
}

bool floorIsThePausesLevel(const AudioMeasurements& measurements) {
  if (measurements.Regions.NoiseProfilePtr() == nullptr) {
    return false;
  }
  // Without a quiet-speech level nothing stands clear of the floor: the
  // recording may be speech at one level throughout.
  const std::optional<double> quiet = quietSpeechLevel(measurements);
  return quiet && measurements.Noise.Floor <= *quiet - pauseFloorBelowSpeechDB;
}

double calculateAfftdnNoiseFloor(double noiseFloor, double workingGain) {
  return std::clamp(noiseFloor, minAfftdnFloorDB() - workingGain, maxAfftdnFloorDB() - workingGain);
}

double afftdnBinLevel(double bandLevel, size_t band, int64_t sampleRate) {
  const double nyquist = static_cast<double>(sampleRate) / 2;
  double perHertz = bandLevelPerHertz(bandLevel, band);
  if (band < afftdnBandCentresHz.size()) {
    // A band the Nyquist frequency cuts was measured over its part below.
    const bandRange edges = afftdnBandEdgesHz(band);
    if (edges.highHz > nyquist && edges.lowHz < nyquist) {
      perHertz += 10 * std::log10((edges.highHz - edges.lowHz) / (nyquist - edges.lowHz));
    }
  }
  return perHertz + 10 * std::log10(nyquist) + afftdnWhiteBinBelowRMSDB;
}

std::optional<afftdnNoise> afftdnNoiseOfRoomTone(const AudioMeasurements& measurements) {
  const NoiseProfile* profile = measurements.Regions.NoiseProfilePtr();
  if (profile == nullptr) {
    return std::nullopt;
  }
  if (useCustomAfftdnProfile(measurements) && measurements.SampleRate > 0) {
    const std::vector<double>& levels = profile->BandNoise;
    std::vector<double> bins(levels.size());
    double sum = 0;
    int finite = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
      bins[i] = afftdnBinLevel(levels[i], i, measurements.SampleRate);
      if (std::isfinite(bins[i])) {
        sum += bins[i];
        ++finite;
      }
    }
    std::string text = bandOffsetsText(bins);
    if (!text.empty()) {
      // The text's offsets are the bands' bin levels less their mean; afftdn
      // puts each band at its floor plus its offset less the offsets' mean
      // (which clamping or rounding may move off 0), so the floor is the
      // bands' mean bin level plus that.
      double written = 0;
      int count = 0;
      for (size_t from = 0; from <= text.size(); ++count) {
        const size_t bar = std::min(text.find('|', from), text.size());
        written += std::strtod(text.substr(from, bar - from).c_str(), nullptr);
        from = bar + 1;
      }
      return afftdnNoise{roundToHundredth(sum / finite + written / count), std::move(text)};
    }
  }
  // No bands: the room's RMS taken as white noise.
  if (!measurements.Regions.ElectedRoomToneSample) {
    return std::nullopt;
  }
  return afftdnNoise{roundToHundredth(measurements.Regions.ElectedRoomToneSample->RMSLevel + afftdnWhiteBinBelowRMSDB),
                     ""};
}

void tuneNoiseReduction(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                        const AudioMeasurements& measurements) {
  auto& nr = config.NoiseReduction;
  nr.AnlmdnGain = calculateAnlmdnGain(measurements.DownmixLoudness.InputI);
  if (measurements.Noise.VoiceActivated) {
    // A voice-activated source sits at digital silence between phrases:
    // there is no steady noise for the spectral denoiser to learn.
    nr.AfftdnEnabled = false;
    diagnostics.AfftdnEnabled = false;
    diagnostics.AfftdnDisableReason = "voice_activated";
    return;
  }
  diagnostics.AfftdnEnabled = nr.AfftdnEnabled;
  if (measurements.Noise.Floor == 0 || !floorIsThePausesLevel(measurements)) {
    return;  // no floor was found, or none that is known to be the noise's
  }
  // The room tone's own level, on afftdn's scale: not the voice-activity
  // floor, which is a momentary loudness (K-weighted, over 400 ms) and
  // reads several dB off the noise afftdn sees.
  const std::optional<afftdnNoise> noise = afftdnNoiseOfRoomTone(measurements);
  if (!noise) {
    return;
  }
  if (nr.AfftdnEnabled && noise->floorDB + nr.WorkingGainDB() < minAfftdnFloorDB()) {
    // Noise below the lowest floor afftdn takes: it would take the quietest
    // speech for it, and has nothing to remove.
    nr.AfftdnEnabled = false;
    diagnostics.AfftdnEnabled = false;
    diagnostics.AfftdnDisableReason = "noise_below_floor_range";
    return;
  }
  nr.AfftdnNoiseFloor =
      calculateAfftdnNoiseFloor(roundToHundredth(noise->floorDB + afftdnFloorOverNoiseDB), nr.WorkingGainDB());
  nr.AfftdnTrackNoise = false;
  diagnostics.AfftdnNoiseFloorDB = nr.AfftdnNoiseFloor;
  nr.AfftdnNoiseType = "w";
  if (!noise->bands.empty()) {
    nr.AfftdnNoiseType = "custom";
    nr.AfftdnBandNoise = noise->bands;
  }
  diagnostics.AfftdnNoiseType = nr.AfftdnNoiseType;
}

double bandLevelPerHertz(double bandLevel, size_t band) {
  if (band >= afftdnBandCentresHz.size()) {
    return bandLevel;
  }
  const bandRange edges = afftdnBandEdgesHz(band);
  return bandLevel - 10 * std::log10(edges.highHz - edges.lowHz);
}

std::string buildAfftdnBandNoise(std::span<const double> levels) {
  // afftdn reads each value as the noise's level in one frequency bin of the
  // band (its own sampled profiles are mean bin powers), while a measured
  // level is the power of the whole band. The bands widen by half at every
  // step, so band levels of pink noise are equal where its bins fall by
  // 1.8 dB a band: they would tell afftdn that pink noise is white, and that
  // white noise rises by 24 dB, so it takes the highs of the speech and
  // leaves the noise below. Hence the level per hertz.
  std::vector<double> perHertz(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    perHertz[i] = bandLevelPerHertz(levels[i], i);
  }
  return bandOffsetsText(perHertz);
}

std::string bandOffsetsText(std::span<const double> binLevels) {
  double sum = 0;
  int finite = 0;
  for (const double level : binLevels) {
    if (std::isfinite(level)) {
      sum += level;
      ++finite;
    }
  }
  if (finite == 0) {
    return "";
  }
  const double mean = sum / finite;
  std::string text;
  for (const double level : binLevels) {
    const double offset = std::isfinite(level) ? std::clamp(level - mean, -24.0, 24.0) : 0.0;
    if (!text.empty()) {
      text.push_back('|');
    }
    text += FormatFixed(offset, 1);
  }
  return text;
}

double calculateSpeechGateRatio(double loudnessRange) { return loudnessRange > 15 ? 1.5 : 2; }

double calculateSpeechGateRangeDB(bool narrow) { return narrow ? narrowGateDepthDB : gateDepthDB; }

SpeechGateThreshold calculateSpeechGateThreshold(double quietSpeech, double separation) {
  const double db = std::clamp(quietSpeech - gateBelowQuietSpeechDB, minGateThresholdDB, maxGateThresholdDB);
  return {.narrow = separation < narrowGapDB, .threshold = DbToLinear(db)};
}

double calculateSpeechGateThresholdNoProfile(double noiseFloor, std::optional<double> quietSpeech, double roomTonePeak,
                                             double roomToneCrest, double ratio, double expectedGain) {
  double candidate = 0;
  if (roomToneCrest > 20 && roomTonePeak != 0 && expectedGain < 25) {
    // A peaky room tone (clicks, ticks): keep its peaks under the threshold.
    candidate = roomTonePeak + 3;
  } else {
    // Far enough above the floor that the gate's expansion of it, at this
    // ratio, moves it by 12 dB.
    candidate = noiseFloor + 12 / (1 - 1 / ratio);
    if (candidate < -40) {
      candidate = -40;
    }
  }
  if (quietSpeech && std::isfinite(*quietSpeech)) {
    // Never on the speech: under the quiet speech as with an elected region,
    // yet above the floor (the quiet speech lies more than 3 dB above it).
    candidate = std::min(candidate, *quietSpeech - gateBelowQuietSpeechDB);
    candidate = std::max(candidate, noiseFloor + 1);
  }
  return DbToLinear(std::clamp(candidate, minGateThresholdDB, maxGateThresholdDB));
}

void tuneSpeechGate(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                    const AudioMeasurements& measurements) {
  const RegionMetrics& regions = measurements.Regions;
  double crest = 15;
  double peak = 0;
  if (const NoiseProfile* profile = regions.NoiseProfilePtr()) {
    crest = profile->CrestFactor;
    peak = profile->PeakLevel;
  }
  // The gain the loudness passes will give the mono signal this gate sees.
  double expectedGain = config.Loudnorm.TargetI - measurements.DownmixLoudness.InputI;
  if (expectedGain < 0) {
    expectedGain = 0;
  }

  auto& gate = config.SpeechGate;
  gate.Ratio = calculateSpeechGateRatio(measurements.DownmixLoudness.InputLRA);

  bool narrow = false;
  if (regions.SpeechProfile() != nullptr) {
    const double quiet = regions.VoicedLowPercentile;
    const SpeechGateThreshold t = calculateSpeechGateThreshold(quiet, regions.GateSeparationDB);
    narrow = t.narrow;
    gate.Threshold = t.threshold;
    diagnostics.SpeechGateNarrowGap = narrow;
    diagnostics.SpeechGateQuietSpeechEstimate = quiet;
    diagnostics.SpeechGateSpeechSeparation = regions.GateSeparationDB;
    const double unclamped = quiet - gateBelowQuietSpeechDB;
    diagnostics.SpeechGateThresholdUnclamped = unclamped;
    diagnostics.SpeechGateSpeechHeadroom = quiet - LinearToDb(t.threshold);
    diagnostics.SpeechGateClampReason = narrow                           ? "narrow_gap"
                                        : unclamped > maxGateThresholdDB ? "max_threshold"
                                        : unclamped < minGateThresholdDB ? "min_threshold"
                                                                         : "none";
  } else {
    const std::optional<double> quiet =
        estimateQuietSpeechLevel(measurements.Regions.IntervalSamples, measurements.Noise.Floor);
    gate.Threshold =
        calculateSpeechGateThresholdNoProfile(measurements.Noise.Floor, quiet, peak, crest, gate.Ratio, expectedGain);
    if (quiet) {
      diagnostics.SpeechGateQuietSpeechEstimate = *quiet;
      diagnostics.SpeechGateSpeechHeadroom = *quiet - LinearToDb(gate.Threshold);
    }
  }

  gate.Attack = 5;
  gate.Release = 200;
  const double depth = calculateSpeechGateRangeDB(narrow);
  gate.Range = DbToLinear(-depth);
  diagnostics.SpeechGateDepthDB = depth;
  gate.Knee = 3;
  gate.Detection = "rms";
}

void tuneDeesser(EffectiveFilterConfig& config, const AudioMeasurements& measurements) {
  double intensity = 0;
  if (const SpeechCandidateMetrics* speech = measurements.Regions.SpeechProfile();
      speech != nullptr && speech->BandsMeasured) {
    intensity = calculateDeesserIntensity(SibilanceExcessDB(*speech));
  }
  config.Deesser.Intensity = intensity;
}

void tuneDeclicker(EffectiveFilterConfig& config, AdaptiveDiagnostics& diagnostics,
                   const AudioMeasurements& measurements) {
  const NoiseMetrics& n = measurements.Noise;
  // One click-like pause may be a breath or a lip; clicks recur. Where no
  // pause could be judged (digital silence between phrases, no pauses) there
  // is nothing that shows a click, and the remover stays off as well.
  const bool found =
      n.ClickyPauseIntervals >= minClickyPauses &&
      static_cast<double>(n.ClickyPauseIntervals) >= minClickyPauseShare * static_cast<double>(n.PauseIntervalsJudged);
  if (!found) {
    config.Adeclick.Enabled = false;
  }
  diagnostics.DeclickerEnabled = config.Adeclick.Enabled;
  diagnostics.DeclickerReason =
      n.PauseIntervalsJudged == 0
          ? "no pause to find clicks in"
          : fmt::format("clicks in {} of {} pause intervals", n.ClickyPauseIntervals, n.PauseIntervalsJudged);
}

void tuneLevellingCompressor(EffectiveFilterConfig& config, const AudioMeasurements& measurements) {
  auto& c = config.LevellingCompressor;
  c.Ratio = 3;
  c.Attack = 10;
  c.Release = 200;
  c.Makeup = 0;
  c.Knee = 4;
  c.Mix = 1;
  tuneLevellingCompressorThreshold(config, measurements);
}

void tuneLevellingCompressorThreshold(EffectiveFilterConfig& config, const AudioMeasurements& measurements) {
  const DynamicsMetrics& dyn = measurements.Dynamics;
  double candidate = 0;
  if (const SpeechCandidateMetrics* speech = measurements.Regions.SpeechProfile()) {
    double level = speech->RMSLevel;
    if (dyn.RMSLevel < 0 && !std::isinf(dyn.RMSLevel) && dyn.RMSLevel > level) {
      level = dyn.RMSLevel;
    }
    candidate = level + 9;
  } else {
    if (!std::isfinite(dyn.PeakLevel)) {
      config.LevellingCompressor.Threshold = -18;
      return;
    }
    candidate = dyn.PeakLevel - 20;
  }
  config.LevellingCompressor.Threshold = std::clamp(candidate, -45.0, -6.0);
}

void sanitiseConfig(EffectiveFilterConfig& config) {
  const filterConfigDefaults defaults = defaultFilterConfigDefaults();
  auto& nr = config.NoiseReduction;
  if (nr.AfftdnNoiseType == "custom" && nr.AfftdnBandNoise.empty()) {
    nr.AfftdnNoiseType = "w";
  }
  // A gate threshold is a linear amplitude: 0 or below gates nothing.
  if (auto& gate = config.SpeechGate; !std::isfinite(gate.Threshold) || gate.Threshold <= 0) {
    gate.Threshold = defaults.SpeechGate.Threshold;
  }
  fallBackToDefaultOptions(config);
}

}  // namespace murmel::processor
