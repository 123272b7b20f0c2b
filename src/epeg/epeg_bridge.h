// The two scaled JPEG operations that the compression engine and the thumbnail
// builder use, on top of the epeg codec (epeg_codec.h).
//
// Errors: a file that is missing, unreadable or not a JPEG gives
// "Epeg could not open image <path>"; any failure while decoding, scaling or
// encoding gives "Epeg encode error" and no bytes.
//
// Files: the input is read, and a file output written, through the FileSystem
// given (the real one by default).
//
// Thread safety: every call owns its codec handle; calls on different threads
// do not interfere.
#ifndef CORE_EPEG_EPEG_BRIDGE_H_
#define CORE_EPEG_EPEG_BRIDGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "epeg/epeg.h"

namespace core::epeg {

// Re-encodes input at w x h, quality 100. Each side is clamped on its own to
// 1..the stored side, so the aspect ratio is the caller's. With an empty output
// the JPEG comes back as bytes; otherwise it is written to that file (which may
// exist even after a failure) and the bytes are empty.
Result<std::vector<std::uint8_t>> Resize(const std::string& input, const std::string& output, int w,
                                         int h, FileSystem& fs = RealFileSystem());

// Fits input into size (see calcThumbnailSize) and encodes it at quality.
// Every scaleType other than ScaleTypeFitMin acts as ScaleTypeFitMax.
Result<std::vector<std::uint8_t>> Thumbnail(const std::string& input, int size, int quality,
                                            ScaleType scaleType, FileSystem& fs = RealFileSystem());

}  // namespace core::epeg

#endif  // CORE_EPEG_EPEG_BRIDGE_H_
