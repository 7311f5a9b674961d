// A muxer writing one output file, for single images.
#pragma once

#include <expected>
#include <string>

#include "av/encoder.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"

namespace av {

// Owns its muxer and the file it opened; moves, never copies. Dropping an
// output closes it, the close's error lost.
class Output {
 public:
  // A new stream with the encoder's parameters and time base. Errors: "nil
  // encoder", "alloc output stream failed", "copy codec parameters: <cause>".
  std::expected<ffmpeg::AVStream, murmel::Error> AddStream(const Encoder* encoder);

  // Opens the file unless the muxer needs none, then writes the header. Errors:
  // "open output IO <quoted path>: <cause>", "write header: <cause>".
  murmel::Error WriteHeader();

  // Error: "write packet: <cause>".
  murmel::Error WritePacket(ffmpeg::AVPacket pkt);

  // Error: "write trailer: <cause>".
  murmel::Error WriteTrailer();

  // Closes the file if this output opened it, then frees the muxer; a second
  // call does nothing. Error: "close output IO: <cause>" (the muxer is freed
  // all the same).
  murmel::Error Close();

  ffmpeg::AVFormatContext Raw() const { return ctx_.get(); }

 private:
  friend std::expected<Output, murmel::Error> CreateOutput(const std::string& path);

  ffmpeg::OwnedOutputContext ctx_;
  std::string name_;
};

// A muxer for path, its container chosen by the library from the file name.
// Errors: "alloc output context <quoted path>: <cause>", "alloc output context
// <quoted path>: nil context".
std::expected<Output, murmel::Error> CreateOutput(const std::string& path);

}  // namespace av
