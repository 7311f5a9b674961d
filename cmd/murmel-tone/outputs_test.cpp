/*
 * Checks the names a run gives its artefacts and the guard that keeps them off the run's inputs,
 * from bare path strings up to whole runs on disk. The first tests feed runOutputs and
 * emitReportArtefacts with made-up paths and stub writers. The later ones make short audio files
 * in a temporary folder, run the worker pool, the analysis-only run or the whole processing run
 * over them, and compare the folder's entries, the messages to the view and the printed text.
 * Folder listings are mostly compared whole, so that a leftover file fails a test just as an
 * absent one does. Error texts are compared word for word, so a new wording in the program has to
 * be followed here.
 */
#include "outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analysispool.h"
#include "base/files.h"
#include "pool.h"
#include "processor/processor.h"
#include "term/profile.h"
#include "term/text.h"
#include "test_helpers.h"
#include "testutil/testutil.h"
#include "ui/test_helpers.h"

namespace murmel::cmd {
namespace {

namespace fs = std::filesystem;

// Syllable-rate bursts of a harmonic tone over a quiet noise floor, with a
// pause of room tone: normalised, it reaches -16 LUFS.
const std::string kVoiceLike =
    "aevalsrc=if(between(t\\,2\\,3)\\,0\\,1)*0.25*sin(2*PI*4*t)*sin(2*PI*4*t)*"
    "(sin(2*PI*170*t)+0.5*sin(2*PI*340*t)+0.3*sin(2*PI*2500*t)):s=44100:d=5[a];"
    "anoisesrc=a=0.002:c=pink:r=44100:d=5:seed=7[n];[a][n]amix=inputs=2:normalize=0";

// Built on first use and kept until the program ends: poolEnv holds only a pointer to it, so the
// config has to outlive the run that borrows it.
const processor::BaseFilterConfig& base() {
  static const processor::BaseFilterConfig b = processor::DefaultFilterConfig();
  return b;
}

// The stems of a case are compared as one list in input order, because what an input is called
// depends on its place in the list and on its neighbours.
TEST(RunOutputsTest, TheFirstListedKeepsItsNameAndTheOthersGetNamesOfTheirOwn) {
  struct Case {
    std::string name;
    outputMode mode;
    std::vector<std::string> files;
    std::vector<std::string> stems;
  };
  // The third case traced: a.wav keeps "a", and the first a.mp3 becomes "a-mp3". The second a.mp3
  // finds that name taken, and "a-mp3-2" is the usual name of the fourth input, so it gets
  // "a-mp3-3".
  const std::vector<Case> cases = {
      {"one stem, three formats",
       outputMode::processing,
       {"/in/voice.wav", "/in/voice.mp3", "/in/voice.m4a"},
       {"voice", "voice-mp3", "voice-m4a"}},
      {"a new name never takes an input's usual one",
       outputMode::processing,
       {"/in/voice.wav", "/in/voice.mp3", "/in/voice-mp3.wav"},
       {"voice", "voice-mp3-2", "voice-mp3"}},
      {"numbers skip the names taken",
       outputMode::processing,
       {"/in/a.wav", "/in/a.mp3", "/in/a.mp3", "/in/a-mp3-2.wav"},
       {"a", "a-mp3", "a-mp3-3", "a-mp3-2"}},
      {"without an extension a number", outputMode::processing, {"/in/take.wav", "/in/take"}, {"take", "take-2"}},
      {"the other way round", outputMode::processing, {"/in/take", "/in/take.wav"}, {"take", "take-wav"}},
      {"other folders do not collide", outputMode::processing, {"/a/voice.wav", "/b/voice.wav"}, {"voice", "voice"}},
      {"one folder spelt twice",
       outputMode::processing,
       {"/in/voice.wav", "/in/sub/../voice.mp3"},
       {"voice", "voice-mp3"}},
      {"no collision keeps every name",
       outputMode::processing,
       {"/in/host.wav", "/in/guest.flac", "/in/.take"},
       {"host", "guest", ""}},
      {"analysis: a name that looks like another's report",
       outputMode::analysis,
       {"/in/talk.wav", "/in/talk-wav"},
       {"talk-wav", "talk-wav-2"}},
      {"analysis: the other way round",
       outputMode::analysis,
       {"/in/talk-wav", "/in/talk.wav"},
       {"talk-wav", "talk-wav-2"}},
      {"analysis: extensions already differ", outputMode::analysis, {"/in/a.wav", "/in/a.mp3"}, {"a-wav", "a-mp3"}},
  };
  for (const Case& c : cases) {
    const runOutputs outputs(c.files, c.mode);
    std::vector<std::string> stems;
    for (size_t i = 0; i < c.files.size(); ++i) {
      stems.push_back(outputs.Stem(i));
    }
    EXPECT_EQ(stems, c.stems) << c.name;
  }

  // A name ending in a dot has an empty extension but keeps the hyphen that would stand before it:
  // "show." gives "show-", and with "-analysis.md" added the report has two hyphens in a row.
  const runOutputs analysis({"/in/talk.wav", "/in/talk-wav", "/rec/show."}, outputMode::analysis);
  EXPECT_EQ(analysis.AnalysisReportPath(0), "/in/talk-wav-analysis.md");
  EXPECT_EQ(analysis.AnalysisReportPath(1), "/in/talk-wav-2-analysis.md");
  EXPECT_EQ(analysis.AnalysisReportPath(2), "/rec/show--analysis.md");
}

// The folders are really created, since two spellings of a folder can only be matched by identity
// when the folder exists. The files are not: the match goes by folder and name, whether or not
// anything is there.
TEST(RunOutputsTest, CheckRefusesEverySpellingOfAnInput) {
  testutil::TempDir dir;
  fs::create_directory(dir.File("rec"));
  fs::create_directory_symlink(dir.File("rec"), dir.File("link"));
  // This input is listed through the link while the first one is listed through the real folder,
  // so the guard has to bring both spellings together.
  const std::string input = (dir.File("link") / "x-LUFS-16-processed.flac").string();
  const runOutputs outputs({dir.File("rec/x.wav").string(), input}, outputMode::processing);

  // The message gives the asked path as the caller spelt it and the input as it was listed, so its
  // two halves can differ although they mean one file.
  const std::string want = " would replace the input file " + input;
  for (const fs::path& path :
       {dir.File("rec/x-LUFS-16-processed.flac"), dir.File("link/x-LUFS-16-processed.flac"),
        dir.File("rec/./x-LUFS-16-processed.flac"), dir.File("rec/../rec/x-LUFS-16-processed.flac")}) {
    EXPECT_EQ(outputs.Check(path.string()).Message(), path.string() + want) << path;
  }
  // An input is refused as an output even when it is the very file being processed, not just when
  // it belongs to another input.
  EXPECT_EQ(outputs.Check(dir.File("rec/x.wav").string()).Message(),
            dir.File("rec/x.wav").string() + " would replace the input file " + dir.File("rec/x.wav").string());
  // The same stem with another extension is free, and so is the same name one folder higher: both
  // the folder and the whole name have to match.
  EXPECT_FALSE(outputs.Check(dir.File("rec/x-LUFS-16-processed.md").string()));
  EXPECT_FALSE(outputs.Check(dir.File("x-LUFS-16-processed.flac").string())) << "another folder";
}

// A refused report, record or sidecar stops the file's artefacts before the first write, so
// nothing is written or rendered and the result is false. A refused spectrogram costs that one
// image only, and the rest goes ahead.
TEST(EmitReportArtefactsTest, AnArtefactThatWouldReplaceAnInputIsNotWritten) {
  const std::string stem = "/out/show-LUFS-16-processed";
  struct Case {
    std::string refused;  // the path checkPath refuses
    bool emitted;
    std::vector<std::string> written;
    std::vector<std::string> rendered;
    std::string error;
    bool reportFailed;
  };
  const std::string images = stem + ".spectrogram-whole-";
  // The last case expects "md" twice: the report is first written with its images pending, and
  // again when the last render has settled, with one image made and the other not.
  const std::vector<Case> cases = {
      {stem + ".md", false, {}, {}, "Report was not written for /in/show.wav: refused " + stem + ".md", true},
      {stem + ".json", false, {}, {}, "Run record was not written for /in/show.wav: refused " + stem + ".json", false},
      {stem + ".candidates.jsonl",
       false,
       {},
       {},
       "Run record sidecars were not written for /in/show.wav: refused " + stem + ".candidates.jsonl",
       false},
      {images + "after.png",
       true,
       {"md", "json", "sidecars", "md"},
       {"show-LUFS-16-processed.spectrogram-whole-before.png"},
       "Spectrogram show-LUFS-16-processed.spectrogram-whole-after.png was not written for /in/show.wav: refused " +
           images + "after.png",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    std::mutex mu;
    std::vector<std::string> written, rendered, errors;
    bool reportFailed = false;
    renderSemaphore sem(1);
    taskGroup wg;
    reportArtefacts a;
    a.rec = std::make_shared<processor::RunRecord>();
    a.stem = stem;
    a.stages = {"before", "after"};
    a.diagnostics = true;
    a.renderSem = &sem;
    a.renderWG = &wg;
    a.render = [&](const std::stop_token&, const processor::SpectrogramImage& image) {
      std::lock_guard lock(mu);
      rendered.push_back(image.Path);
      return Error();
    };
    // No lock is needed on this list: the first report, the record and the sidecars are written
    // before a render starts, and the second report is written by whichever render settles last.
    a.writeMarkdown = [&](const processor::RunRecord*, report::Timings, const std::string&) {
      written.push_back("md");
      return Error();
    };
    a.writeRecord = [&](const processor::RunRecord*, const std::string&) {
      written.push_back("json");
      return Error();
    };
    a.writeSidecars = [&](const processor::AudioMeasurements*, const std::string&) {
      written.push_back("sidecars");
      return Error();
    };
    // Called for the report alone, so just the first case expects the flag to be set; a refused
    // record, sidecar or image leaves it false.
    a.onReportFail = [&] { reportFailed = true; };
    a.reportErr = [&](std::string text) {
      std::lock_guard lock(mu);
      errors.push_back(std::move(text));
    };
    a.errMsgs = reportErrorMessages{"/in/show.wav", kProcessingReportFormat, kProcessingRecordFormat,
                                    kProcessingSidecarsFormat, kProcessingSpectrogramFormat};
    // Compared as plain text, so the path put together from the stem's folder and the image's name
    // has to come out spelt just like the stem.
    a.checkPath = [&c](const std::string& path) { return path == c.refused ? Error::New("refused " + path) : Error(); };
    EXPECT_EQ(emitReportArtefacts(a), c.emitted);
    // The renders run in the group's tasks, and the last of them writes the report again, so the
    // lists may be read only after this wait.
    wg.Wait();
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(rendered, c.rendered);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_EQ(reportFailed, c.reportFailed);
  }
}

// Every name in the folder that starts with prefix.
std::vector<std::string> startingWith(const testutil::TempDir& dir, const std::string& prefix) {
  // The names keep the order in which Entries() gives them, so the callers can compare with a
  // fixed list.
  std::vector<std::string> out;
  for (const std::string& name : dir.Entries()) {
    if (name.starts_with(prefix)) {
      out.push_back(name);
    }
  }
  return out;
}

// With three workers the files may finish in any order, yet the names must follow the order of the
// list: the WAV comes first and keeps "voice", the others add their extension.
TEST(ProcessingOutputsTest, InputsSharingAStemEachGetTheirOwnArtefacts) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("voice.wav"), kVoiceLike, {"-c:a", "pcm_s16le"}));
  ASSERT_TRUE(testutil::MakeAudio(dir.File("voice.mp3"), kVoiceLike, {"-c:a", "libmp3lame"}));
  ASSERT_TRUE(testutil::MakeAudio(dir.File("voice.m4a"), kVoiceLike, {"-c:a", "aac"}));
  const std::vector<std::string> files = {dir.File("voice.wav").string(), dir.File("voice.mp3").string(),
                                          dir.File("voice.m4a").string()};
  capturedView view;
  warningQueue warnings;
  const poolEnv env{{}, view.send(), files, &base(), {}, 3};
  EXPECT_EQ(runWorkerPool(env, false, warnings, {}), 0);
  EXPECT_TRUE(warnings.Drain().empty());

