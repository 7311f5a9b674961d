// The audio file reader: opens a recording, picks its first audio stream and
// decodes it frame by frame, draining the decoder at the end; it can seek.
// A reader belongs to one thread; threads that work on one file open readers
// of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"

namespace murmel::audio {

// What a caller learns about an opened input.
struct Metadata {
  double Duration = 0;     // seconds; 0 when the container gives none
  int64_t SampleRate = 0;  // Hz, of the opened decoder
  int64_t Channels = 0;    // of the opened decoder's channel layout
};

// The packets of the chosen stream handed to the decoder since the reader
// was opened, and those among them the decoder rejected as damaged (invalid
// data), which were skipped.
struct PacketCounts {
  int64_t Sent = 0;
  int64_t Skipped = 0;
};

class Reader;

// An opened input: its reader and what it says about the recording.
struct OpenedAudio {
  std::unique_ptr<Reader> reader;
  Metadata metadata;
};

// Opens path (handed to the library unchanged) and its decoder. Errors: "failed
// to open input file: <cause>", "failed to find stream info: <cause>", "no
// audio stream found in file: <path>", "decoder not found for codec ID <id> in
// file: <path>", "failed to allocate decoder context for file: <path>", "failed
// to copy codec parameters: <cause>", "failed to open decoder: <cause>",
// "failed to allocate frame for file: <path>", "failed to allocate packet for
// file: <path>".
std::expected<OpenedAudio, Error> OpenAudioFile(const std::string& path);

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&&) = delete;
  Reader& operator=(Reader&&) = delete;

  // The next decoded frame, its pts set to its best-effort time stamp. The
  // frame is the reader's own (never the caller's to free) and valid until
  // the next ReadFrame, SeekTo or Close. A packet the decoder rejects as
  // damaged (invalid data, when sent or when its frame is received) is
  // skipped and counted, and decoding goes on with the next one. At the end
  // of the stream: an absent frame, and again on every later call until a
  // seek; but when packets were skipped and none decoded, or more than 1% of
  // them were skipped, the end is the error "too many damaged packets in
  // file: <path> (<skipped> of <sent> packets could not be decoded)". Other
  // errors: "failed to receive frame: <cause>", "failed to read frame:
  // <cause>", "failed to flush decoder: <cause>", "failed to send packet:
  // <cause>".
  std::expected<ffmpeg::AVFrame, Error> ReadFrame();

  // What has been sent to the decoder and skipped so far.
  PacketCounts Packets() const { return packets_; }

  // Seeks to a position in microseconds from the start; the demuxer may stop
  // before or after it. Error: "failed to seek: <cause>".
  Error SeekTo(int64_t timestamp);

  // The opened decoder, whose rate, format, layout and packet time base
  // describe the decoded frames.
  ffmpeg::AVCodecContext DecoderContext() const { return decCtx_.get(); }

  // Releases everything; a second call does nothing.
  void Close();

 private:
  friend std::expected<OpenedAudio, Error> OpenAudioFile(const std::string& path);
  Reader(ffmpeg::OwnedInputContext fmtCtx, ffmpeg::OwnedCodecContext decCtx, int64_t streamIdx,
         ffmpeg::OwnedFrame frame, ffmpeg::OwnedPacket packet, std::string path)
      : fmtCtx_(std::move(fmtCtx)),
        decCtx_(std::move(decCtx)),
        streamIdx_(streamIdx),
        frame_(std::move(frame)),
        packet_(std::move(packet)),
        path_(std::move(path)) {}

  // The end of the stream: an absent frame, unless too much of it was damaged.
  std::expected<ffmpeg::AVFrame, Error> endOfStream() const;

  // Released in reverse order: packet, frame, decoder, then the input whose
  // stream the decoder was opened from.
  ffmpeg::OwnedInputContext fmtCtx_;
  ffmpeg::OwnedCodecContext decCtx_;
  int64_t streamIdx_ = -1;
  ffmpeg::OwnedFrame frame_;
  ffmpeg::OwnedPacket packet_;
  std::string path_;  // for the damage error
  PacketCounts packets_;
  int64_t framesDecoded_ = 0;
};

// Seconds of a container duration in microseconds; 0 for the library's
// no-value time stamp.
double durationSeconds(int64_t duration);

}  // namespace murmel::audio
