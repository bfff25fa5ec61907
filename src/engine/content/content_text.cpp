/*
 * Prepares text files for the content index and supplies the search-side string helpers.
 * ReadTextFile chains a bounded read, a pass that turns invalid UTF-8 into spaces and Tokenize,
 * which yields each distinct lower-cased token once. The search side has FindFoldedAscii for
 * case-folded ASCII terms, LowerInto with MapLoweredPos to carry a hit in lowered text back to the
 * stored text, ClassifyFold to pick between them, and ExtractSnippet for the excerpt. One lazily
 * built AsciiTables instance feeds the separator test, ASCII lower-casing and the two-byte
 * lower-case lookups. FindFoldedAscii tries an AVX2 scan, then an SSE2 scan, then a byte loop, and
 * each one resumes at the position where the previous one stopped.
 */
#include "engine/content/content_text.h"

#include <absl/container/flat_hash_set.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {

namespace {

// Token bounds are measured in bytes after lower-casing. A token shorter than 2 or longer than 40
// bytes is dropped.
constexpr size_t kMinTokenBytes = 2;
constexpr size_t kMaxTokenBytes = 40;
// The excerpt reaches up to 60 bytes before and after the hit, and its body is cut to at most 140
// bytes.
constexpr int64_t kSnippetContext = 60;
constexpr size_t kSnippetMaxBytes = 140;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Returns the encoded length of cp, so U+00E9 gives 2 and U+20AC gives 3.
int utf8Len(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// Separator table for ASCII, filled from the same Unicode rule as every other character.
struct AsciiTables {
  std::array<bool, 128> sep{};
  std::array<unsigned char, 256> lower{};
  // Lower-case forms of U+0080..U+07FF (two-byte characters), the common non-ASCII range of
  // European texts, so that lower-casing them does not call into ICU.
  std::array<char32_t, 0x800> lower2{};
  // Lower-casing changes only 'A'..'Z'. Bytes from 0x80 up map to themselves, and multi-byte
  // characters go through lower2 or ICU.
  AsciiTables() {
    for (char32_t c = 0; c < 128; ++c) sep[c] = isPunctOrSpace(c);
    for (int b = 0; b < 256; ++b)
      lower[b] = static_cast<unsigned char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
    for (char32_t c = 0; c < 0x800; ++c) lower2[c] = base::ToLowerRune(c);
  }
};

// A function-local static: it is built on the first call, and C++ makes that first build
// thread-safe.
const AsciiTables& tables() {
  static const AsciiTables t;
  return t;
}

// Characters below U+0800 come from the table. Everything above goes to base::ToLowerRune.
char32_t lowerRune(char32_t cp) {
  if (cp < 0x800) return tables().lower2[cp];
  return base::ToLowerRune(cp);
}

// Reads at most limit bytes; false on a read error. The buffer is sized from the file's size so
// that the stored text carries no spare capacity: texts are kept whole in memory.
bool readBounded(int fd, int64_t sizeHint, int64_t limit, std::string& out) {
  // Retries a read broken by a signal. It returns 0 at end of file and a negative value on any
  // other error.
  auto readSome = [fd](char* p, size_t n) -> ssize_t {
    for (;;) {
      ssize_t got = ::read(fd, p, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  // The first buffer holds min(limit, size), with a negative size taken as 0. A 5000-byte file
  // under a 2048-byte limit starts with 2048 bytes.
  out.resize(static_cast<size_t>(std::min<int64_t>(limit, std::max<int64_t>(sizeHint, 0))));
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = readSome(out.data() + used, out.size() - used);
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  // The file may have grown since its size was read: go on up to the limit.
  if (used == static_cast<size_t>(std::max<int64_t>(sizeHint, 0))) {
    char buf[16384];
    while (static_cast<int64_t>(out.size()) < limit) {
      size_t want = static_cast<size_t>(
          std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
      ssize_t n = readSome(buf, want);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // Shrinks only when spare capacity is more than an eighth of the text.
    if (out.capacity() > out.size() + out.size() / 8) out.shrink_to_fit();
  }
  return true;
}

// Replaces each run of bytes that belong to no valid UTF-8 sequence by one " ".
std::string replaceInvalidRuns(std::string raw) {
  // Valid text is returned as it came in, with no rebuild.
  if (base::IsValidUtf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  bool inBadRun = false;
  for (size_t i = 0; i < raw.size();) {
    base::Rune r = base::DecodeRune(raw, i);
    // A byte that starts no valid sequence decodes with length 1, while a real U+FFFD in the text
    // has length 3 and is kept. So "a\xff\xfeb" becomes "a b".
    if (r.cp == base::kReplacementChar && r.len == 1) {
      if (!inBadRun) out.push_back(' ');
      inBadRun = true;
    } else {
      out.append(raw, i, static_cast<size_t>(r.len));
      inBadRun = false;
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

// Trims the term and stores it lower-cased when anything is left. The buffer is cleared either
// way.
void closeTerm(std::string& term, std::vector<std::string>& out) {
  std::string_view t = base::TrimSpace(term);
  if (!t.empty()) out.push_back(base::ToLower(t));
  term.clear();
}

// How common a byte is in ordinary text; the search anchors on the two rarest bytes of a term.
int byteCommonness(unsigned char b) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(10);
    for (int b = 0x80; b < 256; ++b) t[b] = 5;
    const char* byFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    for (int i = 0; byFrequency[i]; ++i) t[static_cast<unsigned char>(byFrequency[i])] = 90 - 3 * i;
    for (int d = '0'; d <= '9'; ++d) t[d] = 25;
    t[' '] = 100;
    t['\n'] = 30;
    t['.'] = t[','] = 30;
    t['_'] = t['-'] = t['/'] = t['('] = t[')'] = t['"'] = 20;
    return t;
  }();
  return table[b];
}

// The caller guarantees needle.size() readable bytes at hay. The needle must already be
// lower-case, since only hay is folded.
bool foldedEquals(const unsigned char* hay, std::string_view needle) {
  const auto& lower = tables().lower;
  for (size_t k = 0; k < needle.size(); ++k)
    if (lower[hay[k]] != static_cast<unsigned char>(needle[k])) return false;
  return true;
}

constexpr size_t kNotFound = std::string_view::npos;
// A sentinel distinct from npos: the scan ran out of blocks it could load, which is not the same
// as "absent".
constexpr size_t kScanOn = std::string_view::npos - 1;  // "no hit in the scanned part, go on"

// The vector scans test the two anchor bytes of 16 or 32 candidate starts at once. A lower-case
// letter anchor matches both cases: OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z' and no other byte
// onto a letter. Each returns a hit, kNotFound, or kScanOn with i at the first start not tested.
bool isLowerLetter(unsigned char c) { return c >= 'a' && c <= 'z'; }

#if defined(__x86_64__)
// Because o1 <= o2, the guard keeps both 32-byte loads inside the hay. With h=100 and o2=4, blocks
// start at i=0, 32 and 64, and i=96 is handed on. Mask bits go up with the position, so the first
// candidate past lastStart proves no later start fits.
__attribute__((target("avx2"))) size_t scanAvx2(const unsigned char* p, size_t h,
                                                std::string_view needle, size_t o1, size_t o2,
                                                size_t& i) {
  const size_t lastStart = h - needle.size();
  const unsigned char a1 = static_cast<unsigned char>(needle[o1]);
  const unsigned char a2 = static_cast<unsigned char>(needle[o2]);
  // Only a lower-case letter anchor gets the 0x20 fold. Any other anchor byte must match exactly.
  const __m256i fold1 = _mm256_set1_epi8(isLowerLetter(a1) ? 0x20 : 0);
  const __m256i fold2 = _mm256_set1_epi8(isLowerLetter(a2) ? 0x20 : 0);
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(a1));
  const __m256i want2 = _mm256_set1_epi8(static_cast<char>(a2));
  for (; i + o2 + 32 <= h; i += 32) {
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + o1));
    __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + o2));
    __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(b1, fold1), want1),
                                 _mm256_cmpeq_epi8(_mm256_or_si256(b2, fold2), want2));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    while (mask != 0) {
      size_t s = i + static_cast<size_t>(__builtin_ctz(mask));
      if (s > lastStart) return kNotFound;
      if (foldedEquals(p + s, needle)) return s;
      mask &= mask - 1;
    }
  }
  return kScanOn;
}

// The CPU check runs once and its result is cached.
bool hasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

#if defined(__SSE2__)
// Does the same as scanAvx2 over 16-byte blocks, continuing from the i the AVX2 scan left.
size_t scanSse2(const unsigned char* p, size_t h, std::string_view needle, size_t o1, size_t o2,
                size_t& i) {
  const size_t lastStart = h - needle.size();
  const unsigned char a1 = static_cast<unsigned char>(needle[o1]);
  const unsigned char a2 = static_cast<unsigned char>(needle[o2]);
  const __m128i fold1 = _mm_set1_epi8(isLowerLetter(a1) ? 0x20 : 0);
  const __m128i fold2 = _mm_set1_epi8(isLowerLetter(a2) ? 0x20 : 0);
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(a1));
  const __m128i want2 = _mm_set1_epi8(static_cast<char>(a2));
  for (; i + o2 + 16 <= h; i += 16) {
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + o1));
    __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + o2));
    __m128i m = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b1, fold1), want1),
                              _mm_cmpeq_epi8(_mm_or_si128(b2, fold2), want2));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      size_t s = i + static_cast<size_t>(__builtin_ctz(mask));
      if (s > lastStart) return kNotFound;
      if (foldedEquals(p + s, needle)) return s;
      mask &= mask - 1;
    }
  }
  return kScanOn;
}
#endif

}  // namespace

