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

}  // namespace

double durationSeconds(int64_t duration) {
  if (duration == kNoPts) {
    return 0;
  }
  return static_cast<double>(duration) / 1000000.0;
}

std::expected<OpenedAudio, Error> OpenAudioFile(const std::string& path) {
  const ffmpeg::OwnedCStr cpath(path);

  // On every way out the owners release in reverse order of declaration:
  // packet, frame, decoder, then the input, whose stream parameters an error
  // message may still read while it is made.
  ffmpeg::OwnedInputContext fmtCtx;
  if (auto r = ffmpeg::AVFormatOpenInput(fmtCtx.slot(), cpath.get(), ffmpeg::AVInputFormat(), nullptr); !r) {
    return std::unexpected(Errorf("failed to open input file: {}", r.error()));
  }
  if (auto r = ffmpeg::AVFormatFindStreamInfo(fmtCtx.get(), nullptr); !r) {
    return std::unexpected(Errorf("failed to find stream info: {}", r.error()));
  }

  int64_t streamIdx = -1;
  ffmpeg::AVStream stream;
  const ffmpeg::Array<ffmpeg::AVStream> streams = fmtCtx.get().Streams();
  const uint64_t nbStreams = fmtCtx.get().NbStreams();
  for (uint64_t i = 0; i < nbStreams; ++i) {
    const ffmpeg::AVStream candidate = streams.Get(i);
    if (candidate.Codecpar().CodecType() == ffmpeg::AVMediaType::AVMEDIA_TYPE_AUDIO) {
      streamIdx = static_cast<int64_t>(i);
      stream = candidate;
      break;
    }
  }
  if (streamIdx < 0) {
    return std::unexpected(Errorf("no audio stream found in file: {}", path));
  }

  const ffmpeg::AVCodecParameters par = stream.Codecpar();
  const ffmpeg::AVCodec decoder = ffmpeg::AVCodecFindDecoder(par.CodecId());
  if (!decoder) {
    return std::unexpected(
        Errorf("decoder not found for codec ID {} in file: {}", static_cast<uint32_t>(par.CodecId()), path));
  }
  ffmpeg::OwnedCodecContext decCtx(ffmpeg::AVCodecAllocContext3(decoder));
  if (!decCtx) {
    return std::unexpected(Errorf("failed to allocate decoder context for file: {}", path));
  }
  if (auto r = ffmpeg::AVCodecParametersToContext(decCtx.get(), par); !r) {
    return std::unexpected(Errorf("failed to copy codec parameters: {}", r.error()));
  }
  // Decoders read packet time stamps in this time base, and the frames they
  // return carry time stamps in it; callers describe the frames to filter
  // graphs by it, so it must be the stream's own.
  decCtx.get().SetPktTimebase(stream.TimeBase());
  if (auto r = ffmpeg::AVCodecOpen2(decCtx.get(), decoder, nullptr); !r) {
    return std::unexpected(Errorf("failed to open decoder: {}", r.error()));
  }

  const Metadata metadata{durationSeconds(fmtCtx.get().Duration()), decCtx.get().SampleRate(),
                          decCtx.get().ChLayout().NbChannels()};

  ffmpeg::OwnedFrame frame(ffmpeg::AVFrameAlloc());
  if (!frame) {
    return std::unexpected(Errorf("failed to allocate frame for file: {}", path));
  }
  ffmpeg::OwnedPacket packet(ffmpeg::AVPacketAlloc());
  if (!packet) {
    return std::unexpected(Errorf("failed to allocate packet for file: {}", path));
  }
  return OpenedAudio{std::unique_ptr<Reader>(new Reader(std::move(fmtCtx), std::move(decCtx), streamIdx,
                                                        std::move(frame), std::move(packet), path)),
                     metadata};
}

std::expected<ffmpeg::AVFrame, Error> Reader::endOfStream() const {
  // A few damaged packets (a scratched sector, a recorder that died
  // mid-frame) cost a moment of audio; past that the file is too broken to
  // stand for the recording.
  const bool tooDamaged = packets_.Skipped > 0 && (framesDecoded_ == 0 || packets_.Skipped * 100 > packets_.Sent);
  if (tooDamaged) {
    std::string message = fmt::format("too many damaged packets in file: {} ({} of {} packets could not be decoded)",
                                      path_, packets_.Skipped, packets_.Sent);
    // Invalid data is the cause, so callers can still recognise it.
    return std::unexpected(Error::Wrap(std::move(message), AVErrorInvalidData));
  }
  return ffmpeg::AVFrame();
}

std::expected<ffmpeg::AVFrame, Error> Reader::ReadFrame() {
  const ffmpeg::AVFrame frame = frame_.get();
  const ffmpeg::AVPacket packet = packet_.get();
  for (;;) {
    const auto received = ffmpeg::AVCodecReceiveFrame(decCtx_.get(), frame);
    if (received) {
      ++framesDecoded_;
      frame.SetPts(frame.BestEffortTimestamp());
      return frame;
    }
    if (ffmpeg::Is(received.error(), AVErrorEOF)) {
      return endOfStream();
    }
    if (ffmpeg::Is(received.error(), AVErrorInvalidData)) {
      // The decoder has dropped the damaged packet and takes the next one.
      ++packets_.Skipped;
      continue;
    }
    if (!ffmpeg::Is(received.error(), AVErrorEAgain)) {
      return std::unexpected(Errorf("failed to receive frame: {}", received.error()));
    }

    if (auto read = ffmpeg::AVReadFrame(fmtCtx_.get(), packet); !read) {
      if (!ffmpeg::Is(read.error(), AVErrorEOF)) {
        return std::unexpected(Errorf("failed to read frame: {}", read.error()));
      }
      // The demuxer is done: put the decoder into draining so that it hands
      // out what it still holds before it reports its own end.
      if (auto r = ffmpeg::AVCodecSendPacket(decCtx_.get(), ffmpeg::AVPacket()); !r) {
        return std::unexpected(Errorf("failed to flush decoder: {}", r.error()));
      }
      continue;
    }
    if (packet.StreamIndex() == streamIdx_) {
      const auto sent = ffmpeg::AVCodecSendPacket(decCtx_.get(), packet);
      ffmpeg::AVPacketUnref(packet);
      ++packets_.Sent;
      if (!sent) {
        if (ffmpeg::Is(sent.error(), AVErrorInvalidData)) {
          // The decoder took the packet and failed to decode it; it is ready
          // for the next one.
          ++packets_.Skipped;
          continue;
        }
        return std::unexpected(Errorf("failed to send packet: {}", sent.error()));
      }
      continue;
    }
    ffmpeg::AVPacketUnref(packet);
  }
}

Error Reader::SeekTo(int64_t timestamp) {
  const auto r = ffmpeg::AVFormatSeekFile(fmtCtx_.get(), -1, std::numeric_limits<int64_t>::min(), timestamp,
                                          std::numeric_limits<int64_t>::max(), 0);
  if (!r) {
    return Errorf("failed to seek: {}", r.error());
  }
  ffmpeg::AVCodecFlushBuffers(decCtx_.get());
  return Error();
}

void Reader::Close() {
  packet_.reset();
  frame_.reset();
  decCtx_.reset();
  fmtCtx_.reset();
}

}  // namespace murmel::audio
