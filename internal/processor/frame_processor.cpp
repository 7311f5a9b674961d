/*
 * Builds FFmpeg audio filter graphs from a chain text and pumps decoded frames through them. A
 * graph is made in steps: a buffer source described by the decoder, a buffer sink, then the parsed
 * chain that links the two. runFilterGraph alternates one push into the source with a full drain
 * of the sink, so filtered frames reach the handler while the input is still being read. Mirrored
 * padding takes the same push path as decoded frames. The source and sink are views into the
 * graph, so the graph has to be configured before a run and outlive it.
 */
#include "processor/frame_processor.h"

#include <fmt/format.h>

#include "base/cancel.h"
#include "ffmpeg/frames.h"

namespace murmel::processor {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;

// The entry comes back without an owner, so the caller has to wrap it at once. It is absent when
// the allocation fails, which linkFilterGraph tests for.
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
  // A named owner keeps the C string alive through the create call below.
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
  // This buffer has no owner: the error path and the normal path each free it by hand.
  ffmpeg::CStr layout = ffmpeg::AllocCStr(64);
  const auto described = ffmpeg::AVChannelLayoutDescribe(decoder.ChLayout(), layout, 64);
  if (!described) {
    layout.Free();
    return std::unexpected(Errorf("failed to get channel layout: {}", described.error()));
  }
  const ffmpeg::AVRational tb = decoder.PktTimebase();
  // Reads the layout text, so it must come before the Free below. A mono 16-bit file at 44.1 kHz
  // can give time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=mono.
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
  // Owns the filters created below as well, so each early return frees them together with the
  // graph.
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
  // Tested together because the owners free whichever entry was made.
  if (!outputs || !inputs) {
    return std::unexpected(Errorf("failed to parse filter graph: {}", ffmpeg::WrapErr(-12)));
  }
  const ffmpeg::OwnedCStr text(chain);
  // The parser takes both lists by address and may change them; their owners free what is left,
  // whether parsing succeeds or not.
  if (auto r = ffmpeg::AVFilterGraphParsePtr(graph.get(), text.get(), inputs.slot(), outputs.slot(), nullptr); !r) {
    return std::unexpected(Errorf("failed to parse filter graph: {}", r.error()));
  }
  // Pads left open and formats that do not fit are only found here, so a text can parse and still
  // fail.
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
  // A rate of 0 gives 0 s instead of a division by zero. At 44100 Hz, 22050 samples are 0.5 s.
  const auto seconds = [rate = counts.SampleRate](int64_t samples) {
    return rate > 0 ? static_cast<double>(samples) / static_cast<double>(rate) : 0.0;
  };
  DecodedAudio a;
  a.Samples = counts.Decoded;
  // Silence counts towards the length but not towards Samples: 88200 decoded and 44100 silent
  // samples at 44100 Hz give 3.0 s.
  a.Seconds = seconds(counts.Decoded + counts.Silence);
  a.MissingSeconds = seconds(counts.Missing());
  a.FirstGapSeconds = counts.FirstMissing >= 0 ? seconds(counts.FirstMissing) : 0;
  return a;
}

Error breakOnError(const Error&) { return Error(); }

Error abortOnError(const Error& err) { return err; }

Error deferLoudnormFrameErrorToStatsFile(const Error&) { return Error(); }

// Works on a copy, so the caller's handlers stay as they are. Afterwards the pump can call the
// three policies untested, while onFiltered and onInput may still be absent.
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
  // Each policy holds its own copy of the text, so it does not depend on label's characters after
  // this returns.
  auto policy = [logger](std::string what) {
    return [logger, what = std::move(what)](const Error& err) {
      logger.Logf("Warning: {} frame error skipped: {}", what, err);
      return Error();
    };
  };
  return {policy(std::string(label) + " push"), policy(std::string(label) + " pull")};
}

ffmpeg::OwnedFrame mirroredPadding(ffmpeg::AVFrame edge, int64_t samples, bool before, ffmpeg::AVRational timeBase) {
  if (!edge) {
    return ffmpeg::OwnedFrame();
  }
  const int64_t n = edge.NbSamples();
  const int64_t rate = edge.SampleRate();
  if (samples <= 0 || n <= 0 || rate <= 0) {
    return ffmpeg::OwnedFrame();
  }
  ffmpeg::OwnedFrame owned(ffmpeg::AVFrameAlloc());
  if (!owned) {
    return owned;
  }
  const ffmpeg::AVFrame pad = owned.get();
  pad.SetFormat(edge.Format());
  pad.SetSampleRate(rate);
  pad.SetNbSamples(samples);
  // The left side has to run first: the buffer is sized from the layout copied there and the
  // format and sample count set above.
  if (!ffmpeg::AVChannelLayoutCopy(pad.ChLayout(), edge.ChLayout()) || !ffmpeg::AVFrameGetBuffer(pad, 0)) {
    return ffmpeg::OwnedFrame();
  }
  // Reflection without repeating the edge sample: k samples away from the
  // edge reads the sample k into the frame, bouncing off its far end.
  const int64_t period = 2 * (n - 1);
  auto reflected = [n, period](int64_t k) {
    if (period == 0) {
      return int64_t{0};
    }
    const int64_t m = k % period;
    return m <= n - 1 ? m : period - m;
  };
  const auto format = static_cast<ffmpeg::AVSampleFormat>(edge.Format());
  const int64_t channels = edge.ChLayout().NbChannels();
  for (int64_t j = 0; j < samples; ++j) {
    // The distance is 1 right beside the frame. With n = 4 and 2 samples, both sides read index 2
    // and then 1: the lead-in so ends next to sample 0, and the tail leads away from sample 3.
    const int64_t from = before ? reflected(samples - j) : n - 1 - reflected(j + 1);
    ffmpeg::AVSamplesCopy(pad.ExtendedData(), edge.ExtendedData(), j, from, 1, channels, format);
  }
  const ffmpeg::AVRational perSample = ffmpeg::AVMakeQ(1, rate);
  pad.SetDuration(ffmpeg::AVRescaleQ(samples, perSample, timeBase));
  // A pad before ends where edge starts, and a pad after starts where edge ends.
  if (edge.Pts() != AV_NOPTS_VALUE) {
    pad.SetPts(before ? edge.Pts() - ffmpeg::AVRescaleQ(samples, perSample, timeBase)
                      : edge.Pts() + ffmpeg::AVRescaleQ(n, perSample, timeBase));
  }
  return owned;
}

