// The parts of the pass pipeline that its stages share: the items and
// queues that join them, the graph builder that describes a graph by the
// frames it receives, and the record of negotiated link formats by which a
// split graph is checked against the one-graph build. Included by the
// pipeline's sources and tests, and by the loudness meter beside pass 2.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ffmpeg/enums.gen.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"
#include "processor/frame_processor.h"
#include "processor/pipeline.h"

namespace murmel::processor {

// ---------------------------------------------------------------------------
// Items and queues

// One frame between two stages, or the end or failure of the stream.
//
// A frame carries its place in the one-graph pump's order: the one-graph pump
// hands a filtered frame on in the drain after one decoded frame was pushed,
// or in the final drain. `inputs` is how many decoded frames that pump had
// read by then (so the input-frame handler has seen exactly those), and
// `drained` says the frame came out of the final drain. A stage's output
// frames take the place of the input frame whose push released them.
//
// The end item says how many decoded frames the pump read in all (`inputs`),
// and the place of the frames the stages below release when they signal the
// end of stream (`flushInputs`, `drained`): the final drain, or, when a graph
// ended by itself (a trim), the drain in which it ended.
struct pipelineItem {
  enum class kind { frame, end, failure };
  kind what = kind::frame;
  ffmpeg::OwnedFrame frame;  // kind::frame only
  int64_t inputs = 0;
  bool drained = false;
  int64_t flushInputs = 0;  // end only
  // end: false when the end-of-stream signal failed upstream and the policy
  // let it pass: stages below then neither signal the end nor drain.
  bool flush = true;
  Error err;  // kind::failure
};

// A bounded queue of items between two threads. Blocking calls return early
// when the pipeline stops; the receiving side can close it, after which the
// sender's pushes fail and what it held is dropped.
class frameQueue {
 public:
  explicit frameQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  frameQueue(const frameQueue&) = delete;
  frameQueue& operator=(const frameQueue&) = delete;

  // Waits for room. False (and the item dropped) when stopped or closed.
  bool push(pipelineItem&& item, const std::stop_token& stop);
  // Waits for an item. Absent when stopped, and when wake's value differs
  // from seen (a worker finished a segment meanwhile).
  std::optional<pipelineItem> pop(const std::stop_token& stop, const std::atomic<uint64_t>* wake = nullptr,
                                  uint64_t seen = 0);
  // Wakes a pop waiting on a wake counter that was just advanced.
  void notify();
  // The receiver takes nothing more; held items are released.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<pipelineItem> items_;
  size_t capacity_;
  bool closed_ = false;
};

// The decoded frames, in order, for the input-frame handler on the
// consumer's thread. Unbounded: it holds no more than the frames in flight
// between the decoder and the consumer, which the frame queues bound.
class inputEventQueue {
 public:
  void push(ffmpeg::OwnedFrame frame);
  // Waits for the next frame; absent when stopped or when the decoder has
  // finished and everything was taken.
  std::optional<ffmpeg::OwnedFrame> pop(const std::stop_token& stop);
  // The decoder has pushed its last frame.
  void finish();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ffmpeg::OwnedFrame> frames_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// Graphs described by the frames they receive

// The format, rate, layout and time base of the frames on one link.
struct streamParams {
  ffmpeg::AVSampleFormat format = ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_NONE;
  int64_t sampleRate = 0;
  std::string layout;  // av_channel_layout_describe
  int64_t channels = 0;
  int64_t timeBaseNum = 0;
  int64_t timeBaseDen = 1;

  friend bool operator==(const streamParams&, const streamParams&) = default;
};

std::string describe(const streamParams& p);

// The parameters of a configured link.
streamParams linkParams(ffmpeg::AVFilterLink link);

// Where a graph's frames come from: the decoder (described as
// createBufferSource does) or another graph's sink.
using graphInput = std::variant<ffmpeg::AVCodecContext, streamParams>;

// Builds "in" -> chain -> "out" on one thread of its own (the pipeline runs
// its stages in parallel itself), the sink accepting only sinkFormat when
// one is given. Errors as setupFilterGraph's: "failed to allocate filter
// graph", the source's or sink's error, "failed to parse filter graph:
// <cause>", "failed to configure filter graph: <cause>". Nothing stays
// allocated on failure.
std::expected<FilterGraphSetup, Error> buildStageGraph(const graphInput& input, std::string_view chain,
                                                       const streamParams* sinkFormat);

// The negotiated links of one filter the chain text made (named
// "Parsed_<filter>_<index>" by the parser, index counting from 0 in text order).
struct parsedFilterLinks {
  int64_t index = 0;
  std::string filter;
  std::vector<streamParams> inputs;
  std::vector<streamParams> outputs;
};

// The chain's own filters (not the source, the sink or the converters that
// negotiation inserted), in text order.
std::vector<parsedFilterLinks> parsedFilters(ffmpeg::AVFilterGraph graph);

// ---------------------------------------------------------------------------
// Local filters on segments

// How a segment-parallel stage cuts its stream: input starts on multiples of
// grid, kept parts starting on multiples of frameHop, with a margin of input
// after an output position that releases every frame before it.
struct segmentGrid {
  int64_t sampleRate = 0;
  int64_t grid = 1;      // lcm of every local filter's processing step (and input chunk, with several)
  int64_t frameHop = 1;  // the last local filter's output frame size
  int64_t lookahead = 0;
  // With one local filter: the one-graph run releases its output frame at x
  // once the input reaches ceil((x + releaseNeed) / releaseChunk) x
  // releaseChunk, the filter taking its input in chunks of that size from the
  // stream start. 0 when there are several.
  int64_t releaseNeed = 0;
  int64_t releaseChunk = 0;
  // When the first local filter takes the stage's frames straight from its
  // source, in chunks of this size, and stamps each output with its chunk's
  // time stamp (anlmdn, afftdn): the library's frame queue advances a
  // partly taken frame's time stamp chunk by chunk, so a frame cut at a
  // segment start gets the time stamp those steps add up to. 0 otherwise,
  // which needs a time base of 1/rate.
  int64_t cutChunk = 0;
  // The pre-roll, in seconds, that flushes the state of the segment's start
  // from every filter's output: the longest any of them needs. anlmdn's
  // state reaches back a few ms (its patch and search windows), adeclick's
  // a few of its 55 ms windows: a quarter second flushes both; afftdn's
  // spectral smoothing takes a second. The overlap check proves it on every
  // segment; a longer pre-roll only costs its filtering on every segment.
  double settleSeconds = 0;
};

// Reads the stage's filters as configured: every filter must be a local one
// (anlmdn; afftdn without noise, residual or sample tracking; adeclick) or a
// format converter that keeps the rate, and the stage's input must count time
// in samples. The steps come from each filter's actual options and rate.
// Otherwise the stage cannot run on segments, and the error is the reason.
std::expected<segmentGrid, std::string> segmentGridOf(ffmpeg::AVFilterGraph graph);

// ---------------------------------------------------------------------------
// Running stages

// What every stage thread of one run shares.
struct runShared {
  std::stop_token stop;
  ErrorPolicy push;  // both serialised: a policy need not be thread-safe
  ErrorPolicy pull;
  stagePushHook hook;
};

// What a stage's graphs are made from: its text, the frames it receives and
// the frames its sink delivers.
struct stageBlueprint {
  std::string chain;
  streamParams input;
  streamParams output;
};

// Pushes items into one graph and queues what comes out, under the run's
// policies, keeping each output frame's place in the one-graph order: the
// loop of a sequential stage, and of a segment stage that goes on
// sequentially. Output positions count samples from outputStart; frames
// before emitFrom are dropped.
class graphPump {
 public:
  graphPump(size_t stage, ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink, frameQueue& out,
            const runShared& shared, int64_t outputStart = 0, int64_t emitFrom = 0);

