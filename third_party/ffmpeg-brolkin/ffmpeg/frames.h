// Wrappers of the frame-reference, sample-copy and option-reading functions
// that moving frames between filter graphs needs, in the conventions of
// functions.h (one wrapper per library function, named after it).
#pragma once

#include <cstdint>
#include <expected>

#include "ffmpeg/functions.h"

namespace ffmpeg {

// av_opt_* search flag: look in the object's children too (a filter
// instance's options live in its private context).
inline constexpr int64_t AVOptSearchChildren = 1;
// av_dict_get flag: match keys by prefix (an empty key lists every entry).
inline constexpr int64_t AVDictIgnoreSuffix = 2;

// Frames
// dst must be empty; afterwards it references src's buffers and copies its
// properties (metadata included).
IntErr AVFrameRef(AVFrame dst, AVFrame src);
// Moves every reference and property of src into the empty dst; src is
// left as a freshly allocated frame.
void AVFrameMoveRef(AVFrame dst, AVFrame src);
// Copies the properties (time stamps, time base, duration, metadata, side
// data) but not the format, layout, sample count or data.
IntErr AVFrameCopyProps(AVFrame dst, AVFrame src);
// Allocates buffers for the format, layout and sample count already set.
IntErr AVFrameGetBuffer(AVFrame frame, int64_t align);
// Gives the frame buffers of its own (copying the data) unless it holds the
// only reference to them.
IntErr AVFrameMakeWritable(AVFrame frame);

// Samples
int64_t AVGetBytesPerSample(AVSampleFormat fmt);
bool AVSampleFmtIsPlanar(AVSampleFormat fmt);
// Copies nbSamples samples of every channel from src at srcOffset to dst at
// dstOffset; both are plane-address lists (a frame's extended data).
void AVSamplesCopy(Array<uint8_t*> dst, Array<uint8_t*> src, int64_t dstOffset, int64_t srcOffset, int64_t nbSamples,
                   int64_t nbChannels, AVSampleFormat fmt);
// Sets nbSamples samples of every channel from offset on to silence (the
// format's zero, which for unsigned 8-bit samples is 0x80).
void AVSamplesSetSilence(Array<uint8_t*> audioData, int64_t offset, int64_t nbSamples, int64_t nbChannels,
                         AVSampleFormat fmt);

// Channel layouts
IntErr AVChannelLayoutCopy(AVChannelLayout dst, AVChannelLayout src);
// 0 when equal, 1 when not, negative on error.
int64_t AVChannelLayoutCompare(AVChannelLayout a, AVChannelLayout b);

// Options
std::expected<int64_t, murmel::Error> AVOptGetInt(void* obj, const CStr& name, int64_t searchFlags);
std::expected<double, murmel::Error> AVOptGetDouble(void* obj, const CStr& name, int64_t searchFlags);

// Dictionaries
int64_t AVDictCount(AVDictionary dict);

}  // namespace ffmpeg
