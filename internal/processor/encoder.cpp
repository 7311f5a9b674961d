#include "processor/encoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ffmpeg/enums.gen.h"
#include "processor/samples.h"

namespace murmel::processor {

namespace {

constexpr int64_t kCompressionLevel = 5;
constexpr int64_t kFrameSize = 4096;
constexpr int64_t kIntermediateBits = 24;

constexpr double kSilenceLevel = -70;
constexpr double kUnreadableLevel = -30;
constexpr double kSilenceRms = 0.00001;

// A writer that has been closed (or never opened) must fail, not hand the
// library a NULL context.
Error closedError() { return Error::New("encoder is closed"); }

std::string sampleFormatName(int64_t format) {
  std::string name = ffmpeg::AVGetSampleFmtName(static_cast<ffmpeg::AVSampleFormat>(format)).String();
  return name.empty() ? fmt::format("sample format {}", format) : name;
}

// The encoder takes a frame's bytes as being in its own format, layout and
// rate; a frame in any other would be written as noise, not refused.
Error checkFrameFormat(ffmpeg::AVFrame frame, ffmpeg::AVCodecContext enc) {
  const int64_t rate = frame.SampleRate();
  if (frame.Format() == static_cast<int64_t>(enc.SampleFmt()) &&
      frame.ChLayout().NbChannels() == enc.ChLayout().NbChannels() && (rate <= 0 || rate == enc.SampleRate())) {
    return Error();
  }
  return Errorf("frame of {} at {} Hz with {} channels does not match the encoder's {} at {} Hz with {} channels",
                sampleFormatName(frame.Format()), rate, frame.ChLayout().NbChannels(),
                sampleFormatName(static_cast<int64_t>(enc.SampleFmt())), enc.SampleRate(), enc.ChLayout().NbChannels());
}

// Releases what createOutputEncoder made so far, unless it got to the end.
struct OpenCleanup {
  ffmpeg::AVFormatContext* fmtCtx;
  ffmpeg::AVCodecContext* encCtx;
  bool armed = true;

  ~OpenCleanup() {
    if (!armed) {
      return;
    }
    if (ffmpeg::AVIOContext pb = fmtCtx->Pb(); pb && (fmtCtx->Oformat().Flags() & AVFMT_NOFILE) == 0) {
      ffmpeg::AVIOClose(pb);
      fmtCtx->SetPb(ffmpeg::AVIOContext());
    }
    if (*encCtx) {
      ffmpeg::AVCodecFreeContext(encCtx);
    }
    ffmpeg::AVFormatFreeContext(*fmtCtx);
    *fmtCtx = ffmpeg::AVFormatContext();
  }
};

}  // namespace

Encoder::Encoder(Encoder&& other) noexcept
    : fmtCtx_(std::exchange(other.fmtCtx_, ffmpeg::AVFormatContext())),
      encCtx_(std::exchange(other.encCtx_, ffmpeg::AVCodecContext())),
      stream_(std::exchange(other.stream_, ffmpeg::AVStream())),
      packet_(std::exchange(other.packet_, ffmpeg::AVPacket())) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    Close();
    fmtCtx_ = std::exchange(other.fmtCtx_, ffmpeg::AVFormatContext());
    encCtx_ = std::exchange(other.encCtx_, ffmpeg::AVCodecContext());
    stream_ = std::exchange(other.stream_, ffmpeg::AVStream());
    packet_ = std::exchange(other.packet_, ffmpeg::AVPacket());
  }
  return *this;
}

