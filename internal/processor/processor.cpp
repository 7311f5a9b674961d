#include "processor/processor.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "audio/reader.h"
#include "base/cancel.h"
#include "processor/analysis.h"
#include "processor/decode_progress.h"
#include "processor/encoder.h"
#include "processor/file_write.h"
#include "processor/frame_processor.h"
#include "processor/loudnorm_meter.h"
#include "processor/pipeline.h"
#include "processor/region_measure.h"

namespace murmel::processor {

namespace {

using Clock = std::chrono::steady_clock;

void report(const ProgressCallback& progress, ProgressUpdate u) {
  if (progress) {
    progress(u);
  }
}

ProgressUpdate update(PassNumber pass, const char* name, double fraction, double duration = 0) {
  ProgressUpdate u;
  u.Pass = pass;
  u.PassName = name;
  u.Progress = fraction;
  u.Duration = duration;
  return u;
}

}  // namespace

int64_t lufsFilenameValue(double outputLUFS) {
  if (!std::isfinite(outputLUFS)) {
    return 0;  // a name cannot carry a NaN or an infinity
  }
  return static_cast<int64_t>(std::llround(std::fabs(outputLUFS)));
}

std::string generateLUFSOutputPath(const std::string& inputPath, int64_t lufs, std::string_view stem) {
  namespace fs = std::filesystem;
  const fs::path input(inputPath);
  std::string base = input.filename().string();
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) {
    base.erase(dot);
  }
  if (!stem.empty()) {
    base = stem;
  }
  const std::string name = fmt::format("{}-LUFS-{}-processed.flac", base, lufs);
  return (input.parent_path() / name).lexically_normal().string();
}

namespace {

// The duration of the audio a finished pass wrote to path, as its FLAC
// header states it; 0 when it cannot be read.
double writtenDuration(const std::string& path) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    return 0;
  }
  opened->reader->Close();
  return opened->metadata.Duration;
}

}  // namespace

std::expected<InputMetadata, Error> processWithFilters(
    const std::stop_token& token, const std::string& inputPath, const std::string& outputPath,
    const EffectiveFilterConfig& config, const ProgressCallback& progress,
    const std::shared_ptr<const AudioMeasurements>& measurements, std::optional<OutputMeasurements>* slot,
    const debugLogger& logger, std::optional<pass3Measurement>* beside) {
  auto opened = audio::OpenAudioFile(inputPath);
  if (!opened) {
    return std::unexpected(Errorf("failed to open input file: {}", opened.error()));
  }
  auto& [reader, meta] = *opened;

  // On the input's time line: the published audio starts with the input's
  // first sample and has its length, whatever the denoisers hold back.
  const alignedChain chain = config.buildAlignedChain(reader->DecoderContext().SampleRate());
  // Declared before the writer: the writer is released first, then the
  // graphs, then the reader.
  const std::expected<passRun, Error> pass = buildPassPipeline(chain.text, reader->DecoderContext(), false, logger);
  if (!pass) {
    return std::unexpected(Errorf("failed to create filter graph: {}", pass.error()));
  }
  passPipeline& pipeline = *pass->pipeline;

  auto created = createOutputEncoder(outputPath, pipeline.sink());
  if (!created) {
    return std::unexpected(Errorf("failed to create encoder: {}", created.error()));
  }
  Encoder& writer = *created;

  // Pass 3's measurement of the file, taken from the frames written, when
  // the pass has cores to spare (a pass that runs as one graph shares the
  // cores with other files, and the measurement would only hold its memory
  // the longer); a meter that cannot be had or fails leaves pass 3 to
  // measure the file itself.
  std::unique_ptr<loudnormBesideMeter> meter;
  if (beside != nullptr && !pipeline.singleGraph()) {
    auto started = loudnormBesideMeter::Start(config, outputPath, pipeline.sink());
    if (started) {
      meter = std::move(*started);
    } else {
      logger.Logf("pass 3 runs after pass 2: {}", started.error());
    }
  }

  std::optional<outputMetadataAccumulators> acc;
  if (slot != nullptr) {
    acc.emplace();
    acc->astatsScale = astatsFullScale(pipeline.graphWith("astats"));
    acc->astatsFloatSamples = astatsMeasuresFloats(pipeline.graphWith("astats"));
  }
  const double duration = measurements ? measurements->Duration : 0;
  decodeProgress decoded(kProcessingProgress, meta.SampleRate, meta.Duration);
  double level = 0;
  bool haveLevel = false;
  const ffmpeg::AVRational sinkTimeBase = ffmpeg::AVBuffersinkGetTimeBase(pipeline.sink());

  const InputFrameHandler onInput = [&](ffmpeg::AVFrame frame) {
    decoded.countAndReport(frame.NbSamples(), progress, level, haveLevel, duration, measurements);
  };
  const FilteredFrameHandler onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
    level = calculateFrameLevel(filtered);
    haveLevel = true;
    if (acc) {
      extractOutputFrameMetadata(filtered.Metadata(), *acc);
    }
    filtered.SetTimeBase(sinkTimeBase);
    if (Error err = writer.WriteFrame(filtered)) {
      return Errorf("failed to write frame: {}", err);
    }
    if (meter) {
      if (Error err = meter->Push(filtered)) {
        logger.Logf("pass 3 runs after pass 2: {}", err);
        meter.reset();
      }
    }
    return Error();
  };
  const pumpHandlers handlers{
      .read = [](const Error& e) { return Errorf("failed to read frame: {}", e); },
      .push = [](const Error& e) { return Errorf("failed to push frame to filter: {}", e); },
      .pull = [](const Error& e) { return Errorf("failed to pull frame from filter: {}", e); },
      .onFiltered = onFiltered,
      .onInput = onInput,
      .padding = chain.padding,
  };
  if (Error run = pipeline.run(token, *reader, handlers)) {
    writer.Close();
    return std::unexpected(run);
  }
  if (Error err = writer.Flush()) {
    writer.Close();
    return std::unexpected(Errorf("failed to flush encoder: {}", err));
  }
  // A trailer that cannot be written leaves a broken file: a failed pass, not
  // a finished one.
  if (Error err = writer.Close()) {
    return std::unexpected(Errorf("failed to close encoder: {}", err));
  }
  if (slot != nullptr) {
    *slot = finalizeOutputMeasurements(&*acc);
  }
  if (meter) {
    std::expected<pass3Measurement, Error> measured = meter->Finish(writtenDuration(outputPath));
    if (measured) {
      *beside = std::move(*measured);
    } else {
      logger.Logf("pass 3 runs after pass 2: {}", measured.error());
    }
  }
  return InputMetadata{meta.SampleRate, meta.Channels, meta.Duration, reader->Packets().Skipped,
                       decodedAudioOf(reader->Audio())};
}

