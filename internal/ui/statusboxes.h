// The two boxes beside an active file's pass box, "Filter Chain" and
// "Analysis", drawn from the file's AdaptedSummary, and the small building
// blocks (fixed-width cells, status rows, a title in a border, number
// formats) the done box uses too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/colour.h"
#include "ui/messages.h"

namespace murmel::ui {

// The least terminal width that shows the side boxes.
inline constexpr int kStatusBoxesMinWidth = 109;

bool statusBoxesFit(int termWidth);

// The pass box with the two boxes right of it from 109 columns on, else alone.
std::string joinStatusBoxes(const std::string& passBox, const FileProgress& file, int termWidth);
// Draws and stores the boxes unless the cache holds them for this digest and height.
void refreshStatusBoxCache(FileProgress& file, int joinHeight);
// The cached boxes when they fit the digest and height, else drawn afresh.
std::pair<std::string, std::string> statusBoxPanels(int joinHeight, const FileProgress& file);

std::string renderChainBox(int height, const AdaptedSummary& summary);
std::string renderAnalysisBox(int height, const AdaptedSummary& summary);

std::string statusBox(std::string_view title, int innerWidth, int height, bool ready,
                      const std::vector<std::string>& rows);
std::string pendingBox(std::string_view title, int innerWidth, int labelWidth, int height,
                       const std::vector<std::string>& labels);

// The title in the top border right after the corner and one border
// character; the box unchanged when it has one line or the title does not fit.
std::string overlayBorderTitle(const std::string& box, std::string_view title, term::Colour colour);

// The text padded with blanks or cut to exactly width columns.
std::string fitWidth(std::string_view text, int width);

std::string statusRow(std::string_view icon, term::Colour iconColour, std::string_view label, int labelWidth,
                      std::string_view value, term::Colour valueColour);
std::string activeRow(std::string_view label, int labelWidth, std::string_view value);
std::string offRow(std::string_view label, int labelWidth, std::string_view value);
std::string pendingRow(std::string_view label, int labelWidth);

std::string separationBar(double separationDB);

std::string formatHz(double hz);
std::string formatSampleRate(int64_t rate);

}  // namespace murmel::ui
