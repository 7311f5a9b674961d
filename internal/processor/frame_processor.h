// The machinery every pass shares: a filter graph built from text between a
// buffer source ("in") and a buffer sink ("out"), and the pump that decodes
// an input, pushes each frame through the graph and hands every filtered
// frame to a handler, under per-stage error policies and a cancellation
// token.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "audio/reader.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "processor/filters.h"

namespace murmel::processor {

struct FilterGraphSetup {
  ffmpeg::AVFilterGraph graph;  // owned by the caller, who frees it
  ffmpeg::AVFilterContext source;
  ffmpeg::AVFilterContext sink;
  Error err;
};

// Builds the graph "in" -> chain -> "out" for frames described by the
// decoder context, and configures it. On failure nothing is left allocated.
// Errors: "failed to allocate filter graph", the source's or sink's error,
// "failed to parse filter graph: %w", "failed to configure filter graph: %w".
FilterGraphSetup setupFilterGraph(ffmpeg::AVCodecContext decoder, std::string_view chain);

struct FilterInstance {
  ffmpeg::AVFilterContext ctx;
  Error err;
};

// Frees a filter graph (through its handle variable) when the scope ends.
class filterGraphGuard {
 public:
  explicit filterGraphGuard(ffmpeg::AVFilterGraph& graph) : graph_(graph) {}
  filterGraphGuard(const filterGraphGuard&) = delete;
  filterGraphGuard& operator=(const filterGraphGuard&) = delete;
  ~filterGraphGuard() { ffmpeg::AVFilterGraphFree(&graph_); }

 private:
  ffmpeg::AVFilterGraph& graph_;
};

// An open-pad list entry naming one end of a graph text, pad 0, no next
// entry. The list owns its name (avfilter_inout_free releases it), so the
// name is a library copy, never an interned string.
ffmpeg::AVFilterInOut padEntry(std::string_view name, ffmpeg::AVFilterContext filter);

// The buffer source "in", described by the decoder's packet time base, rate,
// sample format and channel layout. Errors: "abuffer filter not found",
// "failed to get channel layout: %w", "failed to create abuffer: %w".
FilterInstance createBufferSource(ffmpeg::AVFilterGraph graph, ffmpeg::AVCodecContext decoder);

// The buffer sink "out", accepting whatever the chain delivers. Errors:
// "abuffersink filter not found", "failed to create abuffersink: %w".
FilterInstance createBufferSink(ffmpeg::AVFilterGraph graph);

// Decides, per pump stage, whether an error ends the pump (returns an error)
// or lets it go on (returns none).
using ErrorPolicy = std::function<Error(const Error& err)>;

// Given the decoded frame just pushed (absent during the final drain) and a
// filtered frame; both are only valid during the call.
using FilteredFrameHandler = std::function<Error(ffmpeg::AVFrame decoded, ffmpeg::AVFrame filtered)>;
// Given each decoded frame before it is pushed.
using InputFrameHandler = std::function<void(ffmpeg::AVFrame decoded)>;

// Ends the input as at its end: the graph is flushed and the run succeeds.
Error breakOnError(const Error& err);
// Ends the pump with the error.
Error abortOnError(const Error& err);
// Ignores the error: the loudnorm statistics file judges the result.
Error deferLoudnormFrameErrorToStatsFile(const Error& err);

struct ErrorPolicies {
  ErrorPolicy push;
  ErrorPolicy pull;
};

// Push and pull policies that log "Warning: <label> push|pull frame error
// skipped: <error>" and go on.
ErrorPolicies logAndSkipOptionalMeasurementFrameError(debugLogger logger, std::string_view label);

// Pumps every decoded frame of reader through source -> sink. Cancellation is
// checked before every frame and returned unchanged. Absent policies default
// to breakOnError for reading and abortOnError for pushing and pulling. The
// reader is read to its end (or until the graph takes no more) and not
// closed here.
Error runFilterGraph(const std::stop_token& token, audio::Reader& reader, ffmpeg::AVFilterContext source,
                     ffmpeg::AVFilterContext sink, ErrorPolicy readPolicy, ErrorPolicy pushPolicy,
                     ErrorPolicy pullPolicy, const FilteredFrameHandler& onFiltered, const InputFrameHandler& onInput);

// The pass-2 graph: setupFilterGraph of the configuration's chain text.
FilterGraphSetup CreateProcessingFilterGraph(ffmpeg::AVCodecContext decoder, const EffectiveFilterConfig& config);

}  // namespace murmel::processor
