/*
 * Checks that errors compare by identity rather than by text and that a default error means
 * success. Also checks that errno values give lower-cased system texts and the matching kinds,
 * that fixed errors keep identity, text and kind even when copied during static initialisation,
 * and that Result works with structured bindings.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

// Constant-initialised, so its Rep exists before the dynamic initialiser of copiedAtStart copies
// it.
constinit const FixedError kFixed("FIXED_TEXT", ErrorKind::kUnsupported);
// Copied by a dynamic initialiser; a constant-initialised original is valid
// whatever the order in which files are initialised.
const Error copiedAtStart = kFixed;

TEST(ErrorTest, IdentityNotText) {
  const Error fixed = Error::New("TARGET_SIZE_REQUIRED");
  Error copy = fixed;
  EXPECT_EQ(copy, fixed);
  // A second New with the same text is a different identity, so the two errors differ.
  EXPECT_FALSE(Error::New("TARGET_SIZE_REQUIRED") == fixed);
  EXPECT_EQ(copy.text(), "TARGET_SIZE_REQUIRED");
}

TEST(ErrorTest, DefaultIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none, Error());
}

TEST(ErrorTest, FromErrnoUsesSystemText) {
  // The expected texts are the GNU C library's messages, with the first letter lowered by
  // FromErrno.
  EXPECT_EQ(Error::FromErrno(ENOENT, "open", "/x/y").text(),
            "open /x/y: no such file or directory");
  EXPECT_EQ(Error::FromErrno(EACCES).text(), "permission denied");
}

TEST(ErrorTest, FixedErrorKeepsIdentityTextAndKind) {
  const Error copy = kFixed;
  EXPECT_EQ(copy, kFixed);
  // Passing shows that a copy made at start-up points at the same fixed storage.
  EXPECT_EQ(copiedAtStart, kFixed);
  // Same text and kind, yet a New error never equals the fixed one.
  EXPECT_FALSE(Error::New("FIXED_TEXT", ErrorKind::kUnsupported) == kFixed);
  EXPECT_EQ(copiedAtStart.text(), "FIXED_TEXT");
  EXPECT_EQ(copy.kind(), ErrorKind::kUnsupported);
  EXPECT_TRUE(copy);
}

TEST(ErrorTest, FromErrnoSetsKind) {
  // EIO and ENOTDIR have no kind of their own; they check the kOther fallback.
  const struct {
    int errnum;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound},    {EACCES, ErrorKind::kPermission},
      {EPERM, ErrorKind::kPermission},   {EROFS, ErrorKind::kPermission},
      {ENOSPC, ErrorKind::kNoSpace},     {EDQUOT, ErrorKind::kNoSpace},
      {EEXIST, ErrorKind::kExists},      {ECANCELED, ErrorKind::kCancelled},
      {ETIMEDOUT, ErrorKind::kTimedOut}, {EIO, ErrorKind::kOther},
      {ENOTDIR, ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    const Error err = Error::FromErrno(c.errnum, "open", "/x");
    EXPECT_EQ(err.kind(), c.kind) << c.errnum << ": " << err.text() << " is "
                                  << ErrorKindName(err.kind());
    EXPECT_TRUE(err.Is(c.kind));
  }
}

TEST(ErrorTest, KindDoesNotChangeText) {
  const Error tool = Error::ToolFailed("exit status 99|too bad", 99);
  EXPECT_EQ(tool.text(), "exit status 99|too bad");
  EXPECT_TRUE(tool.Is(ErrorKind::kToolFailed));
  EXPECT_EQ(tool.tool_status(), 99);
  // Only ToolFailed sets kToolFailed and a status; a text that looks like a tool failure does not.
  EXPECT_EQ(Error::New("exit status 99").kind(),
            ErrorKind::kOther);  // the text alone means nothing
  EXPECT_EQ(Error::New("exit status 99").tool_status(), 0);
  // Is is false for no error, even though kind() reports kOther for it.
  EXPECT_FALSE(Error().Is(ErrorKind::kOther));
  EXPECT_EQ(Error::New("x", ErrorKind::kInvalidData).kind(), ErrorKind::kInvalidData);
}

TEST(ResultTest, StructuredBinding) {
  auto f = []() -> Result<int> { return {42, Error()}; };
  auto [v, err] = f();
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace core
