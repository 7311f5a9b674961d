/*
 * Turns the metadata FFmpeg's astats, aspectralstats and ebur128 filters attach to frames, and the
 * samples themselves, into measurements of a whole stream and of short intervals. Two static
 * tables tie each metadata key to its fields, and reading, summing, averaging and JSON conversion
 * loop over them through member pointers. Per frame, values are parsed into optionals and then
 * stored in the accumulators, where a missing value leaves the earlier one standing. The finalize
 * functions turn the accumulators into results at the end. For intervals, a clock counts samples
 * to decide when one closes, and an accumulator gathers the frames between.
 */
#include "processor/measurements.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "processor/sanitise.h"

namespace murmel::processor {

namespace {

// The tables and MetadataKeys keep the address of the result, so the interned string has to live
// as long as they do.
const ffmpeg::CStr& key(std::string_view text) { return ffmpeg::GlobalCStr(text); }

// The metadata keys, interned once as the program starts, so that no frame
// pays for it.
struct MetadataKeys {
  // The channel peak is read with the loudness values too; the noise floor
  // has no dynamics field. The other astats keys are in the dynamics table.
  const ffmpeg::CStr& peakLevel = key("lavfi.astats.1.Peak_level");
  const ffmpeg::CStr& noiseFloor = key("lavfi.astats.1.Noise_floor");

  const ffmpeg::CStr& overallRMSLevel = key("lavfi.astats.Overall.RMS_level");
  const ffmpeg::CStr& overallPeakLevel = key("lavfi.astats.Overall.Peak_level");
  const ffmpeg::CStr& overallCrestFactor = key("lavfi.astats.Overall.Crest_factor");

