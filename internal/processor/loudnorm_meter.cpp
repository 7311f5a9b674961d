#include "processor/loudnorm_meter.h"

#include <cstring>

#include "ffmpeg/frames.h"
#include "processor/encoder.h"
#include "processor/file_write.h"
#include "processor/pipeline_internal.h"

namespace murmel::processor {

namespace {

// Frames handed to the thread and not measured yet: enough to ride out
// scheduling, few enough to hold little memory.
constexpr size_t kPendingFrames = 64;

// The samples as the file keeps them: a 32-bit sample is written as its top
// kIntermediateBits bits, and a reader gets those back with zeros below.
void keepWrittenBits(ffmpeg::AVFrame frame) {
  if (static_cast<ffmpeg::AVSampleFormat>(frame.Format()) != ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32) {
    return;
  }
  const auto mask = static_cast<int32_t>(~((uint32_t{1} << (32 - kIntermediateBits)) - 1));
  const auto count = static_cast<size_t>(frame.NbSamples() * frame.ChLayout().NbChannels());
  uint8_t* data = frame.ExtendedData().Get(0);
  for (size_t i = 0; i < count; ++i) {
    int32_t s = 0;
    std::memcpy(&s, data + i * sizeof s, sizeof s);
    s &= mask;
    std::memcpy(data + i * sizeof s, &s, sizeof s);
  }
}

}  // namespace

loudnormBesideMeter::~loudnormBesideMeter() {
  stop();
  graph_ = ffmpeg::OwnedFilterGraph();
}

void loudnormBesideMeter::stop() {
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

std::expected<std::unique_ptr<loudnormBesideMeter>, Error> loudnormBesideMeter::Start(
    const EffectiveFilterConfig& config, const std::string& anchorPath, ffmpeg::AVFilterContext sink) {
  std::unique_ptr<loudnormBesideMeter> m(new loudnormBesideMeter());
  std::expected<TempPath, Error> created = createSiblingStatsPath(anchorPath);
  if (!created) {
    return std::unexpected(Errorf("failed to create loudnorm stats file: {}", created.error()));
  }
  m->stats_ = std::move(*created);
  const streamParams input = linkParams(sink.Inputs().Get(0));
  std::expected<FilterGraphSetup, Error> g =
      buildStageGraph(input, buildLoudnormMeasureFilterSpec(config, "", m->stats_.path()), nullptr);
  if (!g) {
    return std::unexpected(Errorf("failed to create filter graph: {}", g.error()));
  }
  m->graph_ = std::move(g->graph);
  m->source_ = g->source;
  m->sink_ = g->sink;
  m->out_.reset(ffmpeg::AVFrameAlloc());
  if (!m->out_) {
    return std::unexpected(
        Errorf("failed to create filter graph: {}", Error::New("failed to allocate filtered frame")));
  }
  m->thread_ = std::thread([p = m.get()] { p->work(); });
  return m;
}

Error loudnormBesideMeter::Push(ffmpeg::AVFrame written) {
  // A reference of its own: the writer's frame stays the writer's; the
  // thread copies the samples before it changes them.
  ffmpeg::OwnedFrame ref(ffmpeg::AVFrameClone(written));
  if (!ref) {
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

std::expected<pass3Measurement, Error> loudnormBesideMeter::Finish(double duration) {
  {
    const std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (threadErr_) {
    return std::unexpected(threadErr_);
  }
  graph_ = ffmpeg::OwnedFilterGraph();  // loudnorm writes its statistics now
  return readPass3Statistics(stats_.path(), duration);
}

// The thread: measures the frames in order, then ends the stream once
// Finish asks; stops at the first error.
void loudnormBesideMeter::work() {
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
    if (Error err = measure(std::move(frame))) {
      const std::lock_guard lock(mu_);
      threadErr_ = std::move(err);
      cv_.notify_all();
      return;
    }
  }
  Error err;
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, ffmpeg::AVFrame(), 0); !r) {
    err = Errorf("failed to add frame to filter: {}", r.error());
  } else {
    err = drain();
  }
  const std::lock_guard lock(mu_);
  threadErr_ = std::move(err);
}

Error loudnormBesideMeter::measure(ffmpeg::OwnedFrame frame) {
  if (!ffmpeg::AVFrameMakeWritable(frame.get())) {
    return Error::New("failed to allocate input frame");
  }
  keepWrittenBits(frame.get());
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, frame.get(), 0); !r) {
    return Errorf("failed to add frame to filter: {}", r.error());
  }
  return drain();
}

Error loudnormBesideMeter::drain() {
  for (;;) {
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink_, out_.get());
    if (!got) {
      if (ffmpeg::Is(got.error(), ffmpeg::AVErrorEAgain) || ffmpeg::Is(got.error(), ffmpeg::AVErrorEOF)) {
        return Error();
      }
      return Errorf("failed to get filtered frame: {}", got.error());
    }
    ffmpeg::AVFrameUnref(out_.get());
  }
}

}  // namespace murmel::processor
