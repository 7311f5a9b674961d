/*
 * Decodes a file frame by frame, feeds the samples to libebur128 and reads the loudness, range and
 * peak once the last frame is in. Each failure returns early with err set and ok still false; ok
 * becomes true only at the very end, so callers check it before using the figures, some of which
 * may already be filled in.
 */
#include "testutil/loudness_meter.h"

#include <ebur128.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/reader.h"
#include "processor/samples.h"

namespace murmel::testutil {

namespace {

struct stateDeleter {
  // ebur128_destroy wants the pointer's address and nulls it; here that is only the parameter's
  // own copy.
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

}  // namespace

MeteredLoudness MeterFileLoudness(const std::filesystem::path& path) {
  MeteredLoudness out;
  auto opened = audio::OpenAudioFile(path.string());
  if (!opened) {
    out.err = opened.error().Message();
    return out;
  }
  auto& [reader, meta] = *opened;
  out.channels = static_cast<int>(meta.Channels);
  out.sampleRate = static_cast<int>(meta.SampleRate);
  const auto channels = static_cast<unsigned>(meta.Channels);
  // The mode flags must name each measure queried below, or its query fails.
  std::unique_ptr<ebur128_state, stateDeleter> st(
      ebur128_init(channels, static_cast<unsigned long>(meta.SampleRate),
                   EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK));
  if (!st) {
    out.err = "ebur128_init failed";
    return out;
  }
  if (channels == 1) {
    // Dual mono counts the one channel twice, which reads about 3 LU higher than counting it once.
    ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
  } else if (channels == 6) {
    const int map[] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                       EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < 6; ++c) {
      ebur128_set_channel(st.get(), c, map[c]);
    }
  }
  std::vector<std::vector<double>> planes(channels);
  int64_t frames = 0;
  for (;;) {
    const auto r = reader->ReadFrame();
    if (!r) {
      out.err = r.error().Message();
      return out;
    }
    // An empty result without an error marks the end of the file.
    if (!*r) {
      break;
    }
    for (auto& p : planes) {
      p.clear();
    }
    const bool read = processor::forEachSample(*r, [&planes](int64_t ch, double v) {
      // Samples of channels beyond the count in the file's metadata are ignored, as they have no
      // plane.
      if (static_cast<size_t>(ch) < planes.size()) {
        planes[static_cast<size_t>(ch)].push_back(v);
      }
    });
    if (!read) {
      out.err = "a decoded frame in a sample format the meter cannot read";
      return out;
    }
    const size_t n = planes[0].size();
    std::vector<double> interleaved(n * channels);
    for (size_t i = 0; i < n; ++i) {
      for (unsigned c = 0; c < channels; ++c) {
        // In stereo, frame i lands at 2i and 2i + 1.
        interleaved[i * channels + c] = planes[c][i];
      }
    }
    if (ebur128_add_frames_double(st.get(), interleaved.data(), n) != EBUR128_SUCCESS) {
      out.err = "ebur128_add_frames_double failed";
      return out;
    }
    frames += static_cast<int64_t>(n);
  }
  // Counted from the decoded frames: 96000 at 48000 Hz are 2 seconds.
  out.seconds = static_cast<double>(frames) / static_cast<double>(meta.SampleRate);
  if (ebur128_loudness_global(st.get(), &out.integratedLufs) != EBUR128_SUCCESS ||
      ebur128_loudness_range(st.get(), &out.lraLu) != EBUR128_SUCCESS) {
    out.err = "no loudness measured";
    return out;
  }
  double peak = 0;
  for (unsigned c = 0; c < channels; ++c) {
    double p = 0;
    if (ebur128_true_peak(st.get(), c, &p) != EBUR128_SUCCESS) {
      out.err = "no true peak measured";
      return out;
    }
    peak = std::max(peak, p);
  }
  // libebur128 gives the peak as a linear factor: 1.0 is 0 dBTP, 0.5 about -6.02. Silence becomes
  // minus infinity.
  out.truePeakDbtp = peak > 0 ? 20 * std::log10(peak) : -INFINITY;
  out.ok = true;
  return out;
}

}  // namespace murmel::testutil
