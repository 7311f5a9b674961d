/*
 * Runs pass 1 on one input: a single decode fills per-interval samples and whole-file
 * accumulators, which are then turned into the measurements handed to the caller. AnalyseAudio
 * drives it in a fixed order: collect frames, build the measurements, detect voice activity,
 * measure the bands, derive the headroom, each step reading what earlier ones stored. During the
 * decode two handlers share one open interval, one fed with decoded frames and the other with
 * filtered ones. The band measurements go back to the path, so an inputWatch taken before the
 * first read is asked again afterwards whether the file is still the same.
 */
#include "processor/analysis.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/reader.h"
#include "base/cancel.h"
#include "processor/bands.h"
#include "processor/decode_progress.h"
#include "processor/encoder.h"
#include "processor/input_loudness.h"
#include "processor/pipeline.h"
#include "processor/voice_activity.h"

namespace murmel::processor {

namespace {

// The pass-1 chain: the configuration's blocks in the order ["downmix",
// "analysis"].
std::string analysisChain(const BaseFilterConfig& config) {
  // Only the filterConfigDefaults part is taken over into a local object, so the order set next
  // does not touch the caller's configuration.
  EffectiveFilterConfig analysis(static_cast<const filterConfigDefaults&>(config));
  analysis.FilterOrder = analysisFilterOrder();
  return analysis.BuildFilterSpec();
}

}  // namespace

// Uses the same chain as collectAnalysisFrames, but returns the bare graph instead of a pipeline
// that runs it.
std::expected<FilterGraphSetup, Error> createAnalysisFilterGraph(ffmpeg::AVCodecContext decoder,
                                                                 const BaseFilterConfig& config) {
  return setupFilterGraph(decoder, analysisChain(config));
}

// The pass number goes into the progress rule only; it does not alter what is measured.
std::expected<analysisFrameCollection, Error> collectAnalysisFrames(const std::stop_token& token,
                                                                    const std::string& path,
                                                                    const BaseFilterConfig& config, PassNumber pass,
                                                                    const ProgressCallback& progress) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    return std::unexpected(Errorf("failed to open audio file: {}", opened.error()));
  }
  // Both names refer into opened, which therefore has to live as long as the reader is used.
  auto& [reader, meta] = *opened;
  // The input-frame handler reads the decoded samples.
  const std::expected<passRun, Error> analysis =
      buildPassPipeline(analysisChain(config), reader->DecoderContext(), true, config.logger);
  if (!analysis) {
    return std::unexpected(Errorf("failed to create filter graph: {}", analysis.error()));
  }
  passPipeline& pipeline = *analysis->pipeline;

  analysisFrameCollection c;
  c.accumulators.astatsScale = astatsFullScale(pipeline.graphWith("astats"));
  c.accumulators.astatsFloatSamples = astatsMeasuresFloats(pipeline.graphWith("astats"));
  // Declared after the pipeline, so its thread and graph go first.
  layoutLoudnessMeter layoutMeter;
  // For a mono input layoutLoudness stays empty, and buildInputMeasurements then uses the downmix
  // values for both loudness results.
  const bool multichannel = reader->DecoderContext().ChLayout().NbChannels() > 1;
  if (multichannel) {
    // Beside a pipelined pass, on a thread of its own, off the path of the
    // frames through the stages.
    if (Error err = layoutMeter.Open(reader->DecoderContext(), !pipeline.singleGraph())) {
      return std::unexpected(Errorf("failed to create filter graph: {}", err));
    }
  }
  // Keeps the first failure of the layout meter. The input handler has no error to return, so it
  // stops pushing frames and the failure is reported after the run.
  Error layoutErr;
  // The interval in progress, fed by both handlers: onInput adds the raw RMS and peak, onFiltered
  // the spectral, loudness and true-peak values. A filtered frame counts for whichever interval is
  // open when onFiltered runs.
  intervalAccumulator open;
  intervalClock clock(reader->DecoderContext().SampleRate());
  TruePeakMeter peaks;
  decodeProgress::rule rule = kAnalysingProgress;
  rule.pass = pass;
  decodeProgress decoded(rule, meta.SampleRate, meta.Duration);

  const InputFrameHandler onInput = [&](ffmpeg::AVFrame frame) {
    if (multichannel && !layoutErr) {
      layoutErr = layoutMeter.Push(frame);
    }
    const double level = calculateFrameLevel(frame);
    const intervalClock::Tick tick = clock.Next(frame.NbSamples());
    // Added before the tick is acted on, so the frame that closes an interval still counts in that
    // interval's RMS and peak.
    open.addFrameRMSAndPeak(frame);
    if (tick.closes) {
      c.intervals.push_back(open.finalize(tick.closedStart));
      open.reset();
    }
    decoded.countAndReport(frame.NbSamples(), progress, level, true, meta.Duration);
  };
  const FilteredFrameHandler onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
    const ffmpeg::AVDictionary dict = filtered.Metadata();
    // The frame's values are read once and used twice: in the accumulators for the whole file and
    // in the open interval.
    const SpectralMetrics spectral = extractSpectralMetrics(dict);
    const FrameLoudnessMetrics loudness = extractFrameLoudnessMetrics(dict);
    extractFrameMetadata(dict, c.accumulators, spectral, loudness);
    open.add(extractIntervalFrameMetrics(spectral, loudness, peaks.Process(filtered)));
    return Error();
  };
  const Error run =
      pipeline.run(token, *reader,
                   {
                       .read = [](const Error& e) { return Errorf("failed to read frame: {}", e); },
                       .push = [](const Error& e) { return Errorf("failed to add frame to filter: {}", e); },
                       .pull = [](const Error& e) { return Errorf("failed to get filtered frame: {}", e); },
                       .onFiltered = onFiltered,
                       .onInput = onInput,
                   });
  if (run) {
    return std::unexpected(run);
  }
  if (multichannel) {
    // Finish comes before Values, and only when every push succeeded. Either failure fails the
    // whole collection, although the downmix was measured.
    if (!layoutErr) {
      layoutErr = layoutMeter.Finish();
    }
    if (layoutErr) {
      return std::unexpected(layoutErr);
    }
    c.layoutLoudness = layoutMeter.Values();
  }
  // Keeps the shorter rest at the end of the file: with steps of about 255 ms, a 0.6 s file gets a
  // third interval for its last 89 ms or so. Without raw samples there is no rest, and no empty
  // interval is added.
  if (open.rawSampleCount > 0) {
    c.intervals.push_back(open.finalize(clock.IntervalStart()));
  }
  // Taken only now, so that the last, shorter interval counts too.
  c.medians = computeSilenceMedians(c.intervals);
  c.totalDuration = meta.Duration;
  c.sampleRate = reader->DecoderContext().SampleRate();
  c.skippedPackets = reader->Packets().Skipped;
  c.audio = decodedAudioOf(reader->Audio());
  return c;
}

