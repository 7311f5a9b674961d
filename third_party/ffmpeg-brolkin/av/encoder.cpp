#include "av/encoder.h"

#include <utility>

namespace av {

using murmel::Error;
using murmel::Errorf;

namespace {
// AVERROR_ENCODER_NOT_FOUND.
constexpr ffmpeg::AVError kEncoderNotFound{-1129203192};
}  // namespace

Encoder::Encoder(Encoder&& other) noexcept
    : ctx_(std::exchange(other.ctx_, ffmpeg::AVCodecContext())), pkt_(std::exchange(other.pkt_, ffmpeg::AVPacket())) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    Close();
    ctx_ = std::exchange(other.ctx_, ffmpeg::AVCodecContext());
    pkt_ = std::exchange(other.pkt_, ffmpeg::AVPacket());
  }
  return *this;
}

EncoderResult NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure) {
  EncoderResult result;
  if (!codec) {
    result.err = Error::New("nil encoder codec");
    return result;
  }
  Encoder& enc = result.encoder;
  enc.ctx_ = ffmpeg::AVCodecAllocContext3(codec);
  if (!enc.ctx_) {
    result.err = Error::New("alloc encoder context failed");
    return result;
  }
  if (configure) {
    configure(enc.ctx_);
  }
  if (auto r = ffmpeg::AVCodecOpen2(enc.ctx_, codec, nullptr); r.err) {
    enc.Close();
    result.err = Errorf("open encoder: {}", r.err);
    return result;
  }
  enc.pkt_ = ffmpeg::AVPacketAlloc();
  if (!enc.pkt_) {
    enc.Close();
    result.err = Error::New("alloc encoder packet failed");
  }
  return result;
}

EncoderResult NewEncoderByID(ffmpeg::AVCodecID id, const ConfigureFunc& configure) {
  const ffmpeg::AVCodec codec = ffmpeg::AVCodecFindEncoder(id);
  if (!codec) {
    return EncoderResult{Encoder(),
                         Errorf("find encoder (codec {}): {}", static_cast<uint32_t>(id), Error(kEncoderNotFound))};
  }
  return NewEncoder(codec, configure);
}

Error Encoder::Encode(ffmpeg::AVFrame frame, const PacketFunc& onPacket) {
  if (auto r = ffmpeg::AVCodecSendFrame(ctx_, frame); r.err) {
    return Errorf("send frame: {}", r.err);
  }
  return drain(onPacket);
}

Error Encoder::Flush(const PacketFunc& onPacket) {
  if (auto r = ffmpeg::AVCodecSendFrame(ctx_, ffmpeg::AVFrame()); r.err) {
    return Errorf("flush encoder: {}", r.err);
  }
  return drain(onPacket);
}

Error Encoder::drain(const PacketFunc& onPacket) {
  for (;;) {
    const auto r = ffmpeg::AVCodecReceivePacket(ctx_, pkt_);
    if (!r.err) {
      Error err = onPacket(pkt_);
      ffmpeg::AVPacketUnref(pkt_);
      if (err) {
        return err;
      }
      continue;
    }
    if (ffmpeg::Is(r.err, ffmpeg::AVErrorEAgain) || ffmpeg::Is(r.err, ffmpeg::AVErrorEOF)) {
      return Error();
    }
    return Errorf("receive packet: {}", r.err);
  }
}

Error Encoder::Close() {
  if (pkt_) {
    ffmpeg::AVPacketFree(&pkt_);
  }
  if (ctx_) {
    ffmpeg::AVCodecFreeContext(&ctx_);
  }
  return Error();
}

}  // namespace av
