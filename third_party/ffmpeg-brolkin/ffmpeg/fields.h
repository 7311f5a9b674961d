// Hand-written field accessors declared in the generated classes of
// structs.gen.h, which includes this file at its end.
//
// The quantisation matrices of a codec context and a frame's extended plane
// addresses are pointers to lists that the generator leaves alone (it gives
// lists of plain numbers no accessor), so they are written here. Each is a view
// over the list, absent when the field is NULL, and has no setter: the library
// frees these lists with their owner, so replacing one would leak or double-free.
#pragma once

#include <cstdint>

#include "ffmpeg/core.h"
#include "ffmpeg/structs.gen.h"

namespace ffmpeg {

// The 64 coefficients of each matrix, in the library's order.
inline Array<uint16_t> AVCodecContext::IntraMatrix() const { return ToUint16Array(ptr_->intra_matrix); }
inline Array<uint16_t> AVCodecContext::InterMatrix() const { return ToUint16Array(ptr_->inter_matrix); }
inline Array<uint16_t> AVCodecContext::ChromaIntraMatrix() const { return ToUint16Array(ptr_->chroma_intra_matrix); }

// One address per plane (per channel for planar audio, which may have more
// planes than Data holds); bound the index by the frame's channel count.
inline Array<uint8_t*> AVFrame::ExtendedData() const { return ToUint8PtrArray(ptr_->extended_data); }

}  // namespace ffmpeg
