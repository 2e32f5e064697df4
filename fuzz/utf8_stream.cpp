// UTF-8 decoding, whole and as a stream. The input's first byte chooses the sizes of the pieces
// the rest arrives in. What the stream decoder gives must be valid UTF-8 and, once an invalid
// byte ends the stream, the same as decoding the whole text at once; the whole decoders must
// agree with the strict check.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace {

using namespace quenderly;

[[noreturn]] void fault(char const* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool is_valid(std::u32string const& code_points)
{
    return std::ranges::all_of(code_points, [](char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); });
}

void check_whole(std::string_view text)
{
    auto const decoded = utf8::decode(text);
    if (!is_valid(decoded))
        fault("decoded a surrogate or a code point past U+10FFFF");
    auto const lossy = utf8::lossy(text);
    if (utf8::check(lossy) || utf8::decode(lossy) != decoded)
        fault("the lossy text is not valid UTF-8 of the same characters");
    auto const invalid = utf8::check(text);
    if (!invalid) {
        if (lossy != text)
            fault("valid text changed on the way through");
        return;
    }
    if (invalid->index >= text.size() || utf8::check(text.substr(0, invalid->index)))
        fault("the check stopped past the first invalid byte");
    if (invalid->length && (*invalid->length < 1 || *invalid->length > 3))
        fault("an invalid subpart of a length outside 1 to 3");
    if (!invalid->length && (text.size() - invalid->index > 3 || !utf8::check(std::string(text.substr(invalid->index)) + "a")))
        fault("an incomplete sequence that was not cut short by the end");
}

void check_stream(std::string_view text, std::size_t piece_step)
{
    utf8::StreamDecoder decoder;
    std::string streamed;
    for (std::size_t at = 0, size = 1; at < text.size(); at += size, size = size % piece_step + 1) {
        size = std::min(size, text.size() - at);
        auto const out = decoder.feed(text.substr(at, size));
        if (utf8::check(out))
            fault("the stream decoder gave text that is not valid UTF-8");
        streamed += out;
    }
    // A byte that never begins a character flushes what waits, as one more invalid subpart.
    streamed += decoder.feed("\xFF");
    if (streamed != utf8::lossy(std::string(text) + "\xFF"))
        fault("the stream decoded other text than the whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    check_whole(text);
    check_stream(text, std::size_t(data[0] % 8) + 1);
    return 0;
}
