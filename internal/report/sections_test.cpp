/*
 * Checks the Markdown that each report section renders from a run record, mostly by comparing
 * whole tables or single rows as exact text. A test fills a record, or one struct of it, passes it
 * to a section's render function, and looks at the returned string. Row lookups go through two
 * small helpers, one finding a table line by its label and the other comparing the line's last
 * cells. Long expected texts and filled sample structs that several tests need are built once and
 * shared, so a change to a shared one moves all the tests that use it. The last tests start one
 * step earlier, from the processing result, and follow its values through the record into the
 * rendered rows.
 */
#include "report/sections.h"

#include <gtest/gtest.h>

#include <limits>

#include "testutil/testutil.h"

namespace murmel::report {
namespace {

using namespace std::chrono_literals;
using processor::RunRecord;

// Negated, this is the level of digital silence. Most level cells turn it into the lower bound of
// their unit, "< -70" for LUFS and "< -120" for dBFS or dBTP; the afftdn floor cell gives "-"
// instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands for a value that could not be measured. A loudness cell shows it as "-", and as a
// de-esser intensity it leaves the filter out of the chain.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table line that starts with "| label | ", or empty.
std::string rowOf(const std::string& text, const std::string& label) {
  // The first match wins. A label such as "Enabled" heads a row in several tables, so a caller
  // that wants a later one has to cut the text down to that section first.
  for (const std::string& line : testutil::LinesOf(text)) {
    // rfind with position 0 can only match at the start of the line, so it works as a starts-with
    // test. The bar after the label keeps "Entropy" from matching a longer label, and a row with
    // an empty value, "| Input file |  |", still matches because of its two spaces.
    if (line.rfind("| " + label + " | ", 0) == 0) {
      return line;
    }
  }
  // Tests also use the empty result to assert that a row is absent.
  return "";
}

// An empty string from rowOf fails the size test for any real suffix, so a missing row makes the
// expectation false.
bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test has to come first. The subtraction is unsigned, so for a shorter s it would wrap
  // to a huge position and compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The table of a region's samples when no stage exists.
const std::string kEmptySamples =
    "**Samples**\n"
    "\n"
    "| Metric | Definition | Input |\n"
    "| --- | --- | --- |\n"
    "| RMS level | RMS amplitude of the samples, 20\\*log10(sqrt(sum(x^2)/N)). (dBFS) | - |\n"
    "| Peak level | Largest absolute sample, 20\\*log10(max(\\|min\\|,\\|max\\|)). (dBFS) | - |\n"
    "| Crest factor | Region-scoped time-domain peak-to-RMS ratio (peak/RMS), stored converted linear to dB. (dB) "
    "| - |\n"
    "| Momentary loudness | BS.1770 loudness over a 400 ms sliding window. (LUFS) | - |\n"
    "| Short-term loudness | BS.1770 loudness over a 3 s sliding window. (LUFS) | - |\n"
    "| True peak | Inter-sample peak of the libswresample-oversampled signal. (dBTP) | - |\n"
    "| Sample peak | Largest digital sample without oversampling, 20\\*log10(sample\\_peak). (dBFS) | - |\n"
    "| Spectral mean | Arithmetic mean of the magnitude bins, sum(mag\\[n\\])/size. | - |\n"
    "| Spectral variance | Population variance of the magnitudes about the mean, sum((mag\\[n\\]-mean)^2)/size. | - |\n"
    "| Spectral centroid | Magnitude-weighted mean frequency of the spectrum, "
    "sum(mag\\[n\\]\\*f\\[n\\])/sum(mag\\[n\\]). (Hz) "
    "| - |\n"
    "| Spectral spread | Magnitude-weighted standard deviation of frequency about the centroid. (Hz) | - |\n"
    "| Spectral skewness | Third standardised spectral moment about the centroid. | - |\n"
    "| Spectral kurtosis | Fourth standardised (Pearson) spectral moment about the centroid; not excess kurtosis. "
    "| - |\n"
    "| Entropy | Magnitude-weighted spectral entropy, -sum(mag\\*ln(mag+eps))/ln(N); for astats stages, the "
    "sample-value distribution entropy. | - |\n"
    "| Spectral flatness | Geometric mean over arithmetic mean of the magnitudes, a 0-1 linear ratio. | - |\n"
    "| Spectral crest | Peak magnitude bin over mean magnitude bin, max(mag\\[n\\])/mean(mag\\[n\\]). | - |\n"
    "| Spectral flux | L2 distance between this frame's and the previous frame's magnitude spectrum. | - |\n"
    "| Spectral slope | Linear-regression slope of magnitude against normalised bin index. | - |\n"
    "| Spectral decrease | Relative spectral decrease from the first bin, "
    "sum((mag\\[n\\]-mag\\[0\\])/n)/sum(mag\\[n\\]). "
    "| - |\n"
    "| Spectral roll-off | Frequency below which 85% of the cumulative magnitude lies. (Hz) | - |\n"
    "\n";

// Pins the whole table for a filled record, then the cells of a default one.
TEST(HeaderSectionTest, RunTable) {
  RunRecord r;
  // Both characters would break a table row. The newline becomes a space and the pipe gets a
  // backslash, giving "show final\|cut.wav" in the cell.
  r.Run.InputFile = "show\nfinal|cut.wav";
  r.Run.Executable = "bin/murmel-tone";
  r.Run.ProcessedAt = "2024-05-01T10:00:00+02:00";
  // 3725.5 s is 3600 + 2 * 60 + 5.5, shown as "1h 2m 5s": from a minute up, the fraction of a
  // second is dropped.
  r.Run.DurationS = 3725.5;
  r.Run.SampleRateHz = 44100;
  // One and two channels are written as "mono" and "stereo"; other counts are written as a number,
  // here "6 channels".
  r.Run.Channels = 6;
  EXPECT_EQ(renderHeader(r),
            "# Audio Processing Report\n"
            "\n"
            "## Run\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Input file | show final\\|cut.wav |\n"
            "| Version | - |\n"
            "| Executable | bin/murmel-tone |\n"
            "| Processed at | 2024-05-01T10:00:00+02:00 |\n"
            "| Duration | 1h 2m 5s |\n"
            "| Input sample rate | 44.1 kHz |\n"
            "| Input channels | 6 channels |\n");

  // Empty fields don't all look alike. The version and the sample rate fall back to "-", the file
  // name and the time stay blank, and zero channels is printed as a count.
  RunRecord empty;
  const std::string text = renderHeader(empty);
  EXPECT_EQ(rowOf(text, "Input file"), "| Input file |  |");
  EXPECT_EQ(rowOf(text, "Processed at"), "| Processed at |  |");
  EXPECT_EQ(rowOf(text, "Duration"), "| Duration | 0.0s |");
  EXPECT_EQ(rowOf(text, "Input sample rate"), "| Input sample rate | - |");
  EXPECT_EQ(rowOf(text, "Input channels"), "| Input channels | 0 channels |");
}

TEST(HeaderSectionTest, AProcessedFileHasItsOwnRateAndChannels) {
  RunRecord r;
  r.Run.InputFile = "interview.wav";
  r.Run.SampleRateHz = 48000;
  r.Run.Channels = 2;
  // Analysis only: nothing was written, so only the input is described.
  EXPECT_EQ(rowOf(renderHeader(r), "Output sample rate"), "");
  EXPECT_EQ(rowOf(renderHeader(r), "Output channels"), "");

  // A name for the output file is what makes the two output rows appear. Their values come from
  // the filter settings, not from the input's rate and channels.
  r.Run.OutputFile = "interview-LUFS-16-processed.flac";
  r.Filters = processor::FiltersBlock{};
  r.Filters->Resample.SampleRate = 44100;
  const std::string text = renderHeader(r);
  // The input row keeps 48.0 kHz while the output row takes the resampler's 44100, so the two
  // can't be mixed up unnoticed.
  EXPECT_EQ(rowOf(text, "Input sample rate"), "| Input sample rate | 48.0 kHz |");
  EXPECT_EQ(rowOf(text, "Input channels"), "| Input channels | stereo |");
  EXPECT_EQ(rowOf(text, "Output sample rate"), "| Output sample rate | 44.1 kHz |");
  // The input is stereo, but the chain downmixes, so the output is mono.
  EXPECT_EQ(rowOf(text, "Output channels"), "| Output channels | mono |");
  // The output rows follow the input's.
  EXPECT_LT(text.find("| Input channels |"), text.find("| Output sample rate |"));

  // Without the chain the output's format is not on record.
  r.Filters.reset();
  // The output file is still named, so both rows stay and only their values turn into "-".
  EXPECT_EQ(rowOf(renderHeader(r), "Output sample rate"), "| Output sample rate | - |");
  EXPECT_EQ(rowOf(renderHeader(r), "Output channels"), "| Output channels | - |");
}

TEST(HeaderSectionTest, SkippedPacketsAndMissingAudioFollowTheRunTable) {
  // The cases cover singular and plural wording, and packets and missing seconds each without the
  // other. A very short loss keeps three decimals (0.023 s), the longer ones show one (80.2 s,
  // 18.0 s), and the first gap shows one (45.61 becomes 45.6).
  const struct {
    int64_t skipped;
    double missing;
    double firstGap;
    std::string line;  // after the table; empty: nothing follows it
  } cases[] = {
      {0, 0, 0, ""},
      {1, 0, 0, "**Damaged input:** 1 packet could not be decoded and was skipped; the audio it held is missing.\n"},
      {12, 0, 0,
       "**Damaged input:** 12 packets could not be decoded and were skipped; the audio they held is missing.\n"},
      {1, 0.023, 45.61,
       "**Damaged input:** 1 packet could not be decoded and was skipped; 0.023 s of audio is missing, the first gap "
       "at 45.6 s.\n"},
      {4, 80.2, 12.34,
       "**Damaged input:** 4 packets could not be decoded and were skipped; 80.2 s of audio is missing, the first gap "
       "at 12.3 s.\n"},
      // A dropped page loses its audio without a packet failing.
      {0, 18, 8.02, "**Damaged input:** 18.0 s of audio is missing, the first gap at 8.0 s.\n"},
  };
  for (const auto& c : cases) {
    RunRecord r;
    // Fixes the table's last row to "mono", which is the text the search below relies on.
    r.Run.Channels = 1;
    r.Run.SkippedPackets = c.skipped;
    r.Run.MissingAudioS = c.missing;
    r.Run.FirstGapS = c.firstGap;
    const std::string text = renderHeader(r);
    const std::string tableEnd = "| Input channels | mono |\n";
    // Must stop the test when the row is missing: npos plus the length would wrap to a small
    // offset, and the comparison would run on the wrong part of the text.
    ASSERT_NE(text.find(tableEnd), std::string::npos) << text;
    const std::string after = text.substr(text.find(tableEnd) + tableEnd.size());
    // The notice is set off from the table by one blank line. With nothing skipped and nothing
    // missing, the header ends right after the table.
    EXPECT_EQ(after, c.line.empty() ? "" : "\n" + c.line) << c.skipped << " " << c.missing;
  }
}

TEST(HeaderSectionTest, TheDurationIsTheAudioPublishedWithTheStatedOneBesideItWhenTheyDiffer) {
  RunRecord r;
  r.Run.DurationS = 13.9;
  // With no stated duration on record, the cell has no bracket. Below a minute the seconds keep
  // one decimal.
  EXPECT_EQ(rowOf(renderHeader(r), "Duration"), "| Duration | 13.9s |");
  // 86.2 s is 60 + 26.2, so the bracket reads "1m 26s", next to the 13.9 s that were really there.
  r.Run.StatedDurationS = 86.2;
  EXPECT_EQ(rowOf(renderHeader(r), "Duration"), "| Duration | 13.9s (stated 1m 26s) |");
}

TEST(ProcessingSummaryTest, RowsForPositiveTimes) {
  // Pass3 keeps its default, so the expected table goes from pass 2 straight to pass 4.
  Timings processing;
  processing.Pass1 = 1500ms;
  processing.Pass2 = 65s;
  processing.Pass4 = 300ms;
  processing.RealTimeFactor = 12.34;
  EXPECT_EQ(renderProcessingSummary(processing),
            "## Processing Summary\n"
            "\n"
            "| Stage | Duration |\n"
            "| --- | --- |\n"
            "| Pass 1 (analysis) | 1.5s |\n"
            "| Pass 2 (filter chain) | 1m 5s |\n"
            "| Pass 4 (loudnorm apply) | 0.3s |\n"
            "| Real-time factor | 12.3x |\n");

  Timings analysis;
  analysis.Analysis = 2s;
  // The row is chosen by the raw time, not by its printed form: 10 ms is above zero, so the row
  // stays although it rounds to "0.0s".
  analysis.Adaptation = 10ms;
  EXPECT_EQ(renderProcessingSummary(analysis),
            "## Processing Summary\n"
            "\n"
            "| Stage | Duration |\n"
            "| --- | --- |\n"
            "| Analysis | 2.0s |\n"
            "| Adaptation | 0.0s |\n");

  Timings rtfOnly;
  // Same rule for the factor: 0.04 prints as "0.0x" but still gets its row.
  rtfOnly.RealTimeFactor = 0.04;
  EXPECT_EQ(rowOf(renderProcessingSummary(rtfOnly), "Real-time factor"), "| Real-time factor | 0.0x |");
  // Heading, blank line, two table head lines and the one row make five; the newline at the end
  // adds no further line.
  EXPECT_EQ(testutil::LinesOf(renderProcessingSummary(rtfOnly)).size(), 5U);

  Timings negative;
  // A negative time gets no row, yet it is enough to bring out the heading and the table head.
  // Only a fully default Timings gives an empty string, as the last check shows.
  negative.Pass3 = -1s;
  EXPECT_EQ(renderProcessingSummary(negative),
            "## Processing Summary\n"
            "\n"
            "| Stage | Duration |\n"
            "| --- | --- |\n");

  EXPECT_EQ(renderProcessingSummary(Timings{}), "");
}

// Each field tests one formatting rule of the loudness table, first for a run without an output
// file and then with one.
TEST(LoudnessSectionTest, InputOnly) {
  RunRecord r;
  processor::InputLoudnessMetrics in;
  in.InputI = -23.457;
  in.InputTP = -1.2;
  // Two decimals would print this as 0.00 and hide that it isn't zero, so such small values switch
  // to scientific notation, 3.00e-05.
  in.InputLRA = 0.00003;
  // Loudness cells stop at -70: -80 and the minus infinity below both read "< -70".
  in.InputThresh = -80;
  in.MomentaryLoudness = -kInf;
  in.ShortTermLoudness = kNaN;
  // The bound of a sample-level cell belongs to the capped range: exactly -120 already reads "<
  // -120".
  in.SamplePeak = -120;
  // The value is on record from the start, but the cell shows "-" until the run names an output
  // file. Then it appears with its sign, 7.456 as "+7.46".
  in.TargetOffset = 7.456;
  r.Loudness.Stages.Input = in;
  EXPECT_EQ(
      renderLoudness(r),
      "## Loudness\n"
      "\n"
      "| Metric | Definition | Input |\n"
      "| --- | --- | --- |\n"
      "| Integrated loudness | Gated programme loudness over the whole input, BS.1770 K-weighted mean-square "
      "with two-stage gating. Mono is measured as dual-mono (as if played on two channels), the podcast "
      "convention: a plain BS.1770 meter reads a mono file 3 LU lower. (LUFS) | -23.46 |\n"
      "| True peak | Inter-sample peak of the libswresample-oversampled signal. (dBTP) | -1.20 |\n"
      "| Loudness range | Statistical spread of the 3 s short-term loudness distribution (lra\\_high minus "
      "lra\\_low). (LU) | 3.00e-05 |\n"
      "| Gating threshold | Relative gating threshold, -10 LU below the absolute-gated loudness mean. (LUFS) "
      "| < -70 |\n"
      "| Momentary loudness | BS.1770 loudness over a 400 ms sliding window. (LUFS) | < -70 |\n"
      "| Short-term loudness | BS.1770 loudness over a 3 s sliding window. (LUFS) | - |\n"
      "| Sample peak | Largest digital sample without oversampling, 20\\*log10(sample\\_peak). (dBFS) | < -120 |\n"
      "| Target offset | Residual gap to the target integrated loudness, target\\_i minus output\\_i. (LU) "
      "| - |\n");

  // With a processed output, the input's gap to the target is shown.
  r.Run.OutputFile = "show-LUFS-16-processed.flac";
  // Target offset is a signed cell, so a positive gap carries a plus.
  EXPECT_EQ(rowOf(renderLoudness(r), "Target offset"),
            "| Target offset | Residual gap to the target integrated loudness, target\\_i minus output\\_i. (LU) "
            "| +7.46 |");
}

TEST(LoudnessSectionTest, OutputStagesReadTheirOwnFields) {
  RunRecord r;
  // The fields of this stage hold different numbers, so a row that reads a neighbour's field shows
  // a wrong value, for example -3.50 instead of -3.00 for the true peak.
  processor::OutputLoudnessMetrics filtered;
  filtered.OutputI = -18;
  filtered.OutputTP = -3;
  filtered.OutputLRA = 6;
  filtered.OutputThresh = -28;
  filtered.MomentaryLoudness = -19;
  filtered.ShortTermLoudness = -17;
  filtered.SamplePeak = -3.5;
  // A copy with only the integrated loudness changed, so that row must differ between the two
  // columns and the others must agree. The name is legal, as final is a keyword only in certain
  // places.
  processor::OutputLoudnessMetrics final = filtered;
  final.OutputI = -16;
  r.Loudness.Stages.Filtered = filtered;
  r.Loudness.Stages.Final = final;
  const std::string text = renderLoudness(r);
  // Index 2 is the table head, after the heading and a blank line. The Input column is there even
  // without an input stage, with "-" in its cells, while later stages get a column only when they
  // are on record.
  EXPECT_EQ(testutil::LinesOf(text)[2], "| Metric | Definition | Input | Filtered | Final |");
  const struct {
    const char* label;
    const char* cells;
  } rows[] = {
      {"Integrated loudness", " | - | -18.00 | -16.00 |"}, {"True peak", " | - | -3.00 | -3.00 |"},
      {"Loudness range", " | - | 6.00 | 6.00 |"},          {"Gating threshold", " | - | -28.00 | -28.00 |"},
      {"Momentary loudness", " | - | -19.00 | -19.00 |"},  {"Short-term loudness", " | - | -17.00 | -17.00 |"},
      {"Sample peak", " | - | -3.50 | -3.50 |"},           {"Target offset", " | - | +0.00 | +0.00 |"},
  };
  for (const auto& row : rows) {
    // The expected text starts at the Input cell, so this checks all three value columns and
    // leaves out the definition.
    EXPECT_TRUE(endsWith(rowOf(text, row.label), row.cells)) << rowOf(text, row.label);
  }
}

TEST(DynamicsSectionTest, FieldsAndFilteredColumn) {
  RunRecord r;
  processor::DynamicsMetrics in;
  // The numbers only have to tell the fields apart; they need not make sense together, as with a
  // minimum of -4 above a maximum of -5.
  in.RMSLevel = -20;
  in.PeakLevel = -3;
  in.CrestFactor = 17;
  in.DynamicRange = 90;
  in.MinLevel = -4;
  in.MaxLevel = -5;
  in.RMSPeak = -10;
  in.RMSTrough = -60;
  in.FlatFactor = 0.5;
  // Too small for four decimals, so it is expected as 1.00e-05, whereas the plain zero in the
  // other column prints as 0.0000.
  in.DCOffset = 0.00001;
  in.ZeroCrossingsRate = 0.125;
  in.BitDepth = 16;
  in.Entropy = 0.75;
  r.Dynamics.Stages.Input = in;
  // A stage that is present but holds only defaults still gets its column, and its zeros print as
  // numbers. The "-" is kept for a stage that is absent.
  r.Dynamics.Stages.Filtered = processor::DynamicsMetrics{};
  const std::string text = renderDynamics(r);
  const std::vector<std::string> lines = testutil::LinesOf(text);
  // Four lines before the rows (heading, blank, two of table head) plus 13 rows. The test must end
  // here on another count, since the loop below indexes the lines directly.
  ASSERT_EQ(lines.size(), 17U);
  EXPECT_EQ(lines[0], "## Dynamics");
  EXPECT_EQ(lines[2], "| Metric | Definition | Input | Filtered |");
  const struct {
    const char* label;
    const char* cells;
  } rows[] = {
      {"RMS level", " | -20.00 | 0.00 |"},
      {"Peak level", " | -3.00 | 0.00 |"},
      {"Crest factor", " | 17.0000 | 0.0000 |"},
      {"Dynamic range", " | 90.0000 | 0.0000 |"},
      {"Min level", " | -4.00 | 0.00 |"},
      {"Max level", " | -5.00 | 0.00 |"},
      {"RMS peak", " | -10.00 | 0.00 |"},
      {"RMS trough", " | -60.00 | 0.00 |"},
      {"Flat factor", " | 0.5000 | 0.0000 |"},
      {"DC offset", " | 1.00e-05 | 0.0000 |"},
      {"Zero-crossings rate", " | 0.1250 | 0.0000 |"},
      {"Bit depth", " | 16.0000 | 0.0000 |"},
      {"Entropy", " | 0.7500 | 0.0000 |"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Position 0 means that the line starts with this label. Since the line is picked by index,
    // the loop checks the order of the rows as well as their content.
    EXPECT_EQ(lines[4 + i].rfind(std::string("| ") + rows[i].label + " | ", 0), 0U) << lines[4 + i];
    EXPECT_TRUE(endsWith(lines[4 + i], rows[i].cells)) << lines[4 + i];
  }
}

TEST(SpectralSectionTest, EveryKeyReadsItsField) {
  RunRecord r;
  // Filled by position, so the field at index i holds i + 1 here and i + 101 in the final stage.
  // Reordering the struct's members would shift the values and fail the loop below.
  processor::SpectralMetrics in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, true};
  processor::SpectralMetrics final{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, true};
  r.Spectral.Stages.Input = in;
  r.Spectral.Stages.Final = final;
  const std::vector<std::string> lines = testutil::LinesOf(renderSpectral(r));
  ASSERT_EQ(lines.size(), 17U);
  EXPECT_EQ(lines[0], "## Spectral");
  EXPECT_EQ(lines[2], "| Metric | Definition | Input | Final |");
  const char* labels[] = {"Spectral mean",     "Spectral variance", "Spectral centroid", "Spectral spread",
                          "Spectral skewness", "Spectral kurtosis", "Entropy",           "Spectral flatness",
                          "Spectral crest",    "Spectral flux",     "Spectral slope",    "Spectral decrease",
                          "Spectral roll-off"};
  for (int i = 0; i < 13; ++i) {
    const std::string& line = lines[4 + i];
    EXPECT_EQ(line.rfind(std::string("| ") + labels[i] + " | ", 0), 0U) << line;
    // For i = 2, the centroid, the line must end in " | 3.0000 | 103.0000 |". A row that reads the
    // wrong field or the wrong stage can't produce that pair.
    EXPECT_TRUE(endsWith(line, fmt::format(" | {}.0000 | {}.0000 |", i + 1, i + 101))) << line;
  }
}

TEST(NoiseFloorSectionTest, ValueTable) {
  RunRecord r;
  // Without a noise block the section is left out entirely, heading included.
  EXPECT_EQ(renderNoiseFloor(r), "");
  processor::NoiseMetrics n;
  // On this dBFS row, minus infinity becomes "< -120", not the "< -70" of the loudness rows.
  n.Floor = -kInf;
  n.FloorPrescan = -65.5;
  n.FloorAstats = -70.25;
  n.RoomToneDetectLevel = -55;
  n.VoiceActivated = true;
  n.FlooredFraction = 0.3;
  // Shows as 12.35 with two decimals, while the fraction above keeps four.
  n.ReductionHeadroom = 12.346;
  // The record takes its own copy of n, so the later edits go through r.Noise.
  r.Noise = n;
  EXPECT_EQ(renderNoiseFloor(r),
            "## Noise Floor\n"
            "\n"
            "| Metric | Definition | Value |\n"
            "| --- | --- | --- |\n"
            "| Noise floor | Input VAD noise floor on the K-weighted momentary-LUFS axis (the afftdn seed); a low "
            "percentile of the per-interval level set. A different axis and quantity from the room-tone RMS floor "
            "(measured\\_floor\\_dbfs). (dBFS) | < -120 |\n"
            "| Floor source | Origin of the elected floor: astats, rms\\_estimate, ebur128\\_estimate, or "
            "vad\\_percentile. | - |\n"
            "| Pre-scan floor | Noise floor estimated from the per-interval data, feeding room-tone detection. (dBFS) "
            "| -65.50 |\n"
            "| astats floor | FFmpeg astats noise-floor estimate, the minimum local peak over the sliding window. "
            "(dBFS) | -70.25 |\n"
            "| Room-tone detect level | Adaptive threshold below which an interval is treated as a room-tone "
            "candidate. (dBFS) | -55.00 |\n"
            "| Voice activated | True when the floored (digital-silence) interval fraction is high, the "
            "platform-gated capture signature. | yes |\n"
            "| Floored fraction | Fraction (0..1) of intervals sitting at the digital-silence floor; the detection "
            "margin behind voice\\_activated, which trips at or above the fixed threshold. | 0.3000 |\n"
            "| Reduction headroom | Gap in dB between the noise floor and quiet speech. (dB) | 12.35 |\n"
            "\n");
  // The source was empty in the first rendering and showed as "-"; now the text appears as it is,
  // without the backslash before the underscore that the definitions have.
  r.Noise->FloorSource = "vad_percentile";
  r.Noise->VoiceActivated = false;
  EXPECT_TRUE(endsWith(rowOf(renderNoiseFloor(r), "Floor source"), " | vad_percentile |"));
  EXPECT_TRUE(endsWith(rowOf(renderNoiseFloor(r), "Voice activated"), " | no |"));
}

TEST(RegionsSectionTest, NothingElected) {
  RunRecord r;
  EXPECT_EQ(renderRegions(r), "");
  // A block that exists but elected nothing is not the same as no block: both region headings
  // appear, each with a sentence in place of the profile and a samples table full of "-".
  r.Regions = processor::RegionsBlock{};
  EXPECT_EQ(renderRegions(r), "## Regions\n\n### Room Tone\n\n_No room-tone profile elected._\n\n" + kEmptySamples +
                                  "### Speech\n\n_No speech profile elected._\n\n" + kEmptySamples);
  // The record's reason, when it has one, says why.
  r.Regions->RoomTone.NotElectedReason = "nothing is quieter than the speech";
  // The reason goes into the same sentence, after a colon and before the full stop.
  EXPECT_TRUE(renderRegions(r).starts_with(
      "## Regions\n\n### Room Tone\n\n_No room-tone profile elected: nothing is quieter than the speech._\n\n"));
}

// The measured floor row is the point here: the profile and the region sample both offer a value,
// and the sample's must win.
TEST(RegionsSectionTest, ElectedRoomTone) {
  processor::NoiseProfile p;
  p.Start = 12500ms;
  p.Duration = 1250ms;
  p.MeasuredNoiseFloor = -41;  // the voice-activity floor, above the region's own RMS and peak
  p.PeakLevel = -50;
  // Profile tables round the crest factor to two decimals, 18.46. The samples table prints the
  // same quantity with four.
  p.CrestFactor = 18.456;
  p.Entropy = 0.5;
  p.Spectral.Centroid = 1234.567;
  p.Spectral.Flatness = 0.25;
  p.Spectral.Kurtosis = 3;
  processor::RegionSample region;
  // This is the number behind the "Measured floor" row, -68.12. The -41 held by the profile must
  // not appear.
  region.RMSLevel = -68.123;
  EXPECT_EQ(
      renderRoomToneElected(&p, &region),
      "**Elected profile**\n"
      "\n"
      "| Metric | Definition | Value |\n"
      "| --- | --- | --- |\n"
      "| Start | Start time of the elected region from the input origin. (s) | 12.50 |\n"
      "| Duration | Length of the elected region. (s) | 1.25 |\n"
      "| Measured floor | Input room-tone RMS (dBFS), the RMS level of the elected room-tone region on the "
      "astats RMS axis. A different axis and quantity from the VAD noise floor (floor\\_dbfs). (dBFS) | -68.12 |\n"
      "| Peak level | Largest absolute sample, 20\\*log10(max(\\|min\\|,\\|max\\|)). (dBFS) | -50.00 |\n"
      "| Crest factor | Region-scoped time-domain peak-to-RMS ratio (peak/RMS), stored converted linear to dB. "
      "(dB) | 18.46 |\n"
      "| Entropy | Magnitude-weighted spectral entropy, -sum(mag\\*ln(mag+eps))/ln(N); for astats stages, the "
      "sample-value distribution entropy. | 0.5000 |\n"
      "| Spectral centroid | Magnitude-weighted mean frequency of the elected region's spectrum. (Hz) "
      "| 1234.57 |\n"
      "| Spectral flatness | Geometric over arithmetic mean of the elected region's magnitudes, a 0-1 ratio. "
      "| 0.2500 |\n"
      "| Spectral kurtosis | Fourth standardised spectral moment of the elected region. | 3.0000 |\n"
      "\n");
  // Without the region's own sample there is no measured floor to show.
  EXPECT_TRUE(endsWith(rowOf(renderRoomToneElected(&p, nullptr), "Measured floor"), " | - |"));
}

TEST(RegionsSectionTest, ElectedSpeech) {
  processor::SpeechCandidateMetrics p;
  // The third value is the length, 9500 - 2000 = 7500 ms, and the Duration row shows it in seconds
  // as 7.50. This table has no row for the start.
  p.Region = {2s, 9500ms, 7500ms};
  p.RMSLevel = -22;
  // Below the -120 bound, and the momentary loudness of -71 is below the -70 one, so each kind of
  // bound is tried once in this table.
  p.PeakLevel = -130;
  // 14.125 is exact in binary and lies midway between two results; the tie goes to the even digit,
  // so the cell reads 14.12 and not 14.13.
  p.CrestFactor = 14.125;
  p.MomentaryLUFS = -71;
  p.ShortTermLUFS = -20.5;
  p.TruePeak = -0.5;
  p.SamplePeak = -0.75;
  p.BodyBandRMS = -30;
  p.SibBandRMS = -45;
  p.VoicingDensity = 0.8;
  p.Score = 0.87654;
  const std::string text = renderSpeechElected(&p);
  const std::vector<std::string> lines = testutil::LinesOf(text);
  ASSERT_EQ(lines.size(), 17U);  // heading, blank, 2 table lines, 12 rows, blank
  EXPECT_EQ(lines[0], "**Elected profile**");
  const struct {
    const char* label;
    const char* value;
  } rows[] = {
      {"Duration", "7.50"},
      {"RMS level", "-22.00"},
      {"Peak level", "< -120"},
      {"Crest factor", "14.12"},
      {"Momentary loudness", "< -70"},
      {"Short-term loudness", "-20.50"},
      {"True peak", "-0.50"},
      {"Sample peak", "-0.75"},
      {"Body-band RMS", "-30.00"},
      {"Sibilant-band RMS", "-45.00"},
      {"Voicing density", "0.8000"},
      {"Score", "0.8765"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(lines[4 + i].rfind(std::string("| ") + rows[i].label + " | ", 0), 0U) << lines[4 + i];
    // The leading " | " ties the expected text to the start of the cell, so "7.50" can't pass as
    // the end of a longer number.
    EXPECT_TRUE(endsWith(lines[4 + i], std::string(" | ") + rows[i].value + " |")) << lines[4 + i];
  }
  // A null profile gives only the sentence, without the "Elected profile" label or a table.
  EXPECT_EQ(renderSpeechElected(nullptr), "_No speech profile elected._\n\n");
}

TEST(RegionsSectionTest, CandidatesAndGateStatistics) {
  processor::CandidatesSummary summary;
  // No elected score is set yet, so the table has the count row alone. The score row appears once
  // a value exists, even a tiny one.
  summary.EvaluatedCount = 7;
  EXPECT_EQ(renderCandidatesSummary(summary),
            "**Candidates**\n"
            "\n"
            "| Metric | Definition | Value |\n"
            "| --- | --- | --- |\n"
            "| Evaluated count | Number of region candidates evaluated. | 7 |\n"
            "\n");
  summary.ElectedScore = 0.00005;
  EXPECT_EQ(rowOf(renderCandidatesSummary(summary), "Score"),
            "| Score | Composite candidate-ranking score of the elected region. | 5.00e-05 |");

  // The numbers agree with each other: -35 - (-60) = 25 dB of separation.
  EXPECT_EQ(renderGateStatistics({-35, -60, 25}, true),
            "### Gate Statistics\n"
            "\n"
            "| Metric | Definition | Value |\n"
            "| --- | --- | --- |\n"
            "| Voiced low percentile | 10th percentile of voiced-speech momentary loudness over the elected region: "
            "the quiet edge of speech. (dBFS) | -35.00 |\n"
            "| Noise high percentile | 95th percentile of below-split momentary loudness: the loud edge of the "
            "noise. (dBFS) | -60.00 |\n"
            "| Gate separation | Difference between the voiced low percentile and the noise high percentile. (dB) "
            "| 25.00 |\n"
            "\n");
}

TEST(RegionsSectionTest, SamplesAtEachStage) {
  processor::RegionSamples samples;
  processor::RegionSample in;
  in.RMSLevel = -40;
  in.CrestFactor = 18.456;
  in.TruePeak = -6;
  in.Spectral.Entropy = 0.9;
  in.Spectral.Rolloff = 5000;
  // Copies the input stage and changes two fields, so those two rows must show different columns
  // and the other rows equal ones.
  processor::RegionSample final = in;
  final.CrestFactor = 12;
  final.Spectral.Rolloff = 0.00002;
  samples.Input = in;
  samples.Final = final;
  const std::string text = renderRegionSamples(samples);
  EXPECT_EQ(testutil::LinesOf(text)[2], "| Metric | Definition | Input | Final |");
  // Four lines before the rows, 20 metric rows and the closing blank line.
  EXPECT_EQ(testutil::LinesOf(text).size(), 25U);
  EXPECT_TRUE(endsWith(rowOf(text, "RMS level"), " | -40.00 | -40.00 |"));
  // Four decimals here, so 18.456 prints as 18.4560, unlike the elected profile's two.
  EXPECT_TRUE(endsWith(rowOf(text, "Crest factor"), " | 18.4560 | 12.0000 |"));
  EXPECT_TRUE(endsWith(rowOf(text, "True peak"), " | -6.00 | -6.00 |"));
  EXPECT_TRUE(endsWith(rowOf(text, "Entropy"), " | 0.9000 | 0.9000 |"));
  EXPECT_TRUE(endsWith(rowOf(text, "Spectral roll-off"), " | 5000.0000 | 2.00e-05 |"));
  // The blank line at the end is needed because other blocks follow this one; without it the next
  // heading would touch the table.
  EXPECT_TRUE(endsWith(text, "|\n\n"));
}

TEST(RegionsSectionTest, BlockOrder) {
  RunRecord r;
  processor::RegionsBlock block;
  // Both regions are elected here, so neither "No ... profile elected" sentence may turn up among
  // the collected lines.
  block.RoomTone.Elected = processor::noiseProfileRecord(processor::NoiseProfile{});
  block.Speech.Elected = processor::speechProfileRecord(processor::SpeechCandidateMetrics{});
  block.Speech.CandidatesSummary = processor::CandidatesSummary{3, 0.5};
  block.GateStatistics = processor::GateStatistics{-35, -60, 25};
  r.Regions = block;
  std::vector<std::string> marks;
  for (const std::string& line : testutil::LinesOf(renderRegions(r))) {
    // Drops table lines and blanks, which leaves the headings and bold labels in their order. The
    // empty test must come first, as line[0] of an empty line has no character to compare.
    if (!line.empty() && line[0] != '|') {
      marks.push_back(line);
    }
  }
  // Within Speech, the candidates come between the elected profile and the samples. Room tone has
  // no summary here and so no such label, and the gate statistics close the section.
  EXPECT_EQ(marks,
            (std::vector<std::string>{"## Regions", "### Room Tone", "**Elected profile**", "**Samples**", "### Speech",
                                      "**Elected profile**", "**Candidates**", "**Samples**", "### Gate Statistics"}));
}

TEST(IntervalSummarySectionTest, Rows) {
  RunRecord r;
  EXPECT_EQ(renderIntervalSummary(r), "");
  // With only the count set, the percentile and gap rows are left out, not shown as "-".
  r.IntervalSummary = processor::IntervalSummary{5, std::nullopt, std::nullopt};
  EXPECT_EQ(renderIntervalSummary(r),
            "## Interval Summary\n"
            "\n"
            "| Metric | Definition | Value |\n"
            "| --- | --- | --- |\n"
            "| Interval count | Number of 250 ms intervals sampled over the input. (count) | 5 |\n"
            "\n");

  r.IntervalSummary->Count = 240;
  // Seven values in row order, from minimum to maximum. The last one is far below the others so
  // that the maximum's row also tests the "< -120" form.
  r.IntervalSummary->RMS = processor::RMSDistribution{-50, -49, -48, -45, -43, -41, -130};
  r.IntervalSummary->LargestGapDB = 1;
  std::vector<std::string> rows;
  for (const std::string& line : testutil::LinesOf(renderIntervalSummary(r))) {
    if (line.rfind("| ", 0) == 0) {
      // The search starts at 2 to step over the opening bar, so the first " | " found is the end
      // of the label.
      const size_t end = line.find(" | ", 2);
      // Joins the label and the last cell and drops the long definition. The last " | " is the one
      // before the value, because the closing bar has no space after it; adding 2 keeps the space
      // in front of the value. "| RMS min | ... | -50.00 |" becomes "RMS min = -50.00 |". The
      // table's two head lines pass through here too, hence the first two expected entries.
      rows.push_back(line.substr(2, end - 2) + " =" + line.substr(line.rfind(" | ") + 2));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Metric = Value |", "--- = --- |", "Interval count = 240 |",
                                            "RMS min = -50.00 |", "RMS p10 = -49.00 |", "RMS p25 = -48.00 |",
                                            "RMS p50 = -45.00 |", "RMS p75 = -43.00 |", "RMS p90 = -41.00 |",
                                            "RMS max = < -120 |", "Largest gap = 1.00 |"}));
}

TEST(SpectrogramSectionTest, OnePicturePerParagraphUnderItsRegionAndStage) {
  RunRecord r;
  EXPECT_EQ(renderSpectrograms(r), "");
  // Each entry gives region, stage and path. The fourth member is left at its default, which
  // renders as a link, just like an explicit Written.
  r.Spectrograms = {
      {"whole", "before", "ep.spectrogram-whole-before.png"},
      {"whole", "after", "ep.spectrogram-whole-after.png"},
      {"speech", "before", "ep.spectrogram-speech-before.png"},
      {"speech", "after", "ep.spectrogram-speech-after.png"},
  };
  EXPECT_EQ(renderSpectrograms(r),
            "## Spectrograms\n"
            "\n"
            "### Whole file\n"
            "\n"
            "**Before**\n"
            "\n"
            "[![whole before](ep.spectrogram-whole-before.png)](ep.spectrogram-whole-before.png)\n"
            "\n"
            "**After**\n"
            "\n"
            "[![whole after](ep.spectrogram-whole-after.png)](ep.spectrogram-whole-after.png)\n"
            "\n"
            "### Speech\n"
            "\n"
            "**Before**\n"
            "\n"
            "[![speech before](ep.spectrogram-speech-before.png)](ep.spectrogram-speech-before.png)\n"
            "\n"
            "**After**\n"
            "\n"
            "[![speech after](ep.spectrogram-speech-after.png)](ep.spectrogram-speech-after.png)\n"
            "\n");

  // Kinds and stages outside the fixed lists never show; a later image of the
  // same kind and stage replaces an earlier one.
  r.Spectrograms = {{"whole", "input", "a.png"},
                    {"weird", "input", "w.png"},
                    {"whole", "odd", "o.png"},
                    {"whole", "input", "b|c.png"}};
  // Four entries leave one picture: the unknown region and the unknown stage drop out, and the
  // second "whole input" path replaces a.png. Its pipe turns into %7C in the link.
  EXPECT_EQ(renderSpectrograms(r),
            "## Spectrograms\n\n### Whole file\n\n**Input**\n\n[![whole input](b%7Cc.png)](b%7Cc.png)\n\n");

  // A stage of a region without its image says so.
  r.Spectrograms = {{"roomtone", "after", "rt.png"}, {"speech", "before", "sp.png"}};
  // Room tone has only an "after" and speech only a "before", yet both regions list both stages in
  // the same order, with "-" where the picture is absent.
  EXPECT_EQ(renderSpectrograms(r),
            "## Spectrograms\n"
            "\n"
            "### Room tone\n"
            "\n"
            "**Before**\n"
            "\n"
            "-\n"
            "\n"
            "**After**\n"
            "\n"
            "[![roomtone after](rt.png)](rt.png)\n"
            "\n"
            "### Speech\n"
            "\n"
            "**Before**\n"
            "\n"
            "[![speech before](sp.png)](sp.png)\n"
            "\n"
            "**After**\n"
            "\n"
            "-\n"
            "\n");

  r.Spectrograms = {{"weird", "input", "w.png"}};
  // The list isn't empty, so the heading is written even though its only entry is dropped. An
  // empty list gives no section at all.
  EXPECT_EQ(renderSpectrograms(r), "## Spectrograms\n\n");
}

TEST(SpectrogramSectionTest, OnlyAPictureThatIsThereIsLinked) {
  using processor::SpectrogramFile;
  // The region and stage headings are the same for the three states. Only the paragraph below them
  // changes: a link for a written picture, otherwise a sentence that doesn't mention the path.
  const struct {
    SpectrogramFile file;
    std::string want;
  } cases[] = {
      {SpectrogramFile::Written, "[![whole input](a.png)](a.png)"},
      {SpectrogramFile::Pending, "_Not made yet._"},
      {SpectrogramFile::NotMade, "_The picture could not be made._"},
  };
  for (const auto& c : cases) {
    RunRecord r;
    r.Spectrograms = {{"whole", "input", "a.png", c.file}};
    EXPECT_EQ(renderSpectrograms(r), "## Spectrograms\n\n### Whole file\n\n**Input**\n\n" + c.want + "\n\n") << c.want;
  }
}

TEST(SpectrogramSectionTest, CellEscapes) {
  // The path is used as a link target, so bytes that would end the link or change its meaning are
  // percent-encoded: "#" and "?" would start a fragment or query, "%" would be read as an escape,
  // and "&amp;" as an entity. Non-ASCII text is encoded byte by byte, so the two-byte letter
  // becomes %C3%A9. A name with a colon gets "./" in front, or "we:" would read as a URL scheme.
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"ep.spectrogram-whole-input.png",
       "[![whole input](ep.spectrogram-whole-input.png)](ep.spectrogram-whole-input.png)"},
      {"my file.png", "[![whole input](my%20file.png)](my%20file.png)"},
      {"my <b>.png", "[![whole input](my%20%3Cb%3E.png)](my%20%3Cb%3E.png)"},
      {"a(1).png", "[![whole input](a%281%29.png)](a%281%29.png)"},
      {"tab\tx.png", "[![whole input](tab%09x.png)](tab%09x.png)"},
      {"back\\slash.png", "[![whole input](back%5Cslash.png)](back%5Cslash.png)"},
      {"line\nbreak\r.png", "[![whole input](line%0Abreak%0D.png)](line%0Abreak%0D.png)"},
      {"[x].png", "[![whole input](%5Bx%5D.png)](%5Bx%5D.png)"},
      {"Episode #12?.png", "[![whole input](Episode%20%2312%3F.png)](Episode%20%2312%3F.png)"},
      {"100%.png", "[![whole input](100%25.png)](100%25.png)"},
      {"a&amp;b.png", "[![whole input](a%26amp;b.png)](a%26amp;b.png)"},
      {"we:ird.png", "[![whole input](./we:ird.png)](./we:ird.png)"},
      {"x@y!$'*+,;=~_.png", "[![whole input](x@y!$'*+,;=~_.png)](x@y!$'*+,;=~_.png)"},
      {"\xC3\xA9t\xC3\xA9.png", "[![whole input](%C3%A9t%C3%A9.png)](%C3%A9t%C3%A9.png)"},
      {"", "[![whole input]()]()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spectrogramCell("whole", "input", c.path), c.want) << c.path;
  }
  // The alt text follows other rules than the path: brackets and backslashes get a backslash, and
  // line breaks become spaces. Nothing is percent-encoded.
  EXPECT_EQ(escapeSpectrogramAlt("a[b]\\c\nd\re"), "a\\[b\\]\\\\c d e");
  EXPECT_EQ(escapeSpectrogramAlt("roomtone after"), "roomtone after");
  // Region and stage go through the alt text rules, so the bracket in "who]le" can't close the
  // link text early.
  EXPECT_EQ(spectrogramCell("who]le", "in[put", "p.png"), "[![who\\]le in\\[put](p.png)](p.png)");
}

// Filter settings whose rendering is spelled out in kFilterBlocks below. The two must be changed
// together.
processor::FiltersBlock sampleFilters() {
  processor::FiltersBlock f;
  f.RumbleHighPass = {true, 80, 2, 0.707, 1, "tdii"};
  // A disabled filter keeps its block and its values; only the Enabled row says no. The tiny width
  // tests scientific notation and the empty transform tests the "-" fallback.
  f.BandlimitLowPass = {false, 20500, 2, 0.00005, 0.5, ""};
  processor::NoiseReductionConfig& n = f.NoiseReduction;
  n.Enabled = true;
  n.Strength = 0.00001;
  n.PatchSec = 0.006;
  // Durations in seconds get four decimals, so this prints as 0.0020 and the patch above as
  // 0.0060.
  n.ResearchSec = 0.002;
  n.Smooth = 3;
  n.AfftdnEnabled = true;
  n.AfftdnNoiseReduction = 12;
  n.AfftdnNoiseType = "w";
  n.AfftdnTrackNoise = false;
  n.AfftdnNoiseFloor = -60.456;
  n.AfftdnBandNoise = "";
  // Filled by position: after the flag come threshold, ratio, attack, release, range, knee, makeup
  // and detection. The compressor on the next line has makeup before knee, so the two lists can't
  // be copied from one another.
  f.SpeechGate = {true, -42.5, 2, 5, 200, -24.0824, 3, 1, "rms"};
  f.LevellingCompressor = {true, -18, 3, 10, 200, 0, 4, 1};
  // Switched on, but with an intensity of 0, for which the chain holds no de-esser. The expected
  // table therefore says "Enabled | no".
  f.Deesser = {true, 0, 0.5, 0.8};
  // Deliberately unlike the report: this order puts the de-esser before the downmix and names two
  // filters only, while the expected text has every block, downmix first and de-esser last.
  f.FilterOrder = {"deesser", "downmix"};
  return f;
}

const std::string kFilterBlocks =
    "## Filter Chain\n"
    "\n"
    "### Downmix\n"
    "\n"
    "Stereo-to-mono downmix using FFmpeg's standard downmix matrix.\n"
    "\n"
    "### Rumble high-pass\n"
    "\n"
    "Removes subsonic rumble before the gate. Fixed corner, 2-pole Butterworth (12 dB/oct), non-adaptive.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | yes |\n"
    "| Frequency (Hz) | 80 |\n"
    "| Poles | 2 |\n"
    "| Width (Q) | 0.707 |\n"
    "| Mix | 1.00 |\n"
    "| Transform | tdii |\n"
    "\n"
    "### Band-limit low-pass\n"
    "\n"
    "Unconditional 20.5 kHz band-limit (2-pole, 12 dB/oct), giving the encoder a consistent bandwidth. "
    "Non-adaptive.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | no |\n"
    "| Frequency (Hz) | 20500 |\n"
    "| Poles | 2 |\n"
    "| Width (Q) | 5.00e-05 |\n"
    "| Mix | 0.50 |\n"
    "| Transform | - |\n"
    "\n"
    "### Noise removal\n"
    "\n"
    "anlmdn Non-Local Means denoiser at the source rate, followed by an afftdn FFT spectral denoise tail.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | yes |\n"
    "| Strength (s) | 1.00e-05 |\n"
    "| Patch (s) | 0.0060 |\n"
    "| Research (s) | 0.0020 |\n"
    "| Smooth (m) | 3 |\n"
    "| afftdn enabled | yes |\n"
    "| afftdn noise reduction (dB) | 12 |\n"
    "| afftdn noise floor (dB) | -60.46 |\n"
    "| afftdn noise type | w |\n"
    "| afftdn band noise | - |\n"
    "| afftdn track noise | no |\n"
    "\n"
    "### Speech gate\n"
    "\n"
    "Soft expander for inter-speech cleanup. Threshold and range are adapted per file; the threshold and range "
    "values below are in dB.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | yes |\n"
    "| Threshold (dB) | -42.50 |\n"
    "| Ratio | 2.0 |\n"
    "| Attack (ms) | 5 |\n"
    "| Release (ms) | 200 |\n"
    "| Range (dB) | -24.08 |\n"
    "| Knee | 3.0 |\n"
    "| Makeup | 1.0 |\n"
    "| Detection | rms |\n"
    "\n"
    "### Levelling compressor\n"
    "\n"
    "Gentle levelling. Threshold is speech-RMS-relative (adapted per file); ratio, attack, release, knee are "
    "fixed.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | yes |\n"
    "| Threshold (dB) | -18.00 |\n"
    "| Ratio | 3.0 |\n"
    "| Attack (ms) | 10 |\n"
    "| Release (ms) | 200 |\n"
    "| Makeup (dB) | 0.0 |\n"
    "| Knee | 4.0 |\n"
    "| Mix | 1.00 |\n"
    "\n"
    "### De-esser\n"
    "\n"
    "Sibilance reduction. Intensity is adapted from the speech-region sibilant-band excess; amount and frequency "
    "are fixed (FFmpeg deesser 0-1 normalised params).\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | no |\n"
    "| Intensity (i) | 0.00 |\n"
    "| Amount (m) | 0.50 |\n"
    "| Frequency (f) | 0.80 |\n"
    "\n";

TEST(FilterChainSectionTest, BlocksInFixedOrder) {
  RunRecord r;
  EXPECT_EQ(renderFilters(r), "");
  // The record's channel count is left at its default, and for an unknown count the downmix block
  // uses the stereo wording.
  r.Filters = sampleFilters();
  EXPECT_EQ(renderFilters(r), kFilterBlocks);
}

TEST(FilterChainSectionTest, Diagnostics) {
  RunRecord r;
  r.Filters = sampleFilters();
  // The reasons that are left empty here, for the low-pass and for disabling afftdn, are expected
  // as "-" in the table.
  processor::AdaptiveDiagnostics d;
  d.DynamicRangeDB = 30;
  d.SpeechGateQuietSpeechEstimate = -130;
  d.SpeechGateSpeechSeparation = 20;
  d.SpeechGateSpeechHeadroom = 6;
  d.SpeechGateThresholdUnclamped = -45;
  d.SpeechGateClampReason = "floor";
  d.SpeechGateDepthDB = 12;
  d.SpeechGateNarrowGap = true;
  d.AfftdnEnabled = true;
  // Zero means that no floor was set, so the cell shows "-" and not 0.00.
  d.AfftdnNoiseFloorDB = 0;
  d.AfftdnNoiseType = "w";
  r.Filters->Diagnostics = d;
  // The diagnostics are added after the unchanged filter blocks. Unlike those, this last table has
  // no blank line after it.
  EXPECT_EQ(renderFilters(r), kFilterBlocks +
                                  "### Adaptation diagnostics\n"
                                  "\n"
                                  "| Parameter | Value |\n"
                                  "| --- | --- |\n"
                                  "| Low-pass reason | - |\n"
                                  "| Gate dynamic range (dB) | 30.00 |\n"
                                  "| Quiet-speech estimate (dBFS) | < -120 |\n"
                                  "| Speech separation (dB) | 20.00 |\n"
                                  "| Speech headroom (dB) | 6.00 |\n"
                                  "| Gate threshold unclamped (dB) | -45.00 |\n"
                                  "| Clamp reason | floor |\n"
                                  "| Gate depth (dB) | 12.00 |\n"
                                  "| afftdn enabled | yes |\n"
                                  "| afftdn noise floor (dB) | - |\n"
                                  "| afftdn noise type | w |\n"
                                  "| afftdn disable reason | - |\n");
}

TEST(FilterChainSectionTest, TheDownmixIsDescribedForTheInputsChannels) {
  const struct {
    int64_t channels;
    const char* want;
  } cases[] = {
      {1, "The input is mono: there is nothing to downmix."},
      {2, "Stereo-to-mono downmix using FFmpeg's standard downmix matrix."},
      {6, "6-channel-to-mono downmix using FFmpeg's standard downmix matrix."},
      {0, "Stereo-to-mono downmix using FFmpeg's standard downmix matrix."},  // not known
  };
  for (const auto& c : cases) {
    RunRecord r;
    r.Run.Channels = c.channels;
    r.Filters = sampleFilters();
    // The searched text runs from the block's heading to the next one, so the paragraph must be
    // all that stands between them.
    EXPECT_NE(renderFilters(r).find(std::string("### Downmix\n\n") + c.want + "\n\n### Rumble high-pass"),
              std::string::npos)
        << c.channels;
  }
}

TEST(FilterChainSectionTest, TheDeEsserIsEnabledOnlyWhenTheChainHoldsIt) {
  const struct {
    bool enabled;
    double intensity;
    // The filter counts as enabled only when the flag is set and the intensity is above zero. NaN
    // fails that comparison, so it gives "no" as well.
    const char* want;
  } cases[] = {{true, 0, "no"}, {true, 0.35, "yes"}, {false, 0.35, "no"}, {true, kNaN, "no"}};
  for (const auto& c : cases) {
    RunRecord r;
    r.Filters = sampleFilters();
    r.Filters->Deesser.Enabled = c.enabled;
    r.Filters->Deesser.Intensity = c.intensity;
    const std::string text = renderFilters(r);
    // Every filter table has an "Enabled" row, and the lookup returns the first; without this cut
    // it would read the rumble high-pass.
    const std::string deesser = text.substr(text.find("### De-esser"));
    EXPECT_EQ(rowOf(deesser, "Enabled"), std::string("| Enabled | ") + c.want + " |")
        << c.enabled << " " << c.intensity;
    // The report says what the chain holds.
    EXPECT_EQ(std::string(c.want) == "yes", r.Filters->BuildFilterSpec().find("deesser=") != std::string::npos);
  }
}

TEST(FilterChainSectionTest, NoiseFloorCell) {
  const struct {
    double value;
    // Only a finite value below zero counts as a floor. Minus infinity therefore gives "-" here
    // and not the "< -120" of other level cells, while a tiny negative value is still shown, as
    // -1.00e-05.
    const char* want;
  } cases[] = {{0, "-"}, {3, "-"}, {kNaN, "-"}, {-60.456, "-60.46"}, {-0.00001, "-1.00e-05"}, {-kInf, "-"}};
  for (const auto& c : cases) {
    EXPECT_EQ(afftdnNoiseFloorCell(c.value), c.want) << c.value;
  }
}

// A complete normalisation result shared by the tests below; its rendering is kLimiterAndTargets.
// Tests change single fields on their own copy.
processor::NormalisationResult sampleNormalisation() {
  processor::NormalisationResult n;
  n.LimiterEnabled = true;
  n.LimiterCeiling = -1;
  n.LimiterGain = 3.5;
  // Silence before the limiter, expected as "< -120" in the true-peak row.
  n.LimiterFilteredTP = -kInf;
  n.PreGainDB = 0;
  n.LimiterClamped = false;
  n.RequestedTargetI = -16;
  n.EffectiveTargetI = -16;
  n.GainApplied = 2.25;
  n.LinearModeForced = true;
  // Fits the other values: -18.25 + 2.25 dB of gain gives the -16 target, and the output measures
  // -16.02.
  n.InputLUFS = -18.25;
  n.InputTP = -2.5;
  n.OutputLUFS = -16.02;
  n.OutputTP = -1.5;
  n.WithinTarget = true;
  n.Pass3FilterPrefix = "alimiter";
  return n;
}

const std::string kLimiterAndTargets =
    "## Peak Limiter\n"
    "\n"
    "Transparent limiter that creates true-peak headroom so loudnorm reaches the target in linear mode. Pre-gain "
    "raises very quiet recordings before limiting.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Enabled | yes |\n"
    "| Ceiling (dBTP) | -1.00 |\n"
    "| Gain required (dB) | 3.50 |\n"
    "| Filtered true peak (dBTP) | < -120 |\n"
    "| Pre-gain (dB) | 0.00 |\n"
    "| Ceiling clamped | no |\n"
    "\n"
    "## Loudnorm\n"
    "\n"
    "EBU R128 loudness normalisation in linear mode using the Pass-3 measured input statistics.\n"
    "\n"
    "| Parameter | Value |\n"
    "| --- | --- |\n"
    "| Requested target (LUFS) | -16.00 |\n"
    "| Effective target (LUFS) | -16.00 |\n"
    "| Gain applied (dB) | 2.25 |\n"
    "| Linear mode forced | yes |\n"
    "| Input loudness (LUFS) | -18.25 |\n"
    "| Input true peak (dBTP) | -2.50 |\n"
    "| Output loudness (LUFS) | -16.02 |\n"
    "| Output true peak (dBTP) | -1.50 |\n";

TEST(NormalisationSectionTest, WithoutParsedStatistics) {
  RunRecord r;
  EXPECT_EQ(renderNormalisation(r), "");
  // A record built from no result renders like one that was never set: no headings at all.
  r.Normalisation = processor::normalisationRecord{};
  EXPECT_EQ(renderNormalisation(r), "");
  // The measured rows and the normalisation type depend on parsed statistics and are left out
  // without them. The deviation row stays, with "-".
  r.Normalisation = processor::normalisationRecord(sampleNormalisation());
  EXPECT_EQ(renderNormalisation(r), kLimiterAndTargets +
                                        "| Deviation from target (LU) | - |\n"
                                        "\n");
}

TEST(NormalisationSectionTest, ParsedStatistics) {
  processor::NormalisationResult n = sampleNormalisation();
  // Each value carries a flag that says whether it was parsed. The input LRA has it off, so its
  // cell is "-", which keeps it apart from a measured 0.
  processor::LoudnormMeasured m;
  m.InputI = {-18.3, true};
  m.InputTP = {-2.5, true};
  m.InputLRA = {0, false};
  m.InputThresh = {-80, true};
  m.OutputI = {-16, true};
  m.OutputTP = {-130, true};
  m.OutputLRA = {0.00005, true};
  m.OutputThresh = {-26.1, true};
  m.TargetDeviation = {-0.02, true};
  n.LoudnormParsed = m;
  processor::LoudnormStats stats;
  // The type comes from this second struct, not from the parsed numbers, so it can be absent while
  // they are there.
  stats.NormalizationType = "linear";
  n.LoudnormStats = stats;
  RunRecord r;
  r.Normalisation = processor::normalisationRecord(n);
  EXPECT_EQ(renderNormalisation(r), kLimiterAndTargets +
                                        "| Measured input integrated (LUFS) | -18.30 |\n"
                                        "| Measured input true peak (dBTP) | -2.50 |\n"
                                        "| Measured input LRA (LU) | - |\n"
                                        "| Measured input threshold (LUFS) | < -70 |\n"
                                        "| Measured output integrated (LUFS) | -16.00 |\n"
                                        "| Measured output peak before the final limiter (dBTP) | < -120 |\n"
                                        "| Measured output LRA (LU) | 5.00e-05 |\n"
                                        "| Measured output threshold (LUFS) | -26.10 |\n"
                                        "| Normalisation type | linear |\n"
                                        "| Deviation from target (LU) | -0.02 |\n"
                                        "\n");

  // Parsed statistics without the file record, and a deviation that did not parse.
  n.LoudnormStats.reset();
  // The number -0.02 is still in place; only the flag is cleared, and that alone must turn the
  // cell into "-".
  n.LoudnormParsed->TargetDeviation.OK = false;
  r.Normalisation = processor::normalisationRecord(n);
  const std::string text = renderNormalisation(r);
  EXPECT_EQ(rowOf(text, "Normalisation type"), "| Normalisation type | - |");
  EXPECT_EQ(rowOf(text, "Deviation from target (LU)"), "| Deviation from target (LU) | - |");
}

TEST(NormalisationSectionTest, ClickRemoverRowsSayWhetherPassFourRanIt) {
  // The part that is the same in all three cases, up to the table's second head line.
  const std::string kBlock =
      "## Click Remover\n"
      "\n"
      "adeclick after the resampler in pass 4, only where pass 1 found clicks in the pauses; at its threshold it "
      "also rewrites click-free speech. Fixed settings.\n"
      "\n"
      "| Parameter | Value |\n"
      "| --- | --- |\n";
  // One case: the two switches that decide whether pass 4 ran the filter, the reason text, and the
  // rows expected after the fixed block.
  struct tc {
    const char* name;
    bool skipped;
    bool enabled;
    const char* reason;  // null: no diagnostics
    std::string want;
  };
  const std::string settings =
      "| Threshold (t) | 1.7 |\n| Window (ms) | 55 |\n| Overlap (%) | 50 |\n| Method (m) | s |\n\n";
  // "Ran in pass 4" needs both: normalisation not skipped and the filter enabled. In the last case
  // it says no while "Enabled" still says yes, because that row reports the setting, not the run.
  const tc cases[] = {
      {"ran", false, true, "clicks in 9 of 80 pause intervals",
       "| Ran in pass 4 | yes |\n| Reason | clicks in 9 of 80 pause intervals |\n| Enabled | yes |\n" + settings},
      {"turned off", false, false, "clicks in 0 of 80 pause intervals",
       "| Ran in pass 4 | no |\n| Reason | clicks in 0 of 80 pause intervals |\n| Enabled | no |\n" + settings},
      {"normalisation skipped", true, true, nullptr,
       "| Ran in pass 4 | no |\n| Reason | - |\n| Enabled | yes |\n" + settings},
  };
  for (const tc& c : cases) {
    processor::NormalisationResult n = sampleNormalisation();
    n.Skipped = c.skipped;
    RunRecord r;
    r.Normalisation = processor::normalisationRecord(n);
    // The click remover's settings live with the filters, so this block has to exist. The other
    // normalisation tests leave it out, and their expected text has no such heading.
    r.Filters.emplace();
    // Assigning through the base reference fills only the shared settings with the defaults and
    // leaves the rest of the block alone. The flag is set afterwards because this assignment would
    // overwrite it.
    static_cast<processor::filterConfigDefaults&>(*r.Filters) = processor::defaultFilterConfigDefaults();
    r.Filters->Adeclick.Enabled = c.enabled;
    if (c.reason != nullptr) {
      r.Filters->Diagnostics.emplace();
      r.Filters->Diagnostics->DeclickerReason = c.reason;
    }
    const std::string text = renderNormalisation(r);
    const auto at = text.find("## Click Remover");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Compares up to the end of the text, so the click remover must also be the section's last
    // block.
    EXPECT_EQ(text.substr(at), kBlock + c.want) << c.name;
  }
}

TEST(NormalisationSectionTest, ALimiterThatDoesNotRunHasNoCeiling) {
  processor::NormalisationResult n = sampleNormalisation();
  n.LimiterEnabled = false;
  // A ceiling is on record although the limiter is off; the row must hide it, since nothing was
  // held to that level.
  n.LimiterCeiling = -24;
  RunRecord r;
  r.Normalisation = processor::normalisationRecord(n);
  const std::string text = renderNormalisation(r);
  EXPECT_EQ(rowOf(text, "Enabled"), "| Enabled | no |");
  EXPECT_EQ(rowOf(text, "Ceiling (dBTP)"), "| Ceiling (dBTP) | - |");
  // The values measured whether it runs or not stay.
  EXPECT_EQ(rowOf(text, "Gain required (dB)"), "| Gain required (dB) | 3.50 |");
}

TEST(NormalisationSectionTest, Cells) {
  // The flag comes before the number: -16 would be valid, but it was not parsed, so the cell is
  // "-".
  EXPECT_EQ(loudnormValueCell({-16, false}, metricFormatLUFS), "-");
  EXPECT_EQ(loudnormValueCell({-71, true}, metricFormatLUFS), "< -70");
  // The caller chooses the format: the LUFS one caps at -70, the signed one writes a sign with two
  // decimals.
  EXPECT_EQ(loudnormValueCell({-0.5, true}, metricFormatSigned), "-0.50");
  EXPECT_EQ(targetDeviationCell(std::nullopt), "-");
  processor::LoudnormMeasured m;
  m.TargetDeviation = {0, true};
  // A parsed zero is a real result and carries a plus, unlike the "-" for no statistics at all.
  EXPECT_EQ(targetDeviationCell(m), "+0.00");
}

// What the engine hands over for a -24 LUFS run: room tone elected, with
// the voice-activity floor (on the loudness axis) above the region's own RMS
// and peak; speech candidates scored but none elected.
processor::ProcessingResult resultAtMinus24() {
  // The measurements are shared by pointer with the result, which keeps them alive after this
  // function returns.
  auto m = std::make_shared<processor::AudioMeasurements>();
  m->Loudness.InputI = -25;
  // The input's gap, stored ready made: -24 - (-25) = 1 LU.
  m->Loudness.TargetOffset = 1;
  processor::NoiseProfile room;
  room.Start = 1s;
  room.Duration = 2s;
  room.MeasuredNoiseFloor = -41;
  room.PeakLevel = -50;
  m->Regions.Noise = room;
  processor::RegionSample roomSample;
  roomSample.RMSLevel = -68;
  roomSample.PeakLevel = -50;
  m->Regions.ElectedRoomToneSample = roomSample;
  m->Regions.SpeechCandidates = {processor::SpeechCandidateMetrics{}};
  // Zero stands for no voiced percentile. The separation of 60 below is then only 0 - (-60), so
  // the report must show "-" for both and keep the noise percentile.
  m->Regions.VoicedLowPercentile = 0;
  m->Regions.NoiseHighPercentile = -60;
  m->Regions.GateSeparationDB = 60;

  processor::ProcessingResult r;
  r.InputPath = "/rec/host.wav";
  r.OutputPath = "/rec/host-LUFS-24-processed.flac";
  r.Measurements = m;
  auto config = std::make_shared<processor::EffectiveFilterConfig>(processor::defaultFilterConfigDefaults());
  config->Loudnorm.TargetI = -24;
  r.Config = config;
  r.FilteredMeasurements = processor::OutputMeasurements{};
  // Leaves -24 - (-30) = 6 LU to the target, which the Filtered column is expected to show.
  r.FilteredMeasurements->Loudness.OutputI = -30;
  processor::NormalisationResult norm;
  norm.EffectiveTargetI = -24;
  norm.RequestedTargetI = -24;
  norm.FinalMeasurements = processor::OutputMeasurements{};
  // A quarter of a LU below the target, so the Final column must read +0.25.
  norm.FinalMeasurements->Loudness.OutputI = -24.25;
  r.NormResult = norm;
  return r;
}

TEST(ProcessedReportTest, RowsShowWhatTheRecordMeasured) {
  // Goes through the same conversion from result to record, so these checks cover how the fields
  // are carried over as well as how they are printed.
  const RunRecord rec = processor::NewRunRecord(resultAtMinus24());

  const std::string header = renderHeader(rec);
  // The result holds full paths; the report shows the file names without their directory.
  EXPECT_EQ(rowOf(header, "Input file"), "| Input file | host.wav |");
  EXPECT_EQ(rowOf(header, "Output file"), "| Output file | host-LUFS-24-processed.flac |");

  // Each stage's gap to the -24 LUFS target.
  const std::string loudness = renderLoudness(rec);
  // The columns are input, filtered and final. The last two gaps were not set by hand but follow
  // from the target and each stage's loudness.
  EXPECT_TRUE(endsWith(rowOf(loudness, "Target offset"), " | +1.00 | +6.00 | +0.25 |")) << loudness;

  const std::string regions = renderRegions(rec);
  // Keeps only the room-tone part, so that no row from the speech tables can answer the lookup.
  const std::string roomTone = regions.substr(0, regions.find("### Speech"));
  // The region's own RMS of -68 must get through, not the voice-activity floor of -41 from the
  // profile.
  EXPECT_TRUE(endsWith(rowOf(roomTone, "Measured floor"), " | -68.00 |")) << roomTone;

  const std::string gate = regions.substr(regions.find("### Gate Statistics"));
  EXPECT_TRUE(endsWith(rowOf(gate, "Voiced low percentile"), " | - |")) << gate;
  EXPECT_TRUE(endsWith(rowOf(gate, "Noise high percentile"), " | -60.00 |")) << gate;
  // The separation was handed over as 60 but depends on the missing voiced percentile, so it is
  // hidden with it.
  EXPECT_TRUE(endsWith(rowOf(gate, "Gate separation"), " | - |")) << gate;
}

TEST(ProcessedReportTest, AnAnalysisHasNoOutputRow) {
  // An analysis record can be made from the path alone, with a null pointer in place of the
  // measurements.
  const RunRecord rec = processor::NewAnalysisRunRecord("/rec/host.wav", nullptr);
  const std::string header = renderHeader(rec);
  EXPECT_EQ(rowOf(header, "Input file"), "| Input file | host.wav |");
  // The row is absent altogether, not present with a "-".
  EXPECT_EQ(rowOf(header, "Output file"), "");
}

}  // namespace
}  // namespace murmel::report