// Any ICU punctuation or symbol category, or base::IsSpace, separates words. Letters, digits and
// marks stay inside words.
bool isPunctOrSpace(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return base::IsSpace(c);
  }
}

// The output order is the hash set's, not the text's, and each token appears once.
std::vector<std::string> Tokenize(std::string_view text) {
  const auto& t = tables();
  absl::flat_hash_set<std::string> seen;
  std::string word;
  // A pure-ASCII word is lowered through the table and length-checked first. A word with other
  // characters is lowered first and then measured.
  auto addWord = [&](size_t start, size_t end, bool ascii) {
    size_t n = end - start;
    if (n == 0) return;
    if (ascii) {
      if (n < kMinTokenBytes || n > kMaxTokenBytes) return;
      word.resize(n);
      for (size_t k = 0; k < n; ++k)
        word[k] = static_cast<char>(t.lower[static_cast<unsigned char>(text[start + k])]);
    } else {
      // Lower-casing can change the byte length of a few characters: measure afterwards.
      word.clear();
      LowerInto(text.substr(start, n), word);
      if (word.size() < kMinTokenBytes || word.size() > kMaxTokenBytes) return;
    }
    seen.insert(word);
  };
  size_t start = 0;
  bool ascii = true;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // An ASCII separator ends the current word. The next word starts after it, and that word is
      // assumed to be ASCII until a non-ASCII character shows up.
      if (t.sep[b]) {
        addWord(start, i, ascii);
        start = i + 1;
        ascii = true;
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(text, i);
    size_t next = i + static_cast<size_t>(r.len);
    if (isPunctOrSpace(r.cp)) {
      addWord(start, i, ascii);
      start = next;
      ascii = true;
    } else {
      ascii = false;
    }
    i = next;
  }
  // Flushes the word that runs to the end of the text.
  addWord(start, text.size(), ascii);
  std::vector<std::string> out;
  out.reserve(seen.size());
  // Extracting nodes moves each string out of the set without copying it.
  for (auto it = seen.begin(); it != seen.end();) {
    auto node = seen.extract(it++);
    out.push_back(std::move(node.value()));
  }
  return out;
}

