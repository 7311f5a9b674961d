#include "processor/spectrogram.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "av/encoder.h"
#include "av/output.h"
#include "base/cancel.h"
#include "base/files.h"
#include "ffmpeg/enums.gen.h"
#include "processor/file_write.h"
#include "processor/frame_processor.h"
#include "processor/region_measure.h"

namespace murmel::processor {

using ffmpeg::AVErrorEAgain;
using ffmpeg::AVErrorEOF;

namespace {

constexpr std::string_view kSpectrumOptions =
    "s=1024x512:scale=log:fscale=log:start=20:stop=20000:gain=1:color=intensity:legend=1";
constexpr int64_t kSearchChildren = 1;  // AV_OPT_SEARCH_CHILDREN

double seconds(Nanoseconds d) { return std::chrono::duration<double>(d).count(); }

using regionLookup = std::function<std::optional<regionBounds>(const RegionsBlock& regions)>;

std::expected<std::optional<regionBounds>, Error> boundsForProfile(const RunRecord* record, std::string_view label,
                                                                   const regionLookup& lookup) {
  if (record == nullptr || !record->Regions) {
    return std::unexpected(Errorf("{} spectrogram requested but no regions on record", label));
  }
  std::optional<regionBounds> bounds = lookup(*record->Regions);
  if (!bounds) {
    return std::unexpected(Errorf("{} spectrogram requested but no elected profile", label));
  }
  // atrim reads a zero duration as "no limit", and the filter text carries
  // whole microseconds: a shorter region would draw the rest of the file.
  if (!(bounds->Duration >= 1e-6)) {
    return std::unexpected(Errorf("{} spectrogram requested but elected region is empty", label));
  }
  return bounds;
}

// One picture from the sink, if it has one (an empty owner when it has none
// yet); the sink's frame is released and a clone handed on.
std::expected<ffmpeg::OwnedFrame, Error> takePicture(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame frame) {
  if (auto got = ffmpeg::AVBuffersinkGetFrame(sink, frame); !got) {
    if (ffmpeg::Is(got.error(), AVErrorEAgain) || ffmpeg::Is(got.error(), AVErrorEOF)) {
      return ffmpeg::OwnedFrame();
    }
    return std::unexpected(Errorf("read rendered video frame: {}", got.error()));
  }
  ffmpeg::OwnedFrame picture(ffmpeg::AVFrameClone(frame));
  ffmpeg::AVFrameUnref(frame);
  if (!picture) {
    return std::unexpected(Error::New("clone rendered video frame"));
  }
  return picture;
}

// The picture after the end of the input has been signalled.
std::expected<ffmpeg::OwnedFrame, Error> finalPicture(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame frame) {
  auto taken = takePicture(sink, frame);
  if (taken && !*taken) {
    return std::unexpected(Error::New("showspectrumpic produced no video frame"));
  }
  return taken;
}

}  // namespace

std::vector<SpectrogramImage> DeriveSpectrogramImages(const RunRecord* record, std::string_view stem,
                                                      const std::vector<std::string>& stages) {
  std::vector<std::string_view> kinds{"whole"};
  if (record != nullptr && record->Regions) {
    if (record->Regions->RoomTone.ElectedProfile() != nullptr) {
      kinds.emplace_back("roomtone");
    }
    if (record->Regions->Speech.ElectedProfile() != nullptr) {
      kinds.emplace_back("speech");
    }
  }
  const std::string base = BaseName(stem);
  std::vector<SpectrogramImage> images;
  images.reserve(kinds.size() * stages.size());
  for (std::string_view kind : kinds) {
    for (const std::string& stage : stages) {
      images.push_back(
          SpectrogramImage{std::string(kind), stage, fmt::format("{}.spectrogram-{}-{}.png", base, kind, stage)});
    }
  }
  return images;
}

std::expected<std::string, Error> spectrogramSource(std::string_view stage, const std::string& inputPath,
                                                    const std::string& outputPath) {
  if (stage == "after") {
    return outputPath;
  }
  if (stage == "input" || stage == "before") {
    return inputPath;
  }
  return std::unexpected(Errorf("unknown spectrogram stage {}", Quote(stage)));
}

std::expected<std::optional<regionBounds>, Error> spectrogramBounds(std::string_view kind, const RunRecord* record) {
  if (kind == "whole") {
    return std::nullopt;
  }
  if (kind == "speech") {
    return boundsForProfile(record, "speech", [](const RegionsBlock& regions) -> std::optional<regionBounds> {
      const SpeechCandidateMetrics* profile = regions.Speech.ElectedProfile();
      if (profile == nullptr) {
        return std::nullopt;
      }
      return regionBounds{seconds(profile->Region.Start), seconds(profile->Region.Duration)};
    });
  }
  if (kind == "roomtone") {
    return boundsForProfile(record, "room-tone", [](const RegionsBlock& regions) -> std::optional<regionBounds> {
      const NoiseProfile* profile = regions.RoomTone.ElectedProfile();
      if (profile == nullptr) {
        return std::nullopt;
      }
      return regionBounds{seconds(profile->Start), seconds(profile->Duration)};
    });
  }
  return std::unexpected(Errorf("unknown spectrogram kind {}", Quote(kind)));
}

Error RenderSpectrogramImage(const std::stop_token& token, const SpectrogramImage& image, const RunRecord* record,
                             const std::string& inputPath, const std::string& outputPath,
                             const std::string& outputDir) {
  const auto source = spectrogramSource(image.Stage, inputPath, outputPath);
  if (!source) {
    return source.error();
  }
  const auto bounds = spectrogramBounds(image.Kind, record);
  if (!bounds) {
    return bounds.error();
  }
  const std::string imagePath = (std::filesystem::path(outputDir) / image.Path).string();
  return generateSpectrogram(token, *source, *bounds, imagePath);
}

std::string spectrumFilterText(const std::optional<regionBounds>& bounds) {
  if (bounds) {
    return fmt::format("atrim=start={:.6f}:duration={:.6f},asetpts=PTS-STARTPTS,showspectrumpic={}", bounds->Start,
                       bounds->Duration, kSpectrumOptions);
  }
  return fmt::format("showspectrumpic={}", kSpectrumOptions);
}

namespace {

Error renderSpectrogram(const std::stop_token& token, const std::string& source,
                        const std::optional<regionBounds>& bounds, const std::string& imagePath) {
  // Released in reverse order on every way out: the picture, the graph,
  // then the reader.
  const auto opened = audio::OpenAudioFile(source);
  if (!opened) {
    return Errorf("open audio file: {}", opened.error());
  }
  audio::Reader& reader = *opened->reader;

  if (bounds) {
    // A failed seek is silent: decoding goes on from where the reader stands
    // and atrim still picks the region.
    seekReaderBeforeRegion(reader, Nanoseconds(static_cast<int64_t>(bounds->Start * 1e9)), debugLogger());
  }

  const auto setup = setupSpectrumGraph(reader.DecoderContext(), spectrumFilterText(bounds));
  if (!setup) {
    return setup.error();
  }
  const auto pulled = pullSpectrumFrame(token, reader, setup->source, setup->sink);
  if (!pulled) {
    return pulled.error();
  }
  const ffmpeg::AVFrame picture = pulled->get();

  // Through a temporary, so a picture cut short never stands under the
  // image's name.
  return WriteArtefact(imagePath, 0666,
                       [picture](const std::string& tmpPath) { return writeSpectrumPNG(picture, tmpPath); });
}

}  // namespace

Error generateSpectrogram(const std::stop_token& token, const std::string& source,
                          const std::optional<regionBounds>& bounds, const std::string& imagePath) {
  Error err = renderSpectrogram(token, source, bounds, imagePath);
  if (err) {
    // Also removes an image left from an earlier run, so a failed render
    // never shows a stale picture; a missing file is fine.
    std::error_code ignored;
    std::filesystem::remove(imagePath, ignored);
  }
  return err;
}

std::expected<spectrumGraph, Error> setupSpectrumGraph(ffmpeg::AVCodecContext decoder, std::string_view filterText) {
  ffmpeg::OwnedFilterGraph owned(ffmpeg::AVFilterGraphAlloc());
  if (!owned) {
    return std::unexpected(Error::New("allocate filter graph"));
  }
  const ffmpeg::AVFilterGraph graph = owned.get();

  const std::expected<ffmpeg::AVFilterContext, Error> source = createBufferSource(graph, decoder);
  if (!source) {
    return std::unexpected(source.error());
  }
  const ffmpeg::AVFilter buffersink = ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("buffersink"));
  if (!buffersink) {
    return std::unexpected(Error::New("buffersink filter not found"));
  }
  const ffmpeg::AVFilterContext sink = ffmpeg::AVFilterGraphAllocFilter(graph, buffersink, ffmpeg::GlobalCStr("out"));
  if (!sink) {
    return std::unexpected(Error::New("allocate buffersink"));
  }
  // PNG takes RGB24 as it stands, so the graph converts once, inside.
  const std::array<ffmpeg::AVPixelFormat, 1> formats{ffmpeg::AVPixelFormat::AV_PIX_FMT_RGB24};
  if (auto r = ffmpeg::AVOptSetSlice<ffmpeg::AVPixelFormat>(sink.RawPtr(), ffmpeg::GlobalCStr("pix_fmts"),
                                                            std::span<const ffmpeg::AVPixelFormat>(formats),
                                                            kSearchChildren);
      !r) {
    return std::unexpected(Errorf("set buffersink pix_fmts: {}", r.error()));
  }
  if (auto r = ffmpeg::AVFilterInitStr(sink, ffmpeg::CStr()); !r) {
    return std::unexpected(Errorf("init buffersink: {}", r.error()));
  }
  if (Error err = wireSpectrumGraph(graph, *source, sink, filterText)) {
    return std::unexpected(err);
  }
  return spectrumGraph{std::move(owned), *source, sink};
}

