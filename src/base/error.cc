/*
 * Turns error kinds into names, builds heap-held errors that carry a kind and a tool status,
 * derives kinds and lower-cased system texts from errno values, and hands out an error's text. A
 * fixed error's string is built from its literal the first time its text is asked for.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace core {

// The switch names every enumerator; a value outside the enumeration, such as one made by a cast,
// falls through to "unknown".
const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kPermission:
      return "permission";
    case ErrorKind::kNoSpace:
      return "no space";
    case ErrorKind::kExists:
      return "exists";
    case ErrorKind::kToolFailed:
      return "tool failed";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kTimedOut:
      return "timed out";
    case ErrorKind::kInvalidData:
      return "invalid data";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kChanged:
      return "changed";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kTargetUnreached:
      return "target unreached";
  }
  return "unknown";
}

// Each call allocates its own Rep, so the result equals only its own copies; tool_status stays 0.
Error Error::New(std::string text, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(std::move(text), kind, 0));
}

Error Error::ToolFailed(std::string text, int tool_status) {
  return Error(std::make_shared<const Rep>(std::move(text), ErrorKind::kToolFailed, tool_status));
}

const std::string& Error::text() const {
  // A static empty string gives the no-error case a reference that stays valid after the call.
  static const std::string kEmpty;
  if (rep_ == nullptr) return kEmpty;
  if (rep_->literal == nullptr) return *rep_->text;
  // call_once has concurrent first readers build the string only once. It is never freed, so the
  // returned reference stays valid for the life of the process.
  std::call_once(rep_->once, [r = rep_] { r->literal_text = new std::string(r->literal); });
  return *rep_->literal_text;
}

ErrorKind Error::KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermission;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    case EEXIST:
      return ErrorKind::kExists;
    case ECANCELED:
      return ErrorKind::kCancelled;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kOther;
  }
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string text;
  // Without op the path is dropped too: FromErrno(EACCES, "", "/x") gives just the system text.
  if (!op.empty()) {
    text.append(op);
    if (!path.empty()) {
      text.push_back(' ');
      text.append(path);
    }
    text.append(": ");
  }
  text.append(msg);
  return New(std::move(text), KindOfErrno(errnum));
}

}  // namespace core