  const ffmpeg::CStr& r128I = key("lavfi.r128.I");
  const ffmpeg::CStr& r128M = key("lavfi.r128.M");
  const ffmpeg::CStr& r128S = key("lavfi.r128.S");
  const ffmpeg::CStr& r128TruePeak = key("lavfi.r128.true_peak");
  const ffmpeg::CStr& r128SamplePeak = key("lavfi.r128.sample_peak");
  const ffmpeg::CStr& r128LRA = key("lavfi.r128.LRA");
  const ffmpeg::CStr& r128TargetThreshold = key("lavfi.r128.target_threshold");
};

// A function-local static is built on first use, so a static initialiser elsewhere can call this
// before this file's own initialisers have run.
const MetadataKeys& keys() {
  static const MetadataKeys k;
  return k;
}

// These two references exist for their initialisers alone, which force both tables to be built at
// load instead of on the first frame.
[[maybe_unused]] const MetadataKeys& internedAtLoad = keys();
[[maybe_unused]] const auto& dynamicsInternedAtLoad = dynamicsMetricDefs();

// Brings a raw astats value to dB where the table asks for it. For 16-bit samples with a peak of
// 16384 and a normalised RMS of 0.25, the crest factor arrives as 65536; divided by 32768 it is 2,
// or 6.02 dB.
double convertAstats(astatsConversion conversion, double value, double fullScale) {
  switch (conversion) {
    case astatsConversion::ratioToDB:
      // On integer samples astats divides the peak in sample units by a
      // normalised RMS, so its crest factor carries the same full scale.
      return linearRatioToDB(value / fullScale);
    case astatsConversion::sampleToDBFS:
      return linearSampleToDBFS(value, fullScale);
    case astatsConversion::none:
      break;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------

void SpectralMetrics::add(const SpectralMetrics& other) {
  // Found is not merged here, so a sum does not tell whether any frame had spectral values;
  // callers keep track of that themselves.
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    this->*def.field += other.*def.field;
  }
}

// count must not be 0, or the fields become NaN or infinite; both callers check first. They also
// set Found on the result, since add leaves it alone in the sum.
SpectralMetrics SpectralMetrics::average(int64_t count) const {
  SpectralMetrics out;
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    out.*def.field = this->*def.field / static_cast<double>(count);
  }
  out.Found = Found;
  return out;
}

const std::array<spectralMetricDef, 13>& spectralMetricDefs() {
  // A new spectral value needs a row here, a larger array size, and a field in both
  // SpectralMetrics and intervalSampleJSON. The loops that add, average, extract and convert then
  // pick it up without a change.
  static const std::array<spectralMetricDef, 13> defs = {{
      {"Mean", "mean", "spectral_mean", &key("lavfi.aspectralstats.1.mean"), &SpectralMetrics::Mean,
       &intervalSampleJSON::SpectralMean},
      {"Variance", "variance", "spectral_variance", &key("lavfi.aspectralstats.1.variance"), &SpectralMetrics::Variance,
       &intervalSampleJSON::SpectralVariance},
      {"Centroid", "centroid_hz", "spectral_centroid", &key("lavfi.aspectralstats.1.centroid"),
       &SpectralMetrics::Centroid, &intervalSampleJSON::SpectralCentroid},
      {"Spread", "spread_hz", "spectral_spread", &key("lavfi.aspectralstats.1.spread"), &SpectralMetrics::Spread,
       &intervalSampleJSON::SpectralSpread},
      {"Skewness", "skewness", "spectral_skewness", &key("lavfi.aspectralstats.1.skewness"), &SpectralMetrics::Skewness,
       &intervalSampleJSON::SpectralSkewness},
      {"Kurtosis", "kurtosis", "spectral_kurtosis", &key("lavfi.aspectralstats.1.kurtosis"), &SpectralMetrics::Kurtosis,
       &intervalSampleJSON::SpectralKurtosis},
      {"Entropy", "entropy", "spectral_entropy", &key("lavfi.aspectralstats.1.entropy"), &SpectralMetrics::Entropy,
       &intervalSampleJSON::SpectralEntropy},
      {"Flatness", "flatness", "spectral_flatness", &key("lavfi.aspectralstats.1.flatness"), &SpectralMetrics::Flatness,
       &intervalSampleJSON::SpectralFlatness},
      {"Crest", "crest", "spectral_crest", &key("lavfi.aspectralstats.1.crest"), &SpectralMetrics::Crest,
       &intervalSampleJSON::SpectralCrest},
      {"Flux", "flux", "spectral_flux", &key("lavfi.aspectralstats.1.flux"), &SpectralMetrics::Flux,
       &intervalSampleJSON::SpectralFlux},
      {"Slope", "slope", "spectral_slope", &key("lavfi.aspectralstats.1.slope"), &SpectralMetrics::Slope,
       &intervalSampleJSON::SpectralSlope},
      {"Decrease", "decrease", "spectral_decrease", &key("lavfi.aspectralstats.1.decrease"), &SpectralMetrics::Decrease,
       &intervalSampleJSON::SpectralDecrease},
      {"Rolloff", "rolloff_hz", "spectral_rolloff", &key("lavfi.aspectralstats.1.rolloff"), &SpectralMetrics::Rolloff,
       &intervalSampleJSON::SpectralRolloff},
  }};
  return defs;
}

// Each row links a metadata key to the accumulator that extractAstatsMetadata fills and to the
// result field finalizeDynamics copies it into. The conversion column is applied when the value is
// stored, so the accumulators already hold the final unit.
const std::array<dynamicsMetricDef, 20>& dynamicsMetricDefs() {
  using D = DynamicsMetrics;
  using A = baseMetadataAccumulators;
  using enum astatsConversion;
  // Minimum and maximum level arrive in sample units and the crest factor as a ratio, so these
  // rows name a conversion; the others are stored as astats reports them.
  static const std::array<dynamicsMetricDef, 20> defs = {{
      {"DynamicRange", "dynamic_range_db", &key("lavfi.astats.1.Dynamic_range"), none, &D::DynamicRange,
       &A::astatsDynamicRange},
      {"RMSLevel", "rms_level_dbfs", &key("lavfi.astats.1.RMS_level"), none, &D::RMSLevel, &A::astatsRMSLevel},
      {"PeakLevel", "peak_level_dbfs", &key("lavfi.astats.1.Peak_level"), none, &D::PeakLevel, &A::astatsPeakLevel},
      {"RMSTrough", "rms_trough_dbfs", &key("lavfi.astats.1.RMS_trough"), none, &D::RMSTrough, &A::astatsRMSTrough},
      {"RMSPeak", "rms_peak_dbfs", &key("lavfi.astats.1.RMS_peak"), none, &D::RMSPeak, &A::astatsRMSPeak},
      {"DCOffset", "dc_offset", &key("lavfi.astats.1.DC_offset"), none, &D::DCOffset, &A::astatsDCOffset},
      {"FlatFactor", "flat_factor", &key("lavfi.astats.1.Flat_factor"), none, &D::FlatFactor, &A::astatsFlatFactor},
      {"CrestFactor", "crest_factor_astats_db", &key("lavfi.astats.1.Crest_factor"), ratioToDB, &D::CrestFactor,
       &A::astatsCrestFactor},
      {"ZeroCrossingsRate", "zero_crossings_rate", &key("lavfi.astats.1.Zero_crossings_rate"), none,
       &D::ZeroCrossingsRate, &A::astatsZeroCrossingsRate},
      {"ZeroCrossings", "zero_crossings_count", &key("lavfi.astats.1.Zero_crossings"), none, &D::ZeroCrossings,
       &A::astatsZeroCrossings},
      {"MaxDifference", "max_difference", &key("lavfi.astats.1.Max_difference"), none, &D::MaxDifference,
       &A::astatsMaxDifference},
      {"MinDifference", "min_difference", &key("lavfi.astats.1.Min_difference"), none, &D::MinDifference,
       &A::astatsMinDifference},
      {"MeanDifference", "mean_difference", &key("lavfi.astats.1.Mean_difference"), none, &D::MeanDifference,
       &A::astatsMeanDifference},
      {"RMSDifference", "rms_difference", &key("lavfi.astats.1.RMS_difference"), none, &D::RMSDifference,
       &A::astatsRMSDifference},
      {"Entropy", "entropy", &key("lavfi.astats.1.Entropy"), none, &D::Entropy, &A::astatsEntropy},
      {"MinLevel", "min_level_dbfs", &key("lavfi.astats.1.Min_level"), sampleToDBFS, &D::MinLevel, &A::astatsMinLevel},
      {"MaxLevel", "max_level_dbfs", &key("lavfi.astats.1.Max_level"), sampleToDBFS, &D::MaxLevel, &A::astatsMaxLevel},
      {"NoiseFloorCount", "noise_floor_count", &key("lavfi.astats.1.Noise_floor_count"), none, &D::NoiseFloorCount,
       &A::astatsNoiseFloorCount},
      {"BitDepth", "bit_depth", &key("lavfi.astats.1.Bit_depth"), none, &D::BitDepth, &A::astatsBitDepth},
      // astats reports the sample count only for the whole stream.
      {"NumberOfSamples", "number_of_samples", &key("lavfi.astats.Overall.Number_of_samples"), none,
       &D::NumberOfSamples, &A::astatsNumberOfSamples},
  }};
  return defs;
}

// ---------------------------------------------------------------------------
// Flat interval form

std::string IntervalSample::MarshalJSON() const {
  // The spectral fields are lifted out of their nested structure into one flat object.
  // Spectral.Found is not copied; UnmarshalJSON infers it from the keys present.
  intervalSampleJSON flat;
  flat.Timestamp = Timestamp.count();
  flat.RMSLevel = RMSLevel;
  flat.PeakLevel = PeakLevel;
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    flat.*def.flatField = Spectral.*def.field;
  }
  flat.MomentaryLUFS = MomentaryLUFS;
  flat.ShortTermLUFS = ShortTermLUFS;
  flat.TruePeak = TruePeak;
  flat.SamplePeak = SamplePeak;
  // JSON has no number for infinity or NaN, so the flat copy passes through sanitiseValue before
  // it is encoded.
  return EncodeCompact(sanitiseValue(flat));
}

// On an error the sample is unchanged, because the text is checked in full before any field is
// written.
Error IntervalSample::UnmarshalJSON(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, which the next
  // check turns into an Error.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::New("invalid interval sample: not a JSON object");
  }
  // A missing or null value leaves the field as it was, as a decoder would.
  auto read = [&j](std::string_view name, double& out) {
    const auto it = j.find(name);
    // Integers count as numbers too, so -23 is read as well as -23.0.
    if (it != j.end() && it->is_number()) {
      out = it->get<double>();
    }
  };
  // Only an integer is taken, as a count of nanoseconds: 250000000 is read, while 2.5e8 parses as
  // a float and leaves Timestamp as it was.
  if (const auto it = j.find("timestamp"); it != j.end() && it->is_number_integer()) {
    Timestamp = Nanoseconds(it->get<int64_t>());
  }
  read("rms_level", RMSLevel);
  read("peak_level", PeakLevel);
  read("momentary_lufs", MomentaryLUFS);
  read("short_term_lufs", ShortTermLUFS);
  read("true_peak", TruePeak);
  read("sample_peak", SamplePeak);
  // Unlike the levels above, the spectral values are reset first, so none survive from an earlier
  // use of the object.
  Spectral = SpectralMetrics();
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    // The presence of the key decides, not its value: a null sets Found while the field keeps its
    // default.
    if (j.contains(def.flatKey)) {
      Spectral.Found = true;  // any one spectral key means the line has them
    }
    read(def.flatKey, Spectral.*def.field);
  }
  return Error();
}

