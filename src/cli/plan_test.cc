/*
 * Tests MakePlan against a real temporary tree that the fixture builds: images under a, a/sub,
 * a/sub/deep, b and c/a, a text file, a loose JPEG and a WebP file. Outputs folds a plan into
 * input-to-output pairs, with problems prefixed by "!", so a test can compare one map. The other
 * tests inspect the plan's entries or the refusal text directly.
 */
#include "cli/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace core::cli {
namespace {

using core::testing::TempDir;

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    for (const char* name : {"a/1.jpg", "a/sub/2.png", "a/sub/deep/3.gif", "a/notes.txt", "b/1.jpg",
                             "c/a/1.jpg", "x.jpg", "y.webp"}) {
      dir_.WriteFile(name, "bytes");
    }
  }

  // input -> output of every planned file without a problem; problems as "!" + text.
  std::map<std::string, std::string> Outputs(CliOptions o) {
    auto [plan, err] = MakePlan(RealFileSystem(), o);
    // Outputs is for plans that must not be refused; a refusal fails the test and leaves an empty
    // map.
    EXPECT_FALSE(err) << err.text();
    std::map<std::string, std::string> got;
    for (const PlannedFile& f : plan.files) {
      // A problem replaces the output whether or not it counts as a failure.
      got[f.path] = f.problem.empty() ? f.output : "!" + f.problem;
    }
    return got;
  }

  std::string P(const std::string& name) const { return dir_.Join(name); }

  TempDir dir_;
};

TEST_F(PlanTest, OutputKeepsPathsRelativeToEachArgument) {
  // "b/" is cleaned, so b keeps its own name under out; a/notes.txt is never reported by the walk
  // and so is absent below.
  CliOptions o{.paths = {P("a"), P("b/"), P("x.jpg"), P("y.webp")}, .output_dir = P("out")};
  auto got = Outputs(o);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {P("a/1.jpg"), P("out/a/1.jpg")},
                     {P("a/sub/2.png"), P("out/a/sub/2.png")},
                     {P("a/sub/deep/3.gif"), P("out/a/sub/deep/3.gif")},
                     {P("b/1.jpg"), P("out/b/1.jpg")},
                     {P("x.jpg"), P("out/x.jpg")},
                     {P("y.webp"), "!not a JPEG, PNG or GIF file name (.jpg, .jpeg, .png, .gif)"},
                 }));

  // WebP results get their extension, in place or not.
  o.format = "webp_lossy";
  o.paths = {P("x.jpg")};
  EXPECT_EQ(Outputs(o)[P("x.jpg")], P("out/x.jpg.webp"));
  CliOptions inPlace{.paths = {P("a/sub/deep")}, .in_place = true, .format = "webp_lossless"};
  // In place, the WebP result sits beside the original instead of replacing it.
  EXPECT_EQ(Outputs(inPlace)[P("a/sub/deep/3.gif")], P("a/sub/deep/3.gif.webp"));
}

TEST_F(PlanTest, ClashesAndRepeatsAreCaught) {
  // a/ and c/a/ both end up under out/a; a file given twice is planned once.
  CliOptions o{.paths = {P("a"), P("c/a"), P("a/1.jpg"), P("b/1.jpg")}, .output_dir = P("out")};
  auto [plan, err] = MakePlan(RealFileSystem(), o);
  ASSERT_FALSE(err) << err.text();
  std::map<std::string, std::string> problems;
  int ones = 0;
  for (const PlannedFile& f : plan.files) {
    // a/1.jpg is reached both through "a" and as its own argument.
    if (f.path == P("a/1.jpg")) ++ones;
    if (!f.problem.empty()) {
      EXPECT_TRUE(f.failed);
      problems[f.path] = f.problem;
    }
  }
  EXPECT_EQ(ones, 1);
  ASSERT_EQ(problems.size(), 1u);
  // "a" is walked before "c/a", so a/1.jpg owns out/a/1.jpg and the clash text names it.
  EXPECT_NE(problems[P("c/a/1.jpg")].find(P("a/1.jpg")), std::string::npos);
  // b/1.jpg as a file argument goes to out/1.jpg: no clash with out/a/1.jpg or out/b.
  EXPECT_EQ(problems.count(P("b/1.jpg")), 0u);
}

TEST_F(PlanTest, OutputFoldersThatWouldTouchInputsAreRefused) {
  // The link lets the third case show that an output inside "a" is caught through a second name.
  ASSERT_EQ(::symlink(P("a").c_str(), P("link-to-a").c_str()), 0);
  struct Case {
    std::vector<std::string> paths;
    std::string out;
    std::string says;
  } cases[] = {
      {{P("a")}, P("a"), "lies inside the input folder"},
      {{P("a")}, P("a/sub/new"), "lies inside the input folder"},
      {{P("a")}, P("link-to-a/results"), "lies inside the input folder"},
      {{P(".")}, P("out"), "lies inside the input folder"},
      {{P("x.jpg")}, dir_.path(), "is the folder of"},
      {{P("b")}, P("x.jpg"), "is not a folder"},
  };
  // Each case must be refused as a whole, with the reason naming which rule applied.
  for (const Case& c : cases) {
    CliOptions o{.paths = c.paths, .output_dir = c.out};
    auto [plan, err] = MakePlan(RealFileSystem(), o);
    ASSERT_TRUE(err) << c.out;
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
  }
  // A sibling folder whose name merely begins like the input's is fine.
  CliOptions ok{.paths = {P("a")}, .output_dir = P("a-out")};
  EXPECT_FALSE(MakePlan(RealFileSystem(), ok).err);
}

TEST_F(PlanTest, MissingArgumentIsAFailure) {
  // "nope" fails lstat, and plan entries keep argument order, so it is entry 0.
  CliOptions o{.paths = {P("nope"), P("x.jpg")}, .in_place = true};
  auto [plan, err] = MakePlan(RealFileSystem(), o);
  ASSERT_FALSE(err);
  ASSERT_EQ(plan.files.size(), 2u);
  EXPECT_TRUE(plan.files[0].failed);
  EXPECT_NE(plan.files[0].problem.find("no such file"), std::string::npos) << plan.files[0].problem;
  // In place, a file's output is its own path.
  EXPECT_EQ(plan.files[1].output, P("x.jpg"));
}

}  // namespace
}  // namespace core::cli
