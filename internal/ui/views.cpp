/*
 * Draws the processing view as text: a header with the counts, then one entry per file.
 * renderProcessingView leads through the queue functions to renderFileEntryWithPassBox, which
 * picks the entry's form by the file's status. A running file gets a pass box from
 * renderFileDetails, holding the progress bar, the timeline and, once a level is known, the meter
 * with its peak marker. The functions take the model by const reference and return strings; what
 * they share is the styles and the colour tables, which are built on first use and then kept.
 */
#include "ui/views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/styles.h"
#include "term/text.h"
#include "ui/donebox.h"
#include "ui/model.h"
#include "ui/statusboxes.h"
#include "ui/view_util.h"

namespace murmel::ui {

const term::Style greyBoxStyle =
    term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(cli::ColourGrey).Padding(0, 1);
const term::Style emphasisStyle = term::Style().Bold().Foreground(cli::ColourText);
const term::Style greenStyle = term::Style().Foreground(cli::ColourGreen);
const term::Style redStyle = term::Style().Foreground(cli::ColourRed);
const term::Style orangeStyle = term::Style().Foreground(cli::ColourOrange);
const term::Style mutedStyle = term::Style().Foreground(cli::ColourGrey);
const term::Style passBoxStyle =
    term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(cli::ColourBlue).Padding(0, 1);
// For meter cells beyond the end of the colour table.
const term::Style meterFallbackStyle = term::Style().Foreground(cli::ColourRed);

namespace {

// Forty cells over the 70 dB from the floor to 0 make 1.75 dB a cell. The colour table in
// meterColours has the same length.
constexpr int kMeterCells = 40;
constexpr double kMeterFloorDB = -70;
// 2π × 1.2 Hz: the peak marker's pulse.
constexpr double kPulseAngularFrequency = 7.5398223686155035;

constexpr std::string_view kBarFull = "▰";
constexpr std::string_view kBarEmpty = "▱";
constexpr std::string_view kMeterFull = "\u2593";
constexpr std::string_view kMeterEmpty = "\u2591";

term::Rgb resolved(const term::AdaptiveColour& c) { return c.Resolve(term::HasDarkBackground()); }

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// The meter cell a level in dB falls into, cut toward zero and clamped.
int meterCell(double levelDB, int hi) {
  // For example -35 dB is halfway and gives cell 20, and -20 dB gives 28.57, cut to 28. Levels
  // under the floor and not a number give 0.
  return truncClamp((levelDB - kMeterFloorDB) / -kMeterFloorDB * kMeterCells, 0, hi);
}

std::string passTitle(processor::PassNumber pass) {
  switch (pass) {
    case 1:
      return "Analysing Audio";
    case 2:
      return "Processing Audio";
    case 3:
      return "Measuring Levels";
    case 4:
      return "Normalising Audio";
    default:
      return "Processing";
  }
}

// Seconds as a span, cut to whole nanoseconds and kept within range.
std::chrono::nanoseconds secondsToSpan(double seconds) {
  // Converting a double outside the range of int64_t is undefined, so both ends are tested before
  // the cast. The tests are negated so that not a number also fails the first one and becomes the
  // longest span.
  const double ns = seconds * 1e9;
  if (!(ns < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  }
  if (!(ns > static_cast<double>(std::numeric_limits<int64_t>::min()))) {
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

const std::string& activeMark() {
  static const std::string mark = orangeStyle.Render("∿");
  return mark;
}

// Thirty cells run from green to yellow and ten more through orange to red, so the hot part starts
// at cell 30, which is -17.5 dB. The colours are resolved for the terminal background once, at the
// first call.
const std::vector<term::Rgb>& meterColours() {
  static const std::vector<term::Rgb> colours = [] {
    std::vector<term::Rgb> out = term::Blend1D(30, {resolved(cli::ColourGreen), resolved(cli::ColourYellow)});
    const std::vector<term::Rgb> hot =
        term::Blend1D(10, {resolved(cli::ColourYellow), resolved(cli::ColourOrange), resolved(cli::ColourRed)});
    out.insert(out.end(), hot.begin(), hot.end());
    return out;
  }();
  return colours;
}

// Holds one style for each colour at the same index; renderMeterBar relies on the two tables
// matching.
const std::vector<term::Style>& meterStyles() {
  static const std::vector<term::Style> styles = [] {
    std::vector<term::Style> out;
    for (const term::Rgb& c : meterColours()) {
      out.push_back(term::Style().Foreground(c));
    }
    return out;
  }();
  return styles;
}

term::Rgb peakLowRGB() {
  static const term::Rgb c = resolved(cli::ColourAmber);
  return c;
}

term::Rgb peakHighRGB() {
  static const term::Rgb c = resolved(cli::ColourOrange);
  return c;
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Halves round away from zero, as for negative spans.
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // The smallest int64_t has no positive counterpart. Adding 1 before the negation and again
  // afterwards as unsigned gives its magnitude without overflow.
  const uint64_t magnitude = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Half a second is added before the division, so 1.5 s becomes 2 and, with the sign put back,
  // -1.5 s becomes -2.
  const auto rounded = static_cast<int64_t>((magnitude + 500'000'000ULL) / 1'000'000'000ULL);
  int64_t secs = negative ? -rounded : rounded;
  const int64_t hours = secs / 3600;
  secs -= hours * 3600;
  const int64_t minutes = secs / 60;
  secs -= minutes * 60;
  // The hours appear only when there are some: 3725 s reads 01:02:05, 125 s reads 02:05.
  if (hours > 0) {
    return fmt::format("{:02d}:{:02d}:{:02d}", hours, minutes, secs);
  }
  return fmt::format("{:02d}:{:02d}", minutes, secs);
}

std::string renderProcessingView(const Model& model) {
  return renderProcessingHeader(model) + "\n" + renderFileQueue(model);
}

std::string renderProcessingHeader(const Model& model) {
  return cli::RenderTitle() + "\n\n" + renderOverallProgress(model) + "\n";
}

// The numbers come from the model's own counters and are not counted again from the files.
std::string renderOverallProgress(const Model& model) {
  return greyBoxStyle.Render(fmt::format("Processing {} files, {} complete, {} failed", model.TotalFiles,
                                         model.CompletedFiles, model.FailedFiles));
}

std::string renderFileQueue(const Model& model) { return renderFileQueueWithActiveEntries({}, model); }

// The active entries are matched to files by index and may be fewer than the files. An empty one
// means that nothing was prepared, and the file is rendered here.
std::vector<std::string> renderFileQueueEntries(const std::vector<std::string>& active, const Model& model) {
  std::vector<std::string> out;
  out.reserve(model.Files.size());
  for (size_t i = 0; i < model.Files.size(); ++i) {
    const FileProgress& file = model.Files[i];
    const std::string* given = i < active.size() ? &active[i] : nullptr;
    // The status is checked as well, so a file that has just finished does not appear with the
    // entry prepared while it was running.
    if (given != nullptr && !given->empty() && fileActive(file.Status)) {
      out.push_back(*given);
    } else {
      const fileEntryCache* cache = i < model.fileEntryCaches.size() ? &model.fileEntryCaches[i] : nullptr;
      const Model::displayed shown = model.displayValues(i);
      out.push_back(
          renderFileEntryWithCache(file, cache, model.Width, shown.level, shown.progress, shown.peak, model.progress));
    }
  }
  return out;
}

// The last entry gets its line break too, so the text can be followed directly by more lines.
std::string joinFileQueueEntries(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    out += entry;
    out += "\n";
  }
  return out;
}

std::string renderFileQueueWithActiveEntries(const std::vector<std::string>& active, const Model& model) {
  return joinFileQueueEntries(renderFileQueueEntries(active, model));
}

std::string renderFileEntryWithCache(const FileProgress& file, const fileEntryCache* cache, int termWidth, double level,
                                     double progress, double peak, const tui::ProgressBar& bar) {
  // Cached text is reused only for the same status and terminal width, as the width decides where
  // names and errors are cut or wrapped. Level, progress and peak are not compared because entries
  // with a stable status do not show them.
  if (cache != nullptr && cache->valid && cache->status == file.Status && cache->termWidth == termWidth &&
      stableFileEntryStatus(file.Status)) {
    return cache->rendered;
  }
  return renderFileEntry(file, termWidth, level, progress, peak, bar);
}

std::string renderFileEntry(const FileProgress& file, int termWidth, double level, double progress, double peak,
                            const tui::ProgressBar& bar) {
  return renderFileEntryWithPassBox(file, termWidth, "", level, progress, peak, bar);
}

// An empty passBox has the box drawn here from level, progress and peak; a given one is used as it
// is and those three are ignored. A width of 0 means that names and errors are not cut or wrapped.
std::string renderFileEntryWithPassBox(const FileProgress& file, int termWidth, const std::string& passBox,
                                       double level, double progress, double peak, const tui::ProgressBar& bar) {
  const int width = entryWidth(termWidth);
  // Every mark is one cell, after a blank and before one.
  const std::string name = fittedName(BaseName(file.InputPath), width, 3);
  switch (file.Status) {
    case FileStatus::Complete:
      return renderDoneBox(file, width);
    case FileStatus::Failed:
      return fmt::format(" {} {}\n{}", redStyle.Render("✗"), name, errorLines(file.Error, width));
    case FileStatus::Analysing:
    case FileStatus::Processing:
    case FileStatus::Normalising: {
      const std::string box = passBox.empty() ? renderFileDetails(file, level, progress, peak, bar) : passBox;
      return fmt::format(" {} {}\n{}", activeMark(), name, joinStatusBoxes(box, file, termWidth));
    }
    // A status outside the named ones is shown as queued.
    case FileStatus::Queued:
    default:
      return fmt::format(" {} {}\n   Queued...", mutedStyle.Render("⧗"), name);
  }
}

std::string renderFileDetails(const FileProgress& file, double level, double progress, double peak,
                              const tui::ProgressBar& bar) {
  std::string content = passTitle(file.CurrentPass) + "\n";
  content += bar.ViewAs(progress);
  content += "\n\n";
  content += renderTimeline(file) + "\n";
  // Until a level has been reported the meter is left out altogether, so the box grows when the
  // first one arrives.
  if (file.HasLevel) {
    content += "\n";
    content += renderAudioLevelMeterWithLevels(file.ElapsedTime, level, peak);
  }
  // The title goes on after the box is rendered, since it is laid over the finished border.
  return overlayBorderTitle(passBoxStyle.Render(content), fmt::format("Pass {}/4", file.CurrentPass), cli::ColourBlue);
}

std::string renderTimeline(const FileProgress& file) {
  const double t = std::chrono::duration<double>(file.ElapsedTime).count();
  const double p = file.Progress;

  const std::string elapsed = formatElapsed(file.ElapsedTime);
  // This is the expected total and not the time left: 30 s at a progress of 0.25 gives 02:00. No
  // progress gives dashes instead of a division by zero, and a tiny progress is kept in range by
  // secondsToSpan.
  const std::string estimate = p > 0 ? formatElapsed(secondsToSpan(t / p)) : "--:--";

  const int filled = filledCells(p, 8);
  std::string bar;
  if (filled > 0) {
    bar += fg(cli::ColourGrey, repeated(kBarFull, filled));
  }
  if (filled < 8) {
    bar += fg(cli::ColourTrack, repeated(kBarEmpty, 8 - filled));
  }

  std::string speed = "⚡ —×";
  // Early on, small changes in progress or time would make the speed jump, so a dash is shown
  // until both have passed their limits. The time limit also keeps the divisor above zero.
  if (file.Duration > 0 && p > 0.02 && t > 0.3) {
    // In the first pass a progress of 0.95 already counts as the whole duration. At 0.475 after 10
    // s, a file of 600 s is half read: 0.5 × 600 / 10 gives 30.0×.
    const double fraction = file.CurrentPass == 1 ? std::min(p / 0.95, 1.0) : p;
    speed = fmt::format("⚡ {:.1f}×", fraction * file.Duration / t);
  }
  return fmt::format("{} {} {}  {}  {}", elapsed, bar, estimate, fg(cli::ColourGrey, "·"), fg(cli::ColourGrey, speed));
}

// The minus sign and the point have raised forms too, so -12.5 becomes ⁻¹²·⁵. Other characters
// pass through unchanged.
std::string superscriptValue(std::string_view text) {
  static constexpr std::string_view kDigits[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                                 "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += kDigits[c - '0'];
    } else if (c == '-') {
      out += "\u207B";
    } else if (c == '.') {
      out += "\u00B7";
    } else {
      out += c;
    }
  }
  return out;
}

std::string renderAudioLevelMeterWithLevels(std::chrono::nanoseconds elapsed, double displayedLevel,
                                            double displayedPeak) {
  // The number is the level the bar is drawn at: the last reported level
  // would run ahead of a bar still moving toward it.
  std::string out = fmt::format("Level: {:.1f} ㏈\n", displayedLevel);
  // The bar's fill may reach 40, a full bar, while the marker points at a cell and so stops at 39.
  out += renderMeterBar(kMeterCells, meterCell(displayedLevel, kMeterCells));
  const std::string marker =
      renderPeakMarker(meterCell(displayedPeak, kMeterCells - 1), kMeterCells, elapsed, displayedPeak, kMeterFloorDB);
  if (!marker.empty()) {
    out += "\n" + marker;
  }
  return out;
}

// Neighbouring cells of one colour are gathered into a run and rendered together, which saves
// escape sequences. The colour depends on the cell's place and not on the fill, so filled and
// empty cells can share a run.
std::string renderMeterBar(int width, int filled) {
  const std::vector<term::Rgb>& colours = meterColours();
  const std::vector<term::Style>& styles = meterStyles();
  auto colourAt = [&](int i) -> term::Rgb {
    return static_cast<size_t>(i) < colours.size() ? colours[static_cast<size_t>(i)] : resolved(cli::ColourRed);
  };
  auto styleAt = [&](int i) -> const term::Style& {
    return static_cast<size_t>(i) < styles.size() ? styles[static_cast<size_t>(i)] : meterFallbackStyle;
  };

  std::string out;
  int runStart = 0;
  std::string run;
  for (int i = 0; i < width; ++i) {
    if (i > runStart && colourAt(i) != colourAt(runStart)) {
      out += styleAt(runStart).Render(run);
      run.clear();
      runStart = i;
    }
    run += i < filled ? kMeterFull : kMeterEmpty;
  }
  // The loop writes a run when the next colour begins, so the last one is still waiting here.
  if (!run.empty()) {
    out += styleAt(runStart).Render(run);
  }
  return out;
}

std::string renderPeakMarker(int position, int width, std::chrono::nanoseconds elapsed, double peak, double floor) {
  // A peak at the floor or below has no marker, and neither has one that is not a number.
  if (!(peak > floor)) {
    return "";
  }
  const std::string plainLabel = superscriptValue(fmt::format("{:.1f}", peak));
  const std::string label = orangeStyle.Render(plainLabel);
  // Measured on the plain label, before the colour is added.
  const int w = term::Width(plainLabel);
  const term::Rgb arrowColour = peakMarkerColor(elapsed);
  // The label goes right of the arrow if it fits, otherwise left, and the arrow stays on the
  // peak's cell. With 40 cells and a four-cell label, position 34 still fits on the right; at 36
  // there are 31 blanks, the label, one blank and then the arrow in cell 36.
  if (position + w + 2 <= width) {
    return std::string(static_cast<size_t>(std::max(position, 0)), ' ') + fg(arrowColour, "⬑") + " " + label;
  }
  return std::string(static_cast<size_t>(std::max(position - w - 1, 0)), ' ') + label + " " + fg(arrowColour, "⬏");
}

term::Rgb peakMarkerColor(std::chrono::nanoseconds elapsed) {
  const double t = std::chrono::duration<double>(elapsed).count();
  // Shifts the sine from -1..1 to 0..1, so the colour starts halfway between the two at time zero.
  // It follows the elapsed time given and keeps no state between calls.
  const double s = (1 + std::sin(kPulseAngularFrequency * t)) / 2;
  const term::Rgb low = peakLowRGB();
  const term::Rgb high = peakHighRGB();
  auto channel = [s](uint8_t lo, uint8_t hi) {
    // Adding 0.5 makes the cut toward zero round to the nearest value.
    return static_cast<uint8_t>(truncClamp(lo + (static_cast<double>(hi) - lo) * s + 0.5, 0, 255));
  };
  return term::Rgb{channel(low.R, high.R), channel(low.G, high.G), channel(low.B, high.B)};
}

std::string GainBar(double peakDBTP) {
  const double position = gainGlyphPosition(peakDBTP);
  // At 0 dBTP the position is 0.835, which would round to four cells, so a peak at or over full
  // scale is set to five outright. At the quiet end one cell stays lit even when the position is
  // 0.
  const int filled = peakDBTP >= 0 ? 5 : std::max(filledCells(position, 5), 1);
  const std::vector<term::AdaptiveColour> stops =
      term::Blend1D(5, std::vector<term::AdaptiveColour>{cli::ColourCyan, cli::ColourRoyalBlue, cli::ColourGreen,
                                                         cli::ColourOrange, cli::ColourRed});
  return renderFilledBar(5, filled, std::vector<term::Colour>(stops.begin(), stops.end()));
}

double gainGlyphPosition(double x) {
  auto lerpClamp = [](double start, double span, double t) { return start + std::clamp(t, 0.0, 1.0) * span; };
  if (x < -12) {
    return lerpClamp(0, 0.33, (x + 24) / 12);
  }
  if (x <= -1) {
    return lerpClamp(0.33, 0.34, (x + 12) / 11);
  }
  return lerpClamp(0.67, 1 - 0.67, (x + 1) / 2);
}

int filledCells(double fraction, int cells) {
  // Not a number fails the comparison and counts as 0. Halves round up: 0.5 of 5 cells gives 3.
  const double f = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
  return truncClamp(std::round(f * cells), 0, cells);
}

std::string renderFilledBar(int width, int filled, const std::vector<term::Colour>& colours) {
  std::string out;
  for (int i = 0; i < width; ++i) {
    if (i < filled) {
      // Each cell takes the colour at its own index, so a longer fill reveals further colours.
      // Where the list is too short, the default colour is used.
      const term::Colour c = static_cast<size_t>(i) < colours.size() ? colours[static_cast<size_t>(i)] : term::Colour();
      out += fg(c, kBarFull);
    } else {
      out += fg(cli::ColourTrack, kBarEmpty);
    }
  }
  return out;
}

}  // namespace murmel::ui
