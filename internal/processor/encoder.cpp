/*
 * Writes the audio of a filter sink to a FLAC file and measures the level of single frames.
 * createOutputEncoder takes sample format, rate, channel count and time base from the sink, opens
 * codec and file, writes the header and hands back an Encoder that owns them. WriteFrame and Flush
 * feed the codec, and both drain it through receivePackets into the muxer. The order is WriteFrame
 * per frame, Flush once, then Close, since Close writes the trailer without draining the codec.
 * calculateFrameLevel stands apart and keeps no state.
 */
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

// Levels are in dB relative to full scale. The RMS threshold 0.00001 equals -100 dB, well under
// the -70 floor; it mainly keeps a zero RMS away from log10.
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
  // A rate of zero or less counts as unset and passes. Layouts are compared by channel count
  // alone, so two different six-channel layouts match, while a 44100 Hz frame for a 48000 Hz
  // encoder is refused.
  const int64_t rate = frame.SampleRate();
  if (frame.Format() == static_cast<int64_t>(enc.SampleFmt()) &&
      frame.ChLayout().NbChannels() == enc.ChLayout().NbChannels() && (rate <= 0 || rate == enc.SampleRate())) {
    return Error();
  }
  return Errorf("frame of {} at {} Hz with {} channels does not match the encoder's {} at {} Hz with {} channels",
                sampleFormatName(frame.Format()), rate, frame.ChLayout().NbChannels(),
                sampleFormatName(static_cast<int64_t>(enc.SampleFmt())), enc.SampleRate(), enc.ChLayout().NbChannels());
}

}  // namespace

// The stream belongs to the muxer, so its plain handle is swapped for an empty one; the moved-from
// object must not keep pointing into a context it no longer owns.
Encoder::Encoder(Encoder&& other) noexcept
    : fmtCtx_(std::move(other.fmtCtx_)),
      encCtx_(std::move(other.encCtx_)),
      stream_(std::exchange(other.stream_, ffmpeg::AVStream())),
      packet_(std::move(other.packet_)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    // The output held so far is finished first, trailer included, before its owners are
    // overwritten. An error from that is dropped here, so a caller who needs it calls Close
    // beforehand.
    Close();
    fmtCtx_ = std::move(other.fmtCtx_);
    encCtx_ = std::move(other.encCtx_);
    stream_ = std::exchange(other.stream_, ffmpeg::AVStream());
    packet_ = std::move(other.packet_);
  }
  return *this;
}