// ---------------------------------------------------------------------------
// Value readers

std::optional<double> getFloatMetadata(ffmpeg::AVDictionary dict, const ffmpeg::CStr& k) {
  // Absent dictionary, key and value all give the same empty result as text that is not a number,
  // so callers need just one check.
  if (!dict) {
    return std::nullopt;
  }
  const ffmpeg::AVDictionaryEntry entry = ffmpeg::AVDictGet(dict, k, ffmpeg::AVDictionaryEntry(), 0);
  if (!entry) {
    return std::nullopt;
  }
  const char* text = entry.Value().RawPtr();
  if (text == nullptr) {
    return std::nullopt;
  }
  const char* begin = text;
  const char* end = text + ::strnlen(text, 256);
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  double value = 0;
  const auto res = std::from_chars(begin, end, value);
  // The number has to fill the whole text: "-23.0 LUFS" is refused, and so is a value out of
  // double's range. "-inf" and "nan" do parse, so a caller can receive values that are not finite.
  if (res.ec != std::errc() || res.ptr != end || begin == end) {
    return std::nullopt;
  }
  return value;
}

double linearRatioToDB(double x) {
  // -120 stands in for the logarithm of zero and is not a lower limit: 0.5 gives -6.02, but 1e-9
  // gives -180. NaN fails this comparison and comes out as NaN.
  if (x <= 0) {
    return -120;
  }
  return 20 * std::log10(x);
}

