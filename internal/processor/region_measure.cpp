/*
 * Measures level, loudness and spectrum over chosen stretches of an audio file by running each
 * stretch through an FFmpeg filter graph and gathering the metadata the filters attach to the
 * frames. MeasureOutputRegions does this while the caller waits, and outputRegionsTask can do it
 * on a thread of its own. Both open one reader and pass it first to the room tone and then to the
 * speech, and each of those runs seeks for itself before it decodes. A region that fails is logged
 * and left unfilled, so it never stops the other one.
 */
#include "processor/region_measure.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "processor/pipeline.h"

namespace murmel::processor {

namespace {

double seconds(Nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The keys a region run reads, interned once so the frame handler allocates
// nothing.
struct regionKeys {
  const ffmpeg::CStr& rmsLevel = ffmpeg::GlobalCStr("lavfi.astats.Overall.RMS_level");
  const ffmpeg::CStr& peakLevel = ffmpeg::GlobalCStr("lavfi.astats.Overall.Peak_level");
  const ffmpeg::CStr& crestFactor = ffmpeg::GlobalCStr("lavfi.astats.Overall.Crest_factor");
  const ffmpeg::CStr& momentary = ffmpeg::GlobalCStr("lavfi.r128.M");
  const ffmpeg::CStr& shortTerm = ffmpeg::GlobalCStr("lavfi.r128.S");
  const ffmpeg::CStr& truePeak = ffmpeg::GlobalCStr("lavfi.r128.true_peak");
  const ffmpeg::CStr& samplePeak = ffmpeg::GlobalCStr("lavfi.r128.sample_peak");
};

// The function-local static is built on the first call, and the language makes that safe when the
// task's thread and another thread get here together.
const regionKeys& keys() {
  static const regionKeys k;
  return k;
}

// Nothing reads this reference. It exists to make keys() run during static initialisation, so that
// the interning is done before a first frame arrives.
[[maybe_unused]] const regionKeys& internedAtLoad = keys();

// What the frame handler has seen so far; the last frame carrying a key wins.
struct regionRunState {
  double rmsLevel = 0;
  double peakLevel = 0;
  double crestFactor = 0;
  // Tells an RMS reading of 0 from no reading at all. The other values have no such flag, so for
  // them 0 also stands for "not seen".
  bool rmsFound = false;
  SpectralAccumulator spectral;
  double momentary = 0;
  double shortTerm = 0;
  double truePeak = 0;  // linear
  double samplePeak = 0;
  int64_t frames = 0;

  // Reads one filtered frame's metadata. A key the frame lacks leaves the earlier value standing,
  // so after the last frame each field holds the latest figure reported. For astats, which
  // accumulates by default, that covers the whole region; the momentary and short-term loudness
  // are sliding windows and so describe the region's end.
  void take(ffmpeg::AVDictionary dict) {
    const regionKeys& k = keys();
    // Inside this function the lambda hides the member of the same name. Its result says whether
    // the key was present, which only the RMS level needs.
    auto take = [&dict](const ffmpeg::CStr& key, double& out) {
      if (const auto v = getFloatMetadata(dict, key)) {
        out = *v;
        return true;
      }
      return false;
    };
    if (take(k.rmsLevel, rmsLevel)) {
      rmsFound = true;
    }
    take(k.peakLevel, peakLevel);
    take(k.crestFactor, crestFactor);
    // Spectral values describe single frames, so they are summed here and averaged after the run
    // instead of the last one winning. Frames without them do not enter the average.
    if (const SpectralMetrics m = extractSpectralMetrics(dict); m.Found) {
      spectral.Add(m);
    }
    take(k.momentary, momentary);
    take(k.shortTerm, shortTerm);
    take(k.truePeak, truePeak);
    take(k.samplePeak, samplePeak);
  }
};

// Works for any region type with Start and Duration. The name is used only in the log lines.
template <typename Region>
std::expected<RegionSample, Error> measureNamedRegion(const std::stop_token& token, audio::Reader& reader,
                                                      const Region& region, const debugLogger& logger,
                                                      std::string_view name, int workers) {
  logger.Logf("=== {}: start={:.3f}s, duration={:.3f}s ===", name, seconds(region.Start), seconds(region.Duration));
  const std::expected<regionMeasurements, Error> r =
      measureOutputRegionFromReader(token, reader, region.Start, region.Duration, logger, workers);
  if (!r) {
    return std::unexpected(r.error());
  }
  logger.Logf("=== {} SUMMARY ===", name);
  return r->toRegionSample();
}

}  // namespace

// Copies the values as they are: both peaks were already turned into dB when the measurements were
// filled in. The frame count is not carried over.
RegionSample regionMeasurements::toRegionSample() const {
  RegionSample s;
  s.RMSLevel = RMSLevel;
  s.PeakLevel = PeakLevel;
  s.CrestFactor = CrestFactor;
  s.Spectral = Spectral;
  s.MomentaryLUFS = MomentaryLUFS;
  s.ShortTermLUFS = ShortTermLUFS;
  s.TruePeak = TruePeak;
  s.SamplePeak = SamplePeak;
  return s;
}

namespace {

// Measures the regions on an opened reader, room tone first, and closes it.
OutputRegionSamples measureRegionsOf(const std::stop_token& token, audio::Reader& reader,
                                     const std::optional<RoomToneRegion>& roomTone,
                                     const std::optional<SpeechRegion>& speech, const debugLogger& logger,
                                     int workers) {
  OutputRegionSamples out;
  if (roomTone) {
    std::expected<RegionSample, Error> r =
        measureOutputRoomToneRegionFromReader(token, reader, *roomTone, logger, workers);
    if (!r) {
      // A failure is only logged, and the speech region below is still measured on the same
      // reader. That works because each run seeks to its own start and does not rely on where this
      // one stopped.
      logger.Logf("Warning: Failed to measure room tone region: {}", r.error());
    } else {
      out.RoomTone = std::move(*r);
    }
  }
  if (speech) {
    std::expected<RegionSample, Error> r = measureOutputSpeechRegionFromReader(token, reader, *speech, logger, workers);
    if (!r) {
      logger.Logf("Warning: Failed to measure speech region: {}", r.error());
    } else {
      out.Speech = std::move(*r);
    }
  }
  reader.Close();
  return out;
}

// Returns null after logging when the file can't be opened; both callers then finish with nothing
// measured instead of reporting an error.
std::unique_ptr<audio::Reader> openForRegions(const std::string& path, const debugLogger& logger) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    logger.Logf("Warning: Failed to open output file for region measurements: {}", opened.error());
    return nullptr;
  }
  return std::move(opened->reader);
}

}  // namespace