inputWatch::inputWatch(std::string path) : path_(std::move(path)) {
  // Reads path_, since path has already been moved from. A failure leaves identity_ empty, which
  // turns the later check off rather than failing the run.
  if (std::expected<FileIdentity, Error> id = IdentifyFile(path_)) {
    identity_ = *id;
  }
}

Error inputWatch::changedBecause(std::string_view what) const {
  return Errorf("input file changed while it was processed: {} ({})", path_, what);
}

Error inputWatch::changed() const {
  if (!identity_) {
    return Error();
  }
  const std::expected<FileIdentity, Error> now = IdentifyFile(path_);
  // The file could be examined at the start, so failing to do so now counts as a change, with the
  // cause as the reason.
  if (!now) {
    return changedBecause(now.error().Message());
  }
  if (now->Device != identity_->Device || now->Inode != identity_->Inode) {
    return changedBecause("another file took its name");
  }
  // Tested before the modification time, so a file that grew is reported with both sizes and not
  // just as written to.
  if (now->Size != identity_->Size) {
    return changedBecause(fmt::format("its size went from {} to {} bytes", identity_->Size, now->Size));
  }
  if (now->ModifiedNs != identity_->ModifiedNs) {
    return changedBecause("it was written to");
  }
  return Error();
}

Error inputWatch::decodedOtherThan(int64_t pass1Samples, PassNumber pass, int64_t samples) const {
  if (samples == pass1Samples) {
    return Error();
  }
  return changedBecause(fmt::format("pass {} decoded {} samples where pass 1 decoded {}", pass, samples, pass1Samples));
}

