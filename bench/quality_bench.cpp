// Quality benchmark with ground truth: makes voice recordings as podcasters
// make them (clean phrases at known times, known noise at a known SNR, known
// levels and formats), runs the program on each, runs the compiled-in
// default chain untuned through the same two loudness passes, and measures
// both against the clean speech. Prints a table per scene and a summary with
// the targets met and missed.
//
//   quality_bench [--program PATH] [--jobs N] [--filter TEXT] [--keep DIR]
//                 [--alsa-dir DIR] [--stages] [--list] [--self-check]
//
// Exit status: 0 when every scene meets every target, 1 when a target is
// missed, 2 when a scene could not be run or the command line is wrong.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ffmpeg/functions.h"
#include "processor/adaptive.h"
#include "processor/analysis.h"
#include "processor/filters.h"
#include "processor/normalise.h"
#include "processor/processor.h"
#include "quality_audio.h"
#include "quality_metrics.h"
#include "quality_scenes.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
namespace processor = murmel::processor;
using namespace murmel::bench;
using nlohmann::json;

// The targets every scene is held to.
constexpr double kTargetLUFS = -16.0;
// Applied in both directions, so a reading from -16.3 to -15.7 LUFS meets the target.
constexpr double kTargetLUFSTolerance = 0.3;
constexpr double kTargetTruePeak = -1.0;
// A percentage, while roomShare is a fraction: judge multiplies by 100 before it compares the two.
// It applies only when the run record names an elected room tone.
constexpr double kRoomToneInPausesPct = 95;
// A percentage of the speech frames. Judge holds a scene to it only when the recipe's SNR reaches
// kCutTargetSnrDb.
constexpr double kMaxCutPct = 0.5;
// Relative to the input's own speech-to-pause distance, not an absolute level: an input at 30 dB
// needs an output of at least 40 dB.
constexpr double kMinPauseImprovementDb = 10;
// A clean recording comes out no further from its clean speech than the
// fixed rumble high-pass alone leaves it, within this.
constexpr double kCleanWithinDb = 0.15;
// Two runs of the same processing differ by a few hundredths of a dB in
// these figures; a difference this small is not a change.
constexpr double kSameWithinDb = 0.1;
// Output pauses below this are digital silence to a 16-bit file.
constexpr double kSilentPauseDbfs = -96;

struct Options {
  std::string program;
  // Zero stands for "not given"; parseOptions replaces it with a number taken from the CPU count
  // before it returns, so main sees a value of at least 1.
  int jobs = 0;
  // Matched as a plain substring of the scene name. Left empty it selects all scenes, because
  // finding an empty string succeeds at position 0.
  std::string filter;
  std::string keep;
  SpeechSources sources;
  bool list = false;
  bool selfCheck = false;
  bool stages = false;
};

// ---------------------------------------------------------------------------
// The run record

struct RecordFigures {
  // Tells only that the file parsed to a JSON object. A key that is absent or of another type
  // still leaves its own field at NaN, false or empty.
  bool read = false;
  std::string err;
  bool speechElected = false;
  double speechStart = kNaN, speechEnd = kNaN;
  bool roomToneElected = false;
  // Room tone is kept as a start and a length, as the record gives it, while the speech region
  // above is a start and an end. Code that prints or measures the two has to keep them apart.
  double roomStart = kNaN, roomLength = kNaN;
  double floorDbfs = kNaN;
  std::string floorSource;
  bool voiceActivated = false;
  double inputLufs = kNaN;
  bool gateEnabled = false;
  double gateDb = kNaN, gateRangeDb = kNaN, gateUnclampedDb = kNaN, quietSpeechDbfs = kNaN;
  std::string clampReason;
  bool denoiserEnabled = false;
  double denoiserStrength = kNaN;
  bool afftdnEnabled = false;
  double afftdnFloorDb = kNaN;
  std::string afftdnType;
  double compressorDb = kNaN;
  double gainDb = kNaN, preGainDb = kNaN;
  bool dynamic = false, limiter = false;
};

// Follows the keys one object at a time and gives up with a null pointer at the first missing key
// or at a node that is not an object. The pointer returned points into j, so j has to outlive its
// use. A JSON null at the end of the path is found and returned as a node, which is why the
// callers also test the type.
const json* at(const json& j, std::initializer_list<const char*> path) {
  const json* node = &j;
  for (const char* key : path) {
    if (!node->is_object()) {
      return nullptr;
    }
    // Uses find because operator[] on a const json object must not be given a key that is absent.
    const auto it = node->find(key);
    if (it == node->end()) {
      return nullptr;
    }
    node = &*it;
  }
  return node;
}

// Integers and floating-point values are both accepted. Anything else becomes NaN, which the
// tables show as "-" and which fails an ordinary comparison.
double number(const json& j, std::initializer_list<const char*> path) {
  const json* n = at(j, path);
  return n != nullptr && n->is_number() ? n->get<double>() : kNaN;
}

// An absent key, a value that is not a boolean and a stored false all give false, so the caller
// cannot tell them apart.
bool flag(const json& j, std::initializer_list<const char*> path) {
  const json* n = at(j, path);
  return n != nullptr && n->is_boolean() && n->get<bool>();
}

std::string text(const json& j, std::initializer_list<const char*> path) {
  const json* n = at(j, path);
  return n != nullptr && n->is_string() ? n->get<std::string>() : std::string();
}

// Turns the program's JSON record into plain fields. Only an unreadable or malformed document is
// an error; single missing keys are tolerated through the defaults of number, flag and text.
RecordFigures readRecord(const std::string& path) {
  RecordFigures r;
  std::ifstream in(path);
  // The last argument turns parse exceptions off, so a file that could not be opened or holds
  // broken JSON comes back as a discarded value and is reported through err.
  const json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    r.err = "cannot read the run record " + path;
    return r;
  }
  r.read = true;
  // The election counts as made only if "elected" holds an object; a null or absent entry leaves
  // speechElected false. The times sit one level deeper here, under "region", than they do for
  // room tone.
  if (const json* s = at(doc, {"regions", "speech", "elected"}); s != nullptr && s->is_object()) {
    r.speechElected = true;
    r.speechStart = number(*s, {"region", "start_s"});
    r.speechEnd = number(*s, {"region", "end_s"});
  }
  if (const json* t = at(doc, {"regions", "room_tone", "elected"}); t != nullptr && t->is_object()) {
    r.roomToneElected = true;
    r.roomStart = number(*t, {"start_s"});
    r.roomLength = number(*t, {"duration_s"});
  }
  r.floorDbfs = number(doc, {"noise", "floor_dbfs"});
  r.floorSource = text(doc, {"noise", "floor_source"});
  r.voiceActivated = flag(doc, {"noise", "voice_activated"});
  r.inputLufs = number(doc, {"loudness", "stages", "input", "integrated_lufs"});
  r.gateEnabled = flag(doc, {"filters", "speech_gate", "enabled"});
  r.gateDb = number(doc, {"filters", "speech_gate", "threshold_db"});
  r.gateRangeDb = number(doc, {"filters", "speech_gate", "range_db"});
  r.gateUnclampedDb = number(doc, {"filters", "diagnostics", "threshold_unclamped_db"});
  r.quietSpeechDbfs = number(doc, {"filters", "diagnostics", "quiet_speech_estimate_dbfs"});
  r.clampReason = text(doc, {"filters", "diagnostics", "clamp_reason"});
  r.denoiserEnabled = flag(doc, {"filters", "noise_reduction", "enabled"});
  r.denoiserStrength = number(doc, {"filters", "noise_reduction", "strength"});
  r.afftdnEnabled = flag(doc, {"filters", "noise_reduction", "afftdn_enabled"});
  r.afftdnFloorDb = number(doc, {"filters", "noise_reduction", "afftdn_noise_floor_db"});
  r.afftdnType = text(doc, {"filters", "noise_reduction", "afftdn_noise_type"});
  r.compressorDb = number(doc, {"filters", "levelling_compressor", "threshold_db"});
  r.gainDb = number(doc, {"normalisation", "gain_applied_db"});
  r.preGainDb = number(doc, {"normalisation", "pre_gain_db"});
  r.dynamic = flag(doc, {"normalisation", "actual_norm_dynamic"});
  r.limiter = flag(doc, {"normalisation", "limiter_enabled"});
  return r;
}

