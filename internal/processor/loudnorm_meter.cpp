#include "processor/loudnorm_meter.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ffmpeg/frames.h"
#include "processor/encoder.h"
#include "processor/file_write.h"
#include "processor/pipeline_internal.h"

namespace murmel::processor {

namespace {

// Frames handed to a stage's thread and not taken yet: enough to ride out
// scheduling, few enough to hold little memory. The writer's frames are
// small; the resampler's, at loudnorm's 192 kHz in doubles, are not.
constexpr size_t kPendingWritten = 64;
constexpr size_t kPendingResampled = 8;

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

struct loudnormBesideMeter::stage {
  FilterGraphSetup graph;
  ffmpeg::OwnedFrame out;
  stage* next = nullptr;  // takes this stage's output; null: it is dropped
  bool written = false;   // gets the writer's frames, as the file keeps them

  std::mutex mu;
  std::condition_variable cv;
  std::deque<ffmpeg::OwnedFrame> pending;
  bool ending = false;
  bool stopping = false;
  bool done = false;
  Error err;
  std::thread thread;

  // Waits for room; the stage's error when it has failed or stopped.
  Error push(ffmpeg::OwnedFrame frame) {
    std::unique_lock lock(mu);
    const size_t room = written ? kPendingWritten : kPendingResampled;
    cv.wait(lock, [this, room] { return pending.size() < room || done || stopping; });
    if (done || stopping) {
      return err ? err : Error::New("loudness measurement stopped");
    }
    pending.push_back(std::move(frame));
    cv.notify_all();
    return Error();
  }
  Error firstError() {
    const std::lock_guard lock(mu);
    return err;
  }
  void end() {
    const std::lock_guard lock(mu);
    ending = true;
    cv.notify_all();
  }
  void stop() {
    const std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
  Error join() {
    if (thread.joinable()) {
      thread.join();
    }
    return err;
  }

  void work() {
    Error failed = run();
    if (failed && next != nullptr) {
      next->stop();
    }
    const std::lock_guard lock(mu);
    err = std::move(failed);
    done = true;
    pending.clear();
    cv.notify_all();
  }

  // Measures the frames in order, then ends the stream once asked; stops at
  // the first error or when stopped.
  Error run() {
    for (;;) {
      ffmpeg::OwnedFrame frame;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || ending || !pending.empty(); });
        if (stopping) {
          return Error::New("loudness measurement stopped");
        }
        if (pending.empty()) {
          break;  // ending, with every frame taken
        }
        frame = std::move(pending.front());
        pending.pop_front();
      }
      cv.notify_all();
      if (written) {
        keepWrittenBits(frame.get());
      }
      if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(graph.source, frame.get(), 0); !r) {
        return Errorf("failed to add frame to filter: {}", r.error());
      }
      if (Error e = drain()) {
        return e;
      }
    }
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(graph.source, ffmpeg::AVFrame(), 0); !r) {
      return Errorf("failed to add frame to filter: {}", r.error());
    }
    if (Error e = drain()) {
      return e;
    }
    if (next != nullptr) {
      next->end();
    }
    return Error();
  }

  Error drain() {
    for (;;) {
      const auto got = ffmpeg::AVBuffersinkGetFrame(graph.sink, out.get());
      if (!got) {
        if (ffmpeg::Is(got.error(), ffmpeg::AVErrorEAgain) || ffmpeg::Is(got.error(), ffmpeg::AVErrorEOF)) {
          return Error();
        }
        return Errorf("failed to get filtered frame: {}", got.error());
      }
      if (next == nullptr) {
        ffmpeg::AVFrameUnref(out.get());
        continue;
      }
      ffmpeg::OwnedFrame moved(ffmpeg::AVFrameAlloc());
      if (!moved) {
        return Error::New("failed to allocate filtered frame");
      }
      ffmpeg::AVFrameMoveRef(moved.get(), out.get());
      if (Error e = next->push(std::move(moved))) {
        return e;
      }
    }
  }
};

loudnormBesideMeter::loudnormBesideMeter() = default;

loudnormBesideMeter::~loudnormBesideMeter() {
  for (const std::unique_ptr<stage>& s : stages_) {
    s->stop();
  }
  for (const std::unique_ptr<stage>& s : stages_) {
    s->join();
  }
  stages_.clear();  // the graphs go before the statistics file
}

