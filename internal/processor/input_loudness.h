// The input's own loudness: ITU-R BS.1770 in the file's own channel layout,
// as a listener's meter reads the file. The analysis graph measures the mono
// downmix that the later passes process (FFmpeg's downmix adds the channels
// at 0.707, so correlated stereo reads 3 LU louder there); this meter runs a
// small ebur128 graph of its own beside it, fed with the same decoded frames,
// so the file is still decoded once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"
#include "processor/measurements.h"

namespace murmel::processor {

class layoutLoudnessMeter {
 public:
  layoutLoudnessMeter() = default;
  layoutLoudnessMeter(const layoutLoudnessMeter&) = delete;
  layoutLoudnessMeter& operator=(const layoutLoudnessMeter&) = delete;
  ~layoutLoudnessMeter();

  // Builds the meter's graph for frames described by the decoder. With
  // ownThread, the graph runs on a thread of its own, off the pass's path:
  // Push then only hands the thread a copy of the frame. Errors: those
  // of setupFilterGraph.
  Error Open(ffmpeg::AVCodecContext decoder, bool ownThread = false);

  // Measures one decoded frame; the frame itself is left as it was. Errors:
  // "failed to add frame to filter: <cause>", "failed to get filtered frame:
  // <cause>" (on its own thread: the first the thread met so far), "failed to
  // allocate input frame".
  Error Push(ffmpeg::AVFrame decoded);

  // Ends the stream, so the last values are in. Errors as Push.
  Error Finish();

  // The ebur128 values seen (ebur128Found tells whether any arrived).
  const metadataAccumulators& Values() const { return acc_; }

 private:
  Error measure(ffmpeg::AVFrame decoded);
  Error end();
  Error drain();
  void work();
  void stop();

  ffmpeg::OwnedFilterGraph graph_;
  ffmpeg::AVFilterContext source_;
  ffmpeg::AVFilterContext sink_;
  ffmpeg::OwnedFrame out_;
  metadataAccumulators acc_;

  // Its own thread: the frames not measured yet, and the first error.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ffmpeg::OwnedFrame> pending_;
  bool ending_ = false;
  bool stopping_ = false;
  Error threadErr_;
  std::thread thread_;
};

}  // namespace murmel::processor
