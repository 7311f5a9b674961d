/*
 * Runs an audio filter chain as a row of stages on their own threads, or as one graph when it
 * cannot or need not be split. buildPassPipeline leases cores, describePass cuts the chain, and
 * build() keeps the cut only if the stage graphs negotiate the same links as the whole chain.
 * run() then starts a decoder thread and a thread per stage, joined by queues, while the calling
 * thread consumes the result and calls the handlers. Queued items carry the count of decoded
 * frames read so far, which keeps handler calls in one-graph order. A pipeline runs once.
 */
#include "processor/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/cancel.h"
#include "ffmpeg/frames.h"
#include "processor/pipeline_internal.h"

namespace murmel::processor {

namespace {

using clock = std::chrono::steady_clock;

double since(clock::time_point t0) { return std::chrono::duration<double>(clock::now() - t0).count(); }

}  // namespace

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;

// ---------------------------------------------------------------------------
// Pass description

std::string passDescription::chain() const {
  // build() hands this text to the one-graph build and split() matches its filters against the
  // stages by position, so the stages must be joined in their order with nothing added but the
  // commas.
  std::string text;
  for (const pipelineStage& s : stages) {
    if (!text.empty()) {
      text.push_back(',');
    }
    text += s.chain;
  }
  return text;
}

namespace {

// Local filters heavy enough to be worth segments: those a stage names.
bool isSegmentFilter(std::string_view name) { return runsOnSegments(name); }

// Filters heavy enough to deserve a thread of their own.
bool isOwnStage(std::string_view name) {
  return name == "afftdn" || name == "astats" || name == "aspectralstats" || name == "ebur128" || name == "loudnorm";
}

}  // namespace

// Cuts the chain at every heavy filter and leaves runs of light ones together. With a, b and c
// light, "a,b,loudnorm,c" becomes the stages "a,b", "loudnorm" and "c". With one worker, or a
// chain splitChain cannot take apart, the whole text stays one stage, which build() runs as a
// single graph.
passDescription describePass(std::string_view chain, int workers) {
  passDescription d;
  d.workers = std::max(1, workers);
  const std::optional<std::vector<std::string>> filters = splitChain(chain);
  if (d.workers <= 1 || !filters) {
    d.stages.push_back({std::string(chain), false});
    return d;
  }
  std::string plain;
  auto closePlain = [&] {
    if (!plain.empty()) {
      d.stages.push_back({std::move(plain), false});
      // A moved-from string holds an unspecified value; clearing it makes the emptiness tests here
      // and in the loop reliable.
      plain.clear();
    }
  };
  for (const std::string& f : *filters) {
    const std::string name = filterName(f);
    if (isSegmentFilter(name) || isOwnStage(name)) {
      // The light filters gathered so far come before this one in the chain, so they must become a
      // stage first.
      closePlain();
      d.stages.push_back({f, isSegmentFilter(name)});
      continue;
    }
    if (!plain.empty()) {
      plain.push_back(',');
    }
    plain += f;
  }
  closePlain();
  return d;
}

// ---------------------------------------------------------------------------
// Worker budget

workerBudget::workerBudget(int cores) : cores_(std::max(1, cores)), free_(cores_) {}

// Built on first use and shared by every pass in the process; the core count is read once, so a
// later change of the CPU affinity goes unnoticed.
workerBudget& workerBudget::shared() {
  static workerBudget budget(usableCores());
  return budget;
}

int workerBudget::usableCores() {
  // As the worker pool counts them: a process confined to some cores lends
  // only those.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    // An empty set falls through to the hardware count, as a failed call does. That count may be 0
    // when unknown, hence the floor of 1 below.
    if (const int n = CPU_COUNT(&set); n > 0) {
      return n;
    }
  }
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// Never waits and never refuses: at worst it lends no extra core and the pass runs on its own
// thread. With 8 cores, 3 claims and 8 wanted, a share is 3, so the first two passes borrow 2 each
// and leave 2 free; the third pays 1 for its own thread and borrows the last one. free_ may drop
// below zero when more passes run than there are cores; the clamp then lends 0.
workerBudget::lease workerBudget::take(int wanted) {
  const std::lock_guard lock(mu_);
  // The pass's own thread runs whether or not a core is free.
  free_ -= 1;
  int most = wanted - 1;
  if (claims_ > 0) {
    // A file's share, rounded up: the cores a share leaves over go to
    // whichever pass comes first.
    most = std::min(most, (cores_ + claims_ - 1) / claims_ - 1);
  }
  const int borrowed = std::clamp(std::min(most, free_), 0, std::max(0, wanted - 1));
  free_ -= borrowed;
  return lease(this, borrowed);
}

// A claim reserves nothing. It only narrows what later take() calls may borrow, and leases already
// out keep their size.
workerBudget::claim workerBudget::claimShare() {
  const std::lock_guard lock(mu_);
  ++claims_;
  return claim(this);
}

workerBudget::claim::~claim() {
  if (budget_ != nullptr) {
    const std::lock_guard lock(budget_->mu_);
    --budget_->claims_;
  }
}

// Takes mu_ itself, so it must not be called with the lock held. Callers count the pass's own
// thread too, as take() charged it apart from the borrowed cores.
void workerBudget::give(int cores) {
  const std::lock_guard lock(mu_);
  free_ += cores;
}

// The source is left without a budget, so its destructor gives nothing back and the cores are
// returned once.
workerBudget::lease::lease(lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), borrowed_(std::exchange(other.borrowed_, 0)) {}

workerBudget::lease& workerBudget::lease::operator=(lease&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) {
      // The lease being replaced goes back before the new one is taken over. The self-assignment
      // test above keeps a lease from returning cores it still holds.
      budget_->give(1 + borrowed_);
    }
    budget_ = std::exchange(other.budget_, nullptr);
    borrowed_ = std::exchange(other.borrowed_, 0);
  }
  return *this;
}

