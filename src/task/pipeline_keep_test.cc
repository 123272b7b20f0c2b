// What travels with a picture, through every route of the real pipeline with the
// encoders of the tool directory (build/tools): each structure is either kept in
// the result (the extra part byte for byte, a second picture decodable where its
// index says) or refused with the file untouched and nothing written. Never
// success with something gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/global.h"
#include "img/formats.h"
#include "img/jpeg_structure.h"
#include "task/compress_options.h"
#include "task/pipeline.h"
#include "testing/structure_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/test_codecs.h"
#include "testing/test_images.h"

namespace core::task {
namespace {

namespace stdfs = std::filesystem;
using img::fixture::Bytes;

// Builds a string from fixture bytes, the form in which doCompress writes files and in which the
// results are read back.
std::string str(const Bytes& b) { return {b.begin(), b.end()}; }
// Views a string's bytes as unsigned bytes for the JPEG structure reader and the decoder; the span
// borrows the string, which must outlive it.
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A 96 by 64 synthetic photo encoded as JPEG at quality 92: the primary picture that the JPEG
// structures below wrap.
Bytes photo(int seed) {
  return img::testimg::EncodeJpeg(img::testimg::SyntheticPhoto(96, 64, 3, seed), {.quality = 92});
}

// A synthetic photo as a PNG of colour type 2, built from the image's pixels; below it is only
// halved, to make a damaged PNG.
Bytes pngPhoto() {
  const auto im = img::testimg::SyntheticPhoto(48, 32, 3, 5);
  img::testcodec::PngParams p{.width = im.width, .height = im.height, .color_type = 2};
  p.samples = im.pixels;
  return img::testcodec::EncodePng(p);
}

// A 16 by 16 GIF of two identical frames on a two-colour palette; the indices switch colour every
// three pixels (0,1,2 → 0; 3,4,5 → 1).
Bytes gif() {
  img::testcodec::GifFrame f{.width = 16, .height = 16};
  f.indices.resize(256);
  for (std::size_t i = 0; i < f.indices.size(); ++i) f.indices[i] = (i / 3) % 2;
  return img::testcodec::EncodeGif(16, 16, {{0, 0, 0}, {250, 250, 250}}, {f, f});
}

// Keeps the first half of a file, which the structure check must refuse as damaged (kInvalidData)
// on every route.
Bytes half(Bytes b) {
  b.resize(b.size() / 2);
  return b;
}

// Built once, so the motion photo and the plain trailer append the same bytes that checkKept
// compares against.
const Bytes& video() {
  static const Bytes v = img::fixture::Pattern(20000, 9);
  return v;
}
const Bytes& second() {
  static const Bytes s = img::fixture::Jpeg(24, 16, 4);
  return s;
}

// The first two expect success with the extra part carried, kSameBytes expects the input copied
// unchanged, and the two refusals expect an error of kUnsupported or kInvalidData with nothing
// written.
enum class Expect { kKeepsTail, kKeepsSecond, kSameBytes, kRefusedUnsupported, kRefusedDamaged };

// How a result that keeps something is checked, from the original's bytes.
struct Structure {
  const char* name;
  std::function<Bytes()> make;
  Expect jpegRoutes;  // or the PNG/GIF routes for those formats
  Expect webp;
};

// On the WebP routes every structure is refused; on the others only the truncated files are.
const Structure kStructures[] = {
    {"motion photo", [] { return img::fixture::MotionPhoto(photo(1), video()); },
     Expect::kKeepsTail, Expect::kRefusedUnsupported},
    {"MPF with a second JPEG", [] { return img::fixture::MultiPicture(photo(2), second()); },
     Expect::kKeepsSecond, Expect::kRefusedUnsupported},
    {"trailer without XMP",
     [] {
       Bytes b = photo(3);
       b.insert(b.end(), video().begin(), video().end());
       return b;
     },
     Expect::kKeepsTail, Expect::kRefusedUnsupported},
    {"animated PNG", [] { return img::fixture::AnimatedPng(16, 12, 3); }, Expect::kSameBytes,
     Expect::kRefusedUnsupported},
    {"truncated JPEG", [] { return half(photo(4)); }, Expect::kRefusedDamaged,
     Expect::kRefusedDamaged},
    {"truncated PNG", [] { return half(pngPhoto()); }, Expect::kRefusedDamaged,
     Expect::kRefusedDamaged},
    {"truncated GIF", [] { return half(gif()); }, Expect::kRefusedDamaged, Expect::kRefusedDamaged},
};

struct RouteOptions {
  const char* name;
  CompressOptions options;
  bool webp = false;
};

CompressOptions opts(std::uint64_t targetSize, std::string format, std::uint64_t quality,
                     bool lossless) {
  CompressOptions o;
  o.targetSize = targetSize;
  o.format = std::move(format);
  o.quality = quality;
  o.lossless = lossless;
  return o;
}

// Four routes keep the format and two convert; `webp` selects each structure's WebP expectation.
const RouteOptions kRoutes[] = {
    {"default", opts(0, "", 0, false)},
    {"lossless", opts(0, "", 0, true)},
    {"quality 50", opts(0, "", 50, false)},
    // Large enough for the search to stop at its first probe.
    {"target size", opts(400000, "", 0, false)},
    {"webp lossy", opts(0, "webp_lossy", 0, false), true},
    {"webp lossless", opts(0, "webp_lossless", 0, false), true},
};

class PipelineKeepTest : public ::testing::Test {
 protected:
  // The real routes run the encoders from global::BinDir; the test stops early when cjpeg-mod is
  // missing there.
  void SetUp() override {
    global::BinDir = core::testing::BinaryDir() + "/tools";
    ASSERT_TRUE(stdfs::exists(global::BinDir + "/cjpeg-mod")) << "build the tools first";
  }
  core::testing::TempDir dir_;
};

// The part after the primary picture of a JPEG (empty when unreadable).
std::string tailOf(const std::string& file) {
  // An empty tail means unreadable or nothing after the picture, so callers that expect a tail
  // assert it is non-empty first.
  auto [s, err] = img::ReadJpegStructure(span(file));
  return err ? std::string() : file.substr(s.primary_end);
}

void checkKept(Expect expect, const std::string& original, const std::string& result) {
  switch (expect) {
    case Expect::kKeepsTail: {
      const std::string tail = tailOf(original);
      ASSERT_FALSE(tail.empty());
      EXPECT_EQ(tailOf(result), tail);
      auto [s, err] = img::ReadJpegStructure(span(original));
      ASSERT_FALSE(err);
      // When the original has XMP that describes a container, the same bytes must appear somewhere
      // in the result.
      if (!s.container_xmp.empty()) {
        const std::string xmp = original.substr(s.container_xmp.offset, s.container_xmp.size);
        EXPECT_NE(result.find(xmp), std::string::npos) << "the container XMP is gone";
      }
      auto [r, rerr] = img::ReadJpegStructure(span(result));
      ASSERT_FALSE(rerr) << rerr.text();
      // The result's primary picture, up to primary_end, must still decode on its own.
      EXPECT_FALSE(img::DecodeImageBytes(span(result).first(r.primary_end)).err);
      break;
    }
    case Expect::kKeepsSecond: {
      const Bytes out(result.begin(), result.end());
      // The result's MPF index must place exactly one secondary picture inside the file, equal to
      // second() byte for byte and decoding at its width of 24.
      auto placed = img::fixture::MpfSecondaries(out);
      ASSERT_EQ(placed.size(), 1u);
      ASSERT_LE(placed[0].offset + placed[0].size, out.size());
      EXPECT_EQ(result.substr(placed[0].offset, placed[0].size), str(second()));
      auto decoded = img::DecodeImageBytes(span(result).subspan(placed[0].offset, placed[0].size));
      ASSERT_FALSE(decoded.err) << decoded.err.text();
      EXPECT_EQ(decoded.value.width, 24);
      break;
    }
    case Expect::kSameBytes:
      EXPECT_EQ(result, original);
      break;
    default:
      ADD_FAILURE() << "not a keeping expectation";
  }
}

TEST_F(PipelineKeepTest, EveryRouteKeepsOrRefusesUntouched) {
  for (const Structure& st : kStructures) {
    const std::string original = str(st.make());
    const std::string format = img::DetectBytesFormat(span(original));
    for (const RouteOptions& route : kRoutes) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(std::string(st.name) + ", " + route.name + (inPlace ? ", in place" : ""));
        // Both folders are cleared on each pass, so a refusal can be checked as leaving no "out"
        // folder and only the input in "in".
        stdfs::remove_all(dir_.Join("in"));
        stdfs::remove_all(dir_.Join("out"));
        const std::string in = dir_.WriteFile("in/a.img", original);
        // In place, the output path is the input itself; the input is then compared with the
        // original only on a refusal.
        const std::string out = inPlace ? in : dir_.Join("out/a.img");
        Error err = doCompress(format, route.options.format, in, out, &route.options);
        const Expect expect = route.webp ? st.webp : st.jpegRoutes;
        if (expect == Expect::kRefusedUnsupported || expect == Expect::kRefusedDamaged) {
          ASSERT_TRUE(err) << "success with something gone";
          EXPECT_TRUE(err.Is(expect == Expect::kRefusedDamaged ? ErrorKind::kInvalidData
                                                               : ErrorKind::kUnsupported))
              << err.text();
          EXPECT_FALSE(err.text().empty());
          EXPECT_EQ(core::testing::ReadFileOrDie(in), original);
          EXPECT_FALSE(stdfs::exists(dir_.Join("out")));
          // One entry in "in" shows that no hidden temporary file was left beside the input.
          EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.Join("in")), {}), 1);
          continue;
        }
        ASSERT_FALSE(err) << err.text();
        if (!inPlace) {
          EXPECT_EQ(core::testing::ReadFileOrDie(in), original);
        }
        checkKept(expect, original, core::testing::ReadFileOrDie(out));
      }
    }
  }
}

}  // namespace
}  // namespace core::task
