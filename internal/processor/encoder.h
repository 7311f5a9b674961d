// The engine's FLAC writer: the frames a filter graph's sink delivers, encoded
// as signed 16-bit FLAC (24-bit when the sink delivers 32-bit samples) at
// compression level 5 in 4096-sample frames, with the sink's rate and channel
// count, into a FLAC file. Also the frame level that
// every progress meter shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"

namespace murmel::processor {

// The bits a 32-bit sample keeps in a pass-2 file: FLAC's 24-bit samples
// travel in the top bits of s32, and a reader gets them back with zeros below.
inline constexpr int64_t kIntermediateBits = 24;

// What writes a pass's filtered frames as FLAC: the normalisation pass
// depends on this interface, so that a test can give it a writer that fails.
class flacFrameWriter {
 public:
  virtual ~flacFrameWriter() = default;

  virtual Error Close() = 0;
  virtual Error Flush() = 0;
  virtual Error WriteFrame(ffmpeg::AVFrame frame) = 0;
};

// One output file: muxer, encoder, its stream and one reusable packet, all
// owned here and released by Close. Belongs to one thread.
class Encoder final : public flacFrameWriter {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  // Best effort: a writer that was never closed is closed here, its error lost.
  ~Encoder() override { Close(); }

  // Encodes one frame (its pts rescaled from the frame's time base to the
  // encoder's) and writes the packets that are ready. A frame whose sample
  // format, channel count or (when it has one) rate is not the encoder's is
  // refused. Errors: "failed to send frame to encoder: <cause>", "failed to
  // receive packet: <cause>", "failed to write packet: <cause>".
  Error WriteFrame(ffmpeg::AVFrame frame) override;

  // Ends the stream and writes every remaining packet. Errors: "failed to flush
  // encoder: <cause>", "failed to receive packet: <cause>", "failed to write
  // packet: <cause>".
  Error Flush() override;

  // Writes the trailer and releases everything, even when a step fails; a
  // second call does nothing. Errors (the first one only): "failed to write
  // trailer: <cause>", "failed to close output file: <cause>".
  Error Close() override;

 private:
  friend std::expected<Encoder, Error> createOutputEncoder(const std::string& outputPath, ffmpeg::AVFilterContext sink);

  // Hands every packet the encoder has ready to the muxer.
  Error receivePackets();

  // Close writes the trailer, then they go in reverse order: the packet, the
  // encoder, the muxer with its file. The stream belongs to the muxer.
  ffmpeg::OwnedOutputContext fmtCtx_;
  ffmpeg::OwnedCodecContext encCtx_;
  ffmpeg::AVStream stream_;
  ffmpeg::OwnedPacket packet_;
};

// Opens outputPath (truncating a file already there, which keeps its
// permissions) and writes the FLAC header, taking rate, channel count and time
// base from a configured buffer sink. On failure everything made so far is
// released. Errors: "failed to allocate output context: <cause>", "FLAC encoder
// not found for output: <path>", "failed to create stream for output: <path>",
// "failed to allocate encoder context for output: <path>", "failed to get
// sample format: <cause>", "failed to get sample rate: <cause>", "failed to get
// channels: <cause>", "failed to set FLAC compression level: <cause>", "failed
// to open encoder: <cause>", "failed to copy encoder parameters: <cause>",
// "failed to open output file: <cause>", "failed to write header: <cause>",
// "failed to allocate packet for output: <path>".
std::expected<Encoder, Error> createOutputEncoder(const std::string& outputPath, ffmpeg::AVFilterContext sink);

// The frame's RMS level in dBFS for progress meters, within -70..0: -70 for
// digital silence, -30 for a frame whose samples cannot be read (absent,
// empty, or a sample format the sample reader does not handle).
double calculateFrameLevel(ffmpeg::AVFrame frame);

}  // namespace murmel::processor
