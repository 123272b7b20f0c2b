// The EXIF tag name tables: tag number to name, one table per kind of directory.
#ifndef CORE_EXIF_FIELDS_H_
#define CORE_EXIF_FIELDS_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace core::exif {

struct Field {
  std::uint16_t id;
  std::string_view name;
};

using FieldMap = std::span<const Field>;

// IFD0 and the EXIF sub-directory (86 names).
extern const FieldMap exifFields;
// The GPS sub-directory: tag numbers 0 to 30.
extern const FieldMap gpsFields;
// The interoperability sub-directory.
extern const FieldMap interopFields;
// IFD1, the thumbnail's directory.
extern const FieldMap thumbnailFields;

// The name of a tag number in the map, or "" when the map has none.
std::string_view Lookup(FieldMap map, std::uint16_t id);

}  // namespace core::exif

#endif  // CORE_EXIF_FIELDS_H_
