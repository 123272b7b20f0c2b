#include "epeg/epeg_codec.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/mutex.h"
#include "pixel/resample.h"

namespace core::epeg {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return; we
// jump back to the setjmp in the operation that called into the library. Only
// C frames and frames of this file without non-trivial locals lie in between.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf* jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  std::longjmp(*reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
}

// Warnings (corrupt but recoverable data) are not printed: the caller only sees
// success or failure.
void outputMessage(j_common_ptr) {}

// Bytes read from the input file per call, and written to the output file per
// call: large enough that the calls cost nothing next to the decoding.
constexpr std::size_t kFileBufferSize = 64 * 1024;

// A decoder source reading the input through the file-system seam with
// positioned reads. Skips move the position without reading.
struct FileSource {
  jpeg_source_mgr pub;
  RandomAccessFile* file = nullptr;
  std::uint64_t offset = 0;  // file position of the next byte to read into the buffer
  bool start_of_file = true;
  JOCTET buffer[kFileBufferSize];
};

// Reads the next chunk; false on a read error. Returns before the caller may
// leave through libjpeg's error jump, so that no object of it is skipped.
bool readChunk(FileSource* s, std::size_t* n) noexcept {
  auto [got, err] = s->file->ReadAt(
      std::span<char>(reinterpret_cast<char*>(s->buffer), kFileBufferSize), s->offset);
  *n = got;
  s->offset += got;
  return !err;
}

void srcInit(j_decompress_ptr cinfo) {
  reinterpret_cast<FileSource*>(cinfo->src)->start_of_file = true;
}

boolean srcFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<FileSource*>(cinfo->src);
  std::size_t n = 0;
  if (!readChunk(s, &n)) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    if (s->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // A file that ends early is recoverable damage: the decoder sees an end
    // marker and fills the rest of the picture.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  s->start_of_file = false;
  return TRUE;
}

void srcSkip(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* s = reinterpret_cast<FileSource*>(cinfo->src);
  const auto skip = static_cast<std::size_t>(num_bytes);
  if (skip <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += skip;
    s->pub.bytes_in_buffer -= skip;
    return;
  }
  // Past the buffer: the position moves on; a position past the end reads as
  // the end of the file.
  s->offset += skip - s->pub.bytes_in_buffer;
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = 0;
}

void srcTerm(j_decompress_ptr) {}

// An encoder destination writing through the file-system seam, a buffer at a
// time. The file is opened by the caller; write errors fail the encoding.
struct FileDest {
  jpeg_destination_mgr pub;
  WritableFile* file = nullptr;
  JOCTET buffer[kFileBufferSize];
};

// Writes n buffered bytes; false on a write error (see readChunk for why this
// is a function of its own).
bool writeChunk(FileDest* d, std::size_t n) noexcept {
  return !d->file->Write(std::string_view(reinterpret_cast<const char*>(d->buffer), n));
}

void fileDestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FileDest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kFileBufferSize;
}

boolean fileDestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FileDest*>(cinfo->dest);
  if (!writeChunk(d, kFileBufferSize)) ERREXIT(cinfo, JERR_FILE_WRITE);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kFileBufferSize;
  return TRUE;
}

void fileDestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<FileDest*>(cinfo->dest);
  const std::size_t n = kFileBufferSize - d->pub.free_in_buffer;
  if (n > 0 && !writeChunk(d, n)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// First capacity of the in-memory output; it doubles as needed.
constexpr std::size_t kInitialOutputCapacity = 64 * 1024;

// An encoder destination that grows one malloc'd block with realloc, so a
// large output is extended in place where the allocator can rather than copied.
struct MemoryDest {
  jpeg_destination_mgr pub;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

void memInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDest*>(cinfo->dest);
  if (d->data == nullptr) {
    d->data = static_cast<unsigned char*>(std::malloc(kInitialOutputCapacity));
    if (d->data == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->capacity = kInitialOutputCapacity;
  }
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
}

boolean memEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDest*>(cinfo->dest);
  const std::size_t grown = d->capacity * 2;
  auto* p = static_cast<unsigned char*>(std::realloc(d->data, grown));
  if (p == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->data = p;
  d->pub.next_output_byte = p + d->capacity;
  d->pub.free_in_buffer = grown - d->capacity;
  d->capacity = grown;
  return TRUE;
}

void memTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDest*>(cinfo->dest);
  d->size = d->capacity - d->pub.free_in_buffer;
}

// Outputs of at least this many pixels are encoded on a second thread while the
// calling thread decodes: then both halves are large enough to be worth it.
constexpr long long kThreadedPixels = 1 << 20;
// Rows in flight between the decoding and the encoding thread. Each side is
// woken only when the other has made room for (or produced) a batch of rows,
// so the threads switch every few dozen rows, not on every row.
constexpr int kQueueRows = 64;
constexpr int kQueueBatch = 16;

// Output rows handed from the decoding thread (producer) to the encoding thread
// (consumer). One producer, one consumer: the producer fills the slot that Back
// returns and publishes it with Push; the consumer reads the slot that Front
// returns and frees it with Pop. No lock is held on return from any method, so
// a libjpeg error (a longjmp) never leaves one held.
class RowQueue {
 public:
  bool Init(std::size_t row_bytes) noexcept {
    try {
      slots_.resize(row_bytes * kQueueRows);
    } catch (const std::bad_alloc&) {
      return false;
    }
    row_bytes_ = row_bytes;
    return true;
  }
  // Waits for a free slot; nullptr once the consumer has given up.
  unsigned char* Back() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!aborted_ && count_ == kQueueRows) {
      producer_waiting_ = true;
      producer_cv_.Wait(
          mu_, [this]() REQUIRES(mu_) { return aborted_ || count_ <= kQueueRows - kQueueBatch; });
      producer_waiting_ = false;
    }
    if (aborted_) return nullptr;
    return Slot((head_ + count_) % kQueueRows);
  }
  void Push() EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      ++count_;
      wake = consumer_waiting_ && count_ >= kQueueBatch;
    }
    if (wake) consumer_cv_.NotifyOne();
  }
  // No more rows will come (all were pushed, or the producer failed).
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    consumer_cv_.NotifyOne();
  }
  // Waits for a row; nullptr when the queue is closed and empty.
  unsigned char* Front() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!closed_ && count_ == 0) {
      consumer_waiting_ = true;
      consumer_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || count_ >= kQueueBatch; });
      consumer_waiting_ = false;
    }
    if (count_ == 0) return nullptr;
    return Slot(head_);
  }
  void Pop() EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      head_ = (head_ + 1) % kQueueRows;
      --count_;
      wake = producer_waiting_ && count_ <= kQueueRows - kQueueBatch;
    }
    if (wake) producer_cv_.NotifyOne();
  }
  // The consumer failed; wakes a producer waiting for room.
  void Abort() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      aborted_ = true;
    }
    producer_cv_.NotifyOne();
  }

 private:
  unsigned char* Slot(int i) { return slots_.data() + row_bytes_ * static_cast<std::size_t>(i); }

  Mutex mu_;
  CondVar producer_cv_;
  CondVar consumer_cv_;
  // unguarded: each slot is written by the producer, then read by the consumer,
  // handed over through count_ (Push/Front, Pop/Back) as the class comment says.
  std::vector<unsigned char> slots_;
  std::size_t row_bytes_ = 0;  // unguarded: set by Init before either thread starts
  int head_ GUARDED_BY(mu_) = 0;
  int count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  bool producer_waiting_ GUARDED_BY(mu_) = false;
  bool consumer_waiting_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct Epeg_Image {
  FileSystem* fs = nullptr;
  std::unique_ptr<RandomAccessFile> in;
  std::unique_ptr<WritableFile> out;  // closed silently unless epeg_encode closes it
  FileSource src;
  FileDest file_dest;
  jpeg_decompress_struct dinfo{};
  jpeg_compress_struct cinfo{};
  bool dinfo_live = false;
  bool cinfo_live = false;
  ErrorMgr derr{};
  ErrorMgr cerr{};
  std::jmp_buf jump;

  int stored_width = 0;
  int stored_height = 0;
  int width = 0;  // wanted output size, already clamped
  int height = 0;
  int quality = 75;

  std::string out_path;
  unsigned char** mem_data = nullptr;
  std::size_t* mem_size = nullptr;
  MemoryDest mem;
  bool encoded = false;

  // Working rows, allocated by epeg_encode before decoding starts.
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  std::unique_ptr<img::RowResampler> resampler;
  std::vector<unsigned char> in_rows;
  std::vector<JSAMPROW> in_row_ptrs;
  std::vector<unsigned char> out_row;

  // The encoding thread of a large output, with its own error jump. cinfo,
  // out and mem belong to it until it is joined.
  std::thread encoder;
  std::jmp_buf encoder_jump;
  RowQueue queue;
  bool encoder_ok = false;  // written by the encoder thread, read after join

  ~Epeg_Image() {
    if (encoder.joinable()) {
      queue.Close();
      encoder.join();
    }
    if (cinfo_live) jpeg_destroy_compress(&cinfo);
    if (dinfo_live) jpeg_destroy_decompress(&dinfo);
    std::free(mem.data);
  }
};