namespace {

// Takes every frame the sink has ready and hands it to the handler.
Error drainSink(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame filtered, ffmpeg::AVFrame decoded,
                const ErrorPolicy& pullPolicy, const FilteredFrameHandler& onFiltered) {
  for (;;) {
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink, filtered);
    if (!got) {
      // The sink wants more input or has finished. Neither is a failure, so the policy is not
      // asked.
      if (ffmpeg::Is(got.error(), AVErrorEAgain) || ffmpeg::Is(got.error(), AVErrorEOF)) {
        return Error();
      }
      return pullPolicy(got.error());
    }
    Error handled;
    if (onFiltered) {
      handled = onFiltered(decoded, filtered);
    }
    // Released before the handler's result is looked at, so the frame is empty on both paths.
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
  const ffmpeg::AVRational timeBase = reader.DecoderContext().PktTimebase();

  bool graphEnded = false;
  // Pushes one frame and drains the sink; an error ends the run.
  auto feed = [&](ffmpeg::AVFrame frame) -> Error {
    const auto pushed = ffmpeg::AVBuffersrcAddFrameFlags(source, frame, 0);
    if (!pushed) {
      // The graph has ended (a trim reached its end): no later frame can
      // enter, so decoding the rest of the input would be wasted.
      if (ffmpeg::Is(pushed.error(), AVErrorEOF)) {
        graphEnded = true;
        return Error();
      }
      // When the policy skips the error, this push is not followed by a drain.
      return h.push(pushed.error());
    }
    return drainSink(sink, filtered, frame, h.pull, h.onFiltered);
  };
  auto padding = [&](ffmpeg::AVFrame edge, int64_t samples, bool before) -> Error {
    ffmpeg::OwnedFrame pad = mirroredPadding(edge, samples, before, timeBase);
    if (!pad) {
      return Error::New("failed to allocate padding frame");
    }
    return feed(pad.get());
  };
  // A reference to the last decoded frame, for the tail.
  const ffmpeg::OwnedFrame last(h.padding.tail > 0 ? ffmpeg::AVFrameAlloc() : ffmpeg::AVFrame());
  if (h.padding.tail > 0 && !last) {
    return Error::New("failed to allocate padding frame");
  }
  bool haveLast = false;
  bool first = true;
  for (;;) {
    if (Error cancelled = TokenErr(token)) {
      return cancelled;
    }
    auto read = reader.ReadFrame();
    if (!read) {
      // A read error never leads to another read. If the policy returns none, the loop ends and
      // the tail and flush below still run.
      if (Error err = h.read(read.error())) {
        return err;
      }
      break;
    }
    const ffmpeg::AVFrame frame = *read;
    if (!frame) {
      break;
    }
    // Comes before the lead-in is mirrored, so a change the handler makes to the first frame also
    // shows in its padding.
    if (h.onInput) {
      h.onInput(frame);
    }
    if (first && h.padding.leadIn > 0) {
      if (Error err = padding(frame, h.padding.leadIn, true)) {
        return err;
      }
      if (graphEnded) {
        break;
      }
    }
    first = false;
    // Taken before the push, because a push without a keep flag moves the frame's data into the
    // graph.
    if (last) {
      ffmpeg::AVFrameUnref(last.get());
      if (!ffmpeg::AVFrameRef(last.get(), frame)) {
        return Error::New("failed to allocate padding frame");
      }
      haveLast = true;
    }
    if (Error err = feed(frame)) {
      return err;
    }
    if (graphEnded) {
      break;
    }
  }

  // An input without frames has no edge to mirror and gets no tail.
  if (!graphEnded && haveLast) {
    if (Error err = padding(last.get(), h.padding.tail, false)) {
      return err;
    }
  }
  // Tested again, since the tail itself can end the graph. The absent frame marks the end of
  // stream and makes the filters release what they hold back.
  if (!graphEnded) {
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, ffmpeg::AVFrame(), 0); !r) {
      return h.push(r.error());
    }
  }
  return drainSink(sink, filtered, ffmpeg::AVFrame(), h.pull, h.onFiltered);
}

}  // namespace murmel::processor
