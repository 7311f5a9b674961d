/*
 * Pins down the exact filter-graph texts, sample counts and number forms that the filter
 * configuration produces. Most tests walk a table: each case takes fresh compiled-in defaults,
 * applies one change, calls a builder and compares the resulting string in full, so even a changed
 * digit count or option order in a builder fails here. No filter runs; the texts are only compared
 * as strings. The stage tests go through the descriptor table instead, and so take in the pass-2
 * options listed there without naming each one. The remaining tests cover worker clones, level
 * conversion, number formatting and option escaping.
 */
#include "processor/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "processor/number_format.h"

namespace murmel::processor {
namespace {

// Returns a new configuration on each call, so a case can change it freely without touching the
// next one. Only the filter blocks and the order carry over from the base; its logger is not part
// of the effective configuration.
EffectiveFilterConfig defaults() { return EffectiveFilterConfig(DefaultFilterConfig()); }

// Several numbers are converted on the way into the text: the compressor's threshold of -18 dB
// becomes 10^(-18/20) = 0.125893, its makeup of 0 dB becomes a factor of 1.00, and the gate's
// range of 0.1995 is -14 dB. No deesser appears, because the default intensity of 0 leaves that
// stage inactive. The last stage asks for s32 rather than the configured s16, since normalisation
// and analysis are both on by default.
TEST(FilterSpecTest, CompiledInDefaultsGiveTheNineStageChain) {
  EXPECT_EQ(defaults().BuildFilterSpec(),
            "aformat=channel_layouts=mono,"
            "highpass=f=80:poles=2:width_type=q:width=0.707:normalize=1:a=tdii,"
            "lowpass=f=20500:poles=2:width_type=q:width=0.707:normalize=1:a=tdii,"
            "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=w:tn=1,"
            "agate=threshold=0.010000:ratio=2.0:attack=5.00:release=200:range=0.1995:knee=3.0:detection=rms:"
            "makeup=1.0,"
            "acompressor=threshold=0.125893:ratio=3.0:attack=10:release=200:makeup=1.00:knee=4.0:detection=rms:"
            "mix=1.00,"
            "astats=metadata=1:measure_perchannel=Dynamic_range+RMS_level+Peak_level+RMS_trough+RMS_peak+DC_offset+"
            "Flat_factor+Crest_factor+Zero_crossings_rate+Zero_crossings+Max_difference+Min_difference+"
            "Mean_difference+RMS_difference+Entropy+Min_level+Max_level+Noise_floor+Noise_floor_count+Bit_depth:"
            "measure_overall=Number_of_samples,aspectralstats=win_size=2048:win_func=hann:measure=all,"
            "ebur128=metadata=1:peak=sample+true:dualmono=true:target=-16,"
            "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s32,asetnsamples=n=4096:p=0");
}

// The sample format of pass 2 depends on two other blocks and on the order list, not on the
// resample block alone. Taking the analysis stage out of the order counts the same as disabling
// it, as either way the loudness passes would lack their measurements.
TEST(FilterSpecTest, Pass2KeepsItsSamplesAt24BitsOnlyForTheLoudnessPasses) {
  const std::string published =
      "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s16,asetnsamples=n=4096:p=0";
  const std::string intermediate =
      "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s32,asetnsamples=n=4096:p=0";
  const struct {
    const char* name;
    std::function<void(EffectiveFilterConfig&)> change;
    std::string pass2;
  } cases[] = {
      {"normalised later", [](auto&) {}, intermediate},
      // Without the loudness passes the pass-2 file is the published one.
      {"normalisation off", [](auto& c) { c.Loudnorm.Enabled = false; }, published},
      {"no measurements for them", [](auto& c) { c.Analysis.Enabled = false; }, published},
      {"no analysis stage in the order", [](auto& c) { std::erase(c.FilterOrder, "analysis"); }, published},
  };
  for (const auto& c : cases) {
    EffectiveFilterConfig cfg = defaults();
    c.change(cfg);
    EXPECT_EQ(cfg.buildResampleFilter(), c.pass2) << c.name;
    EXPECT_EQ(cfg.buildRequiredOutputFormatFilter(), published) << c.name;  // pass 4 always writes the published form
  }
}

TEST(FilterSpecTest, OrderRules) {
  EffectiveFilterConfig cfg = defaults();
  const std::string full = cfg.BuildFilterSpec();
  // The full text is captured before the order is cleared, so this compares the fallback with the
  // listed order.
  cfg.FilterOrder.clear();
  EXPECT_EQ(cfg.BuildFilterSpec(), full);  // empty order: the default one

  // Unknown ids and stages of other passes are dropped without an error and without leaving an
  // empty place between commas. Here only the second and fourth entries reach the text.
  cfg.FilterOrder = {std::string(FilterAdeclick), "downmix", "no_such_stage", "analysis"};
  EXPECT_EQ(cfg.BuildFilterSpec(),
            "aformat=channel_layouts=mono,"
            "astats=metadata=1:measure_perchannel=Dynamic_range+RMS_level+Peak_level+RMS_trough+RMS_peak+DC_offset+"
            "Flat_factor+Crest_factor+Zero_crossings_rate+Zero_crossings+Max_difference+Min_difference+"
            "Mean_difference+RMS_difference+Entropy+Min_level+Max_level+Noise_floor+Noise_floor_count+Bit_depth:"
            "measure_overall=Number_of_samples,"
            "aspectralstats=win_size=2048:win_func=hann:measure=all,"
            "ebur128=metadata=1:peak=sample+true:dualmono=true:target=-16");

  // With every pass-2 stage disabled the chain is an empty string, with no separators left over.
  EffectiveFilterConfig off = defaults();
  off.Downmix.Enabled = off.RumbleHighPass.Enabled = off.BandlimitLowPass.Enabled = false;
  off.NoiseReduction.Enabled = off.SpeechGate.Enabled = off.LevellingCompressor.Enabled = false;
  off.Deesser.Enabled = off.Analysis.Enabled = off.Resample.Enabled = false;
  EXPECT_EQ(off.BuildFilterSpec(), "");
  // The output-format stage of pass 4 ignores Resample.Enabled.
  EXPECT_EQ(off.buildRequiredOutputFormatFilter(),
            "aformat=sample_rates=44100:channel_layouts=mono:sample_fmts=s16,asetnsamples=n=4096:p=0");
}

// Worked through at 44.1 kHz: the lead-in is 4410 samples; anlmdn's radii are 264.6 and 88.2,
// rounded one by one to 265 + 88 = 353; afftdn's step is 551.25, cut to 551, and two make 1102.
// The tail is therefore 353 + 1102 = 1455 and the trim starts at 4410 + 1455 = 5865. With the
// working gain on, the trim comes after the closing volume filter, so the gain pair stays around
// the denoisers, and the latency is unchanged.
TEST(FilterSpecTest, TheAlignedChainTrimsTheLeadInAndTheDenoisersLatencyAfterThem) {
  // anlmdn lags by its patch and research radii (6 and 2 ms, rounded to
  // samples), afftdn by two steps of rate / 80; the lead-in is 100 ms.
  const struct {
    const char* name;
    int64_t rate;
    std::function<void(EffectiveFilterConfig&)> change;
    std::string around;  // the trim and its neighbours in the text
    // Lead-in first, then tail, both counted at the input's rate even where the trim itself runs
    // at another one.
    streamPadding padding;
  } cases[] = {
      {"44.1 kHz", 44100, [](auto&) {}, "afftdn=nr=12:nt=w:tn=1,atrim=start_sample=5865,agate=", {4410, 353 + 1102}},
      {"48 kHz", 48000, [](auto&) {}, "tn=1,atrim=start_sample=6384,agate=", {4800, 384 + 1200}},
      {"16 kHz", 16000, [](auto&) {}, "tn=1,atrim=start_sample=2128,agate=", {1600, 128 + 400}},
      {"96 kHz", 96000, [](auto&) {}, "tn=1,atrim=start_sample=12768,agate=", {9600, 768 + 2400}},
      {"spectral denoiser off",
       48000,
       [](auto& c) { c.NoiseReduction.AfftdnEnabled = false; },
       "m=3,atrim=start_sample=5184,agate=",
       {4800, 384}},
      {"denoisers at a working gain",
       44100,
       [](auto& c) { c.NoiseReduction.AnlmdnGain = 9.5; },
       "volume=-9.50dB,atrim=start_sample=5865,agate=",
       {4410, 1455}},
      {"noise reduction off: the lead-in only",
       48000,
       [](auto& c) { c.NoiseReduction.Enabled = false; },
       "a=tdii,atrim=start_sample=4800,agate=",
       {4800, 0}},
      {"nothing that filters",
       48000,
       [](auto& c) { c.RumbleHighPass.Enabled = c.BandlimitLowPass.Enabled = c.NoiseReduction.Enabled = false; },
       "",
       {}},
      {"no rate", 0, [](auto&) {}, "", {}},
      // A resampler ahead of the denoisers: they run at 44.1 kHz (265 + 88
      // + 2 * 551 = 1455 samples late), the lead-in of 4800 is trimmed as
      // 4410, and the tail is the latency at the input's rate.
      {"resampled before the denoisers",
       48000,
       [](auto& c) {
         // The trim counts samples at the rate where it stands, the padding at the input's: 1455
         // samples at 44.1 kHz are 1455 * 48000 / 44100 = 1583.7 at 48 kHz, hence a tail of 1584.
         c.FilterOrder = {std::string(FilterResample), std::string(FilterNoiseReduction)};
       },
       "tn=1,atrim=start_sample=5865",
       {4800, 1584}},
      // A resampler after them: their 48 kHz latency of 1584 is trimmed at
      // 44.1 kHz as 1455, after the high-pass that follows.
      {"resampled between the denoisers and the high-pass",
       48000,
       [](auto& c) {
         // The trim has to wait for the high-pass, the last stage that warms up, although the
         // latency arose before the resampler. Both parts are converted: 4800 becomes 4410 and
         // 1584 becomes 1455, together 5865.
         c.FilterOrder = {std::string(FilterNoiseReduction), std::string(FilterResample),
                          std::string(FilterRumbleHighpass)};
       },
       "a=tdii,atrim=start_sample=5865",
       {4800, 1584}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveFilterConfig cfg = defaults();
    c.change(cfg);
    const alignedChain aligned = cfg.buildAlignedChain(c.rate);
    EXPECT_EQ(aligned.padding, c.padding);
    std::string without = aligned.text;
    if (c.around.empty()) {
      EXPECT_EQ(aligned.text.find("atrim"), std::string::npos) << aligned.text;
    } else {
      EXPECT_NE(aligned.text.find(c.around), std::string::npos) << aligned.text;
      // Nothing but the trim is added.
      const size_t at = without.find(",atrim=");
      // Removes the trim with its leading comma. When the trim ends the text there is no later
      // comma; find then gives npos, the count becomes huge, and erase stops at the end of the
      // string.
      without.erase(at, without.find(',', at + 1) - at);
    }
    // Holds for the cases without a trim too, where the aligned text must equal the plain chain as
    // it is.
    EXPECT_EQ(without, cfg.BuildFilterSpec());
  }
}

// Covers values that a builder replaces, leaves out or rounds. Two cases are easy to miss: a
// biquad mix of 0 writes no m option and so gives the same text as a mix of 1, and a working gain
// of -0.004 dB rounds to zero at two decimals, so neither volume filter is written.
TEST(FilterSpecTest, StageBuilderEdgeCases) {
  const struct {
    const char* name;
    std::function<void(EffectiveFilterConfig&)> change;
    std::function<std::string(const EffectiveFilterConfig&)> build;
    std::string want;
  } cases[] = {
      {"de-esser at default intensity", [](auto&) {}, [](const auto& c) { return c.buildDeesserFilter(); }, ""},
      {"de-esser on", [](auto& c) { c.Deesser.Intensity = 0.35; }, [](const auto& c) { return c.buildDeesserFilter(); },
       "deesser=i=0.35:m=0.50:f=0.80"},
      {"biquad fallbacks",
       [](auto& c) {
         // Poles and width return to 2 and 0.707, but an empty transform has no fallback: the a
         // option is left out.
         c.RumbleHighPass.Poles = 0;
         c.RumbleHighPass.Width = -1;
         c.RumbleHighPass.Transform = "";
       },
       [](const auto& c) { return c.buildRumbleHighpassFilter(); },
       "highpass=f=80:poles=2:width_type=q:width=0.707:normalize=1"},
      {"biquad NaN width", [](auto& c) { c.BandlimitLowPass.Width = std::nan(""); },
       [](const auto& c) { return c.buildBandlimitLowPassFilter(); },
       "lowpass=f=20500:poles=2:width_type=q:width=0.707:normalize=1:a=tdii"},
      {"biquad half mix", [](auto& c) { c.RumbleHighPass.Mix = 0.5; },
       [](const auto& c) { return c.buildRumbleHighpassFilter(); },
       "highpass=f=80:poles=2:width_type=q:width=0.707:normalize=1:a=tdii:m=0.50"},
      {"biquad zero mix", [](auto& c) { c.RumbleHighPass.Mix = 0; },
       [](const auto& c) { return c.buildRumbleHighpassFilter(); },
       "highpass=f=80:poles=2:width_type=q:width=0.707:normalize=1:a=tdii"},
      {"biquad off", [](auto& c) { c.RumbleHighPass.Enabled = false; },
       [](const auto& c) { return c.buildRumbleHighpassFilter(); }, ""},
      {"anlmdn alone", [](auto& c) { c.NoiseReduction.AfftdnEnabled = false; },
       [](const auto& c) { return c.buildNoiseReductionFilter(); }, "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3"},
      // Both denoisers work at the raised level, afftdn's floor with them.
      {"denoisers at a working level",
       [](auto& c) {
         // The gain is rounded before use, so that the lift, the cut and the floor agree: 31.456
         // is written as 31.46, and the floor becomes -90 + 31.46 = -58.54.
         c.NoiseReduction.AnlmdnGain = 31.456;
         c.NoiseReduction.AfftdnNoiseFloor = -90;
       },
       [](const auto& c) { return c.buildNoiseReductionFilter(); },
       "volume=31.46dB,anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=w:tn=1:nf=-58.54,volume=-31.46dB"},
      {"anlmdn alone at a working level",
       [](auto& c) {
         // A negative gain works the other way round: the signal is lowered before anlmdn and
         // raised after it. The closing volume filter is still needed with afftdn off, or the
         // stage would change the level.
         c.NoiseReduction.AnlmdnGain = -8;
         c.NoiseReduction.AfftdnEnabled = false;
       },
       [](const auto& c) { return c.buildNoiseReductionFilter(); },
       "volume=-8.00dB,anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,volume=8.00dB"},
      {"anlmdn gain too small to write", [](auto& c) { c.NoiseReduction.AnlmdnGain = -0.004; },
       [](const auto& c) { return c.buildNoiseReductionFilter(); },
       "anlmdn=s=0.00001:p=0.0060:r=0.0020:m=3,afftdn=nr=12:nt=w:tn=1"},
      {"afftdn custom profile",
       [](auto& c) {
         // The band profile is written only when it is not empty; the next case keeps the custom
         // type and gets no bn option.
         c.NoiseReduction.AfftdnNoiseType = "custom";
         c.NoiseReduction.AfftdnBandNoise = "1|-2.5|0";
       },
       [](const auto& c) { return c.NoiseReduction.buildAfftdnFilter(); }, "afftdn=nr=12:nt=custom:bn=1|-2.5|0:tn=1"},
      {"afftdn custom without profile", [](auto& c) { c.NoiseReduction.AfftdnNoiseType = "custom"; },
       [](const auto& c) { return c.NoiseReduction.buildAfftdnFilter(); }, "afftdn=nr=12:nt=custom:tn=1"},
      {"afftdn floor and fractional reduction",
       [](auto& c) {
         // The reduction keeps its fraction instead of being rounded to whole dB. The floor is
         // written because it is below 0, and stays at -50 because the working gain is 0.
         c.NoiseReduction.AfftdnNoiseFloor = -50;
         c.NoiseReduction.AfftdnNoiseReduction = 12.25;
         c.NoiseReduction.AfftdnTrackNoise = false;
       },
       [](const auto& c) { return c.NoiseReduction.buildAfftdnFilter(); }, "afftdn=nr=12.25:nt=w:tn=0:nf=-50"},
      {"gate with empty detection", [](auto& c) { c.SpeechGate.Detection = ""; },
       [](const auto& c) { return c.buildSpeechGateFilter(); },
       "agate=threshold=0.010000:ratio=2.0:attack=5.00:release=200:range=0.1995:knee=3.0:detection=rms:makeup=1.0"},
      {"adeclick", [](auto&) {}, [](const auto& c) { return c.buildAdeclickFilter(); }, "adeclick=t=1.7:w=55:o=50:m=s"},
      {"adeclick without method", [](auto& c) { c.Adeclick.Method = ""; },
       [](const auto& c) { return c.buildAdeclickFilter(); }, "adeclick=t=1.7:w=55:o=50"},
  };
  for (const auto& c : cases) {
    EffectiveFilterConfig cfg = defaults();
    c.change(cfg);
    EXPECT_EQ(c.build(cfg), c.want) << c.name;
  }
}

TEST(FilterStageTest, EveryStageOfTheDefaultOrderHasItsDescriptor) {
  for (const FilterID& id : defaultFilterOrder()) {
    const filterStageDescriptor* d = findFilterStage(id);
    // Stops the test on a missing stage, since the lines below dereference the pointer.
    ASSERT_NE(d, nullptr) << id;
    EXPECT_TRUE(d->inPass2Chain) << id;
    EXPECT_NE(d->build, nullptr) << id;
  }
  // Pass 4's stages are no part of pass 2's chain, whatever the order says.
  EffectiveFilterConfig config = defaults();
  // Both pass-4 ids are listed ahead of the de-esser to show that they are skipped rather than
  // ending the chain.
  config.FilterOrder = {std::string(FilterAdeclick), std::string(FilterLoudnorm), std::string(FilterDeesser)};
  config.Deesser.Intensity = 0.5;
  EXPECT_EQ(config.BuildFilterSpec(), "deesser=i=0.50:m=0.50:f=0.80");
}

// Names are those of FFmpeg filters, not stage ids: anlmdn and afftdn share the noise reduction
// stage, yet only the first may be split. An empty name matches nothing.
TEST(FilterStageTest, OnlyTheHeavyLocalFiltersRunOnSegments) {
  const struct {
    std::string_view filter;
    bool segments;
  } cases[] = {
      {"anlmdn", true}, {"adeclick", true},  {"afftdn", false},   {"astats", false},
      {"agate", false}, {"loudnorm", false}, {"highpass", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsOnSegments(c.filter), c.segments) << c.filter;
  }
}

// Spoils one option at a time and then compares every option of every stage, which shows both that
// the spoilt one is restored and that no other was disturbed.
TEST(FilterStageTest, EachOptionThatIsNotFiniteFallsBackToItsDefault) {
  EffectiveFilterConfig pristine = defaults();
  const std::string expected = pristine.BuildFilterSpec();
  for (const filterStageDescriptor& d : filterStages()) {
    // The fallback handles only the options of pass 2's stages, so a value spoilt in a pass-4
    // stage would stay as it is.
    if (!d.inPass2Chain) {
      continue;
    }
    for (const stageOption& o : d.options) {
      for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EffectiveFilterConfig config = defaults();
        // The accessor returns a reference into the given blocks, so assigning through it changes
        // this configuration.
        o.field(config) = bad;
        fallBackToDefaultOptions(config);
        EXPECT_EQ(config.BuildFilterSpec(), expected) << d.id << " " << o.name << " " << bad;
        // Some options (a disabled stage's, or ones the default text leaves
        // out) never reach the text, so the values themselves are compared.
        for (const filterStageDescriptor& other : filterStages()) {
          for (const stageOption& p : other.options) {
            // A NaN left behind would fail this comparison, as NaN is not equal to anything.
            EXPECT_EQ(p.field(config), p.field(pristine))
                << other.id << " " << p.name << " after " << d.id << " " << o.name << " " << bad;
          }
        }
      }
    }
  }
  // The ranges the tuning and the normaliser clamp to are the filters' own.
  EXPECT_EQ(findStageOption(FilterNoiseReduction, "nf").min, -80);
  // The limits apply to the floor as written, after the working gain is added. A floor of -90 dB
  // at the recording's own level can therefore be in range once raised.
  EXPECT_EQ(findStageOption(FilterNoiseReduction, "nf").max, -20);
  EXPECT_EQ(findStageOption(FilterLoudnorm, "TP").min, -9);
  EXPECT_EQ(findStageOption(FilterLoudnorm, "TP").max, 0);
}

TEST(FilterConfigTest, CloneForWorkerOwnsItsOrderAndLogger) {
  BaseFilterConfig base = DefaultFilterConfig();
  std::vector<std::string> lines;
  // The line passed to the function views a temporary string that is gone after the call, so the
  // callback stores a copy. It captures the list by reference, which must outlive the clone's
  // logger.
  BaseFilterConfig clone = base.CloneForWorker(debugLogger([&](std::string_view l) { lines.emplace_back(l); }));
  clone.FilterOrder[0] = "resample";
  clone.SpeechGate.Ratio = 9;
  EXPECT_EQ(base.FilterOrder[0], "downmix");
  EXPECT_EQ(base.SpeechGate.Ratio, 2);
  // The defaults come back by value, so edits to one copy do not reach later ones.
  EXPECT_EQ(DefaultFilterConfig().FilterOrder[0], "downmix");
  clone.logger.Logf("gate at {}", 0.5);
  base.logger.Logf("discarded");  // no logger: nothing happens
  // A count of one also shows that the base did not pick up the clone's logger. The check must
  // stop the test, because the next line reads the first element.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "gate at 0.5");
}

TEST(LevelTest, DecibelConversions) {
  EXPECT_EQ(LinearToDb(0), -120);
  EXPECT_EQ(LinearToDb(-1), -120);
  EXPECT_DOUBLE_EQ(LinearToDb(1), 0);
  // This is the gate's default range, written as 0.1995 in the chain.
  EXPECT_NEAR(DbToLinear(-14), 0.19953, 1e-5);
  EXPECT_NEAR(Decibels(-6.0206).LinearAmplitude().Float64(), 0.5, 1e-5);
  EXPECT_NEAR(LinearAmplitude(0.1).Decibels().Float64(), -20, 1e-12);
}

// FormatG keeps plain digits from 0.0001 up to 123456 and changes to an exponent of at least two
// digits at 1e-05 and 1e+06, dropping trailing zeros.
TEST(NumberFormatTest, GAndFixedForms) {
  const struct {
    double v;
    const char* g;
  } cases[] = {{12, "12"},         {12.25, "12.25"},   {0.5, "0.5"},   {1e-05, "1e-05"},
               {0.0001, "0.0001"}, {123456, "123456"}, {1e6, "1e+06"}, {-50, "-50"},
               {1.5e7, "1.5e+07"}, {0, "0"},           {0.1, "0.1"},   {-0.00001234, "-1.234e-05"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatG(c.v), c.g) << c.v;
  }
  // The chain writes anlmdn's strength in this form; FormatG would turn the same value into 1e-05.
  EXPECT_EQ(FormatFixed(0.00001, 5), "0.00001");
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");  // exact ties go to even
  // Also an exact binary fraction halfway between two results, but here the even digit is the
  // upper one.
  EXPECT_EQ(FormatFixed(0.375, 2), "0.38");
  EXPECT_EQ(FormatFixed(2.5, 0), "2");
}

// An apostrophe shows both rounds: the first turns ' into \', the second escapes both of those
// characters and gives \\\'. A backslash doubles twice and ends as four. A comma is touched only
// by the second round and gets one backslash.
TEST(EscapeTest, ValuesSurviveBothLevelsOfUnescaping) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"/tmp/plain/.loudnorm-1.tmp.json", "/tmp/plain/.loudnorm-1.tmp.json"},
      {"a:b", "a\\\\:b"},  // ':' escaped for the option parser, that backslash again for the graph parser
      {"a,b", "a\\,b"},    // ',' matters only to the graph parser
      {"[x]", "\\[x\\]"},
      {"a;b", "a\\;b"},
      {"it's", "it\\\\\\'s"},
      {"back\\slash", "back\\\\\\\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeFilterGraphOptionValue(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace murmel::processor
