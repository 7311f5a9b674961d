/*
 * Exercises loudness normalisation from its smallest parts up to whole runs on generated audio.
 * The early tests feed text to the statistics parser and compare the filter chains built for
 * measuring (pass 3) and applying (pass 4) word for word. The fixture tests then copy a synthetic
 * pass-2 file into a directory of their own, let ApplyNormalisation replace it in place, and read
 * the result back with an independent meter. Failure tests swap in a graph set-up, runner, writer
 * or rename that refuses, and expect the file's bytes unchanged with no dot-files left behind. The
 * last test runs analysis, tuning and the click remover on real voice clips.
 */
#include "processor/normalise.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/reader.h"
#include "base/cancel.h"
#include "ffmpeg/enums.gen.h"
#include "processor/adaptive.h"
#include "processor/analysis.h"
#include "processor/pipeline.h"
#include "processor/samples.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

namespace fs = std::filesystem;
using testutil::MakeAudio;
using testutil::TempDir;

// substr clamps the count to the text's length, so a text shorter than the prefix compares unequal
// instead of throwing. Prefix checks are used here because many messages end in a path or in
// details from another library.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A statistics file as loudnorm 8.1 writes it.
constexpr const char* kRealStats = R"({
	"input_i" : "-30.08",
	"input_tp" : "-19.76",
	"input_lra" : "1.10",
	"input_thresh" : "-40.23",
	"output_i" : "-16.02",
	"output_tp" : "+0.50",
	"output_lra" : "1.50",
	"output_thresh" : "-26.16",
	"normalization_type" : "linear",
	"target_offset" : "0.02"
}
)";

// ---------------------------------------------------------------------------
// Statistics

TEST(LoudnormStatsTest, ReadsTheObjectBetweenTheOuterBraces) {
  TempDir dir;
  const fs::path path = dir.File("stats.json");
  testutil::WriteFile(path,
                      std::string("[Parsed_loudnorm_0 @ 0x1] log line {not json\n") + kRealStats + "trailing text\n");
  // The log text before the object carries a "{" of its own: only text from
  // the first "{" on counts, so this one must not parse.
  std::expected<LoudnormStats, Error> bad = parseLoudnormStatsFile(path.string());
  EXPECT_TRUE(startsWith(testutil::ErrorOf(bad).Message(), "failed to parse loudnorm JSON: "))
      << testutil::ErrorOf(bad).Message();

  // This write replaces the file at the same path. The log line now has no brace, and the text
  // after the last closing brace must be dropped before the JSON is parsed.
  testutil::WriteFile(path, std::string("[Parsed_loudnorm_0 @ 0x1] log line\n") + kRealStats + "trailing text\n");
  const std::expected<LoudnormStats, Error> got = parseLoudnormStatsFile(path.string());
  ASSERT_TRUE(got) << got.error().Message();
  // The fields stay text exactly as written, down to the plus sign of "+0.50". Turning them into
  // numbers is left to parseLoudnormValue, so a value that is no number does not fail here.
  EXPECT_EQ(got->InputI, "-30.08");
  EXPECT_EQ(got->InputTP, "-19.76");
  EXPECT_EQ(got->InputLRA, "1.10");
  EXPECT_EQ(got->InputThresh, "-40.23");
  EXPECT_EQ(got->OutputI, "-16.02");
  EXPECT_EQ(got->OutputTP, "+0.50");
  EXPECT_EQ(got->OutputLRA, "1.50");
  EXPECT_EQ(got->OutputThresh, "-26.16");
  EXPECT_EQ(got->NormalizationType, "linear");
  EXPECT_EQ(got->TargetOffset, "0.02");
}

// Covers the two stages at which reading can fail. Without an opening brace followed later by a
// closing one, the message gives the path and the byte count; with such a pair, the parser's
// complaint about the enclosed text is reported.
TEST(LoudnormStatsTest, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string message;  // the start of the message; the path follows "%s"
  };
  // The byte counts are the lengths of the contents: "loudnorm wrote nothing }" has 24 characters
  // and "} then {" has 8. The numeric cases show that a bare JSON number is refused even where its
  // value would make sense, since each field must be a string.
  const Case cases[] = {
      {"no file", nullptr, "no JSON found in loudnorm stats file %s: open "},
      {"no opening brace", "loudnorm wrote nothing }", "no JSON found in loudnorm stats file %s (read 24 bytes)"},
      {"closing brace first", "} then {", "no JSON found in loudnorm stats file %s (read 8 bytes)"},
      {"empty", "", "no JSON found in loudnorm stats file %s (read 0 bytes)"},
      {"broken object", "{\"input_i\": }", "failed to parse loudnorm JSON: "},
      {"number instead of text", "{\"input_i\": -23.5}", "failed to parse loudnorm JSON: value of \"input_i\""},
      {"number too large", "{\"input_i\": 1e999}", "failed to parse loudnorm JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so the one that writes nothing cannot find another case's
    // content.
    const fs::path path = dir.File(std::string(c.name) + ".json");
    if (c.content != nullptr) {
      testutil::WriteFile(path, c.content);
    }
    std::string want = c.message;
    // The path is known only at run time, so it replaces the two characters "%s" here. Messages
    // without the marker are compared as they stand.
    if (const size_t at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, path.string());
    }
    const std::expected<LoudnormStats, Error> got = parseLoudnormStatsFile(path.string());
    EXPECT_TRUE(startsWith(testutil::ErrorOf(got).Message(), want)) << testutil::ErrorOf(got).Message();
  }
}

// An absent key and an explicit null both leave an empty string, and an unknown key is ignored.
// Emptiness is therefore how later code sees a missing value; parseLoudnormValue reports it as not
// OK.
TEST(LoudnormStatsTest, MissingAndUnknownKeys) {
  TempDir dir;
  const fs::path path = dir.File("stats.json");
  testutil::WriteFile(path, R"({"input_i": "-23.54", "extra": "x", "output_i": null})");
  const std::expected<LoudnormStats, Error> got = parseLoudnormStatsFile(path.string());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->InputI, "-23.54");
  EXPECT_EQ(got->InputTP, "");
  EXPECT_EQ(got->OutputI, "");
}

// Surrounding white space, letter case and one leading plus sign are accepted; a second sign or a
// trailing unit is not. The word "inf" is a valid value, while "1e999", which overflows a double,
// is a failure. A failed parse leaves the value at 0, so callers must look at OK before using it.
TEST(LoudnormStatsTest, ParsesValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {" -23.54 ", true, -23.54}, {"-inf", true, -inf}, {"inf", true, inf},  {"+0.50", true, 0.5},
      {"-0.00", true, 0},         {"\t7\n", true, 7},   {"INF", true, inf},  {"", false, 0},
      {"abc", false, 0},          {"+-1", false, 0},    {"1e999", false, 0}, {"-23.54 dB", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LoudnormValue v = parseLoudnormValue(c.text);
    EXPECT_EQ(v.OK, c.ok);
    EXPECT_EQ(v.Value, c.value);
  }
  // NaN stands outside the table because it compares unequal to itself, so EXPECT_EQ could not
  // confirm it. It counts as parsed, which means the check for usable values has to come later.
  const LoudnormValue nan = parseLoudnormValue("NaN");
  EXPECT_TRUE(nan.OK);
  EXPECT_TRUE(std::isnan(nan.Value));
}

TEST(LoudnormStatsTest, ParsedFormAndTargetDeviation) {
  // Null statistics give an empty result, not a structure full of failed values.
  EXPECT_FALSE(parseLoudnormMeasured(nullptr, -16));

  LoudnormStats stats;
  stats.InputI = "-30.08";
  stats.OutputI = "-16.40";
  stats.OutputTP = "+0.50";
  stats.NormalizationType = "linear";
  // The second argument is the target the deviation is taken from: -16.40 - (-16) = -0.4. InputTP
  // was never set, so its empty text parses as not OK without spoiling the other fields.
  const auto m = parseLoudnormMeasured(&stats, -16);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InputI.Value, -30.08);
  EXPECT_TRUE(m->OutputTP.OK);
  EXPECT_EQ(m->OutputTP.Value, 0.5);
  EXPECT_FALSE(m->InputTP.OK);
  EXPECT_TRUE(m->TargetDeviation.OK);
  // A tolerance is needed because -16.40 has no exact binary form, so the difference is not
  // exactly the literal -0.4.
  EXPECT_NEAR(m->TargetDeviation.Value, -0.4, 1e-12);
  EXPECT_EQ(m->NormalizationType, "linear");

  // The deviation depends on OutputI. When that text is no number, the deviation must be marked
  // not OK too, or its 0 would read as a perfect hit on the target.
  stats.OutputI = "n/a";
  const auto unparsed = parseLoudnormMeasured(&stats, -16);
  ASSERT_TRUE(unparsed);
  EXPECT_FALSE(unparsed->OutputI.OK);
  EXPECT_FALSE(unparsed->TargetDeviation.OK);
}

