/*
 * Writes a container file through the library's muxer. The calls have to come in order:
 * CreateOutput, AddStream, WriteHeader, WritePacket for each packet, WriteTrailer, Close. They all
 * work on the one context in ctx_; name_ is kept because the file is not opened until WriteHeader.
 */
#include "av/output.h"

namespace av {

using murmel::Error;
using murmel::Errorf;
using murmel::Quote;

namespace {
constexpr uint64_t kNoFileFlag = 1;  // AVFMT_NOFILE
constexpr int64_t kWriteFlag = 2;    // AVIO_FLAG_WRITE
}  // namespace

std::expected<Output, Error> CreateOutput(const std::string& path) {
  const ffmpeg::OwnedCStr cpath(path);
  Output output;
  const auto r =
      ffmpeg::AVFormatAllocOutputContext2(output.ctx_.slot(), ffmpeg::AVOutputFormat(), ffmpeg::CStr(), cpath.get());
  if (!r) {
    return std::unexpected(Errorf("alloc output context {}: {}", Quote(path), r.error()));
  }
  if (!output.ctx_) {
    return std::unexpected(Errorf("alloc output context {}: nil context", Quote(path)));
  }
  output.name_ = path;
  return output;
}

std::expected<ffmpeg::AVStream, Error> Output::AddStream(const Encoder* encoder) {
  if (encoder == nullptr) {
    return std::unexpected(Error::New("nil encoder"));
  }
  // The stream belongs to the muxer, so the returned handle is good only until the output is
  // closed. No codec is given, as the parameters are copied from the encoder just below.
  ffmpeg::AVStream stream = ffmpeg::AVFormatNewStream(ctx_.get(), ffmpeg::AVCodec());
  if (!stream) {
    return std::unexpected(Error::New("alloc output stream failed"));
  }
  if (auto r = ffmpeg::AVCodecParametersFromContext(stream.Codecpar(), encoder->Raw()); !r) {
    return std::unexpected(Errorf("copy codec parameters: {}", r.error()));
  }
  // Codec parameters carry no time base, so it is copied separately.
  stream.SetTimeBase(encoder->Raw().TimeBase());
  return stream;
}

Error Output::WriteHeader() {
  const ffmpeg::AVFormatContext ctx = ctx_.get();
  // Muxers with this flag, such as the image muxer, open their files themselves, and their I/O
  // context stays absent.
  if ((ctx.Oformat().Flags() & kNoFileFlag) == 0) {
    const ffmpeg::OwnedCStr cname(name_);
    ffmpeg::AVIOContext pb;
    if (auto r = ffmpeg::AVIOOpen(&pb, cname.get(), kWriteFlag); !r) {
      return Errorf("open output IO {}: {}", Quote(name_), r.error());
    }
    // Attached before the header is written, so that Close can reach the file even if the header
    // fails.
    ctx.SetPb(pb);
  }
  if (auto r = ffmpeg::AVFormatWriteHeader(ctx, nullptr); !r) {
    return Errorf("write header: {}", r.error());
  }
  return Error();
}

Error Output::WritePacket(ffmpeg::AVPacket pkt) {
  // The library takes over the packet's reference and leaves the packet blank, so the unref in
  // Encoder's drain finds nothing left to release.
  if (auto r = ffmpeg::AVInterleavedWriteFrame(ctx_.get(), pkt); !r) {
    return Errorf("write packet: {}", r.error());
  }
  return Error();
}

Error Output::WriteTrailer() {
  // Also writes packets the muxer still holds back for interleaving, so it has to come before
  // Close.
  if (auto r = ffmpeg::AVWriteTrailer(ctx_.get()); !r) {
    return Errorf("write trailer: {}", r.error());
  }
  return Error();
}

Error Output::Close() {
  const ffmpeg::AVFormatContext ctx = ctx_.get();
  if (!ctx) {
    return Error();
  }
  // The file is closed here rather than by the owner, so that its error is
  // heard; the owner then only frees the muxer.
  Error result;
  if (auto r = ffmpeg::CloseOutputFile(ctx); !r) {
    result = Errorf("close output IO: {}", r.error());
  }
  ctx_.reset();
  return result;
}

}  // namespace av
