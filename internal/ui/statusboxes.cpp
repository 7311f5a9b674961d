/*
 * Turns a digest into rows of fixed width, frames them and writes a title over the top border. A
 * box depends only on the digest and the requested height, so the cache kept in each file uses
 * those two as its key. refreshStatusBoxCache fills that cache, while statusBoxPanels reads it
 * and, on a miss, draws without storing. Before the digest is ready both boxes show the same
 * labels with placeholders, so their size does not change when the values arrive.
 */
#include "ui/statusboxes.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cli/styles.h"
#include "term/style.h"
#include "term/text.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::ui {
namespace {

// Padding and border add four columns, making the boxes 27 and 34 wide. The icon and its blank
// take two more, which leaves 23 - 2 - 10 = 11 columns for a chain value and 30 - 2 - 13 = 15 for
// an analysis value.
constexpr int kChainInnerWidth = 23;
constexpr int kChainLabelWidth = 10;
constexpr int kAnalysisInnerWidth = 30;
constexpr int kAnalysisLabelWidth = 13;

// "%.1f" with a trailing ".0" removed.
std::string trimmedOneDecimal(double value) {
  // Rounding comes before the cut, so 11.96 becomes "12.0" and then "12".
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) {
    text.resize(text.size() - 2);
  }
  return text;
}

// The texts of the characters of a text; a byte that is not valid UTF-8 counts
// as one character.
std::vector<std::string_view> characters(std::string_view text) {
  // The parts are views into the text, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    // Taking at least one byte keeps the loop moving.
    const size_t n = std::max<size_t>(Utf8SequenceLength(text, i), 1);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string joinCharacters(const std::vector<std::string_view>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) {
    out += chars[i];
  }
  return out;
}

// A digest that holds NaN does not equal itself, so it misses the cache and is drawn each time.
bool cacheHolds(const FileProgress& file, int joinHeight) {
  const statusBoxCache& cache = file.statusBoxCache;
  return cache.valid && cache.summary == file.Summary && cache.joinHeight == joinHeight;
}

}  // namespace

bool statusBoxesFit(int termWidth) { return termWidth >= kStatusBoxesMinWidth; }

std::string joinStatusBoxes(const std::string& passBox, const FileProgress& file, int termWidth) {
  if (!statusBoxesFit(termWidth)) {
    return passBox;
  }
  // Both side boxes are asked to be as tall as the pass box, so their bottom borders line up once
  // it has ten lines or more.
  const int h = term::Height(passBox);
  const auto [chain, analysis] = statusBoxPanels(h, file);
  return term::JoinHorizontal({passBox, " ", chain, " ", analysis});
}

void refreshStatusBoxCache(FileProgress& file, int joinHeight) {
  if (cacheHolds(file, joinHeight)) {
    return;
  }
  statusBoxCache& cache = file.statusBoxCache;
  cache.chain = renderChainBox(joinHeight, file.Summary);
  cache.analysis = renderAnalysisBox(joinHeight, file.Summary);
  // The key is stored together with the drawings; updating one without the other would let
  // cacheHolds accept boxes of another digest or height.
  cache.summary = file.Summary;
  cache.joinHeight = joinHeight;
  cache.valid = true;
}

std::pair<std::string, std::string> statusBoxPanels(int joinHeight, const FileProgress& file) {
  if (cacheHolds(file, joinHeight)) {
    return {file.statusBoxCache.chain, file.statusBoxCache.analysis};
  }
  return {renderChainBox(joinHeight, file.Summary), renderAnalysisBox(joinHeight, file.Summary)};
}

