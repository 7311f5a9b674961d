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

spectrogramBoundsResult boundsForProfile(const RunRecord* record, std::string_view label, const regionLookup& lookup) {
  if (record == nullptr || !record->Regions) {
    return {std::nullopt, Errorf("{} spectrogram requested but no regions on record", label)};
  }
  std::optional<regionBounds> bounds = lookup(*record->Regions);
  if (!bounds) {
    return {std::nullopt, Errorf("{} spectrogram requested but no elected profile", label)};
  }
  // atrim reads a zero duration as "no limit", and the filter text carries
  // whole microseconds: a shorter region would draw the rest of the file.
  if (!(bounds->Duration >= 1e-6)) {
    return {std::nullopt, Errorf("{} spectrogram requested but elected region is empty", label)};
  }
  return {bounds, Error()};
}

struct pictureTake {
  ffmpeg::AVFrame picture;  // absent when the sink has none yet
  Error err;
};

// One picture from the sink, if it has one; the sink's frame is released and
// a clone handed on.
pictureTake takePicture(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame frame) {
  const auto got = ffmpeg::AVBuffersinkGetFrame(sink, frame);
  if (got.err) {
    if (ffmpeg::Is(got.err, AVErrorEAgain) || ffmpeg::Is(got.err, AVErrorEOF)) {
      return {};
    }
    return {ffmpeg::AVFrame(), Errorf("read rendered video frame: {}", got.err)};
  }
  ffmpeg::AVFrame picture = ffmpeg::AVFrameClone(frame);
  ffmpeg::AVFrameUnref(frame);
  if (!picture) {
    return {ffmpeg::AVFrame(), Error::New("clone rendered video frame")};
  }
  return {picture, Error()};
}