  std::vector<std::string> published;
  for (const ui::FileCompleteMsg& done : view.of<ui::FileCompleteMsg>()) {
    EXPECT_FALSE(done.Error) << done.Error.Message();
    published.push_back(done.OutputPath);
  }
  // Completions arrive as the workers finish, so they are sorted before they are compared.
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{dir.File("voice-LUFS-16-processed.flac").string(),
                                                 dir.File("voice-m4a-LUFS-16-processed.flac").string(),
                                                 dir.File("voice-mp3-LUFS-16-processed.flac").string()}));
  for (const std::string stem :
       {"voice-LUFS-16-processed", "voice-mp3-LUFS-16-processed", "voice-m4a-LUFS-16-processed"}) {
    // The prefix is the whole stem up to "-processed", so "voice-LUFS-16-processed" does not pick
    // up the files of "voice-mp3-LUFS-16-processed".
    EXPECT_EQ(startingWith(dir, stem),
              (std::vector<std::string>{stem + std::string(".flac"), stem + std::string(".json"),
                                        stem + std::string(".md")}));
  }
  // Three inputs with three artefacts each make 3 + 3 * 3 = 12 entries; one more would be a
  // leftover.
  EXPECT_EQ(dir.Entries().size(), 12U) << ::testing::PrintToString(dir.Entries());
}