namespace {

const parsedFilterLinks* filterNamed(const std::vector<parsedFilterLinks>& filters, std::string_view name) {
  for (const parsedFilterLinks& f : filters) {
    if (f.filter == name && f.inputs.size() == 1) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

// The graph pass 3 builds over the file, cut where it converts the samples
// to loudnorm's rate and format: that converter (a bare resampler, which
// takes its rate and format from loudnorm's input pin) on one thread,
// loudnorm on another. When the cut graphs do not negotiate what the one
// graph does, loudnorm runs as that one graph.
Error loudnormBesideMeter::build(const EffectiveFilterConfig& config, ffmpeg::AVFilterContext sink) {
  const streamParams written = linkParams(sink.Inputs().Get(0));
  const std::string chain = buildLoudnormMeasureFilterSpec(config, "", stats_.path());
  std::expected<FilterGraphSetup, Error> one = buildStageGraph(written, chain, nullptr);
  if (!one) {
    return one.error();
  }
  std::vector<FilterGraphSetup> graphs;
  const std::vector<parsedFilterLinks> oneFilters = parsedFilters(one->graph.get());
  const parsedFilterLinks* loudnorm = filterNamed(oneFilters, "loudnorm");
  if (loudnorm != nullptr && loudnorm->inputs[0] != written) {
    const streamParams pin = loudnorm->inputs[0];
    std::expected<FilterGraphSetup, Error> convert = buildStageGraph(written, "aresample", &pin);
    std::expected<FilterGraphSetup, Error> measure =
        buildStageGraph(pin, buildLoudnormMeasureStage(config.Loudnorm, stats_.path()), nullptr);
    if (convert && measure) {
      const std::vector<parsedFilterLinks> convertFilters = parsedFilters(convert->graph.get());
      const std::vector<parsedFilterLinks> measureFilters = parsedFilters(measure->graph.get());
      const parsedFilterLinks* resampler = filterNamed(convertFilters, "aresample");
      const parsedFilterLinks* measurer = filterNamed(measureFilters, "loudnorm");
      if (resampler != nullptr && resampler->inputs[0] == written && resampler->outputs.size() == 1 &&
          resampler->outputs[0] == pin && measurer != nullptr && measurer->inputs[0] == pin) {
        graphs.push_back(std::move(*convert));
        graphs.push_back(std::move(*measure));
      }
    }
  }
  if (graphs.empty()) {
    graphs.push_back(std::move(*one));
  }
  one = std::unexpected(Error());  // a graph that is not used goes now
  for (FilterGraphSetup& g : graphs) {
    auto st = std::make_unique<stage>();
    st->graph = std::move(g);
    st->out.reset(ffmpeg::AVFrameAlloc());
    if (!st->out) {
      return Error::New("failed to allocate filtered frame");
    }
    stages_.push_back(std::move(st));
  }
  stages_.front()->written = true;
  for (size_t i = 0; i + 1 < stages_.size(); ++i) {
    stages_[i]->next = stages_[i + 1].get();
  }
  for (const std::unique_ptr<stage>& s : stages_) {
    s->thread = std::thread([p = s.get()] { p->work(); });
  }
  return Error();
}

std::expected<std::unique_ptr<loudnormBesideMeter>, Error> loudnormBesideMeter::Start(
    const EffectiveFilterConfig& config, const std::string& anchorPath, ffmpeg::AVFilterContext sink) {
  std::unique_ptr<loudnormBesideMeter> m(new loudnormBesideMeter());
  std::expected<TempPath, Error> created = createSiblingStatsPath(anchorPath);
  if (!created) {
    return std::unexpected(Errorf("failed to create loudnorm stats file: {}", created.error()));
  }
  m->stats_ = std::move(*created);
  if (Error err = m->build(config, sink)) {
    return std::unexpected(Errorf("failed to create filter graph: {}", err));
  }
  return m;
}

Error loudnormBesideMeter::Push(ffmpeg::AVFrame written) {
  // A copy of its own, made here: the writer's frame and its buffers stay
  // the writer's, so its pool takes them back from this thread alone.
  ffmpeg::OwnedFrame copy(ffmpeg::AVFrameClone(written));
  if (!copy || !ffmpeg::AVFrameMakeWritable(copy.get())) {
    return Error::New("failed to allocate input frame");
  }
  return stages_.front()->push(std::move(copy));
}

std::expected<pass3Measurement, Error> loudnormBesideMeter::Finish(double duration) {
  stages_.front()->end();
  Error first;
  for (const std::unique_ptr<stage>& s : stages_) {
    if (Error err = s->join(); err && !first) {
      first = std::move(err);
    }
  }
  if (first) {
    return std::unexpected(first);
  }
  stages_.clear();  // loudnorm writes its statistics now
  return readPass3Statistics(stats_.path(), duration);
}

}  // namespace murmel::processor