// ---------------------------------------------------------------------------
// Running the two chains

struct ChainRun {
  // Callers test this for success: it is empty whenever the file could not be read or had the
  // wrong rate.
  std::optional<Audio> output;
  std::string err;
  double seconds = 0;
};

// Reads a processed file and insists on kOutputRate, because the outputs are measured against
// clean speech held at that rate. A file at another rate has its audio dropped again, so testing
// output alone is enough.
ChainRun readOutput(const std::string& path) {
  ChainRun run;
  run.output = ReadAudio(path, &run.err);
  if (run.output && run.output->rate != kOutputRate) {
    run.err = fmt::format("{} is at {} Hz, not {} Hz", path, run.output->rate, kOutputRate);
    run.output.reset();
  }
  return run;
}

// The engine's own pass 2 with this configuration, then its passes 3 and 4.
std::string runEngineChain(const std::string& input, const std::string& output,
                           const processor::EffectiveFilterConfig& config) {
  // Pass 2 fills this in and ApplyNormalisation needs it, so the two calls cannot change places.
  // Being optional, it also shows the case where pass 2 succeeds without having measured anything.
  std::optional<processor::OutputMeasurements> measured;
  const std::expected<processor::InputMetadata, murmel::Error> pass2 = processor::processWithFilters(
      std::stop_token(), input, output, config, processor::ProgressCallback(), nullptr, &measured);
  if (!pass2) {
    return "pass 2: " + pass2.error().Message();
  }
  if (!measured) {
    return "pass 2 measured nothing";
  }
  // Works on the same path that pass 2 has just written, with the same configuration. An error
  // here can therefore leave a file in place, and callers go by the returned string, empty on
  // success, rather than by whether the file exists.
  const std::expected<processor::NormalisationResult, murmel::Error> norm = processor::ApplyNormalisation(
      std::stop_token(), output, &config, &*measured, nullptr, processor::ProgressCallback(), processor::debugLogger());
  if (!norm) {
    return "passes 3 and 4: " + norm.error().Message();
  }
  return {};
}

// Wraps the compiled-in settings without the analysis and AdaptConfig step that stageTable goes
// through, so the same settings apply to whatever recording is given.
processor::EffectiveFilterConfig untunedDefaults() {
  return processor::EffectiveFilterConfig(processor::DefaultFilterConfig());
}

// Every processing stage off but the fixed rumble high-pass: what a clean
// recording is held to.
void highPassAlone(processor::EffectiveFilterConfig& c) {
  // RumbleHighPass is deliberately not touched, so it keeps the state the caller's configuration
  // has: the default one in runScene, the tuned one in stageTable.
  c.BandlimitLowPass.Enabled = false;
  c.NoiseReduction.Enabled = false;
  c.SpeechGate.Enabled = false;
  c.LevellingCompressor.Enabled = false;
  c.Deesser.Enabled = false;
  c.Adeclick.Enabled = false;
}

// The program on one file; its processed file and run record are found by
// the name pattern beside the input.
struct ProgramRun {
  // chain.err speaks for the whole run: besides a failed program or unreadable audio, it also
  // receives the error of an unreadable run record.
  ChainRun chain;
  RecordFigures record;
};

// Runs the program, finds what it wrote by name, then loads the audio and the record next to it.
// For an input "fan.wav" the prefix is "fan-LUFS-", so "fan-LUFS-16-processed.flac" matches
// whatever stands between the prefix and the ending.
ProgramRun runProgram(const std::string& program, const fs::path& wav) {
  ProgramRun run;
  const auto started = std::chrono::steady_clock::now();
  const std::string log = (wav.parent_path() / "program.log").string();
  const RunOutcome r = RunCommand({program, wav.string()}, log, 900);
  run.chain.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!r.err.empty() || r.timedOut || r.status != 0) {
    // A time-out is reported on its own, without the exit status. Other failures quote the start
    // of the program's log, since its output went there and not to the terminal.
    run.chain.err = r.timedOut ? "the program timed out"
                               : fmt::format("the program failed (status {}{}): {}", r.status, r.err, FileHead(log));
    return run;
  }
  const std::string prefix = wav.stem().string() + "-LUFS-";
  std::string flac;
  // runScene empties the scene's directory before the run, so old results do not take part in the
  // match. The files the benchmark writes here itself, such as default-chain.flac, do not fit the
  // pattern.
  for (const auto& entry : fs::directory_iterator(wav.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with("-processed.flac")) {
      flac = entry.path().string();
    }
  }
  if (flac.empty()) {
    run.chain.err = "the program wrote no processed file";
    return run;
  }
  // This replaces the whole ChainRun, including the time stored above, so seconds has to be set
  // again afterwards. The second figure also includes finding and decoding the file.
  run.chain = readOutput(flac);
  run.chain.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The record has the name of the processed file with .json in place of .flac.
  run.record = readRecord(fs::path(flac).replace_extension(".json").string());
  // An audio error that is already set is kept, as it is the more basic failure; the record's
  // error is used only when the audio loaded.
  if (!run.record.read && run.chain.err.empty()) {
    run.chain.err = run.record.err;
  }
  return run;
}

// ---------------------------------------------------------------------------
// Targets and tables

struct Check {
  // Short name listed in the summary's "missed" column. The column heads are a separate list in
  // printSummary, matched by position and not by this name.
  std::string name;
  std::string value;  // the figure as the summary shows it
  bool pass = true;
};

// Formats a figure for the tables without printing nan or inf. NaN, meaning not measured, becomes
// "-", and 1.005 or any other finite value gets the given number of decimals.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) {
    return "-";
  }
  // Positive infinity arises in the speech-over-pauses figure when the pauses hold nothing at all,
  // hence the word "silent".
  if (std::isinf(v)) {
    return v > 0 ? "silent" : "-inf";
  }
  return fmt::format("{:.{}f}", v, decimals);
}

// As fixed, but with an explicit plus sign for gains and improvements: 15.5 with one decimal gives
// "+15.5". NaN and infinity go to fixed, so both functions show them alike.
std::string signedFixed(double v, int decimals) {
  if (std::isnan(v) || std::isinf(v)) {
    return fixed(v, decimals);
  }
  return fmt::format("{:+.{}f}", v, decimals);
}

// The pause-noise improvement, and whether it meets its target: pauses
// already digital silence in the input must stay below the 16-bit floor.
struct PauseVerdict {
  double improvementDb = kNaN;
  bool pass = false;
  std::string shown;
};

