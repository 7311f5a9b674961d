/*
 * Measures how far a processed signal departs from its ground truth: loudness, timing, lost
 * speech, spectral change and the noise between phrases. Measure drives the run. It takes the
 * loudness from the channels as they are, mixes the signal to mono, settles its lag against the
 * clean speech, and then reads the signal at that shifted position for each later figure. The
 * phrase times decide which samples are compared. Ratios and levels with nothing to measure stay
 * NaN, not zero.
 */
#include "quality_metrics.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

namespace murmel::bench {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; the size must be a power of two.
void fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  // Bit-reversal reordering: j counts with its bits mirrored. For n = 8 it takes 4, 2, 6, 1, 5, 3,
  // 7 as i runs 1 to 7. Swapping only when i < j stops a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = (inverse ? 2 : -2) * std::numbers::pi / static_cast<double>(len);
    const size_t half = len / 2;
    std::vector<Complex> twiddle(half);
    for (size_t k = 0; k < half; ++k) {
      twiddle[k] = std::polar(1.0, angle * static_cast<double>(k));
    }
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < half; ++k) {
        const Complex u = a[i + k];
        const Complex v = a[i + k + half] * twiddle[k];
        a[i + k] = u + v;
        a[i + k + half] = u - v;
      }
    }
  }
  if (inverse) {
    for (Complex& x : a) {
      x /= static_cast<double>(n);
    }
  }
}

size_t nextPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) {
    p <<= 1;
  }
  return p;
}

// Takes a power ratio, hence 10 and not 20: 0.01 gives -20 dB. Zero, negative and NaN ratios come
// out as minus infinity.
double dbPower(double ratio) { return ratio > 0 ? 10 * std::log10(ratio) : -std::numeric_limits<double>::infinity(); }

// The lag (signal[i + lag] ~ clean[i]) with the largest cross-correlation
// over the first 2^20 samples, within maxLag, and the normalised correlation.
std::pair<long, double> findLag(const std::vector<double>& clean, const std::vector<double>& signal, long maxLag) {
  const size_t m = std::min<size_t>({size_t{1} << 20, clean.size(), signal.size()});
  if (m == 0) {
    return {0, kNaN};
  }
  // Padding to at least 2 * m keeps the circular correlation from wrapping one end of the signals
  // onto the other for lags shorter than m.
  const size_t n = nextPowerOfTwo(2 * m);
  std::vector<Complex> x(n), y(n);
  double ex = 0, ey = 0;
  for (size_t i = 0; i < m; ++i) {
    x[i] = clean[i];
    y[i] = signal[i];
    ex += clean[i] * clean[i];
    ey += signal[i] * signal[i];
  }
  fft(x, false);
  fft(y, false);
  for (size_t i = 0; i < n; ++i) {
    // Conjugating the clean spectrum makes the inverse transform hold, at index lag, the sum of
    // clean[i] * signal[i + lag].
    x[i] = std::conj(x[i]) * y[i];
  }
  fft(x, true);
  long best = 0;
  double bestValue = -std::numeric_limits<double>::infinity();
  for (long lag = -maxLag; lag <= maxLag; ++lag) {
    // Negative lags sit at the end of the circular result: lag -3 is read at n - 3. The strict
    // comparison keeps the lowest lag on a tie.
    const size_t idx = lag >= 0 ? static_cast<size_t>(lag) : n - static_cast<size_t>(-lag);
    if (x[idx].real() > bestValue) {
      bestValue = x[idx].real();
      best = lag;
    }
  }
  const double norm = std::sqrt(ex * ey);
  return {best, norm > 0 ? bestValue / norm : kNaN};
}

// 1/3-octave bands from 100 Hz to 8 kHz (ISO centres 10^(k/10) kHz scale,
// taken as 1000 * 2^(k/3)), as FFT bin ranges.
struct Band {
  size_t lo = 0;
  size_t hi = 0;  // exclusive
};

constexpr size_t kSpectrumSize = 4096;

