// The card that replaces a finished file's progress entry: loudness, true
// peak, loudness range and noise floor before and after, processing time and
// speed, and the two quality ratings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/messages.h"

namespace murmel::ui {

// The header names the published file, cut with an ellipsis to width cells
// (0: no limit).
std::string renderDoneBox(const FileProgress& file, int width = 0);

std::string doneBoxBeforeAfterRow(std::string_view unit, double before, double after, double delta);
std::string doneBoxOptionalBeforeAfter(std::string_view unit, bool haveBefore, double before, double after);
std::string formatNoiseFloorCell(double level);
std::string doneBoxNoiseFloorRow(bool haveInput, bool haveFinal, double input, double finalFloor);

// What a file whose normalisation missed its target reached, and the target:
// "reached -19.5 LUFS, target -16.0".
std::string TargetMissedText(double reached, double target);

// Always five characters: stars clamped to 0..5 "★", the rest "☆".
std::string QualityStars(int64_t stars);

}  // namespace murmel::ui
