#include "agent/host/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace agent {

namespace {

// The smallest block read from a log's end, and the guess at a line's length
// that sizes the first block, so that the lines asked for mostly come in one
// read.
constexpr size_t kChunk = 32768;
constexpr size_t kLineGuess = 128;
constexpr size_t kMaxBlock = size_t{64} << 20;
constexpr std::string_view kCutMark = "…";

// Room kept in front of n bytes read, for the reply written over them: what
// JSON adds to a log line (quotes around it, a backslash before each quote
// in it) is well under an eighth; the page is for the reply's first keys.
constexpr size_t roomFor(size_t n) { return n / 8 + 4096; }

// The bytes base::appendJSONString does not copy as they are.
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

#if defined(__SSE2__)
// Bit i set: byte i of the sixteen at p needs care. Compared as signed
// bytes, those of 0x80 and above are negative, so "less than 0x20" catches
// them too.
unsigned careMask(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Writes the contents of a JSON string of text at w, exactly as
// base::appendJSONString writes them between its quotes, and returns the end.
// w may lie inside the buffer text is in, before it: each byte of text
// becomes at most six, so w must stay 5 × text.size() bytes before text.
char* escapeInPlace(char* w, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* in = begin;
  while (in < end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while the writer is at least that far behind:
    // all sixteen are stored, and those after the first that needs care are
    // written over next.
    if (end - in >= 16 && in - w >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const unsigned bits = careMask(v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      if (bits == 0) {
        w += 16;
        in += 16;
        continue;
      }
      const auto k = static_cast<unsigned>(__builtin_ctz(bits));
      w += k;
      in += k;
    } else
#endif
    {
      const char* run = in;
      while (run < end && !needsCare(static_cast<unsigned char>(*run))) {
        ++run;
      }
      std::memmove(w, in, static_cast<size_t>(run - in));
      w += run - in;
      in = run;
      if (in == end) {
        break;
      }
    }
    const auto c = static_cast<unsigned char>(*in);
    if (c == '"' || c == '\\') {
      w[0] = '\\';
      w[1] = static_cast<char>(c);
      w += 2;
      ++in;
      continue;
    }
    if (c < 0x80) {
      w[0] = '\\';
      switch (c) {
        case '\n':
          w[1] = 'n';
          w += 2;
          break;
        case '\r':
          w[1] = 'r';
          w += 2;
          break;
        case '\t':
          w[1] = 't';
          w += 2;
          break;
        default:  // <, >, & and other control characters
          std::memcpy(w + 1, "u00", 3);
          w[4] = kHex[c >> 4];
          w[5] = kHex[c & 15];
          w += 6;
      }
      ++in;
      continue;
    }
    size_t n = 0;
    const char32_t r = base::decodeRune(text, static_cast<size_t>(in - begin), &n);
    if (r == 0xFFFD && n == 1) {
      std::memcpy(w, "\xEF\xBF\xBD", 3);
      w += 3;
    } else if (r == 0x2028 || r == 0x2029) {
      std::memcpy(w, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      w += 6;
    } else {
      std::memmove(w, in, n);
      w += n;
    }
    in += n;
  }
  return w;
}

}  // namespace

std::vector<LogTail::Line> LogTail::lines() const {
  std::vector<Line> out;
  out.reserve(count);
  const std::string_view all(bytes);
  for (size_t at = begin; out.size() < count;) {
    const size_t lf = all.find('\n', at);
    const size_t stop = lf == std::string_view::npos || lf > end ? end : lf;
    const size_t n = stop - at;
    out.push_back({all.substr(at, std::min(n, maxLine)), n > maxLine});
    at = stop + 1;
  }
  return out;
}

base::Result<LogTail> tailFile(const std::string& path, int lines, size_t maxLine) {
  // O_NONBLOCK: a log "file" that is a FIFO must not hang the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::fail(base::errnoError("open", path, errno));
  }
  base::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::fail(base::errnoError("stat", path, errno));
  }
  const size_t want = lines > 0 ? static_cast<size_t>(lines) : 0;

  // Blocks from the end backwards into one buffer, which holds the file's
  // bytes [off, size) at its end and is scanned backwards as it fills. Line
  // feeds at the very end of the file do not end a line of their own, so
  // they are not counted: reading stops once `want` line feeds precede the
  // last line, and the first line returned starts after the last of them.
  LogTail out;
  out.maxLine = maxLine;
  std::string& buf = out.bytes;
  size_t held = 0;              // bytes read, at the end of buf
  size_t scanned = 0;           // of those, how many were scanned, from the end
  size_t trailing = 0;          // line feeds ending the file
  bool content = false;         // a byte other than a line feed was seen
  size_t feeds = 0;             // line feeds before the last line
  std::optional<size_t> first;  // the first line's start, bytes from the end
  size_t off = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t block = std::max(kChunk, want * kLineGuess);
  while (off > 0 && want > 0 && !first) {
    const size_t k = std::min(off, block);
    block = std::min(block * 2, kMaxBlock);
    off -= k;
    const size_t size = roomFor(held + k) + k + held;
    std::string next;
    // Not zeroed: every byte that is read is written first.
    next.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    char* const at = next.data() + size - held - k;
    if (held > 0) {
      std::memcpy(at + k, buf.data() + buf.size() - held, held);
    }
    size_t got = 0;
    while (got < k) {
      ssize_t n = ::pread(fd, at + got, k - got, static_cast<off_t>(off + got));
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;  // the file shrank: keep what was there
      } else if (errno != EINTR) {
        return base::fail(base::errnoError("read", path, errno));
      }
    }
    if (got < k) {
      std::memmove(at + k - got, at, got);
    }
    buf = std::move(next);
    held += got;

    const char* const end = buf.data() + buf.size();
    const char* const lo = end - held;
    const char* p = end - scanned;
    if (!content) {
      while (p > lo && p[-1] == '\n') {
        --p;
        ++trailing;
      }
      content = p > lo;
    }
    while (content && p > lo) {
      const void* lf = ::memrchr(lo, '\n', static_cast<size_t>(p - lo));
      if (lf == nullptr) {
        p = lo;
        break;
      }
      p = static_cast<const char*>(lf);
      if (++feeds == want) {
        first = static_cast<size_t>(end - (p + 1));
        break;
      }
    }
    scanned = static_cast<size_t>(end - p);
  }

