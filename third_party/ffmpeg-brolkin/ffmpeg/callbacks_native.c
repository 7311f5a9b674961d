// Native side of the callback bridges: thunks with the library's exact
// callback signatures, which forward to the bridges exported by callbacks.cpp,
// and the few calls that need C's variadic functions.
#include "ffmpeg/callbacks.h"

#include <stdlib.h>

#include <libavutil/avstring.h>
#include <libavutil/mem.h>

// mbx_bprint_alloc hands out blocks of exactly this size.
_Static_assert(sizeof(AVBPrint) == 1024, "AVBPrint is no longer 1024 bytes");

// The thunks only forward; finding the token, missing functions and end of file are all handled on
// the C++ side.
static int read_thunk(void* opaque, uint8_t* buf, int size) { return mbxAVIOReadPacket(opaque, buf, size); }

static int write_thunk(void* opaque, const uint8_t* buf, int size) { return mbxAVIOWritePacket(opaque, buf, size); }

static int64_t seek_thunk(void* opaque, int64_t offset, int whence) { return mbxAVIOSeek(opaque, offset, whence); }

// Runs when the last reference to the buffer is dropped, which may be on a different thread from
// the one that created it.
static void buffer_free_thunk(void* opaque, uint8_t* data) { mbxAVBufferFree(opaque, data); }

static enum AVPixelFormat get_format_thunk(AVCodecContext* ctx, const enum AVPixelFormat* fmts) {
  return mbxGetFormat(ctx, fmts);
}

AVIOContext* mbx_avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque, int has_read,
                                    int has_write, int has_seek) {
  // A NULL seek tells the library that the stream cannot seek; a thunk that merely returned an
  // error would make it look seekable.
  return avio_alloc_context(buffer, buffer_size, write_flag, opaque, has_read ? read_thunk : NULL,
                            has_write ? write_thunk : NULL, has_seek ? seek_thunk : NULL);
}

AVBufferRef* mbx_av_buffer_create(uint8_t* data, size_t size, void* opaque, int flags) {
  // On failure this returns NULL without calling the thunk, so the data and the token still belong
  // to the caller.
  return av_buffer_create(data, size, buffer_free_thunk, opaque, flags);
}

void mbx_avio_context_free(AVIOContext** ctx) {
  if (ctx == NULL || *ctx == NULL) {
    return;
  }
  // avio_context_free leaves the buffer alone, and its address is only known through the context,
  // so the buffer has to go first.
  av_freep(&(*ctx)->buffer);
  avio_context_free(ctx);
}

void mbx_set_get_format(AVCodecContext* ctx) { ctx->get_format = get_format_thunk; }

void mbx_clear_get_format(AVCodecContext* ctx) { ctx->get_format = avcodec_default_get_format; }

void mbx_log_callback(void* obj, int level, const char* fmt, va_list args) {
  // The bits above the low byte carry the terminal colour, not the level.
  if (level >= 0) {
    // For example 0x8620 becomes 0x20, which is 32, the info level. Negative levels skip this,
    // since masking would turn -8 into 248.
    level &= 0xff;
  }
  // Higher numbers are more verbose: with the limit at 32, a debug line at 48 is dropped before
  // any formatting is done.
  if (level > av_log_get_level()) {
    return;
  }
  AVBPrint line;
  // Starts small and may grow without limit, so long lines are not cut off.
  av_bprint_init(&line, 0, AV_BPRINT_SIZE_UNLIMITED);
  av_vbprintf(&line, fmt, args);
  char* text = NULL;
  // Moves the line into a heap string. If that allocation fails text stays NULL, which the bridge
  // delivers as an empty string.
  av_bprint_finalize(&line, &text);
  mbxLogCallback(obj, level, text);
  // The bridge has copied the text into a std::string by now, so it can be freed.
  av_freep(&text);
}

void mbx_install_log_callback(void) { av_log_set_callback(mbx_log_callback); }

const char* invokeItemNameFunc(const char* (*fn)(void* object), void* object) { return fn(object); }

void mbx_invoke4(void (*fn)(void*, void*, void*, void*), void* a, void* b, void* c, void* d) { fn(a, b, c, d); }

// A text such as "50%d" therefore comes out as the same four characters.
char* mbx_av_asprintf(const char* text) { return av_asprintf("%s", text); }

void mbx_av_bprintf(AVBPrint* buf, const char* text) { av_bprintf(buf, "%s", text); }

void mbx_av_log(void* obj, int level, const char* text) { av_log(obj, level, "%s", text); }

size_t mbx_av_strlcatf(char* dst, size_t size, const char* text) { return av_strlcatf(dst, size, "%s", text); }

// Comes from calloc, so it must go back through free in mbx_bprint_free, not av_free.
AVBPrint* mbx_bprint_alloc(void) { return calloc(1, sizeof(AVBPrint)); }

void mbx_bprint_free(AVBPrint* buf) {
  if (buf == NULL) {
    return;
  }
  char* text = NULL;
  // Asking for the text ends the buffer's own hold on it; the string then comes from the library's
  // allocator and needs av_free, unlike the block.
  av_bprint_finalize(buf, &text);
  av_free(text);
  free(buf);
}
