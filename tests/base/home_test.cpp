/*
 * Checks ExpandHome: a leading tilde, with or without a slash, becomes HOME without its trailing
 * slash, a later tilde stays, and an empty HOME leaves it.
 */
#include "base/home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/env_guard.h"

namespace base {
namespace {

TEST(HomeTest, HomeExpansion) {
  vztest::EnvGuard home("HOME");
  setenv("HOME", "/Users/u/", 1);
  EXPECT_EQ(ExpandHome("~/"), "/Users/u");
  EXPECT_EQ(ExpandHome("~/Documents/"), "/Users/u/Documents");
  EXPECT_EQ(ExpandHome("~Documents"), "/Users/u/Documents");
  EXPECT_EQ(ExpandHome("/x/~"), "/x/~");
  setenv("HOME", "", 1);
  EXPECT_EQ(ExpandHome("~"), "~");
}

}  // namespace
}  // namespace base
