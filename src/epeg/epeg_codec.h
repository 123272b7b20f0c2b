// The scaled JPEG codec beneath the epeg bridge: opens a JPEG file, decodes it at
// a reduced scale, resamples it to the wanted size and encodes it again, without
// ever holding the full-size picture.
//
// How epeg_encode works: libjpeg-turbo decodes at the smallest DCT scale n/8
// (n = 1..8) that still gives at least the wanted width and height; the decoded
// rows go one by one through a Mitchell–Netravali RowResampler (skipped when the
// scaled size is already the wanted one) and straight into the encoder. For an
// output of a megapixel or more the encoder runs on a second thread, fed
// through a queue of 64 rows, while the calling thread decodes. Peak memory is
// a few rows plus the encoded output, except for progressive input, whose
// coefficients libjpeg-turbo has to buffer whole.
//
// Every file access, the input's reads and the output file's writes, goes
// through the FileSystem given to epeg_file_open.
//
// Usage, one handle per call from open to close:
//   Epeg_Image* im = epeg_file_open(path, fs);  // nullptr: not a readable JPEG
//   epeg_decode_size_set(im, w, h);
//   epeg_quality_set(im, 75);
//   epeg_memory_output_set(im, &data, &size);   // or epeg_file_output_set
//   if (epeg_encode(im) != 0) ...               // failure
//   ... use data[0 .. size) ...
//   epeg_close(im);                             // also frees data
//
// Thread safety: a handle belongs to one thread (its encoding thread, if any, is
// joined before epeg_encode returns); different handles share nothing.
#ifndef CORE_EPEG_EPEG_CODEC_H_
#define CORE_EPEG_EPEG_CODEC_H_

#include <cstddef>

#include "base/file_system.h"

namespace core::epeg {

struct Epeg_Image;

// Opens path through fs (for positioned reads; a regular file only) and reads
// the JPEG header. Returns nullptr when the file cannot be opened or is not a
// JPEG that the codec can read. The file stays open until epeg_close; fs must
// outlive the handle and is also where a file output is written.
Epeg_Image* epeg_file_open(const char* path, FileSystem& fs = RealFileSystem());

// The stored width and height.
void epeg_size_get(const Epeg_Image* im, int* width, int* height);

// The output size. Each side is clamped on its own to 1..the stored side, so the
// output is never larger than the input and the aspect ratio is the caller's.
void epeg_decode_size_set(Epeg_Image* im, int width, int height);

// JPEG quality of the output, clamped to 0..100 (default 75).
void epeg_quality_set(Epeg_Image* im, int quality);

// Writes the output to a file, created or truncated (0666 before the
// file-creation mask) by epeg_encode and written a buffer at a time, so it may
// exist, partly written, after a failure.
void epeg_file_output_set(Epeg_Image* im, const char* path);

// Writes the output to a buffer owned by the handle: after a successful
// epeg_encode, *data points at *size bytes, valid until epeg_close.
void epeg_memory_output_set(Epeg_Image* im, unsigned char** data, std::size_t* size);

// Decodes at reduced scale, resamples and encodes. 0 on success; any other
// value is a failure (damaged data, an input read error, no output set, an
// output that cannot be opened, written or closed, out of memory). Warnings about recoverable
// damage (such as a truncated scan) are not failures. May be called once per handle.
int epeg_encode(Epeg_Image* im);

// Releases the handle, its file and its output buffer. nullptr is allowed.
void epeg_close(Epeg_Image* im);

// The DCT scale numerator (over 8) that epeg_encode decodes at for the given
// stored and wanted sizes: the smallest that still gives at least the wanted
// size on both sides. Exposed for tests and benchmarks.
int epegScaleNumerator(int stored_width, int stored_height, int width, int height);

}  // namespace core::epeg

#endif  // CORE_EPEG_EPEG_CODEC_H_
