#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "ffmpeg/frames.h"
#include "processor/frame_processor.h"
#include "processor/pipeline_internal.h"

namespace murmel::processor {

// ---------------------------------------------------------------------------
// Queues

bool frameQueue::push(pipelineItem&& item, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
  if (stop.stop_requested() || closed_) {
    return false;
  }
  items_.push_back(std::move(item));
  cv_.notify_all();
  return true;
}

std::optional<pipelineItem> frameQueue::pop(const std::stop_token& stop, const std::atomic<uint64_t>* wake,
                                            uint64_t seen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return !items_.empty() || (wake != nullptr && wake->load() != seen); });
  if (stop.stop_requested() || items_.empty()) {
    return std::nullopt;
  }
  pipelineItem item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

void frameQueue::notify() {
  const std::lock_guard lock(mu_);
  cv_.notify_all();
}

void frameQueue::close() {
  std::deque<pipelineItem> dropped;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
    cv_.notify_all();
  }
}

void inputEventQueue::push(ffmpeg::OwnedFrame frame) {
  const std::lock_guard lock(mu_);
  frames_.push_back(std::move(frame));
  cv_.notify_all();
}

std::optional<ffmpeg::OwnedFrame> inputEventQueue::pop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return finished_ || !frames_.empty(); });
  if (stop.stop_requested() || frames_.empty()) {
    return std::nullopt;
  }
  ffmpeg::OwnedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void inputEventQueue::finish() {
  const std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Stream parameters

namespace {

std::string layoutText(ffmpeg::AVChannelLayout layout) {
  ffmpeg::CStr buf = ffmpeg::AllocCStr(128);
  const auto r = ffmpeg::AVChannelLayoutDescribe(layout, buf, 128);
  std::string text = r ? buf.String() : std::string();
  buf.Free();
  return text;
}

std::string sampleFormatName(ffmpeg::AVSampleFormat format) {
  const ffmpeg::CStr name = ffmpeg::AVGetSampleFmtName(format);
  return name ? name.String() : std::to_string(static_cast<int>(format));
}

}  // namespace

std::string describe(const streamParams& p) {
  return fmt::format("{} {} Hz {} tb {}/{}", sampleFormatName(p.format), p.sampleRate, p.layout, p.timeBaseNum,
                     p.timeBaseDen);
}

streamParams linkParams(ffmpeg::AVFilterLink link) {
  streamParams p;
  if (!link) {
    return p;
  }
  p.format = static_cast<ffmpeg::AVSampleFormat>(link.Format());
  p.sampleRate = link.SampleRate();
  p.layout = layoutText(link.ChLayout());
  p.channels = link.ChLayout().NbChannels();
  p.timeBaseNum = link.TimeBase().Num();
  p.timeBaseDen = link.TimeBase().Den();
  return p;
}

// ---------------------------------------------------------------------------
// Graph building

namespace {

std::expected<ffmpeg::AVFilterContext, Error> createSourceFor(ffmpeg::AVFilterGraph graph, const streamParams& p) {
  return createBufferSourceFor(
      graph, fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", p.timeBaseNum, p.timeBaseDen,
                         p.sampleRate, sampleFormatName(p.format), p.layout));
}

// The sink, accepting only the given format, rate and layout: a stage that
// ends where the one-graph build has a link then negotiates that link's
// format, not the one its own graph would prefer.
std::expected<ffmpeg::AVFilterContext, Error> createSinkFor(ffmpeg::AVFilterGraph graph, const streamParams* pin) {
  if (pin == nullptr) {
    return createBufferSink(graph);
  }
  const ffmpeg::AVFilter abuffersink = ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffersink"));
  if (!abuffersink) {
    return std::unexpected(Error::New("abuffersink filter not found"));
  }
  const ffmpeg::OwnedCStr args(fmt::format("sample_formats={}:samplerates={}:channel_layouts={}",
                                           sampleFormatName(pin->format), pin->sampleRate, pin->layout));
  ffmpeg::AVFilterContext sink;
  if (auto r =
          ffmpeg::AVFilterGraphCreateFilter(&sink, abuffersink, ffmpeg::GlobalCStr("out"), args.get(), nullptr, graph);
      !r) {
    return std::unexpected(Errorf("failed to create abuffersink: {}", r.error()));
  }
  return sink;
}

}  // namespace

std::expected<FilterGraphSetup, Error> buildStageGraph(const graphInput& input, std::string_view chain,
                                                       const streamParams* sinkFormat) {
  ffmpeg::OwnedFilterGraph graph(ffmpeg::AVFilterGraphAlloc());
  if (!graph) {
    return std::unexpected(Error::New("failed to allocate filter graph"));
  }
  // Before the first filter is made: a graph starts its slice threads then.
  graph.get().SetNbThreads(1);

  const auto source = std::holds_alternative<ffmpeg::AVCodecContext>(input)
                          ? createBufferSource(graph.get(), std::get<ffmpeg::AVCodecContext>(input))
                          : createSourceFor(graph.get(), std::get<streamParams>(input));
  if (!source) {
    return std::unexpected(source.error());
  }
  const auto sink = createSinkFor(graph.get(), sinkFormat);
  if (!sink) {
    return std::unexpected(sink.error());
  }
  return linkFilterGraph(std::move(graph), *source, *sink, chain);
}

