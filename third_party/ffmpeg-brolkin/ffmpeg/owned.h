// Owners for library structures. A handle never owns what it points at (see
// core.h); an Owned holds exactly one handle and releases it through the
// library's free-by-address function when it goes, so a structure has one
// owner on every path. Owners move; they are never copied.
#pragma once

#include <utility>

#include "ffmpeg/functions.h"

namespace ffmpeg {

template <typename H, void (*FreeFn)(H*)>
class Owned {
 public:
  Owned() noexcept = default;
  explicit Owned(H handle) noexcept : handle_(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : handle_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~Owned() { reset(); }

  // The handle, still owned here.
  H get() const noexcept { return handle_; }
  // Hands the handle on; the owner is left empty.
  H release() noexcept { return std::exchange(handle_, H()); }
  // Frees the held structure (if any) and takes over handle.
  void reset(H handle = H()) noexcept {
    H old = std::exchange(handle_, handle);
    if (old) {
      FreeFn(&old);
    }
  }
  // The variable itself, for library calls that may replace or clear the
  // structure through its address.
  H* slot() noexcept { return &handle_; }

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

 private:
  H handle_;
};

using OwnedFrame = Owned<AVFrame, AVFrameFree>;
using OwnedPacket = Owned<AVPacket, AVPacketFree>;
using OwnedFilterGraph = Owned<AVFilterGraph, AVFilterGraphFree>;
using OwnedFilterInOut = Owned<AVFilterInOut, AVFilterInoutFree>;
using OwnedCodecContext = Owned<AVCodecContext, AVCodecFreeContext>;
// An opened input (avformat_open_input).
using OwnedInputContext = Owned<AVFormatContext, AVFormatCloseInput>;

// Closes the file an output context writes through, when its format has one
// (not AVFMT_NOFILE) and it is open, and clears the context's I/O handle; the
// context itself stays. The error is avio_close's.
IntErr CloseOutputFile(AVFormatContext ctx);
// CloseOutputFile, its error lost, then frees the context; the variable is
// left absent. A writer that must hear of a failed close calls
// CloseOutputFile first.
void FreeOutputContext(AVFormatContext* ctx);
// A muxer (avformat_alloc_output_context2) and the file it opened.
using OwnedOutputContext = Owned<AVFormatContext, FreeOutputContext>;

}  // namespace ffmpeg