  if (!content || want == 0) {
    out.bytes.clear();
    return out;
  }
  out.begin = buf.size() - (first ? *first : held);
  out.end = buf.size() - trailing;
  out.count = first ? want : feeds + 1;
  out.truncated = first.has_value();
  return out;
}

std::string logTailReplyBody(std::string_view checkedAt, LogTail tail, std::string_view path,
                             std::string_view kind) {
  std::string head = "{\"checked_at\":";
  base::appendJSONString(head, checkedAt);
  head += ",\"lines\":[";

  // Each line is written over the bytes read, from the front: the writer
  // stays before the line it reads as long as the room left (the bytes
  // between them) holds six times the line, the most its escapes can make
  // of it. Where it does not (a run of lines with many escapes), the lines
  // left are copied aside and appended.
  std::string out = std::move(tail.bytes);
  char* const base = out.data();
  size_t w = 0;
  size_t at = tail.begin;
  size_t done = 0;
  if (head.size() <= tail.begin) {
    std::memcpy(base, head.data(), head.size());
    w = head.size();
    for (; done < tail.count; ++done) {
      const char* lf = static_cast<const char*>(std::memchr(base + at, '\n', tail.end - at));
      const size_t stop = lf != nullptr ? static_cast<size_t>(lf - base) : tail.end;
      const size_t n = std::min(stop - at, tail.maxLine);
      const bool cut = stop - at > tail.maxLine;
      if (w + 6 * (n + 1) > at) {
        break;
      }
      char* p = base + w;
      if (done > 0) {
        *p++ = ',';
      }
      *p++ = '"';
      p = escapeInPlace(p, std::string_view(base + at, n));
      if (cut) {
        std::memcpy(p, kCutMark.data(), kCutMark.size());
        p += kCutMark.size();
      }
      *p++ = '"';
      w = static_cast<size_t>(p - base);
      at = stop + 1;
    }
  }
  std::string rest;
  if (done < tail.count) {
    rest.assign(out, at, tail.end - at);
  }
  out.resize(w);
  if (w == 0) {
    out = std::move(head);
  }
  // The lines left, through the writer itself.
  std::string line;
  for (size_t from = 0; done < tail.count; ++done) {
    const size_t lf = rest.find('\n', from);
    const size_t stop = lf == std::string::npos ? rest.size() : lf;
    const size_t n = stop - from;
    line.assign(rest, from, std::min(n, tail.maxLine));
    if (n > tail.maxLine) {
      line += kCutMark;
    }
    if (done > 0) {
      out.push_back(',');
    }
    base::appendJSONString(out, line);
    from = stop + 1;
  }
  out += "],\"path\":";
  base::appendJSONString(out, path);
  out += tail.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  out += ",\"type\":";
  base::appendJSONString(out, kind);
  out += "}\n";
  return out;
}

}  // namespace agent
