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
// was opened, and the damaged ones that were skipped: packets the decoder
// failed on, and frames that do not fit the format, rate and layout the
// decoder was opened with (which the filter graphs were built for).
struct PacketCounts {
  int64_t Sent = 0;
  int64_t Skipped = 0;
};

// The audio the reader has handed out since it was opened, in samples per
// channel at SampleRate: what was decoded, and silence in place of audio the
// file lacks, so that what follows a gap stays in time.
struct AudioCounts {
  int64_t SampleRate = 0;  // the decoder's, as opened
  int64_t Decoded = 0;
  // Silence handed out where the time stamps jump past missing audio (a
  // skipped packet, a page the demuxer dropped).
  int64_t Silence = 0;
  // Known at the end of a read from the start: how far the audio handed out
  // falls short of the duration the container states (a file cut short, an
  // index that ends early, bytes the demuxer passed over without a trace).
  int64_t Short = 0;
  // Where the first missing audio starts, in samples handed out before it;
  // -1 when nothing is missing.
  int64_t FirstMissing = -1;

  int64_t Missing() const { return Silence + Short; }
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
  // the next ReadFrame, SeekTo or Close. A packet the decoder fails on (any
  // error but running out of memory, when sent or when its frame is
  // received), and a frame whose format, rate or layout is not the one the
  // decoder was opened with, are damaged: skipped and counted, and decoding
  // goes on. Where the time stamps jump ahead past missing audio, frames of
  // silence of the gap's length come first; a jump that the next frame's
  // stamp takes back was a frame stamped late, and is that much less of a
  // gap (the frame is stamped where its samples start). At the end of the stream: an
  // absent frame, and again on every later call until a seek; but the end is
  // an error when packets were skipped and none decoded, or more than 1% of
  // them were skipped: "too many damaged packets in file: <path> (<skipped>
  // of <sent> packets could not be decoded)"; and, for a read from the start,
  // when nothing at all decoded: "no audio samples in file: <path>", or when
  // less than half the stated duration decoded: "too much audio missing in
  // file: <path> (<seconds> of the stated <seconds> could not be decoded)".
  // Other errors: "failed to receive frame: <cause>", "failed to read frame:
  // <cause>", "failed to flush decoder: <cause>", "failed to send packet:
  // <cause>".
  std::expected<ffmpeg::AVFrame, Error> ReadFrame();

  // What has been sent to the decoder and skipped so far.
  PacketCounts Packets() const { return packets_; }

  // The audio handed out so far, and what was missing from it.
  AudioCounts Audio() const { return audio_; }

  // Seeks to a position in microseconds from the start; the demuxer may stop
  // before or after it. Time stamps are followed afresh from the new
  // position, and the end is no longer compared with the stated duration.
  // Error: "failed to seek: <cause>".
  Error SeekTo(int64_t timestamp);

  // The opened decoder, whose rate, format, layout and packet time base
  // describe the decoded frames.
  ffmpeg::AVCodecContext DecoderContext() const { return decCtx_.get(); }

  // Releases everything; a second call does nothing.
  void Close();

 private:
  friend std::expected<OpenedAudio, Error> OpenAudioFile(const std::string& path);
  // What a decoded frame must be to fit the graphs built for the decoder.
  struct frameShape {
    ffmpeg::OwnedFrame layout;  // format, rate and channel layout only, no data
    ffmpeg::AVRational timeBase;
    // The stream's duration in samples when the container states it (not
    // when it guessed it from the bit rate); 0 otherwise.
    int64_t statedSamples = 0;
  };

  Reader(ffmpeg::OwnedInputContext fmtCtx, ffmpeg::OwnedCodecContext decCtx, int64_t streamIdx,
         ffmpeg::OwnedFrame frame, ffmpeg::OwnedPacket packet, ffmpeg::OwnedFrame held, ffmpeg::OwnedFrame ahead,
         frameShape shape, std::string path);

  // The end of the stream: an absent frame, unless too much of it was
  // damaged or missing.
  std::expected<ffmpeg::AVFrame, Error> endOfStream();
  // Whether a decoded frame has the format, rate and layout of the shape.
  bool fits(ffmpeg::AVFrame frame) const;
  // The jump, in samples, of a decoded frame's time stamp past where the
  // audio handed out so far ends; 0 when it is none.
  int64_t gapBefore(ffmpeg::AVFrame frame) const;
  // The silence owed before the held frame whose stamp jumped by gap, as
  // the stamp of the frame decoded after it (absent at the end) shows: less
  // by what that stamp takes back.
  int64_t judgedGap(ffmpeg::AVFrame held, int64_t gap, ffmpeg::AVFrame next) const;
  // Decodes the next frame that fits the shape into frame, its pts set to
  // its best-effort time stamp, counting packets sent and skipped; false
  // when the decoder is drained.
  std::expected<bool, Error> decodeInto(ffmpeg::AVFrame frame);
  // Counts a decoded frame as handed out and follows its time stamp.
  ffmpeg::AVFrame handOut(ffmpeg::AVFrame frame);
  // The next frame of the silence still owed before the held frame.
  std::expected<ffmpeg::AVFrame, Error> nextSilence();

  // Released in reverse order: the frames and the packet, the decoder, then
  // the input whose stream the decoder was opened from.
  ffmpeg::OwnedInputContext fmtCtx_;
  ffmpeg::OwnedCodecContext decCtx_;
  int64_t streamIdx_ = -1;
  ffmpeg::OwnedFrame frame_;
  ffmpeg::OwnedPacket packet_;
  // A decoded frame waiting behind the silence of the gap before it.
  ffmpeg::OwnedFrame held_;
  // The frame decoded after one whose stamp jumped, to judge the jump by;
  // the next to be handed out after it.
  ffmpeg::OwnedFrame ahead_;
  frameShape shape_;
  std::string path_;  // for the damage errors
  PacketCounts packets_;
  AudioCounts audio_;
  int64_t framesDecoded_ = 0;
  // Where the audio handed out ends, in the stream's time base; the
  // library's no-value stamp until a frame with a time stamp came.
  int64_t nextPts_;
  int64_t silenceOwed_ = 0;  // samples of silence before the held frame
  bool holding_ = false;
  bool haveAhead_ = false;
  // An error met while decoding ahead, reported once the held frame is out.
  Error pending_;
  bool fromStart_ = true;  // no seek yet: the end can be held against the stated duration
  bool ended_ = false;
  // Receive errors since the decoder last took a packet or gave a frame.
  int64_t receiveErrors_ = 0;
};

// Seconds of a container duration in microseconds; 0 for the library's
// no-value time stamp.
double durationSeconds(int64_t duration);

}  // namespace murmel::audio