// Compares speech over pauses before and after processing. An input at 30.2 dB and an output at
// 45.7 dB give "+15.5" and pass; an output at 38.0 dB gives "+7.8" and fails. Infinite figures are
// handled first, because subtracting one infinity from another would give NaN.
PauseVerdict pauseVerdict(const Figures& in, const Figures& out) {
  PauseVerdict v;
  if (std::isinf(out.speechToPauseDb)) {
    // With both sides silent there was nothing to improve, so the gain is 0, yet the verdict is
    // still a pass.
    v.improvementDb = std::isinf(in.speechToPauseDb) ? 0 : std::numeric_limits<double>::infinity();
    v.pass = true;
    v.shown = "silent";
    return v;
  }
  if (std::isinf(in.speechToPauseDb)) {
    // The input's pauses were silent and the output's are not, so a difference in dB has no
    // meaning. The absolute pause level decides instead: -100 dBFS passes, -90 dBFS counts as
    // added noise.
    v.improvementDb = -std::numeric_limits<double>::infinity();
    v.pass = out.pauseDbfs < kSilentPauseDbfs;
    v.shown = v.pass ? "silent" : "noise added";
    return v;
  }
  v.improvementDb = out.speechToPauseDb - in.speechToPauseDb;
  // If either figure is NaN this comparison is false, so an improvement that could not be measured
  // fails the target.
  v.pass = v.improvementDb >= kMinPauseImprovementDb;
  v.shown = signedFixed(v.improvementDb, 1);
  return v;
}

struct SceneOutcome {
  std::string name;
  // Table and checks are filled only at the end of runScene. When err is set both are empty, so
  // readers have to look at err first.
  std::string table;
  std::vector<Check> checks;
  std::string err;  // set when the scene could not be run
  double seconds = 0;
};

// Turns the measurements into exactly nine checks in a fixed order. sceneTable picks them by index
// and printSummary prints them under heads in the same order, so each if/else below adds one entry
// on both sides. A check that is added, dropped or moved here needs the same change in those two
// functions.
std::vector<Check> judge(const SceneRecipe& recipe, const Figures& in, const Figures& prog,
                         const std::optional<Figures>& def, const std::optional<Figures>& highPass,
                         const RecordFigures& rec, double roomShare) {
  std::vector<Check> c;
  const double lufs = prog.loudness.integratedLufs;
  // A NaN loudness makes the comparison false and so misses the target; the same holds for the
  // true peak below.
  c.push_back({"LUFS", fixed(lufs, 2), std::fabs(lufs - kTargetLUFS) <= kTargetLUFSTolerance});
  const double tp = prog.loudness.truePeakDbtp;
  c.push_back({"dBTP", fixed(tp, 2), tp <= kTargetTruePeak});
  c.push_back({"speech", rec.speechElected ? "yes" : "no", rec.speechElected});
  // Electing no room tone is not a miss. When one is elected, a share of 0.97 is shown as 97.0 and
  // passes, while 0.94 is shown as 94.0 and fails.
  if (rec.roomToneElected) {
    c.push_back({"room%", fixed(100 * roomShare, 1), 100 * roomShare >= kRoomToneInPausesPct});
  } else {
    c.push_back({"room%", "none", true});
  }
  // Speech buried in noise may lose its quietest frames to any denoiser.
  const bool cutHeld = recipe.snrDb >= kCutTargetSnrDb;
  // The figure is shown in either case. In a scene below the SNR limit it gets a "~", for example
  // "1.20~", and passes whatever its value.
  c.push_back({"cut%", fixed(prog.cutPct, 2) + (cutHeld ? "" : "~"), !cutHeld || prog.cutPct <= kMaxCutPct});
  const PauseVerdict pv = pauseVerdict(in, prog);
  c.push_back({"noise dB", pv.shown, pv.pass});
  // A default chain that yields no output is no better than any output.
  if (def) {
    // Shown as program/default. With the default at 3.00 dB the program passes at 3.05 dB, inside
    // the repeat-run allowance, and fails at 3.15 dB.
    c.push_back({"dist dB", fixed(prog.distortionDb, 2) + "/" + fixed(def->distortionDb, 2),
                 prog.distortionDb <= def->distortionDb + kSameWithinDb});
  } else {
    // With nothing to compare against, the program only has to have a distortion figure that could
    // be measured.
    c.push_back({"dist dB", fixed(prog.distortionDb, 2) + "/failed", !std::isnan(prog.distortionDb)});
  }
  // Here the yardstick is the input, not the default chain: processing may even out the levels
  // between phrases or leave them, but not spread them further apart than the small allowance.
  c.push_back({"spread dB", fixed(prog.spreadDb, 2) + "/" + fixed(in.spreadDb, 2),
               prog.spreadDb <= in.spreadDb + kSameWithinDb});
  if (highPass) {
    // Stricter than the comparison with the default chain, and present only when runScene ran the
    // high-pass alone. If that run measures 1.00 dB, the program may reach 1.15 dB.
    c.push_back({"clean dB", fixed(prog.distortionDb, 2) + "/" + fixed(highPass->distortionDb, 2),
                 prog.distortionDb <= highPass->distortionDb + kCleanWithinDb});
  } else {
    // A placeholder that passes, so that the list keeps its nine entries for noisy scenes too.
    c.push_back({"clean dB", "-", true});
  }
  return c;
}

// The default chain's figures, or "failed" in every row where it yielded no
// output.
struct DefaultRun {
  // Empty when the chain failed; err then holds the reason, which the table prints on a line of
  // its own.
  std::optional<Figures> figures;
  std::string err;
  // Covers processing, reading the file back and measuring it, so it is not the time of the chain
  // alone.
  double seconds = 0;
};

