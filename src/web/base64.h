// Standard base64 (RFC 4648, with '=' padding), as the gRPC-Web text variant
// carries its bodies.
#ifndef CORE_WEB_BASE64_H_
#define CORE_WEB_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace core::web {

std::string Base64Encode(std::string_view bytes);

// Decodes text made of one or more padded base64 pieces written one after
// another ("AAE=AAI=" is two pieces). Each piece but the last must be padded to
// a multiple of four characters; the last may leave its padding out. Any other
// character, or padding inside a group, is an error.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace core::web

#endif  // CORE_WEB_BASE64_H_