std::string renderChainBox(int height, const AdaptedSummary& s) {
  constexpr std::string_view title = "Filter Chain";
  constexpr int lw = kChainLabelWidth;
  if (!s.ChainReady) {
    return pendingBox(title, kChainInnerWidth, lw, height,
                      {"Downmix", "Hi-pass", "Lo-pass", "Denoise", "Gate", "Comp", "De-esser", "Limiter"});
  }

  std::string downmix = s.DownmixMono ? "mono" : "—";
  // Without a rate the slash is left out too: "mono" alone, against "mono/44.1㎑" with 44100. No
  // downmix but a rate gives "—/44.1㎑".
  if (s.SampleRate > 0) {
    downmix = fmt::format("{}/{}", downmix, formatSampleRate(s.SampleRate));
  }
  std::string denoise = "—";
  if (s.DenoiseNLM && s.DenoiseFFT) {
    denoise = "NLM+FFT";
  } else if (s.DenoiseNLM) {
    denoise = "NLM";
  } else if (s.DenoiseFFT) {
    denoise = "FFT";
  }

  std::vector<std::string> rows = {
      activeRow("Downmix", lw, downmix),
      activeRow("Hi-pass", lw, formatHz(s.HighPassHz)),
      activeRow("Lo-pass", lw, formatHz(s.LowPassHz)),
      activeRow("Denoise", lw, denoise),
      activeRow("Gate", lw, fmt::format("{:.1f} {}", s.GateThreshDB, "㏈")),
      activeRow("Comp", lw, fmt::format("{:.1f} {}", s.CompThreshDB, "㏈")),
      s.DeesserOn ? activeRow("De-esser", lw, fmt::format("i={:.2f}", s.DeesserI)) : offRow("De-esser", lw, "OFF"),
  };
  // The limiter becomes ready on its own, so a box with an indigo border can still end in a
  // pending row.
  if (!s.LimiterReady) {
    rows.push_back(pendingRow("Limiter", lw));
  } else if (s.LimiterEnabled) {
    rows.push_back(activeRow("Limiter", lw, fmt::format("{:.1f} {}", s.LimiterCeiling, "㏈TP")));
  } else {
    rows.push_back(offRow("Limiter", lw, "OFF"));
  }
  return statusBox(title, kChainInnerWidth, height, true, rows);
}

// The gap row needs both speech and a noise floor, because it compares the two; if either is
// missing it shows "n/a". A gate depth of zero or less counts as having no value.
std::string renderAnalysisBox(int height, const AdaptedSummary& s) {
  constexpr std::string_view title = "Analysis";
  constexpr int lw = kAnalysisLabelWidth;
  if (!s.ChainReady) {
    return pendingBox(
        title, kAnalysisInnerWidth, lw, height,
        {"True Peak", "Voice avg", "Noise floor", "SNR Gap", "Gate depth", "Dynamic", "Sibilance", "Loudness"});
  }
  // Every row comes from pass 1 and the tuning, both over once the digest is
  // ready: a row without a value then says so rather than stay pending.
  const std::vector<std::string> rows = {
      activeRow("True Peak", lw, fmt::format("{:.1f} {}", s.TruePeakDBTP, "㏈TP")),
      s.HasSpeech ? activeRow("Voice avg", lw, fmt::format("{:.1f} {}", s.VoiceAvgDB, "㏈"))
                  : offRow("Voice avg", lw, "n/a"),
      s.HasNoiseFloor ? activeRow("Noise floor", lw, fmt::format("{:.0f} {}", s.NoiseFloorDB, "㏈"))
                      : offRow("Noise floor", lw, "n/a"),
      s.HasSpeech && s.HasNoiseFloor
          ? activeRow("SNR Gap", lw, fmt::format("{:.0f} {} {}", s.SeparationDB, "㏈", separationBar(s.SeparationDB)))
          : offRow("SNR Gap", lw, "n/a"),
      s.GateDepthDB > 0 ? activeRow("Gate depth", lw, fmt::format("{:.0f} {}", s.GateDepthDB, "㏈"))
                        : offRow("Gate depth", lw, "n/a"),
      activeRow("Dynamic", lw, fmt::format("{:.1f} LU → {:.1f}:1", s.InputLRA, s.GateRatio)),
      s.HasSibilance ? activeRow("Sibilance", lw, fmt::format("{:.0f} {}", s.SibilanceDB, "㏈"))
                     : offRow("Sibilance", lw, "n/a"),
      activeRow("Loudness", lw, fmt::format("{:.1f} LUFS", s.InputLUFS)),
  };
  return statusBox(title, kAnalysisInnerWidth, height, true, rows);
}

std::string statusBox(std::string_view title, int innerWidth, int height, bool ready,
                      const std::vector<std::string>& rows) {
  const term::Colour border = ready ? term::Colour(cli::ColourIndigo) : term::Colour(cli::ColourBlue);
  term::Style style = term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(border).Padding(0, 1);
  if (height > 0) {
    // The two border lines are taken off the requested height. The result is a least height: eight
    // rows still make a box of ten lines when seven are asked for.
    style = style.Height(height - 2);
  }
  std::string content;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      content += "\n";
    }
    // Each row is brought to the same width, so a long value is cut instead of wrapping or
    // widening the box.
    content += fitWidth(rows[i], innerWidth);
  }
  return overlayBorderTitle(style.Render(content), title, border);
}