// Returns only when both regions are done. With neither region given, the file is not even opened.
OutputRegionSamples MeasureOutputRegions(const std::stop_token& token, const std::string& path,
                                         const std::optional<RoomToneRegion>& roomTone,
                                         const std::optional<SpeechRegion>& speech, const debugLogger& logger) {
  if (!roomTone && !speech) {
    return OutputRegionSamples();
  }
  // The reader's destructor closes it on every way out.
  const std::unique_ptr<audio::Reader> reader = openForRegions(path, logger);
  if (!reader) {
    return OutputRegionSamples();
  }
  return measureRegionsOf(token, *reader, roomTone, speech, logger, kRegionWorkers);
}

// With beside false the measuring is finished before the constructor returns; with it true a
// thread does the work with a single worker. Without a region or a readable file no thread starts,
// and get() returns the samples as they were constructed.
outputRegionsTask::outputRegionsTask(const std::stop_token& token, const std::string& path,
                                     const std::optional<RoomToneRegion>& roomTone,
                                     const std::optional<SpeechRegion>& speech, const debugLogger& logger,
                                     bool beside) {
  if (!roomTone && !speech) {
    return;
  }
  // Opened here, on the caller's thread, so that the task measures the file
  // as it is now even when the next pass replaces it meanwhile.
  std::unique_ptr<audio::Reader> reader = openForRegions(path, logger);
  if (!reader) {
    return;
  }
  // The token, regions and logger are captured by value because the caller's arguments may be gone
  // while the thread still runs. Capturing this means the object must stay at its address until
  // the thread is joined. samples_ and took_ are written from that thread, so they may be read
  // only after the join.
  auto measure = [this, token, roomTone, speech, logger](audio::Reader& r, int workers) {
    const auto started = std::chrono::steady_clock::now();
    samples_ = measureRegionsOf(token, r, roomTone, speech, logger, workers);
    took_ = std::chrono::duration_cast<Nanoseconds>(std::chrono::steady_clock::now() - started);
  };
  if (!beside) {
    measure(*reader, kRegionWorkers);
    return;
  }
  // Beside a pass, whose cores it leaves alone.
  thread_ = std::thread([measure, reader = std::move(reader)] { measure(*reader, 1); });
}

outputRegionsTask::~outputRegionsTask() {
  // Destroying a std::thread that is still joinable ends the program, and the thread writes into
  // this object, so destruction waits for the measuring to end.
  if (thread_.joinable()) {
    thread_.join();
  }
}

