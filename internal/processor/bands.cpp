#include "processor/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "processor/pipeline.h"
#include "processor/region_measure.h"

namespace murmel::processor {

namespace {

double seconds(Nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// A level as the debug log shows it, NaN and infinities spelled out.
std::string levelText(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  return fmt::format("{}", v);
}

std::string levelListText(const std::vector<double>& levels) {
  std::string out = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += levelText(levels[i]);
  }
  out += ']';
  return out;
}

const ffmpeg::CStr& overallRMSKey() {
  static const ffmpeg::CStr& k = ffmpeg::GlobalCStr("lavfi.astats.Overall.RMS_level");
  return k;
}

[[maybe_unused]] const ffmpeg::CStr& internedAtLoad = overallRMSKey();

// One band task: takes a slot (unless cancelled), measures, and on every
// way out gives the slot back before reporting.
void runOneBand(const std::stop_token& token, int64_t i, const bandProgressReporter& reporter,
                const std::function<void(int64_t)>& measure, bandSlots& slots) {
  bool held = false;
  if (!token.stop_requested()) {
    held = slots.acquire(token);
    if (held) {
      // A core the passes of other files cannot borrow while it decodes.
      const workerBudget::lease busy = workerBudget::shared().take(1);
      measure(i);
    }
  }
  if (held) {
    slots.release();
  }
  if (reporter) {
    reporter();
  }
}

// Opens path for one band; logs and answers null when that fails.
std::unique_ptr<audio::Reader> openBandReader(const std::string& path, const debugLogger& logger,
                                              std::string_view family, int64_t band) {
  auto opened = audio::OpenAudioFile(path);
  if (!opened) {
    logger.Logf("Warning: failed to open file for {} band {} measurement: {}", family, band, opened.error());
    return nullptr;
  }
  auto& [reader, metadata] = *opened;
  return std::move(reader);
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress

void bandProgressTracker::report() {
  if (!callback || total <= 0) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mu);
  ++completed;
  ProgressUpdate u;
  u.Pass = 1;
  u.PassName = "Analysing frequency bands";
  u.Progress = bandPhaseProgress(completed, total);
  u.HasLevel = false;
  u.Duration = duration;
  callback(u);
}

std::unique_ptr<bandProgressTracker> newBandProgressTracker(ProgressCallback callback, double duration, int64_t total) {
  return std::make_unique<bandProgressTracker>(std::move(callback), duration, total);
}

double bandPhaseProgress(int64_t completed, int64_t total) {
  const double p = 0.95 + 0.05 * static_cast<double>(std::max<int64_t>(completed, 0)) / static_cast<double>(total);
  return std::min(p, 1.0);
}

void drainBandProgress(const bandProgressReporter& reporter, int64_t n) {
  if (!reporter) {
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    reporter();
  }
}

// ---------------------------------------------------------------------------
// Concurrency limit

bool bandSlots::acquire(const std::stop_token& token) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait(lock, token, [this] { return free_ > 0; })) {
    return false;
  }
  --free_;
  return true;
}

void bandSlots::release() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

bandSlots& bandSemaphore() {
  // The cores the process may run on, as the worker pool counts them.
  static bandSlots slots(workerBudget::usableCores());
  return slots;
}

namespace {
[[maybe_unused]] bandSlots& bandSemaphoreAtLoad = bandSemaphore();
}  // namespace

void runBandMeasurements(const std::stop_token& token, int64_t count, const bandProgressReporter& reporter,
                         const std::function<void(int64_t)>& measure) {
  runBandMeasurements(token, count, reporter, measure, bandSemaphore());
}

void runBandMeasurements(const std::stop_token& token, int64_t count, const bandProgressReporter& reporter,
                         const std::function<void(int64_t)>& measure, bandSlots& slots) {
  std::vector<std::jthread> tasks;
  tasks.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t i = 0; i < count; ++i) {
    try {
      tasks.emplace_back([&token, i, &reporter, &measure, &slots] { runOneBand(token, i, reporter, measure, slots); });
    } catch (const std::system_error&) {
      // No thread to be had: the band still runs, on this one.
      runOneBand(token, i, reporter, measure, slots);
    }
  }
  // The jthreads join as they go.
}

// ---------------------------------------------------------------------------
// Band layout

bandRange afftdnBandEdgesHz(size_t i) {
  const auto& c = afftdnBandCentresHz;
  const size_t last = c.size() - 1;
  const double low = i == 0 ? c[0] / std::sqrt(c[1] / c[0]) : std::sqrt(c[i - 1] * c[i]);
  const double high = i == last ? c[last] * std::sqrt(c[last] / c[last - 1]) : std::sqrt(c[i] * c[i + 1]);
  return {low, high};
}

// ---------------------------------------------------------------------------
// One band

std::expected<std::optional<double>, Error> measureSpeechBandRMS(const std::stop_token& token, audio::Reader& reader,
                                                                 Nanoseconds start, Nanoseconds duration,
                                                                 const debugLogger& logger, double lowHz,
                                                                 double highHz) {
  // highpass and lowpass at or above the Nyquist frequency pass the signal
  // unfiltered, so such a band would read the whole signal's level.
  const double nyquist = static_cast<double>(reader.DecoderContext().SampleRate()) / 2;
  if (lowHz >= nyquist) {
    return std::unexpected(
        Errorf("band {:.0f}-{:.0f} Hz lies above the Nyquist frequency of {} Hz", lowHz, highHz, nyquist));
  }
  // The filters work in the sample format they are given, and on 16-bit
  // samples they cut each result to a whole step toward zero: a band only a
  // few steps loud would read several dB low. Doubles keep it as it is.
  const std::string text = fmt::format(
      "aformat=sample_fmts=dbl:channel_layouts=mono,atrim=start={:f}:duration={:f},asetpts=PTS-STARTPTS,"
      "highpass=f={:f}:p=2,lowpass=f={:f}:p=2,astats=metadata=1:measure_perchannel=0",
      seconds(start), seconds(duration), lowHz, highHz);

  std::optional<double> rms;
  const ErrorPolicies skip = logAndSkipOptionalMeasurementFrameError(logger, "speech band");
  pumpHandlers handlers;
  handlers.push = skip.push;
  handlers.pull = skip.pull;
  handlers.onFiltered = [&rms](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
    if (const auto v = getFloatMetadata(filtered.Metadata(), overallRMSKey())) {
      rms = *v;
    }
    return Error();
  };
  if (Error err = runRegionMeasurementGraph(token, reader, start, duration, text, "band analysis", logger, handlers)) {
    return std::unexpected(std::move(err));
  }
  return rms;
}

