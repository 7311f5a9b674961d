#include "processor/normalise.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "processor/decode_progress.h"
#include "processor/pipeline.h"
#include "processor/region_measure.h"

namespace murmel::processor {

namespace {

namespace fs = std::filesystem;

// Below this integrated loudness a recording is treated as silent.
constexpr double kSilenceLUFS = -70;
// An integrated loudness is gated over 400 ms blocks (ITU-R BS.1770): a
// shorter file has none and measures minus infinity, silent or not.
constexpr double kMinLoudnessSeconds = 0.4;
// loudnorm's TP option range.
constexpr double kLoudnormMinTP = -9;
constexpr double kLoudnormMaxTP = 0;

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

struct parsedFloat {
  double value = 0;
  Error err;
};

// The text as a 64-bit float, independent of the locale. loudnorm writes
// output_tp with an explicit sign ("+0.50"), which from_chars alone refuses.
parsedFloat parseFloat(std::string_view text) {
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
    return {0, Errorf("parsing {}: invalid syntax", Quote(text))};
  }
  if (res.ec == std::errc::result_out_of_range) {
    return {0, Errorf("parsing {}: value out of range", Quote(text))};
  }
  return {value, Error()};
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One decimal as Go prints it, so that minus infinity reads "-Inf".
std::string formatOneDecimal(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-Inf" : "+Inf";
  }
  return fmt::format("{:.1f}", value);
}

// Removes a file when it goes out of scope; a file already gone is fine.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  ~removeOnExit() { remove(); }

  void remove() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
      path_.clear();
    }
  }
  // Keeps the file (it was moved elsewhere).
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Builds a pass of the normalisation. A replaced set-up or runner makes the
// pass one graph built and run by them on this thread; otherwise the pass
// runs as the pass pipeline on the cores its lease gives.
passRun buildNormalisationPass(const graphRunnerFunc& runner, const graphSetupFunc& setup,
                               ffmpeg::AVCodecContext decoder, const std::string& chain, const debugLogger& logger) {
  if (!runner && !setup) {
    return buildPassPipeline(chain, decoder, false, logger);
  }
  passRun r;
  r.lease = workerBudget::shared().take(1);
  passPipeline::buildResult built =
      passPipeline::adopt(setup ? setup(decoder, chain) : setupFilterGraph(decoder, chain),
                          runner ? runner : graphRunnerFunc(runFilterGraph));
  r.pipeline = std::move(built.pipeline);
  r.err = std::move(built.err);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics file

LoudnormStatsOutcome parseLoudnormStatsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const Error cause = Errorf("open {}: {}", path, std::generic_category().message(errno));
    return {LoudnormStats{}, Errorf("no JSON found in loudnorm stats file {}: {}", path, cause)};
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const Error cause = Errorf("read {}: input/output error", path);
    return {LoudnormStats{}, Errorf("no JSON found in loudnorm stats file {}: {}", path, cause)};
  }
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first > last) {
    return {LoudnormStats{}, Errorf("no JSON found in loudnorm stats file {} (read {} bytes)", path, text.size())};
  }

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(std::string_view(text).substr(first, last - first + 1));
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflows
    return {LoudnormStats{}, Errorf("failed to parse loudnorm JSON: {}", Error::New(e.what()))};
  }
  if (!j.is_object()) {
    return {LoudnormStats{}, Errorf("failed to parse loudnorm JSON: {}", Error::New("not a JSON object"))};
  }
  LoudnormStats stats;
  const std::pair<const char*, std::string LoudnormStats::*> fields[] = {
      {"input_i", &LoudnormStats::InputI},
      {"input_tp", &LoudnormStats::InputTP},
      {"input_lra", &LoudnormStats::InputLRA},
      {"input_thresh", &LoudnormStats::InputThresh},
      {"output_i", &LoudnormStats::OutputI},
      {"output_tp", &LoudnormStats::OutputTP},
      {"output_lra", &LoudnormStats::OutputLRA},
      {"output_thresh", &LoudnormStats::OutputThresh},
      {"normalization_type", &LoudnormStats::NormalizationType},
      {"target_offset", &LoudnormStats::TargetOffset},
  };
  for (const auto& [key, field] : fields) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return {LoudnormStats{},
              Errorf("failed to parse loudnorm JSON: {}", Errorf("value of {} is not a string", Quote(key)))};
    }
    stats.*field = it->get<std::string>();
  }
  return {std::move(stats), Error()};
}

