/*
 * Checks how the images of a run are listed, how a stage picks the file and a kind picks the
 * stretch, and what the filter text looks like, then renders real pictures from generated audio.
 * The first tests call functions that only compute, on records built by recordWith. The render
 * tests share one directory of audio, filled once for the suite and only read afterwards, while
 * each writes its images into a temporary directory of its own. Rendered files are decoded again
 * by readPNG and, where the content matters, compared through meanDifference. Failure cases also
 * check the directory listing, because a failed render must leave nothing behind.
 */
#include "processor/spectrogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "ffmpeg/enums.gen.h"
#include "testutil/testutil.h"

namespace murmel::processor {
namespace {

using namespace std::chrono_literals;
using testutil::MakeAudio;

// A record whose regions block has the given elections.
RunRecord recordWith(bool roomTone, bool speech) {
  // The regions block exists even when both flags are false, which is a different case from a
  // default RunRecord with no block. The times come back in the bounds test: room tone at 2 s for
  // 1.5 s becomes {2, 1.5}, speech from 5 s to 8 s becomes {5, 3}.
  RunRecord rec;
  rec.Regions.emplace();
  if (roomTone) {
    NoiseProfile profile;
    profile.Start = 2s;
    profile.Duration = 1500ms;
    rec.Regions->RoomTone.Elected.emplace(profile);
  }
  if (speech) {
    SpeechCandidateMetrics candidate;
    // Start, end and duration are stored separately, so the three have to agree when they are
    // changed: 8 - 5 = 3.
    candidate.Region = SpeechRegion{5s, 8s, 3s};
    rec.Regions->Speech.Elected.emplace(candidate);
  }
  return rec;
}

// Flattens each image to one string, such as "whole/input a.spectrogram-whole-input.png", so that
// a single vector comparison covers count, order, kind, stage and path.
std::vector<std::string> names(const std::vector<SpectrogramImage>& images) {
  std::vector<std::string> out;
  for (const SpectrogramImage& image : images) {
    out.push_back(image.Kind + "/" + image.Stage + " " + image.Path);
  }
  return out;
}

TEST(SpectrogramDeriveTest, ListsKindsThenStagesNamedFromTheStem) {
  const RunRecord both = recordWith(true, true);
  const RunRecord roomOnly = recordWith(true, false);
  const RunRecord speechOnly = recordWith(false, true);
  const RunRecord noElection = recordWith(false, false);
  // No regions block at all, where noElection has a block with nothing elected in it. Both must
  // give the whole-file image alone.
  const RunRecord noRegions;
  const std::vector<std::string> processing{"before", "after"};
  const std::vector<std::string> analysis{"input"};

  struct Case {
    const char* name;
    const RunRecord* record;
    std::string stem;
    std::vector<std::string> stages;
    std::vector<std::string> want;
  };
  // The kind is the outer order and the stage the inner one, so three kinds in two stages give six
  // names. Only the last path element of the stem survives: "show/ep1" gives "ep1", while the dots
  // in "ep.1.analysis" stay, since nothing is cut off as an extension.
  const std::vector<Case> cases = {
      {"processing, both regions",
       &both,
       "talk-LUFS-16-processed",
       processing,
       {"whole/before talk-LUFS-16-processed.spectrogram-whole-before.png",
        "whole/after talk-LUFS-16-processed.spectrogram-whole-after.png",
        "roomtone/before talk-LUFS-16-processed.spectrogram-roomtone-before.png",
        "roomtone/after talk-LUFS-16-processed.spectrogram-roomtone-after.png",
        "speech/before talk-LUFS-16-processed.spectrogram-speech-before.png",
        "speech/after talk-LUFS-16-processed.spectrogram-speech-after.png"}},
      {"analysis, no elected speech",
       &roomOnly,
       "show/ep1",
       analysis,
       {"whole/input ep1.spectrogram-whole-input.png", "roomtone/input ep1.spectrogram-roomtone-input.png"}},
      {"speech without room tone",
       &speechOnly,
       "a",
       analysis,
       {"whole/input a.spectrogram-whole-input.png", "speech/input a.spectrogram-speech-input.png"}},
      {"regions without elections", &noElection, "a", analysis, {"whole/input a.spectrogram-whole-input.png"}},
      {"no regions block", &noRegions, "a", analysis, {"whole/input a.spectrogram-whole-input.png"}},
      {"null record",
       nullptr,
       "a",
       processing,
       {"whole/before a.spectrogram-whole-before.png", "whole/after a.spectrogram-whole-after.png"}},
      {"stem with directories and dots",
       &noRegions,
       "/srv/pod cast/ep.1.analysis",
       analysis,
       {"whole/input ep.1.analysis.spectrogram-whole-input.png"}},
      {"no stages", &both, "a", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(DeriveSpectrogramImages(c.record, c.stem, c.stages)), c.want) << c.name;
  }
}

TEST(SpectrogramSourceTest, StageSelectsTheFile) {
  struct Case {
    std::string stage;
    std::string want;
    std::string err;
  };
  // Matching is exact, and an empty stage is an error like any other unknown one. The quotes in
  // the message keep an empty stage visible.
  const std::vector<Case> cases = {
      {"input", "in.wav", ""},
      {"before", "in.wav", ""},
      {"after", "out.flac", ""},
      {"final", "", "unknown spectrogram stage \"final\""},
      {"", "", "unknown spectrogram stage \"\""},
  };
  for (const Case& c : cases) {
    // The two paths are plain text here and need not exist, because the function only chooses
    // between them.
    const auto got = spectrogramSource(c.stage, "in.wav", "out.flac");
    // A failed result reads as an empty string, so error rows carry an empty want and the message
    // check below tells the two outcomes apart.
    EXPECT_EQ(got.value_or(""), c.want) << c.stage;
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.stage;
  }
}

TEST(SpectrogramBoundsTest, KindSelectsTheElectedRegion) {
  const RunRecord both = recordWith(true, true);
  const RunRecord none = recordWith(false, false);
  const RunRecord noRegions;
  RunRecord emptySpeech = recordWith(false, true);
  // An elected region with no length. It must be refused with its own message instead of passing
  // on bounds of zero seconds.
  emptySpeech.Regions->Speech.Elected->src->Region = SpeechRegion{5s, 5s, 0s};

  struct Case {
    const char* name;
    std::string kind;
    const RunRecord* record;
    std::optional<regionBounds> want;
    std::string err;
  };
  // The rows follow the possible gaps from the outside in: no record, no regions block, nothing
  // elected, an elected but empty region. "whole" succeeds even with a null record, since it never
  // needs one.
  const std::vector<Case> cases = {
      {"whole needs no record", "whole", nullptr, std::nullopt, ""},
      {"speech", "speech", &both, regionBounds{5, 3}, ""},
      {"room tone", "roomtone", &both, regionBounds{2, 1.5}, ""},
      {"speech not elected", "speech", &none, std::nullopt, "speech spectrogram requested but no elected profile"},
      {"room tone not elected", "roomtone", &none, std::nullopt,
       "room-tone spectrogram requested but no elected profile"},
      {"no regions", "speech", &noRegions, std::nullopt, "speech spectrogram requested but no regions on record"},
      {"null record", "roomtone", nullptr, std::nullopt, "room-tone spectrogram requested but no regions on record"},
      {"empty region", "speech", &emptySpeech, std::nullopt,
       "speech spectrogram requested but elected region is empty"},
      {"unknown kind", "full", &both, std::nullopt, "unknown spectrogram kind \"full\""},
  };
  for (const Case& c : cases) {
    const auto got = spectrogramBounds(c.kind, c.record);
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.name;
    // An error and the successful "whole" both end up as an empty optional here. The message
    // comparison above is what separates them.
    const std::optional<regionBounds> bounds = got.value_or(std::nullopt);
    // Has to be an ASSERT: the lines below dereference bounds whenever the case wants a value.
    ASSERT_EQ(bounds.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_DOUBLE_EQ(bounds->Start, c.want->Start) << c.name;
      EXPECT_DOUBLE_EQ(bounds->Duration, c.want->Duration) << c.name;
    }
  }
}

TEST(SpectrogramFilterTextTest, RegionTextTrimsInMicroseconds) {
  EXPECT_EQ(spectrumFilterText(std::nullopt),
            "showspectrumpic=s=1024x512:scale=log:fscale=log:start=20:stop=20000:gain=1:color=intensity:legend=1");
  // Six decimals are one microsecond, so 1.0000004 s is written as 1.000000. After the trim,
  // asetpts moves the kept samples back to time zero, so the picture starts with the region.
  EXPECT_EQ(spectrumFilterText(regionBounds{3.25, 1.0000004}),
            "atrim=start=3.250000:duration=1.000000,asetpts=PTS-STARTPTS,"
            "showspectrumpic=s=1024x512:scale=log:fscale=log:start=20:stop=20000:gain=1:color=intensity:legend=1");
}

// A decoded PNG file.
struct Picture {
  int64_t width = 0;
  int64_t height = 0;
  // Matches no real pixel format, so a picture that could not be read also fails a format check.
  int64_t format = -1;
  std::vector<uint8_t> rgb;  // rows of width*3 bytes when format is RGB24
};

// Decodes the one picture of a PNG file through the library's PNG demuxer
// and decoder.
Picture readPNG(const std::string& path) {
  // Open failures are reported with ADD_FAILURE and an empty picture is returned, because ASSERT
  // cannot be used in a function that returns a value. The caller runs on and its size checks fail
  // as well.
  Picture out;
  ffmpeg::OwnedInputContext input;
  const ffmpeg::OwnedCStr url(path);
  if (auto r = ffmpeg::AVFormatOpenInput(input.slot(), url.get(), ffmpeg::AVInputFormat(), nullptr); !r) {
    ADD_FAILURE() << "open " << path << ": " << r.error().Message();
    return out;
  }
  const ffmpeg::AVFormatContext fmt = input.get();
  ffmpeg::OwnedCodecContext decoder;
  const ffmpeg::OwnedPacket packet(ffmpeg::AVPacketAlloc());
  const ffmpeg::OwnedFrame picture(ffmpeg::AVFrameAlloc());
  const ffmpeg::AVPacket pkt = packet.get();
  const ffmpeg::AVFrame frame = picture.get();

  EXPECT_EQ(fmt.NbStreams(), 1U);
  const ffmpeg::AVCodecParameters par = fmt.Streams().Get(0).Codecpar();
  EXPECT_EQ(par.CodecId(), ffmpeg::AVCodecID::AV_CODEC_ID_PNG);
  const ffmpeg::AVCodec codec = ffmpeg::AVCodecFindDecoder(par.CodecId());
  decoder.reset(ffmpeg::AVCodecAllocContext3(codec));
  const ffmpeg::AVCodecContext dec = decoder.get();
  // Evaluated left to right, so the parameters are copied only into an existing context, and the
  // decoder is opened only once it has them.
  if (!codec || !dec || !ffmpeg::AVCodecParametersToContext(dec, par) || !ffmpeg::AVCodecOpen2(dec, codec, nullptr)) {
    ADD_FAILURE() << "cannot open the PNG decoder";
    return out;
  }
  // Ends at the first decoded picture or when reading fails, which includes the end of the file.
  while (ffmpeg::AVReadFrame(fmt, pkt)) {
    const bool sent = ffmpeg::AVCodecSendPacket(dec, pkt).has_value();
    // Released whether or not sending worked: the decoder does not take over the caller's
    // reference, and the same packet is filled again by the next read.
    ffmpeg::AVPacketUnref(pkt);
    if (sent && ffmpeg::AVCodecReceiveFrame(dec, frame)) {
      break;
    }
  }
  out.width = frame.Width();
  out.height = frame.Height();
  out.format = frame.Format();
  // For another format rgb stays empty, and meanDifference then treats the picture as not
  // comparable.
  if (out.format == static_cast<int64_t>(ffmpeg::AVPixelFormat::AV_PIX_FMT_RGB24)) {
    const size_t rowBytes = static_cast<size_t>(out.width) * 3;
    for (int64_t y = 0; y < out.height; ++y) {
      // Rows are copied one at a time because the decoder may pad them. At 1306 pixels a row holds
      // 3918 bytes of colour, while the step to the next row is Linesize, which can be larger.
      const uint8_t* row = frame.Data().Get(0) + (y * frame.Linesize().Get(0));
      out.rgb.insert(out.rgb.end(), row, row + rowBytes);
    }
  }
  return out;
}

// Mean absolute difference per colour byte of two pictures of one size.
double meanDifference(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.rgb.size(), b.rgb.size());
  if (a.rgb.empty() || a.rgb.size() != b.rgb.size()) {
    // Far above 255, the largest mean that byte values can reach, so a check for a small
    // difference cannot pass on pictures that were not compared.
    return 1e9;
  }
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    sum += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i]));
  }
  return sum / static_cast<double>(a.rgb.size());
}

