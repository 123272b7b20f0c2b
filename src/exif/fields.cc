/*
 * Holds the tag-number-to-name tables as constexpr Field arrays and exposes each one as a FieldMap
 * span. Lookup finds a name with a linear search through one table. Which table a directory's tags
 * are looked up in decides whether they get names at all: a number absent from the chosen table
 * has no name there, even if another table lists it.
 */
#include "exif/fields.h"

#include <iterator>

namespace core::exif {

namespace {

// constexpr arrays: usable from any static initialiser, no start-up order.
constexpr Field kExifFields[] = {
    // Tags describing the image structure
    {0x100, "ImageWidth"},
    {0x101, "ImageLength"},
    {0x102, "BitsPerSample"},
    {0x103, "Compression"},
    {0x106, "PhotometricInterpretation"},
    {0x112, "Orientation"},
    {0x115, "SamplesPerPixel"},
    {0x11C, "PlanarConfiguration"},
    {0x212, "YCbCrSubSampling"},
    {0x213, "YCbCrPositioning"},
    {0x11A, "XResolution"},
    {0x11B, "YResolution"},
    {0x128, "ResolutionUnit"},
    // Other tags
    {0x132, "DateTime"},
    {0x10E, "ImageDescription"},
    {0x10F, "Make"},
    {0x110, "Model"},
    {0x131, "Software"},
    {0x13B, "Artist"},
    {0x8298, "Copyright"},
    // Windows-specific tags
    {0x9C9B, "XPTitle"},
    {0x9C9C, "XPComment"},
    {0x9C9D, "XPAuthor"},
    {0x9C9E, "XPKeywords"},
    {0x9C9F, "XPSubject"},
    // Pointers to the sub-directories
    {0x8769, "ExifIFDPointer"},
    {0x8825, "GPSInfoIFDPointer"},
    {0xA005, "InteroperabilityIFDPointer"},
    // EXIF sub-directory: version
    {0x9000, "ExifVersion"},
    {0xA000, "FlashpixVersion"},
    // Colour space
    {0xA001, "ColorSpace"},
    // Image configuration
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    // User information
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    // Related file
    {0xA004, "RelatedSoundFile"},
    // Date and time
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    {0xA420, "ImageUniqueID"},
    // Picture-taking conditions
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8827, "ISOSpeedRatings"},
    {0x8828, "OECF"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    {0xA433, "LensMake"},
    {0xA434, "LensModel"},
};

// GPS tag numbers run without gaps from 0 to 0x1E. Lookup still searches linearly and does not
// index by number. The names, spellings included, are the keys that name lookups must match
// exactly.
constexpr Field kGpsFields[] = {
    {0x0, "GPSVersionID"},        {0x1, "GPSLatitudeRef"},
    {0x2, "GPSLatitude"},         {0x3, "GPSLongitudeRef"},
    {0x4, "GPSLongitude"},        {0x5, "GPSAltitudeRef"},
    {0x6, "GPSAltitude"},         {0x7, "GPSTimeStamp"},
    {0x8, "GPSSatelites"},        {0x9, "GPSStatus"},
    {0xA, "GPSMeasureMode"},      {0xB, "GPSDOP"},
    {0xC, "GPSSpeedRef"},         {0xD, "GPSSpeed"},
    {0xE, "GPSTrackRef"},         {0xF, "GPSTrack"},
    {0x10, "GPSImgDirectionRef"}, {0x11, "GPSImgDirection"},
    {0x12, "GPSMapDatum"},        {0x13, "GPSDestLatitudeRef"},
    {0x14, "GPSDestLatitude"},    {0x15, "GPSDestLongitudeRef"},
    {0x16, "GPSDestLongitude"},   {0x17, "GPSDestBearingRef"},
    {0x18, "GPSDestBearing"},     {0x19, "GPSDestDistanceRef"},
    {0x1A, "GPSDestDistance"},    {0x1B, "GPSProcessingMethod"},
    {0x1C, "GPSAreaInformation"}, {0x1D, "GPSDateStamp"},
    {0x1E, "GPSDifferential"},
};

// A single name, so any other number in the interoperability directory has no name here.
constexpr Field kInteropFields[] = {
    {0x1, "InteroperabilityIndex"},
};

// Only the two thumbnail-range tags are named. IFD1's other tags, Compression among them,
// therefore have no name when this table is used.
constexpr Field kThumbnailFields[] = {
    {0x201, "ThumbJPEGInterchangeFormat"},
    {0x202, "ThumbJPEGInterchangeFormatLength"},
};

// The counts are checked at compile time, so adding or removing an entry without updating the
// stated count fails the build.
static_assert(std::size(kExifFields) == 86);
static_assert(std::size(kGpsFields) == 31);

}  // namespace

// constinit forces constant initialisation, so these spans are bound before any dynamic
// initialiser in another translation unit can read them.
constinit const FieldMap exifFields = kExifFields;
constinit const FieldMap gpsFields = kGpsFields;
constinit const FieldMap interopFields = kInteropFields;
constinit const FieldMap thumbnailFields = kThumbnailFields;

// Lookup compares each entry in table order and returns the first match. With a duplicated number
// the earlier entry wins; when nothing matches the result is a default string_view. The cost is
// one comparison per entry, 86 at most for the EXIF table.
std::string_view Lookup(FieldMap map, std::uint16_t id) {
  for (const Field& f : map) {
    if (f.id == id) return f.name;
  }
  return {};
}

}  // namespace core::exif
