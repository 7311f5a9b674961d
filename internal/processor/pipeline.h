// A pass run as a pipeline: the pass's chain text cut into stages, each stage
// one filter graph on a thread of its own, joined by bounded frame queues;
// the decoder feeds the first stage from its own thread and the pass's
// handlers run on the calling thread. A stage of local filters (anlmdn,
// afftdn with a fixed noise profile, adeclick) can instead run on segments
// on a small worker pool, each segment a fresh graph fed from a start on the
// filters' processing grid with a pre-roll, its kept output put back in order
// (one thread of the stage dispatches segments, another collects them, so
// the workers run ahead while the stages below take the output).
//
// Every frame the handlers see, and the order of the handler calls, is the
// one the one-graph runFilterGraph run gives: a split is checked against the
// negotiation of the one-graph build before it runs (else the pass runs as one
// graph), and each segment's first output is compared bit for bit with the
// previous segment's overrun (else the stage goes on sequentially from the last
// segment that matched).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/reader.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"

namespace murmel::processor {

// ---------------------------------------------------------------------------
// Pass description

// One stage: a run of consecutive filters of the pass's chain text, exactly
// as they stand in it.
struct pipelineStage {
  std::string chain;
  // Local filters only, run on segments; a stage that turns out not to be
  // local when configured runs sequentially.
  bool segmentParallel = false;
};

struct segmentSettings {
  double segmentSeconds = 6;  // kept part of each segment, rounded to the output frame grid
  // At least, before the kept part; the start is rounded down to the grid.
  // Absent: what the stage's filters need (see segmentGrid::settleSeconds).
  std::optional<double> prerollSeconds;
  double checkSeconds = 0.25;  // overlap compared with the previous segment, rounded up to whole frames
};

struct passDescription {
  std::vector<pipelineStage> stages;
  // Segment workers; with 1 (or a single stage) the pass runs as one graph
  // through setupFilterGraph and runFilterGraph.
  int workers = 1;
  segmentSettings segments;
  size_t queueFrames = 64;  // capacity of each queue between two stages
  // Whether the input-frame handler reads the decoded samples; otherwise it
  // gets frames with every property but no data, and the decoded audio is
  // not held for it.
  bool inputSamples = true;

  // The stage texts joined by ",": the pass's chain text.
  std::string chain() const;
};

// Cuts a linear chain text into stages: anlmdn and adeclick each a
// segment-parallel stage of its own; afftdn, astats, aspectralstats, ebur128
// and loudnorm a sequential stage each; the filters between them grouped into
// sequential stages. With workers <= 1, or a text that is not a
// linear chain, one stage holding the whole text.
passDescription describePass(std::string_view chain, int workers);

// ---------------------------------------------------------------------------
// Worker budget

// The cores that segment workers may borrow, shared by every pass in the
// process, so that a batch that keeps every core busy is not slowed by
// passes competing for them.
class workerBudget {
 public:
  explicit workerBudget(int cores);
  // The process-wide budget over the cores the process may run on.
  static workerBudget& shared();
  // The cores the process may run on (its affinity), at least 1.
  static int usableCores();

  class lease {
   public:
    lease() = default;
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    lease(lease&& other) noexcept;
    lease& operator=(lease&& other) noexcept;
    ~lease();
    // Workers to describe the pass with: 1 (the pass's own thread) plus the
    // cores borrowed.
    int workers() const { return 1 + borrowed_; }

   private:
    friend class workerBudget;
    lease(workerBudget* budget, int borrowed) : budget_(budget), borrowed_(borrowed) {}
    workerBudget* budget_ = nullptr;
    int borrowed_ = 0;
  };

  // A pass occupies one core for its own thread while the lease lives, and
  // borrows up to wanted - 1 more of the cores no one occupies or borrows;
  // while files claim the cores, no more than a file's share of them.
  lease take(int wanted);

  // A file being processed while it lives: the files that claim the cores
  // share them, so that a pass of the first does not borrow what the
  // passes of the others starting beside it need. Without claims a pass
  // borrows whatever is idle.
  class claim {
   public:
    claim() = default;
    claim(const claim&) = delete;
    claim& operator=(const claim&) = delete;
    claim(claim&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    claim& operator=(claim&&) = delete;
    ~claim();

   private:
    friend class workerBudget;
    explicit claim(workerBudget* budget) : budget_(budget) {}
    workerBudget* budget_ = nullptr;
  };
  [[nodiscard]] claim claimShare();