std::expected<ProcessingResult, Error> ProcessAudio(const std::stop_token& token, const std::string& inputPath,
                                                    const BaseFilterConfig& base, const ProgressCallback& progress,
                                                    const OutputNaming& naming, const outputFileDeps& deps) {
  // A folder that takes no new file would fail pass 2 anyway; finding out
  // now spares the whole of pass 1.
  {
    const auto probe = deps.createTempOutput(inputPath, "processing");  // removed again here
    if (!probe) {
      return std::unexpected(Errorf("failed to create pass 2 temp output: {}", probe.error()));
    }
  }

  // Pass 2 reads the input again: it must read the recording pass 1 measured.
  const inputWatch watch(inputPath);
  report(progress, update(1, "Analysing", 0));
  std::expected<AudioMeasurements, Error> analysed = AnalyseAudio(token, inputPath, base, progress);
  if (!analysed) {
    return std::unexpected(Errorf("pass 1 failed: {}", analysed.error()));
  }
  // The later passes process the mono downmix; when the channels cancel
  // there, nothing is left for them, and pass 3 would only call it silent.
  if (Error lost = DownmixCancellation(&*analysed)) {
    return std::unexpected(Errorf("pass 1 failed: {}", lost));
  }
  const auto measurements = std::make_shared<const AudioMeasurements>(std::move(*analysed));
  const double duration = measurements->Duration;
  {
    ProgressUpdate u = update(1, "Analysing", 1, duration);
    u.Measurements = measurements;
    report(progress, u);
  }

  const AdaptResult tuned = AdaptConfig(&base, *measurements);
  if (!tuned.Config) {
    return std::unexpected(Errorf("adaptive config failed for {}: base filter config is nil or invalid", inputPath));
  }
  {
    ProgressUpdate u = update(2, "Processing", 0, duration);
    u.Measurements = measurements;
    u.Config = tuned.Config;
    u.Diagnostics = tuned.Diagnostics;
    report(progress, u);
  }
  if (Error cancelled = TokenErr(token)) {
    return std::unexpected(cancelled);
  }

  auto created = deps.createTempOutput(inputPath, "processing");
  if (!created) {
    return std::unexpected(Errorf("failed to create pass 2 temp output: {}", created.error()));
  }
  // Removed on every way out until it is published.
  TempPath temp = std::move(*created);

  ProcessingResult result;
  std::optional<OutputMeasurements> filtered;
  std::optional<pass3Measurement> measuredBeside;
  const bool normalises = tuned.Config->pass2FeedsNormalisation();
  const std::expected<InputMetadata, Error> pass2 =
      processWithFilters(token, inputPath, temp.path(), *tuned.Config, progress, measurements, &filtered, base.logger,
                         normalises ? &measuredBeside : nullptr);
  if (!pass2) {
    // A file cut or replaced under the pass fails for that reason, whatever
    // its decoding made of it.
    Error changed = IsCancelled(pass2.error()) ? Error() : watch.changed();
    return std::unexpected(Errorf("pass 2 failed: {}", changed ? changed : pass2.error()));
  }
  if (Error changed = watch.changed()) {
    return std::unexpected(Errorf("pass 2 failed: {}", changed));
  }
  if (Error changed = watch.decodedOtherThan(measurements->Audio.Samples, 2, pass2->Audio.Samples)) {
    return std::unexpected(Errorf("pass 2 failed: {}", changed));
  }
  {
    ProgressUpdate u = update(2, "Processing", 1, duration);
    u.Measurements = measurements;
    report(progress, u);
  }

  if (filtered) {
    // The pass-2 file's regions are measured while passes 3 and 4 run when
    // pass 2 had cores to spare (the task has the file open before pass 4
    // replaces it); when the cores are shared with other files, that would
    // only hold the task's memory the longer.
    const regionPair regions = extractRegionPair(*measurements);
    outputRegionsTask pass2Regions(token, temp.path(), regions.roomTone, regions.speech, base.logger,
                                   measuredBeside.has_value());
    if (Error cancelled = TokenErr(token)) {
      return std::unexpected(cancelled);
    }
    std::expected<NormalisationResult, Error> norm =
        ApplyNormalisation(token, temp.path(), tuned.Config.get(), &*filtered, measurements.get(), progress,
                           base.logger, {}, measuredBeside ? &*measuredBeside : nullptr);
    if (regions.roomTone || regions.speech) {
      OutputRegionSamples samples = pass2Regions.get();
      filtered->RoomToneSample = std::move(samples.RoomTone);
      filtered->SpeechSample = std::move(samples.Speech);
      result.RegionTimings.FilteredOutput = pass2Regions.took();
    }
    if (!norm) {
      return std::unexpected(Errorf("pass 3 failed: {}", norm.error()));
    }
    result.NormResult = std::move(*norm);
    result.RegionTimings.FinalOutput = result.NormResult->RegionMeasurementTime;
  }

  result.InputLUFS = measurements->Loudness.InputI;
  result.Measurements = measurements;
  result.Config = tuned.Config;
  result.Diagnostics = tuned.Diagnostics;
  result.InputMetadata = *pass2;
  result.FilteredMeasurements = std::move(filtered);
  if (result.NormResult && !result.NormResult->Skipped) {
    result.OutputLUFS = result.NormResult->OutputLUFS;
  } else if (result.FilteredMeasurements) {
    result.OutputLUFS = result.FilteredMeasurements->Loudness.OutputI;
  }

  result.PublishedDurationSecs = writtenDuration(temp.path());

  const std::string published = generateLUFSOutputPath(inputPath, lufsFilenameValue(result.OutputLUFS), naming.Stem);
  if (naming.Guard) {
    if (Error err = naming.Guard(published)) {
      return std::unexpected(Errorf("failed to publish output: {}", err));
    }
  }
  if (Error err = publishOutput(temp.path(), published, 0666, deps)) {
    return std::unexpected(Errorf("failed to publish output: {}", err));
  }
  temp.release();
  result.InputPath = inputPath;
  result.OutputPath = published;
  return result;
}

