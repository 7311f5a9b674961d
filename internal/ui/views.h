// Drawing the processing view: the header with the overall counts, one entry
// per file (queued, active with its pass box, failed, done), the pass box
// with its timeline and level meter, and the small gain and filled bars; and
// the styles, marks and colour lists the views share.
//
// All renderers are pure: they return text with the terminal's colour
// escapes, colours resolved for the process's background.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/colour.h"
#include "term/style.h"
#include "tui/progress.h"
#include "ui/messages.h"

namespace murmel::ui {

struct Model;

// ---------------------------------------------------------------------------
// Shared view data

extern const term::Style greyBoxStyle;   // rounded border in ColourGrey, one column of padding
extern const term::Style emphasisStyle;  // bold ColourText
extern const term::Style greenStyle;
extern const term::Style redStyle;
extern const term::Style orangeStyle;
extern const term::Style mutedStyle;          // ColourGrey
extern const term::Style passBoxStyle;        // rounded border in ColourBlue, one column of padding
extern const term::Style meterFallbackStyle;  // ColourRed, for meter cells past the gradient

// "∿" in ColourOrange, rendered on first use.
const std::string& activeMark();

// The 40 colours of the level meter (30 from green to yellow, then 10 through
// yellow, orange and red) and one style per colour; computed on first use.
const std::vector<term::Rgb>& meterColours();
const std::vector<term::Style>& meterStyles();

// The 8-bit colours the peak marker pulses between (ColourAmber, ColourOrange).
term::Rgb peakLowRGB();
term::Rgb peakHighRGB();

// "%02d:%02d" of minutes and seconds, "%02d:%02d:%02d" from one hour on; the
// span is rounded to the nearest second.
std::string formatElapsed(std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------
// Processing view rendering

std::string renderProcessingView(const Model& model);
// Title, empty line and the overall box; five lines ending in a newline.
std::string renderProcessingHeader(const Model& model);
std::string renderOverallProgress(const Model& model);
// Every file's entry followed by "\n": the given active text for an active
// file that has one, else the (cached) settled or freshly drawn entry.
std::string renderFileQueueWithActiveEntries(const std::vector<std::string>& active, const Model& model);
// The same entries one by one, without their newlines.
std::vector<std::string> renderFileQueueEntries(const std::vector<std::string>& active, const Model& model);
// Every entry followed by "\n".
std::string joinFileQueueEntries(const std::vector<std::string>& entries);
std::string renderFileQueue(const Model& model);

std::string renderFileEntryWithCache(const FileProgress& file, const fileEntryCache* cache, int termWidth, double level,
                                     double progress, double peak, const tui::ProgressBar& bar);
// The entry of one file; an empty pass box is drawn from the given values.
std::string renderFileEntryWithPassBox(const FileProgress& file, int termWidth, const std::string& passBox,
                                       double level, double progress, double peak, const tui::ProgressBar& bar);
std::string renderFileEntry(const FileProgress& file, int termWidth, double level, double progress, double peak,
                            const tui::ProgressBar& bar);
// The pass box: title, progress bar, timeline and (with levels) the meter.
std::string renderFileDetails(const FileProgress& file, double level, double progress, double peak,
                              const tui::ProgressBar& bar);
std::string renderTimeline(const FileProgress& file);

// Digits, "-" and "." as superscripts; everything else unchanged.
std::string superscriptValue(std::string_view text);

// "Level:" with the displayed level, the bar of that same level, and the
// peak marker; the number and the bar never disagree.
std::string renderAudioLevelMeterWithLevels(std::chrono::nanoseconds elapsed, double displayedLevel,
                                            double displayedPeak);
std::string renderMeterBar(int width, int filled);
// Empty when the peak is at or below the floor.
std::string renderPeakMarker(int position, int width, std::chrono::nanoseconds elapsed, double peak, double floor);
term::Rgb peakMarkerColor(std::chrono::nanoseconds elapsed);

// Five cells showing where a true peak sits between quiet and clipping.
std::string GainBar(double peakDBTP);
double gainGlyphPosition(double levelDB);
// The fraction (clamped to 0..1) of the cells, rounded half away from zero.
int filledCells(double fraction, int cells);
// Cell i is "▰" in colours[i] when i < filled, else "▱" in ColourTrack.
std::string renderFilledBar(int width, int filled, const std::vector<term::Colour>& colours);

}  // namespace murmel::ui
