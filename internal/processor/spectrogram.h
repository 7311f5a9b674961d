// Spectrogram pictures of a run: the whole recording and the two elected
// regions, drawn from the input and from the processed output so a reader of
// the report can see what the processing did. The list of images is named
// once, before any image exists; each image is then rendered on its own.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/reader.h"
#include "base/error.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"
#include "processor/runrecord.h"

namespace murmel::processor {

// The images of a run: "whole", then "roomtone" and "speech" where the
// record's regions block has an elected profile, each in every stage in the
// given order, named from the last element of stem. A null record, or one
// without regions, gives "whole" alone; no stages give no images.
std::vector<SpectrogramImage> DeriveSpectrogramImages(const RunRecord* record, std::string_view stem,
                                                      const std::vector<std::string>& stages);

// Renders one image into outputDir (outputPath is the processed file, empty in
// analysis-only mode). On any failure no file is left at the image's path.
// Errors: "unknown spectrogram stage <quoted stage>", "unknown spectrogram kind
// <quoted kind>", the two region messages of boundsForProfile (all before
// anything is opened), and those of generateSpectrogram; the token's error on
// cancellation.
Error RenderSpectrogramImage(const std::stop_token& token, const SpectrogramImage& image, const RunRecord* record,
                             const std::string& inputPath, const std::string& outputPath, const std::string& outputDir);

// The stretch to draw, in seconds.
struct regionBounds {
  double Start = 0;
  double Duration = 0;
};

// "after" -> outputPath; "input" and "before" -> inputPath. Error: "unknown
// spectrogram stage <quoted stage>".
std::expected<std::string, Error> spectrogramSource(std::string_view stage, const std::string& inputPath,
                                                    const std::string& outputPath);

// "whole" -> no bounds (the whole file); "roomtone" and "speech" -> the
// elected region. Errors: "unknown spectrogram kind <quoted kind>" and
// boundsForProfile's.
std::expected<std::optional<regionBounds>, Error> spectrogramBounds(std::string_view kind, const RunRecord* record);

// The spectrum filter text: the whole-file form, or with bounds the trimmed
// region form.
std::string spectrumFilterText(const std::optional<regionBounds>& bounds);

// Decodes source (trimmed to bounds when given), draws its spectrum and writes
// it as a PNG at imagePath. Whatever was at imagePath is removed when this
// fails. Errors: "open audio file: <cause>", setupSpectrumGraph's,
// pullSpectrumFrame's and writeSpectrumPNG's.
Error generateSpectrogram(const std::stop_token& token, const std::string& source,
                          const std::optional<regionBounds>& bounds, const std::string& imagePath);

// A configured spectrum graph; its two ends are views into it.
struct spectrumGraph {
  ffmpeg::OwnedFilterGraph graph;
  ffmpeg::AVFilterContext source;
  ffmpeg::AVFilterContext sink;
};

// The graph "in" -> filterText -> "out" with a sink that delivers RGB24
// pictures. On failure nothing is left allocated. Errors: "allocate filter
// graph", the buffer source's, "buffersink filter not found", "allocate
// buffersink", "set buffersink pix_fmts: <cause>", "init buffersink: <cause>",
// wireSpectrumGraph's.
std::expected<spectrumGraph, Error> setupSpectrumGraph(ffmpeg::AVCodecContext decoder, std::string_view filterText);

// Parses filterText between source and sink and configures the graph. Errors:
// "parse filter graph: <cause>", "configure filter graph: <cause>".
Error wireSpectrumGraph(ffmpeg::AVFilterGraph graph, ffmpeg::AVFilterContext source, ffmpeg::AVFilterContext sink,
                        std::string_view filterText);

// Feeds the reader's frames into source until sink yields its one picture,
// which the caller then owns. Errors: "allocate rendered video frame", "read
// frame: <cause>", "flush source: <cause>", "push frame: <cause>", "read
// rendered video frame: <cause>", "clone rendered video frame",
// "showspectrumpic produced no video frame", the token's error on
// cancellation.
std::expected<ffmpeg::OwnedFrame, Error> pullSpectrumFrame(const std::stop_token& token, audio::Reader& reader,
                                                           ffmpeg::AVFilterContext source,
                                                           ffmpeg::AVFilterContext sink);

// Encodes picture as PNG into imagePath through the image muxer. Errors:
// "create png encoder: <cause>", "create output: <cause>", "set image2 update:
// <cause>", "add stream: <cause>", "write header: <cause>", "encode frame:
// <cause>", "flush encoder: <cause>", the trailer's error.
Error writeSpectrumPNG(ffmpeg::AVFrame picture, const std::string& imagePath);

}  // namespace murmel::processor