// The guard covers what is written beside the published file as well as the file itself: y's FLAC
// name is free, but the name of its record is taken, so y must not be processed either.
TEST(ProcessingOutputsTest, AFileWhoseArtefactWouldReplaceAnInputFailsAndWritesNothing) {
  testutil::TempDir dir;
  // x's processed file and y's record are inputs of the run (and no audio).
  ASSERT_TRUE(testutil::MakeAudio(dir.File("x.wav"), kVoiceLike, {"-c:a", "pcm_s16le"}));
  fs::copy_file(dir.File("x.wav"), dir.File("y.wav"));
  const fs::path flac = dir.File("x-LUFS-16-processed.flac");
  const fs::path json = dir.File("y-LUFS-16-processed.json");
  testutil::WriteFile(flac, "keep me");
  testutil::WriteFile(json, "keep me too");
  capturedView view;
  warningQueue warnings;
  const poolEnv env{
      {},      view.send(), {dir.File("x.wav").string(), flac.string(), dir.File("y.wav").string(), json.string()},
      &base(), {},          4};
  std::mutex mu;
  std::vector<std::string> processed;
  const processAudioFunc processAudio =
      [&](const std::stop_token& token, const std::string& path, const processor::BaseFilterConfig& config,
          const processor::ProgressCallback& progress, const processor::OutputNaming& naming) {
        {
          // Up to four workers come through here at once; the lock covers the list alone, so the
          // processing itself still runs side by side.
          std::lock_guard lock(mu);
          processed.push_back(BaseName(path));
        }
        return processor::ProcessAudio(token, path, config, progress, naming);
      };
  EXPECT_EQ(runWorkerPool(env, false, warnings, {processAudio}), 4) << "two refused, two not audio";

  // Kept by file index, as the order of the messages depends on which worker finishes first. Index
  // 0 is x.wav and index 2 is y.wav.
  std::map<int64_t, std::string> errors;
  for (const ui::FileCompleteMsg& done : view.of<ui::FileCompleteMsg>()) {
    errors[done.FileIndex] = done.Error.Message();
  }
  // Refused before pass 1, by the name its loudness target gives.
  EXPECT_EQ(errors[0], flac.string() + " would replace the input file " + flac.string());
  EXPECT_EQ(errors[2], json.string() + " would replace the input file " + json.string());
  std::sort(processed.begin(), processed.end());
  EXPECT_EQ(processed, (std::vector<std::string>{"x-LUFS-16-processed.flac", "y-LUFS-16-processed.json"}))
      << "the two refused files never reached the pipeline";
  // The contents are compared too, because a replaced file would keep its name and pass the check
  // of the listing.
  EXPECT_EQ(testutil::ReadFile(flac), "keep me");
  EXPECT_EQ(testutil::ReadFile(json), "keep me too");
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"x-LUFS-16-processed.flac", "x.wav", "y-LUFS-16-processed.json", "y.wav"}))
      << "nothing else written, nothing left";
}

