// JsonBody: reads the keys of a request's JSON body the way every file-operation route does.
//
// The body is parsed by ParseJSONBody. A body that is not JSON, or
// whose value is neither an object nor null, leaves every key empty; a key holding a value of
// the wrong type reads as empty (a list keeps its other entries, a bad entry reading as ""). The
// first such fault is kept in err(), worded by the JSON reader, for the routes that refuse such
// a body with 400; the other routes ignore it and go on with the empty values. Not shared
// between threads: each request makes its own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

// Parses a request body that must be one JSON value, with nothing but white space after it. The
// error is the JSON reader's description of the fault. Every route that reads a JSON body reads
// it through here.
base::Result<nlohmann::json> ParseJSONBody(std::string_view body);

class JsonBody {
 public:
  static JsonBody Parse(std::string_view body);

  std::string String(const std::string& key);
  std::vector<std::string> Strings(const std::string& key);
  bool Bool(const std::string& key);
  // A folder path: the string trimmed of white space, a leading "~" expanded (base/home.h) and
  // cleaned; "" when the key is missing or holds only white space.
  std::string Folder(const std::string& key);

  // The first fault met so far (parse, top-level type or a key's type); empty when none.
  const base::Error& err() const { return err_; }

 private:
  const nlohmann::json* find(const std::string& key) const;
  void typeFault(const std::string& key, const char* want, const nlohmann::json& got);

  nlohmann::json value_;
  base::Error err_;
};

}  // namespace server