namespace {

// Allocates the working rows; false when memory runs out. Kept outside the
// setjmp region's frames so that no exception and no longjmp ever meet.
bool allocateRows(Epeg_Image* im, int components) noexcept {
  try {
    const std::size_t in_stride = static_cast<std::size_t>(im->dinfo.output_width) * components;
    const int batch = std::max(1, im->dinfo.rec_outbuf_height);
    im->in_rows.resize(in_stride * batch);
    im->in_row_ptrs.resize(batch);
    for (int i = 0; i < batch; ++i) im->in_row_ptrs[i] = im->in_rows.data() + in_stride * i;
    const bool same = static_cast<int>(im->dinfo.output_width) == im->width &&
                      static_cast<int>(im->dinfo.output_height) == im->height;
    if (!same) {
      im->resampler = std::make_unique<img::RowResampler>(
          im->dinfo.output_width, im->dinfo.output_height, im->width, im->height, components);
      im->out_row.resize(static_cast<std::size_t>(im->width) * components);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Creates or truncates the output file; false when it cannot be opened (see
// readChunk for why this is a function of its own).
bool openOutput(Epeg_Image* im) noexcept {
  auto [file, err] = im->fs->OpenWrite(im->out_path, OpenMode::kCreateOrTruncate, 0666);
  im->out = std::move(file);
  return !err;
}

// Creates and starts the encoder. Errors longjmp to wherever cerr.jump points.
void startCompress(Epeg_Image* im) {
  jpeg_compress_struct* c = &im->cinfo;
  c->err = jpeg_std_error(&im->cerr.pub);
  im->cerr.pub.error_exit = errorExit;
  im->cerr.pub.output_message = outputMessage;
  jpeg_create_compress(c);
  im->cinfo_live = true;
  if (im->mem_data != nullptr) {
    im->mem.pub.init_destination = memInit;
    im->mem.pub.empty_output_buffer = memEmpty;
    im->mem.pub.term_destination = memTerm;
    c->dest = &im->mem.pub;
  } else {
    if (!openOutput(im)) ERREXIT(c, JERR_FILE_WRITE);
    im->file_dest.file = im->out.get();
    im->file_dest.pub.init_destination = fileDestInit;
    im->file_dest.pub.empty_output_buffer = fileDestEmpty;
    im->file_dest.pub.term_destination = fileDestTerm;
    c->dest = &im->file_dest.pub;
  }
  c->image_width = im->width;
  c->image_height = im->height;
  c->input_components = im->components;
  c->in_color_space = im->space;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, im->quality, TRUE);
  jpeg_start_compress(c, TRUE);
}

// The encoding thread's work; errors longjmp to encoder_jump, so this frame
// holds nothing that needs destroying.
void encoderLoop(Epeg_Image* im) {
  startCompress(im);
  for (;;) {
    JSAMPROW row = im->queue.Front();
    if (row == nullptr) break;
    jpeg_write_scanlines(&im->cinfo, &row, 1);
    im->queue.Pop();
  }
  // Fails (JERR_TOO_LITTLE_DATA) when the decoder stopped early.
  jpeg_finish_compress(&im->cinfo);
  im->encoder_ok = true;
}

void encoderMain(Epeg_Image* im) {
  if (setjmp(im->encoder_jump) != 0) {
    im->queue.Abort();
    return;
  }
  encoderLoop(im);
}

// Starts the encoding thread; false (and the caller encodes inline) when no
// thread or queue can be had.
bool startEncoderThread(Epeg_Image* im) noexcept {
  if (!im->queue.Init(static_cast<std::size_t>(im->width) * im->components)) return false;
  im->cerr.jump = &im->encoder_jump;
  try {
    im->encoder = std::thread(encoderMain, im);
    return true;
  } catch (const std::exception&) {
    im->cerr.jump = &im->jump;
    return false;
  }
}

// Hands one output row to the encoder: written inline, or copied into the
// queue for the encoding thread. A failed encoding thread stops the decoder.
void emitRow(Epeg_Image* im, JSAMPROW row) {
  if (!im->encoder.joinable()) {
    jpeg_write_scanlines(&im->cinfo, &row, 1);
    return;
  }
  unsigned char* slot = im->queue.Back();
  if (slot == nullptr) ERREXIT(&im->dinfo, JERR_FILE_WRITE);
  std::memcpy(slot, row, static_cast<std::size_t>(im->width) * im->components);
  im->queue.Push();
}

// The body of epeg_encode: decodes, resamples and feeds the encoder. Any
// libjpeg failure longjmps out of here, so this frame holds nothing that needs
// destroying.
void encodeBody(Epeg_Image* im) {
  jpeg_decompress_struct* d = &im->dinfo;
  d->scale_num = epegScaleNumerator(im->stored_width, im->stored_height, im->width, im->height);
  d->scale_denom = 8;
  // Colour stays in the stored space: YCbCr is filtered as YCbCr (the
  // resampler is linear), which spares a conversion to RGB and back.
  if (d->jpeg_color_space == JCS_YCbCr) {
    im->space = JCS_YCbCr;
  } else if (d->jpeg_color_space == JCS_GRAYSCALE) {
    im->space = JCS_GRAYSCALE;
    im->components = 1;
  } else if (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK) {
    // Kept as stored (including Adobe's inverted convention); the encoder
    // writes the Adobe marker that says so.
    im->space = JCS_CMYK;
    im->components = 4;
  }
  d->out_color_space = im->space;
  jpeg_start_decompress(d);
  if (!allocateRows(im, im->components)) ERREXIT(d, JERR_OUT_OF_MEMORY);

  im->cerr.jump = &im->jump;
  const bool threaded =
      static_cast<long long>(im->width) * im->height >= kThreadedPixels && startEncoderThread(im);
  if (!threaded) startCompress(im);

  img::RowResampler* r = im->resampler.get();
  JSAMPROW out_row = im->out_row.data();
  while (d->output_scanline < d->output_height) {
    const JDIMENSION n = jpeg_read_scanlines(d, im->in_row_ptrs.data(),
                                             static_cast<JDIMENSION>(im->in_row_ptrs.size()));
    if (n == 0) ERREXIT(d, JERR_INPUT_EMPTY);  // suspension never happens with a file source
    for (JDIMENSION i = 0; i < n; ++i) {
      if (r == nullptr) {
        emitRow(im, im->in_row_ptrs[i]);
        continue;
      }
      r->PushRow(im->in_row_ptrs[i]);
      while (r->PopRow(out_row)) emitRow(im, out_row);
    }
  }
  if (!threaded) {
    // Fails (JERR_TOO_LITTLE_DATA) if fewer rows than promised were written.
    jpeg_finish_compress(&im->cinfo);
    im->encoder_ok = true;
  }
  // The rest of the input (trailing markers) is of no interest.
  jpeg_abort_decompress(d);
}

}  // namespace

namespace {

// True when closing the output file failed.
bool closeOutput(Epeg_Image* im) {
  const bool failed = static_cast<bool>(im->out->Close());
  im->out.reset();
  return failed;
}

}  // namespace

int epegScaleNumerator(int stored_width, int stored_height, int width, int height) {
  for (int n = 1; n < 8; ++n) {
    const long long w = (static_cast<long long>(stored_width) * n + 7) / 8;
    const long long h = (static_cast<long long>(stored_height) * n + 7) / 8;
    if (w >= width && h >= height) return n;
  }
  return 8;
}

Epeg_Image* epeg_file_open(const char* path, FileSystem& fs) {
  // Only a regular file: the seam's opener refuses FIFOs and devices without blocking.
  auto [file, err] = fs.OpenRandomAccess(path);
  if (err) return nullptr;
  auto* im = new (std::nothrow) Epeg_Image;
  if (im == nullptr) return nullptr;
  im->fs = &fs;
  im->in = std::move(file);
  im->src.file = im->in.get();
  im->src.pub.next_input_byte = nullptr;
  im->src.pub.bytes_in_buffer = 0;
  im->src.pub.init_source = srcInit;
  im->src.pub.fill_input_buffer = srcFill;
  im->src.pub.skip_input_data = srcSkip;
  im->src.pub.resync_to_restart = jpeg_resync_to_restart;
  im->src.pub.term_source = srcTerm;
  im->dinfo.err = jpeg_std_error(&im->derr.pub);
  im->derr.pub.error_exit = errorExit;
  im->derr.pub.output_message = outputMessage;
  im->derr.jump = &im->jump;
  if (setjmp(im->jump) != 0) {
    delete im;
    return nullptr;
  }
  jpeg_create_decompress(&im->dinfo);
  im->dinfo_live = true;
  im->dinfo.src = &im->src.pub;
  jpeg_read_header(&im->dinfo, TRUE);
  im->stored_width = static_cast<int>(im->dinfo.image_width);
  im->stored_height = static_cast<int>(im->dinfo.image_height);
  im->width = im->stored_width;
  im->height = im->stored_height;
  return im;
}

void epeg_size_get(const Epeg_Image* im, int* width, int* height) {
  if (width != nullptr) *width = im->stored_width;
  if (height != nullptr) *height = im->stored_height;
}

void epeg_decode_size_set(Epeg_Image* im, int width, int height) {
  im->width = std::clamp(width, 1, im->stored_width);
  im->height = std::clamp(height, 1, im->stored_height);
}

void epeg_quality_set(Epeg_Image* im, int quality) { im->quality = std::clamp(quality, 0, 100); }

void epeg_file_output_set(Epeg_Image* im, const char* path) {
  im->out_path = path;
  im->mem_data = nullptr;
  im->mem_size = nullptr;
}

void epeg_memory_output_set(Epeg_Image* im, unsigned char** data, std::size_t* size) {
  im->mem_data = data;
  im->mem_size = size;
  im->out_path.clear();
}

int epeg_encode(Epeg_Image* im) {
  if (im->encoded || (im->mem_data == nullptr && im->out_path.empty())) return 1;
  im->encoded = true;
  if (setjmp(im->jump) != 0) {
    // Stops and joins a running encoding thread; the handle (and whatever it
    // allocated) is released by epeg_close.
    if (im->encoder.joinable()) {
      im->queue.Close();
      im->encoder.join();
    }
    return 1;
  }
  encodeBody(im);
  if (im->encoder.joinable()) {
    im->queue.Close();
    im->encoder.join();
  }
  if (!im->encoder_ok) return 1;
  if (im->out != nullptr && closeOutput(im)) return 1;
  if (im->mem_data != nullptr) {
    *im->mem_data = im->mem.data;
    *im->mem_size = im->mem.size;
  }
  return 0;
}

void epeg_close(Epeg_Image* im) { delete im; }

}  // namespace core::epeg
