/*
 * Turns the raw query values and request bodies of the search and scan routes into plain records,
 * and writes search replies as JSON. ParseSearchParams passes each query value through ParseLimit
 * and ParseOffset (both built on ParseDecimal), ParseExclude and ParseFolder; any value that is
 * absent or bad keeps its default, so no parser fails. SearchResponseJSON builds the reply as an
 * ordered tree. EncodeSearchResponse appends the same keys, in the same order, straight into one
 * string, escaping strings itself and choosing the took_ms form the same way. No state is shared
 * between calls.
 */
#include "server/params.h"

#include <charconv>
#include <ctime>

#include "base/home.h"
#include "base/text.h"
#include "server/body_json.h"
#include "server/reply.h"

namespace server {

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN still fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The bound is checked before multiplying, so v * 10 - d can never overflow;
    // "9223372036854775808" lands exactly on INT64_MIN.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so that magnitude is accepted only with a leading
    // "-".
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t ParseLimit(std::string_view s) {
  auto v = ParseDecimal(s);
  // "0", "501", "-3" and "abc" all give 100.
  if (!v || *v < 1 || *v > 500) return 100;
  return *v;
}

int64_t ParseOffset(std::string_view s) {
  auto v = ParseDecimal(s);
  if (!v || *v < 0) return 0;
  return *v;
}

std::vector<std::string> ParseExclude(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    // With no comma, substr(0, npos) takes the rest of the text. For example, " a, ,b," gives
    // {"a", "b"}.
    size_t comma = s.find(',');
    std::string_view piece = base::TrimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string ParseFolder(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // Only a leading "~" goes to ExpandHome; any other text is returned trimmed, relative or not.
  if (!t.empty() && t[0] == '~') return base::ExpandHome(t);
  return std::string(t);
}

SearchParams ParseSearchParams(const QueryParams& params) {
  SearchParams p;
  p.q = QueryValue(params, "q");
  // An empty sort, limit or offset keeps the struct's default. "asc" counts only as the exact text
  // "true", while "content" also accepts "1".
  if (auto sort = QueryValue(params, "sort"); !sort.empty()) p.sort = sort;
  p.asc = QueryValue(params, "asc") == "true";
  if (auto limit = QueryValue(params, "limit"); !limit.empty()) p.limit = ParseLimit(limit);
  if (auto offset = QueryValue(params, "offset"); !offset.empty()) p.offset = ParseOffset(offset);
  p.exclude = ParseExclude(QueryValue(params, "exclude"));
  p.folder = ParseFolder(QueryValue(params, "folder"));
  auto content = QueryValue(params, "content");
  p.content = content == "true" || content == "1";
  return p;
}

ScanRequest ParseScanRequest(std::string_view body) {
  ScanRequest r;
  auto parsed = ParseJSONBody(body);
  const nlohmann::json& j = parsed.value;
  // A body that does not decode, or is not an object, leaves path empty and clear false. A field
  // of the wrong type is skipped on its own.
  if (!parsed.ok() || !j.is_object()) return r;
  if (auto it = j.find("path"); it != j.end() && it->is_string()) r.path = it->get<std::string>();
  if (auto it = j.find("clear"); it != j.end() && it->is_boolean()) r.clear = it->get<bool>();
  return r;
}

std::string FormatRFC3339(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Converts truncating division into floor division for times before the epoch. For example, -1.5
  // s is first secs -1 and frac -500000000, then secs -2 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[80];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // tm_gmtoff counts seconds east of UTC, so -19800 is written "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char z[32];
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

nlohmann::ordered_json RecordJSON(const engine::FileRecord& r) {
  nlohmann::ordered_json j;
  j["path"] = std::string(r.Path());
  j["name"] = std::string(r.Name());
  j["ext"] = std::string(r.Ext());
  j["size"] = r.Size();
  j["created_at"] = r.CreatedAt();
  j["modified_at"] = r.ModifiedAt();
  j["is_dir"] = r.IsDir();
  if (!r.Snippet().empty()) j["snippet"] = std::string(r.Snippet());
  return j;
}

nlohmann::ordered_json SearchResponseJSON(const engine::SearchResult& r, int64_t limit,
                                          int64_t offset, int64_t tookMicros) {
  nlohmann::ordered_json j;
  // A missing or empty results vector is written as null, not [].
  if (r.results && !r.results->empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& rec : *r.results)
      if (rec) list.push_back(RecordJSON(*rec));
    j["results"] = std::move(list);
  } else {
    j["results"] = nullptr;
  }
  j["total"] = r.total;
  j["limit"] = limit;
  j["offset"] = offset;
  // A whole number of milliseconds is written without a fraction ("0", "2"), as a float64
  // encoder would; anything else in its shortest form ("1.234").
  if (tookMicros % 1000 == 0)
    j["took_ms"] = tookMicros / 1000;
  else
    j["took_ms"] = static_cast<double>(tookMicros) / 1000.0;
  return j;
}

namespace {

// A JSON string as EncodeJSON writes it. Text that is not valid UTF-8 (rare: names from the
// disk) goes through the JSON library, which replaces the bad bytes.
void appendString(std::string& out, std::string_view s) {
  // Names are shown as matching reads them: each byte that is not part of valid UTF-8 becomes
  // one U+FFFD, so the name as shown finds the item.
  if (!base::IsValidUtf8(s)) {
    // Recurses once, on text that is now valid UTF-8, so the escaping below runs on it.
    appendString(out, base::ToValidUtf8(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape, including every byte from 0x80 up, are copied in runs: each escape
  // first appends the pending run from run to i.
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default:
        if (c < 0x20) {
          buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = kHex[c >> 4], buf[5] = kHex[c & 15];
          buf[6] = 0;
          esc = buf;
        }
    }
    if (esc == nullptr) continue;
    out.append(s.data() + run, i - run);
    out += esc;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  // 24 bytes hold any int64, whose longest form is 20 characters with the sign.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendRecord(std::string& out, const engine::FileRecord& r) {
  out += "{\"path\":";
  appendString(out, r.Path());
  out += ",\"name\":";
  appendString(out, r.Name());
  out += ",\"ext\":";
  appendString(out, r.Ext());
  out += ",\"size\":";
  appendInt(out, r.Size());
  out += ",\"created_at\":";
  appendInt(out, r.CreatedAt());
  out += ",\"modified_at\":";
  appendInt(out, r.ModifiedAt());
  out += r.IsDir() ? ",\"is_dir\":true" : ",\"is_dir\":false";
  if (!r.Snippet().empty()) {
    out += ",\"snippet\":";
    appendString(out, r.Snippet());
  }
  out.push_back('}');
}

}  // namespace

std::string EncodeSearchResponse(const engine::SearchResult& r, int64_t limit, int64_t offset,
                                 int64_t tookMicros) {
  std::string out;
  bool any = false;
  if (r.results) {
    for (const auto& rec : *r.results) {
      if (!rec) continue;
      if (!any) {
        // Reserves once, estimating every record from the first one's path and name plus 110 bytes
        // of keys and numbers.
        out.reserve(64 + r.results->size() * (rec->Path().size() + rec->Name().size() + 110));
        out += "{\"results\":[";
        any = true;
      } else {
        out.push_back(',');
      }
      appendRecord(out, *rec);
    }
  }
  // No non-null record gives "results":null, as SearchResponseJSON writes for an empty page.
  out += any ? "],\"total\":" : "{\"results\":null,\"total\":";
  appendInt(out, r.total);
  out += ",\"limit\":";
  appendInt(out, limit);
  out += ",\"offset\":";
  appendInt(out, offset);
  out += ",\"took_ms\":";
  // A whole number of milliseconds is written as an integer (2000 µs gives 2). Anything else uses
  // the JSON library's shortest double form (1234 µs gives 1.234).
  if (tookMicros % 1000 == 0)
    appendInt(out, tookMicros / 1000);
  else
    out += nlohmann::json(static_cast<double>(tookMicros) / 1000.0).dump();
  // Closes the object with the trailing line feed that EncodeJSON writes.
  out += "}\n";
  return out;
}

}  // namespace server