Error wireSpectrumGraph(ffmpeg::AVFilterGraph graph, ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink,
                        std::string_view filterText) {
  // The text's first unlabelled input is fed by "in", its last unlabelled
  // output feeds "out".
  // The lists are what the parser leaves of them: it takes the entries it
  // links and clears the variables it consumed.
  ffmpeg::OwnedFilterInOut outputs(padEntry("in", source));
  ffmpeg::OwnedFilterInOut inputs(padEntry("out", sink));
  if (!outputs || !inputs) {
    return Errorf("parse filter graph: {}", ffmpeg::WrapErr(-12));  // ENOMEM
  }
  const ffmpeg::OwnedCStr text(filterText);
  if (auto r = ffmpeg::AVFilterGraphParsePtr(graph, text.get(), inputs.slot(), outputs.slot(), nullptr); !r) {
    return Errorf("parse filter graph: {}", r.error());
  }
  if (auto r = ffmpeg::AVFilterGraphConfig(graph, nullptr); !r) {
    return Errorf("configure filter graph: {}", r.error());
  }
  return Error();
}

std::expected<ffmpeg::OwnedFrame, Error> pullSpectrumFrame(const std::stop_token& token, audio::Reader& reader,
                                                           ffmpeg::AVFilterContext source,
                                                           ffmpeg::AVFilterContext sink) {
  const ffmpeg::OwnedFrame owned(ffmpeg::AVFrameAlloc());
  if (!owned) {
    return std::unexpected(Error::New("allocate rendered video frame"));
  }
  const ffmpeg::AVFrame frame = owned.get();

  while (!token.stop_requested()) {
    auto read = reader.ReadFrame();
    if (!read) {
      return std::unexpected(Errorf("read frame: {}", read.error()));
    }
    const ffmpeg::AVFrame decoded = *read;
    if (!decoded) {
      if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, ffmpeg::AVFrame(), 0); !r) {
        return std::unexpected(Errorf("flush source: {}", r.error()));
      }
      return finalPicture(sink, frame);
    }
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, decoded, 0); !r) {
      // A trimmed region has ended: the picture is drawn from what went in.
      if (ffmpeg::Is(r.error(), AVErrorEOF)) {
        return finalPicture(sink, frame);
      }
      return std::unexpected(Errorf("push frame: {}", r.error()));
    }
    auto taken = takePicture(sink, frame);
    if (!taken || *taken) {
      return taken;
    }
  }
  return std::unexpected(TokenErr(token));
}

