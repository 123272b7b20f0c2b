// Error values for the whole code base.
//
// An operation returns its value together with an Error. A default Error means
// success; any other Error carries a text that travels unchanged up to the user.
// Fixed errors are single objects created once and compared by identity: two
// Errors are equal only when one was copied from the other, never because their
// texts match.
//
//   Error err = DoThing();
//   if (err) return err;
//   if (err == errorNoBackup) ...
//
// Thread safety: an Error is immutable; copies may be used from any thread.
#ifndef CORE_BASE_ERROR_H_
#define CORE_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text) { return Error(std::make_shared<const std::string>(std::move(text))); }

  // An error from an errno value, with the operating system's text, optionally
  // prefixed the way the system's messages are ("open /a/b: No such file or directory").
  static Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // Explicitly drops an error that the caller has decided not to act on.
  void Ignore() const {}

 private:
  explicit Error(std::shared_ptr<const std::string> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const std::string> rep_;
};

// A value together with an error. Aggregate, so that structured bindings work:
//   auto [size, err] = getFileSize(path);
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace core

#endif  // CORE_BASE_ERROR_H_
