/*
 * Checks the text, colours, sizes and caching of the status boxes. Layout is compared on lines
 * stripped of styling, in which signs such as "㏈" take two columns, while colour checks compare
 * the styled strings. Most box tests start from one ready digest and change just the fields they
 * are about. The cache tests put marked texts into the stored boxes to tell a reused box from a
 * redrawn one.
 */
#include "ui/statusboxes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/styles.h"
#include "term/text.h"
#include "ui/test_helpers.h"

namespace murmel::ui {
namespace {

// Several values carry more decimals than are shown, so the expected rows check rounding too:
// -21.44 appears as -21.4, 7.46 as 7.5 and -4.6 as -5. The limiter fields are left at their
// defaults, which gives a pending limiter row unless a test sets them.
AdaptedSummary readyDigest() {
  AdaptedSummary s;
  s.ChainReady = true;
  s.DownmixMono = true;
  s.SampleRate = 44100;
  s.HighPassHz = 80;
  s.LowPassHz = 12500;
  s.DenoiseNLM = true;
  s.DenoiseFFT = true;
  s.GateThreshDB = -40;
  s.CompThreshDB = -18;
  s.DeesserOn = true;
  s.DeesserI = 0.35;
  s.HasSpeech = true;
  s.VoiceAvgDB = -21.44;
  s.HasNoiseFloor = true;
  s.NoiseFloorDB = -66.4;
  s.SeparationDB = 45;
  s.InputLRA = 7.46;
  s.GateRatio = 2;
  s.TruePeakDBTP = -3.21;
  s.HasSibilance = true;
  s.SibilanceDB = -4.6;
  s.GateDepthDB = 12.2;
  s.InputLUFS = -23.45;
  return s;
}

// Appends in a loop because the line character takes several bytes in UTF-8, so the string
// constructor that repeats one char cannot build it.
std::string dashes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "─";
  }
  return s;
}

TEST(FormatHzTest, HertzBelowOneThousandThenKilohertz) {
  EXPECT_EQ(formatHz(80), "80 ㎐");
  // Still below one thousand when the unit is chosen, and rounded up only when printed.
  EXPECT_EQ(formatHz(999.6), "1000 ㎐");
  EXPECT_EQ(formatHz(1000), "1 ㎑");
  EXPECT_EQ(formatHz(12000), "12 ㎑");
  EXPECT_EQ(formatHz(12500), "12.5 ㎑");
  // Sample rates have no blank before the unit, unlike the filter frequencies above.
  EXPECT_EQ(formatSampleRate(44100), "44.1㎑");
  EXPECT_EQ(formatSampleRate(48000), "48㎑");
}

TEST(FitWidthTest, PadsOrCutsToExactlyTheWidth) {
  EXPECT_EQ(fitWidth("abc", 3), "abc");
  EXPECT_EQ(fitWidth("abc", 5), "abc  ");
  EXPECT_EQ(fitWidth("abcdef", 4), "abcd");
  // One character but two columns wide, so only two blanks are added.
  EXPECT_EQ(fitWidth("㏈", 4), "㏈  ");
  const std::string styled = coloured(cli::ColourGreen, "abcdef");
  EXPECT_EQ(term::Strip(fitWidth(styled, 2)), "ab");
  // The cut must keep the closing reset sequence, or the colour would run on into the padding and
  // border that follow.
  EXPECT_TRUE(fitWidth(styled, 2).ends_with("\x1b[0m"));
}

TEST(StatusRowTest, IconLabelPaddedAndValueInTheirColours) {
  // "Gate" is four columns wide, so six blanks fill the label to ten. They stand outside the
  // coloured run, and the comparison is exact to the escape sequence.
  EXPECT_EQ(activeRow("Gate", 10, "-40.0 ㏈"), coloured(cli::ColourGreen, "●") + " " +
                                                   coloured(cli::ColourGrey, "Gate") + "      " +
                                                   coloured(cli::ColourText, "-40.0 ㏈"));
  EXPECT_EQ(offRow("De-esser", 10, "OFF"), coloured(cli::ColourGrey, "○") + " " +
                                               coloured(cli::ColourGrey, "De-esser") + "  " +
                                               coloured(cli::ColourGrey, "OFF"));
  EXPECT_EQ(term::Strip(pendingRow("Limiter", 10)), "○ Limiter   ⋯");
}

