// Lossless JPEG re-encoding: the DCT coefficients of the input are written again
// with optimised Huffman tables and progressive scans, so the result decodes to
// exactly the pixels of the input. Runs in process on libjpeg's transcoding
// interface; no pixel is decoded and no coefficient changes.
//
// Thread safety: any number of calls may run at once.
#ifndef CORE_IMG_JPEG_TRANSCODE_H_
#define CORE_IMG_JPEG_TRANSCODE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace core::img {

// The JPEG `jpeg` re-encoded as above. Application segments (APP0 to APP15) and
// comments are copied in their order, except the JFIF and Adobe segments the
// encoder writes itself. A corrupt or truncated input is an error naming
// libjpeg's message; warnings about corrupt data are errors too, since the result
// would not hold the input's coefficients.
Result<std::string> TranscodeJpegLossless(std::string_view jpeg);

}  // namespace core::img

#endif  // CORE_IMG_JPEG_TRANSCODE_H_