OutputRegionSamples outputRegionsTask::get() {
  if (thread_.joinable()) {
    thread_.join();
  }
  // Moves the samples out, so the result is meant to be taken once: a second call finds no thread
  // to join and returns only what the move left behind.
  return std::move(samples_);
}

std::expected<RegionSample, Error> measureOutputRoomToneRegionFromReader(const std::stop_token& token,
                                                                         audio::Reader& reader,
                                                                         const RoomToneRegion& region,
                                                                         const debugLogger& logger, int workers) {
  return measureNamedRegion(token, reader, region, logger, "measureOutputRoomToneRegion", workers);
}

std::expected<RegionSample, Error> measureOutputSpeechRegionFromReader(const std::stop_token& token,
                                                                       audio::Reader& reader,
                                                                       const SpeechRegion& region,
                                                                       const debugLogger& logger, int workers) {
  return measureNamedRegion(token, reader, region, logger, "measureOutputSpeechRegion", workers);
}

// Builds the filter text, runs it and reduces the collected state to one record. A region of 3 s
// starting at 12.5 s gives atrim=start=12.500000:duration=3.000000. atrim cuts by timestamp, which
// is what removes the lead-in decoded before the region, and asetpts then restarts the clock at 0
// so that the measuring filters see the region as a stream of its own.
std::expected<regionMeasurements, Error> measureOutputRegionFromReader(const std::stop_token& token,
                                                                       audio::Reader& reader, Nanoseconds start,
                                                                       Nanoseconds duration, const debugLogger& logger,
                                                                       int workers) {
  // The outputs are mono and, like every other loudness the system reports,
  // measured as dual mono: a region's input and output rows then compare the
  // same audio on the same scale.
  const std::string text = fmt::format(
      "atrim=start={:f}:duration={:f},asetpts=PTS-STARTPTS,astats=metadata=1:measure_perchannel=0,"
      "aspectralstats=measure=all,{}",
      seconds(start), seconds(duration), ebur128MeasurementStage());

  regionRunState st;
  const ErrorPolicies skip = logAndSkipOptionalMeasurementFrameError(logger, "output region");
  pumpHandlers handlers;
  handlers.push = skip.push;
  handlers.pull = skip.pull;
  // The state is captured by reference, which holds because the pipeline runs to its end within
  // this function, before st is read.
  handlers.onFiltered = [&st](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
    if (const ffmpeg::AVDictionary dict = filtered.Metadata()) {
      st.take(dict);
    }
    // Frames without metadata count too, so a total of 0 means that no audio came through the
    // graph, not that no values were found.
    ++st.frames;
    return Error();
  };
  if (Error err = runRegionMeasurementPipeline(token, reader, start, duration, text, logger, handlers, workers)) {
    return std::unexpected(std::move(err));
  }
  // This is where a region lying wholly past the end of the file shows up, since the checks before
  // the run look only at its start and duration.
  if (st.frames == 0) {
    return std::unexpected(Error::New("no frames processed in region"));
  }

  const SpectralMetrics spectral = st.spectral.Average();
  logger.Logf("  Frames processed: {}", st.frames);
  logger.Logf("  Spectral frames: {}", st.spectral.count);
  logger.Logf("  Final ebur128 values:");
  logger.Logf("    momentaryLUFS: {:f}", st.momentary);
  logger.Logf("    shortTermLUFS: {:f}", st.shortTerm);
  logger.Logf("    truePeak: {:f}", st.truePeak);
  logger.Logf("    samplePeak: {:f}", st.samplePeak);
  logger.Logf("  Final astats values:");
  logger.Logf("    rmsLevel: {:f} (found: {})", st.rmsLevel, st.rmsFound);
  logger.Logf("    peakLevel: {:f}", st.peakLevel);
  logger.Logf("  Averaged spectral values:");
  logger.Logf("    spectralCentroid: {:f}", spectral.Centroid);
  logger.Logf("    spectralRolloff: {:f}", spectral.Rolloff);

  // Only a warning: the record is still returned with these values, so a caller can't tell from
  // the result that the loudness was not captured.
  if (st.momentary == 0 && st.shortTerm == 0 && st.truePeak == 0) {
    logger.Logf("Warning: ebur128 measurements not captured (insufficient duration or warmup time)");
  }
  // astats may not report a crest factor; peak over RMS is the same figure.
  if (st.crestFactor == 0 && st.rmsFound && st.peakLevel != 0) {
    // Both levels are in dB, so the ratio becomes a difference: a peak of -3 and an RMS of -21
    // give 18.
    st.crestFactor = st.peakLevel - st.rmsLevel;
  }

  regionMeasurements m;
  // Without an RMS reading the level is given as -60, because the untouched 0 would read as full
  // scale.
  m.RMSLevel = st.rmsFound ? st.rmsLevel : -60;
  m.PeakLevel = st.peakLevel;
  m.CrestFactor = st.crestFactor;
  m.Spectral = spectral;
  m.MomentaryLUFS = st.momentary;
  m.ShortTermLUFS = st.shortTerm;
  // The filter reports both peaks as linear ratios, while the record holds them in dB.
  m.TruePeak = linearRatioToDB(st.truePeak);
  m.SamplePeak = linearRatioToDB(st.samplePeak);
  m.FramesProcessed = st.frames;
  return m;
}

