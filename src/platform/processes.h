// Finding and ending the user's processes with `pgrep` and `pkill`.
//
// The text to look for is always matched literally: every regular-expression metacharacter is
// escaped and the pattern follows "--", so that a crafted path can neither match other processes
// nor be read as an option. CommandLineMatches / KillCommandLine look for the text anywhere in a
// process's full argument list ("-f"); ProcessNamed / KillProcessNamed for a process whose name
// is exactly the text ("-x"; a name as long as the 15 bytes the kernel keeps, or longer, is
// checked against the last element of each candidate's program path). Each call runs the tool
// to its end. A tool that is missing or fails counts as "nothing found"; the kills report
// nothing. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// text with each POSIX extended-regular-expression metacharacter preceded by a backslash.
std::string QuoteRegex(std::string_view text);

bool CommandLineMatches(std::string_view text);
bool ProcessNamed(std::string_view name);
// Sends signal 9.
void KillCommandLine(std::string_view text);
void KillProcessNamed(std::string_view name);

}  // namespace platform