Error writeSpectrumPNG(ffmpeg::AVFrame picture, const std::string& imagePath) {
  auto encoder = av::NewEncoderByID(ffmpeg::AVCodecID::AV_CODEC_ID_PNG, [picture](ffmpeg::AVCodecContext ctx) {
    ctx.SetWidth(picture.Width());
    ctx.SetHeight(picture.Height());
    ctx.SetPixFmt(static_cast<ffmpeg::AVPixelFormat>(picture.Format()));
    ctx.SetTimeBase(ffmpeg::AVMakeQ(1, 25));
  });
  if (!encoder) {
    return Errorf("create png encoder: {}", encoder.error());
  }
  // Declared after the encoder so it is closed first.
  auto output = av::CreateOutput(imagePath);
  if (!output) {
    return Errorf("create output: {}", output.error());
  }
  // The image muxer otherwise reads the name as a numbered pattern.
  if (auto r = ffmpeg::AVOptSet(output->Raw().PrivData(), ffmpeg::GlobalCStr("update"), ffmpeg::GlobalCStr("1"), 0);
      !r) {
    return Errorf("set image2 update: {}", r.error());
  }
  const auto stream = output->AddStream(&*encoder);
  if (!stream) {
    return Errorf("add stream: {}", stream.error());
  }
  if (Error err = output->WriteHeader()) {
    return Errorf("write header: {}", err);
  }
  const int64_t streamIndex = stream->Index();
  const av::PacketFunc writePacket = [&output, streamIndex](ffmpeg::AVPacket pkt) {
    pkt.SetStreamIndex(streamIndex);
    return output->WritePacket(pkt);
  };
  picture.SetPts(0);
  if (Error err = encoder->Encode(picture, writePacket)) {
    return Errorf("encode frame: {}", err);
  }
  if (Error err = encoder->Flush(writePacket)) {
    return Errorf("flush encoder: {}", err);
  }
  if (Error err = output->WriteTrailer()) {
    return err;
  }
  // The image muxer opens its files itself, so this closes no file; a
  // failure would still mean the picture may be incomplete.
  return output->Close();
}

}  // namespace murmel::processor
