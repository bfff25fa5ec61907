// Index::Search: the request's values made regular, then name mode (name_search.cpp) over the
// current view, or content mode: hits from the content index turned into records with excerpts,
// sorted and paged here.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/text.h"
#include "engine/content/content.h"
#include "engine/store/index.h"
#include "engine/search/name_search.h"
#include "engine/search/sort_order.h"

namespace engine {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kContentHitLimit = 500;

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

SearchResult Index::Search(std::string_view q, std::string_view folder,
                           const std::vector<std::string>& exclude, std::string_view sortByIn,
                           bool asc, int64_t limit, int64_t offset, bool content) const {
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = kDefaultLimit;
  std::string sortBy = base::ToLower(sortByIn);
  if (sortBy.empty()) sortBy = "name";
  const SortOrder order(ParseSortKey(sortBy), asc);
  if (content && content_ && content_->IsEnabled() && !base::TrimSpace(q).empty()) {
    return searchContent(q, folder, order, limit, offset);
  }
  return SearchNames(*View(), q, folder, exclude, order, limit, offset);
}

SearchResult Index::searchContent(std::string_view q, std::string_view folder, const SortOrder& order,
                                  int64_t limit, int64_t offset) const {
  std::vector<ContentMatch> hits = content_->SearchContent(base::TrimSpace(q), folder, kContentHitLimit);
  // The content index promises at most the limit; holding it to that keeps total within 500.
  if (hits.size() > static_cast<size_t>(kContentHitLimit)) hits.resize(kContentHitLimit);
  SearchResult res;
  if (hits.empty()) return res;

  // The index's records of the hits, under the lock; the files it does not hold (content
  // folders outside the name index, files it has not caught up with) are read from the disk
  // after the lock is let go, so that a slow disk holds up no change to the index.
  std::vector<RecordPtr> built;
  std::vector<const ContentMatch*> unheld;
  built.reserve(hits.size());
  {
    std::shared_lock lock(mu_);
    for (const ContentMatch& hit : hits) {
      if (RecordPtr held = store_->Get(hit.Path)) {
        built.push_back(WithSnippet(*held, hit.Snippet));
      } else {
        unheld.push_back(&hit);
      }
    }
  }
  for (const ContentMatch* hit : unheld) {
    base::Result<RecordPtr> extracted = ExtractRecord(hit->Path);
    if (extracted.ok()) built.push_back(WithSnippet(*extracted.value, hit->Snippet));
  }

  std::sort(built.begin(), built.end(),
            [&](const RecordPtr& a, const RecordPtr& b) { return order.Less(FileFields{*a}, FileFields{*b}); });
  res.total = static_cast<int64_t>(built.size());
  const size_t end = static_cast<size_t>(std::min<int64_t>(saturatingAdd(offset, limit), res.total));
  if (static_cast<size_t>(offset) >= end) return res;
  res.results = std::vector<RecordPtr>(built.begin() + offset, built.begin() + static_cast<std::ptrdiff_t>(end));
  return res;
}

}  // namespace engine