TEST(OverlayBorderTitleTest, WritesTheTitleAfterTheCornerWhenItFits) {
  // The top line has ten characters. With a title of two, two border characters stand before it
  // and 10 - 2 - 2 = 6 after it.
  const std::string box = "╭────────╮\n│ abcdef │\n╰────────╯";
  EXPECT_EQ(overlayBorderTitle(box, "Ab", cli::ColourBlue),
            coloured(cli::ColourBlue, "╭─") + coloured(cli::ColourGrey, "Ab") + coloured(cli::ColourBlue, "─────╮") +
                "\n│ abcdef │\n╰────────╯");
  // Ten characters on the top line take a title of at most six.
  EXPECT_EQ(term::Strip(overlayBorderTitle(box, "Abcdef", cli::ColourBlue)), "╭─Abcdef─╮\n│ abcdef │\n╰────────╯");
  // Seven characters would need a line of eleven, so the box comes back as it was.
  EXPECT_EQ(overlayBorderTitle(box, "Abcdefg", cli::ColourBlue), box);
  // Without a newline there is no body under the border, and the title is left out although it
  // would fit.
  EXPECT_EQ(overlayBorderTitle("╭────────╮", "Ab", cli::ColourBlue), "╭────────╮");
}

TEST(StatusBoxTest, PendingBoxesHaveBlueBordersAndEmptyRows) {
  // A digest as constructed is not ready, which selects the pending form of both boxes.
  const AdaptedSummary notReady;
  // Seven lines are asked for, yet all eight rows and both borders appear, as the height only sets
  // a minimum.
  const std::string chain = renderChainBox(7, notReady);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix: a
  // blue corner followed by the grey title.
  EXPECT_EQ(chain.rfind(coloured(cli::ColourBlue, "╭─") + coloured(cli::ColourGrey, "Filter Chain"), 0), 0U);
  EXPECT_EQ(plainLines(chain), (std::vector<std::string>{
                                   "╭─Filter Chain" + dashes(12) + "╮",
                                   "│ ○ Downmix   ⋯           │",
                                   "│ ○ Hi-pass   ⋯           │",
                                   "│ ○ Lo-pass   ⋯           │",
                                   "│ ○ Denoise   ⋯           │",
                                   "│ ○ Gate      ⋯           │",
                                   "│ ○ Comp      ⋯           │",
                                   "│ ○ De-esser  ⋯           │",
                                   "│ ○ Limiter   ⋯           │",
                                   "╰" + dashes(25) + "╯",
                               }));
  const std::string analysis = renderAnalysisBox(7, notReady);
  EXPECT_EQ(analysis.rfind(coloured(cli::ColourBlue, "╭─") + coloured(cli::ColourGrey, "Analysis"), 0), 0U);
  EXPECT_EQ(plainLines(analysis)[3], "│ ○ Noise floor  ⋯               │");
  // 30 inner columns, two of padding and two of border.
  EXPECT_EQ(term::Width(analysis), 34);
}

