// Pass 1 ("Analysing"): one decode of the input through the analysis graph,
// cut into 250 ms intervals, whole-file statistics, the noise-floor prescan,
// voice activity and the region elections, the band measurements of the
// elected regions, and the noise-reduction headroom.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// Medians over all intervals, used by the prescan.
struct silenceMedians {
  double levelP50 = 0;  // momentary loudness
  double fluxP50 = 0;   // spectral flux
};

struct analysisFrameCollection {
  metadataAccumulators accumulators;  // of the mono downmix
  // The ebur128 values of the input in its own channel layout; absent for a
  // mono input, whose downmix is the input itself.
  std::optional<metadataAccumulators> layoutLoudness;
  std::vector<IntervalSample> intervals;
  silenceMedians medians;
  double totalDuration = 0;  // seconds
  int64_t sampleRate = 0;    // Hz, of the decoded input
  // Damaged packets the reader skipped.
  int64_t skippedPackets = 0;
  DecodedAudio audio;  // what the reader handed out
};

// What the input was when a run began, to tell whether it changed since: a
// run that reads a file again must read the same file.
class inputWatch {
 public:
  // Takes the file's identity now.
  explicit inputWatch(std::string path);
  // When the file is no longer as it was: "input file changed while it was
  // processed: <path> (<what changed>)". None when it could not be examined
  // at the start either.
  Error changed() const;
  // The same error when a pass decoded another number of samples than pass
  // 1 did, else none.
  Error decodedOtherThan(int64_t pass1Samples, PassNumber pass, int64_t samples) const;

 private:
  Error changedBecause(std::string_view what) const;
  std::string path_;
  std::optional<FileIdentity> identity_;
};

// Measures one input. Errors: "failed to open audio file: <cause>", "failed to
// create filter graph: <cause>", "failed to read frame: <cause>", "failed to
// add frame to filter: <cause>", "failed to get filtered frame: <cause>", the
// token's error, "ebur128 measurements not found in metadata for file:
// <path>", and inputWatch's error when the file changed during the pass.
std::expected<AudioMeasurements, Error> AnalyseAudio(const std::stop_token& token, const std::string& path,
                                                     const BaseFilterConfig& config, const ProgressCallback& progress);

std::expected<analysisFrameCollection, Error> collectAnalysisFrames(const std::stop_token& token,
                                                                    const std::string& path,
                                                                    const BaseFilterConfig& config, PassNumber pass,
                                                                    const ProgressCallback& progress);

// The pass-1 graph: the configuration's blocks with the order
// ["downmix", "analysis"].
std::expected<FilterGraphSetup, Error> createAnalysisFilterGraph(ffmpeg::AVCodecContext decoder,
                                                                 const BaseFilterConfig& config);

std::expected<AudioMeasurements, Error> buildInputMeasurements(const std::string& path,
                                                               const analysisFrameCollection& collection,
                                                               const BaseFilterConfig& config);

// Copies the whole-stream astats values; the RMS level is taken about the
// stream's mean, so that a DC offset does not read as signal.
void assignAstatsMeasurements(AudioMeasurements& measurements, const metadataAccumulators& accumulators);

// An RMS level in dBFS without the part a DC offset (full scale 1) adds;
// -120 when nothing else is left.
double rmsAboutTheMean(double rmsDB, double dcOffset);

silenceMedians computeSilenceMedians(const std::vector<IntervalSample>& intervals);

// The length of the intervals as the decoder's frames cut them (250 ms
// rounded up to whole frames): the mean step between their starts; 250 ms
// with fewer than two intervals.
Nanoseconds measuredIntervalDuration(const std::vector<IntervalSample>& intervals);

struct noiseFloorEstimate {
  bool found = false;
  double floor = 0;
  double detectLevel = 0;
};

// The prescan: a low percentile of the valid levels among the best
// room-tone-like intervals.
noiseFloorEstimate estimateNoiseFloorAndThreshold(const std::vector<IntervalSample>& intervals, double levelP50,
                                                  double fluxP50);

// Sets Noise.ReductionHeadroom from the RMS level and the noise floor, or
// from the loudness tier when either is missing.
void assignInputMeasurementSuggestions(AudioMeasurements& measurements);

}  // namespace murmel::processor
