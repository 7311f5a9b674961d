// Template part of samples.h.
#pragma once

#include "ffmpeg/enums.gen.h"

namespace murmel::processor {

namespace detail {

// Factor that brings a stored value to the +-1 scale. For int16_t, -32768 becomes exactly -1 and
// 32767 stays just below 1. Floats get 1.0, so values beyond +-1 pass through unclipped.
template <typename T>
constexpr double sampleScale() {
  if constexpr (std::is_same_v<T, int16_t>) {
    return 1.0 / 32768.0;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return 1.0 / 2147483648.0;
  } else {
    return 1.0;
  }
}

// The caller must have matched T to the frame's format and checked the plane pointers, as nothing
// is checked here. The order of calls differs by layout: planar data is walked one whole channel
// after another, packed data interleaved. Only the order within one channel is the same for both.
template <typename T, typename Fn>
void forEachTyped(const ffmpeg::Array<uint8_t*>& planes, bool planar, int64_t samples, int64_t channels, Fn& fn) {
  constexpr double scale = sampleScale<T>();
  if (planar) {
    for (int64_t ch = 0; ch < channels; ++ch) {
      const auto* p = reinterpret_cast<const T*>(planes.Get(static_cast<size_t>(ch)));
      for (int64_t i = 0; i < samples; ++i) {
        fn(ch, static_cast<double>(p[i]) * scale);
      }
    }
    return;
  }
  // Packed data holds all channels in plane 0, so the remainder gives the channel: in stereo,
  // index 5 is channel 1 at time step 2.
  const auto* p = reinterpret_cast<const T*>(planes.Get(0));
  const int64_t n = samples * channels;
  for (int64_t i = 0; i < n; ++i) {
    fn(i % channels, static_cast<double>(p[i]) * scale);
  }
}

}  // namespace detail

template <typename Fn>
bool forEachSample(ffmpeg::AVFrame frame, Fn&& fn) {
  using ffmpeg::AVSampleFormat;
  if (!frame) {
    return false;
  }
  const int64_t samples = frame.NbSamples();
  const int64_t channels = frame.ChLayout().NbChannels();
  if (samples <= 0 || channels <= 0) {
    return false;
  }
  // Planar frames with more than eight channels keep their planes only in
  // the extended data, which also mirrors the first eight.
  const ffmpeg::Array<uint8_t*> ext = frame.ExtendedData();
  const ffmpeg::Array<uint8_t*> planes = ext ? ext : frame.Data();
  const auto format = static_cast<AVSampleFormat>(frame.Format());
  const bool planar = format == AVSampleFormat::AV_SAMPLE_FMT_S16P || format == AVSampleFormat::AV_SAMPLE_FMT_S32P ||
                      format == AVSampleFormat::AV_SAMPLE_FMT_FLTP || format == AVSampleFormat::AV_SAMPLE_FMT_DBLP;
  // A packed frame fills just one plane however many channels it has. Asking for one per channel
  // would reject readable stereo.
  const int64_t nbPlanes = planar ? channels : 1;
  // Checked before the first call of fn, so a missing later plane cannot leave the caller with
  // half a frame summed.
  for (int64_t i = 0; i < nbPlanes; ++i) {
    if (planes.Get(static_cast<size_t>(i)) == nullptr) {
      return false;
    }
  }
  switch (format) {
    case AVSampleFormat::AV_SAMPLE_FMT_S16:
    case AVSampleFormat::AV_SAMPLE_FMT_S16P:
      detail::forEachTyped<int16_t>(planes, planar, samples, channels, fn);
      return true;
    case AVSampleFormat::AV_SAMPLE_FMT_S32:
    case AVSampleFormat::AV_SAMPLE_FMT_S32P:
      detail::forEachTyped<int32_t>(planes, planar, samples, channels, fn);
      return true;
    case AVSampleFormat::AV_SAMPLE_FMT_FLT:
    case AVSampleFormat::AV_SAMPLE_FMT_FLTP:
      detail::forEachTyped<float>(planes, planar, samples, channels, fn);
      return true;
    case AVSampleFormat::AV_SAMPLE_FMT_DBL:
    case AVSampleFormat::AV_SAMPLE_FMT_DBLP:
      detail::forEachTyped<double>(planes, planar, samples, channels, fn);
      return true;
    default:
      return false;
  }
}

}  // namespace murmel::processor
