// Reading the samples of a decoded or filtered frame on the full-scale-1
// scale, whatever its sample format and layout.
#pragma once

#include <cstdint>

#include "ffmpeg/functions.h"

namespace murmel::processor {

struct FrameSums {
  int64_t count = 0;  // values read (samples x channels)
  bool ok = false;    // false for an absent or empty frame or a format not handled
  double sumSquares = 0;
  double peak = 0;  // largest absolute value
};

// Sums the squares of every value of a frame and finds its largest absolute
// value. Signed 16-bit and 32-bit integers are scaled to +-1; 32-bit and
// 64-bit floats are taken as they are; packed or planar. Other formats
// (unsigned 8-bit, 64-bit integer) and frames without data yield ok = false.
FrameSums frameSumSquaresAndPeak(ffmpeg::AVFrame frame);

// Calls fn(channel, value) for every value of the frame on the full-scale-1
// scale, each channel's values in time order. Returns false, calling nothing,
// for the frames frameSumSquaresAndPeak cannot read.
template <typename Fn>
bool forEachSample(ffmpeg::AVFrame frame, Fn&& fn);

}  // namespace murmel::processor

#include "processor/samples_impl.h"
