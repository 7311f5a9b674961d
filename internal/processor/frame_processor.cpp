#include "processor/frame_processor.h"

#include <fmt/format.h>

#include "base/cancel.h"

namespace murmel::processor {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;

ffmpeg::AVFilterInOut padEntry(std::string_view name, ffmpeg::AVFilterContext filter) {
  ffmpeg::AVFilterInOut entry = ffmpeg::AVFilterInoutAlloc();
  if (entry) {
    entry.SetName(ffmpeg::AVStrdup(ffmpeg::GlobalCStr(name)));
    entry.SetFilterCtx(filter);
    entry.SetPadIdx(0);
    entry.SetNext(ffmpeg::AVFilterInOut());
  }
  return entry;
}

std::expected<ffmpeg::AVFilterContext, Error> createBufferSourceFor(ffmpeg::AVFilterGraph graph,
                                                                    const std::string& description) {
  const ffmpeg::AVFilter abuffer = ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffer"));
  if (!abuffer) {
    return std::unexpected(Error::New("abuffer filter not found"));
  }
  const ffmpeg::OwnedCStr args(description);
  ffmpeg::AVFilterContext source;
  if (auto r =
          ffmpeg::AVFilterGraphCreateFilter(&source, abuffer, ffmpeg::GlobalCStr("in"), args.get(), nullptr, graph);
      !r) {
    return std::unexpected(Errorf("failed to create abuffer: {}", r.error()));
  }
  return source;
}

std::expected<ffmpeg::AVFilterContext, Error> createBufferSource(ffmpeg::AVFilterGraph graph,
                                                                 ffmpeg::AVCodecContext decoder) {
  ffmpeg::CStr layout = ffmpeg::AllocCStr(64);
  const auto described = ffmpeg::AVChannelLayoutDescribe(decoder.ChLayout(), layout, 64);
  if (!described) {
    layout.Free();
    return std::unexpected(Errorf("failed to get channel layout: {}", described.error()));
  }
  const ffmpeg::AVRational tb = decoder.PktTimebase();
  const std::string description =
      fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", tb.Num(), tb.Den(),
                  decoder.SampleRate(), ffmpeg::AVGetSampleFmtName(decoder.SampleFmt()).String(), layout.String());
  layout.Free();
  return createBufferSourceFor(graph, description);
}

std::expected<ffmpeg::AVFilterContext, Error> createBufferSink(ffmpeg::AVFilterGraph graph) {
  const ffmpeg::AVFilter abuffersink = ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("abuffersink"));
  if (!abuffersink) {
    return std::unexpected(Error::New("abuffersink filter not found"));
  }
  ffmpeg::AVFilterContext sink;
  if (auto r = ffmpeg::AVFilterGraphCreateFilter(&sink, abuffersink, ffmpeg::GlobalCStr("out"), ffmpeg::CStr(), nullptr,
                                                 graph);
      !r) {
    return std::unexpected(Errorf("failed to create abuffersink: {}", r.error()));
  }
  return sink;
}

std::expected<FilterGraphSetup, Error> setupFilterGraph(ffmpeg::AVCodecContext decoder, std::string_view chain) {
  ffmpeg::OwnedFilterGraph graph(ffmpeg::AVFilterGraphAlloc());
  if (!graph) {
    return std::unexpected(Error::New("failed to allocate filter graph"));
  }
  const auto source = createBufferSource(graph.get(), decoder);
  if (!source) {
    return std::unexpected(source.error());
  }
  const auto sink = createBufferSink(graph.get());
  if (!sink) {
    return std::unexpected(sink.error());
  }
  return linkFilterGraph(std::move(graph), *source, *sink, chain);
}

std::expected<FilterGraphSetup, Error> linkFilterGraph(ffmpeg::OwnedFilterGraph graph, ffmpeg::AVFilterContext source,
                                                       ffmpeg::AVFilterContext sink, std::string_view chain) {
  // The chain's first unlabelled input is fed by "in", its last unlabelled
  // output feeds "out".
  ffmpeg::OwnedFilterInOut outputs(padEntry("in", source));
  ffmpeg::OwnedFilterInOut inputs(padEntry("out", sink));
  if (!outputs || !inputs) {
    return std::unexpected(Errorf("failed to parse filter graph: {}", ffmpeg::WrapErr(-12)));
  }
  const ffmpeg::OwnedCStr text(chain);
  if (auto r = ffmpeg::AVFilterGraphParsePtr(graph.get(), text.get(), inputs.slot(), outputs.slot(), nullptr); !r) {
    return std::unexpected(Errorf("failed to parse filter graph: {}", r.error()));
  }
  if (auto r = ffmpeg::AVFilterGraphConfig(graph.get(), nullptr); !r) {
    return std::unexpected(Errorf("failed to configure filter graph: {}", r.error()));
  }
  return FilterGraphSetup{std::move(graph), source, sink};
}