std::string pendingBox(std::string_view title, int innerWidth, int labelWidth, int height,
                       const std::vector<std::string>& labels) {
  std::vector<std::string> rows;
  rows.reserve(labels.size());
  for (const std::string& label : labels) {
    rows.push_back(pendingRow(label, labelWidth));
  }
  return statusBox(title, innerWidth, height, false, rows);
}

std::string overlayBorderTitle(const std::string& box, std::string_view title, term::Colour colour) {
  const size_t newline = box.find('\n');
  if (newline == std::string::npos) {
    return box;
  }
  // Styling is stripped so that the positions below count visible characters and not escape
  // sequences. The text is kept in a variable because the characters are views into it.
  const std::string plainLine = term::Strip(std::string_view(box).substr(0, newline));
  const std::vector<std::string_view> plain = characters(plainLine);
  const size_t titleChars = characters(title).size();
  // A corner and one border character must remain on each side. On the 27 characters of the chain
  // box, "Filter Chain" takes 12 and leaves 27 - 2 - 12 = 13 after it.
  if (plain.size() < titleChars + 4) {
    return box;
  }
  const term::Style edge = term::Style().Foreground(colour);
  std::string first = edge.Render(joinCharacters(plain, 0, 2));
  first += fg(cli::ColourGrey, title);
  first += edge.Render(joinCharacters(plain, titleChars + 2, plain.size()));
  return first + box.substr(newline);
}

// Widths are terminal columns, not bytes or characters: "㏈" takes two, so it gets two blanks to
// reach four.
std::string fitWidth(std::string_view text, int width) {
  const int w = term::Width(text);
  if (w == width) {
    return std::string(text);
  }
  if (w < width) {
    return std::string(text) + std::string(static_cast<size_t>(width - w), ' ');
  }
  return term::Truncate(text, width);
}

// The label is padded to labelWidth, which lines the values up in one column across the rows of a
// box.
std::string statusRow(std::string_view icon, term::Colour iconColour, std::string_view label, int labelWidth,
                      std::string_view value, term::Colour valueColour) {
  return fmt::format("{} {}{}", fg(iconColour, icon),
                     term::Style().Foreground(cli::ColourGrey).Width(labelWidth).Render(label), fg(valueColour, value));
}

std::string activeRow(std::string_view label, int labelWidth, std::string_view value) {
  return statusRow("●", cli::ColourGreen, label, labelWidth, value, cli::ColourText);
}

std::string offRow(std::string_view label, int labelWidth, std::string_view value) {
  return statusRow("○", cli::ColourGrey, label, labelWidth, value, cli::ColourGrey);
}

std::string pendingRow(std::string_view label, int labelWidth) {
  return statusRow("○", cli::ColourGrey, label, labelWidth, "⋯", cli::ColourGrey);
}

std::string separationBar(double separationDB) {
  const std::vector<term::AdaptiveColour> stops =
      term::Blend1D(3, std::vector<term::AdaptiveColour>{cli::ColourRed, cli::ColourYellow, cli::ColourGreen});
  // The bar is full at 60 ㏈, so a cell stands for 20 and is filled from its half on: 45 gives 2.25
  // and fills two, 50 gives 2.5 and fills three.
  return renderFilledBar(3, filledCells(separationDB / 60, 3), std::vector<term::Colour>(stops.begin(), stops.end()));
}

std::string formatHz(double hz) {
  // The unit is chosen before rounding, so 999.6 prints as "1000 ㎐" and 1000 as "1 ㎑".
  if (hz < 1000) {
    return fmt::format("{:.0f} {}", hz, "㎐");
  }
  return trimmedOneDecimal(hz / 1000) + " ㎑";
}

// There is no blank before the unit: "mono/44.1㎑" fills the 11 value columns of the chain box
// exactly, and one more would be cut.
std::string formatSampleRate(int64_t rate) { return trimmedOneDecimal(static_cast<double>(rate) / 1000) + "㎑"; }

}  // namespace murmel::ui
