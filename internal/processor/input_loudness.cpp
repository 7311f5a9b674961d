#include "processor/input_loudness.h"

#include "processor/frame_processor.h"

namespace murmel::processor {

namespace {

// The analysis stage's meter, without the downmix in front of it; dual mono
// matters only to a mono input.
constexpr std::string_view kLayoutMeter = "ebur128=metadata=1:peak=sample+true:dualmono=true";

// AV_BUFFERSRC_FLAG_KEEP_REF: the decoded frame still goes to the analysis
// graph after this one.
constexpr int64_t kKeepRef = 8;

}  // namespace

layoutLoudnessMeter::~layoutLoudnessMeter() {
  ffmpeg::AVFrameFree(&out_);
  ffmpeg::AVFilterGraphFree(&graph_);
}

Error layoutLoudnessMeter::Open(ffmpeg::AVCodecContext decoder) {
  FilterGraphSetup g = setupFilterGraph(decoder, kLayoutMeter);
  if (g.err) {
    return g.err;
  }
  graph_ = g.graph;
  source_ = g.source;
  sink_ = g.sink;
  out_ = ffmpeg::AVFrameAlloc();
  if (!out_) {
    return Error::New("failed to allocate filtered frame");
  }
  return Error();
}

Error layoutLoudnessMeter::Push(ffmpeg::AVFrame decoded) {
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, decoded, kKeepRef); r.err) {
    return Errorf("failed to add frame to filter: {}", r.err);
  }
  return drain();
}

Error layoutLoudnessMeter::Finish() {
  if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source_, ffmpeg::AVFrame(), 0); r.err) {
    return Errorf("failed to add frame to filter: {}", r.err);
  }
  return drain();
}

Error layoutLoudnessMeter::drain() {
  for (;;) {
    const auto got = ffmpeg::AVBuffersinkGetFrame(sink_, out_);
    if (got.err) {
      if (ffmpeg::Is(got.err, ffmpeg::AVErrorEAgain) || ffmpeg::Is(got.err, ffmpeg::AVErrorEOF)) {
        return Error();
      }
      return Errorf("failed to get filtered frame: {}", got.err);
    }
    const ffmpeg::AVDictionary dict = out_.Metadata();
    extractFrameMetadata(dict, acc_, SpectralMetrics(), extractFrameLoudnessMetrics(dict));
    ffmpeg::AVFrameUnref(out_);
  }
}

}  // namespace murmel::processor