double linearSampleToDBFS(double x, double fullScale) {
  // Minimum levels are usually negative, so the sign is dropped: -16384 at a full scale of 32768
  // gives -6.02 dB. Only an exact zero maps to -120; one step of a 32-bit sample is about -186.6
  // dB.
  const double a = std::fabs(x);
  if (a == 0) {
    return -120;
  }
  return 20 * std::log10(a / fullScale);
}

namespace {

// The sample format on the input link of a graph's astats instance.
std::optional<ffmpeg::AVSampleFormat> astatsInputFormat(ffmpeg::AVFilterGraph graph) {
  if (!graph) {
    return std::nullopt;
  }
  const auto filters = graph.Filters();
  for (uint64_t i = 0; i < graph.NbFilters(); ++i) {
    const ffmpeg::AVFilterContext ctx = filters.Get(i);
    // This compares the filter's type, not the name of its instance. The first astats with an
    // input decides, even when that input has no link yet.
    if (ctx.Filter().Name().String() != "astats" || ctx.NbInputs() == 0) {
      continue;
    }
    const ffmpeg::AVFilterLink link = ctx.Inputs().Get(0);
    if (!link) {
      return std::nullopt;
    }
    return static_cast<ffmpeg::AVSampleFormat>(link.Format());
  }
  return std::nullopt;
}

}  // namespace

// Gives the sample value that stands for 0 dBFS in astats' raw figures. The link's format is
// settled when the graph is configured, so call this after that; before it, or without an astats,
// the result is 1, the same as for float samples.
double astatsFullScale(ffmpeg::AVFilterGraph graph) {
  switch (astatsInputFormat(graph).value_or(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_NONE)) {
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16P:
      return 32768;
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32P:
      return 2147483648.0;
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S64:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S64P:
      return 9223372036854775808.0;
    default:
      return 1;
  }
}

