#include "processor/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "processor/number_format.h"

namespace murmel::processor {

double DbToLinear(double db) { return std::pow(10.0, db / 20.0); }

double LinearToDb(double linear) {
  if (linear <= 0) {
    return -120;
  }
  return 20 * std::log10(linear);
}

LinearAmplitude Decibels::LinearAmplitude() const { return ::murmel::processor::LinearAmplitude(DbToLinear(db_)); }

const std::vector<FilterID>& defaultFilterOrder() {
  static const std::vector<FilterID> order = {
      FilterID(FilterDownmix),        FilterID(FilterRumbleHighpass), FilterID(FilterBandlimitLowpass),
      FilterID(FilterNoiseReduction), FilterID(FilterSpeechGate),     FilterID(FilterLevellingCompressor),
      FilterID(FilterDeesser),        FilterID(FilterAnalysis),       FilterID(FilterResample),
  };
  return order;
}

const std::vector<FilterID>& analysisFilterOrder() {
  static const std::vector<FilterID> order = {FilterID(FilterDownmix), FilterID(FilterAnalysis)};
  return order;
}

SpeechGateConfig defaultSpeechGateConfig() {
  SpeechGateConfig gate;
  gate.Range = DbToLinear(-14);
  return gate;
}

filterConfigDefaults defaultFilterConfigDefaults() {
  filterConfigDefaults d;
  d.RumbleHighPass.Frequency = 80;
  d.BandlimitLowPass.Frequency = 20500;
  d.SpeechGate = defaultSpeechGateConfig();
  d.FilterOrder = defaultFilterOrder();
  return d;
}

BaseFilterConfig DefaultFilterConfig() {
  BaseFilterConfig base;
  static_cast<filterConfigDefaults&>(base) = defaultFilterConfigDefaults();
  return base;
}

BaseFilterConfig BaseFilterConfig::CloneForWorker(debugLogger l) const {
  BaseFilterConfig clone;
  static_cast<filterConfigDefaults&>(clone) = *this;  // the order list is copied with it
  clone.logger = std::move(l);
  return clone;
}

std::string buildBiquadFilter(bool enabled, int64_t poles, std::string_view transform, std::string_view name,
                              double frequency, double width, double mix) {
  if (!enabled) {
    return "";
  }
  if (poles <= 0) {
    poles = 2;
  }
  if (!(width > 0)) {  // also catches NaN
    width = 0.707;
  }
  std::string text = fmt::format("{}=f={}:poles={}:width_type=q:width={}:normalize=1", name, FormatFixed(frequency, 0),
                                 poles, FormatFixed(width, 3));
  if (!transform.empty()) {
    text += fmt::format(":a={}", transform);
  }
  if (mix > 0 && mix < 1) {
    text += fmt::format(":m={}", FormatFixed(mix, 2));
  }
  return text;
}

std::string NoiseReductionConfig::buildAfftdnFilter() const {
  if (!AfftdnEnabled) {
    return "";
  }
  const int track = AfftdnTrackNoise ? 1 : 0;
  std::string text;
  if (AfftdnNoiseType == "custom" && !AfftdnBandNoise.empty()) {
    text = fmt::format("afftdn=nr={}:nt=custom:bn={}:tn={}", FormatG(AfftdnNoiseReduction), AfftdnBandNoise, track);
  } else {
    text = fmt::format("afftdn=nr={}:nt={}:tn={}", FormatG(AfftdnNoiseReduction), AfftdnNoiseType, track);
  }
  if (AfftdnNoiseFloor < 0) {
    // afftdn runs at the working level, so its floor moves with the signal.
    text += fmt::format(":nf={}", FormatG(AfftdnNoiseFloor + WorkingGainDB()));
  }
  return text;
}

namespace {

// A duration option as the filter holds it (whole microseconds, read from
// the text the stage writes with the given decimals) in samples at rate,
// rounded to the nearest as av_rescale rounds it.
int64_t durationOptionSamples(double seconds, int decimals, int64_t rate) {
  const double written = std::strtod(FormatFixed(seconds, decimals).c_str(), nullptr);
  if (!std::isfinite(written) || written <= 0) {
    return 0;
  }
  const int64_t micros = std::llround(written * 1e6);
  return (micros * rate + 500000) / 1000000;
}

}  // namespace

int64_t NoiseReductionConfig::latencySamples(int64_t rate) const {
  if (!Enabled || rate <= 0) {
    return 0;
  }
  // anlmdn's output sample i is its input sample i - (K + S), K and S the
  // patch and research radii in samples.
  int64_t samples = durationOptionSamples(PatchSec, 4, rate) + durationOptionSamples(ResearchSec, 4, rate);
  if (AfftdnEnabled) {
    // afftdn overlap-adds windows of three steps and hands on the first
    // step of its buffer: two steps late.
    samples += 2 * (rate / 80);
  }
  return samples;
}

double NoiseReductionConfig::WorkingGainDB() const {
  const double gain = std::strtod(FormatFixed(AnlmdnGain, 2).c_str(), nullptr);
  return std::isfinite(gain) && gain != 0 ? gain : 0;
}

std::string EffectiveFilterConfig::buildDownmixFilter() const {
  return Downmix.Enabled ? "aformat=channel_layouts=mono" : "";
}

std::string EffectiveFilterConfig::buildRumbleHighpassFilter() const {
  const auto& f = RumbleHighPass;
  return buildBiquadFilter(f.Enabled, f.Poles, f.Transform, "highpass", f.Frequency, f.Width, f.Mix);
}

std::string EffectiveFilterConfig::buildBandlimitLowPassFilter() const {
  const auto& f = BandlimitLowPass;
  return buildBiquadFilter(f.Enabled, f.Poles, f.Transform, "lowpass", f.Frequency, f.Width, f.Mix);
}

std::string EffectiveFilterConfig::buildNoiseReductionFilter() const {
  const auto& n = NoiseReduction;
  if (!n.Enabled) {
    return "";
  }
  std::string text = fmt::format("anlmdn=s={}:p={}:r={}:m={}", FormatFixed(n.Strength, 5), FormatFixed(n.PatchSec, 4),
                                 FormatFixed(n.ResearchSec, 4), FormatFixed(n.Smooth, 0));
  if (std::string afftdn = n.buildAfftdnFilter(); !afftdn.empty()) {
    text += "," + afftdn;
  }
  // volume works on float samples (its default precision), so the raised
  // signal is never clipped on its way through the denoisers.
  if (const double gain = n.WorkingGainDB(); gain != 0) {
    text = fmt::format("volume={}dB,{},volume={}dB", FormatFixed(gain, 2), text, FormatFixed(-gain, 2));
  }
  return text;
}

std::string EffectiveFilterConfig::buildSpeechGateFilter() const {
  const auto& g = SpeechGate;
  if (!g.Enabled) {
    return "";
  }
  return fmt::format("agate=threshold={}:ratio={}:attack={}:release={}:range={}:knee={}:detection={}:makeup={}",
                     FormatFixed(g.Threshold, 6), FormatFixed(g.Ratio, 1), FormatFixed(g.Attack, 2),
                     FormatFixed(g.Release, 0), FormatFixed(g.Range, 4), FormatFixed(g.Knee, 1),
                     g.Detection.empty() ? "rms" : g.Detection, FormatFixed(g.Makeup, 1));
}

std::string EffectiveFilterConfig::buildLevellingCompressorFilter() const {
  const auto& c = LevellingCompressor;
  if (!c.Enabled) {
    return "";
  }
  return fmt::format("acompressor=threshold={}:ratio={}:attack={}:release={}:makeup={}:knee={}:detection=rms:mix={}",
                     FormatFixed(DbToLinear(c.Threshold), 6), FormatFixed(c.Ratio, 1), FormatFixed(c.Attack, 0),
                     FormatFixed(c.Release, 0), FormatFixed(DbToLinear(c.Makeup), 2), FormatFixed(c.Knee, 1),
                     FormatFixed(c.Mix, 2));
}

std::string EffectiveFilterConfig::buildDeesserFilter() const {
  const auto& d = Deesser;
  if (!d.Active()) {
    return "";
  }
  return fmt::format("deesser=i={}:m={}:f={}", FormatFixed(d.Intensity, 2), FormatFixed(d.Amount, 2),
                     FormatFixed(d.Frequency, 2));
}

std::string_view astatsMeasurementStage() {
  return "astats=metadata=1:measure_perchannel=Dynamic_range+RMS_level+Peak_level+RMS_trough+RMS_peak+DC_offset+"
         "Flat_factor+Crest_factor+Zero_crossings_rate+Zero_crossings+Max_difference+Min_difference+"
         "Mean_difference+RMS_difference+Entropy+Min_level+Max_level+Noise_floor+Noise_floor_count+Bit_depth:"
         "measure_overall=Number_of_samples";
}

namespace {

std::string_view boolOption(bool on) { return on ? "true" : "false"; }

}  // namespace

std::string buildLoudnormMeasureStage(const LoudnormConfig& l, std::string_view statsPath) {
  // Placeholder measured values (a gain of 0 dB, a peak and a range that
  // pass loudnorm's test) keep loudnorm in its linear form, which meters
  // each sample once. Its dynamic form, the one used without them, replays
  // the last 2.9 s it holds through its own path, meter included, once the
  // input ends: a clip of a few seconds then reads up to half an LU low.
  return fmt::format(
      "loudnorm=I={0:.1f}:TP={1:.1f}:LRA={2:.1f}:measured_I={0:.1f}:measured_TP=-99:measured_LRA=1:"
      "measured_thresh=-99:linear=true:dual_mono={3}:print_format=json:stats_file={4}",
      l.TargetI, l.TargetTP, l.TargetLRA, boolOption(l.DualMono), escapeFilterGraphOptionValue(statsPath));
}

std::string buildLoudnormApplyStage(const LoudnormConfig& l, double truePeak, const LoudnormMeasurement& measured,
                                    std::string_view statsPath) {
  // offset is written as 0: in linear mode loudnorm replaces it by the gain
  // itself, and in its dynamic fall-back it would apply the whole gain twice.
  std::string text = fmt::format(
      "loudnorm=I={:.2f}:TP={:.2f}:LRA={:.1f}:measured_I={:.2f}:measured_TP={:.2f}:measured_LRA={:.2f}:"
      "measured_thresh={:.2f}:offset={:.2f}:dual_mono={}:linear={}:print_format=json",
      l.TargetI, truePeak, l.TargetLRA, measured.InputI, measured.InputTP, measured.InputLRA, measured.InputThresh, 0.0,
      boolOption(l.DualMono), boolOption(l.Linear));
  if (!statsPath.empty()) {
    text += ":stats_file=" + escapeFilterGraphOptionValue(statsPath);
  }
  return text;
}

std::string_view ebur128MeasurementStage() { return "ebur128=metadata=1:peak=sample+true:dualmono=true"; }

std::string_view spectralMeasurementStage() { return "aspectralstats=win_size=2048:win_func=hann:measure=all"; }

std::string EffectiveFilterConfig::buildAnalysisFilter() const {
  if (!Analysis.Enabled) {
    return "";
  }
  return fmt::format("{},{},{}:target={}", astatsMeasurementStage(), spectralMeasurementStage(),
                     ebur128MeasurementStage(), FormatFixed(Loudnorm.TargetI, 0));
}

namespace {

// Whole frames for the writer, the last one as short as the audio ends
// (asetnsamples would pad it with silence, lengthening the file).
std::string outputFormatFilter(const ResampleConfig& r, std::string_view format) {
  return fmt::format("aformat=sample_rates={}:channel_layouts=mono:sample_fmts={},asetnsamples=n={}:p=0", r.SampleRate,
                     format, r.FrameSize);
}

}  // namespace

bool EffectiveFilterConfig::pass2FeedsNormalisation() const {
  const std::vector<FilterID>& order = FilterOrder.empty() ? defaultFilterOrder() : FilterOrder;
  return Loudnorm.Enabled && Analysis.Enabled && std::find(order.begin(), order.end(), FilterAnalysis) != order.end();
}

std::string EffectiveFilterConfig::buildRequiredOutputFormatFilter() const {
  return outputFormatFilter(Resample, Resample.Format);
}

std::string EffectiveFilterConfig::buildResampleFilter() const {
  if (!Resample.Enabled) {
    return "";
  }
  return outputFormatFilter(Resample, pass2FeedsNormalisation() ? kIntermediateSampleFormat : Resample.Format);
}

std::string EffectiveFilterConfig::buildAdeclickFilter() const {
  const auto& a = Adeclick;
  if (!a.Enabled) {
    return "";
  }
  std::string text = fmt::format("adeclick=t={}:w={}:o={}", FormatFixed(a.Threshold, 1), FormatFixed(a.Window, 0),
                                 FormatFixed(a.Overlap, 0));
  if (!a.Method.empty()) {
    text += ":m=" + a.Method;
  }
  return text;
}

namespace {

// A field of the blocks, as an option reaches it.
#define MURMEL_FIELD(path) [](filterConfigDefaults& b) -> double& { return b.path; }

}  // namespace

const std::vector<filterStageDescriptor>& filterStages() {
  using C = EffectiveFilterConfig;
  static const std::vector<filterStageDescriptor> stages = {
      {.id = FilterDownmix, .build = &C::buildDownmixFilter},
      {.id = FilterRumbleHighpass,
       .build = &C::buildRumbleHighpassFilter,
       .warmsUp = true,
       .options = {{"f", MURMEL_FIELD(RumbleHighPass.Frequency)},
                   {"width", MURMEL_FIELD(RumbleHighPass.Width)},
                   {"m", MURMEL_FIELD(RumbleHighPass.Mix)}}},
      {.id = FilterBandlimitLowpass,
       .build = &C::buildBandlimitLowPassFilter,
       .warmsUp = true,
       .options = {{"f", MURMEL_FIELD(BandlimitLowPass.Frequency)},
                   {"width", MURMEL_FIELD(BandlimitLowPass.Width)},
                   {"m", MURMEL_FIELD(BandlimitLowPass.Mix)}}},
      // The patch denoiser is local and several times heavier than any other
      // filter of its pass. The spectral denoiser is local too (with a fixed
      // noise profile), but it costs about what one measurement filter
      // costs, so segments would only add memory and pre-roll work.
      {.id = FilterNoiseReduction,
       .build = &C::buildNoiseReductionFilter,
       .warmsUp = true,
       .segmentFilters = {"anlmdn"},
       .options = {{"s", MURMEL_FIELD(NoiseReduction.Strength)},
                   {"p", MURMEL_FIELD(NoiseReduction.PatchSec)},
                   {"r", MURMEL_FIELD(NoiseReduction.ResearchSec)},
                   {"m", MURMEL_FIELD(NoiseReduction.Smooth)},
                   {"volume", MURMEL_FIELD(NoiseReduction.AnlmdnGain)},
                   {"nr", MURMEL_FIELD(NoiseReduction.AfftdnNoiseReduction)},
                   // afftdn's own range for its floor, at the working level.
                   {"nf", MURMEL_FIELD(NoiseReduction.AfftdnNoiseFloor), -80, -20}}},
      {.id = FilterSpeechGate,
       .build = &C::buildSpeechGateFilter,
       .options = {{"threshold", MURMEL_FIELD(SpeechGate.Threshold)},
                   {"ratio", MURMEL_FIELD(SpeechGate.Ratio)},
                   {"attack", MURMEL_FIELD(SpeechGate.Attack)},
                   {"release", MURMEL_FIELD(SpeechGate.Release)},
                   {"range", MURMEL_FIELD(SpeechGate.Range)},
                   {"knee", MURMEL_FIELD(SpeechGate.Knee)},
                   {"makeup", MURMEL_FIELD(SpeechGate.Makeup)}}},
      {.id = FilterLevellingCompressor,
       .build = &C::buildLevellingCompressorFilter,
       .options = {{"threshold", MURMEL_FIELD(LevellingCompressor.Threshold)},
                   {"ratio", MURMEL_FIELD(LevellingCompressor.Ratio)},
                   {"attack", MURMEL_FIELD(LevellingCompressor.Attack)},
                   {"release", MURMEL_FIELD(LevellingCompressor.Release)},
                   {"makeup", MURMEL_FIELD(LevellingCompressor.Makeup)},
                   {"knee", MURMEL_FIELD(LevellingCompressor.Knee)},
                   {"mix", MURMEL_FIELD(LevellingCompressor.Mix)}}},
      {.id = FilterDeesser,
       .build = &C::buildDeesserFilter,
       .options = {{"i", MURMEL_FIELD(Deesser.Intensity)},
                   {"m", MURMEL_FIELD(Deesser.Amount)},
                   {"f", MURMEL_FIELD(Deesser.Frequency)}}},
      {.id = FilterAnalysis, .build = &C::buildAnalysisFilter},
      {.id = FilterResample, .build = &C::buildResampleFilter},
      // Pass 4's, after the loudness gain; local and heavy like the patch
      // denoiser.
      {.id = FilterAdeclick, .build = &C::buildAdeclickFilter, .inPass2Chain = false, .segmentFilters = {"adeclick"}},
      // Pass 3's and 4's normaliser; its passes write its text.
      {.id = FilterLoudnorm, .inPass2Chain = false, .options = {{"TP", MURMEL_FIELD(Loudnorm.TargetTP), -9, 0}}},
  };
  return stages;
}

#undef MURMEL_FIELD

const stageOption& findStageOption(std::string_view id, std::string_view name) {
  const filterStageDescriptor* d = findFilterStage(id);
  if (d != nullptr) {
    for (const stageOption& o : d->options) {
      if (o.name == name) {
        return o;
      }
    }
  }
  std::abort();  // a caller's typing error, found by any test that reaches it
}

void fallBackToDefaultOptions(filterConfigDefaults& blocks) {
  filterConfigDefaults defaults = defaultFilterConfigDefaults();
  for (const filterStageDescriptor& d : filterStages()) {
    if (!d.inPass2Chain) {
      continue;
    }
    for (const stageOption& o : d.options) {
      if (double& value = o.field(blocks); !std::isfinite(value)) {
        value = o.field(defaults);
      }
    }
  }
}

const filterStageDescriptor* findFilterStage(std::string_view id) {
  for (const filterStageDescriptor& d : filterStages()) {
    if (d.id == id) {
      return &d;
    }
  }
  return nullptr;
}

bool runsOnSegments(std::string_view ffmpegFilter) {
  for (const filterStageDescriptor& d : filterStages()) {
    if (std::find(d.segmentFilters.begin(), d.segmentFilters.end(), ffmpegFilter) != d.segmentFilters.end()) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<FilterID, std::string>> EffectiveFilterConfig::stageTexts() const {
  const std::vector<FilterID>& order = FilterOrder.empty() ? defaultFilterOrder() : FilterOrder;
  std::vector<std::pair<FilterID, std::string>> stages;
  for (const FilterID& id : order) {
    const filterStageDescriptor* d = findFilterStage(id);
    if (d == nullptr || !d->inPass2Chain) {
      continue;
    }
    std::string stage = (this->*(d->build))();
    if (!stage.empty()) {
      stages.emplace_back(id, std::move(stage));
    }
  }
  return stages;
}

namespace {

std::string joinStages(const std::vector<std::pair<FilterID, std::string>>& stages) {
  std::string chain;
  for (const auto& [id, text] : stages) {
    if (!chain.empty()) {
      chain.push_back(',');
    }
    chain += text;
  }
  return chain;
}

// The lead-in the filtering stages warm up on: long enough for the
// high-pass to settle from the step a DC offset makes (at 80 Hz it decays by
// 100 dB in about 30 ms) and for the denoisers' windows to fill.
constexpr double kLeadInSeconds = 0.1;

// Stages that filter the input as it comes: they start from rest, and the
// lead-in keeps them from meeting the input's first sample as a step.
bool warmsUp(std::string_view id) {
  const filterStageDescriptor* d = findFilterStage(id);
  return d != nullptr && d->warmsUp;
}

int64_t rescaleSamples(int64_t samples, int64_t from, int64_t to) {
  if (from == to || from <= 0) {
    return samples;
  }
  return std::llround(static_cast<double>(samples) * static_cast<double>(to) / static_cast<double>(from));
}

}  // namespace

std::string EffectiveFilterConfig::BuildFilterSpec() const { return joinStages(stageTexts()); }

alignedChain EffectiveFilterConfig::buildAlignedChain(int64_t inputRate) const {
  std::vector<std::pair<FilterID, std::string>> stages = stageTexts();
  alignedChain out;
  size_t last = stages.size();
  for (size_t i = 0; i < stages.size(); ++i) {
    if (warmsUp(stages[i].first)) {
      last = i;
    }
  }
  if (inputRate <= 0 || last == stages.size()) {
    out.text = joinStages(stages);
    return out;
  }
  // The rate each stage runs at: the input's until the output-format stage.
  int64_t rate = inputRate;
  int64_t latency = 0;  // at the rate of the trim
  int64_t tail = 0;     // at the input's rate
  for (size_t i = 0; i <= last; ++i) {
    if (stages[i].first == FilterNoiseReduction) {
      const int64_t samples = NoiseReduction.latencySamples(rate);
      latency += samples;
      tail += rescaleSamples(samples, rate, inputRate);
    }
    if (stages[i].first == FilterResample) {
      latency = rescaleSamples(latency, rate, Resample.SampleRate);
      rate = Resample.SampleRate;
    }
  }
  out.padding.leadIn = std::llround(kLeadInSeconds * static_cast<double>(inputRate));
  out.padding.tail = tail;
  const int64_t trim = rescaleSamples(out.padding.leadIn, inputRate, rate) + latency;
  stages.insert(stages.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                {FilterID("alignment"), fmt::format("atrim=start_sample={}", trim)});
  out.text = joinStages(stages);
  return out;
}

}  // namespace murmel::processor
