#include "base/error.h"

#include <cctype>
#include <cstring>

namespace core {

const std::string& Error::text() const {
  static const std::string kEmpty;
  return rep_ ? *rep_ : kEmpty;
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string text;
  if (!op.empty()) {
    text.append(op);
    if (!path.empty()) {
      text.push_back(' ');
      text.append(path);
    }
    text.append(": ");
  }
  text.append(msg);
  return New(std::move(text));
}

}  // namespace core
