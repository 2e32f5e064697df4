// application/x-www-form-urlencoded: the pairs parsed from any text serialise to a text that
// parses to the same pairs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quenderly;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto pairs = url::parse_form(text);
    auto serialized = url::serialize_form(pairs);
    if (url::parse_form(serialized) != pairs) {
        std::fprintf(stderr, "the pairs of \"%s\" did not survive a round trip\n", serialized.c_str());
        std::abort();
    }
    return 0;
}