// Generates the audio once per suite instead of once per test. The directory is static for that
// reason, and tests must treat its files as read-only because later tests use them too.
class SpectrogramRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpeg::AVLogSetLevel(16);  // errors only, as the program runs
    dir_ = std::make_unique<testutil::TempDir>();
    MakeAudio(dir_->File("tone.flac"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2", {"-c:a", "flac"});
    // Silence, then 1 kHz from 3 s to 4 s, then 5 kHz to 12 s; a second
    // 1 kHz second at 9 s so a region far in seeks before it.
    MakeAudio(dir_->File("steps.wav"),
              "aevalsrc=if(between(t\\,3\\,4)+between(t\\,9\\,10)\\,0.5*sin(2*PI*1000*t)\\,"
              "if(gt(t\\,4)\\,0.5*sin(2*PI*5000*t)\\,0)):s=44100:d=12");
    // The reference for the region test. At 3 s and at 9 s a 1 kHz sine has completed whole
    // cycles, so those seconds of steps.wav start at the same phase as this file and should draw
    // the same picture.
    MakeAudio(dir_->File("onek.wav"), "aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=1");
    // A duration of zero overrides the half second of the source, giving a wave file with a header
    // but no samples for the "no audio" case.
    MakeAudio(dir_->File("empty.wav"), "aevalsrc=0:s=44100:d=0.5", {"-t", "0"});
  }
  // Releases the directory when the suite ends instead of leaving it to static destruction at
  // program exit.
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string input(const std::string& name) { return dir_->File(name).string(); }

  static std::unique_ptr<testutil::TempDir> dir_;
};

