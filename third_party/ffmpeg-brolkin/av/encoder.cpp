/*
 * Drives one encoder with the library's send and receive calls. NewEncoderByID looks up the codec
 * and passes it to NewEncoder, which allocates the context, lets the caller configure it, opens it
 * and then allocates the packet. Encode and Flush each send something, a frame or the end of
 * stream, and then share drain, which empties the encoder into the caller's callback through the
 * one packet the Encoder owns.
 */
#include "av/encoder.h"

#include <utility>

namespace av {

using murmel::Error;
using murmel::Errorf;

namespace {
// AVERROR_ENCODER_NOT_FOUND.
constexpr ffmpeg::AVError kEncoderNotFound{-1129203192};
}  // namespace

std::expected<Encoder, Error> NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure) {
  if (!codec) {
    return std::unexpected(Error::New("nil encoder codec"));
  }
  Encoder enc;
  // The context belongs to enc from here on, so each early return below frees it.
  enc.ctx_.reset(ffmpeg::AVCodecAllocContext3(codec));
  if (!enc.ctx_) {
    return std::unexpected(Error::New("alloc encoder context failed"));
  }
  if (configure) {
    configure(enc.ctx_.get());
  }
  if (auto r = ffmpeg::AVCodecOpen2(enc.ctx_.get(), codec, nullptr); !r) {
    return std::unexpected(Errorf("open encoder: {}", r.error()));
  }
  enc.pkt_.reset(ffmpeg::AVPacketAlloc());
  if (!enc.pkt_) {
    return std::unexpected(Error::New("alloc encoder packet failed"));
  }
  return enc;
}

std::expected<Encoder, Error> NewEncoderByID(ffmpeg::AVCodecID id, const ConfigureFunc& configure) {
  const ffmpeg::AVCodec codec = ffmpeg::AVCodecFindEncoder(id);
  if (!codec) {
    return std::unexpected(Errorf("find encoder (codec {}): {}", static_cast<uint32_t>(id), Error(kEncoderNotFound)));
  }
  return NewEncoder(codec, configure);
}

Error Encoder::Encode(ffmpeg::AVFrame frame, const PacketFunc& onPacket) {
  if (auto r = ffmpeg::AVCodecSendFrame(ctx_.get(), frame); !r) {
    return Errorf("send frame: {}", r.error());
  }
  return drain(onPacket);
}

Error Encoder::Flush(const PacketFunc& onPacket) {
  // An absent frame is the library's end-of-stream signal; the encoder accepts no further frames
  // after it.
  if (auto r = ffmpeg::AVCodecSendFrame(ctx_.get(), ffmpeg::AVFrame()); !r) {
    return Errorf("flush encoder: {}", r.error());
  }
  return drain(onPacket);
}

Error Encoder::drain(const PacketFunc& onPacket) {
  for (;;) {
    const auto r = ffmpeg::AVCodecReceivePacket(ctx_.get(), pkt_.get());
    if (r) {
      Error err = onPacket(pkt_.get());
      // The data is dropped even when the callback failed, so a callback that needs it longer must
      // take its own reference.
      ffmpeg::AVPacketUnref(pkt_.get());
      if (err) {
        return err;
      }
      continue;
    }
    // EAGAIN means the encoder wants another frame, EOF that a flush has handed out everything;
    // both end the drain normally.
    if (ffmpeg::Is(r.error(), ffmpeg::AVErrorEAgain) || ffmpeg::Is(r.error(), ffmpeg::AVErrorEOF)) {
      return Error();
    }
    return Errorf("receive packet: {}", r.error());
  }
}

Error Encoder::Close() {
  pkt_.reset();
  ctx_.reset();
  return Error();
}

}  // namespace av
