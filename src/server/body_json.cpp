/*
 * Turns a request body into JSON and reads typed fields from it without throwing. Parse accepts
 * only an object or null. A missing key and a null value read the same, giving an empty or false
 * result. The first type mismatch is stored in err_, and later ones never replace it. Folder reads
 * its value through String and then makes it a clean path.
 */
#include "server/body_json.h"

#include "base/home.h"
#include "base/paths.h"
#include "base/text.h"

namespace server {

base::Result<nlohmann::json> ParseJSONBody(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id tells the client
    // nothing.
    if (!msg.empty() && msg[0] == '[') {
      // For "[json.exception.parse_error.101] parse error at ...", everything up to and including
      // "] " is cut.
      size_t end = msg.find("] ");
      if (end != std::string::npos) msg.erase(0, end + 2);
    }
    return {nullptr, base::Error::New(std::move(msg))};
  }
  return {std::move(value), {}};
}

JsonBody JsonBody::Parse(std::string_view body) {
  JsonBody b;
  auto parsed = ParseJSONBody(body);
  if (!parsed.ok()) {
    b.err_ = parsed.err;
    return b;
  }
  b.value_ = std::move(parsed.value);
  // A body of "null" is accepted: every getter then finds no key and returns its default.
  if (!b.value_.is_object() && !b.value_.is_null()) {
    b.err_ = base::Error::New(std::string("json: cannot read a ") + b.value_.type_name() +
                              " as the request object");
    b.value_ = nullptr;
  }
  return b;
}

const nlohmann::json* JsonBody::find(const std::string& key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonBody::typeFault(const std::string& key, const char* want, const nlohmann::json& got) {
  // Only the first fault is kept, so the error names the earliest field that was read wrongly.
  if (err_) return;
  err_ = base::Error::New("json: cannot read a " + std::string(got.type_name()) + " as the " +
                          want + " of \"" + key + "\"");
}

std::string JsonBody::String(const std::string& key) {
  const nlohmann::json* v = find(key);
  if (!v) return "";
  if (!v->is_string()) {
    typeFault(key, "string", *v);
    return "";
  }
  return v->get<std::string>();
}

std::vector<std::string> JsonBody::Strings(const std::string& key) {
  std::vector<std::string> out;
  const nlohmann::json* v = find(key);
  if (!v) return out;
  if (!v->is_array()) {
    typeFault(key, "list of strings", *v);
    return out;
  }
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // Each item still adds one entry, so positions stay aligned with the array. ["a", null, 3]
      // yields {"a", "", ""}, and only the 3 records a fault.
      if (!item.is_null()) typeFault(key, "list of strings", item);
      out.emplace_back();
    }
  }
  return out;
}

bool JsonBody::Bool(const std::string& key) {
  const nlohmann::json* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    typeFault(key, "boolean", *v);
    return false;
  }
  return v->get<bool>();
}

std::string JsonBody::Folder(const std::string& key) {
  const std::string value = String(key);
  const std::string_view trimmed = base::TrimSpace(value);
  // A blank or whitespace-only value gives "". Any other value has "~" expanded first and is then
  // cleaned.
  if (trimmed.empty()) return "";
  return base::CleanPath(base::ExpandHome(trimmed));
}

}  // namespace server
