/*
 * Renders the title, the labelled lines and the version screen as text with full-colour escapes,
 * then passes it through a profile writer that reduces the colours to what the target can show.
 * Text sent to a terminal and to a file thus takes the same path, and only the writer tells them
 * apart.
 */
#include "cli/styles.h"

#include "term/text.h"

#include <string>
#include <vector>

namespace murmel::cli {

// The margin adds an empty row below the description, which goes away with it when there is none.
const term::Style descriptionStyle = term::Style().Foreground(ColourOrange).Italic().MarginBottom(1);
const term::Style headingStyle = term::Style().Bold().Foreground(ColourOrange).MarginTop(1);
const term::Style flagStyle = term::Style().Foreground(ColourGreen).Bold();
const term::Style argumentStyle = term::Style().Foreground(ColourTeal).Bold();
const term::Style errorStyle = term::Style().Bold().Foreground(ColourRed);
const term::Style warningStyle = term::Style().Bold().Foreground(ColourOrange);
const term::Style versionLabelStyle = term::Style().Foreground(ColourGrey);
const term::Style versionStyle = term::Style().Bold().Foreground(ColourText);

namespace {

// Plain ASCII, so one byte is one character and titleOnce can cut and colour it byte by byte.
constexpr std::string_view kTitleText = "Murmel Tone";
// U+1F5E3 SPEAKING HEAD IN SILHOUETTE with the emoji presentation selector.
constexpr std::string_view kTitleMark = "\U0001F5E3\uFE0F";

std::string titleOnce() {
  // Asked once, so the title keeps the blend for this background for the rest of the process.
  const bool dark = term::HasDarkBackground();
  const std::vector<term::Rgb> colours =
      term::Blend1D(static_cast<int>(kTitleText.size()), {ColourCyan.Resolve(dark), ColourBlue.Resolve(dark)});
  std::string title;
  for (size_t i = 0; i < kTitleText.size(); ++i) {
    title += term::Style().Bold().Foreground(colours[i]).Render(kTitleText.substr(i, 1), dark);
  }
  title += ' ';
  title += kTitleMark;
  return title;
}

}  // namespace

const std::string& RenderTitle() {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // computation and get the same string.
  static const std::string title = titleOnce();
  return title;
}

term::ProfileWriter styledWriter(term::Writer& w) { return term::NewProfileWriter(w); }

void printLabelled(term::Writer& w, std::string_view label, std::string_view message, const term::Style& style) {
  term::ProfileWriter out = styledWriter(w);
  // On a terminal a long message wraps at its words, under its first word,
  // rather than where the terminal would cut it; elsewhere it stays one line.
  const int width = out.Profile() == term::ColourProfile::NoTerminal ? 0 : w.Columns();
  // Continuation lines are indented by the visible width of label and blank, 7 cells for "Error:
  // ".
  out.Write(term::WrapHanging(style.Render(label) + " ", message, width) + "\n");
}

void PrintError(std::string_view message) { printLabelled(term::Stderr(), "Error:", message, errorStyle); }

void PrintWarning(std::string_view message) { printLabelled(term::Stderr(), "Warning:", message, warningStyle); }

void printVersion(term::Writer& w, std::string_view version) {
  term::ProfileWriter out = styledWriter(w);
  out.Write(RenderTitle() + "\n" + versionLabelStyle.Render("Version:") + " " + versionStyle.Render(version) + "\n\n");
}

void PrintVersion(std::string_view version) { printVersion(term::Stdout(), version); }

}  // namespace murmel::cli