Nanoseconds measuredIntervalDuration(const std::vector<IntervalSample>& intervals) {
  if (intervals.size() < 2) {
    return intervalClock::kInterval;
  }
  // Every interval but the last closes at a decoded frame's start, so they
  // share one length, set by the decoder's frame size.
  const Nanoseconds span = intervals.back().Timestamp - intervals.front().Timestamp;
  // Starts at 0, 255,419,501 and 510,839,002 ns give 510,839,002 / 2 = 255,419,501 ns, which is 11
  // frames of 1024 samples at 44.1 kHz. The size check above keeps the divisor at 1 or more.
  const Nanoseconds d = span / static_cast<int64_t>(intervals.size() - 1);
  // Equal or backward timestamps fall back to the nominal length, so callers get a positive
  // duration.
  return d > Nanoseconds::zero() ? d : intervalClock::kInterval;
}

// Sorts copies, leaving the intervals in time order, and takes each median by itself, so the two
// may come from different intervals. An even count yields the upper middle: -40, -30, -20, -10
// gives -20.
silenceMedians computeSilenceMedians(const std::vector<IntervalSample>& intervals) {
  silenceMedians m;
  if (intervals.empty()) {
    return m;
  }
  std::vector<double> levels;
  std::vector<double> fluxes;
  levels.reserve(intervals.size());
  fluxes.reserve(intervals.size());
  for (const IntervalSample& s : intervals) {
    levels.push_back(s.MomentaryLUFS);
    fluxes.push_back(s.Spectral.Flux);
  }
  std::sort(levels.begin(), levels.end());
  std::sort(fluxes.begin(), fluxes.end());
  m.levelP50 = levels[levels.size() / 2];
  m.fluxP50 = fluxes[fluxes.size() / 2];
  return m;
}

namespace {

// The share of the best room-tone-like intervals at or below the prescan
// floor, in percent.
constexpr double kPrescanPercentile = 25;

struct scoredInterval {
  size_t idx = 0;
  double level = 0;
  double score = 0;
};

// Rates an interval up to 1, the most like room tone. At or below the median level the level part
// is 1, and it falls to 0 at 6 dB above; flux over the median lowers its part in proportion. At 3
// dB over the median level and twice the median flux, both parts are 0.5 and so is the score. A
// zero flux median switches the flux part off by leaving it at 1.
double roomToneScore(const IntervalSample& s, double levelP50, double fluxP50) {
  const double loudness = s.MomentaryLUFS;
  const double levelScore = loudness <= levelP50 ? 1 : std::max(0.0, 1 - (loudness - levelP50) / 6);
  const double flux = s.Spectral.Flux;
  const double fluxScore = fluxP50 > 0 && flux > fluxP50 ? fluxP50 / flux : 1;
  return 0.6 * levelScore + 0.4 * fluxScore;
}

}  // namespace

