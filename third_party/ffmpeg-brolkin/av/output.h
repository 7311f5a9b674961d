// A muxer writing one output file, for single images.
#pragma once

#include <string>

#include "av/encoder.h"
#include "base/error.h"
#include "ffmpeg/functions.h"

namespace av {

struct OutputResult;

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  ~Output() { Close(); }

  struct StreamResult {
    ffmpeg::AVStream stream;
    murmel::Error err;
  };

  // A new stream with the encoder's parameters and time base. Errors: "nil
  // encoder", "alloc output stream failed", "copy codec parameters: <cause>".
  StreamResult AddStream(const Encoder* encoder);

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

  ffmpeg::AVFormatContext Raw() const { return ctx_; }

 private:
  friend OutputResult CreateOutput(const std::string& path);

  ffmpeg::AVFormatContext ctx_;
  std::string name_;
  bool ioOpen_ = false;
};

struct OutputResult {
  Output output;
  murmel::Error err;
};

// A muxer for path, its container chosen by the library from the file name.
// Errors: "alloc output context <quoted path>: <cause>", "alloc output context
// <quoted path>: nil context".
OutputResult CreateOutput(const std::string& path);

}  // namespace av
