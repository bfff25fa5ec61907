// The name mode of Index::Search over one view of the store (name_search.cpp).
//
// A search runs in four steps, each a function of name_search.cpp:
//   folderPass    each folder's path tested once per term and against the scope;
//   keySample     for a deep page, the range of sort numbers the page lies in, from a sample
//                 (the matches before that range are then only counted);
//   recordPass    every name tested (chunks and runs of names without a term's text passed
//                 over by their signatures), matches counted and the best kept per worker;
//   assemblePage  the workers' lists joined and cut to the page, in the total order.
// Large views are searched in parallel on the shared worker pool. Safe from any thread; never
// fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/index.h"
#include "engine/search/sort_order.h"
#include "engine/store/store.h"

namespace engine {

// The page [offset, offset + limit) of the records of v that match the query q, lie in the
// folder scope and have no excluded extension, in the given order, and the number of matches.
SearchResult SearchNames(const StoreView& v, std::string_view q, std::string_view folder,
                         const std::vector<std::string>& exclude, const SortOrder& order, int64_t limit,
                         int64_t offset);

}  // namespace engine