// The picture after the end of the input has been signalled.
spectrumFrameResult finalPicture(ffmpeg::AVFilterContext sink, ffmpeg::AVFrame frame) {
  pictureTake taken = takePicture(sink, frame);
  if (taken.err) {
    return {ffmpeg::AVFrame(), taken.err};
  }
  if (!taken.picture) {
    return {ffmpeg::AVFrame(), Error::New("showspectrumpic produced no video frame")};
  }
  return {taken.picture, Error()};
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

spectrogramSourceResult spectrogramSource(std::string_view stage, const std::string& inputPath,
                                          const std::string& outputPath) {
  if (stage == "after") {
    return {outputPath, Error()};
  }
  if (stage == "input" || stage == "before") {
    return {inputPath, Error()};
  }
  return {std::string(), Errorf("unknown spectrogram stage {}", Quote(stage))};
}

spectrogramBoundsResult spectrogramBounds(std::string_view kind, const RunRecord* record) {
  if (kind == "whole") {
    return {};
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
  return {std::nullopt, Errorf("unknown spectrogram kind {}", Quote(kind))};
}

Error RenderSpectrogramImage(const std::stop_token& token, const SpectrogramImage& image, const RunRecord* record,
                             const std::string& inputPath, const std::string& outputPath,
                             const std::string& outputDir) {
  spectrogramSourceResult source = spectrogramSource(image.Stage, inputPath, outputPath);
  if (source.err) {
    return source.err;
  }
  spectrogramBoundsResult bounds = spectrogramBounds(image.Kind, record);
  if (bounds.err) {
    return bounds.err;
  }
  const std::string imagePath = (std::filesystem::path(outputDir) / image.Path).string();
  return generateSpectrogram(token, source.path, bounds.bounds, imagePath);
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
  audio::OpenResult opened = audio::OpenAudioFile(source);
  if (opened.err) {
    return Errorf("open audio file: {}", opened.err);
  }
  audio::Reader& reader = *opened.reader;  // closed by its destructor on every way out

  if (bounds) {
    // A failed seek is silent: decoding goes on from where the reader stands
    // and atrim still picks the region.
    seekReaderBeforeRegion(reader, Nanoseconds(static_cast<int64_t>(bounds->Start * 1e9)), debugLogger());
  }

  spectrumGraph setup = setupSpectrumGraph(reader.DecoderContext(), spectrumFilterText(bounds));
  if (setup.err) {
    return setup.err;
  }
  const ffmpeg::OwnedFilterGraph freeGraph(setup.graph);

  spectrumFrameResult pulled = pullSpectrumFrame(token, reader, setup.source, setup.sink);
  if (pulled.err) {
    return pulled.err;
  }
  struct FreeFrame {
    ffmpeg::AVFrame& f;
    ~FreeFrame() { ffmpeg::AVFrameFree(&f); }
  } freePicture{pulled.picture};

  // Through a temporary, so a picture cut short never stands under the
  // image's name.
  return WriteArtefact(imagePath, 0666,
                       [&pulled](const std::string& tmpPath) { return writeSpectrumPNG(pulled.picture, tmpPath); });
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

spectrumGraph setupSpectrumGraph(ffmpeg::AVCodecContext decoder, std::string_view filterText) {
  ffmpeg::AVFilterGraph graph = ffmpeg::AVFilterGraphAlloc();
  if (!graph) {
    return {{}, {}, {}, Error::New("allocate filter graph")};
  }
  auto fail = [&graph](Error err) {
    ffmpeg::AVFilterGraphFree(&graph);
    return spectrumGraph{{}, {}, {}, std::move(err)};
  };

  const std::expected<ffmpeg::AVFilterContext, Error> source = createBufferSource(graph, decoder);
  if (!source) {
    return fail(source.error());
  }
  const ffmpeg::AVFilter buffersink = ffmpeg::AVFilterGetByName(ffmpeg::GlobalCStr("buffersink"));
  if (!buffersink) {
    return fail(Error::New("buffersink filter not found"));
  }
  const ffmpeg::AVFilterContext sink = ffmpeg::AVFilterGraphAllocFilter(graph, buffersink, ffmpeg::GlobalCStr("out"));
  if (!sink) {
    return fail(Error::New("allocate buffersink"));
  }
  // PNG takes RGB24 as it stands, so the graph converts once, inside.
  const std::array<ffmpeg::AVPixelFormat, 1> formats{ffmpeg::AVPixelFormat::AV_PIX_FMT_RGB24};
  if (auto r = ffmpeg::AVOptSetSlice<ffmpeg::AVPixelFormat>(sink.RawPtr(), ffmpeg::GlobalCStr("pix_fmts"),
                                                            std::span<const ffmpeg::AVPixelFormat>(formats),
                                                            kSearchChildren);
      r.err) {
    return fail(Errorf("set buffersink pix_fmts: {}", r.err));
  }
  if (auto r = ffmpeg::AVFilterInitStr(sink, ffmpeg::CStr()); r.err) {
    return fail(Errorf("init buffersink: {}", r.err));
  }
  if (Error err = wireSpectrumGraph(graph, *source, sink, filterText)) {
    return fail(err);
  }
  return {graph, *source, sink, Error()};
}

Error wireSpectrumGraph(ffmpeg::AVFilterGraph graph, ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink,
                        std::string_view filterText) {
  // The text's first unlabelled input is fed by "in", its last unlabelled
  // output feeds "out".
  ffmpeg::AVFilterInOut outputs = padEntry("in", source);
  ffmpeg::AVFilterInOut inputs = padEntry("out", sink);
  struct FreeLists {
    ffmpeg::AVFilterInOut& a;
    ffmpeg::AVFilterInOut& b;
    ~FreeLists() {
      ffmpeg::AVFilterInoutFree(&a);
      ffmpeg::AVFilterInoutFree(&b);
    }
  } freeLists{outputs, inputs};
  if (!outputs || !inputs) {
    return Errorf("parse filter graph: {}", ffmpeg::WrapErr(-12));  // ENOMEM
  }
  const ffmpeg::OwnedCStr text(filterText);
  if (auto r = ffmpeg::AVFilterGraphParsePtr(graph, text.get(), &inputs, &outputs, nullptr); r.err) {
    return Errorf("parse filter graph: {}", r.err);
  }
  if (auto r = ffmpeg::AVFilterGraphConfig(graph, nullptr); r.err) {
    return Errorf("configure filter graph: {}", r.err);
  }
  return Error();
}

spectrumFrameResult pullSpectrumFrame(const std::stop_token& token, audio::Reader& reader,
                                      ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink) {
  ffmpeg::AVFrame frame = ffmpeg::AVFrameAlloc();
  if (!frame) {
    return {ffmpeg::AVFrame(), Error::New("allocate rendered video frame")};
  }
  struct FreeFrame {
    ffmpeg::AVFrame& f;
    ~FreeFrame() { ffmpeg::AVFrameFree(&f); }
  } freeFrame{frame};

  while (!token.stop_requested()) {
    auto [decoded, readErr] = reader.ReadFrame();
    if (readErr) {
      return {ffmpeg::AVFrame(), Errorf("read frame: {}", readErr)};
    }
    if (!decoded) {
      if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, ffmpeg::AVFrame(), 0); r.err) {
        return {ffmpeg::AVFrame(), Errorf("flush source: {}", r.err)};
      }
      return finalPicture(sink, frame);
    }
    if (auto r = ffmpeg::AVBuffersrcAddFrameFlags(source, decoded, 0); r.err) {
      // A trimmed region has ended: the picture is drawn from what went in.
      if (ffmpeg::Is(r.err, AVErrorEOF)) {
        return finalPicture(sink, frame);
      }
      return {ffmpeg::AVFrame(), Errorf("push frame: {}", r.err)};
    }
    pictureTake taken = takePicture(sink, frame);
    if (taken.err || taken.picture) {
      return {taken.picture, taken.err};
    }
  }
  return {ffmpeg::AVFrame(), TokenErr(token)};
}

Error writeSpectrumPNG(ffmpeg::AVFrame picture, const std::string& imagePath) {
  auto [encoder, encErr] =
      av::NewEncoderByID(ffmpeg::AVCodecID::AV_CODEC_ID_PNG, [picture](ffmpeg::AVCodecContext ctx) {
        ctx.SetWidth(picture.Width());
        ctx.SetHeight(picture.Height());
        ctx.SetPixFmt(static_cast<ffmpeg::AVPixelFormat>(picture.Format()));
        ctx.SetTimeBase(ffmpeg::AVMakeQ(1, 25));
      });
  if (encErr) {
    return Errorf("create png encoder: {}", encErr);
  }
  // Declared after the encoder so it is closed first.
  auto [output, outErr] = av::CreateOutput(imagePath);
  if (outErr) {
    return Errorf("create output: {}", outErr);
  }
  // The image muxer otherwise reads the name as a numbered pattern.
  if (auto r = ffmpeg::AVOptSet(output.Raw().PrivData(), ffmpeg::GlobalCStr("update"), ffmpeg::GlobalCStr("1"), 0);
      r.err) {
    return Errorf("set image2 update: {}", r.err);
  }
  auto [stream, streamErr] = output.AddStream(&encoder);
  if (streamErr) {
    return Errorf("add stream: {}", streamErr);
  }
  if (Error err = output.WriteHeader()) {
    return Errorf("write header: {}", err);
  }
  const int64_t streamIndex = stream.Index();
  const av::PacketFunc writePacket = [&output, streamIndex](ffmpeg::AVPacket pkt) {
    pkt.SetStreamIndex(streamIndex);
    return output.WritePacket(pkt);
  };
  picture.SetPts(0);
  if (Error err = encoder.Encode(picture, writePacket)) {
    return Errorf("encode frame: {}", err);
  }
  if (Error err = encoder.Flush(writePacket)) {
    return Errorf("flush encoder: {}", err);
  }
  if (Error err = output.WriteTrailer()) {
    return err;
  }
  // The image muxer opens its files itself, so this closes no file; a
  // failure would still mean the picture may be incomplete.
  return output.Close();
}

}  // namespace murmel::processor
