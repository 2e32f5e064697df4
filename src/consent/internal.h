// Internal to the consent module.
#pragma once

#include <string_view>
#include <vector>

namespace quenderly::consent {

// The names between the slashes of a path, empty ones left out.
std::vector<std::string_view> components(std::string_view path);

} // namespace quenderly::consent