TEST(StatusBoxTest, ReadyBoxesHaveIndigoBordersAndTheDigestsValues) {
  // The limiter has a readiness of its own, so it is switched on here to get a chain box without
  // pending rows.
  AdaptedSummary s = readyDigest();
  s.LimiterReady = true;
  s.LimiterEnabled = true;
  s.LimiterCeiling = -1.5;
  const std::string chain = renderChainBox(10, s);
  EXPECT_EQ(chain.rfind(coloured(cli::ColourIndigo, "╭─"), 0), 0U);
  // The downmix value fills its 11 columns to the last one, leaving just the padding before the
  // border.
  EXPECT_EQ(plainLines(chain), (std::vector<std::string>{
                                   "╭─Filter Chain" + dashes(12) + "╮",
                                   "│ ● Downmix   mono/44.1㎑ │",
                                   "│ ● Hi-pass   80 ㎐       │",
                                   "│ ● Lo-pass   12.5 ㎑     │",
                                   "│ ● Denoise   NLM+FFT     │",
                                   "│ ● Gate      -40.0 ㏈    │",
                                   "│ ● Comp      -18.0 ㏈    │",
                                   "│ ● De-esser  i=0.35      │",
                                   "│ ● Limiter   -1.5 ㏈TP   │",
                                   "╰" + dashes(25) + "╯",
                               }));
  // -23.45 is expected as -23.4 because the nearest double lies slightly closer to -23.4 than to
  // -23.5. The gap of 45 fills two of the three bar cells.
  EXPECT_EQ(plainLines(renderAnalysisBox(10, s)), (std::vector<std::string>{
                                                      "╭─Analysis" + dashes(23) + "╮",
                                                      "│ ● True Peak    -3.2 ㏈TP       │",
                                                      "│ ● Voice avg    -21.4 ㏈        │",
                                                      "│ ● Noise floor  -66 ㏈          │",
                                                      "│ ● SNR Gap      45 ㏈ ▰▰▱       │",
                                                      "│ ● Gate depth   12 ㏈           │",
                                                      "│ ● Dynamic      7.5 LU → 2.0:1  │",
                                                      "│ ● Sibilance    -5 ㏈           │",
                                                      "│ ● Loudness     -23.4 LUFS      │",
                                                      "╰" + dashes(32) + "╯",
                                                  }));
}

TEST(StatusBoxTest, RowVariants) {
  // Each case changes a ready digest and names one line to compare. The flag chain picks the chain
  // box or the analysis box, and row counts the top border as 0, so rows start at 1. The last case
  // overflows its 15 value columns: the minus sign and 14 digits stay, while the rest of the
  // number and the unit are cut.
  const struct {
    const char* name;
    void (*change)(AdaptedSummary&);
    bool chain;
    int row;
    std::string want;
  } cases[] = {
      {"no resampling rate", [](AdaptedSummary& s) { s.SampleRate = 0; }, true, 1, "│ ● Downmix   mono        │"},
      {"no downmix", [](AdaptedSummary& s) { s.DownmixMono = false; }, true, 1, "│ ● Downmix   —/44.1㎑    │"},
      {"NLM only", [](AdaptedSummary& s) { s.DenoiseFFT = false; }, true, 4, "│ ● Denoise   NLM         │"},
      {"FFT only", [](AdaptedSummary& s) { s.DenoiseNLM = false; }, true, 4, "│ ● Denoise   FFT         │"},
      {"no denoiser", [](AdaptedSummary& s) { s.DenoiseNLM = s.DenoiseFFT = false; }, true, 4,
       "│ ● Denoise   —           │"},
      {"de-esser off", [](AdaptedSummary& s) { s.DeesserOn = false; }, true, 7, "│ ○ De-esser  OFF         │"},
      {"limiter pending", [](AdaptedSummary&) {}, true, 8, "│ ○ Limiter   ⋯           │"},
      {"limiter off", [](AdaptedSummary& s) { s.LimiterReady = true; }, true, 8, "│ ○ Limiter   OFF         │"},
      {"no speech", [](AdaptedSummary& s) { s.HasSpeech = false; }, false, 2, "│ ○ Voice avg    n/a             │"},
      {"no speech, no gap", [](AdaptedSummary& s) { s.HasSpeech = false; }, false, 4,
       "│ ○ SNR Gap      n/a             │"},
      {"floor not displayable", [](AdaptedSummary& s) { s.HasNoiseFloor = false; }, false, 3,
       "│ ○ Noise floor  n/a             │"},
      {"floor not displayable, no gap", [](AdaptedSummary& s) { s.HasNoiseFloor = false; }, false, 4,
       "│ ○ SNR Gap      n/a             │"},
      {"no gate depth", [](AdaptedSummary& s) { s.GateDepthDB = 0; }, false, 5, "│ ○ Gate depth   n/a             │"},
      {"no sibilance", [](AdaptedSummary& s) { s.HasSibilance = false; }, false, 7,
       "│ ○ Sibilance    n/a             │"},
      {"long value cut at the edge", [](AdaptedSummary& s) { s.InputLUFS = -123456789012345.0; }, false, 8,
       "│ ● Loudness     -12345678901234 │"},
  };
  for (const auto& c : cases) {
    // A new digest for each case keeps one change from leaking into the next.
    AdaptedSummary s = readyDigest();
    c.change(s);
    const std::string box = c.chain ? renderChainBox(10, s) : renderAnalysisBox(10, s);
    EXPECT_EQ(plainLines(box)[static_cast<size_t>(c.row)], c.want) << c.name;
  }
}

