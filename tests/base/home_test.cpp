#include "base/home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace base {
namespace {

TEST(HomeTest, HomeExpansion) {
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/Users/u/", 1);
  EXPECT_EQ(ExpandHome("~/"), "/Users/u");
  EXPECT_EQ(ExpandHome("~/Documents/"), "/Users/u/Documents");
  EXPECT_EQ(ExpandHome("~Documents"), "/Users/u/Documents");
  EXPECT_EQ(ExpandHome("/x/~"), "/x/~");
  setenv("HOME", "", 1);
  EXPECT_EQ(ExpandHome("~"), "~");
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace base