// Lays out one scene as text without judging anything: the verdicts come from the checks judge has
// made, so the table and the summary agree. The run record's figures follow below the rows, to
// help explain why a target was missed.
std::string sceneTable(const Scene& scene, const Figures& in, const Figures& prog, const DefaultRun& defRun,
                       const std::optional<Figures>& highPass, const RecordFigures& rec, double roomShare,
                       const std::vector<Check>& checks, double programSeconds) {
  const bool haveDefault = defRun.figures.has_value();
  const Figures def = defRun.figures.value_or(Figures{});
  const auto d = [haveDefault](const std::string& shown) { return haveDefault ? shown : std::string("failed"); };
  std::string t;
  double speechSeconds = 0;
  for (const Phrase& p : scene.phrases) {
    speechSeconds += p.end - p.start;
  }
  t += fmt::format("=== {}: {}\n", scene.recipe.name, Describe(scene.recipe));
  t += fmt::format("    {:.1f} s, {} phrases ({:.1f} s of speech), SNR in the mean of channels {:.1f} dB\n",
                   scene.duration, scene.phrases.size(), speechSeconds, scene.snrMeasuredDb);
  t += fmt::format("  {:<28} {:>9} {:>9} {:>9}   {:<18} {}\n", "", "input", "program", "default", "target", "");
  // The column widths are the same as in the heading line above; change them together or the
  // columns drift apart.
  auto row = [&t](const std::string& label, const std::string& a, const std::string& b, const std::string& c,
                  const std::string& target, const Check& check, const std::string& note = {}) {
    t += fmt::format("  {:<28} {:>9} {:>9} {:>9}   {:<18} {:<4} {}\n", label, a, b, c, target,
                     check.pass ? "ok" : "FAIL", note);
  };
  const PauseVerdict pd = haveDefault ? pauseVerdict(in, def) : PauseVerdict{};
  // From here on the rows take the checks by position, from 0 for loudness to 8 for the
  // clean-recording distortion, in the order judge adds them.
  row("loudness (LUFS)", fixed(in.loudness.integratedLufs, 2), fixed(prog.loudness.integratedLufs, 2),
      d(fixed(def.loudness.integratedLufs, 2)), "-16.0 +-0.3", checks[0]);
  row("true peak (dBTP)", fixed(in.loudness.truePeakDbtp, 2), fixed(prog.loudness.truePeakDbtp, 2),
      d(fixed(def.loudness.truePeakDbtp, 2)), "<= -1.0", checks[1]);
  row("speech elected", "-", rec.speechElected ? "yes" : "no", "-", "yes", checks[2]);
  row("room tone in pauses (%)", "-", rec.roomToneElected ? fixed(100 * roomShare, 1) : "none", "-",
      ">= 95 (if elected)", checks[3]);
  row("speech frames cut (%)", "-", fixed(prog.cutPct, 2), d(fixed(def.cutPct, 2)),
      scene.recipe.snrDb >= kCutTargetSnrDb ? "<= 0.5" : "- (SNR < 15)", checks[4],
      fmt::format("({} of {} frames; default {})", prog.cutFrames, prog.speechFrames,
                  d(std::to_string(def.cutFrames))));
  row("speech over pauses (dB)", fixed(in.speechToPauseDb, 1), fixed(prog.speechToPauseDb, 1),
      d(fixed(def.speechToPauseDb, 1)), ">= input + 10", checks[5],
      fmt::format("(program {}, default {})", pauseVerdict(in, prog).shown, d(pd.shown)));
  row("spectral distortion (dB)", fixed(in.distortionDb, 2), fixed(prog.distortionDb, 2), d(fixed(def.distortionDb, 2)),
      "<= default", checks[6]);
  row("level spread (dB)", fixed(in.spreadDb, 2), fixed(prog.spreadDb, 2), d(fixed(def.spreadDb, 2)), "<= input",
      checks[7]);
  // Left out for scenes without a high-pass run, where checks[8] is only the placeholder. The
  // default column is borrowed here for the high-pass figure, as the note at the row's end says.
  if (highPass) {
    row("distortion, clean (dB)", fixed(in.distortionDb, 2), fixed(prog.distortionDb, 2),
        fixed(highPass->distortionDb, 2), "<= high-pass +0.15", checks[8], "(default column: the high-pass alone)");
  }
  if (!haveDefault) {
    t += fmt::format("  default chain: {}\n", defRun.err);
  }
  if (!rec.read) {
    t += "  record: not read\n";
    return t;
  }
  // Sets the loudness the program recorded for its input beside the one measured here, so that a
  // disagreement between the two meters can be seen.
  t += fmt::format("  record: input {} LUFS (meter {}), floor {} dBFS ({}), voice-activated {}\n",
                   fixed(rec.inputLufs, 2), fixed(in.loudness.integratedLufs, 2), fixed(rec.floorDbfs, 1),
                   rec.floorSource.empty() ? "-" : rec.floorSource, rec.voiceActivated ? "yes" : "no");
  // The record has no end time for room tone, so it is worked out: a start of 12.50 s and a length
  // of 8.00 s print as "12.50-20.50 s (8.00 s)".
  t += fmt::format("          speech region {}, room tone {}\n",
                   rec.speechElected ? fmt::format("{}-{} s", fixed(rec.speechStart, 2), fixed(rec.speechEnd, 2))
                                     : std::string("none"),
                   rec.roomToneElected ? fmt::format("{}-{} s ({} s)", fixed(rec.roomStart, 2),
                                                     fixed(rec.roomStart + rec.roomLength, 2), fixed(rec.roomLength, 2))
                                       : std::string("none"));
  t += fmt::format("          gate {} at {} dB (unclamped {}, quiet speech {} dBFS, range {} dB, clamp \"{}\")\n",
                   rec.gateEnabled ? "on" : "off", fixed(rec.gateDb, 1), fixed(rec.gateUnclampedDb, 1),
                   fixed(rec.quietSpeechDbfs, 1), fixed(rec.gateRangeDb, 1), rec.clampReason);
  t += fmt::format("          anlmdn {} s={}, afftdn {} nt={} nf={} dB; compressor {} dB\n",
                   rec.denoiserEnabled ? "on" : "off", fixed(rec.denoiserStrength, 5), rec.afftdnEnabled ? "on" : "off",
                   rec.afftdnType.empty() ? "-" : rec.afftdnType, fixed(rec.afftdnFloorDb, 1),
                   fixed(rec.compressorDb, 1));
  // Figures in pairs are program first, default second. Lag and correlation show how each output
  // was lined up with the clean speech; a low correlation casts doubt on the other figures in its
  // column.
  t += fmt::format(
      "          normalisation gain {} dB, pre-gain {} dB, loudnorm {}, limiter {}; lag {}/{} samples (r {}/{}); "
      "{:.1f} s/{:.1f} s\n",
      signedFixed(rec.gainDb, 1), signedFixed(rec.preGainDb, 1), rec.dynamic ? "dynamic" : "linear",
      rec.limiter ? "on" : "off", prog.lag, d(std::to_string(def.lag)), fixed(prog.correlation, 2),
      d(fixed(def.correlation, 2)), programSeconds, defRun.seconds);
  return t;
}

// Which stage of the tuned chain does what: the program's own analysis and
// tuning, run here, then the chain again with one stage left out at a time.
std::string stageTable(const Scene& scene, const fs::path& dir, const Figures& in) {
  // The same base configuration serves the analysis and the tuning. Failures in this function end
  // up as text in the table and not as a scene error, so the stage table has no effect on checks
  // or exit status.
  const processor::BaseFilterConfig base = processor::DefaultFilterConfig();
  const std::string& wav = scene.inputPath;
  const std::expected<processor::AudioMeasurements, murmel::Error> analysed =
      processor::AnalyseAudio(std::stop_token(), wav, base, processor::ProgressCallback());
  if (!analysed) {
    return "  stages: analysis failed: " + analysed.error().Message() + "\n";
  }
  const processor::AdaptResult tuned = processor::AdaptConfig(&base, *analysed);
  if (!tuned.Config) {
    return "  stages: no tuned configuration\n";
  }
  struct Variant {
    std::string name;
    std::function<void(processor::EffectiveFilterConfig&)> change;
  };
  // The first entry changes nothing and is the baseline for the rest. Reading a row against it
  // shows what the stage left out contributes: if the cut% falls without the gate, the gate was
  // doing the cutting.
  const std::vector<Variant> variants = {
      {"tuned chain", [](processor::EffectiveFilterConfig&) {}},
      {"without the gate", [](processor::EffectiveFilterConfig& c) { c.SpeechGate.Enabled = false; }},
      {"without afftdn", [](processor::EffectiveFilterConfig& c) { c.NoiseReduction.AfftdnEnabled = false; }},
      {"without anlmdn and afftdn", [](processor::EffectiveFilterConfig& c) { c.NoiseReduction.Enabled = false; }},
      {"without the compressor", [](processor::EffectiveFilterConfig& c) { c.LevellingCompressor.Enabled = false; }},
      {"without the de-esser", [](processor::EffectiveFilterConfig& c) { c.Deesser.Enabled = false; }},
      {"without the declicker", [](processor::EffectiveFilterConfig& c) { c.Adeclick.Enabled = false; }},
      {"the high-pass alone", [](processor::EffectiveFilterConfig& c) { highPassAlone(c); }},
  };
  std::string t = fmt::format("  stages (the tuned chain run here, one stage left out at a time):\n");
  t += fmt::format("    {:<28} {:>8} {:>8} {:>10} {:>8}\n", "", "LUFS", "cut%", "noise dB", "dist dB");
  for (size_t i = 0; i < variants.size(); ++i) {
    // A fresh copy for each variant, so that a stage switched off for one row is on again for the
    // next.
    processor::EffectiveFilterConfig config = *tuned.Config;
    variants[i].change(config);
    // Files are named by index, stage-0.flac and so on, since the variant names contain spaces.
    // With --keep the index has to be looked up in the list above.
    const std::string out = (dir / fmt::format("stage-{}.flac", i)).string();
    const std::string e = runEngineChain(wav, out, config);
    // Puts an engine failure into the same form as a failed read, so the one test on output below
    // covers both.
    const ChainRun run = e.empty() ? readOutput(out) : ChainRun{std::nullopt, e, 0};
    if (!run.output) {
      t += fmt::format("    {:<28} failed: {}\n", variants[i].name, run.err);
      // A variant that fails gets its own line and the remaining ones still run.
      continue;
    }
    // The final true asks for the output to be aligned with the clean speech first, as the chain
    // may delay it.
    const Figures f = Measure(*run.output, scene.cleanAtOutputRate, scene.phrases, true);
    t += fmt::format("    {:<28} {:>8} {:>8} {:>10} {:>8}\n", variants[i].name, fixed(f.loudness.integratedLufs, 2),
                     fixed(f.cutPct, 2), pauseVerdict(in, f).shown, fixed(f.distortionDb, 2));
  }
  // Prints the filter chain as tuned, before any variant's change.
  t += "    chain: " + tuned.Config->BuildFilterSpec() + "\n";
  return t;
}

