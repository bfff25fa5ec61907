// Text helpers of the content index and content search: reading a text file with its tokens,
// the word-separator test, byte counts for progress lines, query terms, excerpts, and the
// case-folding substring search that content search runs over every stored text.
//
// Every function is pure (ReadTextFile only reads the file system), safe from any thread, and
// reports no error: a failed read is a result with ok == false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct TextFile {
  std::string content;              // valid UTF-8, no 0x00 byte, non-empty when ok
  std::vector<std::string> tokens;  // distinct lower-cased words of 2 to 40 bytes, any order
  bool ok = false;
};

// Reads at most limit bytes of path (links followed). Fails when the file cannot be opened or
// read, is not a regular file, holds nothing within the limit, or holds a 0x00 byte (binary).
// Each run of bytes that form no valid UTF-8 becomes one " ".
TextFile ReadTextFile(const std::string& path, int64_t limit);

// The distinct tokens of a valid UTF-8 text: words split at isPunctOrSpace, lower-cased, kept
// when 2 to 40 bytes long.
std::vector<std::string> Tokenize(std::string_view text);

// Word separator: Unicode punctuation (Pc Pd Ps Pe Pi Pf Po), symbols (Sm Sc Sk So) and
// White_Space.
bool isPunctOrSpace(char32_t c);

// "%d B" below 1024, else "%.1f KB" / "MB" / ... ("1.5 KB", "2.0 MB").
std::string formatBytes(int64_t b);

// The lower-cased extension after the last "." of the final path element; "" when none.
std::string extensionKey(std::string_view path);
// True for the 49 text extensions that the content index reads ("txt", "md", "go", ...).
bool isTextExtension(std::string_view key);

// The lower-cased query terms: split at spaces and tabs outside double quotes; a quoted run is
// one term; quotes never belong to a term.
std::vector<std::string> parseQueryTokens(std::string_view query);

// An excerpt of at most 143 bytes of valid UTF-8 around content[pos, pos+len): 60 bytes either
// side, lines trimmed and joined by " ", "..." where the window or the cut leaves text out.
// Empty when pos is outside the content.
std::string ExtractSnippet(std::string_view content, int64_t pos, int64_t len);

// How lower-casing a stored text moves its bytes; decides how content search scans it.
enum class FoldKind : uint8_t {
  kAscii,       // every byte below 0x80
  kSameLength,  // every character keeps its byte length when lower-cased, and no character
                // outside ASCII lower-cases into ASCII: positions in the lower-cased text are
                // positions in the text, and an ASCII term can be found by folding ASCII only
  kShifting,    // some character changes its byte length (U+0130, U+212A, ...)
};
FoldKind ClassifyFold(std::string_view text);

// First position of needle (ASCII, already lower-cased) in hay with ASCII letters folded to
// lower case; npos when absent. Bytes from 0x80 up only match themselves.
size_t FindFoldedAscii(std::string_view hay, std::string_view needle);

// Lower-cases a valid UTF-8 text into out (reusing its storage), as base::ToLower does.
void LowerInto(std::string_view text, std::string& out);

// The byte position in text of the character at byte position lowerPos of its lower-cased form
// (lowerPos must fall on a character of the lower-cased text; past the end gives text.size()).
size_t MapLoweredPos(std::string_view text, size_t lowerPos);

}  // namespace engine
