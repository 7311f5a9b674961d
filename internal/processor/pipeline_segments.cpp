// Segment-parallel stages: local filters run on segments on the worker pool.
//
// The stage's stream is cut into kept parts [B_m, B_m+1), B_m = m x L with L a
// multiple of the stage's output frame size. Segment m is a fresh graph fed
// from S_m, the last multiple of the stage's grid at least a pre-roll before
// B_m (S_0 = 0), through the end of its kept part plus an overlap of C samples
// and the input the filters need to release it. Every local filter keeps the
// sample count and position of its stream and works in fixed steps counted
// from its stream start, so a segment started on the grid produces the frames
// the one-graph run produces there once its pre-roll has flushed the state of
// its start. That is checked as it runs: segment m's first C kept samples must
// equal, bit for bit, the overlap segment m-1 produced past its own kept part;
// where they differ, the stage goes on sequentially from S of the last
// segment that matched, which reproduces that segment's run exactly.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "ffmpeg/frames.h"
#include "processor/pipeline_internal.h"

namespace murmel::processor {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;

// ---------------------------------------------------------------------------
// Pool

segmentPool::segmentPool(int workers, std::stop_token stop) : stop_(std::move(stop)) {
  for (int i = 0; i < std::max(1, workers); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

segmentPool::~segmentPool() {
  {
    const std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  for (std::jthread& t : threads_) {
    t.join();
  }
}

void segmentPool::submit(std::function<void()> job) {
  const std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

void segmentPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop_, [this] { return closing_ || !jobs_.empty(); });
      if (stop_.stop_requested() || closing_ || jobs_.empty()) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {

constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoPts = std::numeric_limits<int64_t>::min();

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// One segment: its input, the part it keeps and the overlap it makes for the
// next segment's check.
struct segmentJob {
  int64_t index = 0;
  int64_t inputStart = 0;
  int64_t keepStart = 0;
  int64_t keepEnd = 0;
  int64_t checkEnd = 0;
  bool last = false;      // runs to the end of the stream
  bool flush = true;      // last: signal the end of stream and drain
  int64_t endInputs = 0;  // last: the final drain's place in the one-graph order
  bool endDrained = true;
  std::vector<pipelineItem> input;
  std::atomic<bool> cancelled{false};
  // Written by the worker before done is set:
  std::vector<pipelineItem> kept;
  std::vector<pipelineItem> check;
  Error err;
  double seconds = 0;
  bool done = false;  // under segmentSignal::mu
};

// How workers tell the stage that a segment is done; shared with the jobs so
// that a stage that stops early leaves nothing dangling. Its mutex also
// guards what the stage's two threads share.
struct segmentSignal {
  std::mutex mu;
  std::condition_variable_any cv;
};

// Runs one segment on a worker.
void runSegment(segmentJob& job, const stageBlueprint& blueprint, const segmentGrid& grid,
                const std::stop_token& stop) {
  const std::expected<FilterGraphSetup, Error> g = buildStageGraph(blueprint.input, blueprint.chain, &blueprint.output);
  if (!g) {
    job.err = g.error();
    return;
  }
  // Where each input item ends, for the place of output frames in the
  // one-graph order when a filter's input chunks do not fall on the grid.
  std::vector<int64_t> itemEnds;
  std::vector<std::pair<int64_t, bool>> itemPlaces;
  {
    int64_t end = job.inputStart;
    for (const pipelineItem& item : job.input) {
      end += item.frame.get().NbSamples();
      itemEnds.push_back(end);
      itemPlaces.emplace_back(item.inputs, item.drained);
    }
  }
  auto releasedBy = [&](int64_t x, int64_t* inputs, bool* drained) {
    if (grid.releaseChunk <= 0) {
      return;
    }
    const int64_t release = (x + grid.releaseNeed + grid.releaseChunk - 1) / grid.releaseChunk * grid.releaseChunk;
    const auto it = std::lower_bound(itemEnds.begin(), itemEnds.end(), release);
    if (it != itemEnds.end()) {
      const auto& place = itemPlaces[static_cast<size_t>(it - itemEnds.begin())];
      *inputs = place.first;
      *drained = place.second;
    }
  };
  int64_t position = job.inputStart;
  // Sorts each frame into the kept part, the overlap or neither; a frame
  // across a boundary means the stage is not on the grid it was planned on.
  auto drain = [&](int64_t inputs, bool drained) {
    for (;;) {
      if (stop.stop_requested() || job.cancelled.load()) {
        return false;
      }
      ffmpeg::OwnedFrame frame(ffmpeg::AVFrameAlloc());
      if (!frame) {
        job.err = Error::New("failed to allocate filtered frame");
        return false;
      }
      const auto got = ffmpeg::AVBuffersinkGetFrame(g->sink, frame.get());
      if (!got) {
        if (ffmpeg::Is(got.error(), AVErrorEAgain) || ffmpeg::Is(got.error(), AVErrorEOF)) {
          return true;
        }
        job.err = Errorf("segment pull failed: {}", got.error());
        return false;
      }
      const int64_t start = position;
      position += frame.get().NbSamples();
      const int64_t end = position;
      std::vector<pipelineItem>* into = nullptr;
      if (end <= job.keepStart) {
        continue;
      }
      if (start >= job.keepStart && end <= job.keepEnd) {
        into = &job.kept;
      } else if (start >= job.keepEnd && end <= job.checkEnd) {
        into = &job.check;
      } else if (start >= job.checkEnd) {
        continue;
      } else {
        job.err = Errorf("segment frame {}..{} crosses a boundary", start, end);
        return false;
      }
      pipelineItem item;
      item.frame = std::move(frame);
      item.inputs = inputs;
      item.drained = drained;
      releasedBy(start, &item.inputs, &item.drained);
      into->push_back(std::move(item));
    }
  };
  for (pipelineItem& item : job.input) {
    if (stop.stop_requested() || job.cancelled.load()) {
      return;
    }
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(g->source, item.frame.get(), 0); !r) {
      job.err = Errorf("segment push failed: {}", r.error());
      return;
    }
    if (!drain(item.inputs, item.drained)) {
      return;
    }
  }
  job.input.clear();
  if (job.last) {
    if (job.flush) {
      if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(g->source, ffmpeg::AVFrame(), 0); !r) {
        job.err = Errorf("segment end failed: {}", r.error());
        return;
      }
      drain(job.endInputs, job.endDrained);
    }
    return;
  }
  if (position < job.checkEnd) {
    job.err = Errorf("segment ended at {} before its overlap ended at {}", position, job.checkEnd);
  }
}

// ---------------------------------------------------------------------------
// Frame comparison

bool sameMetadata(ffmpeg::AVDictionary a, ffmpeg::AVDictionary b) {
  if (ffmpeg::AVDictCount(a) != ffmpeg::AVDictCount(b)) {
    return false;
  }
  const ffmpeg::CStr& all = ffmpeg::GlobalCStr("");
  ffmpeg::AVDictionaryEntry ea;
  ffmpeg::AVDictionaryEntry eb;
  for (;;) {
    ea = ffmpeg::AVDictGet(a, all, ea, ffmpeg::AVDictIgnoreSuffix);
    eb = ffmpeg::AVDictGet(b, all, eb, ffmpeg::AVDictIgnoreSuffix);
    if (!ea || !eb) {
      return !ea && !eb;
    }
    if (ea.Key().String() != eb.Key().String() || ea.Value().String() != eb.Value().String()) {
      return false;
    }
  }
}

bool sameSamples(ffmpeg::AVFrame a, ffmpeg::AVFrame b) {
  const auto format = static_cast<ffmpeg::AVSampleFormat>(a.Format());
  const int64_t channels = a.ChLayout().NbChannels();
  const bool planar = ffmpeg::AVSampleFmtIsPlanar(format);
  const int64_t planes = planar ? channels : 1;
  const auto bytes = static_cast<size_t>(a.NbSamples() * ffmpeg::AVGetBytesPerSample(format) * (planar ? 1 : channels));
  const ffmpeg::Array<uint8_t*> pa = a.ExtendedData();
  const ffmpeg::Array<uint8_t*> pb = b.ExtendedData();
  for (int64_t i = 0; i < planes; ++i) {
    const uint8_t* x = pa.Get(static_cast<size_t>(i));
    const uint8_t* y = pb.Get(static_cast<size_t>(i));
    if (x == nullptr || y == nullptr || !std::equal(x, x + bytes, y)) {
      return false;
    }
  }
  return true;
}

// Whether two frames are the same frame of the one-graph run.
bool sameFrame(const pipelineItem& a, const pipelineItem& b) {
  const ffmpeg::AVFrame fa = a.frame.get();
  const ffmpeg::AVFrame fb = b.frame.get();
  return a.inputs == b.inputs && a.drained == b.drained && fa.NbSamples() == fb.NbSamples() &&
         fa.Format() == fb.Format() && fa.Pts() == fb.Pts() &&
         fa.ChLayout().NbChannels() == fb.ChLayout().NbChannels() && fa.SampleRate() == fb.SampleRate() &&
         sameSamples(fa, fb) && sameMetadata(fa.Metadata(), fb.Metadata());
}

// ---------------------------------------------------------------------------
// The stage

struct heldFrame {
  ffmpeg::OwnedFrame frame;
  int64_t start = 0;
  int64_t inputs = 0;
  bool drained = false;
};

class segmentStage {
 public:
  segmentStage(size_t stage, std::shared_ptr<const stageBlueprint> blueprint, const segmentPlan& plan, frameQueue& in,
               frameQueue& out, segmentPool& pool, int maxInFlight, const runShared& shared, const debugLogger& logger,
               stageCounters& counters)
      : stage_(stage),
        blueprint_(std::move(blueprint)),
        plan_(plan),
        in_(in),
        out_(out),
        pool_(pool),
        maxInFlight_(std::max(1, maxInFlight)),
        shared_(shared),
        logger_(logger),
        counters_(counters),
        signal_(std::make_shared<segmentSignal>()) {}
  segmentStage(const segmentStage&) = delete;
  segmentStage& operator=(const segmentStage&) = delete;
  ~segmentStage() { cancelJobs(); }

  // The stage's thread collects the segments in order and hands them on,
  // while a thread of its own reads the input and dispatches segments, so
  // that the workers run ahead while the stages below take the output.
  void run();

 private:
  int64_t keepStartOf(int64_t m) const { return m * plan_.segmentSamples; }
  int64_t inputStartOf(int64_t m) const {
    if (m == 0) {
      return 0;
    }
    const int64_t g = plan_.grid.grid;
    return std::max<int64_t>(0, floorDiv(keepStartOf(m) - plan_.prerollSamples, g) * g);
  }
  // Input a segment needs before it can be run without the end of stream.
  int64_t inputNeededBy(int64_t m) const { return keepStartOf(m + 1) + plan_.checkSamples + plan_.grid.lookahead; }

  enum class collected { finished, fallBack, stopped };

  void dispatchLoop();
  collected collectLoop();
  void endDispatching();
  void hold(pipelineItem&& item);
  std::optional<std::vector<pipelineItem>> slice(int64_t from, int64_t to) const;
  void failWith(Error err);
  bool dispatch(bool atEnd);
  bool accept(segmentJob& job);
  bool emitKept(segmentJob& job);
  void goOnSequentially();
  void cancelJobs();
  bool forwardEnd();

  size_t stage_;
  std::shared_ptr<const stageBlueprint> blueprint_;
  segmentPlan plan_;
  frameQueue& in_;
  frameQueue& out_;
  segmentPool& pool_;
  int maxInFlight_;
  const runShared& shared_;
  const debugLogger& logger_;
  stageCounters& counters_;
  std::shared_ptr<segmentSignal> signal_;

  // Under signal_->mu while both threads run; the dispatching thread alone
  // adds to them, and the collecting thread has them alone once it has
  // joined that thread.
  std::deque<heldFrame> held_;
  int64_t received_ = 0;
  int64_t nextSegment_ = 0;
  bool allDispatched_ = false;
  bool inputEnded_ = false;
  pipelineItem endItem_;
  std::deque<std::shared_ptr<segmentJob>> jobs_;  // dispatched and not collected, in order
  std::optional<pipelineItem> failure_;           // met by the dispatching thread
  bool dispatching_ = true;
  bool quit_ = false;                  // the collecting thread needs no more segments
  std::atomic<uint64_t> quitWake_{0};  // wakes the dispatching thread's wait for input
  // The collecting thread's own:
  int64_t lastAccepted_ = -1;
  std::vector<pipelineItem> overlap_;  // the last accepted segment's overlap
};

void segmentStage::hold(pipelineItem&& item) {
  heldFrame h;
  h.start = received_;
  received_ += item.frame.get().NbSamples();
  h.frame = std::move(item.frame);
  h.inputs = item.inputs;
  h.drained = item.drained;
  held_.push_back(std::move(h));
}

// The held input over [from, to), each frame a reference of its own, the
// first cut to start at from as the library's frame queues cut frames;
// absent when a frame cannot be made.
std::optional<std::vector<pipelineItem>> segmentStage::slice(int64_t from, int64_t to) const {
  std::vector<pipelineItem> items;
  for (const heldFrame& h : held_) {
    const int64_t n = h.frame.get().NbSamples();
    if (h.start + n <= from) {
      continue;
    }
    if (h.start >= to) {
      break;
    }
    pipelineItem item;
    item.inputs = h.inputs;
    item.drained = h.drained;
    item.frame.reset(ffmpeg::AVFrameAlloc());
    if (!item.frame) {
      return std::nullopt;
    }
    const ffmpeg::AVFrame src = h.frame.get();
    const ffmpeg::AVFrame dst = item.frame.get();
    if (h.start >= from) {
      if (!ffmpeg::AVFrameRef(dst, src)) {
        return std::nullopt;
      }
    } else {
      const int64_t skip = from - h.start;
      const auto format = static_cast<ffmpeg::AVSampleFormat>(src.Format());
      dst.SetFormat(src.Format());
      dst.SetNbSamples(n - skip);
      if (!ffmpeg::AVChannelLayoutCopy(dst.ChLayout(), src.ChLayout()) || !ffmpeg::AVFrameCopyProps(dst, src) ||
          !ffmpeg::AVFrameGetBuffer(dst, 0)) {
        return std::nullopt;
      }
      ffmpeg::AVSamplesCopy(dst.ExtendedData(), src.ExtendedData(), 0, skip, n - skip, src.ChLayout().NbChannels(),
                            format);
      const ffmpeg::AVRational samples = ffmpeg::AVMakeQ(1, blueprint_->input.sampleRate);
      const ffmpeg::AVRational tb = ffmpeg::AVMakeQ(blueprint_->input.timeBaseNum, blueprint_->input.timeBaseDen);
      dst.SetDuration(ffmpeg::AVRescaleQ(n - skip, samples, tb));
      if (src.Pts() != kNoPts) {
        // As the one-graph run's frame queue advances it, chunk by chunk.
        int64_t pts = src.Pts();
        const int64_t chunk = plan_.grid.cutChunk;
        for (int64_t at = h.start; at < from;) {
          const int64_t next = chunk > 0 ? std::min(from, (at / chunk + 1) * chunk) : from;
          pts += ffmpeg::AVRescaleQ(next - at, samples, tb);
          at = next;
        }
        dst.SetPts(pts);
        if (src.Duration() > 0) {
          // Ending where the whole frame ends, so that the end of stream
          // after it has the same time stamp.
          dst.SetDuration(src.Pts() + src.Duration() - pts);
        }
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

void segmentStage::failWith(Error err) {
  cancelJobs();
  pipelineItem failure;
  failure.what = pipelineItem::kind::failure;
  failure.err = std::move(err);
  out_.push(std::move(failure), shared_.stop);
  in_.close();
}

// Submits every segment whose input has come (all that are left, at the
// end), under signal_->mu. False when a segment's input cannot be made: the
// failure is left for the collecting thread.
bool segmentStage::dispatch(bool atEnd) {
  while (!allDispatched_) {
    if (!atEnd && static_cast<int>(jobs_.size()) >= maxInFlight_) {
      return true;
    }
    const int64_t m = nextSegment_;
    const int64_t needed = inputNeededBy(m);
    bool last = false;
    if (received_ < needed) {
      if (!atEnd) {
        return true;
      }
      last = true;  // the rest of the stream, however short, with the real end
    }
    auto job = std::make_shared<segmentJob>();
    job->index = m;
    job->inputStart = inputStartOf(m);
    job->keepStart = keepStartOf(m);
    job->keepEnd = last ? kOpenEnd : keepStartOf(m + 1);
    job->checkEnd = last ? kOpenEnd : keepStartOf(m + 1) + plan_.checkSamples;
    job->last = last;
    job->flush = endItem_.flush;
    job->endInputs = endItem_.flushInputs;
    job->endDrained = endItem_.drained;
    std::optional<std::vector<pipelineItem>> input = slice(job->inputStart, last ? kOpenEnd : needed);
    if (!input) {
      pipelineItem failure;
      failure.what = pipelineItem::kind::failure;
      failure.err = Error::New("failed to allocate segment frame");
      failure_ = std::move(failure);
      return false;
    }
    job->input = std::move(*input);
    pool_.submit([job, blueprint = blueprint_, grid = plan_.grid, signal = signal_, stop = shared_.stop] {
      const auto t0 = std::chrono::steady_clock::now();
      runSegment(*job, *blueprint, grid, stop);
      job->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      {
        const std::lock_guard lock(signal->mu);
        job->done = true;
      }
      signal->cv.notify_all();
    });
    jobs_.push_back(std::move(job));
    ++counters_.segments;
    ++nextSegment_;
    allDispatched_ = last;
  }
  return true;
}

// The dispatching thread: reads the input while the window of segments out
// has room, holds it and submits the segments it completes; ends at the end
// of the input, a failure, a stop, or when the collecting thread quits.
void segmentStage::dispatchLoop() {
  for (;;) {
    {
      std::unique_lock lock(signal_->mu);
      signal_->cv.wait(lock, shared_.stop, [this] { return quit_ || static_cast<int>(jobs_.size()) < maxInFlight_; });
      if (quit_ || shared_.stop.stop_requested()) {
        break;
      }
    }
    std::optional<pipelineItem> item = in_.pop(shared_.stop, &quitWake_, 0);
    if (!item) {
      break;  // stopped, or the collecting thread quit
    }
    const std::lock_guard lock(signal_->mu);
    bool more = true;
    switch (item->what) {
      case pipelineItem::kind::frame:
        hold(std::move(*item));
        more = dispatch(false);
        break;
      case pipelineItem::kind::end:
        inputEnded_ = true;
        endItem_.inputs = item->inputs;
        endItem_.flushInputs = item->flushInputs;
        endItem_.drained = item->drained;
        endItem_.flush = item->flush;
        dispatch(true);
        more = false;
        break;
      case pipelineItem::kind::failure:
        failure_ = std::move(*item);
        more = false;
        break;
    }
    if (!more) {
      break;
    }
  }
  endDispatching();
}

void segmentStage::endDispatching() {
  {
    const std::lock_guard lock(signal_->mu);
    dispatching_ = false;
  }
  signal_->cv.notify_all();
}

bool segmentStage::accept(segmentJob& job) {
  if (job.err) {
    logger_.Logf("pipeline: {}: segment {} failed ({}); going on sequentially", blueprint_->chain, job.index, job.err);
    return false;
  }
  if (job.index > 0) {
    bool same = job.kept.size() >= overlap_.size();
    for (size_t k = 0; same && k < overlap_.size(); ++k) {
      same = sameFrame(overlap_[k], job.kept[k]);
    }
    if (!same) {
      logger_.Logf("pipeline: {}: segment {} differs from its overlap with segment {}; going on sequentially",
                   blueprint_->chain, job.index, job.index - 1);
      return false;
    }
  }
  overlap_ = std::move(job.check);
  lastAccepted_ = job.index;
  // Keep the input from the accepted segment's start: going on sequentially
  // repeats that segment's run.
  const int64_t keepFrom = inputStartOf(lastAccepted_);
  std::vector<ffmpeg::OwnedFrame> released;  // freed outside the lock
  {
    const std::lock_guard lock(signal_->mu);
    while (!held_.empty() && held_.front().start + held_.front().frame.get().NbSamples() <= keepFrom) {
      released.push_back(std::move(held_.front().frame));
      held_.pop_front();
    }
  }
  return true;
}

bool segmentStage::emitKept(segmentJob& job) {
  for (pipelineItem& item : job.kept) {
    if (!out_.push(std::move(item), shared_.stop)) {
      return false;
    }
  }
  job.kept.clear();
  return true;
}

bool segmentStage::forwardEnd() {
  pipelineItem end;
  end.what = pipelineItem::kind::end;
  end.inputs = endItem_.inputs;
  end.flushInputs = endItem_.flushInputs;
  end.drained = endItem_.drained;
  end.flush = endItem_.flush;
  return out_.push(std::move(end), shared_.stop);
}

void segmentStage::cancelJobs() {
  const std::lock_guard lock(signal_->mu);
  for (const std::shared_ptr<segmentJob>& job : jobs_) {
    job->cancelled.store(true);
  }
  jobs_.clear();
}

// Runs the rest of the stream through one graph, from the start of the last
// segment that matched (or the stream's start), handing on what follows that
// segment's kept part. The dispatching thread has ended.
void segmentStage::goOnSequentially() {
  ++counters_.fallbacks;
  cancelJobs();
  if (failure_) {
    out_.push(std::move(*failure_), shared_.stop);
    in_.close();
    return;
  }
  const int64_t from = lastAccepted_ >= 0 ? inputStartOf(lastAccepted_) : 0;
  const int64_t emitFrom = lastAccepted_ >= 0 ? keepStartOf(lastAccepted_ + 1) : 0;
  const std::expected<FilterGraphSetup, Error> g =
      buildStageGraph(blueprint_->input, blueprint_->chain, &blueprint_->output);
  std::optional<std::vector<pipelineItem>> sliced = slice(from, kOpenEnd);
  if (!g || !sliced) {
    failWith(!g ? g.error() : Error::New("failed to allocate segment frame"));
    return;
  }
  std::vector<pipelineItem> again = std::move(*sliced);
  graphPump pump(stage_, g->source, g->sink, out_, shared_, from, emitFrom);
  const busyTally tally{pump, counters_};
  held_.clear();
  for (pipelineItem& item : again) {
    if (pump.pushFrame(std::move(item)) != graphPump::step::go) {
      in_.close();
      return;
    }
  }
  again = std::vector<pipelineItem>();
  if (inputEnded_) {
    pump.finish(endItem_);
    return;
  }
  pumpQueue(pump, in_, out_, shared_);
}

// The collecting thread: takes each segment in order once it is done,
// checks it and hands its kept part on. A failure the dispatching thread
// met is handed on at once.
segmentStage::collected segmentStage::collectLoop() {
  for (;;) {
    std::shared_ptr<segmentJob> job;
    {
      std::unique_lock lock(signal_->mu);
      signal_->cv.wait(lock, shared_.stop, [this] {
        return failure_.has_value() || (!jobs_.empty() && jobs_.front()->done) || (!dispatching_ && jobs_.empty());
      });
      if (shared_.stop.stop_requested()) {
        return collected::stopped;
      }
      if (failure_) {
        pipelineItem failure = std::move(*failure_);
        failure_.reset();
        lock.unlock();
        cancelJobs();
        out_.push(std::move(failure), shared_.stop);
        in_.close();
        return collected::stopped;
      }
      if (jobs_.empty()) {
        return collected::stopped;  // the dispatching thread stopped without a last segment
      }
      job = jobs_.front();
      jobs_.pop_front();
    }
    signal_->cv.notify_all();  // room in the window
    counters_.busySeconds += job->seconds;
    if (!accept(*job)) {
      return collected::fallBack;
    }
    if (!emitKept(*job)) {
      in_.close();
      return collected::stopped;
    }
    if (job->last) {
      forwardEnd();
      return collected::finished;
    }
  }
}

void segmentStage::run() {
  std::thread dispatcher([this] { dispatchLoop(); });
  const collected how = collectLoop();
  {
    const std::lock_guard lock(signal_->mu);
    quit_ = true;
  }
  quitWake_.fetch_add(1);
  in_.notify();
  signal_->cv.notify_all();
  dispatcher.join();
  if (how == collected::fallBack) {
    goOnSequentially();
  }
}

}  // namespace

void runSegmentStage(size_t stage, const std::shared_ptr<const stageBlueprint>& blueprint, const segmentPlan& plan,
                     frameQueue& in, frameQueue& out, segmentPool& pool, int maxInFlight, const runShared& shared,
                     const debugLogger& logger, stageCounters& counters) {
  segmentStage s(stage, blueprint, plan, in, out, pool, maxInFlight, shared, logger, counters);
  s.run();
}

}  // namespace murmel::processor