std::expected<Encoder, Error> createOutputEncoder(const std::string& outputPath, ffmpeg::AVFilterContext sink) {
  const ffmpeg::OwnedCStr cpath(outputPath);

  // On a failure the owners release in reverse order: the packet, the
  // encoder, then the muxer with the file it opened.
  ffmpeg::OwnedOutputContext fmtCtx;
  // The container is named explicitly, so the path's extension does not choose it.
  if (auto r = ffmpeg::AVFormatAllocOutputContext2(fmtCtx.slot(), ffmpeg::AVOutputFormat(), ffmpeg::GlobalCStr("flac"),
                                                   cpath.get());
      !r || !fmtCtx) {
    return std::unexpected(Errorf("failed to allocate output context: {}", r ? Error::New("no context") : r.error()));
  }
  const ffmpeg::AVFormatContext muxer = fmtCtx.get();

  const ffmpeg::AVCodec codec = ffmpeg::AVCodecFindEncoder(ffmpeg::AVCodecID::AV_CODEC_ID_FLAC);
  if (!codec) {
    return std::unexpected(Errorf("FLAC encoder not found for output: {}", outputPath));
  }
  const ffmpeg::AVStream stream = ffmpeg::AVFormatNewStream(muxer, ffmpeg::AVCodec());
  if (!stream) {
    return std::unexpected(Errorf("failed to create stream for output: {}", outputPath));
  }
  ffmpeg::OwnedCodecContext encCtx(ffmpeg::AVCodecAllocContext3(codec));
  if (!encCtx) {
    return std::unexpected(Errorf("failed to allocate encoder context for output: {}", outputPath));
  }
  const ffmpeg::AVCodecContext enc = encCtx.get();

  // The library's sink queries read the sink's input link: without a sink
  // there is nothing to read.
  if (!sink) {
    return std::unexpected(Errorf("failed to get sample format: {}", Error::New("no buffer sink")));
  }
  const auto format = ffmpeg::AVBuffersinkGetFormat(sink);
  if (!format) {
    return std::unexpected(Errorf("failed to get sample format: {}", format.error()));
  }
  const auto rate = ffmpeg::AVBuffersinkGetSampleRate(sink);
  if (!rate) {
    return std::unexpected(Errorf("failed to get sample rate: {}", rate.error()));
  }
  const ffmpeg::AVRational timeBase = ffmpeg::AVBuffersinkGetTimeBase(sink);

  // A sink of 32-bit samples feeds a pass-2 file that later passes read: it
  // is kept at 24 bits (FLAC's 24-bit samples travel in s32). Everything else
  // is written as 16-bit, the published format.
  if (static_cast<ffmpeg::AVSampleFormat>(*format) == ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32) {
    enc.SetSampleFmt(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S32);
    enc.SetBitsPerRawSample(kIntermediateBits);
  } else {
    enc.SetSampleFmt(ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16);
  }
  enc.SetSampleRate(*rate);
  const auto channels = ffmpeg::AVBuffersinkGetChannels(sink);
  if (!channels) {
    return std::unexpected(Errorf("failed to get channels: {}", channels.error()));
  }
  // Only the channel count comes from the sink; the layout is the library's default for that
  // count.
  ffmpeg::AVChannelLayoutDefault(enc.ChLayout(), *channels);

  if (auto r = ffmpeg::AVOptSetInt(enc.RawPtr(), ffmpeg::GlobalCStr("compression_level"), kCompressionLevel, 0); !r) {
    return std::unexpected(Errorf("failed to set FLAC compression level: {}", r.error()));
  }
  // Frame size, compression level and the global header flag are settings the codec reads when it
  // opens, so they have to be in place before AVCodecOpen2.
  enc.SetFrameSize(kFrameSize);
  if ((muxer.Oformat().Flags() & AVFMT_GLOBALHEADER) != 0) {
    enc.SetFlags(enc.Flags() | AV_CODEC_FLAG_GLOBAL_HEADER);
  }
  enc.SetTimeBase(timeBase);

  if (auto r = ffmpeg::AVCodecOpen2(enc, codec, nullptr); !r) {
    return std::unexpected(Errorf("failed to open encoder: {}", r.error()));
  }
  // Copied after the open, because opening the codec is what produces the FLAC stream header data
  // the muxer needs.
  if (auto r = ffmpeg::AVCodecParametersFromContext(stream.Codecpar(), enc); !r) {
    return std::unexpected(Errorf("failed to copy encoder parameters: {}", r.error()));
  }
  // This is a request: writing the header may settle on another time base, which is why
  // receivePackets rescales every packet.
  stream.SetTimeBase(enc.TimeBase());

  if ((muxer.Oformat().Flags() & AVFMT_NOFILE) == 0) {
    ffmpeg::AVIOContext pb;
    if (auto r = ffmpeg::AVIOOpen(&pb, cpath.get(), AVIO_FLAG_WRITE); !r) {
      return std::unexpected(Errorf("failed to open output file: {}", r.error()));
    }
    muxer.SetPb(pb);
  }
  if (auto r = ffmpeg::AVFormatWriteHeader(muxer, nullptr); !r) {
    return std::unexpected(Errorf("failed to write header: {}", r.error()));
  }
  ffmpeg::OwnedPacket packet(ffmpeg::AVPacketAlloc());
  if (!packet) {
    return std::unexpected(Errorf("failed to allocate packet for output: {}", outputPath));
  }

  // The Encoder is filled only once the header is written, so a muxer held in fmtCtx_ is ready for
  // the trailer that Close writes.
  Encoder encoder;
  encoder.fmtCtx_ = std::move(fmtCtx);
  encoder.encCtx_ = std::move(encCtx);
  encoder.stream_ = stream;
  encoder.packet_ = std::move(packet);
  return encoder;
}

