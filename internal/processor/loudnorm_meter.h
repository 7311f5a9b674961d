// Pass 3's measurement taken while pass 2 writes its file: loudnorm's
// measuring form fed, on a thread of its own, the samples the pass-2 writer
// puts in the file, as a reader of that file decodes them. When the limiter
// plan turns out to need no prefix, that is exactly what pass 3 measures, and
// the file need not be read again.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_path.h"
#include "ffmpeg/functions.h"
#include "ffmpeg/owned.h"
#include "processor/filters.h"
#include "processor/normalise.h"

namespace murmel::processor {

class loudnormBesideMeter {
 public:
  loudnormBesideMeter(const loudnormBesideMeter&) = delete;
  loudnormBesideMeter& operator=(const loudnormBesideMeter&) = delete;
  // Stops the thread, frees the graph and removes the statistics file.
  ~loudnormBesideMeter();

  // Builds pass 3's measuring graph (no prefix) for the frames sink delivers
  // and starts its thread; the statistics file is made beside anchorPath.
  // Errors: "failed to create loudnorm stats file: <cause>", "failed to
  // create filter graph: <cause>".
  static std::expected<std::unique_ptr<loudnormBesideMeter>, Error> Start(const EffectiveFilterConfig& config,
                                                                          const std::string& anchorPath,
                                                                          ffmpeg::AVFilterContext sink);

  // Hands the thread a copy of one frame the writer was given; the frame
  // itself is left as it was. Errors: the first the thread met,
  // "failed to allocate input frame".
  Error Push(ffmpeg::AVFrame written);

  // Ends the stream, frees the graph (loudnorm writes its statistics) and
  // reads the statistics as pass 3 does; duration is the written file's.
  // Errors: the thread's, then those of pass 3 reading its statistics.
  std::expected<pass3Measurement, Error> Finish(double duration);

 private:
  // One graph on a thread of its own, taking frames from a bounded queue.
  struct stage;

  loudnormBesideMeter();
  Error build(const EffectiveFilterConfig& config, ffmpeg::AVFilterContext sink);

  TempPath stats_;  // declared first: removed after the graphs wrote it
  // The resampler to loudnorm's rate and format, then loudnorm, each on a
  // thread; or loudnorm alone.
  std::vector<std::unique_ptr<stage>> stages_;
};

}  // namespace murmel::processor
