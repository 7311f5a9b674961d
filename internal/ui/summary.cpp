/*
 * Condenses one file's filter settings and measurements into the digest its status boxes show, and
 * a whole run into the text that closes it. NewAdaptedSummary builds the digest from the settings
 * and measurements; WithLimiter and WithLimiterProgress later add the limiter on a copy, so a
 * digest already handed out keeps its values. RunSummary reads the model without changing it,
 * counts its files by status and puts the entries, the unprocessed names and the closing counts
 * together in that order.
 */
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "processor/filters.h"
#include "processor/scores.h"
#include "term/text.h"
#include "ui/messages.h"
#include "ui/model.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::ui {

bool fileActive(FileStatus status) {
  return status == FileStatus::Analysing || status == FileStatus::Processing || status == FileStatus::Normalising;
}

// A status whose entry no longer depends on level, progress or peak, which is why
// renderFileEntryWithCache may reuse its text. A value outside the named statuses is neither
// active nor stable and is rendered anew.
bool stableFileEntryStatus(FileStatus status) {
  return status == FileStatus::Queued || status == FileStatus::Complete || status == FileStatus::Failed;
}

// A null config or null measurements gives the default digest with ChainReady false; null
// diagnostics only leave GateDepthDB at its default.
AdaptedSummary NewAdaptedSummary(const processor::EffectiveFilterConfig* config,
                                 const processor::AdaptiveDiagnostics* diagnostics,
                                 const processor::AudioMeasurements* measurements) {
  AdaptedSummary s;
  if (config == nullptr || measurements == nullptr) {
    return s;
  }
  const processor::EffectiveFilterConfig& c = *config;
  const processor::AudioMeasurements& m = *measurements;

  s.ChainReady = true;
  s.DownmixMono = c.Downmix.Enabled;
  s.SampleRate = c.Resample.SampleRate;
  s.HighPassHz = c.RumbleHighPass.Frequency;
  s.LowPassHz = c.BandlimitLowPass.Frequency;
  s.DenoiseNLM = c.NoiseReduction.Enabled;
  s.DenoiseFFT = c.NoiseReduction.AfftdnEnabled;
  // The gate threshold is a linear amplitude, so 0.01 becomes -40 dB; the compressor threshold is
  // copied as it stands.
  s.GateThreshDB = processor::LinearToDb(c.SpeechGate.Threshold);
  s.CompThreshDB = c.LevellingCompressor.Threshold;
  s.DeesserI = c.Deesser.Intensity;
  s.DeesserOn = c.Deesser.Intensity > 0;
  const processor::levelOrNone floor = processor::InputDisplayNoiseFloorDB(&m);
  s.NoiseFloorDB = floor.level;
  s.HasNoiseFloor = floor.ok;
  s.InputLRA = m.Loudness.InputLRA;
  s.GateRatio = c.SpeechGate.Ratio;
  s.TruePeakDBTP = m.Loudness.InputTP;
  s.InputLUFS = m.Loudness.InputI;

  if (const processor::SpeechCandidateMetrics* speech = m.Regions.SpeechProfile()) {
    s.HasSpeech = true;
    s.VoiceAvgDB = speech->RMSLevel;
    // Without a floor SeparationDB keeps its default. The RMS difference is set first, -20 over
    // -65 giving 45, and stands unless a finite loudness difference replaces it below.
    if (s.HasNoiseFloor) {
      s.SeparationDB = s.VoiceAvgDB - s.NoiseFloorDB;
      // With voice activity the room tone sits on the momentary-loudness
      // axis, so speech is compared on that axis too.
      const processor::NoiseProfile* room = m.Regions.NoiseProfilePtr();
      // A room floor of exactly 0 counts as not measured, like one that is not finite.
      if (m.Noise.VoiceActivated && room != nullptr && room->MeasuredNoiseFloor != 0 &&
          std::isfinite(room->MeasuredNoiseFloor)) {
        const double separation = speech->MomentaryLUFS - room->MeasuredNoiseFloor;
        if (std::isfinite(separation)) {
          s.SeparationDB = separation;
        }
      } else if (processor::InputDisplayNoiseFloorIsPercentile(&m)) {
        // So is the percentile floor that stands in without a room tone.
        const double separation = speech->MomentaryLUFS - s.NoiseFloorDB;
        if (std::isfinite(separation)) {
          s.SeparationDB = separation;
        }
      }
    }
    // The band levels mean something only once measured; -31.5 against a body of -26 gives -5.5.
    if (speech->BandsMeasured) {
      s.HasSibilance = true;
      s.SibilanceDB = speech->SibBandRMS - speech->BodyBandRMS;
    }
  }

  if (diagnostics != nullptr) {
    s.GateDepthDB = diagnostics->SpeechGateDepthDB;
  }
  return s;
}