// An empty frame skips the checks and reaches the codec as the end-of-stream signal, just as in
// Flush.
Error Encoder::WriteFrame(ffmpeg::AVFrame frame) {
  const ffmpeg::AVCodecContext enc = encCtx_.get();
  if (!enc) {
    return Errorf("failed to send frame to encoder: {}", closedError());
  }
  if (frame) {
    if (Error err = checkFrameFormat(frame, enc)) {
      return Errorf("failed to send frame to encoder: {}", err);
    }
  }
  // The timestamp is rewritten in the caller's own frame: 500 in units of 1/1000 becomes 24000 in
  // units of 1/48000. The "no timestamp" marker is no real time and must not be scaled.
  if (frame && frame.Pts() != AV_NOPTS_VALUE) {
    frame.SetPts(ffmpeg::AVRescaleQ(frame.Pts(), frame.TimeBase(), enc.TimeBase()));
  }
  if (auto r = ffmpeg::AVCodecSendFrame(enc, frame); !r) {
    return Errorf("failed to send frame to encoder: {}", r.error());
  }
  return receivePackets();
}

// Ends the stream: the codec gives out what it still holds and takes no frames afterwards.
Error Encoder::Flush() {
  if (!encCtx_) {
    return Errorf("failed to flush encoder: {}", closedError());
  }
  if (auto r = ffmpeg::AVCodecSendFrame(encCtx_.get(), ffmpeg::AVFrame()); !r) {
    return Errorf("failed to flush encoder: {}", r.error());
  }
  return receivePackets();
}

Error Encoder::receivePackets() {
  const ffmpeg::AVPacket packet = packet_.get();
  for (;;) {
    ffmpeg::AVPacketUnref(packet);
    const auto r = ffmpeg::AVCodecReceivePacket(encCtx_.get(), packet);
    if (!r) {
      // Both are normal ends of the drain: EAGAIN means the codec wants another frame, EOF that a
      // flushed codec is empty. Draining this far after each send leaves room for the next one.
      if (ffmpeg::Is(r.error(), ffmpeg::AVErrorEAgain) || ffmpeg::Is(r.error(), ffmpeg::AVErrorEOF)) {
        return Error();
      }
      return Errorf("failed to receive packet: {}", r.error());
    }
    packet.SetStreamIndex(0);
    ffmpeg::AVPacketRescaleTs(packet, encCtx_.get().TimeBase(), stream_.TimeBase());
    if (auto w = ffmpeg::AVInterleavedWriteFrame(fmtCtx_.get(), packet); !w) {
      return Errorf("failed to write packet: {}", w.error());
    }
  }
}

// A second call, or one on a moved-from Encoder, finds no muxer and succeeds. A failed step does
// not stop the release of the rest, and the first error is the one returned.
Error Encoder::Close() {
  if (!fmtCtx_) {
    return Error();
  }
  Error first;
  if (auto r = ffmpeg::AVWriteTrailer(fmtCtx_.get()); !r) {
    first = Errorf("failed to write trailer: {}", r.error());
  }
  packet_.reset();
  encCtx_.reset();
  // The file is closed before the owner frees the muxer, so that its error
  // is heard.
  if (auto r = ffmpeg::CloseOutputFile(fmtCtx_.get()); !r && !first) {
    first = Errorf("failed to close output file: {}", r.error());
  }
  fmtCtx_.reset();
  stream_ = ffmpeg::AVStream();
  return first;
}

double calculateFrameLevel(ffmpeg::AVFrame frame) {
  const FrameSums sums = frameSumSquaresAndPeak(frame);
  // The count check also guards the division below.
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
  // An RMS of 0.1 gives -20; 0.0001 gives -80 and is raised to -70; anything above 1 is held at 0.
  return std::clamp(20 * std::log10(rms), kSilenceLevel, 0.0);
}

}  // namespace murmel::processor
