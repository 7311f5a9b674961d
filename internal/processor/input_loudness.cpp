#include "processor/input_loudness.h"

#include "ffmpeg/frames.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"

namespace murmel::processor {

namespace {

// AV_BUFFERSRC_FLAG_KEEP_REF: the decoded frame still goes to the analysis
// graph after this one.
constexpr int64_t kKeepRef = 8;

// Frames handed to the meter's thread and not measured yet: enough to ride
// out scheduling, few enough to hold little memory.
constexpr size_t kPendingFrames = 64;

}  // namespace

layoutLoudnessMeter::~layoutLoudnessMeter() { stop(); }

void layoutLoudnessMeter::stop() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pending_.clear();
}

Error layoutLoudnessMeter::Open(ffmpeg::AVCodecContext decoder, bool ownThread) {
  std::expected<FilterGraphSetup, Error> g = setupFilterGraph(decoder, ebur128MeasurementStage());
  if (!g) {
    return g.error();
  }
  graph_ = std::move(g->graph);
  source_ = g->source;
  sink_ = g->sink;
  out_.reset(ffmpeg::AVFrameAlloc());
  if (!out_) {
    return Error::New("failed to allocate filtered frame");
  }
  if (ownThread) {
    thread_ = std::thread([this] { work(); });
  }
  return Error();
}

Error layoutLoudnessMeter::Push(ffmpeg::AVFrame decoded) {
  if (!thread_.joinable()) {
    return measure(decoded);
  }
  // A copy of its own: the caller's frame and its buffers stay the caller's,
  // whichever thread lets go of them last.
  ffmpeg::OwnedFrame ref(ffmpeg::AVFrameClone(decoded));
  if (!ref || !ffmpeg::AVFrameMakeWritable(ref.get())) {
    return Error::New("failed to allocate input frame");
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_.size() < kPendingFrames || threadErr_; });
  if (threadErr_) {
    return threadErr_;
  }
  pending_.push_back(std::move(ref));
  cv_.notify_all();
  return Error();
}

Error layoutLoudnessMeter::Finish() {
  if (!thread_.joinable()) {
    return end();
  }
  {
    const std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return threadErr_;
}

// The meter's thread: measures the frames in order, then ends the stream
// once Finish asks; stops at the first error.
void layoutLoudnessMeter::work() {
  for (;;) {
    ffmpeg::OwnedFrame frame;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || ending_ || !pending_.empty(); });
      if (stopping_) {
        return;
      }
      if (pending_.empty()) {
        break;  // ending, with every frame measured
      }
      frame = std::move(pending_.front());
      pending_.pop_front();
    }
    cv_.notify_all();
    if (Error err = measure(frame.get())) {
      const std::lock_guard lock(mu_);
      threadErr_ = std::move(err);
      cv_.notify_all();
      return;
    }
  }
  Error err = end();
  const std::lock_guard lock(mu_);
  threadErr_ = std::move(err);
}

Error layoutLoudnessMeter::measure(ffmpeg::AVFrame decoded) {
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, decoded, kKeepRef); !r) {
    return Errorf("failed to add frame to filter: {}", r.error());
  }
  return drain();
}

Error layoutLoudnessMeter::end() {
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, ffmpeg::AVFrame(), 0); !r) {
    return Errorf("failed to add frame to filter: {}", r.error());
  }
  return drain();
}

Error layoutLoudnessMeter::drain() {
  for (;;) {
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink_, out_.get());
    if (!got) {
      if (ffmpeg::Is(got.error(), ffmpeg::AVErrorEAgain) || ffmpeg::Is(got.error(), ffmpeg::AVErrorEOF)) {
        return Error();
      }
      return Errorf("failed to get filtered frame: {}", got.error());
    }
    const ffmpeg::AVDictionary dict = out_.get().Metadata();
    extractFrameMetadata(dict, acc_, SpectralMetrics(), extractFrameLoudnessMetrics(dict));
    ffmpeg::AVFrameUnref(out_.get());
  }
}

}  // namespace murmel::processor
