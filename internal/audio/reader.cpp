#include "audio/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ffmpeg/enums.gen.h"
#include "ffmpeg/frames.h"

namespace murmel::audio {

namespace {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorENOMEM;
using ffmpeg::AVErrorEOF;
using ffmpeg::AVErrorInvalidData;

constexpr int64_t kNoPts = std::numeric_limits<int64_t>::min();

// Time stamps are exact in most containers but rounded to whole
// milliseconds in some; the smallest packet a codec loses is longer than
// this (2.5 ms of Opus), so a shorter jump is taken for rounding.
constexpr int64_t kGapMicros = 5000;
// Silence for a gap is handed out in frames of at most this many samples.
constexpr int64_t kSilenceFrame = 4096;
// A decoder that fails this often in a row without taking a packet or giving
// a frame is stuck, not reading damaged packets.
constexpr int64_t kMaxReceiveErrors = 1000;

int64_t samplesOf(int64_t micros, int64_t rate) { return micros * rate / 1000000; }

// The least jump, in samples at rate, that is audio missing rather than a
// rounded stamp.
int64_t leastGapSamples(int64_t rate) { return std::max<int64_t>(1, samplesOf(kGapMicros, rate)); }

// How far a stamp may stray for rounding, in the stream's time base.
int64_t stampJitter(ffmpeg::AVRational timeBase) {
  return ffmpeg::AVRescaleQ(kGapMicros, ffmpeg::AVMakeQ(1, 1000000), timeBase);
}

double secondsOf(int64_t samples, int64_t rate) {
  return rate > 0 ? static_cast<double>(samples) / static_cast<double>(rate) : 0;
}

// The stream's duration in samples at rate, when the container states it;
// 0 when it has none or only an estimate from the bit rate, which is no
// statement of the recording's length.
int64_t statedSamples(ffmpeg::AVFormatContext fmtCtx, ffmpeg::AVStream stream, int64_t rate) {
  if (fmtCtx.DurationEstimationMethod() == ffmpeg::AVDurationEstimationMethod::AVFMT_DURATION_FROM_BITRATE ||
      rate <= 0) {
    return 0;
  }
  if (stream.Duration() != kNoPts && stream.Duration() > 0) {
    return ffmpeg::AVRescaleQ(stream.Duration(), stream.TimeBase(), ffmpeg::AVMakeQ(1, rate));
  }
  if (fmtCtx.Duration() != kNoPts && fmtCtx.Duration() > 0) {
    return ffmpeg::AVRescaleQ(fmtCtx.Duration(), ffmpeg::AVMakeQ(1, 1000000), ffmpeg::AVMakeQ(1, rate));
  }
  return 0;
}

// Whether any input format recognises the data the file starts with, its
// name aside (a text file called .mp3 is still no MP3); true when the file
// cannot be read to tell.
bool recognisedByContent(const std::string& path) {
  const ffmpeg::OwnedCStr cpath(path);
  ffmpeg::AVIOContext pb;
  if (!ffmpeg::AVIOOpen(&pb, cpath.get(), AVIO_FLAG_READ)) {
    return true;
  }
  const bool recognised = ffmpeg::AVProbeInputBuffer2(pb, nullptr, ffmpeg::GlobalCStr("")).has_value();
  ffmpeg::AVIOClose(pb);
  return recognised;
}

// The error of an input the library could not open. Where the file tells
// more than the library's code, the cause is said in plain words (the code
// stays in the chain): a file without a byte, or one no input format takes
// for a recording.
Error openError(const std::string& path, const Error& cause) {
  struct stat st {};
  if (ffmpeg::Is(cause, AVErrorInvalidData) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0) {
      return Error::Wrap("failed to open input file: the file is empty", cause);
    }
    if (!recognisedByContent(path)) {
      return Error::Wrap("failed to open input file: no audio stream in the file", cause);
    }
  }
  return Errorf("failed to open input file: {}", cause);
}

// The error of an opened stream that has no audio to decode: said as an
// empty file where it has no byte.
Error noSamplesError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return Error::Wrap("failed to open input file: the file is empty", AVErrorInvalidData);
  }
  return Error::Wrap(fmt::format("no audio samples in file: {}", path), AVErrorInvalidData);
}

}  // namespace

double durationSeconds(int64_t duration) {
  if (duration == kNoPts) {
    return 0;
  }
  return static_cast<double>(duration) / 1000000.0;
}