std::expected<FilterGraphSetup, Error> CreateProcessingFilterGraph(ffmpeg::AVCodecContext decoder,
                                                                   const EffectiveFilterConfig& config) {
  return setupFilterGraph(decoder, config.BuildFilterSpec());
}

DecodedAudio decodedAudioOf(const audio::AudioCounts& counts) {
  const auto seconds = [rate = counts.SampleRate](int64_t samples) {
    return rate > 0 ? static_cast<double>(samples) / static_cast<double>(rate) : 0.0;
  };
  DecodedAudio a;
  a.Samples = counts.Decoded;
  a.Seconds = seconds(counts.Decoded + counts.Silence);
  a.MissingSeconds = seconds(counts.Missing());
  a.FirstGapSeconds = counts.FirstMissing >= 0 ? seconds(counts.FirstMissing) : 0;
  return a;
}

Error breakOnError(const Error&) { return Error(); }

Error abortOnError(const Error& err) { return err; }

Error deferLoudnormFrameErrorToStatsFile(const Error&) { return Error(); }

pumpHandlers withDefaultPolicies(pumpHandlers handlers) {
  if (!handlers.read) {
    handlers.read = breakOnError;
  }
  if (!handlers.push) {
    handlers.push = abortOnError;
  }
  if (!handlers.pull) {
    handlers.pull = abortOnError;
  }
  return handlers;
}

ErrorPolicies logAndSkipOptionalMeasurementFrameError(debugLogger logger, std::string_view label) {
  auto policy = [logger](std::string what) {
    return [logger, what = std::move(what)](const Error& err) {
      logger.Logf("Warning: {} frame error skipped: {}", what, err);
      return Error();
    };
  };
  return {policy(std::string(label) + " push"), policy(std::string(label) + " pull")};
}

namespace {

// Takes every frame the sink has ready and hands it to the handler.
Error drainSink(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame filtered, ffmpeg::AVFrame decoded,
                const ErrorPolicy& pullPolicy, const FilteredFrameHandler& onFiltered) {
  for (;;) {
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink, filtered);
    if (!got) {
      if (ffmpeg::Is(got.error(), AVErrorEAgain) || ffmpeg::Is(got.error(), AVErrorEOF)) {
        return Error();
      }
      return pullPolicy(got.error());
    }
    Error handled;
    if (onFiltered) {
      handled = onFiltered(decoded, filtered);
    }
    ffmpeg::AVFrameUnref(filtered);
    if (handled) {
      return handled;
    }
  }
}

}  // namespace

Error runFilterGraph(const std::stop_token& token, audio::Reader& reader, ffmpeg::AVFilterContext source,
                     ffmpeg::AVFilterContext sink, const pumpHandlers& handlers) {
  const pumpHandlers h = withDefaultPolicies(handlers);
  const ffmpeg::OwnedFrame owned(ffmpeg::AVFrameAlloc());
  if (!owned) {
    return Error::New("failed to allocate filtered frame");
  }
  const ffmpeg::AVFrame filtered = owned.get();

  bool graphEnded = false;
  for (;;) {
    if (Error cancelled = TokenErr(token)) {
      return cancelled;
    }
    auto read = reader.ReadFrame();
    if (!read) {
      if (Error err = h.read(read.error())) {
        return err;
      }
      break;
    }
    const ffmpeg::AVFrame frame = *read;
    if (!frame) {
      break;
    }
    if (h.onInput) {
      h.onInput(frame);
    }
    const auto pushed = ffmpeg::AVBuffersrcAddFrameFlags(source, frame, 0);
    if (!pushed) {
      // The graph has ended (a trim reached its end): no later frame can
      // enter, so decoding the rest of the input would be wasted.
      if (ffmpeg::Is(pushed.error(), AVErrorEOF)) {
        graphEnded = true;
        break;
      }
      if (Error err = h.push(pushed.error())) {
        return err;
      }
      continue;
    }
    if (Error err = drainSink(sink, filtered, frame, h.pull, h.onFiltered)) {
      return err;
    }
  }

  if (!graphEnded) {
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, ffmpeg::AVFrame(), 0); !r) {
      return h.push(r.error());
    }
  }
  return drainSink(sink, filtered, ffmpeg::AVFrame(), h.pull, h.onFiltered);
}

}  // namespace murmel::processor
