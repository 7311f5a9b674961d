// Pass 2 as the engine runs it (decoding, the processing chain, the output
// measurements and the FLAC writer), once as one graph and once as the pass
// pipeline, each run in a child process of its own so that its wall time,
// CPU time and peak memory are its own. Checks that both wrote the same FLAC
// file and measured the same values.
//
//   pipeline_bench [input] [workers, default 8] [runs, default 3] [segment seconds, default 6] [full-astats]
//
// "full-astats" runs the chain with astats writing every value it measures,
// as the measuring chains did before they asked it for only what they read.
// Without an input, a 5-minute voice-like file is made. The chain is the one
// the tuning derives for the input (pass 1 runs once first), as the program
// would build it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "audio/reader.h"
#include "processor/adaptive.h"
#include "processor/analysis.h"
#include "processor/encoder.h"
#include "processor/filters.h"
#include "processor/limiter.h"
#include "processor/measurements.h"
#include "processor/normalise.h"
#include "processor/pipeline.h"
#include "testutil/record_dump.h"
#include "testutil/testutil.h"

namespace {

using murmel::Error;
namespace audio = murmel::audio;
namespace processor = murmel::processor;

struct Result {
  double wall = 0;
  double cpu = 0;
  long maxrssKB = 0;
  char measured[8192] = {};  // the output measurements
  char stages[4096] = {};    // each stage's time in its graphs
  double outputI = 0;
  double outputTP = 0;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct policies {
  processor::ErrorPolicy read;
  processor::ErrorPolicy push;
  processor::ErrorPolicy pull;
};

// The pass-2 policies.
policies processing() {
  return {[](const Error& e) { return murmel::Errorf("failed to read frame: {}", e); },
          [](const Error& e) { return murmel::Errorf("failed to push frame to filter: {}", e); },
          [](const Error& e) { return murmel::Errorf("failed to pull frame from filter: {}", e); }};
}

// The pass-4 policies.
policies normalising() {
  return {processor::breakOnError, processor::deferLoudnormFrameErrorToStatsFile,
          processor::deferLoudnormFrameErrorToStatsFile};
}

// The pump of pass 2 or 4 with its handlers (level, output measurements,
// FLAC writer) and the padding pass 2 feeds, through the pipeline (as one
// graph with one worker).
Result runPump(const std::string& input, const std::string& output, const std::string& chain, int workers,
               double segmentSeconds, const policies& policy, processor::streamPadding padding = {}) {
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds();
  auto opened = murmel::audio::OpenAudioFile(input);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    std::exit(1);
  }
  auto& [reader, meta] = *opened;
  processor::passDescription d = processor::describePass(chain, workers);
  d.segments.segmentSeconds = segmentSeconds;
  d.inputSamples = false;  // pass 2 only counts its input frames
  std::expected<std::unique_ptr<processor::passPipeline>, Error> built = processor::passPipeline::build(
      d, reader->DecoderContext(),
      processor::debugLogger([](std::string_view line) { fmt::print(stderr, "{}\n", line); }));
  if (!built) {
    fmt::print(stderr, "build: {}\n", built.error().Message());
    std::exit(1);
  }
  processor::passPipeline& p = **built;
  auto created = processor::createOutputEncoder(output, p.sink());
  if (!created) {
    fmt::print(stderr, "encoder: {}\n", created.error().Message());
    std::exit(1);
  }
  processor::Encoder& encoder = *created;
  processor::outputMetadataAccumulators acc;
  acc.astatsScale = processor::astatsFullScale(p.graphWith("astats"));
  const ffmpeg::AVRational sinkTimeBase = ffmpeg::AVBuffersinkGetTimeBase(p.sink());
  int64_t frames = 0;
  double level = 0;
  const Error run = p.run(std::stop_token(), *reader,
                          {.read = policy.read,
                           .push = policy.push,
                           .pull = policy.pull,
                           .onFiltered =
                               [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                                 level = processor::calculateFrameLevel(filtered);
                                 processor::extractOutputFrameMetadata(filtered.Metadata(), acc);
                                 filtered.SetTimeBase(sinkTimeBase);
                                 return encoder.WriteFrame(filtered);
                               },
                           .onInput = [&](ffmpeg::AVFrame) { ++frames; },
                           .padding = padding});
  if (run || encoder.Flush() || encoder.Close()) {
    fmt::print(stderr, "run failed: {}\n", run.Message());
    std::exit(1);
  }
  std::string stages;
  for (const processor::stageReport& s : p.stages()) {
    if (s.mode == processor::stageMode::segmentParallel && s.fallbacks > 0) {
      fmt::print(stderr, "stage {} went on sequentially {} time(s)\n", s.chain, s.fallbacks);
    }
    stages += fmt::format("  {:7.2f} s {:>4} segments  {}\n", s.busySeconds, s.segments, s.chain.substr(0, 64));
  }
  fmt::format_to_n(r.stages, sizeof(r.stages) - 1, "{}", stages);
  murmel::testutil::RecordDump dump;
  const std::optional<processor::OutputMeasurements> measured = processor::finalizeOutputMeasurements(&acc);
  dump.put(measured);
  if (measured) {
    r.outputI = measured->Loudness.OutputI;
    r.outputTP = measured->Loudness.OutputTP;
  }
  fmt::format_to_n(r.measured, sizeof(r.measured) - 1, "{}", dump.text);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuSeconds() - c0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  r.maxrssKB = ru.ru_maxrss;
  return r;
}

// Pass 1's pump (the analysis chain) with the readers of its handlers.
Result runAnalysis(const std::string& input, const std::string& chain, int workers) {
  Result r;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpuSeconds();
  auto opened = murmel::audio::OpenAudioFile(input);
  if (!opened) {
    std::exit(1);
  }
  auto& [reader, meta] = *opened;
  processor::passDescription d = processor::describePass(chain, workers);
  d.inputSamples = true;  // pass 1 measures the decoded samples too
  std::expected<std::unique_ptr<processor::passPipeline>, Error> built =
      processor::passPipeline::build(d, reader->DecoderContext());
  if (!built) {
    fmt::print(stderr, "build: {}\n", built.error().Message());
    std::exit(1);
  }
  processor::passPipeline& p = **built;
  processor::metadataAccumulators acc;
  acc.astatsScale = processor::astatsFullScale(p.graphWith("astats"));
  processor::intervalAccumulator open;
  processor::TruePeakMeter peaks;
  const policies policy = processing();
  const Error run =
      p.run(std::stop_token(), *reader,
            {.read = policy.read,
             .push = policy.push,
             .pull = policy.pull,
             .onFiltered =
                 [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                   const ffmpeg::AVDictionary dict = filtered.Metadata();
                   const processor::SpectralMetrics spectral = processor::extractSpectralMetrics(dict);
                   const processor::FrameLoudnessMetrics loudness = processor::extractFrameLoudnessMetrics(dict);
                   processor::extractFrameMetadata(dict, acc, spectral, loudness);
                   open.add(processor::extractIntervalFrameMetrics(spectral, loudness, peaks.Process(filtered)));
                   return Error();
                 },
             .onInput = [&](ffmpeg::AVFrame decoded) { open.addFrameRMSAndPeak(decoded); }});
  if (run) {
    fmt::print(stderr, "run failed: {}\n", run.Message());
    std::exit(1);
  }
  std::string stages;
  for (const processor::stageReport& s : p.stages()) {
    stages += fmt::format("  {:7.2f} s {:>4} segments  {}\n", s.busySeconds, s.segments, s.chain.substr(0, 64));
  }
  fmt::format_to_n(r.stages, sizeof(r.stages) - 1, "{}", stages);
  fmt::format_to_n(r.measured, sizeof(r.measured) - 1, "{} {} {} {} {} {}", acc.ebur128InputI, acc.ebur128InputLRA,
                   acc.astatsRMSLevel, acc.astatsEntropy, open.rawSumSquares, open.truePeakMax);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuSeconds() - c0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  r.maxrssKB = ru.ru_maxrss;
  return r;
}

// Runs fn in a child process and returns what it reports.
template <typename Fn>
Result inChild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result r = fn();
    const ssize_t written = write(fds[1], &r, sizeof(r));
    _exit(written == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
  }
  close(fds[1]);
  Result r;
  size_t got = 0;
  while (got < sizeof(r)) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof(r) - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof(r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "a run failed\n");
    std::exit(1);
  }
  return r;
}