workerBudget::lease::~lease() {
  if (budget_ != nullptr) {
    budget_->give(1 + borrowed_);
  }
}

// ---------------------------------------------------------------------------
// Sequential stages

graphPump::graphPump(size_t stage, ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink, frameQueue& out,
                     const runShared& shared, int64_t outputStart, int64_t emitFrom)
    : stage_(stage),
      source_(source),
      sink_(sink),
      out_(out),
      shared_(shared),
      position_(outputStart),
      emitFrom_(emitFrom) {}

// False means the run was stopped or the next stage takes no more; either way the caller ends its
// stage.
bool graphPump::emit(pipelineItem&& item) { return out_.push(std::move(item), shared_.stop); }

// The failure travels down the queues behind the frames already sent, so those still reach the
// consumer before it sees the error. The result of emit() does not matter, since the stage ends
// regardless.
graphPump::step graphPump::fail(Error err) {
  pipelineItem failure;
  failure.what = pipelineItem::kind::failure;
  failure.err = std::move(err);
  emit(std::move(failure));
  return step::stopped;
}

// Pulls frames until the sink wants more input, the graph ends or the run stops. The counts of the
// item that caused the drain are stamped on each frame, so that consume() knows how many decoded
// frames to hand out first and whether the frame belongs to the final flush.
graphPump::drainEnd graphPump::drain(int64_t inputs, bool drained) {
  for (;;) {
    if (shared_.stop.stop_requested()) {
      return drainEnd::stopped;
    }
    ffmpeg::OwnedFrame frame(ffmpeg::AVFrameAlloc());
    if (!frame) {
      fail(Error::New("failed to allocate filtered frame"));
      return drainEnd::stopped;
    }
    const clock::time_point t0 = clock::now();
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink_, frame.get());
    busy_ += since(t0);
    if (!got) {
      if (ffmpeg::Is(got.error(), AVErrorEOF)) {
        return drainEnd::graphEnded;
      }
      if (ffmpeg::Is(got.error(), AVErrorEAgain)) {
        return drainEnd::empty;
      }
      // A pull policy that returns no error has tolerated the failure; the stage then goes on as
      // if the sink were empty.
      if (Error err = shared_.pull(got.error())) {
        fail(std::move(err));
        return drainEnd::stopped;
      }
      return drainEnd::empty;
    }
    // position_ follows the graph's output in samples, dropped frames included. With output
    // starting at 0, emitFrom at 4096 and frames of 1024, the first four are dropped and the
    // fifth, starting at 4096, is the first handed on. A frame that straddles the limit cannot be
    // cut here and is an error.
    const int64_t start = position_;
    position_ += frame.get().NbSamples();
    if (position_ <= emitFrom_) {
      continue;  // before the part this pump hands on
    }
    if (start < emitFrom_) {
      fail(Error::New("segment frames are off the grid"));
      return drainEnd::stopped;
    }
    pipelineItem item;
    item.frame = std::move(frame);
    item.inputs = inputs;
    item.drained = drained;
    if (!emit(std::move(item))) {
      return drainEnd::stopped;
    }
  }
}

// The graph ended by itself in the drain after item (a trim reached its
// end): nothing later can enter it. The one-graph pump then reads at least
// one more decoded frame, whose push fails, and stops decoding; the stages
// below flush in the drain the graph ended in.
graphPump::step graphPump::endedBy(const pipelineItem& item) {
  pipelineItem end;
  end.what = pipelineItem::kind::end;
  // If item 5 ended the graph outside the flush, the end carries 6 for the decoded frame read in
  // vain, but flushInputs stays 5. The count may exceed what the decoder delivers, because
  // consume() stops at the last event.
  end.inputs = item.drained ? item.inputs : item.inputs + 1;
  end.flushInputs = item.inputs;
  end.drained = item.drained;
  return emit(std::move(end)) ? step::ended : step::stopped;
}

