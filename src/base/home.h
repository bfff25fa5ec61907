// The user's home folder: the value of $HOME, and the expansion of a leading "~" in a path that
// a request or a setting gives.
//
// The home folder counts as unknown when HOME is unset or empty. Both read the environment on
// every call and take no lock; safe from any thread as long as nothing changes HOME meanwhile.
#pragma once

#include <string>
#include <string_view>

namespace base {

// $HOME, or "" when unset.
std::string HomeDir();
// A leading "~" replaced by $HOME joined with the rest (cleaned); unchanged when HOME is empty
// or the value does not begin with "~".
std::string ExpandHome(std::string_view value);

}  // namespace base
