// Request and Reply: one HTTP exchange as the routes see it, without the HTTP library.
//
// The connection code fills a Request from the parsed message (method string as sent, raw
// target, path, query pairs, headers, body) and writes the Reply a route filled (status, headers,
// body; the length is added on the wire). Header names compare without regard to case. Plain
// values: a Request is read by one handler at a time, a Reply written by one.
//
// ParseQuery is the one query parser of every route: the raw query (the target after its first
// "?"; a later "?" is data) is split at "&", each pair at its first "=", and key and value are
// percent-decoded strictly ("+" is a blank); a pair holding a malformed escape ("%" not followed
// by two hex digits) is dropped, as is an empty one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Query pairs in their order for each key (equal keys keep the order they came in).
using QueryParams = std::multimap<std::string, std::string, std::less<>>;

QueryParams ParseQuery(std::string_view rawQuery);
// The first value of key, "" when absent.
std::string_view QueryValue(const QueryParams& params, std::string_view key);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent: "GET", "post", "BREW"...
  std::string target;  // the raw request target
  std::string path;    // the target up to its first "?"
  QueryParams query;   // ParseQuery of the rest
  Headers headers;
  std::string body;

  // Builds path and query from target.
  void SetTarget(std::string t);
  // The first value of the header, "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of the query key, "" when absent.
  std::string_view Query(std::string_view key) const { return QueryValue(query, key); }
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;

  // Sets the header to exactly this one value.
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace server