graphPump::step graphPump::pushFrame(pipelineItem&& item) {
  Error pushErr;
  // A hook can return an error in place of the push; the frame then never enters the graph and the
  // error takes the same path as a real one. pushed_ counts attempts, so skipped frames keep their
  // number.
  if (shared_.hook) {
    pushErr = shared_.hook(stage_, pushed_);
  }
  ++pushed_;
  if (!pushErr) {
    const clock::time_point t0 = clock::now();
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, item.frame.get(), 0); !r) {
      pushErr = r.error();
    }
    busy_ += since(t0);
  }
  if (pushErr) {
    if (ffmpeg::Is(pushErr, AVErrorEOF)) {
      // The graph ended without its sink seeing the end yet: as the
      // one-graph pump, drain once more without signalling the end.
      pipelineItem last;
      // The refused frame does not count as pushed, so the count comes from the last accepted
      // item: after frame 7 went in and frame 8 was refused, the limit is 7 + 1 = 8. Only if none
      // was ever accepted does the refused item supply it.
      last.inputs = accepted_ ? lastInputs_ : item.inputs;
      last.drained = accepted_ ? lastDrained_ : item.drained;
      const int64_t limit = last.drained ? last.inputs : last.inputs + 1;
      if (drain(limit, true) == drainEnd::stopped) {
        return step::stopped;
      }
      pipelineItem end;
      end.what = pipelineItem::kind::end;
      end.inputs = limit;
      end.flushInputs = limit;
      end.drained = true;
      return emit(std::move(end)) ? step::ended : step::stopped;
    }
    if (Error err = shared_.push(pushErr)) {
      return fail(std::move(err));
    }
    return step::go;  // the frame is skipped, the sink not drained
  }
  accepted_ = true;
  lastInputs_ = item.inputs;
  lastDrained_ = item.drained;
  switch (drain(item.inputs, item.drained)) {
    case drainEnd::empty:
      return step::go;
    case drainEnd::graphEnded:
      return endedBy(item);
    case drainEnd::stopped:
      break;
  }
  return step::stopped;
}

// Passes the end on only after the frames the graph still held, so nothing follows an end in the
// queue. When the incoming end asks for no flush, the graph is not signalled and what it holds is
// dropped, here and in the stages below.
graphPump::step graphPump::finish(const pipelineItem& end) {
  pipelineItem forwarded;
  forwarded.what = pipelineItem::kind::end;
  forwarded.inputs = end.inputs;
  forwarded.flushInputs = end.flushInputs;
  forwarded.drained = end.drained;
  forwarded.flush = end.flush;
  if (end.flush) {
    // An empty frame tells the buffer source that its input has ended, which makes the filters
    // release their delayed samples.
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, ffmpeg::AVFrame(), 0); !r) {
      if (Error err = shared_.push(r.error())) {
        return fail(std::move(err));
      }
      // The run ends without a final drain, and nothing below drains either.
      forwarded.flush = false;
      return emit(std::move(forwarded)) ? step::ended : step::stopped;
    }
    if (drain(end.flushInputs, end.drained) == drainEnd::stopped) {
      return step::stopped;
    }
  }
  return emit(std::move(forwarded)) ? step::ended : step::stopped;
}

// Feeds one pump from its queue until an end, a failure or a stop. Closing the input queue when
// leaving early makes the stage above see its push fail instead of waiting for room; that stage
// then closes its own input, and so on up to the decoder. After an end no more items come, so
// there is nothing to close.
void pumpQueue(graphPump& pump, frameQueue& in, frameQueue& out, const runShared& shared) {
  while (std::optional<pipelineItem> item = in.pop(shared.stop)) {
    switch (item->what) {
      case pipelineItem::kind::frame:
        if (pump.pushFrame(std::move(*item)) != graphPump::step::go) {
          in.close();
          return;
        }
        break;
      case pipelineItem::kind::end:
        pump.finish(*item);
        return;
      case pipelineItem::kind::failure:
        out.push(std::move(*item), shared.stop);
        in.close();
        return;
    }
  }
}

void runSequentialStage(size_t stage, FilterGraphSetup& graph, frameQueue& in, frameQueue& out, const runShared& shared,
                        stageCounters& counters) {
  graphPump pump(stage, graph.source, graph.sink, out, shared);
  // Declared after the pump and so destroyed before it, whichever way the loop ends.
  const busyTally tally{pump, counters};
  pumpQueue(pump, in, out, shared);
}

// ---------------------------------------------------------------------------
// Decoder and consumer