  enum class step {
    go,       // carry on
    ended,    // the graph takes no more; its last frames and the end were queued
    stopped,  // the pipeline stops, a failure was queued, or the stage below closed
  };

  step pushFrame(pipelineItem&& item);
  // The end of the input: signals the end of stream (unless end.flush is
  // false), drains and queues the end.
  step finish(const pipelineItem& end);
  // Time spent in the graph's own calls.
  double busySeconds() const { return busy_; }

 private:
  // How a drain ended: the sink had nothing more for now, the sink's graph
  // has ended, or the pipeline stops.
  enum class drainEnd { empty, graphEnded, stopped };
  drainEnd drain(int64_t inputs, bool drained);
  step fail(Error err);
  step endedBy(const pipelineItem& item);
  bool emit(pipelineItem&& item);

  size_t stage_;
  ffmpeg::AVFilterContext source_;
  ffmpeg::AVFilterContext sink_;
  frameQueue& out_;
  const runShared& shared_;
  int64_t position_;
  int64_t emitFrom_;
  int64_t pushed_ = 0;
  double busy_ = 0;
  bool accepted_ = false;  // a frame was taken
  int64_t lastInputs_ = 0;
  bool lastDrained_ = false;
};

struct stageCounters {
  int64_t segments = 0;
  int64_t fallbacks = 0;
  double busySeconds = 0;  // in the stage's graphs, summed over threads
};

// Adds a pump's time in its graph to its stage's counters when it goes.
struct busyTally {
  const graphPump& pump;
  stageCounters& counters;
  ~busyTally() { counters.busySeconds += pump.busySeconds(); }
};

// Pumps the items of in through pump until the input ends (the pump is
// finished), fails (the failure is handed on) or stops; on a failure or a
// stop the input is closed.
void pumpQueue(graphPump& pump, frameQueue& in, frameQueue& out, const runShared& shared);

// Runs a sequential stage until its input ends, fails or stops.
void runSequentialStage(size_t stage, FilterGraphSetup& graph, frameQueue& in, frameQueue& out, const runShared& shared,
                        stageCounters& counters);

// Threads that run segments, shared by the segment stages of one run.
class segmentPool {
 public:
  segmentPool(int workers, std::stop_token stop);
  segmentPool(const segmentPool&) = delete;
  segmentPool& operator=(const segmentPool&) = delete;
  ~segmentPool();
  void submit(std::function<void()> job);

 private:
  void work();
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::jthread> threads_;
};

// How a segment stage cuts its stream, in samples at its rate.
struct segmentPlan {
  segmentGrid grid;
  int64_t segmentSamples = 0;  // multiple of frameHop
  int64_t prerollSamples = 0;
  int64_t checkSamples = 0;  // multiple of frameHop
};

// Runs a segment-parallel stage until its input ends, fails or stops: a
// thread of the stage's own reads the input and dispatches segments while
// the calling thread collects them in order and hands them on; at most
// maxInFlight segments are dispatched and not yet collected. The counters
// are read once it returns.
void runSegmentStage(size_t stage, const std::shared_ptr<const stageBlueprint>& blueprint, const segmentPlan& plan,
                     frameQueue& in, frameQueue& out, segmentPool& pool, int maxInFlight, const runShared& shared,
                     const debugLogger& logger, stageCounters& counters);

// ---------------------------------------------------------------------------
// Splitting chain texts

// The filters of a linear chain text, each exactly as it stands in the text
// (escapes and quotes kept); absent when the text has labels or several chains.
std::optional<std::vector<std::string>> splitChain(std::string_view chain);

// The filter name of one filter text.
std::string filterName(std::string_view filterText);

}  // namespace murmel::processor