// Null until SetUpTestSuite has run, so input() may only be called from inside the tests of this
// suite.
std::unique_ptr<testutil::TempDir> SpectrogramRenderTest::dir_;

TEST_F(SpectrogramRenderTest, WholeFileBecomesOneLegendedPNG) {
  testutil::TempDir out;
  const std::vector<SpectrogramImage> images = DeriveSpectrogramImages(nullptr, "reports/tone", {"input"});
  ASSERT_EQ(images.size(), 1U);
  const Error err =
      RenderSpectrogramImage(std::stop_token(), images[0], nullptr, input("tone.flac"), "", out.Path().string());
  ASSERT_FALSE(err) << err.Message();
  // The exact listing also shows that no temporary file stays next to the finished image.
  EXPECT_EQ(out.Entries(), std::vector<std::string>{"tone.spectrogram-whole-input.png"});
  const Picture picture = readPNG(out.File(images[0].Path).string());
  // The filter text asks for 1024x512, and the legend drawn around it adds 282 columns and 128
  // rows. Changing the size or the legend option changes these numbers in every render test.
  EXPECT_EQ(picture.width, 1306);
  EXPECT_EQ(picture.height, 640);
  EXPECT_EQ(picture.format, static_cast<int64_t>(ffmpeg::AVPixelFormat::AV_PIX_FMT_RGB24));
}

