#include "engine/content.h"
#include "engine/index.h"

namespace engine {

// Placeholder until name search lands.
SearchResult Index::Search(std::string_view, std::string_view, const std::vector<std::string>&,
                           std::string_view, bool, int64_t, int64_t, bool) const {
  return {};
}

}  // namespace engine
