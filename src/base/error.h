// Error values for the whole code base.
//
// An operation returns its value together with an Error. A default Error means
// success; any other Error carries a text that travels unchanged up to the user.
// Fixed errors are single objects (FixedError) and compared by identity: two
// Errors are equal only when one was copied from the other, never because their
// texts match. Code that must tell kinds of failure apart asks for the kind,
// which is set where the error is made; the text is for people only.
//
//   Error err = DoThing();
//   if (err) return err;
//   if (err == errorNoBackup) ...
//   if (err.kind() == ErrorKind::kNotFound) ...
//
// Thread safety: an Error is immutable; copies may be used from any thread.
#ifndef CORE_BASE_ERROR_H_
#define CORE_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// What went wrong, as far as a caller may want to act on it.
enum class ErrorKind : std::uint8_t {
  kOther,            // nothing more specific is known
  kNotFound,         // the file or directory does not exist (ENOENT)
  kPermission,       // not allowed (EACCES, EPERM, EROFS)
  kNoSpace,          // the disk or the quota is full (ENOSPC, EDQUOT)
  kExists,           // the name is taken (EEXIST)
  kToolFailed,       // an external program failed; Error::tool_status() says how
  kCancelled,        // the operation was cancelled (ECANCELED)
  kTimedOut,         // a deadline passed (ETIMEDOUT)
  kInvalidData,      // damaged or malformed input data
  kUnsupported,      // a format or an operation that is not supported
  kChanged,          // the file changed since it was last seen (an edit)
  kBusy,             // another process is working on the same file
  kTargetUnreached,  // no result reaches the requested target size
};

// The name of a kind, for logs and test output ("not found").
const char* ErrorKindName(ErrorKind kind);

class FixedError;

class [[nodiscard]] Error {
 public:
  // No error.
  constexpr Error() = default;

  // A new error with its own identity.
  static Error New(std::string text, ErrorKind kind = ErrorKind::kOther);

  // A failed external program: kind kToolFailed with its exit status (or the
  // negated number of the signal that ended it).
  static Error ToolFailed(std::string text, int tool_status);

  // An error from an errno value, with the operating system's text, optionally
  // prefixed the way the system's messages are ("open /a/b: No such file or directory").
  // The kind follows from errnum (ENOENT: kNotFound, EACCES: kPermission, ...).
  static Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  // The kind that belongs to an errno value; kOther for those without one.
  static ErrorKind KindOfErrno(int errnum);

  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const;

  // The error's kind; kOther for no error.
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }
  bool Is(ErrorKind k) const { return rep_ != nullptr && rep_->kind == k; }

  // For kToolFailed: the program's exit status, or minus the signal number that
  // ended it. 0 otherwise.
  int tool_status() const { return rep_ ? rep_->tool_status : 0; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // Explicitly drops an error that the caller has decided not to act on.
  void Ignore() const {}

 private:
  friend class FixedError;

  // The text of a fixed error lives in the program as a literal and becomes a
  // std::string (kept for the life of the process) the first time somebody asks
  // for it, so that a fixed error needs no code to run at start-up.
  struct Rep {
    constexpr Rep(const char* literal_text, ErrorKind k) : literal(literal_text), kind(k) {}
    Rep(std::string t, ErrorKind k, int status)
        : kind(k), tool_status(status), text(std::move(t)) {}
    const char* literal = nullptr;  // a fixed error's text; null for the others
    ErrorKind kind = ErrorKind::kOther;
    int tool_status = 0;
    // The text of the others. An optional, so that a fixed error's constant
    // initialisation never runs std::string's constructor (clang 14 cannot
    // evaluate it at compile time with this standard library).
    std::optional<std::string> text;
    mutable std::once_flag once;
    mutable const std::string* literal_text = nullptr;  // set once, under `once`
  };

  constexpr explicit Error(const Rep* fixed) : rep_(fixed) {}
  explicit Error(std::shared_ptr<const Rep> owned) : rep_(owned.get()), owner_(std::move(owned)) {}

  const Rep* rep_ = nullptr;          // the error; points into owner_ or at a FixedError
  std::shared_ptr<const Rep> owner_;  // keeps a non-fixed error alive
};

// A fixed error: one object, defined at namespace scope with constinit, whose
// copies are all equal to it and to each other and to nothing else. It is
// constant-initialised, so it is valid before any static initialiser of any file
// runs, and copying it from another file's initialiser is safe.
//
//   // foo.h
//   extern const FixedError ErrFoo;
//   // foo.cc
//   constinit const FixedError ErrFoo("foo: broken", ErrorKind::kInvalidData);
class FixedError : public Error {
 public:
  constexpr explicit FixedError(const char* text, ErrorKind kind = ErrorKind::kOther)
      : Error(&storage_), storage_(text, kind) {}
  FixedError(const FixedError&) = delete;
  FixedError& operator=(const FixedError&) = delete;

 private:
  Rep storage_;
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
