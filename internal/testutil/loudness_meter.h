// An independent loudness meter for tests: libebur128 (ITU-R BS.1770) on the
// samples of a file decoded by the project's reader.
#pragma once

#include <filesystem>
#include <string>

namespace murmel::testutil {

struct MeteredLoudness {
  bool ok = false;
  std::string err;
  double integratedLufs = 0;
  double truePeakDbtp = 0;  // the largest of the channels'
  double lraLu = 0;
  int channels = 0;
  int sampleRate = 0;
  double seconds = 0;
};

// The integrated loudness, true peak and loudness range of a file in its own
// channel layout: one channel is measured as dual mono, six as 5.1 (L, R, C,
// LFE left out, the two surrounds weighted by 1.41), two as stereo.
MeteredLoudness MeterFileLoudness(const std::filesystem::path& path);

}  // namespace murmel::testutil