std::vector<Band> thirdOctaveBands(int rate) {
  std::vector<Band> bands;
  const double binHz = static_cast<double>(rate) / kSpectrumSize;
  for (int k = -10; k <= 9; ++k) {
    const double centre = 1000 * std::pow(2.0, k / 3.0);
    const double lo = centre * std::pow(2.0, -1.0 / 6);
    const double hi = centre * std::pow(2.0, 1.0 / 6);
    // Both edges round up and hi is exclusive, so neighbouring bands share no bin. At 48 kHz a bin
    // is 11.72 Hz, and the 1 kHz band, 890.9 to 1122.5 Hz, becomes bins 77 to 95.
    Band b{static_cast<size_t>(std::ceil(lo / binHz)), static_cast<size_t>(std::ceil(hi / binHz))};
    if (b.hi > b.lo) {
      bands.push_back(b);
    }
  }
  return bands;
}

// Band powers of one Hann-windowed frame.
std::vector<double> bandPowers(const std::vector<double>& x, long begin, size_t length,
                               const std::vector<double>& window, const std::vector<Band>& bands) {
  // Starts as zeros, so a shorter frame is zero-padded: 1536 samples of 4096 at 48 kHz. length
  // must not exceed kSpectrumSize.
  std::vector<Complex> buf(kSpectrumSize);
  for (size_t i = 0; i < length; ++i) {
    const long at = begin + static_cast<long>(i);
    const double v = at >= 0 && static_cast<size_t>(at) < x.size() ? x[static_cast<size_t>(at)] : 0;
    buf[i] = v * window[i];
  }
  fft(buf, false);
  std::vector<double> p;
  p.reserve(bands.size());
  for (const Band& b : bands) {
    double sum = 0;
    for (size_t j = b.lo; j < b.hi; ++j) {
      sum += std::norm(buf[j]);
    }
    p.push_back(sum);
  }
  return p;
}

// Log-spectral distance between the band powers of the signal and of the
// clean speech, the frame's overall gain removed; bands more than 50 dB below
// the clean frame's strongest band are held at that floor in both.
double logSpectralDistance(const std::vector<double>& signal, const std::vector<double>& clean) {
  double sumSignal = 0, sumClean = 0;
  for (size_t b = 0; b < clean.size(); ++b) {
    sumSignal += signal[b];
    sumClean += clean[b];
  }
  std::vector<double> lc(clean.size()), ls(clean.size());
  double top = -std::numeric_limits<double>::infinity();
  for (size_t b = 0; b < clean.size(); ++b) {
    lc[b] = dbPower(clean[b]);
    top = std::max(top, lc[b]);
  }
  const double floor = top - 50;
  // The gain is the ratio of total band power. A copy at double amplitude has 4 times the power in
  // each band, gives 6.02 dB here and ends at distance 0. sumClean is a divisor; Measure passes
  // only frames whose clean RMS is above zero.
  const double gain = dbPower(sumSignal / sumClean);
  double sum = 0;
  for (size_t b = 0; b < clean.size(); ++b) {
    const double s = sumSignal > 0 ? std::max(dbPower(signal[b]) - gain, floor) : floor;
    const double c = std::max(lc[b], floor);
    sum += (s - c) * (s - c);
  }
  return std::sqrt(sum / static_cast<double>(clean.size()));
}

double sumSquares(const std::vector<double>& x, long begin, long end) {
  double sum = 0;
  begin = std::max<long>(begin, 0);
  end = std::min<long>(end, static_cast<long>(x.size()));
  for (long i = begin; i < end; ++i) {
    sum += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
  }
  return sum;
}

// Taken by value because nth_element reorders it. The list must not be empty, and an even count
// gives the upper middle value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

double standardDeviation(const std::vector<double>& v) {
  if (v.empty()) {
    return kNaN;
  }
  double mean = 0;
  for (double x : v) {
    mean += x;
  }
  mean /= static_cast<double>(v.size());
  double var = 0;
  for (double x : v) {
    var += (x - mean) * (x - mean);
  }
  return std::sqrt(var / static_cast<double>(v.size()));
}