// Carries one scene from recipe to verdict: build the recording, run the program, the default
// chain and for clean scenes the high-pass alone, then measure and judge. Worker threads call it
// at the same time; the paths it uses lie under root / recipe.name, so scenes stay apart as long
// as their names differ.
SceneOutcome runScene(const SceneRecipe& recipe, const Options& opt, const fs::path& root) {
  SceneOutcome out;
  out.name = recipe.name;
  const auto started = std::chrono::steady_clock::now();
  const fs::path dir = root / recipe.name;
  const fs::path clips = dir / "clips";
  std::error_code ec;
  fs::remove_all(dir, ec);  // a kept earlier run's outputs must not be read as this run's
  // Creating the inner clips directory also creates the scene's own directory, where the recording
  // and the outputs go.
  fs::create_directories(clips, ec);
  if (ec) {
    out.err = "cannot create " + clips.string() + ": " + ec.message();
    return out;
  }
  const fs::path wav = dir / (recipe.name + ".wav");
  std::string err;
  const std::optional<Scene> scene =
      BuildScene(recipe, clips.string(), opt.sources, murmel::testutil::FFmpegProgram(), wav.string(), &err);
  if (!scene) {
    out.err = "cannot make the scene: " + err;
    return out;
  }

  // The ground truth beside the scene, for a look with --keep.
  {
    // The inner block closes the file before the program is started. A phrase from 1.25 s to 3.5 s
    // at 2 dB down is written as 1.2500, 3.5000 and -2.00, separated by tabs.
    std::ofstream truth(dir / "phrases.tsv");
    truth << "start_s\tend_s\tgain_db\n";
    for (const Phrase& p : scene->phrases) {
      truth << fmt::format("{:.4f}\t{:.4f}\t{:+.2f}\n", p.start, p.end, p.gainDb);
    }
  }

  // Both chains are given scene->inputPath, so program and default process the same recording.
  const ProgramRun program = runProgram(opt.program, scene->inputPath);
  if (!program.chain.err.empty()) {
    out.err = program.chain.err;
    return out;
  }
  // The default chain failing (its fixed gate can silence quiet speech) is
  // one of its results, not a failure of the benchmark.
  DefaultRun def;
  const auto defaultStarted = std::chrono::steady_clock::now();
  const std::string defaultPath = (dir / "default-chain.flac").string();
  def.err = runEngineChain(scene->inputPath, defaultPath, untunedDefaults());
  if (def.err.empty()) {
    // Once the chain has reported success, an output that cannot be read is an error of the
    // benchmark and ends the scene, unlike a failure of the chain itself.
    const ChainRun run = readOutput(defaultPath);
    if (!run.output) {
      out.err = "cannot read the default chain's output: " + run.err;
      return out;
    }
    def.figures = Measure(*run.output, scene->cleanAtOutputRate, scene->phrases, true);
  } else {
    def.err = "failed: " + def.err;
  }
  def.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - defaultStarted).count();

  // A clean recording is also run through the fixed high-pass alone.
  std::optional<Figures> highPass;
  // The recipe's nominal SNR decides, not the measured one, so which scenes get this check is
  // fixed by the scene list.
  if (recipe.snrDb >= kCleanSnrDb) {
    processor::EffectiveFilterConfig hp = untunedDefaults();
    highPassAlone(hp);
    const std::string hpPath = (dir / "high-pass-alone.flac").string();
    const std::string e = runEngineChain(scene->inputPath, hpPath, hp);
    const ChainRun run = e.empty() ? readOutput(hpPath) : ChainRun{std::nullopt, e, 0};
    if (!run.output) {
      out.err = "the high-pass alone failed: " + run.err;
      return out;
    }
    highPass = Measure(*run.output, scene->cleanAtOutputRate, scene->phrases, true);
  }

  // An encode is decoded with its codec's delay, so it is aligned as the
  // outputs are.
  const Figures in = Measure(scene->input, scene->clean, scene->phrases, !recipe.encode.empty());
  // Outputs are compared with the clean speech at the output rate, while the input above is
  // compared with the clean speech that goes with its own rate.
  const Figures prog = Measure(*program.chain.output, scene->cleanAtOutputRate, scene->phrases, true);
  // NaN stands for "no room tone elected". Judge and sceneTable both test roomToneElected before
  // they use the share, so the NaN is neither judged nor printed.
  const double roomShare = program.record.roomToneElected
                               ? ShareInPauses(program.record.roomStart, program.record.roomLength, scene->phrases)
                               : kNaN;
  out.checks = judge(recipe, in, prog, def.figures, highPass, program.record, roomShare);
  out.table = sceneTable(*scene, in, prog, def, highPass, program.record, roomShare, out.checks, program.chain.seconds);
  if (opt.stages) {
    // Runs after the verdict and only adds text, but its time does count in out.seconds below.
    out.table += stageTable(*scene, dir, in);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

// Prints one row per scene and then the totals. Scenes that could not be run get a row with their
// error but are left out of the target counts.
void printSummary(const std::vector<SceneOutcome>& outcomes) {
  fmt::print(
      "\n=== summary (dist: program/default, spread: program/input, clean: program/high-pass alone; * = target "
      "missed; ~ = not held to it)\n");
  // In the order in which judge adds its checks; the values below are placed by position alone.
  const std::vector<std::string> heads = {"LUFS",     "dBTP",    "speech",    "room%",   "cut%",
                                          "noise dB", "dist dB", "spread dB", "clean dB"};
  fmt::print("{:<24}", "scene");
  for (const std::string& h : heads) {
    fmt::print(" {:>12}", h);
  }
  fmt::print("  missed\n");
  int met = 0, total = 0, scenesMet = 0, scenesRun = 0;
  for (const SceneOutcome& o : outcomes) {
    fmt::print("{:<24}", o.name);
    if (!o.err.empty()) {
      // Cut short because the error may carry the start of a log; the full text is printed in the
      // scene's own section.
      fmt::print(" not run: {}\n", o.err.substr(0, 200));
      continue;
    }
    ++scenesRun;
    std::string missed;
    for (const Check& c : o.checks) {
      // A passing value gets a trailing space where a missed one gets "*", which keeps the digits
      // lined up within the column.
      fmt::print(" {:>12}", c.value + (c.pass ? " " : "*"));
      // Placeholders and figures marked "~" are counted too, and as met. Each scene that ran thus
      // adds nine to the total: four scenes give 36.
      ++total;
      if (c.pass) {
        ++met;
      } else {
        missed += (missed.empty() ? "" : ", ") + c.name;
      }
    }
    if (missed.empty()) {
      ++scenesMet;
    }
    fmt::print("  {}\n", missed.empty() ? "-" : missed);
  }
  fmt::print("\ntargets met: {} of {}; scenes meeting every target: {} of {}", met, total, scenesMet, scenesRun);
  if (scenesRun < static_cast<int>(outcomes.size())) {
    fmt::print("; scenes not run: {}", outcomes.size() - static_cast<size_t>(scenesRun));
  }
  fmt::print("\n");
}

// ---------------------------------------------------------------------------
// Self-check: the metrics on outputs whose answers are known

struct SelfCheck {
  std::string name;
  std::string shown;
  bool pass = false;
};

// Takes the samples by value and moves them in. A caller that still needs its vector passes it
// plainly and a copy is made; one that has finished with it uses std::move.
Audio monoAudio(int rate, std::vector<double> x) {
  Audio a;
  a.rate = rate;
  a.channels.push_back(std::move(x));
  return a;
}

// Builds a scene, makes outputs from it whose right figures follow from how they were made, and
// tests that Measure finds them. Some cases go through the engine as well. Returns 2 if the main
// scene cannot be made, 1 if a check fails and 0 otherwise.
int runSelfCheck(const Options& opt, const fs::path& root) {
  // The rate is left at its default, and the made-up outputs depend on that being the output rate:
  // they use samples of the input and of cleanAtOutputRate as they are.
  const SceneRecipe recipe{.name = "self-check",
                           .seconds = 30,
                           .voices = {{"en-us", 160, 50}},
                           .peakDbfs = -6,
                           .noise = {{NoiseKind::Pink, 0}},
                           .snrDb = 25,
                           .seed = 7};
  const fs::path dir = root / recipe.name;
  std::error_code ec;
  fs::create_directories(dir / "clips", ec);
  std::string err;
  const fs::path wav = dir / "self-check.wav";
  const std::optional<Scene> scene =
      BuildScene(recipe, (dir / "clips").string(), opt.sources, murmel::testutil::FFmpegProgram(), wav.string(), &err);
  if (!scene) {
    fmt::print(stderr, "cannot make the self-check scene: {}\n", err);
    return 2;
  }
  const int rate = scene->input.rate;  // the output rate: no resampling in the made-up outputs
  const std::vector<double> inputMono = scene->input.Mono();
  // Not aligned, because the input was put together on the same timeline as the clean speech.
  // These figures are the reference for several checks below.
  const Figures in = Measure(scene->input, scene->clean, scene->phrases, false);
  std::vector<SelfCheck> checks;
  auto add = [&checks](std::string name, std::string shown, bool pass) {
    checks.push_back({std::move(name), std::move(shown), pass});
  };
  // Puts a made-up signal through the same steps as a real output: rounded to 16 bits, aligned,
  // then measured against the clean speech. The rounding is one reason why the checks allow small
  // tolerances.
  auto measure = [&](std::vector<double> x) {
    Audio a = monoAudio(rate, std::move(x));
    Quantise(a, 16);
    return Measure(a, scene->cleanAtOutputRate, scene->phrases, true);
  };
  auto describe = [](const Figures& f) {
    return fmt::format("lag {}, r {:.3f}, cut {}% ({}/{}), dist {} dB, spread {} dB, speech/pause {}", f.lag,
                       f.correlation, fixed(f.cutPct, 2), f.cutFrames, f.speechFrames, fixed(f.distortionDb, 3),
                       fixed(f.spreadDb, 3),
                       std::isinf(f.speechToPauseDb) ? "silent" : fixed(f.speechToPauseDb, 2) + " dB");
  };

  {  // the clean speech itself
    // Compared with itself the clean speech has to give lag 0 and no cut frames. The distortion
    // limit is 0.05 dB rather than zero to leave room for the rounding.
    const Figures f = measure(scene->cleanAtOutputRate);
    add("clean speech unchanged: no cut, no distortion", describe(f),
        f.lag == 0 && f.cutFrames == 0 && f.distortionDb < 0.05);
  }
  {  // the input, 12 dB down and late
    // A factor of 0.25 is 20 * log10(0.25), about -12.04 dB, and the 1234 leading zeros have to
    // come back as a lag of +1234. The other figures should match the input's, which shows that
    // level and delay do not count as damage.
    std::vector<double> x(1234, 0.0);
    for (double v : inputMono) {
      x.push_back(0.25 * v);
    }
    const Figures f = measure(std::move(x));
    add("input 12 dB down, 1234 samples late: lag found, figures as the input's", describe(f),
        f.lag == 1234 && f.cutFrames == 0 && std::fabs(f.speechToPauseDb - in.speechToPauseDb) < 0.05 &&
            std::fabs(f.spreadDb - in.spreadDb) < 0.05 && std::fabs(f.distortionDb - in.distortionDb) < 0.05);
  }
  {  // the input, early
    // Dropping the first 441 samples moves everything forward, so the lag has to be negative. This
    // covers the direction the case above does not.
    const std::vector<double> x(inputMono.begin() + 441, inputMono.end());
    const Figures f = measure(x);
    add("input 441 samples early: lag found", describe(f), f.lag == -441 && f.cutFrames == 0);
  }
  {  // an ideal denoiser: the noise 20 dB down
    // An amplitude factor of 0.1 on the noise is -20 dB while the speech stays as it is, so speech
    // over pauses has to rise by about 20 dB.
    std::vector<double> x(scene->cleanAtOutputRate.size());
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = scene->cleanAtOutputRate[i] + 0.1 * scene->noiseMono[i];
    }
    const Figures f = measure(std::move(x));
    const double improvement = f.speechToPauseDb - in.speechToPauseDb;
    add("noise 20 dB down: pause noise +20 dB, no cut",
        describe(f) + fmt::format(", improvement {:+.2f} dB", improvement),
        std::fabs(improvement - 20) < 0.5 && f.cutFrames == 0);
  }
  {  // a hard gate: 10 ms blocks more than 15 dB below the loudest block go
    // One hundredth of the rate is 10 ms, or 441 samples at 44100 Hz. Samples after the last whole
    // block get no energy entry and are left as they are.
    const size_t block = static_cast<size_t>(rate / 100);
    double loudest = 0;
    std::vector<double> energy;
    for (size_t b = 0; b + block <= inputMono.size(); b += block) {
      double e = 0;
      for (size_t i = b; i < b + block; ++i) {
        e += inputMono[i] * inputMono[i];
      }
      energy.push_back(e);
      loudest = std::max(loudest, e);
    }
    // The sums need no division by the block length, as the blocks are equally long and only their
    // ratio matters. The limit of -15 dB in energy is 10^-1.5, about 0.032 of the loudest block.
    std::vector<double> x = inputMono;
    for (size_t k = 0; k < energy.size(); ++k) {
      if (energy[k] < loudest * std::pow(10.0, -15.0 / 10)) {
        for (size_t i = k * block; i < (k + 1) * block; ++i) {
          // An amplitude factor of 0.001 lowers the block by 60 dB.
          x[i] *= 0.001;
        }
      }
    }
    const Figures f = measure(std::move(x));
    // The exact share depends on the synthetic speech, so the check only asks for clearly more
    // than the 0.5% a scene may lose.
    add("hard gate 15 dB below the loudest block: cuts counted", describe(f), f.cutPct > 3);
  }
  {  // the engine's chain with its gate above the soft speech
    // Repeats the hard-gate test with the engine's own gate, to show that cuts are also counted
    // after real filtering and both loudness passes.
    processor::EffectiveFilterConfig gated = untunedDefaults();
    gated.SpeechGate.Threshold = processor::DbToLinear(-22);
    gated.SpeechGate.Range = processor::DbToLinear(-60);
    gated.SpeechGate.Ratio = 9000;
    const std::string path = (dir / "gated.flac").string();
    const std::string e = runEngineChain(wav.string(), path, gated);
    const ChainRun run = e.empty() ? readOutput(path) : ChainRun{std::nullopt, e, 0};
    if (!run.output) {
      // A failure of the engine is recorded as a failed check, so the remaining checks still run.
      add("engine chain with its gate at -22 dB: cuts counted", "not run: " + run.err, false);
    } else {
      const Figures f = Measure(*run.output, scene->cleanAtOutputRate, scene->phrases, true);
      // The correlation is tested as well, so that a high cut count caused by an output lined up
      // wrongly does not pass for a gate that was noticed.
      add("engine chain with its gate at -22 dB: cuts counted", describe(f), f.cutPct > 3 && f.correlation > 0.5);
    }
  }
  {  // the engine with every processing stage off: downmix, resampling and the
     // loudness passes only, on a 48 kHz stereo scene (the reference at the
     // output rate is made from clips resampled by sox, the output by FFmpeg)
    const SceneRecipe plainRecipe{.name = "self-check-plain",
                                  .rate = 48000,
                                  .channels = 2,
                                  .bits = 24,
                                  .seconds = 30,
                                  .voices = {{"en-gb+f3", 150, 60}},
                                  .peakDbfs = -20,
                                  .noise = {{NoiseKind::Fan, 0}},
                                  .snrDb = 25,
                                  .seed = 8};
    const fs::path plainDir = root / plainRecipe.name;
    fs::create_directories(plainDir / "clips", ec);
    const fs::path plainWav = plainDir / "self-check-plain.wav";
    const std::optional<Scene> plain = BuildScene(plainRecipe, (plainDir / "clips").string(), opt.sources,
                                                  murmel::testutil::FFmpegProgram(), plainWav.string(), &err);
    const std::string name = "engine, no processing stage, 48 kHz stereo: no cut, pauses and spread as the input's";
    if (!plain) {
      // Unlike the main scene, this one failing is just a failed check: the other checks do not
      // depend on it.
      add(name, "cannot make the scene: " + err, false);
    } else {
      processor::EffectiveFilterConfig none = untunedDefaults();
      // highPassAlone keeps this filter; here it goes too, as the output's figures are to be
      // compared with those of the untouched input.
      none.RumbleHighPass.Enabled = false;
      none.BandlimitLowPass.Enabled = false;
      none.NoiseReduction.Enabled = false;
      none.SpeechGate.Enabled = false;
      none.LevellingCompressor.Enabled = false;
      none.Deesser.Enabled = false;
      const std::string path = (plainDir / "plain.flac").string();
      const std::string e = runEngineChain(plainWav.string(), path, none);
      const ChainRun run = e.empty() ? readOutput(path) : ChainRun{std::nullopt, e, 0};
      if (!run.output) {
        add(name, "not run: " + run.err, false);
      } else {
        // The input is measured at 48 kHz against the clean speech at that rate, the output
        // against the clean speech at the output rate. The two references were resampled by
        // different tools, so the limits are wider than for the made-up outputs: 0.2 dB on speech
        // over pauses, 0.1 dB on spread, 0.3 dB on distortion.
        const Figures pin = Measure(plain->input, plain->clean, plain->phrases, false);
        const Figures f = Measure(*run.output, plain->cleanAtOutputRate, plain->phrases, true);
        add(name,
            describe(f) + fmt::format("; input: dist {:.3f} dB, spread {:.3f} dB, speech/pause {:.2f} dB",
                                      pin.distortionDb, pin.spreadDb, pin.speechToPauseDb),
            f.cutFrames == 0 && std::fabs(f.speechToPauseDb - pin.speechToPauseDb) < 0.2 &&
                std::fabs(f.spreadDb - pin.spreadDb) < 0.1 && std::fabs(f.distortionDb - pin.distortionDb) < 0.3);
      }
    }
  }
  {  // the meter: a 1 kHz sine peaking at -23 dBFS reads -23 LUFS as dual mono
    // A full-scale 1 kHz sine in one channel reads about -3 LUFS, and the same signal in two
    // channels adds 3 dB, giving 0. With the peak at -23 dBFS the reading has to be -23 LUFS, both
    // for real stereo and for mono counted as dual mono. Counted as a single channel it would be
    // near -26 and fail.
    std::vector<double> x(static_cast<size_t>(rate) * 20);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = std::pow(10.0, -23.0 / 20) * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate);
    }
    const Loudness mono = MeasureLoudness(monoAudio(rate, x));
    Audio stereo = monoAudio(rate, x);
    // The second channel is an exact copy, so this is the explicit form of what the mono reading
    // is meant to equal.
    stereo.channels.push_back(x);
    const Loudness both = MeasureLoudness(stereo);
    add("meter: -23 dBFS 1 kHz sine, mono (dual mono) and stereo, -23.0 LUFS",
        fmt::format("mono {:.2f} LUFS, stereo {:.2f} LUFS, true peak {:.2f} dBTP", mono.integratedLufs,
                    both.integratedLufs, mono.truePeakDbtp),
        std::fabs(mono.integratedLufs + 23) < 0.1 && std::fabs(both.integratedLufs + 23) < 0.1);
  }

  fmt::print("self-check on a {:.1f} s scene ({}):\n", scene->duration, Describe(recipe));
  fmt::print("  input: {}\n", describe(in));
  bool all = true;
  for (const SelfCheck& c : checks) {
    fmt::print("  {:<4} {}\n       {}\n", c.pass ? "ok" : "FAIL", c.name, c.shown);
    // Goes on after a failure so that all results are printed; only the exit status combines them.
    all = all && c.pass;
  }
  return all ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command line

