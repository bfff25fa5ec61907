/*
 * Reads HOME from the environment and expands a leading tilde with it.
 */
#include "base/home.h"

#include <cstdlib>

#include "base/paths.h"

namespace base {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string ExpandHome(std::string_view value) {
  if (value.empty() || value[0] != '~') return std::string(value);
  std::string home = HomeDir();
  if (home.empty()) return std::string(value);
  // The rest keeps its slash: "~/a" joins as HOME and "/a", which JoinPath then cleans.
  return JoinPath(home, value.substr(1));
}

}  // namespace base
