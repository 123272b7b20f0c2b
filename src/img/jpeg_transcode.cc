// libjpeg reports a fatal error through error_exit, which must not return; the
// calls run inside one setjmp frame that holds no object with a destructor
// between setjmp and the libjpeg calls (the strings live in the caller's frame).
#include "img/jpeg_transcode.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>

namespace core::img {

namespace {

// Coefficient buffers of a hostile file must not take the process's memory.
constexpr long kMaxTranscodeMemory = 512L * 1024 * 1024;

struct Failure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warned = false;
};

void errorExit(j_common_ptr cinfo) {
  auto* f = reinterpret_cast<Failure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->message);
  std::longjmp(f->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level) {
  // level -1 is a warning (corrupt data and the like); positive levels are traces.
  if (level >= 0) return;
  auto* f = reinterpret_cast<Failure*>(cinfo->err);
  if (!f->warned) (*cinfo->err->format_message)(cinfo, f->message);
  f->warned = true;
}

bool isEncoderOwnMarker(const jpeg_saved_marker_ptr m) {
  auto startsWith = [m](const char* id, unsigned n) {
    if (m->data_length < n) return false;
    for (unsigned i = 0; i < n; ++i) {
      if (m->data[i] != static_cast<JOCTET>(id[i])) return false;
    }
    return true;
  };
  static constexpr char kJfif[] = {'J', 'F', 'I', 'F', '\0'};  // the identifier with its NUL
  if (m->marker == JPEG_APP0 && startsWith(kJfif, 5)) return true;
  if (m->marker == JPEG_APP0 + 14 && startsWith("Adobe", 5)) return true;
  return false;
}

// Everything libjpeg touches, kept in one place so the setjmp frame stays plain.
struct Session {
  jpeg_decompress_struct in{};
  jpeg_compress_struct out{};
  Failure inErr{};
  Failure outErr{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool inCreated = false;
  bool outCreated = false;
};

// Returns false on a fatal error; the message is in s.inErr or s.outErr.
bool run(Session& s, const unsigned char* data, unsigned long length) {
  if (setjmp(s.inErr.jump) != 0) return false;
  if (setjmp(s.outErr.jump) != 0) return false;
  jpeg_create_decompress(&s.in);
  s.inCreated = true;
  s.in.mem->max_memory_to_use = kMaxTranscodeMemory;
  jpeg_create_compress(&s.out);
  s.outCreated = true;
  s.out.mem->max_memory_to_use = kMaxTranscodeMemory;

  jpeg_mem_src(&s.in, data, length);
  jpeg_save_markers(&s.in, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&s.in, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&s.in, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&s.in);
  if (s.inErr.warned) return false;

  jpeg_copy_critical_parameters(&s.in, &s.out);
  s.out.optimize_coding = TRUE;
  jpeg_simple_progression(&s.out);
  // The input's density and Adobe transform are kept by the parameters above.
  jpeg_mem_dest(&s.out, &s.buffer, &s.size);
  jpeg_write_coefficients(&s.out, coefficients);
  for (jpeg_saved_marker_ptr m = s.in.marker_list; m != nullptr; m = m->next) {
    if (isEncoderOwnMarker(m)) continue;
    jpeg_write_marker(&s.out, m->marker, m->data, m->data_length);
  }
  jpeg_finish_compress(&s.out);
  jpeg_finish_decompress(&s.in);
  return !s.inErr.warned;
}

}  // namespace

Result<std::string> TranscodeJpegLossless(std::string_view jpeg) {
  Session s;
  s.in.err = jpeg_std_error(&s.inErr.mgr);
  s.inErr.mgr.error_exit = errorExit;
  s.inErr.mgr.emit_message = emitMessage;
  s.out.err = jpeg_std_error(&s.outErr.mgr);
  s.outErr.mgr.error_exit = errorExit;
  s.outErr.mgr.emit_message = emitMessage;

  const bool ok = run(s, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned long>(jpeg.size()));
  std::string result;
  Error err;
  if (ok) {
    result.assign(reinterpret_cast<const char*>(s.buffer), s.size);
  } else if (s.outErr.message[0] != '\0') {
    err = Error::New(std::string("lossless JPEG: ") + s.outErr.message);
  } else {
    err = Error::New(std::string("lossless JPEG: ") + s.inErr.message);
  }
  if (s.outCreated) jpeg_destroy_compress(&s.out);
  if (s.inCreated) jpeg_destroy_decompress(&s.in);
  std::free(s.buffer);
  return {std::move(result), err};
}

}  // namespace core::img
