// An opened encoder with one reusable packet, for writing single images.
#pragma once

#include <functional>

#include "base/error.h"
#include "ffmpeg/functions.h"

namespace av {

struct EncoderResult;

// Sets what the encoder needs before it is opened (size, format, time base).
using ConfigureFunc = std::function<void(ffmpeg::AVCodecContext ctx)>;
// Receives each encoded packet; its error stops the drain and comes back as is.
using PacketFunc = std::function<murmel::Error(ffmpeg::AVPacket pkt)>;

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  ~Encoder() { Close(); }

  // Sends one frame and hands every packet that is ready to onPacket. Errors:
  // "send frame: <cause>", "receive packet: <cause>", or onPacket's own.
  murmel::Error Encode(ffmpeg::AVFrame frame, const PacketFunc& onPacket);

  // Sends the end of stream and hands every remaining packet to onPacket.
  // Errors: "flush encoder: <cause>", "receive packet: <cause>", or onPacket's
  // own.
  murmel::Error Flush(const PacketFunc& onPacket);

  // Releases the packet and the context; a second call does nothing. Never fails.
  murmel::Error Close();

  ffmpeg::AVCodecContext Raw() const { return ctx_; }

 private:
  friend EncoderResult NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure);
  murmel::Error drain(const PacketFunc& onPacket);

  ffmpeg::AVCodecContext ctx_;
  ffmpeg::AVPacket pkt_;
};

struct EncoderResult {
  Encoder encoder;
  murmel::Error err;
};

// Opens an encoder for codec, calling configure (when present) on the new
// context first. Errors: "nil encoder codec", "alloc encoder context failed",
// "open encoder: <cause>", "alloc encoder packet failed".
EncoderResult NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure);

// As NewEncoder for the encoder of a codec identifier. Error: "find encoder
// (codec <id>): <cause>" around the library's encoder-not-found code.
EncoderResult NewEncoderByID(ffmpeg::AVCodecID id, const ConfigureFunc& configure);

}  // namespace av