// An input whose published name would be longer than its folder allows is
// refused before any pass runs, with the name's length and the limit.
TEST(ProcessingOutputsTest, AnOutputNameTooLongForTheFolderIsRefusedBeforeTheWork) {
  testutil::TempDir dir;
  const std::string stem(240, 'v');  // 240 + "-LUFS-16-processed.flac" is 263 bytes
  const fs::path input = dir.File(stem + ".wav");
  // The input's own name is 240 + 4 = 244 bytes long, so the file can be created although its
  // output's name would not fit.
  ASSERT_TRUE(testutil::MakeAudio(input, kVoiceLike, {"-c:a", "pcm_s16le"}));
  capturedView view;
  warningQueue warnings;
  const poolEnv env{{}, view.send(), {input.string()}, &base(), {}, 1};
  // The stub fails as well, so a failure count of 1 would not tell a refusal from a run; this flag
  // and the message checked below do.
  bool called = false;
  const processAudioFunc processAudio = [&](const std::stop_token&, const std::string&,
                                            const processor::BaseFilterConfig&, const processor::ProgressCallback&,
                                            const processor::OutputNaming&) {
    called = true;
    return std::expected<processor::ProcessingResult, Error>(std::unexpected(Error::New("ran")));
  };
  EXPECT_EQ(runWorkerPool(env, false, warnings, {processAudio}), 1);
  EXPECT_FALSE(called) << "no pass ran";
  const std::vector<ui::FileCompleteMsg> done = view.of<ui::FileCompleteMsg>();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].Error.Message(),
            "the output's name would be 263 bytes long, more than the 255 its folder allows: " + stem +
                "-LUFS-16-processed.flac");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{stem + ".wav"}) << "nothing written, nothing left";

  // The limit itself is allowed: 250 letters and ".flac" make exactly 255 bytes, and a name that
  // fits gives an empty error.
  EXPECT_FALSE(fileNameFits(dir.File(std::string(255 - 5, 'v') + ".flac").string())) << "255 bytes fit";
}

