#include "processor/normalise.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/temp_path.h"
#include "processor/decode_progress.h"
#include "processor/pipeline.h"
#include "processor/region_measure.h"

namespace murmel::processor {

namespace {

// Below this integrated loudness a recording is treated as silent.
constexpr double kSilenceLUFS = -70;
// An integrated loudness is gated over 400 ms blocks (ITU-R BS.1770): a
// shorter file has none and measures minus infinity, silent or not.
constexpr double kMinLoudnessSeconds = 0.4;
// The rate loudnorm's dynamic form measures at.
constexpr int kLoudnormMeasureRate = 192000;
// loudnorm's dynamic form takes its first 3 s in one piece; an input shorter
// than that gets one gain, as its linear form would give.
constexpr double kLoudnormFirstWindowSeconds = 3;
// The least loudness range pass 4's stage writes (to a hundredth) as other
// than 0.
constexpr double kLeastWrittenLRA = 0.01;
// The most the mono downmix takes off a channel that it does not cancel,
// against the input's own loudness, with margin: 7.5 LU for a surround
// channel of 5.1 or 7.1 alone, 3 LU for one channel of two. A downmix silent
// under an input louder than silence by more lost it to cancellation.
constexpr double kDownmixLossLU = 10;

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The text as a 64-bit float, independent of the locale. loudnorm writes
// output_tp with an explicit sign ("+0.50"), which from_chars alone refuses.
std::expected<double, Error> parseFloat(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      digits = {};  // a second sign is no number
    }
  }
  double value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || res.ptr != digits.data() + digits.size() ||
      (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return std::unexpected(Errorf("parsing {}: invalid syntax", Quote(text)));
  }
  if (res.ec == std::errc::result_out_of_range) {
    return std::unexpected(Errorf("parsing {}: value out of range", Quote(text)));
  }
  return value;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One decimal; a non-finite value reads "NaN", "+Inf" or "-Inf", as the
// messages that show a measured level spell it.
std::string formatOneDecimal(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-Inf" : "+Inf";
  }
  return fmt::format("{:.1f}", value);
}

// Builds a pass of the normalisation. A replaced set-up or runner makes the
// pass one graph built and run by them on this thread; otherwise the pass
// runs as the pass pipeline on the cores its lease gives, its input-frame
// handler given the decoded samples when it reads them.
std::expected<passRun, Error> buildNormalisationPass(const oneGraphRunner& runner, const graphSetupFunc& setup,
                                                     ffmpeg::AVCodecContext decoder, const std::string& chain,
                                                     bool inputSamples, const debugLogger& logger) {
  if (!runner && !setup) {
    return buildPassPipeline(chain, decoder, inputSamples, logger);
  }
  passRun r;
  r.lease = workerBudget::shared().take(1);
  std::expected<FilterGraphSetup, Error> graph = setup ? setup(decoder, chain) : setupFilterGraph(decoder, chain);
  if (!graph) {
    return std::unexpected(graph.error());
  }
  r.pipeline = passPipeline::adopt(std::move(*graph), runner ? runner : oneGraphRunner(runFilterGraph));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics file

std::expected<LoudnormStats, Error> parseLoudnormStatsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const Error cause = Errorf("open {}: {}", path, std::generic_category().message(errno));
    return std::unexpected(Errorf("no JSON found in loudnorm stats file {}: {}", path, cause));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const Error cause = Errorf("read {}: input/output error", path);
    return std::unexpected(Errorf("no JSON found in loudnorm stats file {}: {}", path, cause));
  }
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first > last) {
    return std::unexpected(Errorf("no JSON found in loudnorm stats file {} (read {} bytes)", path, text.size()));
  }

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(std::string_view(text).substr(first, last - first + 1));
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflows
    return std::unexpected(Errorf("failed to parse loudnorm JSON: {}", Error::New(e.what())));
  }
  if (!j.is_object()) {
    return std::unexpected(Errorf("failed to parse loudnorm JSON: {}", Error::New("not a JSON object")));
  }
  LoudnormStats stats;
  for (const loudnormStatsField& f : kLoudnormStatsFields) {
    const std::string key(f.key);
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return std::unexpected(
          Errorf("failed to parse loudnorm JSON: {}", Errorf("value of {} is not a string", Quote(key))));
    }
    stats.*f.text = it->get<std::string>();
  }
  return stats;
}

