#include "av/output.h"

#include <utility>

namespace av {

using murmel::Error;
using murmel::Errorf;
using murmel::Quote;

namespace {
constexpr uint64_t kNoFileFlag = 1;  // AVFMT_NOFILE
constexpr int64_t kWriteFlag = 2;    // AVIO_FLAG_WRITE
}  // namespace

Output::Output(Output&& other) noexcept
    : ctx_(std::exchange(other.ctx_, ffmpeg::AVFormatContext())),
      name_(std::move(other.name_)),
      ioOpen_(std::exchange(other.ioOpen_, false)) {}

Output& Output::operator=(Output&& other) noexcept {
  if (this != &other) {
    Close();
    ctx_ = std::exchange(other.ctx_, ffmpeg::AVFormatContext());
    name_ = std::move(other.name_);
    ioOpen_ = std::exchange(other.ioOpen_, false);
  }
  return *this;
}

OutputResult CreateOutput(const std::string& path) {
  OutputResult result;
  const ffmpeg::OwnedCStr cpath(path);
  ffmpeg::AVFormatContext ctx;
  const auto r = ffmpeg::AVFormatAllocOutputContext2(&ctx, ffmpeg::AVOutputFormat(), ffmpeg::CStr(), cpath.get());
  if (r.err) {
    result.err = Errorf("alloc output context {}: {}", Quote(path), r.err);
    return result;
  }
  if (!ctx) {
    result.err = Errorf("alloc output context {}: nil context", Quote(path));
    return result;
  }
  result.output.ctx_ = ctx;
  result.output.name_ = path;
  return result;
}

Output::StreamResult Output::AddStream(const Encoder* encoder) {
  if (encoder == nullptr) {
    return {ffmpeg::AVStream(), Error::New("nil encoder")};
  }
  ffmpeg::AVStream stream = ffmpeg::AVFormatNewStream(ctx_, ffmpeg::AVCodec());
  if (!stream) {
    return {ffmpeg::AVStream(), Error::New("alloc output stream failed")};
  }
  if (auto r = ffmpeg::AVCodecParametersFromContext(stream.Codecpar(), encoder->Raw()); r.err) {
    return {ffmpeg::AVStream(), Errorf("copy codec parameters: {}", r.err)};
  }
  stream.SetTimeBase(encoder->Raw().TimeBase());
  return {stream, Error()};
}

Error Output::WriteHeader() {
  if ((ctx_.Oformat().Flags() & kNoFileFlag) == 0) {
    const ffmpeg::OwnedCStr cname(name_);
    ffmpeg::AVIOContext pb;
    const auto r = ffmpeg::AVIOOpen(&pb, cname.get(), kWriteFlag);
    if (r.err) {
      return Errorf("open output IO {}: {}", Quote(name_), r.err);
    }
    ctx_.SetPb(pb);
    ioOpen_ = true;
  }
  if (auto r = ffmpeg::AVFormatWriteHeader(ctx_, nullptr); r.err) {
    return Errorf("write header: {}", r.err);
  }
  return Error();
}

Error Output::WritePacket(ffmpeg::AVPacket pkt) {
  if (auto r = ffmpeg::AVInterleavedWriteFrame(ctx_, pkt); r.err) {
    return Errorf("write packet: {}", r.err);
  }
  return Error();
}

Error Output::WriteTrailer() {
  if (auto r = ffmpeg::AVWriteTrailer(ctx_); r.err) {
    return Errorf("write trailer: {}", r.err);
  }
  return Error();
}

Error Output::Close() {
  if (!ctx_) {
    return Error();
  }
  Error result;
  if (ioOpen_) {
    if (auto r = ffmpeg::AVIOClose(ctx_.Pb()); r.err) {
      result = Errorf("close output IO: {}", r.err);
    }
    ctx_.SetPb(ffmpeg::AVIOContext());
    ioOpen_ = false;
  }
  ffmpeg::AVFormatFreeContext(ctx_);
  ctx_ = ffmpeg::AVFormatContext();
  return result;
}

}  // namespace av
