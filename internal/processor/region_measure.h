// Re-measurement of the elected room-tone and speech regions in a processed
// output, so the same stretch of audio can be compared before and after
// processing. Each region is decoded and filtered on its own; a region that
// cannot be measured is logged and left without a sample, never failing the
// file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "audio/reader.h"
#include "base/error.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// The two samples of one output; each is absent when its region was not
// given or could not be measured.
struct OutputRegionSamples {
  std::optional<RegionSample> RoomTone;
  std::optional<RegionSample> Speech;
};

// Measures the given regions of the audio file at path, room tone first,
// both on one reader. Never fails: every failure is logged and leaves that
// region's sample absent. Opens nothing when neither region is given.
OutputRegionSamples MeasureOutputRegions(const std::stop_token& token, const std::string& path,
                                         const std::optional<RoomToneRegion>& roomTone,
                                         const std::optional<SpeechRegion>& speech, const debugLogger& logger);

// MeasureOutputRegions on a thread of its own (beside), so that what follows
// need not wait for it: the file is opened before the constructor returns,
// so it may be replaced meanwhile. The thread is joined by get() or the
// destructor. Not beside, the constructor measures.
class outputRegionsTask {
 public:
  outputRegionsTask(const std::stop_token& token, const std::string& path,
                    const std::optional<RoomToneRegion>& roomTone, const std::optional<SpeechRegion>& speech,
                    const debugLogger& logger, bool beside);
  outputRegionsTask(const outputRegionsTask&) = delete;
  outputRegionsTask& operator=(const outputRegionsTask&) = delete;
  ~outputRegionsTask();

  // Waits for the samples; once only.
  OutputRegionSamples get();
  // How long the measurement took; valid after get().
  Nanoseconds took() const { return took_; }

 private:
  OutputRegionSamples samples_;
  Nanoseconds took_{0};
  std::thread thread_;
};

// A region's measurement filters run as stages on a few cores when the
// budget has them; none of them is a local filter worth segments.
inline constexpr int kRegionWorkers = 3;

// The outcome of one region run.
struct regionMeasurements {
  double RMSLevel = 0;     // dBFS
  double PeakLevel = 0;    // dBFS
  double CrestFactor = 0;  // dB
  SpectralMetrics Spectral;
  double MomentaryLUFS = 0;
  double ShortTermLUFS = 0;
  double TruePeak = 0;    // dBTP
  double SamplePeak = 0;  // dBFS
  int64_t FramesProcessed = 0;

  // Every field but FramesProcessed.
  RegionSample toRegionSample() const;
};

// One region of an opened reader; the errors of measureOutputRegionFromReader,
// unchanged. The two differ only in their log lines.
std::expected<RegionSample, Error> measureOutputRoomToneRegionFromReader(const std::stop_token& token,
                                                                         audio::Reader& reader,
                                                                         const RoomToneRegion& region,
                                                                         const debugLogger& logger,
                                                                         int workers = kRegionWorkers);
std::expected<RegionSample, Error> measureOutputSpeechRegionFromReader(const std::stop_token& token,
                                                                       audio::Reader& reader,
                                                                       const SpeechRegion& region,
                                                                       const debugLogger& logger,
                                                                       int workers = kRegionWorkers);

// Measures [start, start + duration) of the reader's stream through astats,
// aspectralstats and ebur128. Errors: those of runRegionMeasurementGraph and
// "no frames processed in region". Its graph asks the budget for at most
// workers cores.
std::expected<regionMeasurements, Error> measureOutputRegionFromReader(const std::stop_token& token,
                                                                       audio::Reader& reader, Nanoseconds start,
                                                                       Nanoseconds duration, const debugLogger& logger,
                                                                       int workers = kRegionWorkers);

// runRegionMeasurementGraph (label "analysis") run as the pass pipeline,
// its stages on at most workers cores the budget lends it; the same frames
// reach the handlers.
Error runRegionMeasurementPipeline(const std::stop_token& token, audio::Reader& reader, Nanoseconds start,
                                   Nanoseconds duration, std::string_view filterText, const debugLogger& logger,
                                   const pumpHandlers& handlers, int workers);

// Validates the region, seeks the reader to a little before it, builds the
// graph of filterText over the reader's decoder and runs it with the
// handlers (absent entries take runFilterGraph's defaults). Errors: "invalid
// region: negative start time", "invalid region: non-positive duration" (both
// before any seek or decode), "failed to create <label> filter graph: <cause>",
// and the run's error unchanged (the token's error on cancellation).
Error runRegionMeasurementGraph(const std::stop_token& token, audio::Reader& reader, Nanoseconds start,
                                Nanoseconds duration, std::string_view filterText, std::string_view label,
                                const debugLogger& logger, const pumpHandlers& handlers);

// Positions the reader 5 s before start (not before 0). A failed seek is
// logged and decoding goes on from where the reader stands.
void seekReaderBeforeRegion(audio::Reader& reader, Nanoseconds start, const debugLogger& logger);

// The two elected regions of pass 1 as time regions: the room tone from the
// noise profile ({Start, Start + Duration, Duration}), the speech region of
// the elected candidate; each absent where nothing was elected.
struct regionPair {
  std::optional<RoomToneRegion> roomTone;
  std::optional<SpeechRegion> speech;
};

regionPair extractRegionPair(const AudioMeasurements& measurements);

}  // namespace murmel::processor
