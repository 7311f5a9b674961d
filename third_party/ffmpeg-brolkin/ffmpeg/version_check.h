// The binding is written against FFmpeg 8.1; an older FFmpeg fails here, at
// compile time, rather than misbehaving at run time.
#pragma once

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

static_assert(LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(60, 26, 100),
              "murmel-tone needs FFmpeg 8.1 or newer: libavutil is older than 60.26 (run scripts/setup)");
static_assert(LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(62, 28, 100),
              "murmel-tone needs FFmpeg 8.1 or newer: libavcodec is older than 62.28 (run scripts/setup)");
static_assert(LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(62, 12, 100),
              "murmel-tone needs FFmpeg 8.1 or newer: libavformat is older than 62.12 (run scripts/setup)");
static_assert(LIBAVFILTER_VERSION_INT >= AV_VERSION_INT(11, 14, 100),
              "murmel-tone needs FFmpeg 8.1 or newer: libavfilter is older than 11.14 (run scripts/setup)");
