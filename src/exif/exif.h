// The EXIF layer of the EXIF reader: finds the EXIF section of a JPEG stream
// (or takes a bare TIFF stream or a raw "Exif" block), decodes its TIFF
// structure with the tiff layer, names the tags and follows the EXIF, GPS and
// interoperability sub-directories, and returns the embedded JPEG thumbnail.
//
// For a JPEG stream only the bytes up to the end of the first APP1 section are
// read (plus what the 4,096-byte scan buffer holds ahead); picture data is never
// decoded. Every failure is returned as an Error; nothing is logged.
//
// Thread safety: Decode may run on many threads at once; an Exif belongs to one
// thread at a time. RegisterParsers must run before the first Decode.
#ifndef CORE_EXIF_EXIF_H_
#define CORE_EXIF_EXIF_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exif/fields.h"
#include "tiff/io.h"
#include "tiff/tiff.h"

namespace core::exif {

// The thumbnail tags name a range that does not lie within the TIFF block.
extern const FixedError ErrThumbnailOutOfRange;

class Exif {
 public:
  // The decoded TIFF structure.
  tiff::Tiff Tiff;
  // The whole TIFF block, from its byte-order mark; every offset counts from its
  // first byte. Valid as long as this Exif.
  std::span<const std::uint8_t> Raw;

  Exif(tiff::Tiff t, tiff::Buffer raw);

  // The named tag, or "exif: tag \"<name>\" is not present".
  Result<tiff::Tag> Get(std::string_view name) const;

  // The bytes of the embedded JPEG thumbnail, named by the IFD1 tags
  // ThumbJPEGInterchangeFormat (start) and ThumbJPEGInterchangeFormatLength.
  // Errors: the tag-not-present error, the wrong-format error of the tiff layer,
  // or ErrThumbnailOutOfRange when the range leaves the block.
  Result<std::vector<std::uint8_t>> JpegThumbnail() const;

  // Stores the tags of dir under their names in fieldMap; a later tag replaces
  // an earlier one of the same name. Unknown numbers are dropped, or stored as
  // "UnknownTag_<hex>" when showMissing is true.
  void LoadTags(const tiff::Dir& dir, FieldMap fieldMap, bool showMissing);

  // Calls visit with every name and tag, in name order, until it returns an error.
  Error Walk(const std::function<Error(std::string_view name, const tiff::Tag& tag)>& visit) const;

  // Loads the sub-directory whose offset the named pointer tag holds. An absent
  // or non-integer pointer loads nothing and is no error.
  Error loadSubDir(std::string_view pointerName, FieldMap fieldMap);

 private:
  tiff::Buffer raw_;  // owns Raw
  std::map<std::string, tiff::Tag, std::less<>> main_;
};

// What a parser found wrong. subDirs marks an error made of the list of
// sub-directories that could not be loaded; the Exif is usable otherwise.
struct ParseFailure {
  Error err;
  bool subDirs = false;
};

// Turns the decoded structure into named tags. The list of parsers starts with
// the standard one, which loads IFD0, IFD1 and the sub-directories.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual ParseFailure Parse(Exif& x) = 0;
};

// Appends parsers (owned by the caller, living for the rest of the process) to
// the list. REQUIRES: called at start-up, before any Decode.
void RegisterParsers(std::initializer_list<Parser*> parsers);

// Decodes the EXIF data of a JPEG stream, a bare TIFF stream ("II" or "MM", 42)
// or a raw block beginning "Exif" 00 00. Returns the Exif with no error; or the
// Exif with an error when only a parser failed; or nothing with an error.
Result<std::unique_ptr<Exif>> Decode(io::Reader& r);

}  // namespace core::exif

#endif  // CORE_EXIF_EXIF_H_
