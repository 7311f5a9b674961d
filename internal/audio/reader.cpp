#include "audio/reader.h"

#include <limits>

#include <fmt/format.h>

#include "ffmpeg/enums.gen.h"

namespace murmel::audio {

namespace {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;
using ffmpeg::AVErrorInvalidData;

constexpr int64_t kNoPts = std::numeric_limits<int64_t>::min();

// Frees the decoder (when there is one), then closes the input (when there is
// one); both variables are left absent.
void freeContexts(ffmpeg::AVCodecContext* decCtx, ffmpeg::AVFormatContext* fmtCtx) {
  if (*decCtx) {
    ffmpeg::AVCodecFreeContext(decCtx);
  }
  if (*fmtCtx) {
    ffmpeg::AVFormatCloseInput(fmtCtx);
  }
}

OpenResult failed(Error err) { return OpenResult{nullptr, std::nullopt, std::move(err)}; }

}  // namespace

double durationSeconds(int64_t duration) {
  if (duration == kNoPts) {
    return 0;
  }
  return static_cast<double>(duration) / 1000000.0;
}

OpenResult OpenAudioFile(const std::string& path) {
  const ffmpeg::OwnedCStr cpath(path);

  ffmpeg::AVFormatContext fmtCtx;
  if (auto r = ffmpeg::AVFormatOpenInput(&fmtCtx, cpath.get(), ffmpeg::AVInputFormat(), nullptr); r.err) {
    return failed(Errorf("failed to open input file: {}", r.err));
  }
  ffmpeg::AVCodecContext decCtx;
  if (auto r = ffmpeg::AVFormatFindStreamInfo(fmtCtx, nullptr); r.err) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to find stream info: {}", r.err));
  }

  int64_t streamIdx = -1;
  ffmpeg::AVStream stream;
  const ffmpeg::Array<ffmpeg::AVStream> streams = fmtCtx.Streams();
  const uint64_t nbStreams = fmtCtx.NbStreams();
  for (uint64_t i = 0; i < nbStreams; ++i) {
    const ffmpeg::AVStream candidate = streams.Get(i);
    if (candidate.Codecpar().CodecType() == ffmpeg::AVMediaType::AVMEDIA_TYPE_AUDIO) {
      streamIdx = static_cast<int64_t>(i);
      stream = candidate;
      break;
    }
  }
  if (streamIdx < 0) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("no audio stream found in file: {}", path));
  }

  const ffmpeg::AVCodecParameters par = stream.Codecpar();
  const ffmpeg::AVCodec decoder = ffmpeg::AVCodecFindDecoder(par.CodecId());
  if (!decoder) {
    // The parameters belong to the input: read the identifier before the
    // input is closed.
    const auto codecId = static_cast<uint32_t>(par.CodecId());
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("decoder not found for codec ID {} in file: {}", codecId, path));
  }
  decCtx = ffmpeg::AVCodecAllocContext3(decoder);
  if (!decCtx) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to allocate decoder context for file: {}", path));
  }
  if (auto r = ffmpeg::AVCodecParametersToContext(decCtx, par); r.err) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to copy codec parameters: {}", r.err));
  }
  // Decoders read packet time stamps in this time base, and the frames they
  // return carry time stamps in it; callers describe the frames to filter
  // graphs by it, so it must be the stream's own.
  decCtx.SetPktTimebase(stream.TimeBase());
  if (auto r = ffmpeg::AVCodecOpen2(decCtx, decoder, nullptr); r.err) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to open decoder: {}", r.err));
  }

  const Metadata metadata{durationSeconds(fmtCtx.Duration()), decCtx.SampleRate(), decCtx.ChLayout().NbChannels()};

  ffmpeg::AVFrame frame = ffmpeg::AVFrameAlloc();
  if (!frame) {
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to allocate frame for file: {}", path));
  }
  ffmpeg::AVPacket packet = ffmpeg::AVPacketAlloc();
  if (!packet) {
    ffmpeg::AVFrameFree(&frame);
    freeContexts(&decCtx, &fmtCtx);
    return failed(Errorf("failed to allocate packet for file: {}", path));
  }
  return OpenResult{std::unique_ptr<Reader>(new Reader(fmtCtx, decCtx, streamIdx, frame, packet, path)), metadata,
                    Error()};
}