// An unknown format or a missing astats counts as not float.
bool astatsMeasuresFloats(ffmpeg::AVFilterGraph graph) {
  switch (astatsInputFormat(graph).value_or(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_NONE)) {
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_FLT:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_FLTP:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_DBL:
    case ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_DBLP:
      return true;
    default:
      return false;
  }
}

SpectralMetrics extractSpectralMetrics(ffmpeg::AVDictionary dict) {
  SpectralMetrics m;
  for (const spectralMetricDef& def : spectralMetricDefs()) {
    // One key is enough to set Found; fields whose key is missing keep their defaults.
    if (const auto v = getFloatMetadata(dict, *def.metadataKey)) {
      m.*def.field = *v;
      m.Found = true;
    }
  }
  return m;
}

FrameLoudnessMetrics extractFrameLoudnessMetrics(ffmpeg::AVDictionary dict) {
  const MetadataKeys& k = keys();
  // The values stay optional so that a missing one differs from a measured 0. The r128 peaks are
  // still linear here and are converted when stored, while the channel peak from astats is already
  // in dB.
  return FrameLoudnessMetrics{getFloatMetadata(dict, k.r128M), getFloatMetadata(dict, k.r128S),
                              getFloatMetadata(dict, k.r128TruePeak), getFloatMetadata(dict, k.r128SamplePeak),
                              getFloatMetadata(dict, k.peakLevel)};
}

// ---------------------------------------------------------------------------
// True peak

namespace {

// The four-phase, 48-tap interpolation filter of ITU-R BS.1770-4, Annex 2.
constexpr std::array<std::array<double, 12>, 4> kTruePeakPhases = {{
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
}};

}  // namespace

// Returns the linear peaks of this frame alone, but the filter history lives on between calls.
// Frames must therefore come in stream order, or the interpolation across a frame boundary mixes
// unrelated samples.
TruePeakMeter::Peaks TruePeakMeter::Process(ffmpeg::AVFrame frame) {
  Peaks peaks;
  if (!frame) {
    return peaks;
  }
  const auto channels = static_cast<size_t>(std::max<int64_t>(frame.ChLayout().NbChannels(), 0));
  // A changed channel count clears the history of all channels, since the old samples no longer
  // belong to the same channels.
  if (channels_.size() != channels) {
    channels_.assign(channels, History{});
  }
  peaks.ok = forEachSample(frame, [&](int64_t ch, double v) {
    History& h = channels_[static_cast<size_t>(ch)];
    // The history is a ring written backwards, so reading forward from pos runs from newest to
    // oldest. Adding kTaps before subtracting keeps the index from dropping below zero: with 12
    // taps, 0 is followed by 11.
    h.pos = (h.pos + kTaps - 1) % kTaps;  // newest sample goes in front
    h.x[h.pos] = v;
    peaks.sample = std::max(peaks.sample, std::fabs(v));
    // Each phase estimates the signal at another point between input samples, four values for each
    // sample, which finds peaks that fall between them.
    for (const auto& phase : kTruePeakPhases) {
      double y = 0;
      for (size_t j = 0; j < kTaps; ++j) {
        y += phase[j] * h.x[(h.pos + j) % kTaps];
      }
      peaks.truePeak = std::max(peaks.truePeak, std::fabs(y));
    }
  });
  // No phase passes a sample through unchanged. A lone sample of 1.0 reaches at most 0.972 in the
  // filter's output, so without this line the true peak could lie below the sample peak.
  peaks.truePeak = std::max(peaks.truePeak, peaks.sample);
  return peaks;
}

// ---------------------------------------------------------------------------
// Accumulators

SpectralMetrics SpectralAccumulator::Average() const {
  // No accumulated frames gives an empty result with Found unset, and keeps the division in
  // average away from zero.
  if (count <= 0) {
    return SpectralMetrics();
  }
  SpectralMetrics avg = sum.average(count);
  avg.Found = true;
  return avg;
}

