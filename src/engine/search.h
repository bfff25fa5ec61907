// Name-search building blocks beside the terms (term.h): the record sort order that
// Index::Search (search.cpp) pages by. compareRecords is a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record.h"
#include "engine/term.h"

namespace engine {

// The sort keys; any other key sorts by name.
enum class SortKey { Name, Path, Size, Created, Modified, Type };
// Maps an already lower-cased key ("ext" sorts like "type").
SortKey ParseSortKey(std::string_view sortBy);

// True when a sorts before b for the (lower-cased) key and direction. Descending reverses the
// whole ascending order.
bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc);

// Ascending "a before b" for a parsed key.
bool lessBy(SortKey key, const FileRecord& a, const FileRecord& b);
// lessBy, with records equal in every compared key ordered by their path bytes: the total order
// in which Index::Search sorts and pages results, so that pages never overlap or leave gaps.
bool resultLess(SortKey key, const FileRecord& a, const FileRecord& b);

}  // namespace engine