EncoderResult createOutputEncoder(const std::string& outputPath, ffmpeg::AVFilterContext sink) {
  EncoderResult result;
  auto fail = [&result](Error err) {
    result.err = std::move(err);
    return std::move(result);
  };

  const ffmpeg::OwnedCStr cpath(outputPath);

  ffmpeg::AVFormatContext fmtCtx;
  if (auto r = ffmpeg::AVFormatAllocOutputContext2(&fmtCtx, ffmpeg::AVOutputFormat(), ffmpeg::GlobalCStr("flac"),
                                                   cpath.get());
      r.err || !fmtCtx) {
    return fail(Errorf("failed to allocate output context: {}", r.err ? r.err : Error::New("no context")));
  }
  ffmpeg::AVCodecContext encCtx;
  OpenCleanup cleanup{&fmtCtx, &encCtx};

  const ffmpeg::AVCodec codec = ffmpeg::AVCodecFindEncoder(ffmpeg::AVCodecID::AV_CODEC_ID_FLAC);
  if (!codec) {
    return fail(Errorf("FLAC encoder not found for output: {}", outputPath));
  }
  const ffmpeg::AVStream stream = ffmpeg::AVFormatNewStream(fmtCtx, ffmpeg::AVCodec());
  if (!stream) {
    return fail(Errorf("failed to create stream for output: {}", outputPath));
  }
  encCtx = ffmpeg::AVCodecAllocContext3(codec);
  if (!encCtx) {
    return fail(Errorf("failed to allocate encoder context for output: {}", outputPath));
  }

  // The library's sink queries read the sink's input link: without a sink
  // there is nothing to read.
  if (!sink) {
    return fail(Errorf("failed to get sample format: {}", Error::New("no buffer sink")));
  }
  const auto format = ffmpeg::AVBuffersinkGetFormat(sink);
  if (format.err) {
    return fail(Errorf("failed to get sample format: {}", format.err));
  }
  const auto rate = ffmpeg::AVBuffersinkGetSampleRate(sink);
  if (rate.err) {
    return fail(Errorf("failed to get sample rate: {}", rate.err));
  }
  const ffmpeg::AVRational timeBase = ffmpeg::AVBuffersinkGetTimeBase(sink);

  // A sink of 32-bit samples feeds a pass-2 file that later passes read: it
  // is kept at 24 bits (FLAC's 24-bit samples travel in s32). Everything else
  // is written as 16-bit, the published format.
  if (static_cast<ffmpeg::AVSampleFormat>(format.value) == ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32) {
    encCtx.SetSampleFmt(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32);
    encCtx.SetBitsPerRawSample(kIntermediateBits);
  } else {
    encCtx.SetSampleFmt(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16);
  }
  encCtx.SetSampleRate(rate.value);
  const auto channels = ffmpeg::AVBuffersinkGetChannels(sink);
  if (channels.err) {
    return fail(Errorf("failed to get channels: {}", channels.err));
  }
  ffmpeg::AVChannelLayoutDefault(encCtx.ChLayout(), channels.value);

  if (auto r = ffmpeg::AVOptSetInt(encCtx.RawPtr(), ffmpeg::GlobalCStr("compression_level"), kCompressionLevel, 0);
      r.err) {
    return fail(Errorf("failed to set FLAC compression level: {}", r.err));
  }
  encCtx.SetFrameSize(kFrameSize);
  if ((fmtCtx.Oformat().Flags() & AVFMT_GLOBALHEADER) != 0) {
    encCtx.SetFlags(encCtx.Flags() | AV_CODEC_FLAG_GLOBAL_HEADER);
  }
  encCtx.SetTimeBase(timeBase);

  if (auto r = ffmpeg::AVCodecOpen2(encCtx, codec, nullptr); r.err) {
    return fail(Errorf("failed to open encoder: {}", r.err));
  }
  if (auto r = ffmpeg::AVCodecParametersFromContext(stream.Codecpar(), encCtx); r.err) {
    return fail(Errorf("failed to copy encoder parameters: {}", r.err));
  }
  stream.SetTimeBase(encCtx.TimeBase());

  if ((fmtCtx.Oformat().Flags() & AVFMT_NOFILE) == 0) {
    ffmpeg::AVIOContext pb;
    if (auto r = ffmpeg::AVIOOpen(&pb, cpath.get(), AVIO_FLAG_WRITE); r.err) {
      return fail(Errorf("failed to open output file: {}", r.err));
    }
    fmtCtx.SetPb(pb);
  }
  if (auto r = ffmpeg::AVFormatWriteHeader(fmtCtx, nullptr); r.err) {
    return fail(Errorf("failed to write header: {}", r.err));
  }
  const ffmpeg::AVPacket packet = ffmpeg::AVPacketAlloc();
  if (!packet) {
    return fail(Errorf("failed to allocate packet for output: {}", outputPath));
  }

  cleanup.armed = false;
  result.encoder.fmtCtx_ = fmtCtx;
  result.encoder.encCtx_ = encCtx;
  result.encoder.stream_ = stream;
  result.encoder.packet_ = packet;
  return result;
}