void baseMetadataAccumulators::extractAstatsMetadata(ffmpeg::AVDictionary dict, std::optional<double> channelPeak) {
  for (const dynamicsMetricDef& def : dynamicsMetricDefs()) {
    if (const auto v = getFloatMetadata(dict, *def.metadataKey)) {
      // Each frame replaces the value of the one before, so after the stream the accumulator holds
      // the last one reported. Conversion relies on astatsScale being set before the first frame.
      this->*def.accumulator = convertAstats(def.conversion, *v, astatsScale);
      // A frame that carries the dynamic range carries astats' values.
      if (def.accumulator == &baseMetadataAccumulators::astatsDynamicRange) {
        astatsFound = true;
      }
    }
  }
  // This is the key of the table's peak row, already parsed by extractFrameLoudnessMetrics; when
  // both come from one dictionary, the same number is stored again.
  if (channelPeak) {
    astatsPeakLevel = *channelPeak;
  }
  // The noise floor has its own accumulator outside the table, so finalizeDynamics does not carry
  // it over.
  if (const auto v = getFloatMetadata(dict, keys().noiseFloor)) {
    astatsNoiseFloor = *v;
  }
}

DynamicsMetrics baseMetadataAccumulators::finalizeDynamics() const {
  DynamicsMetrics d;
  for (const dynamicsMetricDef& def : dynamicsMetricDefs()) {
    d.*def.field = this->*def.accumulator;
  }
  if (astatsFloatSamples) {
    // astats counts the bits of float samples scaled to 2^31 or 2^63, and
    // divides by their smallest non-zero magnitude, which filtering leaves
    // near nothing: 60 bits and 300 dB say nothing of the audio.
    d.BitDepth = std::numeric_limits<double>::quiet_NaN();
    d.DynamicRange = std::numeric_limits<double>::quiet_NaN();
  }
  return d;
}

// Takes spectral and loudness values parsed beforehand, so the same ones can also go to
// extractIntervalFrameMetrics without a second lookup.
void extractFrameMetadata(ffmpeg::AVDictionary dict, metadataAccumulators& acc, const SpectralMetrics& spectral,
                          const FrameLoudnessMetrics& loudness) {
  // Without a dictionary the frame is left out entirely, so it does not count in the spectral
  // average either.
  if (!dict) {
    return;
  }
  acc.accumulateSpectral(spectral);
  acc.extractAstatsMetadata(dict, loudness.channelPeak);
  const MetadataKeys& k = keys();
  // Integrated loudness alone marks ebur128 as found; the other loudness values do not.
  if (const auto v = getFloatMetadata(dict, k.r128I)) {
    acc.ebur128InputI = *v;
    acc.ebur128Found = true;
  }
  if (loudness.momentary) {
    acc.ebur128InputM = *loudness.momentary;
  }
  if (loudness.shortTerm) {
    acc.ebur128InputS = *loudness.shortTerm;
  }
  if (loudness.truePeak) {
    // ebur128's peaks are linear amplitudes in the metadata: 0.5 is stored as -6.02 dB.
    acc.ebur128InputTP = linearRatioToDB(*loudness.truePeak);
  }
  if (loudness.samplePeak) {
    acc.ebur128InputSP = linearRatioToDB(*loudness.samplePeak);
  }
  if (const auto v = getFloatMetadata(dict, k.r128LRA)) {
    acc.ebur128InputLRA = *v;
  }
}

void extractOutputFrameMetadata(ffmpeg::AVDictionary dict, outputMetadataAccumulators& acc) {
  if (!dict) {
    return;
  }
  // The output side has no values parsed beforehand, so it reads everything from the dictionary
  // itself, including the gating threshold, which the input side does not keep.
  acc.accumulateSpectral(extractSpectralMetrics(dict));
  acc.extractAstatsMetadata(dict);
  const MetadataKeys& k = keys();
  if (const auto v = getFloatMetadata(dict, k.r128I)) {
    acc.ebur128OutputI = *v;
    acc.ebur128Found = true;
  }
  if (const auto v = getFloatMetadata(dict, k.r128M)) {
    acc.ebur128OutputM = *v;
  }
  if (const auto v = getFloatMetadata(dict, k.r128S)) {
    acc.ebur128OutputS = *v;
  }
  if (const auto v = getFloatMetadata(dict, k.r128TruePeak)) {
    acc.ebur128OutputTP = linearRatioToDB(*v);
  }
  if (const auto v = getFloatMetadata(dict, k.r128SamplePeak)) {
    acc.ebur128OutputSP = linearRatioToDB(*v);
  }
  if (const auto v = getFloatMetadata(dict, k.r128LRA)) {
    acc.ebur128OutputLRA = *v;
  }
  if (const auto v = getFloatMetadata(dict, k.r128TargetThreshold)) {
    acc.ebur128OutputThresh = *v;
  }
}