TEST_F(SpectrogramRenderTest, AfterStageDrawsTheOutputAndReplacesAnEarlierImage) {
  testutil::TempDir out;
  const SpectrogramImage image{"whole", "after", "x.spectrogram-whole-after.png"};
  // Not a PNG, so the width check below can pass only if the render has replaced this content.
  testutil::WriteFile(out.File(image.Path), "stale");
  // The input does not exist: only the output may be opened.
  const Error err = RenderSpectrogramImage(std::stop_token(), image, nullptr, input("missing.wav"), input("tone.flac"),
                                           out.Path().string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readPNG(out.File(image.Path).string()).width, 1306);
  EXPECT_EQ(out.Entries(), std::vector<std::string>{image.Path});
}

TEST_F(SpectrogramRenderTest, RegionDrawsOnlyTheTrimmedStretch) {
  testutil::TempDir out;
  const std::string reference = out.File("reference.png").string();
  // An Error converts to true when it holds a failure. Without the reference picture no case below
  // means anything, hence the ASSERT.
  ASSERT_FALSE(generateSpectrogram(std::stop_token(), input("onek.wav"), std::nullopt, reference));
  const Picture onek = readPNG(reference);

  struct Case {
    const char* name;
    std::optional<regionBounds> bounds;
    bool likeOneSecondOf1k;
  };
  // The two regions lie on either side of the point where seeking starts to matter. The whole file
  // is the counter-check: it proves that the measure does notice silence and 5 kHz.
  const std::vector<Case> cases = {
      {"region at 3 s (seek to 0)", regionBounds{3, 1}, true},
      {"region at 9 s (seek to 4 s)", regionBounds{9, 1}, true},
      {"whole file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The same path for every case, so each render also has to replace the picture before it.
    const std::string path = out.File("region.png").string();
    const Error err = generateSpectrogram(std::stop_token(), input("steps.wav"), c.bounds, path);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    const Picture got = readPNG(path);
    EXPECT_EQ(got.width, 1306) << c.name;
    EXPECT_EQ(got.height, 640) << c.name;
    // Silence or 5 kHz in the picture moves it far from one second of 1 kHz;
    // the same second drawn from another file differs only by rounding.
    const double diff = meanDifference(got, onek);
    // The limits are on the 0 to 255 scale of a colour byte. A difference between 1.0 and 5.0
    // fails either kind of case, which keeps a vague result from counting as a match or as a
    // mismatch.
    if (c.likeOneSecondOf1k) {
      EXPECT_LT(diff, 1.0) << c.name;
    } else {
      EXPECT_GT(diff, 5.0) << c.name;
    }
  }
}

TEST_F(SpectrogramRenderTest, RegionRenderThroughTheRecord) {
  testutil::TempDir out;
  RunRecord rec = recordWith(false, true);
  // Moved to the 1 kHz second of steps.wav, since the 5 s to 8 s set by recordWith are not what
  // this test wants to draw.
  rec.Regions->Speech.Elected->src->Region = SpeechRegion{3s, 4s, 1s};
  const std::vector<SpectrogramImage> images = DeriveSpectrogramImages(&rec, "steps", {"before"});
  ASSERT_EQ(images.size(), 2U);
  // images[1] is the speech image, because "whole" comes first and no room tone is elected. The
  // output path names a file that does not exist: the "before" stage must read the input only.
  const Error err = RenderSpectrogramImage(std::stop_token(), images[1], &rec, input("steps.wav"),
                                           input("missing.flac"), out.Path().string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Entries(), std::vector<std::string>{"steps.spectrogram-speech-before.png"});
  EXPECT_EQ(readPNG(out.File(images[1].Path).string()).height, 640);
}

TEST_F(SpectrogramRenderTest, FailedRenderLeavesNoImage) {
  std::stop_source cancelled;
  // Requested before any render starts, so the outcome does not depend on timing.
  cancelled.request_stop();

  struct Case {
    const char* name;
    std::stop_token token;
    std::string source;
    std::optional<regionBounds> bounds;
    bool missingDir;
    // Only the start of the message is compared, because several of them go on with a path or a
    // cause that differs between machines.
    std::string wantPrefix;
    bool wantCancelled;
  };
  const std::vector<Case> cases = {
      {"cancelled", cancelled.get_token(), "tone.flac", std::nullopt, false, "cancelled", true},
      {"cancelled region", cancelled.get_token(), "steps.wav", regionBounds{3, 1}, false, "cancelled", true},
      // The reader answers a file without samples at its end.
      {"no audio", std::stop_token(), "empty.wav", std::nullopt, false,
       "read frame: no audio samples in file: ", false},
      {"missing source", std::stop_token(), "missing.wav", std::nullopt, false,
       "open audio file: failed to open input file: ", false},
      {"not audio", std::stop_token(), "not-audio.wav", std::nullopt, false, "open audio file: ", false},
      {"missing directory", std::stop_token(), "tone.flac", std::nullopt, true,
       "failed to create temporary output next to ", false},
  };
  for (const Case& c : cases) {
    testutil::TempDir out;
    testutil::WriteFile(out.File("not-audio.wav"), "this is not a wave file");
    // The text file posing as audio is written into each case's own directory, while the other
    // names refer to the shared audio.
    const std::string source = c.source == "not-audio.wav" ? out.File("not-audio.wav").string() : input(c.source);
    // "gone" is never created, so the render cannot create its temporary output there. No earlier
    // image can be placed in it either, which is why the write below is skipped.
    const std::filesystem::path imageDir = c.missingDir ? out.File("gone") : out.Path();
    const std::filesystem::path image = imageDir / "x.spectrogram-whole-input.png";
    if (!c.missingDir) {
      // Stands for the image of an earlier run. A failed render has to remove it, or a report
      // could show an old picture as the new one.
      testutil::WriteFile(image, "left from an earlier run");
    }
    const Error err = generateSpectrogram(c.token, source, c.bounds, image.string());
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << c.name << ": " << err.Message();
    EXPECT_EQ(IsCancelled(err), c.wantCancelled) << c.name;
    // Only the file written by the test itself may remain: no earlier image, no temporary file and
    // no newly made "gone" directory.
    EXPECT_EQ(out.Entries(), std::vector<std::string>{"not-audio.wav"}) << c.name;
  }
}

TEST_F(SpectrogramRenderTest, RequestWithoutTheRegionOpensNothing) {
  testutil::TempDir out;
  // Has regions and an elected room tone but no speech. The audio file does exist, so the error
  // can come only from the missing election.
  const RunRecord rec = recordWith(true, false);
  const SpectrogramImage image{"speech", "input", "x.spectrogram-speech-input.png"};
  const Error err = RenderSpectrogramImage(std::stop_token(), image, &rec, input("tone.flac"), "", out.Path().string());
  EXPECT_EQ(err.Message(), "speech spectrogram requested but no elected profile");
  EXPECT_TRUE(out.Entries().empty());
}

TEST_F(SpectrogramRenderTest, GraphFailuresFreeTheGraph) {
  // Must stay alive for the whole test, because decoder below is obtained from its reader.
  const auto opened = audio::OpenAudioFile(input("tone.flac"));
  ASSERT_TRUE(opened) << opened.error().Message();
  const ffmpeg::AVCodecContext decoder = opened->reader->DecoderContext();

  struct Case {
    std::string text;
    std::string wantPrefix;
  };
  // The prefixes stop before the error number, so the table checks which step failed and not the
  // exact code.
  const std::vector<Case> cases = {
      {"showspectrumpic=s=1024x512:nosuchoption=1", "parse filter graph: averror "},
      {"nosuchfilter", "parse filter graph: averror "},
      // An audio output cannot feed a picture sink.
      {"anull", "parse filter graph: averror "},
      // A pad left unconnected is found when the graph is configured.
      {"asplit,showspectrumpic", "configure filter graph: averror "},
  };
  for (const Case& c : cases) {
    // Every case builds a new graph on the same decoder context, so a failed setup must leave that
    // context usable for the next.
    const auto got = setupSpectrumGraph(decoder, c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << c.text << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace murmel::processor
