// The machinery every pass shares: a filter graph built from text between a
// buffer source ("in") and a buffer sink ("out"), and the pump that decodes
// an input, pushes each frame through the graph and hands every filtered
// frame to a handler, under per-stage error policies and a cancellation
// token.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "audio/reader.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"
#include "processor/filters.h"
#include "processor/records.h"

namespace murmel::processor {

// A configured graph between its buffer source "in" and buffer sink "out".
// The filters belong to the graph: they are views, valid while it lives.
struct FilterGraphSetup {
  ffmpeg::OwnedFilterGraph graph;
  ffmpeg::AVFilterContext source;
  ffmpeg::AVFilterContext sink;
};

// Builds the graph "in" -> chain -> "out" for frames described by the
// decoder context, and configures it. On failure nothing is left allocated.
// Errors: "failed to allocate filter graph", the source's or sink's error,
// "failed to parse filter graph: <cause>", "failed to configure filter
// graph: <cause>".
std::expected<FilterGraphSetup, Error> setupFilterGraph(ffmpeg::AVCodecContext decoder, std::string_view chain);

// Links chain between the graph's source "in" and sink "out" and configures
// the graph, which comes back with them. Errors: "failed to parse filter
// graph: <cause>", "failed to configure filter graph: <cause>"; the graph is
// freed with them.
std::expected<FilterGraphSetup, Error> linkFilterGraph(ffmpeg::OwnedFilterGraph graph, ffmpeg::AVFilterContext source,
                                                       ffmpeg::AVFilterContext sink, std::string_view chain);

// An open-pad list entry naming one end of a graph text, pad 0, no next
// entry. The list owns its name (avfilter_inout_free releases it), so the
// name is a library copy, never an interned string.
ffmpeg::AVFilterInOut padEntry(std::string_view name, ffmpeg::AVFilterContext filter);

// The buffer source "in", described by the decoder's packet time base, rate,
// sample format and channel layout. Errors: "abuffer filter not found",
// "failed to get channel layout: <cause>", "failed to create abuffer:
// <cause>".
std::expected<ffmpeg::AVFilterContext, Error> createBufferSource(ffmpeg::AVFilterGraph graph,
                                                                 ffmpeg::AVCodecContext decoder);

// The buffer source "in" for frames of the given description,
// "time_base=<n>/<d>:sample_rate=<rate>:sample_fmt=<name>:channel_layout=<layout>".
// Errors: "abuffer filter not found", "failed to create abuffer: <cause>".
std::expected<ffmpeg::AVFilterContext, Error> createBufferSourceFor(ffmpeg::AVFilterGraph graph,
                                                                    const std::string& description);

// The buffer sink "out", accepting whatever the chain delivers. Errors:
// "abuffersink filter not found", "failed to create abuffersink: <cause>".
std::expected<ffmpeg::AVFilterContext, Error> createBufferSink(ffmpeg::AVFilterGraph graph);

// The audio a reader has handed out, in seconds.
DecodedAudio decodedAudioOf(const audio::AudioCounts& counts);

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

// The policies and handlers of one pump run. An absent policy takes its
// default: breakOnError for reading, abortOnError for pushing and pulling;
// an absent handler is not called.
struct pumpHandlers {
  ErrorPolicy read{};
  ErrorPolicy push{};
  ErrorPolicy pull{};
  FilteredFrameHandler onFiltered{};
  InputFrameHandler onInput{};
  // Mirrored samples pushed around the decoded ones: the lead-in after the
  // first decoded frame went to onInput and before it is pushed, the tail
  // after the last one and before the end of stream (not when the graph
  // ended by itself). They are pushed, and their filtered frames handled,
  // as decoded frames are, but onInput never sees them. None by default.
  streamPadding padding{};
};

// A frame of samples mirrored from edge, for a pump's padding: before it
// (edge's samples from its start backwards, to and fro when edge is
// shorter; the last one edge's second sample) or after it (from its end
// backwards). Its time stamp continues edge's in timeBase, the stream's.
// Absent when it cannot be made.
ffmpeg::OwnedFrame mirroredPadding(ffmpeg::AVFrame edge, int64_t samples, bool before, ffmpeg::AVRational timeBase);

// The handlers with each absent policy replaced by its default.
pumpHandlers withDefaultPolicies(pumpHandlers handlers);

// Pumps every decoded frame of reader through source -> sink. Cancellation is
// checked before every frame and returned unchanged. The reader is read to
// its end (or until the graph takes no more) and not closed here.
Error runFilterGraph(const std::stop_token& token, audio::Reader& reader, ffmpeg::AVFilterContext source,
                     ffmpeg::AVFilterContext sink, const pumpHandlers& handlers);

// runFilterGraph's shape: a pump for a graph built elsewhere.
using oneGraphRunner =
    std::function<Error(const std::stop_token& token, audio::Reader& reader, ffmpeg::AVFilterContext source,
                        ffmpeg::AVFilterContext sink, const pumpHandlers& handlers)>;

// The pass-2 graph: setupFilterGraph of the configuration's chain text.
std::expected<FilterGraphSetup, Error> CreateProcessingFilterGraph(ffmpeg::AVCodecContext decoder,
                                                                   const EffectiveFilterConfig& config);

}  // namespace murmel::processor