namespace {

// The decoded frame as the input-frame handler gets it: a copy of its own
// (the graph takes over the decoded data), or its properties alone.
ffmpeg::OwnedFrame handlerCopy(ffmpeg::AVFrame decoded, bool samples) {
  if (samples) {
    ffmpeg::OwnedFrame copy(ffmpeg::AVFrameClone(decoded));
    // A clone only shares the decoder's buffers; making it writable gives the copy samples of its
    // own if they are shared.
    if (!copy || !ffmpeg::AVFrameMakeWritable(copy.get())) {
      return ffmpeg::OwnedFrame();
    }
    return copy;
  }
  ffmpeg::OwnedFrame copy(ffmpeg::AVFrameAlloc());
  // Copying the properties leaves out the channel layout, format and sample count, which are
  // therefore set one by one. The frame ends up with no sample data, so a handler may read only
  // its description.
  if (!copy || !ffmpeg::AVFrameCopyProps(copy.get(), decoded) ||
      !ffmpeg::AVChannelLayoutCopy(copy.get().ChLayout(), decoded.ChLayout())) {
    return ffmpeg::OwnedFrame();
  }
  copy.get().SetFormat(decoded.Format());
  copy.get().SetNbSamples(decoded.NbSamples());
  return copy;
}

void queueFailure(frameQueue& out, Error err, const std::stop_token& stop) {
  pipelineItem failure;
  failure.what = pipelineItem::kind::failure;
  failure.err = std::move(err);
  out.push(std::move(failure), stop);
}

// Reads the whole input on the decoder thread and feeds the first stage. Copies for the input
// handler go through the events queue, which is filled before the matching frame is sent, so the
// consumer finds the events that a frame's count promises.
void decode(audio::Reader& reader, frameQueue& out, inputEventQueue* events, const std::stop_token& stop,
            const ErrorPolicy& readPolicy, bool inputSamples, const streamPadding& padding) {
  struct finishEvents {
    inputEventQueue* events;
    // Runs on every return, failures included. Without it the consumer could wait for a decoded
    // frame that will never come.
    ~finishEvents() {
      if (events != nullptr) {
        events->finish();
      }
    }
  } finish{events};
  const ffmpeg::AVRational timeBase = reader.DecoderContext().PktTimebase();
  // Queues a frame in the one-graph pump's order: inputs decoded frames
  // read so far. False when the run cannot go on.
  auto send = [&](ffmpeg::OwnedFrame frame, int64_t inputs) {
    pipelineItem item;
    item.frame = std::move(frame);
    item.inputs = inputs;
    return out.push(std::move(item), stop);  // false: stopped, or the first stage takes no more
  };
  auto sendPadding = [&](ffmpeg::AVFrame edge, int64_t samples, bool before, int64_t inputs) {
    ffmpeg::OwnedFrame pad = mirroredPadding(edge, samples, before, timeBase);
    if (!pad) {
      queueFailure(out, Error::New("failed to allocate padding frame"), stop);
      return false;
    }
    return send(std::move(pad), inputs);
  };
  // A reference to the last decoded frame, for the tail.
  const ffmpeg::OwnedFrame last(padding.tail > 0 ? ffmpeg::AVFrameAlloc() : ffmpeg::AVFrame());
  if (padding.tail > 0 && !last) {
    queueFailure(out, Error::New("failed to allocate padding frame"), stop);
    return;
  }
  bool haveLast = false;
  int64_t n = 0;
  for (;;) {
    if (stop.stop_requested()) {
      return;
    }
    auto read = reader.ReadFrame();
    if (!read) {
      // A read policy that returns no error turns the failure into the end of the input: the tail
      // padding and the end item below still go out.
      if (Error err = readPolicy(read.error())) {
        queueFailure(out, std::move(err), stop);
        return;
      }
      break;
    }
    const ffmpeg::AVFrame frame = *read;
    if (!frame) {
      break;
    }
    if (events != nullptr) {
      ffmpeg::OwnedFrame copy = handlerCopy(frame, inputSamples);
      if (!copy) {
        queueFailure(out, Error::New("failed to allocate input frame"), stop);
        return;
      }
      events->push(std::move(copy));
    }
    // The padding goes ahead of the first frame but is made from it, so one decoded frame has been
    // read by then and it counts as input 1.
    if (n == 0 && padding.leadIn > 0 && !sendPadding(frame, padding.leadIn, true, 1)) {
      return;
    }
    if (last) {
      // The reference must be taken before the move below, which empties the reader's frame. The
      // previous one is released first, so only one old frame is kept alive.
      ffmpeg::AVFrameUnref(last.get());
      if (!ffmpeg::AVFrameRef(last.get(), frame)) {
        queueFailure(out, Error::New("failed to allocate padding frame"), stop);
        return;
      }
      haveLast = true;
    }
    ffmpeg::OwnedFrame moved(ffmpeg::AVFrameAlloc());
    if (!moved) {
      queueFailure(out, Error::New("failed to allocate input frame"), stop);
      return;
    }
    ffmpeg::AVFrameMoveRef(moved.get(), frame);
    if (!send(std::move(moved), n + 1)) {
      return;
    }
    ++n;
  }
  // An input without frames has nothing to mirror and gets no tail. The tail repeats the count n,
  // as no further frame was read for it.
  if (haveLast && !sendPadding(last.get(), padding.tail, false, n)) {
    return;
  }
  pipelineItem end;
  end.what = pipelineItem::kind::end;
  end.inputs = n;
  end.flushInputs = n;
  end.drained = true;
  out.push(std::move(end), stop);
}

// Takes finished frames off the last queue on the calling thread, so both handlers run there and
// never at the same time. Input frames are delivered up to the item's count before the filtered
// frame is, as if one loop had read and filtered them in turn.
Error consume(frameQueue& in, inputEventQueue* events, const std::stop_token& stop, const std::stop_token& token,
              const FilteredFrameHandler& onFiltered, const InputFrameHandler& onInput) {
  // The stop token also fires for reasons other than the caller's; only a request on the caller's
  // own token gives the cancellation error.
  auto stopped = [&token] {
    Error err = TokenErr(token);
    return err ? err : Error::New("pipeline stopped");
  };
  int64_t delivered = 0;
  // Hands the input-frame handler every decoded frame the one-graph pump
  // had read by then.
  auto deliver = [&](int64_t upTo) {
    while (events != nullptr && delivered < upTo) {
      std::optional<ffmpeg::OwnedFrame> frame = events->pop(stop);
      if (!frame) {
        // No frame without a stop means the decoder has finished. That is no failure, since an
        // item's count may be one above the frames that exist.
        return !stop.stop_requested();
      }
      onInput(frame->get());
      ++delivered;
    }
    return true;
  };
  // What the one-graph pump hands the filtered-frame handler as the decoded
  // frame: the reader's frame after its data went into the graph.
  const ffmpeg::OwnedFrame pushed(ffmpeg::AVFrameAlloc());
  if (!pushed) {
    return Error::New("failed to allocate filtered frame");
  }
  for (;;) {
    std::optional<pipelineItem> item = in.pop(stop);
    if (!item) {
      return stopped();
    }
    switch (item->what) {
      case pipelineItem::kind::frame:
        if (!deliver(item->inputs)) {
          return stopped();
        }
        if (onFiltered) {
          // Frames from the final flush belong to no decoded frame, so the handler gets a null one
          // with them.
          if (Error err = onFiltered(item->drained ? ffmpeg::AVFrame() : pushed.get(), item->frame.get())) {
            return err;
          }
        }
        break;
      case pipelineItem::kind::end:
        if (!deliver(item->inputs)) {
          return stopped();
        }
        return Error();
      case pipelineItem::kind::failure:
        return item->err;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The pipeline

struct passPipeline::impl {
  struct stage {
    // The sequential graph; for a segment stage its own build, whose sink
    // and filters answer for the stage.
    FilterGraphSetup graph;
    // Handed to the segment stage so that it can build further graphs equal to the one kept above.
    std::shared_ptr<const stageBlueprint> blueprint;
    std::optional<segmentPlan> segments;
  };

  // Decides which members count: one and runner when set, stages when not.
  bool single = false;
  FilterGraphSetup one;
  oneGraphRunner runner;  // adopted graphs: the pump that runs them
  std::vector<stage> stages;
  passDescription description;
  debugLogger logger;
  bool ran = false;

  bool split(ffmpeg::AVCodecContext decoder, const FilterGraphSetup& reference, std::vector<stageReport>* reports,
             std::string* why);
};

namespace {

// Segments dispatched and not yet handed on, per segment stage. Each holds
// its input and output (a few MB); since the stage hands segments on while
// it dispatches more, half the workers' count keeps them ahead of the stages
// after them, which bound the pass.
int segmentWindow(int workers) { return std::max(2, (workers + 1) / 2); }

segmentPlan planSegments(const segmentGrid& grid, const segmentSettings& settings) {
  const auto rate = static_cast<double>(grid.sampleRate);
  const int64_t hop = grid.frameHop;
  segmentPlan plan;
  plan.grid = grid;
  plan.segmentSamples =
      std::max<int64_t>(1, std::llround(settings.segmentSeconds * rate / static_cast<double>(hop))) * hop;
  plan.prerollSamples = static_cast<int64_t>(std::ceil(settings.prerollSeconds.value_or(grid.settleSeconds) * rate));
  plan.checkSamples =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(settings.checkSeconds * rate / static_cast<double>(hop)))) *
      hop;
  return plan;
}

}  // namespace

// Builds each stage alone and compares it, filter by filter, with its part of the whole graph. Any
// difference returns false with the reason in why; stages and reports may be half filled by then,
// and build() replaces both.
bool passPipeline::impl::split(ffmpeg::AVCodecContext decoder, const FilterGraphSetup& reference,
                               std::vector<stageReport>* reports, std::string* why) {
  const std::vector<parsedFilterLinks> whole = parsedFilters(reference.graph.get());
  size_t offset = 0;
  graphInput input = decoder;
  for (size_t i = 0; i < description.stages.size(); ++i) {
    const pipelineStage& s = description.stages[i];
    const std::optional<std::vector<std::string>> texts = splitChain(s.chain);
    if (!texts || offset + texts->size() > whole.size()) {
      *why = fmt::format("stage {} is not a part of the chain", i);
      return false;
    }
    const size_t n = texts->size();
    // Offset is where the stage begins among the filters of the whole graph. For stages of 2, 1
    // and 1 filters it is 0, 2 and 3, and the last filter of the first stage is number 1.
    const parsedFilterLinks& last = whole[offset + n - 1];
    if (last.outputs.size() != 1) {
      *why = fmt::format("stage {} does not end in one output", i);
      return false;
    }
    // Built alone, a stage does not see what the filters after it accept and could settle on
    // another format. Its output is therefore fixed to what the whole graph negotiated at this
    // link.
    const streamParams pin = last.outputs[0];
    std::expected<FilterGraphSetup, Error> built = buildStageGraph(input, s.chain, &pin);
    if (!built) {
      *why = fmt::format("stage {}: {}", i, built.error());
      return false;
    }
    const std::vector<parsedFilterLinks> mine = parsedFilters(built->graph.get());
    if (mine.size() != n) {
      *why = fmt::format("stage {} made {} filters, not {}", i, mine.size(), n);
      return false;
    }
    for (size_t j = 0; j < n; ++j) {
      const parsedFilterLinks& ref = whole[offset + j];
      if (mine[j].filter != ref.filter || mine[j].inputs != ref.inputs || mine[j].outputs != ref.outputs) {
        *why = fmt::format("stage {}: {} negotiates {} -> {} where the one graph has {} -> {}", i, ref.filter,
                           mine[j].inputs.empty() ? "" : describe(mine[j].inputs[0]),
                           mine[j].outputs.empty() ? "" : describe(mine[j].outputs[0]),
                           ref.inputs.empty() ? "" : describe(ref.inputs[0]),
                           ref.outputs.empty() ? "" : describe(ref.outputs[0]));
        return false;
      }
    }
    const streamParams delivered = linkParams(built->sink.Inputs().Get(0));
    if (delivered != pin) {
      *why = fmt::format("stage {} delivers {}, not {}", i, describe(delivered), describe(pin));
      return false;
    }
    stage st;
    st.blueprint = std::make_shared<const stageBlueprint>(
        stageBlueprint{s.chain, linkParams(built->source.Outputs().Get(0)), delivered});
    stageReport report;
    report.chain = s.chain;
    if (s.segmentParallel) {
      const std::expected<segmentGrid, std::string> grid = segmentGridOf(built->graph.get());
      // A stage without a usable grid is not a reason to give up the split: it runs as a
      // sequential stage and its report says why.
      if (grid) {
        const segmentPlan plan = planSegments(*grid, description.segments);
        st.segments = plan;
        report.mode = stageMode::segmentParallel;
        report.sampleRate = plan.grid.sampleRate;
        report.grid = plan.grid.grid;
        report.frameHop = plan.grid.frameHop;
        report.segmentSamples = plan.segmentSamples;
        report.prerollSamples = plan.prerollSamples;
        report.checkSamples = plan.checkSamples;
      } else {
        report.why = grid.error();
        logger.Logf("pipeline: {} runs sequentially: {}", s.chain, grid.error());
      }
    }
    st.graph = std::move(*built);
    stages.push_back(std::move(st));
    reports->push_back(std::move(report));
    // The next stage must be built for exactly what this one delivers, not for the decoder's
    // format.
    input = delivered;
    offset += n;
  }
  // Every stage can match and still leave filters at the end of the chain uncovered, so the total
  // is compared too.
  if (offset != whole.size()) {
    *why = "the stages leave filters of the chain out";
    return false;
  }
  return true;
}

passPipeline::passPipeline() : impl_(std::make_unique<impl>()) {}

passPipeline::~passPipeline() = default;

std::expected<std::unique_ptr<passPipeline>, Error> passPipeline::build(const passDescription& description,
                                                                        ffmpeg::AVCodecContext decoder,
                                                                        const debugLogger& logger) {
  std::unique_ptr<passPipeline> p(new passPipeline());
  impl& m = *p->impl_;
  m.description = description;
  m.logger = logger;
  const std::string chain = description.chain();
  const bool anySegments = std::any_of(description.stages.begin(), description.stages.end(),
                                       [](const pipelineStage& s) { return s.segmentParallel; });
  // Drops whatever a failed split left behind and gives the pass a single report. It moves p out,
  // so it may be called only once, as the return value.
  auto asOneGraph = [&p, &chain](FilterGraphSetup g) {
    p->impl_->single = true;
    p->impl_->one = std::move(g);
    p->impl_->stages.clear();
    stageReport report;
    report.chain = chain;
    p->reports_.assign(1, report);
    return std::move(p);
  };
  if (description.workers <= 1 || description.stages.empty() || (description.stages.size() == 1 && !anySegments)) {
    // Nothing to split: the pass is the one graph setupFilterGraph builds.
    std::expected<FilterGraphSetup, Error> one = setupFilterGraph(decoder, chain);
    if (!one) {
      return std::unexpected(one.error());
    }
    return asOneGraph(std::move(*one));
  }
  // The one-graph build: its errors are the pass's, and its negotiated links
  // are what every stage must reproduce.
  std::expected<FilterGraphSetup, Error> reference = buildStageGraph(decoder, chain, nullptr);
  if (!reference) {
    return std::unexpected(reference.error());
  }
  std::string why;
  if (!m.split(decoder, *reference, &p->reports_, &why)) {
    logger.Logf("pipeline: running the pass as one graph: {}", why);
    // The reference graph was only compared with so far and has seen no audio, so it can run the
    // pass itself without a second build.
    return asOneGraph(std::move(*reference));
  }
  return p;
}

// Wraps a graph built elsewhere. An empty runner means runFilterGraph; the report keeps its
// defaults, since no chain text is known here.
std::unique_ptr<passPipeline> passPipeline::adopt(FilterGraphSetup graph, oneGraphRunner runner) {
  std::unique_ptr<passPipeline> p(new passPipeline());
  p->impl_->single = true;
  p->impl_->one = std::move(graph);
  p->impl_->runner = std::move(runner);
  p->reports_.assign(1, stageReport());
  return p;
}

// For a split pass this is the sink of the last stage, where the filtered audio leaves the chain.
// After freeGraphs() it is a null handle.
ffmpeg::AVFilterContext passPipeline::sink() const {
  if (impl_->single) {
    return impl_->one.sink;
  }
  return impl_->stages.empty() ? ffmpeg::AVFilterContext() : impl_->stages.back().graph.sink;
}

// Searches the stages in chain order and returns the first graph holding a filter of that name, or
// a null handle. Filters of one chain may sit in different graphs, so look each one up by its own
// name.
ffmpeg::AVFilterGraph passPipeline::graphWith(std::string_view filter) const {
  auto holds = [filter](ffmpeg::AVFilterGraph g) {
    const auto filters = g.Filters();
    for (uint64_t i = 0; i < g.NbFilters(); ++i) {
      if (filters.Get(i).Filter().Name().String() == filter) {
        return true;
      }
    }
    return false;
  };
  if (impl_->single) {
    return holds(impl_->one.graph.get()) ? impl_->one.graph.get() : ffmpeg::AVFilterGraph();
  }
  for (const impl::stage& s : impl_->stages) {
    if (holds(s.graph.graph.get())) {
      return s.graph.graph.get();
    }
  }
  return ffmpeg::AVFilterGraph();
}

bool passPipeline::singleGraph() const { return impl_->single; }

// Handles obtained from sink() or graphWith() point into these graphs and must not be used after
// this call. The reports stay readable.
void passPipeline::freeGraphs() {
  impl_->one = FilterGraphSetup();
  impl_->stages.clear();
}

Error passPipeline::run(const std::stop_token& token, audio::Reader& reader, const pumpHandlers& handlers) {
  impl& m = *impl_;
  if (m.ran) {
    return Error::New("the pass pipeline has run already");
  }
  // Set before the check for freed graphs, so even a run that fails there uses up the only
  // attempt.
  m.ran = true;
  if (m.single ? !m.one.graph : m.stages.empty()) {
    return Error::New("the pass pipeline's graphs were freed");
  }
  if (m.single) {
    const oneGraphRunner& pump = m.runner ? m.runner : oneGraphRunner(runFilterGraph);
    return pump(token, reader, m.one.source, m.one.sink, handlers);
  }
  pumpHandlers h = withDefaultPolicies(handlers);
  // Stages and decoder call the policies from their own threads. One mutex for all three lets a
  // handler keep plain state without locking; it lives in this function, which joins the threads
  // before it returns.
  std::mutex policyMu;
  auto serialised = [&policyMu](ErrorPolicy policy) -> ErrorPolicy {
    return [&policyMu, policy = std::move(policy)](const Error& err) {
      const std::lock_guard lock(policyMu);
      return policy(err);
    };
  };
  const ErrorPolicy read = serialised(std::move(h.read));

  // A source of its own lets the run stop its threads after an error or a normal end as well,
  // without touching the caller's token; the callback passes the caller's request on.
  std::stop_source stopSource;
  const std::stop_callback cancel(token, [&stopSource] { stopSource.request_stop(); });
  const runShared shared{stopSource.get_token(), serialised(std::move(h.push)), serialised(std::move(h.pull)),
                         pushHook_};

  const size_t n = m.stages.size();
  std::vector<std::unique_ptr<frameQueue>> queues;
  // Queue i feeds stage i and the last one feeds the consumer. Three stages thus need four queues
  // and four threads, the decoder's included.
  for (size_t i = 0; i <= n; ++i) {
    queues.push_back(std::make_unique<frameQueue>(m.description.queueFrames));
  }
  const std::unique_ptr<inputEventQueue> events = h.onInput ? std::make_unique<inputEventQueue>() : nullptr;
  std::vector<stageCounters> counters(n);
  Error result;
  {
    // This block ends only after the joins, in reverse order of declaration: threads first, then
    // the pool they submit to.
    std::optional<segmentPool> pool;
    if (std::any_of(m.stages.begin(), m.stages.end(), [](const impl::stage& s) { return s.segments.has_value(); })) {
      pool.emplace(m.description.workers, shared.stop);
    }
    std::vector<std::jthread> threads;
    // Stops and joins every stage thread on every way out, before the pool
    // and the queues they use go.
    struct joinAll {
      std::stop_source& stop;
      std::vector<std::jthread>& threads;
      ~joinAll() {
        stop.request_stop();
        for (std::jthread& t : threads) {
          t.join();
        }
      }
    } joiner{stopSource, threads};

    threads.emplace_back(
        [&] { decode(reader, *queues[0], events.get(), shared.stop, read, m.description.inputSamples, h.padding); });
    for (size_t i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on while the thread starts; the rest
      // may be captured by reference, as it outlives the joins.
      threads.emplace_back([&, i] {
        impl::stage& s = m.stages[i];
        if (s.segments) {
          runSegmentStage(i, s.blueprint, *s.segments, *queues[i], *queues[i + 1], *pool,
                          segmentWindow(m.description.workers), shared, m.logger, counters[i]);
        } else {
          runSequentialStage(i, s.graph, *queues[i], *queues[i + 1], shared, counters[i]);
        }
      });
    }
    result = consume(*queues[n], events.get(), shared.stop, token, h.onFiltered, h.onInput);
  }
  // The counters are written by the stage threads, so they are read only now that all of them are
  // joined. split() added one report per stage, which makes the indexes match.
  for (size_t i = 0; i < n; ++i) {
    stageReport& r = reports_[i];
    r.segments = counters[i].segments;
    r.fallbacks = counters[i].fallbacks;
    r.busySeconds = counters[i].busySeconds;
    if (r.mode == stageMode::segmentParallel) {
      m.logger.Logf("pipeline: {} ran on {} segments of {} samples{}, {:.2f} s in its graphs", r.chain, r.segments,
                    r.segmentSamples, r.fallbacks > 0 ? ", then went on sequentially" : "", r.busySeconds);
    } else {
      m.logger.Logf("pipeline: {} ran on a thread of its own, {:.2f} s in its graph", r.chain, r.busySeconds);
    }
  }
  return result;
}

}  // namespace murmel::processor

namespace murmel::processor {

// ---------------------------------------------------------------------------
// Passes

namespace {

std::mutex settingsMu;
passPipelineSettings settingsNow;

// The most workers a pass asks for. Past about this many, passes 2 and 4 are
// bound by their sequential stages (each measurement filter) rather than by
// their segments, while every worker holds a segment graph of several MB
// (anlmdn alone keeps a 4 MB table) and the cores left serve other files.
constexpr int kMaxPassWorkers = 8;

}  // namespace

passPipelineSettings currentPassPipelineSettings() {
  const std::lock_guard lock(settingsMu);
  return settingsNow;
}

// Swaps the process-wide settings until destruction. Each override restores what it found, so
// nested ones must end in reverse order. Pipelines already built keep the settings they were built
// with.
passPipelineSettingsOverride::passPipelineSettingsOverride(const passPipelineSettings& settings) {
  const std::lock_guard lock(settingsMu);
  saved_ = std::exchange(settingsNow, settings);
}

passPipelineSettingsOverride::~passPipelineSettingsOverride() {
  const std::lock_guard lock(settingsMu);
  settingsNow = saved_;
}

std::expected<passRun, Error> buildPassPipeline(std::string_view chain, ffmpeg::AVCodecContext decoder,
                                                bool inputSamples, const debugLogger& logger, int wanted) {
  const passPipelineSettings settings = currentPassPipelineSettings();
  passRun r;
  // The cap of 8 holds only for the automatic choice; an explicit worker count in the settings
  // replaces it. On 16 usable cores a pass asks for 8, or for 4 if wanted is 4; a wanted of 0 sets
  // no limit.
  int workers = settings.workers > 0 ? settings.workers : std::min(kMaxPassWorkers, workerBudget::usableCores());
  if (wanted > 0) {
    workers = std::min(workers, wanted);
  }
  // The budget may grant less than asked, so the chain is cut for the workers actually leased. The
  // lease moves out with the result and holds the cores as long as passRun lives; if the build
  // fails, they go back on return.
  r.lease = workerBudget::shared().take(workers);
  passDescription d = describePass(chain, r.lease.workers());
  d.segments = settings.segments;
  d.inputSamples = inputSamples;
  std::expected<std::unique_ptr<passPipeline>, Error> built = passPipeline::build(d, decoder, logger);
  if (!built) {
    return std::unexpected(built.error());
  }
  r.pipeline = std::move(*built);
  return r;
}

}  // namespace murmel::processor