std::expected<OpenedAudio, Error> OpenAudioFile(const std::string& path) {
  const ffmpeg::OwnedCStr cpath(path);

  // On every way out the owners release in reverse order of declaration:
  // packet, frame, decoder, then the input, whose stream parameters an error
  // message may still read while it is made.
  ffmpeg::OwnedInputContext fmtCtx;
  if (auto r = ffmpeg::AVFormatOpenInput(fmtCtx.slot(), cpath.get(), ffmpeg::AVInputFormat(), nullptr); !r) {
    return std::unexpected(openError(path, r.error()));
  }
  if (auto r = ffmpeg::AVFormatFindStreamInfo(fmtCtx.get(), nullptr); !r) {
    return std::unexpected(Errorf("failed to find stream info: {}", r.error()));
  }

  int64_t streamIdx = -1;
  ffmpeg::AVStream stream;
  const ffmpeg::Array<ffmpeg::AVStream> streams = fmtCtx.get().Streams();
  const uint64_t nbStreams = fmtCtx.get().NbStreams();
  for (uint64_t i = 0; i < nbStreams; ++i) {
    const ffmpeg::AVStream candidate = streams.Get(i);
    if (candidate.Codecpar().CodecType() == ffmpeg::AVMediaType::AVMEDIA_TYPE_AUDIO) {
      streamIdx = static_cast<int64_t>(i);
      stream = candidate;
      break;
    }
  }
  if (streamIdx < 0) {
    return std::unexpected(Errorf("no audio stream found in file: {}", path));
  }

  const ffmpeg::AVCodecParameters par = stream.Codecpar();
  const ffmpeg::AVCodec decoder = ffmpeg::AVCodecFindDecoder(par.CodecId());
  if (!decoder) {
    return std::unexpected(
        Errorf("decoder not found for codec ID {} in file: {}", static_cast<uint32_t>(par.CodecId()), path));
  }
  ffmpeg::OwnedCodecContext decCtx(ffmpeg::AVCodecAllocContext3(decoder));
  if (!decCtx) {
    return std::unexpected(Errorf("failed to allocate decoder context for file: {}", path));
  }
  if (auto r = ffmpeg::AVCodecParametersToContext(decCtx.get(), par); !r) {
    return std::unexpected(Errorf("failed to copy codec parameters: {}", r.error()));
  }
  // Decoders read packet time stamps in this time base, and the frames they
  // return carry time stamps in it; callers describe the frames to filter
  // graphs by it, so it must be the stream's own.
  decCtx.get().SetPktTimebase(stream.TimeBase());
  if (auto r = ffmpeg::AVCodecOpen2(decCtx.get(), decoder, nullptr); !r) {
    return std::unexpected(Errorf("failed to open decoder: {}", r.error()));
  }

  const Metadata metadata{durationSeconds(fmtCtx.get().Duration()), decCtx.get().SampleRate(),
                          decCtx.get().ChLayout().NbChannels()};
  // A container chosen by the file's name can open on a file that holds no
  // header at all (an empty .flac): its stream has no rate or channels, and
  // no graph could be described for it.
  if (metadata.SampleRate <= 0 || metadata.Channels <= 0) {
    return std::unexpected(noSamplesError(path));
  }

  ffmpeg::OwnedFrame frame(ffmpeg::AVFrameAlloc());
  if (!frame) {
    return std::unexpected(Errorf("failed to allocate frame for file: {}", path));
  }
  ffmpeg::OwnedPacket packet(ffmpeg::AVPacketAlloc());
  if (!packet) {
    return std::unexpected(Errorf("failed to allocate packet for file: {}", path));
  }
  // A frame that waits behind the silence of a gap, the one decoded after
  // it to judge the gap by, and the shape every decoded frame must have: the
  // decoder's as opened, which is what the filter graphs are built for
  // before any frame is read.
  ffmpeg::OwnedFrame held(ffmpeg::AVFrameAlloc());
  ffmpeg::OwnedFrame ahead(ffmpeg::AVFrameAlloc());
  ffmpeg::OwnedFrame layout(ffmpeg::AVFrameAlloc());
  if (!held || !ahead || !layout) {
    return std::unexpected(Errorf("failed to allocate frame for file: {}", path));
  }
  const ffmpeg::AVCodecContext dec = decCtx.get();
  layout.get().SetFormat(static_cast<int64_t>(dec.SampleFmt()));
  layout.get().SetSampleRate(dec.SampleRate());
  if (auto r = ffmpeg::AVChannelLayoutCopy(layout.get().ChLayout(), dec.ChLayout()); !r) {
    return std::unexpected(Errorf("failed to allocate frame for file: {}", path));
  }
  Reader::frameShape shape{std::move(layout), stream.TimeBase(), statedSamples(fmtCtx.get(), stream, dec.SampleRate())};
  return OpenedAudio{
      std::unique_ptr<Reader>(new Reader(std::move(fmtCtx), std::move(decCtx), streamIdx, std::move(frame),
                                         std::move(packet), std::move(held), std::move(ahead), std::move(shape), path)),
      metadata};
}