std::vector<parsedFilterLinks> parsedFilters(ffmpeg::AVFilterGraph graph) {
  std::vector<parsedFilterLinks> out;
  const auto filters = graph.Filters();
  for (uint64_t i = 0; i < graph.NbFilters(); ++i) {
    const ffmpeg::AVFilterContext ctx = filters.Get(i);
    const std::string name = ctx.Name().String();
    constexpr std::string_view prefix = "Parsed_";
    const size_t cut = name.rfind('_');
    if (!name.starts_with(prefix) || cut == std::string::npos || cut < prefix.size()) {
      continue;
    }
    parsedFilterLinks f;
    const char* digits = name.data() + cut + 1;
    if (std::from_chars(digits, name.data() + name.size(), f.index).ec != std::errc()) {
      continue;
    }
    f.filter = ctx.Filter().Name().String();
    for (uint64_t k = 0; k < ctx.NbInputs(); ++k) {
      f.inputs.push_back(linkParams(ctx.Inputs().Get(k)));
    }
    for (uint64_t k = 0; k < ctx.NbOutputs(); ++k) {
      f.outputs.push_back(linkParams(ctx.Outputs().Get(k)));
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(),
            [](const parsedFilterLinks& a, const parsedFilterLinks& b) { return a.index < b.index; });
  return out;
}

// ---------------------------------------------------------------------------
// Segment grids

namespace {

struct localStep {
  int64_t index = 0;         // text order within the stage
  int64_t step = 1;          // samples per processing step and output frame, counted from the stream start
  int64_t chunk = 1;         // samples the filter takes from its input at a time, counted likewise
  int64_t need = 1;          // input past an output frame's start the filter needs to make it
  bool chunkPts = false;     // its output frames carry their input chunk's time stamp
  bool fedBySource = false;  // it takes the stage's frames as they come in
  double settle = 0;         // seconds of pre-roll that flush its state (see segmentGrid)
};

constexpr double kQuarterSecond = 0.25;

std::optional<int64_t> intOption(ffmpeg::AVFilterContext ctx, std::string_view name) {
  const auto v = ffmpeg::AVOptGetInt(ctx.Priv(), ffmpeg::GlobalCStr(name), 0);
  if (!v) {
    return std::nullopt;
  }
  return *v;
}

std::optional<double> doubleOption(ffmpeg::AVFilterContext ctx, std::string_view name) {
  const auto v = ffmpeg::AVOptGetDouble(ctx.Priv(), ffmpeg::GlobalCStr(name), 0);
  if (!v) {
    return std::nullopt;
  }
  return *v;
}

// av_rescale(value, rate, 1000000): the rounding the filters use to turn a
// duration option into samples.
int64_t microsToSamples(int64_t micros, int64_t rate) {
  return ffmpeg::AVRescaleQ(micros, ffmpeg::AVMakeQ(rate, 1), ffmpeg::AVMakeQ(1000000, 1));
}

// The processing step of one filter, from its options as configured and
// the rate of its input. Each reproduces the filter's own arithmetic.
std::optional<localStep> stepOf(const std::string& filter, ffmpeg::AVFilterContext ctx, int64_t rate,
                                std::string* why) {
  if (filter == "anlmdn") {
    // Blocks of H = 2K + 1 samples, K the patch radius; the distance cache
    // is rebuilt at each block start and updated inside the block.
    const auto patch = intOption(ctx, "patch");
    if (!patch) {
      *why = "anlmdn patch option unreadable";
      return std::nullopt;
    }
    const int64_t k = microsToSamples(*patch, rate);
    const int64_t h = 2 * k + 1;
    return localStep{0, h, h, h, true, false, kQuarterSecond};
  }
  if (filter == "afftdn") {
    // Steps of rate / 80 samples; the noise profile must be fixed, or the
    // filter carries state without bound.
    for (const char* option : {"track_noise", "track_residual", "sample_noise"}) {
      const auto v = intOption(ctx, option);
      if (!v || *v != 0) {
        *why = fmt::format("afftdn {} is on", option);
        return std::nullopt;
      }
    }
    const int64_t advance = rate / 80;
    return localStep{0, advance, advance, advance, true, false, 1.0};
  }
  if (filter == "adeclick") {
    const auto w = doubleOption(ctx, "window");
    const auto o = doubleOption(ctx, "overlap");
    const auto method = intOption(ctx, "method");
    if (!w || !o || !method) {
      *why = "adeclick options unreadable";
      return std::nullopt;
    }
    // As the filter computes them: truncated to whole samples.
    const auto window = static_cast<int64_t>(std::max(100.0, static_cast<double>(rate) * *w / 1000.));
    const auto hop = static_cast<int64_t>(std::max(1.0, static_cast<double>(window) * (1. - (*o / 100.))));
    // It takes whole windows, keeps them in a queue that starts with `skip`
    // zeros (overlap-save), and makes the frame at x from the window that
    // starts there in the queue.
    const int64_t skip = *method != 0 ? (window - hop) / 2 : 0;
    return localStep{0, hop, window, window - skip, false, false, kQuarterSecond};
  }
  *why = fmt::format("{} carries state across the stream", filter);
  return std::nullopt;
}

}  // namespace

std::expected<segmentGrid, std::string> segmentGridOf(ffmpeg::AVFilterGraph graph) {
  std::vector<localStep> steps;
  int64_t rate = 0;
  bool samplesTimeBase = false;
  std::string timeBase;
  const auto filters = graph.Filters();
  for (uint64_t i = 0; i < graph.NbFilters(); ++i) {
    const ffmpeg::AVFilterContext ctx = filters.Get(i);
    const std::string filter = ctx.Filter().Name().String();
    const std::string name = ctx.Name().String();
    if (filter == "abuffersink") {
      continue;
    }
    if (filter == "abuffer") {
      const streamParams out = linkParams(ctx.Outputs().Get(0));
      samplesTimeBase = out.timeBaseNum == 1 && out.timeBaseDen == out.sampleRate;
      timeBase = fmt::format("{}/{}", out.timeBaseNum, out.timeBaseDen);
      continue;
    }
    if (ctx.NbInputs() != 1 || ctx.NbOutputs() != 1) {
      return std::unexpected(fmt::format("{} is not a single-input filter", filter));
    }
    const streamParams in = linkParams(ctx.Inputs().Get(0));
    const streamParams out = linkParams(ctx.Outputs().Get(0));
    if (in.sampleRate != out.sampleRate || (rate != 0 && in.sampleRate != rate)) {
      return std::unexpected(fmt::format("{} changes the rate", filter));
    }
    rate = in.sampleRate;
    if (name.starts_with("auto_") && filter == "aresample") {
      if (in.layout != out.layout) {
        return std::unexpected(std::string("a converter changes the layout"));
      }
      continue;  // a sample format conversion, sample by sample
    }
    std::string why;
    std::optional<localStep> step = stepOf(filter, ctx, in.sampleRate, &why);
    if (!step) {
      return std::unexpected(why);
    }
    const size_t cut = name.rfind('_');
    int64_t index = 0;
    if (cut != std::string::npos) {
      std::from_chars(name.data() + cut + 1, name.data() + name.size(), index);
    }
    step->index = index;
    step->fedBySource = ctx.Inputs().Get(0).Src().Filter().Name().String() == "abuffer";
    steps.push_back(*step);
  }
  if (steps.empty() || rate <= 0) {
    return std::unexpected(std::string("no local filter"));
  }
  std::sort(steps.begin(), steps.end(), [](const localStep& a, const localStep& b) { return a.index < b.index; });
  segmentGrid g;
  g.sampleRate = rate;
  for (const localStep& s : steps) {
    if (s.step <= 0 || s.chunk <= 0) {
      return std::unexpected(std::string("empty processing step"));
    }
    g.grid = std::lcm(g.grid, s.step);
    // Input enough to release every frame up to a position.
    g.lookahead += s.need + s.chunk;
    g.settleSeconds = std::max(g.settleSeconds, s.settle);
  }
  if (steps.size() == 1) {
    // When the chunks are off the grid, the frames are the same but leave
    // at other inputs: their place in the one-graph order comes from the
    // filter's own chunking.
    g.releaseNeed = steps[0].need;
    g.releaseChunk = steps[0].chunk;
  } else {
    // Several filters: their chunks must fall on the grid too.
    for (const localStep& s : steps) {
      g.grid = std::lcm(g.grid, s.chunk);
    }
  }
  g.frameHop = steps.back().step;
  if (steps.front().fedBySource && steps.front().chunkPts) {
    g.cutChunk = steps.front().chunk;
  } else if (!samplesTimeBase) {
    // The first filter counts time on its own: a cut frame's time stamp is
    // only certain when time is counted in samples.
    return std::unexpected(fmt::format("input time base {} is not 1/{}", timeBase, rate));
  }
  return g;
}

// ---------------------------------------------------------------------------
// Chain texts

std::optional<std::vector<std::string>> splitChain(std::string_view chain) {
  std::vector<std::string> filters;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < chain.size(); ++i) {
    const char c = chain[i];
    if (quoted) {
      current.push_back(c);
      quoted = c != '\'';
      continue;
    }
    if (c == '\\' && i + 1 < chain.size()) {
      current.push_back(c);
      current.push_back(chain[++i]);
      continue;
    }
    if (c == '\'') {
      quoted = true;
      current.push_back(c);
      continue;
    }
    if (c == ';' || c == '[' || c == ']') {
      return std::nullopt;
    }
    if (c == ',') {
      if (current.empty()) {
        return std::nullopt;
      }
      filters.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  if (quoted || current.empty()) {
    return std::nullopt;
  }
  filters.push_back(std::move(current));
  return filters;
}

std::string filterName(std::string_view filterText) {
  const size_t end = filterText.find_first_of("=@");
  std::string_view name = filterText.substr(0, end);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n')) {
    name.remove_prefix(1);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

}  // namespace murmel::processor
