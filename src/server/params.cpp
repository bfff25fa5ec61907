#include "server/params.h"

#include <ctime>

#include "base/text.h"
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
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t ParseLimit(std::string_view s) {
  auto v = ParseDecimal(s);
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
  if (!t.empty() && t[0] == '~') return ExpandHome(t);
  return std::string(t);
}

std::string_view QueryValue(const httplib::Params& params, const std::string& key) {
  // Equal keys keep their order in the multimap; the first one counts.
  auto it = params.lower_bound(key);
  if (it == params.end() || it->first != key) return {};
  return it->second;
}

SearchParams ParseSearchParams(const httplib::Params& params) {
  SearchParams p;
  p.q = QueryValue(params, "q");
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
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return r;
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

}  // namespace server
