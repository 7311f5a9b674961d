// The figures of the quality benchmark, measured on a signal against the
// scene's ground truth (the clean speech and the phrase times).
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "quality_audio.h"
#include "quality_scenes.h"

namespace murmel::bench {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Speech frames are 32 ms long; one counts when it is within 25 dB of its
// phrase's loudest frame, and is cut when its gain ends 10 dB below its
// phrase's median gain.
inline constexpr double kFrameSeconds = 0.032;
inline constexpr double kSpeechFrameRangeDb = 25;
inline constexpr double kCutDb = 10;
// Pause noise is measured this far inside each pause, away from the phrase
// edges.
inline constexpr double kPauseGuardSeconds = 0.03;

struct Loudness {
  double integratedLufs = kNaN;
  double truePeakDbtp = kNaN;
};

// ITU-R BS.1770 integrated loudness and true peak by libebur128, in the
// signal's own layout; one channel counts as dual mono.
Loudness MeasureLoudness(const Audio& audio);

struct Figures {
  Loudness loudness;
  long lag = 0;               // samples: signal[i + lag] lines up with clean[i]
  double correlation = kNaN;  // normalised cross-correlation at that lag
  int speechFrames = 0;
  int cutFrames = 0;
  double cutPct = kNaN;
  double speechToPauseDb = kNaN;  // speech-active RMS over the RMS inside the pauses; +inf for silent pauses
  double pauseDbfs = kNaN;        // the RMS inside the pauses
  double distortionDb = kNaN;     // mean 1/3-octave log-spectral distance over the speech frames
  double spreadDb = kNaN;         // standard deviation of the per-phrase RMS
};

// Measures a signal (its mean of channels) against the clean speech at the
// same rate. With align, the lag is found by cross-correlation (within half a
// second); without, the signal is taken as it lies.
Figures Measure(const Audio& signal, const std::vector<double>& clean, const std::vector<Phrase>& phrases, bool align);

// The share of [start, start + length) that lies outside every phrase.
double ShareInPauses(double start, double length, const std::vector<Phrase>& phrases);

}  // namespace murmel::bench
