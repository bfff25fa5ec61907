#include "server/body_json.h"

#include <sstream>

namespace server {

JsonBody JsonBody::Parse(std::string_view body) {
  JsonBody b;
  // Reading from a stream stops after the first complete value, like a streaming decoder does.
  std::istringstream in{std::string(body)};
  try {
    in >> b.value_;
  } catch (const nlohmann::json::exception& e) {
    b.value_ = nullptr;
    b.err_ = base::Error::New(e.what());
    return b;
  }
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

}  // namespace server
