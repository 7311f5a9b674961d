// What every terminal output of murmel-tone shares: the colour palette, the
// text styles of the help and the labelled lines, the gradient title, the
// "Error:"/"Warning:" lines and the version screen.
//
// Everything here is constant data or computed once; it may be read from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "term/colour.h"
#include "term/profile.h"
#include "term/style.h"

namespace murmel::cli {

// The palette: the first colour of each pair serves light backgrounds, the
// second dark ones.
inline constexpr term::AdaptiveColour ColourRed{term::Hex("#A40000"), term::Hex("#A40000")};
inline constexpr term::AdaptiveColour ColourCyan{term::Hex("#00D4FF"), term::Hex("#00D4FF")};
inline constexpr term::AdaptiveColour ColourGrey{term::Hex("#888888"), term::Hex("#888888")};
inline constexpr term::AdaptiveColour ColourText{term::Hex("#1A1A1A"), term::Hex("#FFFFFF")};
inline constexpr term::AdaptiveColour ColourOrange{term::Hex("#FFA500"), term::Hex("#FFA500")};
inline constexpr term::AdaptiveColour ColourGreen{term::Hex("#00AA00"), term::Hex("#00AA00")};
inline constexpr term::AdaptiveColour ColourYellow{term::Hex("#E6E600"), term::Hex("#E6E600")};
inline constexpr term::AdaptiveColour ColourTeal{term::Hex("#00AAAA"), term::Hex("#00AAAA")};
inline constexpr term::AdaptiveColour ColourTrack{term::Hex("#CCCCCC"), term::Hex("#444444")};
inline constexpr term::AdaptiveColour ColourBlue{term::Hex("#0284C7"), term::Hex("#38BDF8")};
inline constexpr term::AdaptiveColour ColourIndigo{term::Hex("#6366F1"), term::Hex("#6366F1")};
inline constexpr term::AdaptiveColour ColourAmber{term::Hex("#B35F00"), term::Hex("#B35F00")};
inline constexpr term::AdaptiveColour ColourRoyalBlue{term::Hex("#2563EB"), term::Hex("#3B82F6")};

// The styles of the help screen, the labelled lines and the version screen.
extern const term::Style descriptionStyle;
extern const term::Style headingStyle;
extern const term::Style flagStyle;
extern const term::Style argumentStyle;
extern const term::Style errorStyle;
extern const term::Style warningStyle;
extern const term::Style versionLabelStyle;
extern const term::Style versionStyle;

// "Murmel Tone", each character bold in its own colour of an eleven-step blend
// from ColourCyan to ColourBlue, then a blank and the speaking-head pictograph.
// Computed on the first call, then the same text for the rest of the process.
const std::string& RenderTitle();

// A writer that passes text on to w with its colours adapted to what w can
// show, judged from w and the process environment (none when w is not a
// terminal).
term::ProfileWriter styledWriter(term::Writer& w);

// Writes "<label> <message>\n" with the label in the style.
void printLabelled(term::Writer& w, std::string_view label, std::string_view message, const term::Style& style);

// "Error: <message>" and "Warning: <message>" on standard error. They take no
// lock: callers printing from several threads serialise their calls.
void PrintError(std::string_view message);
void PrintWarning(std::string_view message);

// The version screen: the title, "Version: <version>", and an empty line.
void printVersion(term::Writer& w, std::string_view version);
void PrintVersion(std::string_view version);

}  // namespace murmel::cli