Reader::Reader(ffmpeg::OwnedInputContext fmtCtx, ffmpeg::OwnedCodecContext decCtx, int64_t streamIdx,
               ffmpeg::OwnedFrame frame, ffmpeg::OwnedPacket packet, ffmpeg::OwnedFrame held, ffmpeg::OwnedFrame ahead,
               frameShape shape, std::string path)
    : fmtCtx_(std::move(fmtCtx)),
      decCtx_(std::move(decCtx)),
      streamIdx_(streamIdx),
      frame_(std::move(frame)),
      packet_(std::move(packet)),
      held_(std::move(held)),
      ahead_(std::move(ahead)),
      shape_(std::move(shape)),
      path_(std::move(path)),
      nextPts_(kNoPts) {
  audio_.SampleRate = shape_.layout.get().SampleRate();
}

std::expected<ffmpeg::AVFrame, Error> Reader::endOfStream() {
  const int64_t rate = audio_.SampleRate;
  if (!ended_) {
    ended_ = true;
    // What the container states beyond the last frame is missing too,
    // though where it went cannot be told.
    const int64_t handedOut = audio_.Decoded + audio_.Silence;
    if (const int64_t shortBy = shape_.statedSamples - handedOut;
        fromStart_ && shape_.statedSamples > 0 && shortBy >= leastGapSamples(rate)) {
      audio_.Short = shortBy;
      if (audio_.FirstMissing < 0) {
        audio_.FirstMissing = handedOut;
      }
    }
  }
  // Invalid data is the cause of each of these ends, so callers can still
  // recognise it. Less than half the stated duration is no longer the
  // recording, whatever else went wrong.
  if (fromStart_ && audio_.Decoded * 2 < shape_.statedSamples) {
    std::string message =
        fmt::format("too much audio missing in file: {} ({:.1f} s of the stated {:.1f} s could not be decoded)", path_,
                    secondsOf(shape_.statedSamples - audio_.Decoded, rate), secondsOf(shape_.statedSamples, rate));
    return std::unexpected(Error::Wrap(std::move(message), AVErrorInvalidData));
  }
  // A few damaged packets (a scratched sector, a recorder that died
  // mid-frame) cost a moment of audio; past that the file is too broken to
  // stand for the recording.
  const bool tooDamaged = packets_.Skipped > 0 && (framesDecoded_ == 0 || packets_.Skipped * 100 > packets_.Sent);
  if (tooDamaged) {
    std::string message = fmt::format("too many damaged packets in file: {} ({} of {} packets could not be decoded)",
                                      path_, packets_.Skipped, packets_.Sent);
    return std::unexpected(Error::Wrap(std::move(message), AVErrorInvalidData));
  }
  if (fromStart_ && framesDecoded_ == 0) {
    return std::unexpected(Error::Wrap(fmt::format("no audio samples in file: {}", path_), AVErrorInvalidData));
  }
  return ffmpeg::AVFrame();
}

bool Reader::fits(ffmpeg::AVFrame frame) const {
  const ffmpeg::AVFrame shape = shape_.layout.get();
  if (frame.Format() != shape.Format() || frame.SampleRate() != shape.SampleRate() ||
      frame.ChLayout().NbChannels() != shape.ChLayout().NbChannels()) {
    return false;
  }
  // The buffer source takes a frame without a channel order for one with
  // the same number of channels.
  return frame.ChLayout().Order() == ffmpeg::AVChannelOrder::AV_CHANNEL_ORDER_UNSPEC ||
         ffmpeg::AVChannelLayoutCompare(frame.ChLayout(), shape.ChLayout()) == 0;
}

int64_t Reader::gapBefore(ffmpeg::AVFrame frame) const {
  const int64_t pts = frame.Pts();
  if (pts == kNoPts || nextPts_ == kNoPts || pts <= nextPts_) {
    return 0;
  }
  const int64_t rate = audio_.SampleRate;
  const int64_t gap = ffmpeg::AVRescaleQ(pts - nextPts_, shape_.timeBase, ffmpeg::AVMakeQ(1, rate));
  if (gap < leastGapSamples(rate)) {
    return 0;
  }
  // A stamp that would carry the audio past the end the container states is
  // a damaged stamp, not a gap in the recording.
  const int64_t tolerance = samplesOf(kGapMicros, rate);
  if (shape_.statedSamples > 0 && audio_.Decoded + audio_.Silence + gap > shape_.statedSamples + tolerance) {
    return 0;
  }
  return gap;
}

