/*
 * Closes an output context's file before freeing the context, which avformat_free_context would
 * not do.
 */
#include "ffmpeg/owned.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ffmpeg {

IntErr CloseOutputFile(AVFormatContext ctx) {
  const AVIOContext pb = ctx.Pb();
  if (!pb || (ctx.Oformat().Flags() & AVFMT_NOFILE) != 0) {
    return 0;
  }
  IntErr closed = AVIOClose(pb);
  // Cleared even after a failed close, so a second call returns 0.
  ctx.SetPb(AVIOContext());
  return closed;
}

void FreeOutputContext(AVFormatContext* ctx) {
  if (!*ctx) {
    return;
  }
  CloseOutputFile(*ctx);
  AVFormatFreeContext(*ctx);
  *ctx = AVFormatContext();
}

}  // namespace ffmpeg