// The type is compared without regard to case or surrounding blanks, and an empty type counts as
// no fall-back. The warning is logged exactly when the function returns true.
TEST(LoudnormStatsTest, DynamicFallBack) {
  struct Case {
    const char* type;
    bool dynamic;
  };
  const Case cases[] = {{" Dynamic ", true}, {"dynamic", true}, {"linear", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> lines;
    // The logger holds a reference to lines, which is declared first and so outlives it. Both are
    // made anew for each case, which keeps one case's warning out of the next.
    const debugLogger logger([&](std::string_view line) { lines.emplace_back(line); });
    LoudnormStats stats;
    stats.NormalizationType = c.type;
    EXPECT_EQ(loudnormFellBackToDynamic(&stats, "/rec/a.flac", logger), c.dynamic);
    if (c.dynamic) {
      EXPECT_EQ(lines, std::vector<std::string>{"WARNING: loudnorm fell back to DYNAMIC mode on /rec/a.flac; output is "
                                                "192kHz-derived and not linearly normalised"});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Without statistics there is nothing to say that loudnorm fell back, so the answer is false.
  EXPECT_FALSE(loudnormFellBackToDynamic(nullptr, "/rec/a.flac", debugLogger()));
}

// ---------------------------------------------------------------------------
// Chain texts

TEST(LoudnormChainTest, MeasuringChain) {
  const EffectiveFilterConfig config(DefaultFilterConfig());
  // The measured values in this chain are fixed text: the call receives nothing but the
  // configuration, a prefix and a path. dual_mono=true must match the way the other meters count a
  // mono file, or readings would differ by about 3 LU.
  EXPECT_EQ(buildLoudnormMeasureFilterSpec(config, "", "/rec/.loudnorm-1.tmp.json"),
            "aresample=192000,loudnorm=I=-16.0:TP=-1.0:LRA=20.0:measured_I=-16.0:measured_TP=-99:measured_LRA=1:"
            "measured_thresh=-99:linear=true:dual_mono=true:print_format=json:stats_file=/rec/.loudnorm-1.tmp.json");
  // The prefix goes between the resampler and loudnorm, so loudnorm measures the signal after the
  // limiter. The colon in the path comes out with two backslashes before it, because the filter
  // graph parser removes one level of escaping and the option parser another; a bare colon would
  // end the stats_file option.
  EXPECT_EQ(buildLoudnormMeasureFilterSpec(config, "volume=6.0dB,alimiter=limit=0.063096", "/r:x/s.json"),
            "aresample=192000,volume=6.0dB,alimiter=limit=0.063096,loudnorm=I=-16.0:TP=-1.0:LRA=20.0:measured_I=-16.0:"
            "measured_TP=-99:measured_LRA=1:measured_thresh=-99:linear=true:dual_mono=true:print_format=json:"
            "stats_file=/r\\\\:x/s.json");
}

TEST(LoudnormChainTest, NormalisingChain) {
  const EffectiveFilterConfig config(DefaultFilterConfig());
  // Integrated loudness, true peak, loudness range and threshold, in that order. The gain to -16
  // is 9.3 dB, which puts the peak at -9.8 + 9.3 = -0.5 dBTP; the expected TP=-0.20 lies 0.3 dB
  // above that.
  const LoudnormMeasurement m{-25.3, -9.8, 6.1, -35.6};
  // The order matters. The signal returns to 44100 Hz before click removal, the limiter runs at
  // four times that rate (176400) to catch peaks between samples, and the meters come after it so
  // that they read what is written. The limit 0.803526 is a linear amplitude, about -1.9 dB. With
  // p=0 the last short frame is not padded, so no silence is added at the end.
  EXPECT_EQ(buildLoudnormFilterSpec(config, m, limiterPlan{}, 44100, "/rec/.loudnorm-2.tmp.json"),
            "loudnorm=I=-16.00:TP=-0.20:LRA=20.0:measured_I=-25.30:measured_TP=-9.80:measured_LRA=6.10:"
            "measured_thresh=-35.60:offset=0.00:dual_mono=true:linear=true:print_format=json:"
            "stats_file=/rec/.loudnorm-2.tmp.json,aresample=44100,adeclick=t=1.7:w=55:o=50:m=s,"
            "aresample=176400,"
            "alimiter=limit=0.803526:attack=1:release=50:level_in=1:level_out=1:level=0:latency=1:asc=1:"
            "asc_level=0.8,aresample=44100,aformat=sample_fmts=s16,"
            "astats=metadata=1:measure_perchannel=Dynamic_range+RMS_level+Peak_level+RMS_trough+RMS_peak+DC_offset+"
            "Flat_factor+Crest_factor+Zero_crossings_rate+Zero_crossings+Max_difference+Min_difference+"
            "Mean_difference+RMS_difference+Entropy+Min_level+Max_level+Noise_floor+Noise_floor_count+Bit_depth:"
            "measure_overall=Number_of_samples,"
            "aspectralstats=win_size=2048:win_func=hann:measure=all,ebur128=metadata=1:peak=sample+true:dualmono=true,"
            "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s16,asetnsamples=n=4096:p=0");

  // With a limiter and without a rate, a de-clicker or a statistics file.
  EffectiveFilterConfig plain = config;
  plain.Adeclick.Enabled = false;
  // The planned limiter leads the chain, ahead of loudnorm. Its ceiling is given in dB but written
  // as an amplitude: 10^(-24/20) = 0.063096.
  limiterPlan plan;
  plan.enabled = true;
  plan.clamped = true;
  plan.preGain = 6;
  plan.ceiling = -24;
  // A rate of 0 and an empty path leave out their parts of the chain altogether; they are not
  // written as zero or empty options.
  const std::string chain = buildLoudnormFilterSpec(plain, m, plan, 0, "");
  EXPECT_TRUE(startsWith(chain, "volume=6.0dB,alimiter=limit=0.063096:attack=5:")) << chain;
  // Without a rate the brick-wall limiter runs at loudnorm's own.
  EXPECT_NE(chain.find("print_format=json,alimiter=limit=0.803526"), std::string::npos) << chain;
}

// Covers the peak limit handed to loudnorm itself, which follows the projected peak and not the
// configured ceiling. The cases agree with projected peak plus 0.3 dB, held between -9 and 0, the
// range loudnorm accepts for TP.
TEST(LoudnormChainTest, InternalTruePeakTarget) {
  struct Case {
    double inputTP;  // projected peak = gain 10 + inputTP
    double tp;
  };
  // With a gain of -16 - (-26) = 10 dB the projected peaks are -12, -0.5, +0.5 and -10.2. The
  // second gives -0.5 + 0.3 = -0.2, the third is held at 0, and the first and last would fall
  // under -9 and are held there.
  const Case cases[] = {{-22, -9}, {-10.5, -0.2}, {-9.5, 0}, {-20.2, -9.9 + 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputTP);
    EXPECT_NEAR(loudnormInternalTP(-16, LoudnormMeasurement{-26, c.inputTP, 5, -36}), c.tp, 1e-9);
  }
  // The same rule seen from outside, in the finished chain text, where the value is written with
  // two decimals.
  const EffectiveFilterConfig config(DefaultFilterConfig());
  // A projected peak of -12 dBTP and one of +0.5 dBTP.
  EXPECT_NE(buildLoudnormFilterSpec(config, {-26, -22, 5, -36}, {}, 0, "").find(":TP=-9.00:"), std::string::npos);
  EXPECT_NE(buildLoudnormFilterSpec(config, {-26, -9.5, 5, -36}, {}, 0, "").find(":TP=0.00:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Whole normalisation

struct Loudness {
  // Both fields start at 0, which is also what measureLoudness returns when it cannot open or set
  // up a file. 0 LUFS is far from the levels used here, so such a result also fails the
  // comparisons that follow.
  double integrated = 0;  // LUFS, dual mono
  double truePeak = 0;    // dBTP
};

// An independent reading of a file's loudness.
Loudness measureLoudness(const fs::path& path) {
  auto opened = audio::OpenAudioFile(path.string());
  EXPECT_TRUE(opened) << opened.error().Message();
  // ASSERT macros work only in functions returning void, so this helper records the failure with
  // EXPECT and then leaves by itself before the missing value is used.
  if (!opened) {
    return {};
  }
  auto& [reader, meta] = *opened;
  // peak=true asks for the true peak, and dualmono=true counts a mono file as played on two
  // speakers, in line with loudnorm's dual_mono=true.
  const std::expected<FilterGraphSetup, Error> g =
      setupFilterGraph(reader->DecoderContext(), "ebur128=metadata=1:peak=true:dualmono=true");
  EXPECT_TRUE(g) << testutil::ErrorOf(g).Message();
  if (!g) {
    return {};
  }
  Loudness l;
  const ffmpeg::CStr& keyI = ffmpeg::GlobalCStr("lavfi.r128.I");
  const ffmpeg::CStr& keyTP = ffmpeg::GlobalCStr("lavfi.r128.true_peak");
  const Error run = runFilterGraph(std::stop_token(), *reader, g->source, g->sink,
                                   {.onFiltered = [&](ffmpeg::AVFrame, ffmpeg::AVFrame filtered) {
                                     // ebur128 attaches running values that cover the file from
                                     // its start. Each frame overwrites the one before, so the
                                     // last frame with metadata decides the result. Keeping a
                                     // maximum or an average here would be wrong for the
                                     // integrated loudness.
                                     if (auto v = getFloatMetadata(filtered.Metadata(), keyI)) {
                                       l.integrated = *v;
                                     }
                                     if (auto v = getFloatMetadata(filtered.Metadata(), keyTP)) {
                                       // The true peak arrives as a linear ratio, unlike the
                                       // loudness, which is already in LUFS.
                                       l.truePeak = linearRatioToDB(*v);
                                     }
                                     // An empty Error means success and lets the run go on to the
                                     // next frame.
                                     return Error();
                                   }});
  EXPECT_FALSE(run) << run.Message();
  return l;
}

// A speech-like signal: a voiced harmonic tone with syllable-rate modulation
// and pauses, at about -30 LUFS, with short clicks of the given amplitude
// every 1.7 s.
std::string speechGraph(double burst) {
  // The gt(...) factor is 0 or 1 and cuts the pauses. The doubled backslash leaves one in the
  // text, which keeps the filter graph parser from taking the comma as the end of the filter.
  std::string expr =
      "0.047*(0.55+0.45*sin(2*PI*3.1*t))*(sin(2*PI*140*t)+0.6*sin(2*PI*280*t+1)+0.4*sin(2*PI*420*t+2)+"
      "0.25*sin(2*PI*1100*t)+0.1*sin(2*PI*3300*t))*gt(sin(2*PI*0.35*t)+0.3*sin(2*PI*1.3*t)\\,-0.4)";
  if (burst > 0) {
    // mod restarts the decay every 1.7 s, and exp(-400*t) falls to about a third in 2.5 ms, so
    // each click is a short burst at 2 kHz. Its first crest comes after 0.125 ms at about 0.95 of
    // the given amplitude. The speech is scaled by 0.8 to leave room for it.
    expr = fmt::format("0.8*{}+{}*exp(-400*mod(t\\,1.7))*sin(2*PI*2000*t)", expr, burst);
  }
  return "aevalsrc=" + expr + ":s=44100:d=12";
}

// How pass 2 writes its output: mono, 16-bit, 44.1 kHz FLAC.
const std::vector<std::string> kPass2Format = {"-ac", "1", "-ar", "44100", "-sample_fmt", "s16", "-c:a", "flac"};

// The sources are generated once for the suite because that is slow, and each test works on copies
// because normalisation replaces its file. gtest builds a new fixture object per test, so the
// directory, log and reports start empty there, but not between the cases of a loop inside one
// test.
class NormaliseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log level belongs to the whole process, so it holds for the tests that follow as well.
    ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
    sources_ = std::make_unique<TempDir>();
    // The three speech files differ only in their clicks. Without any, no limiter is planned; at
    // 0.25 one is needed and loudnorm stays linear; at 0.5 the limiting is so heavy that loudnorm
    // turns dynamic.
    MakeAudio(sources_->File("speech.flac"), speechGraph(0), kPass2Format);
    MakeAudio(sources_->File("peaky.flac"), speechGraph(0.25), kPass2Format);
    MakeAudio(sources_->File("clicks.flac"), speechGraph(0.5), kPass2Format);
    MakeAudio(sources_->File("silence.flac"), "anullsrc=r=44100:cl=mono,atrim=duration=5", kPass2Format);
    // Loud, but shorter than one 400 ms loudness block.
    MakeAudio(sources_->File("short.flac"), "aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=0.3", kPass2Format);
  }
  // Destroys the shared directory object when the suite ends instead of leaving it to static
  // destruction at program exit.
  static void TearDownTestSuite() { sources_.reset(); }

  // A fresh copy of a source as the pass-2 file, alone in the test's directory.
  std::string pass2File(const std::string& name) {
    const fs::path path = dir_.File(name);
    // copy_file without options fails when the target exists. Tests that loop over cases therefore
    // remove the file at the end of each one.
    fs::copy_file(sources_->File(name), path);
    return path.string();
  }

  // The pass-2 measurements a pass-2 output of this loudness would carry.
  static OutputMeasurements pass2Measurements(const std::string& path) {
    const Loudness l = measureLoudness(path);
    // Only loudness and true peak are filled in; the other pass-2 measurements keep their
    // defaults.
    OutputMeasurements m;
    m.Loudness.OutputI = l.integrated;
    m.Loudness.OutputTP = l.truePeak;
    return m;
  }

  // The decoded file's own length, against which the periodic progress reports are checked. A file
  // that does not open gives 0, which then fails that comparison.
  static double sourceDuration(const std::string& name) {
    const auto opened = audio::OpenAudioFile(sources_->File(name).string());
    return opened ? opened->metadata.Duration : 0;
  }

  // Describes regions that lie within the 12 s sources: noise from 1.5 s to 2.5 s and speech from
  // 4 s to 8 s. Their presence is what makes ApplyNormalisation take region samples of its output.
  static AudioMeasurements pass1Measurements() {
    AudioMeasurements m;
    m.Duration = 12;
    NoiseProfile noise;
    noise.Start = std::chrono::milliseconds(1500);
    noise.Duration = std::chrono::milliseconds(1000);
    m.Regions.Noise = noise;
    SpeechCandidateMetrics speech;
    speech.Region = SpeechRegion{std::chrono::seconds(4), std::chrono::seconds(8), std::chrono::seconds(4)};
    m.Regions.SpeechCandidates.push_back(speech);
    // An index into SpeechCandidates, so it is valid only together with the candidate pushed just
    // above.
    m.Regions.SpeechProfileIndex = 0;
    return m;
  }

  // Temporary files are recognised by a leading dot, so the audio file under test is not counted.
  // front() needs a non-empty name, which directory entries always have.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> extra;
    for (const std::string& name : dir_.Entries()) {
      if (name.front() == '.') {
        extra.push_back(name);
      }
    }
    return extra;
  }

  // The callback holds the fixture's this pointer, so the logger must not be used after the test
  // object is gone. The line is copied because a string_view may not outlive the call.
  debugLogger logger() {
    return debugLogger([this](std::string_view line) { logLines_.emplace_back(line); });
  }

  // Copies each report, so the tests can examine the whole sequence after the run. It has the same
  // lifetime condition as logger().
  ProgressCallback collector() {
    return [this](const ProgressUpdate& u) { updates_.push_back(u); };
  }

  static std::unique_ptr<TempDir> sources_;
  TempDir dir_;
  std::vector<std::string> logLines_;
  std::vector<ProgressUpdate> updates_;
};

// A static member that is not inline needs this one definition outside the class.
std::unique_ptr<TempDir> NormaliseTest::sources_;

// Checks the reports of passes 3 and 4 against the protocol.
void expectProtocol(const std::vector<ProgressUpdate>& updates, double measuredDuration, double fileDuration,
                    const LimiterProgress& limiter) {
  // Two passes with an opening and a closing report each make four at least; stopping here keeps a
  // broken run from producing a long trail of follow-up failures.
  ASSERT_GE(updates.size(), 4u);
  // A cursor shared by both lambdas. Each call consumes reports from where the last one stopped,
  // so the order of the calls further down is the order of the protocol.
  size_t i = 0;
  // Checks the report that opens (0) or closes (1) a pass. It returns null when the reports have
  // run out, so the caller must test the pointer before using it.
  auto expectEdge = [&](PassNumber pass, const char* name, double progress) -> const ProgressUpdate* {
    if (i >= updates.size()) {
      ADD_FAILURE() << "missing report " << name << " " << progress;
      return nullptr;
    }
    const ProgressUpdate& u = updates[i++];
    EXPECT_EQ(u.Pass, pass);
    EXPECT_EQ(u.PassName, name);
    EXPECT_EQ(u.Progress, progress);
    EXPECT_FALSE(u.HasLevel);
    EXPECT_EQ(u.Level, 0);
    // Opening and closing reports carry the duration measured in pass 1, while the periodic ones
    // carry the length of the file being read. The two are passed in separately for this reason.
    EXPECT_EQ(u.Duration, measuredDuration);
    EXPECT_FALSE(u.Measurements);
    EXPECT_FALSE(u.Config);
    // The limiter's settings travel with one report alone, the opening of pass 4, by which time
    // they are decided.
    EXPECT_EQ(static_cast<bool>(u.Limiter), pass == 4 && progress == 0);
    return &u;
  };
  auto expectPeriodic = [&](PassNumber pass, const char* name) {
    double last = 0;
    int count = 0;
    // Progress strictly between 0 and 1 marks a periodic report. The loop stops at the closing
    // report and leaves it for expectEdge.
    while (i < updates.size() && updates[i].Pass == pass && updates[i].Progress > 0 && updates[i].Progress < 1) {
      const ProgressUpdate& u = updates[i++];
      EXPECT_EQ(u.PassName, name);
      // Periodic progress is capped at 0.99 and never runs backwards, so a listener can take the
      // value 1 as the end of the pass.
      EXPECT_LE(u.Progress, 0.99);
      EXPECT_GE(u.Progress, last);
      last = u.Progress;
      EXPECT_TRUE(u.HasLevel);
      EXPECT_EQ(u.Duration, fileDuration);
      EXPECT_FALSE(u.Limiter);
      ++count;
    }
    return count;
  };
  expectEdge(3, "Measuring", 0);
  // 12 s of FLAC decode to about 130 frames: at least one periodic report.
  EXPECT_GE(expectPeriodic(3, "Measuring"), 1);
  expectEdge(3, "Measuring", 1);
  const ProgressUpdate* start = expectEdge(4, "Normalising", 0);
  // Both the pointer and the optional must hold something before the next lines read through them.
  ASSERT_TRUE(start && start->Limiter);
  EXPECT_EQ(start->Limiter->Enabled, limiter.Enabled);
  EXPECT_EQ(start->Limiter->Ceiling, limiter.Ceiling);
  EXPECT_GE(expectPeriodic(4, "Normalising"), 1);
  expectEdge(4, "Normalising", 1);
  // Nothing may follow the closing report of pass 4.
  EXPECT_EQ(i, updates.size());
}

TEST_F(NormaliseTest, ReachesTheTargetUnderTheCeiling) {
  struct Case {
    const char* file;
    bool limiter;
  };
  for (const Case& c : {Case{"speech.flac", false}, Case{"peaky.flac", true}}) {
    SCOPED_TRACE(c.file);
    // The fixture lives through both cases, so the first case's reports have to go before the
    // second is compared with the protocol.
    updates_.clear();
    const std::string path = pass2File(c.file);
    const OutputMeasurements pass2 = pass2Measurements(path);
    const AudioMeasurements pass1 = pass1Measurements();
    const EffectiveFilterConfig config(DefaultFilterConfig());

    const std::expected<NormalisationResult, Error> out =
        ApplyNormalisation(std::stop_token(), path, &config, &pass2, &pass1, collector(), logger());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out);
    const NormalisationResult& r = *out;

    // The limiter takes some loudness away before loudnorm measures.
    EXPECT_NEAR(r.InputLUFS, pass2.Loudness.OutputI, c.limiter ? 1.0 : 0.2);
    EXPECT_NEAR(r.OutputLUFS, -16, 0.5);
    EXPECT_LE(r.OutputTP, -1);
    EXPECT_TRUE(r.WithinTarget);
    EXPECT_FALSE(r.Skipped);
    // Exact equality is meant: the gain is this same difference. An input of -30 LUFS, for
    // instance, gives 14 dB.
    EXPECT_EQ(r.GainApplied, -16 - r.InputLUFS);
    EXPECT_EQ(r.RequestedTargetI, -16);
    // Requested and effective target agree, and linear mode was not forced: the target was not
    // moved to keep loudnorm linear.
    EXPECT_EQ(r.EffectiveTargetI, -16);
    EXPECT_FALSE(r.LinearModeForced);
    EXPECT_FALSE(r.ActualNormDynamic);
    EXPECT_EQ(r.LimiterEnabled, c.limiter);
    EXPECT_EQ(r.Pass3FilterPrefix.empty(), !c.limiter);
    // This is the peak of the file before limiting, so it equals the pass-2 value even when a
    // limiter was planned.
    EXPECT_EQ(r.LimiterFilteredTP, pass2.Loudness.OutputTP);
    ASSERT_TRUE(r.LoudnormStats);
    EXPECT_EQ(r.LoudnormStats->NormalizationType, "linear");
    ASSERT_TRUE(r.LoudnormParsed);
    EXPECT_TRUE(r.LoudnormParsed->TargetDeviation.OK);
    ASSERT_TRUE(r.FinalMeasurements);
    // The reported output loudness comes from the final measurements of pass 4, not from
    // loudnorm's own statistics.
    EXPECT_EQ(r.FinalMeasurements->Loudness.OutputI, r.OutputLUFS);
    // Both samples exist because pass 1 supplied a noise region and a chosen speech region; the
    // dynamic test below passes neither.
    EXPECT_TRUE(r.FinalMeasurements->RoomToneSample);
    EXPECT_TRUE(r.FinalMeasurements->SpeechSample);
    EXPECT_GT(r.RegionMeasurementTime.count(), 0);

    // The pass-2 path now holds the normalised audio, in the output format.
    const Loudness published = measureLoudness(path);
    EXPECT_NEAR(published.integrated, -16, 0.5);
    EXPECT_LE(published.truePeak, -1);
    auto opened = audio::OpenAudioFile(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& [reader, meta] = *opened;
    EXPECT_EQ(meta.SampleRate, 44100);
    EXPECT_EQ(meta.Channels, 1);
    EXPECT_EQ(reader->DecoderContext().SampleFmt(), ffmpeg::AVSampleFormat::AV_SAMPLE_FMT_S16);
    EXPECT_NEAR(meta.Duration, 12, 0.1);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    expectProtocol(updates_, pass1.Duration, sourceDuration(c.file),
                   LimiterProgress{r.LimiterEnabled, r.LimiterCeiling});
    // The next case copies its source into the same directory, and leaving no earlier file behind
    // keeps that directory to one input.
    fs::remove(path);
  }
}

// The meter of pass 3 shows the level of the frames it decodes (a steady
// tone at -20 dBFS peak: -23.0 dB RMS), with or without the planned limiter
// (whose stage of its own cuts the pass), however many workers it gets.
TEST_F(NormaliseTest, TheMeasuringPassReportsTheLevelOfItsDecodedFrames) {
  // A sine's RMS lies 3.01 dB under its peak. An amplitude of 0.1 is -20 dBFS, hence the expected
  // -23.0 dB.
  const std::string path = dir_.File("tone.flac").string();
  ASSERT_TRUE(MakeAudio(path, "aevalsrc=0.1*sin(2*PI*997*t):s=44100:d=25", kPass2Format));
  const EffectiveFilterConfig config(DefaultFilterConfig());
  const struct {
    int workers;
    std::string prefix;
  } cases[] = {{1, ""}, {4, ""}, {1, buildPreLimiterPrefix(true, 0, -3)}, {4, buildPreLimiterPrefix(true, 0, -3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, prefix {}", c.workers, c.prefix));
    passPipelineSettings settings;
    // The override stays in force until the end of the loop body, so the measurement has to run
    // inside this scope.
    settings.workers = c.workers;
    const passPipelineSettingsOverride use(settings);
    std::vector<ProgressUpdate> reports;
    // Called directly, without ApplyNormalisation around it. The reports seen here are the
    // periodic ones alone, which is why each is expected to carry a level.
    const auto measured = measureWithLoudnorm(
        std::stop_token(), path, config, c.prefix, [&](const ProgressUpdate& u) { reports.push_back(u); }, logger());
    ASSERT_TRUE(measured) << measured.error().Message();
    ASSERT_GE(reports.size(), 2u);  // 25 s of 4096-sample frames
    for (const ProgressUpdate& u : reports) {
      EXPECT_EQ(u.Pass, 3);
      EXPECT_TRUE(u.HasLevel);
      EXPECT_NEAR(u.Level, -23.0, 0.1);
    }
  }
}

TEST_F(NormaliseTest, DynamicFallBackStillReachesTheTarget) {
  struct Case {
    const char* name;
    const char* file;
    bool linear;
  };
  // Limiting clicks 9 dB down costs the speech about 2 dB of loudness, so the
  // gain loudnorm needs lifts the limited peaks over 0 dBTP: loudnorm cannot
  // stay linear at the target.
  const Case cases[] = {{"linear mode off", "speech.flac", false}, {"heavy limiting", "clicks.flac", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The warnings are counted per case, so the lines of the earlier run must not remain.
    logLines_.clear();
    const std::string path = pass2File(c.file);
    const OutputMeasurements pass2 = pass2Measurements(path);
    EffectiveFilterConfig config(DefaultFilterConfig());
    config.Loudnorm.Linear = c.linear;

    // Pass-1 measurements and the progress callback are both optional here: a null pointer and an
    // empty callback are accepted.
    const std::expected<NormalisationResult, Error> out =
        ApplyNormalisation(std::stop_token(), path, &config, &pass2, nullptr, ProgressCallback(), logger());
    ASSERT_TRUE(out) << out.error().Message();
    const NormalisationResult& r = *out;
    EXPECT_TRUE(r.ActualNormDynamic);
    // The target stays at -16 although linear mode was lost. Falling back to dynamic mode is
    // preferred to lowering the target.
    EXPECT_EQ(r.EffectiveTargetI, -16);
    EXPECT_FALSE(r.LinearModeForced);
    // One warning (beside the lines on how the passes were cut into stages).
    std::vector<std::string> warnings;
    // Lines on the pipeline's stages depend on how a pass is divided and are no warnings, so they
    // are left out before counting.
    std::copy_if(logLines_.begin(), logLines_.end(), std::back_inserter(warnings),
                 [](const std::string& line) { return !startsWith(line, "pipeline: "); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(startsWith(warnings[0], "WARNING: loudnorm fell back to DYNAMIC mode on " + path)) << warnings[0];
    // loudnorm's offset would add the whole gain once more in this mode.
    EXPECT_NEAR(r.OutputLUFS, -16, 0.5);
    EXPECT_LE(r.OutputTP, -1);
    const Loudness published = measureLoudness(path);
    EXPECT_NEAR(published.integrated, -16, 0.5);
    EXPECT_EQ(r.RegionMeasurementTime.count(), 0);  // no pass-1 regions
    ASSERT_TRUE(r.FinalMeasurements);
    // Without pass-1 regions there is no place to sample, so the final measurements lack the room
    // tone while the loudness is still present.
    EXPECT_FALSE(r.FinalMeasurements->RoomToneSample);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    fs::remove(path);
  }
}

// Disabling is looked at before the measurements are required: null measurements cause no error
// here, though MissingInputs shows that they do when loudnorm is enabled. The file keeps its bytes
// and no progress is reported. OutputLUFS of 0 is then merely the default and must be read
// together with Skipped.
TEST_F(NormaliseTest, SkippedWhenDisabled) {
  const std::string path = pass2File("speech.flac");
  const std::string before = testutil::ReadFile(path);
  EffectiveFilterConfig config(DefaultFilterConfig());
  config.Loudnorm.Enabled = false;
  const std::expected<NormalisationResult, Error> out =
      ApplyNormalisation(std::stop_token(), path, &config, nullptr, nullptr, collector(), logger());
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Skipped);
  EXPECT_EQ(out->OutputLUFS, 0);
  EXPECT_FALSE(out->LoudnormStats);
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"speech.flac"});
}

TEST_F(NormaliseTest, MissingInputs) {
  const std::string path = pass2File("speech.flac");
  const EffectiveFilterConfig config(DefaultFilterConfig());
  // Both the configuration and the measurements are null here, and the message names the
  // configuration, so that check comes first.
  const std::expected<NormalisationResult, Error> noConfig =
      ApplyNormalisation(std::stop_token(), path, nullptr, nullptr, nullptr, collector(), logger());
  EXPECT_EQ(testutil::ErrorOf(noConfig).Message(), "normalisation config is nil");
  const std::expected<NormalisationResult, Error> noMeasurements =
      ApplyNormalisation(std::stop_token(), path, &config, nullptr, nullptr, collector(), logger());
  EXPECT_EQ(testutil::ErrorOf(noMeasurements).Message(), "normalisation output measurements are nil");
  EXPECT_FALSE(noMeasurements.has_value());
  // The refusals come before the opening report of pass 3 and before a temporary file is created.
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"speech.flac"});
}

// The refusal rests on what pass 3 measures, so that pass has to run first. It then ends without
// its closing report, and the file is left as it was.
TEST_F(NormaliseTest, SilentInputIsRefused) {
  const std::string path = pass2File("silence.flac");
  const std::string before = testutil::ReadFile(path);
  const EffectiveFilterConfig config(DefaultFilterConfig());
  const OutputMeasurements pass2 = pass2Measurements(path);
  const std::expected<NormalisationResult, Error> out =
      ApplyNormalisation(std::stop_token(), path, &config, &pass2, nullptr, collector(), logger());
  EXPECT_EQ(testutil::ErrorOf(out).Message(), "cannot normalise silent audio (measured -Inf LUFS)");
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ASSERT_FALSE(updates_.empty());
  EXPECT_EQ(updates_.back().Pass, 3);  // the sequence stops in pass 3
  EXPECT_LT(updates_.back().Progress, 1);
}

// One rule for pass 3's measurement and for pass 1's: the analysis of a file
// reaches the refusal that processing it would end in, with its reason.
TEST(NormalisationRefusalTest, PassOneMeasurementsMeetTheSameRule) {
  const double inf = std::numeric_limits<double>::infinity();
  // Pass 1's meter cannot read below its gate, so its -70 is taken as silence and reported as
  // minus infinity. The length is blamed only when the loudness is at that floor: 0.2 s at -70 is
  // too short, whereas a loud input is accepted.
  const struct {
    const char* name;
    double integrated;  // as pass 1 measured it
    double duration;
    std::string want;  // empty: no refusal
  } cases[] = {
      {"speech", -18.8, 12, ""},
      {"quiet speech", -62, 12, ""},
      {"digital silence, as pass 1's meter reads it", -70, 10, "cannot normalise silent audio (measured -Inf LUFS)"},
      {"digital silence, minus infinity", -inf, 10, "cannot normalise silent audio (measured -Inf LUFS)"},
      {"shorter than one measurement", -70, 0.2,
       "audio too short for a loudness measurement (0.20 s; at least 0.4 s needed)"},
      {"short but loud enough", -20, 0.45, ""},
  };
  for (const auto& c : cases) {
    AudioMeasurements m;
    m.Loudness.InputI = c.integrated;
    m.Duration = c.duration;
    const Error err = InputNormalisationRefusal(&m);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  // Without measurements there is no ground for a refusal, so null gives an empty Error.
  EXPECT_FALSE(InputNormalisationRefusal(nullptr));
  // The general rule takes loudnorm's own reading, where minus infinity is silence but exactly -70
  // is a value like another. The difference lies in InputNormalisationRefusal, which treats pass
  // 1's -70 as silence.
  EXPECT_EQ(NormalisationRefusal(-inf, 10).Message(), "cannot normalise silent audio (measured -Inf LUFS)");
  EXPECT_FALSE(NormalisationRefusal(-70, 10)) << "loudnorm's exactly -70 goes on, as before";
}

// The later passes process the mono downmix: an input that measures well
// above silence in its own channels but is silent in the downmix has lost
// its audio to channels that cancel, and that is the reason given. A
// downmix that is only quieter, as one channel of several reads there, is
// no cancellation, nor is one near the silence line.
TEST(NormalisationRefusalTest, AnInputSilentOnlyInItsDownmixHasChannelsThatCancel) {
  // The loudness is written with one decimal, so the -25.21 of the cases appears as -25.2.
  const std::string cancel =
      "cannot process audio that is silent in mono (the input measures -25.2 LUFS): the channels cancel each other "
      "out in the mono downmix";
  const std::string silent = "cannot normalise silent audio (measured -Inf LUFS)";
  // Two conditions must hold together: the downmix is at or below -70 and the input clearly above
  // it. A downmix at -64 fails the first, an input at -64 the second. A silent or too short input
  // keeps its own reason, since its channels did not lose anything.
  const struct {
    const char* name;
    double input, downmix;  // integrated loudness as pass 1 measured it
    double duration;
    std::string lost;     // DownmixCancellation; empty: none
    std::string refusal;  // InputNormalisationRefusal; empty: none
  } cases[] = {
      {"one channel inverted", -25.21, -70, 49, cancel, cancel},
      {"the downmix below the meter's gate", -25.21, -72.5, 49, cancel, cancel},
      {"silent stereo", -70, -70, 10, "", silent},
      {"too short in both", -70, -70, 0.2, "",
       "audio too short for a loudness measurement (0.20 s; at least 0.4 s needed)"},
      {"one channel of two", -21.6, -24.7, 10, "", ""},
      {"a surround channel alone", -20.2, -27.7, 10, "", ""},
      {"a deep but partial cancellation", -25.2, -64, 10, "", ""},
      {"a quiet input near the silence line", -64, -70, 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMeasurements m;
    m.Loudness.InputI = c.input;
    m.DownmixLoudness.InputI = c.downmix;
    m.Duration = c.duration;
    // Both functions see the same measurements. Where cancellation is found, the refusal must
    // repeat its message and not speak of silent audio.
    const Error lost = DownmixCancellation(&m);
    EXPECT_EQ(lost ? lost.Message() : "", c.lost);
    const Error refused = InputNormalisationRefusal(&m);
    EXPECT_EQ(refused ? refused.Message() : "", c.refusal);
  }
  EXPECT_FALSE(DownmixCancellation(nullptr));
}

TEST_F(NormaliseTest, AFileTooShortToMeasureIsNotCalledSilent) {
  const struct {
    const char* name;
    double pass1Duration;  // 0: no pass-1 measurements
    const char* message;
  } cases[] = {
      {"the measured file's length", 0, "audio too short for a loudness measurement (0.30 s; at least 0.4 s needed)"},
      // The input's own length, when known: pass 2 pads its file to whole frames.
      {"the input's length", 0.28, "audio too short for a loudness measurement (0.28 s; at least 0.4 s needed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove does nothing when the file is missing, so this works in the first case too and keeps
    // copy_file from meeting an existing target.
    fs::remove(dir_.File("short.flac"));
    const std::string path = pass2File("short.flac");
    const std::string before = testutil::ReadFile(path);
    const EffectiveFilterConfig config(DefaultFilterConfig());
    const OutputMeasurements pass2 = pass2Measurements(path);
    AudioMeasurements pass1;
    pass1.Duration = c.pass1Duration;
    // Pass-1 measurements are handed over only when they have a length. With none, the 0.30 s of
    // the file itself is reported; with 0.28 s, that length takes precedence.
    const std::expected<NormalisationResult, Error> out = ApplyNormalisation(
        std::stop_token(), path, &config, &pass2, c.pass1Duration > 0 ? &pass1 : nullptr, collector(), logger());
    EXPECT_EQ(testutil::ErrorOf(out).Message(), c.message);
    EXPECT_EQ(testutil::ReadFile(path), before);
    fs::remove(path);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The statistics path that a chain text hands to loudnorm (test paths need
// no escaping).
std::string statsPathOf(std::string_view chain) {
  // Gives an empty string when the chain has no such option. The 11 used below is the length of
  // "stats_file=".
  const size_t at = chain.find("stats_file=");
  if (at == std::string_view::npos) {
    return "";
  }
  const std::string_view rest = chain.substr(at + 11);
  // The path runs to the comma that ends the loudnorm filter. If there is none, find returns npos
  // and substr takes the rest of the text.
  return std::string(rest.substr(0, rest.find(',')));
}

// A set-up for pass 3 that writes the given statistics itself and builds a
// graph without loudnorm; pass 4 gets the real set-up, or fails when asked.
graphSetupFunc fakeStatsSetup(std::string stats, bool failPass4) {
  // The counter belongs to the lambda itself, which is why it is mutable. Each call of
  // fakeStatsSetup starts a new count, and copies made afterwards count separately.
  return [stats = std::move(stats), failPass4, calls = 0](
             ffmpeg::AVCodecContext dec, std::string_view chain) mutable -> std::expected<FilterGraphSetup, Error> {
    // Pass 3 sets up its graph before pass 4, so the first call is taken as pass 3's. The "anull"
    // graph passes audio through and writes no statistics, so nothing overwrites the prepared
    // text.
    if (++calls == 1) {
      testutil::WriteFile(statsPathOf(chain), stats);
      return setupFilterGraph(dec, "anull");
    }
    if (failPass4) {
      return std::unexpected(Error::New("pass 4 set-up refused"));
    }
    return setupFilterGraph(dec, chain);
  };
}

TEST_F(NormaliseTest, MeasuredValuesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string stats;
    std::string message;
  };
  // Shows where each bad value is caught. Text that is no number fails in the measuring pass and
  // is quoted untrimmed. NaN and infinity parse, but are refused afterwards as unusable. Silence
  // means below -70, so -70 itself goes on, which the refused pass-4 set-up proves by being
  // reached.
  const Case cases[] = {
      {"below -70", R"({"input_i":"-72.34","input_tp":"-30","input_lra":"1","input_thresh":"-82"})",
       "cannot normalise silent audio (measured -72.3 LUFS)"},
      {"exactly -70 goes on to pass 4", R"({"input_i":"-70","input_tp":"-30","input_lra":"1","input_thresh":"-80"})",
       "loudnorm application failed: failed to create filter graph: pass 4 set-up refused"},
      {"missing true peak", R"({"input_i":"-30","input_lra":"1","input_thresh":"-40"})",
       "loudnorm measurement pass failed: invalid loudnorm input_tp value \"\": parsing \"\": invalid syntax"},
      {"text that is no number", R"({"input_i":"-30","input_tp":"-9","input_lra":" x ","input_thresh":"-40"})",
       "loudnorm measurement pass failed: invalid loudnorm input_lra value \" x \": parsing \"x\": invalid syntax"},
      {"not a number", R"({"input_i":"nan","input_tp":"-9","input_lra":"1","input_thresh":"-40"})",
       "loudnorm measured an unusable value (I NaN LUFS, TP -9.0 dBTP, LRA 1.0 LU, threshold -40.0 LUFS)"},
      {"infinite threshold", R"({"input_i":"-30","input_tp":"-9","input_lra":"1","input_thresh":"-inf"})",
       "loudnorm measured an unusable value (I -30.0 LUFS, TP -9.0 dBTP, LRA 1.0 LU, threshold -Inf LUFS)"},
      {"nothing written", "", "loudnorm measurement pass failed: failed to read loudnorm stats file: no JSON found"},
  };
  const EffectiveFilterConfig config(DefaultFilterConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pass2File("speech.flac");
    const std::string before = testutil::ReadFile(path);
    // Fixed values are enough, because the statistics come from the case and not from the audio.
    OutputMeasurements pass2;
    pass2.Loudness.OutputI = -30;
    pass2.Loudness.OutputTP = -20;
    const std::expected<NormalisationResult, Error> out =
        ApplyNormalisation(std::stop_token(), path, &config, &pass2, nullptr, ProgressCallback(), logger(),
                           {.setup = fakeStatsSetup(c.stats, true)});
    EXPECT_TRUE(startsWith(testutil::ErrorOf(out).Message(), c.message)) << testutil::ErrorOf(out).Message();
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(testutil::ReadFile(path), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    fs::remove(path);
  }
}

// A writer that fails at one step and otherwise passes everything on.
class failingWriter final : public flacFrameWriter {
 public:
  enum class Step { None, Write, Flush, Close };
  failingWriter(std::unique_ptr<flacFrameWriter> inner, Step failAt) : inner_(std::move(inner)), failAt_(failAt) {}

  // Fails before the inner writer sees the frame, as a full disk would in the middle of the
  // output.
  Error WriteFrame(ffmpeg::AVFrame frame) override {
    if (failAt_ == Step::Write) {
      return Error::New("disk full");
    }
    return inner_->WriteFrame(frame);
  }
  Error Flush() override {
    // The inner writer is flushed in any case, and its result is replaced afterwards. Close does
    // the same, so the real file handle is released even when a refusal is reported.
    Error err = inner_->Flush();
    return failAt_ == Step::Flush ? Error::New("flush refused") : err;
  }
  Error Close() override {
    ++closes;
    Error err = inner_->Close();
    return failAt_ == Step::Close ? Error::New("close refused") : err;
  }

  // Static because the writer is owned by the code under test and already destroyed when the test
  // looks at the count. It must be set to 0 before each case.
  static inline int closes = 0;

 private:
  std::unique_ptr<flacFrameWriter> inner_;
  Step failAt_;
};

// Wraps the real FLAC writer, so a temporary file does exist on disk when the chosen step fails;
// otherwise the check for leftovers would prove little. An error in creating the real writer is
// passed on as it is.
loudnormWriterFactory writerFailingAt(failingWriter::Step step) {
  return [step](const std::string& path,
                ffmpeg::AVFilterContext sink) -> std::expected<std::unique_ptr<flacFrameWriter>, Error> {
    std::expected<std::unique_ptr<flacFrameWriter>, Error> r = createFlacFrameWriter(path, sink);
    if (!r) {
      return r;
    }
    return std::make_unique<failingWriter>(std::move(*r), step);
  };
}

// Breaks one step per case and expects the same outcome each time: an error naming the step, the
// pass-2 file byte for byte as before, and no temporary file.
TEST_F(NormaliseTest, FailuresLeaveNoTemporaryFile) {
  using Step = failingWriter::Step;
  enum class Cancel { Never, DuringPass3, BeforePass4 };
  // An empty function in a case means that the step keeps its normal behaviour.
  struct Case {
    const char* name;
    oneGraphRunner runner;
    graphSetupFunc setup;
    loudnormWriterFactory writer;
    RenameFunc rename;
    Cancel cancel;
    std::string message;
  };
  // Lives outside the lambda and is captured by reference, so that the loop can reset it and
  // copies of the function share one count.
  int setupCalls = 0;
  const graphSetupFunc setupFailingInPass4 =
      [&setupCalls](ffmpeg::AVCodecContext dec, std::string_view chain) -> std::expected<FilterGraphSetup, Error> {
    // The second set-up is pass 4's; the first must succeed for the run to get that far.
    if (++setupCalls == 2) {
      return std::unexpected(Error::New("no graph"));
    }
    return setupFilterGraph(dec, chain);
  };
  const oneGraphRunner runnerWithPushError = [](const std::stop_token& token, audio::Reader& reader,
                                                ffmpeg::AVFilterContext src, ffmpeg::AVFilterContext sink,
                                                const pumpHandlers& handlers) {
    // Hands in a frame error before any audio. If the handler accepts it, the whole graph still
    // runs, so the failure then has to come from remembering the error when the output is
    // complete. Without that, a file with gaps would be published.
    if (Error err = handlers.push(Error::New("frame refused"))) {
      return err;
    }
    return runFilterGraph(token, reader, src, sink, handlers);
  };
  const Case cases[] = {
      {"pass 3 graph", nullptr,
       [](ffmpeg::AVCodecContext dec, std::string_view) { return setupFilterGraph(dec, "nosuchfilter"); }, nullptr,
       nullptr, Cancel::Never,
       "loudnorm measurement pass failed: failed to create filter graph: failed to parse filter graph: "},
      {"pass 4 graph", nullptr, setupFailingInPass4, nullptr, nullptr, Cancel::Never,
       "loudnorm application failed: failed to create filter graph: no graph"},
      {"writer", nullptr, nullptr,
       [](const std::string&, ffmpeg::AVFilterContext) -> std::expected<std::unique_ptr<flacFrameWriter>, Error> {
         return std::unexpected(Error::New("no writer today"));
       },
       nullptr, Cancel::Never, "loudnorm application failed: failed to create encoder: no writer today"},
      {"write", nullptr, nullptr, writerFailingAt(Step::Write), nullptr, Cancel::Never,
       "loudnorm application failed: encoding failed: disk full"},
      {"flush", nullptr, nullptr, writerFailingAt(Step::Flush), nullptr, Cancel::Never,
       "loudnorm application failed: failed to flush encoder: flush refused"},
      {"close", nullptr, nullptr, writerFailingAt(Step::Close), nullptr, Cancel::Never,
       "loudnorm application failed: failed to close encoder: close refused"},
      {"rename", nullptr, nullptr, nullptr,
       [](const std::string&, const std::string&) { return Error::New("rename refused"); }, Cancel::Never,
       "loudnorm application failed: failed to rename output: rename refused"},
      {"frame error", runnerWithPushError, nullptr, nullptr, nullptr, Cancel::Never,
       "loudnorm application failed: normalised audio incomplete after a frame error: frame refused"},
      {"cancelled in pass 3", nullptr, nullptr, nullptr, nullptr, Cancel::DuringPass3,
       "loudnorm measurement pass failed: loudnorm measurement loop failed: cancelled"},
      {"cancelled before pass 4", nullptr, nullptr, nullptr, nullptr, Cancel::BeforePass4,
       "loudnorm application failed: cancelled"},
  };
  const EffectiveFilterConfig config(DefaultFilterConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pass2File("peaky.flac");
    const std::string before = testutil::ReadFile(path);
    const OutputMeasurements pass2 = pass2Measurements(path);
    updates_.clear();
    setupCalls = 0;
    failingWriter::closes = 0;
    // A stop request cannot be withdrawn, so each case needs a new source.
    std::stop_source stop;
    const ProgressCallback progress = [&](const ProgressUpdate& u) {
      updates_.push_back(u);
      const bool periodic = u.Progress > 0 && u.Progress < 1;
      // The stop comes from inside the progress callback, which makes its moment exact: at a
      // periodic report of pass 3, or at its closing report, when measuring is done but applying
      // has not begun.
      if ((c.cancel == Cancel::DuringPass3 && u.Pass == 3 && periodic) ||
          (c.cancel == Cancel::BeforePass4 && u.Pass == 3 && u.Progress == 1)) {
        stop.request_stop();
      }
    };
    normalisationDeps deps{.runner = c.runner, .setup = c.setup};
    // The writer and rename are replaced only when the case has one; assigning an empty function
    // would wipe out the default already in deps.
    if (c.writer) {
      deps.newWriter = c.writer;
    }
    if (c.rename) {
      deps.rename = c.rename;
    }
    const std::expected<NormalisationResult, Error> out =
        ApplyNormalisation(stop.get_token(), path, &config, &pass2, nullptr, progress, logger(), deps);
    EXPECT_TRUE(startsWith(testutil::ErrorOf(out).Message(), c.message)) << testutil::ErrorOf(out).Message();
    // Cancellation must remain recognisable although the message has been wrapped with the name of
    // the pass. Other failures must not look like it.
    EXPECT_EQ(IsCancelled(testutil::ErrorOf(out)), c.cancel != Cancel::Never);
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(testutil::ReadFile(path), before);  // the pass-2 file keeps the filtered audio
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // In the "writer" case the factory itself fails and no wrapper exists, so the count stays 0.
    // The string_view makes this a comparison of text and not of pointers.
    if (c.writer && std::string_view(c.name) != "writer") {
      EXPECT_EQ(failingWriter::closes, 1);  // closed once, on every path
    }
    // Even a failure at the rename, after all audio is written, must come before the closing
    // report. When cancelled at the end of pass 3, the last report must likewise not be that
    // pass's 1, so pass 4's opening report still follows it.
    EXPECT_NE(updates_.back().Progress, 1);  // the sequence stops at the failing pass
    fs::remove(path);
  }
}

TEST_F(NormaliseTest, UnreadablePass4StatisticsAreOnlyAWarning) {
  const std::string path = pass2File("speech.flac");
  const OutputMeasurements pass2 = pass2Measurements(path);
  const EffectiveFilterConfig config(DefaultFilterConfig());
  // Pass 4's loudnorm gets no statistics file, so the one created stays empty.
  const graphSetupFunc setup = [](ffmpeg::AVCodecContext dec, std::string_view chain) {
    std::string text(chain);
    if (text.find(":offset=") != std::string::npos) {  // pass 4's loudnorm alone sets it
      const size_t at = text.find(":stats_file=");
      // Erases from the colon up to the next comma, so the loudnorm filter stays well formed and
      // the filters after it are untouched.
      text.erase(at, text.find(',', at) - at);
    }
    return setupFilterGraph(dec, text);
  };
  const std::expected<NormalisationResult, Error> out =
      ApplyNormalisation(std::stop_token(), path, &config, &pass2, nullptr, collector(), logger(), {.setup = setup});
  ASSERT_TRUE(out) << out.error().Message();
  // Missing statistics cost the details about loudnorm but not the result: the output loudness
  // comes from the meters of pass 4, so it is still reported.
  EXPECT_FALSE(out->LoudnormStats);
  EXPECT_FALSE(out->LoudnormParsed);
  EXPECT_FALSE(out->ActualNormDynamic);
  EXPECT_NEAR(out->OutputLUFS, -16, 0.5);
  // The whole log is counted here, so the warning must be its single line.
  ASSERT_EQ(logLines_.size(), 1u);
  EXPECT_TRUE(startsWith(logLines_[0],
                         "Warning: failed to read Pass 4 loudnorm stats file: no JSON found in loudnorm "
                         "stats file "))
      << logLines_[0];
  EXPECT_EQ(updates_.back().Progress, 1);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The first channel of a decoded file on the full-scale-1 scale.
std::vector<double> decodedSamples(const fs::path& path) {
  std::vector<double> out;
  auto opened = audio::OpenAudioFile(path.string());
  EXPECT_TRUE(opened) << path;
  if (!opened) {
    return out;
  }
  auto& [reader, meta] = *opened;
  for (;;) {
    auto frame = reader->ReadFrame();
    // A read error and the end of the file both end the loop, so a damaged file yields fewer
    // samples. The caller compares the lengths for this reason.
    if (!frame || !*frame) {
      break;
    }
    forEachSample(*frame, [&out](int64_t ch, double v) {
      // The callback is given samples of all channels; keeping channel 0 makes an index in the
      // result a position in time.
      if (ch == 0) {
        out.push_back(v);
      }
    });
  }
  return out;
}

// A recorded voice (alsa-utils' clips, whose glottal pulses the click
// remover takes for clicks) with a second of room noise after each clip,
// and the same with a 4-sample pulse at half of full scale every 0.37 s:
// pass 1 and the tuning leave the remover out of the first and put it into
// the second, where it takes the clicks out.
TEST(ClickRemoverTest, RunsOnlyWhereThePausesHoldClicksAndMendsThem) {
  const fs::path clips = "/usr/share/sounds/alsa";
  if (!fs::exists(clips / "Front_Center.wav")) {
    GTEST_SKIP() << "alsa-utils' voice clips are not installed (scripts/setup installs them)";
  }
  TempDir dir;
  const fs::path clean = dir.Path() / "voice.wav";
  const fs::path clicked = dir.Path() / "voice-clicks.wav";
  std::vector<std::string> args;
  std::string graph;
  const std::vector<std::string> names = {"Front_Center.wav", "Front_Left.wav", "Rear_Right.wav", "Side_Left.wav"};
  for (size_t i = 0; i < names.size(); ++i) {
    args.insert(args.end(), {"-i", (clips / names[i]).string()});
    // Each clip gets 1.2 s of silence after it, which the noise mixed in below turns into the
    // pauses where clicks are looked for.
    graph += fmt::format("[{}]apad=pad_dur=1.2[a{}];", i, i);
  }
  // The fixed seed makes the noise the same on each run. normalize=0 keeps amix from scaling the
  // voice down, and duration=first ends the mix with the voice instead of with the 30 s of noise.
  graph +=
      "[a0][a1][a2][a3]concat=n=4:v=0:a=1,aresample=44100[v];"
      "anoisesrc=c=pink:a=0.002:r=44100:d=30:seed=5[n];[v][n]amix=inputs=2:normalize=0:duration=first";
  args.insert(args.end(), {"-filter_complex", graph, "-c:a", "pcm_s16le", clean.string()});
  ASSERT_EQ(testutil::RunFFmpeg(args), 0);
  constexpr double kEvery = 0.37;
  // 0.00009 s is 3.97 samples at 44100 Hz, so samples 0 to 3 of each period are raised, which
  // makes the pulse four samples long. The period of 0.37 s is 16317 whole samples, so the pulses
  // keep their place on the sample grid.
  ASSERT_EQ(testutil::RunFFmpeg({"-i", clean.string(), "-filter_complex",
                                 "aevalsrc=exprs='0.5*lt(mod(t\\,0.37)\\,0.00009)':s=44100:d=60[c];"
                                 "[0][c]amix=inputs=2:normalize=0:duration=first",
                                 "-c:a", "pcm_s16le", clicked.string()}),
            0);

  const BaseFilterConfig base = DefaultFilterConfig();
  // Runs the real analysis and tuning on a file. A failed analysis gives an empty result, which
  // the check of both Config values below catches before they are used.
  auto tuned = [&](const fs::path& in) {
    const std::expected<AudioMeasurements, Error> m = AnalyseAudio(std::stop_token(), in.string(), base, {});
    EXPECT_TRUE(m) << in;
    return m ? AdaptConfig(&base, *m) : AdaptResult{};
  };
  const AdaptResult forClean = tuned(clean);
  const AdaptResult forClicks = tuned(clicked);
  ASSERT_TRUE(forClean.Config && forClicks.Config);
  // An empty filter text is how the remover is left out of the chain. The reason is printed on
  // failure because it tells what the analysis counted.
  EXPECT_EQ(forClean.Config->buildAdeclickFilter(), "") << forClean.Diagnostics->DeclickerReason;
  EXPECT_FALSE(forClean.Diagnostics->DeclickerEnabled);
  EXPECT_TRUE(forClean.Diagnostics->DeclickerReason.starts_with("clicks in 0 of "))
      << forClean.Diagnostics->DeclickerReason;
  const std::string declick = forClicks.Config->buildAdeclickFilter();
  ASSERT_EQ(declick, "adeclick=t=1.7:w=55:o=50:m=s") << forClicks.Diagnostics->DeclickerReason;
  EXPECT_TRUE(forClicks.Diagnostics->DeclickerEnabled);

  const fs::path mended = dir.Path() / "mended.wav";
  // Applies the remover alone through ffmpeg, so that a difference from the clean voice comes from
  // it and not from other stages.
  ASSERT_EQ(testutil::RunFFmpeg({"-i", clicked.string(), "-af", declick, "-c:a", "pcm_s16le", mended.string()}), 0);
  const std::vector<double> voice = decodedSamples(clean);
  const std::vector<double> withClicks = decodedSamples(clicked);
  const std::vector<double> fromClicks = decodedSamples(mended);
  ASSERT_GT(voice.size(), 44100u * 8);
  // The files are compared sample by sample, so equal lengths are a condition for the indices
  // below to be valid and to mean the same instant.
  ASSERT_EQ(withClicks.size(), voice.size());
  ASSERT_EQ(fromClicks.size(), voice.size());
  double before = 0, after = 0;
  // Starts at the second pulse: for the one at 0, at - 2 would wrap around as an unsigned index.
  // The + 10 keeps the end of the window inside the file.
  for (double t = kEvery; t * 44100 + 10 < static_cast<double>(voice.size()); t += kEvery) {
    const auto at = static_cast<size_t>(t * 44100);
    // Ten samples, from two before the pulse to four past its end, take in rounding of the start
    // and what the repair leaves at the edges. Changes to the speech elsewhere are not measured.
    for (size_t i = at - 2; i < at + 8; ++i) {
      before += (withClicks[i] - voice[i]) * (withClicks[i] - voice[i]);
      after += (fromClicks[i] - voice[i]) * (fromClicks[i] - voice[i]);
    }
  }
  // Confirms that the windows really hold clicks; with no energy there the ratio below would
  // divide by zero.
  ASSERT_GT(before, 0);
  // -20 dB in energy means that less than a hundredth of the click energy may remain.
  EXPECT_LT(10 * std::log10(after / before), -20) << "click energy left";
}

}  // namespace
}  // namespace murmel::processor
