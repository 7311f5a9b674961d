// Measurement records, the readers of the values FFmpeg's measuring filters
// attach to frames, and the accumulators that gather them per 250 ms
// interval of the input and per stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ffmpeg/functions.h"
#include "processor/samples.h"

namespace murmel::processor {

using Nanoseconds = std::chrono::nanoseconds;

// The 13 values aspectralstats reports.
struct SpectralMetrics {
  double Mean = 0;
  double Variance = 0;
  double Centroid = 0;  // Hz
  double Spread = 0;    // Hz
  double Skewness = 0;
  double Kurtosis = 0;
  double Entropy = 0;
  double Flatness = 0;
  double Crest = 0;
  double Flux = 0;
  double Slope = 0;
  double Decrease = 0;
  double Rolloff = 0;  // Hz
  bool Found = false;  // whether any value was present

  // Adds other's 13 values; Found stays as it is.
  void add(const SpectralMetrics& other);
  // The 13 values divided by count, Found copied.
  SpectralMetrics average(int64_t count) const;

  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Mean", "mean", Mean);
    v.Field("Variance", "variance", Variance);
    v.Field("Centroid", "centroid_hz", Centroid);
    v.Field("Spread", "spread_hz", Spread);
    v.Field("Skewness", "skewness", Skewness);
    v.Field("Kurtosis", "kurtosis", Kurtosis);
    v.Field("Entropy", "entropy", Entropy);
    v.Field("Flatness", "flatness", Flatness);
    v.Field("Crest", "crest", Crest);
    v.Field("Flux", "flux", Flux);
    v.Field("Slope", "slope", Slope);
    v.Field("Decrease", "decrease", Decrease);
    v.Field("Rolloff", "rolloff_hz", Rolloff);
    v.Field("Found", "-", Found);
  }
};

// The flat form of one interval, as the intervals sidecar writes it.
struct intervalSampleJSON {
  int64_t Timestamp = 0;  // ns
  double RMSLevel = 0;
  double PeakLevel = 0;
  double SpectralMean = 0;
  double SpectralVariance = 0;
  double SpectralCentroid = 0;
  double SpectralSpread = 0;
  double SpectralSkewness = 0;
  double SpectralKurtosis = 0;
  double SpectralEntropy = 0;
  double SpectralFlatness = 0;
  double SpectralCrest = 0;
  double SpectralFlux = 0;
  double SpectralSlope = 0;
  double SpectralDecrease = 0;
  double SpectralRolloff = 0;
  double MomentaryLUFS = 0;
  double ShortTermLUFS = 0;
  double TruePeak = 0;
  double SamplePeak = 0;

  template <typename V>
  void jsonFields(V& v) const;
};

// One row of the spectral-metric table that every spectral loop walks.
struct spectralMetricDef {
  std::string_view name;
  std::string_view jsonKey;         // in records ("centroid_hz")
  std::string_view flatKey;         // in the flat interval form ("spectral_centroid")
  const ffmpeg::CStr* metadataKey;  // interned, never released
  double SpectralMetrics::*field;
  double intervalSampleJSON::*flatField;
};

// The 13 rows, in the order of the SpectralMetrics fields.
const std::array<spectralMetricDef, 13>& spectralMetricDefs();

template <typename V>
void intervalSampleJSON::jsonFields(V& v) const {
  v.Field("Timestamp", "timestamp", Timestamp);
  v.Field("RMSLevel", "rms_level", RMSLevel);
  v.Field("PeakLevel", "peak_level", PeakLevel);
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    v.Field(def.name, def.flatKey, this->*def.flatField);
  }
  v.Field("MomentaryLUFS", "momentary_lufs", MomentaryLUFS);
  v.Field("ShortTermLUFS", "short_term_lufs", ShortTermLUFS);
  v.Field("TruePeak", "true_peak", TruePeak);
  v.Field("SamplePeak", "sample_peak", SamplePeak);
}

// One 250 ms interval of the input in pass 1.
struct IntervalSample {
  Nanoseconds Timestamp{0};  // start, from the start of the input
  double RMSLevel = 0;       // dBFS of the decoded samples
  double PeakLevel = 0;      // dBFS of the largest decoded sample
  SpectralMetrics Spectral;  // mean over the interval's filtered frames
  double MomentaryLUFS = 0;  // mean over the filtered frames that carried it
  double ShortTermLUFS = 0;
  double TruePeak = 0;    // dBTP, of the analysed samples of this interval
  double SamplePeak = 0;  // dBFS, likewise