noiseFloorEstimate estimateNoiseFloorAndThreshold(const std::vector<IntervalSample>& intervals, double levelP50,
                                                  double fluxP50) {
  noiseFloorEstimate est;
  const size_t n = intervals.size();
  // Too few intervals for a usable percentile; found stays false and buildInputMeasurements puts
  // in its fixed levels.
  if (n < 10) {
    return est;
  }
  std::vector<scoredInterval> scored;
  scored.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    scored.push_back({i, intervals[i].MomentaryLUFS, roomToneScore(intervals[i], levelP50, fluxP50)});
  }
  // Intervals at or below both medians all tie at a score of 1, so the quieter one goes first. The
  // index settles what is left, making the order the same on each run although std::sort is not
  // stable.
  std::sort(scored.begin(), scored.end(), [](const scoredInterval& a, const scoredInterval& b) {
    if (a.score != b.score) {
      return a.score > b.score;
    }
    if (a.level != b.level) {
      return a.level < b.level;
    }
    return a.idx < b.idx;
  });
  // A fifth of the intervals but no fewer than 8: 20 intervals give 8, 50 give 10.
  const size_t take = std::min(n, std::max<size_t>(n / 5, 8));
  std::vector<double> best;
  for (size_t i = 0; i < take; ++i) {
    const double level = scored[i].level;
    // Digital silence is dropped after the selection, so it still uses up places. Twelve intervals
    // at -120 leave nothing, and no floor is found.
    if (std::isfinite(level) && level > -115) {
      best.push_back(level);
    }
  }
  if (best.empty()) {
    return est;
  }
  // The best-scored fifth holds more than the pauses when pauses are fewer
  // than a fifth of the recording, and its loudest level is then speech: a
  // low percentile of it stays with the room.
  std::sort(best.begin(), best.end());
  est.found = true;
  // The index is rounded down. For 50 levels rising from -60 in steps of 1, the best ten are -60
  // to -51, and 0.25 * 9 = 2.25 picks index 2, which is -58.
  est.floor = best[static_cast<size_t>(kPrescanPercentile / 100 * static_cast<double>(best.size() - 1))];
  est.detectLevel = est.floor + 1;
  return est;
}

double rmsAboutTheMean(double rmsDB, double dcOffset) {
  // Values that are not finite pass through unchanged, so the -inf of a silent stream stays -inf.
  if (!std::isfinite(rmsDB) || !std::isfinite(dcOffset) || dcOffset == 0) {
    return rmsDB;
  }
  // astats counts the offset (the stream's mean, on the full-scale-1 scale)
  // in its RMS; a DC offset is no signal.
  const double meanSquare = std::pow(10, rmsDB / 10) - dcOffset * dcOffset;
  // With an offset of 0.2 and a mean square of 0.0401, 0.0001 is left, which is -40 dB. The limit
  // of 1e-12 equals -120 dB and also keeps a zero or a slightly negative rounding result out of
  // the logarithm.
  return meanSquare > 1e-12 ? 10 * std::log10(meanSquare) : -120;
}

void assignAstatsMeasurements(AudioMeasurements& m, const metadataAccumulators& acc) {
  if (!acc.astatsFound) {
    return;
  }
  m.Dynamics = acc.finalizeDynamics();
  // Has to follow finalizeDynamics, whose result replaces the whole struct, including the RMS
  // level.
  m.Dynamics.RMSLevel = rmsAboutTheMean(acc.astatsRMSLevel, acc.astatsDCOffset);
  m.Noise.FloorAstats = acc.astatsNoiseFloor;
}

namespace {

InputLoudnessMetrics inputLoudnessFrom(const metadataAccumulators& acc, double target) {
  InputLoudnessMetrics l;
  l.InputI = acc.ebur128InputI;
  l.InputTP = acc.ebur128InputTP;
  l.InputLRA = acc.ebur128InputLRA;
  l.MomentaryLoudness = acc.ebur128InputM;
  l.ShortTermLoudness = acc.ebur128InputS;
  l.SamplePeak = acc.ebur128InputSP;
  // Derived from the integrated loudness, not read from the filter.
  l.InputThresh = l.InputI - 10;
  // The gain that would reach the target: -16 for an input at -23 gives +7.
  l.TargetOffset = target - l.InputI;
  return l;
}

}  // namespace

