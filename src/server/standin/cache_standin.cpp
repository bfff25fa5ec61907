#include "engine/index.h"

// Stand-in used by the build only while no engine source defines the index cache file.
namespace engine {

base::Error Index::SaveToFile(const std::string&) {
  return base::Error::New("index cache file support is not built yet");
}

base::Result<int64_t> Index::LoadFromFile(const std::string&) {
  return {0, base::Error::New("index cache file support is not built yet")};
}

}  // namespace engine
