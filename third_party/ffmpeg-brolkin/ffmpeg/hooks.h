// Function types of the hand-written accessors that take or give callbacks
// (a codec context's pixel-format chooser, a class's item-name function).
// Declared over the forward-declared handle types, so that the generated
// structure file can name them in its classes.
#pragma once

#include <functional>
#include <vector>

namespace ffmpeg {

class AVCodecContext;
class CStr;
enum class AVPixelFormat : int32_t;

// Chooses one of the offered pixel formats for a decoder.
using GetFormatFunc = std::function<AVPixelFormat(AVCodecContext ctx, const std::vector<AVPixelFormat>& formats)>;

// Names an object of a class, as its item_name function does.
using ItemNameFunc = std::function<CStr(void* object)>;

}  // namespace ffmpeg
