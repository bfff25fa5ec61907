/*
 * Pins the exact text that the server's reply helpers produce. EncodeJSON is checked for key
 * order, HTML-sensitive escapes, invalid UTF-8 and the trailing newline. SetAPIHeaders, Refuse and
 * NotFound are checked for the status, body and headers they leave on a Reply.
 */
#include "server/reply.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(ReplyTest, JSONFormsAndEscapes) {
  nlohmann::json map;
  map["success"] = true;
  map["root"] = "/";
  EXPECT_EQ(EncodeJSON(map), "{\"root\":\"/\",\"success\":true}\n");  // map keys sorted

  nlohmann::ordered_json rec;
  rec["path"] = "/a&b<c>";
  rec["name"] = "bad\xff\xfe";
  rec["list"] = nullptr;
  rec["empty"] = nlohmann::ordered_json::array();
  EXPECT_EQ(EncodeJSON(rec),
            "{\"path\":\"/a\\u0026b\\u003cc\\u003e\",\"name\":\"bad\xef\xbf\xbd\xef\xbf\xbd\","
            "\"list\":null,\"empty\":[]}\n");
}

// Refuse sets the status and the text-plus-newline body, and replaces the JSON content type
// instead of adding a second one. It drops the stale Content-Length but keeps the nosniff and CORS
// headers.
TEST(ReplyTest, HeadersAndRefusals) {
  Reply res;
  SetAPIHeaders(res);
  SetAPIHeaders(res);  // set, not added twice
  EXPECT_EQ(res.HeaderCount("Content-Type"), 1u);
  res.SetHeader("Content-Length", "99");
  Refuse(res, 405, "Method not allowed");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method not allowed\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(res.HasHeader("Content-Length"));

  // NotFound leaves no Access-Control-Allow-Origin header, even after SetAPIHeaders added one.
  Reply nf;
  SetAPIHeaders(nf);
  NotFound(nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_FALSE(nf.HasHeader("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace server