LoudnormValue parseLoudnormValue(std::string_view text) {
  const parsedFloat p = parseFloat(trimSpace(text));
  if (p.err) {
    return LoudnormValue{};
  }
  return LoudnormValue{p.value, true};
}

std::optional<LoudnormMeasured> parseLoudnormMeasured(const LoudnormStats* stats, double effectiveTarget) {
  if (stats == nullptr) {
    return std::nullopt;
  }
  LoudnormMeasured m;
  m.InputI = parseLoudnormValue(stats->InputI);
  m.InputTP = parseLoudnormValue(stats->InputTP);
  m.InputLRA = parseLoudnormValue(stats->InputLRA);
  m.InputThresh = parseLoudnormValue(stats->InputThresh);
  m.OutputI = parseLoudnormValue(stats->OutputI);
  m.OutputTP = parseLoudnormValue(stats->OutputTP);
  m.OutputLRA = parseLoudnormValue(stats->OutputLRA);
  m.OutputThresh = parseLoudnormValue(stats->OutputThresh);
  m.TargetOffset = parseLoudnormValue(stats->TargetOffset);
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
  const LoudnormConfig& l = config.Loudnorm;
  std::string stage =
      fmt::format("loudnorm=I={:.1f}:TP={:.1f}:LRA={:.1f}:dual_mono={}:print_format=json:stats_file={}", l.TargetI,
                  l.TargetTP, l.TargetLRA, l.DualMono ? "true" : "false", escapeFilterGraphOptionValue(statsPath));
  return prefix.empty() ? stage : prefix + "," + stage;
}

LoudnormMeasurementOutcome measureWithLoudnorm(const std::stop_token& token, const std::string& path,
                                               const EffectiveFilterConfig& config, const std::string& prefix,
                                               const ProgressCallback& progress, const graphRunnerFunc& runner,
                                               const graphSetupFunc& setup, const loudnormWriterFactory&,
                                               const RenameFunc&, const debugLogger& logger) {
  auto fail = [](Error err) { return LoudnormMeasurementOutcome{std::nullopt, std::move(err)}; };

  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    return fail(Errorf("failed to open input: {}", opened.error()));
  }
  audio::Reader& reader = *opened->reader;  // closed with opened
  const audio::Metadata meta = opened->metadata;

  auto stats = createSiblingStatsPath(path);
  if (!stats) {
    return fail(Errorf("failed to create loudnorm stats file: {}", stats.error()));
  }
  const std::string statsPath = stats->release();
  removeOnExit removeStats(statsPath);

  const std::string chain = buildLoudnormMeasureFilterSpec(config, prefix, statsPath);
  // Declared after removeStats, so its graphs go first: loudnorm writes the
  // statistics file when they do. A split pass's check build has written it
  // once already, with nothing measured; the real statistics replace those.
  passRun pass = buildNormalisationPass(runner, setup, reader.DecoderContext(), chain, logger);
  if (pass.err) {
    return fail(Errorf("failed to create filter graph: {}", pass.err));
  }

  decodeProgress counted(kMeasuringProgress, meta.SampleRate, meta.Duration);
  double level = 0;
  const InputFrameHandler onInput = [&](ffmpeg::AVFrame decoded) {
    level = calculateFrameLevel(decoded);
    counted.countAndReport(decoded.NbSamples(), progress, level, true, meta.Duration);
  };
  const Error runErr = pass.pipeline->run(token, reader, nullptr, deferLoudnormFrameErrorToStatsFile,
                                          deferLoudnormFrameErrorToStatsFile, nullptr, onInput);
  pass.pipeline->freeGraphs();  // loudnorm writes its statistics now
  if (runErr) {
    return fail(Errorf("loudnorm measurement loop failed: {}", runErr));
  }

  const LoudnormStatsOutcome parsed = parseLoudnormStatsFile(statsPath);
  if (parsed.err) {
    return fail(Errorf("failed to read loudnorm stats file: {}", parsed.err));
  }
  LoudnormMeasurement m;
  LoudnormMeasurementOutcome out{std::nullopt, Error(), meta.Duration};
  const std::pair<const char*, std::pair<const std::string*, double*>> values[] = {
      {"input_i", {&parsed.stats.InputI, &m.InputI}},
      {"input_tp", {&parsed.stats.InputTP, &m.InputTP}},
      {"input_lra", {&parsed.stats.InputLRA, &m.InputLRA}},
      {"input_thresh", {&parsed.stats.InputThresh, &m.InputThresh}},
  };
  for (const auto& [key, slot] : values) {
    const parsedFloat v = parseFloat(trimSpace(*slot.first));
    if (v.err) {
      return fail(Errorf("invalid loudnorm {} value {}: {}", key, Quote(*slot.first), v.err));
    }
    *slot.second = v.value;
  }
  out.measurement = m;
  return out;
}

