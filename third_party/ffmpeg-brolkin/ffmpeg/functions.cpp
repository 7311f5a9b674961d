/*
 * Forwards demuxing, muxing, codec, filter graph, option and utility calls to the FFmpeg
 * libraries. Handles are passed as their raw pointers, and negative return codes become errors
 * through intResult. Where the library takes a pointer to a pointer, throughSlot lends it a local
 * cell and copies a changed address back into the caller's handle. Handles passed by value stay as
 * they were, even when the call frees what they point to. Many 64-bit arguments are narrowed to
 * int on the way, so callers must keep them in range.
 */
#include "ffmpeg/functions.h"

#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace ffmpeg {

namespace {

// Non-negative results survive as values because several calls return more than a status, such as
// a probe score, a sample rate or a byte count.
IntErr intResult(int code) {
  if (code < 0) {
    return std::unexpected(WrapErr(code));
  }
  return code;
}

// Runs call with the address of a cell holding the variable's address (or
// with NULL when there is no variable) and stores the cell back into the
// variable when the library changed it.
template <typename H, typename Call>
auto throughSlot(H* variable, Call&& call) {
  using C = typename H::CType;
  // A null variable reaches the library as a NULL slot, which is how callers leave out optional
  // arguments such as options.
  if (variable == nullptr) {
    return call(static_cast<C**>(nullptr));
  }
  C* cell = variable->RawPtr();
  // Kept so that the handle is rewritten only if the library changed the pointer: a free call
  // turns the cell to NULL and the handle follows, while an untouched cell leaves the handle
  // alone.
  C* const before = cell;
  // A void result cannot be held in a variable, so such calls need a branch of their own. The call
  // inside decltype is not evaluated; it runs once, in the branch taken.
  if constexpr (std::is_void_v<decltype(call(&cell))>) {
    call(&cell);
    if (cell != before) {
      *variable = H(cell);
    }
  } else {
    // The result is held until the handle is updated, so the write-back happens on failure as well
    // as on success.
    auto result = call(&cell);
    if (cell != before) {
      *variable = H(cell);
    }
    return result;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Format and byte I/O

IntErr AVFormatOpenInput(AVFormatContext* ctx, const CStr& url, AVInputFormat fmt, AVDictionary* options) {
  // The slots are nested so that both handles are updated. On failure the library frees a context
  // the caller supplied and sets its slot to NULL; the write-back then keeps ctx from pointing at
  // freed memory. Options that were not recognised are left in the dictionary.
  return throughSlot(ctx, [&](::AVFormatContext** c) {
    return throughSlot(
        options, [&](::AVDictionary** o) { return intResult(avformat_open_input(c, url.RawPtr(), fmt.RawPtr(), o)); });
  });
}

IntErr AVFormatFindStreamInfo(AVFormatContext ctx, AVDictionary* options) {
  return throughSlot(options,
                     [&](::AVDictionary** o) { return intResult(avformat_find_stream_info(ctx.RawPtr(), o)); });
}

// The end of the input arrives as an error matching AVErrorEOF, so read loops must tell it from
// real failures. Unref the packet after each successful read.
IntErr AVReadFrame(AVFormatContext ctx, AVPacket pkt) { return intResult(av_read_frame(ctx.RawPtr(), pkt.RawPtr())); }

// The seek lands as near to ts as it can within minTs..maxTs. With a streamIndex of -1 the times
// are in microseconds (AV_TIME_BASE units), otherwise in the stream's time base.
IntErr AVFormatSeekFile(AVFormatContext ctx, int64_t streamIndex, int64_t minTs, int64_t ts, int64_t maxTs,
                        int64_t flags) {
  return intResult(
      avformat_seek_file(ctx.RawPtr(), static_cast<int>(streamIndex), minTs, ts, maxTs, static_cast<int>(flags)));
}

void AVFormatCloseInput(AVFormatContext* ctx) {
  throughSlot(ctx, [](::AVFormatContext** c) { avformat_close_input(c); });
}

IntErr AVFormatAllocOutputContext2(AVFormatContext* ctx, AVOutputFormat oformat, const CStr& formatName,
                                   const CStr& filename) {
  return throughSlot(ctx, [&](::AVFormatContext** c) {
    return intResult(avformat_alloc_output_context2(c, oformat.RawPtr(), formatName.RawPtr(), filename.RawPtr()));
  });
}

// The stream belongs to ctx and is freed with it; the handle is null if allocation failed.
AVStream AVFormatNewStream(AVFormatContext ctx, AVCodec codec) {
  return AVStream(avformat_new_stream(ctx.RawPtr(), codec.RawPtr()));
}

// Must succeed before any packet or the trailer is written. The muxer may change the streams' time
// bases here, so rescale packets to the values read afterwards.
IntErr AVFormatWriteHeader(AVFormatContext ctx, AVDictionary* options) {
  return throughSlot(options, [&](::AVDictionary** o) { return intResult(avformat_write_header(ctx.RawPtr(), o)); });
}

// Takes over the packet's reference and leaves pkt blank, so its data must not be used afterwards.
IntErr AVInterleavedWriteFrame(AVFormatContext ctx, AVPacket pkt) {
  return intResult(av_interleaved_write_frame(ctx.RawPtr(), pkt.RawPtr()));
}

IntErr AVWriteTrailer(AVFormatContext ctx) { return intResult(av_write_trailer(ctx.RawPtr())); }

// The handle comes by value and keeps its old address, so the caller must not use it again;
// AVIOClose behaves alike.
void AVFormatFreeContext(AVFormatContext ctx) { avformat_free_context(ctx.RawPtr()); }

IntErr AVIOOpen(AVIOContext* ctx, const CStr& url, int64_t flags) {
  return throughSlot(ctx,
                     [&](::AVIOContext** c) { return intResult(avio_open(c, url.RawPtr(), static_cast<int>(flags))); });
}

IntErr AVIOClose(AVIOContext ctx) { return intResult(avio_close(ctx.RawPtr())); }

IntErr AVProbeInputBuffer2(AVIOContext pb, AVInputFormat* fmt, const CStr& url) {
  // A local is used instead of throughSlot because the library hands back a pointer to const. It
  // starts as NULL, so fmt ends up null when no format is found.
  const ::AVInputFormat* found = nullptr;
  // The two zeros start probing at the beginning and choose the library's default size limit. A
  // successful result is the probe score, not a plain 0.
  const int score = av_probe_input_buffer2(pb.RawPtr(), &found, url.RawPtr(), nullptr, 0, 0);
  if (fmt != nullptr) {
    *fmt = AVInputFormat(found);
  }
  return intResult(score);
}

// ---------------------------------------------------------------------------
// Codec

AVCodec AVCodecFindDecoder(AVCodecID id) { return AVCodec(avcodec_find_decoder(static_cast<::AVCodecID>(id))); }

AVCodec AVCodecFindEncoder(AVCodecID id) { return AVCodec(avcodec_find_encoder(static_cast<::AVCodecID>(id))); }

AVCodecContext AVCodecAllocContext3(AVCodec codec) { return AVCodecContext(avcodec_alloc_context3(codec.RawPtr())); }

void AVCodecFreeContext(AVCodecContext* ctx) {
  throughSlot(ctx, [](::AVCodecContext** c) { avcodec_free_context(c); });
}

// On the decoding side, call this before AVCodecOpen2 so that the decoder gets the stream's
// extradata and format.
IntErr AVCodecParametersToContext(AVCodecContext ctx, AVCodecParameters par) {
  return intResult(avcodec_parameters_to_context(ctx.RawPtr(), par.RawPtr()));
}

// On the encoding side, call this after AVCodecOpen2, since opening may fill in fields such as
// extradata.
IntErr AVCodecParametersFromContext(AVCodecParameters par, AVCodecContext ctx) {
  return intResult(avcodec_parameters_from_context(par.RawPtr(), ctx.RawPtr()));
}

IntErr AVCodecOpen2(AVCodecContext ctx, AVCodec codec, AVDictionary* options) {
  return throughSlot(options,
                     [&](::AVDictionary** o) { return intResult(avcodec_open2(ctx.RawPtr(), codec.RawPtr(), o)); });
}

// An AVErrorEAgain error means that frames must be received before this packet can be sent again.
// A null packet starts draining.
IntErr AVCodecSendPacket(AVCodecContext ctx, AVPacket pkt) {
  return intResult(avcodec_send_packet(ctx.RawPtr(), pkt.RawPtr()));
}

// AVErrorEAgain asks for more input, and AVErrorEOF says that a drained decoder has no frames
// left.
IntErr AVCodecReceiveFrame(AVCodecContext ctx, AVFrame frame) {
  return intResult(avcodec_receive_frame(ctx.RawPtr(), frame.RawPtr()));
}

IntErr AVCodecSendFrame(AVCodecContext ctx, AVFrame frame) {
  return intResult(avcodec_send_frame(ctx.RawPtr(), frame.RawPtr()));
}

IntErr AVCodecReceivePacket(AVCodecContext ctx, AVPacket pkt) {
  return intResult(avcodec_receive_packet(ctx.RawPtr(), pkt.RawPtr()));
}

// Needed after a seek, so that frames buffered from the old position do not mix with the new ones.
void AVCodecFlushBuffers(AVCodecContext ctx) { avcodec_flush_buffers(ctx.RawPtr()); }

// ---------------------------------------------------------------------------
// Frame and packet

AVFrame AVFrameAlloc() { return AVFrame(av_frame_alloc()); }

// The clone is a new frame sharing the same data buffers; use AVFrameMakeWritable before changing
// its samples.
AVFrame AVFrameClone(AVFrame frame) { return AVFrame(av_frame_clone(frame.RawPtr())); }

// Drops the buffers but keeps the frame itself for reuse, whereas AVFrameFree releases both and
// nulls the handle.
void AVFrameUnref(AVFrame frame) { av_frame_unref(frame.RawPtr()); }

void AVFrameFree(AVFrame* frame) {
  throughSlot(frame, [](::AVFrame** f) { av_frame_free(f); });
}

AVPacket AVPacketAlloc() { return AVPacket(av_packet_alloc()); }

void AVPacketUnref(AVPacket pkt) { av_packet_unref(pkt.RawPtr()); }

void AVPacketFree(AVPacket* pkt) {
  throughSlot(pkt, [](::AVPacket** p) { av_packet_free(p); });
}

// Converts pts, dts and duration together: 48000 in 1/48000 units becomes 1000 in 1/1000 units.
void AVPacketRescaleTs(AVPacket pkt, AVRational src, AVRational dst) {
  av_packet_rescale_ts(pkt.RawPtr(), src.Value(), dst.Value());
}

// ---------------------------------------------------------------------------
// Filter

AVFilterGraph AVFilterGraphAlloc() { return AVFilterGraph(avfilter_graph_alloc()); }

AVFilter AVFilterGetByName(const CStr& name) { return AVFilter(avfilter_get_by_name(name.RawPtr())); }

IntErr AVFilterGraphCreateFilter(AVFilterContext* filt, AVFilter filter, const CStr& name, const CStr& args,
                                 void* opaque, AVFilterGraph graph) {
  return throughSlot(filt, [&](::AVFilterContext** f) {
    return intResult(
        avfilter_graph_create_filter(f, filter.RawPtr(), name.RawPtr(), args.RawPtr(), opaque, graph.RawPtr()));
  });
}

// Leaves the filter uninitialised, so options can be set on it before AVFilterInitStr completes
// it.
AVFilterContext AVFilterGraphAllocFilter(AVFilterGraph graph, AVFilter filter, const CStr& name) {
  return AVFilterContext(avfilter_graph_alloc_filter(graph.RawPtr(), filter.RawPtr(), name.RawPtr()));
}

IntErr AVFilterInitStr(AVFilterContext ctx, const CStr& args) {
  return intResult(avfilter_init_str(ctx.RawPtr(), args.RawPtr()));
}

AVFilterInOut AVFilterInoutAlloc() { return AVFilterInOut(avfilter_inout_alloc()); }

// Frees the whole linked list, not just its first entry.
void AVFilterInoutFree(AVFilterInOut* inout) {
  throughSlot(inout, [](::AVFilterInOut** i) { avfilter_inout_free(i); });
}

// The library consumes the endpoints it links and puts the remaining ones in the slots. Both
// handles are updated even on failure, and the caller still has to free what they hold.
IntErr AVFilterGraphParsePtr(AVFilterGraph graph, const CStr& filters, AVFilterInOut* inputs, AVFilterInOut* outputs,
                             void* logCtx) {
  return throughSlot(inputs, [&](::AVFilterInOut** in) {
    return throughSlot(outputs, [&](::AVFilterInOut** out) {
      return intResult(avfilter_graph_parse_ptr(graph.RawPtr(), filters.RawPtr(), in, out, logCtx));
    });
  });
}

// Run this after all filters are linked and before frames are sent; it checks the links and
// settles their formats.
IntErr AVFilterGraphConfig(AVFilterGraph graph, void* logCtx) {
  return intResult(avfilter_graph_config(graph.RawPtr(), logCtx));
}

// Also frees the filters in the graph, so AVFilterContext handles taken from it become invalid.
void AVFilterGraphFree(AVFilterGraph* graph) {
  throughSlot(graph, [](::AVFilterGraph** g) { avfilter_graph_free(g); });
}

// Without the keep-reference flag the source takes over the frame's reference and resets the
// frame. A null frame signals the end of the stream.
IntErr AVBuffersrcAddFrameFlags(AVFilterContext ctx, AVFrame frame, int64_t flags) {
  return intResult(av_buffersrc_add_frame_flags(ctx.RawPtr(), frame.RawPtr(), static_cast<int>(flags)));
}

IntErr AVBuffersinkGetFrame(AVFilterContext ctx, AVFrame frame) {
  return intResult(av_buffersink_get_frame(ctx.RawPtr(), frame.RawPtr()));
}

AVRational AVBuffersinkGetTimeBase(AVFilterContext ctx) {
  return AVRational(av_buffersink_get_time_base(ctx.RawPtr()));
}

IntErr AVBuffersinkGetFormat(AVFilterContext ctx) { return intResult(av_buffersink_get_format(ctx.RawPtr())); }

IntErr AVBuffersinkGetSampleRate(AVFilterContext ctx) { return intResult(av_buffersink_get_sample_rate(ctx.RawPtr())); }

IntErr AVBuffersinkGetChannels(AVFilterContext ctx) { return intResult(av_buffersink_get_channels(ctx.RawPtr())); }

// ---------------------------------------------------------------------------
// Options and dictionary

AVDictionaryEntry AVDictGet(AVDictionary dict, const CStr& key, AVDictionaryEntry prev, int64_t flags) {
  // A null prev starts the search; passing the last entry back continues after it, and a null
  // result ends the loop.
  return AVDictionaryEntry(av_dict_get(dict.RawPtr(), key.RawPtr(), prev.RawPtr(), static_cast<int>(flags)));
}

IntErr AVOptSet(void* obj, const CStr& name, const CStr& value, int64_t searchFlags) {
  return intResult(av_opt_set(obj, name.RawPtr(), value.RawPtr(), static_cast<int>(searchFlags)));
}

IntErr AVOptSetInt(void* obj, const CStr& name, int64_t value, int64_t searchFlags) {
  return intResult(av_opt_set_int(obj, name.RawPtr(), value, static_cast<int>(searchFlags)));
}

IntErr AVOptSetBin(void* obj, const CStr& name, const void* data, int64_t size, int64_t searchFlags) {
  return intResult(av_opt_set_bin(obj, name.RawPtr(), static_cast<const uint8_t*>(data), static_cast<int>(size),
                                  static_cast<int>(searchFlags)));
}

// ---------------------------------------------------------------------------
// Utilities

void AVChannelLayoutDefault(AVChannelLayout layout, int64_t nbChannels) {
  av_channel_layout_default(layout.RawPtr(), static_cast<int>(nbChannels));
}

// The value is the number of bytes the full text needs, so a value above bufSize means the text
// was cut short.
IntErr AVChannelLayoutDescribe(AVChannelLayout layout, const CStr& buf, int64_t bufSize) {
  return intResult(av_channel_layout_describe(layout.RawPtr(), buf.RawPtr(), static_cast<size_t>(bufSize)));
}

// The name is the library's own static string and must not be freed; an unknown format gives a
// null pointer.
CStr AVGetSampleFmtName(AVSampleFormat fmt) {
  return wrapCStr(av_get_sample_fmt_name(static_cast<::AVSampleFormat>(fmt)));
}

AVRational AVMakeQ(int64_t num, int64_t den) {
  return AVRational(av_make_q(static_cast<int>(num), static_cast<int>(den)));
}

// Rounds to the nearest unit: 1 in 1/48000 units becomes 0 in 1/1000 units, and 25 in 1/25 units
// becomes 1000.
int64_t AVRescaleQ(int64_t value, AVRational src, AVRational dst) {
  return av_rescale_q(value, src.Value(), dst.Value());
}

// An unknown code gives an error here, although the buffer still receives a generic text.
IntErr AVStrerror(int64_t code, const CStr& buf, int64_t bufSize) {
  return intResult(av_strerror(static_cast<int>(code), buf.RawPtr(), static_cast<size_t>(bufSize)));
}

// The copy comes from the library's allocator, so it must be released with that allocator's free
// and not with delete.
CStr AVStrdup(const CStr& s) { return wrapCStr(av_strdup(s.RawPtr())); }

void AVFree(void* ptr) { av_free(ptr); }

// The level applies to the whole process, not to one context.
void AVLogSetLevel(int64_t level) { av_log_set_level(static_cast<int>(level)); }

}  // namespace ffmpeg