// The real dependencies, with the text and error lines kept.
struct capturedAnalysis {
  // The deps made below point into these members, so the object has to stay in place until the run
  // that uses them is over.
  term::StringWriter out;
  std::mutex mu;
  std::vector<std::string> errors;

  analysisOnlyDeps deps() {
    analysisOnlyDeps d;
    d.stdout = &out;
    d.hasTTY = [] { return false; };
    d.printError = [this](std::string_view message) {
      // The lock allows the callback to be called from more than one thread.
      std::lock_guard lock(mu);
      errors.emplace_back(message);
    };
    return d;
  }
};

// The usual report name of talk.wav joins stem and extension to "talk-wav", which is also the
// whole name of the second input. The first listed keeps it and the second gets "-2".
TEST(AnalysisOutputsTest, InputsSharingAReportNameEachGetTheirOwnReport) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("talk.wav"), "sine=frequency=220:sample_rate=44100:duration=2"));
  // The copy has no extension but holds the same audio, so both inputs are expected to be analysed
  // without a failure.
  fs::copy_file(dir.File("talk.wav"), dir.File("talk-wav"));
  capturedAnalysis captured;
  const int64_t failures = runAnalysisOnly({dir.File("talk.wav").string(), dir.File("talk-wav").string()}, base(), {},
                                           2, false, captured.deps())
                               .failures;
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(captured.errors.empty()) << ::testing::PrintToString(captured.errors);
  // The JSON record shares the number of its report, so a pair stays recognisable: two inputs and
  // two pairs make six entries.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"talk-wav", "talk-wav-2-analysis.json", "talk-wav-2-analysis.md",
                                                     "talk-wav-analysis.json", "talk-wav-analysis.md", "talk.wav"}));
  EXPECT_NE(captured.out.Text().find("talk.wav → talk-wav-analysis.md\n"), std::string::npos) << captured.out.Text();
  EXPECT_NE(captured.out.Text().find("talk-wav → talk-wav-2-analysis.md\n"), std::string::npos) << captured.out.Text();
}

