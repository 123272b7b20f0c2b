/*
 * Checks the text form of one UUID, including version digit 4 and a variant digit from 8 to b, and
 * that two calls differ.
 */
#include "base/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

using ::testing::MatchesRegex;

TEST(NewUUIDv4Test, CanonicalVersionFourAndFresh) {
  const std::string a = NewUUIDv4();
  EXPECT_THAT(a,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, NewUUIDv4());
}

}  // namespace
}  // namespace core