std::string programBesideBench() {
  // Finds the benchmark's own location through Linux's /proc and looks for the program relative to
  // it, independent of the working directory. An empty string means not found, and main then asks
  // for --program.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return {};
  }
  // Tries the benchmark's own directory first, then the layout of a build tree: from
  // bench/quality_bench two levels up and down into cmd/murmel-tone/murmel-tone.
  for (const fs::path& candidate :
       {self.parent_path() / "murmel-tone", self.parent_path().parent_path() / "cmd" / "murmel-tone" / "murmel-tone"}) {
    // Passing ec makes a path that does not exist give false instead of an exception.
    if (fs::is_regular_file(candidate, ec)) {
      return candidate.string();
    }
  }
  return {};
}

void usage() {
  fmt::print(stderr,
             "usage: quality_bench [--program PATH] [--jobs N] [--filter TEXT] [--keep DIR] [--alsa-dir DIR]\n"
             "                     [--dialogue-dir DIR] [--prompts-dir DIR] [--stages] [--list] [--self-check]\n"
             "  --program PATH  the murmel-tone program (default: the one built beside this benchmark)\n"
             "  --jobs N        scenes run at once (default: 8, at most the number of CPUs)\n"
             "  --filter TEXT   only the scenes whose name contains TEXT\n"
             "  --keep DIR      make the scenes and outputs in DIR and keep them\n"
             "  --alsa-dir DIR  where the alsa-utils voice clips are (Debian's alsa-utils)\n"
             "  --dialogue-dir DIR  where the Dutch dialogue lines are (Debian's fillets-ng-data-nl)\n"
             "  --prompts-dir DIR   where the telephone prompts are (Debian's asterisk-core-sounds-en-wav)\n"
             "  --stages        also run the tuned chain with one stage left out at a time\n"
             "  --list          list the scenes and exit\n"
             "  --self-check    check the metrics on outputs whose answers are known\n");
}