 private:
  void give(int cores);
  std::mutex mu_;
  int cores_;
  int free_;
  int claims_ = 0;
};

// ---------------------------------------------------------------------------
// The pipeline

enum class stageMode { sequential, segmentParallel };

// What one stage became, and how its run went.
struct stageReport {
  std::string chain;
  stageMode mode = stageMode::sequential;
  std::string why;  // why a stage described as segment-parallel runs sequentially
  // Segment-parallel stages (in samples at the stage's rate):
  int64_t sampleRate = 0;
  int64_t grid = 0;
  int64_t frameHop = 0;
  int64_t segmentSamples = 0;
  int64_t prerollSamples = 0;
  int64_t checkSamples = 0;
  // After the run:
  int64_t segments = 0;    // segments run on the workers
  int64_t fallbacks = 0;   // overlaps that differed (the stage went on sequentially)
  double busySeconds = 0;  // time in the stage's graphs, summed over its threads
};

// Test seam: called before every frame a stage pushes into its graph (stage
// index, 0-based count of frames pushed into that stage); an error returned
// is taken as the push's error.
using stagePushHook = std::function<Error(size_t stage, int64_t frame)>;

class passPipeline {
 public:
  // Builds every graph for frames described by the decoder context. Errors
  // are setupFilterGraph's for the pass's chain text; nothing stays allocated
  // on failure. The logger gets a line for each split or segment plan given up.
  static std::expected<std::unique_ptr<passPipeline>, Error> build(const passDescription& description,
                                                                   ffmpeg::AVCodecContext decoder,
                                                                   const debugLogger& logger = debugLogger());

  passPipeline(const passPipeline&) = delete;
  passPipeline& operator=(const passPipeline&) = delete;
  ~passPipeline();

  // The last graph's sink: the format, rate, layout and time base the pass
  // delivers (for the writer).
  ffmpeg::AVFilterContext sink() const;
  // The configured graph holding the first instance of the named filter
  // (for astatsFullScale); absent when none does.
  ffmpeg::AVFilterGraph graphWith(std::string_view filter) const;
  // True when the pass runs as one graph.
  bool singleGraph() const;
  const std::vector<stageReport>& stages() const { return reports_; }

  // Pumps every decoded frame of reader through the pass, as runFilterGraph
  // does with the same handlers: the same policies at the same steps, each
  // handler on the calling thread with the same frames in the same order
  // (onFiltered's decoded frame is an emptied frame, its data taken over by
  // the graph, or absent in the final drain), the same early end when a graph
  // takes no more, and the token's error when cancelled. Policies and
  // handlers are never called concurrently. After a graph ends by itself (a
  // trim), onInput sees one more decoded frame, where the one-graph pump reads
  // as many as its graph takes to pass the end back (one or two). Every
  // thread is joined before it returns. Runs once.
  Error run(const std::stop_token& token, audio::Reader& reader, const pumpHandlers& handlers);

  // Frees every graph (loudnorm writes its statistics file then); sink()
  // and graphWith() answer nothing afterwards. The destructor does it too.
  void freeGraphs();

  // May be called from several stage threads at once.
  void setPushHook(stagePushHook hook) { pushHook_ = std::move(hook); }

  // A one-graph pass whose graph was built and is run by other means (a
  // replaced set-up and pump): the pipeline owns the graph and run() hands it
  // to runner.
  static std::unique_ptr<passPipeline> adopt(FilterGraphSetup graph, oneGraphRunner runner);

  struct impl;

 private:
  passPipeline();
  std::unique_ptr<impl> impl_;
  std::vector<stageReport> reports_;
  stagePushHook pushHook_;
};

// ---------------------------------------------------------------------------
// Passes

// What every pass builds its pipeline with. A test seam: short segments make
// short inputs run on several, and one worker runs every pass as one graph.
struct passPipelineSettings {
  int workers = 0;  // the most a pass asks of the budget; 0: one per usable core, at most 8
  segmentSettings segments;
};

passPipelineSettings currentPassPipelineSettings();

// Replaces the settings while it lives; for tests, never while a pass runs.
class passPipelineSettingsOverride {
 public:
  explicit passPipelineSettingsOverride(const passPipelineSettings& settings);
  passPipelineSettingsOverride(const passPipelineSettingsOverride&) = delete;
  passPipelineSettingsOverride& operator=(const passPipelineSettingsOverride&) = delete;
  ~passPipelineSettingsOverride();

 private:
  passPipelineSettings saved_;
};

// The cores that run one pass and the pipeline they run. The lease outlives
// the pipeline's threads and graphs: they go first.
struct passRun {
  workerBudget::lease lease;
  std::unique_ptr<passPipeline> pipeline;
};

// Takes the pass's lease of the shared budget and builds its chain for
// frames described by decoder: cut into stages with as many workers as the
// lease gives, or one graph when it gives one. Errors: those of
// setupFilterGraph for the chain; the lease is given back with them.
// The pass asks for at most wanted workers when given (0: the settings').
std::expected<passRun, Error> buildPassPipeline(std::string_view chain, ffmpeg::AVCodecContext decoder,
                                                bool inputSamples, const debugLogger& logger, int wanted = 0);

}  // namespace murmel::processor
