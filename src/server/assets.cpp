#include "server/assets.h"

// Stand-in until the build embeds the page files.
namespace server {

const AssetTree& EmbeddedAssets() {
  static const AssetTree tree;
  return tree;
}

}  // namespace server
