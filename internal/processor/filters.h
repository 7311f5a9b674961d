// Filter configuration: the compiled-in defaults of every filter block, the
// per-worker clone, the tuned per-file configuration and the builders that
// turn it into the filter-graph text of the passes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace murmel::processor {

// A logging function for the debug log; an absent one discards every line.
class debugLogger {
 public:
  using Func = std::function<void(std::string_view line)>;

  debugLogger() = default;
  explicit debugLogger(Func fn) : fn_(std::move(fn)) {}

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (fn_) {
      fn_(fmt::format(format, std::forward<Args>(args)...));
    }
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Func fn_;
};

// 10^(db/20).
double DbToLinear(double db);
// 20*log10(x), and -120 for x <= 0.
double LinearToDb(double linear);

class LinearAmplitude;

// A level in dB.
class Decibels {
 public:
  constexpr explicit Decibels(double db) : db_(db) {}
  ::murmel::processor::LinearAmplitude LinearAmplitude() const;
  constexpr double Float64() const { return db_; }

 private:
  double db_;
};

// A linear amplitude.
class LinearAmplitude {
 public:
  constexpr explicit LinearAmplitude(double x) : x_(x) {}
  ::murmel::processor::Decibels Decibels() const { return ::murmel::processor::Decibels(LinearToDb(x_)); }
  constexpr double Float64() const { return x_; }

 private:
  double x_;
};

// One stage of the chain.
using FilterID = std::string;
inline constexpr std::string_view FilterDownmix = "downmix";
inline constexpr std::string_view FilterRumbleHighpass = "rumble_highpass";
inline constexpr std::string_view FilterBandlimitLowpass = "bandlimit_lowpass";
inline constexpr std::string_view FilterNoiseReduction = "noise_reduction";
inline constexpr std::string_view FilterSpeechGate = "speech_gate";
inline constexpr std::string_view FilterLevellingCompressor = "levelling_compressor";
inline constexpr std::string_view FilterDeesser = "deesser";
inline constexpr std::string_view FilterAnalysis = "analysis";
inline constexpr std::string_view FilterResample = "resample";
// The stage and option ids of the pass-4 stages, which the pass-2 order
// does not list.
inline constexpr std::string_view FilterAdeclick = "adeclick";
inline constexpr std::string_view FilterLoudnorm = "loudnorm";

// The pass-2 order and the pass-1 analysis order.
const std::vector<FilterID>& defaultFilterOrder();
const std::vector<FilterID>& analysisFilterOrder();

struct DownmixConfig {
  bool Enabled = true;
};

struct AnalysisConfig {
  bool Enabled = true;
};

struct ResampleConfig {
  bool Enabled = true;
  int64_t SampleRate = 44100;
  std::string Format = "s16";  // of the published file
  int64_t FrameSize = 4096;
};

// The sample format of a pass-2 file that the loudness passes read and then
// replace: 32-bit samples, written as 24-bit FLAC.
inline constexpr std::string_view kIntermediateSampleFormat = "s32";

struct BiquadFilterConfig {
  bool Enabled = true;
  double Frequency = 0;  // Hz
  int64_t Poles = 2;
  double Width = 0.707;  // Q
  double Mix = 1;        // wet share
  std::string Transform = "tdii";
};

struct NoiseReductionConfig {
  bool Enabled = true;
  double Strength = 0.00001;
  double PatchSec = 0.006;
  double ResearchSec = 0.002;
  double Smooth = 3;
  // Gain (dB) put before anlmdn and taken off after afftdn. anlmdn's
  // strength is an absolute amplitude and afftdn's floor cannot go below
  // -80 dB, so the stage acts alike on every recording only when it sees
  // speech at one working level; the tuning sets it from the measured
  // speech level.
  double AnlmdnGain = 0;
  bool AfftdnEnabled = true;
  double AfftdnNoiseReduction = 12;  // dB
  std::string AfftdnNoiseType = "w";
  bool AfftdnTrackNoise = true;
  // dB at the recording's own level, used only when below 0; afftdn is
  // given it at the working level (+ WorkingGainDB).
  double AfftdnNoiseFloor = 0;
  std::string AfftdnBandNoise;

  // The afftdn stage text, empty when it is off; it runs at the working
  // level.
  std::string buildAfftdnFilter() const;
  // AnlmdnGain as the stage text writes it (to 0.01 dB); 0 when it writes
  // no gain.
  double WorkingGainDB() const;
  // How many samples at the given rate the stage's output lags its input:
  // anlmdn by its patch and research radii, afftdn by two of its steps of
  // rate / 80 samples, each as the filter rounds its options. Both emit as
  // many samples as they take, so that many at the end never come out
  // unless more input follows. 0 when the stage is off.
  int64_t latencySamples(int64_t rate) const;
};