// Returns ok false when the open fails, the target is not a regular file, the limit is not
// positive, a read fails, the text is empty or it holds a NUL byte.
TextFile ReadTextFile(const std::string& path, int64_t limit) {
  TextFile result;
  // O_NONBLOCK: a link named like a text file may point at a FIFO, whose open would otherwise
  // wait for a writer forever.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return result;
  struct stat st {};
  // Because fstat checks the opened descriptor, the type test applies to what a link resolved to.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  if (limit <= 0) return result;
  std::string raw;
  if (!readBounded(fd.get(), st.st_size, limit, raw)) return result;
  if (raw.empty() || std::memchr(raw.data(), 0, raw.size()) != nullptr) return result;
  result.content = replaceInvalidRuns(std::move(raw));
  result.tokens = Tokenize(result.content);
  result.ok = true;
  return result;
}

// Below 1024 the value prints as whole bytes. Otherwise the largest unit with a quotient of at
// least 1 is used: 1536 gives "1.5 KB", and 3145728 gives q=3, d=1048576 and "3.0 MB".
std::string formatBytes(int64_t b) {
  char buf[64];
  if (b < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
    return buf;
  }
  int64_t q = b / 1024;
  int64_t d = 1024;
  int k = 0;
  while (q >= 1024) {
    q /= 1024;
    d *= 1024;
    ++k;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(b) / static_cast<double>(d),
                "KMGTPE"[k]);
  return buf;
}

