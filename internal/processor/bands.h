// The band phase of pass 1: the RMS level of narrow frequency bands inside
// the elected regions, two speech bands (body and sibilance) for the
// de-esser and fifteen noise bands laid out like afftdn's for its custom
// noise profile. Every band decodes its region again in a task of its own;
// all band tasks of the process share one limit of concurrent measurements.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "audio/reader.h"
#include "base/error.h"
#include "processor/filters.h"
#include "processor/measurements.h"
#include "processor/records.h"

namespace murmel::processor {

// Called once per band when that band's task ends, measured or skipped.
using bandProgressReporter = std::function<void()>;

// The band-phase progress of one file. Reports are serialised under mu, so
// the callback is called one at a time, from the band tasks.
class bandProgressTracker {
 public:
  bandProgressTracker(ProgressCallback cb, double dur, int64_t tot)
      : callback(std::move(cb)), duration(dur), total(tot) {}

  // Counts one finished band and reports the phase's progress; does nothing
  // without a callback or a positive total.
  void report();
  // A reporter that calls report() on this tracker, which must outlive it.
  bandProgressReporter reporter() {
    return [this] { report(); };
  }

  ProgressCallback callback;
  double duration = 0;  // input seconds
  int64_t total = 0;    // bands expected

 private:
  std::mutex mu;
  int64_t completed = 0;
};

std::unique_ptr<bandProgressTracker> newBandProgressTracker(ProgressCallback callback, double duration, int64_t total);

// 0.95 + 0.05 * max(completed, 0) / total, at most 1.
double bandPhaseProgress(int64_t completed, int64_t total);

// A counting semaphore whose wait a cancellation ends.
class bandSlots {
 public:
  explicit bandSlots(int64_t slots) : free_(slots) {}
  bandSlots(const bandSlots&) = delete;
  bandSlots& operator=(const bandSlots&) = delete;

  // Takes a slot, waiting for one; false (and no slot) when the token is
  // cancelled first.
  bool acquire(const std::stop_token& token);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;
};

// The process-wide band limit: as many slots as CPUs at start-up.
bandSlots& bandSemaphore();

// Runs measure(i) for i = 0 .. count-1, each in a task of its own holding a
// slot of slots (the band semaphore by default), and returns when all have
// ended. A band skipped for cancellation is still reported.
void runBandMeasurements(const std::stop_token& token, int64_t count, const bandProgressReporter& reporter,
                         const std::function<void(int64_t)>& measure);
void runBandMeasurements(const std::stop_token& token, int64_t count, const bandProgressReporter& reporter,
                         const std::function<void(int64_t)>& measure, bandSlots& slots);

// Calls the reporter n times, for a family that measures nothing.
void drainBandProgress(const bandProgressReporter& reporter, int64_t n);

struct bandRange {
  double lowHz = 0;
  double highHz = 0;
};

// Body (index 0) and sibilance (index 1).
inline constexpr std::array<bandRange, 2> speechBandRanges = {{{1000, 3000}, {6000, 9000}}};

// The centres of afftdn's own 15 noise bands (FFmpeg 8.1), so that a measured
// profile lines up with the bands its "bn" values are applied to.
inline constexpr std::array<double, 15> afftdnBandCentresHz = {80,   120,  180,  270,  410,   620,   930,  1400,
                                                               2100, 3150, 4750, 7100, 10700, 16000, 24000};

// Band i's edges: geometric means with the neighbouring centres, the outer
// edges mirrored. i must be below 15.
bandRange afftdnBandEdgesHz(size_t i);

// The RMS level (dBFS, the last astats RMS level) of [lowHz, highHz] inside
// [start, start + duration) of the reader's stream; absent when no level came
// out. Errors: those of runRegionMeasurementGraph (label "band analysis"),
// and "band <low>-<high> Hz lies above the Nyquist frequency of <half the
// rate> Hz" for a band the input cannot hold.
std::expected<std::optional<double>, Error> measureSpeechBandRMS(const std::stop_token& token, audio::Reader& reader,
                                                                 Nanoseconds start, Nanoseconds duration,
                                                                 const debugLogger& logger, double lowHz,
                                                                 double highHz);

// Measures the two speech bands of the elected speech candidate of the input
// at path and stores them in it. Never fails; reports 2 bands.
void measureSpeechBands(const std::stop_token& token, const std::string& path, AudioMeasurements* measurements,
                        const bandProgressReporter& reporter, const debugLogger& logger);

// Whether the elected room tone's bands are worth measuring for afftdn's
// custom noise profile: unless the recording is voice-activated or no floor
// was found. The tuning decides whether afftdn gets them.
bool noiseBandProfileEligibleForCustomAfftdn(const AudioMeasurements* measurements);

// Measures the 15 noise bands of the elected room tone of the input at path
// and stores them in its profile; a band without a level holds NaN. Never
// fails; reports 15 bands.
void measureNoiseBands(const std::stop_token& token, const std::string& path, AudioMeasurements* measurements,
                       const bandProgressReporter& reporter, const debugLogger& logger);

}  // namespace murmel::processor