std::expected<AudioMeasurements, Error> buildInputMeasurements(const std::string& path,
                                                               const analysisFrameCollection& c,
                                                               const BaseFilterConfig& config) {
  AudioMeasurements m;
  const noiseFloorEstimate prescan = estimateNoiseFloorAndThreshold(c.intervals, c.medians.levelP50, c.medians.fluxP50);
  m.Duration = c.totalDuration;
  m.SampleRate = c.sampleRate;
  m.SkippedPackets = c.skippedPackets;
  m.Audio = c.audio;
  m.Noise.FloorPrescan = prescan.found ? prescan.floor : -115;
  m.Noise.RoomToneDetectLevel = prescan.found ? prescan.detectLevel : -70;
  m.Regions.IntervalSamples = c.intervals;
  const metadataAccumulators& acc = c.accumulators;
  // Only missing downmix values are an error; missing layout values fall back to the downmix
  // below.
  if (!acc.ebur128Found) {
    return std::unexpected(Errorf("ebur128 measurements not found in metadata for file: {}", path));
  }
  m.DownmixLoudness = inputLoudnessFrom(acc, config.Loudnorm.TargetI);
  // The two can differ widely: anti-phase stereo cancels out in the downmix, while its own layout
  // still reads its real loudness.
  m.Loudness = c.layoutLoudness && c.layoutLoudness->ebur128Found
                   ? inputLoudnessFrom(*c.layoutLoudness, config.Loudnorm.TargetI)
                   : m.DownmixLoudness;
  m.Spectral = acc.finalizeSpectral();
  assignAstatsMeasurements(m, acc);
  return m;
}

void assignInputMeasurementSuggestions(AudioMeasurements& m) {
  // Zero means not measured here, so a level of exactly 0 also takes the fallback. Otherwise the
  // difference is held to 0 to 60: -20 over -90 gives 60, and -50 over -45 gives 0.
  if (m.Dynamics.RMSLevel != 0 && m.Noise.Floor != 0) {
    m.Noise.ReductionHeadroom = std::clamp(m.Dynamics.RMSLevel - m.Noise.Floor, 0.0, 60.0);
    return;
  }
  // Without both levels, the loudness tier stands in: a louder recording
  // leaves more room above its noise.
  const double i = m.Loudness.InputI;
  // The limits belong to the lower tier: exactly -20 gives 25, and exactly -30 gives 15.
  m.Noise.ReductionHeadroom = i > -20 ? 40 : (i > -30 ? 25 : 15);
}

std::expected<AudioMeasurements, Error> AnalyseAudio(const std::stop_token& token, const std::string& path,
                                                     const BaseFilterConfig& config, const ProgressCallback& progress) {
  // The band measurements read the file again; all of the pass must read
  // the one recording.
  const inputWatch watch(path);
  const std::expected<analysisFrameCollection, Error> collected =
      collectAnalysisFrames(token, path, config, 1, progress);
  if (!collected) {
    // A file cut or replaced under the pass fails for that reason, whatever
    // its decoding made of it.
    Error changed = IsCancelled(collected.error()) ? Error() : watch.changed();
    return std::unexpected(changed ? changed : collected.error());
  }
  std::expected<AudioMeasurements, Error> built = buildInputMeasurements(path, *collected, config);
  if (!built) {
    Error changed = watch.changed();
    return std::unexpected(changed ? changed : built.error());
  }
  // Refers into built, so everything written through m from here on is in the returned value.
  AudioMeasurements& m = *built;
  // Needs the prescan floor that buildInputMeasurements has just stored.
  detectVoiceActivity(m, collected->intervals, measuredIntervalDuration(collected->intervals), config.logger,
                      m.Noise.FloorPrescan);

  // The 15 noise bands and the 2 speech bands, in two families that write
  // disjoint fields of the measurements; neither fails the pass.
  const auto tracker = newBandProgressTracker(progress, m.Duration, 17);
  const bandProgressReporter reporter = tracker->reporter();
  {
    // The jthread joins at the closing brace. The block therefore ends only when both families
    // have finished writing to m and reading the file, before the check and the headroom step that
    // follow.
    std::jthread speech([&] { measureSpeechBands(token, path, &m, reporter, config.logger); });
    measureNoiseBands(token, path, &m, reporter, config.logger);
  }
  if (Error changed = watch.changed()) {
    return std::unexpected(changed);
  }
  // Comes last, as it reads the RMS level, noise floor and loudness set by the steps above.
  assignInputMeasurementSuggestions(m);
  return built;
}

}  // namespace murmel::processor
