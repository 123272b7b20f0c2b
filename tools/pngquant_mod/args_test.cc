#include "tools/pngquant_mod/args.h"

#include <gtest/gtest.h>

namespace core::pngquant {
namespace {

TEST(PngquantArgsTest, FindsInputsAndOutputs) {
  using Pairs = std::vector<FilePair>;
  const struct {
    std::vector<std::string_view> args;
    Pairs want;
  } cases[] = {
      // The PNG adapter's vector.
      {{"/d/in.png", "--output=/d/out.png", "--quality=10-98", "-f"},
       {{"/d/in.png", "/d/out.png"}}},
      {{"--output", "o.png", "--quality", "10-98", "i.png"}, {{"i.png", "o.png"}}},
      {{"-o", "o.png", "-Q", "50-60", "-s", "3", "i.png"}, {{"i.png", "o.png"}}},
      {{"-fo", "o.png", "i.png"}, {{"i.png", "o.png"}}},
      {{"-oo.png", "i.png"}, {{"i.png", "o.png"}}},
      {{"64", "i.png", "-o", "o.png"},
       {{"i.png", "o.png"}}},  // a leading number is the colour count
      {{"--", "-odd.png", "--output=x"},
       {{"-odd.png", "-odd-fs8.png"}, {"--output=x", "--output=x-fs8.png"}}},
      // Without --output: pngquant's own names.
      {{"a.png", "B.PNG", "c"},
       {{"a.png", "a-fs8.png"}, {"B.PNG", "B-fs8.png"}, {"c", "c-fs8.png"}}},
      {{"--nofs", "a.png"}, {{"a.png", "a-or8.png"}}},
      {{"--floyd=0", "a.png"}, {{"a.png", "a-or8.png"}}},
      {{"--ext", ".q.png", "a.png"}, {{"a.png", "a.q.png"}}},
      {{"--ext=.png", "--force", "a.png"}, {{"a.png", "a.png"}}},
      // Nothing on disk to mend.
      {{"-"}, {}},
      {{"--output=-", "a.png"}, {}},
      {{"-o", "o.png", "a.png", "b.png"}, {}},
      {{"--quality=10-98"}, {}},
  };
  for (const auto& c : cases) {
    const Pairs got = FindFiles(c.args);
    ASSERT_EQ(got.size(), c.want.size()) << c.args.front();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].input, c.want[i].input);
      EXPECT_EQ(got[i].output, c.want[i].output);
    }
  }
}

}  // namespace
}  // namespace core::pngquant