std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct comparison {
  bool same = true;
  Result result;  // the first one-graph run's
};

// Runs a pass runs times as one graph and as the pipeline, alternating, and
// prints the medians; run(i, pipelined) writes its output to a file of its
// own, and the files of each pair must be equal.
template <typename Run>
comparison compare(const std::string& name, int runs, int workers, Run run) {
  std::vector<double> oneWall, oneCpu, pipeWall, pipeCpu;
  long oneRss = 0;
  long pipeRss = 0;
  std::string lastStages;
  comparison c;
  for (int i = 0; i < runs; ++i) {
    const Result one = inChild([&] { return run(i, false); });
    const Result pipe = inChild([&] { return run(i, true); });
    if (i == 0) {
      c.result = one;
    }
    oneWall.push_back(one.wall);
    oneCpu.push_back(one.cpu);
    pipeWall.push_back(pipe.wall);
    pipeCpu.push_back(pipe.cpu);
    oneRss = std::max(oneRss, one.maxrssKB);
    pipeRss = std::max(pipeRss, pipe.maxrssKB);
    lastStages = pipe.stages;
    c.same = c.same && std::string(one.measured) == std::string(pipe.measured);
  }
  fmt::print("{:<22} {:>9} {:>9} {:>11}\n", name + " (median)", "wall s", "CPU s", "peak RSS");
  fmt::print("{:<22} {:>9.2f} {:>9.2f} {:>8} MB\n", "one graph", median(oneWall), median(oneCpu), oneRss / 1024);
  fmt::print("{:<22} {:>9.2f} {:>9.2f} {:>8} MB\n", fmt::format("pipeline, {} workers", workers), median(pipeWall),
             median(pipeCpu), pipeRss / 1024);
  fmt::print("speed-up {:.2f}x; measurements {}\n", median(oneWall) / median(pipeWall),
             c.same ? "identical" : "DIFFER");
  fmt::print("time in each stage's graphs (last pipelined run, summed over its threads):\n{}", lastStages);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
  murmel::testutil::TempDir dir;
  std::string input = argc > 1 ? argv[1] : "";
  const int workers = argc > 2 ? std::atoi(argv[2]) : 8;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const double segmentSeconds = argc > 4 ? std::atof(argv[4]) : 6;
  const bool fullAstats = argc > 5 && std::string(argv[5]) == "full-astats";
  if (input.empty()) {
    input = dir.File("voice300.wav").string();
    const std::string source =
        "aevalsrc='0.3*gt(sin(2*PI*0.35*t),-0.6)*(0.6+0.4*sin(2*PI*3*t))*pow(sin(2*PI*4.7*t),2)*"
        "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.25*sin(2*PI*510*t)+0.1*sin(2*PI*3100*t))':s=48000:d=300[v];"
        "anoisesrc=a=0.004:c=pink:r=48000:d=300[n];[v][n]amix=inputs=2:normalize=0";
    if (!murmel::testutil::MakeAudio(input, source, {"-c:a", "pcm_s24le"})) {
      return 1;
    }
  }
  // The chain pass 2 runs on this input: pass 1 and the tuning.
  const processor::BaseFilterConfig base = processor::DefaultFilterConfig();
  const std::expected<processor::AudioMeasurements, Error> analysed =
      processor::AnalyseAudio(std::stop_token(), input, base, nullptr);
  if (!analysed) {
    fmt::print(stderr, "pass 1: {}\n", analysed.error().Message());
    return 1;
  }
  const processor::AdaptResult tuned = processor::AdaptConfig(&base, *analysed);
  int64_t rate = 0;
  if (auto opened = murmel::audio::OpenAudioFile(input)) {
    rate = opened->metadata.SampleRate;
  }
  const processor::alignedChain aligned = tuned.Config->buildAlignedChain(rate);
  std::string chain = aligned.text;
  if (fullAstats) {
    // The astats stage as it was: every value written into every frame.
    const std::string_view trimmed = processor::astatsMeasurementStage();
    chain.replace(chain.find(trimmed), trimmed.size(), "astats=metadata=1:measure_perchannel=all");
  }
  fmt::print("input: {}\nchain: {}\n", input, chain);

  // Pass 1's pump, pass 2, then pass 3 once on its output (as the program
  // would), then pass 4.
  processor::EffectiveFilterConfig analysis(static_cast<const processor::filterConfigDefaults&>(base));
  analysis.FilterOrder = processor::analysisFilterOrder();
  const std::string analysisChain = analysis.BuildFilterSpec();
  const comparison pass1 = compare("pass 1 pump", runs, workers, [&](int, bool pipelined) {
    return runAnalysis(input, analysisChain, pipelined ? workers : 1);
  });
  const comparison pass2 = compare("pass 2", runs, workers, [&](int i, bool pipelined) {
    const std::string out = dir.File(fmt::format("{}{}.flac", pipelined ? "pipe" : "one", i)).string();
    return runPump(input, out, chain, pipelined ? workers : 1, segmentSeconds, processing(), aligned.padding);
  });
  const std::string filtered = dir.File("one0.flac").string();
  processor::OutputMeasurements filteredMeasurements;
  filteredMeasurements.Loudness.OutputI = pass2.result.outputI;
  filteredMeasurements.Loudness.OutputTP = pass2.result.outputTP;
  const processor::limiterPlan plan = processor::planLimiterForLoudnorm(filteredMeasurements, *tuned.Config);
  const std::expected<processor::pass3Measurement, Error> measured =
      processor::measureWithLoudnorm(std::stop_token(), filtered, *tuned.Config, plan.prefix, nullptr);
  if (!measured) {
    fmt::print(stderr, "pass 3: {}\n", measured.error().Message());
    return 1;
  }
  const audio::Metadata meta = [&] {
    const auto opened = murmel::audio::OpenAudioFile(filtered);
    return opened ? opened->metadata : audio::Metadata();
  }();
  const comparison pass4 = compare("pass 4", runs, workers, [&](int i, bool pipelined) {
    const std::string stats = dir.File(fmt::format("stats-{}{}.json", pipelined ? "pipe" : "one", i)).string();
    const std::string out = dir.File(fmt::format("final-{}{}.flac", pipelined ? "pipe" : "one", i)).string();
    const std::string chain4 =
        processor::buildLoudnormFilterSpec(*tuned.Config, measured->measurement, plan, meta.SampleRate, stats);
    return runPump(filtered, out, chain4, pipelined ? workers : 1, segmentSeconds, normalising());
  });
  const bool same = pass1.same && pass2.same && pass4.same;
  // The FLAC files of each pair.
  bool files = true;
  for (int i = 0; i < runs; ++i) {
    files = files && fileBytes(dir.File(fmt::format("one{}.flac", i)).string()) ==
                         fileBytes(dir.File(fmt::format("pipe{}.flac", i)).string());
    files = files && fileBytes(dir.File(fmt::format("final-one{}.flac", i)).string()) ==
                         fileBytes(dir.File(fmt::format("final-pipe{}.flac", i)).string());
    files = files && fileBytes(dir.File(fmt::format("stats-one{}.json", i)).string()) ==
                         fileBytes(dir.File(fmt::format("stats-pipe{}.json", i)).string());
  }
  fmt::print("FLAC files and loudnorm statistics of each pair {}\n", files ? "identical" : "DIFFER");
  return same && files ? 0 : 2;
}
