/*
 * Checks hex parsing, colour resolution by background, CIELAB blending, gradients and the reading
 * of COLORFGBG. The expected values are exact 8-bit colours, so a change in rounding shows up as a
 * failure. Gradient tests take their inner steps from Blend itself and thus pin which fraction
 * each index gets, while the BlendTest case pins the colour arithmetic. The background cases pass
 * in a fake environment, so the terminal running the tests has no influence.
 */
#include "term/colour.h"

#include <gtest/gtest.h>

#include <map>

#include "testutil/testutil.h"

namespace murmel::term {
namespace {

TEST(HexTest, ParsesSixDigitColours) {
  EXPECT_EQ(ParseHex("#A40000"), (Rgb{164, 0, 0}));
  EXPECT_EQ(ParseHex("38bdf8"), (Rgb{0x38, 0xBD, 0xF8}));
  EXPECT_FALSE(ParseHex("#A4000"));
  EXPECT_FALSE(ParseHex("#GG0000"));
  EXPECT_FALSE(ParseHex("#A400001"));
  // The inner Hex is the compile-time parser, the outer one the formatter, which turns lower-case
  // input into upper case.
  EXPECT_EQ(Hex("#0284c7").Hex(), "#0284C7");
}

TEST(ColourTest, AdaptivePairsResolveByBackground) {
  const Colour text = AdaptiveColour{Hex("#1A1A1A"), Hex("#FFFFFF")};
  EXPECT_EQ(text.Resolve(false), Hex("#1A1A1A"));
  EXPECT_EQ(text.Resolve(true), Hex("#FFFFFF"));
  EXPECT_EQ(Colour(Hex("#A40000")).Resolve(false), Hex("#A40000"));
  EXPECT_FALSE(Colour().Resolve(true));
  EXPECT_FALSE(Colour().IsSet());
}

TEST(BlendTest, IsLinearInLabWithExactEnds) {
  const Rgb black{0, 0, 0}, white{255, 255, 255};
  EXPECT_EQ(Blend(black, white, 0), black);
  EXPECT_EQ(Blend(black, white, 1), white);
  // L* = 50 is sRGB 119 grey, not the RGB midpoint 128.
  EXPECT_EQ(Blend(black, white, 0.5), (Rgb{119, 119, 119}));
  // Round trips through Lab keep 8-bit colours.
  for (const Rgb c : {Hex("#00D4FF"), Hex("#38BDF8"), Hex("#E6E600"), Hex("#6366F1")}) {
    EXPECT_EQ(Blend(c, c, 0.5), c) << c.Hex();
  }
}

TEST(Blend1DTest, NoMoreStepsThanStopsGivesTheStops) {
  const std::vector<Rgb> five = {Hex("#00D4FF"), Hex("#2563EB"), Hex("#00AA00"), Hex("#FFA500"), Hex("#A40000")};
  EXPECT_EQ(Blend1D(5, five), five);
  // Fewer steps than stops cuts the list short; the five stops are not resampled into three.
  EXPECT_EQ(Blend1D(3, five), std::vector<Rgb>(five.begin(), five.begin() + 3));
  EXPECT_TRUE(Blend1D(0, five).empty());
  // The vector type is spelled out because a bare {} would fit both Blend1D overloads.
  EXPECT_TRUE(Blend1D(4, std::vector<Rgb>{}).empty());
  // One stop has no segment to blend over, so it is repeated for every step.
  EXPECT_EQ(Blend1D(3, {Hex("#123456")}), std::vector<Rgb>(3, Hex("#123456")));
}

TEST(Blend1DTest, SegmentsIncludeBothEnds) {
  const Rgb cyan = Hex("#00D4FF"), blue = Hex("#38BDF8");
  const std::vector<Rgb> title = Blend1D(11, {cyan, blue});
  ASSERT_EQ(title.size(), 11U);
  EXPECT_EQ(title.front(), cyan);
  EXPECT_EQ(title.back(), blue);
  // Eleven steps give fractions i / 10, so index 5 sits at exactly 0.5.
  EXPECT_EQ(title[5], Blend(cyan, blue, 0.5));

  const Rgb green = Hex("#00AA00"), yellow = Hex("#E6E600");
  const std::vector<Rgb> meter = Blend1D(30, {green, yellow});
  EXPECT_EQ(meter[29], yellow);
  EXPECT_EQ(meter[1], Blend(green, yellow, 1.0 / 29));

  // Ten steps through three stops: two segments of five at 0, 0.25, ... 1.
  const Rgb orange = Hex("#FFA500"), red = Hex("#A40000");
  const std::vector<Rgb> hot = Blend1D(10, {yellow, orange, red});
  ASSERT_EQ(hot.size(), 10U);
  EXPECT_EQ(hot[0], yellow);
  EXPECT_EQ(hot[1], Blend(yellow, orange, 0.25));
  EXPECT_EQ(hot[4], orange);
  EXPECT_EQ(hot[5], orange);
  // Index 7 is the third of the second segment's five steps: (7 - 5) / 4 = 0.5.
  EXPECT_EQ(hot[7], Blend(orange, red, 0.5));
  EXPECT_EQ(hot[9], red);

  // Uneven shares: the earlier segment takes the extra step.
  const std::vector<Rgb> uneven = Blend1D(7, {yellow, orange, red});
  // Seven steps split into four and three: indices 0 to 3 and 4 to 6, with orange closing one
  // segment and opening the next.
  EXPECT_EQ(uneven[3], orange);
  EXPECT_EQ(uneven[4], orange);
  EXPECT_EQ(uneven[6], red);
}

TEST(Blend1DTest, AdaptivePairsBlendEachSide) {
  const AdaptiveColour a{Rgb{0, 0, 0}, Rgb{255, 255, 255}};
  const AdaptiveColour b{Rgb{255, 255, 255}, Rgb{0, 0, 0}};
  const std::vector<AdaptiveColour> blended = Blend1D(3, {a, b});
  EXPECT_EQ(blended, (std::vector<AdaptiveColour>{a, {Rgb{119, 119, 119}, Rgb{119, 119, 119}}, b}));
  EXPECT_EQ(Blend1D(2, {a, b}), (std::vector<AdaptiveColour>{a, b}));
}

TEST(BackgroundTest, ColorFgBgNamesTheBackground) {
  // The last field decides, so an unreadable middle field does no harm; a lone "7" has no
  // background field, and 16 is outside the ANSI range, so both count as dark.
  const struct {
    const char* value;  // nullptr: unset
    bool dark;
  } cases[] = {
      {nullptr, true},       {"15;0", true},    {"0;15", false}, {"0;7", false}, {"12;8", true}, {"15;9", false},
      {"0;default;0", true}, {"0;x;15", false}, {"0;abc", true}, {"0;16", true}, {"", true},     {"7", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // A null value leaves the key out of the map, which keeps "unset" distinct from "set but
    // empty".
    if (c.value != nullptr) {
      vars["COLORFGBG"] = c.value;
    }
    EXPECT_EQ(DetectDarkBackground(testutil::FakeEnv(vars)), c.dark) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace murmel::term