// Takes the part after the last dot of the last path component, lower-cased. "a/B.TXT" gives
// "txt", ".bashrc" gives "bashrc", and "dir.d/README" gives an empty key.
std::string extensionKey(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(name.substr(dot + 1));
}

// An empty key never counts as a text extension.
bool isTextExtension(std::string_view key) {
  static const absl::flat_hash_set<std::string_view> kTextExtensions = {
      "txt",  "md",  "markdown", "rtf",    "go",   "py",         "js",    "jsx",  "ts",   "tsx",
      "html", "htm", "css",      "scss",   "sass", "less",       "json",  "yaml", "yml",  "xml",
      "toml", "ini", "conf",     "config", "env",  "properties", "sh",    "bash", "zsh",  "c",
      "cpp",  "cc",  "h",        "hpp",    "java", "kt",         "swift", "m",    "sql",  "pl",
      "rb",   "php", "rs",       "lua",    "log",  "csv",        "tsv",   "diff", "patch"};
  return !key.empty() && kTextExtensions.contains(key);
}

// Outside quotes, spaces and tabs split terms, and a quoted run stays one term with its spaces
// inside. Terms are trimmed and lower-cased, so `Foo "bar baz"` gives "foo" and "bar baz". An
// unclosed quote runs to the end of the query.
std::vector<std::string> parseQueryTokens(std::string_view query) {
  std::vector<std::string> out;
  query = base::TrimSpace(query);
  if (query.empty()) return out;
  std::string term;
  bool inQuotes = false;
  for (size_t i = 0; i < query.size();) {
    base::Rune r = base::DecodeRune(query, i);
    if (r.cp == '"') {
      if (inQuotes) closeTerm(term, out);
      inQuotes = !inQuotes;
    } else if ((r.cp == ' ' || r.cp == '\t') && !inQuotes) {
      closeTerm(term, out);
    } else if (r.cp == base::kReplacementChar && r.len == 1) {
      base::AppendUtf8(term, base::kReplacementChar);
    } else {
      term.append(query.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  closeTerm(term, out);
  return out;
}

// A pos outside the text gives "". The window is [pos-60, pos+len+60], clipped and moved inward to
// character starts. Its lines are trimmed, empty lines dropped and the rest joined with single
// spaces, and "..." marks each side that was cut.
std::string ExtractSnippet(std::string_view content, int64_t pos, int64_t len) {
  const int64_t size = static_cast<int64_t>(content.size());
  if (pos < 0 || pos >= size) return {};
  if (len < 0) len = 0;
  size_t start = static_cast<size_t>(std::max<int64_t>(0, pos - kSnippetContext));
  // pos + len + 60 without overflow for any len.
  size_t end = len > size
                   ? content.size()
                   : static_cast<size_t>(std::min<int64_t>(size, pos + len + kSnippetContext));
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(content[i]); };
  while (start < end && isContinuation(byteAt(start))) ++start;
  // The text's own end is always a character boundary, so the window end moves only when it lies
  // inside the text.
  if (end < content.size())
    while (end > start && isContinuation(byteAt(end))) --end;

  std::string out;
  if (start > 0) out = "...";
  std::string_view window = content.substr(start, end - start);
  bool joined = false;
  for (size_t from = 0;;) {
    size_t nl = window.find('\n', from);
    std::string_view line =
        base::TrimSpace(window.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (!line.empty()) {
      if (joined) out.push_back(' ');
      out.append(line);
      joined = true;
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (end < content.size()) out += "...";
  // The cut moves back to a character start before "..." is added, so the result can reach 143
  // bytes.
  if (out.size() > kSnippetMaxBytes) {
    size_t cut = kSnippetMaxBytes;
    while (cut > 0 && isContinuation(static_cast<unsigned char>(out[cut]))) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// The result is kAscii when no byte is 0x80 or above. It becomes kShifting as soon as a non-ASCII
// character lowers to ASCII or to a different byte length. Otherwise it is kSameLength, and
// lowered offsets then equal stored offsets.
FoldKind ClassifyFold(std::string_view text) {
  FoldKind kind = FoldKind::kAscii;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    kind = FoldKind::kSameLength;
    base::Rune r = base::DecodeRune(text, i);
    char32_t l = lowerRune(r.cp);
    if (l < 0x80 || utf8Len(l) != r.len) return FoldKind::kShifting;
    i += static_cast<size_t>(r.len);
  }
  return kind;
}

// Expects a lower-case ASCII needle and returns the first start where the lower-cased hay equals
// it. An empty needle gives 0.
size_t FindFoldedAscii(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size();
  const size_t h = hay.size();
  if (n == 0) return 0;
  if (n > h) return std::string_view::npos;
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const size_t lastStart = h - n;

  // Anchor on the two rarest bytes of the needle, so that few positions need a full compare.
  size_t o1 = 0, o2 = n - 1;
  // Needles of 1 or 2 bytes anchor on the first and last byte. For "query", 'q' scores 18 and 'y'
  // scores 39, so the anchors become o1=0 and o2=4.
  if (n > 2) {
    size_t best = 0;
    for (size_t k = 1; k < n; ++k)
      if (byteCommonness(needle[k]) < byteCommonness(needle[best])) best = k;
    size_t second = best == 0 ? 1 : 0;
    for (size_t k = 0; k < n; ++k)
      if (k != best && byteCommonness(needle[k]) < byteCommonness(needle[second])) second = k;
    o1 = std::min(best, second);
    o2 = std::max(best, second);
  }
  // Each scan updates i in place, so no start is tested twice and none is skipped.
  size_t i = 0;
#if defined(__x86_64__)
  if (hasAvx2()) {
    size_t r = scanAvx2(p, h, needle, o1, o2, i);
    if (r != kScanOn) return r;
  }
#endif
#if defined(__SSE2__)
  {
    size_t r = scanSse2(p, h, needle, o1, o2, i);
    if (r != kScanOn) return r;
  }
#endif
  // The byte loop covers the starts near the end whose anchors no vector block could load. It also
  // runs on machines without SSE2.
  const auto& lower = tables().lower;
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  for (; i <= lastStart; ++i)
    if (lower[p[i]] == first && foldedEquals(p + i, needle)) return i;
  return std::string_view::npos;
}

// out is replaced, not appended to. An invalid byte becomes U+FFFD, 3 bytes, so the lowered text's
// length can differ from the input's.
void LowerInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  const auto& lower = tables().lower;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(lower[b]));
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(text, i);
    if (r.cp == base::kReplacementChar && r.len == 1)
      base::AppendUtf8(out, base::kReplacementChar);
    else
      base::AppendUtf8(out, lowerRune(r.cp));
    i += static_cast<size_t>(r.len);
  }
}

// Sums the lowered lengths character by character until they reach lowerPos and returns the
// matching stored offset. A position inside a lowered character maps to the end of that character.
size_t MapLoweredPos(std::string_view text, size_t lowerPos) {
  size_t i = 0;
  size_t lo = 0;
  while (i < text.size() && lo < lowerPos) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      ++lo;
      continue;
    }
    base::Rune r = base::DecodeRune(text, i);
    lo += static_cast<size_t>(utf8Len(lowerRune(r.cp)));
    i += static_cast<size_t>(r.len);
  }
  return i;
}

}  // namespace engine