TEST(StatusBoxTest, DeesserRowsInTheirColours) {
  AdaptedSummary s = readyDigest();
  // The row variants compare stripped text and cannot see colour, so the icon and label are looked
  // for here with their styling.
  EXPECT_NE(renderChainBox(10, s).find(coloured(cli::ColourGreen, "●") + " " + coloured(cli::ColourGrey, "De-esser")),
            std::string::npos);
  s.DeesserOn = false;
  // When off, the icon and value turn grey as well; the two blanks pad "De-esser" from eight
  // columns to ten.
  EXPECT_NE(renderChainBox(10, s).find(coloured(cli::ColourGrey, "○") + " " + coloured(cli::ColourGrey, "De-esser") +
                                       "  " + coloured(cli::ColourGrey, "OFF")),
            std::string::npos);
}

TEST(StatusBoxTest, HeightFollowsThePassBoxFromTenLines) {
  const AdaptedSummary s = readyDigest();
  const struct {
    int joinHeight;
    // Eight rows and two borders make ten lines, so requests of 0, 7 and 9 still give ten, and
    // only 12 adds blank lines.
    int want;
  } cases[] = {{0, 10}, {7, 10}, {9, 10}, {10, 10}, {12, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(term::Height(renderChainBox(c.joinHeight, s)), c.want) << c.joinHeight;
    // The digest as constructed draws the pending form, so the heights are checked for ready and
    // pending boxes alike.
    EXPECT_EQ(term::Height(renderAnalysisBox(c.joinHeight, AdaptedSummary{})), c.want) << c.joinHeight;
  }
}

TEST(SeparationBarTest, ThreeCellsFromRedThroughYellowToGreen) {
  // Each filled cell keeps the colour of its place, and the empty third one takes the track
  // colour.
  EXPECT_EQ(separationBar(45),
            coloured(cli::ColourRed, "▰") + coloured(cli::ColourYellow, "▰") + coloured(cli::ColourTrack, "▱"));
  EXPECT_EQ(separationBar(60),
            coloured(cli::ColourRed, "▰") + coloured(cli::ColourYellow, "▰") + coloured(cli::ColourGreen, "▰"));
  const struct {
    double db;
    // Cells fill at half steps: 9.9 gives 0.495 and none, 10 gives 0.5 and one, 30 gives 1.5 and
    // two, 50 gives 2.5 and three. Values below 0 or above 60 stay within the three cells.
    size_t filled;
  } cases[] = {{-5, 0}, {9.9, 0}, {10, 1}, {30, 2}, {50, 3}, {90, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(countOf(term::Strip(separationBar(c.db)), "▰"), c.filled) << c.db;
  }
}

// The box cache is left as constructed, so the first use has to draw the boxes.
FileProgress fileWith(const AdaptedSummary& s) {
  FileProgress f;
  f.Summary = s;
  return f;
}

TEST(JoinStatusBoxesTest, SideBoxesFrom109Columns) {
  const std::string passBox = "╭──╮\n│ab│\n╰──╯";
  const FileProgress f = fileWith(readyDigest());
  // One column short of the limit, the pass box comes back unchanged.
  EXPECT_EQ(joinStatusBoxes(passBox, f, 108), passBox);
  const std::string joined = joinStatusBoxes(passBox, f, 109);
  const std::vector<std::string> lines = plainLines(joined);
  // The pass box has three lines, but the side boxes do not go below ten, so they set the height
  // of the joined block.
  ASSERT_EQ(lines.size(), 10U);
  EXPECT_EQ(lines[0], "╭──╮ ╭─Filter Chain" + dashes(12) + "╮ ╭─Analysis" + dashes(23) + "╮");
  // Below the pass box its four columns and the gap are filled with five blanks, which keeps the
  // side boxes in place.
  EXPECT_EQ(lines[3], std::string(5, ' ') + "│ ● Lo-pass   12.5 ㎑     │ │ ● Noise floor  -66 ㏈          │");
  // Pass box, gap, chain box, gap and analysis box: 67 columns in all.
  EXPECT_EQ(term::Width(joined), 4 + 1 + 27 + 1 + 34);
}

TEST(StatusBoxCacheTest, DrawnOncePerDigestAndHeight) {
  FileProgress f = fileWith(readyDigest());
  refreshStatusBoxCache(f, 10);
  ASSERT_TRUE(f.statusBoxCache.valid);
  EXPECT_EQ(f.statusBoxCache.chain, renderChainBox(10, f.Summary));
  EXPECT_EQ(f.statusBoxCache.analysis, renderAnalysisBox(10, f.Summary));

  // Marked texts show whether the cache is used or the boxes are drawn again.
  f.statusBoxCache.chain = "cached chain";
  refreshStatusBoxCache(f, 10);
  EXPECT_EQ(f.statusBoxCache.chain, "cached chain");
  EXPECT_EQ(statusBoxPanels(10, f).first, "cached chain");
  // Another height misses the cache and is drawn afresh, and the next check shows that this read
  // leaves the stored box alone.
  EXPECT_EQ(statusBoxPanels(12, f).first, renderChainBox(12, f.Summary));
  EXPECT_EQ(f.statusBoxCache.chain, "cached chain");

  // Any change to the digest breaks the match, even though the height is the same: the limiter row
  // turns from pending to "OFF".
  f.Summary.LimiterReady = true;
  EXPECT_EQ(statusBoxPanels(10, f).first, renderChainBox(10, f.Summary));
  refreshStatusBoxCache(f, 10);
  EXPECT_EQ(f.statusBoxCache.chain, renderChainBox(10, f.Summary));
  EXPECT_EQ(f.statusBoxCache.joinHeight, 10);

  f.statusBoxCache.chain = "cached chain";
  // Height 9 gives a box of the same ten lines as height 10, but it is a different key, so the
  // marked text is replaced.
  refreshStatusBoxCache(f, 9);
  EXPECT_EQ(f.statusBoxCache.joinHeight, 9);
  EXPECT_NE(f.statusBoxCache.chain, "cached chain");
}

TEST(StatusBoxCacheTest, ADigestHoldingNaNIsDrawnEachTime) {
  AdaptedSummary s = readyDigest();
  // The ratio is shown in the "Dynamic" row. Since NaN is not equal to itself, the stored digest
  // never matches the file's, even when nothing has changed.
  s.GateRatio = std::nan("");
  FileProgress f = fileWith(s);
  refreshStatusBoxCache(f, 10);
  f.statusBoxCache.analysis = "cached analysis";
  EXPECT_NE(statusBoxPanels(10, f).second, "cached analysis");
  // The refresh takes the same miss and overwrites the marked text, where a matching digest would
  // have kept it.
  refreshStatusBoxCache(f, 10);
  EXPECT_NE(f.statusBoxCache.analysis, "cached analysis");
}

}  // namespace
}  // namespace murmel::ui
