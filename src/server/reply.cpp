#include "server/reply.h"

#include "base/text.h"

namespace server {

namespace {

// "<", ">" and "&" only ever occur inside JSON strings, so escaping them in the encoded text is
// the same as escaping them inside every string.
std::string escapeMarkup(std::string s) {
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// v with every string, keys included, made valid UTF-8 by the rule of matching: one U+FFFD for
// each byte that is not part of valid UTF-8.
template <typename J>
J validStrings(const J& v) {
  if (v.is_string()) return J(base::ToValidUtf8(v.template get_ref<const std::string&>()));
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(validStrings(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[base::ToValidUtf8(it.key())] = validStrings(it.value());
    return out;
  }
  return v;
}

template <typename J>
std::string encode(const J& v) {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // Names from the disk need not be UTF-8; they are shown as matching reads them.
    text = validStrings(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string s = escapeMarkup(text);
  s.push_back('\n');
  return s;
}

}  // namespace

void SetAPIHeaders(Reply& res) {
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Access-Control-Allow-Origin", "*");
}

std::string EncodeJSON(const nlohmann::ordered_json& v) { return encode(v); }
std::string EncodeJSON(const nlohmann::json& v) { return encode(v); }

void WriteJSON(Reply& res, const nlohmann::ordered_json& v) {
  res.status = 200;
  res.body = EncodeJSON(v);
}

void WriteJSON(Reply& res, const nlohmann::json& v) {
  res.status = 200;
  res.body = EncodeJSON(v);
}

void Refuse(Reply& res, int status, std::string_view message) {
  res.status = status;
  res.RemoveHeader("Content-Length");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body.push_back('\n');
}

void NotFound(Reply& res) {
  res.status = 404;
  res.headers.clear();
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

nlohmann::json ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}

}  // namespace server