LoudnormValue parseLoudnormValue(std::string_view text) {
  const std::expected<double, Error> p = parseFloat(trimSpace(text));
  if (!p) {
    return LoudnormValue{};
  }
  return LoudnormValue{*p, true};
}

std::optional<LoudnormMeasured> parseLoudnormMeasured(const LoudnormStats* stats, double effectiveTarget) {
  if (stats == nullptr) {
    return std::nullopt;
  }
  LoudnormMeasured m;
  for (const loudnormStatsField& f : kLoudnormStatsFields) {
    if (f.value != nullptr) {
      m.*f.value = parseLoudnormValue(stats->*f.text);
    }
  }
  m.NormalizationType = stats->NormalizationType;
  if (m.OutputI.OK) {
    m.TargetDeviation = LoudnormValue{m.OutputI.Value - effectiveTarget, true};
  }
  return m;
}

bool loudnormFellBackToDynamic(const LoudnormStats* stats, const std::string& path, const debugLogger& logger) {
  if (stats == nullptr || !equalFoldASCII(trimSpace(stats->NormalizationType), "dynamic")) {
    return false;
  }
  logger.Logf("WARNING: loudnorm fell back to DYNAMIC mode on {}; output is 192kHz-derived and not linearly normalised",
              path);
  return true;
}

// ---------------------------------------------------------------------------
// Pass 3

std::string buildLoudnormMeasureFilterSpec(const EffectiveFilterConfig& config, const std::string& prefix,
                                           const std::string& statsPath) {
  // loudnorm's linear form takes any rate, so the chain itself brings the
  // samples to the 192 kHz its dynamic form measures at, before the prefix,
  // where that form's negotiation put the resampler.
  std::string chain = fmt::format("aresample={}", kLoudnormMeasureRate);
  if (!prefix.empty()) {
    chain += "," + prefix;
  }
  return chain + "," + buildLoudnormMeasureStage(config.Loudnorm, statsPath);
}

std::expected<pass3Measurement, Error> measureWithLoudnorm(const std::stop_token& token, const std::string& path,
                                                           const EffectiveFilterConfig& config,
                                                           const std::string& prefix, const ProgressCallback& progress,
                                                           const debugLogger& logger, const normalisationDeps& ops) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    return std::unexpected(Errorf("failed to open input: {}", opened.error()));
  }
  audio::Reader& reader = *opened->reader;  // closed with opened
  const audio::Metadata meta = opened->metadata;

  std::expected<TempPath, Error> created = createSiblingStatsPath(path);
  if (!created) {
    return std::unexpected(Errorf("failed to create loudnorm stats file: {}", created.error()));
  }
  const TempPath stats = std::move(*created);

  const std::string chain = buildLoudnormMeasureFilterSpec(config, prefix, stats.path());
  // Declared after stats, so its graphs go first: loudnorm writes the
  // statistics file when they do. A split pass's check build has written it
  // once already, with nothing measured; the real statistics replace those.
  // The meter shows the level of the decoded frames: their samples go to the
  // input-frame handler.
  std::expected<passRun, Error> pass =
      buildNormalisationPass(ops.runner, ops.setup, reader.DecoderContext(), chain, true, logger);
  if (!pass) {
    return std::unexpected(Errorf("failed to create filter graph: {}", pass.error()));
  }

  decodeProgress counted(kMeasuringProgress, meta.SampleRate, meta.Duration);
  double level = 0;
  pumpHandlers handlers;
  handlers.push = deferLoudnormFrameErrorToStatsFile;
  handlers.pull = deferLoudnormFrameErrorToStatsFile;
  handlers.onInput = [&](ffmpeg::AVFrame decoded) {
    level = calculateFrameLevel(decoded);
    counted.countAndReport(decoded.NbSamples(), progress, level, true, meta.Duration);
  };
  const Error runErr = pass->pipeline->run(token, reader, handlers);
  pass->pipeline->freeGraphs();  // loudnorm writes its statistics now
  if (runErr) {
    return std::unexpected(Errorf("loudnorm measurement loop failed: {}", runErr));
  }

  return readPass3Statistics(stats.path(), meta.Duration);
}