std::optional<OutputMeasurements> finalizeOutputMeasurements(const outputMetadataAccumulators* acc) {
  // One of the three filters having reported is enough for a result; values of the other two then
  // keep the accumulator's initial state.
  if (acc == nullptr || (!acc->astatsFound && !acc->ebur128Found && !acc->spectral.Found())) {
    return std::nullopt;
  }
  OutputMeasurements m;
  m.Spectral = acc->finalizeSpectral();
  OutputLoudnessMetrics& l = m.Loudness;
  l.MomentaryLoudness = acc->ebur128OutputM;
  l.ShortTermLoudness = acc->ebur128OutputS;
  l.SamplePeak = acc->ebur128OutputSP;
  l.OutputI = acc->ebur128OutputI;
  l.OutputTP = acc->ebur128OutputTP;
  l.OutputLRA = acc->ebur128OutputLRA;
  l.OutputThresh = acc->ebur128OutputThresh;
  l.TargetOffset = 0;
  // A threshold of 0 counts as not reported and is derived from the loudness: -16 gives -26. When
  // the loudness is 0 as well, there is nothing to derive it from and it stays 0.
  if (l.OutputThresh == 0 && l.OutputI != 0) {
    l.OutputThresh = l.OutputI - 10;
  }
  m.Dynamics = acc->finalizeDynamics();
  return m;
}

intervalFrameValues extractIntervalFrameMetrics(const SpectralMetrics& spectral, const FrameLoudnessMetrics& loudness,
                                                const TruePeakMeter::Peaks& peaks) {
  // Both peaks come from TruePeakMeter, not from the ebur128 metadata in loudness, which goes
  // unused here. The values are matched to the fields by position.
  return intervalFrameValues{spectral, loudness.momentary, loudness.shortTerm, peaks};
}

// Call once for each frame, in stream order. Time is counted from decoded samples, not taken from
// timestamps, and a final interval shorter than kInterval is never reported as closed, so the
// caller has to finish it.
intervalClock::Tick intervalClock::Next(int64_t nbSamples) {
  Tick t;
  if (sampleRate_ > 0) {
    // The start comes from the running total, not from adding up frame durations, so rounding does
    // not build up. At 44100 Hz, 4410 samples earlier in the stream give 100000000 ns.
    t.frameStart = Nanoseconds(
        static_cast<int64_t>(static_cast<double>(decodedSamples_) / static_cast<double>(sampleRate_) * 1e9));
  }
  // Added after frameStart is taken, so this frame's own samples move only the next frame's start.
  decodedSamples_ += nbSamples;
  // Intervals consist of whole frames, and the frame that triggers the close belongs to the new
  // one. The next interval starts at this frame, not at intervalStart_ + kInterval, so there are
  // no gaps but an interval can run longer than kInterval.
  if (t.frameStart - intervalStart_ >= kInterval) {
    t.closes = true;
    t.closedStart = intervalStart_;
    intervalStart_ = t.frameStart;
  }
  return t;
}

void intervalAccumulator::addFrameRMSAndPeak(ffmpeg::AVFrame frame) {
  // One pass over the values: the raw sums, and per channel the sum and the
  // extremes that let finalize measure about the channel's mean.
  forEachSample(frame, [this](int64_t ch, double v) {
    const auto c = static_cast<size_t>(ch);
    // A channel seen for the first time starts its extremes at its own first value. Starting at 0
    // would give a channel that stays near 0.5 a false minimum of 0.
    if (c >= rawChannelSum.size()) {
      rawChannelSum.resize(c + 1, 0);
      rawChannelCount.resize(c + 1, 0);
      rawChannelMax.resize(c + 1, v);
      rawChannelMin.resize(c + 1, v);
    }
    rawSumSquares += v * v;
    ++rawSampleCount;
    rawPeakAbs = std::max(rawPeakAbs, std::fabs(v));
    rawChannelSum[c] += v;
    ++rawChannelCount[c];
    rawChannelMax[c] = std::max(rawChannelMax[c], v);
    rawChannelMin[c] = std::min(rawChannelMin[c], v);
  });
}

