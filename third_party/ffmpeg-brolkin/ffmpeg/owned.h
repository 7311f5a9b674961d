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
// An opened input (avformat_open_input); an output context is released by
// its writer, which closes its file first.
using OwnedInputContext = Owned<AVFormatContext, AVFormatCloseInput>;

}  // namespace ffmpeg
