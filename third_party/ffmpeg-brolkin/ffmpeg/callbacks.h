// Bridges for the library's callbacks: custom byte I/O, the release of a
// caller-supplied buffer, a decoder's pixel-format choice and the log. Each
// bridge is a native thunk with the library's exact signature (in
// callbacks_native.c) forwarding to an exported function here, which finds the
// registered C++ function and calls it. Also: calling a class's item-name
// function, and handing caller text to the library's formatting functions
// under a fixed "%s" so it is never read as a format.
//
// The first part of this header is plain C, shared with callbacks_native.c so
// that the compiler checks both sides of every native call against one
// declaration.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/bprint.h>
#include <libavutil/buffer.h>
#include <libavutil/log.h>

// The exported bridges must not let a C++ exception unwind through library
// frames: a callback that throws ends the process instead.
#ifdef __cplusplus
#define MBX_NOEXCEPT noexcept
#else
#define MBX_NOEXCEPT
#endif

// Exported bridges (callbacks.cpp). The opaque value is a token of the
// callback registry (RegisterAVIOCallbacks, RegisterAVBufferFree).

// read's result; 0 and a missing read function both become AVERROR_EOF.
int mbxAVIOReadPacket(void* opaque, uint8_t* buf, int size) MBX_NOEXCEPT;
// write's result unchanged (0 stays 0); AVERROR_EOF without a write function.
int mbxAVIOWritePacket(void* opaque, const uint8_t* buf, int size) MBX_NOEXCEPT;
// seek's result unchanged, whence (AVSEEK_SIZE too) passed through;
// AVERROR_EOF without a seek function.
int64_t mbxAVIOSeek(void* opaque, int64_t offset, int whence) MBX_NOEXCEPT;
// Calls the registered release function, if any, and drops the token.
void mbxAVBufferFree(void* opaque, uint8_t* data) MBX_NOEXCEPT;
// The chooser registered for ctx, given the list without its terminating
// AV_PIX_FMT_NONE; the first offered format when none is registered.
enum AVPixelFormat mbxGetFormat(struct AVCodecContext* ctx, const enum AVPixelFormat* fmts) MBX_NOEXCEPT;
// Hands one finished log line to the log sink, if one is set.
void mbxLogCallback(void* obj, int level, const char* text) MBX_NOEXCEPT;

// Native functions (callbacks_native.c).

// avio_alloc_context with the I/O thunks; each thunk is passed only when the
// matching has_* flag is set, NULL otherwise. buffer must come from
// av_malloc: the library may replace it, and mbx_avio_context_free releases it.
AVIOContext* mbx_avio_alloc_context(unsigned char* buffer, int buffer_size, int write_flag, void* opaque, int has_read,
                                    int has_write, int has_seek);
// av_buffer_create with the release thunk.
AVBufferRef* mbx_av_buffer_create(uint8_t* data, size_t size, void* opaque, int flags);
// Releases a context made by mbx_avio_alloc_context: its buffer (av_freep),
// then the context (avio_context_free, which clears *ctx). Nothing for NULL.
void mbx_avio_context_free(AVIOContext** ctx);

// Points ctx's get_format at the chooser thunk.
void mbx_set_get_format(AVCodecContext* ctx);
// Gives ctx the library's default chooser: the library calls get_format
// without checking it, so it must never be left NULL.
void mbx_clear_get_format(AVCodecContext* ctx);

// The log callback: drops colour bits, skips lines more verbose than
// av_log_get_level(), formats the line and passes it to mbxLogCallback.
void mbx_log_callback(void* obj, int level, const char* fmt, va_list args);
// Makes mbx_log_callback the library's log callback.
void mbx_install_log_callback(void);

// Calls fn(object) and returns its result.
const char* invokeItemNameFunc(const char* (*fn)(void* object), void* object);
// Calls fn(a, b, c, d).
void mbx_invoke4(void (*fn)(void*, void*, void*, void*), void* a, void* b, void* c, void* d);

// The library's formatting functions, with the caller's text as the one
// argument of "%s".
// A new library string (release with av_free); NULL when out of memory.
char* mbx_av_asprintf(const char* text);
void mbx_av_bprintf(AVBPrint* buf, const char* text);
void mbx_av_log(void* obj, int level, const char* text);
// Appends to dst (of size bytes); returns the length the result would have
// without truncation, as av_strlcatf does.
size_t mbx_av_strlcatf(char* dst, size_t size, const char* text);
// A zeroed block the size of AVBPrint (1024 bytes), to be set up with
// av_bprint_init; NULL when out of memory.
AVBPrint* mbx_bprint_alloc(void);
// Finalizes buf, releases its text and then the block. Nothing for NULL.
void mbx_bprint_free(AVBPrint* buf);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "ffmpeg/core.h"
#include "ffmpeg/hooks.h"
#include "ffmpeg/structs.gen.h"

namespace ffmpeg {

// ---------------------------------------------------------------------------
// Custom byte I/O and buffer release

// Fills the buffer; returns the bytes read (0 means end of file) or a negative
// library code.
using AVIOReadFunc = std::function<int64_t(std::span<uint8_t> buf)>;
// Consumes the bytes; returns the number written or a negative library code.
using AVIOWriteFunc = std::function<int64_t(std::span<const uint8_t> buf)>;
// Returns the new position, or the size for whence AVSEEK_SIZE, or a negative
// library code.
using AVIOSeekFunc = std::function<int64_t(int64_t offset, int64_t whence)>;

// One custom-I/O registration; each function may be absent.
struct avioCallbacks {
  AVIOReadFunc read{};
  AVIOWriteFunc write{};
  AVIOSeekFunc seek{};
};

// Releases a caller-supplied buffer: the registration's opaque value and the
// buffer's data address.
using AVBufferFreeFunc = std::function<void(void* opaque, uint8_t* data)>;

// One buffer-release registration; free may be absent.
struct avBufferFreeReg {
  AVBufferFreeFunc free{};
  void* opaque = nullptr;
};

// The process-wide registry that turns registrations into the opaque values
// the library carries. Tokens are never NULL and never reused; all four
// functions are safe from any thread.

// A token for mbx_avio_alloc_context; released with ReleaseCallbackToken once
// the context is freed.
void* RegisterAVIOCallbacks(avioCallbacks callbacks);
// A token for mbx_av_buffer_create; released by its one release call.
void* RegisterAVBufferFree(avBufferFreeReg registration);
// Drops a token; an unknown token is ignored.
void ReleaseCallbackToken(void* token);
// How many tokens are registered.
size_t CallbackTokenCount();

// ---------------------------------------------------------------------------
// Log

// The object a log line is about (its first field is its AVClass).
class LogCtx final : public Handle<void> {
 public:
  using Handle::Handle;

  // The object's class; absent for an absent context.
  AVClass Class() const;
};

// Receives a log line: the object (absent for none), the level without colour
// bits, and the text without an object prefix.
using LogSinkFunc = std::function<void(LogCtx ctx, int64_t level, const std::string& text)>;

// Atomically replaces the log sink; an empty function removes it. A line
// already being delivered may still reach the old sink.
void SetLogSink(LogSinkFunc sink);

// Routes the library's log through mbx_log_callback to the log sink.
void InstallLogCallback();

}  // namespace ffmpeg

#endif  // __cplusplus