  // The flat form, keys sorted, null for non-finite values.
  std::string MarshalJSON() const;
  // Reads the flat form back. Error: "invalid interval sample: ...".
  Error UnmarshalJSON(std::string_view text);
};

// The last loudness values seen in a stream.
struct LoudnessMetrics {
  double MomentaryLoudness = 0;
  double ShortTermLoudness = 0;
  double SamplePeak = 0;

  // Described through the loudness tables below.
  template <typename V>
  void jsonFields(V& v) const;
};

struct InputLoudnessMetrics : LoudnessMetrics {
  double InputI = 0;
  double InputTP = 0;
  double InputLRA = 0;
  double InputThresh = 0;
  double TargetOffset = 0;

  template <typename V>
  void jsonFields(V& v) const;
};

struct OutputLoudnessMetrics : LoudnessMetrics {
  double OutputI = 0;
  double OutputTP = 0;
  double OutputLRA = 0;
  double OutputThresh = 0;
  double TargetOffset = 0;  // always 0 for outputs

  template <typename V>
  void jsonFields(V& v) const;
};

// One field of a record: its name, its key in the record's documents and
// its member. The run record's writer and reader and the record's
// jsonFields walk a record's tables, so each key is spelt once. An omitted
// field is left out of the documents when empty (false, zero or an empty
// text). The run record gives a span in seconds, under its key with "_s"
// added; the record's own form gives it in nanoseconds.
template <typename Record>
struct recordField {
  using member =
      std::variant<bool Record::*, int64_t Record::*, double Record::*, std::string Record::*, Nanoseconds Record::*>;

  std::string_view name;
  std::string_view jsonKey;
  member field;
  bool omitWhenEmpty = false;
};

// Describes a record's table to a jsonFields visitor.
template <typename Record, size_t N, typename V>
void describeFields(V& v, const Record& record, const std::array<recordField<Record>, N>& fields) {
  for (const recordField<Record>& f : fields) {
    std::visit(
        [&](auto member) {
          if (f.omitWhenEmpty) {
            v.FieldUnlessEmpty(f.name, f.jsonKey, record.*member);
          } else {
            v.Field(f.name, f.jsonKey, record.*member);
          }
        },
        f.field);
  }
}

// The key of a table's field by its name (in a table with an input's and
// an output's member, the input's), for the catalogues that name a record's
// key. Evaluated only while compiling: a name the table lacks does not
// compile.
template <typename Table>
consteval std::string_view fieldKey(const Table& fields, std::string_view name) {
  for (const auto& f : fields) {
    if constexpr (requires { f.inputName; }) {
      if (f.inputName == name) {
        return f.jsonKey;
      }
    } else if (f.name == name) {
      return f.jsonKey;
    }
  }
  throw "no such field";
}

// A stage's loudness values in the documents' key order: those of every
// stream, then the integrated ones, under the same keys for the input and
// for an output.
inline constexpr std::array<recordField<LoudnessMetrics>, 3> kLoudnessFields{{
    {"MomentaryLoudness", "momentary_lufs", &LoudnessMetrics::MomentaryLoudness},
    {"ShortTermLoudness", "short_term_lufs", &LoudnessMetrics::ShortTermLoudness},
    {"SamplePeak", "sample_peak_dbfs", &LoudnessMetrics::SamplePeak},
}};

struct integratedLoudnessField {
  std::string_view jsonKey;
  std::string_view inputName;
  double InputLoudnessMetrics::*input;
  std::string_view outputName;
  double OutputLoudnessMetrics::*output;
};

inline constexpr std::array<integratedLoudnessField, 5> kIntegratedLoudnessFields{{
    {"integrated_lufs", "InputI", &InputLoudnessMetrics::InputI, "OutputI", &OutputLoudnessMetrics::OutputI},
    {"true_peak_dbtp", "InputTP", &InputLoudnessMetrics::InputTP, "OutputTP", &OutputLoudnessMetrics::OutputTP},
    {"lra_lu", "InputLRA", &InputLoudnessMetrics::InputLRA, "OutputLRA", &OutputLoudnessMetrics::OutputLRA},
    {"thresh_lufs", "InputThresh", &InputLoudnessMetrics::InputThresh, "OutputThresh",
     &OutputLoudnessMetrics::OutputThresh},
    {"target_offset_db", "TargetOffset", &InputLoudnessMetrics::TargetOffset, "TargetOffset",
     &OutputLoudnessMetrics::TargetOffset},
}};

template <typename V>
void LoudnessMetrics::jsonFields(V& v) const {
  describeFields(v, *this, kLoudnessFields);
}

