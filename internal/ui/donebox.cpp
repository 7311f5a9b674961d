/*
 * Turns one finished file's record into text: a header line with a tick and the output name, then
 * a bordered box of rows. renderDoneBox reads the record without changing it; the small row
 * builders return uncoloured text, which it colours and stacks. Flags in the record choose whether
 * true peak, dynamics and noise floor show both values or fewer, so an unset zero there isn't
 * shown as a measurement.
 */
#include "ui/donebox.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cli/styles.h"
#include "term/style.h"
#include "ui/statusboxes.h"
#include "ui/view_util.h"
#include "ui/views.h"

namespace murmel::ui {
namespace {

std::string trimBlanks(std::string_view text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    return "";
  }
  const size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(start, end - start + 1));
}

}  // namespace

std::string QualityStars(int64_t stars) {
  const int64_t n = std::clamp<int64_t>(stars, 0, 5);
  std::string out;
  for (int64_t i = 0; i < 5; ++i) {
    out += i < n ? "★" : "☆";
  }
  return out;
}

std::string TargetMissedText(double reached, double target) {
  return fmt::format("reached {:.1f} LUFS, target {:.1f}", reached, target);
}

// Fixed widths keep the arrows and deltas of stacked rows in line: five characters per number,
// four cells for the unit. The delta is rounded on its own, so it can differ from the printed
// values by 0.1: -23.44 and -16.06 print as -23.4 and -16.1, with +7.4.
std::string doneBoxBeforeAfterRow(std::string_view unit, double before, double after, double delta) {
  return fmt::format("{:5.1f} → {:5.1f} {}  Δ {:+5.1f}", before, after, fitWidth(unit, 4), delta);
}

std::string doneBoxOptionalBeforeAfter(std::string_view unit, bool haveBefore, double before, double after) {
  if (haveBefore) {
    return doneBoxBeforeAfterRow(unit, before, after, after - before);
  }
  return fmt::format("{:.1f} {}", after, unit);
}

std::string formatNoiseFloorCell(double level) {
  // The limit is tested before rounding: -95.6 still prints as the number -96, while -96 itself
  // becomes "< -96". Both forms fill five characters.
  if ((std::isinf(level) && level < 0) || level <= -96) {
    return fmt::format("{:>5}", "< -96");
  }
  return fmt::format("{:5.0f}", level);
}

std::string doneBoxNoiseFloorRow(bool haveInput, bool haveFinal, double input, double finalFloor) {
  if (haveInput && haveFinal) {
    return fmt::format("{} → {} {}", formatNoiseFloorCell(input), formatNoiseFloorCell(finalFloor), fitWidth("㏈", 4));
  }
  if (haveFinal) {
    // A lone value has no column to line up with, so its padding goes: "  -72" becomes "-72". The
    // blank inside "< -96" stays.
    return trimBlanks(formatNoiseFloorCell(finalFloor)) + " ㏈";
  }
  if (haveInput) {
    return trimBlanks(formatNoiseFloorCell(input)) + " ㏈";
  }
  return "n/a";
}

std::string renderDoneBox(const FileProgress& file, int width) {
  const term::Style tickStyle = term::Style().Foreground(cli::ColourGreen);
  const term::Style labelStyle = term::Style().Foreground(cli::ColourGrey).Width(12);
  const term::Style valueStyle = term::Style().Foreground(cli::ColourText);
  const term::Style starsStyle = term::Style().Foreground(cli::ColourOrange);
  const term::Style muted = term::Style().Foreground(cli::ColourGrey);
  const term::Style boxStyle =
      term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(cli::ColourIndigo).Padding(0, 1).Width(44);

  const std::string header = fmt::format(" {} {}", tickStyle.Render("🗸"),
                                         fittedName(BaseName(file.OutputPath), width, term::Width(" 🗸 ")));

  std::string speed = "⚡ —×";
  // Guards the division: with no elapsed time or no known duration the dash stays. 600 s of audio
  // in 20 s gives 30.0×.
  if (file.ProcessingTime >= std::chrono::nanoseconds(1) && file.Duration > 0) {
    speed = fmt::format("⚡ {:.1f}×", file.Duration / std::chrono::duration<double>(file.ProcessingTime).count());
  }

  const AdaptedSummary& s = file.Summary;
  auto row = [&](std::string_view label, const std::string& value) { return labelStyle.Render(label) + value + "\n"; };
  std::string content;
  content += row("Time",
                 fmt::format("{}  {}  {}", formatElapsed(file.ProcessingTime), muted.Render("·"), muted.Render(speed)));
  content += row("Loudness", valueStyle.Render(doneBoxBeforeAfterRow("LUFS", file.InputLUFS, file.OutputLUFS,
                                                                     file.OutputLUFS - file.InputLUFS)));
  content += row("True peak",
                 valueStyle.Render(doneBoxOptionalBeforeAfter("㏈TP", s.ChainReady, s.TruePeakDBTP, file.OutputTP)));
  content +=
      row("Dynamics", valueStyle.Render(doneBoxOptionalBeforeAfter("LU", s.ChainReady, s.InputLRA, file.OutputLRA)));
  content +=
      row("Noise floor", valueStyle.Render(doneBoxNoiseFloorRow(file.HaveInputNoiseFloor, file.HaveFinalNoiseFloor,
                                                                file.InputNoiseFloor, file.FinalNoiseFloor)));
  content += fmt::format("{}{}  {}\n", labelStyle.Render("Recording"),
                         starsStyle.Render(QualityStars(file.RecordingQuality.Stars)),
                         valueStyle.Render(file.RecordingQuality.Label));
  // No newline ends this row, because the optional warning brings its own; one here would leave a
  // blank line in the box.
  content += fmt::format("{}{}  {}", labelStyle.Render("Processed"),
                         starsStyle.Render(QualityStars(file.Quality.Stars)), valueStyle.Render(file.Quality.Label));
  if (file.TargetMissed) {
    // Skips the 12-cell label column: the text takes 32 cells for values like -19.5, and 12 more
    // would exceed the 42 inside the padding. With "Warning: " it takes 41.
    content += fmt::format("\n{} {}", cli::warningStyle.Render("Warning:"),
                           valueStyle.Render(TargetMissedText(file.OutputLUFS, file.TargetLUFS)));
  }

  return header + "\n" + boxStyle.Render(content);
}

}  // namespace murmel::ui