std::expected<AnalysisResult, Error> AnalyseOnlyDetailed(const std::stop_token& token, const std::string& inputPath,
                                                         const BaseFilterConfig& base,
                                                         const ProgressCallback& progress) {
  report(progress, update(1, "Analysing", 0));
  const auto started = Clock::now();
  std::expected<AudioMeasurements, Error> analysed = AnalyseAudio(token, inputPath, base, progress);
  if (!analysed) {
    return std::unexpected(Errorf("analysis failed: {}", analysed.error()));
  }
  AnalysisResult result;
  result.AnalysisDuration = std::chrono::duration_cast<Nanoseconds>(Clock::now() - started);
  const auto measurements = std::make_shared<const AudioMeasurements>(std::move(*analysed));
  {
    ProgressUpdate u = update(1, "Analysing", 1, measurements->Duration);
    u.Measurements = measurements;
    report(progress, u);
  }
  const auto adaptStarted = Clock::now();
  const AdaptResult tuned = AdaptConfig(&base, *measurements);
  result.AdaptationDuration = std::chrono::duration_cast<Nanoseconds>(Clock::now() - adaptStarted);
  result.Measurements = measurements;
  result.Config = tuned.Config;
  result.Diagnostics = tuned.Diagnostics;
  return result;
}

}  // namespace murmel::processor
