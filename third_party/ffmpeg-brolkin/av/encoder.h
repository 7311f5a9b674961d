// An opened encoder with one reusable packet, for writing single images.
#pragma once

#include <expected>
#include <functional>

#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"

namespace av {

// Sets what the encoder needs before it is opened (size, format, time base).
using ConfigureFunc = std::function<void(ffmpeg::AVCodecContext ctx)>;
// Receives each encoded packet; its error stops the drain and comes back as is.
using PacketFunc = std::function<murmel::Error(ffmpeg::AVPacket pkt)>;

class Encoder {
 public:
  Encoder() = default;

  // Sends one frame and hands every packet that is ready to onPacket. Errors:
  // "send frame: <cause>", "receive packet: <cause>", or onPacket's own.
  murmel::Error Encode(ffmpeg::AVFrame frame, const PacketFunc& onPacket);

  // Sends the end of stream and hands every remaining packet to onPacket.
  // Errors: "flush encoder: <cause>", "receive packet: <cause>", or onPacket's
  // own.
  murmel::Error Flush(const PacketFunc& onPacket);

  // Releases the packet and the context; a second call does nothing. Never fails.
  murmel::Error Close();

  ffmpeg::AVCodecContext Raw() const { return ctx_.get(); }

 private:
  friend std::expected<Encoder, murmel::Error> NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure);
  murmel::Error drain(const PacketFunc& onPacket);

  // Released in reverse: the packet, then the context.
  ffmpeg::OwnedCodecContext ctx_;
  ffmpeg::OwnedPacket pkt_;
};

// Opens an encoder for codec, calling configure (when present) on the new
// context first. Errors: "nil encoder codec", "alloc encoder context failed",
// "open encoder: <cause>", "alloc encoder packet failed".
std::expected<Encoder, murmel::Error> NewEncoder(ffmpeg::AVCodec codec, const ConfigureFunc& configure);

// As NewEncoder for the encoder of a codec identifier. Error: "find encoder
// (codec <id>): <cause>" around the library's encoder-not-found code.
std::expected<Encoder, murmel::Error> NewEncoderByID(ffmpeg::AVCodecID id, const ConfigureFunc& configure);

}  // namespace av
