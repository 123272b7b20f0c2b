#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ErrorTest, IdentityNotText) {
  const Error fixed = Error::New("TARGET_SIZE_REQUIRED");
  Error copy = fixed;
  EXPECT_EQ(copy, fixed);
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
  EXPECT_EQ(Error::FromErrno(ENOENT, "open", "/x/y").text(), "open /x/y: no such file or directory");
  EXPECT_EQ(Error::FromErrno(EACCES).text(), "permission denied");
}

TEST(ResultTest, StructuredBinding) {
  auto f = []() -> Result<int> { return {42, Error()}; };
  auto [v, err] = f();
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace core
