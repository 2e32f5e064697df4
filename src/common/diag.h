// Diagnostics the user never sees: single lines on standard error that begin with the
// package name ("quenderly-shell: ..."). There are no levels and no log file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quenderly::diag {

// Writes "quenderly-shell: <text>\n" with one write, so lines from threads never interleave.
// Safe on any thread.
void line(std::string_view text);

// Writes text as it stands plus a newline, for the few lines that carry another prefix.
void raw_line(std::string_view text);

// Text from outside (a feed, an archive) made safe to quote in a line: control characters and
// backslashes written as escapes, bytes that are not UTF-8 replaced.
std::string escaped(std::string_view text);

template<typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args)
{
    line(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace quenderly::diag