std::expected<pass3Measurement, Error> readPass3Statistics(const std::string& statsPath, double duration) {
  const std::expected<LoudnormStats, Error> parsed = parseLoudnormStatsFile(statsPath);
  if (!parsed) {
    return std::unexpected(Errorf("failed to read loudnorm stats file: {}", parsed.error()));
  }
  pass3Measurement out;
  out.duration = duration;
  LoudnormMeasurement& m = out.measurement;
  for (const loudnormStatsField& f : kLoudnormStatsFields) {
    if (f.pass3 == nullptr) {
      continue;
    }
    const std::string& text = (*parsed).*f.text;
    const std::expected<double, Error> v = parseFloat(trimSpace(text));
    if (!v) {
      return std::unexpected(Errorf("invalid loudnorm {} value {}: {}", f.key, Quote(text), v.error()));
    }
    m.*f.pass3 = *v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pass 4

std::expected<std::unique_ptr<flacFrameWriter>, Error> createFlacFrameWriter(const std::string& path,
                                                                             ffmpeg::AVFilterContext sink) {
  std::expected<Encoder, Error> created = createOutputEncoder(path, sink);
  if (!created) {
    return std::unexpected(created.error());
  }
  return std::make_unique<Encoder>(std::move(*created));
}

double loudnormInternalTP(double effectiveTarget, const LoudnormMeasurement& measurement) {
  const double tp = ((effectiveTarget - measurement.InputI) + measurement.InputTP + 0.1) + 0.2;
  const stageOption& range = findStageOption(FilterLoudnorm, "TP");  // loudnorm's own
  return std::clamp(tp, range.min, range.max);
}

std::string buildLoudnormFilterSpec(const EffectiveFilterConfig& config, const LoudnormMeasurement& measurement,
                                    const limiterPlan& plan, int64_t sampleRate, const std::string& statsPath) {
  const LoudnormConfig& l = config.Loudnorm;
  std::vector<std::string> stages;
  if (std::string prefix = buildPreLimiterPrefix(plan.enabled, plan.preGain, plan.ceiling); !prefix.empty()) {
    stages.push_back(std::move(prefix));
  }
  stages.push_back(buildLoudnormApplyStage(l, loudnormInternalTP(l.TargetI, measurement), measurement, statsPath));
  if (sampleRate > 0) {
    stages.push_back(fmt::format("aresample={}", sampleRate));
  }
  if (std::string declick = config.buildAdeclickFilter(); !declick.empty()) {
    stages.push_back(std::move(declick));
  }
  if (sampleRate > 0) {
    // alimiter bounds the samples; between them limited audio (clipped
    // garbage above all) can peak up to 2 dB higher. At four times the rate
    // the samples trace the true peak the output is measured by (BS.1770
    // oversamples by four), so the ceiling holds for it too.
    stages.push_back(fmt::format("aresample={}", 4 * sampleRate));
    stages.push_back(buildBrickwallLimiter(l.TargetTP - 0.9));
    stages.push_back(fmt::format("aresample={}", sampleRate));
  } else {
    stages.push_back(buildBrickwallLimiter(l.TargetTP - 0.9));
  }
  // The final measurements are of the published samples: taken after the
  // quantisation to the file's format, which the output stage then keeps.
  stages.push_back("aformat=sample_fmts=" + config.Resample.Format);
  stages.emplace_back(astatsMeasurementStage());
  stages.emplace_back(spectralMeasurementStage());
  stages.emplace_back(ebur128MeasurementStage());
  stages.push_back(config.buildRequiredOutputFormatFilter());
  std::string chain;
  for (const std::string& stage : stages) {
    chain += (chain.empty() ? "" : ",") + stage;
  }
  return chain;
}

namespace {

struct normalisationPass4Args {
  std::string path;              // the pass-2 file
  EffectiveFilterConfig config;  // with the effective target
  LoudnormMeasurement measurement;
  double gain = 0;
  const AudioMeasurements* measurements = nullptr;
  limiterPlan plan;
  ProgressCallback progress;
};

// What pass 4 opens before it runs. Whatever is still held when it goes is
// released in the safe order: the pass's graphs (which make loudnorm write
// its statistics) and its cores, then the statistics file, then the
// unpublished output file, then the reader.
struct loudnormApplicationPreparation {
  std::unique_ptr<audio::Reader> reader;
  audio::Metadata metadata;
  TempPath tempPath;
  TempPath statsPath;
  passRun pass;

  void freeGraph() {
    if (pass.pipeline) {
      pass.pipeline->freeGraphs();
    }
    pass = passRun();
  }
};

struct loudnormApplicationExecutionResult {
  outputMetadataAccumulators acc;
};

struct loudnormApplicationResult {
  double finalLUFS = 0;
  double finalTP = 0;
  std::optional<OutputMeasurements> finalMeasurements;
  std::optional<LoudnormStats> loudnormStats;
  Nanoseconds regionMeasurementTime{0};
};

// The reports of passes 3 and 4 that open and close them.
class normProgressEmitter {
 public:
  normProgressEmitter(const ProgressCallback& callback, double duration) : callback_(callback), duration_(duration) {}

  void measuring() const { emit(3, "Measuring", 0, nullptr); }
  void measuringDoneNormalisingStart(const LimiterProgress& limiter) const {
    emit(3, "Measuring", 1, nullptr);
    emit(4, "Normalising", 0, std::make_shared<const LimiterProgress>(limiter));
  }
  void normalisingDone() const { emit(4, "Normalising", 1, nullptr); }

 private:
  void emit(PassNumber pass, const char* name, double progress, std::shared_ptr<const LimiterProgress> limiter) const {
    if (!callback_) {
      return;
    }
    ProgressUpdate u;
    u.Pass = pass;
    u.PassName = name;
    u.Progress = progress;
    u.Duration = duration_;
    u.Limiter = std::move(limiter);
    callback_(u);
  }

  const ProgressCallback& callback_;
  double duration_;
};

// Frees the graph and reads the statistics it wrote; unreadable statistics
// are only logged.
std::optional<LoudnormStats> readPass4Stats(loudnormApplicationPreparation& prep, const debugLogger& logger) {
  prep.freeGraph();
  std::expected<LoudnormStats, Error> parsed = parseLoudnormStatsFile(prep.statsPath.path());
  if (!parsed) {
    logger.Logf("Warning: failed to read Pass 4 loudnorm stats file: {}", parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::expected<loudnormApplicationPreparation, Error> prepareLoudnormApplication(const std::stop_token& token,
                                                                                const normalisationDeps& ops,
                                                                                const normalisationPass4Args& args,
                                                                                const debugLogger& logger) {
  if (Error cancelled = TokenErr(token)) {
    return std::unexpected(cancelled);
  }
  loudnormApplicationPreparation prep;
  auto opened = audio::OpenAudioFile(args.path);
  if (!opened) {
    return std::unexpected(Errorf("failed to open input: {}", opened.error()));
  }
  prep.reader = std::move(opened->reader);
  prep.metadata = opened->metadata;

  std::expected<TempPath, Error> temp = createSiblingTempPath(args.path, "loudnorm");
  if (!temp) {
    return std::unexpected(
        Errorf("failed to create loudnorm temp output: {}", temp.error()));  // the reader closes with prep
  }
  prep.tempPath = std::move(*temp);
  std::expected<TempPath, Error> stats = createSiblingStatsPath(args.path);
  if (!stats) {
    return std::unexpected(
        Errorf("failed to create loudnorm stats file: {}", stats.error()));  // the output file goes with prep
  }
  prep.statsPath = std::move(*stats);

  const std::string chain = buildLoudnormFilterSpec(args.config, args.measurement, args.plan, prep.metadata.SampleRate,
                                                    prep.statsPath.path());
  std::expected<passRun, Error> pass =
      buildNormalisationPass(ops.runner, ops.setup, prep.reader->DecoderContext(), chain, false, logger);
  if (!pass) {
    return std::unexpected(Errorf("failed to create filter graph: {}", pass.error()));  // both files go with prep
  }
  prep.pass = std::move(*pass);
  return prep;
}

// Closes the writer on every way out unless it was closed already.
class writerCloser {
 public:
  explicit writerCloser(flacFrameWriter* writer) : writer_(writer) {}
  writerCloser(const writerCloser&) = delete;
  writerCloser& operator=(const writerCloser&) = delete;
  ~writerCloser() { Close(); }

  Error Close() {
    if (writer_ == nullptr) {
      return Error();
    }
    return std::exchange(writer_, nullptr)->Close();
  }

 private:
  flacFrameWriter* writer_;
};

// Keeps the first frame error a pass-4 policy let through. The pump goes on
// as the policy says, but audio lost to such an error must not be published
// as if the pass had succeeded.
class frameErrorRecorder {
 public:
  ErrorPolicy wrap(ErrorPolicy inner) {
    return [this, inner = std::move(inner)](const Error& err) {
      if (!first_) {
        first_ = err;
      }
      return inner(err);
    };
  }
  const Error& first() const { return first_; }

 private:
  Error first_;
};

std::expected<loudnormApplicationExecutionResult, Error> executeAndPublishLoudnormApplication(
    const std::stop_token& token, const debugLogger& logger, const normalisationDeps& ops,
    const normalisationPass4Args& args, loudnormApplicationPreparation& prep) {
  // The graph goes first, so that loudnorm writes its statistics; unreadable
  // ones are logged. Only the error is reported.
  auto failWith = [&](Error err) -> std::expected<loudnormApplicationExecutionResult, Error> {
    readPass4Stats(prep, logger);
    prep.tempPath.remove();
    return std::unexpected(std::move(err));
  };

  passPipeline& pipeline = *prep.pass.pipeline;
  std::expected<std::unique_ptr<flacFrameWriter>, Error> created = ops.newWriter(prep.tempPath.path(), pipeline.sink());
  if (created && !*created) {
    created = std::unexpected(Error::New("no writer was made"));
  }
  if (!created) {
    return failWith(Errorf("failed to create encoder: {}", created.error()));
  }
  flacFrameWriter& writer = **created;
  writerCloser closer(&writer);

  loudnormApplicationExecutionResult out;
  outputMetadataAccumulators& acc = out.acc;
  acc.astatsScale = astatsFullScale(pipeline.graphWith("astats"));
  acc.astatsFloatSamples = astatsMeasuresFloats(pipeline.graphWith("astats"));
  const ffmpeg::AVRational sinkTimeBase = ffmpeg::AVBuffersinkGetTimeBase(pipeline.sink());
  decodeProgress counted(kNormalisingProgress, prep.metadata.SampleRate, prep.metadata.Duration);
  const double fileDuration = prep.metadata.Duration;
  double level = 0;
  bool hasLevel = false;

  const FilteredFrameHandler onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
    level = calculateFrameLevel(filtered);
    hasLevel = true;
    extractOutputFrameMetadata(filtered.Metadata(), acc);
    // Frames leave the sink without a time base; the writer rescales from it.
    filtered.SetTimeBase(sinkTimeBase);
    if (Error err = writer.WriteFrame(filtered)) {
      return Errorf("encoding failed: {}", err);
    }
    return Error();
  };
  const InputFrameHandler onInput = [&](ffmpeg::AVFrame decoded) {
    counted.countAndReport(decoded.NbSamples(), args.progress, level, hasLevel, fileDuration);
  };

  frameErrorRecorder frameErrors;
  Error runErr = pipeline.run(token, *prep.reader,
                              {.read = frameErrors.wrap(breakOnError),
                               .push = frameErrors.wrap(deferLoudnormFrameErrorToStatsFile),
                               .pull = frameErrors.wrap(deferLoudnormFrameErrorToStatsFile),
                               .onFiltered = onFiltered,
                               .onInput = onInput});
  if (!runErr && frameErrors.first()) {
    runErr = Errorf("normalised audio incomplete after a frame error: {}", frameErrors.first());
  }
  if (runErr) {
    closer.Close();
    return failWith(runErr);
  }
  if (Error err = writer.Flush()) {
    closer.Close();
    return failWith(Errorf("failed to flush encoder: {}", err));
  }
  if (Error err = closer.Close()) {
    return failWith(Errorf("failed to close encoder: {}", err));
  }
  if (Error err = ops.rename(prep.tempPath.path(), args.path)) {
    return failWith(Errorf("failed to rename output: {}", err));
  }
  prep.tempPath.release();  // now the pass-2 file
  return out;
}

struct finalMeasurementsOutcome {
  std::optional<OutputMeasurements> measurements;
  Nanoseconds regionTime{0};
};

finalMeasurementsOutcome finalizeLoudnormOutputMeasurements(const std::stop_token& token, const std::string& path,
                                                            const AudioMeasurements* measurements,
                                                            const loudnormApplicationExecutionResult& exec,
                                                            const debugLogger& logger) {
  finalMeasurementsOutcome out;
  out.measurements = finalizeOutputMeasurements(&exec.acc);
  if (!out.measurements || measurements == nullptr) {
    return out;
  }
  const regionPair regions = extractRegionPair(*measurements);
  if (!regions.roomTone && !regions.speech) {
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  OutputRegionSamples samples = MeasureOutputRegions(token, path, regions.roomTone, regions.speech, logger);
  out.regionTime = std::chrono::duration_cast<Nanoseconds>(std::chrono::steady_clock::now() - start);
  out.measurements->RoomToneSample = std::move(samples.RoomTone);
  out.measurements->SpeechSample = std::move(samples.Speech);
  return out;
}

loudnormApplicationResult finalizeLoudnormApplicationResult(const std::stop_token& token, const debugLogger& logger,
                                                            const normalisationPass4Args& args,
                                                            const loudnormApplicationExecutionResult& exec,
                                                            std::optional<LoudnormStats> stats) {
  loudnormApplicationResult r;
  r.finalLUFS = exec.acc.ebur128OutputI;
  r.finalTP = exec.acc.ebur128OutputTP;
  finalMeasurementsOutcome final =
      finalizeLoudnormOutputMeasurements(token, args.path, args.measurements, exec, logger);
  r.finalMeasurements = std::move(final.measurements);
  r.regionMeasurementTime = final.regionTime;
  r.loudnormStats = std::move(stats);
  return r;
}

std::expected<loudnormApplicationResult, Error> applyLoudnormAndMeasure(const std::stop_token& token,
                                                                        const debugLogger& logger,
                                                                        const normalisationDeps& ops,
                                                                        const normalisationPass4Args& args) {
  std::expected<loudnormApplicationPreparation, Error> prepared = prepareLoudnormApplication(token, ops, args, logger);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  loudnormApplicationPreparation& prep = *prepared;
  const std::expected<loudnormApplicationExecutionResult, Error> exec =
      executeAndPublishLoudnormApplication(token, logger, ops, args, prep);
  if (!exec) {
    return std::unexpected(exec.error());  // the statistics file and the reader go with prep
  }
  std::optional<LoudnormStats> stats = readPass4Stats(prep, logger);
  loudnormApplicationResult result = finalizeLoudnormApplicationResult(token, logger, args, *exec, std::move(stats));
  prep.statsPath.remove();
  prep.reader.reset();
  return result;
}

// The target pass 4 aims at: the requested one, unless the highest target
// loudnorm could reach linearly within the allowance lies below it. The
// allowance is not limited to loudnorm's TP range here, so the requested
// target is always kept; a projected peak above 0 dBTP then sends loudnorm
// into its dynamic mode, which is reported rather than traded for loudness.
std::pair<double, bool> chooseEffectiveTarget(double requested, const LoudnormMeasurement& m) {
  const double allowance = ((requested - m.InputI) + m.InputTP + 0.1) + 0.2;
  const double highestLinear = ((allowance - m.InputTP) + m.InputI) - 0.1;
  if (highestLinear < requested) {
    return {highestLinear, true};
  }
  return {requested, false};
}

NormalisationResult buildNormalisationResult(const LoudnormMeasurement& pass3, const loudnormApplicationResult& pass4,
                                             double gain, double requested, double effective, bool linearForced,
                                             bool dynamic, const limiterPlan& plan) {
  NormalisationResult r;
  static_cast<LimiterDiagnostics&>(r) = plan.diagnostics();
  r.InputLUFS = pass3.InputI;
  r.InputTP = pass3.InputTP;
  r.OutputLUFS = pass4.finalLUFS;
  r.OutputTP = pass4.finalTP;
  r.GainApplied = gain;
  r.WithinTarget = std::abs(pass4.finalLUFS - effective) <= 0.5;
  r.Skipped = false;
  r.LoudnormStats = pass4.loudnormStats;
  r.LoudnormParsed = parseLoudnormMeasured(pass4.loudnormStats ? &*pass4.loudnormStats : nullptr, effective);
  r.RequestedTargetI = requested;
  r.EffectiveTargetI = effective;
  r.LinearModeForced = linearForced;
  r.ActualNormDynamic = dynamic;
  r.Pass3FilterPrefix = plan.prefix;
  r.RegionMeasurementTime = pass4.regionMeasurementTime;
  r.FinalMeasurements = pass4.finalMeasurements;
  return r;
}

}  // namespace

Error NormalisationRefusal(double integratedLUFS, double seconds) {
  if (!(integratedLUFS < kSilenceLUFS)) {  // minus infinity included; NaN is another fault
    return Error();
  }
  if (seconds > 0 && seconds < kMinLoudnessSeconds) {
    return Errorf("audio too short for a loudness measurement ({:.2f} s; at least {:.1f} s needed)", seconds,
                  kMinLoudnessSeconds);
  }
  return Errorf("cannot normalise silent audio (measured {} LUFS)", formatOneDecimal(integratedLUFS));
}

namespace {

// NormalisationRefusal of one of pass 1's loudness readings. Its meter reads
// exactly -70 where loudnorm reads minus infinity: when no block of the
// recording passed the gate.
Error pass1Refusal(const InputLoudnessMetrics& loudness, double seconds) {
  const double integrated = loudness.InputI;
  return NormalisationRefusal(integrated <= kSilenceLUFS ? -std::numeric_limits<double>::infinity() : integrated,
                              seconds);
}

}  // namespace

Error DownmixCancellation(const AudioMeasurements* measurements) {
  if (measurements == nullptr) {
    return Error();
  }
  // The downmix is silent by pass 1's rule (its meter reads exactly -70
  // where no block passed the gate); the input is louder than the downmix
  // could make silent.
  const double input = measurements->Loudness.InputI;
  if (!(input > kSilenceLUFS + kDownmixLossLU) || !(measurements->DownmixLoudness.InputI <= kSilenceLUFS)) {
    return Error();
  }
  return Errorf(
      "cannot process audio that is silent in mono (the input measures {} LUFS): the channels cancel each other out "
      "in the mono downmix",
      formatOneDecimal(input));
}

Error InputNormalisationRefusal(const AudioMeasurements* measurements) {
  if (measurements == nullptr) {
    return Error();
  }
  if (Error lost = DownmixCancellation(measurements)) {
    return lost;
  }
  return pass1Refusal(measurements->Loudness, measurements->Duration);
}

std::expected<NormalisationResult, Error> ApplyNormalisation(const std::stop_token& token, const std::string& path,
                                                             const EffectiveFilterConfig* config,
                                                             const OutputMeasurements* outputMeasurements,
                                                             const AudioMeasurements* measurements,
                                                             const ProgressCallback& progress,
                                                             const debugLogger& logger, const normalisationDeps& ops,
                                                             const pass3Measurement* measuredBeside) {
  if (config == nullptr) {
    return std::unexpected(Error::New("normalisation config is nil"));
  }
  if (!config->Loudnorm.Enabled) {
    NormalisationResult skipped;
    skipped.Skipped = true;
    return skipped;
  }
  if (outputMeasurements == nullptr) {
    return std::unexpected(Error::New("normalisation output measurements are nil"));
  }

  const normProgressEmitter emitter(progress, measurements != nullptr ? measurements->Duration : 0);
  emitter.measuring();

  const limiterPlan plan = planLimiterForLoudnorm(*outputMeasurements, *config);
  // With no prefix, pass 3 would measure exactly the samples the measurement
  // taken beside pass 2 was given; a cancellation then ends it as it would
  // end pass 3's own loop.
  const bool besideStands = measuredBeside != nullptr && plan.prefix.empty();
  if (Error cancelled = besideStands ? TokenErr(token) : Error()) {
    return std::unexpected(
        Errorf("loudnorm measurement pass failed: {}", Errorf("loudnorm measurement loop failed: {}", cancelled)));
  }
  const std::expected<pass3Measurement, Error> measured =
      besideStands ? *measuredBeside : measureWithLoudnorm(token, path, *config, plan.prefix, progress, logger, ops);
  if (!measured) {
    return std::unexpected(Errorf("loudnorm measurement pass failed: {}", measured.error()));
  }
  const LoudnormMeasurement& m = measured->measurement;
  // The input's own length is the one its owner knows; the pass-2 file is
  // padded to whole output frames.
  const bool shortFile = measured->duration > 0 && measured->duration < kMinLoudnessSeconds;
  const double length =
      shortFile && measurements != nullptr && measurements->Duration > 0 ? measurements->Duration : measured->duration;
  if (Error refused = NormalisationRefusal(m.InputI, length)) {
    return std::unexpected(std::move(refused));
  }
  // Non-finite values would reach loudnorm's options as values it refuses or,
  // for a NaN gain, as corrupted audio.
  if (!std::isfinite(m.InputI) || !std::isfinite(m.InputTP) || !std::isfinite(m.InputLRA) ||
      !std::isfinite(m.InputThresh)) {
    return std::unexpected(
        Errorf("loudnorm measured an unusable value (I {} LUFS, TP {} dBTP, LRA {} LU, threshold {} LUFS)",
               formatOneDecimal(m.InputI), formatOneDecimal(m.InputTP), formatOneDecimal(m.InputLRA),
               formatOneDecimal(m.InputThresh)));
  }
  emitter.measuringDoneNormalisingStart(plan.progress());

  const double requested = config->Loudnorm.TargetI;
  const auto [effective, linearForced] = chooseEffectiveTarget(requested, m);
  const double gain = effective - m.InputI;

  normalisationPass4Args args;
  args.path = path;
  args.config = *config;
  args.config.Loudnorm.TargetI = effective;
  args.measurement = m;
  // loudnorm reads a measured range of 0 as none given and leaves its linear
  // form. A clip of 3 to 4 s holds one 3 s short-term block, so its range is
  // exactly 0, and from 3 s on the other form really is dynamic.
  if (m.InputLRA < kLeastWrittenLRA && measured->duration >= kLoudnormFirstWindowSeconds) {
    args.measurement.InputLRA = kLeastWrittenLRA;
  }
  args.gain = gain;
  args.measurements = measurements;
  args.plan = plan;
  args.progress = progress;
  const std::expected<loudnormApplicationResult, Error> applied = applyLoudnormAndMeasure(token, logger, ops, args);
  if (!applied) {
    return std::unexpected(Errorf("loudnorm application failed: {}", applied.error()));
  }
  emitter.normalisingDone();

  const LoudnormStats* stats = applied->loudnormStats ? &*applied->loudnormStats : nullptr;
  const bool dynamic = loudnormFellBackToDynamic(stats, path, logger);
  return buildNormalisationResult(m, *applied, gain, requested, effective, linearForced, dynamic, plan);
}

}  // namespace murmel::processor
