// Reply conventions shared by every API route.
//
// Each handler first calls SetAPIHeaders; a successful reply is one JSON object and "\n" (records
// keep their declared key order through nlohmann::ordered_json, map replies use nlohmann::json,
// whose keys come out in ascending byte order); inside strings "<", ">" and "&" are written as
// \u003c, \u003e and \u0026, and invalid UTF-8 is replaced by U+FFFD. A refusal is plain text.
// Pure helpers, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace server {

// "Content-Type: application/json" and "Access-Control-Allow-Origin: *".
void SetAPIHeaders(Reply& res);
// Encodes v as the JSON reply text (with the escapes above and the trailing "\n").
std::string EncodeJSON(const nlohmann::ordered_json& v);
std::string EncodeJSON(const nlohmann::json& v);
// Status 200 with the encoded body.
void WriteJSON(Reply& res, const nlohmann::ordered_json& v);
void WriteJSON(Reply& res, const nlohmann::json& v);
// Plain-text refusal: status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// the "*" origin header kept, body message + "\n".
void Refuse(Reply& res, int status, std::string_view message);
// The reply for a path no route takes: 404 "404 page not found", without the API headers.
void NotFound(Reply& res);
// A list of paths as a reply writes it: null when it stayed empty.
nlohmann::json ListOrNull(const std::vector<std::string>& v);

}  // namespace server
