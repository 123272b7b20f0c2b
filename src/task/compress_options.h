// The options of a compression, as the registry and the pipeline read them. The
// front end sends them in its own message; the RPC layer translates that message
// into this type once, and nothing below it sees the wire format. Every field
// has the meaning and the default of the message field of the same name; an
// absent message is all defaults.
//
//   output_dir     where results go; empty: over the image itself
//   format         "" keeps the format, "webp_lossy" and "webp_lossless" convert
//   targetSize     > 0: search for a result of about this many bytes
//   targetWidth,   both > 0: the target-size search fixes the dimensions
//   targetHeight
//   quality        1 to 100 for the JPEG encoder, lossy WebP and the PNG
//                  quantiser's range; 0: each route's own default
//   lossless       the result decodes to the input's pixels (JPEG re-encoded from
//                  its coefficients, PNG not quantised, GIF without the lossy step)
//   metadata       "" (or "default"): EXIF and ICC profile kept, XMP and the EXIF
//                  thumbnail dropped; "all": every metadata segment and chunk kept;
//                  "private": GPS, serial numbers, owner names, XMP and PNG text
//                  removed, orientation and ICC profile kept (img/carry_metadata.h)
//   keep_dates     a result that replaces its original (in place) gets the
//                  original's modification time; false: the time of writing
//
// Thread safety: a plain value; the registry shares one through a pointer to const.
#ifndef CORE_TASK_COMPRESS_OPTIONS_H_
#define CORE_TASK_COMPRESS_OPTIONS_H_

#include <cstdint>
#include <string>

namespace core::task {

struct CompressOptions {
  std::string output_dir;
  std::string format;
  std::uint64_t targetSize = 0;
  std::uint64_t targetWidth = 0;
  std::uint64_t targetHeight = 0;
  std::uint32_t quality = 0;
  bool lossless = false;
  std::string metadata;
  bool keep_dates = true;
};

// The options on one line, as the logs show them: each field that is not at its
// default as `name: value`, in the order above, separated by one space; strings
// in double quotes with `\n`, `\r`, `\t`, `\"`, `\'` and `\\` escaped and every
// other byte outside printable ASCII as a three-digit octal escape. All defaults
// give "".
std::string ShortText(const CompressOptions& options);

}  // namespace core::task

#endif  // CORE_TASK_COMPRESS_OPTIONS_H_