TEST(AnalysisOutputsTest, AFileWhoseReportWouldReplaceAnInputFailsAndWritesNothing) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("x.wav"), "sine=frequency=220:sample_rate=44100:duration=2"));
  // This is the name that the report of x.wav would get, and the file is itself listed as an input
  // of the run below.
  const fs::path kept = dir.File("x-wav-analysis.md");
  testutil::WriteFile(kept, "keep me");
  capturedAnalysis captured;
  const std::string input = dir.File("x.wav").string();
  const int64_t failures = runAnalysisOnly({input, kept.string()}, base(), {}, 2, false, captured.deps()).failures;
  EXPECT_EQ(failures, 2) << "x.wav and the one not audio";
  ASSERT_EQ(captured.errors.size(), 2U);
  // The errors are expected in the order of the inputs, although two files are worked on at once.
  EXPECT_EQ(captured.errors[0], "Failed to write analysis report for " + input + ": " + kept.string() +
                                    " would replace the input file " + kept.string());
  EXPECT_TRUE(captured.errors[1].starts_with("Analysis failed for " + kept.string())) << captured.errors[1];
  EXPECT_EQ(testutil::ReadFile(kept), "keep me");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"x-wav-analysis.md", "x.wav"})) << "no record either";
  EXPECT_EQ(captured.out.Text().find("🗸"), std::string::npos) << "no confirmation for a failed file";
}

// What an earlier run left beside its audio is recognised by the run record
// that names it; everything else is an input like any other.
TEST(EarlierArtefactTest, TheRunRecordBesideAFileDecides) {
  testutil::TempDir dir;
  // The contents are short placeholders, so the answer has to come from the names and the JSON
  // records, not from decoding any audio.
  const auto write = [&](const std::string& name, const std::string& text) {
    testutil::WriteFile(dir.File(name), text);
  };
  write("voice.wav", "audio");
  write("voice-LUFS-16-processed.flac", "audio");
  write("voice-LUFS-16-processed.md", "# Audio Processing Report");
  write("voice-LUFS-16-processed.json",
        R"({"schema_version": 1, "run": {"input_file": "voice.wav", "output_file": "voice-LUFS-16-processed.flac",
            "version": "0.7.1"}})");
  write("voice-LUFS-16-processed.intervals.jsonl", "{}");
  write("voice-LUFS-16-processed.spectrogram-whole-after.png", "png");
  write("voice-wav-analysis.md", "# Audio Processing Report");
  // An analysis record names an input but no output file, so its report and the record itself are
  // recognised by the audio lying beside them.
  write("voice-wav-analysis.json", R"({"schema_version": 1, "run": {"input_file": "voice.wav", "version": "0.7.1"}})");
  // A record whose audio has gone: its report and record are left to the user.
  write("gone-wav-analysis.md", "# report");
  write("gone-wav-analysis.json", R"({"schema_version": 1, "run": {"input_file": "gone.wav", "version": "0.7.1"}})");
  // A FLAC beside a record that names another output, and one beside some
  // other program's JSON.
  write("take-LUFS-16-processed.flac", "audio");
  write("take-LUFS-16-processed.json",
        R"({"schema_version": 1, "run": {"input_file": "take.wav", "output_file": "take-LUFS-14-processed.flac",
            "version": "0.7.1"}})");
  write("song.flac", "audio");
  write("song.json", R"({"title": "a song", "run": {"input_file": "x"}})");
  write("broken.flac", "audio");
  // A record that cannot be parsed counts as no record: the FLAC beside it stays an ordinary input
  // and no error is raised.
  write("broken.json", "{ not json");

  // Two records beside voice.wav are about it; the reason has to name the one that belongs to the
  // artefact asked about.
  const std::string processed = "an output of an earlier run for voice.wav (run record voice-LUFS-16-processed.json)";
  const std::string analysed = "an output of an earlier run for voice.wav (run record voice-wav-analysis.json)";
  // An empty want means the file is taken as an input. That holds for voice.wav too, although two
  // records name it: being the subject of a record does not make a file an output.
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"voice-LUFS-16-processed.flac", processed},
      {"voice-LUFS-16-processed.md", processed},
      {"voice-LUFS-16-processed.json", processed},
      {"voice-LUFS-16-processed.intervals.jsonl", processed},
      {"voice-LUFS-16-processed.spectrogram-whole-after.png", processed},
      {"voice-wav-analysis.md", analysed},
      {"voice-wav-analysis.json", analysed},
      {"voice.wav", ""},
      {"gone-wav-analysis.md", ""},
      {"gone-wav-analysis.json", ""},
      {"take-LUFS-16-processed.flac", ""},
      {"song.flac", ""},
      {"broken.flac", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earlierArtefactReason(dir.File(c.name).string()), c.want) << c.name;
  }
}

