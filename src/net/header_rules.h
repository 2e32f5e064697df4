// Internal to src/net: what may go into a request line or header, and header-name lookups.
#pragma once

#include <string_view>

namespace quenderly::net {

// An HTTP token: a method or a header name.
bool is_token(std::string_view text);
// A value that cannot end its header line early or smuggle in another one.
bool is_safe_header_value(std::string_view value);
// Host, Content-Length and Transfer-Encoding: the client frames the request itself.
bool is_framing_header(std::string_view name);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace quenderly::net