struct SpeechGateConfig {
  bool Enabled = true;
  double Threshold = 0.01;  // linear
  double Ratio = 2;
  double Attack = 5;     // ms
  double Release = 200;  // ms
  double Range = 0;      // linear floor; the default is set by defaultSpeechGateConfig
  double Knee = 3;
  double Makeup = 1;
  std::string Detection = "rms";
};

struct LevellingCompressorConfig {
  bool Enabled = true;
  double Threshold = -18;  // dB
  double Ratio = 3;
  double Attack = 10;    // ms
  double Release = 200;  // ms
  double Makeup = 0;     // dB
  double Knee = 4;
  double Mix = 1;
};

struct DeesserConfig {
  bool Enabled = true;
  double Intensity = 0;  // 0 means no de-essing
  double Amount = 0.5;
  double Frequency = 0.8;

  // Whether the chain holds the de-esser: enabled with an intensity above 0.
  bool Active() const { return Enabled && Intensity > 0; }
};

struct AdeclickConfig {
  // The tuning turns it off where pass 1 finds no clicks: adeclick at this
  // threshold rewrites hundreds of places a minute of click-free speech, and
  // a threshold high enough to leave speech alone no longer finds the clicks.
  bool Enabled = true;
  double Threshold = 1.7;
  double Window = 55;   // ms
  double Overlap = 50;  // percent
  std::string Method = "s";
};

struct LoudnormConfig {
  bool Enabled = true;
  double TargetI = -16;   // LUFS
  double TargetTP = -1;   // dBTP
  double TargetLRA = 20;  // LU
  bool DualMono = true;
  bool Linear = true;
};

// Input a frame pump feeds around the decoded frames, mirrored from them
// (the first frame read backwards from its start, the last from its end, to
// and fro when a frame is shorter), so that the chain sees a stream that
// goes on without a step at either end.
struct streamPadding {
  int64_t leadIn = 0;  // samples per channel before the first decoded frame
  int64_t tail = 0;    // samples per channel after the last

  friend bool operator==(const streamPadding&, const streamPadding&) = default;
};

// The pass-2 chain on the input's time line: its text and what the pump
// feeds around the input for it.
struct alignedChain {
  std::string text;
  streamPadding padding;
};

// Every filter block and the stage order.
struct filterConfigDefaults {
  DownmixConfig Downmix;
  AnalysisConfig Analysis;
  ResampleConfig Resample;
  BiquadFilterConfig RumbleHighPass;
  BiquadFilterConfig BandlimitLowPass;
  NoiseReductionConfig NoiseReduction;
  SpeechGateConfig SpeechGate;
  LevellingCompressorConfig LevellingCompressor;
  DeesserConfig Deesser;
  AdeclickConfig Adeclick;
  LoudnormConfig Loudnorm;
  std::vector<FilterID> FilterOrder;
};

filterConfigDefaults defaultFilterConfigDefaults();
SpeechGateConfig defaultSpeechGateConfig();

// The compiled-in defaults with a debug logger; built once at start-up and
// cloned for each worker.
struct BaseFilterConfig : filterConfigDefaults {
  debugLogger logger;

  void SetLogger(debugLogger l) { logger = std::move(l); }
  // A copy of every block with its own order list and the given logger.
  BaseFilterConfig CloneForWorker(debugLogger l) const;
};

BaseFilterConfig DefaultFilterConfig();

// The per-file configuration after tuning; the passes read it.
struct EffectiveFilterConfig : filterConfigDefaults {
  EffectiveFilterConfig() = default;
  explicit EffectiveFilterConfig(const filterConfigDefaults& blocks) : filterConfigDefaults(blocks) {}

  // The pass-2 chain: the stage texts in FilterOrder (the default order when
  // it is empty), joined by ",".
  std::string BuildFilterSpec() const;
  // The pass-2 chain for an input of the given rate, whose output starts
  // with the input's first sample and has its length: the filtering stages
  // (high-pass, low-pass, noise reduction) warm up on a lead-in, so that a
  // DC offset or a loud first sample does not hit them as a step, and the
  // denoisers get a tail for what they hold back; an atrim after the last of
  // them drops the lead-in and their latency. The stages after it see the
  // input's own samples from its first on. Without a rate, or with none of
  // those stages on, BuildFilterSpec and no padding.
  alignedChain buildAlignedChain(int64_t inputRate) const;
  // The non-empty stage texts in order, each with its stage.
  std::vector<std::pair<FilterID, std::string>> stageTexts() const;

