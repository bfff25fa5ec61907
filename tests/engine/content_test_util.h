// Helpers of the content index tests beside the shared ones in tests/support.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/content/content.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vztest {

// Sorted paths of the matches.
inline std::vector<std::string> Paths(const std::vector<engine::ContentMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vztest
