// The URL parser: parsing a URL's serialisation again gives the same text, with and without a
// base. Input: a zero byte and the input, or any other byte, the base, a zero byte and the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

using namespace quenderly;

[[noreturn]] void unstable(std::string_view what, std::string const& once, std::string const& again)
{
    std::fprintf(stderr, "%.*s: \"%s\" became \"%s\"\n", static_cast<int>(what.size()), what.data(), once.c_str(), again.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::optional<url::URL> base;
    if (data[0] != 0) {
        auto zero = text.find('\0');
        if (zero == std::string_view::npos)
            return 0;
        auto parsed_base = url::parse(text.substr(0, zero));
        if (!parsed_base)
            return 0;
        base = *parsed_base;
        text.remove_prefix(zero + 1);
    }
    auto parsed = url::parse(text, base ? &*base : nullptr);
    if (!parsed)
        return 0;
    auto once = parsed->serialize();
    auto again = url::parse(once);
    if (!again)
        unstable("the serialisation does not parse", once, again.error().detail);
    if (again->serialize() != once)
        unstable("parsed again", once, again->serialize());
    if (base) {
        auto against_base = url::parse(once, &*base);
        if (!against_base || against_base->serialize() != once)
            unstable("parsed again against the base", once, against_base ? against_base->serialize() : against_base.error().detail);
    }
    return 0;
}