  std::string buildDownmixFilter() const;
  std::string buildRumbleHighpassFilter() const;
  std::string buildBandlimitLowPassFilter() const;
  std::string buildNoiseReductionFilter() const;
  std::string buildSpeechGateFilter() const;
  std::string buildLevellingCompressorFilter() const;
  std::string buildDeesserFilter() const;
  std::string buildAnalysisFilter() const;
  // The pass-2 output-format stage. When the loudness passes follow, the
  // pass-2 file is only their input and carries 32-bit samples (24-bit FLAC),
  // so that their gain, tens of dB on a quiet recording, cannot lift its
  // quantisation noise into hearing; otherwise it is the published file and
  // has Resample.Format.
  std::string buildResampleFilter() const;
  std::string buildAdeclickFilter() const;
  // The output-format stage of the published file (Resample.Format),
  // whatever Resample.Enabled says.
  std::string buildRequiredOutputFormatFilter() const;
  // Whether the pass-2 output goes on to the loudness passes: they are on,
  // and the chain measures what they need (its analysis stage).
  bool pass2FeedsNormalisation() const;
};

// One number a stage's text is written from: the FFmpeg option it sets,
// where it lives in the blocks, and the range the filter accepts for what
// the text writes (unbounded where the tuning has no need of it). A value
// that is not finite falls back to the field's compiled-in default.
struct stageOption {
  std::string_view name;
  double& (*field)(filterConfigDefaults&) = nullptr;
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

// What a chain stage is, once: the builder of its text, the pass whose
// chain holds it, whether it filters the input as it comes (and so warms up
// on the lead-in) and the FFmpeg filters of its text that can run on
// segments. The chain, its alignment and the pass pipeline read these.
struct filterStageDescriptor {
  std::string_view id;
  std::string (EffectiveFilterConfig::*build)() const = nullptr;
  // Pass 2's chain, in FilterOrder; otherwise its pass places it itself.
  bool inPass2Chain = true;
  // Starts from rest and meets the input's first sample as a step.
  bool warmsUp = false;
  std::vector<std::string_view> segmentFilters = {};
  std::vector<stageOption> options = {};
};

// Every stage, pass 2's in their default order, then pass 4's de-clicker.
const std::vector<filterStageDescriptor>& filterStages();
// The stage of the given id, or nullptr.
const filterStageDescriptor* findFilterStage(std::string_view id);
// The named option of a stage; every caller names one that exists.
const stageOption& findStageOption(std::string_view id, std::string_view name);
// Every option of pass 2's stages (those the tuning writes) that is not
// finite set to its compiled-in default.
void fallBackToDefaultOptions(filterConfigDefaults& blocks);
// Whether some stage runs the named FFmpeg filter on segments.
bool runsOnSegments(std::string_view ffmpegFilter);

// The astats stage of the measuring chains (passes 1, 2 and 4). astats
// writes every value it measures into the metadata of each frame it passes,
// and each later filter copies that dictionary into every frame it makes, so
// it is told to write only the values the passes read: the per-channel
// values and the overall sample count. What it measures is the same.
std::string_view astatsMeasurementStage();

// What pass 3 measured.
struct LoudnormMeasurement {
  double InputI = 0;       // LUFS
  double InputTP = 0;      // dBTP
  double InputLRA = 0;     // LU
  double InputThresh = 0;  // LUFS
};

// loudnorm's stage texts. Measuring (pass 3): the targets, to a tenth,
// with the statistics written to statsPath. Applying (pass 4): the targets
// to a hundredth with the given true peak in place of TargetTP, the values
// pass 3 measured, and the statistics file only when statsPath is not empty.
std::string buildLoudnormMeasureStage(const LoudnormConfig& l, std::string_view statsPath);
std::string buildLoudnormApplyStage(const LoudnormConfig& l, double truePeak, const LoudnormMeasurement& measured,
                                    std::string_view statsPath);

// The loudness meter of the measuring chains, as dual mono (which matters
// only to a mono input).
std::string_view ebur128MeasurementStage();
// The spectral statistics of the analysis stage and of pass 4.
std::string_view spectralMeasurementStage();

// A biquad stage text, empty when not enabled.
std::string buildBiquadFilter(bool enabled, int64_t poles, std::string_view transform, std::string_view name,
                              double frequency, double width, double mix);

// Escapes a value for an option inside a filter-graph text. Graph texts are
// unescaped twice (by the graph parser, then by the filter's option parser),
// so the value is escaped for both: first "\", "'" and ":", then "\", "'",
// "[", "]", "," and ";". Any character, a file name's included, then reaches
// the option unchanged and cannot start another option or filter.
std::string escapeFilterGraphOptionValue(std::string_view value);

}  // namespace murmel::processor
