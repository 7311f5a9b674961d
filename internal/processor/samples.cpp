/*
 * Folds a frame's values into a count, an energy sum and a peak through forEachSample; an
 * unreadable frame yields the default FrameSums.
 */
#include "processor/samples.h"

#include <cmath>

namespace murmel::processor {

FrameSums frameSumSquaresAndPeak(ffmpeg::AVFrame frame) {
  FrameSums sums;
  sums.ok = forEachSample(frame, [&sums](int64_t, double v) {
    ++sums.count;
    sums.sumSquares += v * v;
    const double a = std::fabs(v);
    if (a > sums.peak) {
      sums.peak = a;
    }
  });
  if (!sums.ok) {
    return FrameSums{};
  }
  return sums;
}

}  // namespace murmel::processor
