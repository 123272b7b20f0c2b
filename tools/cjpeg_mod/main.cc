// cjpeg-mod: re-encodes the JPEG file named last on the command line and writes
// the result to standard output. Decoder warnings go to standard error with exit
// status 0; command-line and fatal errors give status 1.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cjpeg_mod/encoder.h"
#include "tools/cjpeg_mod/options.h"

namespace {

// Warnings are printed before the error check, so they reach standard error even when re-encoding
// fails.
int Run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto [options, err] = core::cjpeg::ParseOptions(args);
  if (err) {
    std::fprintf(stderr, "cjpeg-mod: %s\n%s", err.text().c_str(), core::cjpeg::kUsage);
    return 1;
  }
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cjpeg-mod: %s\n",
                 core::Error::FromErrno(errno, "open", options.input).text().c_str());
    return 1;
  }
  // The file is read whole into memory; the stream was opened in binary mode, so the bytes reach
  // Reencode without newline translation, and an empty file gives an empty input that is passed on
  // as it is.
  const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Only bad() is tested, because reading up to end of file always sets eof and fail, and those
  // are expected after a full read.
  if (in.bad()) {
    std::fprintf(stderr, "cjpeg-mod: read %s: input/output error\n", options.input.c_str());
    return 1;
  }
  const core::cjpeg::EncodeResult r = core::cjpeg::Reencode(input, options);
  for (const std::string& w : r.warnings) std::fprintf(stderr, "%s\n", w.c_str());
  if (r.err) {
    std::fprintf(stderr, "cjpeg-mod: %s\n", r.err.text().c_str());
    return 1;
  }
  // The flush is checked as well as fwrite, because a write error on buffered output may show only
  // when the buffer is flushed.
  if (std::fwrite(r.jpeg.data(), 1, r.jpeg.size(), stdout) != r.jpeg.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "cjpeg-mod: %s\n",
                 core::Error::FromErrno(errno, "write", "standard output").text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("cjpeg-mod: out of memory\n", stderr);
    return 1;
  }
}