Error Encoder::WriteFrame(ffmpeg::AVFrame frame) {
  if (!encCtx_) {
    return Errorf("failed to send frame to encoder: {}", closedError());
  }
  if (frame) {
    if (Error err = checkFrameFormat(frame, encCtx_)) {
      return Errorf("failed to send frame to encoder: {}", err);
    }
  }
  if (frame && frame.Pts() != AV_NOPTS_VALUE) {
    frame.SetPts(ffmpeg::AVRescaleQ(frame.Pts(), frame.TimeBase(), encCtx_.TimeBase()));
  }
  if (auto r = ffmpeg::AVCodecSendFrame(encCtx_, frame); r.err) {
    return Errorf("failed to send frame to encoder: {}", r.err);
  }
  return receivePackets();
}

Error Encoder::Flush() {
  if (!encCtx_) {
    return Errorf("failed to flush encoder: {}", closedError());
  }
  if (auto r = ffmpeg::AVCodecSendFrame(encCtx_, ffmpeg::AVFrame()); r.err) {
    return Errorf("failed to flush encoder: {}", r.err);
  }
  return receivePackets();
}

Error Encoder::receivePackets() {
  for (;;) {
    ffmpeg::AVPacketUnref(packet_);
    const auto r = ffmpeg::AVCodecReceivePacket(encCtx_, packet_);
    if (ffmpeg::Is(r.err, ffmpeg::AVErrorEAgain) || ffmpeg::Is(r.err, ffmpeg::AVErrorEOF)) {
      return Error();
    }
    if (r.err) {
      return Errorf("failed to receive packet: {}", r.err);
    }
    packet_.SetStreamIndex(0);
    ffmpeg::AVPacketRescaleTs(packet_, encCtx_.TimeBase(), stream_.TimeBase());
    if (auto w = ffmpeg::AVInterleavedWriteFrame(fmtCtx_, packet_); w.err) {
      return Errorf("failed to write packet: {}", w.err);
    }
  }
}

Error Encoder::Close() {
  if (!fmtCtx_) {
    return Error();
  }
  Error first;
  if (auto r = ffmpeg::AVWriteTrailer(fmtCtx_); r.err) {
    first = Errorf("failed to write trailer: {}", r.err);
  }
  if (packet_) {
    ffmpeg::AVPacketFree(&packet_);
  }
  if (encCtx_) {
    ffmpeg::AVCodecFreeContext(&encCtx_);
  }
  if (ffmpeg::AVIOContext pb = fmtCtx_.Pb(); pb && (fmtCtx_.Oformat().Flags() & AVFMT_NOFILE) == 0) {
    if (auto r = ffmpeg::AVIOClose(pb); r.err && !first) {
      first = Errorf("failed to close output file: {}", r.err);
    }
    fmtCtx_.SetPb(ffmpeg::AVIOContext());
  }
  ffmpeg::AVFormatFreeContext(fmtCtx_);
  fmtCtx_ = ffmpeg::AVFormatContext();
  stream_ = ffmpeg::AVStream();
  return first;
}

double calculateFrameLevel(ffmpeg::AVFrame frame) {
  const FrameSums sums = frameSumSquaresAndPeak(frame);
  if (!sums.ok || sums.count <= 0) {
    return kUnreadableLevel;
  }
  const double rms = std::sqrt(sums.sumSquares / static_cast<double>(sums.count));
  // A NaN sample would carry through the clamp and out of the meter's range.
  if (std::isnan(rms)) {
    return kUnreadableLevel;
  }
  if (rms < kSilenceRms) {
    return kSilenceLevel;
  }
  return std::clamp(20 * std::log10(rms), kSilenceLevel, 0.0);
}

}  // namespace murmel::processor