// A null result still marks the limiter as ready and keeps the enabled flag and ceiling this
// digest already holds.
AdaptedSummary AdaptedSummary::WithLimiter(const processor::NormalisationResult* result) const {
  AdaptedSummary s = *this;
  s.LimiterReady = true;
  if (result != nullptr) {
    s.LimiterEnabled = result->LimiterEnabled;
    s.LimiterCeiling = result->LimiterCeiling;
  }
  return s;
}

AdaptedSummary AdaptedSummary::WithLimiterProgress(const processor::LimiterProgress* limiter) const {
  AdaptedSummary s = *this;
  s.LimiterReady = true;
  if (limiter != nullptr) {
    s.LimiterEnabled = limiter->Enabled;
    s.LimiterCeiling = limiter->Ceiling;
  }
  return s;
}

namespace {

// The printed flags may be fewer than the files; an index past their end counts as not printed.
bool entryPrinted(const Model& model, size_t i) { return i < model.printedEntries.size() && model.printedEntries[i]; }

// The entries of the finished files that were not printed as they finished.
std::string unprintedEntries(const Model& model) {
  std::string out;
  for (size_t i = 0; i < model.Files.size(); ++i) {
    const FileProgress& file = model.Files[i];
    if ((file.Status == FileStatus::Complete || file.Status == FileStatus::Failed) && !entryPrinted(model, i)) {
      // The zeros stand for level, progress and peak, which a finished entry does not draw.
      out += renderFileEntry(file, model.Width, 0, 0, 0, model.progress) + "\n";
    }
  }
  return out;
}

}  // namespace

// Entries printed while the run went on are not repeated in full here, except for failures in a
// run of several files.
std::string RunSummary(const Model& model, std::string_view skipped) {
  const bool printedAsTheyFinished = model.printFinished;
  std::string out = printedAsTheyFinished ? unprintedEntries(model) : renderCompletionSummary(model);
  int64_t complete = 0;
  int64_t failed = 0;
  int64_t missed = 0;
  std::vector<std::string> notProcessed;
  const int width = entryWidth(model.Width);
  for (const FileProgress& file : model.Files) {
    if (file.Status == FileStatus::Complete) {
      ++complete;
      missed += file.TargetMissed ? 1 : 0;
    } else if (file.Status == FileStatus::Failed) {
      ++failed;
    } else {
      // Three cells go to the blank, the mark and the blank before the name, so a width of 78
      // leaves 75 for it.
      notProcessed.push_back(fittedName(BaseName(file.InputPath), width, 3));
    }
  }
  for (const std::string& name : notProcessed) {
    out += fmt::format(" {} {}\n   Not processed\n", mutedStyle.Render("⧗"), name);
  }
  out += skipped;

  std::string closing;
  if (!notProcessed.empty()) {
    closing += fmt::format("Stopped before every file was done: {} complete, {} failed, {} not processed\n", complete,
                           failed, notProcessed.size());
  }
  if (missed == 1) {
    closing += "1 file missed its loudness target\n";
  } else if (missed > 1) {
    closing += fmt::format("{} files missed their loudness target\n", missed);
  }
  // The counts and the failures again at the end, where a long batch ends.
  std::string failures;
  if (!printedAsTheyFinished || model.Files.size() > 1) {
    for (const FileProgress& file : model.Files) {
      if (file.Status == FileStatus::Failed) {
        failures += renderFileEntry(file, model.Width, 0, 0, 0, model.progress) + "\n";
      }
    }
  }
  // The closing lines count toward the height because they are printed too. A height of 0 means it
  // is not known, and then nothing is too tall.
  const bool taller = model.Height > 0 && term::Height(out + "\n" + closing) > model.Height;
  if (printedAsTheyFinished || taller) {
    return out + (out.empty() ? "" : "\n") + renderOverallProgress(model) + "\n" + closing + failures;
  }
  if (!closing.empty()) {
    out += "\n" + closing;
  }
  return out;
}

}  // namespace murmel::ui