void intervalAccumulator::add(const intervalFrameValues& values) {
  // The first frame with valid peaks sets the maxima and later ones can only raise them; a frame
  // the meter could not read is passed over. The raw sums for RMS and peak level are not touched
  // here, as addFrameRMSAndPeak gathers them separately.
  if (values.peaks.ok) {
    truePeakMax = peaksFound ? std::max(truePeakMax, values.peaks.truePeak) : values.peaks.truePeak;
    samplePeakMax = peaksFound ? std::max(samplePeakMax, values.peaks.sample) : values.peaks.sample;
    peaksFound = true;
  }
  spectralSum.add(values.spectral);
  spectralFound = spectralFound || values.spectral.Found;
  // A frame without a loudness value adds nothing to that value's mean.
  if (values.momentary) {
    momentaryLUFSSum += *values.momentary;
    ++momentaryCount;
  }
  if (values.shortTerm) {
    shortTermLUFSSum += *values.shortTerm;
    ++shortTermCount;
  }
  // Counts frames with or without values. finalize divides the spectral sums by it, while the
  // loudness sums have counts of their own.
  ++frameCount;
}

// Changes nothing in the accumulator, so it must be replaced or reset before the next interval.
// Values without data come out as -120.
IntervalSample intervalAccumulator::finalize(Nanoseconds start) const {
  IntervalSample s;
  s.Timestamp = start;
  // Both levels are taken about each channel's mean over the interval: a DC
  // offset is no signal, and counted in it would lift every quiet interval
  // to the offset's level.
  double sumSquares = rawSumSquares;
  double peak = rawPeakAbs;
  if (!rawChannelSum.empty()) {
    peak = 0;
    for (size_t c = 0; c < rawChannelSum.size(); ++c) {
      const double n = static_cast<double>(rawChannelCount[c]);
      const double mean = rawChannelSum[c] / n;
      // The squares about the mean equal the sum of squares less sum times mean. For 0.5 and 0.7
      // that is 0.74 - 1.2 * 0.6 = 0.02, so the RMS is 0.1, or -20 dB, where the raw samples would
      // give about -4.3 dB.
      sumSquares -= rawChannelSum[c] * mean;
      peak = std::max({peak, rawChannelMax[c] - mean, mean - rawChannelMin[c]});
    }
    // Rounding can leave a constant signal slightly below zero, and the square root would then be
    // NaN.
    sumSquares = std::max(sumSquares, 0.0);
  }
  s.PeakLevel = peak > 0 ? 20 * std::log10(peak) : -120;
  s.RMSLevel = -120;
  if (rawSampleCount > 0) {
    const double rms = std::sqrt(sumSquares / static_cast<double>(rawSampleCount));
    // An RMS under 0.00001, which is -100 dB, is reported as -120, so no RMS level falls between
    // the two. The peak level above has no such step.
    s.RMSLevel = rms < 0.00001 ? -120 : 20 * std::log10(rms);
  }
  // Unlike PeakLevel, these two peaks still contain any DC offset, because the meter works on the
  // samples as they are.
  s.TruePeak = peaksFound ? linearRatioToDB(truePeakMax) : -120;
  s.SamplePeak = peaksFound ? linearRatioToDB(samplePeakMax) : -120;
  // This is the plain mean of the LUFS figures, not of their energy: -20 and -30 give -25.
  s.MomentaryLUFS = momentaryCount > 0 ? momentaryLUFSSum / static_cast<double>(momentaryCount) : -120;
  s.ShortTermLUFS = shortTermCount > 0 ? shortTermLUFSSum / static_cast<double>(shortTermCount) : -120;
  if (frameCount > 0) {
    s.Spectral = spectralSum.average(frameCount);
    // add collects Found separately from the sums, so the flag copied by average has to be
    // replaced here.
    s.Spectral.Found = spectralFound;
  }
  return s;
}

}  // namespace murmel::processor
