/*
 * Checks the JSON text that MarshalRunRecord and WriteRunRecord produce, mostly against exact
 * text, so key order, indentation and number format are part of what is tested. Fill helpers draw
 * from one running counter, and fullRecord passes that counter through them block by block, so a
 * drawn number belongs to one known key of kFullDocument. Fill order is therefore as binding as
 * the values. The tests marshal a full, minimal or purpose-built record and then compare the whole
 * document or search it for fragments whose neighbouring keys are part of the check.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processor/json_tree.h"
#include "processor/runrecord.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

// Hands out 1.25, 2.25, 3.25, ... so that every number in a document names
// the field it came from.
class Sequence {
 public:
  // The counter is raised before use, so the first call gives 1.25 and the 369th gives 369.25, the
  // last number in the full document. A quarter is exact in binary, so no rounding digits can show
  // up in the text.
  double operator()() { return ++k_ + 0.25; }
  // Uses up one number like the call operator, but as a span: 131.25 becomes 131250000000 ns,
  // which the document has to show as 131.25 seconds again.
  Nanoseconds span() { return Nanoseconds(std::llround((*this)() * 1e9)); }

 private:
  // A copied Sequence would carry its own count and hand out the same numbers twice, so the
  // helpers take it by reference.
  int k_ = 0;
};

// The pointer list sets the order of the thirteen draws and has to match the key order of a
// spectral block: the input stage runs from Mean at 86.25 to Rolloff at 98.25. Moving an entry
// here puts numbers under the wrong keys.
void fillSpectral(SpectralMetrics& m, Sequence& n) {
  for (double* f : {&m.Mean, &m.Variance, &m.Centroid, &m.Spread, &m.Skewness, &m.Kurtosis, &m.Entropy, &m.Flatness,
                    &m.Crest, &m.Flux, &m.Slope, &m.Decrease, &m.Rolloff}) {
    *f = n();
  }
  // Draws no number, and the full document has no key for it.
  m.Found = true;
}

// Input and output metrics name four of these fields differently, so the caller passes them one by
// one, while the three shared ones are reached through base. The eight draws follow the keys from
// momentary_lufs to target_offset_db, 2.25 to 9.25 for the input stage.
void fillLoudness(LoudnessMetrics& base, double& i, double& tp, double& lra, double& thresh, double& offset,
                  Sequence& n) {
  for (double* f :
       {&base.MomentaryLoudness, &base.ShortTermLoudness, &base.SamplePeak, &i, &tp, &lra, &thresh, &offset}) {
    *f = n();
  }
}

InputLoudnessMetrics inputLoudness(Sequence& n) {
  InputLoudnessMetrics m;
  // The object goes in twice, once as its base and once field by field. The five references have
  // the same type, so the compiler would not notice two of them swapped; only the comparison with
  // the full document would.
  fillLoudness(m, m.InputI, m.InputTP, m.InputLRA, m.InputThresh, m.TargetOffset, n);
  return m;
}

// Serves both the filtered and the final stage. Two calls in a row give 10.25 to 17.25 and then
// 18.25 to 25.25.
OutputLoudnessMetrics outputLoudness(Sequence& n) {
  OutputLoudnessMetrics m;
  fillLoudness(m, m.OutputI, m.OutputTP, m.OutputLRA, m.OutputThresh, m.TargetOffset, n);
  return m;
}

// Takes twenty numbers per stage, so the input stage ends at 45.25 and the filtered one begins at
// 46.25. Counts such as ZeroCrossings and NumberOfSamples are doubles too and can hold the
// quarter.
DynamicsMetrics dynamics(Sequence& n) {
  DynamicsMetrics m;
  for (double* f : {&m.DynamicRange,  &m.RMSLevel,      &m.PeakLevel,       &m.RMSTrough,         &m.RMSPeak,
                    &m.DCOffset,      &m.FlatFactor,    &m.CrestFactor,     &m.ZeroCrossingsRate, &m.ZeroCrossings,
                    &m.MaxDifference, &m.MinDifference, &m.MeanDifference,  &m.RMSDifference,     &m.Entropy,
                    &m.MinLevel,      &m.MaxLevel,      &m.NoiseFloorCount, &m.BitDepth,          &m.NumberOfSamples}) {
    *f = n();
  }
  return m;
}

// Returns a new block for the three spectral stages. Region samples and the room tone profile call
// fillSpectral on their own member instead.
SpectralMetrics spectral(Sequence& n) {
  SpectralMetrics m;
  fillSpectral(m, n);
  return m;
}

// Taking the base type lets fullRecord pass a SpeechCandidateMetrics as well. The spectral draws
// sit in the middle because the nested object stands between crest_factor_db and momentary_lufs in
// the document. One call uses twenty numbers.
void fillRegionSample(RegionSample& s, Sequence& n) {
  s.RMSLevel = n();
  s.PeakLevel = n();
  s.CrestFactor = n();
  fillSpectral(s.Spectral, n);
  s.MomentaryLUFS = n();
  s.ShortTermLUFS = n();
  s.TruePeak = n();
  s.SamplePeak = n();
}

RegionSample regionSample(Sequence& n) {
  RegionSample s;
  fillRegionSample(s, n);
  return s;
}

// Separate statements fix the order of the three stages. With twenty numbers each, the room tone
// samples run from 152.25 to 211.25 and the speech samples from 242.25 to 301.25.
RegionSamples allSamples(Sequence& n) {
  RegionSamples s;
  s.Input = regionSample(n);
  s.Filtered = regionSample(n);
  s.Final = regionSample(n);
  return s;
}

// A record with every block, filled in document order.
RunRecord fullRecord() {
  // One counter serves the whole record. A new numeric field has to be drawn at its place in the
  // document, and the numbers after it in kFullDocument then move up by one.
  Sequence n;
  RunRecord rec;
  rec.Run.InputFile = "episode.wav";
  rec.Run.Version = "v9.8.7";
  rec.Run.Executable = "/opt/bin/murmel-tone";
  rec.Run.ProcessedAt = "2024-03-05T06:07:08+01:00";
  // The first draw, 1.25. The other run values are literals and use up nothing, which is why
  // OutputFile can be set last here although its key comes second in the run block.
  rec.Run.DurationS = n();
  rec.Run.SampleRateHz = 44100;
  rec.Run.Channels = 1;
  rec.Run.OutputFile = "episode-LUFS-16-processed.flac";
  rec.Loudness.Stages.Input = inputLoudness(n);
  rec.Loudness.Stages.Filtered = outputLoudness(n);
  rec.Loudness.Stages.Final = outputLoudness(n);
  rec.Dynamics.Stages.Input = dynamics(n);
  rec.Dynamics.Stages.Filtered = dynamics(n);
  rec.Dynamics.Stages.Final = dynamics(n);
  rec.Spectral.Stages.Input = spectral(n);
  rec.Spectral.Stages.Filtered = spectral(n);
  rec.Spectral.Stages.Final = spectral(n);

  // This block and the ones below it are absent from the minimal document. Assigning a value to
  // the record is what makes them appear.
  NoiseMetrics noise;
  noise.Floor = n();
  noise.FloorSource = "prescan";
  noise.FloorPrescan = n();
  noise.FloorAstats = n();
  noise.RoomToneDetectLevel = n();
  // Flags and texts take no number, so FlooredFraction follows the detect level of 128.25 with
  // 129.25.
  noise.VoiceActivated = true;
  noise.FlooredFraction = n();
  noise.ReductionHeadroom = n();
  rec.Noise = noise;

  RegionsBlock regions;
  NoiseProfile room;
  room.Start = n.span();
  room.Duration = n.span();
  room.MeasuredNoiseFloor = n();
  room.PeakLevel = n();
  room.CrestFactor = n();
  room.Entropy = n();
  room.ExtractionWarning = "short region";
  fillSpectral(room.Spectral, n);
  // A braced list is evaluated from left to right, so this gives 150.25 and then 151.25. The same
  // calls as ordinary function arguments would have no fixed order. The braced configs and
  // distributions further down depend on this too.
  room.BandNoise = {n(), n()};
  room.BandsMeasured = true;
  regions.RoomTone.Elected = noiseProfileRecord(room);
  regions.RoomTone.Samples = allSamples(n);

  SpeechCandidateMetrics speech;
  speech.Region.Start = n.span();
  speech.Region.End = n.span();
  speech.Region.Duration = n.span();
  // Covers rms_level_dbfs at 215.25 to sample_peak_dbfs at 234.25, so the three region spans have
  // to be drawn before it and the voicing density after it.
  fillRegionSample(speech, n);
  speech.VoicingDensity = n();
  speech.BodyBandRMS = n();
  speech.SibBandRMS = n();
  speech.BandsMeasured = true;
  speech.Score = n();
  speech.OriginalStart = n.span();
  speech.OriginalDuration = n.span();
  speech.WasRefined = true;
  regions.Speech.Elected = speechProfileRecord(speech);
  // The count is a literal, so the score takes the next number, 241.25.
  regions.Speech.CandidatesSummary = CandidatesSummary{7, n()};
  regions.Speech.Samples = allSamples(n);
  regions.GateStatistics = GateStatistics{n(), n(), n()};
  rec.Regions = regions;

  FiltersBlock filters;
  // The pole count 2 stands between the draws without using one: frequency 305.25, width 306.25,
  // mix 307.25.
  filters.RumbleHighPass = BiquadFilterConfig{true, n(), 2, n(), n(), "tdii"};
  filters.BandlimitLowPass = BiquadFilterConfig{false, n(), 1, n(), n(), "zdf"};
  NoiseReductionConfig& nr = filters.NoiseReduction;
  nr.Enabled = true;
  nr.Strength = n();
  nr.PatchSec = n();
  nr.ResearchSec = n();
  nr.Smooth = n();
  nr.AfftdnEnabled = false;
  nr.AfftdnNoiseReduction = n();
  nr.AfftdnNoiseType = "w";
  nr.AfftdnTrackNoise = true;
  nr.AfftdnNoiseFloor = n();
  nr.AfftdnBandNoise = "-70|-68";
  filters.SpeechGate = SpeechGateConfig{true, n(), n(), n(), n(), n(), n(), n(), "peak"};
  // Disabled, as the low-pass above is, yet the full document still holds its settings, 324.25 to
  // 330.25. Switching a filter off must not drop its numbers.
  filters.LevellingCompressor = LevellingCompressorConfig{false, n(), n(), n(), n(), n(), n(), n()};
  filters.Deesser = DeesserConfig{true, n(), n(), n()};
  // Some names here also occur in the noise reduction config. The noise type is "v" here and "w"
  // there, so a writer that took the value from the wrong block would fail the comparison.
  AdaptiveDiagnostics d;
  d.DynamicRangeDB = n();
  d.BandlimitLPReason = "r1";
  d.SpeechGateQuietSpeechEstimate = n();
  d.SpeechGateSpeechSeparation = n();
  d.SpeechGateSpeechHeadroom = n();
  d.SpeechGateThresholdUnclamped = n();
  d.SpeechGateClampReason = "r2";
  d.SpeechGateDepthDB = n();
  d.SpeechGateNarrowGap = true;
  d.AfftdnEnabled = false;
  d.AfftdnNoiseFloorDB = n();
  d.AfftdnDisableReason = "r3";
  d.AfftdnNoiseType = "v";
  filters.Diagnostics = d;
  rec.Filters = filters;

  NormalisationResult norm;
  norm.InputLUFS = n();
  norm.InputTP = n();
  norm.OutputLUFS = n();
  norm.OutputTP = n();
  norm.GainApplied = n();
  norm.WithinTarget = true;
  norm.Skipped = false;
  LoudnormMeasured lm;
  // The flag beside each number marks it as present. LoudnormMeasuredForms covers a value whose
  // flag is false and whose key is then left out.
  for (LoudnormValue* v : {&lm.InputI, &lm.InputTP, &lm.InputLRA, &lm.InputThresh, &lm.OutputI, &lm.OutputTP,
                           &lm.OutputLRA, &lm.OutputThresh, &lm.TargetOffset}) {
    *v = LoudnormValue{n(), true};
  }
  // A literal and not a draw: taking a number here would move RequestedTargetI from 355.25 to
  // 356.25 and shift what follows. The flag is set, so a writer that did emit the field would be
  // caught by the comparison.
  lm.TargetDeviation = LoudnormValue{-99, true};  // not part of the document
  lm.NormalizationType = "linear";
  norm.LoudnormParsed = lm;
  norm.RequestedTargetI = n();
  norm.EffectiveTargetI = n();
  norm.LinearModeForced = true;
  norm.ActualNormDynamic = false;
  norm.LimiterEnabled = true;
  norm.LimiterCeiling = n();
  norm.LimiterGain = n();
  norm.LimiterFilteredTP = n();
  norm.PreGainDB = n();
  norm.LimiterClamped = true;
  norm.Pass3FilterPrefix = "alimiter=limit=0.5,";
  norm.RegionMeasurementTime = n.span();
  rec.Normalisation = normalisationRecord(norm);

  IntervalSummary summary;
  summary.Count = 40;
  // Seven draws from the minimum at 362.25 to the maximum at 368.25, which leaves 369.25 for the
  // largest gap.
  summary.RMS = RMSDistribution{n(), n(), n(), n(), n(), n(), n()};
  summary.LargestGapDB = n();
  rec.IntervalSummary = summary;

  // The document keeps the order of this list, and the entries differ in kind, stage and path, so
  // a swap of entries or fields shows.
  rec.Spectrograms = {{"whole", "before", "episode.spectrogram-whole-before.png"},
                      {"speech", "after", "episode.spectrogram-speech-after.png"}};
  return rec;
}

// The expected full document, written from the schema.
constexpr std::string_view kFullDocument = R"({
  "schema_version": 1,
  "run": {
    "input_file": "episode.wav",
    "output_file": "episode-LUFS-16-processed.flac",
    "version": "v9.8.7",
    "executable": "/opt/bin/murmel-tone",
    "processed_at": "2024-03-05T06:07:08+01:00",
    "duration_s": 1.25,
    "sample_rate_hz": 44100,
    "channels": 1
  },
  "loudness": {
    "target_i_lufs": -16,
    "stages": {
      "input": {
        "momentary_lufs": 2.25,
        "short_term_lufs": 3.25,
        "sample_peak_dbfs": 4.25,
        "integrated_lufs": 5.25,
        "true_peak_dbtp": 6.25,
        "lra_lu": 7.25,
        "thresh_lufs": 8.25,
        "target_offset_db": 9.25
      },
      "filtered": {
        "momentary_lufs": 10.25,
        "short_term_lufs": 11.25,
        "sample_peak_dbfs": 12.25,
        "integrated_lufs": 13.25,
        "true_peak_dbtp": 14.25,
        "lra_lu": 15.25,
        "thresh_lufs": 16.25,
        "target_offset_db": 17.25
      },
      "final": {
        "momentary_lufs": 18.25,
        "short_term_lufs": 19.25,
        "sample_peak_dbfs": 20.25,
        "integrated_lufs": 21.25,
        "true_peak_dbtp": 22.25,
        "lra_lu": 23.25,
        "thresh_lufs": 24.25,
        "target_offset_db": 25.25
      }
    }
  },
  "dynamics": {
    "stages": {
      "input": {
        "dynamic_range_db": 26.25,
        "rms_level_dbfs": 27.25,
        "peak_level_dbfs": 28.25,
        "rms_trough_dbfs": 29.25,
        "rms_peak_dbfs": 30.25,
        "dc_offset": 31.25,
        "flat_factor": 32.25,
        "crest_factor_astats_db": 33.25,
        "zero_crossings_rate": 34.25,
        "zero_crossings_count": 35.25,
        "max_difference": 36.25,
        "min_difference": 37.25,
        "mean_difference": 38.25,
        "rms_difference": 39.25,
        "entropy": 40.25,
        "min_level_dbfs": 41.25,
        "max_level_dbfs": 42.25,
        "noise_floor_count": 43.25,
        "bit_depth": 44.25,
        "number_of_samples": 45.25
      },
      "filtered": {
        "dynamic_range_db": 46.25,
        "rms_level_dbfs": 47.25,
        "peak_level_dbfs": 48.25,
        "rms_trough_dbfs": 49.25,
        "rms_peak_dbfs": 50.25,
        "dc_offset": 51.25,
        "flat_factor": 52.25,
        "crest_factor_astats_db": 53.25,
        "zero_crossings_rate": 54.25,
        "zero_crossings_count": 55.25,
        "max_difference": 56.25,
        "min_difference": 57.25,
        "mean_difference": 58.25,
        "rms_difference": 59.25,
        "entropy": 60.25,
        "min_level_dbfs": 61.25,
        "max_level_dbfs": 62.25,
        "noise_floor_count": 63.25,
        "bit_depth": 64.25,
        "number_of_samples": 65.25
      },
      "final": {
        "dynamic_range_db": 66.25,
        "rms_level_dbfs": 67.25,
        "peak_level_dbfs": 68.25,
        "rms_trough_dbfs": 69.25,
        "rms_peak_dbfs": 70.25,
        "dc_offset": 71.25,
        "flat_factor": 72.25,
        "crest_factor_astats_db": 73.25,
        "zero_crossings_rate": 74.25,
        "zero_crossings_count": 75.25,
        "max_difference": 76.25,
        "min_difference": 77.25,
        "mean_difference": 78.25,
        "rms_difference": 79.25,
        "entropy": 80.25,
        "min_level_dbfs": 81.25,
        "max_level_dbfs": 82.25,
        "noise_floor_count": 83.25,
        "bit_depth": 84.25,
        "number_of_samples": 85.25
      }
    }
  },
  "spectral": {
    "stages": {
      "input": {
        "mean": 86.25,
        "variance": 87.25,
        "centroid_hz": 88.25,
        "spread_hz": 89.25,
        "skewness": 90.25,
        "kurtosis": 91.25,
        "entropy": 92.25,
        "flatness": 93.25,
        "crest": 94.25,
        "flux": 95.25,
        "slope": 96.25,
        "decrease": 97.25,
        "rolloff_hz": 98.25
      },
      "filtered": {
        "mean": 99.25,
        "variance": 100.25,
        "centroid_hz": 101.25,
        "spread_hz": 102.25,
        "skewness": 103.25,
        "kurtosis": 104.25,
        "entropy": 105.25,
        "flatness": 106.25,
        "crest": 107.25,
        "flux": 108.25,
        "slope": 109.25,
        "decrease": 110.25,
        "rolloff_hz": 111.25
      },
      "final": {
        "mean": 112.25,
        "variance": 113.25,
        "centroid_hz": 114.25,
        "spread_hz": 115.25,
        "skewness": 116.25,
        "kurtosis": 117.25,
        "entropy": 118.25,
        "flatness": 119.25,
        "crest": 120.25,
        "flux": 121.25,
        "slope": 122.25,
        "decrease": 123.25,
        "rolloff_hz": 124.25
      }
    }
  },
  "noise": {
    "floor_dbfs": 125.25,
    "floor_source": "prescan",
    "floor_prescan_dbfs": 126.25,
    "floor_astats_dbfs": 127.25,
    "room_tone_detect_level_dbfs": 128.25,
    "voice_activated": true,
    "floored_fraction": 129.25,
    "reduction_headroom_db": 130.25
  },
  "regions": {
    "room_tone": {
      "elected": {
        "start_s": 131.25,
        "duration_s": 132.25,
        "measured_floor_dbfs": 133.25,
        "peak_level_dbfs": 134.25,
        "crest_factor_db": 135.25,
        "entropy": 136.25,
        "extraction_warning": "short region",
        "spectral_mean": 137.25,
        "spectral_variance": 138.25,
        "spectral_centroid_hz": 139.25,
        "spectral_spread_hz": 140.25,
        "spectral_skewness": 141.25,
        "spectral_kurtosis": 142.25,
        "spectral_entropy": 143.25,
        "spectral_flatness": 144.25,
        "spectral_crest": 145.25,
        "spectral_flux": 146.25,
        "spectral_slope": 147.25,
        "spectral_decrease": 148.25,
        "spectral_rolloff_hz": 149.25,
        "band_noise_dbfs": [
          150.25,
          151.25
        ],
        "band_noise_measured": true
      },
      "samples": {
        "input": {
          "rms_level_dbfs": 152.25,
          "peak_level_dbfs": 153.25,
          "crest_factor_db": 154.25,
          "spectral": {
            "mean": 155.25,
            "variance": 156.25,
            "centroid_hz": 157.25,
            "spread_hz": 158.25,
            "skewness": 159.25,
            "kurtosis": 160.25,
            "entropy": 161.25,
            "flatness": 162.25,
            "crest": 163.25,
            "flux": 164.25,
            "slope": 165.25,
            "decrease": 166.25,
            "rolloff_hz": 167.25
          },
          "momentary_lufs": 168.25,
          "short_term_lufs": 169.25,
          "true_peak_dbtp": 170.25,
          "sample_peak_dbfs": 171.25
        },
        "filtered": {
          "rms_level_dbfs": 172.25,
          "peak_level_dbfs": 173.25,
          "crest_factor_db": 174.25,
          "spectral": {
            "mean": 175.25,
            "variance": 176.25,
            "centroid_hz": 177.25,
            "spread_hz": 178.25,
            "skewness": 179.25,
            "kurtosis": 180.25,
            "entropy": 181.25,
            "flatness": 182.25,
            "crest": 183.25,
            "flux": 184.25,
            "slope": 185.25,
            "decrease": 186.25,
            "rolloff_hz": 187.25
          },
          "momentary_lufs": 188.25,
          "short_term_lufs": 189.25,
          "true_peak_dbtp": 190.25,
          "sample_peak_dbfs": 191.25
        },
        "final": {
          "rms_level_dbfs": 192.25,
          "peak_level_dbfs": 193.25,
          "crest_factor_db": 194.25,
          "spectral": {
            "mean": 195.25,
            "variance": 196.25,
            "centroid_hz": 197.25,
            "spread_hz": 198.25,
            "skewness": 199.25,
            "kurtosis": 200.25,
            "entropy": 201.25,
            "flatness": 202.25,
            "crest": 203.25,
            "flux": 204.25,
            "slope": 205.25,
            "decrease": 206.25,
            "rolloff_hz": 207.25
          },
          "momentary_lufs": 208.25,
          "short_term_lufs": 209.25,
          "true_peak_dbtp": 210.25,
          "sample_peak_dbfs": 211.25
        }
      }
    },
    "speech": {
      "elected": {
        "region": {
          "start_s": 212.25,
          "end_s": 213.25,
          "duration_s": 214.25
        },
        "rms_level_dbfs": 215.25,
        "peak_level_dbfs": 216.25,
        "crest_factor_db": 217.25,
        "spectral": {
          "mean": 218.25,
          "variance": 219.25,
          "centroid_hz": 220.25,
          "spread_hz": 221.25,
          "skewness": 222.25,
          "kurtosis": 223.25,
          "entropy": 224.25,
          "flatness": 225.25,
          "crest": 226.25,
          "flux": 227.25,
          "slope": 228.25,
          "decrease": 229.25,
          "rolloff_hz": 230.25
        },
        "momentary_lufs": 231.25,
        "short_term_lufs": 232.25,
        "true_peak_dbtp": 233.25,
        "sample_peak_dbfs": 234.25,
        "voicing_density": 235.25,
        "speech_band_body_rms_dbfs": 236.25,
        "speech_band_sib_rms_dbfs": 237.25,
        "speech_bands_measured": true,
        "score": 238.25,
        "original_start_s": 239.25,
        "original_duration_s": 240.25,
        "was_refined": true
      },
      "candidates_summary": {
        "evaluated_count": 7,
        "elected_score": 241.25
      },
      "samples": {
        "input": {
          "rms_level_dbfs": 242.25,
          "peak_level_dbfs": 243.25,
          "crest_factor_db": 244.25,
          "spectral": {
            "mean": 245.25,
            "variance": 246.25,
            "centroid_hz": 247.25,
            "spread_hz": 248.25,
            "skewness": 249.25,
            "kurtosis": 250.25,
            "entropy": 251.25,
            "flatness": 252.25,
            "crest": 253.25,
            "flux": 254.25,
            "slope": 255.25,
            "decrease": 256.25,
            "rolloff_hz": 257.25
          },
          "momentary_lufs": 258.25,
          "short_term_lufs": 259.25,
          "true_peak_dbtp": 260.25,
          "sample_peak_dbfs": 261.25
        },
        "filtered": {
          "rms_level_dbfs": 262.25,
          "peak_level_dbfs": 263.25,
          "crest_factor_db": 264.25,
          "spectral": {
            "mean": 265.25,
            "variance": 266.25,
            "centroid_hz": 267.25,
            "spread_hz": 268.25,
            "skewness": 269.25,
            "kurtosis": 270.25,
            "entropy": 271.25,
            "flatness": 272.25,
            "crest": 273.25,
            "flux": 274.25,
            "slope": 275.25,
            "decrease": 276.25,
            "rolloff_hz": 277.25
          },
          "momentary_lufs": 278.25,
          "short_term_lufs": 279.25,
          "true_peak_dbtp": 280.25,
          "sample_peak_dbfs": 281.25
        },
        "final": {
          "rms_level_dbfs": 282.25,
          "peak_level_dbfs": 283.25,
          "crest_factor_db": 284.25,
          "spectral": {
            "mean": 285.25,
            "variance": 286.25,
            "centroid_hz": 287.25,
            "spread_hz": 288.25,
            "skewness": 289.25,
            "kurtosis": 290.25,
            "entropy": 291.25,
            "flatness": 292.25,
            "crest": 293.25,
            "flux": 294.25,
            "slope": 295.25,
            "decrease": 296.25,
            "rolloff_hz": 297.25
          },
          "momentary_lufs": 298.25,
          "short_term_lufs": 299.25,
          "true_peak_dbtp": 300.25,
          "sample_peak_dbfs": 301.25
        }
      }
    },
    "gate_statistics": {
      "voiced_low_percentile_dbfs": 302.25,
      "noise_high_percentile_dbfs": 303.25,
      "gate_separation_db": 304.25
    }
  },
  "filters": {
    "rumble_highpass": {
      "enabled": true,
      "frequency_hz": 305.25,
      "poles_count": 2,
      "width": 306.25,
      "mix": 307.25,
      "transform": "tdii"
    },
    "bandlimit_lowpass": {
      "enabled": false,
      "frequency_hz": 308.25,
      "poles_count": 1,
      "width": 309.25,
      "mix": 310.25,
      "transform": "zdf"
    },
    "noise_reduction": {
      "enabled": true,
      "strength": 311.25,
      "patch_s": 312.25,
      "research_s": 313.25,
      "smooth": 314.25,
      "afftdn_enabled": false,
      "afftdn_noise_reduction_db": 315.25,
      "afftdn_noise_type": "w",
      "afftdn_track_noise": true,
      "afftdn_noise_floor_db": 316.25,
      "afftdn_band_noise": "-70|-68"
    },
    "speech_gate": {
      "enabled": true,
      "threshold_db": 317.25,
      "ratio": 318.25,
      "attack_ms": 319.25,
      "release_ms": 320.25,
      "range_db": 321.25,
      "knee": 322.25,
      "makeup": 323.25,
      "detection": "peak"
    },
    "levelling_compressor": {
      "enabled": false,
      "threshold_db": 324.25,
      "ratio": 325.25,
      "attack_ms": 326.25,
      "release_ms": 327.25,
      "makeup_db": 328.25,
      "knee": 329.25,
      "mix": 330.25
    },
    "deesser": {
      "enabled": true,
      "intensity": 331.25,
      "amount": 332.25,
      "frequency": 333.25
    },
    "diagnostics": {
      "dynamic_range_db": 334.25,
      "bandlimit_lowpass_reason": "r1",
      "quiet_speech_estimate_dbfs": 335.25,
      "separation_db": 336.25,
      "speech_headroom_db": 337.25,
      "threshold_unclamped_db": 338.25,
      "clamp_reason": "r2",
      "speech_gate_depth_db": 339.25,
      "narrow_gap": true,
      "afftdn_enabled": false,
      "afftdn_noise_floor_db": 340.25,
      "afftdn_disable_reason": "r3",
      "afftdn_noise_type": "v"
    }
  },
  "normalisation": {
    "input_lufs": 341.25,
    "input_dbtp": 342.25,
    "output_lufs": 343.25,
    "output_dbtp": 344.25,
    "gain_applied_db": 345.25,
    "within_target": true,
    "skipped": false,
    "loudnorm_measured": {
      "input_integrated_lufs": 346.25,
      "input_true_peak_dbtp": 347.25,
      "input_lra_lu": 348.25,
      "input_thresh_lufs": 349.25,
      "output_integrated_lufs": 350.25,
      "output_true_peak_dbtp": 351.25,
      "output_lra_lu": 352.25,
      "output_thresh_lufs": 353.25,
      "target_offset_db": 354.25,
      "normalization_type": "linear"
    },
    "requested_target_lufs": 355.25,
    "effective_target_lufs": 356.25,
    "linear_mode_forced": true,
    "actual_norm_dynamic": false,
    "limiter_enabled": true,
    "ceiling_dbtp": 357.25,
    "gain_db": 358.25,
    "filtered_dbtp": 359.25,
    "pre_gain_db": 360.25,
    "limiter_clamped": true,
    "pass3_filter_prefix": "alimiter=limit=0.5,",
    "region_measurement_s": 361.25
  },
  "interval_summary": {
    "count": 40,
    "rms_distribution": {
      "min_dbfs": 362.25,
      "p10_dbfs": 363.25,
      "p25_dbfs": 364.25,
      "p50_dbfs": 365.25,
      "p75_dbfs": 366.25,
      "p90_dbfs": 367.25,
      "max_dbfs": 368.25
    },
    "largest_gap_db": 369.25
  },
  "spectrograms": [
    {
      "kind": "whole",
      "stage": "before",
      "path": "episode.spectrogram-whole-before.png"
    },
    {
      "kind": "speech",
      "stage": "after",
      "path": "episode.spectrogram-speech-after.png"
    }
  ]
})";

// Reports a failed marshal without ending the test and hands back an empty string. A check that
// some key is absent would pass on that string, so the expectation here is what makes the failure
// visible. The streamed message is evaluated only when the check fails.
std::string marshal(const RunRecord& rec) {
  std::expected<std::string, Error> doc = MarshalRunRecord(&rec);
  EXPECT_TRUE(doc) << testutil::ErrorOf(doc).Message();
  return doc.value_or("");
}

// The record of an analysis run without measurements, with fixed provenance.
RunRecord minimalRecord(const std::string& inputPath) {
  // With a null measurements pointer the stages stay empty and the run numbers are 0. The path is
  // reduced to its file name: "/in/talk.wav" appears as "talk.wav".
  RunRecord rec = NewAnalysisRunRecord(inputPath, nullptr);
  // Version, executable and time are overwritten with constants so that the whole text can be
  // compared with a literal.
  rec.Run.Version = "v1";
  rec.Run.Executable = "/opt/bin/murmel-tone";
  rec.Run.ProcessedAt = "2024-03-05T06:07:08Z";
  return rec;
}

// The object that follows the first occurrence of key, up to its closing
// bracket at the same indentation.
std::string objectAfter(const std::string& doc, std::string_view key) {
  // The quotes and the opening bracket are part of the search. "speech" therefore matches neither
  // the key speech_gate nor the text value "speech" in the spectrogram list, and a key whose value
  // is null gives an empty result.
  const size_t at = doc.find("\"" + std::string(key) + "\": {");
  if (at == std::string::npos) {
    return "";
  }
  // If no newline comes before the key, rfind returns npos, and adding one wraps round to 0, the
  // start of the text.
  const size_t lineStart = doc.rfind('\n', at) + 1;
  // A key indented by four spaces gives a newline, four spaces and a bracket. Objects nested
  // inside close further to the right, with a space where this text has the bracket, so they do
  // not match.
  const std::string closing = "\n" + std::string(at - lineStart, ' ') + "}";
  const size_t open = doc.find('{', at);
  // The first match closes the object as long as its members stand on lines of their own. An empty
  // object written as {} has no such closing line, so this helper is meant for objects with
  // content.
  const size_t end = doc.find(closing, open);
  // The result runs from the opening to the closing bracket, both included, without a comma that
  // may follow.
  return end == std::string::npos ? "" : doc.substr(open, end + closing.size() - open);
}

TEST(RunRecordJsonTest, FullDocumentHasEveryKeyInOrder) {
  const RunRecord rec = fullRecord();
  // Compares the whole text, so a renamed key, a new field or a change of spacing in the writer
  // has to be matched by an edit of the literal.
  EXPECT_EQ(marshal(rec), kFullDocument);
  // Parses the literal itself. The comparison above would also hold if writer and literal shared
  // the same malformed text.
  ASSERT_TRUE(ParseJsonAsFloats(kFullDocument));
}

// Shows what remains when nothing was measured: the run numbers are written as 0, the three stage
// blocks stay with empty stages and the loudness target is still given, while output_file and the
// optional blocks are gone.
TEST(RunRecordJsonTest, RecordWithoutMeasurementsIsTheMinimalDocument) {
  EXPECT_EQ(marshal(minimalRecord("/in/talk.wav")), R"({
  "schema_version": 1,
  "run": {
    "input_file": "talk.wav",
    "version": "v1",
    "executable": "/opt/bin/murmel-tone",
    "processed_at": "2024-03-05T06:07:08Z",
    "duration_s": 0,
    "sample_rate_hz": 0,
    "channels": 0
  },
  "loudness": {
    "target_i_lufs": -16,
    "stages": {}
  },
  "dynamics": {
    "stages": {}
  },
  "spectral": {
    "stages": {}
  }
})");
}

// A null pointer is a valid input that gives the JSON value null. An error would become the empty
// string here and fail the comparison.
TEST(RunRecordJsonTest, NullRecordIsNull) { EXPECT_EQ(MarshalRunRecord(nullptr).value_or(""), "null"); }

// JSON has no notation for NaN or infinity, so such numbers have to become null for the document
// to parse. The full record is the starting point because the optional blocks must exist before
// their fields can be overwritten.
TEST(RunRecordJsonTest, NonFiniteNumbersAreNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RunRecord rec = fullRecord();
  rec.Run.DurationS = nan;
  rec.Loudness.Stages.Input->InputI = inf;
  rec.Dynamics.Stages.Final->NumberOfSamples = -inf;
  // Reaches through the wrapper into the profile that fullRecord stored. Only the bad element may
  // turn into null: the array keeps its length and its -60.
  rec.Regions->RoomTone.Elected->src->BandNoise = {nan, -60};
  rec.Regions->Speech.Elected->src->VoicingDensity = nan;  // NaN is not zero: written
  rec.IntervalSummary->LargestGapDB = nan;

  const std::string doc = marshal(rec);
  // Regions have duration_s keys as well. Including the next key ties the match to the run block
  // and also shows that no stated duration slips in between.
  EXPECT_NE(doc.find("\"duration_s\": null,\n    \"sample_rate_hz\""), std::string::npos);
  EXPECT_NE(doc.find("\"integrated_lufs\": null"), std::string::npos);
  EXPECT_NE(doc.find("\"number_of_samples\": null"), std::string::npos);
  EXPECT_NE(doc.find("\"band_noise_dbfs\": [\n          null,\n          -60\n        ]"), std::string::npos);
  EXPECT_NE(doc.find("\"voicing_density\": null"), std::string::npos);
  EXPECT_NE(doc.find("\"largest_gap_db\": null"), std::string::npos);
  // These two searches cover the whole text, keys and strings included. A key or fixture text
  // containing "nan" or "inf", such as "info", would fail them without any bad number.
  EXPECT_EQ(doc.find("nan"), std::string::npos);
  EXPECT_EQ(doc.find("inf"), std::string::npos);
  const auto parsed = ParseJsonAsFloats(doc);
  EXPECT_TRUE(parsed) << parsed.error().Message();
}

TEST(RunRecordJsonTest, TextsAreEscapedForEmbedding) {
  const RunRecord rec = minimalRecord("/in/Q&A <part 1>\u2028\"x\".wav");
  EXPECT_NE(marshal(rec).find(R"("input_file": "Q\u0026A \u003cpart 1\u003e\u2028\"x\".wav",)"), std::string::npos);
}

// Separates the keys that are written even at zero from those that disappear. Default profiles put
// each field in its unset state.
TEST(RunRecordJsonTest, EmptyProfilesLeaveOutTheirOptionalKeys) {
  RunRecord rec = minimalRecord("a.wav");
  RegionsBlock regions;
  regions.RoomTone.Elected = noiseProfileRecord(NoiseProfile{});
  regions.Speech.Elected = speechProfileRecord(SpeechCandidateMetrics{});
  // A summary without a score keeps evaluated_count and leaves out elected_score, instead of
  // writing null or 0.
  regions.Speech.CandidatesSummary = CandidatesSummary{3, std::nullopt};
  rec.Regions = regions;
  const std::string doc = marshal(rec);

  // The indentation is that of the spectral object inside the elected speech profile, with the
  // closing bracket at eight spaces. The text fits at that depth only.
  const std::string zeroSpectral = R"({
          "mean": 0,
          "variance": 0,
          "centroid_hz": 0,
          "spread_hz": 0,
          "skewness": 0,
          "kurtosis": 0,
          "entropy": 0,
          "flatness": 0,
          "crest": 0,
          "flux": 0,
          "slope": 0,
          "decrease": 0,
          "rolloff_hz": 0
        })";
  // Comparing the whole object proves absence as well as presence: the voicing, band and
  // refinement keys of the full document are missing, while score stays as 0.
  EXPECT_EQ(objectAfter(doc, "speech"), R"({
      "elected": {
        "region": {
          "start_s": 0,
          "end_s": 0,
          "duration_s": 0
        },
        "rms_level_dbfs": 0,
        "peak_level_dbfs": 0,
        "crest_factor_db": 0,
        "spectral": )" + zeroSpectral + R"(,
        "momentary_lufs": 0,
        "short_term_lufs": 0,
        "true_peak_dbtp": 0,
        "sample_peak_dbfs": 0,
        "score": 0
      },
      "candidates_summary": {
        "evaluated_count": 3
      },
      "samples": {}
    })");
  // The room tone profile writes its spectral values flat with a prefix, not as a nested object.
  // The rolloff being followed directly by the closing bracket shows that the band keys are left
  // out.
  const std::string room = objectAfter(doc, "room_tone");
  EXPECT_NE(room.find("\"spectral_rolloff_hz\": 0\n      },\n      \"samples\": {}"), std::string::npos) << room;
  // The search is limited to the room tone object because candidates_summary does occur in the
  // speech part of this document.
  for (const char* key : {"extraction_warning", "band_noise_dbfs", "band_noise_measured", "candidates_summary"}) {
    EXPECT_EQ(room.find(key), std::string::npos) << key;
  }
  // No gate statistics in this hand-made block, and no spectrogram list.
  EXPECT_EQ(doc.find("gate_statistics"), std::string::npos);
  // A record whose list of spectrograms is empty has no key for it at all, not an empty array.
  EXPECT_EQ(doc.find("spectrograms"), std::string::npos);
}

// A wrapper made without an argument is present but holds nothing, and it is written as null. An
// Elected that was never assigned behaves differently: its key is missing, as the next test
// expects.
TEST(RunRecordJsonTest, EmptyWrappersWriteNull) {
  RunRecord rec = minimalRecord("a.wav");
  rec.Regions = RegionsBlock{};
  rec.Regions->RoomTone.Elected = noiseProfileRecord();
  rec.Normalisation = normalisationRecord();
  const std::string doc = marshal(rec);
  EXPECT_NE(doc.find("\"room_tone\": {\n      \"elected\": null,\n      \"samples\": {}\n    },"), std::string::npos)
      << doc;
  // No block follows the normalisation here, so the null has to be the last value before the
  // closing bracket of the document.
  EXPECT_NE(doc.find("\"normalisation\": null\n}"), std::string::npos) << doc;
}

TEST(RunRecordJsonTest, AMissingRoomToneCarriesItsReason) {
  RunRecord rec = minimalRecord("a.wav");
  rec.Regions = RegionsBlock{};
  rec.Regions->RoomTone.NotElectedReason = "no pause";
  const std::string doc = marshal(rec);
  // The reason comes directly after the opening bracket, so the match also shows that no "elected"
  // key was written, not even as null.
  EXPECT_NE(doc.find("\"room_tone\": {\n      \"not_elected_reason\": \"no pause\",\n      \"samples\": {}\n    },"),
            std::string::npos)
      << doc;
  // The same record is marshalled again with the reason cleared, which must remove the key and not
  // leave an empty text.
  rec.Regions->RoomTone.NotElectedReason.clear();
  EXPECT_EQ(marshal(rec).find("not_elected_reason"), std::string::npos);
}

TEST(RunRecordJsonTest, SpansAreWrittenInSeconds) {
  RunRecord rec = minimalRecord("a.wav");
  SpeechCandidateMetrics speech;
  speech.Region.Start = Nanoseconds(1'500'000'000);
  // One nanosecond above 61 seconds checks that the division into seconds keeps its last digit:
  // 61.000000001. The one-nanosecond duration below has to appear as 0.000000001, without an
  // exponent.
  speech.Region.End = Nanoseconds(61'000'000'001);
  speech.Region.Duration = Nanoseconds(1);
  // Negative but not zero, so it is written, as -0.25. The original duration stays zero and is
  // left out, which is why the closing bracket follows at once in the expected text.
  speech.OriginalStart = Nanoseconds(-250'000'000);
  rec.Regions = RegionsBlock{};
  rec.Regions->Speech.Elected = speechProfileRecord(speech);
  NormalisationResult norm;
  // Milliseconds convert to the finer unit without loss, so 250 ms reaches the document as 0.25.
  norm.RegionMeasurementTime = std::chrono::milliseconds(250);
  rec.Normalisation = normalisationRecord(norm);
  const std::string doc = marshal(rec);
  EXPECT_NE(doc.find(R"("start_s": 1.5,
          "end_s": 61.000000001,
          "duration_s": 0.000000001)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"score\": 0,\n        \"original_start_s\": -0.25\n      },"), std::string::npos) << doc;
  // The closing bracket in the search shows that this is the last key of the normalisation block.
  EXPECT_NE(doc.find("\"region_measurement_s\": 0.25\n  }"), std::string::npos) << doc;
}

TEST(RunRecordJsonTest, LoudnormMeasuredForms) {
  LoudnormStats stats;
  stats.InputI = "-20.5";
  // The statistics are texts. This one cannot be read as a number, so its key is left out and does
  // not turn into 0 or an error; the expected text goes straight from the input loudness to the
  // output loudness.
  stats.InputTP = "oops";
  stats.OutputI = "-16.25";
  stats.TargetOffset = "0.1";
  stats.NormalizationType = "linear";
  LoudnormMeasured partial;
  partial.OutputTP = LoudnormValue{-1.5, true};
  // The number is 7, but the flag says it is not there, and the flag decides: no key is written.
  partial.InputLRA = LoudnormValue{7, false};
  // Flagged as present, yet expected nowhere in the document, because this field has no key.
  partial.TargetDeviation = LoudnormValue{3, true};

  // Statistics and parsed values can each be missing, which gives four forms. With both, the
  // parsed values replace the statistics entirely and are not merged with them. With neither, the
  // value is null, whereas a parsed result without any values gives {}. The wanted texts include
  // the closing bracket, so an extra key would fail them.
  const struct {
    const char* name;
    std::optional<LoudnormStats> stats;
    std::optional<LoudnormMeasured> parsed;
    std::string want;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "\"loudnorm_measured\": null,\n"},
      {"statistics only", stats, std::nullopt,
       R"("loudnorm_measured": {
      "input_integrated_lufs": -20.5,
      "output_integrated_lufs": -16.25,
      "target_offset_db": 0.1,
      "normalization_type": "linear"
    },
)"},
      {"parsed values win", stats, partial,
       R"("loudnorm_measured": {
      "output_true_peak_dbtp": -1.5
    },
)"},
      {"nothing parsed", std::nullopt, LoudnormMeasured{}, "\"loudnorm_measured\": {},\n"},
  };
  for (const auto& c : cases) {
    RunRecord rec = minimalRecord("a.wav");
    NormalisationResult norm;
    norm.EffectiveTargetI = -16;
    norm.LoudnormStats = c.stats;
    norm.LoudnormParsed = c.parsed;
    rec.Normalisation = normalisationRecord(norm);
    const std::string doc = marshal(rec);
    EXPECT_NE(doc.find(c.want), std::string::npos) << c.name << "\n" << doc;
  }
}

// Joins the two steps that are mostly tested apart: NewRunRecord builds the record from a
// processing result, and the writer turns it into text. Conversions made while building, such as
// linear to decibel, show up here.
TEST(RunRecordJsonTest, BuiltRecordsThroughTheWriter) {
  ProcessingResult result;
  result.InputPath = "/in/talk.wav";
  result.OutputPath = "/out/talk-LUFS-16-processed.flac";
  auto measurements = std::make_shared<AudioMeasurements>();
  // Ten levels one decibel apart and one far below them. The low one still counts as an interval
  // but must stay out of the distribution; otherwise the minimum would be -120 and the largest gap
  // 70.
  for (double rms : {-50, -49, -48, -47, -46, -45, -44, -43, -42, -41, -120}) {
    IntervalSample s;
    s.RMSLevel = rms;
    measurements->Regions.IntervalSamples.push_back(s);
  }
  result.Measurements = measurements;
  auto config = std::make_shared<EffectiveFilterConfig>(defaultFilterConfigDefaults());
  // A linear amplitude in the config, written in decibels: 20 * log10(0.01) = -40.
  config->SpeechGate.Threshold = 0.01;
  // Zero has no logarithm. The document must hold 0 for it, not the null that an infinite value
  // would give.
  config->SpeechGate.Range = 0;
  result.Config = config;
  // A default value is enough to create the filtered stage. No final measurements are set, so the
  // word "final" must not occur as a key anywhere.
  result.FilteredMeasurements = OutputMeasurements{};
  NormalisationResult skipped;
  skipped.Skipped = true;
  result.NormResult = skipped;

  const std::string doc = marshal(NewRunRecord(result));
  EXPECT_NE(doc.find(R"("speech_gate": {
      "enabled": true,
      "threshold_db": -40,)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"range_db\": 0,"), std::string::npos);
  // The count is 11 with the low interval, and the distribution rests on the other ten. Sorted
  // from -50 to -41, the percentiles are the entries at index 10 * p, rounded down: p10 is index
  // 1, -49; p25 is index 2, -48; p50 is index 5, -45; p90 is index 9, -41, the same as the
  // maximum.
  EXPECT_NE(doc.find(R"("interval_summary": {
    "count": 11,
    "rms_distribution": {
      "min_dbfs": -50,
      "p10_dbfs": -49,
      "p25_dbfs": -48,
      "p50_dbfs": -45,
      "p75_dbfs": -43,
      "p90_dbfs": -41,
      "max_dbfs": -41
    },
    "largest_gap_db": 1
  }
})"),
            std::string::npos)
      << doc;
  // A skipped normalisation still has its block, but there was no loudnorm pass to report, so the
  // measured values are null.
  EXPECT_NE(doc.find("\"skipped\": true,\n    \"loudnorm_measured\": null,"), std::string::npos);
  EXPECT_EQ(doc.find("\"final\""), std::string::npos);
  EXPECT_NE(doc.find("\"filtered\""), std::string::npos);
  // Both paths lose their directories, and the output file comes right after the input file.
  EXPECT_NE(doc.find("\"input_file\": \"talk.wav\",\n    \"output_file\": \"talk-LUFS-16-processed.flac\","),
            std::string::npos);
  // The gate statistics come with every built regions block.
  EXPECT_NE(doc.find("\"gate_statistics\": {"), std::string::npos);
}

TEST(RunRecordJsonTest, MissingAudioAndADifferentStatedDurationJoinTheRunBlock) {
  AudioMeasurements measurements;
  measurements.Duration = 20;
  // The last three numbers are the decoded seconds, the missing seconds and the position of the
  // first gap. Here 13.95 decoded and 6.05 missing add up to the stated 20.
  measurements.Audio = DecodedAudio{615000, 13.95, 6.05, 13.95};
  ProcessingResult damaged;
  damaged.OutputPath = "/out/talk-LUFS-16-processed.flac";
  damaged.Measurements = std::make_shared<AudioMeasurements>(measurements);
  // Sample rate, channels, stated seconds and skipped packets, followed by what was decoded.
  damaged.InputMetadata = InputMetadata{44100, 1, 20, 1, DecodedAudio{615000, 13.95, 6.05, 13.95}};
  // Differs slightly from the decoded 13.95 so that the expected duration_s of 14 shows which of
  // the two a processing run reports.
  damaged.PublishedDurationSecs = 14;
  // A copy, so it still carries the measurements with 6.05 seconds missing. The expected 0.05
  // therefore has to come from the input metadata.
  ProcessingResult gapped = damaged;  // gaps kept as silence: as long as stated
  gapped.InputMetadata.Audio = DecodedAudio{880000, 20, 0.05, 3.5};
  // 0.05 seconds longer than stated. A difference this small must not bring in stated_duration_s,
  // unlike 14 against 20 in the first case.
  gapped.PublishedDurationSecs = 20.05;
  ProcessingResult clean = damaged;
  // The measurements of the damaged run are kept here too, so the missing gap keys show that the
  // metadata alone decides for a processing run.
  clean.InputMetadata.SkippedPackets = 0;
  clean.InputMetadata.Audio = DecodedAudio{882000, 20, 0, 0};
  clean.PublishedDurationSecs = 20.05;

  // Fragments in want span neighbouring keys and so check their order. An analysis has no
  // published file, so that case falls back on the decoded 13.95 for the duration and on the
  // measurements for the stated 20.
  const struct {
    const char* name;
    RunRecord rec;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"cut short",
       NewRunRecord(damaged),
       {"\"duration_s\": 14,\n    \"stated_duration_s\": 20,\n    \"sample_rate_hz\": 44100,",
        "\"skipped_packets_count\": 1,\n    \"missing_audio_s\": 6.05,\n    \"first_gap_s\": 13.95\n  },"},
       {}},
      {"gaps kept as silence",
       NewRunRecord(gapped),
       {"\"duration_s\": 20.05,\n    \"sample_rate_hz\": 44100,",
        "\"missing_audio_s\": 0.05,\n    \"first_gap_s\": 3.5\n  },"},
       {"stated_duration_s"}},
      {"analysis only",
       NewAnalysisRunRecord("/in/talk.flac", &measurements),
       {"\"duration_s\": 13.95,\n    \"stated_duration_s\": 20,", "\"missing_audio_s\": 6.05,"},
       {}},
      {"clean",
       NewRunRecord(clean),
       {"\"duration_s\": 20.05,"},
       {"stated_duration_s", "missing_audio_s", "first_gap_s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = marshal(c.rec);
    for (const std::string& w : c.want) {
      EXPECT_NE(doc.find(w), std::string::npos) << w << "\n" << doc;
    }
    for (const std::string& key : c.absent) {
      // The quotes limit the search to the exact key, so a longer key that contains the same words
      // does not count.
      EXPECT_EQ(doc.find("\"" + key + "\""), std::string::npos) << key;
    }
    EXPECT_TRUE(ParseJsonAsFloats(doc));
  }
}

TEST(RunRecordJsonTest, SkippedPacketsCloseTheRunBlock) {
  AudioMeasurements measurements;
  // Three here and four in the metadata below: with different counts, the number in the document
  // tells which source was used.
  measurements.SkippedPackets = 3;
  ProcessingResult processed;
  processed.OutputPath = "/out/talk-LUFS-16-processed.flac";
  processed.Measurements = std::make_shared<AudioMeasurements>(measurements);
  // The empty braces leave the decoded audio without figures, so no gap keys follow and the packet
  // count closes the run block. With missing audio, missing_audio_s and first_gap_s come after it.
  processed.InputMetadata = InputMetadata{44100, 1, 20, 4, {}};
  ProcessingResult clean = processed;
  // The measurements still say 3, so a writer that fell back on them would be caught by the third
  // case.
  clean.InputMetadata.SkippedPackets = 0;

  const struct {
    const char* name;
    RunRecord rec;
    std::string tail;  // the end of the run block
  } cases[] = {
      // Analysis only: pass 1's count.
      {"analysis", NewAnalysisRunRecord("/in/talk.mp3", &measurements),
       "\"channels\": 0,\n    \"skipped_packets_count\": 3\n  },"},
      // Processing: the published audio is pass 2's, so pass 2's count.
      {"processing", NewRunRecord(processed), "\"channels\": 1,\n    \"skipped_packets_count\": 4\n  },"},
      // None skipped: the key is left out, as for the other zero counts.
      {"clean", NewRunRecord(clean), "\"channels\": 1\n  },"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = marshal(c.rec);
    // The tail includes the closing bracket of the run block and thus rules out any key after the
    // last one named.
    EXPECT_NE(doc.find(c.tail), std::string::npos) << doc;
    EXPECT_TRUE(ParseJsonAsFloats(doc));
  }
}

TEST(RunRecordJsonTest, WriteRunRecordWritesTheDocumentWithMode0644) {
  testutil::TempDir dir;
  const std::string path = dir.File("talk.json").string();
  {
    // The stream lives in a block of its own so that the file is flushed and closed before the
    // record replaces it.
    std::ofstream old(path);
    old << std::string(100000, 'x');
  }
  const RunRecord rec = fullRecord();
  // The mask belongs to the whole process and strips permission bits from new files. It is cleared
  // so that the mode asked for can be seen, and put back before the assertion, which may leave the
  // test early.
  const mode_t oldMask = ::umask(0);
  const Error err = WriteRunRecord(&rec, path);
  ::umask(oldMask);
  // An Error that converts to true means failure, the opposite of the std::expected returned by
  // MarshalRunRecord.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testutil::ReadFile(path), kFullDocument);  // the longer old content is gone

  // The mode is checked on a path that did not exist before, so permissions of an older file
  // cannot play a part.
  const std::string fresh = dir.File("fresh.json").string();
  const mode_t mask = ::umask(0);
  const Error freshErr = WriteRunRecord(&rec, fresh);
  ::umask(mask);
  ASSERT_FALSE(freshErr) << freshErr.Message();
  // The keyword struct is needed because a function with the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masks off the file type bits, which st_mode also holds, and compares the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An exact list: nothing but the two targets may remain, so a leftover temporary fails the test.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fresh.json", "talk.json"}));
}

// Covers a failure at either end of the write: the temporary cannot be created because its
// directory does not exist, or the rename fails because the target is a directory.
TEST(RunRecordJsonTest, WriteRunRecordFailures) {
  testutil::TempDir dir;
  const RunRecord rec = minimalRecord("a.wav");
  const std::string missing = dir.File("no-such-dir/talk.json").string();
  const std::string directory = dir.Path().string();
  // The record is written through a temporary beside it, then renamed.
  const std::string parent = dir.Path().parent_path().string();
  // The name of the temporary has a part that differs from run to run, so the message is checked
  // by its start and its end. The end holds the system's text for the error.
  const struct {
    std::string path;
    std::string wantPrefix;
    std::string wantSuffix;
  } cases[] = {
      {missing,
       "failed to write run record to " + missing + ": failed to create temporary output next to " + missing +
           ": open " + dir.File("no-such-dir/.artefact-*.tmp.json").string(),
       ": No such file or directory"},
      {directory,
       "failed to write run record to " + directory + ": failed to publish output to " + directory + ": rename " +
           parent + "/.artefact-",
       ".tmp " + directory + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const Error err = WriteRunRecord(&rec, c.path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.wantSuffix)) << err.Message();
    // The failure must also keep its underlying cause, not just mention it in the message.
    EXPECT_TRUE(err.Unwrap());
  }
  // Neither failure may leave anything in the directory, and the missing subdirectory must not
  // have been created along the way.
  EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
}  // namespace murmel::processor