// ---------------------------------------------------------------------------
// Pass 4

loudnormWriterResult createLoudnormOutputEncoder(const std::string& path, ffmpeg::AVFilterContext sink) {
  auto created = createOutputEncoder(path, sink);
  if (!created) {
    return {nullptr, created.error()};
  }
  return {std::make_unique<Encoder>(std::move(*created)), Error()};
}

double loudnormInternalTP(double effectiveTarget, const LoudnormMeasurement& measurement) {
  const double tp = ((effectiveTarget - measurement.InputI) + measurement.InputTP + 0.1) + 0.2;
  return std::clamp(tp, kLoudnormMinTP, kLoudnormMaxTP);
}

std::string buildLoudnormFilterSpec(const EffectiveFilterConfig& config, const LoudnormMeasurement& measurement,
                                    const limiterPlan& plan, int64_t sampleRate, const std::string& statsPath) {
  const LoudnormConfig& l = config.Loudnorm;
  std::vector<std::string> stages;
  if (std::string prefix = buildPreLimiterPrefix(plan.enabled, plan.preGain, plan.ceiling); !prefix.empty()) {
    stages.push_back(std::move(prefix));
  }
  // offset stays 0 (see the declaration).
  std::string loudnorm = fmt::format(
      "loudnorm=I={:.2f}:TP={:.2f}:LRA={:.1f}:measured_I={:.2f}:measured_TP={:.2f}:measured_LRA={:.2f}:"
      "measured_thresh={:.2f}:offset={:.2f}:dual_mono={}:linear={}:print_format=json",
      l.TargetI, loudnormInternalTP(l.TargetI, measurement), l.TargetLRA, measurement.InputI, measurement.InputTP,
      measurement.InputLRA, measurement.InputThresh, 0.0, l.DualMono ? "true" : "false", l.Linear ? "true" : "false");
  if (!statsPath.empty()) {
    loudnorm += ":stats_file=" + escapeFilterGraphOptionValue(statsPath);
  }
  stages.push_back(std::move(loudnorm));
  if (sampleRate > 0) {
    stages.push_back(fmt::format("aresample={}", sampleRate));
  }
  if (std::string declick = config.buildAdeclickFilter(); !declick.empty()) {
    stages.push_back(std::move(declick));
  }
  stages.push_back(buildBrickwallLimiter(l.TargetTP - 0.9));
  stages.emplace_back(astatsMeasurementStage());
  stages.emplace_back("aspectralstats=win_size=2048:win_func=hann:measure=all");
  stages.emplace_back("ebur128=metadata=1:peak=sample+true:dualmono=true");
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
  std::string tempPath;
  std::string statsPath;
  passRun pass;

  loudnormApplicationPreparation() = default;
  loudnormApplicationPreparation(const loudnormApplicationPreparation&) = delete;
  loudnormApplicationPreparation& operator=(const loudnormApplicationPreparation&) = delete;
  loudnormApplicationPreparation(loudnormApplicationPreparation&& o) noexcept { *this = std::move(o); }
  loudnormApplicationPreparation& operator=(loudnormApplicationPreparation&& o) noexcept {
    if (this != &o) {
      release();
      reader = std::move(o.reader);
      metadata = o.metadata;
      tempPath = std::exchange(o.tempPath, {});
      statsPath = std::exchange(o.statsPath, {});
      pass = std::exchange(o.pass, passRun());
    }
    return *this;
  }
  ~loudnormApplicationPreparation() { release(); }

  void freeGraph() {
    if (pass.pipeline) {
      pass.pipeline->freeGraphs();
    }
    pass = passRun();
  }
  void removeStats() { removeFile(statsPath); }
  void removeTempOutput() { removeFile(tempPath); }
  // The output file was moved over the pass-2 file.
  void tempOutputPublished() { tempPath.clear(); }
  void closeReader() { reader.reset(); }

 private:
  static void removeFile(std::string& path) {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      path.clear();
    }
  }
  void release() {
    freeGraph();
    removeStats();
    removeTempOutput();
    closeReader();
  }
};

struct preparationOutcome {
  loudnormApplicationPreparation prep;
  Error err;
};

struct loudnormApplicationExecutionResult {
  outputMetadataAccumulators acc;
  std::optional<LoudnormStats> loudnormStats;  // read after a failure
};

