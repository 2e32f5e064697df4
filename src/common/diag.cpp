/*
 * Writes diagnostics to standard error with write itself, so nothing waits in a stdio buffer when
 * an abort follows. line puts the package name in front and hands over to raw_line, which adds the
 * newline; a failed verification reports through the same path and then ends the process.
 */
#include "common/diag.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include <app_config/app_config.h>

#include "common/utf8.h"
#include "common/verify.h"

namespace quenderly::diag {

void raw_line(std::string_view text)
{
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    // A write may take only part of the buffer; the rest goes out in further rounds.
    std::string_view rest = buffer;
    while (!rest.empty()) {
        auto written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0)
            return; // Nowhere left to report to.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string escaped(std::string_view text)
{
    std::string out;
    for (char c : utf8::lossy(text)) {
        auto const byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a literal \x0a in the text apart from an escaped line feed.
        if (c == '\\')
            out += "\\\\";
        else if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    return out;
}

void line(std::string_view text)
{
    std::string buffer;
    buffer.reserve(app_config::package_name.size() + 2 + text.size());
    buffer.append(app_config::package_name).append(": ").append(text);
    raw_line(buffer);
}

} // namespace quenderly::diag

namespace quenderly::detail {

void verification_failed(char const* condition, std::source_location where)
{
    diag::print("internal error: VERIFY({}) failed at {}:{}", condition, where.file_name(), where.line());
    std::abort();
}

} // namespace quenderly::detail
