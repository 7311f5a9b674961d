/*
 * Forwards frame, sample, channel layout and option calls to libavutil. Handles are unwrapped with
 * RawPtr, enums are cast to the library's own types, and 64-bit counts are narrowed to int, so
 * callers must keep them within int range. Negative return codes become errors through WrapErr,
 * while other results are passed on as values.
 */
#include "ffmpeg/frames.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace ffmpeg {

namespace {

// Only negative codes are failures: 0 and 7 come back as values, -22 as an error.
IntErr intResult(int code) {
  if (code < 0) {
    return std::unexpected(WrapErr(code));
  }
  return code;
}

}  // namespace

IntErr AVFrameRef(AVFrame dst, AVFrame src) { return intResult(av_frame_ref(dst.RawPtr(), src.RawPtr())); }

void AVFrameMoveRef(AVFrame dst, AVFrame src) { av_frame_move_ref(dst.RawPtr(), src.RawPtr()); }

IntErr AVFrameCopyProps(AVFrame dst, AVFrame src) { return intResult(av_frame_copy_props(dst.RawPtr(), src.RawPtr())); }

// An align of 0 lets the library choose the alignment for the current CPU.
IntErr AVFrameGetBuffer(AVFrame frame, int64_t align) {
  return intResult(av_frame_get_buffer(frame.RawPtr(), static_cast<int>(align)));
}

IntErr AVFrameMakeWritable(AVFrame frame) { return intResult(av_frame_make_writable(frame.RawPtr())); }

int64_t AVGetBytesPerSample(AVSampleFormat fmt) { return av_get_bytes_per_sample(static_cast<::AVSampleFormat>(fmt)); }

bool AVSampleFmtIsPlanar(AVSampleFormat fmt) {
  return av_sample_fmt_is_planar(static_cast<::AVSampleFormat>(fmt)) != 0;
}

// Offsets and counts are in samples per channel, not bytes; the library scales them by the sample
// size of fmt. With 32-bit planar floats, a srcOffset of 30 skips 120 bytes in each plane.
void AVSamplesCopy(Array<uint8_t*> dst, Array<uint8_t*> src, int64_t dstOffset, int64_t srcOffset, int64_t nbSamples,
                   int64_t nbChannels, AVSampleFormat fmt) {
  av_samples_copy(static_cast<uint8_t* const*>(dst.RawPtr()), static_cast<uint8_t* const*>(src.RawPtr()),
                  static_cast<int>(dstOffset), static_cast<int>(srcOffset), static_cast<int>(nbSamples),
                  static_cast<int>(nbChannels), static_cast<::AVSampleFormat>(fmt));
}

void AVSamplesSetSilence(Array<uint8_t*> audioData, int64_t offset, int64_t nbSamples, int64_t nbChannels,
                         AVSampleFormat fmt) {
  av_samples_set_silence(static_cast<uint8_t* const*>(audioData.RawPtr()), static_cast<int>(offset),
                         static_cast<int>(nbSamples), static_cast<int>(nbChannels), static_cast<::AVSampleFormat>(fmt));
}

IntErr AVChannelLayoutCopy(AVChannelLayout dst, AVChannelLayout src) {
  return intResult(av_channel_layout_copy(dst.RawPtr(), src.RawPtr()));
}

// Returned raw rather than through IntErr, so the caller must tell 1 (different) from a negative
// error code itself.
int64_t AVChannelLayoutCompare(AVChannelLayout a, AVChannelLayout b) {
  return av_channel_layout_compare(a.RawPtr(), b.RawPtr());
}

// The option's value travels apart from the status code, so an option that is legitimately
// negative is not mistaken for a failure. The value is read only after the code is known to be
// non-negative.
std::expected<int64_t, murmel::Error> AVOptGetInt(void* obj, const CStr& name, int64_t searchFlags) {
  int64_t value = 0;
  const int code = av_opt_get_int(obj, name.RawPtr(), static_cast<int>(searchFlags), &value);
  if (code < 0) {
    return std::unexpected(WrapErr(code));
  }
  return value;
}

std::expected<double, murmel::Error> AVOptGetDouble(void* obj, const CStr& name, int64_t searchFlags) {
  double value = 0;
  const int code = av_opt_get_double(obj, name.RawPtr(), static_cast<int>(searchFlags), &value);
  if (code < 0) {
    return std::unexpected(WrapErr(code));
  }
  return value;
}

// A null dictionary counts as 0 entries.
int64_t AVDictCount(AVDictionary dict) { return av_dict_count(dict.RawPtr()); }

}  // namespace ffmpeg