// Run again in the same folder: the published file of the first run is left
// out, said so, and costs no failure; its input is processed and published
// again under the same name.
TEST(EarlierArtefactTest, ARunAgainSkipsWhatTheFirstPublished) {
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::MakeAudio(dir.File("voice.wav"), kVoiceLike, {"-c:a", "pcm_s16le"}));
  processingRunDeps deps;
  term::StringWriter out;
  deps.out = &out;
  deps.view.Writer = &out;
  // Takes the view off the test process's own input and signals, so that the run ends by itself
  // when its files are done.
  deps.view.Input = -1;
  deps.view.HandleSignals = false;
  std::vector<std::string> warnings;
  // Warnings and errors go into one list, so the single check for an empty list further down
  // covers both, over both runs.
  deps.printWarning = [&](std::string_view w) { warnings.emplace_back(w); };
  deps.printError = [&](std::string_view e) { warnings.emplace_back(e); };
  const std::vector<std::string> first = {dir.File("voice.wav").string()};
  ASSERT_EQ(runProcessing(first, base(), {}, 1, false, deps).failures, 0);
  const std::vector<std::string> published = dir.Entries();
  ASSERT_EQ(published, (std::vector<std::string>{"voice-LUFS-16-processed.flac", "voice-LUFS-16-processed.json",
                                                 "voice-LUFS-16-processed.md", "voice.wav"}));

  // A second writer, so that text printed by the first run cannot satisfy the searches made in the
  // output of the second.
  term::StringWriter again;
  deps.out = &again;
  deps.view.Writer = &again;
  std::vector<std::string> processed;
  // The list needs no lock: with one file left to run the pool starts one worker, min(1, 2), and
  // runProcessing returns only after that worker has ended.
  deps.processAudio = [&](const std::stop_token& token, const std::string& path,
                          const processor::BaseFilterConfig& config, const processor::ProgressCallback& progress,
                          const processor::OutputNaming& naming) {
    processed.push_back(BaseName(path));
    return processor::ProcessAudio(token, path, config, progress, naming);
  };
  std::vector<std::string> everything;
  // All four files of the folder are given as inputs: the audio and the three artefacts made from
  // it.
  for (const std::string& name : published) {
    everything.push_back(dir.File(name).string());
  }
  const processingRunOutcome run = runProcessing(everything, base(), {}, 2, false, deps);
  EXPECT_EQ(run.failures, 0);
  EXPECT_FALSE(run.stoppedByUser);
  EXPECT_EQ(processed, std::vector<std::string>{"voice.wav"});
  // The same names as after the first run: the file was published over its earlier output, since
  // skipped artefacts are not inputs that the guard protects.
  EXPECT_EQ(dir.Entries(), published) << "nothing new beside the inputs";
  const std::string shown = term::Strip(again.Text());
  EXPECT_NE(shown.find(" ⊘ voice-LUFS-16-processed.flac\n   Skipped: an output of an earlier run for voice.wav (run "
                       "record voice-LUFS-16-processed.json)\n"),
            std::string::npos)
      << shown;
  // The skipped files are not part of the count: four paths were given and one was run.
  EXPECT_NE(shown.find("Processing 1 files, 1 complete, 0 failed"), std::string::npos) << shown;
  EXPECT_TRUE(warnings.empty());

  // Analysis-only over the whole folder: the reports and records are no audio.
  capturedAnalysis analysis;
  std::vector<std::string> all;
  for (const std::string& name : dir.Entries()) {
    all.push_back(dir.File(name).string());
  }
  EXPECT_EQ(runAnalysisOnly(all, base(), {}, 2, false, analysis.deps()).failures, 0);
  EXPECT_TRUE(analysis.errors.empty()) << analysis.errors.front();
  const std::string text = term::Strip(analysis.out.Text());
  EXPECT_TRUE(text.starts_with("Analysing 1 files…\n🗸 voice.wav → voice-wav-analysis.md\n")) << text;
  // The FLAC, its record and its report are each left out with a reason, which makes three.
  EXPECT_EQ(ui::countOf(text, "   Skipped: an output of an earlier run for voice.wav"), 3U) << text;
}

}  // namespace
}  // namespace murmel::cmd