int64_t Reader::judgedGap(ffmpeg::AVFrame held, int64_t gap, ffmpeg::AVFrame next) const {
  if (!next || next.Pts() == kNoPts) {
    return gap;
  }
  const int64_t rate = audio_.SampleRate;
  const int64_t heldEnd = held.Pts() + ffmpeg::AVRescaleQ(held.NbSamples(), ffmpeg::AVMakeQ(1, rate), shape_.timeBase);
  const int64_t jitter = stampJitter(shape_.timeBase);
  if (next.Pts() >= heldEnd - jitter) {
    return gap;
  }
  // The next frame starts before the held one would end: the held frame's
  // samples run on into it, so the jump is that much smaller, or none.
  const int64_t overlap = ffmpeg::AVRescaleQ(heldEnd - next.Pts(), shape_.timeBase, ffmpeg::AVMakeQ(1, rate));
  const int64_t rest = gap - overlap;
  return rest >= leastGapSamples(rate) ? rest : 0;
}

ffmpeg::AVFrame Reader::handOut(ffmpeg::AVFrame frame) {
  ++framesDecoded_;
  audio_.Decoded += frame.NbSamples();
  const int64_t rate = audio_.SampleRate;
  const int64_t length = ffmpeg::AVRescaleQ(frame.NbSamples(), ffmpeg::AVMakeQ(1, rate), shape_.timeBase);
  const int64_t pts = frame.Pts();
  const int64_t jitter = stampJitter(shape_.timeBase);
  if (pts != kNoPts && (nextPts_ == kNoPts || pts >= nextPts_ - jitter)) {
    nextPts_ = pts + length;
  } else if (nextPts_ != kNoPts) {
    // No stamp, or one far back: the audio goes on where it was.
    nextPts_ += length;
  }
  return frame;
}

std::expected<ffmpeg::AVFrame, Error> Reader::nextSilence() {
  const ffmpeg::AVFrame frame = frame_.get();
  const ffmpeg::AVFrame shape = shape_.layout.get();
  ffmpeg::AVFrameUnref(frame);
  const int64_t n = std::min(silenceOwed_, kSilenceFrame);
  frame.SetFormat(shape.Format());
  frame.SetSampleRate(shape.SampleRate());
  frame.SetNbSamples(n);
  if (!ffmpeg::AVChannelLayoutCopy(frame.ChLayout(), shape.ChLayout()) || !ffmpeg::AVFrameGetBuffer(frame, 0)) {
    return std::unexpected(Errorf("failed to allocate frame for file: {}", path_));
  }
  ffmpeg::AVSamplesSetSilence(frame.ExtendedData(), 0, n, shape.ChLayout().NbChannels(),
                              static_cast<ffmpeg::AVSampleFormat>(shape.Format()));
  const int64_t length = ffmpeg::AVRescaleQ(n, ffmpeg::AVMakeQ(1, audio_.SampleRate), shape_.timeBase);
  frame.SetTimeBase(shape_.timeBase);
  frame.SetPts(nextPts_);
  frame.SetDuration(length);
  nextPts_ += length;
  silenceOwed_ -= n;
  audio_.Silence += n;
  return frame;
}

std::expected<ffmpeg::AVFrame, Error> Reader::ReadFrame() {
  const ffmpeg::AVFrame frame = frame_.get();
  if (silenceOwed_ > 0) {
    return nextSilence();
  }
  if (holding_) {
    holding_ = false;
    ffmpeg::AVFrameUnref(frame);
    ffmpeg::AVFrameMoveRef(frame, held_.get());
    return handOut(frame);
  }
  if (pending_) {
    return std::unexpected(std::exchange(pending_, Error()));
  }
  if (haveAhead_) {
    haveAhead_ = false;
    ffmpeg::AVFrameUnref(frame);
    ffmpeg::AVFrameMoveRef(frame, ahead_.get());
  } else if (auto decoded = decodeInto(frame); !decoded) {
    return std::unexpected(decoded.error());
  } else if (!*decoded) {
    return endOfStream();
  }
  const int64_t jump = gapBefore(frame);
  if (jump == 0) {
    return handOut(frame);
  }
  // A forward jump is judged by the stamp of the frame after it: the
  // stamps stay ahead past missing audio, but come back where a frame was
  // only stamped late (libvorbis's frames across a block-size change). A
  // failed read is reported after the held frame, as it would be without
  // the look ahead.
  ffmpeg::AVFrameMoveRef(held_.get(), frame);
  const ffmpeg::AVFrame held = held_.get();
  if (auto decoded = decodeInto(ahead_.get()); !decoded) {
    pending_ = decoded.error();
  } else {
    haveAhead_ = *decoded;
  }
  const int64_t gap = judgedGap(held, jump, haveAhead_ ? ahead_.get() : ffmpeg::AVFrame());
  if (gap < jump) {
    // The held frame starts where the stamps after it say it does.
    held.SetPts(nextPts_ + ffmpeg::AVRescaleQ(gap, ffmpeg::AVMakeQ(1, audio_.SampleRate), shape_.timeBase));
  }
  if (gap == 0) {
    ffmpeg::AVFrameMoveRef(frame, held);
    return handOut(frame);
  }
  if (audio_.FirstMissing < 0) {
    audio_.FirstMissing = audio_.Decoded + audio_.Silence;
  }
  holding_ = true;
  silenceOwed_ = gap;
  return nextSilence();
}

