// The process-wide logger: one line per call on standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS " and ended with a line feed; and the console writer: the
// progress and warning lines the program shows its user on standard output.
//
// Safe from any thread: each line is written whole, so lines of concurrent callers never
// interleave. Write failures are ignored (there is nowhere left to report them).
#pragma once

#include <string_view>

namespace base {

// Writes the prefix, line and a line feed to standard error.
void LogLine(std::string_view line);
// Writes line and a line feed to standard output and flushes it at once, so that a reader of the
// program's output sees it even when standard output is a pipe. Goes through the C stream, after
// whatever the program printed there before.
void ConsoleLine(std::string_view line);

}  // namespace base
