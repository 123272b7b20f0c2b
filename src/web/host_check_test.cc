/*
 * Covers each accepted form and near-misses: empty, long or extra ports, other addresses, suffixed
 * or prefixed localhost, unclosed brackets and bare IPv6.
 */
#include "web/host_check.h"

#include <gtest/gtest.h>

namespace core::web {
namespace {

TEST(HostCheckTest, AcceptsOnlyLoopbackNames) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"[::1]", true},
      {"[::1]:65535", true},
      {"", false},
      {":8080", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1:-1", false},
      {"127.0.0.2", false},
      {"127.1", false},
      {"0.0.0.0", false},
      {"localhost.", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"127.0.0.1.nip.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]", false},
      {"::1", false},
      {"example.com", false},
  };
  // Streams the host on failure, so each failing case is named.
  for (const auto& [host, ok] : cases) EXPECT_EQ(IsLoopbackHost(host), ok) << host;
}

}  // namespace
}  // namespace core::web
