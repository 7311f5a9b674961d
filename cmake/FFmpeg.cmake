# Finds FFmpeg 8.1 through pkg-config (scripts/setup puts its private build on
# PKG_CONFIG_PATH via CMAKE_PREFIX_PATH) and makes the imported target
# murmel::ffmpeg, linked statically when static libraries are what is there.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MURMEL_FFMPEG REQUIRED
  libavformat>=62.12.100
  libavcodec>=62.28.100
  libavfilter>=11.14.100
  libavutil>=60.26.100
  libswresample
  libswscale)

add_library(murmel_ffmpeg INTERFACE)
add_library(murmel::ffmpeg ALIAS murmel_ffmpeg)
target_include_directories(murmel_ffmpeg SYSTEM INTERFACE ${MURMEL_FFMPEG_STATIC_INCLUDE_DIRS})
target_link_libraries(murmel_ffmpeg INTERFACE ${MURMEL_FFMPEG_STATIC_LDFLAGS} ${MURMEL_FFMPEG_STATIC_LDFLAGS_OTHER})

pkg_get_variable(MURMEL_FFMPEG_PREFIX libavutil prefix)
pkg_get_variable(MURMEL_FFMPEG_INCLUDEDIR libavutil includedir)
find_program(MURMEL_FFMPEG_PROGRAM ffmpeg HINTS "${MURMEL_FFMPEG_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(MURMEL_FFMPEG_PROGRAM ffmpeg)
if(NOT MURMEL_FFMPEG_PROGRAM)
  message(FATAL_ERROR "the ffmpeg program of FFmpeg 8.1 was not found (run scripts/setup)")
endif()
message(STATUS "FFmpeg ${MURMEL_FFMPEG_libavutil_VERSION} (libavutil) in ${MURMEL_FFMPEG_PREFIX}")