// Returns nothing for an unknown option, a missing value or an unusable job count; main answers
// all three with the usage text and status 2.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so it may be called once per option and only
    // after the option's name has matched. What follows is taken as it is, even if it starts with
    // "--".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--list") {
      opt.list = true;
    } else if (a == "--self-check") {
      opt.selfCheck = true;
    } else if (a == "--stages") {
      opt.stages = true;
    } else if (a == "--program" && (v = value())) {
      // The && in these conditions makes sure value() runs only for the option that matched. If
      // the value is missing the condition is false, the later names do not match either, and the
      // chain ends in the final else, which rejects the command line.
      opt.program = *v;
    } else if (a == "--jobs" && (v = value())) {
      // atoi gives 0 for text that does not start with a number, so the test below rejects "abc"
      // as well as 0 and negative counts.
      opt.jobs = std::atoi(v->c_str());
      if (opt.jobs <= 0) {
        return std::nullopt;
      }
    } else if (a == "--filter" && (v = value())) {
      opt.filter = *v;
    } else if (a == "--keep" && (v = value())) {
      opt.keep = *v;
    } else if (a == "--alsa-dir" && (v = value())) {
      opt.sources.alsaDir = *v;
    } else if (a == "--dialogue-dir" && (v = value())) {
      opt.sources.dialogueDir = *v;
    } else if (a == "--prompts-dir" && (v = value())) {
      opt.sources.promptsDir = *v;
    } else {
      return std::nullopt;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1, and
  // 16 CPUs into 8. A number given with --jobs is not limited here.
  if (opt.jobs == 0) {
    opt.jobs = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  return opt;
}

}  // namespace

