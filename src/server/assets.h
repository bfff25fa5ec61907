// AssetTree: the page files compiled into the executable (index.html, app.css, app.js, js/*.js).
//
// The build turns every file below src/server/assets/ into a byte array; EmbeddedAssets() returns
// them keyed by their path below that folder ("js/search.js"). Read-only, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace server {

struct AssetTree {
  std::map<std::string, std::string_view> files;  // name -> contents
};

// The page files built into this executable.
const AssetTree& EmbeddedAssets();

}  // namespace server