// ---------------------------------------------------------------------------
// Speech bands

void measureSpeechBands(const std::stop_token& token, const std::string& path, AudioMeasurements* measurements,
                        const bandProgressReporter& reporter, const debugLogger& logger) {
  SpeechCandidateMetrics* speech = measurements ? measurements->Regions.SpeechProfile() : nullptr;
  if (!speech || speech->Region.Duration <= Nanoseconds(0)) {
    drainBandProgress(reporter, speechBandRanges.size());
    return;
  }
  const SpeechRegion region = speech->Region;

  // One slot per band, each written by its own task only.
  std::array<std::optional<double>, speechBandRanges.size()> levels;
  runBandMeasurements(token, speechBandRanges.size(), reporter, [&](int64_t band) {
    std::unique_ptr<audio::Reader> reader = openBandReader(path, logger, "speech", band);
    if (!reader) {
      return;
    }
    const bandRange range = speechBandRanges[static_cast<size_t>(band)];
    const std::expected<std::optional<double>, Error> r =
        measureSpeechBandRMS(token, *reader, region.Start, region.Duration, logger, range.lowHz, range.highHz);
    if (!r) {
      logger.Logf("Warning: speech band {} RMS measurement failed: {}", band, r.error());
    } else {
      levels[static_cast<size_t>(band)] = *r;
    }
    reader->Close();
  });

  const std::optional<double>& body = levels[0];
  const std::optional<double>& sib = levels[1];
  if (body) {
    speech->BodyBandRMS = *body;
  }
  if (sib) {
    speech->SibBandRMS = *sib;
  }
  speech->BandsMeasured = body && sib;
  // An absent level is logged as 0.
  const double bodyRMS = body.value_or(0);
  const double sibRMS = sib.value_or(0);
  logger.Logf("Speech band RMS: body={:.1f} dBFS (found={}), sib={:.1f} dBFS (found={}), excess={:.1f} dB, measured={}",
              bodyRMS, body.has_value(), sibRMS, sib.has_value(), sibRMS - bodyRMS, speech->BandsMeasured);
}

// ---------------------------------------------------------------------------
// Noise bands

bool noiseBandProfileEligibleForCustomAfftdn(const AudioMeasurements* m) {
  if (!m || !m->Regions.Noise) {
    return false;
  }
  // Measured whatever the room tone's colour (a fan, hum, traffic) and
  // however close to the speech: exactly the noise afftdn's white model
  // serves worst. The tuning uses the bands only where the floor is that of
  // a pause (useCustomAfftdnProfile).
  const NoiseProfile& profile = *m->Regions.Noise;
  return profile.Duration > Nanoseconds(0) && !m->Noise.VoiceActivated && m->Noise.Floor != 0;
}

void measureNoiseBands(const std::stop_token& token, const std::string& path, AudioMeasurements* measurements,
                       const bandProgressReporter& reporter, const debugLogger& logger) {
  constexpr size_t kBands = afftdnBandCentresHz.size();
  if (!noiseBandProfileEligibleForCustomAfftdn(measurements)) {
    if (measurements && measurements->Regions.Noise) {
      measurements->Regions.Noise->BandNoise.clear();
      measurements->Regions.Noise->BandsMeasured = false;
    }
    drainBandProgress(reporter, kBands);
    return;
  }
  NoiseProfile& profile = *measurements->Regions.Noise;
  const Nanoseconds start = profile.Start;
  const Nanoseconds duration = profile.Duration;

  // A band without a level holds NaN, which the custom profile leaves out;
  // 0 would read as a measured 0 dBFS.
  std::vector<double> levels(kBands, std::numeric_limits<double>::quiet_NaN());
  std::vector<char> found(kBands, 0);
  runBandMeasurements(token, kBands, reporter, [&](int64_t band) {
    std::unique_ptr<audio::Reader> reader = openBandReader(path, logger, "noise", band);
    if (!reader) {
      return;
    }
    const bandRange range = afftdnBandEdgesHz(static_cast<size_t>(band));
    const std::expected<std::optional<double>, Error> r =
        measureSpeechBandRMS(token, *reader, start, duration, logger, range.lowHz, range.highHz);
    if (!r) {
      logger.Logf("Warning: noise band {} RMS measurement failed: {}", band, r.error());
    } else if (*r) {
      levels[static_cast<size_t>(band)] = **r;
      found[static_cast<size_t>(band)] = 1;
    }
    reader->Close();
  });

  int64_t finite = 0;
  for (size_t i = 0; i < kBands; ++i) {
    if (found[i] && std::isfinite(levels[i])) {
      ++finite;
    }
  }
  profile.BandNoise = levels;
  profile.BandsMeasured = finite >= 10;
  logger.Logf("Noise band RMS: {} dBFS, finite={}/{}, measured={}", levelListText(levels), finite, kBands,
              profile.BandsMeasured);
}

}  // namespace murmel::processor
