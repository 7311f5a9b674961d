# Shared by scripts/setup and scripts/test: which FFmpeg this project builds
# against and where a private build of it lives.
# shellcheck shell=bash

MURMEL_FFMPEG_SERIES="8.1"
# The oldest library versions that belong to FFmpeg 8.1.
MURMEL_FFMPEG_MIN_AVUTIL="60.26.100"
MURMEL_FFMPEG_MIN_AVCODEC="62.28.100"

# Only what the tool reads, decodes, filters and writes, plus the encoders,
# muxers and signal sources the tests use to make their inputs.
murmel_ffmpeg_configure_options() {
  local opts=(
    --disable-everything --disable-autodetect --disable-network --disable-doc
    --disable-iconv --disable-debug --disable-avdevice
    --enable-static --disable-shared
    --disable-programs --enable-ffmpeg --enable-ffprobe
    --enable-zlib --enable-swresample --enable-swscale --enable-libmp3lame
    --enable-protocol=file,pipe
    --enable-demuxer=wav,w64,aiff,flac,mp3,ogg,mov,matroska,caf,aac,ac3,eac3,au,wv,ape,tta,asf,image2,png_pipe
    --enable-decoder=pcm_s8,pcm_u8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,pcm_u16le,pcm_u24le,pcm_u32le
    --enable-decoder=adpcm_ima_wav,adpcm_ms,adpcm_ima_qt,flac,mp3,mp3float,mp2,mp2float,aac,aac_latm,alac,ac3,eac3,vorbis,opus,wavpack,ape,tta,wmav1,wmav2,wmapro,wmalossless,png,mjpeg
    --enable-encoder=flac,png,pcm_s16le,pcm_s24le,pcm_f32le,pcm_s16be,aac,libmp3lame,vorbis,opus,alac
    --enable-muxer=flac,image2,wav,null,mp3,ipod,mp4,mov,ogg,opus,matroska,adts,aiff,w64
    --enable-parser=aac,aac_latm,ac3,flac,mpegaudio,opus,vorbis,png,mjpeg
    --enable-bsf=aac_adtstoasc
    --enable-filter=abuffer,abuffersink,buffer,buffersink,aformat,aresample,asetnsamples,highpass,lowpass,anlmdn,afftdn,agate,acompressor,deesser,adeclick,alimiter,volume,loudnorm,astats,aspectralstats,ebur128,atrim,asetpts,showspectrumpic,format,scale
    --enable-filter=sine,anoisesrc,anullsrc,aevalsrc,pan,amerge,concat,apad,anull,null,asplit,amix,color
  )
  printf '%s\n' "${opts[@]}"
}

murmel_ffmpeg_cache_root() {
  printf '%s/murmel-tone' "${XDG_CACHE_HOME:-$HOME/.cache}"
}

# A build is keyed by the FFmpeg source version and the configure options, so a
# change to either builds a fresh prefix and an unchanged one reuses it.
murmel_ffmpeg_options_key() {
  murmel_ffmpeg_configure_options | sha256sum | cut -c1-12
}

murmel_ffmpeg_cached_prefix() {
  printf '%s/ffmpeg-%s-%s' "$(murmel_ffmpeg_cache_root)" "$1" "$(murmel_ffmpeg_options_key)"
}

# The newest finished build of the series made with the options above, if any.
murmel_ffmpeg_find_cached() {
  local key dir
  key=$(murmel_ffmpeg_options_key)
  for dir in "$(murmel_ffmpeg_cache_root)"/ffmpeg-"$MURMEL_FFMPEG_SERIES".*-"$key"; do
    [ -f "$dir/.complete" ] && printf '%s\n' "$dir"
  done | sort -V | tail -n 1
}

# The prefix to build against: MURMEL_FFMPEG_PREFIX, then an FFmpeg that
# pkg-config finds, then a cached private build. Empty when there is none yet.
murmel_ffmpeg_prefix() {
  if [ -n "${MURMEL_FFMPEG_PREFIX:-}" ]; then
    printf '%s' "$MURMEL_FFMPEG_PREFIX"
  elif murmel_ffmpeg_system_ok; then
    pkg-config --variable=prefix libavutil
  else
    murmel_ffmpeg_find_cached
  fi
}

# An FFmpeg that pkg-config already finds and that is new enough.
murmel_ffmpeg_system_ok() {
  pkg-config --atleast-version="$MURMEL_FFMPEG_MIN_AVUTIL" libavutil 2>/dev/null &&
    pkg-config --atleast-version="$MURMEL_FFMPEG_MIN_AVCODEC" libavcodec 2>/dev/null &&
    pkg-config --exists libavformat libavfilter libswresample libswscale 2>/dev/null
}
