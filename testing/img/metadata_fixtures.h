// Pictures that carry every kind of metadata a phone, a camera or an editor
// writes, built in code, and an independent reader of what a JPEG, PNG or WebP
// file carries, for the tests of the metadata modes. Test-only; not linked into
// the product.
#ifndef CORE_TESTING_IMG_METADATA_FIXTURES_H_
#define CORE_TESTING_IMG_METADATA_FIXTURES_H_

#include <string>
#include <vector>

namespace core::img::fixtures {

// Texts the fixtures hide in one kind of metadata each, to look for in a result.
inline constexpr char kGpsMark[] = "GPS-DATUM-MARK";            // GPS directory
inline constexpr char kSerialMark[] = "SN-4711-BODY";           // EXIF body serial number
inline constexpr char kArtistMark[] = "ARTIST-JANE-ROE";        // IFD0 artist
inline constexpr char kMakeMark[] = "MAKECO";                   // IFD0 make (kept by every mode)
inline constexpr char kThumbMark[] = "THUMBNAIL-MARK";          // IFD1 thumbnail bytes
inline constexpr char kRatingMark[] = "xmp:Rating=\"4\"";       // XMP
inline constexpr char kKeywordMark[] = "holiday-keyword";       // XMP keywords
inline constexpr char kCommentMark[] = "COMMENT-MARK";          // JPEG COM
inline constexpr char kIptcMark[] = "IPTC-BYLINE-MARK";         // JPEG APP13
inline constexpr char kPngTextMark[] = "PNG-AUTHOR-MARK";       // PNG tEXt
inline constexpr char kPngItxtMark[] = "PNG-DESCRIPTION-MARK";  // PNG iTXt

// The same metadata on a photo stored `width` x `height` (600x300 by default)
// with EXIF orientation 6 (shown upright as 300x600):
//   jpeg: APP1 EXIF (IFD0 make, model, artist, orientation; EXIF directory with
//         date and body serial; GPS directory; IFD1 with a thumbnail), APP1 XMP
//         (rating, keywords), APP2 ICC profile, APP13 IPTC, COM;
//   png:  iCCP, eXIf (the same EXIF), tEXt, iTXt (the XMP and a description),
//         tIME, pHYs.
struct MetadataPhoto {
  std::string jpeg;
  std::string png;
  std::string icc;   // the profile both carry
  std::string exif;  // the TIFF block both carry
};
MetadataPhoto MakeMetadataPhoto(int width = 600, int height = 300);

// An EXIF TIFF block as MakeMetadataPhoto writes it, with the given orientation.
std::string MetadataExif(int orientation);

// What a file carries, found by walking its segments or chunks: the first EXIF
// TIFF block, the ICC profile (reassembled or inflated), the first XMP packet,
// and the segment (JPEG "APP13", "COM", ...) or chunk types in order. ok is false
// for anything but a readable JPEG, PNG or WebP.
struct Carried {
  bool ok = false;
  std::string exif;
  std::string icc;
  std::string xmp;
  std::vector<std::string> types;
};
Carried ReadCarried(const std::string& file);

}  // namespace core::img::fixtures

#endif  // CORE_TESTING_IMG_METADATA_FIXTURES_H_
