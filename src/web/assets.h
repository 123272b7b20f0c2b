// Files built into the program: the "no thumbnail" placeholder picture.
//
// Each file is stored gzip-compressed and base64-encoded as text; it is decoded
// on its first successful lookup and kept for the life of the process.
// Thread safety: FSByte may be called from any number of threads; decoding runs
// once per file.
#ifndef CORE_WEB_ASSETS_H_
#define CORE_WEB_ASSETS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace core::web {

// The bytes of the embedded file at name ("/no-thumbnail.png"). The name is
// cleaned lexically first; an unknown name fails with a not-found error.
Result<std::string> FSByte(std::string_view name);

}  // namespace core::web

#endif  // CORE_WEB_ASSETS_H_