template <typename V>
void InputLoudnessMetrics::jsonFields(V& v) const {
  v.Embed(static_cast<const LoudnessMetrics&>(*this));
  for (const auto& f : kIntegratedLoudnessFields) {
    v.Field(f.inputName, f.jsonKey, this->*f.input);
  }
}

template <typename V>
void OutputLoudnessMetrics::jsonFields(V& v) const {
  v.Embed(static_cast<const LoudnessMetrics&>(*this));
  for (const auto& f : kIntegratedLoudnessFields) {
    v.Field(f.outputName, f.jsonKey, this->*f.output);
  }
}

// The astats values of a stream, last value wins.
struct DynamicsMetrics {
  double DynamicRange = 0;
  double RMSLevel = 0;
  double PeakLevel = 0;
  double RMSTrough = 0;
  double RMSPeak = 0;
  double DCOffset = 0;
  double FlatFactor = 0;
  double CrestFactor = 0;  // dB
  double ZeroCrossingsRate = 0;
  double ZeroCrossings = 0;
  double MaxDifference = 0;
  double MinDifference = 0;
  double MeanDifference = 0;
  double RMSDifference = 0;
  double Entropy = 0;
  double MinLevel = 0;  // dBFS
  double MaxLevel = 0;  // dBFS
  double NoiseFloorCount = 0;
  double BitDepth = 0;
  double NumberOfSamples = 0;

  // Described through the dynamics-metric table below.
  template <typename V>
  void jsonFields(V& v) const;
};

// Averaged measurements of one time region.
struct RegionSample {
  double RMSLevel = 0;
  double PeakLevel = 0;
  double CrestFactor = 0;
  SpectralMetrics Spectral;
  double MomentaryLUFS = 0;
  double ShortTermLUFS = 0;
  double TruePeak = 0;
  double SamplePeak = 0;

  // Described through the region-sample tables below.
  template <typename V>
  void jsonFields(V& v) const;
};

// A region sample's numbers before its spectral object ("spectral") and
// after it, in the documents' key order.
inline constexpr std::array<recordField<RegionSample>, 3> kRegionSampleLevelFields{{
    {"RMSLevel", "rms_level_dbfs", &RegionSample::RMSLevel},
    {"PeakLevel", "peak_level_dbfs", &RegionSample::PeakLevel},
    {"CrestFactor", "crest_factor_db", &RegionSample::CrestFactor},
}};
inline constexpr std::array<recordField<RegionSample>, 4> kRegionSampleLoudnessFields{{
    {"MomentaryLUFS", "momentary_lufs", &RegionSample::MomentaryLUFS},
    {"ShortTermLUFS", "short_term_lufs", &RegionSample::ShortTermLUFS},
    {"TruePeak", "true_peak_dbtp", &RegionSample::TruePeak},
    {"SamplePeak", "sample_peak_dbfs", &RegionSample::SamplePeak},
}};

template <typename V>
void RegionSample::jsonFields(V& v) const {
  describeFields(v, *this, kRegionSampleLevelFields);
  v.Field("Spectral", "spectral", Spectral);
  describeFields(v, *this, kRegionSampleLoudnessFields);
}

// One filtered or final output.
struct OutputMeasurements {
  SpectralMetrics Spectral;
  OutputLoudnessMetrics Loudness;
  DynamicsMetrics Dynamics;
  std::optional<RegionSample> RoomToneSample;
  std::optional<RegionSample> SpeechSample;

  template <typename V>
  void jsonFields(V& v) const {
    v.Field("Spectral", "-", Spectral);
    v.Field("Loudness", "loudness", Loudness);
    v.Field("Dynamics", "dynamics", Dynamics);
    v.FieldUnlessEmpty("RoomToneSample", "room_tone_sample", RoomToneSample);
    v.FieldUnlessEmpty("SpeechSample", "speech_sample", SpeechSample);
  }
};

// ---------------------------------------------------------------------------
// Value readers

// The value of an interned key in a frame's metadata, parsed as a number;
// absent when the dictionary, the key or a parseable value is missing.
std::optional<double> getFloatMetadata(ffmpeg::AVDictionary dict, const ffmpeg::CStr& key);

// 20*log10(x); -120 for x <= 0.
double linearRatioToDB(double x);

// dBFS of an astats sample level measured on a scale whose full scale is
// fullScale (1 for float streams, 32768 for 16-bit, 2^31 for 32-bit
// integers); -120 for 0. On float streams a level above 1 is an over and
// reads above 0 dBFS.
double linearSampleToDBFS(double x, double fullScale);