// The order of the early exits matters: --list returns before a directory is made, and
// --self-check before the program is looked for, since it does not need one.
int main(int argc, char** argv) {
  const std::optional<Options> parsed = parseOptions(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  Options opt = *parsed;
  // The log level is shared by the whole process, so it is set once here, before the worker
  // threads start.
  ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs

  std::vector<SceneRecipe> scenes;
  for (const SceneRecipe& s : AllScenes()) {
    if (s.name.find(opt.filter) != std::string::npos) {
      scenes.push_back(s);
    }
  }
  if (opt.list) {
    for (const SceneRecipe& s : scenes) {
      fmt::print("{:<24} {}\n", s.name, Describe(s));
    }
    return 0;
  }

  // Declared in main's own scope and not inside the branch, so that the scratch directory object
  // lives as long as root is in use. It stays empty with --keep.
  std::optional<ScratchDir> scratch;
  fs::path root;
  if (opt.keep.empty()) {
    scratch.emplace();
    if (!scratch->Ok()) {
      fmt::print(stderr, "cannot make a scratch directory\n");
      return 2;
    }
    root = scratch->Path();
  } else {
    // Made absolute so that the paths given to other programs do not depend on their working
    // directory.
    root = fs::absolute(opt.keep);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
      fmt::print(stderr, "cannot create {}: {}\n", root.string(), ec.message());
      return 2;
    }
  }

  if (opt.selfCheck) {
    return runSelfCheck(opt, root);
  }
  if (opt.program.empty()) {
    opt.program = programBesideBench();
  }
  if (opt.program.empty() || !fs::is_regular_file(opt.program)) {
    fmt::print(stderr, "the murmel-tone program was not found; give it with --program\n");
    return 2;
  }
  // A relative path was checked against the current directory just above; the absolute form keeps
  // pointing to that same file.
  opt.program = fs::absolute(opt.program).string();
  if (scenes.empty()) {
    fmt::print(stderr, "no scene matches \"{}\" (see --list)\n", opt.filter);
    return 2;
  }

  fmt::print("quality benchmark: {} scenes, {} at once, program {}\n", scenes.size(), opt.jobs, opt.program);
  fmt::print(
      "targets: output {:.1f} +-{:.1f} LUFS and <= {:.1f} dBTP (libebur128, mono as dual mono); speech elected; "
      "room tone >= {:.0f}% in true pauses;\n         speech frames cut <= {:.1f}% (SNR >= {:.0f} dB); pause noise >= "
      "{:.0f} dB better than the input; spectral distortion <= the default chain's, level spread <= the input's "
      "(each +{:.1f} dB);\n         on a clean recording (SNR >= {:.0f} dB) spectral distortion <= the fixed "
      "high-pass alone's +{:.2f} dB\n\n",
      kTargetLUFS, kTargetLUFSTolerance, kTargetTruePeak, kRoomToneInPausesPct, kMaxCutPct, kCutTargetSnrDb,
      kMinPauseImprovementDb, kSameWithinDb, kCleanSnrDb, kCleanWithinDb);
  // Progress goes to stderr, so the heading is flushed first. Otherwise it could appear after the
  // progress lines when stdout is buffered.
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  // Sized in advance so that each worker writes to its own element. The vector does not grow while
  // threads run, and the results need no lock.
  std::vector<SceneOutcome> outcomes(scenes.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex printMutex;
  std::vector<std::jthread> workers;
  // No more threads than scenes. Both numbers are at least 1 here, since an empty scene list has
  // already returned.
  const auto jobs = std::min(static_cast<size_t>(opt.jobs), scenes.size());
  for (size_t w = 0; w < jobs; ++w) {
    // The lambda holds main's locals by reference, so these have to outlive the threads; the
    // clear() below ends the threads before the results are read.
    workers.emplace_back([&] {
      // The atomic increment gives each index to just one worker. A worker that finishes early
      // takes the next scene, so long and short scenes share out by themselves.
      for (size_t i = next++; i < scenes.size(); i = next++) {
        outcomes[i] = runScene(scenes[i], opt, root);
        // Counted before the lock is taken, so two workers that finish together may print their
        // numbers in swapped order.
        const size_t finished = ++done;
        const std::lock_guard lock(printMutex);
        const SceneOutcome& o = outcomes[i];
        const auto missed = std::count_if(o.checks.begin(), o.checks.end(), [](const Check& c) { return !c.pass; });
        fmt::print(stderr, "[{}/{}] {} {}\n", finished, scenes.size(), o.name,
                   o.err.empty() ? fmt::format("done in {:.1f} s, {} targets missed", o.seconds, missed)
                                 : "not run: " + o.err.substr(0, 300));
      }
    });
  }
  // Destroying a jthread requests a stop and then joins. The workers do not look at the stop
  // request, so this waits until all scenes are done; only then may outcomes be read.
  workers.clear();  // joins

  bool allMet = true;
  bool anyError = false;
  // Goes by the scene list, so the report has the same order however the workers finished.
  for (const SceneOutcome& o : outcomes) {
    if (!o.err.empty()) {
      anyError = true;
      fmt::print("=== {}: not run: {}\n\n", o.name, o.err);
      continue;
    }
    fmt::print("{}\n", o.table);
    allMet = allMet && std::all_of(o.checks.begin(), o.checks.end(), [](const Check& c) { return c.pass; });
  }
  printSummary(outcomes);
  fmt::print("run time {:.1f} s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (!opt.keep.empty()) {
    fmt::print("scenes and outputs kept in {}\n", root.string());
  }
  // A scene that could not be run outweighs missed targets: with both present the status is 2.
  if (anyError) {
    return 2;
  }
  return allMet ? 0 : 1;
}