struct Ebur128Deleter {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

}  // namespace

Loudness MeasureLoudness(const Audio& audio) {
  // Both figures start as NaN and are filled in one after the other, so a failure part way leaves
  // the rest NaN.
  Loudness out;
  const auto channels = static_cast<unsigned>(audio.channels.size());
  if (channels == 0 || audio.Frames() == 0) {
    return out;
  }
  std::unique_ptr<ebur128_state, Ebur128Deleter> st(
      ebur128_init(channels, static_cast<unsigned long>(audio.rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  if (!st) {
    return out;
  }
  if (channels == 1) {
    // Weights the single channel as if two speakers played it, which raises the result by 3 dB
    // against plain mono.
    ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
  }
  constexpr size_t kChunk = 4096;
  std::vector<double> interleaved(kChunk * channels);
  const size_t frames = audio.Frames();
  // Feeds up to 4096 frames at a time; 10000 frames go in as 4096, 4096 and 1808.
  for (size_t at = 0; at < frames; at += kChunk) {
    const size_t n = std::min(kChunk, frames - at);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        interleaved[i * channels + c] = audio.channels[c][at + i];
      }
    }
    if (ebur128_add_frames_double(st.get(), interleaved.data(), n) != EBUR128_SUCCESS) {
      return out;
    }
  }
  double lufs = 0;
  if (ebur128_loudness_global(st.get(), &lufs) == EBUR128_SUCCESS) {
    out.integratedLufs = lufs;
  }
  double peak = 0;
  for (unsigned c = 0; c < channels; ++c) {
    double p = 0;
    if (ebur128_true_peak(st.get(), c, &p) != EBUR128_SUCCESS) {
      return out;
    }
    peak = std::max(peak, p);
  }
  out.truePeakDbtp = peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
  return out;
}

Figures Measure(const Audio& signal, const std::vector<double>& clean, const std::vector<Phrase>& phrases, bool align) {
  Figures f;
  f.loudness = MeasureLoudness(signal);
  const std::vector<double> x = signal.Mono();
  const int rate = signal.rate;
  if (align) {
    std::tie(f.lag, f.correlation) = findLag(clean, x, rate / 2);
  } else {
    f.lag = 0;
    // Lag 0 is the only candidate here, so this is the correlation of the signal as it lies.
    f.correlation = findLag(clean, x, 0).second;
  }
  const auto sampleAt = [rate](double seconds) { return static_cast<long>(std::llround(seconds * rate)); };

  // Speech frames: gain against the clean speech, and the spectral distance.
  const auto frame = static_cast<size_t>(std::llround(kFrameSeconds * rate));
  std::vector<double> window(frame);
  for (size_t i = 0; i < frame; ++i) {
    window[i] =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(frame));
  }
  const std::vector<Band> bands = thirdOctaveBands(rate);
  double distanceSum = 0;
  std::vector<double> phraseLevels;
  for (const Phrase& p : phrases) {
    const long begin = sampleAt(p.start);
    const long end = std::min(sampleAt(p.end), static_cast<long>(clean.size()));
    std::vector<long> starts;
    std::vector<double> cleanRms;
    // Whole frames only: what is left at the end of a phrase is not compared, and a phrase shorter
    // than one frame is left out of the spread too.
    for (long at = begin; at + static_cast<long>(frame) <= end; at += static_cast<long>(frame)) {
      starts.push_back(at);
      cleanRms.push_back(std::sqrt(sumSquares(clean, at, at + static_cast<long>(frame)) / static_cast<double>(frame)));
    }
    if (starts.empty()) {
      continue;
    }
    const double loudest = *std::max_element(cleanRms.begin(), cleanRms.end());
    const double lowest = loudest * std::pow(10.0, -kSpeechFrameRangeDb / 20);
    std::vector<double> gains;
    std::vector<size_t> chosen;
    for (size_t i = 0; i < starts.size(); ++i) {
      // 25 dB below the loudest frame is a factor of 0.056. The zero test is needed as well: in a
      // silent phrase lowest is also 0, and the gain would divide by zero.
      if (cleanRms[i] <= 0 || cleanRms[i] < lowest) {
        continue;
      }
      const long at = starts[i] + f.lag;
      const double rms = std::sqrt(sumSquares(x, at, at + static_cast<long>(frame)) / static_cast<double>(frame));
      gains.push_back(rms > 0 ? 20 * std::log10(rms / cleanRms[i]) : -std::numeric_limits<double>::infinity());
      chosen.push_back(i);
    }
    if (gains.empty()) {
      continue;
    }
    // Comparing with the phrase's own median means that a level change over the whole phrase
    // counts as no cut.
    const double typical = median(gains);
    for (size_t k = 0; k < gains.size(); ++k) {
      ++f.speechFrames;
      if (gains[k] < typical - kCutDb) {
        ++f.cutFrames;
      }
      const std::vector<double> pc = bandPowers(clean, starts[chosen[k]], frame, window, bands);
      const std::vector<double> ps = bandPowers(x, starts[chosen[k]] + f.lag, frame, window, bands);
      distanceSum += logSpectralDistance(ps, pc);
    }
    const double level =
        sumSquares(x, begin + f.lag, end + f.lag) / static_cast<double>(std::max<long>(1, end - begin));
    // A silent phrase is held at -120 dB; minus infinity would turn the standard deviation into
    // NaN.
    phraseLevels.push_back(std::max(dbPower(level), -120.0));
  }
  if (f.speechFrames > 0) {
    f.cutPct = 100.0 * f.cutFrames / f.speechFrames;
    f.distortionDb = distanceSum / f.speechFrames;
  }
  f.spreadDb = standardDeviation(phraseLevels);

  // Pause noise: the speech-active level against the level inside the pauses.
  double speechSum = 0, pauseSum = 0;
  long speechCount = 0, pauseCount = 0;
  const long guard = sampleAt(kPauseGuardSeconds);
  long pauseBegin = 0;
  // Shrinks a pause by the guard at both ends; one of 60 ms or less has nothing left and is
  // dropped. Phrases must come in time order, since a pause starts where the phrase before it
  // ended.
  const auto addPause = [&](long b, long e) {
    b += guard;
    e -= guard;
    if (e > b) {
      pauseSum += sumSquares(x, b + f.lag, e + f.lag);
      pauseCount += e - b;
    }
  };
  for (const Phrase& p : phrases) {
    const long b = sampleAt(p.start);
    const long e = sampleAt(p.end);
    addPause(pauseBegin, b);
    speechSum += sumSquares(x, b + f.lag, e + f.lag);
    speechCount += e - b;
    pauseBegin = e;
  }
  addPause(pauseBegin, static_cast<long>(clean.size()));
  if (speechCount > 0 && pauseCount > 0) {
    f.pauseDbfs = dbPower(pauseSum / static_cast<double>(pauseCount));
    // Digital silence in the pauses would divide by zero; it gives plus infinity here and minus
    // infinity in pauseDbfs.
    f.speechToPauseDb =
        pauseSum > 0
            ? dbPower((speechSum / static_cast<double>(speechCount)) / (pauseSum / static_cast<double>(pauseCount)))
            : std::numeric_limits<double>::infinity();
  }
  return f;
}

double ShareInPauses(double start, double length, const std::vector<Phrase>& phrases) {
  // Written as a negation so that a NaN length is caught too.
  if (!(length > 0)) {
    return kNaN;
  }
  const double end = start + length;
  double inSpeech = 0;
  for (const Phrase& p : phrases) {
    // Phrases elsewhere add 0. For start 1, length 2 and a phrase from 2 to 5 the overlap is 1, so
    // the share is 0.5. Phrases that overlapped each other would be counted twice.
    inSpeech += std::max(0.0, std::min(end, p.end) - std::max(start, p.start));
  }
  return 1 - inSpeech / length;
}

}  // namespace murmel::bench
