// Internal: the few URL facts the framework needs about the pages webviews show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenderly::framework::detail {

struct UriParts {
    std::string scheme;  // lower case
    std::string host;    // as the URL has it; IPv6 addresses without brackets
    int port { -1 };     // -1 when the URL names none
    std::string path;    // still percent-encoded
};

std::optional<UriParts> split_uri(std::string_view uri);

// The origin a webview gives requests from a page at uri, as it writes it in the Origin header:
// "scheme://host[:port]", without the scheme's default port; "null" for a page without a host.
std::string origin_of(std::string_view uri);

} // namespace quenderly::framework::detail