namespace {

// The checks and the seek every region run starts with.
Error startRegion(audio::Reader& reader, Nanoseconds start, Nanoseconds duration, const debugLogger& logger) {
  if (start < Nanoseconds(0)) {
    return Error::New("invalid region: negative start time");
  }
  if (duration <= Nanoseconds(0)) {
    return Error::New("invalid region: non-positive duration");
  }
  seekReaderBeforeRegion(reader, start, logger);
  return Error();
}

}  // namespace

// Runs a region through a plain filter graph instead of the pass pipeline used by
// runRegionMeasurementPipeline, so it takes no worker count. The label only names the graph in the
// error message.
Error runRegionMeasurementGraph(const std::stop_token& token, audio::Reader& reader, Nanoseconds start,
                                Nanoseconds duration, std::string_view filterText, std::string_view label,
                                const debugLogger& logger, const pumpHandlers& handlers) {
  if (Error err = startRegion(reader, start, duration, logger)) {
    return err;
  }

  const std::expected<FilterGraphSetup, Error> graph = setupFilterGraph(reader.DecoderContext(), filterText);
  if (!graph) {
    return Errorf("failed to create {} filter graph: {}", label, graph.error());
  }
  // graph is a local that outlives this call, so the source and sink taken from it stay valid for
  // the whole run.
  return runFilterGraph(token, reader, graph->source, graph->sink, handlers);
}

// Starts the region just as runRegionMeasurementGraph does, but builds a pass pipeline that is
// given the number of workers. Errors from the checks, the building and the run all come back to
// the caller.
Error runRegionMeasurementPipeline(const std::stop_token& token, audio::Reader& reader, Nanoseconds start,
                                   Nanoseconds duration, std::string_view filterText, const debugLogger& logger,
                                   const pumpHandlers& handlers, int workers) {
  if (Error err = startRegion(reader, start, duration, logger)) {
    return err;
  }

  const std::expected<passRun, Error> pass =
      buildPassPipeline(filterText, reader.DecoderContext(), false, logger, workers);
  if (!pass) {
    return Errorf("failed to create analysis filter graph: {}", pass.error());
  }
  return pass->pipeline->run(token, reader, handlers);
}

// Aims 5 s before the region and stops at the start of the file: a start of 12 s seeks to 7 s,
// while 3 s or exactly 5 s seeks to 0. The extra audio is harmless only as long as the filter text
// trims by timestamp, as measureOutputRegionFromReader does.
void seekReaderBeforeRegion(audio::Reader& reader, Nanoseconds start, const debugLogger& logger) {
  constexpr Nanoseconds kLeadIn(5'000'000'000);
  const Nanoseconds target = start > kLeadIn ? start - kLeadIn : Nanoseconds(0);
  // SeekTo is given microseconds, so the nanosecond count is divided by 1000: 7 s becomes
  // 7,000,000. When the seek fails, the run goes on from wherever the reader stands.
  if (Error err = reader.SeekTo(target.count() / 1000)) {
    logger.Logf(
        "Warning: failed to seek before region (start={:.3f}s, target={:.3f}s): {}; decoding from current "
        "position",
        seconds(start), seconds(target), err);
  }
}

// Picks the elected room tone and speech run out of the pass 1 record; a part that was not elected
// stays unset.
regionPair extractRegionPair(const AudioMeasurements& m) {
  regionPair pair;
  if (const NoiseProfile* room = m.Regions.NoiseProfilePtr()) {
    // The profile stores no end time, so it is worked out here: a start of 10 s and a duration of
    // 2 s give an end of 12 s.
    pair.roomTone = RoomToneRegion{room->Start, room->Start + room->Duration, room->Duration};
  }
  if (const SpeechCandidateMetrics* speech = m.Regions.SpeechProfile()) {
    pair.speech = speech->Region;
  }
  return pair;
}

}  // namespace murmel::processor
