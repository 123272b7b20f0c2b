/*
 * Answers a request for a local file without reading it whole into memory. ServeFile opens the
 * file, keeps it only if it is a regular file, and checks If-Unmodified-Since (412) then
 * If-Modified-Since (304). It then picks the Content-Type with ContentTypeFor and narrows the body
 * to one range with ParseRange, unless If-Range disagrees. The body is sent in kChunk-sized
 * preads. HttpDate and ParseHttpDate turn seconds into header dates and back, and Fd closes the
 * descriptor on every return from ServeFile.
 */
#include "web/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "img/formats.h"

namespace core::web {

namespace {

// Size of one piece of a file's body on the wire.
constexpr std::size_t kChunk = 64 * 1024;

// Sole owner of one descriptor; copying is deleted so it is closed exactly once, and a negative
// value is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ServeFile also passes ENOENT for a FIFO, directory or device, so those answer 404 like a missing
// file.
void OpenFailed(RequestContext& ctx, int errnum) {
  if (errnum == ENOENT || errnum == ENOTDIR) {
    ctx.String(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
  } else if (errnum == EACCES || errnum == EPERM) {
    ctx.String(http::status::forbidden, "text/plain; charset=utf-8", "403 Forbidden\n");
  } else {
    ctx.String(http::status::internal_server_error, "text/plain; charset=utf-8",
               "500 Internal Server Error\n");
  }
}

// ASCII only, so ".JPG" becomes ".jpg" while other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole text must be one decimal number: "12x", "-5", "+5" and values beyond int64 all give
// nullopt.
std::optional<std::int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Only spaces and tabs are stripped.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only the last path component's extension counts, and a known extension wins over the content.
// For "/a.png/b" the base "b" has no dot, so the first bytes decide.
std::string ContentTypeFor(std::string_view path, std::string_view head) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = Lower(base.substr(dot));
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
  }
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (img::LooksLikeWebp(head)) return "image/webp";
  return "application/octet-stream";
}

std::string HttpDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The trimmed text must match the format to its end, and it is read as UTC through timegm.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  std::string s(Trim(text));
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Only the spec before the first comma is used. For size 100: "bytes=-30" gives {70,99},
// "bytes=-500" gives {0,99}, "bytes=50-200" gives {50,99}, "bytes=100-" is unsatisfiable, and
// "bytes=5-3" gives nullopt.
std::optional<ByteRange> ParseRange(std::string_view value, std::int64_t size) {
  value = Trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::string_view first_spec = Trim(value.substr(0, value.find(',')));
  const auto dash = first_spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = Trim(first_spec.substr(0, dash));
  const std::string_view b = Trim(first_spec.substr(dash + 1));
  const ByteRange unsatisfiable{-1, -1};
  if (a.empty()) {  // suffix range: the last b bytes
    auto n = Number(b);
    if (!n) return std::nullopt;
    // A zero-byte suffix or an empty file leaves nothing to send, so the answer is 416 rather than
    // a full response.
    if (*n == 0 || size == 0) return unsatisfiable;
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto from = Number(a);
  if (!from) return std::nullopt;
  std::int64_t to = size - 1;
  if (!b.empty()) {
    auto n = Number(b);
    if (!n || *n < *from) return std::nullopt;
    to = std::min(*n, size - 1);
  }
  // For an empty file every start is at or past the end, so any range is unsatisfiable.
  if (*from >= size) return unsatisfiable;
  return ByteRange{*from, to};
}

void ServeFile(RequestContext& ctx, const std::string& path) {
  // Without blocking: a FIFO put where a file was would hold this thread until
  // somebody wrote into it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return OpenFailed(ctx, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpenFailed(ctx, errno);
  if (!S_ISREG(st.st_mode)) return OpenFailed(ctx, ENOENT);
  // Blocking is restored once the file is known to be regular, so the body reads below are
  // ordinary reads.
  if (const int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return OpenFailed(ctx, errno);
  }
  const std::int64_t size = st.st_size;
  // Whole seconds only, matching the one-second resolution of HTTP dates, so a file saved within
  // the same second still compares equal.
  const std::int64_t mtime = st.st_mtim.tv_sec;
  const Request& req = ctx.request();

  // Validators, in the order of RFC 7232 section 6.
  if (auto it = req.find(http::field::if_unmodified_since); it != req.end()) {
    // A date that does not parse is ignored rather than failing the request.
    if (auto since = ParseHttpDate(it->value()); since && mtime > *since) {
      ctx.Status(http::status::precondition_failed);
      return;
    }
  }
  if (auto it = req.find(http::field::if_modified_since); it != req.end()) {
    if (auto since = ParseHttpDate(it->value()); since && mtime <= *since) {
      Response response{http::status::not_modified, req.version()};
      response.set(http::field::last_modified, HttpDate(mtime));
      ctx.writer().Write(response);
      return;
    }
  }

  // Sixteen bytes cover every signature checked; a failed or short read just shortens the head,
  // down to empty.
  char head[16] = {};
  const ssize_t head_len = ::pread(fd.get(), head, sizeof head, 0);
  const std::string type =
      ContentTypeFor(path, std::string_view(head, head_len > 0 ? head_len : 0));

  std::int64_t first = 0, last = size - 1;
  http::status status = http::status::ok;
  if (auto it = req.find(http::field::range); it != req.end()) {
    bool use_range = true;
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      // An ETag or any other unparsable value yields nullopt, which never equals mtime, so the
      // full 200 is sent.
      use_range = ParseHttpDate(ir->value()) == mtime;  // a stale If-Range gets the whole file
    }
    if (use_range) {
      // A Range that is not a byte range (nullopt) is ignored and the whole file is served with
      // 200.
      if (auto r = ParseRange(it->value(), size)) {
        if (r->first < 0) {
          Response response{http::status::range_not_satisfiable, req.version()};
          response.set(http::field::content_range, "bytes */" + std::to_string(size));
          ctx.writer().Write(response);
          return;
        }
        first = r->first;
        last = r->last;
        status = http::status::partial_content;
      }
    }
  }

  ResponseHeader header{status, req.version()};
  header.set(http::field::content_type, type);
  header.set(http::field::last_modified, HttpDate(mtime));
  header.set(http::field::accept_ranges, "bytes");
  if (status == http::status::partial_content) {
    header.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(size));
  }
  const std::int64_t length = size == 0 ? 0 : last - first + 1;
  header.content_length(static_cast<std::uint64_t>(length));
  // A false return from the writer means the body cannot be sent, so nothing further is written.
  if (!ctx.writer().WriteHeader(header)) return;
  std::string buf(kChunk, '\0');
  std::int64_t off = first;
  std::int64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
    // Reading by offset keeps no file position; EINTR retries the same offset.
    const ssize_t n = ::pread(fd.get(), buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or failed under us: cut the response short
    if (!ctx.writer().WriteChunk(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    off += n;
    left -= n;
  }
  // Reached only when every promised byte was written; cut-short paths return without it.
  ctx.writer().Finish();
}

}  // namespace core::web
