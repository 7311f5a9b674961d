// Real-time factor of the compiled-in processing chain through the
// filter-graph runner and the FLAC writer, next to the ffmpeg program running
// the same chain text on the same input.
//
//   pass2_bench [seconds of input, default 60] [runs, default 3]
//
// Prints the best run of each, by wall clock and by CPU time.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/reader.h"
#include "processor/encoder.h"
#include "processor/filters.h"
#include "processor/frame_processor.h"
#include "processor/measurements.h"
#include "testutil/testutil.h"

namespace {

using murmel::Error;
namespace processor = murmel::processor;

// Both values are in seconds. cpu adds user and system time, so it can exceed wall when several
// threads work at once.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// For RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for. Seconds
// and microseconds are summed apart and joined as doubles, so a microsecond sum above one million
// needs no carry: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Pass 2 as the engine runs it: decode, chain, output measurements, FLAC.
Timing runEngine(const std::string& input, const std::string& output, bool measure) {
  // The clocks start before the file is opened, so opening and graph building count here, just as
  // start-up counts in runProgram's figure.
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds(RUSAGE_SELF);
  auto opened = murmel::audio::OpenAudioFile(input);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    std::exit(1);
  }
  // These names refer into opened, which therefore has to outlive the whole run.
  auto& [reader, meta] = *opened;
  const processor::EffectiveFilterConfig config(processor::DefaultFilterConfig());
  std::expected<processor::FilterGraphSetup, Error> graph =
      processor::CreateProcessingFilterGraph(reader->DecoderContext(), config);
  if (!graph) {
    fmt::print(stderr, "graph: {}\n", graph.error().Message());
    std::exit(1);
  }
  const processor::FilterGraphSetup& g = *graph;
  auto created = processor::createOutputEncoder(output, g.sink);
  if (!created) {
    fmt::print(stderr, "encoder: {}\n", created.error().Message());
    std::exit(1);
  }
  processor::Encoder& encoder = *created;
  const ffmpeg::AVRational sinkTimeBase = ffmpeg::AVBuffersinkGetTimeBase(g.sink);
  processor::outputMetadataAccumulators acc;
  const Error run = processor::runFilterGraph(std::stop_token(), *reader, g.source, g.sink,
                                              {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                                                // The accumulated values are never read. Only the
                                                // time spent collecting them matters, and the flag
                                                // lets main time the same run with and without it.
                                                if (measure) {
                                                  processor::extractOutputFrameMetadata(filtered.Metadata(), acc);
                                                }
                                                // Timestamps of frames from the sink count in the
                                                // sink's time base, so each frame is labelled with
                                                // it before the writer gets it.
                                                filtered.SetTimeBase(sinkTimeBase);
                                                return encoder.WriteFrame(filtered);
                                              }});
  // The order matters: the encoder is flushed only after a run without error, and closed only
  // after a flush without error, because || stops at the first failure.
  if (run || encoder.Flush() || encoder.Close()) {
    fmt::print(stderr, "run failed: {}\n", run.Message());
    std::exit(1);
  }
  // Freed by hand so that tearing down the graph falls inside the measured time. The return
  // expression reads the clocks after this.
  graph->graph.reset();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpuSeconds(RUSAGE_SELF) - c0};
}

Timing runProgram(const std::string& input, const std::string& output, const std::string& chain) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds(RUSAGE_CHILDREN);
  std::string errors;
  // One decoder thread and one filter thread, so that the program does not gain from spreading the
  // chain over cores.
  const int status =
      murmel::testutil::RunFFmpeg({"-threads", "1", "-filter_threads", "1", "-i", input, "-af", chain, "-c:a", "flac",
                                   "-compression_level", "5", "-frame_size", "4096", output},
                                  &errors);
  if (status != 0) {
    fmt::print(stderr, "ffmpeg failed: {}\n", errors);
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          cpuSeconds(RUSAGE_CHILDREN) - c0};
}

// The two minima are taken separately and may come from different runs: (2.0 wall, 1.9 CPU) and
// (2.2, 1.8) give (2.0, 1.8). Without runs the start values of 1e300 remain.
Timing best(const std::vector<Timing>& runs) {
  Timing b{1e300, 1e300};
  for (const Timing& t : runs) {
    b.wall = std::min(b.wall, t.wall);
    b.cpu = std::min(b.cpu, t.cpu);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  murmel::testutil::TempDir dir;
  const std::string input = dir.File("speechlike.wav").string();
  // Syllable-rate bursts of harmonic tone over a noise floor, 44.1 kHz stereo.
  const std::string source = fmt::format(
      "aevalsrc=0.3*sin(2*PI*5*t)*sin(2*PI*5*t)*(sin(2*PI*180*t)+0.5*sin(2*PI*360*t)+0.25*sin(2*PI*2900*t))"
      "|0.3*sin(2*PI*5*t)*sin(2*PI*5*t)*(sin(2*PI*180*t)+0.5*sin(2*PI*360*t)+0.25*sin(2*PI*2900*t)):s=44100:d={}[a];"
      "anoisesrc=a=0.003:c=pink:r=44100:d={},aformat=channel_layouts=stereo[n];[a][n]amix=inputs=2:normalize=0",
      seconds, seconds);
  // The squared 5 Hz sine gives ten bursts a second. The tone stays within 0.3 * (1 + 0.5 + 0.25)
  // = 0.525, so even unscaled (normalize=0) it leaves 16-bit PCM ample headroom for the noise.
  if (!murmel::testutil::MakeAudio(input, source, {"-c:a", "pcm_s16le"})) {
    return 1;
  }
  const std::string chain = processor::EffectiveFilterConfig(processor::DefaultFilterConfig()).BuildFilterSpec();

  std::vector<Timing> engine;
  std::vector<Timing> engineMeasuring;
  std::vector<Timing> program;
  // The three variants take turns within each round, so a slow change in machine load touches them
  // alike. Each round reuses the three output names.
  for (int i = 0; i < runs; ++i) {
    engine.push_back(runEngine(input, dir.File("engine.flac").string(), false));
    engineMeasuring.push_back(runEngine(input, dir.File("engine-m.flac").string(), true));
    program.push_back(runProgram(input, dir.File("program.flac").string(), chain));
  }
  const Timing e = best(engine);
  const Timing em = best(engineMeasuring);
  const Timing p = best(program);
  fmt::print("input: {} s, chain: {}\n", seconds, chain);
  fmt::print("{:<34} {:>10} {:>10}\n", "", "wall RTF", "CPU RTF");
  // Seconds of audio per second of run time, so higher is faster: 60 s handled in 1.5 s prints
  // 40.0x.
  fmt::print("{:<34} {:>9.1f}x {:>9.1f}x\n", "runner + FLAC writer", seconds / e.wall, seconds / e.cpu);
  fmt::print("{:<34} {:>9.1f}x {:>9.1f}x\n", "runner + measurements + FLAC", seconds / em.wall, seconds / em.cpu);
  fmt::print("{:<34} {:>9.1f}x {:>9.1f}x\n", "ffmpeg program", seconds / p.wall, seconds / p.cpu);
  // Compares times, not factors, and uses the run without measurements: 1.65 s against 1.5 s
  // prints +10.0%, and a negative value means the runner was faster.
  fmt::print("runner overhead over the program: {:+.1f}% wall, {:+.1f}% CPU\n", (e.wall / p.wall - 1) * 100,
             (e.cpu / p.cpu - 1) * 100);
  return 0;
}