// The full scale of the samples a graph's astats instance measures: 1 for
// float formats, 32768 for 16-bit and 2^31 for 32-bit integers. 1 when the
// graph has no astats or its format is not known.
double astatsFullScale(ffmpeg::AVFilterGraph graph);
// Whether a graph's astats instance measures float or double samples; false
// without astats.
bool astatsMeasuresFloats(ffmpeg::AVFilterGraph graph);

SpectralMetrics extractSpectralMetrics(ffmpeg::AVDictionary dict);

// The loudness values of one filtered frame, each present or not.
struct FrameLoudnessMetrics {
  std::optional<double> momentary;
  std::optional<double> shortTerm;
  std::optional<double> truePeak;     // linear
  std::optional<double> samplePeak;   // linear
  std::optional<double> channelPeak;  // astats Peak_level, dBFS
};

FrameLoudnessMetrics extractFrameLoudnessMetrics(ffmpeg::AVDictionary dict);

// ---------------------------------------------------------------------------
// Peaks of the analysed samples

// Sample and true peak (ITU-R BS.1770: four times oversampled) of a stream
// of frames, frame by frame. The interpolation history runs on across
// frames, so a peak between two frames is found too.
class TruePeakMeter {
 public:
  struct Peaks {
    bool ok = false;      // false when the frame could not be read
    double sample = 0;    // largest absolute sample, linear
    double truePeak = 0;  // largest absolute interpolated value, linear
  };

  Peaks Process(ffmpeg::AVFrame frame);

 private:
  static constexpr size_t kTaps = 12;
  struct History {
    std::array<double, kTaps> x{};
    size_t pos = 0;
  };
  std::vector<History> channels_;
};

// ---------------------------------------------------------------------------
// Accumulators

class SpectralAccumulator {
 public:
  void Add(const SpectralMetrics& m) {
    sum.add(m);
    ++count;
  }
  bool Found() const { return count > 0; }
  SpectralMetrics Average() const;

  SpectralMetrics sum;
  int64_t count = 0;
};

struct baseMetadataAccumulators {
  SpectralAccumulator spectral;
  double astatsDynamicRange = 0;
  double astatsRMSLevel = 0;
  double astatsPeakLevel = 0;
  double astatsRMSTrough = 0;
  double astatsRMSPeak = 0;
  double astatsDCOffset = 0;
  double astatsFlatFactor = 0;
  double astatsCrestFactor = 0;
  double astatsZeroCrossingsRate = 0;
  double astatsZeroCrossings = 0;
  double astatsMaxDifference = 0;
  double astatsMinDifference = 0;
  double astatsMeanDifference = 0;
  double astatsRMSDifference = 0;
  double astatsEntropy = 0;
  double astatsMinLevel = 0;
  double astatsMaxLevel = 0;
  double astatsNoiseFloor = 0;
  double astatsNoiseFloorCount = 0;
  double astatsBitDepth = 0;
  double astatsNumberOfSamples = 0;
  bool astatsFound = false;
  // Full scale of the samples astats measured (see astatsFullScale), by
  // which its sample levels and crest factor are converted; the pass that
  // builds the graph sets it.
  double astatsScale = 1;
  // astats measured float samples (see astatsMeasuresFloats): its bit depth
  // and dynamic range then describe the float format, not the audio, and
  // the dynamics leave them out (NaN).
  bool astatsFloatSamples = false;

  void accumulateSpectral(const SpectralMetrics& m) {
    if (m.Found) {
      spectral.Add(m);
    }
  }
  SpectralMetrics finalizeSpectral() const { return spectral.Average(); }
  // Stores every astats value present in the frame (last value wins);
  // channelPeak, when given, is the Peak_level the caller already read.
  void extractAstatsMetadata(ffmpeg::AVDictionary dict, std::optional<double> channelPeak = std::nullopt);
  // The last astats values seen, as the stream's dynamics (the noise floor
  // has no field there); bit depth and dynamic range NaN on float samples.
  DynamicsMetrics finalizeDynamics() const;
};

// How an astats value becomes its DynamicsMetrics value; levels are on the
// full scale of the samples astats measured (astatsScale).
enum class astatsConversion {
  none,
  ratioToDB,     // linearRatioToDB of the value over the full scale
  sampleToDBFS,  // linearSampleToDBFS on the full scale
};

// One row of the dynamics-metric table that every dynamics loop walks: the
// field, its key in records, the astats value it is read from and the
// accumulator that keeps that value's last reading.
struct dynamicsMetricDef {
  std::string_view name;
  std::string_view jsonKey;         // in records ("dynamic_range_db")
  const ffmpeg::CStr* metadataKey;  // interned, never released
  astatsConversion conversion;
  double DynamicsMetrics::*field;
  double baseMetadataAccumulators::*accumulator;
};