struct executionOutcome {
  loudnormApplicationExecutionResult result;
  Error err;
};

struct loudnormApplicationResult {
  double finalLUFS = 0;
  double finalTP = 0;
  std::optional<OutputMeasurements> finalMeasurements;
  std::optional<LoudnormStats> loudnormStats;
  Nanoseconds regionMeasurementTime{0};
};

struct applicationOutcome {
  loudnormApplicationResult result;
  Error err;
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
  LoudnormStatsOutcome parsed = parseLoudnormStatsFile(prep.statsPath);
  if (parsed.err) {
    logger.Logf("Warning: failed to read Pass 4 loudnorm stats file: {}", parsed.err);
    return std::nullopt;
  }
  return std::move(parsed.stats);
}

preparationOutcome prepareLoudnormApplication(const std::stop_token& token, const normalisationOps& ops,
                                              const normalisationPass4Args& args, const debugLogger& logger) {
  preparationOutcome out;
  if (Error cancelled = TokenErr(token)) {
    out.err = cancelled;
    return out;
  }
  loudnormApplicationPreparation& prep = out.prep;
  auto opened = audio::OpenAudioFile(args.path);
  if (!opened) {
    out.err = Errorf("failed to open input: {}", opened.error());
    return out;
  }
  prep.reader = std::move(opened->reader);
  prep.metadata = opened->metadata;

  auto temp = createSiblingTempPath(args.path, "loudnorm");
  if (!temp) {
    out.err = Errorf("failed to create loudnorm temp output: {}", temp.error());
    return out;  // the reader closes with prep
  }
  prep.tempPath = temp->release();
  auto stats = createSiblingStatsPath(args.path);
  if (!stats) {
    out.err = Errorf("failed to create loudnorm stats file: {}", stats.error());
    return out;  // the output file is removed with prep
  }
  prep.statsPath = stats->release();

  const std::string chain =
      buildLoudnormFilterSpec(args.config, args.measurement, args.plan, prep.metadata.SampleRate, prep.statsPath);
  prep.pass = buildNormalisationPass(ops.runner, ops.setup, prep.reader->DecoderContext(), chain, logger);
  if (prep.pass.err) {
    out.err = Errorf("failed to create filter graph: {}", prep.pass.err);
    return out;  // both files are removed with prep
  }
  return out;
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

executionOutcome executeAndPublishLoudnormApplication(const std::stop_token& token, const debugLogger& logger,
                                                      const normalisationOps& ops, const normalisationPass4Args& args,
                                                      loudnormApplicationPreparation& prep) {
  executionOutcome out;
  auto failWith = [&](Error err) {
    out.result.loudnormStats = readPass4Stats(prep, logger);
    prep.removeTempOutput();
    out.err = std::move(err);
    return std::move(out);
  };

  passPipeline& pipeline = *prep.pass.pipeline;
  loudnormWriterResult created = ops.newWriter(prep.tempPath, pipeline.sink());
  if (!created.err && !created.writer) {
    created.err = Error::New("no writer was made");
  }
  if (created.err) {
    return failWith(Errorf("failed to create encoder: {}", created.err));
  }
  flacFrameWriter& writer = *created.writer;
  writerCloser closer(&writer);

  outputMetadataAccumulators& acc = out.result.acc;
  acc.astatsScale = astatsFullScale(pipeline.graphWith("astats"));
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
  Error runErr = pipeline.run(token, *prep.reader, frameErrors.wrap(breakOnError),
                              frameErrors.wrap(deferLoudnormFrameErrorToStatsFile),
                              frameErrors.wrap(deferLoudnormFrameErrorToStatsFile), onFiltered, onInput);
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
  if (Error err = ops.rename(prep.tempPath, args.path)) {
    return failWith(Errorf("failed to rename output: {}", err));
  }
  prep.tempOutputPublished();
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

applicationOutcome applyLoudnormAndMeasure(const std::stop_token& token, const debugLogger& logger,
                                           const normalisationOps& ops, const normalisationPass4Args& args) {
  applicationOutcome out;
  preparationOutcome prepared = prepareLoudnormApplication(token, ops, args, logger);
  if (prepared.err) {
    out.err = std::move(prepared.err);
    return out;
  }
  loudnormApplicationPreparation& prep = prepared.prep;
  executionOutcome exec = executeAndPublishLoudnormApplication(token, logger, ops, args, prep);
  if (exec.err) {
    prep.removeStats();
    prep.closeReader();
    out.result.loudnormStats = std::move(exec.result.loudnormStats);
    out.err = std::move(exec.err);
    return out;
  }
  std::optional<LoudnormStats> stats = readPass4Stats(prep, logger);
  out.result = finalizeLoudnormApplicationResult(token, logger, args, exec.result, std::move(stats));
  prep.removeStats();
  prep.closeReader();
  return out;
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

NormalisationOutcome applyNormalisationWithDeps(const std::stop_token& token, const std::string& path,
                                                const EffectiveFilterConfig* config,
                                                const OutputMeasurements* outputMeasurements,
                                                const AudioMeasurements* measurements, const ProgressCallback& progress,
                                                const debugLogger& logger, graphRunnerFunc runner, graphSetupFunc setup,
                                                loudnormWriterFactory newWriter, RenameFunc rename) {
  auto fail = [](Error err) { return NormalisationOutcome{std::nullopt, std::move(err)}; };
  if (config == nullptr) {
    return fail(Error::New("normalisation config is nil"));
  }
  if (!config->Loudnorm.Enabled) {
    NormalisationResult skipped;
    skipped.Skipped = true;
    return {std::move(skipped), Error()};
  }
  if (outputMeasurements == nullptr) {
    return fail(Error::New("normalisation output measurements are nil"));
  }
  const normalisationOps ops{
      std::move(runner),
      std::move(setup),
      newWriter ? std::move(newWriter) : loudnormWriterFactory(createLoudnormOutputEncoder),
      rename ? std::move(rename) : RenameFunc(systemRename),
  };

  const normProgressEmitter emitter(progress, measurements != nullptr ? measurements->Duration : 0);
  emitter.measuring();

  const limiterPlan plan = planLimiterForLoudnorm(*outputMeasurements, *config);
  const LoudnormMeasurementOutcome measured = measureWithLoudnorm(
      token, path, *config, plan.prefix, progress, ops.runner, ops.setup, ops.newWriter, ops.rename, logger);
  if (measured.err) {
    return fail(Errorf("loudnorm measurement pass failed: {}", measured.err));
  }
  if (!measured.measurement) {
    return fail(Error::New("loudnorm measurement pass returned nil measurements"));
  }
  const LoudnormMeasurement& m = *measured.measurement;
  if (m.InputI < kSilenceLUFS) {  // minus infinity included
    if (measured.duration > 0 && measured.duration < kMinLoudnessSeconds) {
      // The input's own length is the one its owner knows; the pass-2 file
      // is padded to whole output frames.
      const double length =
          measurements != nullptr && measurements->Duration > 0 ? measurements->Duration : measured.duration;
      return fail(Errorf("audio too short for a loudness measurement ({:.2f} s; at least {:.1f} s needed)", length,
                         kMinLoudnessSeconds));
    }
    return fail(Errorf("cannot normalise silent audio (measured {} LUFS)", formatOneDecimal(m.InputI)));
  }
  // Non-finite values would reach loudnorm's options as values it refuses or,
  // for a NaN gain, as corrupted audio.
  if (!std::isfinite(m.InputI) || !std::isfinite(m.InputTP) || !std::isfinite(m.InputLRA) ||
      !std::isfinite(m.InputThresh)) {
    return fail(Errorf("loudnorm measured an unusable value (I {} LUFS, TP {} dBTP, LRA {} LU, threshold {} LUFS)",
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
  args.gain = gain;
  args.measurements = measurements;
  args.plan = plan;
  args.progress = progress;
  applicationOutcome applied = applyLoudnormAndMeasure(token, logger, ops, args);
  if (applied.err) {
    return fail(Errorf("loudnorm application failed: {}", applied.err));
  }
  emitter.normalisingDone();

  const LoudnormStats* stats = applied.result.loudnormStats ? &*applied.result.loudnormStats : nullptr;
  const bool dynamic = loudnormFellBackToDynamic(stats, path, logger);
  return {buildNormalisationResult(m, applied.result, gain, requested, effective, linearForced, dynamic, plan),
          Error()};
}

NormalisationOutcome ApplyNormalisation(const std::stop_token& token, const std::string& path,
                                        const EffectiveFilterConfig* config,
                                        const OutputMeasurements* outputMeasurements,
                                        const AudioMeasurements* measurements, const ProgressCallback& progress,
                                        const debugLogger& logger) {
  return applyNormalisationWithDeps(token, path, config, outputMeasurements, measurements, progress, logger, nullptr,
                                    nullptr, createLoudnormOutputEncoder, systemRename);
}

}  // namespace murmel::processor
