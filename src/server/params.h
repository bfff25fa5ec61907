// Request parsing and reply records of the search, status and scan routes.
//
// The parsers turn the raw query values and bodies into what the routes hand to the engine,
// with the fallbacks of the API (a bad "limit" is 100, a bad "offset" 0, a body that does not
// decode is empty); they never fail and never throw. The record writers build the JSON forms
// with their keys in declared order. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/index.h"
#include "engine/store/record.h"
#include "server/http.h"

namespace server {

struct SearchParams {
  std::string q;
  std::string sort = "name";
  bool asc = false;
  int64_t limit = 100;
  int64_t offset = 0;
  std::vector<std::string> exclude;
  std::string folder;
  bool content = false;
};

struct ScanRequest {
  std::string path;
  bool clear = false;
};

// A whole decimal integer with an optional leading "+" or "-", fitting 64 bits; nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s);
// The page size: 1 to 500, else 100.
int64_t ParseLimit(std::string_view s);
// The offset: 0 or more, else 0.
int64_t ParseOffset(std::string_view s);
// Split at ",", pieces trimmed of white space, empty pieces dropped.
std::vector<std::string> ParseExclude(std::string_view s);
// Trimmed; a leading "~" expanded when the home folder is known.
std::string ParseFolder(std::string_view s);
SearchParams ParseSearchParams(const QueryParams& params);
// The scan body: "path" (string) and "clear" (bool); anything unreadable stays empty/false.
ScanRequest ParseScanRequest(std::string_view body);

// RFC 3339 with nanoseconds (trailing zeros dropped) in local time, "Z" for a zero offset;
// "0001-01-01T00:00:00Z" when t is empty.
std::string FormatRFC3339(const std::optional<std::chrono::system_clock::time_point>& t);
// A record's JSON object: path, name, ext, size, created_at, modified_at, is_dir, and snippet
// only when it is not empty.
nlohmann::ordered_json RecordJSON(const engine::FileRecord& r);
// The search reply: results (null for an empty page), total, limit, offset, took_ms.
nlohmann::ordered_json SearchResponseJSON(const engine::SearchResult& r, int64_t limit,
                                          int64_t offset, int64_t tookMicros);
// The encoded text of SearchResponseJSON (as EncodeJSON writes it, trailing "\n" included),
// written directly: a page of 200 records is encoded several times faster than through a
// JSON tree.
std::string EncodeSearchResponse(const engine::SearchResult& r, int64_t limit, int64_t offset,
                                 int64_t tookMicros);

}  // namespace server