// The 20 rows, in the order of the DynamicsMetrics fields.
const std::array<dynamicsMetricDef, 20>& dynamicsMetricDefs();

template <typename V>
void DynamicsMetrics::jsonFields(V& v) const {
  for (const dynamicsMetricDef& def : dynamicsMetricDefs()) {
    v.Field(def.name, def.jsonKey, this->*def.field);
  }
}

// Pass 1: the whole input.
struct metadataAccumulators : baseMetadataAccumulators {
  double ebur128InputI = 0;
  double ebur128InputM = 0;
  double ebur128InputS = 0;
  double ebur128InputTP = 0;  // dBTP
  double ebur128InputSP = 0;  // dBFS
  double ebur128InputLRA = 0;
  bool ebur128Found = false;
};

// Pass-2 and pass-4 outputs.
struct outputMetadataAccumulators : baseMetadataAccumulators {
  double ebur128OutputI = 0;
  double ebur128OutputM = 0;
  double ebur128OutputS = 0;
  double ebur128OutputTP = 0;
  double ebur128OutputSP = 0;
  double ebur128OutputLRA = 0;
  double ebur128OutputThresh = 0;
  bool ebur128Found = false;
};

// Pass 1, one filtered frame: the whole-stream values.
void extractFrameMetadata(ffmpeg::AVDictionary dict, metadataAccumulators& acc, const SpectralMetrics& spectral,
                          const FrameLoudnessMetrics& loudness);

// An output's filtered frame.
void extractOutputFrameMetadata(ffmpeg::AVDictionary dict, outputMetadataAccumulators& acc);

// The measurements of an output; absent when it carried no astats, no
// integrated loudness and no spectral values.
std::optional<OutputMeasurements> finalizeOutputMeasurements(const outputMetadataAccumulators* acc);

// One filtered frame's values for the open interval.
struct intervalFrameValues {
  SpectralMetrics spectral;
  std::optional<double> momentary;
  std::optional<double> shortTerm;
  TruePeakMeter::Peaks peaks;
};

intervalFrameValues extractIntervalFrameMetrics(const SpectralMetrics& spectral, const FrameLoudnessMetrics& loudness,
                                                const TruePeakMeter::Peaks& peaks);

// Where pass 1's 250 ms intervals begin. Frame start times come from the
// count of decoded samples; the open interval closes at the first decoded
// frame that starts 250 ms or more after it began, and that frame's samples
// still belong to the interval it closes.
class intervalClock {
 public:
  static constexpr Nanoseconds kInterval{250'000'000};

  explicit intervalClock(int64_t sampleRate) : sampleRate_(sampleRate) {}

  struct Tick {
    Nanoseconds frameStart{0};
    bool closes = false;
    Nanoseconds closedStart{0};  // the start of the interval this frame closes
  };

  // Advances over one decoded frame of nbSamples samples.
  Tick Next(int64_t nbSamples);

  Nanoseconds IntervalStart() const { return intervalStart_; }

 private:
  int64_t sampleRate_;
  int64_t decodedSamples_ = 0;
  Nanoseconds intervalStart_{0};
};

// The open interval of pass 1.
class intervalAccumulator {
 public:
  // Adds one decoded frame's samples; a frame that cannot be read adds nothing.
  void addFrameRMSAndPeak(ffmpeg::AVFrame frame);
  // Adds one filtered frame's values.
  void add(const intervalFrameValues& values);
  IntervalSample finalize(Nanoseconds start) const;
  void reset() { *this = intervalAccumulator(); }

  int64_t frameCount = 0;
  double rawSumSquares = 0;
  int64_t rawSampleCount = 0;
  double rawPeakAbs = 0;
  // Per channel: the sum, count and extremes of the decoded values, so that
  // the interval's level is measured about each channel's own mean and a DC
  // offset does not read as signal.
  std::vector<double> rawChannelSum;
  std::vector<int64_t> rawChannelCount;
  std::vector<double> rawChannelMax;
  std::vector<double> rawChannelMin;
  SpectralMetrics spectralSum;
  bool spectralFound = false;
  double momentaryLUFSSum = 0;
  int64_t momentaryCount = 0;
  double shortTermLUFSSum = 0;
  int64_t shortTermCount = 0;
  double truePeakMax = 0;  // linear
  double samplePeakMax = 0;
  bool peaksFound = false;
};

}  // namespace murmel::processor
