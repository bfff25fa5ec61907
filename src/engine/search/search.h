// The building blocks of Index::Search (index.h) that callers and tests use on their own: query
// terms (term.h) and the result order (sort_order.h). The search itself is in search.cpp (the
// request and content mode) and name_search.{h,cpp} (name mode, step by step).
#pragma once

#include "engine/search/sort_order.h"
#include "engine/search/term.h"