FrameResult Reader::endOfStream() const {
  // A few damaged packets (a scratched sector, a recorder that died
  // mid-frame) cost a moment of audio; past that the file is too broken to
  // stand for the recording.
  const bool tooDamaged = packets_.Skipped > 0 && (framesDecoded_ == 0 || packets_.Skipped * 100 > packets_.Sent);
  if (tooDamaged) {
    std::string message = fmt::format("too many damaged packets in file: {} ({} of {} packets could not be decoded)",
                                      path_, packets_.Skipped, packets_.Sent);
    // Invalid data is the cause, so callers can still recognise it.
    return FrameResult{ffmpeg::AVFrame(), Error::Wrap(std::move(message), AVErrorInvalidData)};
  }
  return FrameResult{};
}

FrameResult Reader::ReadFrame() {
  for (;;) {
    const auto received = ffmpeg::AVCodecReceiveFrame(decCtx_, frame_);
    if (!received.err) {
      ++framesDecoded_;
      frame_.SetPts(frame_.BestEffortTimestamp());
      return FrameResult{frame_, Error()};
    }
    if (ffmpeg::Is(received.err, AVErrorEOF)) {
      return endOfStream();
    }
    if (ffmpeg::Is(received.err, AVErrorInvalidData)) {
      // The decoder has dropped the damaged packet and takes the next one.
      ++packets_.Skipped;
      continue;
    }
    if (!ffmpeg::Is(received.err, AVErrorEAgain)) {
      return FrameResult{ffmpeg::AVFrame(), Errorf("failed to receive frame: {}", received.err)};
    }

    const auto read = ffmpeg::AVReadFrame(fmtCtx_, packet_);
    if (ffmpeg::Is(read.err, AVErrorEOF)) {
      // The demuxer is done: put the decoder into draining so that it hands
      // out what it still holds before it reports its own end.
      if (auto r = ffmpeg::AVCodecSendPacket(decCtx_, ffmpeg::AVPacket()); r.err) {
        return FrameResult{ffmpeg::AVFrame(), Errorf("failed to flush decoder: {}", r.err)};
      }
      continue;
    }
    if (read.err) {
      return FrameResult{ffmpeg::AVFrame(), Errorf("failed to read frame: {}", read.err)};
    }
    if (packet_.StreamIndex() == streamIdx_) {
      const auto sent = ffmpeg::AVCodecSendPacket(decCtx_, packet_);
      ffmpeg::AVPacketUnref(packet_);
      ++packets_.Sent;
      if (ffmpeg::Is(sent.err, AVErrorInvalidData)) {
        // The decoder took the packet and failed to decode it; it is ready
        // for the next one.
        ++packets_.Skipped;
        continue;
      }
      if (sent.err) {
        return FrameResult{ffmpeg::AVFrame(), Errorf("failed to send packet: {}", sent.err)};
      }
      continue;
    }
    ffmpeg::AVPacketUnref(packet_);
  }
}

Error Reader::SeekTo(int64_t timestamp) {
  const auto r = ffmpeg::AVFormatSeekFile(fmtCtx_, -1, std::numeric_limits<int64_t>::min(), timestamp,
                                          std::numeric_limits<int64_t>::max(), 0);
  if (r.err) {
    return Errorf("failed to seek: {}", r.err);
  }
  ffmpeg::AVCodecFlushBuffers(decCtx_);
  return Error();
}

void Reader::Close() {
  if (frame_) {
    ffmpeg::AVFrameFree(&frame_);
  }
  if (packet_) {
    ffmpeg::AVPacketFree(&packet_);
  }
  freeContexts(&decCtx_, &fmtCtx_);
}

}  // namespace murmel::audio
