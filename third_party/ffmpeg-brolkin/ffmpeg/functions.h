// Wrappers of the FFmpeg functions murmel-tone calls, one per function, named
// after it in upper camel case (avformat_open_input -> AVFormatOpenInput).
//
// Conventions:
// - Handles, strings and rationals go in as the binding's types; an absent one
//   becomes NULL.
// - A parameter through which the library may replace or clear a structure
//   pointer (a "slot") takes the address of the caller's handle variable, or
//   nullptr for none. After the call the variable holds the new handle when the
//   library changed the address, and is absent when the library wrote NULL, so
//   every free through a variable leaves it absent and a second free does
//   nothing.
// - An int result comes back as IntErr: the integer widened to 64 bits, or
//   for a negative one its error. A structure address comes back as a handle,
//   absent for NULL.
#pragma once

#include <cstdint>
#include <span>

#include "ffmpeg/core.h"
#include "ffmpeg/structs.gen.h"

namespace ffmpeg {

// Format and byte I/O
IntErr AVFormatOpenInput(AVFormatContext* ctx, const CStr& url, AVInputFormat fmt, AVDictionary* options);
IntErr AVFormatFindStreamInfo(AVFormatContext ctx, AVDictionary* options);
IntErr AVReadFrame(AVFormatContext ctx, AVPacket pkt);
IntErr AVFormatSeekFile(AVFormatContext ctx, int64_t streamIndex, int64_t minTs, int64_t ts, int64_t maxTs,
                        int64_t flags);
void AVFormatCloseInput(AVFormatContext* ctx);
IntErr AVFormatAllocOutputContext2(AVFormatContext* ctx, AVOutputFormat oformat, const CStr& formatName,
                                   const CStr& filename);
AVStream AVFormatNewStream(AVFormatContext ctx, AVCodec codec);
IntErr AVFormatWriteHeader(AVFormatContext ctx, AVDictionary* options);
IntErr AVInterleavedWriteFrame(AVFormatContext ctx, AVPacket pkt);
IntErr AVWriteTrailer(AVFormatContext ctx);
// Takes a plain handle: the caller clears its own variable.
void AVFormatFreeContext(AVFormatContext ctx);
IntErr AVIOOpen(AVIOContext* ctx, const CStr& url, int64_t flags);
// Takes a plain handle: the caller clears its own variable.
IntErr AVIOClose(AVIOContext ctx);
// Probes the data pb starts with for an input format (the file name, when
// not empty, counts for its extension) and stores it in *fmt when fmt is
// given; the probe's score, or an error when no format recognises it.
IntErr AVProbeInputBuffer2(AVIOContext pb, AVInputFormat* fmt, const CStr& url);

// Codec
AVCodec AVCodecFindDecoder(AVCodecID id);
AVCodec AVCodecFindEncoder(AVCodecID id);
AVCodecContext AVCodecAllocContext3(AVCodec codec);
void AVCodecFreeContext(AVCodecContext* ctx);
IntErr AVCodecParametersToContext(AVCodecContext ctx, AVCodecParameters par);
IntErr AVCodecParametersFromContext(AVCodecParameters par, AVCodecContext ctx);
IntErr AVCodecOpen2(AVCodecContext ctx, AVCodec codec, AVDictionary* options);
// An absent packet is the end-of-stream marker.
IntErr AVCodecSendPacket(AVCodecContext ctx, AVPacket pkt);
IntErr AVCodecReceiveFrame(AVCodecContext ctx, AVFrame frame);
// An absent frame is the end-of-stream marker.
IntErr AVCodecSendFrame(AVCodecContext ctx, AVFrame frame);
IntErr AVCodecReceivePacket(AVCodecContext ctx, AVPacket pkt);
void AVCodecFlushBuffers(AVCodecContext ctx);

// Frame and packet
AVFrame AVFrameAlloc();
AVFrame AVFrameClone(AVFrame frame);
void AVFrameUnref(AVFrame frame);
void AVFrameFree(AVFrame* frame);
AVPacket AVPacketAlloc();
void AVPacketUnref(AVPacket pkt);
void AVPacketFree(AVPacket* pkt);
void AVPacketRescaleTs(AVPacket pkt, AVRational src, AVRational dst);

// Filter
AVFilterGraph AVFilterGraphAlloc();
AVFilter AVFilterGetByName(const CStr& name);
IntErr AVFilterGraphCreateFilter(AVFilterContext* filt, AVFilter filter, const CStr& name, const CStr& args,
                                 void* opaque, AVFilterGraph graph);
AVFilterContext AVFilterGraphAllocFilter(AVFilterGraph graph, AVFilter filter, const CStr& name);
IntErr AVFilterInitStr(AVFilterContext ctx, const CStr& args);
AVFilterInOut AVFilterInoutAlloc();
void AVFilterInoutFree(AVFilterInOut* inout);
IntErr AVFilterGraphParsePtr(AVFilterGraph graph, const CStr& filters, AVFilterInOut* inputs, AVFilterInOut* outputs,
                             void* logCtx);
IntErr AVFilterGraphConfig(AVFilterGraph graph, void* logCtx);
void AVFilterGraphFree(AVFilterGraph* graph);
// An absent frame is the end-of-stream marker.
IntErr AVBuffersrcAddFrameFlags(AVFilterContext ctx, AVFrame frame, int64_t flags);
IntErr AVBuffersinkGetFrame(AVFilterContext ctx, AVFrame frame);
AVRational AVBuffersinkGetTimeBase(AVFilterContext ctx);
// A negative (unset) format comes back as an error too.
IntErr AVBuffersinkGetFormat(AVFilterContext ctx);
IntErr AVBuffersinkGetSampleRate(AVFilterContext ctx);
IntErr AVBuffersinkGetChannels(AVFilterContext ctx);

// Options and dictionary
AVDictionaryEntry AVDictGet(AVDictionary dict, const CStr& key, AVDictionaryEntry prev, int64_t flags);
IntErr AVOptSet(void* obj, const CStr& name, const CStr& value, int64_t searchFlags);
IntErr AVOptSetInt(void* obj, const CStr& name, int64_t value, int64_t searchFlags);
IntErr AVOptSetBin(void* obj, const CStr& name, const void* data, int64_t size, int64_t searchFlags);

// Sets a list option (a binary option holding an array) from a list of
// elements; an empty list passes NULL and a size of 0.
template <typename T>
IntErr AVOptSetSlice(void* obj, const CStr& name, std::span<const T> list, int64_t searchFlags) {
  const void* data = list.empty() ? nullptr : static_cast<const void*>(list.data());
  return AVOptSetBin(obj, name, data, static_cast<int64_t>(list.size() * sizeof(T)), searchFlags);
}

// Utilities
void AVChannelLayoutDefault(AVChannelLayout layout, int64_t nbChannels);
IntErr AVChannelLayoutDescribe(AVChannelLayout layout, const CStr& buf, int64_t bufSize);
// Absent for a format the library has no name for.
CStr AVGetSampleFmtName(AVSampleFormat fmt);
AVRational AVMakeQ(int64_t num, int64_t den);
int64_t AVRescaleQ(int64_t value, AVRational src, AVRational dst);
IntErr AVStrerror(int64_t code, const CStr& buf, int64_t bufSize);
CStr AVStrdup(const CStr& s);
void AVFree(void* ptr);
void AVLogSetLevel(int64_t level);

}  // namespace ffmpeg
