// Internal: Unicode white space for reading shell output. Input is valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenderly::agents {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without white space at either end.
std::string trim(std::string_view text);

// The pieces between runs of white space, none of them empty.
std::vector<std::string> split_at_white_space(std::string_view text);

} // namespace quenderly::agents