std::expected<bool, Error> Reader::decodeInto(ffmpeg::AVFrame frame) {
  const ffmpeg::AVPacket packet = packet_.get();
  for (;;) {
    const auto received = ffmpeg::AVCodecReceiveFrame(decCtx_.get(), frame);
    if (received) {
      receiveErrors_ = 0;
      frame.SetPts(frame.BestEffortTimestamp());
      if (!fits(frame)) {
        // The graphs cannot take it: a damaged packet decoded into another
        // format, rate or layout.
        ++packets_.Skipped;
        ffmpeg::AVFrameUnref(frame);
        continue;
      }
      return true;
    }
    if (ffmpeg::Is(received.error(), AVErrorEOF)) {
      return false;
    }
    if (!ffmpeg::Is(received.error(), AVErrorEAgain)) {
      // Whatever a decoder answers for a damaged packet, it has dropped it
      // and takes the next one; only a lack of memory is no damage.
      if (ffmpeg::Is(received.error(), AVErrorENOMEM) || ++receiveErrors_ > kMaxReceiveErrors) {
        return std::unexpected(Errorf("failed to receive frame: {}", received.error()));
      }
      ++packets_.Skipped;
      continue;
    }

    if (auto read = ffmpeg::AVReadFrame(fmtCtx_.get(), packet); !read) {
      if (!ffmpeg::Is(read.error(), AVErrorEOF)) {
        return std::unexpected(Errorf("failed to read frame: {}", read.error()));
      }
      // The demuxer is done: put the decoder into draining so that it hands
      // out what it still holds before it reports its own end.
      if (auto r = ffmpeg::AVCodecSendPacket(decCtx_.get(), ffmpeg::AVPacket()); !r) {
        return std::unexpected(Errorf("failed to flush decoder: {}", r.error()));
      }
      continue;
    }
    if (packet.StreamIndex() == streamIdx_) {
      const auto sent = ffmpeg::AVCodecSendPacket(decCtx_.get(), packet);
      ffmpeg::AVPacketUnref(packet);
      ++packets_.Sent;
      receiveErrors_ = 0;
      if (!sent) {
        if (ffmpeg::Is(sent.error(), AVErrorENOMEM)) {
          return std::unexpected(Errorf("failed to send packet: {}", sent.error()));
        }
        // The decoder took the packet and failed to decode it, whatever it
        // answers (invalid data, or another code for a damaged bit stream);
        // it is ready for the next one.
        ++packets_.Skipped;
      }
      continue;
    }
    ffmpeg::AVPacketUnref(packet);
  }
}

Error Reader::SeekTo(int64_t timestamp) {
  const auto r = ffmpeg::AVFormatSeekFile(fmtCtx_.get(), -1, std::numeric_limits<int64_t>::min(), timestamp,
                                          std::numeric_limits<int64_t>::max(), 0);
  if (!r) {
    return Errorf("failed to seek: {}", r.error());
  }
  ffmpeg::AVCodecFlushBuffers(decCtx_.get());
  // The time stamps are followed from the new position on; a gap before it
  // is no longer owed.
  ffmpeg::AVFrameUnref(held_.get());
  ffmpeg::AVFrameUnref(ahead_.get());
  holding_ = false;
  haveAhead_ = false;
  pending_ = Error();
  silenceOwed_ = 0;
  nextPts_ = kNoPts;
  fromStart_ = false;
  ended_ = false;
  return Error();
}

void Reader::Close() {
  shape_.layout.reset();
  ahead_.reset();
  held_.reset();
  packet_.reset();
  frame_.reset();
  decCtx_.reset();
  fmtCtx_.reset();
}

}  // namespace murmel::audio
